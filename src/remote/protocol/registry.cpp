#include "remote/protocol/registry.h"

#include <algorithm>
#include <any>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "remote/protocol/records_broker.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

const Record& NoResult::Schema() {
  static const Record r = Record::Of<NoResult>("NoResult", {});
  return r;
}

namespace {

template <class P, class R>
MethodSpec row(std::string_view name, std::string_view direction, std::string_view cls) {
  return MethodSpec{Method(std::string(name)), Direction(std::string(direction)),
                    OperationClass(std::string(cls)), RecordTypeOf<P>(), RecordTypeOf<R>()};
}

constexpr std::string_view kReq = kClientToHostRequest;
constexpr std::string_view kHostNote = kHostToClientNotification;
constexpr std::string_view kHostReq = kHostToClientRequest;
constexpr std::string_view kClientNote = kClientToHostNotification;

// The methods in their fixed order of definition. Client requests carry the class of their
// kind; host notifications "host_notification", host requests "broker_request" and client
// notifications "broker_notification"; notifications answer NoResult.
std::vector<MethodSpec> buildMethodTable() {
  return {
      row<InitializeParams, InitializeResult>("remote/initialize", kReq, "connection"),
      row<PingParams, PingResult>("remote/ping", kReq, "connection"),
      row<DetachParams, DetachResult>("remote/detach", kReq, "connection"),
      row<HostCapabilitiesParams, HostCapabilitiesResult>("host/capabilities", kReq, "host_query"),
      row<HostConfigSummaryParams, HostConfigSummaryResult>("host/configSummary", kReq,
                                                            "host_query"),
      row<WorkspaceBrowseParams, WorkspaceBrowseResult>("workspace/browse", kReq, "host_query"),
      row<WorkspaceOpenParams, WorkspaceOpenResult>("workspace/open", kReq, "host_mutation"),
      row<WorkspaceListParams, WorkspaceListResult>("workspace/list", kReq, "host_query"),
      row<WorkspaceCloseParams, WorkspaceCloseResult>("workspace/close", kReq, "host_mutation"),
      row<WorkspaceChangesParams, WorkspaceChangesResult>("workspace/changes", kReq,
                                                          "session_query"),
      row<WorkspaceChangeDetailParams, WorkspaceChangeDetailResult>("workspace/changeDetail", kReq,
                                                                    "session_query"),
      row<WorkspaceCatalogParams, WorkspaceCatalogResult>("catalog/workspace", kReq, "host_query"),
      row<SessionCatalogParams, SessionCatalogResult>("catalog/session", kReq, "session_query"),
      row<TopicListParams, TopicListResult>("topic/list", kReq, "host_query"),
      row<TopicCreateParams, TopicCreateResult>("topic/create", kReq, "host_mutation"),
      row<TopicRenameParams, TopicRenameResult>("topic/rename", kReq, "host_mutation"),
      row<TopicDeleteParams, TopicDeleteResult>("topic/delete", kReq, "host_mutation"),
      row<TopicTrashParams, TopicTrashResult>("topic/trash", kReq, "host_mutation"),
      row<SessionListParams, SessionListResult>("session/list", kReq, "host_query"),
      row<SessionCreateParams, SessionCreateResult>("session/create", kReq, "host_mutation"),
      row<SessionRenameParams, SessionRenameResult>("session/rename", kReq,
                                                    "session_record_mutation"),
      row<SessionCloseParams, SessionCloseResult>("session/close", kReq, "session_mutation"),
      row<SessionTrashListParams, SessionTrashListResult>("session/trashList", kReq, "host_query"),
      row<SessionTrashParams, SessionTrashResult>("session/trash", kReq, "session_record_mutation"),
      row<SessionRestoreParams, SessionRestoreResult>("session/restore", kReq,
                                                      "session_record_mutation"),
      row<SessionPurgeParams, SessionPurgeResult>("session/purge", kReq, "session_record_mutation"),
      row<SessionSubscribeParams, SessionSubscribeResult>("session/subscribe", kReq,
                                                          "session_query"),
      row<SessionUnsubscribeParams, SessionUnsubscribeResult>("session/unsubscribe", kReq,
                                                              "connection"),
      row<SessionHistoryParams, HistoryPage>("session/history", kReq, "session_query"),
      row<SessionContentParams, SessionContentResult>("session/content", kReq, "connection"),
      row<SessionEvent, NoResult>("session/event", kHostNote, "host_notification"),
      row<SessionResyncRequired, NoResult>("session/resync_required", kHostNote,
                                           "host_notification"),
      row<CatalogChanged, NoResult>("catalog/changed", kHostNote, "host_notification"),
      row<SessionSubmitParams, SessionSubmitResult>("session/submit", kReq, "session_mutation"),
      row<TurnSteerParams, TurnSteerResult>("turn/steer", kReq, "session_mutation"),
      row<TurnCancelParams, TurnCancelResult>("turn/cancel", kReq, "session_mutation"),
      row<PromptApproveParams, PromptResolvedResult>("prompt/approve", kReq, "session_mutation"),
      row<PromptAnswerParams, PromptResolvedResult>("prompt/answer", kReq, "session_mutation"),
      row<ShellRunParams, OperationStartedResult>("shell/run", kReq, "session_mutation"),
      row<OperationCancelParams, OperationCancelResult>("operation/cancel", kReq,
                                                        "session_mutation"),
      row<SessionNewParams, SessionNewResult>("session/new", kReq, "session_mutation"),
      row<SessionClearParams, SessionClearResult>("session/clear", kReq, "session_mutation"),
      row<SessionForkParams, SessionForkResult>("session/fork", kReq, "session_mutation"),
      row<SessionRewindParams, SessionRewindResult>("session/rewind", kReq, "session_mutation"),
      row<SessionCompactParams, OperationStartedResult>("session/compact", kReq,
                                                        "session_mutation"),
      row<SessionSummarizeParams, OperationStartedResult>("session/summarize", kReq,
                                                          "session_mutation"),
      row<SessionProfileSetParams, SessionProfileSetResult>("session/profile/set", kReq,
                                                            "session_mutation"),
      row<SessionGoalSetParams, SessionGoalSetResult>("session/goal/set", kReq, "session_mutation"),
      row<SessionGoalResumeParams, SessionGoalResumeResult>("session/goal/resume", kReq,
                                                            "session_mutation"),
      row<SessionGoalClearParams, SessionGoalClearResult>("session/goal/clear", kReq,
                                                          "session_mutation"),
      row<SessionContextParams, SessionContextResult>("session/context", kReq, "session_query"),
      row<SessionBalanceParams, SessionBalanceResult>("session/balance", kReq, "session_query"),
      row<JobListParams, JobListResult>("job/list", kReq, "session_query"),
      row<JobCancelParams, JobCancelResult>("job/cancel", kReq, "session_mutation"),
      row<ComposerSlashArgsParams, ComposerSlashArgsResult>("composer/slashArgs", kReq,
                                                            "session_query"),
      row<ComposerHistoryParams, ComposerHistoryResult>("composer/history", kReq, "host_query"),
      row<FileListParams, FileListResult>("file/list", kReq, "session_query"),
      row<FileSearchParams, FileSearchResult>("file/search", kReq, "session_query"),
      row<FilePreviewParams, FilePreviewResult>("file/preview", kReq, "session_query"),
      row<GitHistoryParams, GitHistoryResult>("git/history", kReq, "session_query"),
      row<GitCommitDetailParams, GitCommitDetailResult>("git/commitDetail", kReq, "session_query"),
      row<MemoryGetParams, MemoryGetResult>("memory/get", kReq, "session_query"),
      row<MemorySuggestionsParams, MemorySuggestionsResult>("memory/suggestions", kReq,
                                                            "session_query"),
      row<MemoryRememberParams, MemoryRememberResult>("memory/remember", kReq, "session_mutation"),
      row<MemoryForgetParams, MemoryForgetResult>("memory/forget", kReq, "session_mutation"),
      row<MemoryDocumentSaveParams, MemoryDocumentSaveResult>("memory/document/save", kReq,
                                                              "session_mutation"),
      row<MemorySuggestionAcceptParams, MemorySuggestionAcceptResult>("memory/suggestion/accept",
                                                                      kReq, "session_mutation"),
      row<SkillSuggestionAcceptParams, SkillSuggestionAcceptResult>("skill/suggestion/accept", kReq,
                                                                    "session_mutation"),
      row<ResearchStatusParams, ResearchStatusResult>("research/status", kReq, "session_query"),
      row<ResearchListParams, ResearchListResult>("research/list", kReq, "session_query"),
      row<ResearchFindingsParams, ResearchFindingsResult>("research/findings", kReq,
                                                          "session_query"),
      row<ResearchEvidenceRecordParams, ResearchEvidenceRecordResult>("research/evidence/record",
                                                                      kReq, "session_mutation"),
      row<BrokerCatalogParams, BrokerCatalogResult>("broker/catalog", kHostReq, "broker_request"),
      row<BrokerStreamOpenParams, BrokerStreamOpenResult>("broker/stream/open", kHostReq,
                                                          "broker_request"),
      row<BrokerStreamCancelParams, BrokerStreamCancelResult>("broker/stream/cancel", kHostReq,
                                                              "broker_request"),
      row<BrokerStreamChunkParams, NoResult>("broker/stream/chunk", kClientNote,
                                             "broker_notification"),
      row<BrokerStreamEndParams, NoResult>("broker/stream/end", kClientNote, "broker_notification"),
      row<BrokerCatalogChangedParams, NoResult>("broker/catalog-changed", kClientNote,
                                                "broker_notification"),
  };
}

// Name to position in the table.
using registryIndex = std::map<std::string, size_t, std::less<>>;

base::Result<registryIndex> indexOf(const std::vector<MethodSpec>& table) {
  registryIndex index;
  for (size_t i = 0; i < table.size(); ++i) {
    const MethodSpec& m = table[i];
    if (index.contains(m.Name))
      return base::Fail(base::NewError("protocol: duplicate method " + m.Name));
    if (m.ParamsType == nullptr || m.ResultType == nullptr) {
      return base::Fail(base::NewError("protocol: method types must be structs: " + m.Name));
    }
    index.emplace(m.Name, i);
  }
  return index;
}

struct registry {
  std::vector<MethodSpec> table;
  registryIndex index;
};

// Built once: the table, then its index. A malformed table stops the program before anything
// is served.
const registry& theRegistry() {
  static const registry r = [] {
    registry built{buildMethodTable(), {}};
    base::Result<registryIndex> index = indexOf(built.table);
    if (!index) {
      std::fprintf(stderr, "%s\n", index.error().Message().c_str());
      std::abort();
    }
    built.index = std::move(*index);
    return built;
  }();
  return r;
}

base::Result<std::any> decodeAs(std::string_view method, std::string_view raw,
                                std::string_view direction, std::string_view wrong, bool params) {
  const MethodSpec* spec = LookupMethod(method);
  if (spec == nullptr) {
    return base::Fail(base::NewError("protocol: unregistered method " + base::Quote(method)));
  }
  if (spec->Direction != direction) {
    return base::Fail(
        base::NewError("protocol: " + base::Quote(method) + " is not a " + std::string(wrong)));
  }
  return (params ? spec->ParamsType : spec->ResultType)->Decode(raw);
}

}  // namespace

