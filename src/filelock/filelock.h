// An exclusive lock named by a file path, held between tasks of one process and between processes.
//
// Tasks of one process queue on an in-process token per canonical path, so only the token holder
// touches the lock file; between processes an flock(2) on the lock file decides, polled every 20
// ms. The lock file is a separate empty file chosen by the caller; it is created (0600) when
// missing, never written and never deleted. Its directory is not created here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "fileutil/fd.h"

namespace kestovan::filelock {

// Another holder (another process, or another open of the file) has the operating-system lock.
inline const base::Error errFileLockHeld = base::NewError("file lock held");

// Blocks until the caller holds the lock named by path, or fails:
//   "file lock path is empty"        path is empty after trimming white space
//   "resolve file lock path: <err>"  the path cannot be made absolute
//   "acquire file lock: <err>"       ctx ended first (wraps base::Canceled / DeadlineExceeded), or
//                                    the lock file cannot be opened or locked (e.g. no directory)
// There is no time limit of its own: bound the wait with ctx's deadline. The 20 ms pauses between
// attempts run on `clock`, so a fake clock drives them in tests. The lock is held until the
// returned holder is released or destroyed (unlock, close the file, give the in-process token
// back, in that order).
base::Result<base::Releaser> Acquire(const base::Context& ctx, std::string_view path,
                                     base::Clock& clock = base::RealClock());

// The path rules of the canonical lock path differ by platform; the pure logic is kept testable
// for both.
enum class Platform { kPosix, kWindows };

// The canonical form of a lock path: trimmed, made absolute against cwd (only consulted for a
// relative path), lexically cleaned. On Windows backslashes become "/" and the result is
// lower-cased (names there are case-insensitive); on POSIX the letter case and backslashes are
// kept, because they name a different file. Fails with "file lock path is empty" for a blank path.
base::Result<std::string> CanonicalLockPath(std::string_view path, Platform platform,
                                            std::string_view cwd);

// The canonical lock path for this host, against the current working directory.
base::Result<std::string> CanonicalLockPath(std::string_view path);

// The operating-system step: opens (creating, 0600) the file at the canonical path and takes an
// exclusive non-blocking flock on it. Returns the holder of the flock (released: unlock, then
// close), or errFileLockHeld when another open file description holds it, or the open/lock
// failure.
base::Result<base::Releaser> tryLockFile(const std::string& canonical_path);

// Opens (creating, 0600) the file at path and takes an exclusive non-blocking flock on that open
// file description. Returns the locked descriptor, `held` when another description has the lock,
// or the open, lock or stat failure. After locking, the descriptor must still be the file at path
// (same device and inode, not unlinked): a file its previous holder removed or replaced meanwhile
// is opened again (up to 64 times). after_open runs between the open and the lock (tests race it
// there).
base::Result<fileutil::Fd> LockFileDescriptor(const std::string& path, const base::Error& held,
                                              const std::function<void()>& after_open = {});

}  // namespace kestovan::filelock
