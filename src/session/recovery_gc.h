// Automatic recovery copies and their parents: whether a copy's whole content is still held by
// the session it was copied from (so it may go), the guard of the parent while a copy is purged,
// and the copies of a folder that are safe to reclaim. Every doubt counts as not covered.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "session/meta.h"
#include "session/removal.h"

namespace kestovan::session {

inline const base::Error ErrRecoveryBranchNotCovered =
    base::NewError("recovery branch is not covered by its parent");

// The ".meta" record of a recovery copy: one that exists, says "recovered" and has a recovery
// digest. None for anything else (also when it cannot be read).
std::optional<BranchMeta> recoveryCopyMeta(std::string_view copyPath);
// "<dir>/<parent_id>.jsonl" (dir trimmed; blank: the copy's own folder); "" for a blank
// "parent_id".
std::string recoveryParentPath(std::string_view copyPath, std::string_view dir,
                               const BranchMeta& meta);

// The copy is an unchanged recovery copy (its messages' digest is its "recovery_digest") whose
// visible parent "<dir>/<parent_id>.jsonl" holds the same messages, or begins with them (also once
// a leading system message is dropped from each). dir blank: the copy's own folder.
bool RecoveryBranchCoveredByParent(std::string_view copyPath, std::string_view dir);
bool recoveryBranchCoveredByParent(std::string_view copyPath, std::string_view dir,
                                   const BranchMeta& meta);
// The parent's removal guard, held across the coverage test; ErrRecoveryBranchNotCovered for
// anything but a covered copy with a visible parent; the guard's own failures as they are.
base::Result<std::unique_ptr<SessionRemovalDuved>> TryAcquireRecoveryParentDuved(
    std::string_view copyPath, std::string_view dir);
// The covered recovery copies of dir at least minAge old (by "updated_at", else the file's
// time), held by no runtime, in name order. Only a failure to read the folder is an error.
base::Result<std::vector<std::string>> ReclaimableRecoveryBranches(std::string_view dir,
                                                                   base::Time now,
                                                                   std::chrono::nanoseconds minAge);

}  // namespace kestovan::session
