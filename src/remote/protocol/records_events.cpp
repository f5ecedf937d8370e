/*
 * Maps the session and catalog messages of the remote protocol to JSON and states the rules their
 * fields must meet together. Each Schema() builds a constant table once, on its first call,
 * pairing members with JSON names, per-field rules and flags; the Validate() methods add the
 * checks that no single field can express. HistoryPage, SessionSnapshot and SessionEvent own a
 * list of externalized fields, so their tables come from ownerRecord, which swaps in a dedicated
 * encoder, and their Validate() checks that list against the same table. EventMethods() then ties
 * the request, result and notification tables to method names.
 */
#include "remote/protocol/records_events.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json_members.h"
#include "eventwire/wire.h"
#include "remote/protocol/externalized.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

namespace {

// Limits the decoded bytes of one chunk, not the base64 text that carries them: 262144 bytes
// become 349528 characters once encoded.
constexpr int64_t kContentChunkBytes = 262144;
// The same limit is spelled out again as max=8388608 in the SessionContentResult table and as "8
// MiB" in an error message, so the three have to change together. A full object takes 32 chunks of
// the maximum size.
constexpr int64_t kContentObjectBytes = 8388608;

// Compares each element with those before it, so the type needs only ==, with no ordering or hash.
// The cost grows with the square of the length: four distinct entries take six comparisons. Lists
// of zero or one element have no duplicates.
template <class T>
bool hasDuplicate(const std::vector<T>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (list[j] == list[i]) return true;
    }
  }
  return false;
}

// The table of an externalized owner, with its own encoding.
template <class R>
Record ownerRecord(std::string_view name, std::vector<FieldDesc> fields) {
  // Of<R> fills in the whole record first; only its marshal hook is replaced afterwards.
  Record r = Record::Of<R>(name, std::move(fields));
  // The hook asks for R::Schema() when it runs, not while the table is being built. ownerRecord is
  // called from inside the initializer of that very static, and entering Schema() again at that
  // point would be undefined behaviour. The pointer must refer to an R, since the cast checks
  // nothing.
  r.marshal = [](const void* p) -> base::Result<std::string> {
    return marshalExternalizedOwner(R::Schema(), p, static_cast<const R*>(p)->Externalized);
  };
  return r;
}

}  // namespace

// Looks only at the "kind" member of the raw event and compares it with the names eventwire knows.
// A text that cannot be scanned and a kind that cannot be decoded as a string both give false, so
// callers cannot tell them from an unknown kind. The rest of the payload is not judged here.
bool registeredEventKind(const RawJSON& event) {
  std::vector<std::optional<std::string_view>> members;
  std::string kind;
  // The order matters: members starts out empty, so members[0] may be read only after the scan has
  // succeeded. Index 0 matches the position of "kind" in the list of requested names.
  if (!base::jsondecode::ScanMembers(event.text, {"kind"}, members) ||
      !base::jsondecode::DecodeStringMember(members[0], kind)) {
    return false;
  }
  // Kept in one local so that begin() and end() belong to the same range, whatever KindNames()
  // returns.
  const auto names = eventwire::KindNames();
  return std::find(names.begin(), names.end(), kind) != names.end();
}

// ---- Externalized fields

base::Error ExternalizedField::Validate() const {
  // Only the upper bound is tested here; the lower one is the min=0 rule in the table.
  if (TotalBytes > kContentObjectBytes) {
    return validationError("externalized content exceeds the 8 MiB object limit");
  }
  if (Truncated) {
    // Presence is tested before the value is read. The original must be strictly larger, since
    // equal sizes would mean nothing was cut: with TotalBytes 100, an OriginalBytes of 100 is
    // refused and 101 is accepted, provided a reason is given.
    if (!OriginalBytes || *OriginalBytes <= TotalBytes || TruncationReason.empty()) {
      return validationError(
          "truncated externalized content requires larger originalBytes and a reason");
    }
  } else if (OriginalBytes || !TruncationReason.empty()) {
    // Presence alone counts for originalBytes, so even an explicit 0 is refused when the content
    // is not truncated.
    return validationError("non-truncated externalized content forbids truncation metadata");
  }
  return {};
}

