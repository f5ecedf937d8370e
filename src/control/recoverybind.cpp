// The binding of the executor's recovery gate (recoverybind.h): its creation over the
// controller's callbacks, its prompts on the approval road, the answers, the state file that
// follows the session file, the episodes and the counters.
#include "control/recoverybind.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "hook/config.h"
#include "recovery/gate.h"
#include "session/session.h"
#include "usertext/usertext.h"

namespace kestovan::control {

namespace {

// Connects the controller and the executor's recovery gate in both directions. newRecoveryBinding
// picks the binding, and gateRecoveryBinding hands its calls to the controller, whose methods
// fetch the gate under mu_ and have an answer ready for when there is none. A gate that wants a
// decision calls back into emitRecoveryPrompt, which registers an approval, binds its id to the
// gate and emits it. ResolveRecovery brings the answer to the gate first and then settles the
// approval. The gate's state is stored under the session path, either through the gate's persist
// callback or directly by saveRecoveryState.
constexpr std::string_view kRecbindStopNote = "cancel this proposed action";
constexpr std::string_view kRecbindEllipsis = "\u2026";

// In UTF-8 the bytes 0x80 to 0xBF only continue a character, so a cut in front of any other byte
// splits nothing.
bool recbindContinuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

// ---- Helpers ------------------------------------------------------------------------------------

std::string recoveryFirstNonEmpty(std::initializer_list<std::string_view> texts) {
  return recovery::firstNonEmpty(texts);
}

std::string clipUTF8(std::string_view text, int limit) {
  std::string_view t = base::TrimUnicodeSpace(text);
  // The test for a limit below 1 comes first: cast to size_t, -2 would turn into a huge number.
  if (limit < 1 || static_cast<size_t>(limit) >= t.size()) return std::string(t);
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && recbindContinuationByte(static_cast<unsigned char>(t[cut]))) --cut;
  return std::string(t.substr(0, cut));
}

std::string recoveryTaskSummary(const std::vector<provider::Message>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role != "user") continue;
    std::string text = usertext::UserMessageText(*it);
    // The trimming serves this test only; the text is returned with its outer blanks.
    if (base::TrimUnicodeSpace(text).empty()) continue;
    // A text of exactly 800 bytes stays whole, while one of 801 becomes 800 bytes plus the three
    // of the ellipsis.
    if (text.size() > kRecoveryTaskSummaryLimit) {
      text.resize(kRecoveryTaskSummaryLimit);
      text += kRecbindEllipsis;
    }
    return text;
  }
  return {};
}

// ---- The binding --------------------------------------------------------------------------------

void gateRecoveryBinding::beginRecoveryEpisode() { c_.beginRecoveryEpisode(); }

void gateRecoveryBinding::loadRecoveryState(std::string_view path) { c_.loadRecoveryState(path); }

void gateRecoveryBinding::flushRecoveryPersistence() {
  // The path is read at the time of the call, so a flush meant for the old session has to come
  // before the switch.
  c_.flushRecoveryPersistence(c_.SessionPath());
}

void gateRecoveryBinding::carryRecoveryState(std::string_view path) { c_.carryRecoveryState(path); }

void gateRecoveryBinding::saveRecoveryState(std::string_view path) { c_.saveRecoveryState(path); }

bool gateRecoveryBinding::ownsApproval(std::string_view id) {
  auto gate = c_.recoveryGate();
  // Asks the gate and not the approval manager, as the two can differ: after a mode change the
  // gate has dropped ids that the manager still lists.
  return gate && gate->HasApproval(id);
}

void gateRecoveryBinding::resolveApproval(std::string_view id, std::string_view action) {
  if (base::Error err = c_.ResolveRecovery(id, action, "")) {
    base::log::Warn("controller: resolve recovery approval", {{"id", id}, {"err", err}});
  }
}

std::vector<std::string> gateRecoveryBinding::onModeChange(std::string_view mode) {
  auto gate = c_.recoveryGate();
  if (!gate) return {};
  return gate->OnModeChange(mode);
}

std::shared_ptr<recoveryBinding> newRecoveryBinding(Controller& c,
                                                    std::shared_ptr<recoveryBinding> given,
                                                    bool init,
                                                    std::shared_ptr<recovery::Reviewer> reviewer,
                                                    bool headless) {
  // A given binding wins even when init is set, and then no gate is built here.
  if (given) return given;
  if (!init) return std::make_shared<noRecoveryGate>();
  // Without an executor this builds no gate. The binding still works, since its calls look the
  // gate up each time and accept that there is none.
  c.initRecoveryGate(std::move(reviewer), headless);
  return std::make_shared<gateRecoveryBinding>(c);
}

// ---- Creation -----------------------------------------------------------------------------------

