// Canonical repair paths: the one comparison key of a path that mutation locks and state ids rest
// on, whatever spelling (relative, "..", a linked parent folder) a program used.
#include "paths/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unicode.h"
#include "repair/repair.h"

namespace kestovan::repair {

base::Result<std::string> evalRepairSymlinks(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    const int err = errno;
    return base::Fail(base::ErrnoError("realpath " + path, err));
  }
  std::string resolved(real);
  std::free(real);
  return resolved;
}

std::string resolveParentSymlinkPath(std::string_view path) {
  if (path.empty()) return "";
  std::string dir = paths::Dir(path);
  if (dir == path) return std::string(path);  // the root
  // The elements left behind on the climb, last element first.
  std::vector<std::string> kept{paths::Base(path)};
  for (;;) {
    if (auto resolved = evalRepairSymlinks(dir)) {
      std::string out = std::move(*resolved);
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        out = paths::Join({out, *it});
      }
      return out;
    }
    std::string parent = paths::Dir(dir);
    if (parent == dir) return std::string(path);
    kept.push_back(paths::Base(dir));
    dir = std::move(parent);
  }
}

std::string existingRepairPathParent(std::string_view path) {
  std::string dir = paths::Dir(path);
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    std::string parent = paths::Dir(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

// Linux file systems compare names byte for byte; the exceptions (FAT and exFAT mounts, ext4 and
// f2fs folders with casefolding on) are not where the program keeps its state, and every program
// of the system derives those paths from the same functions, so they spell each path alike.
// Folding case on a case-sensitive folder would instead merge two distinct files into one lock and
// one state identity.
bool platformRepairPathCaseInsensitive(std::string_view) { return false; }

std::string canonicalRepairPath(std::string_view path) {
  std::string_view trimmed = base::TrimUnicodeSpace(path);
  if (trimmed.empty()) return "";
  std::string cleaned = paths::CleanPath(trimmed);
  if (auto abs = paths::Abs(cleaned)) cleaned = std::move(*abs);
  std::string resolved = paths::CleanPath(resolveParentSymlinkPath(cleaned));
  if (!platformRepairPathCaseInsensitive(resolved)) return resolved;
  for (char& c : resolved) {
    if (c == '\\') c = '/';
  }
  return base::ToLowerUnicode(resolved);
}

}  // namespace kestovan::repair
