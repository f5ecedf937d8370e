// Steps of manifest reading and package contents that the package's tests call directly; the
// entry points are in package.h.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {

// A "skills" or "commands" value (null when absent): one string, an array of strings or an array
// of objects with "path". field names the key in the error.
base::Result<std::vector<std::string>> parseSkillPaths(const base::Json& raw,
                                                       std::string_view field);
// Entries trimmed and cleaned ("" and "." name the root), refused when absolute or climbing out
// of the root, without repeats, sorted.
base::Result<std::vector<std::string>> cleanPathList(const std::vector<std::string>& entries);
// Trimmed events and fields, lower-cased shells (a shell without "args" marks a shell command);
// hooks with neither command nor context file dropped.
std::map<std::string, std::vector<Hook>> normalizeHooks(
    const std::map<std::string, std::vector<Hook>>& hooks);
bool validHookShell(std::string_view shell);
base::Error validateRelativePath(std::string_view path);
base::Error validateManifest(const std::string& root, const Manifest& m);
bool containsPathEntry(const std::vector<std::string>& list, std::string_view entry);
bool dirContainsSkill(const std::string& dir);

// A skill file's record; false when the fallback name is not a valid name or the file cannot be
// read.
bool parseSkillRef(const std::string& file, const std::string& fallback, SkillRef& out);
// The skills under path, depth 1 being the skill path itself.
void scanSkillPath(const std::string& path, int depth, std::set<std::string>& visited,
                   std::vector<SkillRef>& out);
std::string pluginMCPTransport(const MCPServer& s);

}  // namespace kestovan::pluginpkg