const std::vector<MethodSpec>& methodTable() { return theRegistry().table; }

std::vector<MethodSpec> Registry() {
  std::vector<MethodSpec> out = methodTable();
  std::sort(out.begin(), out.end(),
            [](const MethodSpec& a, const MethodSpec& b) { return a.Name < b.Name; });
  return out;
}

const MethodSpec* LookupMethod(std::string_view method) {
  const registry& r = theRegistry();
  auto it = r.index.find(method);
  return it == r.index.end() ? nullptr : &r.table[it->second];
}

base::Error validateRegistryTable(const std::vector<MethodSpec>& table) {
  size_t client_req = 0, host_notif = 0, host_req = 0, client_notif = 0;
  for (const MethodSpec& m : table) {
    if (m.Direction == kClientToHostRequest) {
      ++client_req;
    } else if (m.Direction == kHostToClientNotification) {
      ++host_notif;
    } else if (m.Direction == kHostToClientRequest) {
      ++host_req;
    } else if (m.Direction == kClientToHostNotification) {
      ++client_notif;
    } else {
      return base::NewError("method " + m.Name + " has invalid direction " +
                            base::Quote(m.Direction));
    }
  }
  if (table.size() != 78 || client_req != 69 || host_notif != 3 || host_req != 3 ||
      client_notif != 3) {
    return base::Errorf(
        "registry count = total={} clientReq={} hostNotif={} hostReq={} clientNotif={}, want "
        "78/69/3/3/3",
        table.size(), client_req, host_notif, host_req, client_notif);
  }
  return {};
}

