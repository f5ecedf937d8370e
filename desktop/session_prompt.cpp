/*
 * Moves a conversation and its settings into a newly built controller and reports what that
 * controller then holds. Callers configure the controller first; the resume functions then swap
 * the stored system prompt for the one in the controller's own history, resume, and add the legacy
 * goal where it applies. Last, plan mode and approval mode are set once more and read back, and
 * the read-back is the result. The prompt and the goal-state file must both be looked at before
 * Resume. A null controller passes through the resume helpers without effect and becomes an error
 * in the read-back.
 */
#include "desktop/session_prompt.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "control/controller.h"
#include "session/load.h"
#include "session/storage.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace {

// Whether the session at path keeps its goal in a goal-state file of its own; a session without a
// path has none. A file that cannot be looked at counts as missing.
bool hasGoalStateFile(std::string_view path) {
  const std::string file = store::SessionGoalState(path);
  if (file.empty()) return false;
  // With an error code, exists returns false on failure instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(file, ec);
}

// The legacy goal of the tab, for a session that holds no goal of its own.
void applyLegacyGoal(control::SessionAPI* ctrl, bool goalStateFile, std::string_view goal) {
  // A view into goal, so nothing is copied; a goal of white space alone sets nothing.
  const std::string_view trimmed = base::TrimSpace(goal);
  if (!goalStateFile && !trimmed.empty()) ctrl->SetGoal(trimmed);
}

// Reads the prompt out of the history the controller was built with, so it must run before Resume
// puts another conversation in place.
std::string freshPromptOf(control::SessionAPI* ctrl) {
  return systemPromptFrom(ctrl->History().get());
}

}  // namespace

void configureControllerRuntime(control::SessionAPI* ctrl, control::SessionAPI* previous,
                                const normalizedTabRuntime& runtime) {
  if (!ctrl) return;
  ctrl->EnableInteractiveApproval();
  (void)applyTabModeToController(ctrl, runtime.tabMode());
  (void)applyTabToolApprovalModeToController(ctrl, runtime.toolApprovalMode);
  // What the user granted for the session stays granted in its next controller.
  if (previous && previous != ctrl) {
    // Skipped when both pointers are the same controller, which already holds its own grants.
    ctrl->RestoreSessionAuthorizations(previous->SessionAuthorizations());
  }
}

base::Result<normalizedTabRuntime> resumeControllerRuntimeWithSession(
    control::SessionAPI* ctrl, std::shared_ptr<session::Session> loaded, std::string_view path,
    const normalizedTabRuntime& runtime) {
  if (loaded) {
    resumeLoadedSessionAndGoal(ctrl, std::move(loaded), path, runtime.legacyGoal);
  } else {
    // The empty message list makes the callee bind only the path, but the legacy goal is still
    // applied when no goal-state file exists.
    resumeWithFreshSystemPromptAndGoal(ctrl, {}, path, runtime.legacyGoal);
  }
  return normalizeRestoredControllerRuntime(ctrl, runtime);
}

base::Result<normalizedTabRuntime> resumeControllerRuntimeWithMessages(
    control::SessionAPI* ctrl, std::vector<provider::Message> msgs, std::string_view path,
    const normalizedTabRuntime& runtime, const session::Session* baseline) {
  resumeWithFreshSystemPromptAndGoal(ctrl, std::move(msgs), path, runtime.legacyGoal, baseline);
  return normalizeRestoredControllerRuntime(ctrl, runtime);
}

base::Result<normalizedTabRuntime> normalizeRestoredControllerRuntime(
    control::SessionAPI* ctrl, const normalizedTabRuntime& runtime) {
  if (!ctrl) return base::Fail(base::NewError("replacement controller is nil"));
  const bool plan = runtime.collaborationMode == "plan";
  ctrl->SetPlanMode(plan);
  (void)applyTabToolApprovalModeToController(ctrl, runtime.toolApprovalMode);
  // Keeps plan mode and a running goal from holding at once. It runs before the read-back, so the
  // cleared goal does not show up in the result.
  if (plan && ctrl->GoalStatus() == "running") ctrl->ClearGoal();

  // Starts from "normal" with no legacy goal; the branches below change that only for what the
  // controller itself reports.
  normalizedTabRuntime out{.collaborationMode = "normal",
                           .toolApprovalMode = runtime.toolApprovalMode,
                           .tokenMode = runtime.tokenMode};
  if (ctrl->PlanMode()) {
    out.collaborationMode = "plan";
  } else if (ctrl->GoalStatus() == "running") {
    std::string goal(base::TrimSpace(ctrl->Goal()));
    // A running goal with blank text does not count, and the mode stays "normal".
    if (!goal.empty()) {
      out.collaborationMode = "goal";
      out.legacyGoal = std::move(goal);
    }
  }
  out.toolApprovalMode = normalizeToolApprovalMode(ctrl->ToolApprovalMode());

  if (ctrl->PlanMode() != (out.collaborationMode == "plan")) {
    return base::Fail(base::NewError("replacement collaboration mode validation failed"));
  }
  // Both sides are normalised, so two spellings that normalise to the same mode do not fail.
  if (normalizeToolApprovalMode(runtime.toolApprovalMode) != out.toolApprovalMode) {
    return base::Fail(base::Errorf("replacement tool approval mode = {}, want {}",
                                   base::Quote(out.toolApprovalMode),
                                   base::Quote(runtime.toolApprovalMode)));
  }
  return out;
}

