// The handler table of one runtime connection: one handler per client request of the registry,
// the gate every request but "remote/initialize" waits at, and the server-wide serialisation of
// queries and mutations with the mutation ledger in front of the mutations.
#include "remote/workbench/runtime/handlers.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/router.h"
#include "remote/workbench/runtime/ledger.h"
#include "remote/workbench/runtime/server.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::runtime {

protocol::RuntimeEpoch newRuntimeEpoch() {
  return protocol::RuntimeEpoch("runtime_" + randomHex(12));
}

base::Error capabilityUnavailable() {
  return protocol::MustRemoteError(protocol::errcode::kCapabilityUnavailable);
}

base::Error targetError(std::string_view code, const protocol::RuntimeTarget& target,
                        protocol::RemoteErrorDetails d) {
  d.Target = target;
  return protocol::MustRemoteError(code, d);
}

bool mutationClass(std::string_view cls) {
  return cls == "host_mutation" || cls == "session_mutation" || cls == "session_record_mutation";
}

// ---- Operations: every default is unavailable

#define KESTOVAN_UNAVAILABLE(R, Name, ...) \
  base::Result<R> Operations::Name(__VA_ARGS__) { return base::Fail(capabilityUnavailable()); }

KESTOVAN_UNAVAILABLE(protocol::WorkspaceListResult, workspaceList, Server&,
                     const protocol::WorkspaceListParams&)
KESTOVAN_UNAVAILABLE(protocol::WorkspaceCatalogResult, workspaceCatalog, Server&,
                     const base::Context&, const protocol::WorkspaceCatalogParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionCatalogResult, sessionCatalog, Server&, const base::Context&,
                     const protocol::SessionCatalogParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionListResult, list, Server&, const base::Context&,
                     const protocol::SessionListParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionCreateResult, create, Server&, const base::Context&,
                     const protocol::SessionCreateParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionCloseResult, closeSession, Server&,
                     const protocol::SessionCloseParams&)
KESTOVAN_UNAVAILABLE(protocol::HandlerResponse, subscribe, Server&, uint64_t,
                     const protocol::SessionSubscribeParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionUnsubscribeResult, unsubscribe, Server&, uint64_t,
                     const protocol::SessionUnsubscribeParams&)
KESTOVAN_UNAVAILABLE(protocol::HistoryPage, history, Server&, const protocol::SessionHistoryParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionContentResult, sessionContent, Server&,
                     const protocol::SessionContentParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionSubmitResult, submit, Server&,
                     const protocol::SessionSubmitParams&)
KESTOVAN_UNAVAILABLE(protocol::TurnSteerResult, steer, Server&, const protocol::TurnSteerParams&)
KESTOVAN_UNAVAILABLE(protocol::TurnCancelResult, cancel, Server&, const protocol::TurnCancelParams&)
KESTOVAN_UNAVAILABLE(protocol::PromptResolvedResult, approve, Server&,
                     const protocol::PromptApproveParams&)
KESTOVAN_UNAVAILABLE(protocol::PromptResolvedResult, answer, Server&,
                     const protocol::PromptAnswerParams&)
KESTOVAN_UNAVAILABLE(protocol::OperationStartedResult, shellRun, Server&,
                     const protocol::ShellRunParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionNewResult, newSession, Server&,
                     const protocol::SessionNewParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionClearResult, clearSession, Server&,
                     const protocol::SessionClearParams&)
KESTOVAN_UNAVAILABLE(protocol::OperationStartedResult, compact, Server&, const base::Context&,
                     const protocol::SessionCompactParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionProfileSetResult, setProfile, Server&, const base::Context&,
                     const protocol::SessionProfileSetParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionContextResult, sessionContext, Server&,
                     const protocol::SessionContextParams&)
KESTOVAN_UNAVAILABLE(protocol::SessionBalanceResult, sessionBalance, Server&, const base::Context&,
                     const protocol::SessionBalanceParams&)
KESTOVAN_UNAVAILABLE(protocol::JobListResult, jobList, Server&, const protocol::JobListParams&)
KESTOVAN_UNAVAILABLE(protocol::JobCancelResult, jobCancel, Server&,
                     const protocol::JobCancelParams&)
KESTOVAN_UNAVAILABLE(protocol::FileListResult, fileList, Server&, const protocol::FileListParams&)
KESTOVAN_UNAVAILABLE(protocol::FileSearchResult, fileSearch, Server&,
                     const protocol::FileSearchParams&)
KESTOVAN_UNAVAILABLE(protocol::FilePreviewResult, filePreview, Server&,
                     const protocol::FilePreviewParams&)

