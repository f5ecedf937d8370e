// The event log of a session transcript: an append-only file beside the transcript that holds
// what the session gained since the transcript was last written in full. A save that only adds
// messages appends one "append" record with those messages; a save that changes earlier content
// appends one "replace" record with the whole content. Reading a session replays its log when it
// has one and reads the transcript otherwise.
//
//   transcript   P (stem S = P without a final ".jsonl")
//   event log    S + ".events.jsonl"          one compact JSON record per line
//   event index  S + ".event-index.json"      the log's size after the last good save
//   damaged      S + ".events.jsonl.damaged"  torn tails cut off the log, kept for inspection
//
// A crash in the middle of an append leaves a torn last record: readers keep every complete
// record before it and report damage, and the next save cuts the tail off (keeping the bytes in
// the damaged file, which only grows). The index lets that check skip its replay when the log
// still has the size the last save left.
//
// Every writer here runs inside a save, under the per-path mutex and the ".lock" file lock.
// Readers in other processes take no lock: a record is appended with a single write of the whole
// line (O_APPEND) and flushed before the index is replaced; the index and a compacted log are
// replaced atomically. The functions keep no state of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/types.h"
#include "session/storage.h"

namespace kestovan::session {

// The one schema of records and index this build reads and writes.
inline constexpr int kSessionEventSchemaVersion = 1;

// A log may grow to max(4 × content size, this) before a save compacts it.
inline constexpr int64_t kSessionEventLogMinCompactSize = 256 * 1024;

// One line of the event log. Keys in this order; those marked "omitted" are left out when zero
// or empty: {"schema_version", "type", "revision" (omitted), "base_revision" (omitted),
// "message_index" (omitted), "messages" (omitted), "content_digest" (omitted), "writer_id"
// (omitted), "reason" (omitted), "created_at"}. Times are RFC 3339 in UTC with up to nine
// fraction digits; the zero time (the epoch value Time{}) is "0001-01-01T00:00:00Z".
struct sessionEventRecord {
  int64_t SchemaVersion = 0;
  std::string Type;  // "replace" or "append"
  int64_t Revision = 0;
  int64_t BaseRevision = 0;
  int64_t MessageIndex = 0;  // "append": the number of messages before these
  std::vector<provider::Message> Messages;
  std::string ContentDigest;  // digestString of the whole content after this record
  std::string WriterID;
  std::string Reason;  // "replace" only: snapshot, rewrite, save, repair, compact, recovery
  base::Time CreatedAt{};
};

// The index: two-space JSON with a final line feed, every key always written, in this order.
struct sessionEventIndex {
  int64_t SchemaVersion = 0;
  int64_t LogSize = 0;
  int64_t MessageCount = 0;
  int64_t Revision = 0;
  std::string ContentDigest;
  std::string WriterID;
  base::Time UpdatedAt{};
};

// The result of a replay.
struct sessionEventReplay {
  std::vector<provider::Message> Messages;
  // For each message, the creation time of the "append" record that added it; the zero time for
  // the messages a "replace" record set.
  std::vector<base::Time> MessageTimes;
  int64_t Applied = 0;   // records applied
  int64_t ValidEnd = 0;  // offset just after the last applied record's closing brace; 0 if none
  int64_t Size = 0;      // the log's size when it was opened
  bool Damaged = false;  // stopped before the end at a record it could not decode or apply
};

// What the probe found.
struct sessionEventLogProbe {
  int64_t Size = 0;
  bool Usable = false;
  bool NewerSchema = false;
  int64_t SchemaVersion = 0;  // of the first record, when it could be read
};

// Messages read for a session.
struct sessionMessagesLoad {
  std::vector<provider::Message> Messages;
  bool FromLog = false;  // replayed from the event log
  bool Damaged = false;  // the log could not be replayed to its end
};

// The error of a log written by a newer build: "session event log for <transcript> uses schema
// <n>; this build supports up to 1". Loading and saving both fail with it.
class SessionEventSchemaError final : public base::ErrorObject {
 public:
  SessionEventSchemaError(std::string path, int64_t schema)
      : path_(std::move(path)), schema_(schema) {}
  std::string Message() const override;
  const std::string& Path() const { return path_; }
  int64_t Schema() const { return schema_; }

