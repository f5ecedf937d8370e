/*
 * Exercises tab lookups, work admission, the workspace check and the reporting of failed saves,
 * with fake sessions in place of real controllers. Tabs come from addTab or are built by hand and
 * put into app_->tabs under app_->mu, the map that registration is checked against. The fake's
 * save and close counters and its forced save error show how far a rebuild went. Notices travel
 * from the tab's sink to shell_, where their texts are read back. The clock is moved by hand, so
 * the limit on autosave notices needs no real waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/session_dirs.h"
#include "desktop/session_paths.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"

namespace kestovan::desktop {
namespace {

using testing::FakeSession;
using WorkspaceTest = testing::TabAppTest;

TEST_F(WorkspaceTest, LookupsNeverHandOutAReplacedTabsController) {
  auto t = addTab("tab_a");
  EXPECT_EQ(app_->controllerForTab(t.tab), t.ctrl);
  // Same id, another object: the map still has an entry for "tab_a", so only the pointer
  // comparison can turn the old tab away.
  auto replacement = std::make_shared<WorkspaceTab>("tab_a");
  {
    std::unique_lock lock(app_->mu);
    app_->tabs["tab_a"] = replacement;
  }
  EXPECT_EQ(app_->controllerForTab(t.tab), nullptr);
  EXPECT_EQ(app_->controllerForTab(nullptr), nullptr);

  // A tab whose start-up met a held lease: the retry found no controller, the tab comes back
  // without one.
  auto held = addTab("tab_held", {.ready = false, .controller = false});
  {
    std::unique_lock lock(app_->mu);
    // Together with the missing controller, this flag sends the lookup by id into the retry.
    held.tab->StartupErrLeaseHeld = true;
  }
  auto [tab, ctrl] = app_->tabAndCtrlByID("tab_held");
  EXPECT_EQ(tab, held.tab);
  EXPECT_EQ(ctrl, nullptr);
  // Its refusal names the holder's lease.
  base::Error err = app_->workspaceRuntimeAdmissionErr(held.tab, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("workspace failed to start: ")) << err.Message();
  // A reason must follow the prefix; the prefix alone would not pass.
  EXPECT_GT(err.Message().size(), std::string("workspace failed to start: ").size());
}

TEST_F(WorkspaceTest, AdmissionWantsExactlyTheTabsReadyController) {
  auto t = addTab("tab_a");
  // No error means admitted.
  EXPECT_FALSE(app_->workspaceRuntimeAdmissionErr(t.tab, t.ctrl));
  // A live controller, but not the one bound to the tab. The tab has no start-up error, so the
  // refusal falls through to the general text.
  auto other = std::make_shared<FakeSession>();
  EXPECT_EQ(app_->workspaceRuntimeAdmissionErr(t.tab, other).Message(),
            "workspace is still starting");
  EXPECT_EQ(app_->workspaceRuntimeAdmissionErr(nullptr, t.ctrl).Message(),
            "workspace is still starting");
}

TEST_F(WorkspaceTest, OnlyAnIdleDriftedControllerIsRebuilt) {
  // Flags left out of a case are false; rebuilt is the expected outcome.
  struct Case {
    std::string name, scope, tabRoot, ctrlRoot;
    bool busy = false, readOnly = false, rebuilt = false;
  };
  int n = 0;
  for (const Case& c : {
           // The busy and read-only cases below reuse these roots and set one flag each, so the
           // flag alone explains why no rebuild follows.
           Case{.name = "drifted",
          .scope = "project",
          .tabRoot = "/w/a",
          .ctrlRoot = "/w/b",
          .rebuilt = true},
           Case{.name = "same root, trailing separator",
           .scope = "project",
           .tabRoot = "/w/a",
           .ctrlRoot = "/w/a/"},
           // Letter case counts: "/w/A" and "/w/a" are two projects.
           Case{.name = "other case is another root",
           .scope = "project",
           .tabRoot = "/w/A",
           .ctrlRoot = "/w/a",
           .rebuilt = true},
           Case{.name = "busy",
           .scope = "project",
           .tabRoot = "/w/a",
           .ctrlRoot = "/w/b",
           .busy = true},
           Case{.name = "read-only",
           .scope = "project",
           .tabRoot = "/w/a",
           .ctrlRoot = "/w/b",
           .readOnly = true},
           Case{.name = "tab root blank", .scope = "project", .tabRoot = " ", .ctrlRoot = "/w/b"},
           Case{.name = "global, controller root blank",
           .scope = "global",
           .tabRoot = "/w/g",
           .ctrlRoot = ""},
       }) {
    const std::string id = "tab_" + std::to_string(n++);
    auto tab = std::make_shared<WorkspaceTab>(id);
    tab->ReadOnly = c.readOnly;
    tab->Scope = c.scope;
    tab->WorkspaceRoot = c.tabRoot;
    auto ctrl = std::make_shared<FakeSession>();
    ctrl->SetWorkspaceRoot(c.ctrlRoot);
    // The folder follows the controller's root, so a controller at "/w/b" differs from a tab at
    // "/w/a" in both root and folder.
    ctrl->SetSessionDir(desktopSessionDir(c.ctrlRoot));
    ctrl->SetBusy(c.busy);
    // No lock is needed yet, as the tab is not in the map.
    tab->Ctrl = ctrl;
    tab->Ready = true;
    {
      std::unique_lock lock(app_->mu);
      app_->tabs[id] = tab;
    }
    base::Error err = app_->ensureTabControllerWorkspace(tab);
    std::shared_ptr<control::SessionAPI> now;
    {
      std::shared_lock lock(app_->mu);
      now = tab->Ctrl;
    }
    if (c.rebuilt) {
      // One save and one close: the old session is stored before it is dropped.
      EXPECT_EQ(ctrl->snapshots.load(), 1) << c.name;
      EXPECT_EQ(ctrl->closes.load(), 1) << c.name;
      EXPECT_NE(now, ctrl) << c.name;
      // The new build either bound a controller or says why the restart failed.
      if (!now) {
        ASSERT_TRUE(err) << c.name;
        EXPECT_TRUE(err.Message().starts_with("workspace failed to restart with corrected root"))
            << err.Message();
      }
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(now, ctrl) << c.name;
      // The close count also rules out a controller that stayed bound but was closed.
      EXPECT_EQ(ctrl->closes.load(), 0) << c.name;
    }
  }
}

TEST_F(WorkspaceTest, AFailedSaveLeavesTheDriftedControllerAlone) {
  auto tab = std::make_shared<WorkspaceTab>("tab_a");
  tab->Scope = "project";
  tab->WorkspaceRoot = "/w/a";
  auto ctrl = std::make_shared<FakeSession>();
  ctrl->SetWorkspaceRoot("/w/b");
  const base::Error disk = base::NewError("disk full");
  ctrl->FailSavesWith(disk);
  tab->Ctrl = ctrl;
  {
    std::unique_lock lock(app_->mu);
    app_->tabs["tab_a"] = tab;
  }
  // The save error comes back as it is, without the wrapping that snapshotTabForAction adds.
  EXPECT_EQ(app_->ensureTabControllerWorkspace(tab), disk);
  // The save comes before the close, so its failure leaves the controller open and still handed
  // out by the lookup.
  EXPECT_EQ(ctrl->closes.load(), 0);
  EXPECT_EQ(app_->controllerForTab(tab), ctrl);
}

TEST_F(WorkspaceTest, FailedSavesAreWrappedAndShownOnTheTab) {
  auto t = addTab("tab_a");
  {
    std::unique_lock lock(app_->mu);
    // The sink's events go to this shell, which the end of the test reads.
    t.tab->sink->setContext(shell_);
  }
  const base::Error disk = base::NewError("disk full");
  t.ctrl->FailSavesWith(disk);
  base::Error err = app_->snapshotTabForAction(t.tab, "switching model");
  EXPECT_EQ(err.Message(), "save current session before switching model: disk full");
  EXPECT_TRUE(base::Is(err, disk));
  // A blank action drops the "before" part from the returned error.
  EXPECT_EQ(app_->snapshotTabForAction(t.tab, " ").Message(), "save current session: disk full");

  // Autosave warnings: one per 5 minutes; the others always.
  app_->reportTabSnapshotError(t.tab, "autosave", disk);
  // The clock has not moved since the last autosave notice, so this one is dropped.
  app_->reportTabSnapshotError(t.tab, "autosave", disk);
  // Exactly the interval: the gap is no longer below five minutes, so the next notice passes.
  clock_.Advance(std::chrono::minutes(5));
  app_->reportTabSnapshotError(t.tab, "autosave", disk);
  // Five failures were reported and one was dropped, which leaves four.
  ASSERT_TRUE(shell_->WaitForEvents(4));
  std::vector<std::string> texts;
  for (const auto& [name, payload] : shell_->Events()) {
    if (name == "agent:event") texts.push_back(payload[0].value("text", ""));
  }
  // The second text comes from the blank action. It reads like an autosave but does not start the
  // interval, so the first real autosave notice still follows it.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Session save failed before switching model: disk full",
                       "Session autosave failed: disk full",
                       "Session autosave failed: disk full",
                       "Session autosave failed: disk full",
                   }));
}

}  // namespace
}  // namespace kestovan::desktop
