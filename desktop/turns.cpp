// Turn admission and the operations that send user input into a tab: the submit variants, shell
// commands, the first message of a goal, and the follow-ups of a running turn (cancel, guidance,
// approvals, answers, recovery decisions, compaction, replay of pending prompts).
//
// A local turn starts only after admission on the tab: writable, runtime ready with the tab's
// very controller, the controller in the tab's workspace, no turn running. The admission holds
// runtimeAdmissionMu shared and the tab's turnStartMu until the controller has taken the turn.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/session_dirs.h"
#include "desktop/bridge.h"
#include "desktop/display_turns.h"
#include "desktop/tab_modes.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "desktop/turn_admission.h"

namespace kestovan::desktop {

namespace {

base::Error emptyMessageErr() { return base::NewError("message cannot be empty"); }

base::Error validateTurnInput(std::string_view text) {
  return base::TrimSpace(text).empty() ? emptyMessageErr() : base::Error{};
}

base::Error validateInvocationTurnInput(std::string_view text,
                                        const std::vector<control::InvocationRequest>& inv) {
  return base::TrimSpace(text).empty() && inv.empty() ? emptyMessageErr() : base::Error{};
}

// "/effort" alone or followed by a blank (case-sensitive), on the trimmed text.
bool isEffortCommand(std::string_view trimmed) {
  return trimmed == "/effort" || trimmed.starts_with("/effort ");
}

// The two locks of an admission in the making: released on every way out unless handed to the
// admission.
class admissionLocks {
 public:
  admissionLocks(App& app, WorkspaceTab& tab) : app_(app), tab_(tab) {
    app_.runtimeAdmissionMu.lock_shared();
    tab_.turnStartMu.lock();
  }
  ~admissionLocks() {
    if (!owned_) return;
    tab_.turnStartMu.unlock();
    app_.runtimeAdmissionMu.unlock_shared();
  }
  admissionLocks(const admissionLocks&) = delete;
  admissionLocks& operator=(const admissionLocks&) = delete;
  void handOver() { owned_ = false; }

 private:
  App& app_;
  WorkspaceTab& tab_;
  bool owned_ = true;
};

}  // namespace

base::Error workbenchTargetChangedErr() {
  return base::NewError(
      "Execution target changed before the Goal could start; retry from the intended tab");
}

// ---- the admission token ----

tabTurnAdmission::tabTurnAdmission(App* app, std::shared_ptr<WorkspaceTab> tab,
                                   std::shared_ptr<tabEventSink> sink)
    : app_(app), tab_(std::move(tab)), sink_(std::move(sink)) {}

bool tabTurnAdmission::finish(control::SessionAPI* ctrl) {
  if (released_) return false;
  released_ = true;
  // Both locks are still held: no other admission comes between the call and this check.
  const bool started = ctrl && ctrl->RuntimeStatus().Running;
  if (!started && sink_) sink_->cancelTurnStart();
  if (tab_) {
    tab_->turnStartMu.unlock();
    app_->runtimeAdmissionMu.unlock_shared();
  }
  return started;
}

// ---- admission ----

bool App::remoteWorkbenchActive() const { return activeRemoteWorkbench().ok; }

void App::bindControllerDisplayRecorder(const std::shared_ptr<control::SessionAPI>& ctrl) {
  if (!ctrl) return;
  // The controller owns the recorder: a strong reference to it would keep it alive forever.
  std::weak_ptr<control::SessionAPI> weak = ctrl;
  std::shared_ptr<displaySideFiles> files = displayFiles;
  ctrl->SetDisplayRecorder([weak, files](std::string message, std::string display) {
    auto c = weak.lock();
    if (!c || !files) return;
    const std::string dir = controllerSessionDir(c.get());
    if (base::Error err = files->recordSessionDisplay(dir, c->SessionPath(), message, display)) {
      base::log::Warn("desktop: record session display text", {{"err", err}});
    }
  });
}

base::Result<App::admittedTurn> App::beginTabTurn(std::string_view tabID, bool reclaim) {
  auto [tab, ctrl] = tabAndCtrlByID(tabID);
  if (tabIsReadOnly(tab)) return tl::unexpected(readOnlyChannelErr());
  if (base::Error err = workspaceRuntimeAdmissionErr(tab, ctrl)) return tl::unexpected(err);

  admissionLocks locks(*this, *tab);
  if (tabIsReadOnly(tab)) return tl::unexpected(readOnlyChannelErr());
  if (base::Error err = workspaceRuntimeAdmissionErr(tab, controllerForTab(tab))) {
    return tl::unexpected(err);
  }
  // The desktop user acts on the tab: a chat's takeover ends, even when the turn is refused
  // below (a workspace that cannot be held, a turn that runs already).
  if (reclaim && botBridge) botBridge->reclaimFromDesktop(tab->ID);
  if (base::Error err = ensureTabControllerWorkspaceAdmissionHeld(tab)) {
    return tl::unexpected(err);
  }
  ctrl = controllerForTab(tab);
  if (base::Error err = workspaceRuntimeAdmissionErr(tab, ctrl)) return tl::unexpected(err);

  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(mu);
    sink = tab->sink;
  }
  if (ctrl->RuntimeStatus().Running || (sink && !sink->tryBeginTurn())) {
    // The shared value itself, so that callers can tell a busy tab by identity.
    return tl::unexpected(control::ErrTurnAlreadyRunning);
  }
  locks.handOver();
  return admittedTurn{std::make_unique<tabTurnAdmission>(this, tab, std::move(sink)),
                      std::move(ctrl)};
}

