/*
 * Pins down how tab settings are normalised, stored and resolved, and how saved tab IDs are
 * restored. The first test feeds the same words to both vocabularies; the next two compare a tab
 * without a controller with one whose controller contradicts its stored values. Both take a
 * snapshot to a normalised runtime, and the first of them also writes it back to the tab. The last
 * test works directly on the App's tab map with the lock held.
 */
#include "desktop/tab_runtime.h"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/tabs_testing.h"

namespace kestovan::desktop {
namespace {

TEST(TabModeTest, Normalisers) {
  // Each word has a result in both vocabularies, and they differ on purpose: "full" is no
  // interaction mode but gives approval "yolo", while "plan-yolo" is a mode but gives approval
  // "ask". "PLAN" and " AUTO " show that only approval modes ignore case and blanks.
  const struct {
    std::string in, mode, approval;
  } cases[] = {
      {"plan", "plan", "ask"},
      {"yolo", "yolo", "yolo"},
      {"plan-yolo", "plan-yolo", "ask"},
      {"yolo-plan", "plan-yolo", "ask"},
      {"normal", "normal", "ask"},
      {"", "normal", "ask"},
      {"PLAN", "normal", "ask"},
      {" plan", "normal", "ask"},
      {"auto", "normal", "auto"},
      {" AUTO ", "normal", "auto"},
      {"full", "normal", "yolo"},
      {"bypass", "normal", "yolo"},
      {"  Full-Access ", "normal", "yolo"},
      {"YOLO", "normal", "yolo"},
      {"deny", "normal", "ask"},
      {"allow", "normal", "ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeTabMode(c.in), c.mode);
    EXPECT_EQ(normalizeToolApprovalMode(c.in), c.approval);
    // The stored form is derived from the expected column, so a new row needs no extra value:
    // "normal" and "ask" must become empty, the rest stay as they are.
    EXPECT_EQ(persistedTabMode(c.in), c.mode == "normal" ? "" : c.mode);
    EXPECT_EQ(persistedToolApprovalMode(c.in), c.approval == "ask" ? "" : c.approval);
    EXPECT_EQ(tabModeHasPlan(c.in), c.mode == "plan" || c.mode == "plan-yolo");
    EXPECT_EQ(tabModeHasAutoApproveTools(c.in), c.mode == "yolo" || c.mode == "plan-yolo");
  }
  EXPECT_EQ(tabModeFromAxes(true, true), "plan-yolo");
  EXPECT_EQ(tabModeFromAxes(true, false), "plan");
  EXPECT_EQ(tabModeFromAxes(false, true), "yolo");
  EXPECT_EQ(tabModeFromAxes(false, false), "normal");
  // Aliases are resolved before storing, and both "full" and the unlisted "balanced" end up as the
  // empty default.
  for (auto [in, want] : {std::pair{"eco", "economy"},
                          {" Economy", "economy"},
                          {"quality", "delivery"},
                          {"full", ""},
                          {"balanced", ""},
                          {"", ""}}) {
    EXPECT_EQ(persistedTabTokenMode(in), want) << in;
  }
}

TEST(TabSettingsTest, StoredValuesWithoutAController) {
  WorkspaceTab tab("tab_1");
  tab.mode = "plan-yolo";
  // The approval mode disagrees with the automatic half of "plan-yolo" on purpose; the round trip
  // below depends on this mismatch.
  tab.toolApprovalMode = "ask";
  tab.tokenMode = "eco";
  EXPECT_EQ(currentTabMode(&tab), "plan-yolo");
  EXPECT_EQ(currentTabCollaborationMode(&tab), "plan");
  EXPECT_EQ(currentTabToolApprovalMode(&tab), "ask");

  auto snap = snapshotTabRuntimeLocked(&tab);
  EXPECT_EQ(snap.collaborationMode(), "plan");
  const normalizedTabRuntime rt = snap.normalizedRuntime();
  // The values are positional: collaboration mode, approval mode, token mode, goal. "eco" has
  // become "economy" on the way.
  EXPECT_EQ(rt, (normalizedTabRuntime{"plan", "ask", "economy", ""}));
  // The automatic axis travels only through the approval mode: it is lost here.
  applyNormalizedRuntimeToTabLocked(&tab, rt);
  EXPECT_EQ(tab.mode, "plan");
  EXPECT_EQ(tab.tokenMode, "economy");

  // A stored goal without a controller runs.
  WorkspaceTab goal_tab("tab_2");
  // The surrounding blanks and the upper case below check that the goal is trimmed and the
  // approval mode lower-cased when read.
  goal_tab.goal = "  ship it ";
  goal_tab.toolApprovalMode = "YOLO";
  EXPECT_EQ(currentTabGoal(&goal_tab), "ship it");
  EXPECT_EQ(currentTabGoalStatus(&goal_tab), "running");
  EXPECT_EQ(currentTabCollaborationMode(&goal_tab), "goal");
  const normalizedTabRuntime goal_rt = snapshotTabRuntimeLocked(&goal_tab).normalizedRuntime();
  EXPECT_EQ(goal_rt, (normalizedTabRuntime{"goal", "yolo", "full", "ship it"}));
  applyNormalizedRuntimeToTabLocked(&goal_tab, goal_rt);
  // No mode was set on this tab; "yolo" comes from the approval mode alone, since collaboration
  // mode "goal" leaves the plan axis off.
  EXPECT_EQ(goal_tab.mode, "yolo");
  EXPECT_EQ(goal_tab.goal, "ship it");
  EXPECT_EQ(goal_tab.toolApprovalMode, "yolo");

  // A null tab reads as the defaults.
  EXPECT_EQ(currentTabMode(nullptr), "normal");
  EXPECT_EQ(currentTabGoalStatus(nullptr), "stopped");
  EXPECT_EQ(currentTabCollaborationMode(nullptr), "normal");
  EXPECT_EQ(currentTabToolApprovalMode(nullptr), "ask");
  EXPECT_EQ(snapshotTabRuntimeLocked(nullptr).ctrl, nullptr);
}

// The stored mode, goal and approval each contradict the controller, so a rule that read the tab
// instead would fail here.
TEST(TabSettingsTest, TheControllerWinsOverStoredValues) {
  testutil::TabsEnv env;
  auto app = NewApp();
  auto tab = std::make_shared<WorkspaceTab>("tab_1");
  tab->mode = "normal";
  tab->goal = "stored goal";
  tab->toolApprovalMode = "auto";
  // An effort set to "" is not the same as no effort; the snapshot must keep the optional filled,
  // as checked below.
  tab->effort = "";
  tab->Ctrl = testutil::BareController(env.Path("a.jsonl"));
  tab->Ctrl->SetPlanMode(true);
  tab->Ctrl->SetToolApprovalMode("yolo");

  // The automatic axis is asked of the controller, so the check covers how the mode is put
  // together and not how the controller derives that axis.
  EXPECT_EQ(currentTabMode(tab.get()), tabModeFromAxes(true, tab->Ctrl->AutoApproveTools()));
  EXPECT_EQ(currentTabToolApprovalMode(tab.get()), tab->Ctrl->ToolApprovalMode());
  // The stored goal does not count once a controller without a running goal exists.
  EXPECT_EQ(currentTabGoal(tab.get()), "");
  EXPECT_NE(currentTabGoalStatus(tab.get()), "running");

  const tabRuntimeSnapshot snap = app->tabRuntimeSnapshot(tab);
  EXPECT_EQ(snap.ctrl, tab->Ctrl);
  ASSERT_TRUE(snap.effort.has_value());
  EXPECT_EQ(*snap.effort, "");
  const normalizedTabRuntime rt = snap.normalizedRuntime();
  EXPECT_EQ(rt.collaborationMode, "plan");
  EXPECT_EQ(rt.toolApprovalMode, "yolo");
  // Plan mode carries no goal, although the tab still stores one.
  EXPECT_EQ(rt.legacyGoal, "");
  EXPECT_EQ(rt.tabMode(), "plan-yolo");
  EXPECT_EQ(app->tabRuntimeSnapshot(nullptr).ctrl, nullptr);
}

TEST(RestoredTabIDTest, SavedIDWhenFreeElseFresh) {
  auto app = NewApp();
  // restoredTabIDLocked expects mu to be held, and the test also writes to tabs.
  std::unique_lock lock(app->mu);
  EXPECT_EQ(app->restoredTabIDLocked(" tab_saved "), "tab_saved");
  app->tabs["tab_saved"] = std::make_shared<WorkspaceTab>("tab_saved");
  // A taken ID, an empty one and a blank one must each lead to a fresh ID.
  for (std::string_view saved : {"tab_saved", "", "  "}) {
    const std::string id = app->restoredTabIDLocked(saved);
    EXPECT_NE(id, "tab_saved");
    EXPECT_TRUE(id.starts_with("tab_")) << id;
    // The prefix "tab_" takes 4 characters, which leaves 32 for the generated part.
    EXPECT_EQ(id.size(), 36u) << id;
  }
}

}  // namespace
}  // namespace kestovan::desktop
