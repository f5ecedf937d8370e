/*
 * Saves a conversation that cannot go to its own file as a new branch file beside it.
 * saveRecoveryBranch takes one snapshot, checks whether the parent already holds it, picks a name
 * derived from the content, and writes event log, messages, ".meta" and index in that order under
 * the branch's locks. Names repeat for the same content, so a second attempt finds and reuses the
 * first branch. The session is bound to the branch only once its ".meta" is stored. The shutdown
 * variant skips the parent check and the depth refusal and uses names particular to this writer.
 */
#include "session/branch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/log.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "session/eventlog.h"
#include "session/list.h"
#include "session/load.h"
#include "session/pathkey.h"
#include "session/save.h"
#include "session/writer.h"

namespace kestovan::session {

namespace {

// Limits the part taken from the parent's name; a hash may be added after it.
constexpr size_t kRecoveryStemBytes = 80;
constexpr std::string_view kRecoveryMarker = "-recovery-";
// Candidates tried for one branch before giving up on finding a free name.
constexpr int kRecoveryNameAttempts = 64;

std::string_view trimStemEdges(std::string_view s) {
  constexpr std::string_view kEdge = "-_. ";
  const size_t first = s.find_first_not_of(kEdge);
  // Text made of nothing but edge characters gives an empty result, which orSessionStem turns into
  // "session".
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kEdge) - first + 1);
}

std::string orSessionStem(std::string_view s) {
  return s.empty() ? std::string("session") : std::string(s);
}

// Whether the stored list `disk` (content digest diskDigest) holds the conversation msgs.
bool holdsConversation(std::span<const Message> disk, const Digest& diskDigest,
                       std::span<const Message> msgs, const Digest& digest) {
  // A stored list that goes on after msgs holds the conversation too, since nothing of it would be
  // lost. The digest comes first because equal digests settle the question without comparing
  // messages.
  return diskDigest == digest || messagesHavePrefix(disk, msgs) ||
         messagesHavePrefixWithCompatibleSystem(disk, msgs);
}

// Reads the parent under its two save locks (released before returning) and tells whether it
// already holds the conversation. A missing parent holds nothing.
base::Result<bool> parentHoldsConversation(const std::string& parent, std::span<const Message> msgs,
                                           const Digest& digest,
                                           const SessionFileLockTiming& timing) {
  // A folder that is gone holds no parent (and has no room for its lock file).
  struct stat st {};
  // Only a missing folder ends the check here. Other stat failures go on to the lock, which
  // reports its own error.
  if (::stat(paths::Dir(parent).c_str(), &st) != 0 && errno == ENOENT) return false;
  base::Result<std::shared_ptr<Session>> loaded;
  {
    // The path lock is taken before the file lock, in the same order as for the branch below. Both
    // end with this block, so the parent is not locked while the lists are compared or a branch is
    // written.
    const base::Releaser pathLock = lockSessionSavePath(parent);
    base::Result<base::Releaser> fileLock =
        lockSessionFile(base::Background(), parent, base::RealClock(), timing);
    if (!fileLock) {
      return base::Fail(base::Errorf("lock original session file: {}", fileLock.error()));
    }
    loaded = loadSessionUnlocked(parent);
  }
  if (!loaded) {
    // A parent without a file is no failure: nothing is stored there, so the branch is needed.
    if (base::ErrnoOf(loaded.error()) == ENOENT) return false;
    return base::Fail(loaded.error());
  }
  const Session& disk = **loaded;
  const SharedMessages list = disk.Snapshot();
  if (holdsConversation(list.get(), digestSessionMessages(list.get()), msgs, digest)) return true;
  // Loading may have changed the messages, so the list as written is compared as well; otherwise a
  // parent that does hold the conversation could look different and cause a needless branch.
  if (disk.normalizedDirty()) {
    const SharedMessages raw = disk.rawMessages();
    if (!raw.empty() &&
        holdsConversation(raw.get(), digestSessionMessages(raw.get()), msgs, digest)) {
      return true;
    }
  }
  return false;
}

// The recovery depth recorded for path: its "recovery_depth" (at least 1) when its ".meta" says
// it was recovered, else 0.
int64_t recoveryDepthOf(const std::string& path) {
  base::Result<std::optional<BranchMeta>> meta = LoadBranchMeta(path);
  if (!meta || !*meta || !(*meta)->Recovered) return 0;
  return std::max<int64_t>((*meta)->RecoveryDepth, 1);
}

