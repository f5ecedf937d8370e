// Remote V1 records of following a session: subscribing (the snapshot), history pages, reading
// externalized content in chunks, the session event and resync notifications, catalogue change
// notices, and the table of those methods. The three owners of externalized fields (snapshot,
// history page, event) have an encoding of their own that writes the externalized places as null
// (externalized.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::protocol {

// ---- Externalized fields

// One field moved out of a frame: where it stood (its value there is null) and how to read it.
struct ExternalizedField {
  std::string JSONPointer;
  protocol::ContentRef ContentRef;
  int64_t TotalBytes = 0;
  std::string SHA256;
  bool Truncated = false;
  std::optional<int64_t> OriginalBytes;  // absent unless truncated
  std::string TruncationReason;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const ExternalizedField&) const = default;
};

// ---- History pages

// A memory an answer cites (the event wire's citation, carried in history messages).
struct MemoryCitation {
  std::string ID;
  std::string Source;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Note;
  std::string Kind;
  static const Record& Schema();
  bool operator==(const MemoryCitation&) const = default;
};

struct HistoryToolCall {
  std::string ID;
  std::string Name;
  std::optional<std::string> Arguments;  // null: externalized
  std::string ResolvedName;
  std::string CapabilityID;
  std::optional<bool> ResolvedReadOnly;  // absent: unknown
  std::string Subject;
  std::string Summary;
  std::string Diff;
  int64_t Added = 0;
  int64_t Removed = 0;
  bool ArgumentsArchived = false;
  static const Record& Schema();
  bool operator==(const HistoryToolCall&) const = default;
};

struct HistoryMessage {
  std::string Role;
  std::optional<std::string> Content;  // null: none, or externalized
  std::string Detail;
  std::string Code;
  std::string SubmitText;
  protocol::CheckpointID CheckpointID;
  int64_t CreatedAtMs = 0;
  std::string Reasoning;
  int64_t WorkDurationMs = 0;
  std::vector<MemoryCitation> MemoryCitations;
  std::string Level;
  std::vector<HistoryToolCall> ToolCalls;
  std::string ToolCallID;
  std::string ToolName;
  bool ToolResultArchived = false;
  std::string ToolResultError;
  bool Pending = false;
  std::string Trigger;
  int64_t Messages = 0;
  std::string Summary;
  std::string Archive;
  static const Record& Schema();
  bool operator==(const HistoryMessage&) const = default;
};

// The snapshot's newest page and the result of "session/history".
struct HistoryPage {
  protocol::SnapshotID SnapshotID;
  std::vector<HistoryMessage> Messages;
  int64_t StartTurn = 0;
  int64_t EndTurn = 0;
  int64_t TotalTurns = 0;
  int64_t ActualTurns = 0;
  bool HasOlder = false;
  protocol::Cursor NextCursor;
  std::vector<ExternalizedField> Externalized;
  base::Error Validate() const;
  base::Result<std::string> MarshalJSON() const;
  static const Record& Schema();
  bool operator==(const HistoryPage&) const = default;
};

struct SessionHistoryParams : RuntimeQuery {
  protocol::SnapshotID SnapshotID;
  protocol::Cursor Cursor;
  int64_t PageTurns = 0;
  static const Record& Schema();
  bool operator==(const SessionHistoryParams&) const = default;
};

// ---- Snapshots

struct SessionMetaSnapshot {
  protocol::TopicID TopicID;
  std::string Title;
  protocol::ResolvedProfile ResolvedProfile;
  std::optional<std::string> Goal;  // null: no goal, or externalized
  protocol::GoalStatus GoalStatus;
  protocol::Capabilities Capabilities;
  static const Record& Schema();
  bool operator==(const SessionMetaSnapshot&) const = default;
};

struct TurnState {
  protocol::TurnID TurnID;
  bool CancelRequested = false;
  static const Record& Schema();
  bool operator==(const TurnState&) const = default;
};

struct OperationState {
  protocol::OperationID OperationID;
  OperationKind Kind;
  bool CancelRequested = false;
  static const Record& Schema();
  bool operator==(const OperationState&) const = default;
};

struct RuntimeInterruption {
  bool PreviousTurnInterrupted = false;
  InterruptionReason Reason;
  static const Record& Schema();
  bool operator==(const RuntimeInterruption&) const = default;
};

// What is running now. A live event is the event wire record as the event stream writes it,
// carried unchanged; only its "kind" is read.
struct SessionRuntimeState {
  bool Running = false;
  std::optional<TurnState> CurrentTurn;
  std::optional<OperationState> CurrentOperation;
  bool CancelRequested = false;
  SessionOutcome LastOutcome;
  std::string LastError;
  std::optional<RuntimeInterruption> Interruption;
  std::vector<RawJSON> LiveEvents;
  static const Record& Schema();
  bool operator==(const SessionRuntimeState&) const = default;
};

struct TodoItem {
  std::optional<std::string> Content;  // null: externalized
  TodoStatus Status;
  std::string ActiveForm;
  int64_t Level = 0;
  static const Record& Schema();
  bool operator==(const TodoItem&) const = default;
};