// The pattern for the tables below: each Field takes the member, its C++ name, its JSON name with
// an optional ",omitempty", then a rule string and flags. Rules can be combined with commas, as in
// "min=0,max=200". The returned reference stays valid because the table is a function-local
// static, whose initialization is also thread-safe.
const Record& ExternalizedField::Schema() {
  using R = ExternalizedField;
  static const Record r = Record::Of<R>(
      "ExternalizedField",
      {
          Field(&R::JSONPointer, "JSONPointer", "jsonPointer", "jsonPointer"),
          Field(&R::ContentRef, "ContentRef", "contentRef"),
          Field(&R::TotalBytes, "TotalBytes", "totalBytes", "min=0"),
          Field(&R::SHA256, "SHA256", "sha256", "sha256"),
          Field(&R::Truncated, "Truncated", "truncated"),
          Field(&R::OriginalBytes, "OriginalBytes", "originalBytes,omitempty", "min=0"),
          Field(&R::TruncationReason, "TruncationReason", "truncationReason,omitempty"),
      });
  return r;
}

// ---- History pages

const Record& MemoryCitation::Schema() {
  using R = MemoryCitation;
  static const Record r =
      Record::Of<R>("MemoryCitation", {
                                          Field(&R::ID, "ID", "id,omitempty"),
                                          Field(&R::Source, "Source", "source"),
                                          Field(&R::LineStart, "LineStart", "lineStart,omitempty"),
                                          Field(&R::LineEnd, "LineEnd", "lineEnd,omitempty"),
                                          Field(&R::Note, "Note", "note,omitempty"),
                                          Field(&R::Kind, "Kind", "kind,omitempty"),
                                      });
  return r;
}

// The empty string before the flags holds the place of the rule, as flags come last. Arguments has
// no omitempty and is marked nullable, while Summary and Diff are optional, so those two can be
// left out altogether.
const Record& HistoryToolCall::Schema() {
  using R = HistoryToolCall;
  static const Record r = Record::Of<R>(
      "HistoryToolCall",
      {
          Field(&R::ID, "ID", "id", "nonempty"),
          Field(&R::Name, "Name", "name", "nonempty"),
          Field(&R::Arguments, "Arguments", "arguments", "", kNullable | kExternalizable),
          Field(&R::ResolvedName, "ResolvedName", "resolvedName,omitempty"),
          Field(&R::CapabilityID, "CapabilityID", "capabilityId,omitempty"),
          Field(&R::ResolvedReadOnly, "ResolvedReadOnly", "resolvedReadOnly,omitempty"),
          Field(&R::Subject, "Subject", "subject,omitempty"),
          Field(&R::Summary, "Summary", "summary,omitempty", "", kExternalizable),
          Field(&R::Diff, "Diff", "diff,omitempty", "", kExternalizable),
          Field(&R::Added, "Added", "added,omitempty", "min=0"),
          Field(&R::Removed, "Removed", "removed,omitempty", "min=0"),
          Field(&R::ArgumentsArchived, "ArgumentsArchived", "argumentsArchived,omitempty"),
      });
  return r;
}

// Role and Content are the only fields without omitempty; everything else appears just for the
// messages that need it. A text field that may grow too large to send inline needs kExternalizable
// here, because the owning records check their externalized pointers against the tables.
const Record& HistoryMessage::Schema() {
  using R = HistoryMessage;
  static const Record r = Record::Of<R>(
      "HistoryMessage",
      {
          Field(&R::Role, "Role", "role", "nonempty"),
          Field(&R::Content, "Content", "content", "", kNullable | kExternalizable),
          Field(&R::Detail, "Detail", "detail,omitempty", "", kExternalizable),
          Field(&R::Code, "Code", "code,omitempty"),
          Field(&R::SubmitText, "SubmitText", "submitText,omitempty", "", kExternalizable),
          Field(&R::CheckpointID, "CheckpointID", "checkpointId,omitempty"),
          Field(&R::CreatedAtMs, "CreatedAtMs", "createdAtMs,omitempty", "min=0"),
          Field(&R::Reasoning, "Reasoning", "reasoning,omitempty", "", kExternalizable),
          Field(&R::WorkDurationMs, "WorkDurationMs", "workDurationMs,omitempty", "min=0"),
          Field(&R::MemoryCitations, "MemoryCitations", "memoryCitations,omitempty"),
          Field(&R::Level, "Level", "level,omitempty"),
          Field(&R::ToolCalls, "ToolCalls", "toolCalls,omitempty"),
          Field(&R::ToolCallID, "ToolCallID", "toolCallId,omitempty"),
          Field(&R::ToolName, "ToolName", "toolName,omitempty"),
          Field(&R::ToolResultArchived, "ToolResultArchived", "toolResultArchived,omitempty"),
          Field(&R::ToolResultError, "ToolResultError", "toolResultError,omitempty", "",
                kExternalizable),
          Field(&R::Pending, "Pending", "pending,omitempty"),
          Field(&R::Trigger, "Trigger", "trigger,omitempty"),
          Field(&R::Messages, "Messages", "messages,omitempty", "min=0"),
          Field(&R::Summary, "Summary", "summary,omitempty", "", kExternalizable),
          Field(&R::Archive, "Archive", "archive,omitempty", "", kExternalizable),
      });
  return r;
}

