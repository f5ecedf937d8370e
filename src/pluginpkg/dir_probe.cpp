/*
 * Probes paths for the package readers: two stat checks and a folder listing sorted by name. The
 * stat checks follow links but listDir does not, so a link to a folder passes isDirectory yet is
 * listed with dir false.
 */
#include "pluginpkg/dir_probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kestovan::pluginpkg {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool listDir(const std::string& dir, std::vector<DirEntry>& out) {
  namespace fs = std::filesystem;
  out.clear();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate code, so that an entry whose status cannot be read is still listed, with both
    // flags false, and does not end the walk.
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    out.push_back(DirEntry{.name = it->path().filename().string(),
                           .dir = type == fs::file_type::directory,
                           .regular = type == fs::file_type::regular});
  }
  // A failed step ends the walk with ec set.
  if (ec) return false;
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace kestovan::pluginpkg
