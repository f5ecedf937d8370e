// "session/profile/set": a live session's model, effort, modes and goal changed all or nothing.
//
// A new model, effort or token mode needs a new controller: it is built on the same transcript,
// swapped in and the old one closed last ("rebuilt"). A change of only the collaboration mode, the
// tool-approval mode or the goal is applied to the controller in place ("updated"). A goal change
// runs inside a profile transaction (goals.h) so that a crash half way is rolled back by the next
// runtime; without a goal the registry write alone makes the change durable.
//
// profileMu is held throughout (after requestMu, before mu). mu is held only to read, check and
// change the session record; controllers are built, called and closed and files written without
// it, and the record is read again after each such step. Every undo acts only while the record
// still holds what this request put there.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "provider/types.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/types.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/goals.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/operations.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

namespace {

// The five values of a session's profile, as the record holds them.
struct sessionProfile {
  std::string model;
  std::string effort;
  protocol::CollaborationMode collaboration;
  protocol::TokenMode tokenMode;
  protocol::ToolApprovalMode toolApproval;
};

// The caller holds mu.
sessionProfile recordedProfile(const session& s) {
  return {s.model, s.effort, s.collaboration, s.tokenMode, s.toolApproval};
}

// The caller holds mu.
void storeProfile(session& s, sessionProfile p) {
  s.model = std::move(p.model);
  s.effort = std::move(p.effort);
  s.collaboration = std::move(p.collaboration);
  s.tokenMode = std::move(p.tokenMode);
  s.toolApproval = std::move(p.toolApproval);
}

protocol::ResolvedProfile resolvedOf(const sessionProfile& p) {
  return protocol::ResolvedProfile{p.model, p.effort, p.collaboration, p.tokenMode, p.toolApproval};
}

// The caller holds mu.
bool stillListed(const Server& srv, const sessionPtr& s) {
  auto it = srv.sessions.find(s->id);
  return it != srv.sessions.end() && it->second == s;
}

protocol::SessionProfileSetResult profileAnswer(const sessionProfile& p,
                                                protocol::RuntimeEpoch epoch,
                                                std::string_view disposition) {
  protocol::SessionProfileSetResult r;
  r.ResolvedProfile = resolvedOf(p);
  r.RuntimeEpoch = std::move(epoch);
  r.Disposition = protocol::ProfileSetDisposition(std::string(disposition));
  return r;  // AutoResolvedPromptIDs: always none
}

// One profile change: the request, the session it names and what it asks for.
class profileChange {
 public:
  profileChange(Server& srv, const protocol::SessionProfileSetParams& p, sessionPtr s,
                SessionControllerPtr ctrl, sessionProfile recorded, sessionProfile wanted,
                std::optional<std::string> goal)
      : srv_(srv),
        p_(p),
        s_(std::move(s)),
        ctrl_(std::move(ctrl)),
        recorded_(std::move(recorded)),
        wanted_(std::move(wanted)),
        goal_(std::move(goal)) {}

  base::Result<protocol::SessionProfileSetResult> update();
  base::Result<protocol::SessionProfileSetResult> rebuild();

 private:
  base::Error targeted(std::string_view code) const { return targetError(code, p_.Target); }
  std::string_view goalText() const { return goal_ ? std::string_view(*goal_) : ""; }
  std::string_view createToken() const {
    return tx_ ? std::string_view(tx_->journal.dedoZevuzereCreateToken) : "";
  }
  // Rolls the transaction back; its own failure is logged, never answered.
  void rollback() {
    if (base::Error err = srv_.rollbackProfileGoalTransaction(tx_)) {
      srv_.logf("roll back profile change", err);
    }
  }
  // Update path: the remembered modes back in the record, when it still carries ours.
  void undoModes();
  // Update path: undoModes, the old modes on the controller again.
  void restoreModes();
  // Rebuild path: the remembered record back while it still holds the new controller; whether
  // it was put back.
  bool undoSwap();
  // Rebuild path, after the swap: undo it, roll back, close the controller the record let go.
  base::Error failAfterSwap(std::string_view code);

  Server& srv_;
  const protocol::SessionProfileSetParams& p_;
  sessionPtr s_;
  SessionControllerPtr ctrl_;  // the controller the change started from
  sessionProfile recorded_;
  sessionProfile wanted_;
  std::optional<std::string> goal_;  // trimmed; none: the goal is left alone
  std::shared_ptr<profileGoalTransaction> tx_;

