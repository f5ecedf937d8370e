// Project module detection.

#include "control/modules.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "control/controller.h"

namespace kestovan::control {

namespace {

namespace fs = std::filesystem;

// Compared with the plain folder name at every level, so "bin" is left out both directly below the
// root and as "web/bin".
constexpr std::array<std::string_view, 10> kModuleSkipDirs = {
    ".git",    ".github", "node_modules", "vendor", ".kestovan",
    "desktop", "dist",    "build",        ".cache", "bin"};
constexpr std::array<std::string_view, 3> kModuleRootMarkers = {"go.mod", "package.json", ".git"};

struct moduleEntry {
  std::string name;
  bool dir = false;  // a folder itself, not a link to one
};

// The entries of folder sorted by name; none when it cannot be read.
std::vector<moduleEntry> moduleReadDir(const fs::path& folder) {
  std::vector<moduleEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_entry& e : it) {
    std::error_code sec;
    // The status is that of the entry itself, so a link to a folder is not marked as one. The walk
    // therefore cannot loop through links or leave the root by them.
    const fs::file_status st = e.symlink_status(sec);
    out.push_back({e.path().filename().string(), !sec && fs::is_directory(st)});
  }
  // The file system returns entries in no fixed order; sorting gives callers the same list on
  // every run.
  std::sort(out.begin(), out.end(),
            [](const moduleEntry& a, const moduleEntry& b) { return a.name < b.name; });
  return out;
}

bool hasSourceFiles(const fs::path& folder) {
  for (const moduleEntry& e : moduleReadDir(folder)) {
    // Any visible entry that is not a folder counts, whatever its extension, links included. A
    // folder holding just ".env" does not.
    if (!e.dir && !e.name.starts_with('.')) return true;
  }
  return false;
}

void walkDir(const fs::path& root, const std::string& rel, int depth,
             std::vector<std::string>& out) {
  if (depth < 1) return;
  for (const moduleEntry& e : moduleReadDir(rel.empty() ? root : root / rel)) {
    if (!e.dir || e.name.starts_with('.')) continue;
    if (std::find(kModuleSkipDirs.begin(), kModuleSkipDirs.end(), e.name) !=
        kModuleSkipDirs.end()) {
      continue;
    }
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    // The folder is added before its children are walked, which gives the pre-order. One without
    // files is still entered: "cmd" is not listed, but "cmd/tool" is. The root itself is never
    // added.
    if (hasSourceFiles(root / path)) out.push_back(path);
    walkDir(root, path, depth - 1, out);
  }
}

}  // namespace

bool moduleHasFile(const std::string& folder, std::string_view name) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(fs::path(folder) / name, ec);
  return !ec && fs::exists(st);
}

std::vector<std::string> listSourceDirs(const std::string& root, int depth) {
  std::vector<std::string> out;
  walkDir(fs::path(root), "", depth, out);
  return out;
}

std::string findModuleProjectRoot(const std::string& start) {
  if (start.empty()) return {};
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(start), ec).lexically_normal();
  if (ec) return {};
  // A trailing slash leaves an empty last component. Without this step the parent of "/p/a/" would
  // be "/p/a", and one of the three steps would be spent on the same folder twice.
  if (dir.has_filename() == false && dir != dir.root_path()) dir = dir.parent_path();
  for (int step = 0; step < 3; ++step) {
    // The nearest folder with any marker wins; the order of the markers does not affect the
    // result.
    for (std::string_view marker : kModuleRootMarkers) {
      if (moduleHasFile(dir.string(), marker)) return dir.string();
    }
    const fs::path parent = dir.parent_path();
    // A file-system root is never examined.
    if (parent == dir || parent.parent_path() == parent) break;
    dir = parent;
  }
  return {};
}

// Detected from the workspace root, not the session folder: session folders normally live in the
// program's state folder, outside every project.
std::vector<std::string> Controller::detectProjectModules() {
  const std::string root = findModuleProjectRoot(workspace_root_);
  if (root.empty()) return {};
  return listSourceDirs(root, 2);
}

}  // namespace kestovan::control