// A page covers the turns from StartTurn up to but not including EndTurn. For the last 20 of 50
// turns the values are 30, 50 and 50, with ActualTurns 20 and HasOlder true. An empty history
// passes with zeros throughout and HasOlder false.
base::Error HistoryPage::Validate() const {
  if (base::Error err = validateExternalizedPointers(Schema(), Externalized)) return err;
  // The subtraction is reached only once StartTurn <= EndTurn holds, so the expected count cannot
  // be negative.
  if (StartTurn > EndTurn || EndTurn > TotalTurns || ActualTurns != EndTurn - StartTurn) {
    return validationError("history turn range is inconsistent");
  }
  // HasOlder is fully determined by the start of the page and speaks only of earlier turns: a page
  // of turns 0 to 20 out of 50 must say false, although later turns exist. The cursor is then
  // judged against this flag, which is why the flag is checked first.
  if (HasOlder != (StartTurn > 0)) return validationError("hasOlder must match the page start");
  return validatePaging(HasOlder, NextCursor);
}

base::Result<std::string> HistoryPage::MarshalJSON() const { return Encode(*this); }

// The cap of 200 on actualTurns equals the largest pageTurns that SessionHistoryParams and
// SessionSubscribeParams accept; raising one without the others would let a permitted request lead
// to a page that breaks this table.
const Record& HistoryPage::Schema() {
  using R = HistoryPage;
  static const Record r = ownerRecord<R>(
      "HistoryPage", {
                         Field(&R::SnapshotID, "SnapshotID", "snapshotId"),
                         Field(&R::Messages, "Messages", "messages"),
                         Field(&R::StartTurn, "StartTurn", "startTurn", "min=0"),
                         Field(&R::EndTurn, "EndTurn", "endTurn", "min=0"),
                         Field(&R::TotalTurns, "TotalTurns", "totalTurns", "min=0"),
                         Field(&R::ActualTurns, "ActualTurns", "actualTurns", "min=0,max=200"),
                         Field(&R::HasOlder, "HasOlder", "hasOlder"),
                         Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                         Field(&R::Externalized, "Externalized", "externalized"),
                     });
  return r;
}

// Embed takes no JSON name, unlike Field, because it brings in RuntimeQuery as a whole. The cursor
// may be omitted, so a page can be requested without one, but a page size of 0 falls below the
// min=1 rule.
const Record& SessionHistoryParams::Schema() {
  using R = SessionHistoryParams;
  static const Record r =
      Record::Of<R>("SessionHistoryParams",
                    {
                        Embed<R, RuntimeQuery>("RuntimeQuery"),
                        Field(&R::SnapshotID, "SnapshotID", "snapshotId"),
                        Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                        Field(&R::PageTurns, "PageTurns", "pageTurns", "min=1,max=200"),
                    });
  return r;
}

// ---- Snapshots

const Record& SessionMetaSnapshot::Schema() {
  using R = SessionMetaSnapshot;
  static const Record r = Record::Of<R>(
      "SessionMetaSnapshot",
      {
          Field(&R::TopicID, "TopicID", "topicId"),
          Field(&R::Title, "Title", "title", "nonempty"),
          Field(&R::ResolvedProfile, "ResolvedProfile", "resolvedProfile"),
          Field(&R::Goal, "Goal", "goal", "", kNullable | kExternalizable),
          Field(&R::GoalStatus, "GoalStatus", "goalStatus,omitempty"),
          Field(&R::Capabilities, "Capabilities", "capabilities"),
      });
  return r;
}

