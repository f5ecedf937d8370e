// The interaction settings of a tab: their vocabulary and normalisers, the effective setting of a
// tab (its controller's while it has one, its stored value otherwise), the snapshot of a tab's
// runtime fields that callers copy under the read lock and use after releasing it, and the
// normalised runtime a rebuilt controller starts with.
//
// Interaction modes: "normal", "plan", "yolo", "plan-yolo" (plan mode x automatic approval).
// Tool-approval modes: "ask", "auto", "yolo". Collaboration modes: "normal", "plan", "goal".
// Token modes: "full", "economy", "delivery".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

struct WorkspaceTab;
class tabEventSink;

// --- normalisers (exact, case-sensitive matching unless said otherwise) ---

// "plan", "yolo", "plan-yolo" stay; "yolo-plan" is "plan-yolo"; anything else is "normal".
std::string normalizeTabMode(std::string_view mode);
std::string tabModeFromAxes(bool plan, bool autoApprove);
bool tabModeHasPlan(std::string_view mode);
bool tabModeHasAutoApproveTools(std::string_view mode);
// Trimmed and lower-cased: "auto"; "full", "yolo", "bypass", "full-access" give "yolo"; else
// "ask".
std::string normalizeToolApprovalMode(std::string_view mode);
// The stored forms: the defaults ("ask", "normal", "full") are stored as "".
std::string persistedToolApprovalMode(std::string_view mode);
std::string persistedTabMode(std::string_view mode);
std::string persistedTabTokenMode(std::string_view tokenMode);

// --- applying a setting to a controller (null: nothing, no ids) ---

// The normalised mode's two axes: plan mode, and "yolo" or "ask" as the approval mode. The ids of
// the waiting approval requests the new mode answered.
std::vector<std::string> applyTabModeToController(control::SessionAPI* ctrl, std::string_view mode);
// The normalised tool-approval mode; the ids of the waiting requests it answered.
std::vector<std::string> applyTabToolApprovalModeToController(control::SessionAPI* ctrl,
                                                              std::string_view mode);

// --- effective settings of a tab (mu held at least shared; a null tab gives the default) ---

std::string currentTabMode(const WorkspaceTab* tab);
std::string currentTabGoal(const WorkspaceTab* tab);
std::string currentTabGoalStatus(const WorkspaceTab* tab);
std::string currentTabCollaborationMode(const WorkspaceTab* tab);
std::string currentTabToolApprovalMode(const WorkspaceTab* tab);

// The settings a rebuilt controller starts with.
struct normalizedTabRuntime {
  std::string collaborationMode;  // "normal", "plan" or "goal"
  std::string toolApprovalMode;   // normalised
  std::string tokenMode;          // normalised
  std::string legacyGoal;         // the running goal when collaborationMode is "goal"

  // The interaction mode: plan from collaborationMode "plan", automatic approval from
  // toolApprovalMode "yolo".
  std::string tabMode() const;
  bool operator==(const normalizedTabRuntime&) const = default;
};

// A tab's runtime fields copied under mu; the methods apply the effective-setting rules to the
// copy (the controller is called after the lock was released).
struct tabRuntimeSnapshot {
  std::shared_ptr<control::SessionAPI> ctrl;
  std::shared_ptr<tabEventSink> sink;
  std::string label;
  bool ready = false;
  bool readOnly = false;
  std::string startupErr;
  std::string scope;
  std::string workspaceRoot;
  std::string sessionPath;
  std::string topicID;
  std::string topicTitle;
  std::string sharedHostKey;
  std::string model;
  std::optional<std::string> effort;
  std::string tokenMode;
  std::string mode;
  std::string goal;
  std::string toolApprovalMode;

  std::string currentMode() const;
  std::string currentGoal() const;
  std::string currentGoalStatus() const;
  std::string collaborationMode() const;
  std::string currentToolApprovalMode() const;
  normalizedTabRuntime normalizedRuntime() const;
};

// The copy of a tab (the zero snapshot for a null tab); mu held at least shared.
tabRuntimeSnapshot snapshotTabRuntimeLocked(const WorkspaceTab* tab);

// Stores a normalised runtime on the tab (mu held exclusively): mode from both axes, the
// approval and token modes normalised, the trimmed goal only for collaboration mode "goal".
void applyNormalizedRuntimeToTabLocked(WorkspaceTab* tab, const normalizedTabRuntime& runtime);

}  // namespace kestovan::desktop
