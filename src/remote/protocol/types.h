// The text types every Remote V1 record uses: the opaque identifier types and the enumeration
// types, with the two start-up tables the validation rules read (the identifier set and the
// allowed values of each enumeration).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "remote/protocol/schema.h"

namespace kestovan::remote::protocol {

// Opaque identifiers: text on the wire, compared as a whole, never parsed by the receiver.
KESTOVAN_REMOTE_ID_TYPE(LeaseID);
KESTOVAN_REMOTE_ID_TYPE(ClientInstanceID);
KESTOVAN_REMOTE_ID_TYPE(HostEpoch);
KESTOVAN_REMOTE_ID_TYPE(WorkspaceID);
KESTOVAN_REMOTE_ID_TYPE(SessionID);
KESTOVAN_REMOTE_ID_TYPE(RuntimeEpoch);
KESTOVAN_REMOTE_ID_TYPE(TopicID);
KESTOVAN_REMOTE_ID_TYPE(RequestID);
KESTOVAN_REMOTE_ID_TYPE(TurnID);
KESTOVAN_REMOTE_ID_TYPE(OperationID);
KESTOVAN_REMOTE_ID_TYPE(PromptID);
KESTOVAN_REMOTE_ID_TYPE(QuestionID);
KESTOVAN_REMOTE_ID_TYPE(CheckpointID);
KESTOVAN_REMOTE_ID_TYPE(SubscriptionID);
KESTOVAN_REMOTE_ID_TYPE(SnapshotID);
KESTOVAN_REMOTE_ID_TYPE(ContentRef);
KESTOVAN_REMOTE_ID_TYPE(Cursor);
KESTOVAN_REMOTE_ID_TYPE(DirectoryRef);
KESTOVAN_REMOTE_ID_TYPE(CatalogRevision);
KESTOVAN_REMOTE_ID_TYPE(ModelRef);
KESTOVAN_REMOTE_ID_TYPE(MemoryID);
KESTOVAN_REMOTE_ID_TYPE(DocumentID);
KESTOVAN_REMOTE_ID_TYPE(SuggestionID);
KESTOVAN_REMOTE_ID_TYPE(SkillID);
KESTOVAN_REMOTE_ID_TYPE(ResearchTaskID);
KESTOVAN_REMOTE_ID_TYPE(CriterionID);
KESTOVAN_REMOTE_ID_TYPE(JobID);

// Enumerations: a value is valid only when it is one of the type's allowed values.
KESTOVAN_REMOTE_ENUM_TYPE(Direction);
KESTOVAN_REMOTE_ENUM_TYPE(OperationClass);
KESTOVAN_REMOTE_ENUM_TYPE(RemoteAction);
KESTOVAN_REMOTE_ENUM_TYPE(InvocationKind);
KESTOVAN_REMOTE_ENUM_TYPE(SubmitKind);
KESTOVAN_REMOTE_ENUM_TYPE(OperationKind);
KESTOVAN_REMOTE_ENUM_TYPE(SubmitEffect);
KESTOVAN_REMOTE_ENUM_TYPE(CancelStatus);
KESTOVAN_REMOTE_ENUM_TYPE(PromptDecision);
KESTOVAN_REMOTE_ENUM_TYPE(PromptKind);
KESTOVAN_REMOTE_ENUM_TYPE(RewindScope);
KESTOVAN_REMOTE_ENUM_TYPE(SummaryDirection);
KESTOVAN_REMOTE_ENUM_TYPE(GoalStatus);
KESTOVAN_REMOTE_ENUM_TYPE(CollaborationMode);
KESTOVAN_REMOTE_ENUM_TYPE(TokenMode);
KESTOVAN_REMOTE_ENUM_TYPE(ToolApprovalMode);
KESTOVAN_REMOTE_ENUM_TYPE(TopicSelectionKind);
KESTOVAN_REMOTE_ENUM_TYPE(TrashDuved);
KESTOVAN_REMOTE_ENUM_TYPE(CatalogScope);
KESTOVAN_REMOTE_ENUM_TYPE(CatalogKind);
KESTOVAN_REMOTE_ENUM_TYPE(ResyncReason);
KESTOVAN_REMOTE_ENUM_TYPE(SessionOutcome);
KESTOVAN_REMOTE_ENUM_TYPE(InterruptionReason);
KESTOVAN_REMOTE_ENUM_TYPE(FileKind);
KESTOVAN_REMOTE_ENUM_TYPE(SearchTruncationReason);
KESTOVAN_REMOTE_ENUM_TYPE(ByteTruncationReason);
KESTOVAN_REMOTE_ENUM_TYPE(GitHistoryTruncationReason);
KESTOVAN_REMOTE_ENUM_TYPE(GitCommitDetailKind);
KESTOVAN_REMOTE_ENUM_TYPE(ChangeSource);
KESTOVAN_REMOTE_ENUM_TYPE(JobKind);
KESTOVAN_REMOTE_ENUM_TYPE(JobStatus);
KESTOVAN_REMOTE_ENUM_TYPE(JobCancelDisposition);
KESTOVAN_REMOTE_ENUM_TYPE(ContentEncoding);
KESTOVAN_REMOTE_ENUM_TYPE(TodoStatus);
KESTOVAN_REMOTE_ENUM_TYPE(WorkspaceOpenDisposition);
KESTOVAN_REMOTE_ENUM_TYPE(WorkspaceCloseDisposition);
KESTOVAN_REMOTE_ENUM_TYPE(SessionCloseDisposition);
KESTOVAN_REMOTE_ENUM_TYPE(CleanupDisposition);
KESTOVAN_REMOTE_ENUM_TYPE(SessionRestoreDisposition);
KESTOVAN_REMOTE_ENUM_TYPE(SessionClearDisposition);
KESTOVAN_REMOTE_ENUM_TYPE(ProfileSetDisposition);
KESTOVAN_REMOTE_ENUM_TYPE(Role);
KESTOVAN_REMOTE_ENUM_TYPE(BrokerChunkType);
KESTOVAN_REMOTE_ENUM_TYPE(BrokerProviderErrorCode);
// The codes of the error table (errors.h); its allowed values are the table's codes.
KESTOVAN_REMOTE_ENUM_TYPE(KestovanErrorCode);

// Whether a text type (by name) is an opaque identifier type.
bool IsIdentifierType(std::string_view type_name);
// The allowed values of an enumeration type (by name) in their listed order, or nullptr for a
// type without a value restriction. KestovanErrorCode's are the error table's codes in ascending
// byte order.
const std::vector<std::string>* EnumValues(std::string_view type_name);
// The sizes of the two tables (27 identifier types, 45 enumerations).
size_t identifierTypeCount();
size_t enumerationTypeCount();

}  // namespace kestovan::remote::protocol
