#include "remote/protocol/records_session.h"

#include <string_view>

#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

// ---- Session lists

const Record& SessionListParams::Schema() {
  using R = SessionListParams;
  static const Record r =
      Record::Of<R>("SessionListParams",
                    {
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                        Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                        Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                        Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                    });
  return r;
}

const Record& SessionTrashListParams::Schema() {
  using R = SessionTrashListParams;
  static const Record r =
      Record::Of<R>("SessionTrashListParams",
                    {
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                        Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                        Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                        Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                    });
  return r;
}

const Record& BranchSource::Schema() {
  using R = BranchSource;
  static const Record r = Record::Of<R>(
      "BranchSource", {
                          Field(&R::ParentTarget, "ParentTarget", "parentTarget"),
                          Field(&R::ParentCheckpointID, "ParentCheckpointID", "parentCheckpointId"),
                      });
  return r;
}

const Record& SessionRuntimeSummary::Schema() {
  using R = SessionRuntimeSummary;
  static const Record r = Record::Of<R>(
      "SessionRuntimeSummary", {
                                   Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
                                   Field(&R::Running, "Running", "running"),
                                   Field(&R::PendingPrompt, "PendingPrompt", "pendingPrompt"),
                                   Field(&R::ActiveJobs, "ActiveJobs", "activeJobs", "min=0"),
                               });
  return r;
}

const Record& SessionSummary::Schema() {
  using R = SessionSummary;
  static const Record r = Record::Of<R>(
      "SessionSummary",
      {
          Field(&R::Target, "Target", "target"),
          Field(&R::TopicID, "TopicID", "topicId"),
          Field(&R::Title, "Title", "title", "nonempty"),
          Field(&R::Preview, "Preview", "preview"),
          Field(&R::Turns, "Turns", "turns", "min=0"),
          Field(&R::CreatedAtMs, "CreatedAtMs", "createdAtMs", "min=0"),
          Field(&R::LastActivityAtMs, "LastActivityAtMs", "lastActivityAtMs", "min=0"),
          Field(&R::BranchSource, "BranchSource", "branchSource,omitempty"),
          Field(&R::RecoveryInterrupted, "RecoveryInterrupted", "recoveryInterrupted"),
          Field(&R::Runtime, "Runtime", "runtime,omitempty"),
      });
  return r;
}

base::Error SessionListResult::Validate() const { return validatePaging(HasMore, NextCursor); }

const Record& SessionListResult::Schema() {
  using R = SessionListResult;
  static const Record r = Record::Of<R>(
      "SessionListResult", {
                               Field(&R::Items, "Items", "items"),
                               Field(&R::HasMore, "HasMore", "hasMore"),
                               Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                           });
  return r;
}

const Record& TrashEntry::Schema() {
  using R = TrashEntry;
  static const Record r =
      Record::Of<R>("TrashEntry", {
                                      Field(&R::Target, "Target", "target"),
                                      Field(&R::TopicID, "TopicID", "topicId"),
                                      Field(&R::Title, "Title", "title", "nonempty"),
                                      Field(&R::Preview, "Preview", "preview"),
                                      Field(&R::TrashedAtMs, "TrashedAtMs", "trashedAtMs", "min=0"),
                                      Field(&R::RecoveryCopy, "RecoveryCopy", "recoveryCopy"),
                                  });
  return r;
}

base::Error SessionTrashListResult::Validate() const { return validatePaging(HasMore, NextCursor); }

const Record& SessionTrashListResult::Schema() {
  using R = SessionTrashListResult;
  static const Record r = Record::Of<R>(
      "SessionTrashListResult", {
                                    Field(&R::Items, "Items", "items"),
                                    Field(&R::HasMore, "HasMore", "hasMore"),
                                    Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                                });
  return r;
}

// ---- Creating and managing sessions

base::Error TopicSelection::Validate() const {
  if (Kind == "new") {
    if (!TopicID.empty()) return validationError("new topic forbids topicId");
  } else if (Kind == "existing") {
    if (TopicID.empty() || !Title.empty()) {
      return validationError("existing topic requires topicId and forbids title");
    }
  }
  return {};
}

const Record& TopicSelection::Schema() {
  using R = TopicSelection;
  static const Record r =
      Record::Of<R>("TopicSelection", {
                                          Field(&R::Kind, "Kind", "kind"),
                                          Field(&R::TopicID, "TopicID", "topicId,omitempty"),
                                          Field(&R::Title, "Title", "title,omitempty"),
                                      });
  return r;
}