struct CheckpointView {
  protocol::CheckpointID CheckpointID;
  int64_t DisplayTurn = 0;
  std::optional<std::string> Prompt;  // null: externalized
  std::vector<std::string> Files;
  int64_t FileCount = 0;
  bool FilesTruncated = false;
  int64_t CreatedAtMs = 0;
  bool CanCode = false;
  bool CanConversation = false;
  static const Record& Schema();
  bool operator==(const CheckpointView&) const = default;
};

// The session's transcript file for the client's mirror, under the key "session.jsonl".
struct SessionMirrorSnapshot {
  std::optional<std::string> SessionJSONL;  // null: externalized
  static const Record& Schema();
  bool operator==(const SessionMirrorSnapshot&) const = default;
};

// The whole visible state of a session at one moment.
struct SessionSnapshot {
  protocol::SnapshotID SnapshotID;
  protocol::HostEpoch HostEpoch;
  RuntimeTarget Target;
  protocol::RuntimeEpoch RuntimeEpoch;
  uint64_t BoundarySeq = 0;
  SessionMetaSnapshot Meta;
  SessionRuntimeState Runtime;
  HistoryPage History;
  std::optional<protocol::PendingPrompt> PendingPrompt;  // the key always present; null: none
  std::vector<TodoItem> Todos;
  ContextView Context;
  std::vector<JobView> Jobs;
  std::vector<CheckpointView> Checkpoints;
  SessionMirrorSnapshot Mirror;
  std::vector<ExternalizedField> Externalized;
  base::Error Validate() const;
  base::Result<std::string> MarshalJSON() const;
  static const Record& Schema();
  bool operator==(const SessionSnapshot&) const = default;
};

// ---- Subscribing

struct SessionSubscribeParams {
  HostEpoch ExpectedHostEpoch;
  RuntimeTarget Target;
  int64_t PageTurns = 0;
  SubscriptionID ReplaceSubscriptionID;
  static const Record& Schema();
  bool operator==(const SessionSubscribeParams&) const = default;
};

struct SessionSubscribeResult {
  protocol::SubscriptionID SubscriptionID;
  SessionSnapshot Snapshot;
  static const Record& Schema();
  bool operator==(const SessionSubscribeResult&) const = default;
};

struct SessionUnsubscribeParams {
  protocol::SubscriptionID SubscriptionID;
  static const Record& Schema();
  bool operator==(const SessionUnsubscribeParams&) const = default;
};

struct SessionUnsubscribeResult {
  bool Unsubscribed = false;
  static const Record& Schema();
  bool operator==(const SessionUnsubscribeResult&) const = default;
};

// ---- Reading externalized content

struct SessionContentParams {
  protocol::ContentRef ContentRef;
  int64_t Offset = 0;
  static const Record& Schema();
  bool operator==(const SessionContentParams&) const = default;
};

// One chunk of a content object: its bytes in standard base64, and where the next one starts.
struct SessionContentResult {
  protocol::ContentRef ContentRef;
  int64_t Offset = 0;
  std::string DataBase64;
  std::optional<int64_t> NextOffset;  // absent on the last chunk
  int64_t TotalBytes = 0;
  std::string SHA256;
  ContentEncoding Encoding;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const SessionContentResult&) const = default;
};

// ---- Notifications

// One event of a subscription. "event" is the event wire record, carried unchanged.
struct SessionEvent {
  protocol::SubscriptionID SubscriptionID;
  protocol::HostEpoch HostEpoch;
  RuntimeTarget Target;
  protocol::RuntimeEpoch RuntimeEpoch;
  uint64_t Seq = 0;
  protocol::TurnID TurnID;
  protocol::OperationID OperationID;
  RawJSON Event;
  std::vector<ExternalizedField> Externalized;
  base::Error Validate() const;
  base::Result<std::string> MarshalJSON() const;
  static const Record& Schema();
  bool operator==(const SessionEvent&) const = default;
};

struct SessionResyncRequired {
  protocol::SubscriptionID SubscriptionID;
  protocol::HostEpoch HostEpoch;
  RuntimeTarget Target;
  protocol::RuntimeEpoch RuntimeEpoch;
  uint64_t LastSeq = 0;
  ResyncReason Reason;
  std::optional<RuntimeTarget> ReplacementTarget;
  protocol::RuntimeEpoch ReplacementRuntimeEpoch;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const SessionResyncRequired&) const = default;
};

struct CatalogChanged {
  protocol::HostEpoch HostEpoch;
  CatalogRevision Revision;
  CatalogScope Scope;
  std::vector<WorkspaceID> AffectedWorkspaceIDs;
  std::vector<CatalogKind> Kinds;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const CatalogChanged&) const = default;
};

// Whether an event wire record's "kind" names a kind eventwire registers.
bool registeredEventKind(const RawJSON& event);

// The subscription, history, content and notification methods in the registry's order
// (notifications carry no result).
std::vector<MethodRecords> EventMethods();

}  // namespace kestovan::remote::protocol