  // Rebuild path: the new controller and what the swap replaced.
  SessionControllerPtr next_;
  sessionProfile before_;
  protocol::RuntimeEpoch beforeEpoch_;
  int64_t beforeUpdatedAt_ = 0;
};

// ---- update in place

void profileChange::undoModes() {
  std::lock_guard l(srv_.mu);
  if (!stillListed(srv_, s_)) return;
  if (s_->collaboration != wanted_.collaboration || s_->toolApproval != wanted_.toolApproval) {
    return;
  }
  s_->collaboration = recorded_.collaboration;
  s_->toolApproval = recorded_.toolApproval;
}

void profileChange::restoreModes() {
  undoModes();
  applyControllerProfile(ctrl_, recorded_.collaboration, recorded_.toolApproval);
}

base::Result<protocol::SessionProfileSetResult> profileChange::update() {
  sessionProfile resolved;
  protocol::RuntimeEpoch epoch;
  {
    std::lock_guard l(srv_.mu);
    if (!stillListed(srv_, s_)) {
      return base::Fail(protocol::MustRemoteError(protocol::errcode::kSessionNotFound));
    }
    ctrl_ = s_->ctrl;
    recorded_.collaboration = s_->collaboration;
    recorded_.toolApproval = s_->toolApproval;
    s_->collaboration = wanted_.collaboration;
    s_->toolApproval = wanted_.toolApproval;
    resolved = recordedProfile(*s_);
    epoch = s_->runtimeEpoch;
  }

  if (goal_) {
    auto tx = srv_.beginProfileGoalTransaction(ctrl_->SessionPath());
    if (!tx) {
      srv_.logf("begin profile change", tx.error());
      undoModes();
      return base::Fail(targeted(protocol::errcode::kSessionPersistFailed));
    }
    tx_ = std::move(*tx);
  }
  if (base::Error err = srv_.persistSessionRegistry()) {
    srv_.logf("persist profile change", err);
    undoModes();
    rollback();
    return base::Fail(targeted(protocol::errcode::kSessionPersistFailed));
  }
  // The controller takes the modes only once the registry holds them.
  applyControllerProfile(ctrl_, wanted_.collaboration, wanted_.toolApproval);

  if (goal_) {
    auto* goals = As<DurableGoalControl>(ctrl_);
    // Checked before anything changed; the controller of a listed record does not change
    // while profileMu is held.
    base::Error err = goals ? goals->SetGoalDurable(goalText(), createToken())
                            : protocol::MustRemoteError(protocol::errcode::kCapabilityUnavailable);
    if (err) {
      srv_.logf("set profile goal", err);
      restoreModes();
      rollback();
      return base::Fail(targeted(protocol::errcode::kSessionPersistFailed));
    }
    if (base::Error err = srv_.commitProfileGoalTransaction(tx_)) {
      srv_.logf("commit profile change", err);
      rollback();
      // The goal state file has its old bytes again; the controller reads it back by resuming
      // its conversation afresh.
      std::vector<provider::Message> history = ctrl_->History();
      ctrl_->AdoptHistory(std::move(history), ctrl_->SessionPath());
      restoreModes();
      return base::Fail(targeted(protocol::errcode::kSessionPersistFailed));
    }
    if (base::Error err = finishProfileGoalTransaction(tx_)) {
      srv_.logf("finish profile change", err);  // committed: the next recovery removes it
    }
    srv_.notifyStateChanged(s_->id);
  }
  return profileAnswer(resolved, std::move(epoch), "updated");
}

// ---- rebuild

bool profileChange::undoSwap() {
  std::lock_guard l(srv_.mu);
  if (!stillListed(srv_, s_) || s_->ctrl != next_) return false;
  s_->ctrl = ctrl_;
  storeProfile(*s_, before_);
  s_->runtimeEpoch = beforeEpoch_;
  s_->updatedAt = beforeUpdatedAt_;
  return true;
}

base::Error profileChange::failAfterSwap(std::string_view code) {
  const bool undone = undoSwap();
  rollback();
  // Normally the new controller goes. The other branch is defensive: the shutdown and lease
  // retirement take requestMu, so under it the record stays; should a caller outside requestMu
  // ever remove it (and close what it held), the old controller is nobody's and goes instead.
  (undone ? next_ : ctrl_)->Close();
  return targeted(code);
}

base::Result<protocol::SessionProfileSetResult> profileChange::rebuild() {
  std::shared_ptr<sessionSink> sink;
  {
    std::lock_guard l(srv_.mu);
    sink = s_->sink;
  }
  // What the controller starts lives as long as it does, so it gets the server's context, as a
  // created session's does: the request's ends with the answer.
  auto built = srv_.buildController(srv_.backgroundTasks()->ctx(), wanted_.model, wanted_.effort,
                                    sink, wanted_.tokenMode);
  if (!built || !*built) {
    if (!built) srv_.logf("rebuild session controller", built.error());
    return base::Fail(targeted(protocol::errcode::kInvalidProfile));
  }
  next_ = std::move(*built);

  // The new controller continues the same transcript file.
  std::vector<provider::Message> history = ctrl_->History();
  next_->AdoptHistory(std::move(history), ctrl_->SessionPath());
  applyControllerProfile(next_, wanted_.collaboration, wanted_.toolApproval);
  if (goal_ && !As<DurableGoalControl>(next_)) {
    next_->Close();
    return base::Fail(protocol::MustRemoteError(protocol::errcode::kCapabilityUnavailable));
  }
  const std::string modelRef = next_->ModelRef();

  // The record may have moved on while the controller was built.
  auto unchanged = [&] {
    return stillListed(srv_, s_) && s_->ctrl == ctrl_ && !Server::sessionHasActiveWorkLocked(s_);
  };
  bool moved = false;
  {
    std::lock_guard l(srv_.mu);
    moved = !unchanged();
  }
  if (moved) {
    next_->Close();
    return base::Fail(targeted(protocol::errcode::kSessionBusy));
  }
  if (goal_) {
    auto tx = srv_.beginProfileGoalTransaction(ctrl_->SessionPath());
    if (!tx) {
      srv_.logf("begin profile change", tx.error());
      next_->Close();
      return base::Fail(targeted(protocol::errcode::kSessionPersistFailed));
    }
    tx_ = std::move(*tx);
  }

  sessionProfile resolved;
  protocol::RuntimeEpoch epoch;
  {
    std::unique_lock l(srv_.mu);
    if (!unchanged()) {
      l.unlock();
      // Nothing has been written under the journal yet: removing it is all there is to undo.
      if (base::Error err = finishProfileGoalTransaction(tx_)) {
        srv_.logf("abandon profile change", err);
      }
      next_->Close();
      return base::Fail(targeted(protocol::errcode::kSessionBusy));
    }
    before_ = recordedProfile(*s_);
    beforeEpoch_ = s_->runtimeEpoch;
    beforeUpdatedAt_ = s_->updatedAt;
    s_->ctrl = next_;
    resolved = wanted_;
    resolved.model = modelRef;  // the controller's reference may differ from the text asked for
    storeProfile(*s_, resolved);
    s_->runtimeEpoch = newRuntimeEpoch();
    s_->updatedAt = srv_.nowMillis();
    epoch = s_->runtimeEpoch;
  }

  if (base::Error err = srv_.persistSessionRegistry()) {
    srv_.logf("persist profile change", err);
    return base::Fail(failAfterSwap(protocol::errcode::kSessionPersistFailed));
  }
  if (goal_) {
    if (base::Error err =
            As<DurableGoalControl>(next_)->SetGoalDurable(goalText(), createToken())) {
      srv_.logf("set profile goal", err);
      return base::Fail(failAfterSwap(protocol::errcode::kSessionPersistFailed));
    }
    if (base::Error err = srv_.commitProfileGoalTransaction(tx_)) {
      srv_.logf("commit profile change", err);
      return base::Fail(failAfterSwap(protocol::errcode::kSessionPersistFailed));
    }
    if (base::Error err = finishProfileGoalTransaction(tx_)) {
      srv_.logf("finish profile change", err);  // committed: the next recovery removes it
    }
    srv_.notifyStateChanged(s_->id);
  }
  ctrl_->Close();
  return profileAnswer(resolved, std::move(epoch), "rebuilt");
}

}  // namespace