namespace {

// One admitted controller call; the admission ends on every way out.
base::Error submitAdmitted(App& app, std::string_view tabID,
                           const std::function<void(control::SessionAPI&)>& call) {
  auto admitted = app.beginTabTurn(tabID, true);
  if (!admitted) return admitted.error();
  app.ensureTabTopicIndexedForUserTurn(admitted->admission->tab());
  call(*admitted->ctrl);
  admitted->admission->finish(admitted->ctrl.get());
  return {};
}

}  // namespace

base::Error App::submitToTab(std::string_view tabID, std::string_view text, bool bot) {
  const std::string trimmed(base::TrimSpace(text));
  if (isEffortCommand(trimmed)) {
    auto [tab, ctrl] = tabAndCtrlByID(tabID);
    if (tabIsReadOnly(tab)) return readOnlyChannelErr();
    if (!tab) return workspaceNotReadyErr(nullptr);
    if (!bot && botBridge && !workspaceRuntimeAdmissionErr(tab, ctrl)) {
      botBridge->reclaimFromDesktop(tab->ID);
    }
    runEffortCommandForTab(tab->ID, trimmed);
    return {};
  }
  auto admitted = beginTabTurn(tabID, !bot);
  if (!admitted) return admitted.error();
  ensureTabTopicIndexedForUserTurn(admitted->admission->tab());
  admitted->ctrl->SubmitDisplay(text, text);
  admitted->admission->finish(admitted->ctrl.get());
  return {};
}

bool App::submitUserTurnToTabWithSink(std::string_view tabID, std::string_view text,
                                      std::shared_ptr<event::Sink> extra) {
  auto admitted = beginTabTurn(tabID, false);
  if (!admitted) return false;
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(mu);
    sink = admitted->admission->tab()->sink;
  }
  uint64_t gen = 0;
  const bool attached = extra && sink;
  if (attached) gen = sink->SetBotSink(std::move(extra));
  ensureTabTopicIndexedForUserTurn(admitted->admission->tab());
  admitted->ctrl->SubmitUserTurn(text, text);
  const bool started = admitted->admission->finish(admitted->ctrl.get());
  // A started turn keeps the extra sink; the tab's sink drops it when the turn ends.
  if (!started && attached) sink->clearBotSink(gen);
  return started;
}