const Record& TurnState::Schema() {
  using R = TurnState;
  static const Record r = Record::Of<R>(
      "TurnState", {
                       Field(&R::TurnID, "TurnID", "turnId"),
                       Field(&R::CancelRequested, "CancelRequested", "cancelRequested"),
                   });
  return r;
}

const Record& OperationState::Schema() {
  using R = OperationState;
  static const Record r = Record::Of<R>(
      "OperationState", {
                            Field(&R::OperationID, "OperationID", "operationId"),
                            Field(&R::Kind, "Kind", "kind"),
                            Field(&R::CancelRequested, "CancelRequested", "cancelRequested"),
                        });
  return r;
}

const Record& RuntimeInterruption::Schema() {
  using R = RuntimeInterruption;
  static const Record r = Record::Of<R>(
      "RuntimeInterruption",
      {
          Field(&R::PreviousTurnInterrupted, "PreviousTurnInterrupted", "previousTurnInterrupted"),
          Field(&R::Reason, "Reason", "reason"),
      });
  return r;
}

// LiveEvents holds raw JSON, so this table says nothing about the events inside;
// SessionSnapshot::Validate() checks their kinds. The current turn, current operation and
// interruption are left out when there is none to report.
const Record& SessionRuntimeState::Schema() {
  using R = SessionRuntimeState;
  static const Record r = Record::Of<R>(
      "SessionRuntimeState",
      {
          Field(&R::Running, "Running", "running"),
          Field(&R::CurrentTurn, "CurrentTurn", "currentTurn,omitempty"),
          Field(&R::CurrentOperation, "CurrentOperation", "currentOperation,omitempty"),
          Field(&R::CancelRequested, "CancelRequested", "cancelRequested"),
          Field(&R::LastOutcome, "LastOutcome", "lastOutcome,omitempty"),
          Field(&R::LastError, "LastError", "lastError,omitempty", "", kExternalizable),
          Field(&R::Interruption, "Interruption", "interruption,omitempty"),
          Field(&R::LiveEvents, "LiveEvents", "liveEvents"),
      });
  return r;
}

const Record& TodoItem::Schema() {
  using R = TodoItem;
  static const Record r = Record::Of<R>(
      "TodoItem", {
                      Field(&R::Content, "Content", "content", "", kNullable | kExternalizable),
                      Field(&R::Status, "Status", "status"),
                      Field(&R::ActiveForm, "ActiveForm", "activeForm,omitempty"),
                      Field(&R::Level, "Level", "level,omitempty", "min=0"),
                  });
  return r;
}

const Record& CheckpointView::Schema() {
  using R = CheckpointView;
  static const Record r = Record::Of<R>(
      "CheckpointView",
      {
          Field(&R::CheckpointID, "CheckpointID", "checkpointId"),
          Field(&R::DisplayTurn, "DisplayTurn", "displayTurn", "min=0"),
          Field(&R::Prompt, "Prompt", "prompt", "", kNullable | kExternalizable),
          Field(&R::Files, "Files", "files"),
          Field(&R::FileCount, "FileCount", "fileCount", "min=0"),
          Field(&R::FilesTruncated, "FilesTruncated", "filesTruncated"),
          Field(&R::CreatedAtMs, "CreatedAtMs", "createdAtMs", "min=0"),
          Field(&R::CanCode, "CanCode", "canCode"),
          Field(&R::CanConversation, "CanConversation", "canConversation"),
      });
  return r;
}

// The dot is part of a single member name and not a path. Seen from a snapshot, the JSON Pointer
// is /mirror/session.jsonl, with no escaping, since only "~" and "/" need that.
const Record& SessionMirrorSnapshot::Schema() {
  using R = SessionMirrorSnapshot;
  static const Record r = Record::Of<R>(
      "SessionMirrorSnapshot",
      {
          Field(&R::SessionJSONL, "SessionJSONL", "session.jsonl", "", kNullable | kExternalizable),
      });
  return r;
}

