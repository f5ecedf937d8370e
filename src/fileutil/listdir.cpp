/*
 * Reads a folder through one descriptor, which serves both the listing and the lstat of its
 * entries, then sorts the result by name. A failed listing returns an error, never a partial
 * result.
 */
#include "fileutil/listdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace kestovan::fileutil {

base::Result<std::vector<FolderEntry>> ListFolder(const std::string& dir, bool stat_each) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + dir));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("open " + dir, e));
  }
  std::vector<FolderEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{.name = std::string(name), .is_dir = ent->d_type == DT_DIR, .info = {}};
    if (stat_each || ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Resolved against the open folder, so renaming dir meanwhile does not matter.
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.is_dir = S_ISDIR(st.st_mode);
        if (stat_each) entry.info = st;
      }
    }
    out.push_back(std::move(entry));
  }
  // Saved before closedir, which may change errno.
  const int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(base::ErrnoError("readdir " + dir, e));
  std::ranges::sort(out, {}, &FolderEntry::name);
  return out;
}

}  // namespace kestovan::fileutil