const Record& ProfileSelection::Schema() {
  using R = ProfileSelection;
  static const Record r = Record::Of<R>(
      "ProfileSelection",
      {
          Field(&R::Model, "Model", "model,omitempty", "nonempty"),
          Field(&R::Effort, "Effort", "effort,omitempty", "nonempty"),
          Field(&R::CollaborationMode, "CollaborationMode", "collaborationMode,omitempty"),
          Field(&R::TokenMode, "TokenMode", "tokenMode,omitempty"),
          Field(&R::ToolApprovalMode, "ToolApprovalMode", "toolApprovalMode,omitempty"),
      });
  return r;
}

const Record& SessionCreateParams::Schema() {
  using R = SessionCreateParams;
  static const Record r = Record::Of<R>(
      "SessionCreateParams",
      {
          Embed<R, HostMutation>("HostMutation"),
          Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
          Field(&R::AdditionalDirectoryRefs, "AdditionalDirectoryRefs", "additionalDirectoryRefs"),
          Field(&R::Topic, "Topic", "topic"),
          Field(&R::Profile, "Profile", "profile"),
      });
  return r;
}

const Record& SessionCreateResult::Schema() {
  using R = SessionCreateResult;
  static const Record r = Record::Of<R>(
      "SessionCreateResult", {
                                 Field(&R::Target, "Target", "target"),
                                 Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
                                 Field(&R::TopicID, "TopicID", "topicId"),
                                 Field(&R::TopicTitle, "TopicTitle", "topicTitle", "nonempty"),
                                 Field(&R::ResolvedProfile, "ResolvedProfile", "resolvedProfile"),
                             });
  return r;
}

const Record& SessionRenameParams::Schema() {
  using R = SessionRenameParams;
  static const Record r = Record::Of<R>(
      "SessionRenameParams", {
                                 Embed<R, SessionRecordMutation>("SessionRecordMutation"),
                                 Field(&R::Title, "Title", "title", "nonempty"),
                             });
  return r;
}

const Record& SessionRenameResult::Schema() {
  using R = SessionRenameResult;
  static const Record r =
      Record::Of<R>("SessionRenameResult", {
                                               Field(&R::Title, "Title", "title", "nonempty"),
                                           });
  return r;
}

const Record& SessionCloseParams::Schema() {
  using R = SessionCloseParams;
  static const Record r =
      Record::Of<R>("SessionCloseParams", {
                                              Embed<R, SessionMutation>("SessionMutation"),
                                          });
  return r;
}

const Record& SessionCloseResult::Schema() {
  using R = SessionCloseResult;
  static const Record r =
      Record::Of<R>("SessionCloseResult", {
                                              Field(&R::Disposition, "Disposition", "disposition"),
                                          });
  return r;
}

const Record& SessionTrashParams::Schema() {
  using R = SessionTrashParams;
  static const Record r = Record::Of<R>(
      "SessionTrashParams", {
                                Embed<R, SessionRecordMutation>("SessionRecordMutation"),
                                Field(&R::Duved, "Duved", "duved"),
                            });
  return r;
}

const Record& SessionTrashResult::Schema() {
  using R = SessionTrashResult;
  static const Record r =
      Record::Of<R>("SessionTrashResult", {
                                              Field(&R::Disposition, "Disposition", "disposition"),
                                          });
  return r;
}

const Record& SessionPurgeParams::Schema() {
  using R = SessionPurgeParams;
  static const Record r = Record::Of<R>(
      "SessionPurgeParams", {
                                Embed<R, SessionRecordMutation>("SessionRecordMutation"),
                                Field(&R::Duved, "Duved", "duved"),
                            });
  return r;
}

const Record& SessionPurgeResult::Schema() {
  using R = SessionPurgeResult;
  static const Record r =
      Record::Of<R>("SessionPurgeResult", {
                                              Field(&R::Purged, "Purged", "purged", "true"),
                                          });
  return r;
}

const Record& SessionRestoreParams::Schema() {
  using R = SessionRestoreParams;
  static const Record r = Record::Of<R>(
      "SessionRestoreParams", {
                                  Embed<R, SessionRecordMutation>("SessionRecordMutation"),
                              });
  return r;
}

