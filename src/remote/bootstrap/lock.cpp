// The serve lock of a workspace: a folder made by an exclusive mkdir, with an owner stamp
// ("<unix seconds>:<64 hex digits>") inside. A holder that crashed leaves it behind; it may be
// taken over 60 s after its stamp (or after the folder's change when the stamp is unreadable).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/random.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/internal.h"

namespace kestovan::remote::bootstrap {
namespace {

constexpr int64_t kLockStaleSeconds = 60;
constexpr auto kLockRetry = std::chrono::milliseconds(100);
constexpr auto kLockReleaseLimit = std::chrono::seconds(2);

int64_t lockUnixSeconds(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

base::Result<std::string> lockReadOwner(const base::Context& ctx, sftpfs::FS& fs,
                                        const StatePaths& paths) {
  auto read = fs.ReadFile(ctx, paths.LockOwner, kLockOwnerReadLimit);
  if (!read) return base::Fail(read.error());
  return std::move(read->Data);
}

// Whether the lock found in place may be removed: its stamp (or, unreadable, the folder's
// modification time) is more than 60 s old, and a second look finds the same owner.
bool lockIsStale(const base::Context& ctx, sftpfs::FS& fs, const StatePaths& paths,
                 const sftpfs::Entry& dir, int64_t now) {
  auto first = lockReadOwner(ctx, fs, paths);
  if (!first) {
    return now - dir.ModTime > kLockStaleSeconds && !lockReadOwner(ctx, fs, paths);
  }
  const std::string stamp = base::Trimmed(*first);
  const size_t colon = stamp.find(':');
  if (colon == std::string::npos) return false;
  auto since = base::Atoi(std::string_view(stamp).substr(0, colon));
  if (!since || now - *since <= kLockStaleSeconds) return false;
  auto second = lockReadOwner(ctx, fs, paths);
  return second && base::Trimmed(*second) == stamp;
}

}  // namespace

base::Result<std::unique_ptr<serveLock>> acquireServeLock(const base::Context& ctx,
                                                          std::shared_ptr<sftpfs::FS> fs,
                                                          const StatePaths& paths,
                                                          base::Clock& clock) {
  if (base::Error err = fs->MkdirAll(ctx, paths.Dir)) return base::Fail(err);
  auto nonce = base::RandomHex(32);
  if (!nonce) return base::Fail(nonce.error());
  while (true) {
    // Stamped when taken, not when the wait began: a holder that waited long must not look
    // stale to the next one.
    const std::string owner = std::to_string(lockUnixSeconds(clock)) + ":" + *nonce;
    base::Error made = fs->MkdirExclusive(ctx, paths.LockDir);
    if (!made) {
      if (base::Error err = fs->WriteFileAtomic(ctx, paths.LockOwner, owner + "\n", 0600)) {
        (void)fs->Remove(base::WithoutCancel(ctx), paths.LockDir, true);
        return base::Fail(base::Errorf("bootstrap: write serve lock owner: {}", err));
      }
      return std::make_unique<serveLock>(std::move(fs), paths, owner);
    }
    auto st = fs->Stat(ctx, paths.LockDir);
    if (!st || !st->IsDir)
      return base::Fail(base::Errorf("bootstrap: create serve lock: {}", made));
    if (lockIsStale(ctx, *fs, paths, *st, lockUnixSeconds(clock))) {
      (void)fs->Remove(ctx, paths.LockDir, true);
      continue;
    }
    base::Error err = clock.Sleep(ctx, kLockRetry);
    if (!err) err = ctx.Err();
    if (err) {
      return base::Fail(base::Errorf("bootstrap: wait for serve lock: {}", err));
    }
  }
}

void serveLock::release() {
  if (std::exchange(released_, true)) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLockReleaseLimit);
  auto owner = lockReadOwner(ctx, *fs_, paths_);
  if (owner && base::Trimmed(*owner) == owner_) (void)fs_->Remove(ctx, paths_.LockDir, true);
  cancel();
}

}  // namespace kestovan::remote::bootstrap
