/*
 * Works out the settings in force for a tab and converts them between their stored, effective and
 * normalised forms. A live tab and a copied snapshot are both reduced to one small view, so a
 * single set of rules serves both: a controller's answers win, and the stored strings count only
 * without one. normalizedRuntime condenses a snapshot into the settings for a rebuilt controller,
 * and applyNormalizedRuntimeToTabLocked writes them back to the tab. Functions ending in Locked
 * take no lock themselves and rely on the caller holding mu.
 */
#include "desktop/tab_runtime.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "boot/tokenmode.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"

namespace kestovan::desktop {

namespace {

// The fields the effective-setting rules read, from a tab or from its snapshot.
struct settingsView {
  // The pointer and the views are borrowed from the tab or snapshot, so a view must not outlive
  // its source or a change to its strings. The callers here build one and use it up within a
  // single expression.
  control::SessionAPI* ctrl = nullptr;
  std::string_view mode;
  std::string_view goal;
  std::string_view toolApprovalMode;
};

settingsView viewOf(const WorkspaceTab& tab) {
  return {tab.Ctrl.get(), tab.mode, tab.goal, tab.toolApprovalMode};
}

settingsView viewOf(const tabRuntimeSnapshot& s) {
  return {s.ctrl.get(), s.mode, s.goal, s.toolApprovalMode};
}

std::string modeOf(const settingsView& v) {
  // With a controller the stored mode is not consulted at all; the mode is put together from its
  // two switches.
  if (v.ctrl) return tabModeFromAxes(v.ctrl->PlanMode(), v.ctrl->AutoApproveTools());
  return normalizeTabMode(v.mode);
}

std::string goalOf(const settingsView& v) {
  if (v.ctrl) return v.ctrl->Goal();
  return std::string(base::TrimSpace(v.goal));
}

std::string goalStatusOf(const settingsView& v) {
  if (v.ctrl) return v.ctrl->GoalStatus();
  // A stored goal has no status of its own, so its mere presence counts as running.
  return base::TrimSpace(v.goal).empty() ? "stopped" : "running";
}

std::string collaborationModeOf(const settingsView& v) {
  // Plan is tested first and hides a goal: mode "plan-yolo" with a running goal gives "plan". A
  // goal whose controller reports another status than "running" gives "normal".
  if (tabModeHasPlan(modeOf(v))) return "plan";
  if (!base::TrimSpace(goalOf(v)).empty() && goalStatusOf(v) == "running") return "goal";
  return "normal";
}

std::string toolApprovalModeOf(const settingsView& v) {
  if (v.ctrl) return v.ctrl->ToolApprovalMode();
  return normalizeToolApprovalMode(v.toolApprovalMode);
}

}  // namespace

// Case and blanks count here, unlike for approval modes: "PLAN" and " plan" both give "normal".
std::string normalizeTabMode(std::string_view mode) {
  if (mode == "plan" || mode == "yolo" || mode == "plan-yolo") return std::string(mode);
  if (mode == "yolo-plan") return "plan-yolo";
  return "normal";
}

std::string tabModeFromAxes(bool plan, bool autoApprove) {
  if (plan) return autoApprove ? "plan-yolo" : "plan";
  return autoApprove ? "yolo" : "normal";
}

bool tabModeHasPlan(std::string_view mode) {
  const std::string m = normalizeTabMode(mode);
  return m == "plan" || m == "plan-yolo";
}

bool tabModeHasAutoApproveTools(std::string_view mode) {
  const std::string m = normalizeTabMode(mode);
  return m == "yolo" || m == "plan-yolo";
}

// Interaction modes are not all approval modes: "yolo" is in both vocabularies, but "plan-yolo" is
// unknown here and falls to "ask".
std::string normalizeToolApprovalMode(std::string_view mode) {
  const std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "auto") return "auto";
  if (m == "full" || m == "yolo" || m == "bypass" || m == "full-access") return "yolo";
  return "ask";
}

std::string persistedToolApprovalMode(std::string_view mode) {
  std::string m = normalizeToolApprovalMode(mode);
  return m == "ask" ? "" : m;
}

std::string persistedTabMode(std::string_view mode) {
  std::string m = normalizeTabMode(mode);
  return m == "normal" ? "" : m;
}

std::string persistedTabTokenMode(std::string_view tokenMode) {
  std::string m = boot::NormalizeTokenMode(tokenMode);
  // Only the two non-default token modes are stored; whatever else the normaliser returns is
  // stored as the default.
  return m == "economy" || m == "delivery" ? m : "";
}

std::vector<std::string> applyTabModeToController(control::SessionAPI* ctrl,
                                                  std::string_view mode) {
  if (!ctrl) return {};
  const std::string m = normalizeTabMode(mode);
  // The mode is split into its axes, so "yolo-plan" arrives as plan on and automatic approval on.
  return ctrl->ApplyMode(tabModeHasPlan(m), tabModeHasAutoApproveTools(m));
}

std::vector<std::string> applyTabToolApprovalModeToController(control::SessionAPI* ctrl,
                                                              std::string_view mode) {
  if (!ctrl) return {};
  return ctrl->ApplyToolApprovalMode(normalizeToolApprovalMode(mode));
}

std::string currentTabMode(const WorkspaceTab* tab) {
  return tab ? modeOf(viewOf(*tab)) : "normal";
}

std::string currentTabGoal(const WorkspaceTab* tab) { return tab ? goalOf(viewOf(*tab)) : ""; }