void Controller::initRecoveryGate(std::shared_ptr<recovery::Reviewer> reviewer, bool headless) {
  if (!executor_) return;
  // A repeated call keeps the gate that exists, along with its pending state; the new reviewer and
  // headless are ignored.
  if (recoveryGate()) return;
  // The executor owns the gate too, so its callbacks must not keep the controller alive.
  std::weak_ptr<Controller> weak = weak_from_this();
  // The four lambdas below lock the weak pointer for the length of one call and have a fallback
  // for a controller that is gone. The controller must already be held by a shared_ptr here,
  // otherwise weak is empty from the start.
  recovery::Options opts;
  opts.Mode = [weak]() -> std::string {
    auto c = weak.lock();
    return c ? c->approval_->mode() : std::string("ask");
  };
  opts.EmitPrompt = [weak](const base::Context& ctx, const std::string& key,
                           const recovery::PendingProposal& proposal,
                           const recovery::FailureEvent* failure) -> base::Result<std::string> {
    auto c = weak.lock();
    if (!c) return base::Fail(base::NewError("controller is nil"));
    return c->emitRecoveryPrompt(ctx, key, proposal, failure);
  };
  opts.Reviewer = std::move(reviewer);
  opts.TaskSummary = [weak]() -> std::string {
    auto c = weak.lock();
    return c ? c->recoveryTaskSummary() : std::string();
  };
  opts.Headless = headless;
  opts.PersistenceKey = [weak]() -> std::string {
    auto c = weak.lock();
    // The empty key of a controller that is gone leads to no write, because
    // persistRecoverySnapshot skips blank keys.
    return c ? c->SessionPath() : std::string();
  };
  // Runs on the gate's writer task: it needs nothing of the controller.
  opts.Persist = &Controller::persistRecoverySnapshot;
  std::shared_ptr<recovery::Gate> gate = recovery::NewGate(std::move(opts));
  {
    // The lock covers the pointer only and is released before the executor is called.
    std::lock_guard lock(mu_);
    recovery_gate_ = gate;
  }
  executor_->SetRecoveryGate(gate);
}

std::shared_ptr<recovery::Gate> Controller::recoveryGate() {
  std::lock_guard lock(mu_);
  // Returns a shared copy, so the gate stays alive for the caller after the lock is released.
  return recovery_gate_;
}

std::string Controller::recoveryTaskSummary() {
  if (!executor_) return {};
  std::shared_ptr<session::Session> s = executor_->Session();
  if (!s) return {};
  // The control:: is needed: a plain recoveryTaskSummary would find this member, which takes no
  // arguments.
  return control::recoveryTaskSummary(s->Snapshot());
}

// ---- Prompts and answers ------------------------------------------------------------------------

base::Result<std::string> Controller::emitRecoveryPrompt(const base::Context& ctx,
                                                         const std::string& key,
                                                         const recovery::PendingProposal& proposal,
                                                         const recovery::FailureEvent* failure) {
  approvalManager& m = *approval_;
  std::string id;
  {
    // Held while the prompt is registered and announced only: the gate does the waiting.
    std::lock_guard prompt(m.promptMu());
    // The id is still empty, because the approval manager hands it out at registration below.
    event::Approval a = recovery::ToEventApproval("", failure, proposal);
    const std::string subject = recoveryFirstNonEmpty({proposal.Subject, proposal.Tool});
    const std::string reason = recoveryFirstNonEmpty({proposal.Rationale, kRecoveryPromptReason});
    auto [registered, reply] = m.registerDecisionKindWithInput(
        proposal.Tool, subject, reason, true, false, "", kRecoveryApprovalKind, a.Recovery);
    id = registered;
    a.ID = id;
    // Must come before the Emit: an answer can arrive as soon as the event is out, and the gate
    // would reject an id it has not bound yet.
    if (auto gate = recoveryGate()) gate->BindApprovalID(key, id);
    // The approval goes when the turn ends before an answer; an answer, or the queue closed by
    // clearing the pending approvals, ends the watch.
    startTask([&m, ctx, id, reply = std::move(reply)] {
      if (!reply->Recv(ctx)) m.cancel(id);
    });
    sink_->Emit(approvalRequestEvent(std::move(a)));
  }
  if (hooks_ && hooks_->Has(hook::EventNotification)) {
    // A task of its own, started after the prompt lock is released, so a slow hook holds up
    // neither other prompts nor the return of the id.
    startTask([hooks = hooks_, ctx] {
      hooks->Notification(ctx, kRecoveryNotificationText, "permission_prompt");
    });
  }
  return id;
}

