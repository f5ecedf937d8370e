// The runtime's state: construction, the per-connection gate, the checks every request makes on
// the host epoch, the workspace and the session, the session helpers the operations share, and the
// event sink that keeps a session's live state and fans its events out to the subscribers.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "base/random.h"
#include "base/unicode.h"
#include "eventwire/wire.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/runtime/ledger.h"
#include "remote/workbench/runtime/registry.h"
#include "remote/workbench/runtime/server.h"
#include "rpcwire/value.h"

namespace kestovan::remote::workbench::runtime {

namespace {

// Trims both option strings before use, so a version of "  " becomes "dev". The revision counts
// only when it isn't blank and NewBuildID accepts it; a refused one is dropped without an error,
// and the identity comes from CurrentBuildID with the same version.
protocol::BuildID buildIdentity(const Options& opts) {
  std::string version(base::TrimUnicodeSpace(opts.Version));
  if (version.empty()) version = "dev";
  std::string_view revision = base::TrimUnicodeSpace(opts.SourceRevision);
  if (!revision.empty()) {
    auto [id, err] = protocol::NewBuildID(version, revision);
    if (!err) return id;
  }
  return protocol::CurrentBuildID(version);
}

}  // namespace

// Accepts digits alone: a sign, a space or an empty string gives nullopt, as does a number beyond
// int64. Leading zeros pass, so "007" gives 7.
std::optional<int64_t> decimalDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined. The division rounds down,
    // so n passes exactly when n * 10 plus the digit still fits: with n at 922337203685477580, a 7
    // is accepted and gives INT64_MAX, while an 8 is refused.
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// n counts bytes, not characters: each byte becomes two hex digits, so randomHex(12) yields 24.
// Failure ends the process, so callers have no error to check.
std::string randomHex(size_t n) {
  auto hex = base::RandomHex(n);
  if (!hex) {
    // Identifiers and epochs must be unguessable; without the kernel's source there is no safe
    // way to go on.
    std::fprintf(stderr, "remote workbench: secure random source failed: %s\n",
                 hex.error().Message().c_str());
    std::abort();
  }
  return std::move(*hex);
}

// ---- connectionGate

void connectionGate::resolve(bool committed) {
  // The first call fixes the answer and later ones do nothing, whatever they pass. The value is
  // stored before ready_ is raised, so a waiter that wakes up reads the decision and not the
  // initial value.
  std::call_once(once_, [&] {
    committed_.store(committed);
    ready_->Raise();
  });
}

// Blocks until resolve has run or the context ends. The context's own error comes back when it
// ends first, no error when the gate was committed, and kStaleConnection when it was rejected.
base::Error connectionGate::wait(const base::Context& ctx) const {
  if (!ready_->Wait(ctx)) return ctx.Err();
  if (committed_.load()) return {};
  return protocol::MustRemoteError(protocol::errcode::kStaleConnection);
}

// ---- Server

Server::Server(Options o) : opts(std::move(o)) {
  // Drawn anew for each Server, so a request that still carries another instance's epoch fails in
  // checkHost.
  hostEpoch = "host_" + randomHex(12);
  // Derived from the trimmed path alone, so two servers on the same workspace share this ID
  // although their host epochs differ. Eight bytes of digest give 16 hex digits.
  workspaceID = "workspace_" + base::Sha256Hex(base::TrimUnicodeSpace(opts.Workspace), 8);
  buildID = buildIdentity(opts);
  broker = std::make_shared<broker::Host>(broker::HostOptions{.Clock = opts.Clock});
  mutations = std::make_unique<mutationLedger>(&clock());
}

Server::~Server() = default;

// The server has to live under a shared_ptr, since sessionSink holds it weakly and locks that
// pointer for each event.
std::shared_ptr<Server> Server::New(Options opts) {
  return std::shared_ptr<Server>(new Server(std::move(opts)));
}

int64_t Server::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now().time_since_epoch())
      .count();
}

void Server::logf(std::string_view label, const base::Error& err) const {
  if (!opts.Logger) return;
  std::string line = "Remote Workbench ";
  line += label;
  line += ": ";
  line += err.Message();
  opts.Logger(line);
}

// An exact comparison with no exemption for an empty value, unlike the runtime epoch in
// sessionForQuery: a client that sends no host epoch is refused as stale.
base::Error Server::checkHost(std::string_view expected) const {
  if (expected == hostEpoch) return {};
  return protocol::MustRemoteError(
      protocol::errcode::kStaleHostEpoch,
      protocol::RemoteErrorDetails{.Expected = std::string(expected), .Actual = hostEpoch});
}

