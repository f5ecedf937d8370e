// Saving a Session to its transcript without overwriting another writer's newer content.
//
// A stored session is the transcript file (a full copy as of the last full write), its event log
// with index (the changes since, as append and replace records) and the content revision in its
// ".meta". Several runtimes may hold the same session, so a snapshot or rewrite save first
// compares the disk with what it is about to write and with what this Session last persisted
// (its baseline), and then does nothing, appends only the new messages, writes the whole content
// or refuses with a SessionSnapshotConflictError. A plain save writes without any comparison.
//
// The protocol is split in three layers so each can be tested on its own:
//   - checkSnapshotWrite: the pure conflict check over the disk state and the baseline;
//   - planSave: the pure choice of what to write (the write plan) from that decision;
//   - saveWith: takes the locks, reads the disk through SaveFiles and carries the plan out.
//
// Lock order: per-path mutex, then the ".lock" file lock, then the Session's own lock only briefly
// (reading the snapshot and baseline, recording the new baseline); no file work runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/release.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/session.h"
#include "session/storage.h"

namespace kestovan::session {

// Text of the sentinel every snapshot conflict unwraps to.
inline const base::Error ErrSessionSnapshotConflict =
    base::NewError("session snapshot conflicts with newer transcript");

// "stale_prefix": the disk transcript starts with the snapshot and goes on; "diverged": anything
// else.
using SessionSnapshotConflictKind = std::string;
inline constexpr std::string_view kConflictStalePrefix = "stale_prefix";
inline constexpr std::string_view kConflictDiverged = "diverged";

// The refusal of a snapshot or rewrite save. Unwraps to ErrSessionSnapshotConflict.
class SessionSnapshotConflictError final : public base::ErrorObject {
 public:
  std::string Path;
  SessionSnapshotConflictKind Kind;
  int64_t ExistingMessages = 0;
  int64_t SnapshotMessages = 0;
  int64_t BaseRevision = 0;
  int64_t DiskRevision = 0;

  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {ErrSessionSnapshotConflict}; }
};

// The conflict for disk list `disk` against `snapshot`: "stale_prefix" when disk starts with the
// snapshot (directly or under a compatible system message), else "diverged".
base::Error snapshotConflict(std::string_view path, std::span<const Message> disk,
                             std::span<const Message> snapshot, int64_t baseRevision,
                             int64_t diskRevision);

enum class SaveMode { kPlain, kSnapshot, kRewrite };
// "save", "snapshot" or "rewrite": the reason of the records a full write produces.
std::string_view saveModeName(SaveMode mode);

// What the conflict check reads from disk: the transcript as loading gives it, and the content
// revision of ".meta".
struct DiskSessionState {
  bool exists = false;            // false: no transcript (a first save)
  std::vector<Message> messages;  // normalised
  bool normalizedDirty = false;   // normalising changed the list as read
  std::vector<Message> raw;       // the list as read, when normalizedDirty
  bool eventLogDamaged = false;   // the log could not be replayed completely
  int64_t revision = 0;           // ".meta" revision; 0 when none
  std::string digestText;         // ".meta" content digest, trimmed; "" when none
};

// The result of the conflict check.
struct WriteDecision {
  int64_t diskRevision = 0;
  bool alreadyPersisted = false;  // the disk holds exactly the snapshot
  size_t appendStart = 0;         // messages on disk
  bool canAppend = false;         // the snapshot only adds messages to the disk list
  bool repair = false;            // the event log needs a compaction with reason "repair"
  bool recordRevision = false;    // content equal, but ".meta" names another digest

  bool operator==(const WriteDecision&) const = default;
};

// Whether the file's content is this session's own last persisted content: the baseline is
// present, not newer than the snapshot, has the given digest, and ".meta" either still names the
// baseline's revision (or none is known) or names the same content under a new revision.
bool ownsPersistedState(const sessionPersistState& baseline, uint64_t snapshotVersion,
                        int64_t diskRevision, std::string_view diskDigestText,
                        const Digest& digest);

// The conflict check of a snapshot (rewrite = false) or rewrite save. `baseline` is the session's
// baseline for this path (persistState). A conflict is returned as a SessionSnapshotConflictError.
base::Result<WriteDecision> checkSnapshotWrite(const DiskSessionState& disk,
                                               const sessionPersistState& baseline,
                                               std::string_view path,
                                               std::span<const Message> snapshot,
                                               uint64_t snapshotVersion, bool rewrite,
                                               const Digest& snapshotDigest);

// The session's baseline when it belongs to path (same canonical key, present), else empty.
sessionPersistState persistState(const Session& s, std::string_view canonicalKey);
// A verified baseline for the key with the session's current version and counters: the next
// snapshot save to that path may skip all file work.
bool snapshotUpToDate(const Session& s, std::string_view canonicalKey);
// Records a verified baseline after a save: clears normalizedDirty and eventLogDamaged and drops
// the raw messages; persistedRewriteVersion rises to rewriteVersion.
void markPersisted(Session& s, std::string canonicalKey, uint64_t version, int64_t revision,
                   int64_t rewriteVersion, const Digest& digest);
// markPersisted from a save that verified the disk: the baseline also records the files as the
// save left them, the message count and size, and the hash state after the messages.
void markPersistedVerified(Session& s, std::string canonicalKey, const VersionedSnapshot& snap,
                           int64_t revision, const DigestAndSize& ds, DiskStamp stamp,
                           bool logUsable, std::shared_ptr<const base::Sha256Hasher> hash);

