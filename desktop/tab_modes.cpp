// The interaction settings of a tab as the composer changes them: the interaction mode, the
// collaboration mode, the whole composer profile, the goal and the tool-approval mode. Each lives
// in the tab's fields (saved with the tab list, applied to every controller the tab builds later)
// and in the tab's controller, which acts on it.
//
// Every operation holds the tab's turnStartMu throughout (so it never overlaps a turn admission
// or another setting change on the tab), takes mu only to change the fields and again to save,
// and calls the controller outside mu.
#include "desktop/tab_modes.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab_runtime.h"

namespace kestovan::desktop {

namespace {

base::Error tabNoLongerAvailableErr() { return base::NewError("tab is no longer available"); }

// The stored tab list, when the tab is still the one registered under its id.
void saveIfRegistered(App& app, const std::shared_ptr<WorkspaceTab>& tab) {
  std::unique_lock lock(app.mu);
  if (app.tabRegisteredLocked(tab)) app.saveTabsLocked();
}

}  // namespace

std::string normalizeCollaborationMode(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  return m == "goal" || m == "plan" ? m : "normal";
}

void syncTabGoalToController(control::SessionAPI* ctrl, std::string_view goal) {
  if (!ctrl) return;
  const std::string_view g = base::TrimSpace(goal);
  // A running goal is not restarted.
  if (!g.empty() && base::TrimSpace(ctrl->Goal()) == g && ctrl->GoalStatus() == "running") return;
  ctrl->SetGoal(g);
}

// ---- interaction and collaboration modes ----

std::vector<std::string> App::SetModeForTab(std::string_view tabID, std::string_view mode) {
  if (activeRemoteWorkbench().ok) {
    // The remote session keeps the two axes apart; its outcome arrives with the snapshot.
    const std::string m = base::ToLowerASCII(base::TrimSpace(mode));
    (void)workbenchSetProfile(
        {.collaborationMode = m.find("plan") != std::string::npos ? "plan" : "normal",
         .toolApprovalMode = m.find("yolo") != std::string::npos ? "yolo" : "ask"});
    return {};
  }
  auto tab = tabByID(tabID);
  if (!tab) return {};
  std::lock_guard turn(tab->turnStartMu);
  const std::string m = normalizeTabMode(mode);
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string approval;
  {
    std::unique_lock lock(mu);
    if (!tabRegisteredLocked(tab)) return {};
    tab->mode = m;
    approval = normalizeToolApprovalMode(tab->toolApprovalMode);
    if (tabModeHasAutoApproveTools(m)) {
      approval = "yolo";
    } else if (approval == "yolo") {
      approval = "ask";
    }
    tab->toolApprovalMode = approval;
    ctrl = tab->Ctrl;
  }
  std::vector<std::string> ids = applyTabModeToController(ctrl.get(), m);
  // ApplyMode knows only "yolo" and "ask": an "auto" setting is put back.
  std::vector<std::string> more = applyTabToolApprovalModeToController(ctrl.get(), approval);
  ids.insert(ids.end(), more.begin(), more.end());
  saveIfRegistered(*this, tab);
  return ids;
}

void App::SetMode(std::string_view mode) { SetModeForTab("", mode); }

void App::SetCollaborationModeForTab(std::string_view tabID, std::string_view mode) {
  if (workbenchSetProfile({.collaborationMode = normalizeCollaborationMode(mode)}).first) return;
  auto tab = tabByID(tabID);
  if (!tab) return;
  std::lock_guard turn(tab->turnStartMu);
  const std::string collab = normalizeCollaborationMode(mode);
  const bool yolo = tabRuntimeSnapshot(tab).currentToolApprovalMode() == "yolo";
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string goal;
  bool plan = false;
  {
    std::unique_lock lock(mu);
    if (!tabRegisteredLocked(tab)) return;
    tab->mode = tabModeFromAxes(collab == "plan", yolo);
    if (collab != "goal") tab->goal.clear();
    ctrl = tab->Ctrl;
    goal = tab->goal;
    plan = tabModeHasPlan(tab->mode);
  }
  if (ctrl) {
    ctrl->SetPlanMode(plan);
    syncTabGoalToController(ctrl.get(), goal);
  }
  saveIfRegistered(*this, tab);
}

void App::SetCollaborationMode(std::string_view mode) { SetCollaborationModeForTab("", mode); }

void App::setPlanModeForTab(std::string_view tabID, bool on) {
  SetCollaborationModeForTab(tabID, on ? "plan" : "normal");
}

void App::SetPlanMode(bool on) { setPlanModeForTab("", on); }

base::Result<std::vector<std::string>> App::SetComposerProfileForTab(
    std::string_view tabID, std::string_view collaborationMode, std::string_view toolApprovalMode,
    std::string_view goal) {
  const std::string collab = normalizeCollaborationMode(collaborationMode);
  const std::string approval = normalizeToolApprovalMode(toolApprovalMode);
  const std::string trimmedGoal(base::TrimSpace(goal));
  // The goal is always sent, an empty one too: it clears the remote goal.
  if (auto [handled, err] = workbenchSetProfile(
          {.collaborationMode = collab, .toolApprovalMode = approval, .goal = trimmedGoal});
      handled) {
    if (err) {
      warnForTab(tabID, err.Message());
      return tl::unexpected(err);
    }
    return std::vector<std::string>{};
  }
  auto tab = tabByID(tabID);
  if (!tab) return tl::unexpected(tabNoLongerAvailableErr());
  std::lock_guard turn(tab->turnStartMu);
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string mode;
  {
    std::unique_lock lock(mu);
    if (!tabRegisteredLocked(tab)) return tl::unexpected(tabNoLongerAvailableErr());
    tab->toolApprovalMode = approval;
    const bool yolo = approval == "yolo";
    tab->goal = trimmedGoal;
    // A goal excludes plan mode.
    tab->mode = tabModeFromAxes(trimmedGoal.empty() && collab == "plan", yolo);
    ctrl = tab->Ctrl;
    mode = tab->mode;
  }
  std::vector<std::string> ids;
  if (ctrl) {
    ctrl->SetPlanMode(tabModeHasPlan(mode));
    ids = applyTabToolApprovalModeToController(ctrl.get(), approval);
    syncTabGoalToController(ctrl.get(), trimmedGoal);
  }
  saveIfRegistered(*this, tab);
  return ids;
}

// ---- goals ----

base::Error App::SetGoalForTab(std::string_view tabID, std::string_view goal) {
  auto tab = tabByID(tabID);
  if (!tab) return workspaceNotReadyErr(nullptr);
  std::lock_guard turn(tab->turnStartMu);
  const std::string trimmed(base::TrimSpace(goal));
  const std::string approval = tabRuntimeSnapshot(tab).currentToolApprovalMode();
  std::shared_ptr<control::SessionAPI> ctrl;
  bool plan = false;
  {
    std::unique_lock lock(mu);
    if (!tabRegisteredLocked(tab)) return workspaceNotReadyErrLocked(nullptr);
    tab->goal = trimmed;
    // Setting a goal leaves plan mode; clearing one keeps the mode.
    if (!trimmed.empty()) tab->mode = approval == "yolo" ? "yolo" : "normal";
    plan = tabModeHasPlan(tab->mode);
    ctrl = tab->Ctrl;
  }
  if (ctrl) {
    ctrl->SetPlanMode(plan);
    syncTabGoalToController(ctrl.get(), trimmed);
  }
  saveIfRegistered(*this, tab);
  return {};
}

base::Error App::SetGoal(std::string_view goal) { return SetGoalForTab("", goal); }
base::Error App::ClearGoal() { return SetGoalForTab("", ""); }
base::Error App::ClearGoalForTab(std::string_view tabID) { return SetGoalForTab(tabID, ""); }

bool App::ResumeGoalForTab(std::string_view tabID) {
  auto tab = tabByID(tabID);
  if (!tab) return false;
  std::lock_guard turn(tab->turnStartMu);
  auto ctrl = controllerForTab(tab);
  if (!ctrl || !ctrl->ResumeGoal()) return false;
  const std::string goal(base::TrimSpace(ctrl->Goal()));
  std::unique_lock lock(mu);
  if (tabRegisteredLocked(tab)) {
    tab->goal = goal;
    saveTabsLocked();
  }
  return true;
}

// ---- tool-approval mode ----

std::vector<std::string> App::SetToolApprovalModeForTab(std::string_view tabID,
                                                        std::string_view mode) {
  // The remote session gets the mode as typed (trimmed); its outcome is not reported.
  if (workbenchSetProfile({.toolApprovalMode = std::string(base::TrimSpace(mode))}).first) {
    return {};
  }
  auto tab = tabByID(tabID);
  if (!tab) return {};
  std::lock_guard turn(tab->turnStartMu);
  const std::string approval = normalizeToolApprovalMode(mode);
  const bool plan = tabModeHasPlan(tabRuntimeSnapshot(tab).currentMode());
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::unique_lock lock(mu);
    if (!tabRegisteredLocked(tab)) return {};
    tab->toolApprovalMode = approval;
    tab->mode = tabModeFromAxes(plan, approval == "yolo");
    ctrl = tab->Ctrl;
  }
  std::vector<std::string> ids = applyTabToolApprovalModeToController(ctrl.get(), approval);
  saveIfRegistered(*this, tab);
  return ids;
}