// The n-th name tried for a branch: the normal name first (unless at shutdown), then the
// shutdown name, then the shutdown name with "-2", "-3", ... before ".jsonl".
std::string recoveryCandidatePath(std::string_view parent, const Digest& digest, bool shutdown,
                                  int n) {
  // Outside shutdown the first try is the plain name, and the numbering then moves down by one: n
  // = 1 gives the shutdown name and n = 2 the one ending in "-2". At shutdown "-2" comes at n = 1.
  if (!shutdown) {
    if (n == 0) return recoverySessionPath(parent, digest);
    n--;
  }
  std::string path = shutdownRecoverySessionPath(parent, digest);
  if (n == 0) return path;
  path.resize(path.size() - std::string_view(".jsonl").size());
  return fmt::format("{}-{}.jsonl", path, n + 1);
}

// What one branch name turned out to hold, under its two save locks.
enum class BranchSlot { kFree, kSame, kTaken };

}  // namespace

// Cuts at a character boundary. With limit 4, an "a" followed by two "é" counts 1, then 3; the
// second "é" would make 5, so the result is the first three bytes.
std::string truncateUTF8Bytes(std::string_view text, int64_t limit) {
  if (limit < 1) return "";
  if (static_cast<int64_t>(text.size()) <= limit) return std::string(text);
  int64_t counted = 0;
  size_t end = 0;
  while (end < text.size()) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(text, end, size);
    // An invalid byte stands for U+FFFD, three bytes once encoded.
    const int64_t width = (cp == 0xFFFD && size == 1) ? 3 : static_cast<int64_t>(size);
    if (counted + width > limit) break;
    counted += width;
    end += size;
  }
  return std::string(text.substr(0, end));
}

// Keeps names from growing with each recovery: an id that is itself a recovery name is cut at its
// first marker, and the hash stands for what was dropped. "chat-recovery-ab" gives "chat-" and the
// hash, not a second marker behind the first.
std::string recoveryParentStem(std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return "session";
  // Taken over the whole trimmed id, so that two ids cut to the same stem still get different
  // names.
  const std::string hash = base::Sha256Hex(trimmed, 6);
  const size_t marker = trimmed.find(kRecoveryMarker);
  if (marker == std::string_view::npos) {
    // An id of exactly 80 bytes is still used as it is, without a hash.
    if (trimmed.size() <= kRecoveryStemBytes) return std::string(trimmed);
    const std::string cut = truncateUTF8Bytes(trimmed, kRecoveryStemBytes);
    return orSessionStem(trimStemEdges(cut)) + "-" + hash;
  }
  const std::string head = orSessionStem(trimStemEdges(trimmed.substr(0, marker)));
  const std::string cut = truncateUTF8Bytes(head, kRecoveryStemBytes);
  // Trimmed a second time because the cut may leave a dash, dot or space at the end.
  return orSessionStem(trimStemEdges(cut)) + "-" + hash;
}

std::string recoverySessionPath(std::string_view parent, const Digest& digest) {
  const std::string stem = recoveryParentStem(BranchID(parent));
  // The first eight bytes of the digest become 16 hex digits, so equal content under the same
  // parent leads to the same name.
  const std::string_view head(reinterpret_cast<const char*>(digest.data()), 8);
  return paths::Join(
      {paths::Dir(parent), fmt::format("{}-recovery-{}.jsonl", stem, base::HexEncode(head))});
}

// The hash of the writer's id makes the name differ between writers that save the same content.
std::string shutdownRecoverySessionPath(std::string_view parent, const Digest& digest) {
  std::string path = recoverySessionPath(parent, digest);
  path.resize(path.size() - std::string_view(".jsonl").size());
  return fmt::format("{}-{}.jsonl", path, base::Sha256Hex(sessionWriterID(), 6));
}