const Record& SessionRestoreResult::Schema() {
  using R = SessionRestoreResult;
  static const Record r = Record::Of<R>("SessionRestoreResult",
                                        {
                                            Field(&R::Target, "Target", "target"),
                                            Field(&R::TopicID, "TopicID", "topicId"),
                                            Field(&R::Disposition, "Disposition", "disposition"),
                                        });
  return r;
}

const Record& SessionNewParams::Schema() {
  using R = SessionNewParams;
  static const Record r =
      Record::Of<R>("SessionNewParams", {
                                            Embed<R, SessionMutation>("SessionMutation"),
                                        });
  return r;
}

const Record& SessionNewResult::Schema() {
  using R = SessionNewResult;
  static const Record r =
      Record::Of<R>("SessionNewResult",
                    {
                        Field(&R::SourceTarget, "SourceTarget", "sourceTarget"),
                        Field(&R::Target, "Target", "target"),
                        Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
                        Field(&R::Disposition, "Disposition", "disposition", "const=created"),
                        Field(&R::SnapshotRequired, "SnapshotRequired", "snapshotRequired", "true"),
                    });
  return r;
}

const Record& SessionClearParams::Schema() {
  using R = SessionClearParams;
  static const Record r =
      Record::Of<R>("SessionClearParams", {
                                              Embed<R, SessionMutation>("SessionMutation"),
                                          });
  return r;
}

const Record& SessionClearResult::Schema() {
  using R = SessionClearResult;
  static const Record r =
      Record::Of<R>("SessionClearResult",
                    {
                        Field(&R::PreviousTarget, "PreviousTarget", "previousTarget"),
                        Field(&R::Target, "Target", "target"),
                        Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
                        Field(&R::Disposition, "Disposition", "disposition"),
                        Field(&R::SnapshotRequired, "SnapshotRequired", "snapshotRequired", "true"),
                    });
  return r;
}

const Record& SessionForkParams::Schema() {
  using R = SessionForkParams;
  static const Record r = Record::Of<R>("SessionForkParams",
                                        {
                                            Embed<R, SessionMutation>("SessionMutation"),
                                            Field(&R::CheckpointID, "CheckpointID", "checkpointId"),
                                            Field(&R::Name, "Name", "name,omitempty"),
                                        });
  return r;
}

const Record& SessionForkResult::Schema() {
  using R = SessionForkResult;
  static const Record r =
      Record::Of<R>("SessionForkResult",
                    {
                        Field(&R::SourceTarget, "SourceTarget", "sourceTarget"),
                        Field(&R::SourceRuntimeEpoch, "SourceRuntimeEpoch", "sourceRuntimeEpoch"),
                        Field(&R::ChildTarget, "ChildTarget", "childTarget"),
                        Field(&R::ChildRuntimeEpoch, "ChildRuntimeEpoch", "childRuntimeEpoch"),
                    });
  return r;
}

const Record& SessionRewindParams::Schema() {
  using R = SessionRewindParams;
  static const Record r = Record::Of<R>("SessionRewindParams",
                                        {
                                            Embed<R, SessionMutation>("SessionMutation"),
                                            Field(&R::CheckpointID, "CheckpointID", "checkpointId"),
                                            Field(&R::Scope, "Scope", "scope"),
                                        });
  return r;
}

const Record& SessionRewindResult::Schema() {
  using R = SessionRewindResult;
  static const Record r = Record::Of<R>(
      "SessionRewindResult",
      {
          Field(&R::WorkspaceChanged, "WorkspaceChanged", "workspaceChanged"),
          Field(&R::ConversationRewritten, "ConversationRewritten", "conversationRewritten"),
          Field(&R::SnapshotRequired, "SnapshotRequired", "snapshotRequired", "true"),
      });
  return r;
}

const Record& SessionCompactParams::Schema() {
  using R = SessionCompactParams;
  static const Record r = Record::Of<R>(
      "SessionCompactParams", {
                                  Embed<R, SessionMutation>("SessionMutation"),
                                  Field(&R::Instructions, "Instructions", "instructions,omitempty"),
                              });
  return r;
}

const Record& SessionSummarizeParams::Schema() {
  using R = SessionSummarizeParams;
  static const Record r = Record::Of<R>("SessionSummarizeParams",
                                        {
                                            Embed<R, SessionMutation>("SessionMutation"),
                                            Field(&R::CheckpointID, "CheckpointID", "checkpointId"),
                                            Field(&R::Direction, "Direction", "direction"),
                                        });
  return r;
}