base::Result<std::vector<std::string>> App::submitInitialGoalToLocalTab(
    std::string_view tabID, std::string_view toolApprovalMode, std::string_view goal,
    std::string_view display, std::string_view input,
    const std::vector<control::InvocationRequest>& invocations) {
  auto admitted = beginTabTurn(tabID, true);
  if (!admitted) return tl::unexpected(admitted.error());
  const std::string mode = normalizeToolApprovalMode(toolApprovalMode);
  const std::string trimmedGoal(base::TrimSpace(goal));
  if (trimmedGoal.empty()) return tl::unexpected(base::NewError("goal is required"));
  const auto& tab = admitted->admission->tab();
  {
    std::unique_lock lock(mu);
    if (!tabRegisteredLocked(tab)) return tl::unexpected(workspaceNotReadyErrLocked(nullptr));
    tab->toolApprovalMode = mode;
    tab->goal = trimmedGoal;
    tab->mode = mode == "yolo" ? "yolo" : "normal";
    saveTabsLocked();
  }
  control::SessionAPI* ctrl = admitted->ctrl.get();
  ctrl->SetPlanMode(false);
  std::vector<std::string> ids = applyTabToolApprovalModeToController(ctrl, mode);
  syncTabGoalToController(ctrl, trimmedGoal);
  ensureTabTopicIndexedForUserTurn(tab);
  if (invocations.empty()) {
    ctrl->SubmitDisplay(display, input);
  } else {
    ctrl->SubmitInvocationDisplay(display, input, invocations);
  }
  admitted->admission->finish(ctrl);
  return ids;
}

// ---- bound submit operations ----

base::Error App::SubmitToTab(std::string_view tabID, std::string_view text) {
  if (base::Error err = validateTurnInput(text)) return err;
  if (auto [handled, err] = workbenchSubmit(text, text, "", false, {}); handled) return err;
  return submitToTab(tabID, text, false);
}

base::Error App::SubmitDisplayToTab(std::string_view tabID, std::string_view display,
                                    std::string_view text) {
  if (base::Error err = validateTurnInput(text)) return err;
  if (auto [handled, err] = workbenchSubmit(text, display, "", false, {}); handled) return err;
  return submitAdmitted(*this, tabID,
                        [&](control::SessionAPI& c) { c.SubmitDisplay(display, text); });
}

base::Error App::SubmitDeliveryRecoveryToTab(std::string_view tabID, std::string_view display,
                                             std::string_view text) {
  if (base::Error err = validateTurnInput(text)) return err;
  if (auto [handled, err] = workbenchSubmit(text, display, "", true, {}); handled) return err;
  return submitAdmitted(*this, tabID,
                        [&](control::SessionAPI& c) { c.SubmitDeliveryRecovery(display, text); });
}

base::Error App::SubmitInvocationsToTab(std::string_view tabID, std::string_view display,
                                        std::string_view text,
                                        const std::vector<control::InvocationRequest>& inv) {
  if (base::Error err = validateInvocationTurnInput(text, inv)) return err;
  if (auto [handled, err] = workbenchSubmit(text, display, "", false, inv); handled) return err;
  return submitAdmitted(
      *this, tabID, [&](control::SessionAPI& c) { c.SubmitInvocationDisplay(display, text, inv); });
}

base::Error App::SubmitEditedDisplayToTab(std::string_view tabID, std::string_view display,
                                          std::string_view text, std::string_view edited) {
  if (base::Error err = validateTurnInput(text)) return err;
  if (auto [handled, err] = workbenchSubmit(text, display, edited, false, {}); handled) return err;
  return submitAdmitted(
      *this, tabID, [&](control::SessionAPI& c) { c.SubmitEditedDisplay(display, text, edited); });
}

base::Error App::RunShellForTab(std::string_view tabID, std::string_view command) {
  if (activeRemoteWorkbench().ok) {
    auto sent = workbenchRequest("shell/run", base::Json{{"command", std::string(command)}});
    return sent ? base::Error{} : sent.error();
  }
  return submitAdmitted(*this, tabID, [&](control::SessionAPI& c) { c.RunShell(command); });
}