// Name, ParentID, Revision, ContentDigest and WriterID from the options are kept when filled in;
// the recovery fields, the preview and the turn count are always set from this save.
base::Result<BranchMeta> saveRecoveryBranchMeta(const std::string& branchPath,
                                                std::string_view preview, int64_t turns,
                                                std::string_view digestText, int64_t depth,
                                                size_t msgCount,
                                                const RecoveryBranchOptions& opts) {
  BranchMeta meta = opts.BranchMeta;
  meta.ID = BranchID(branchPath);
  if (base::TrimSpace(meta.Name).empty()) {
    const std::string_view name = base::TrimSpace(opts.Name);
    meta.Name = std::string(name.empty() ? kDefaultRecoveryBranchName : name);
  }
  if (base::TrimSpace(meta.ParentID).empty()) meta.ParentID = BranchID(opts.OriginalPath);
  meta.ForkTurn = -1;
  meta.ForkMessageIndex = static_cast<int64_t>(msgCount);
  meta.Preview = std::string(preview);
  meta.Turns = turns;
  meta.SchemaVersion = 1;
  meta.Recovered = true;
  const std::string_view reason = base::TrimSpace(opts.Reason);
  meta.RecoveryReason = std::string(reason.empty() ? kDefaultRecoveryReason : reason);
  meta.RecoveryDigest = std::string(digestText);
  meta.RecoveryDepth = depth;
  // saveRecoveryBranch applies the same rule, 0 becoming 1, when it works out the log's base
  // revision; the two must stay in step.
  if (meta.Revision == 0) meta.Revision = 1;
  if (base::TrimSpace(meta.ContentDigest).empty()) meta.ContentDigest = std::string(digestText);
  if (base::TrimSpace(meta.WriterID).empty()) meta.WriterID = sessionWriterID();
  if (base::Error err = SaveBranchMeta(branchPath, meta)) return base::Fail(err);
  // Read back so that the caller gets the values as stored; the local copy serves only when the
  // read finds none.
  base::Result<std::optional<BranchMeta>> stored = LoadBranchMeta(branchPath);
  if (!stored) return base::Fail(stored.error());
  if (*stored) return std::move(**stored);
  return meta;
}