 private:
  std::string path_;
  int64_t schema_;
};
base::Error newerSessionEventSchemaError(std::string_view transcript, int64_t schema);

// --- Encoding (pure) ---

// The record's line: compact JSON through the transcript writer's rules, with the line feed.
std::string encodeSessionEventRecord(const sessionEventRecord& r);
// The index file's bytes: two-space JSON with a final line feed.
std::string encodeSessionEventIndex(const sessionEventIndex& idx);
// Reads one record from exactly one JSON object (surrounding white space allowed). Keys match
// exactly, unknown keys are ignored, null leaves a field empty; any other value type than the
// field's, a non-object (null included) or a message that is not an object is an error.
base::Result<sessionEventRecord> decodeSessionEventRecord(std::string_view text);
base::Result<sessionEventIndex> decodeSessionEventIndex(std::string_view text);

// --- Reading JSON values written one after another ---

// The next value of a text of JSON values written one after another (the transcript, the log,
// older event-record session files), looking from pos. White space before it is skipped: Start
// is where it begins, text.size() when only white space is left. End is one past it, found by
// its brackets and strings alone (the caller's reader still checks the value), or npos when the
// text ends inside an object, array or string; a scalar ends before white space or a structural
// character, or with the text.
struct jsonValueSpan {
  size_t Start = 0;
  size_t End = 0;
};
jsonValueSpan nextJSONValue(std::string_view text, size_t pos);

// --- Files ---

// The log's size in bytes; 0 when it is absent, a folder or unreadable.
int64_t sessionEventLogSize(std::string_view transcript);
// Whether the base names of the log and the index are both shorter than 256 bytes. Otherwise the
// session has no usable log and every save writes the transcript in full.
bool sessionEventSidecarsFit(std::string_view transcript);
// Whether a log of logSize bytes needs compacting for content of contentSize bytes (storage
// encodings plus line feeds): logSize > max(4 × contentSize, 256 KiB).
bool sessionEventLogOversized(int64_t logSize, int64_t contentSize);

// Decides whether the log may be used, from its first record only. Not usable: names that do not
// fit, a folder in its place, a first value that does not decode as a record, or a first record
// of another schema or an unknown type (NewerSchema when its schema is above 1). An absent or
// empty log is usable with size 0. Errors: reading the log's attributes (other than absence)
// and opening it.
base::Result<sessionEventLogProbe> probeSessionEventLog(std::string_view transcript);

// Replays the log at logPath (the log itself, not the transcript). A torn or undecodable record,
// or an append whose message_index is not the current count, marks the replay damaged and stops
// it without error. Errors: opening or reading the log, "decode session event log <path>:
// unsupported schema version <n>", "decode session event log <path>: unsupported event type <q>".
base::Result<sessionEventReplay> replaySessionEventLog(const std::string& logPath);

// The session's messages: replayed from a usable, non-empty log when at least one record applies,
// else from the transcript (damaged set when a non-empty usable log gave nothing). Errors: the
// probe's, SessionEventSchemaError, the replay's, and those of loadSessionMessagesFromJSONL.
base::Result<sessionMessagesLoad> loadSessionMessages(std::string_view transcript);

// The messages of the transcript file: JSON objects one after another (any white space between).
// A missing file is returned as the open error itself; a value that is not an object, does not
// decode or is cut off by the end of the file gives "decode <transcript>: <cause>".
base::Result<std::vector<provider::Message>> loadSessionMessagesFromJSONL(
    std::string_view transcript);

// Cuts a torn tail off the log, unless the index says the log still has its saved size. The bytes
// after the last applied record go to the damaged file (a failure there is logged and the cut
// goes on); when records remain, a line feed is written back so the log ends with a whole line.
// A complete log with a stale or missing index thus keeps its content (its final line feed is
// preserved as a one-byte tail and written back).
base::Error repairSessionEventLogTail(std::string_view transcript);

// Appends the log's bytes [from, to) to the damaged file (created 0600) after a header line
// {"damaged_tail":true,"preserved_at":"<UTC, whole seconds>","log_offset":<from>,"bytes":<n>},
// followed by a line feed. Nothing when from >= to. A short read at the log's end is accepted.
base::Error preserveDamagedEventLogTail(std::string_view transcript, const std::string& logPath,
                                        int64_t from, int64_t to);

// Appends one record (schema set to 1; no creation time: now; no writer: this process's) with a
// single write of the whole line, the log created 0600 in a folder made 0755; flush: fsync before
// returning. Errors: "empty session event log path", the folder's, "encode session event: ...",
// "open session event log: ...", "protect session event log: ...", "append session event: ...",
// the fsync's.
base::Error appendSessionEvent(std::string_view transcript, bool flush, sessionEventRecord record);

// A flushed "replace" record of the whole list: revision base + 1, the reason and the digest.
base::Error appendSessionReplaceEvent(std::string_view transcript,
                                      std::span<const provider::Message> msgs, int64_t baseRevision,
                                      std::string_view reason, const Digest& digest);
// A flushed "append" record of the new messages with message_index start; nothing at all (and
// success) when there are none.
base::Error appendSessionAppendEvent(std::string_view transcript, int64_t start,
                                     std::span<const provider::Message> newMessages,
                                     int64_t baseRevision, const Digest& digest);

// Replaces the whole log atomically (mode 0600) by one "replace" record of the list.
base::Error compactSessionEventLog(std::string_view transcript,
                                   std::span<const provider::Message> msgs, int64_t baseRevision,
                                   std::string_view reason, const Digest& digest);

// The index, or none when the transcript path has no index name. A missing or unreadable file,
// bad JSON or a wrong type is an error; another schema is "unsupported session event index
// schema <n>".
base::Result<std::optional<sessionEventIndex>> readSessionEventIndex(std::string_view transcript);

// Records the log's current size with the content's count, revision and digest (written through
// a temporary ".session-event-index.*.tmp" and an atomic replace). When the log is absent the
// index is deleted instead.
base::Error writeSessionEventIndex(std::string_view transcript,
                                   std::span<const provider::Message> msgs, int64_t revision,
                                   const Digest& digest);

// The transcript's modification time, or the log's when the log is newer; Time{} when neither
// exists.
base::Time SessionContentModTime(std::string_view transcript);

}  // namespace kestovan::session