void App::SetToolApprovalMode(std::string_view mode) { SetToolApprovalModeForTab("", mode); }
void App::SetAutoApproveTools(bool on) { SetToolApprovalModeForTab("", on ? "yolo" : "ask"); }
void App::SetBypass(bool on) { SetAutoApproveTools(on); }

void App::bindModeOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("SetModeForTab", [this](S tab, S mode) { return SetModeForTab(tab, mode); });
  bridge.Bind("SetMode", [this](S mode) { SetMode(mode); });
  bridge.Bind("SetCollaborationModeForTab",
              [this](S tab, S mode) { SetCollaborationModeForTab(tab, mode); });
  bridge.Bind("SetCollaborationMode", [this](S mode) { SetCollaborationMode(mode); });
  bridge.Bind("SetPlanMode", [this](bool on) { SetPlanMode(on); });
  bridge.Bind("SetComposerProfileForTab", [this](S tab, S collab, S approval, S goal) {
    return SetComposerProfileForTab(tab, collab, approval, goal);
  });
  bridge.Bind("SetGoal", [this](S goal) { return SetGoal(goal); });
  bridge.Bind("SetGoalForTab", [this](S tab, S goal) { return SetGoalForTab(tab, goal); });
  bridge.Bind("ClearGoal", [this] { return ClearGoal(); });
  bridge.Bind("ClearGoalForTab", [this](S tab) { return ClearGoalForTab(tab); });
  bridge.Bind("ResumeGoalForTab", [this](S tab) { return ResumeGoalForTab(tab); });
  bridge.Bind("SetAutoApproveTools", [this](bool on) { SetAutoApproveTools(on); });
  bridge.Bind("SetBypass", [this](bool on) { SetBypass(on); });
  bridge.Bind("SetToolApprovalMode", [this](S mode) { SetToolApprovalMode(mode); });
  bridge.Bind("SetToolApprovalModeForTab",
              [this](S tab, S mode) { return SetToolApprovalModeForTab(tab, mode); });
}

}  // namespace kestovan::desktop