base::Result<RecoveryBranchInfo> saveRecoveryBranch(Session& s, bool shutdown,
                                                    const RecoveryBranchOptions& opts,
                                                    const SessionFileLockTiming& timing) {
  const std::string parent(base::TrimSpace(opts.OriginalPath));
  if (parent.empty()) return base::Fail(base::NewError("empty original session path"));

  // Digest, preview, writes and the final mark all use this one snapshot and its version, so
  // messages added to the session meanwhile are not marked as saved.
  const VersionedSnapshot snap = s.snapshotWithVersion();
  const std::span<const Message> msgs = snap.messages.get();
  const SessionPreviewText preview = SessionPreviewFromMessages(msgs);
  // Without a turn there is nothing worth a branch, and the caller gets the same error as when the
  // parent already holds everything.
  if (preview.Turns == 0) return base::Fail(ErrSessionRecoveryNotNeeded);
  const Digest digest = digestSessionMessages(msgs);
  const std::string digestText = digestString(digest);

  // At shutdown the parent is neither locked nor compared, so a branch is written even if the
  // parent holds the same messages.
  if (!shutdown) {
    base::Result<bool> held = parentHoldsConversation(parent, msgs, digest, timing);
    if (!held) return base::Fail(held.error());
    if (*held) return base::Fail(ErrSessionRecoveryNotNeeded);
  }

  const int64_t parentDepth = recoveryDepthOf(parent);
  if (!shutdown && parentDepth >= kMaxSessionRecoveryDepth) {
    return base::Fail(base::Errorf("{}: {} is already {} recovery forks deep",
                                   ErrSessionRecoveryChainDepth, parent, parentDepth));
  }
  // The cap matters only at shutdown, where a parent already at the limit is not refused: its
  // branch records the limit itself, not one more.
  const int64_t depth = std::min(parentDepth + 1, kMaxSessionRecoveryDepth);

  RecoveryBranchInfo info;
  info.Digest = digestText;
  info.Preview = preview.Preview;
  info.Turns = preview.Turns;
  // Called on the two successful ends only, so a failed save leaves the session bound to its
  // previous file.
  auto bind = [&](const std::string& branch, const BranchMeta& meta, bool existing) {
    markPersisted(s, canonicalSessionSavePath(branch), snap.version, meta.Revision,
                  snap.rewriteVersion, digest);
    info.Path = branch;
    info.Meta = meta;
    info.Existing = existing;
    return info;
  };
  auto writeMeta = [&](const std::string& branch) {
    return saveRecoveryBranchMeta(branch, preview.Preview, preview.Turns, digestText, depth,
                                  msgs.size(), opts);
  };

  for (int n = 0; n < kRecoveryNameAttempts; n++) {
    // The locks belong to one pass of the loop, so going on to the next name releases those of the
    // name that was taken.
    const std::string branch = recoveryCandidatePath(parent, digest, shutdown, n);
    const base::Releaser pathLock = lockSessionSavePath(branch);
    // The folder has to exist before the lock, whose file is created beside the branch.
    if (base::Error err = fileutil::MkdirAll(paths::Dir(branch), 0755)) {
      return base::Fail(base::Errorf("create recovery session dir: {}", err));
    }
    base::Result<base::Releaser> fileLock =
        lockSessionFile(base::Background(), branch, base::RealClock(), timing);
    if (!fileLock) {
      return base::Fail(base::Errorf("lock recovery session file: {}", fileLock.error()));
    }

    BranchSlot slot = BranchSlot::kFree;
    if (base::Result<std::shared_ptr<Session>> existing = loadSessionUnlocked(branch)) {
      // The list as read counts too: loading may have normalised what was written.
      const Session& stored = **existing;
      // The whole content must match here, not just a prefix: a longer list is a branch that went
      // on and counts as taken.
      const bool same =
          digestSessionMessages(stored.Snapshot().get()) == digest ||
          (stored.normalizedDirty() && digestSessionMessages(stored.rawMessages().get()) == digest);
      slot = same ? BranchSlot::kSame : BranchSlot::kTaken;
    } else if (base::ErrnoOf(existing.error()) != ENOENT) {
      // A file that exists but cannot be read stops the save, because its name cannot be taken for
      // free.
      return base::Fail(existing.error());
    }
    // Another runtime's branch that went on from this content: never written over.
    if (slot == BranchSlot::kTaken) continue;
    // Log, messages and index stay as they are and only the ".meta" is written again; the result
    // is flagged as existing.
    if (slot == BranchSlot::kSame) {
      base::Result<BranchMeta> meta = writeMeta(branch);
      if (!meta) return base::Fail(meta.error());
      return bind(branch, *meta, true);
    }

    base::Result<sessionEventLogProbe> probe = probeSessionEventLog(branch);
    if (!probe) return base::Fail(probe.error());
    if (probe->Usable) {
      // The replace record gets the revision the ".meta" will name.
      const int64_t baseRevision =
          (opts.BranchMeta.Revision != 0 ? opts.BranchMeta.Revision : 1) - 1;
      // A log left behind under this name is replaced whole, a torn tail with it.
      base::Error err =
          probe->Size > 0
              ? compactSessionEventLog(branch, msgs, baseRevision, "recovery", digest)
              : appendSessionReplaceEvent(branch, msgs, baseRevision, "recovery", digest);
      if (err) return base::Fail(err);
    }
    if (base::Error err = writeSessionMessages(branch, msgs)) return base::Fail(err);
    base::Result<BranchMeta> meta = writeMeta(branch);
    if (!meta) return base::Fail(meta.error());
    // By now the messages and the ".meta" are stored, so a failed index is logged and the branch
    // still counts as saved.
    if (base::Error err = writeSessionEventIndex(branch, msgs, meta->Revision, digest)) {
      base::log::Warn("session: keeping recovery branch after event index write failure",
                      {{"path", branch}, {"err", err}});
    }
    return bind(branch, *meta, false);
  }
  // Reached only when all 64 names hold other content, since every other outcome returns from
  // inside the loop.
  return base::Fail(base::Errorf("no free recovery session name beside {}", parent));
}

base::Result<RecoveryBranchInfo> SaveRecoveryBranch(Session& s, const RecoveryBranchOptions& opts) {
  return saveRecoveryBranch(s, false, opts);
}

base::Result<RecoveryBranchInfo> SaveShutdownRecoveryBranch(Session& s,
                                                            const RecoveryBranchOptions& opts) {
  return saveRecoveryBranch(s, true, opts);
}

}  // namespace kestovan::session