// The host goes first, so a client of another server instance hears that its epoch is stale before
// anything is said about the workspace.
base::Error Server::checkHostWorkspace(std::string_view expected_host,
                                       std::string_view workspace) const {
  if (auto err = checkHost(expected_host)) return err;
  if (workspace != workspaceID)
    return protocol::MustRemoteError(protocol::errcode::kWorkspaceNotFound);
  return {};
}

// Takes mu itself, so call it without holding the lock. The returned pointer keeps the session
// alive even if it is erased from sessions afterwards, but its mutable fields still have to be
// read under mu.
base::Result<sessionPtr> Server::sessionForQuery(std::string_view expected_host,
                                                 const protocol::RuntimeTarget& target,
                                                 std::string_view expected_epoch) {
  if (auto err = checkHostWorkspace(expected_host, target.WorkspaceID)) return base::Fail(err);
  sessionPtr s;
  std::string actual;
  {
    std::lock_guard l(mu);
    auto it = sessions.find(target.SessionID);
    if (it == sessions.end())
      return base::Fail(protocol::MustRemoteError(protocol::errcode::kSessionNotFound));
    s = it->second;
    // Copied under the lock so that the comparison and the building of the error can run after mu
    // is released.
    actual = s->runtimeEpoch;
  }
  // An empty expected epoch means the caller doesn't care which runtime it reaches, so the check
  // is skipped.
  if (!expected_epoch.empty() && expected_epoch != actual) {
    return base::Fail(protocol::MustRemoteError(
        protocol::errcode::kStaleRuntimeEpoch,
        protocol::RemoteErrorDetails{
            .Target = protocol::RuntimeTarget{protocol::WorkspaceID(workspaceID), target.SessionID},
            .Expected = std::string(expected_epoch),
            .Actual = actual}));
  }
  return s;
}

// The controller closes first, so the lease on the session's path is still held while it shuts
// down. A null session, controller or keeper is tolerated. The session isn't removed from the
// server's map here.
void Server::closeRuntimeSession(const sessionPtr& s) {
  if (!s) return;
  if (s->ctrl) s->ctrl->Close();
  if (s->leases) s->leases->Release();
}

// The caller holds mu. A session without a controller counts as idle even if currentTurn is set,
// and a single background job counts as work even when no turn is running.
bool Server::sessionHasActiveWorkLocked(const sessionPtr& s) {
  if (!s || !s->ctrl) return false;
  if (!s->currentTurn.empty() || s->currentOp) return true;
  auto st = s->ctrl->RuntimeStatus();
  return st.Running || st.PendingPrompt || st.BackgroundJobs > 0;
}

// A subject made only of whitespace is treated as missing, so " \t" is replaced by the tool's
// name; any other subject is passed on untrimmed. An empty reason stays unset instead of becoming
// an empty string.
protocol::PendingPrompt Server::approvalPendingPrompt(const event::Approval& a) {
  protocol::ApprovalPrompt p;
  p.PromptID = a.ID;
  p.Tool = a.Tool;
  // The record needs a subject; some approvals have none (leaving plan mode, a memory write), and
  // their tool's name says what is asked.
  p.Subject = base::TrimUnicodeSpace(a.Subject).empty() ? a.Tool : a.Subject;
  if (!a.Reason.empty()) p.Reason = a.Reason;
  p.Fresh = a.Fresh;
  p.AllowedDecisions = {
      protocol::PromptDecision("allow_once"), protocol::PromptDecision("allow_session"),
      protocol::PromptDecision("allow_persistent"), protocol::PromptDecision("deny")};
  protocol::PendingPrompt out;
  out.Kind = protocol::PromptKind("approval");
  out.Approval = std::move(p);
  return out;
}

protocol::PendingPrompt Server::askPendingPrompt(const protocol::PromptID& id,
                                                 std::vector<protocol::AskQuestion> questions) {
  protocol::PendingPrompt out;
  out.Kind = protocol::PromptKind("ask");
  out.Ask = protocol::AskPrompt{.PromptID = id, .Questions = std::move(questions)};
  return out;
}

// Keeps the order of questions and options. Empty prompts and descriptions are left unset, while
// the header is copied even when empty.
std::vector<protocol::AskQuestion> Server::askQuestions(const event::Ask& ask) {
  std::vector<protocol::AskQuestion> out;
  out.reserve(ask.Questions.size());
  for (const auto& q : ask.Questions) {
    protocol::AskQuestion w;
    w.QuestionID = q.ID;
    w.Header = q.Header;
    if (!q.Prompt.empty()) w.Prompt = q.Prompt;
    for (const auto& o : q.Options) {
      protocol::AskOption& wo = w.Options.emplace_back();
      wo.Label = o.Label;
      if (!o.Description.empty()) wo.Description = o.Description;
    }
    w.Multi = q.Multi;
    out.push_back(std::move(w));
  }
  return out;
}

