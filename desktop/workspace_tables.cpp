/*
 * Answers name, path and extension lookups from three fixed tables. Each table is a function-local
 * static, so the first call builds it, thread-safely by the language rules, and later calls share
 * it through a const reference. The transparent comparators let a string_view be looked up without
 * first building a std::string.
 */
#include "desktop/workspace_tables.h"

#include "base/format.h"

namespace kestovan::desktop {

const WorkspaceNameSet& workspaceHiddenEntryNames() {
  static const WorkspaceNameSet names{".codex",      ".DS_Store",    ".git",     ".npm",
                                      ".pnpm-store", "node_modules", "Thumbs.db"};
  return names;
}

const WorkspaceNameSet& workspaceBuildOutputDirs() {
  // Whole strings are compared, so an entry needs "/" separators and no trailing slash to match.
  static const WorkspaceNameSet dirs{"bin",
                                     "desktop/build",
                                     "desktop/frontend/dist",
                                     "desktop/frontend/bindings",
                                     "dist",
                                     "npm/.stage",
                                     "site/.astro",
                                     "site/dist",
                                     "stage",
                                     "tmp"};
  return dirs;
}

const std::map<std::string, std::string, std::less<>>& workspaceMediaMIMETypes() {
  static const std::map<std::string, std::string, std::less<>> types{
      {".bmp", "image/bmp"},     {".gif", "image/gif"},       {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},    {".pdf", "application/pdf"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".webp", "image/webp"}};
  return types;
}

bool workspaceEntryHidden(std::string_view name) {
  return workspaceHiddenEntryNames().contains(name);
}

bool workspaceBuildOutputDir(std::string_view relPath) {
  return workspaceBuildOutputDirs().contains(relPath);
}

std::string workspaceMediaMIMEType(std::string_view ext) {
  const auto& types = workspaceMediaMIMETypes();
  // Only the argument is lower-cased, so the table's keys must be lower case: ".JpG" becomes
  // ".jpg" and gives "image/jpeg".
  auto it = types.find(base::ToLowerASCII(ext));
  return it == types.end() ? std::string() : it->second;
}

}  // namespace kestovan::desktop