base::Result<std::vector<std::string>> App::SubmitInitialGoalToTab(
    std::string_view tabID, std::string_view goal, std::string_view display, std::string_view input,
    const std::vector<control::InvocationRequest>& invocations, std::string_view collaborationMode,
    std::string_view toolApprovalMode, std::string_view targetKind, int64_t identityGeneration,
    int64_t requestSequence) {
  // The local path takes the goal's own collaboration mode.
  if (base::Error err = validateInvocationTurnInput(input, invocations)) {
    return tl::unexpected(err);
  }
  // Held until the submission is made, on the remote path while the host answers too.
  std::unique_lock transition(workbenchTransitionMu);
  const remote::workbench::target::ActiveTarget target = workbenchSeam().activeTarget();
  const std::string_view kind = base::TrimSpace(targetKind);
  // A negative counter from the page never matches.
  if ((kind != "local" && kind != "ssh") || kind != target.Identity.Kind ||
      identityGeneration < 0 || static_cast<uint64_t>(identityGeneration) != target.IdentityGen ||
      requestSequence < 0 || static_cast<uint64_t>(requestSequence) != target.RequestSeq) {
    return tl::unexpected(workbenchTargetChangedErr());
  }
  if (kind == "ssh") {
    return submitInitialGoalToRemoteTab(transition, tabID, goal, display, input, invocations,
                                        collaborationMode, toolApprovalMode);
  }
  return submitInitialGoalToLocalTab(tabID, toolApprovalMode, goal, display, input, invocations);
}

// ---- follow-ups of a running turn (no admission) ----

void App::CancelTab(std::string_view tabID) {
  // The remote routes below act on the remote session, whatever the tab id.
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    workbenchCancelAsync(remote.snapshot);
    return;
  }
  if (auto ctrl = ctrlByTabID(tabID)) ctrl->Cancel();
}

base::Error App::SteerForTab(std::string_view tabID, std::string_view text) {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    auto sent = workbenchRequest(
        "turn/steer",
        base::Json{{"expectedTurnId", workbenchSteerTurnID(remote)}, {"text", std::string(text)}});
    return sent ? base::Error{} : sent.error();
  }
  auto [tab, ctrl] = tabAndCtrlByID(tabID);
  if (tabIsReadOnly(tab)) return readOnlyChannelErr();
  if (!ctrl) return workspaceNotReadyErr(tab);
  if (base::Error err = ensureTabControllerWorkspace(tab)) return err;
  ctrl = controllerForTab(tab);
  if (!ctrl) return workspaceNotReadyErr(tab);
  if (ctrl->TrySteer(text)) return {};
  return base::NewError(
      "the turn ended before guidance could be applied; it will remain queued for the next turn");
}

void App::Approve(std::string_view approvalID, bool allow, bool session, bool persistent) {
  if (activeRemoteWorkbench().ok) {
    const char* decision = !allow      ? "deny"
                           : persistent ? "allow_persistent"
                           : session    ? "allow_session"
                                        : "allow_once";
    (void)workbenchRequest("prompt/approve", base::Json{{"promptId", std::string(approvalID)},
                                                        {"decision", decision}});
    return;
  }
  if (auto ctrl = activeCtrl()) ctrl->Approve(approvalID, allow, session, persistent);
}

void App::ApproveTab(std::string_view tabID, std::string_view approvalID, bool allow, bool session,
                     bool persistent) {
  if (activeRemoteWorkbench().ok) {
    Approve(approvalID, allow, session, persistent);
    return;
  }
  // Detached background sessions answer their prompts too.
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    auto tab = base::TrimSpace(tabID).empty() ? activeTabLocked() : openOrDetachedTabLocked(tabID);
    if (tab) ctrl = tab->Ctrl;
  }
  if (ctrl) ctrl->Approve(approvalID, allow, session, persistent);
}

base::Error App::ResolveRecoveryTab(std::string_view tabID, std::string_view approvalID,
                                    std::string_view action, std::string_view note) {
  auto ctrl = ctrlByTabID(tabID);
  if (!ctrl) return base::NewError("no active session");
  return ctrl->ResolveRecovery(approvalID, action, note);
}

void App::AnswerQuestionForTab(std::string_view tabID, std::string_view promptID,
                               std::vector<event::AskAnswer> answers) {
  if (activeRemoteWorkbench().ok) {
    base::Json list = base::Json::array();
    for (const event::AskAnswer& a : answers) {
      list.push_back({{"questionId", a.QuestionID}, {"selected", a.Selected}});
    }
    (void)workbenchRequest("prompt/answer", base::Json{{"promptId", std::string(promptID)},
                                                       {"answers", std::move(list)}});
    return;
  }
  if (auto ctrl = ctrlByTabID(tabID)) ctrl->AnswerQuestion(promptID, std::move(answers));
}