#undef KESTOVAN_UNAVAILABLE

namespace {

// A handler of params record P: fn(ctx, record) gives a base::Result of any result type.
template <class P, class F>
protocol::Handler typed(F fn) {
  return [fn = std::move(fn)](const base::Context& ctx,
                              const std::any& params) -> base::Result<std::any> {
    const P* p = std::any_cast<P>(&params);
    if (p == nullptr) return base::Fail(base::NewError("remote runtime: params of another method"));
    auto res = fn(ctx, *p);
    if (!res) return base::Fail(res.error());
    return std::any(std::move(*res));
  };
}

protocol::Handler gated(std::shared_ptr<connectionGate> gate, protocol::Handler next) {
  return [gate = std::move(gate), next = std::move(next)](
             const base::Context& ctx, const std::any& params) -> base::Result<std::any> {
    if (base::Error err = gate->wait(ctx)) return base::Fail(err);
    return next(ctx, params);
  };
}

// requestMu handed to an after-write step: released when the step runs, or when the last copy
// of the step goes unrun.
class requestLockHold {
 public:
  explicit requestLockHold(Server* s) : s_(s) {}
  ~requestLockHold() { release(); }
  requestLockHold(const requestLockHold&) = delete;
  requestLockHold& operator=(const requestLockHold&) = delete;
  void release() {
    if (!released_.exchange(true)) s_->requestMu.release();
  }

 private:
  Server* s_;
  std::atomic<bool> released_{false};
};

// The HandlerResponse a result holds (by value or reference), null when it holds none; *null_ref
// is set for a reference that is null.
const protocol::HandlerResponse* heldResponse(const std::any& v, bool* null_ref) {
  *null_ref = false;
  if (const auto* r = std::any_cast<protocol::HandlerResponse>(&v)) return r;
  const protocol::HandlerResponse* p = nullptr;
  if (const auto* r = std::any_cast<protocol::HandlerResponse*>(&v)) {
    p = *r;
  } else if (const auto* c = std::any_cast<const protocol::HandlerResponse*>(&v)) {
    p = *c;
  } else if (const auto* sp = std::any_cast<std::shared_ptr<protocol::HandlerResponse>>(&v)) {
    p = sp->get();
  } else if (const auto* csp =
                 std::any_cast<std::shared_ptr<const protocol::HandlerResponse>>(&v)) {
    p = csp->get();
  } else {
    return nullptr;
  }
  if (p == nullptr) *null_ref = true;
  return p;
}

}  // namespace

protocol::Handler serializeHandlers(Server* s, const protocol::MethodSpec& spec, std::string method,
                                    protocol::Handler next) {
  const bool through_ledger = mutationClass(spec.Class);
  return [s, through_ledger, method = std::move(method), next = std::move(next)](
             const base::Context& ctx, const std::any& params) -> base::Result<std::any> {
    s->requestMu.acquire();
    auto hold = std::make_shared<requestLockHold>(s);
    {
      // Behind the shutdown, the sessions are gone and nothing is saved any more: the client
      // reconnects (STALE_CONNECTION: retryable, "reconnect"), to a fresh runtime.
      std::lock_guard l(s->mu);
      if (s->shutdownState != Server::shutdownStage::serving) {
        return base::Fail(protocol::MustRemoteError(protocol::errcode::kStaleConnection));
      }
    }
    base::Result<std::any> res = base::Fail(base::Error());
    if (through_ledger && s->mutations) {
      res = throughLedger(*s->mutations, method, params, [&] { return next(ctx, params); });
    } else {
      res = next(ctx, params);
    }
    if (!res) return res;  // hold releases requestMu
    bool null_ref = false;
    const protocol::HandlerResponse* held = heldResponse(*res, &null_ref);
    if (null_ref) return base::Fail(base::NewError("remote runtime: nil handler response"));
    if (held == nullptr) return res;
    protocol::HandlerResponse out;
    out.Result = held->Result;
    out.AfterWrite = [inner = held->AfterWrite, hold](const base::Error& err) {
      struct releaseAtEnd {
        requestLockHold* h;
        ~releaseAtEnd() { h->release(); }
      } at_end{hold.get()};
      if (inner) inner(err);
    };
    return std::any(std::move(out));
  };
}