base::Error checkRegistryIndex(const std::vector<MethodSpec>& table) {
  base::Result<registryIndex> index = indexOf(table);
  return index ? base::Error() : index.error();
}

base::Error ValidateRegistry() { return validateRegistryTable(methodTable()); }

base::Result<std::any> DecodeRequestParams(std::string_view method, std::string_view raw) {
  return decodeAs(method, raw, kClientToHostRequest, "client request", true);
}

base::Result<std::any> DecodeResult(std::string_view method, std::string_view raw) {
  return decodeAs(method, raw, kClientToHostRequest, "client request", false);
}

base::Result<std::any> DecodeBrokerResult(std::string_view method, std::string_view raw) {
  return decodeAs(method, raw, kHostToClientRequest, "Broker request", false);
}

base::Result<std::any> DecodeBrokerNotificationParams(std::string_view method,
                                                      std::string_view raw) {
  return decodeAs(method, raw, kClientToHostNotification, "Broker notification", true);
}

base::Result<std::any> DecodeNotificationParams(std::string_view method, std::string_view raw) {
  return decodeAs(method, raw, kHostToClientNotification, "Host notification", true);
}

base::Result<std::any> DecodeBrokerRequestParams(std::string_view method, std::string_view raw) {
  return decodeAs(method, raw, kHostToClientRequest, "Broker request", true);
}

}  // namespace kestovan::remote::protocol