void resumeLoadedSessionAndGoal(control::SessionAPI* ctrl, std::shared_ptr<session::Session> s,
                                std::string_view path, std::string_view goal) {
  // Without a session nothing happens at all: neither the path nor the goal is set.
  if (!ctrl || !s) return;
  // Looked at before the resume, which may write the session's goal state.
  const bool goalStateFile = hasGoalStateFile(path);
  // The arguments are evaluated before the call, so freshPromptOf still sees the controller's
  // original history.
  ctrl->Resume(sessionWithFreshSystemPrompt(s, freshPromptOf(ctrl)), path);
  applyLegacyGoal(ctrl, goalStateFile, goal);
}

void resumeWithFreshSystemPromptAndGoal(control::SessionAPI* ctrl,
                                        std::vector<provider::Message> msgs, std::string_view path,
                                        std::string_view goal, const session::Session* baseline) {
  if (!ctrl) return;
  const bool goalStateFile = hasGoalStateFile(path);
  resumeWithFreshSystemPrompt(ctrl, std::move(msgs), path, baseline);
  // Uses the answer from before the resume, and runs even when msgs was empty.
  applyLegacyGoal(ctrl, goalStateFile, goal);
}

void resumeWithFreshSystemPrompt(control::SessionAPI* ctrl, std::vector<provider::Message> msgs,
                                 std::string_view path, const session::Session* baseline) {
  if (!ctrl) return;
  if (msgs.empty()) {
    // The controller keeps the empty conversation it was built with.
    if (!path.empty()) ctrl->SetSessionPath(path);
    return;
  }
  const std::string fresh = freshPromptOf(ctrl);
  // Must come before the swap, which moves msgs and overwrites the stored prompt.
  logSystemPromptSwap(systemPromptFrom(msgs), fresh, path);
  msgs = withFreshSystemPrompt(std::move(msgs), fresh);
  if (!path.empty()) {
    // On the stored file's baseline and counters, so the next save appends to it instead of
    // rewriting it. The list is moved into the new session, not copied again: a long transcript
    // is held once more, not twice.
    const auto compatible = [&msgs](const session::Session* s) {
      // Captures msgs by reference and runs after the swap, so it judges the list with the fresh
      // prompt in it. It must not be called once msgs has been moved, which is why each branch
      // that moves the list returns.
      return session::messagesCompatibleForStorageBaseline(s->Snapshot().get(), msgs);
    };
    // Tried first because it spares loading the file. A baseline that is not compatible does not
    // settle the matter: the stored file is then loaded and tried.
    if (baseline && compatible(baseline)) {
      ctrl->Resume(session::Session::CloneWithMessages(baseline, std::move(msgs)), path);
      return;
    }
    // A file that fails to load is no error here; like an incompatible one, it leads to the blank
    // session below.
    if (auto stored = session::LoadSession(path); stored && compatible(stored->get())) {
      ctrl->Resume(session::Session::CloneWithMessages(stored->get(), std::move(msgs)), path);
      return;
    }
  }
  // Also reached with an empty path, where there is no stored file to build on.
  const auto blank = std::make_shared<session::Session>();
  ctrl->Resume(session::Session::CloneWithMessages(blank.get(), std::move(msgs)), path);
}

std::shared_ptr<session::Session> sessionWithFreshSystemPrompt(
    const std::shared_ptr<session::Session>& s, std::string_view prompt) {
  if (!s) return nullptr;
  const provider::SharedMessages msgs = s->Snapshot();
  const std::string persisted = systemPromptFrom(msgs.get());
  // Returns the same object, not a clone. When only prompt is blank the code goes on, and the
  // clone keeps the stored prompt, because withFreshSystemPrompt leaves the list alone.
  if (persisted.empty() && base::TrimSpace(prompt).empty()) return s;
  logSystemPromptSwap(persisted, prompt, "");
  return session::Session::CloneWithMessages(s.get(), withFreshSystemPrompt(msgs.get(), prompt));
}

std::vector<provider::Message> withFreshSystemPrompt(std::vector<provider::Message> msgs,
                                                     std::string_view prompt) {
  if (base::TrimSpace(prompt).empty()) return msgs;
  for (auto& m : msgs) {
    if (m.Role != provider::RoleSystem) continue;
    m.Content = std::string(prompt);
    m.ReasoningContent.clear();
    m.ReasoningSignature.clear();
    m.ToolCalls.clear();
    m.ToolCallID.clear();
    m.Name.clear();
    // Returning inside the loop limits the change to the first system message; later ones keep
    // their content.
    return msgs;
  }
  // For example, user, assistant becomes system, user, assistant.
  msgs.insert(msgs.begin(), provider::Message{.Role = std::string(provider::RoleSystem),
                                              .Content = std::string(prompt)});
  return msgs;
}

std::string systemPromptFrom(const std::vector<provider::Message>& msgs) {
  for (const auto& m : msgs) {
    // The first system message decides even when its content is empty, so callers cannot tell that
    // case from a list without one.
    if (m.Role == provider::RoleSystem) return m.Content;
  }
  return {};
}

void logSystemPromptSwap(std::string_view persisted, std::string_view fresh,
                         std::string_view path) {
  if (persisted.empty() || fresh.empty() || persisted == fresh) return;
  // Logs the lengths of the two prompts, not their text.
  base::log::Warn(
      "desktop: resume swapped a differing system prompt; conversation prefix cache will miss",
      {{"path", path}, {"persisted_len", persisted.size()}, {"fresh_len", fresh.size()}});
}

}  // namespace kestovan::desktop
