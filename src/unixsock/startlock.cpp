/*
 * Lets one of several competing starters through by means of a folder. Acquire goes round a loop:
 * make the folder, otherwise probe the socket with Dial, otherwise clear a stale folder, otherwise
 * sleep for Poll and try again. The folder's identity, recorded right after mkdir, travels in the
 * StartLock and decides in Release whether the folder at that path may be removed.
 */
#include "unixsock/startlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fileutil/fd.h"
#include "unixsock/unixsock.h"

namespace kestovan::unixsock {

namespace {

using Clock = std::chrono::steady_clock;

// The lock's guard, held: the file "<lock>.guard" locked with flock. Without wait, a guard held
// elsewhere is the error EWOULDBLOCK.
base::Result<fileutil::Fd> takeGuard(const std::string& lock, bool wait) {
  const std::string path = lock + ".guard";
  // O_CLOEXEC keeps the descriptor, and with it the flock, out of programs this process executes.
  // With O_NOFOLLOW a symbolic link at this path makes the open fail.
  fileutil::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open " + path));
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("lock " + path));
  }
  return fd;
}

// Whether lock is a folder older than stale.
bool oldFolder(const std::string& lock, std::chrono::milliseconds stale) {
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mtime > stale;
}

}  // namespace

// The modification time is compared too because a later folder may reuse the inode number. Making
// an entry inside the folder changes that time, and Release would then leave the folder in place.
std::optional<StartLock::identity> StartLock::identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return identity{st.st_dev, st.st_ino, st.st_mtim};
}

base::Result<StartLock::Outcome> StartLock::Acquire(const base::Context& ctx,
                                                    std::string_view socket_path,
                                                    std::string_view lock_path,
                                                    const StartLockTimings& t,
                                                    std::optional<StartLock>& held) {
  const std::string lock(lock_path);
  const auto deadline = Clock::now() + t.Deadline;
  for (;;) {
    if (::mkdir(lock.c_str(), 0700) == 0) {
      // The temporary is moved into held, and the move empties its own_; otherwise its destructor
      // would remove the folder just made.
      held.emplace(StartLock(lock, identityOf(lock)));
      return Outcome::kTaken;
    }
    if (errno != EEXIST) return base::Fail(base::ErrnoError("mkdir " + lock));
    auto probe = Dial(ctx, socket_path, t.Probe);
    if (probe) {
      (*probe)->Close();
      return Outcome::kAnswering;
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (base::ErrnoOf(probe.error()) != ETIMEDOUT && oldFolder(lock, t.Stale)) {
      // Judged again and removed under the guard: another starter may have just done so and
      // made a fresh lock.
      auto guard = takeGuard(lock, false);
      if (!guard && base::ErrnoOf(guard.error()) != EWOULDBLOCK) return base::Fail(guard.error());
      // A successful removal goes straight back to mkdir without the pause, where another starter
      // may still win.
      if (guard && oldFolder(lock, t.Stale) && ::rmdir(lock.c_str()) == 0) continue;
    }
    // Checked after a full attempt, so even a Deadline of 0 tries mkdir once.
    if (Clock::now() >= deadline) return Outcome::kTimedOut;
    if (ctx.WaitFor(t.Poll)) return base::Fail(ctx.Err());
  }
}

StartLock::StartLock(StartLock&& o) noexcept
    : path_(std::move(o.path_)), own_(std::exchange(o.own_, std::nullopt)) {}

StartLock::~StartLock() { Release(); }

void StartLock::Release() {
  if (!own_) return;
  auto guard = takeGuard(path_, true);
  auto now = identityOf(path_);
  if (now && now->dev == own_->dev && now->ino == own_->ino &&
      now->mtime.tv_sec == own_->mtime.tv_sec && now->mtime.tv_nsec == own_->mtime.tv_nsec) {
    ::rmdir(path_.c_str());
  }
  own_.reset();
}

}  // namespace kestovan::unixsock