protocol::HandlerSet Server::handlers(uint64_t gen, std::shared_ptr<unixsock::Socket> conn,
                                      std::shared_ptr<connectionGate> gate) {
  Server* s = this;
  static Operations unavailable_ops;
  Operations* ops = operations ? operations.get() : &unavailable_ops;
  std::shared_ptr<Operations> keep = operations;  // the handlers keep the set alive
  auto op = [keep, ops] { return ops; };
  protocol::HandlerSet h;
  namespace p = protocol;
  using Ctx = base::Context;

  // ---- the connection's own
  h["remote/initialize"] =
      typed<p::InitializeParams>([s, gen, conn, gate](const Ctx&, const p::InitializeParams& q) {
        return s->initialize(gen, conn, gate, q);
      });
  h["remote/ping"] = typed<p::PingParams>(
      [s, gen](const Ctx&, const p::PingParams& q) { return s->ping(gen, q.LeaseID); });
  h["remote/detach"] = typed<p::DetachParams>([s, gen, conn](const Ctx&, const p::DetachParams& q) {
    return s->detach(gen, conn, q.LeaseID);
  });
  h["host/capabilities"] =
      typed<p::HostCapabilitiesParams>([s](const Ctx&, const p::HostCapabilitiesParams& q) {
        return s->capabilities(q.ExpectedHostEpoch);
      });

  // ---- workspace and catalogues
  h["workspace/list"] = typed<p::WorkspaceListParams>(
      [s, op](const Ctx&, const p::WorkspaceListParams& q) { return op()->workspaceList(*s, q); });
  h["workspace/changes"] =
      typed<p::WorkspaceChangesParams>([s](const Ctx& ctx, const p::WorkspaceChangesParams& q) {
        return s->workspaceChanges(ctx, q, q.Cursor, q.Limit);
      });
  h["workspace/changeDetail"] = typed<p::WorkspaceChangeDetailParams>(
      [s](const Ctx& ctx, const p::WorkspaceChangeDetailParams& q) {
        return s->workspaceChangeDetail(ctx, q, q.Path);
      });
  h["catalog/workspace"] =
      typed<p::WorkspaceCatalogParams>([s, op](const Ctx& ctx, const p::WorkspaceCatalogParams& q) {
        return op()->workspaceCatalog(*s, ctx, q);
      });
  h["catalog/session"] =
      typed<p::SessionCatalogParams>([s, op](const Ctx& ctx, const p::SessionCatalogParams& q) {
        return op()->sessionCatalog(*s, ctx, q);
      });

  // ---- sessions
  h["session/list"] = typed<p::SessionListParams>(
      [s, op](const Ctx& ctx, const p::SessionListParams& q) { return op()->list(*s, ctx, q); });
  h["session/create"] =
      typed<p::SessionCreateParams>([s, op](const Ctx& ctx, const p::SessionCreateParams& q) {
        return op()->create(*s, ctx, q);
      });
  h["session/close"] = typed<p::SessionCloseParams>(
      [s, op](const Ctx&, const p::SessionCloseParams& q) { return op()->closeSession(*s, q); });
  h["session/subscribe"] = typed<p::SessionSubscribeParams>(
      [s, op, gen](const Ctx&, const p::SessionSubscribeParams& q) {
        return op()->subscribe(*s, gen, q);
      });
  h["session/unsubscribe"] = typed<p::SessionUnsubscribeParams>(
      [s, op, gen](const Ctx&, const p::SessionUnsubscribeParams& q) {
        return op()->unsubscribe(*s, gen, q);
      });
  h["session/history"] = typed<p::SessionHistoryParams>(
      [s, op](const Ctx&, const p::SessionHistoryParams& q) { return op()->history(*s, q); });
  h["session/content"] =
      typed<p::SessionContentParams>([s, op](const Ctx&, const p::SessionContentParams& q) {
        return op()->sessionContent(*s, q);
      });
  h["session/submit"] = typed<p::SessionSubmitParams>(
      [s, op](const Ctx&, const p::SessionSubmitParams& q) { return op()->submit(*s, q); });
  h["turn/steer"] = typed<p::TurnSteerParams>(
      [s, op](const Ctx&, const p::TurnSteerParams& q) { return op()->steer(*s, q); });
  h["turn/cancel"] = typed<p::TurnCancelParams>(
      [s, op](const Ctx&, const p::TurnCancelParams& q) { return op()->cancel(*s, q); });
  h["prompt/approve"] = typed<p::PromptApproveParams>(
      [s, op](const Ctx&, const p::PromptApproveParams& q) { return op()->approve(*s, q); });
  h["prompt/answer"] = typed<p::PromptAnswerParams>(
      [s, op](const Ctx&, const p::PromptAnswerParams& q) { return op()->answer(*s, q); });
  h["shell/run"] = typed<p::ShellRunParams>(
      [s, op](const Ctx&, const p::ShellRunParams& q) { return op()->shellRun(*s, q); });
  h["operation/cancel"] = typed<p::OperationCancelParams>(
      [s](const Ctx&, const p::OperationCancelParams& q) { return s->cancelOperation(q); });
  h["session/new"] = typed<p::SessionNewParams>(
      [s, op](const Ctx&, const p::SessionNewParams& q) { return op()->newSession(*s, q); });
  h["session/clear"] = typed<p::SessionClearParams>(
      [s, op](const Ctx&, const p::SessionClearParams& q) { return op()->clearSession(*s, q); });
  h["session/fork"] = typed<p::SessionForkParams>(
      [s](const Ctx& ctx, const p::SessionForkParams& q) { return s->forkSession(ctx, q); });
  h["session/rewind"] = typed<p::SessionRewindParams>(
      [s](const Ctx&, const p::SessionRewindParams& q) { return s->rewindSession(q); });
  h["session/compact"] =
      typed<p::SessionCompactParams>([s, op](const Ctx& ctx, const p::SessionCompactParams& q) {
        return op()->compact(*s, ctx, q);
      });
  h["session/summarize"] = typed<p::SessionSummarizeParams>(
      [s](const Ctx&, const p::SessionSummarizeParams& q) { return s->summarizeSession(q); });
  h["session/profile/set"] = typed<p::SessionProfileSetParams>(
      [s, op](const Ctx& ctx, const p::SessionProfileSetParams& q) {
        return op()->setProfile(*s, ctx, q);
      });
  h["session/goal/set"] = typed<p::SessionGoalSetParams>(
      [s](const Ctx&, const p::SessionGoalSetParams& q) { return s->setGoal(q); });
  h["session/goal/resume"] = typed<p::SessionGoalResumeParams>(
      [s](const Ctx&, const p::SessionGoalResumeParams& q) { return s->resumeGoal(q); });
  h["session/goal/clear"] = typed<p::SessionGoalClearParams>(
      [s](const Ctx&, const p::SessionGoalClearParams& q) { return s->clearGoal(q); });
  h["session/context"] =
      typed<p::SessionContextParams>([s, op](const Ctx&, const p::SessionContextParams& q) {
        return op()->sessionContext(*s, q);
      });
  h["session/balance"] =
      typed<p::SessionBalanceParams>([s, op](const Ctx& ctx, const p::SessionBalanceParams& q) {
        return op()->sessionBalance(*s, ctx, q);
      });
  h["job/list"] = typed<p::JobListParams>(
      [s, op](const Ctx&, const p::JobListParams& q) { return op()->jobList(*s, q); });
  h["job/cancel"] = typed<p::JobCancelParams>(
      [s, op](const Ctx&, const p::JobCancelParams& q) { return op()->jobCancel(*s, q); });
  h["composer/slashArgs"] =
      typed<p::ComposerSlashArgsParams>([s](const Ctx& ctx, const p::ComposerSlashArgsParams& q) {
        return s->composerSlashArgs(ctx, q, q.Input);
      });

  // ---- files and git
  h["file/list"] = typed<p::FileListParams>(
      [s, op](const Ctx&, const p::FileListParams& q) { return op()->fileList(*s, q); });
  h["file/search"] = typed<p::FileSearchParams>(
      [s, op](const Ctx&, const p::FileSearchParams& q) { return op()->fileSearch(*s, q); });
  h["file/preview"] = typed<p::FilePreviewParams>(
      [s, op](const Ctx&, const p::FilePreviewParams& q) { return op()->filePreview(*s, q); });
  h["git/history"] = typed<p::GitHistoryParams>(
      [s](const Ctx& ctx, const p::GitHistoryParams& q) { return s->gitHistory(ctx, q, q.Path); });
  h["git/commitDetail"] =
      typed<p::GitCommitDetailParams>([s](const Ctx& ctx, const p::GitCommitDetailParams& q) {
        return s->gitCommitDetail(ctx, q, q.Hash, q.Path, q.Cursor, q.Limit);
      });

  // Every other client request: unavailable, params unread. Then the gate and the serialising
  // wrapper, by the method's class.
  for (const protocol::MethodSpec& spec : protocol::Registry()) {
    if (spec.Direction != protocol::kClientToHostRequest) continue;
    auto it = h.find(spec.Name);
    if (it == h.end()) {
      it = h.emplace(spec.Name, [](const Ctx&, const std::any&) -> base::Result<std::any> {
              return base::Fail(capabilityUnavailable());
            }).first;
    }
    if (spec.Name != "remote/initialize") it->second = gated(gate, std::move(it->second));
    if (spec.Class != "connection") {
      it->second = serializeHandlers(s, spec, spec.Name, std::move(it->second));
    }
  }
  return h;
}

}  // namespace kestovan::remote::workbench::runtime