base::Error App::CompactForTab(std::string_view tabID) {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    auto sent = workbenchRequest("session/compact", base::Json::object());
    if (!sent) return sent.error();
    workbenchRefreshSnapshot(remote.generation, remote.remoteTabID);
    return {};
  }
  auto [tab, ctrl] = tabAndCtrlByID(tabID);
  if (tabIsReadOnly(tab)) return readOnlyChannelErr();
  if (!ctrl) return {};
  if (base::Error err = ensureTabControllerWorkspace(tab)) return err;
  ctrl = controllerForTab(tab);
  if (!ctrl) return {};
  return ctrl->Compact(bootContext(), "");
}

void App::ReplayPendingPrompts() {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    // The refreshed snapshot carries the pending prompt to the page.
    workbenchRefreshSnapshotAsync(remote.generation, remote.remoteTabID);
    return;
  }
  std::vector<std::shared_ptr<control::SessionAPI>> ctrls;
  {
    std::shared_lock lock(mu);
    std::set<const WorkspaceTab*> seen;
    for (const auto* m : {&tabs, &detachedSessions}) {
      for (const auto& [id, tab] : *m) {
        if (tab && seen.insert(tab.get()).second && tab->Ctrl) ctrls.push_back(tab->Ctrl);
      }
    }
  }
  for (const auto& c : ctrls) c->ReplayPendingPrompts();
}

void App::SetRecoveryCheckpointEnabled(bool) {}
void App::SetRecoveryCheckpointEnabledTab(std::string_view, bool) {}
bool App::RecoveryCheckpointEnabled() const { return true; }
bool App::RecoveryCheckpointEnabledTab(std::string_view) const { return true; }

// ---- active-tab forms ----

base::Error App::Submit(std::string_view text) { return SubmitToTab("", text); }
base::Error App::SubmitDisplay(std::string_view display, std::string_view text) {
  return SubmitDisplayToTab("", display, text);
}
base::Error App::RunShell(std::string_view command) { return RunShellForTab("", command); }
void App::Cancel() { CancelTab(""); }
base::Error App::Steer(std::string_view text) { return SteerForTab("", text); }
base::Error App::ResolveRecovery(std::string_view approvalID, std::string_view action,
                                 std::string_view note) {
  return ResolveRecoveryTab("", approvalID, action, note);
}
void App::AnswerQuestion(std::string_view promptID, std::vector<event::AskAnswer> answers) {
  AnswerQuestionForTab("", promptID, std::move(answers));
}
base::Error App::Compact() { return CompactForTab(""); }

// ---- bindings ----

