// Remote V1 records of the session, turn, prompt, operation, profile and goal methods, the
// prompt payloads a waiting session shows, and the table of those methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::protocol {

// ---- Session lists

struct SessionListParams {
  HostEpoch ExpectedHostEpoch;
  protocol::WorkspaceID WorkspaceID;
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const SessionListParams&) const = default;
};

struct SessionTrashListParams {
  HostEpoch ExpectedHostEpoch;
  protocol::WorkspaceID WorkspaceID;
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const SessionTrashListParams&) const = default;
};

// Where a session was forked from.
struct BranchSource {
  RuntimeTarget ParentTarget;
  CheckpointID ParentCheckpointID;
  static const Record& Schema();
  bool operator==(const BranchSource&) const = default;
};

// The state of a session's live runtime.
struct SessionRuntimeSummary {
  protocol::RuntimeEpoch RuntimeEpoch;
  bool Running = false;
  bool PendingPrompt = false;
  int64_t ActiveJobs = 0;
  static const Record& Schema();
  bool operator==(const SessionRuntimeSummary&) const = default;
};

struct SessionSummary {
  RuntimeTarget Target;
  protocol::TopicID TopicID;
  std::string Title;
  std::string Preview;
  int64_t Turns = 0;
  int64_t CreatedAtMs = 0;
  int64_t LastActivityAtMs = 0;
  std::optional<protocol::BranchSource> BranchSource;
  bool RecoveryInterrupted = false;
  std::optional<SessionRuntimeSummary> Runtime;
  static const Record& Schema();
  bool operator==(const SessionSummary&) const = default;
};

struct SessionListResult {
  std::vector<SessionSummary> Items;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const SessionListResult&) const = default;
};

// One trashed session.
struct TrashEntry {
  RuntimeTarget Target;
  protocol::TopicID TopicID;
  std::string Title;
  std::string Preview;
  int64_t TrashedAtMs = 0;
  bool RecoveryCopy = false;
  static const Record& Schema();
  bool operator==(const TrashEntry&) const = default;
};

struct SessionTrashListResult {
  std::vector<TrashEntry> Items;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const SessionTrashListResult&) const = default;
};

// ---- Creating and managing sessions

// The topic a new session goes into: an existing one by id, or a new one (optionally titled).
struct TopicSelection {
  TopicSelectionKind Kind;
  protocol::TopicID TopicID;
  std::string Title;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const TopicSelection&) const = default;
};

// The profile choices a client makes for a new session; what it leaves empty, the host decides.
struct ProfileSelection {
  std::string Model;
  std::string Effort;
  protocol::CollaborationMode CollaborationMode;
  protocol::TokenMode TokenMode;
  protocol::ToolApprovalMode ToolApprovalMode;
  static const Record& Schema();
  bool operator==(const ProfileSelection&) const = default;
};

struct SessionCreateParams : HostMutation {
  protocol::WorkspaceID WorkspaceID;
  std::vector<DirectoryRef> AdditionalDirectoryRefs;
  TopicSelection Topic;
  ProfileSelection Profile;
  static const Record& Schema();
  bool operator==(const SessionCreateParams&) const = default;
};

struct SessionCreateResult {
  RuntimeTarget Target;
  protocol::RuntimeEpoch RuntimeEpoch;
  protocol::TopicID TopicID;
  std::string TopicTitle;
  protocol::ResolvedProfile ResolvedProfile;
  static const Record& Schema();
  bool operator==(const SessionCreateResult&) const = default;
};

struct SessionRenameParams : SessionRecordMutation {
  std::string Title;
  static const Record& Schema();
  bool operator==(const SessionRenameParams&) const = default;
};

struct SessionRenameResult {
  std::string Title;
  static const Record& Schema();
  bool operator==(const SessionRenameResult&) const = default;
};

struct SessionCloseParams : SessionMutation {
  static const Record& Schema();
  bool operator==(const SessionCloseParams&) const = default;
};

struct SessionCloseResult {
  SessionCloseDisposition Disposition;
  static const Record& Schema();
  bool operator==(const SessionCloseResult&) const = default;
};

struct SessionTrashParams : SessionRecordMutation {
  TrashDuved Duved;
  static const Record& Schema();
  bool operator==(const SessionTrashParams&) const = default;
};

struct SessionTrashResult {
  CleanupDisposition Disposition;
  static const Record& Schema();
  bool operator==(const SessionTrashResult&) const = default;
};

struct SessionPurgeParams : SessionRecordMutation {
  TrashDuved Duved;
  static const Record& Schema();
  bool operator==(const SessionPurgeParams&) const = default;
};

struct SessionPurgeResult {
  bool Purged = false;
  static const Record& Schema();
  bool operator==(const SessionPurgeResult&) const = default;
};

struct SessionRestoreParams : SessionRecordMutation {
  static const Record& Schema();
  bool operator==(const SessionRestoreParams&) const = default;
};

