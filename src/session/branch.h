// Recovery branches: when the conversation in memory can no longer be saved onto its transcript
// (the file moved on under another writer, or its lock cannot be taken at shutdown), it is written
// as a new sibling transcript instead of over the file on disk. The branch's ".meta" marks it as
// recovered, names its parent and records why and what it saved; the Session is rebound to the
// branch, so later saves go there.
//
//   auto info = SaveRecoveryBranch(*s, {.OriginalPath = path, .Reason = "snapshot conflict"});
//   if (!info && base::Is(info.error(), ErrSessionRecoveryNotNeeded)) ...   // the disk has it
//
// Branch names are bounded: "<stem>-recovery-<16 hex>.jsonl", the stem being recoveryParentStem of
// the parent's id and the hex digits the start of the content digest. The shutdown variant adds
// "-<12 hex>" of this process's writer identifier, so two processes that recover the same content
// at shutdown never share a file. A branch name already taken by other content (a branch that
// another runtime went on with) is never written over: the next free name of the sequence
// "<normal>", "<shutdown form>", "<shutdown form>-2", ... is used instead.
//
// Locks: the parent is read under its per-path mutex and ".lock" file lock, which are released
// before the branch's two locks are taken, so a parent's and a branch's locks are never held
// together. The Session's own lock is taken only for its snapshot and the baseline binding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session/meta.h"
#include "session/savelock.h"
#include "session/session.h"
#include "session/storage.h"

namespace kestovan::session {

inline const base::Error ErrSessionRecoveryNotNeeded =
    base::NewError("session recovery not needed");
inline const base::Error ErrSessionRecoveryChainDepth =
    base::NewError("session recovery chain depth exceeded");

// The deepest chain of recovery branches a snapshot conflict may create.
inline constexpr int64_t kMaxSessionRecoveryDepth = 3;

inline constexpr std::string_view kDefaultRecoveryBranchName =
    "Recovered unsaved changes from stale runtime";
inline constexpr std::string_view kDefaultRecoveryReason = "session snapshot conflict";

struct RecoveryBranchOptions {
  std::string OriginalPath;  // the transcript that cannot be saved (the parent)
  std::string Name;          // blank: kDefaultRecoveryBranchName
  std::string Reason;        // blank: kDefaultRecoveryReason
  // The record the branch's ".meta" starts from (scope, workspace, topic, model, ...).
  session::BranchMeta BranchMeta;
};

struct RecoveryBranchInfo {
  std::string Path;          // the branch transcript
  std::string Digest;        // 64 lower-case hex digits of the saved content
  bool Existing = false;     // the branch already held this content; only its ".meta" was written
  session::BranchMeta Meta;  // as stored
  std::string Preview;
  int64_t Turns = 0;
};

// Saves the session as a recovery branch of OriginalPath, unless the parent already holds the
// conversation (ErrSessionRecoveryNotNeeded, also for a conversation without a user-authored
// turn) or is itself 3 recovery branches deep ("<ErrSessionRecoveryChainDepth>: <path> is already
// <n> recovery forks deep").
base::Result<RecoveryBranchInfo> SaveRecoveryBranch(Session& s, const RecoveryBranchOptions& opts);
// The same at shutdown, when the parent's file lock could not be taken: the parent is not read,
// the depth is not limited (it stays at 3), and the branch name carries this process's writer.
base::Result<RecoveryBranchInfo> SaveShutdownRecoveryBranch(Session& s,
                                                            const RecoveryBranchOptions& opts);
// The body of both; timing is the wait of each ".lock" file lock.
base::Result<RecoveryBranchInfo> saveRecoveryBranch(Session& s, bool shutdown,
                                                    const RecoveryBranchOptions& opts,
                                                    const SessionFileLockTiming& timing = {});

// Writes the branch's ".meta" from opts.BranchMeta (touching "updated_at") and returns the record
// as read back. msgCount is the number of messages saved.
base::Result<session::BranchMeta> saveRecoveryBranchMeta(const std::string& branchPath,
                                                         std::string_view preview, int64_t turns,
                                                         std::string_view digestText, int64_t depth,
                                                         size_t msgCount,
                                                         const RecoveryBranchOptions& opts);

// "<dir of parent>/<recoveryParentStem(BranchID(parent))>-recovery-<8 digest bytes in hex>.jsonl".
std::string recoverySessionPath(std::string_view parent, const Digest& digest);
// recoverySessionPath with "-<first 6 bytes of SHA-256(sessionWriterID()) in hex>" before ".jsonl".
std::string shutdownRecoverySessionPath(std::string_view parent, const Digest& digest);

// The bounded stem of branches of the session id: the id itself when it has at most 80 bytes and
// no "-recovery-"; else its part before the first "-recovery-" (or its whole), cut to 80 bytes
// and trimmed of "-", "_", "." and blanks ("session" when nothing remains), then "-" and the first
// 6 bytes of the SHA-256 of the whole trimmed id in hex. "session" for a blank id.
std::string recoveryParentStem(std::string_view id);

// The longest prefix of whole characters of text whose UTF-8 length is at most limit bytes (an
// invalid byte counts as the 3 bytes of U+FFFD). "" for a limit below 1.
std::string truncateUTF8Bytes(std::string_view text, int64_t limit);

}  // namespace kestovan::session
