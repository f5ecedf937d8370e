#include "session/recovery_gc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "session/storage.h"

namespace kestovan::session {

namespace {

// The messages of the transcript at path as loaded now (under its per-path save mutex, only for
// the read), or none when it cannot be loaded.
std::optional<SharedMessages> loadedMessages(std::string_view path) {
  auto s = LoadSession(path);
  if (!s) return std::nullopt;
  return (*s)->snapshotWithVersion().messages;
}

std::span<const provider::Message> asSpan(const SharedMessages& msgs) {
  return static_cast<const std::vector<provider::Message>&>(msgs);
}

}  // namespace

std::optional<BranchMeta> recoveryCopyMeta(std::string_view copyPath) {
  auto meta = LoadBranchMeta(copyPath);
  if (!meta || !*meta) return std::nullopt;
  if (!(*meta)->Recovered || base::TrimSpace((*meta)->RecoveryDigest).empty()) {
    return std::nullopt;
  }
  return std::move(**meta);
}

std::string recoveryParentPath(std::string_view copyPath, std::string_view dir,
                               const BranchMeta& meta) {
  const std::string_view parentID = base::TrimSpace(meta.ParentID);
  if (parentID.empty()) return "";
  std::string base(base::TrimSpace(dir));
  if (base.empty()) base = paths::Dir(copyPath);
  return paths::Join({base, std::string(parentID) + ".jsonl"});
}

bool recoveryBranchCoveredByParent(std::string_view copyPath, std::string_view dir,
                                   const BranchMeta& meta) {
  const std::string parent = recoveryParentPath(copyPath, dir, meta);
  if (parent.empty()) return false;
  const std::optional<SharedMessages> copy = loadedMessages(copyPath);
  if (!copy) return false;
  const DigestAndSize copyDigest = digestAndSizeSessionMessages(asSpan(*copy));
  // A copy that was changed after it was made holds something its parent may lack.
  if (digestString(copyDigest.digest) != base::TrimSpace(meta.RecoveryDigest)) return false;
  if (parent == copyPath || !IsVisibleSession(parent)) return false;
  const std::optional<SharedMessages> held = loadedMessages(parent);
  if (!held) return false;
  if (digestAndSizeSessionMessages(asSpan(*held)).digest == copyDigest.digest) return true;
  return messagesHavePrefix(asSpan(*held), asSpan(*copy)) ||
         messagesHavePrefixWithCompatibleSystem(asSpan(*held), asSpan(*copy));
}

bool RecoveryBranchCoveredByParent(std::string_view copyPath, std::string_view dir) {
  const std::optional<BranchMeta> meta = recoveryCopyMeta(copyPath);
  return meta && recoveryBranchCoveredByParent(copyPath, dir, *meta);
}

base::Result<std::unique_ptr<SessionRemovalDuved>> TryAcquireRecoveryParentDuved(
    std::string_view copyPath, std::string_view dir) {
  const std::optional<BranchMeta> meta = recoveryCopyMeta(copyPath);
  if (!meta) return base::Fail(ErrRecoveryBranchNotCovered);
  std::string base(base::TrimSpace(dir));
  if (base.empty()) base = paths::Dir(copyPath);
  const std::string parent = recoveryParentPath(copyPath, base, *meta);
  if (parent.empty() || parent == copyPath || !IsVisibleSession(parent)) {
    return base::Fail(ErrRecoveryBranchNotCovered);
  }
  auto guard = TryAcquireSessionRemovalDuved(parent);
  if (!guard) return base::Fail(guard.error());
  // The parent cannot change while its guard is held: the verdict stays true until the caller
  // lets go.
  if (!recoveryBranchCoveredByParent(copyPath, base, *meta)) {
    (*guard)->Release();
    return base::Fail(ErrRecoveryBranchNotCovered);
  }
  return guard;
}

base::Result<std::vector<std::string>> ReclaimableRecoveryBranches(
    std::string_view dir, base::Time now, std::chrono::nanoseconds minAge) {
  const std::string folder(base::TrimSpace(dir));
  if (folder.empty()) return std::vector<std::string>{};
  auto entries = readSessionFolder(folder);
  if (!entries) {
    if (base::ErrnoOf(entries.error()) == ENOENT) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::sort(
      entries->begin(), entries->end(),
      [](const sessionFolderEntry& a, const sessionFolderEntry& b) { return a.name < b.name; });
  std::vector<std::string> kept;
  for (const sessionFolderEntry& entry : *entries) {
    const std::string_view name = entry.name;
    if (entry.dir || !name.ends_with(".jsonl") || name.ends_with(".events.jsonl")) {
      continue;
    }
    const std::string path = paths::Join({folder, entry.name});
    if (!IsVisibleSession(path)) continue;
    const std::optional<BranchMeta> meta = recoveryCopyMeta(path);
    if (!meta || base::TrimSpace(meta->ParentID).empty()) continue;
    base::Time at{};
    if (meta->UpdatedAt && *meta->UpdatedAt != base::Time{}) {
      at = *meta->UpdatedAt;
    } else {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      at = base::Time(std::chrono::duration_cast<base::Time::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    if (now - at < minAge) continue;
    if (SessionLeaseHeld(path)) continue;
    if (recoveryBranchCoveredByParent(path, folder, *meta)) kept.push_back(path);
  }
  return kept;
}

}  // namespace kestovan::session