// ---- session

base::Error session::rebindSessionLease(std::string_view path) {
  // The keeper is created on first use and reused afterwards, so moving to another path goes
  // through the object that holds the current lease.
  if (!leases) leases = std::make_shared<control::SessionLeaseKeeper>();
  return leases->Rebind(path);
}

// ---- sessionSink

void sessionSink::Emit(event::Event e) {
  // The sink holds the server weakly, so it doesn't prolong its life; events that arrive after the
  // server is gone are dropped.
  auto server = server_.lock();
  if (!server) return;
  // Encoded once and outside the lock; the same text goes into liveEvents and to each subscriber.
  std::string wire = base::CompactJson(eventwire::ToJson(eventwire::ToWire(e)));

  struct outgoing {
    std::shared_ptr<rpcwire::Conn> conn;
    protocol::SessionEvent ev;
  };
  std::vector<outgoing> sends;
  std::function<void()> stop;
  bool turn_done = false;
  {
    std::lock_guard l(server->mu);
    auto it = server->sessions.find(id_);
    if (it == server->sessions.end()) return;
    session& s = *it->second;
    // Copied before TurnDone clears currentTurn, so the event that ends a turn still carries that
    // turn's ID.
    protocol::TurnID turn = s.currentTurn;

    // The buffer is emptied before this event is added, so a turn's start is its first entry.
    if (e.Kind == event::Kind::TurnStarted) {
      s.liveEvents.clear();
      ++s.turnStarts;
    }
    s.liveEvents.push_back(wire);
    while (s.liveEvents.size() > kMaxLiveEvents) s.liveEvents.pop_front();

    // The session keeps one open prompt: a later request replaces the earlier one, and the end of
    // the turn removes it.
    if (e.Kind == event::Kind::ApprovalRequest) {
      s.pendingPrompt = Server::approvalPendingPrompt(e.Approval);
    } else if (e.Kind == event::Kind::AskRequest) {
      s.pendingPrompt =
          Server::askPendingPrompt(protocol::PromptID(e.Ask.ID), Server::askQuestions(e.Ask));
    } else if (e.Kind == event::Kind::TurnDone) {
      turn_done = true;
      s.currentTurn.clear();
      s.pendingPrompt.reset();
      if (s.currentOp) {
        s.currentOp.reset();
        // Called once mu is released: a stop function may take it.
        stop = std::exchange(s.operationStop, nullptr);
      }
      s.updatedAt = server->nowMillis();
      // Cancellation is tested before the error, so a cancelled turn that also carries an error is
      // recorded as cancelled, with no error text.
      if (e.Cancelled) {
        s.lastOutcome = protocol::SessionOutcome("cancelled");
        s.lastError.clear();
      } else if (e.Err) {
        s.lastOutcome = protocol::SessionOutcome("failed");
        s.lastError = e.Err.Message();
      } else {
        s.lastOutcome = protocol::SessionOutcome("completed");
        s.lastError.clear();
      }
      // Also drops the turn-done event added above; subscribers still get it through the loop
      // below.
      s.liveEvents.clear();
    }

    for (auto& [sid, sub] : server->subs) {
      if (sub->sessionID != id_) continue;
      // Raised under mu for active and inactive subscriptions alike, so numbers stay gapless and
      // unique within a subscription even when several threads emit.
      ++sub->seq;
      protocol::SessionEvent ev;
      ev.SubscriptionID = sub->id;
      ev.HostEpoch = server->hostEpoch;
      ev.Target = protocol::RuntimeTarget{protocol::WorkspaceID(server->workspaceID), id_};
      ev.RuntimeEpoch = s.runtimeEpoch;
      ev.Seq = sub->seq;
      ev.TurnID = turn;
      ev.Event = protocol::RawJSON{wire};
      // Active subscribers are served after the lock is released, through a shared pointer that
      // keeps the connection alive; for the others the event waits in pending.
      if (sub->active) {
        sends.push_back({sub->conn, std::move(ev)});
      } else {
        sub->pending.push_back(std::move(ev));
      }
    }
  }
  // From here on mu is free, so neither the stop function nor a slow connection holds up other
  // users of the server's state.
  if (stop) stop();
  if (turn_done) server->persistRegistryInBackground("persist completed turn");

  for (const auto& out : sends) server->sendSessionEvent(out.conn, out.ev);
}

}  // namespace kestovan::remote::workbench::runtime