// ---- Submitting, turns and operations

const Record& Invocation::Schema() {
  using R = Invocation;
  static const Record r =
      Record::Of<R>("Invocation", {
                                      Field(&R::Name, "Name", "name", "nonempty"),
                                      Field(&R::Kind, "Kind", "kind"),
                                  });
  return r;
}

base::Error SessionSubmitParams::Validate() const {
  if (DeliveryRecovery && (!EditedOriginal.empty() || !Invocations.empty())) {
    return validationError(
        "deliveryRecovery cannot be combined with editedOriginal or invocations");
  }
  if (!EditedOriginal.empty() && !Invocations.empty()) {
    return validationError("editedOriginal cannot be combined with invocations");
  }
  return {};
}

const Record& SessionSubmitParams::Schema() {
  using R = SessionSubmitParams;
  static const Record r = Record::Of<R>(
      "SessionSubmitParams",
      {
          Embed<R, SessionMutation>("SessionMutation"),
          Field(&R::Input, "Input", "input", "nonempty"),
          Field(&R::DisplayText, "DisplayText", "displayText"),
          Field(&R::EditedOriginal, "EditedOriginal", "editedOriginal,omitempty"),
          Field(&R::Invocations, "Invocations", "invocations,omitempty"),
          Field(&R::DeliveryRecovery, "DeliveryRecovery", "deliveryRecovery,omitempty"),
      });
  return r;
}

base::Error SessionSubmitResult::Validate() const {
  // For each kind: the presence rule first, then the snapshot rule.
  if (Kind == "turn") {
    if (TurnID.empty() || !OperationID.empty() || !Operation.empty() || !Effect.empty()) {
      return validationError("turn result requires only turnId");
    }
    if (SnapshotRequired) return validationError("turn result cannot require a snapshot");
  } else if (Kind == "completed") {
    if (Effect.empty() || !TurnID.empty() || !OperationID.empty() || !Operation.empty()) {
      return validationError("completed result requires only effect");
    }
    if (Effect == "none" && SnapshotRequired) {
      return validationError("completed result with no effect cannot require a snapshot");
    }
    if ((Effect == "runtime_replaced" || Effect == "session_replaced") && !SnapshotRequired) {
      return validationError("runtime or Session replacement must require a snapshot");
    }
  } else if (Kind == "operation") {
    if (OperationID.empty() || Operation.empty() || !TurnID.empty() || !Effect.empty()) {
      return validationError("operation result requires operationId and operation");
    }
    if (SnapshotRequired) return validationError("operation result cannot require a snapshot");
  }
  return {};
}

const Record& SessionSubmitResult::Schema() {
  using R = SessionSubmitResult;
  static const Record r = Record::Of<R>(
      "SessionSubmitResult",
      {
          Field(&R::Kind, "Kind", "kind"),
          Field(&R::TurnID, "TurnID", "turnId,omitempty"),
          Field(&R::OperationID, "OperationID", "operationId,omitempty"),
          Field(&R::Operation, "Operation", "operation,omitempty"),
          Field(&R::Effect, "Effect", "effect,omitempty"),
          Field(&R::Target, "Target", "target"),
          Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
          Field(&R::SnapshotRequired, "SnapshotRequired", "snapshotRequired,omitempty"),
      });
  return r;
}

const Record& TurnSteerParams::Schema() {
  using R = TurnSteerParams;
  static const Record r = Record::Of<R>(
      "TurnSteerParams", {
                             Embed<R, SessionMutation>("SessionMutation"),
                             Field(&R::ExpectedTurnID, "ExpectedTurnID", "expectedTurnId"),
                             Field(&R::Text, "Text", "text", "nonempty"),
                         });
  return r;
}

const Record& TurnSteerResult::Schema() {
  using R = TurnSteerResult;
  static const Record r =
      Record::Of<R>("TurnSteerResult", {
                                           Field(&R::Accepted, "Accepted", "accepted", "true"),
                                           Field(&R::TurnID, "TurnID", "turnId"),
                                       });
  return r;
}

const Record& TurnCancelParams::Schema() {
  using R = TurnCancelParams;
  static const Record r = Record::Of<R>(
      "TurnCancelParams", {
                              Embed<R, SessionMutation>("SessionMutation"),
                              Field(&R::ExpectedTurnID, "ExpectedTurnID", "expectedTurnId"),
                          });
  return r;
}

