// The requests that drive a session's conversation: submit a prompt, steer or cancel the running
// turn, resolve the controller's approvals and questions, run a shell command and compact the
// conversation. Each forwards to the session's controller and records on the session which turn
// or operation is under way; the sink clears those marks when the controller reports the end of a
// turn.
//
// Requests arrive one at a time under requestMu, while the controller's own tasks change the same
// fields through the sink: every read-check-write of an activity field happens within one hold of
// mu. Only the controller's status read (Running) is asked with mu held; every other call to the
// controller comes after mu was released.
//
// Some inputs start no turn (a memory note, a settings-only command, a turn the controller
// refuses), and then no end-of-turn event will ever clear the mark. So once Submit or RunShell has
// returned, a controller that is not running and has reported no turn start since the mark was
// set started nothing: the mark goes again, and a submission answers "completed".
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/types.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/operations.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

namespace {

namespace errcode = protocol::errcode;

// The session of a request and its controller; a session without a controller is not live.
struct liveSession {
  sessionPtr s;
  SessionControllerPtr ctrl;
};

base::Result<liveSession> lookupLive(Server& srv, const protocol::SessionMutation& m) {
  auto found = srv.sessionForQuery(m.ExpectedHostEpoch, m.Target, m.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  liveSession out{*found, nullptr};
  {
    std::lock_guard l(srv.mu);
    out.ctrl = out.s->ctrl;
  }
  if (!out.ctrl) return base::Fail(protocol::MustRemoteError(errcode::kSessionNotFound));
  return out;
}

// The current turn when it is the expected one; TURN_NOT_ACTIVE without one, TURN_MISMATCH
// (expected and actual) for another.
base::Result<protocol::TurnID> expectCurrentTurn(Server& srv, const sessionPtr& s,
                                                 const protocol::RuntimeTarget& target,
                                                 const protocol::TurnID& expected) {
  protocol::TurnID current;
  {
    std::lock_guard l(srv.mu);
    current = s->currentTurn;
  }
  if (current.empty()) return base::Fail(targetError(errcode::kTurnNotActive, target));
  if (current != expected) {
    return base::Fail(
        targetError(errcode::kTurnMismatch, target,
                    protocol::RemoteErrorDetails{.Expected = expected, .Actual = current}));
  }
  return current;
}

// Whether the controller started nothing since the mark was set: it is not running and no turn
// start was counted. The caller holds mu (Running is a status read).
bool startedNothingLocked(const session& s, const SessionControllerPtr& ctrl,
                          uint64_t turn_starts_before) {
  return s.turnStarts == turn_starts_before && !ctrl->Running();
}

}  // namespace

// ---- submit

base::Result<protocol::SessionSubmitResult> Server::submit(const protocol::SessionSubmitParams& p) {
  auto live = lookupLive(*this, p);
  if (!live) return base::Fail(live.error());
  auto [s, ctrl] = *live;
  {
    std::lock_guard l(mu);
    if (!s->currentTurn.empty() || s->currentOp || ctrl->Running()) {
      return base::Fail(targetError(errcode::kTurnAlreadyRunning, p.Target));
    }
  }

  protocol::TurnID turn("turn_" + randomHex(10));
  uint64_t startsBefore = 0;
  protocol::RuntimeEpoch epoch;
  {
    std::lock_guard l(mu);
    auto it = sessions.find(s->id);
    if (it == sessions.end() || it->second != s) {
      return base::Fail(protocol::MustRemoteError(errcode::kSessionNotFound));
    }
    s->currentTurn = turn;
    s->updatedAt = nowMillis();
    startsBefore = s->turnStarts;
    epoch = s->runtimeEpoch;
  }

  // The whole submit pipeline: commands are handled before it returns; an ordinary turn goes on
  // on the controller's tasks after the answer.
  ctrl->Submit(p.Input);

  // A turn whose start event is still on its way has made the controller run already.
  bool startedNothing = false;
  {
    std::lock_guard l(mu);
    if (s->currentTurn == turn && startedNothingLocked(*s, ctrl, startsBefore)) {
      s->currentTurn.clear();
      startedNothing = true;
    }
  }

  protocol::SessionSubmitResult r;
  if (startedNothing) {
    r.Kind = protocol::SubmitKind("completed");
    r.Effect = protocol::SubmitEffect("none");
  } else {
    r.Kind = protocol::SubmitKind("turn");
    r.TurnID = turn;
  }
  r.Target = p.Target;
  r.RuntimeEpoch = epoch;
  return r;
}

// ---- steer and cancel

base::Result<protocol::TurnSteerResult> Server::steer(const protocol::TurnSteerParams& p) {
  auto live = lookupLive(*this, p);
  if (!live) return base::Fail(live.error());
  auto [s, ctrl] = *live;
  auto current = expectCurrentTurn(*this, s, p.Target, p.ExpectedTurnID);
  if (!current) return base::Fail(current.error());
  auto* steering = As<Steering>(ctrl);
  if (!steering) return base::Fail(capabilityUnavailable());
  if (!steering->TrySteer(p.Text)) {
    return base::Fail(targetError(errcode::kTurnNotActive, p.Target));
  }
  protocol::TurnSteerResult r;
  r.Accepted = true;
  r.TurnID = *current;
  return r;
}

base::Result<protocol::TurnCancelResult> Server::cancel(const protocol::TurnCancelParams& p) {
  auto live = lookupLive(*this, p);
  if (!live) return base::Fail(live.error());
  auto [s, ctrl] = *live;
  auto current = expectCurrentTurn(*this, s, p.Target, p.ExpectedTurnID);
  if (!current) return base::Fail(current.error());
  // The turn stays current until the controller reports its end.
  ctrl->Cancel();
  protocol::TurnCancelResult r;
  r.Status = protocol::CancelStatus("cancel_requested");
  r.TurnID = *current;
  return r;
}

// ---- approvals and questions

base::Result<protocol::PromptResolvedResult> Server::approve(
    const protocol::PromptApproveParams& p) {
  auto live = lookupLive(*this, p);
  if (!live) return base::Fail(live.error());
  auto [s, ctrl] = *live;
  auto* approving = As<Approving>(ctrl);
  if (!approving) return base::Fail(capabilityUnavailable());
  {
    std::lock_guard l(mu);
    const auto& pending = s->pendingPrompt;
    if (!pending || pending->Kind != "approval" || !pending->Approval ||
        pending->Approval->PromptID != p.PromptID) {
      return base::Fail(targetError(errcode::kPromptNotPending, p.Target));
    }
    // Cleared before the controller is called: a second answer finds nothing pending.
    s->pendingPrompt.reset();
  }
  approving->Approve(p.PromptID, p.Decision != "deny", p.Decision == "allow_session",
                     p.Decision == "allow_persistent");
  protocol::PromptResolvedResult r;
  r.Resolved = true;
  r.PromptID = p.PromptID;
  return r;
}

base::Result<protocol::PromptResolvedResult> Server::answer(const protocol::PromptAnswerParams& p) {
  auto live = lookupLive(*this, p);
  if (!live) return base::Fail(live.error());
  auto [s, ctrl] = *live;
  auto* answering = As<QuestionAnswering>(ctrl);
  if (!answering) return base::Fail(capabilityUnavailable());
  {
    std::lock_guard l(mu);
    const auto& pending = s->pendingPrompt;
    if (!pending || pending->Kind != "ask" || !pending->Ask ||
        pending->Ask->PromptID != p.PromptID) {
      return base::Fail(targetError(errcode::kPromptNotPending, p.Target));
    }
    s->pendingPrompt.reset();
  }
  std::vector<event::AskAnswer> answers;
  answers.reserve(p.Answers.size());
  for (const auto& a : p.Answers) answers.push_back(event::AskAnswer{a.QuestionID, a.Selected});
  answering->AnswerQuestion(p.PromptID, std::move(answers));
  protocol::PromptResolvedResult r;
  r.Resolved = true;
  r.PromptID = p.PromptID;
  return r;
}

// ---- shell

base::Result<protocol::OperationStartedResult> Server::shellRun(const protocol::ShellRunParams& p) {
  auto live = lookupLive(*this, p);
  if (!live) return base::Fail(live.error());
  auto [s, ctrl] = *live;
  // A submitted turn the controller has not started yet does not count.
  bool opSet = false;
  {
    std::lock_guard l(mu);
    opSet = s->currentOp.has_value();
  }
  if (opSet || ctrl->Running()) return base::Fail(targetError(errcode::kSessionBusy, p.Target));
  auto* shell = As<ShellRunning>(ctrl);
  if (!shell) return base::Fail(capabilityUnavailable());

  protocol::OperationID op("operation_" + randomHex(10));
  uint64_t startsBefore = 0;
  {
    std::lock_guard l(mu);
    s->currentOp = protocol::OperationState{
        .OperationID = op, .Kind = protocol::OperationKind("shell"), .CancelRequested = false};
    startsBefore = s->turnStarts;
  }
  // Runs as a turn of the controller's own; its end clears the operation.
  shell->RunShell(p.Command);
  {
    std::lock_guard l(mu);
    if (s->currentOp && s->currentOp->OperationID == op &&
        startedNothingLocked(*s, ctrl, startsBefore)) {
      s->currentOp.reset();
    }
  }

  protocol::OperationStartedResult r;
  r.OperationID = op;
  r.Disposition = "started";
  return r;
}

// ---- compact

base::Result<protocol::OperationStartedResult> Server::compact(
    const base::Context&, const protocol::SessionCompactParams& p) {
  auto live = lookupLive(*this, p);
  if (!live) return base::Fail(live.error());
  auto [s, ctrl] = *live;
  if (!As<Compacting>(ctrl)) return base::Fail(capabilityUnavailable());

  protocol::OperationID op("operation_" + randomHex(10));
  auto tasks = backgroundTasks();
  // The compaction outlives the request and its connection: its context ends with the server
  // or through "operation/cancel", never with the request's.
  auto [opCtx, stop] = base::WithCancel(tasks->ctx());
  {
    std::lock_guard l(mu);
    if (s->currentOp || ctrl->Running()) {
      stop();
      return base::Fail(targetError(errcode::kSessionBusy, p.Target));
    }
    s->currentOp = protocol::OperationState{
        .OperationID = op, .Kind = protocol::OperationKind("compact"), .CancelRequested = false};
    s->operationStop = stop;
  }

  tasks->go([weak = weak_from_this(), ctrl = ctrl, opCtx = opCtx, id = s->id, op,
             instructions = p.Instructions](const base::Context&) {
    // A failed compaction is the controller's to report to the session; the operation ends
    // either way.
    (void)As<Compacting>(ctrl)->Compact(opCtx, instructions);
    if (auto srv = weak.lock()) srv->finishOperation(id, op);
  });

  protocol::OperationStartedResult r;
  r.OperationID = op;
  r.Disposition = "started";
  return r;
}

}  // namespace kestovan::remote::workbench::runtime