std::string currentTabGoalStatus(const WorkspaceTab* tab) {
  return tab ? goalStatusOf(viewOf(*tab)) : "stopped";
}

std::string currentTabCollaborationMode(const WorkspaceTab* tab) {
  return tab ? collaborationModeOf(viewOf(*tab)) : "normal";
}

std::string currentTabToolApprovalMode(const WorkspaceTab* tab) {
  return tab ? toolApprovalModeOf(viewOf(*tab)) : "ask";
}

// Approval "auto" does not count as the automatic axis: "plan" with "auto" gives "plan", while
// "plan" with "yolo" gives "plan-yolo".
std::string normalizedTabRuntime::tabMode() const {
  return tabModeFromAxes(collaborationMode == "plan", toolApprovalMode == "yolo");
}

std::string tabRuntimeSnapshot::currentMode() const { return modeOf(viewOf(*this)); }
std::string tabRuntimeSnapshot::currentGoal() const { return goalOf(viewOf(*this)); }
std::string tabRuntimeSnapshot::currentGoalStatus() const { return goalStatusOf(viewOf(*this)); }
std::string tabRuntimeSnapshot::collaborationMode() const {
  return collaborationModeOf(viewOf(*this));
}
std::string tabRuntimeSnapshot::currentToolApprovalMode() const {
  return toolApprovalModeOf(viewOf(*this));
}

// Each source is read into the same four locals, with the approval mode normalised and the goal
// trimmed either way, so the choice below need not know whether a controller exists. The
// controller's answers replace the stored mode, goal and approval; the token mode comes from the
// snapshot in both cases.
normalizedTabRuntime tabRuntimeSnapshot::normalizedRuntime() const {
  bool plan = tabModeHasPlan(mode);
  std::string approval, running_goal, status;
  if (ctrl) {
    plan = ctrl->PlanMode();
    approval = normalizeToolApprovalMode(ctrl->ToolApprovalMode());
    running_goal = std::string(base::TrimSpace(ctrl->Goal()));
    status = ctrl->GoalStatus();
  } else {
    approval = normalizeToolApprovalMode(toolApprovalMode);
    running_goal = std::string(base::TrimSpace(goal));
    status = running_goal.empty() ? "stopped" : "running";
  }
  normalizedTabRuntime out{.toolApprovalMode = std::move(approval),
                           .tokenMode = boot::NormalizeTokenMode(tokenMode)};
  // Plan wins over a goal here as well, and legacyGoal is filled only in the goal branch. A goal
  // that is stopped or hidden by plan mode is therefore not carried over.
  if (plan) {
    out.collaborationMode = "plan";
  } else if (!running_goal.empty() && status == "running") {
    out.collaborationMode = "goal";
    out.legacyGoal = std::move(running_goal);
  } else {
    out.collaborationMode = "normal";
  }
  return out;
}

tabRuntimeSnapshot snapshotTabRuntimeLocked(const WorkspaceTab* tab) {
  if (!tab) return {};
  return tabRuntimeSnapshot{
      .ctrl = tab->Ctrl,
      .sink = tab->sink,
      .label = tab->Label,
      .ready = tab->Ready,
      .readOnly = tab->ReadOnly,
      .startupErr = tab->StartupErr,
      .scope = tab->Scope,
      .workspaceRoot = tab->WorkspaceRoot,
      .sessionPath = tab->SessionPath,
      .topicID = tab->TopicID,
      .topicTitle = tab->TopicTitle,
      .sharedHostKey = tab->SharedHostKey,
      .model = tab->model,
      .effort = tab->effort,
      .tokenMode = tab->tokenMode,
      .mode = tab->mode,
      .goal = tab->goal,
      .toolApprovalMode = tab->toolApprovalMode,
  };
}

void applyNormalizedRuntimeToTabLocked(WorkspaceTab* tab, const normalizedTabRuntime& runtime) {
  if (!tab) return;
  // The mode is rebuilt from the runtime, not kept: a tab stored as "plan-yolo" with approval
  // "ask" comes back as "plan".
  tab->mode = runtime.tabMode();
  tab->toolApprovalMode = normalizeToolApprovalMode(runtime.toolApprovalMode);
  tab->tokenMode = boot::NormalizeTokenMode(runtime.tokenMode);
  // Outside goal mode the stored goal is erased, so a later read without a controller does not
  // report it as running.
  tab->goal = runtime.collaborationMode == "goal" ? std::string(base::TrimSpace(runtime.legacyGoal))
                                                  : std::string();
}

// The lock is held only for the copy. The snapshot shares ownership of controller and sink, so
// both stay usable after a rebuild has replaced them on the tab.
tabRuntimeSnapshot App::tabRuntimeSnapshot(const std::shared_ptr<WorkspaceTab>& tab) const {
  std::shared_lock lock(mu);
  return snapshotTabRuntimeLocked(tab.get());
}

// Draws IDs until one is not a key of tabs. The answer holds only while the caller keeps mu, so
// the tab must be inserted under the same lock.
std::string App::newUniqueTabIDLocked() const {
  for (;;) {
    std::string id = newTabID();
    if (!tabs.contains(id)) return id;
  }
}

// The saved ID is trimmed and kept if free; a blank ID, or one already open, gets a fresh one, so
// two saved tabs with the same ID do not collide.
std::string App::restoredTabIDLocked(std::string_view savedID) {
  std::string id(base::TrimSpace(savedID));
  if (!id.empty() && !tabs.contains(id)) return id;
  return newUniqueTabIDLocked();
}

}  // namespace kestovan::desktop
