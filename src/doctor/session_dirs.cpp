#include "doctor/session_dirs.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/format.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::doctor {

std::vector<std::string> sessionBundleSearchDirs() {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  auto add = [&](std::string dir) {
    dir = std::string(base::Trimmed(dir));
    if (dir.empty()) return;
    if (auto abs = paths::Abs(dir)) dir = *abs;
    if (seen.insert(dir).second) dirs.push_back(dir);
  };
  add(paths::SessionDir());
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) add(paths::ProjectSessionDir(cwd.string()));

  if (std::string state = paths::MemoryUserDir(); !base::Trimmed(state).empty()) {
    namespace fs = std::filesystem;
    const fs::path projects = fs::path(state) / "projects";
    fs::recursive_directory_iterator it(projects, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Links are not followed: a "sessions" link is not a folder of this tree.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) {
        if (it->is_symlink(type_ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->path().filename() == "sessions") {
        add(it->path().string());
        it.disable_recursion_pending();
      }
    }
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

}  // namespace kestovan::doctor