// Checks what spans the nested parts of a snapshot. One unregistered live event refuses the whole
// snapshot, while an empty event list passes.
base::Error SessionSnapshot::Validate() const {
  // The id is stored twice, on the snapshot and on its embedded history page. Later
  // session/history requests name a snapshot by this id, so a mismatch would leave the reader with
  // two candidates.
  if (History.SnapshotID != SnapshotID) {
    return validationError("snapshot history must carry the owning snapshotId");
  }
  for (const RawJSON& e : Runtime.LiveEvents) {
    if (!registeredEventKind(e)) {
      return validationError("snapshot live event kind is not registered by eventwire");
    }
  }
  // This covers the snapshot's own list. The embedded page has a separate one, which
  // HistoryPage::Validate() checks against its own table.
  return validateExternalizedPointers(Schema(), Externalized);
}

base::Result<std::string> SessionSnapshot::MarshalJSON() const { return Encode(*this); }

// PendingPrompt is nullable without omitempty, so the member has a place in the output even when
// no prompt is waiting. BoundarySeq carries no rule here and Validate() does not test it, whereas
// SessionEvent refuses a seq of 0.
const Record& SessionSnapshot::Schema() {
  using R = SessionSnapshot;
  static const Record r = ownerRecord<R>(
      "SessionSnapshot",
      {
          Field(&R::SnapshotID, "SnapshotID", "snapshotId"),
          Field(&R::HostEpoch, "HostEpoch", "hostEpoch"),
          Field(&R::Target, "Target", "target"),
          Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
          Field(&R::BoundarySeq, "BoundarySeq", "boundarySeq"),
          Field(&R::Meta, "Meta", "meta"),
          Field(&R::Runtime, "Runtime", "runtime"),
          Field(&R::History, "History", "history"),
          Field(&R::PendingPrompt, "PendingPrompt", "pendingPrompt", "", kNullable),
          Field(&R::Todos, "Todos", "todos"),
          Field(&R::Context, "Context", "context"),
          Field(&R::Jobs, "Jobs", "jobs"),
          Field(&R::Checkpoints, "Checkpoints", "checkpoints"),
          Field(&R::Mirror, "Mirror", "mirror"),
          Field(&R::Externalized, "Externalized", "externalized"),
      });
  return r;
}

// ---- Subscribing

const Record& SessionSubscribeParams::Schema() {
  using R = SessionSubscribeParams;
  static const Record r = Record::Of<R>(
      "SessionSubscribeParams",
      {
          Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
          Field(&R::Target, "Target", "target"),
          Field(&R::PageTurns, "PageTurns", "pageTurns", "min=1,max=200"),
          Field(&R::ReplaceSubscriptionID, "ReplaceSubscriptionID",
                "replaceSubscriptionId,omitempty"),
      });
  return r;
}

const Record& SessionSubscribeResult::Schema() {
  using R = SessionSubscribeResult;
  static const Record r = Record::Of<R>(
      "SessionSubscribeResult", {
                                    Field(&R::SubscriptionID, "SubscriptionID", "subscriptionId"),
                                    Field(&R::Snapshot, "Snapshot", "snapshot"),
                                });
  return r;
}

const Record& SessionUnsubscribeParams::Schema() {
  using R = SessionUnsubscribeParams;
  static const Record r = Record::Of<R>(
      "SessionUnsubscribeParams", {
                                      Field(&R::SubscriptionID, "SubscriptionID", "subscriptionId"),
                                  });
  return r;
}

// The "true" rule means a result of false is not valid, so a failed unsubscribe cannot be reported
// through this record.
const Record& SessionUnsubscribeResult::Schema() {
  using R = SessionUnsubscribeResult;
  static const Record r = Record::Of<R>(
      "SessionUnsubscribeResult", {
                                      Field(&R::Unsubscribed, "Unsubscribed", "unsubscribed", "true"),
                                  });
  return r;
}

// ---- Reading externalized content

const Record& SessionContentParams::Schema() {
  using R = SessionContentParams;
  // The request names a start but no length. How far a chunk reaches is known only from the
  // result, whose nextOffset is the offset to ask for next.
  static const Record r =
      Record::Of<R>("SessionContentParams", {
                                                Field(&R::ContentRef, "ContentRef", "contentRef"),
                                                Field(&R::Offset, "Offset", "offset", "min=0"),
                                            });
  return r;
}

