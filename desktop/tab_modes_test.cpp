/*
 * Checks how a tab's mode, approval mode and goal change together when the App's setters run, and
 * what reaches the controller. A test sets up a tab with addTabWith, calls one setter, then
 * compares the fields read back from the tab with the exact list of controller calls made since
 * setup. The stored mode string joins two axes, plan and auto-approval, so "plan-yolo" means both
 * are on and "normal" means neither. Setters that can turn on auto-approval also return the IDs of
 * the approvals that were waiting.
 */
#include "desktop/tab_modes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_runtime.h"

namespace kestovan::desktop {
namespace {

using Strings = std::vector<std::string>;

class ModeTest : public testing::TabAppTest {
 protected:
  // A tab with these stored settings; its controller (when it has one) gets the same.
  opened addTabWith(const std::string& id, std::string mode, std::string approval,
                    std::string goal = "", bool controller = true) {
    auto t = addTab(id, {.controller = controller});
    // The controller is driven first because the strings are moved into the tab further down. A
    // tab made with controller = false skips this and has no entry in seen_, so newCalls, which
    // dereferences the controller, must not be used on it.
    if (t.ctrl) {
      t.ctrl->ApplyMode(tabModeHasPlan(mode), approval == "yolo");
      t.ctrl->SetToolApprovalMode(approval);
      if (!goal.empty()) t.ctrl->SetGoal(goal);
      // The setup calls above are already in the log, so their count is kept as the point where
      // newCalls starts. The mark does not move afterwards: a second newCalls in the same test
      // returns the earlier calls again.
      seen_[id] = t.ctrl->Calls().size();
    }
    std::unique_lock lock(app_->mu);
    t.tab->mode = std::move(mode);
    t.tab->toolApprovalMode = std::move(approval);
    t.tab->goal = std::move(goal);
    return t;
  }
  // The controller calls since the tab was set up.
  Strings newCalls(const opened& t) {
    Strings all = t.ctrl->Calls();
    return Strings(all.begin() + static_cast<long>(seen_[t.tab->ID]), all.end());
  }
  struct fields {
    std::string mode, approval, goal;
    bool operator==(const fields&) const = default;
  };
  fields stored(const opened& t) {
    // Copies the three fields under the lock, so the comparison works on one consistent state.
    // Don't call it while holding mu.
    std::shared_lock lock(app_->mu);
    return {t.tab->mode, t.tab->toolApprovalMode, t.tab->goal};
  }