base::Result<protocol::SessionProfileSetResult> Server::setProfile(
    const base::Context& /*ctx*/, const protocol::SessionProfileSetParams& p) {
  std::lock_guard profile_lock(profileMu);
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  sessionPtr s = *found;
  auto targeted = [&](std::string_view code) { return base::Fail(targetError(code, p.Target)); };

  SessionControllerPtr ctrl;
  sessionProfile recorded;
  {
    std::lock_guard l(mu);
    if (sessionHasActiveWorkLocked(s)) return targeted(protocol::errcode::kSessionBusy);
    ctrl = s->ctrl;
    recorded = recordedProfile(*s);
  }
  if (!ctrl) return base::Fail(protocol::MustRemoteError(protocol::errcode::kSessionNotFound));

  const protocol::ProfilePatch& patch = p.Patch;
  sessionProfile wanted = recorded;
  if (patch.Model) wanted.model = std::string(base::TrimUnicodeSpace(*patch.Model));
  if (patch.Effort) wanted.effort = std::string(base::TrimUnicodeSpace(*patch.Effort));
  // A model or effort of blanks only names nothing to run with.
  if ((patch.Model && wanted.model.empty()) || (patch.Effort && wanted.effort.empty())) {
    return targeted(protocol::errcode::kInvalidProfile);
  }
  if (patch.CollaborationMode) wanted.collaboration = *patch.CollaborationMode;
  if (patch.TokenMode) wanted.tokenMode = *patch.TokenMode;
  if (patch.ToolApprovalMode) wanted.toolApproval = *patch.ToolApprovalMode;

  std::optional<std::string> goal;
  if (patch.Goal) {
    goal = std::string(base::TrimSpace(*patch.Goal));
    if (!As<DurableGoalControl>(ctrl)) {
      return base::Fail(protocol::MustRemoteError(protocol::errcode::kCapabilityUnavailable));
    }
  }

  const bool rebuild = wanted.model != recorded.model || wanted.effort != recorded.effort ||
                       wanted.tokenMode != recorded.tokenMode;
  profileChange change(*this, p, std::move(s), std::move(ctrl), std::move(recorded),
                       std::move(wanted), std::move(goal));
  return rebuild ? change.rebuild() : change.update();
}

}  // namespace kestovan::remote::workbench::runtime