struct SessionRestoreResult {
  RuntimeTarget Target;
  protocol::TopicID TopicID;
  SessionRestoreDisposition Disposition;
  static const Record& Schema();
  bool operator==(const SessionRestoreResult&) const = default;
};

struct SessionNewParams : SessionMutation {
  static const Record& Schema();
  bool operator==(const SessionNewParams&) const = default;
};

struct SessionNewResult {
  RuntimeTarget SourceTarget;
  RuntimeTarget Target;
  protocol::RuntimeEpoch RuntimeEpoch;
  std::string Disposition;  // always "created"
  bool SnapshotRequired = false;
  static const Record& Schema();
  bool operator==(const SessionNewResult&) const = default;
};

struct SessionClearParams : SessionMutation {
  static const Record& Schema();
  bool operator==(const SessionClearParams&) const = default;
};

struct SessionClearResult {
  RuntimeTarget PreviousTarget;
  RuntimeTarget Target;
  protocol::RuntimeEpoch RuntimeEpoch;
  SessionClearDisposition Disposition;
  bool SnapshotRequired = false;
  static const Record& Schema();
  bool operator==(const SessionClearResult&) const = default;
};

struct SessionForkParams : SessionMutation {
  protocol::CheckpointID CheckpointID;
  std::string Name;
  static const Record& Schema();
  bool operator==(const SessionForkParams&) const = default;
};

struct SessionForkResult {
  RuntimeTarget SourceTarget;
  RuntimeEpoch SourceRuntimeEpoch;
  RuntimeTarget ChildTarget;
  RuntimeEpoch ChildRuntimeEpoch;
  static const Record& Schema();
  bool operator==(const SessionForkResult&) const = default;
};

struct SessionRewindParams : SessionMutation {
  protocol::CheckpointID CheckpointID;
  RewindScope Scope;
  static const Record& Schema();
  bool operator==(const SessionRewindParams&) const = default;
};

struct SessionRewindResult {
  bool WorkspaceChanged = false;
  bool ConversationRewritten = false;
  bool SnapshotRequired = false;
  static const Record& Schema();
  bool operator==(const SessionRewindResult&) const = default;
};

struct SessionCompactParams : SessionMutation {
  std::string Instructions;
  static const Record& Schema();
  bool operator==(const SessionCompactParams&) const = default;
};

struct SessionSummarizeParams : SessionMutation {
  protocol::CheckpointID CheckpointID;
  SummaryDirection Direction;
  static const Record& Schema();
  bool operator==(const SessionSummarizeParams&) const = default;
};

// ---- Submitting, turns and operations

// A skill or subagent the user invoked explicitly with the input.
struct Invocation {
  std::string Name;
  InvocationKind Kind;
  static const Record& Schema();
  bool operator==(const Invocation&) const = default;
};

struct SessionSubmitParams : SessionMutation {
  std::string Input;
  std::string DisplayText;
  std::string EditedOriginal;
  std::vector<Invocation> Invocations;
  bool DeliveryRecovery = false;
  // A delivery recovery carries neither an edited original nor invocations; an edit carries no
  // invocations.
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const SessionSubmitParams&) const = default;
};

// What a submission started: a turn, an operation, or nothing (completed at once, with an effect).
struct SessionSubmitResult {
  SubmitKind Kind;
  protocol::TurnID TurnID;
  protocol::OperationID OperationID;
  OperationKind Operation;
  SubmitEffect Effect;
  RuntimeTarget Target;
  protocol::RuntimeEpoch RuntimeEpoch;
  bool SnapshotRequired = false;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const SessionSubmitResult&) const = default;
};

struct TurnSteerParams : SessionMutation {
  TurnID ExpectedTurnID;
  std::string Text;
  static const Record& Schema();
  bool operator==(const TurnSteerParams&) const = default;
};

struct TurnSteerResult {
  bool Accepted = false;
  protocol::TurnID TurnID;
  static const Record& Schema();
  bool operator==(const TurnSteerResult&) const = default;
};

struct TurnCancelParams : SessionMutation {
  TurnID ExpectedTurnID;
  static const Record& Schema();
  bool operator==(const TurnCancelParams&) const = default;
};

struct TurnCancelResult {
  CancelStatus Status;
  protocol::TurnID TurnID;
  static const Record& Schema();
  bool operator==(const TurnCancelResult&) const = default;
};

struct ShellRunParams : SessionMutation {
  std::string Command;
  static const Record& Schema();
  bool operator==(const ShellRunParams&) const = default;
};

// The result of "shell/run", "session/compact" and "session/summarize".
struct OperationStartedResult {
  protocol::OperationID OperationID;
  std::string Disposition;  // always "started"
  static const Record& Schema();
  bool operator==(const OperationStartedResult&) const = default;
};

struct OperationCancelParams : SessionMutation {
  OperationID ExpectedOperationID;
  static const Record& Schema();
  bool operator==(const OperationCancelParams&) const = default;
};

