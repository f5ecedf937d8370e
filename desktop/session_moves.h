// Moving one file or folder of a session (into the trash and back): a rename where the file system
// allows it, a copy followed by deleting the source only when the rename crosses devices (EXDEV).
// A source that is missing, or disappears while it moves, is no error. A folder in the way makes
// the move fail with rename's own error (ENOTEMPTY, EISDIR, ENOTDIR), on the copy road as well, so
// nothing at the destination is overwritten by merging. What was copied before a failure stays;
// nothing is rolled back.
//
// The system calls go through sessionMoveFS, whose methods default to the real ones; a test
// overrides single methods (a rename that reports EXDEV, a source that vanishes mid-copy).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/fd.h"

namespace kestovan::desktop {

// The file system calls of a move. Each returns 0 or the errno of the failed call.
class sessionMoveFS {
 public:
  virtual ~sessionMoveFS() = default;

  virtual int lstat(const std::string& path, struct stat& st);
  virtual int mkdir(const std::string& path, mode_t mode);
  virtual int chmod(const std::string& path, mode_t mode);
  virtual int rename(const std::string& from, const std::string& to);
  // The entry names of a folder (without "." and ".."), sorted by name.
  virtual int readDir(const std::string& path, std::vector<std::string>& names);
  // A regular file for reading; links are not followed.
  virtual int openRead(const std::string& path, fileutil::Fd& out);
  // Creates or truncates a file for writing with exactly mode; a link in its place is refused.
  virtual int createFile(const std::string& path, mode_t mode, fileutil::Fd& out);
  // Everything from the reader's position to its end, onto the writer.
  virtual int copyContent(int from, int to);
  virtual int closeFile(fileutil::Fd& f);
  virtual int readLink(const std::string& path, std::string& target);
  virtual int symlink(const std::string& target, const std::string& path);
  // Deletes path and everything below it; links are removed, not followed; missing is no error.
  virtual int removeAll(const std::string& path);
  virtual void pause(std::chrono::milliseconds d);
};

// The real calls (no state of its own).
sessionMoveFS& realSessionMoveFS();

// Creates path with its missing parents (the parents 0755, path itself mode); an existing folder
// is fine, anything else in the way gives ENOTDIR.
base::Error makeDirAll(sessionMoveFS& fs, const std::string& path, mode_t mode);

// Moves source to destination (parent folders created, 0755). A file in the way is replaced.
// Missing source: no error. Errors: the lstat, mkdir or rename failure; the copy fallback's.
base::Error movePathIfExists(sessionMoveFS& fs, std::string_view source,
                             std::string_view destination);
base::Error movePathIfExists(std::string_view source, std::string_view destination);

// The path is blank or nothing exists there (a final link is not followed).
bool sourcePathMissing(sessionMoveFS& fs, std::string_view path);

// The fallback of a move across devices: copyPath, then (after a 10 ms pause) the source is
// deleted (already gone is no error). When the copy failed because the source vanished, the
// partial copy is deleted and the move counts as done; a finished copy is always kept.
base::Error copyAndRemove(sessionMoveFS& fs, const std::string& source,
                          const std::string& destination);
// Copies by the source's type (final link not followed): a link as a link with the same target,
// a folder entry by entry in name order, a regular file by content, each with its permission
// bits. Missing source: no error. Other types: "unsupported file type in rename fallback: %s".
base::Error copyPath(sessionMoveFS& fs, const std::string& source, const std::string& destination);
base::Error copyDir(sessionMoveFS& fs, const std::string& source, const std::string& destination,
                    mode_t mode);
base::Error copyFile(sessionMoveFS& fs, const std::string& source, const std::string& destination,
                     mode_t mode);
base::Error copySymlink(sessionMoveFS& fs, const std::string& source,
                        const std::string& destination);

}  // namespace kestovan::desktop