base::Result<std::vector<control::InvocationRequest>> decodeInvocationRequests(
    const base::Json& v) {
  std::vector<control::InvocationRequest> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return tl::unexpected(base::NewError("invocations: want an array"));
  for (const base::Json& e : v) {
    control::InvocationRequest r;
    if (base::Error err = control::FromJson(e, r)) {
      return tl::unexpected(base::Errorf("invocations: {}", err));
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<event::AskAnswer>> decodeQuestionAnswers(const base::Json& v) {
  namespace jd = base::jsondecode;
  std::vector<event::AskAnswer> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return tl::unexpected(base::NewError("answers: want an array"));
  for (const base::Json& e : v) {
    if (!e.is_object()) return tl::unexpected(jd::TypeError(e, "answers", "QuestionAnswer"));
    event::AskAnswer a;
    if (base::Error err = jd::DecodeString(jd::Field(e, "questionId"), a.QuestionID,
                                           "QuestionAnswer.questionId")) {
      return tl::unexpected(err);
    }
    if (base::Error err =
            jd::DecodeStringList(jd::Field(e, "selected"), a.Selected, "QuestionAnswer.selected")) {
      return tl::unexpected(err);
    }
    out.push_back(std::move(a));
  }
  return out;
}

void App::bindTurnOperations(Bridge& bridge) {
  using S = const std::string&;
  using J = const base::Json&;
  bridge.Bind("SubmitToTab", [this](S tab, S text) { return SubmitToTab(tab, text); });
  bridge.Bind("SubmitDisplayToTab",
              [this](S tab, S display, S text) { return SubmitDisplayToTab(tab, display, text); });
  bridge.Bind("SubmitDeliveryRecoveryToTab", [this](S tab, S display, S text) {
    return SubmitDeliveryRecoveryToTab(tab, display, text);
  });
  bridge.Bind("SubmitInvocationsToTab", [this](S tab, S display, S text, J inv) {
    auto list = decodeInvocationRequests(inv);
    if (!list) return list.error();
    return SubmitInvocationsToTab(tab, display, text, *list);
  });
  bridge.Bind("SubmitEditedDisplayToTab", [this](S tab, S display, S text, S edited) {
    return SubmitEditedDisplayToTab(tab, display, text, edited);
  });
  bridge.Bind("RunShellForTab", [this](S tab, S command) { return RunShellForTab(tab, command); });
  bridge.Bind(
      "SubmitInitialGoalToTab",
      [this](S tab, S goal, S display, S input, J inv, S collab, S approval, S kind,
             int64_t generation, int64_t sequence) -> base::Result<std::vector<std::string>> {
        auto list = decodeInvocationRequests(inv);
        if (!list) return tl::unexpected(list.error());
        return SubmitInitialGoalToTab(tab, goal, display, input, *list, collab, approval, kind,
                                      generation, sequence);
      });
  bridge.Bind("CancelTab", [this](S tab) { CancelTab(tab); });
  bridge.Bind("SteerForTab", [this](S tab, S text) { return SteerForTab(tab, text); });
  bridge.Bind("Approve", [this](S id, bool allow, bool session, bool persistent) {
    Approve(id, allow, session, persistent);
  });
  bridge.Bind("ApproveTab", [this](S tab, S id, bool allow, bool session, bool persistent) {
    ApproveTab(tab, id, allow, session, persistent);
  });
  bridge.Bind("ResolveRecoveryTab", [this](S tab, S id, S action, S note) {
    return ResolveRecoveryTab(tab, id, action, note);
  });
  // A malformed answer list answers nothing: an empty one would cancel the running turn.
  auto answer = [this](S tab, S prompt, J answers) {
    auto list = decodeQuestionAnswers(answers);
    if (!list) {
      base::log::Warn("desktop: question answers ignored", {{"err", list.error()}});
      return;
    }
    AnswerQuestionForTab(tab, prompt, std::move(*list));
  };
  bridge.Bind("AnswerQuestionForTab", answer);
  bridge.Bind("CompactForTab", [this](S tab) { return CompactForTab(tab); });
  bridge.Bind("ReplayPendingPrompts", [this] { ReplayPendingPrompts(); });
  bridge.Bind("SetRecoveryCheckpointEnabled",
              [this](bool on) { SetRecoveryCheckpointEnabled(on); });
  bridge.Bind("SetRecoveryCheckpointEnabledTab",
              [this](S tab, bool on) { SetRecoveryCheckpointEnabledTab(tab, on); });
  bridge.Bind("RecoveryCheckpointEnabled", [this] { return RecoveryCheckpointEnabled(); });
  bridge.Bind("RecoveryCheckpointEnabledTab",
              [this](S tab) { return RecoveryCheckpointEnabledTab(tab); });
  // The active-tab forms.
  bridge.Bind("Submit", [this](S text) { return Submit(text); });
  bridge.Bind("SubmitDisplay", [this](S display, S text) { return SubmitDisplay(display, text); });
  bridge.Bind("RunShell", [this](S command) { return RunShell(command); });
  bridge.Bind("Cancel", [this] { Cancel(); });
  bridge.Bind("Steer", [this](S text) { return Steer(text); });
  bridge.Bind("ResolveRecovery",
              [this](S id, S action, S note) { return ResolveRecovery(id, action, note); });
  bridge.Bind("AnswerQuestion", [answer](S prompt, J answers) { answer("", prompt, answers); });
  bridge.Bind("Compact", [this] { return Compact(); });
}

}  // namespace kestovan::desktop