base::Error Controller::ResolveRecovery(std::string_view id_in, std::string_view action_in,
                                        std::string_view note_in) {
  const std::string id(base::TrimUnicodeSpace(id_in));
  if (id.empty()) return base::NewError("empty recovery approval id");
  std::string action(action_in);
  std::string note(note_in);
  if (action != recovery::kActionRevise && action != recovery::kActionContinue &&
      action != recovery::kActionContinueTask) {
    // Only reached when the action is not an exact match. "  STOP " becomes "stop", which is sent
    // as a revision with the stop note; "Continue" becomes "continue".
    const std::string word = base::ToLowerUnicode(base::TrimUnicodeSpace(action_in));
    if (word == "stop") {
      action = std::string(recovery::kActionRevise);
      // A note from the user takes precedence; the standard one fills in only for a blank note.
      if (base::TrimUnicodeSpace(note).empty()) note = std::string(kRecbindStopNote);
    } else if (word == recovery::kActionRevise || word == recovery::kActionContinue ||
               word == recovery::kActionContinueTask) {
      action = word;
    } else {
      // Quotes the action as it was passed, blanks included. Since this comes before the gate
      // lookup, an unknown action is reported as such even when no gate is active.
      return base::Errorf("unknown recovery action {}", base::Quote(action_in));
    }
  }
  std::shared_ptr<recovery::Gate> gate = recoveryGate();
  if (!gate) return base::NewError("Rari Revud is not active");
  // When the gate refuses, the approval has not been touched yet, so the prompt keeps waiting and
  // can be answered again.
  if (base::Error err = gate->Resolve(id, action, clipUTF8(note, kRecoveryNoteLimit))) return err;
  // Out of the map first, so this is the queue's only value: the prompt's watcher ends.
  pendingApproval p = approval_->resolve(id);
  // There is no reply when the manager has already dropped the id, for example through clearKind;
  // the gate has its answer all the same. Both continue actions count as allowed, a revision (and
  // so "stop") as denied.
  if (p.reply) p.reply->TrySend(approvalReply{.allow = action != recovery::kActionRevise});
  return {};
}

// ---- State --------------------------------------------------------------------------------------

void Controller::persistRecoverySnapshot(const std::string& key, const recovery::Snapshot& states) {
  if (base::TrimUnicodeSpace(key).empty()) return;
  if (base::Error err = recovery::SaveSnapshot(key, states)) {
    base::log::Warn("controller: recovery snapshot", {{"err", err}});
  }
}

void Controller::loadRecoveryState(std::string_view path) {
  // Comes before the gate lookup, so the old session's recovery prompts go even when there is no
  // gate.
  approval_->clearKind(kRecoveryApprovalKind);
  std::shared_ptr<recovery::Gate> gate = recoveryGate();
  if (!gate) return;
  recovery::Snapshot state;
  const bool bound = !base::TrimUnicodeSpace(path).empty();
  bool readable = false;
  if (bound) {
    auto loaded = recovery::LoadSnapshot(path);
    if (loaded) {
      state = std::move(*loaded);
      readable = true;
    } else {
      base::log::Warn("controller: load recovery snapshot", {{"err", loaded.error()}});
    }
  }
  // Also runs for a blank path or an unreadable file, then with an empty state, so the old
  // session's tasks do not live on in the new one.
  gate->Restore(state);
  if (!bound || !readable) return;
  // The path was switched before the gate was restored: a write the gate scheduled in between
  // took the new path with the old session's state. Once such writes are done, the file gets
  // the state just loaded again (an unreadable file is left as it is; a missing one stays
  // missing unless such a write created it).
  gate->FlushPersistence(path);
  // With ec the check does not throw; an error counts as a missing file, and nothing is saved.
  std::error_code ec;
  if (std::filesystem::exists(recovery::PathFor(path), ec)) saveRecoveryState(path);
}

void Controller::carryRecoveryState(std::string_view path) {
  approval_->clearKind(kRecoveryApprovalKind);
  std::shared_ptr<recovery::Gate> gate = recoveryGate();
  if (!gate) return;
  // Not an idle round trip: restoring keeps a task's last failure but starts its counters afresh.
  // The save has to follow, so that the new file holds the same form as the gate.
  gate->Restore(gate->Snapshot());
  saveRecoveryState(path);
}

void Controller::saveRecoveryState(std::string_view path) {
  if (base::TrimUnicodeSpace(path).empty()) return;
  std::shared_ptr<recovery::Gate> gate = recoveryGate();
  if (!gate) return;
  // Written directly by the caller, not through the gate's writer task, so the attempt is finished
  // when this returns.
  if (base::Error err = recovery::SaveSnapshot(path, gate->PersistenceSnapshot())) {
    base::log::Warn("controller: recovery snapshot", {{"err", err}});
  }
}

void Controller::flushRecoveryPersistence(std::string_view path) {
  if (auto gate = recoveryGate()) gate->FlushPersistence(path);
}

// ---- Episodes and counters ----------------------------------------------------------------------

void Controller::beginRecoveryEpisode() {
  std::shared_ptr<recovery::Gate> gate = recoveryGate();
  if (!gate) return;
  // Through the gate's episode side, as the agent sees it.
  agent::RecoveryEpisodeControl& episodes = *gate;
  episodes.BeginEpisode();
}

recovery::Metrics Controller::RecoveryMetrics() {
  auto gate = recoveryGate();
  return gate ? gate->Metrics() : recovery::Metrics{};
}

recovery::Metrics Controller::DrainRecoveryMetrics() {
  auto gate = recoveryGate();
  // Reading here also resets: a second drain right afterwards returns empty counters. Code that
  // only wants to look uses RecoveryMetrics.
  return gate ? gate->DrainMetrics() : recovery::Metrics{};
}

}  // namespace kestovan::control