struct OperationCancelResult {
  CancelStatus Status;
  protocol::OperationID OperationID;
  static const Record& Schema();
  bool operator==(const OperationCancelResult&) const = default;
};

// ---- Prompts

// An approval asked for. "subject" and "reason" may travel externalized: null in a frame that
// moved the text out. A subject given inline is not blank, hence the reference: null is the
// externalized form, not an empty subject.
struct ApprovalPrompt {
  protocol::PromptID PromptID;
  std::string Tool;
  std::optional<std::string> Subject;
  std::optional<std::string> Reason;
  bool Fresh = false;
  std::vector<PromptDecision> AllowedDecisions;
  static const Record& Schema();
  bool operator==(const ApprovalPrompt&) const = default;
};

struct AskOption {
  std::string Label;
  std::optional<std::string> Description;  // externalizable
  static const Record& Schema();
  bool operator==(const AskOption&) const = default;
};

struct AskQuestion {
  protocol::QuestionID QuestionID;
  std::string Header;
  std::optional<std::string> Prompt;  // externalizable
  std::vector<AskOption> Options;
  bool Multi = false;
  static const Record& Schema();
  bool operator==(const AskQuestion&) const = default;
};

struct AskPrompt {
  protocol::PromptID PromptID;
  std::vector<AskQuestion> Questions;
  static const Record& Schema();
  bool operator==(const AskPrompt&) const = default;
};

// The prompt a session waits on: exactly the payload its kind names.
struct PendingPrompt {
  PromptKind Kind;
  std::optional<ApprovalPrompt> Approval;
  std::optional<AskPrompt> Ask;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const PendingPrompt&) const = default;
};

struct PromptApproveParams : SessionMutation {
  protocol::PromptID PromptID;
  PromptDecision Decision;
  static const Record& Schema();
  bool operator==(const PromptApproveParams&) const = default;
};

struct QuestionAnswer {
  protocol::QuestionID QuestionID;
  std::vector<std::string> Selected;
  static const Record& Schema();
  bool operator==(const QuestionAnswer&) const = default;
};

struct PromptAnswerParams : SessionMutation {
  protocol::PromptID PromptID;
  std::vector<QuestionAnswer> Answers;
  // No two answers for the same question.
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const PromptAnswerParams&) const = default;
};

// The result of "prompt/approve" and "prompt/answer".
struct PromptResolvedResult {
  bool Resolved = false;
  protocol::PromptID PromptID;
  static const Record& Schema();
  bool operator==(const PromptResolvedResult&) const = default;
};

// ---- Profile and goal

// A change to the session profile: an engaged field is present (the key with a non-null value)
// and changes that choice; "goal" may be present as the empty text.
struct ProfilePatch {
  std::optional<std::string> Model;
  std::optional<std::string> Effort;
  std::optional<protocol::CollaborationMode> CollaborationMode;
  std::optional<protocol::TokenMode> TokenMode;
  std::optional<protocol::ToolApprovalMode> ToolApprovalMode;
  std::optional<std::string> Goal;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const ProfilePatch&) const = default;
};

struct SessionProfileSetParams : SessionMutation {
  ProfilePatch Patch;
  static const Record& Schema();
  bool operator==(const SessionProfileSetParams&) const = default;
};

struct SessionProfileSetResult {
  protocol::ResolvedProfile ResolvedProfile;
  protocol::RuntimeEpoch RuntimeEpoch;
  ProfileSetDisposition Disposition;
  std::vector<PromptID> AutoResolvedPromptIDs;
  static const Record& Schema();
  bool operator==(const SessionProfileSetResult&) const = default;
};

struct SessionGoalSetParams : SessionMutation {
  std::string Goal;
  static const Record& Schema();
  bool operator==(const SessionGoalSetParams&) const = default;
};

struct SessionGoalSetResult {
  std::string Goal;
  GoalStatus Status;
  static const Record& Schema();
  bool operator==(const SessionGoalSetResult&) const = default;
};

struct SessionGoalResumeParams : SessionMutation {
  static const Record& Schema();
  bool operator==(const SessionGoalResumeParams&) const = default;
};

struct SessionGoalResumeResult {
  bool Resumed = false;
  std::string Goal;
  GoalStatus Status;
  static const Record& Schema();
  bool operator==(const SessionGoalResumeResult&) const = default;
};

struct SessionGoalClearParams : SessionMutation {
  static const Record& Schema();
  bool operator==(const SessionGoalClearParams&) const = default;
};

struct SessionGoalClearResult {
  bool Cleared = false;
  static const Record& Schema();
  bool operator==(const SessionGoalClearResult&) const = default;
};

// The session, turn, prompt, operation, profile and goal methods in the registry's order.
std::vector<MethodRecords> SessionMethods();

}  // namespace kestovan::remote::protocol