// Checks that a chunk lies inside its object and points exactly at the next one. An object of
// 600000 bytes read in full chunks gives offsets 0, 262144 and 524288; the first two carry
// nextOffset 262144 and 524288, and the last holds 75712 bytes and omits it.
base::Error SessionContentResult::Validate() const {
  base::Result<std::string> data = base::Base64Decode(DataBase64);
  if (!data) return validationError("dataBase64 is invalid");
  // All the arithmetic below uses the decoded size, as offsets count content bytes and not base64
  // characters.
  const auto n = static_cast<int64_t>(data->size());
  // An offset equal to TotalBytes is allowed, which lets an empty object be answered with offset
  // 0, no data and no nextOffset. Negative values are left to the min=0 rules in the table.
  if (n > kContentChunkBytes || TotalBytes > kContentObjectBytes || Offset > TotalBytes) {
    return validationError("content chunk exceeds its byte bounds");
  }
  // Offset and n are bounded above, so the sum cannot overflow.
  const int64_t end = Offset + n;
  if (end > TotalBytes) return validationError("content chunk extends past totalBytes");
  if (end < TotalBytes) {
    // The last comparison matters only for an empty chunk. With offset 100, no data and 200 total
    // bytes, a nextOffset of 100 equals end but makes no progress, and a reader following it would
    // ask for the same chunk again and again.
    if (!NextOffset || *NextOffset != end || *NextOffset <= Offset) {
      return validationError("non-final content chunk requires the exact increasing nextOffset");
    }
  } else if (NextOffset) {
    // The absence of nextOffset is what marks the end, so even a value equal to totalBytes is
    // refused.
    return validationError("final content chunk must omit nextOffset");
  }
  return {};
}

const Record& SessionContentResult::Schema() {
  using R = SessionContentResult;
  static const Record r = Record::Of<R>(
      "SessionContentResult",
      {
          Field(&R::ContentRef, "ContentRef", "contentRef"),
          Field(&R::Offset, "Offset", "offset", "min=0"),
          Field(&R::DataBase64, "DataBase64", "dataBase64"),
          Field(&R::NextOffset, "NextOffset", "nextOffset,omitempty", "min=0"),
          Field(&R::TotalBytes, "TotalBytes", "totalBytes", "min=0,max=8388608"),
          Field(&R::SHA256, "SHA256", "sha256", "sha256"),
          Field(&R::Encoding, "Encoding", "encoding"),
      });
  return r;
}

// ---- Notifications

base::Error SessionEvent::Validate() const {
  // The table gives Seq no rule, so this is where 0 is refused.
  if (Seq == 0) return validationError("session event seq must start at 1");
  // Both ids may be empty, for an event tied to neither a turn nor an operation; only having both
  // is refused.
  if (!TurnID.empty() && !OperationID.empty()) {
    return validationError("turnId and operationId are mutually exclusive");
  }
  if (!registeredEventKind(Event)) {
    return validationError("session event kind is not registered by eventwire");
  }
  return validateExternalizedPointers(Schema(), Externalized);
}

base::Result<std::string> SessionEvent::MarshalJSON() const { return Encode(*this); }

// An empty TurnID or OperationID is omitted from the output, which agrees with Validate() reading
// an empty id as absent.
const Record& SessionEvent::Schema() {
  using R = SessionEvent;
  static const Record r =
      ownerRecord<R>("SessionEvent", {
                                         Field(&R::SubscriptionID, "SubscriptionID", "subscriptionId"),
                                         Field(&R::HostEpoch, "HostEpoch", "hostEpoch"),
                                         Field(&R::Target, "Target", "target"),
                                         Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
                                         Field(&R::Seq, "Seq", "seq"),
                                         Field(&R::TurnID, "TurnID", "turnId,omitempty"),
                                         Field(&R::OperationID, "OperationID", "operationId,omitempty"),
                                         Field(&R::Event, "Event", "event"),
                                         Field(&R::Externalized, "Externalized", "externalized"),
                                     });
  return r;
}

// The reason decides which replacement fields must be present. queue_overflow and state_changed
// allow neither, target_replaced needs both, and runtime_replaced needs the epoch alone. Any other
// reason is not judged here.
base::Error SessionResyncRequired::Validate() const {
  // Absence is expressed in two ways: the target is an optional, while the epoch counts as missing
  // when its string is empty.
  const bool target = ReplacementTarget.has_value();
  const bool epoch = !ReplacementRuntimeEpoch.empty();
  if (Reason == "queue_overflow" || Reason == "state_changed") {
    if (target || epoch) return validationError("resync reason forbids replacement identity");
  } else if (Reason == "target_replaced") {
    if (!target || !epoch) {
      return validationError("target_replaced requires replacement target and runtime epoch");
    }
  } else if (Reason == "runtime_replaced") {
    // The target itself has not changed in this case, so sending one is refused just like leaving
    // out the new epoch.
    if (target || !epoch) {
      return validationError("runtime_replaced requires only replacementRuntimeEpoch");
    }
  }
  return {};
}