const Record& TurnCancelResult::Schema() {
  using R = TurnCancelResult;
  static const Record r =
      Record::Of<R>("TurnCancelResult", {
                                            Field(&R::Status, "Status", "status"),
                                            Field(&R::TurnID, "TurnID", "turnId"),
                                        });
  return r;
}

const Record& ShellRunParams::Schema() {
  using R = ShellRunParams;
  static const Record r =
      Record::Of<R>("ShellRunParams", {
                                          Embed<R, SessionMutation>("SessionMutation"),
                                          Field(&R::Command, "Command", "command", "nonempty"),
                                      });
  return r;
}

const Record& OperationStartedResult::Schema() {
  using R = OperationStartedResult;
  static const Record r =
      Record::Of<R>("OperationStartedResult",
                    {
                        Field(&R::OperationID, "OperationID", "operationId"),
                        Field(&R::Disposition, "Disposition", "disposition", "const=started"),
                    });
  return r;
}

const Record& OperationCancelParams::Schema() {
  using R = OperationCancelParams;
  static const Record r = Record::Of<R>(
      "OperationCancelParams",
      {
          Embed<R, SessionMutation>("SessionMutation"),
          Field(&R::ExpectedOperationID, "ExpectedOperationID", "expectedOperationId"),
      });
  return r;
}

const Record& OperationCancelResult::Schema() {
  using R = OperationCancelResult;
  static const Record r = Record::Of<R>("OperationCancelResult",
                                        {
                                            Field(&R::Status, "Status", "status"),
                                            Field(&R::OperationID, "OperationID", "operationId"),
                                        });
  return r;
}

// ---- Prompts

const Record& ApprovalPrompt::Schema() {
  using R = ApprovalPrompt;
  static const Record r = Record::Of<R>(
      "ApprovalPrompt", {
                            Field(&R::PromptID, "PromptID", "promptId"),
                            Field(&R::Tool, "Tool", "tool", "nonempty"),
                            Field(&R::Subject, "Subject", "subject", "nonempty", kExternalizable),
                            Field(&R::Reason, "Reason", "reason", "", kNullable | kExternalizable),
                            Field(&R::Fresh, "Fresh", "fresh"),
                            Field(&R::AllowedDecisions, "AllowedDecisions", "allowedDecisions"),
                        });
  return r;
}

const Record& AskOption::Schema() {
  using R = AskOption;
  static const Record r = Record::Of<R>(
      "AskOption",
      {
          Field(&R::Label, "Label", "label", "nonempty"),
          Field(&R::Description, "Description", "description", "", kNullable | kExternalizable),
      });
  return r;
}

const Record& AskQuestion::Schema() {
  using R = AskQuestion;
  static const Record r = Record::Of<R>(
      "AskQuestion", {
                         Field(&R::QuestionID, "QuestionID", "questionId"),
                         Field(&R::Header, "Header", "header,omitempty"),
                         Field(&R::Prompt, "Prompt", "prompt", "", kNullable | kExternalizable),
                         Field(&R::Options, "Options", "options"),
                         Field(&R::Multi, "Multi", "multi"),
                     });
  return r;
}

const Record& AskPrompt::Schema() {
  using R = AskPrompt;
  static const Record r =
      Record::Of<R>("AskPrompt", {
                                     Field(&R::PromptID, "PromptID", "promptId"),
                                     Field(&R::Questions, "Questions", "questions"),
                                 });
  return r;
}

base::Error PendingPrompt::Validate() const {
  if (Kind == "approval") {
    if (!Approval || Ask) return validationError("approval prompt requires only approval payload");
  } else if (Kind == "ask") {
    if (!Ask || Approval) return validationError("ask prompt requires only ask payload");
  }
  return {};
}

const Record& PendingPrompt::Schema() {
  using R = PendingPrompt;
  static const Record r =
      Record::Of<R>("PendingPrompt", {
                                         Field(&R::Kind, "Kind", "kind"),
                                         Field(&R::Approval, "Approval", "approval,omitempty"),
                                         Field(&R::Ask, "Ask", "ask,omitempty"),
                                     });
  return r;
}