// What the event log looks like to a save (after the tail repair).
struct LogState {
  bool usable = true;  // an unusable log is neither read nor written
  int64_t size = 0;
};

enum class LogWrite {
  kNone,
  kReplace,  // append one replace record of the whole list
  kAppend,   // append one append record of the messages from appendStart on
  kCompact,  // replace the log by one replace record
};

// What one save writes, in this order: the log, the transcript, the ".meta" revision, the index;
// then the baseline.
struct SavePlan {
  LogWrite log = LogWrite::kNone;
  std::string_view reason;  // of a replace or compaction record
  size_t appendStart = 0;
  bool writeTranscript = false;
  bool recordRevision = false;
  bool writeIndex = false;

  bool operator==(const SavePlan&) const = default;
};

// The write plan for a save in `mode` with decision d (for a plain save: no comparison, all-zero
// decision), over a log in state `log`, with content of contentSize bytes.
SavePlan planSave(SaveMode mode, const WriteDecision& d, const LogState& log, int64_t contentSize);

// The file operations a save uses. Each is one step of the stored form; DefaultSaveFiles wires
// the real ones, tests may replace single entries (a failing index write, say).
struct SaveFiles {
  // Process-wide mutex of the path's canonical key.
  std::function<base::Releaser(const std::string& path)> lockPath;
  // The ".lock" file lock (waits up to 5 s).
  std::function<base::Result<base::Releaser>(const std::string& path)> lockFile;
  std::function<std::string(const std::string& path)> canonicalKey;
  // The transcript as loading reads it; exists = false when there is none. Revision fields are
  // filled by readRevision.
  std::function<base::Result<DiskSessionState>(const std::string& path)> loadDisk;
  // ".meta" revision and digest text.
  std::function<base::Result<std::pair<int64_t, std::string>>(const std::string& path)>
      readRevision;
  // Raises the ".meta" revision above base, setting the given fields in the same write (none:
  // the revision only); returns the revision now recorded.
  std::function<base::Result<int64_t>(const std::string& path, int64_t base, const Digest& d,
                                      const SessionMetaFields* fields)>
      recordRevision;
  // Sets the fields in ".meta" without a new revision, under the save's locks. Unset: a save
  // that records no revision leaves ".meta" alone.
  std::function<base::Error(const std::string& path, const SessionMetaFields& fields)> updateMeta;
  // Probes the event log (a newer schema is an error) and repairs a torn tail.
  std::function<base::Result<LogState>(const std::string& path)> prepareLog;
  std::function<base::Error(const std::string& path, std::span<const Message> msgs, int64_t base,
                            std::string_view reason, const Digest& d)>
      appendReplace;
  std::function<base::Error(const std::string& path, size_t start, std::span<const Message> added,
                            int64_t base, const Digest& d)>
      appendMessages;
  std::function<base::Error(const std::string& path, std::span<const Message> msgs, int64_t base,
                            std::string_view reason, const Digest& d)>
      compactLog;
  std::function<base::Error(const std::string& path, std::span<const Message> msgs,
                            int64_t revision, const Digest& d)>
      writeIndex;
  std::function<base::Error(const std::string& path, std::span<const Message> msgs)> writeMessages;
  // The transcript and event log as they are now. Unset: every snapshot save reads the disk.
  std::function<DiskStamp(const std::string& path)> stampDisk;
};

// The stat(2) identity (device, inode, size, modification and change times) of one file.
FileStamp stampSessionFile(const std::string& path);
// The same of the transcript and its event log.
DiskStamp stampSessionFiles(const std::string& path);

// The content revision and digest text (trimmed) of the transcript's ".meta"; (0, "") when there
// is none.
base::Result<std::pair<int64_t, std::string>> sessionContentRevision(const std::string& path);
// Records a new content revision above max(stored, base) for digest d with this process's writer
// id, and the fields (as UpdateSessionMeta sets them) when given, in one write; "updated_at" is
// touched only by fields that ask for it. Returns the revision the ".meta" holds afterwards
// (another writer's larger one is kept).
base::Result<int64_t> recordSessionContentRevision(const std::string& path, int64_t base,
                                                   const Digest& d,
                                                   const SessionMetaFields* fields = nullptr);

// Writes the list to the transcript through a temporary ".session.*.tmp" file in its folder
// (mode 0600), flushed, then moved over it: readers see the old or the new file, never a mix.
base::Error writeSessionMessages(const std::string& path, std::span<const Message> msgs);

// The protocol: locks, up-to-date shortcut, conflict check, plan, writes, baseline. With fields,
// the save also brings ".meta" up to date with them (one write with the revision record, or
// files.updateMeta when the save records none); computed from the list being saved.
using SessionMetaFieldsFunc = std::function<SessionMetaFields(const SharedMessages& saved)>;
base::Error saveWith(Session& s, const std::string& path, SaveMode mode, const SaveFiles& files,
                     const SessionMetaFieldsFunc& fields = {});

// The real files: the save locks, the event log, ".meta" and the transcript.
SaveFiles DefaultSaveFiles();

// The ordinary save of a live conversation: skipped when nothing changed since this session's
// last save to path; refused with a SessionSnapshotConflictError when the disk moved on.
base::Error SaveSnapshot(Session& s, const std::string& path);
// The save after earlier messages were rewritten: like SaveSnapshot, and also replaces a file
// that still holds this session's own last save.
base::Error SaveRewrite(Session& s, const std::string& path);
// Writes the session in full without any comparison, for files only this caller decides about.
base::Error Save(Session& s, const std::string& path);

}  // namespace kestovan::session
