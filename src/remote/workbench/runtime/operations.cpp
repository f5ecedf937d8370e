// Session operations that rework a session's conversation: rewind to a checkpoint, fork a new
// session from one, summarise from or up to one (a long operation on its own task), the cancel of
// an operation and its end, and the notification that tells subscribers to take a fresh snapshot.
//
// Requests arrive one at a time under requestMu. mu is held only to read and update the session's
// fields and the tables; the controller's calls, the registry writes and the notifications all
// happen after it is released.
#include "remote/workbench/runtime/operations.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/task.h"
#include "control/binding.h"
#include "provider/types.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/registry.h"
#include "remote/workbench/runtime/server.h"
#include "rpcwire/conn.h"
#include "rpcwire/value.h"
#include "session/load.h"

namespace kestovan::remote::workbench::runtime {

namespace errcode = protocol::errcode;

// ---- checkpointTurn

base::Result<int64_t> checkpointTurn(std::string_view id) {
  constexpr std::string_view kPrefix = "checkpoint_";
  if (!id.starts_with(kPrefix)) return base::Fail(base::NewError("invalid checkpoint"));
  // Only the decimal digits the checkpoint views write: no sign, no blanks.
  auto turn = decimalDigits(id.substr(kPrefix.size()));
  if (!turn) return base::Fail(base::NewError("invalid checkpoint"));
  return *turn;
}

// ---- operationTasks

operationTasks::operationTasks() { std::tie(ctx_, cancel_) = base::WithCancel(base::Background()); }

operationTasks::~operationTasks() {
  // The task that dropped the server's last reference runs this destructor; it is not joined
  // and returns as soon as the server is gone.
  cancelAndWait();
}

void operationTasks::go(std::function<void(const base::Context&)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<task> finished;
  std::lock_guard l(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(task{std::jthread([fn = std::move(fn), ctx = ctx_, done] {
                          (void)base::CatchAll([&] {
                            fn(ctx);
                            return base::Error();
                          });
                          done->store(true);
                        }),
                        done});
  // The finished threads are joined as `finished` goes, after the lock: each has set its flag
  // and only returns.
}

void operationTasks::wait() {
  for (;;) {
    std::vector<task> tasks;
    {
      std::lock_guard l(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) {
      if (!t.thread.joinable()) continue;
      // A task that waits for the others does not wait for itself.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

void operationTasks::cancelAndWait() {
  cancel_();
  wait();
}

std::shared_ptr<operationTasks> Server::backgroundTasks() {
  std::lock_guard l(mu);
  if (!opTasks) opTasks = std::make_shared<operationTasks>();
  return opTasks;
}

namespace {

// SESSION_BUSY with the target while a turn or an operation runs. The controller is asked
// after mu was released.
base::Error checkNotBusy(Server& srv, const sessionPtr& s, const protocol::RuntimeTarget& target) {
  SessionControllerPtr ctrl;
  bool busy = false;
  {
    std::lock_guard l(srv.mu);
    busy = !s->currentTurn.empty() || s->currentOp.has_value();
    ctrl = s->ctrl;
  }
  if (busy || (ctrl && ctrl->Running())) return targetError(errcode::kSessionBusy, target);
  return {};
}

// What a failed rewind may have changed, when the controller says (the agent's controller does
// through its adapter); none: nothing changed.
std::optional<std::pair<bool, bool>> rewindChanges(const base::Error& err) {
  const auto* p = base::As<RewindPartialError>(err);
  if (!p || (!p->WorkspaceMayHaveChanged && !p->ConversationMayHaveChanged)) return std::nullopt;
  return std::make_pair(p->WorkspaceMayHaveChanged, p->ConversationMayHaveChanged);
}

}  // namespace

// ---- rewind

base::Result<protocol::SessionRewindResult> Server::rewindSession(
    const protocol::SessionRewindParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  sessionPtr s = *found;
  if (auto err = checkNotBusy(*this, s, p.Target)) return base::Fail(err);
  auto turn = checkpointTurn(p.CheckpointID);
  if (!turn) return base::Fail(targetError(errcode::kCheckpointNotFound, p.Target));
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(mu);
    ctrl = s->ctrl;
  }
  auto* rw = As<Rewinding>(ctrl);
  if (!rw) return base::Fail(protocol::MustRemoteError(errcode::kCapabilityUnavailable));

  RewindScope scope = RewindScope::kBoth;
  if (p.Scope == "code") {
    scope = RewindScope::kCode;
  } else if (p.Scope == "conversation") {
    scope = RewindScope::kConversation;
  }
  // The controller reports the cause to the session itself, as a "warn" notice.
  base::Error err = rw->Rewind(*turn, scope);
  std::optional<std::pair<bool, bool>> partial;
  if (err) {
    partial = rewindChanges(err);
    if (!partial) return base::Fail(targetError(errcode::kCheckpointScopeUnavailable, p.Target));
  }

  {
    std::lock_guard l(mu);
    s->updatedAt = nowMillis();
  }
  if (auto perr = persistSessionRegistry()) {
    logf(partial ? "persist partial rewind" : "persist committed rewind", perr);
  }
  notifyStateChanged(s->id);

  if (partial) {
    return base::Fail(targetError(errcode::kRewindPartial, p.Target,
                                  protocol::RemoteErrorDetails{
                                      .WorkspaceMayHaveChanged = partial->first,
                                      .ConversationMayHaveChanged = partial->second,
                                      .SnapshotRequired = true,
                                  }));
  }
  protocol::SessionRewindResult r;
  r.WorkspaceChanged = scope != RewindScope::kConversation;
  r.ConversationRewritten = scope != RewindScope::kCode;
  r.SnapshotRequired = true;
  return r;
}

// ---- fork

base::Result<protocol::SessionForkResult> Server::forkSession(
    const base::Context& /*ctx*/, const protocol::SessionForkParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  sessionPtr parent = *found;
  if (auto err = checkNotBusy(*this, parent, p.Target)) return base::Fail(err);
  auto turn = checkpointTurn(p.CheckpointID);
  if (!turn) return base::Fail(targetError(errcode::kCheckpointNotFound, p.Target));

  // The parent's profile, as it is now.
  SessionControllerPtr ctrl;
  std::string model, effort, title;
  protocol::CollaborationMode collaboration;
  protocol::TokenMode tokenMode;
  protocol::ToolApprovalMode toolApproval;
  protocol::RuntimeEpoch parentEpoch;
  {
    std::lock_guard l(mu);
    ctrl = parent->ctrl;
    model = parent->model;
    effort = parent->effort;
    title = parent->title;
    collaboration = parent->collaboration;
    tokenMode = parent->tokenMode;
    toolApproval = parent->toolApproval;
    parentEpoch = parent->runtimeEpoch;
  }
  auto* forking = As<Forking>(ctrl);
  if (!forking) return base::Fail(protocol::MustRemoteError(errcode::kCapabilityUnavailable));

  // The controller writes the child transcript; it stays bound to its own.
  auto forked = forking->ForkSession(*turn, p.Name);
  if (!forked) return base::Fail(targetError(errcode::kCheckpointScopeUnavailable, p.Target));
  auto childPath = containedSessionPath(sessionDir(), *forked);
  if (!childPath) {
    logf("fork session path", childPath.error());
    return base::Fail(targetError(errcode::kSessionPersistFailed, p.Target));
  }
  auto leases = std::make_shared<control::SessionLeaseKeeper>();
  if (auto err = leases->Rebind(*childPath)) {
    leases->Release();
    logf("fork session lease", err);
    return base::Fail(targetError(errcode::kSessionPersistFailed, p.Target));
  }

  // From here on, every way out that does not commit removes the child again.
  bool committed = false;
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } guard{[&] {
    if (committed) return;
    leases->Release();
    if (auto err = control::removeSessionArtifacts(*childPath)) logf("clean failed fork", err);
  }};

  auto loaded = kestovan::session::LoadSession(*childPath);
  if (!loaded) {
    logf("fork session transcript", loaded.error());
    return base::Fail(targetError(errcode::kSessionPersistFailed, p.Target));
  }
  provider::SharedMessages snapshot = *loaded ? (*loaded)->Snapshot() : provider::SharedMessages();
  std::vector<provider::Message> messages(snapshot.begin(), snapshot.end());

  auto child = std::make_shared<session>();
  child->id = protocol::SessionID("session_" + randomHex(12));
  child->sink = std::make_shared<sessionSink>(weak_from_this(), child->id);
  std::optional<std::string> childEffort;
  if (!effort.empty()) childEffort = effort;
  // The child's controller keeps the server's context for what it starts, not the request's.
  auto built =
      buildController(backgroundTasks()->ctx(), model, childEffort, child->sink, tokenMode);
  if (!built || !*built) {
    if (built && *built) (*built)->Close();
    logf("fork session controller",
         built ? base::NewError("controller builder returned nil") : built.error());
    return base::Fail(targetError(errcode::kRuntimeStartFailed, p.Target));
  }
  SessionControllerPtr childCtrl = *built;
  childCtrl->AdoptHistory(std::move(messages), *childPath);
  applyControllerProfile(childCtrl, collaboration, toolApproval);

  child->ctrl = childCtrl;
  child->leases = leases;
  child->model = childCtrl->ModelRef();
  child->effort = effort;
  child->collaboration = collaboration;
  child->tokenMode = tokenMode;
  child->toolApproval = toolApproval;
  child->topicID = protocol::TopicID("topic_" + randomHex(10));
  std::string name(base::TrimSpace(p.Name));
  child->title = name.empty() ? title + " (fork)" : name;
  child->runtimeEpoch = newRuntimeEpoch();
  child->createdAt = child->updatedAt = nowMillis();

  bool parentLive = false;
  {
    std::lock_guard l(mu);
    auto it = sessions.find(parent->id);
    parentLive = it != sessions.end() && it->second == parent;
    if (parentLive) sessions[child->id] = child;
  }
  if (!parentLive) {
    closeRuntimeSession(child);
    return base::Fail(protocol::MustRemoteError(errcode::kSessionNotFound));
  }
  if (auto err = persistSessionRegistry()) {
    {
      std::lock_guard l(mu);
      auto it = sessions.find(child->id);
      if (it != sessions.end() && it->second == child) sessions.erase(it);
    }
    closeRuntimeSession(child);
    logf("persist forked session", err);
    return base::Fail(targetError(errcode::kSessionPersistFailed, p.Target));
  }
  committed = true;

  protocol::SessionForkResult r;
  r.SourceTarget = p.Target;
  r.SourceRuntimeEpoch = parentEpoch;
  r.ChildTarget = protocol::RuntimeTarget{protocol::WorkspaceID(workspaceID), child->id};
  r.ChildRuntimeEpoch = child->runtimeEpoch;
  return r;
}

// ---- summarize

base::Result<protocol::OperationStartedResult> Server::summarizeSession(
    const protocol::SessionSummarizeParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  sessionPtr s = *found;
  auto turn = checkpointTurn(p.CheckpointID);
  if (!turn) return base::Fail(targetError(errcode::kCheckpointNotFound, p.Target));
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(mu);
    ctrl = s->ctrl;
  }
  auto* summ = As<Summarizing>(ctrl);
  if (!summ) return base::Fail(protocol::MustRemoteError(errcode::kCapabilityUnavailable));

  protocol::OperationID op("operation_" + randomHex(10));
  auto tasks = backgroundTasks();
  // The operation outlives the request: its context ends with the server, not with the request.
  auto [opCtx, cancel] = base::WithCancel(tasks->ctx());
  // Turns start only through requests, which run one at a time, so asking before taking mu
  // sees the same as asking under it.
  const bool running = ctrl->Running();
  {
    std::lock_guard l(mu);
    if (running || s->currentOp || !s->currentTurn.empty()) {
      cancel();
      return base::Fail(targetError(errcode::kSessionBusy, p.Target));
    }
    s->currentOp = protocol::OperationState{
        .OperationID = op, .Kind = protocol::OperationKind("summarize"), .CancelRequested = false};
    s->operationStop = cancel;
  }

  const bool from = p.Direction == "from";
  tasks->go([weak = weak_from_this(), ctrl, opCtx = opCtx, from, turn = *turn, id = s->id,
             op](const base::Context&) {
    auto* summ = As<Summarizing>(ctrl);
    // The controller reports a failed summary to the session itself, as a "warn" notice.
    (void)(from ? summ->SummarizeFrom(opCtx, turn) : summ->SummarizeUpTo(opCtx, turn));
    if (auto srv = weak.lock()) srv->finishOperation(id, op);
  });

  protocol::OperationStartedResult r;
  r.OperationID = op;
  r.Disposition = "started";
  return r;
}

// ---- cancel

base::Result<protocol::OperationCancelResult> Server::cancelOperation(
    const protocol::OperationCancelParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  sessionPtr s = *found;
  bool already = false;
  std::function<void()> stop;
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(mu);
    if (!s->currentOp) return base::Fail(targetError(errcode::kOperationNotActive, p.Target));
    if (s->currentOp->OperationID != p.ExpectedOperationID) {
      // An expected ID outside the diagnostic rules drops the pair (MustRemoteError).
      return base::Fail(targetError(errcode::kOperationMismatch, p.Target,
                                    protocol::RemoteErrorDetails{
                                        .Expected = p.ExpectedOperationID,
                                        .Actual = s->currentOp->OperationID,
                                    }));
    }
    already = s->currentOp->CancelRequested;
    s->currentOp->CancelRequested = true;
    stop = s->operationStop;
    ctrl = s->ctrl;
  }
  // Every cancel request stops again: a repeat is harmless and may reach a stop that was missed.
  if (stop) {
    stop();
  } else if (ctrl) {
    ctrl->Cancel();
  }
  protocol::OperationCancelResult r;
  r.Status = protocol::CancelStatus(already ? "already_requested" : "cancel_requested");
  r.OperationID = p.ExpectedOperationID;
  return r;
}

// ---- the end of an operation

void Server::finishOperation(const protocol::SessionID& id, const protocol::OperationID& op) {
  std::function<void()> stop;
  {
    std::lock_guard l(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    session& s = *it->second;
    if (!s.currentOp || s.currentOp->OperationID != op) return;
    stop = std::exchange(s.operationStop, nullptr);
    s.currentOp.reset();
    s.updatedAt = nowMillis();
  }
  if (stop) stop();
  persistRegistryInBackground("persist completed operation");
  notifyStateChanged(id);
}

void Server::persistRegistryInBackground(std::string_view label) {
  // Not waited for: the write queues behind the request in progress. One queued write covers
  // every change made before it starts, so while one waits no other is queued (a burst of
  // finished turns leaves no crowd of writers waiting for the request lock).
  {
    std::lock_guard l(mu);
    if (registryWriteQueued) return;
    registryWriteQueued = true;
  }
  backgroundTasks()->go(
      [weak = weak_from_this(), label = std::string(label)](const base::Context&) {
        auto srv = weak.lock();
        if (!srv) return;
        srv->requestMu.acquire();
        bool closed = false;
        {
          std::lock_guard l(srv->mu);
          srv->registryWriteQueued = false;  // a change from here on queues a write of its own
          closed = srv->shutdownState != Server::shutdownStage::serving;
        }
        // Once the shutdown has begun, its registry write (made while every session was still
        // live) is the last: this one is skipped, not failed.
        base::Error err = closed ? base::Error() : srv->persistSessionRegistry();
        srv->requestMu.release();
        if (err) srv->logf(label, err);
      });
}

// ---- resync notification

void Server::notifyStateChanged(const protocol::SessionID& id) {
  struct outgoing {
    std::shared_ptr<rpcwire::Conn> conn;
    protocol::SessionResyncRequired rec;
  };
  std::vector<outgoing> sends;
  {
    std::lock_guard l(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    const session& s = *it->second;
    for (const auto& [sid, sub] : subs) {
      if (sub->sessionID != id || !sub->active) continue;
      protocol::SessionResyncRequired rec;
      rec.SubscriptionID = sub->id;
      rec.HostEpoch = protocol::HostEpoch(hostEpoch);
      rec.Target = protocol::RuntimeTarget{protocol::WorkspaceID(workspaceID), id};
      rec.RuntimeEpoch = s.runtimeEpoch;
      rec.LastSeq = sub->seq;
      rec.Reason = protocol::ResyncReason("state_changed");
      sends.push_back({sub->conn, std::move(rec)});
    }
  }
  for (auto& out : sends) {
    if (!out.conn) continue;
    auto text = protocol::Encode(out.rec);
    if (!text) {
      logf("encode session resync", text.error());
      continue;
    }
    // A failed write ends the connection on its own.
    (void)out.conn->Notify("session/resync_required", rpcwire::Value::Raw(std::move(*text)));
  }
}

}  // namespace kestovan::remote::workbench::runtime
