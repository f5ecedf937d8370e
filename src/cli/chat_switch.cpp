// Runtime switches of the chat: the readiness test of a settings command, the scheduling of a
// controller rebuild over the same conversation, the background build that reports a
// modelSwitchMsg, the release of a replaced controller, and the transcript rebuilt from the
// conversation that becomes active after a resume, a branch switch or a fork.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/theme.h"
#include "control/binding.h"
#include "control/controller.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tui/tui.h"

namespace kestovan::cli {

// An empty area leaves the advice without a prefix.
std::string sessionInUseNotice(std::string_view area, const base::Error& err) {
  std::string text = control::SessionInUseAdvice(err);
  return area.empty() ? text : std::string(area) + ": " + text;
}

// Returns true without a controller, as there is nothing to rebuild. A refusal posts its own
// notice, so callers can simply stop on false. The busy text replaces the default wording for the
// busy case alone, not for a pending switch.
bool chatTUI::runtimeSettingChangeReady(std::string_view busy) {
  if (!ctrl) return true;
  const auto texts = i18n::Current();
  if (!buildController) {
    notice(texts->RuntimeRefreshUnavailable);
    return false;
  }
  if (runtimeSwitchBusy()) {
    notice(busy.empty() ? std::string_view(texts->RuntimeRefreshBusy) : busy);
    return false;
  }
  if (runtimeSwitchPending()) {
    notice(texts->RuntimeSwitchPending);
    return false;
  }
  return true;
}

// Needs a bound controller. A failed snapshot is reported but does not stop the switch, since the
// history is carried over from memory. A failed lease on the session path does stop it: nullopt
// tells the caller to schedule nothing, and the notice has already been posted.
std::optional<chatTUI::switchCarry> chatTUI::prepareRuntimeSwitch(std::string_view area,
                                                                  std::string_view snapshotPrefix) {
  if (base::Error err = ctrl->Snapshot()) notice(std::string(snapshotPrefix) + err.Message());
  switchCarry carry{.history = ctrl->History().get(), .path = ctrl->SessionPath()};
  if (leases) {
    if (base::Error err = leases->Rebind(carry.path)) {
      notice(sessionInUseNotice(area, err));
      return std::nullopt;
    }
  }
  return carry;
}

// The flag and the stored command are set together, so the switch counts as pending before the
// build has run. The return reads the member because build has been moved from.
tui::Cmd chatTUI::setPendingSwitch(tui::Cmd build) {
  modelSwitchPending = true;
  pendingModelSwitch = std::move(build);
  return pendingModelSwitch;
}

// The command captures what it needs instead of this, so it can run off the update loop and finish
// after the chat has ended. The lambda is mutable because it moves the carried values out, which
// makes it good for one run.
tui::Cmd chatTUI::runtimeSwitchBuild(controllerBuildSpec spec, switchCarry carry,
                                     std::string profile, std::string failurePrefix,
                                     std::string successNotice) const {
  return tui::Cmd::Func(
      [build = buildController, old = ctrl, switches = switches, spec = std::move(spec),
       carry = std::move(carry), profile = std::move(profile),
       failurePrefix = std::move(failurePrefix),
       successNotice = std::move(successNotice)](const base::Context&) mutable -> tui::Msg {
        // Counted before any other work, and the guard uncounts it on each way out. The guard ends
        // after built() has registered the controller, so a finish() that sees the count reach
        // zero also finds that controller in the list.
        switches->started();
        struct endedGuard {
          switchBuilds& s;
          ~endedGuard() { s.ended(); }
        } guard{*switches};
        // The modes as they are when the build starts, not when it was scheduled.
        spec.ToolApprovalMode = old->ToolApprovalMode();
        spec.PlanMode = old->PlanMode();
        modelSwitchMsg m{.ref = spec.ModelRef, .profile = std::move(profile)};
        auto built = build(spec, std::move(carry.history), std::move(carry.path), old);
        // A failure travels as a message with the error and no controller; nothing is registered
        // as unclaimed and the old controller is left as it was.
        if (!built) {
          m.failurePrefix = std::move(failurePrefix);
          m.err = built.error();
          return m;
        }
        const std::shared_ptr<control::SessionAPI>& next = *built;
        if (!switches->built(next)) {
          // The chat has ended: nobody will take this controller.
          if (auto c = std::dynamic_pointer_cast<control::Controller>(next)) c->ReleaseResources();
          return {};
        }
        m.ctrl = next;
        m.oldCtrl = old;
        m.label = next->Label();
        m.commands = next->Commands();
        m.skills = next->SlashSkills();
        m.host = next->Host();
        m.successNotice = std::move(successNotice);
        m.effort = std::move(spec.EffortOverride);
        return m;
      });
}

void switchBuilds::started() {
  std::lock_guard lock(mu_);
  ++running_;
}

void switchBuilds::ended() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

// Checks finished_ and adds to the list under one lock shared with finish(). A new controller is
// therefore either in the list finish() hands over or refused here, in which case the build
// releases it.
bool switchBuilds::built(const std::shared_ptr<control::SessionAPI>& next) {
  std::lock_guard lock(mu_);
  if (finished_) return false;
  unclaimed_.push_back(next);
  return true;
}

// Called once a controller has an owner, so that finish() does not hand it out for release as
// well. One that is not listed changes nothing.
void switchBuilds::claim(const std::shared_ptr<control::SessionAPI>& next) {
  std::lock_guard lock(mu_);
  std::erase(unclaimed_, next);
}

// Waits up to grace for running builds, then closes the list even if some still run. With a grace
// of 0 and one build under way, the result lacks its controller, and built() later returns false
// to that build. The exchange empties the list, so a second call hands nothing over twice.
std::vector<std::shared_ptr<control::SessionAPI>> switchBuilds::finish(
    std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  // The wait gives up the lock, which lets builds register and end meanwhile.
  cv_.wait_for(lock, grace, [&] { return running_ == 0; });
  finished_ = true;
  return std::exchange(unclaimed_, {});
}

tui::Cmd chatTUI::scheduleCurrentControllerRebuild(std::string_view area, std::string notice_) {
  return scheduleControllerRebuild(area, std::string(area), std::move(notice_));
}

// Rebuilds with the current model and profile. It does not test for a busy or pending switch; that
// is the part of runtimeSettingChangeReady. An empty command means nothing was scheduled.
tui::Cmd chatTUI::scheduleControllerRebuild(std::string_view area, std::string failurePrefix,
                                            std::string successNotice, std::string_view scheduled) {
  if (!ctrl) return {};
  if (!buildController) {
    notice(i18n::Current()->RuntimeRefreshUnavailable);
    return {};
  }
  auto carry = prepareRuntimeSwitch(area, std::string(area) + ": snapshot failed: ");
  if (!carry) return {};
  // Announced only after the lease is held, so a refused switch does not claim to be scheduled.
  if (!scheduled.empty()) notice(scheduled);
  controllerBuildSpec spec{.ModelRef = modelRef, .RuntimeProfile = runtimeProfile};
  return setPendingSwitch(runtimeSwitchBuild(std::move(spec), std::move(*carry), "",
                                             std::move(failurePrefix), std::move(successNotice)));
}

// A session that is not a control::Controller gives an empty command. The captured pointer keeps
// the old controller alive until its release has run.
tui::Cmd chatTUI::releaseReplacedController(std::shared_ptr<control::SessionAPI> old) const {
  auto c = std::dynamic_pointer_cast<control::Controller>(old);
  if (!c) return {};
  // Stopping MCP servers and jobs may take a while: off the update loop.
  return tui::Cmd::Func([c = std::move(c)](const base::Context&) -> tui::Msg {
    c->ReleaseResources();
    return {};
  });
}

void chatTUI::replayActiveBranch(std::string_view heading) {
  closeTurnViewState();
  bubblePending = false;
  turnDiscarded = false;
  planMode = false;
  // The controller's mode is reset along with the chat's own, because a later runtimeSwitchBuild
  // copies plan mode from the controller.
  if (ctrl) ctrl->SetPlanMode(false);
  sessionSwitch = true;
  clearTranscriptDisplay();
  transcriptDirty = true;
  forceGotoBottom = true;
  commitLine("");
  if (!heading.empty()) commitLine(dim("  -- " + std::string(heading) + " --"));
  if (!ctrl) return;
  // The conversation goes in as a single replay source, below the heading; without a controller
  // the transcript ends at the heading.
  commitTranscriptSource(
      transcriptSource{.kind = transcriptSourceReplay, .history = ctrl->History().get()});
}

}  // namespace kestovan::cli
