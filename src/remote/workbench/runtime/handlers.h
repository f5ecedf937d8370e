// The handler table of one runtime connection and the session operations it routes to.
//
// Every client request of Remote V1 has a handler: the runtime's own operations (the handshake,
// the capability query, the git and change views, history, goals and session operations of this
// package) and the session operations of `Operations`, whose every default answers
// CAPABILITY_UNAVAILABLE until an implementation overrides it; the other requests answer
// CAPABILITY_UNAVAILABLE without looking at their params.
//
// Wrapping, by the registry's class of the method:
//   "connection"                     waits at the gate (not "remote/initialize"), not serialised
//   "host_query", "session_query"    waits at the gate, under requestMu
//   the three mutation classes       waits at the gate, under requestMu, through the ledger
// A serialised answer with an after-write step keeps requestMu until that step ran (or was
// dropped unrun).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/router.h"

namespace kestovan::remote::workbench::runtime {

class Server;

// The session operations the handler table calls (each gets the whole params record; the
// connection's generation and the request's context where the operation needs them). Every
// default answers CAPABILITY_UNAVAILABLE. Called under requestMu except `unsubscribe` and
// `sessionContent` (connection class); never with mu held.
class Operations {
 public:
  virtual ~Operations() = default;

  virtual base::Result<protocol::WorkspaceListResult> workspaceList(
      Server& s, const protocol::WorkspaceListParams& p);
  virtual base::Result<protocol::WorkspaceCatalogResult> workspaceCatalog(
      Server& s, const base::Context& ctx, const protocol::WorkspaceCatalogParams& p);
  virtual base::Result<protocol::SessionCatalogResult> sessionCatalog(
      Server& s, const base::Context& ctx, const protocol::SessionCatalogParams& p);
  virtual base::Result<protocol::SessionListResult> list(Server& s, const base::Context& ctx,
                                                         const protocol::SessionListParams& p);
  virtual base::Result<protocol::SessionCreateResult> create(
      Server& s, const base::Context& ctx, const protocol::SessionCreateParams& p);
  virtual base::Result<protocol::SessionCloseResult> closeSession(
      Server& s, const protocol::SessionCloseParams& p);
  // Answers through RespondThen (the subscription becomes active in the after-write step).
  virtual base::Result<protocol::HandlerResponse> subscribe(
      Server& s, uint64_t gen, const protocol::SessionSubscribeParams& p);
  virtual base::Result<protocol::SessionUnsubscribeResult> unsubscribe(
      Server& s, uint64_t gen, const protocol::SessionUnsubscribeParams& p);
  virtual base::Result<protocol::HistoryPage> history(Server& s,
                                                      const protocol::SessionHistoryParams& p);
  virtual base::Result<protocol::SessionContentResult> sessionContent(
      Server& s, const protocol::SessionContentParams& p);
  virtual base::Result<protocol::SessionSubmitResult> submit(
      Server& s, const protocol::SessionSubmitParams& p);
  virtual base::Result<protocol::TurnSteerResult> steer(Server& s,
                                                        const protocol::TurnSteerParams& p);
  virtual base::Result<protocol::TurnCancelResult> cancel(Server& s,
                                                          const protocol::TurnCancelParams& p);
  virtual base::Result<protocol::PromptResolvedResult> approve(
      Server& s, const protocol::PromptApproveParams& p);
  virtual base::Result<protocol::PromptResolvedResult> answer(
      Server& s, const protocol::PromptAnswerParams& p);
  virtual base::Result<protocol::OperationStartedResult> shellRun(
      Server& s, const protocol::ShellRunParams& p);
  virtual base::Result<protocol::SessionNewResult> newSession(Server& s,
                                                              const protocol::SessionNewParams& p);
  virtual base::Result<protocol::SessionClearResult> clearSession(
      Server& s, const protocol::SessionClearParams& p);
  virtual base::Result<protocol::OperationStartedResult> compact(
      Server& s, const base::Context& ctx, const protocol::SessionCompactParams& p);
  virtual base::Result<protocol::SessionProfileSetResult> setProfile(
      Server& s, const base::Context& ctx, const protocol::SessionProfileSetParams& p);
  virtual base::Result<protocol::SessionContextResult> sessionContext(
      Server& s, const protocol::SessionContextParams& p);
  virtual base::Result<protocol::SessionBalanceResult> sessionBalance(
      Server& s, const base::Context& ctx, const protocol::SessionBalanceParams& p);
  virtual base::Result<protocol::JobListResult> jobList(Server& s,
                                                        const protocol::JobListParams& p);
  virtual base::Result<protocol::JobCancelResult> jobCancel(Server& s,
                                                            const protocol::JobCancelParams& p);
  virtual base::Result<protocol::FileListResult> fileList(Server& s,
                                                          const protocol::FileListParams& p);
  virtual base::Result<protocol::FileSearchResult> fileSearch(Server& s,
                                                              const protocol::FileSearchParams& p);
  virtual base::Result<protocol::FilePreviewResult> filePreview(
      Server& s, const protocol::FilePreviewParams& p);
};

// The Remote V1 error every unserved request answers.
base::Error capabilityUnavailable();
// The Remote V1 error of code that names the request's target (d's other details kept).
base::Error targetError(std::string_view code, const protocol::RuntimeTarget& target,
                        protocol::RemoteErrorDetails d = {});

// The kind of a file preview: by the path's extension for images and PDF documents, else by the
// content (a zero byte anywhere in it makes it binary).
protocol::FileKind previewKind(std::string_view path, std::string_view content);

// A fresh runtime epoch: "runtime_" and 24 random lower-case hex digits.
protocol::RuntimeEpoch newRuntimeEpoch();

// Wraps one handler of a serialised class (not "connection") in requestMu and, for the mutation
// classes, the mutation ledger; s must outlive the handler.
protocol::Handler serializeHandlers(Server* s, const protocol::MethodSpec& spec, std::string method,
                                    protocol::Handler next);

// Whether a registry class goes through the mutation ledger.
bool mutationClass(std::string_view cls);

}  // namespace kestovan::remote::workbench::runtime