const Record& PromptApproveParams::Schema() {
  using R = PromptApproveParams;
  static const Record r =
      Record::Of<R>("PromptApproveParams", {
                                               Embed<R, SessionMutation>("SessionMutation"),
                                               Field(&R::PromptID, "PromptID", "promptId"),
                                               Field(&R::Decision, "Decision", "decision"),
                                           });
  return r;
}

const Record& QuestionAnswer::Schema() {
  using R = QuestionAnswer;
  static const Record r =
      Record::Of<R>("QuestionAnswer", {
                                          Field(&R::QuestionID, "QuestionID", "questionId"),
                                          Field(&R::Selected, "Selected", "selected"),
                                      });
  return r;
}

base::Error PromptAnswerParams::Validate() const {
  for (size_t i = 0; i < Answers.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (Answers[j].QuestionID == Answers[i].QuestionID) {
        return validationError("questionId must be unique");
      }
    }
  }
  return {};
}

const Record& PromptAnswerParams::Schema() {
  using R = PromptAnswerParams;
  static const Record r =
      Record::Of<R>("PromptAnswerParams", {
                                              Embed<R, SessionMutation>("SessionMutation"),
                                              Field(&R::PromptID, "PromptID", "promptId"),
                                              Field(&R::Answers, "Answers", "answers"),
                                          });
  return r;
}

const Record& PromptResolvedResult::Schema() {
  using R = PromptResolvedResult;
  static const Record r =
      Record::Of<R>("PromptResolvedResult", {
                                                Field(&R::Resolved, "Resolved", "resolved", "true"),
                                                Field(&R::PromptID, "PromptID", "promptId"),
                                            });
  return r;
}

// ---- Profile and goal

base::Error ProfilePatch::Validate() const {
  if (!Model && !Effort && !CollaborationMode && !TokenMode && !ToolApprovalMode && !Goal) {
    return validationError("profile patch must contain at least one field");
  }
  return {};
}

const Record& ProfilePatch::Schema() {
  using R = ProfilePatch;
  static const Record r = Record::Of<R>(
      "ProfilePatch",
      {
          Field(&R::Model, "Model", "model,omitempty", "nonempty"),
          Field(&R::Effort, "Effort", "effort,omitempty", "nonempty"),
          Field(&R::CollaborationMode, "CollaborationMode", "collaborationMode,omitempty"),
          Field(&R::TokenMode, "TokenMode", "tokenMode,omitempty"),
          Field(&R::ToolApprovalMode, "ToolApprovalMode", "toolApprovalMode,omitempty"),
          Field(&R::Goal, "Goal", "goal,omitempty"),
      });
  return r;
}

const Record& SessionProfileSetParams::Schema() {
  using R = SessionProfileSetParams;
  static const Record r =
      Record::Of<R>("SessionProfileSetParams", {
                                                   Embed<R, SessionMutation>("SessionMutation"),
                                                   Field(&R::Patch, "Patch", "patch"),
                                               });
  return r;
}

const Record& SessionProfileSetResult::Schema() {
  using R = SessionProfileSetResult;
  static const Record r = Record::Of<R>(
      "SessionProfileSetResult",
      {
          Field(&R::ResolvedProfile, "ResolvedProfile", "resolvedProfile"),
          Field(&R::RuntimeEpoch, "RuntimeEpoch", "runtimeEpoch"),
          Field(&R::Disposition, "Disposition", "disposition"),
          Field(&R::AutoResolvedPromptIDs, "AutoResolvedPromptIDs", "autoResolvedPromptIds"),
      });
  return r;
}

const Record& SessionGoalSetParams::Schema() {
  using R = SessionGoalSetParams;
  static const Record r =
      Record::Of<R>("SessionGoalSetParams", {
                                                Embed<R, SessionMutation>("SessionMutation"),
                                                Field(&R::Goal, "Goal", "goal", "nonempty"),
                                            });
  return r;
}

const Record& SessionGoalSetResult::Schema() {
  using R = SessionGoalSetResult;
  static const Record r =
      Record::Of<R>("SessionGoalSetResult", {
                                                Field(&R::Goal, "Goal", "goal", "nonempty"),
                                                Field(&R::Status, "Status", "status"),
                                            });
  return r;
}

const Record& SessionGoalResumeParams::Schema() {
  using R = SessionGoalResumeParams;
  static const Record r =
      Record::Of<R>("SessionGoalResumeParams", {
                                                   Embed<R, SessionMutation>("SessionMutation"),
                                               });
  return r;
}