  // Length of the controller's call log at the end of setup, by tab ID.
  std::map<std::string, size_t> seen_;
};

TEST_F(ModeTest, SetModeForTab) {
  struct Case {
    std::string approval, mode;
    fields want;
    Strings calls;
  };
  int n = 0;
  for (const Case& c : {
           // The reversed spelling "yolo-plan" is accepted but stored as "plan-yolo", and its yolo
           // half raises the approval mode from "ask" to "yolo".
           Case{"ask",
                "yolo-plan",
                {"plan-yolo", "yolo", ""},
                {"ApplyMode plan yolo", "ApplyToolApprovalMode yolo"}},
           Case{"ask", "Plan", {"normal", "ask", ""}, {"ApplyMode", "ApplyToolApprovalMode ask"}},
           Case{"ask", " plan", {"normal", "ask", ""}, {"ApplyMode", "ApplyToolApprovalMode ask"}},
           // "auto" survives: the controller gets "ask" from the mode, then "auto" again.
           Case{"auto",
                "plan",
                {"plan", "auto", ""},
                {"ApplyMode plan", "ApplyToolApprovalMode auto"}},
           Case{
               "yolo", "normal", {"normal", "ask", ""}, {"ApplyMode", "ApplyToolApprovalMode ask"}},
       }) {
    auto t = addTabWith("tab_" + std::to_string(n++), "normal", c.approval);
    app_->SetModeForTab(t.tab->ID, c.mode);
    EXPECT_EQ(stored(t), c.want) << c.approval << " " << c.mode;
    EXPECT_EQ(newCalls(t), c.calls) << c.approval << " " << c.mode;
    EXPECT_EQ(t.ctrl->ToolApprovalMode(), c.want.approval) << c.approval << " " << c.mode;
  }
  auto waiting = addTabWith("tab_wait", "normal", "ask");
  waiting.ctrl->SetPendingApprovals({"ap1", "ap2"});
  // Switching to yolo hands back the approvals that were pending, while an unknown tab yields an
  // empty list rather than an error.
  EXPECT_EQ(app_->SetModeForTab("tab_wait", "yolo"), (Strings{"ap1", "ap2"}));
  EXPECT_EQ(app_->SetModeForTab("tab_gone", "yolo"), Strings{});
}

TEST_F(ModeTest, CollaborationModes) {
  struct Case {
    std::string approval, collab;
    fields want;
    Strings calls;
  };
  int n = 0;
  for (const Case& c : {
           // Only the plan axis is pushed: the goal "g" is already running, so no SetGoal follows.
           // The other cases leave goal mode and therefore send an empty SetGoal, which clears it.
           Case{"ask", " GOAL ", {"normal", "ask", "g"}, {"SetPlanMode false"}},
           Case{"yolo", "plan", {"plan-yolo", "yolo", ""}, {"SetPlanMode true", "SetGoal "}},
           Case{"ask", "normal", {"normal", "ask", ""}, {"SetPlanMode false", "SetGoal "}},
           Case{"ask", "other", {"normal", "ask", ""}, {"SetPlanMode false", "SetGoal "}},
       }) {
    // The controller runs goal "g": keeping it does not restart it.
    auto t = addTabWith("tab_" + std::to_string(n++), "normal", c.approval, "g");
    app_->SetCollaborationModeForTab(t.tab->ID, c.collab);
    EXPECT_EQ(stored(t), c.want) << c.collab;
    EXPECT_EQ(newCalls(t), c.calls) << c.collab;
  }
  // The approval mode is the controller's, not the stored one.
  auto t = addTabWith("tab_ctrl", "normal", "ask");
  // Changed behind the tab's back, so the stored "ask" is now out of date. Turning plan on must
  // read "yolo" from the controller, which gives "plan-yolo" and not "plan".
  t.ctrl->SetToolApprovalMode("yolo");
  app_->SetPlanMode(false);  // the active tab is tab_0: this one is untouched
  app_->setPlanModeForTab("tab_ctrl", true);
  EXPECT_EQ(stored(t).mode, "plan-yolo");
}

TEST_F(ModeTest, ComposerProfile) {
  auto t = addTabWith("tab_a", "plan", "ask");
  t.ctrl->SetPendingApprovals({"ap1"});
  // A goal excludes plan mode whatever the collaboration mode says.
  auto ids = app_->SetComposerProfileForTab("tab_a", "plan", "YOLO", " ship ");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Strings{"ap1"});
  EXPECT_EQ(stored(t), (fields{"yolo", "yolo", "ship"}));
  EXPECT_EQ(newCalls(t),
            (Strings{"SetPlanMode false", "ApplyToolApprovalMode yolo", "SetGoal ship"}));

  // With an empty goal the collaboration mode decides again, so the same "plan" argument now takes
  // effect.
  ASSERT_TRUE(app_->SetComposerProfileForTab("tab_a", "plan", "ask", ""));
  EXPECT_EQ(stored(t), (fields{"plan", "ask", ""}));
  EXPECT_TRUE(t.ctrl->PlanMode());

