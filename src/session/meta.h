// Branch metadata: the ".meta" file beside a transcript (x.jsonl has x.jsonl.meta) that holds the
// session's identity, its place in the branch tree, its times, what front ends show for it, the
// save protocol's content revision and the marker of a turn in progress. A transcript without a
// ".meta" file is valid; the file is created on first need.
//
// The file is one JSON object, two-space indented with a final line feed, keys in a fixed order,
// written through a temporary file ".branch.*.tmp" in the same folder and an atomic replacement,
// so readers in any process see the old or the new file, never a partial one. Times are RFC 3339
// in UTC with up to nine fraction digits; an unset time is written "0001-01-01T00:00:00Z".
//
// Locking: LoadBranchMeta and saveBranchMeta take no lock. The read-modify-write operations below
// (SetSessionInFlightTurn, ClearSessionInFlightTurn, RenameSession, UpdateSessionMeta) take the
// per-path save mutex and then the session's ".lock" file lock, so that an edit made by another
// process (its in-flight marker, a rename) is never lost to ours. Other callers take the same
// locks around their own LoadBranchMeta / SaveBranchMeta pair.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::session {

// A time of a ".meta" record; none is the zero time.
using MetaTime = std::optional<base::Time>;

// The marker of a turn in progress ("in_flight_turn"; every key always written).
struct InFlightTurnMeta {
  int64_t StartMessageIndex = 0;  // "start_message_index", never negative
  bool PreserveUser = false;      // "preserve_user"
  MetaTime StartedAt;             // "started_at"

  bool operator==(const InFlightTurnMeta&) const = default;
};

// The content of a ".meta" file. Keys in file order; all but "id", "created_at" and
// "updated_at" are left out when empty, zero or false ("in_flight_turn" when absent).
struct BranchMeta {
  std::string ID;                // "id"
  std::string Name;              // "name"
  std::string ParentID;          // "parent_id"
  int64_t ForkTurn = 0;          // "fork_turn"; -1 for recovery branches
  int64_t ForkMessageIndex = 0;  // "fork_message_index"
  MetaTime CreatedAt;            // "created_at"
  MetaTime UpdatedAt;            // "updated_at"
  std::string Scope;             // "scope": "project" or "global"
  std::string WorkspaceRoot;     // "workspace_root"
  std::string TopicID;           // "topic_id"
  std::string TopicTitle;        // "topic_title"
  std::string CustomTitle;       // "custom_title"
  std::string Model;             // "model"
  std::string TokenMode;         // "token_mode"
  std::string Mode;              // "mode"
  std::string ToolApprovalMode;  // "tool_approval_mode"
  std::string Goal;              // "goal"
  bool Recovered = false;        // "recovered"
  std::string RecoveryReason;    // "recovery_reason"
  std::string RecoveryDigest;    // "recovery_digest"
  int64_t RecoveryDepth = 0;     // "recovery_depth"
  int64_t Revision = 0;          // "revision": content revision of the last save
  std::string ContentDigest;     // "content_digest": 64 lower-case hex digits
  std::string WriterID;          // "writer_id"
  int64_t SchemaVersion = 0;     // "schema_version": 1 once preview and turns are kept here
  int64_t Turns = 0;             // "turns"
  std::string Preview;           // "preview"
  std::optional<InFlightTurnMeta> InFlightTurn;  // "in_flight_turn"

  // "project" when Scope is exactly "project", else "global".
  std::string DefaultScope() const;

  bool operator==(const BranchMeta&) const = default;
};

// One entry of a branch listing: the record, and what was computed from the transcript.
struct BranchInfo {
  BranchMeta Meta;
  std::string Path;     // transcript path (folder joined with the file name)
  base::Time ModTime;   // the transcript's modification time
  std::string Preview;  // from the transcript
  int64_t Turns = 0;    // user-authored turns of the transcript

  std::string DefaultScope() const { return Meta.DefaultScope(); }
};

// The file name of path without folder and without its last extension ("a/x.y.jsonl" gives
// "x.y"); "" for "".
std::string BranchID(std::string_view path);
// path + ".meta"; "" for "".
std::string BranchMetaPath(std::string_view path);

// The bytes of a ".meta" file for meta (two-space indentation and a final line feed).
std::string EncodeBranchMeta(const BranchMeta& meta);
// Reads the text of a ".meta" file (UTF-8): one JSON object; keys match exactly, unknown keys are
// ignored, null leaves a field unset, a value of the wrong type fails ("json: cannot unmarshal
// ..."). Anything but an object is an error. The id is taken as written (possibly empty).
base::Result<BranchMeta> DecodeBranchMeta(std::string_view text);

