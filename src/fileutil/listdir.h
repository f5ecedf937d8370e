// One folder's entries, read with opendir/readdir: the names (without "." and ".."), whether
// each is a folder, and on request each entry's own lstat.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestovan::fileutil {

struct FolderEntry {
  std::string name;
  // A folder itself, not a link to one.
  bool is_dir = false;
  // With stat_each: the entry's lstat, when it could be read (an entry may vanish meanwhile).
  std::optional<struct stat> info;
};

// The entries of dir sorted by name. The folder is opened with O_DIRECTORY|O_NONBLOCK, so a FIFO
// standing in its place fails instead of blocking. is_dir comes from the listing's type, or from
// an lstat where the file system gives none; with stat_each every entry is lstat'ed and is_dir
// comes from that (from the listing's type when the lstat fails). Errors: "open <dir>: <cause>",
// "readdir <dir>: <cause>" (an ErrnoError each).
base::Result<std::vector<FolderEntry>> ListFolder(const std::string& dir, bool stat_each = false);

}  // namespace kestovan::fileutil
