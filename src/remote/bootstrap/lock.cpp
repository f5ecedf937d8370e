// The serve lock of a workspace: a folder made by an exclusive mkdir, with an owner stamp
// ("<unix seconds>:<64 hex digits>") inside. A holder that crashed leaves it behind; it may be
// taken over 60 s after its stamp (or after the folder's change when the stamp is unreadable).
#include <chrono>
#include <memory>
#include <optional>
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
// Tries in a row that find the refused lock folder gone again (each a holder's release).
constexpr int kLockVanishedRetries = 1000;
constexpr auto kLockReleaseLimit = std::chrono::seconds(2);

base::Result<std::string> lockReadOwner(const base::Context& ctx, sftpfs::FS& fs,
                                        const std::string& dir) {
  auto read = fs.ReadFile(ctx, dir + "/owner", kLockOwnerReadLimit);
  if (!read) return base::Fail(read.error());
  return std::move(read->Data);
}

}  // namespace

std::optional<std::string> staleLockStamp(const base::Context& ctx, sftpfs::FS& fs,
                                          const std::string& dir, int64_t now) {
  auto first = lockReadOwner(ctx, fs, dir);
  if (!first) {
    auto st = fs.Stat(ctx, dir);
    if (!st || !st->IsDir || now - st->ModTime <= kLockStaleSeconds) return std::nullopt;
    if (lockReadOwner(ctx, fs, dir)) return std::nullopt;
    return std::string();
  }
  std::string stamp = base::Trimmed(*first);
  const size_t colon = stamp.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto since = base::Atoi(std::string_view(stamp).substr(0, colon));
  if (!since || now - *since <= kLockStaleSeconds) return std::nullopt;
  auto second = lockReadOwner(ctx, fs, dir);
  if (!second || base::Trimmed(*second) != stamp) return std::nullopt;
  return stamp;
}

bool takeOverStaleLock(const base::Context& ctx, sftpfs::FS& fs, const StatePaths& paths,
                       const std::string& aside, const std::string& stamp, int64_t now) {
  // Only one of the waiters that judged the lock stale moves the folder; the others find it
  // gone (or a new holder's in its place).
  if (fs.Rename(ctx, paths.LockDir, aside)) return false;
  if (staleLockStamp(ctx, fs, aside, now) != stamp) {
    // Not the folder judged stale: a holder took the lock meanwhile. Give it back.
    (void)fs.Rename(ctx, aside, paths.LockDir);
    return false;
  }
  return !fs.Remove(ctx, aside, true);
}

base::Result<std::unique_ptr<serveLock>> acquireServeLock(const base::Context& ctx,
                                                          std::shared_ptr<sftpfs::FS> fs,
                                                          const StatePaths& paths,
                                                          base::Clock& clock) {
  if (base::Error err = fs->MkdirAll(ctx, paths.Dir)) return base::Fail(err);
  auto nonce = base::RandomHex(32);
  if (!nonce) return base::Fail(nonce.error());
  int vanished = 0;  // refused mkdirs in a row whose folder was gone at the look
  for (int attempt = 0;; ++attempt) {
    // Stamped when taken, not when the wait began: a holder that waited long must not look
    // stale to the next one.
    const std::string owner = std::to_string(unixSeconds(clock)) + ":" + *nonce;
    base::Error made = fs->MkdirExclusive(ctx, paths.LockDir);
    if (!made) {
      if (base::Error err = fs->WriteFileAtomic(ctx, paths.LockOwner, owner + "\n", 0600)) {
        auto [undo, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kLockReleaseLimit);
        (void)fs->Remove(undo, paths.LockDir, true);
        cancel();
        return base::Fail(base::Errorf("bootstrap: write serve lock owner: {}", err));
      }
      return std::make_unique<serveLock>(std::move(fs), paths, owner);
    }
    auto st = fs->Stat(ctx, paths.LockDir);
    // The holder may have let go between the refused mkdir and the look: try again at once.
    if (!st && sftpfs::IsNotExist(st.error()) && ++vanished <= kLockVanishedRetries) {
      continue;
    }
    if (!st || !st->IsDir)
      return base::Fail(base::Errorf("bootstrap: create serve lock: {}", made));
    vanished = 0;
    const int64_t now = unixSeconds(clock);
    if (auto stamp = staleLockStamp(ctx, *fs, paths.LockDir, now)) {
      // A name of this call's own, new for each try: a folder left by a failed removal is
      // never in the way of the next.
      const std::string aside = paths.LockDir + ".stale-" + *nonce + "-" + std::to_string(attempt);
      if (takeOverStaleLock(ctx, *fs, paths, aside, *stamp, now)) continue;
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
  auto owner = lockReadOwner(ctx, *fs_, paths_.LockDir);
  if (owner && base::Trimmed(*owner) == owner_) (void)fs_->Remove(ctx, paths_.LockDir, true);
  cancel();
}

}  // namespace kestovan::remote::bootstrap
