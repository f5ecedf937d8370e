/*
 * Answers two questions about a text type given only its name: whether it is an opaque identifier,
 * and which values it may hold. Both answers come from tables built on the first call that needs
 * them and only read afterwards. The tables are keyed by plain strings that have to match the
 * kTextTypeName of the types declared in types.h, and nothing here ties the two together at
 * compile time. The error codes are the one value list not written out here; it is copied from
 * ErrorContracts() while the enumeration table is being built.
 */
#include "remote/protocol/types.h"

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "remote/protocol/errors.h"

namespace kestovan::remote::protocol {

namespace {

// std::less<> makes the lookup transparent, so a string_view is compared directly with the stored
// names and no temporary std::string is built.
const std::set<std::string, std::less<>>& identifierTypes() {
  static const std::set<std::string, std::less<>> ids = {
      "LeaseID",        "ClientInstanceID", "HostEpoch",       "WorkspaceID",
      "SessionID",      "RuntimeEpoch",     "TopicID",         "RequestID",
      "TurnID",         "OperationID",      "PromptID",        "QuestionID",
      "CheckpointID",   "SubscriptionID",   "SnapshotID",      "ContentRef",
      "Cursor",         "DirectoryRef",     "CatalogRevision", "ModelRef",
      "MemoryID",       "DocumentID",       "SuggestionID",    "SkillID",
      "ResearchTaskID", "CriterionID",      "JobID",
  };
  return ids;
}

using EnumTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// A name left out of this list makes EnumValues() return nullptr, which reads as "no restriction",
// so a new enumeration type needs its entry here as well as its declaration.
EnumTable buildEnumTable() {
  // The protocol's own enumerations, values in their listed order.
  EnumTable t = {
      {"Direction", {"client_to_host_request", "host_to_client_notification"}},
      {"OperationClass",
       {"connection", "host_query", "host_mutation", "session_query", "session_mutation",
        "session_record_mutation", "host_notification"}},
      {"RemoteAction",
       {"none", "retry", "reconnect", "resubscribe", "restart_daemon", "run_command"}},
      {"InvocationKind", {"skill", "subagent"}},
      {"SubmitKind", {"turn", "operation", "completed"}},
      {"OperationKind", {"shell", "compact", "summarize"}},
      {"SubmitEffect", {"none", "state_changed", "runtime_replaced", "session_replaced"}},
      {"CancelStatus", {"cancel_requested", "already_requested"}},
      {"PromptDecision", {"allow_once", "allow_session", "allow_persistent", "deny"}},
      {"PromptKind", {"approval", "ask"}},
      {"RewindScope", {"code", "conversation", "both"}},
      {"SummaryDirection", {"from", "up_to"}},
      {"GoalStatus", {"running", "complete", "blocked", "stopped"}},
      {"CollaborationMode", {"normal", "plan", "goal"}},
      {"TokenMode", {"full", "economy", "delivery"}},
      {"ToolApprovalMode", {"ask", "auto", "yolo"}},
      {"TopicSelectionKind", {"existing", "new"}},
      {"TrashDuved", {"normal", "redundant_recovery_only"}},
      {"CatalogScope", {"host", "workspace"}},
      {"CatalogKind",
       {"topics", "sessions", "trash", "workspaceCatalog", "sessionCatalog", "memory", "research"}},
      {"ResyncReason", {"queue_overflow", "runtime_replaced", "target_replaced", "state_changed"}},
      {"SessionOutcome", {"completed", "cancelled", "failed", "interrupted"}},
      {"InterruptionReason", {"host_restarted"}},
      {"FileKind", {"text", "binary", "image", "pdf"}},
      {"SearchTruncationReason", {"result_limit", "scan_limit"}},
      {"ByteTruncationReason", {"byte_limit"}},
      {"GitHistoryTruncationReason", {"history_limit"}},
      {"GitCommitDetailKind", {"files", "patch"}},
      {"ChangeSource", {"session", "git"}},
      {"JobKind", {"bash", "task"}},
      {"JobStatus", {"running"}},
      {"JobCancelDisposition", {"cancelled", "not_running"}},
      {"ContentEncoding", {"utf-8"}},
      {"TodoStatus", {"pending", "in_progress", "completed"}},
      {"WorkspaceOpenDisposition", {"opened", "already_open"}},
      {"WorkspaceCloseDisposition", {"closed", "already_closed"}},
      {"SessionCloseDisposition", {"released", "retained_active", "already_closed"}},
      {"CleanupDisposition", {"trashed", "cleanup_pending", "already_trashed"}},
      {"SessionRestoreDisposition", {"restored"}},
      {"SessionClearDisposition", {"cleared", "cleanup_pending"}},
      {"ProfileSetDisposition", {"updated", "rebuilt"}},
      {"Role", {"system", "user", "assistant", "tool"}},
      {"BrokerChunkType",
       {"text", "reasoning", "tool_call_start", "tool_call_args_delta", "tool_call", "usage",
        "done", "error"}},
      {"BrokerProviderErrorCode", {"provider_failed", "provider_interrupted"}},
  };
  // The error codes join once the error table exists: its codes in ascending byte order.
  std::vector<std::string>& codes = t[std::string(KestovanErrorCode::kTextTypeName)];
  // operator[] above has just created the empty list as the 45th entry, after the 44 written out.
  // The codes are appended as they come and not sorted here, so their byte order rests on the
  // order ErrorContracts() returns.
  for (const ErrorContract& c : ErrorContracts()) codes.push_back(c.KestovanCode);
  return t;
}

// The static is initialised once, even with concurrent first callers. ErrorContracts() runs during
// that step, so it must not call EnumValues() itself: re-entering the initialisation is undefined
// behaviour.
const EnumTable& enumTable() {
  static const EnumTable table = buildEnumTable();
  return table;
}

}  // namespace

bool IsIdentifierType(std::string_view type_name) { return identifierTypes().contains(type_name); }

// The match is exact and case-sensitive. The pointer leads into the static table, so callers do
// not own it and it stays valid between calls. An identifier type, "string" and a misspelled name
// all give nullptr alike.
const std::vector<std::string>* EnumValues(std::string_view type_name) {
  const EnumTable& table = enumTable();
  const auto it = table.find(type_name);
  return it == table.end() ? nullptr : &it->second;
}

size_t identifierTypeCount() { return identifierTypes().size(); }
size_t enumerationTypeCount() { return enumTable().size(); }

}  // namespace kestovan::remote::protocol