  auto gone = app_->SetComposerProfileForTab("tab_gone", "normal", "ask", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "tab is no longer available");
}

TEST_F(ModeTest, Goals) {
  // Setting a goal leaves plan mode (for "yolo" when auto-approval is on); clearing keeps it.
  auto plan = addTabWith("tab_plan", "plan", "ask");
  // These setters return an error value that tests false on success, hence ASSERT_FALSE for calls
  // that must work.
  ASSERT_FALSE(app_->SetGoalForTab("tab_plan", "  reach it "));
  EXPECT_EQ(stored(plan), (fields{"normal", "ask", "reach it"}));
  EXPECT_EQ(newCalls(plan), (Strings{"SetPlanMode false", "SetGoal reach it"}));

  auto planYolo = addTabWith("tab_py", "plan-yolo", "yolo");
  ASSERT_FALSE(app_->SetGoalForTab("tab_py", "go"));
  EXPECT_EQ(stored(planYolo).mode, "yolo");
  ASSERT_FALSE(app_->ClearGoalForTab("tab_py"));
  EXPECT_EQ(stored(planYolo).goal, "");

  auto keep = addTabWith("tab_keep", "plan-yolo", "yolo", "g");
  ASSERT_FALSE(app_->ClearGoalForTab("tab_keep"));
  EXPECT_EQ(stored(keep), (fields{"plan-yolo", "yolo", ""}));
  EXPECT_TRUE(keep.ctrl->PlanMode());

  // The same goal again: not restarted while running, set again otherwise.
  auto running = addTabWith("tab_run", "normal", "ask", "g");
  ASSERT_FALSE(app_->SetGoalForTab("tab_run", " g "));
  EXPECT_EQ(newCalls(running), Strings{"SetPlanMode false"});
  // A blocked goal no longer counts as running, so the same text must be sent again. Only the last
  // call is compared because newCalls still includes the earlier SetPlanMode.
  running.ctrl->SetGoalStatus("blocked");
  ASSERT_FALSE(app_->SetGoalForTab("tab_run", "g"));
  EXPECT_EQ(newCalls(running).back(), "SetGoal g");

  EXPECT_EQ(app_->SetGoalForTab("tab_gone", "g").Message(), "workspace is still starting");
}

TEST_F(ModeTest, ResumeGoal) {
  auto t = addTabWith("tab_a", "normal", "ask");
  addTabWith("tab_bare", "normal", "ask", "g", false);
  EXPECT_FALSE(app_->ResumeGoalForTab("tab_gone"));
  EXPECT_FALSE(app_->ResumeGoalForTab("tab_bare"));
  EXPECT_FALSE(app_->ResumeGoalForTab("tab_a"));  // nothing to resume
  // Set on the controller alone, so the tab's stored goal is still empty. Resuming with an empty
  // tab ID picks the active tab and writes the controller's goal back to it, trimmed.
  t.ctrl->SetGoal("  again ");
  t.ctrl->SetGoalStatus("blocked");
  EXPECT_TRUE(app_->ResumeGoalForTab(""));
  EXPECT_EQ(stored(t).goal, "again");
}

TEST_F(ModeTest, ToolApprovalModes) {
  struct Case {
    std::string given, want;
  };
  auto t = addTabWith("tab_a", "normal", "ask");
  // The cases share one tab, so each starts from the state the one before left: "AUTO " follows a
  // yolo case and must bring the mode back to "normal". Unknown words and the empty string fall to
  // "ask".
  for (const Case& c :
       {Case{" FULL-ACCESS ", "yolo"}, Case{"Bypass", "yolo"}, Case{"full", "yolo"},
        Case{"AUTO ", "auto"}, Case{"", "ask"}, Case{"dontAsk", "ask"}, Case{"yolo", "yolo"}}) {
    app_->SetToolApprovalModeForTab("tab_a", c.given);
    EXPECT_EQ(stored(t).approval, c.want) << c.given;
    EXPECT_EQ(stored(t).mode, c.want == "yolo" ? "yolo" : "normal") << c.given;
    EXPECT_EQ(t.ctrl->ToolApprovalMode(), c.want) << c.given;
  }
  // The plan axis stays.
  auto plan = addTabWith("tab_plan", "plan", "ask");
  plan.ctrl->SetPendingApprovals({"ap1"});
  EXPECT_EQ(app_->SetToolApprovalModeForTab("tab_plan", "yolo"), Strings{"ap1"});
  EXPECT_EQ(stored(plan).mode, "plan-yolo");
  app_->SetToolApprovalModeForTab("tab_plan", "ask");
  EXPECT_EQ(stored(plan).mode, "plan");
  // The active-tab switches are the same as "yolo" and "ask".
  app_->SetBypass(true);
  EXPECT_EQ(stored(t), (fields{"yolo", "yolo", ""}));
  app_->SetAutoApproveTools(false);
  EXPECT_EQ(stored(t), (fields{"normal", "ask", ""}));
  EXPECT_EQ(app_->SetToolApprovalModeForTab("tab_gone", "yolo"), Strings{});
}

TEST_F(ModeTest, ATabWithoutControllerKeepsAndSavesItsSettings) {
  auto t = addTabWith("tab_bare", "normal", "ask", "", false);
  app_->SetModeForTab("tab_bare", "plan");
  app_->SetToolApprovalModeForTab("tab_bare", "yolo");
  EXPECT_EQ(stored(t), (fields{"plan-yolo", "yolo", ""}));
  // Reads the saved tabs file back, since without a controller the stored fields and this file are
  // what carries the settings. Searching for the mode as plain text keeps the check independent of
  // the file's layout.
  std::ifstream in(TabsFile());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("plan-yolo"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace kestovan::desktop