const Record& SessionResyncRequired::Schema() {
  using R = SessionResyncRequired;
  static const Record r = Record::Of<R>(
      "SessionResyncRequired",
      {
          Field(&R::SubscriptionID, "SubscriptionID", "subscriptionId"),
          Field(&R::HostEpoch, "HostEpoch", "hostEpoch"),
          Field(&R::Target, "Target", "target"),
          Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
          Field(&R::LastSeq, "LastSeq", "lastSeq"),
          Field(&R::Reason, "Reason", "reason"),
          Field(&R::ReplacementTarget, "ReplacementTarget", "replacementTarget,omitempty"),
          Field(&R::ReplacementRuntimeEpoch, "ReplacementRuntimeEpoch",
                "replacementRuntimeEpoch,omitempty"),
      });
  return r;
}

// Ties the list of workspace ids to the scope: "workspace" needs at least one id and "host" allows
// none. A change of scope "host" with one kind and no ids passes, and adding a single id makes it
// fail.
base::Error CatalogChanged::Validate() const {
  if (Kinds.empty()) return validationError("catalog change requires at least one kind");
  if (hasDuplicate(Kinds)) return validationError("catalog change kinds must be unique");
  if (Scope == "workspace" && AffectedWorkspaceIDs.empty()) {
    return validationError("workspace catalog change requires affectedWorkspaceIds");
  }
  if (Scope == "host" && !AffectedWorkspaceIDs.empty()) {
    return validationError("host catalog change forbids affectedWorkspaceIds");
  }
  // Comes after the scope checks, so a host change always reaches this point with an empty list,
  // which passes.
  if (hasDuplicate(AffectedWorkspaceIDs)) {
    return validationError("affectedWorkspaceIds must be unique");
  }
  return {};
}

// The ids can be omitted because a host change has none, while kinds lacks omitempty since
// Validate() insists on at least one.
const Record& CatalogChanged::Schema() {
  using R = CatalogChanged;
  static const Record r = Record::Of<R>(
      "CatalogChanged",
      {
          Field(&R::HostEpoch, "HostEpoch", "hostEpoch"),
          Field(&R::Revision, "Revision", "revision"),
          Field(&R::Scope, "Scope", "scope"),
          Field(&R::AffectedWorkspaceIDs, "AffectedWorkspaceIDs", "affectedWorkspaceIds,omitempty"),
          Field(&R::Kinds, "Kinds", "kinds"),
      });
  return r;
}

// ---- The methods

std::vector<MethodRecords> EventMethods() {
  // Stores the address of params, so the argument must outlive the returned list; the static
  // tables do, a temporary would not. The result is a pointer because notifications have no reply,
  // and they pass nullptr.
  auto m = [](std::string_view name, std::string_view cls, const Record& params,
              const Record* result) {
    return MethodRecords{name, OperationClass(std::string(cls)), &params, result};
  };
  constexpr std::string_view kNotification = "host_notification";
  // Gathering the list calls the Schema() of every record named in it, which builds those tables
  // if they do not exist yet. A new method needs its entry here along with its tables, and a
  // notification takes the kNotification class and a null result.
  return {
      m("session/subscribe", "session_query", SessionSubscribeParams::Schema(),
        &SessionSubscribeResult::Schema()),
      m("session/unsubscribe", "connection", SessionUnsubscribeParams::Schema(),
        &SessionUnsubscribeResult::Schema()),
      m("session/history", "session_query", SessionHistoryParams::Schema(),
        &HistoryPage::Schema()),
      m("session/content", "connection", SessionContentParams::Schema(),
        &SessionContentResult::Schema()),
      m("session/event", kNotification, SessionEvent::Schema(), nullptr),
      m("session/resync_required", kNotification, SessionResyncRequired::Schema(), nullptr),
      m("catalog/changed", kNotification, CatalogChanged::Schema(), nullptr),
  };
}

}  // namespace kestovan::remote::protocol