const Record& SessionGoalResumeResult::Schema() {
  using R = SessionGoalResumeResult;
  static const Record r =
      Record::Of<R>("SessionGoalResumeResult", {
                                                   Field(&R::Resumed, "Resumed", "resumed"),
                                                   Field(&R::Goal, "Goal", "goal"),
                                                   Field(&R::Status, "Status", "status"),
                                               });
  return r;
}

const Record& SessionGoalClearParams::Schema() {
  using R = SessionGoalClearParams;
  static const Record r =
      Record::Of<R>("SessionGoalClearParams", {
                                                  Embed<R, SessionMutation>("SessionMutation"),
                                              });
  return r;
}

const Record& SessionGoalClearResult::Schema() {
  using R = SessionGoalClearResult;
  static const Record r =
      Record::Of<R>("SessionGoalClearResult", {
                                                  Field(&R::Cleared, "Cleared", "cleared", "true"),
                                              });
  return r;
}

// ---- The methods

std::vector<MethodRecords> SessionMethods() {
  auto m = [](std::string_view name, std::string_view cls, const Record& params,
              const Record& result) {
    return MethodRecords{name, OperationClass(std::string(cls)), &params, &result};
  };
  constexpr std::string_view kSessionMutation = "session_mutation";
  constexpr std::string_view kRecordMutation = "session_record_mutation";
  return {
      m("session/list", "host_query", SessionListParams::Schema(), SessionListResult::Schema()),
      m("session/create", "host_mutation", SessionCreateParams::Schema(),
        SessionCreateResult::Schema()),
      m("session/rename", kRecordMutation, SessionRenameParams::Schema(),
        SessionRenameResult::Schema()),
      m("session/close", kSessionMutation, SessionCloseParams::Schema(),
        SessionCloseResult::Schema()),
      m("session/trashList", "host_query", SessionTrashListParams::Schema(),
        SessionTrashListResult::Schema()),
      m("session/trash", kRecordMutation, SessionTrashParams::Schema(),
        SessionTrashResult::Schema()),
      m("session/restore", kRecordMutation, SessionRestoreParams::Schema(),
        SessionRestoreResult::Schema()),
      m("session/purge", kRecordMutation, SessionPurgeParams::Schema(),
        SessionPurgeResult::Schema()),
      m("session/submit", kSessionMutation, SessionSubmitParams::Schema(),
        SessionSubmitResult::Schema()),
      m("turn/steer", kSessionMutation, TurnSteerParams::Schema(), TurnSteerResult::Schema()),
      m("turn/cancel", kSessionMutation, TurnCancelParams::Schema(), TurnCancelResult::Schema()),
      m("prompt/approve", kSessionMutation, PromptApproveParams::Schema(),
        PromptResolvedResult::Schema()),
      m("prompt/answer", kSessionMutation, PromptAnswerParams::Schema(),
        PromptResolvedResult::Schema()),
      m("shell/run", kSessionMutation, ShellRunParams::Schema(), OperationStartedResult::Schema()),
      m("operation/cancel", kSessionMutation, OperationCancelParams::Schema(),
        OperationCancelResult::Schema()),
      m("session/new", kSessionMutation, SessionNewParams::Schema(), SessionNewResult::Schema()),
      m("session/clear", kSessionMutation, SessionClearParams::Schema(),
        SessionClearResult::Schema()),
      m("session/fork", kSessionMutation, SessionForkParams::Schema(), SessionForkResult::Schema()),
      m("session/rewind", kSessionMutation, SessionRewindParams::Schema(),
        SessionRewindResult::Schema()),
      m("session/compact", kSessionMutation, SessionCompactParams::Schema(),
        OperationStartedResult::Schema()),
      m("session/summarize", kSessionMutation, SessionSummarizeParams::Schema(),
        OperationStartedResult::Schema()),
      m("session/profile/set", kSessionMutation, SessionProfileSetParams::Schema(),
        SessionProfileSetResult::Schema()),
      m("session/goal/set", kSessionMutation, SessionGoalSetParams::Schema(),
        SessionGoalSetResult::Schema()),
      m("session/goal/resume", kSessionMutation, SessionGoalResumeParams::Schema(),
        SessionGoalResumeResult::Schema()),
      m("session/goal/clear", kSessionMutation, SessionGoalClearParams::Schema(),
        SessionGoalClearResult::Schema()),
  };
}

}  // namespace kestovan::remote::protocol
