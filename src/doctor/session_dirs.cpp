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
  if (auto cwd = std::filesystem::current_path(ec); !ec)
    add(paths::ProjectSessionDir(cwd.string()));

  if (std::string state = paths::MemoryUserDir(); !base::Trimmed(state).empty()) {
    namespace fs = std::filesystem;
    // Folder by folder, so that a folder that cannot be listed (or vanishes meanwhile) skips only
    // itself. Links are not followed: a "sessions" link is not a folder of this tree.
    std::vector<fs::path> pending{fs::path(state) / "projects"};
    while (!pending.empty()) {
      const fs::path dir = std::move(pending.back());
      pending.pop_back();
      std::error_code list_ec;
      for (fs::directory_iterator it(dir, list_ec), end; !list_ec && it != end;
           it.increment(list_ec)) {
        std::error_code type_ec;
        const fs::file_status st = it->symlink_status(type_ec);
        if (type_ec || !fs::is_directory(st)) continue;
        if (it->path().filename() == "sessions") {
          add(it->path().string());
        } else {
          pending.push_back(it->path());
        }
      }
    }
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

}  // namespace kestovan::doctor