// The stored record of the transcript at path, or none when there is no ".meta" file (or path is
// empty). An empty "id" is filled with BranchID(path). A read error other than a missing file is
// returned; undecodable text fails with "decode branch meta <meta path>: <cause>".
base::Result<std::optional<BranchMeta>> LoadBranchMeta(std::string_view path);
// LoadBranchMeta, retried after 20, 50 and 100 ms on an error (paused on clock); the last error
// after the fourth failure. A missing file is no error and is not retried.
base::Result<std::optional<BranchMeta>> loadBranchMetaRetry(std::string_view path,
                                                            base::Clock& clock = base::RealClock());

// Writes meta as the ".meta" record of path: an empty id becomes BranchID(path), an unset
// "created_at" now, and "updated_at" now when touch is set or it is unset. The save protocol's
// fields of the stored record are kept from going back (preserveBranchMetaPersistence). A record
// whose bytes equal the stored file's is not written again. Creates the folder (0755). Fails with
// "empty session path" for an empty path. Takes no lock.
base::Error saveBranchMeta(std::string_view path, bool touch, BranchMeta meta);
// saveBranchMeta with touch.
base::Error SaveBranchMeta(std::string_view path, const BranchMeta& meta);
// saveBranchMeta without touch.
base::Error SaveBranchMetaPreserveUpdated(std::string_view path, const BranchMeta& meta);

// record, with "revision", "content_digest" and "writer_id" taken from stored when stored has
// the higher revision; at equal revisions a blank digest or writer id takes the stored one.
BranchMeta preserveBranchMetaPersistence(BranchMeta record, const BranchMeta& stored);

// The stored record, or a new one written without touch: id BranchID(path), both times the
// transcript's modification time (now when the transcript cannot be examined). Fails with "empty
// session path", a load error (nothing written) or the write's error.
base::Result<BranchMeta> EnsureBranchMeta(std::string_view path);

// Sets "in_flight_turn" to {index (0 when negative), preserveUser, startedAt (now when unset)},
// writing without touch; the record is created when missing. Locked as described above.
base::Error SetSessionInFlightTurn(std::string_view path, int64_t index, bool preserveUser,
                                   MetaTime startedAt);
// SetSessionInFlightTurn started now.
base::Error MarkSessionInFlightTurn(std::string_view path, int64_t index, bool preserveUser);
// Removes "in_flight_turn" (without touch). A session without a ".meta" file or without a marker
// is left alone: nothing is written.
base::Error ClearSessionInFlightTurn(std::string_view path);
// Sets "custom_title" to title trimmed of white space (blank removes it), without touch.
base::Error RenameSession(std::string_view path, std::string_view title);
// The trimmed "model" of the stored record; none when it is blank or the record cannot be read.
std::optional<std::string> LoadSessionModel(std::string_view path);
// Refreshes the record after a snapshot: "model" becomes model trimmed when that is not blank,
// "preview" and "turns" are replaced (also by empty and zero), "schema_version" becomes 1; writes
// with the given touch flag. The record is created when missing.
base::Error UpdateSessionMeta(std::string_view path, std::string_view model,
                              std::string_view preview, int64_t turns, bool touch);

// What UpdateSessionMeta records, for a save that writes it with its own ".meta" update.
struct SessionMetaFields {
  std::string Model;  // kept when blank
  std::string Preview;
  int64_t Turns = 0;
  bool Touch = false;  // "updated_at" becomes now
};
// Sets the record's model (when fields.Model is not blank), preview, turns and schema version as
// UpdateSessionMeta does; the touch is left to the write.
void applySessionMetaFields(BranchMeta& meta, const SessionMetaFields& fields);
// UpdateSessionMeta for a caller that holds the per-path save mutex and the ".lock" file lock.
base::Error updateSessionMetaLocked(std::string_view path, const SessionMetaFields& fields);

// Preview text and user-authored turn count of a transcript; ("", 0) when it cannot be read.
using BranchPreviewFunc = std::function<std::pair<std::string, int64_t>(const std::string& path)>;

// The branches of a folder: every visible transcript with at least one user-authored turn and a
// readable (or missing) ".meta", with preview and turns from `preview` (when none is given: a
// schema-1 ".meta"'s own, else SessionPreview of the transcript). Sorted by "created_at", then id
// (byte order). A missing folder gives an empty list. Writes nothing.
base::Result<std::vector<BranchInfo>> ListBranches(std::string_view folder,
                                                   const BranchPreviewFunc& preview = {});

}  // namespace kestovan::session
