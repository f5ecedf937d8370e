/*
 * Tells automatic recovery copies from ordinary sessions and finds out whether the parent session
 * still covers such a copy. A session counts as a copy by its recorded flag, its digest or the
 * shape of its file name. The coverage verdict needs the conversations themselves, so it is kept
 * in one cache for the whole process and reused while the stamps of the files behind it stay the
 * same. The cache's mutex is held only to look up or store an entry, not while files are examined.
 */
#include "desktop/recovery_copies.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "session/list.h"
#include "session/meta.h"
#include "session/recovery_gc.h"
#include "session/save.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kRecoveryMarker = "-recovery-";
constexpr size_t kRecoveryDigits = 16;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One sign is enough. A digest of nothing but spaces does not count, and the file name is parsed
// only when the record gives no sign.
bool isAutomaticRecovery(bool recovered, std::string_view digest, std::string_view path) {
  return recovered || !base::TrimSpace(digest).empty() || isAutomaticRecoverySessionPath(path);
}

// What the verdict of a file depends on: its identity, size and times (session::FileStamp).
using fileStamp = session::FileStamp;

// An empty path gets the default stamp without a look at the disk, so two looks at a copy without
// a parent compare equal.
fileStamp stampOf(const std::string& path) {
  return path.empty() ? fileStamp{} : session::stampSessionFile(path);
}

// The files a verdict was reached on, stamped before it was reached: a change made while the
// conversations were read shows as a different stamp at the next look.
struct coverageInputs {
  fileStamp copy;
  fileStamp meta;
  std::string parentPath;  // "" when the copy's record names no parent
  fileStamp parent;
  fileStamp parentCleanup;  // the parent's cleanup-pending marker

  // Compares all the fields, so one added later becomes part of the check without further changes.
  bool operator==(const coverageInputs&) const = default;
};

// Expects parentPath to be filled in already, since both stamps are derived from it.
coverageInputs parentInputs(coverageInputs in) {
  in.parent = stampOf(in.parentPath);
  in.parentCleanup = stampOf(session::CleanupPendingPath(in.parentPath));
  return in;
}

// Coverage verdicts by folder and copy path, at most kRecoveryCoverageCacheEntries of them.
class coverageCache {
 public:
  bool covered(std::string_view dir, std::string_view copyPath) {
    const std::string path(copyPath);
    std::string key(dir);
    // A path cannot contain a NUL, so folder "a" with "bc" and folder "ab" with "c" get different
    // keys.
    key.push_back('\0');
    key += path;
    coverageInputs now;
    now.copy = stampOf(path);
    now.meta = stampOf(session::BranchMetaPath(path));

    std::optional<std::pair<coverageInputs, bool>> cached;
    {
      std::lock_guard lock(mu_);
      // The entry is copied out, because another thread may replace or evict it once the lock is
      // released.
      if (auto it = entries_.find(key); it != entries_.end()) cached = it->second;
    }
    // An unchanged record names the same parent.
    if (cached && cached->first.copy == now.copy && cached->first.meta == now.meta) {
      // Saves reading the record again just to find the parent. The parent is still stamped
      // afresh, so a change to it alone also leads to a new verdict.
      now.parentPath = cached->first.parentPath;
      now = parentInputs(std::move(now));
      if (cached->first == now) return cached->second;
    }

    // Stays false when the copy has no usable recovery record, and that answer is cached like the
    // others.
    bool verdict = false;
    if (std::optional<session::BranchMeta> meta = session::recoveryCopyMeta(path)) {
      now.parentPath = session::recoveryParentPath(path, dir, *meta);
      now = parentInputs(std::move(now));
      verdict = session::recoveryBranchCoveredByParent(path, dir, *meta);
    } else {
      // The cached branch above may have filled in the former parent; left in place, the entry
      // would depend on files this verdict never used.
      now.parentPath.clear();
      now.parent = now.parentCleanup = {};
    }
    // Two threads may work out the same verdict at once; the later one simply overwrites the
    // entry.
    store(std::move(key), std::move(now), verdict);
    return verdict;
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void store(std::string key, coverageInputs inputs, bool verdict) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = entries_.try_emplace(key);
    it->second = {std::move(inputs), verdict};
    // An existing key keeps its place in the queue, so entries leave in the order they were first
    // added, not by last use. Queueing it again would put the key in order_ twice.
    if (!inserted) return;
    order_.push_back(std::move(key));
    while (order_.size() > kRecoveryCoverageCacheEntries) {
      // Map and queue shrink together, so they hold the same keys.
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::pair<coverageInputs, bool>> entries_;
  std::deque<std::string> order_;  // keys of entries_, oldest first
};

coverageCache& recoveryCoverage() {
  // Created on first use, which the language makes safe across threads, and shared by all callers.
  static coverageCache cache;
  return cache;
}

}  // namespace

bool isAutomaticRecoverySessionPath(std::string_view path) {
  const std::string id = session::BranchID(path);
  const size_t at = id.rfind(kRecoveryMarker);
  // The last marker counts, and something must stand before it: "chat-recovery-" with 16 hex
  // digits matches, the same name without "chat" does not, nor does one with 15 or 17 digits.
  if (at == std::string::npos || at == 0) return false;
  const std::string_view digits = std::string_view(id).substr(at + kRecoveryMarker.size());
  if (digits.size() != kRecoveryDigits) return false;
  for (char c : digits) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool sessionInfoIsAutomaticRecovery(const session::SessionInfo& s) {
  return isAutomaticRecovery(s.Recovered, s.RecoveryDigest, s.Path);
}

bool sessionOrderInfoIsAutomaticRecovery(const session::SessionOrderInfo& s) {
  return isAutomaticRecovery(s.Recovered, s.RecoveryDigest, s.Path);
}

bool sessionInfoIsUnmodifiedRecoveryCopy(std::string_view dir, const session::SessionInfo& s) {
  // The cheap test runs first, so the files of ordinary sessions are not stamped or read.
  return sessionInfoIsAutomaticRecovery(s) && recoveryCopyCoveredByParent(dir, s.Path);
}

bool sessionOrderInfoIsUnmodifiedRecoveryCopy(std::string_view dir,
                                              const session::SessionOrderInfo& s) {
  return sessionOrderInfoIsAutomaticRecovery(s) && recoveryCopyCoveredByParent(dir, s.Path);
}

bool recoveryCopyCoveredByParent(std::string_view dir, std::string_view copyPath) {
  return recoveryCoverage().covered(dir, copyPath);
}

size_t recoveryCoverageCacheSize() { return recoveryCoverage().size(); }

}  // namespace kestovan::desktop
