// The one way the system writes its own files: atomic replacement through a temporary file in the
// target's folder, so a reader (possibly another process) sees the old or the new content, never a
// torn file. The operations take no locks: concurrent writers each use their own temporary file
// and the last rename wins; read-modify-write cycles across processes hold a filelock around them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::fileutil {

// Failures of system calls are base::ErrnoError values: "<op> <path>: <text>" (or "<op> <path>
// <path2>: <text>" for rename and link), with the errno kept, so callers tell "exists" (EEXIST)
// or "cross-device" (EXDEV) apart with base::ErrnoOf without parsing text.

// mkdir -p: creates dir and its missing parents with mode; an existing folder (or a link to one)
// is fine. Errors: "mkdir <path>: ...".
base::Error MkdirAll(std::string dir, mode_t mode);

// Reads the whole file. Errors: "open <path>: ...", "read <path>: ...".
base::Result<std::string> ReadFile(const std::string& path);
// What ReadRegularFile's refusal of a node that is no regular file wraps.
inline const base::Error ErrNotRegularFile = base::NewError("not a regular file");
// ReadFile for a file that must be a regular one (a final link is followed): opened without
// waiting (a named pipe never blocks) and refused unless it is a regular file, so a pipe or a
// device such as /dev/zero in its place cannot hang or exhaust the reader. Errors: "open <path>:
// ...", "stat <path>: ...", "read <path>: not a regular file" (wrapping ErrNotRegularFile),
// "read <path>: ...".
base::Result<std::string> ReadRegularFile(const std::string& path);

// Why WriteTempFile failed: the step ("create", "write", "fsync", "chmod" or "close") and its
// system call's error.
struct TempWriteFailure {
  std::string_view step;
  base::Error cause;
};

// Writes data into a new file "<dir>/<prefix><random digits><suffix>" with permission bits `mode`
// (set explicitly), flushed to stable storage and closed; returns its path. The folder must exist.
// On failure nothing is left behind. For writers that name their temporary files or word their
// errors themselves; the others use AtomicWriteFile.
tl::expected<std::string, TempWriteFailure> WriteTempFile(const std::string& dir,
                                                          std::string_view prefix,
                                                          std::string_view suffix,
                                                          std::string_view data, mode_t mode);

// Writes data to path atomically, replacing an existing file, with permission bits `mode` (set
// explicitly, not filtered by the umask). Missing folders are created (0755 when mode grants any
// group/other bit, else 0700). When the final rename crosses file systems the content is copied
// onto the target in place instead. Pass 0600 for private state, 0644 for files others read.
// Errors: "create dir for <path>: ...", "create tmp for <path>: ...", "write tmp for <path>: ...",
// "fsync tmp for <path>: ...", "chmod tmp for <path>: ...", "close tmp for <path>: ...", or the
// rename's own error unwrapped. No temporary file is left behind on failure. The pauses between
// rename attempts end early when ctx ends (the last rename's error is returned then).
base::Error AtomicWriteFile(const base::Context& ctx, const std::string& path,
                            std::string_view data, mode_t mode);

// AtomicWriteFile without the cross-device copy fallback: a cross-device rename fails.
base::Error AtomicWriteFileStrict(const base::Context& ctx, const std::string& path,
                                  std::string_view data, mode_t mode);

// Moves a finished file src onto dst (replacing it) with the rename retries and the
// cross-device copy fallback of AtomicWriteFile. For writers that prepare their own temp file.
base::Error ReplaceFile(const base::Context& ctx, const std::string& src, const std::string& dst);

// Publishes a new file only if nothing exists at path: the content is prepared in a temporary
// file and hard-linked to path. An existing file is left untouched and the call fails with
// "publish new file <path>: <link error>" (base::ErrnoOf gives EEXIST).
base::Error AtomicCreateFile(const std::string& path, std::string_view data, mode_t mode);

// Renames from to to only while nothing exists at to (renameat2 with RENAME_NOREPLACE; on a file
// system without it a hard link and the removal of from, or a plain rename after one more look
// that the name is free). Returns 0 or the errno: EEXIST when to exists, EXDEV across file systems.
int RenameNoReplace(const char* from, const char* to);

namespace detail {

// The replace procedure with its system calls and pauses injectable (tests).
struct ReplaceOps {
  // Returns 0 or the errno of the failed rename.
  std::function<int(const std::string& from, const std::string& to)> rename;
  base::Clock* clock = nullptr;  // pauses between attempts; RealClock when null
};

// Renames src onto dst. Cross-device failures (EXDEV) are never retried: with copy_fallback the
// content is copied instead. Other failures are retried up to 12 times with pauses of n × 20 ms
// while src still exists and ctx has not ended. After a successful rename the destination's
// folder is fsynced.
base::Error ReplaceFileWith(const base::Context& ctx, const std::string& src,
                            const std::string& dst, bool copy_fallback, const ReplaceOps& ops);

}  // namespace detail

}  // namespace kestovan::fileutil
