// The model and subagent settings on a started App: which models are accepted, what is stored,
// the active tab's model, and the save-only and nothing-saved setters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "desktop/settings_setters.h"
#include "desktop/settings_setters_fixture_test.h"

namespace kestovan::desktop {
namespace {

using testing::settersConfig;
using testing::SettersTest;

using SettingsModelsTest = SettersTest;

TEST_F(SettingsModelsTest, TheDefaultModelIsStoredAsAReferenceAndTheActiveTabFollows) {
  Start();
  auto tab = BuiltTab();
  auto other = BuiltTab(false);
  // A bare model id resolves to its provider.
  ASSERT_FALSE(app_->SetDefaultModel("m2"));
  EXPECT_EQ(Saved().default_model, "local/m2");
  EXPECT_EQ(TabModel(tab), "local/m2");
  EXPECT_EQ(Ctrl(tab)->Label(), "local/m2");  // rebuilt on it
  EXPECT_EQ(TabModel(other), "local/m1");     // other tabs keep their own
}

TEST_F(SettingsModelsTest, ARefusedDefaultModelSavesNothingAndTheTabKeepsItsModel) {
  Start();
  auto tab = BuiltTab();
  const std::string before = Sha256(UserFile());
  const size_t builds = Builds();
  struct Case {
    std::string ref;
    std::string want;
  };
  const Case cases[] = {
      {"gone/x", "unknown model \"gone/x\""},
      {"hidden/h1",
       "model \"hidden/h1\" is not available because provider \"hidden\" is not added"},
      {"nokey/n1", "model \"nokey/n1\" is not available because provider \"nokey\" has no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(app_->SetDefaultModel(c.ref).Message(), c.want);
    EXPECT_EQ(TabModel(tab), "local/m1");
  }
  // Work running in the active tab: the busy refusal, the model put back.
  Ctrl(tab)->SetBusy(true);
  EXPECT_THAT(app_->SetDefaultModel("local/m2").Message(),
              ::testing::EndsWith("before changing settings"));
  EXPECT_EQ(TabModel(tab), "local/m1");
  Ctrl(tab)->SetBusy(false);
  EXPECT_EQ(Sha256(UserFile()), before);
  EXPECT_EQ(Builds(), builds);
  // No active tab: refused before anything is read.
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID.clear();
  }
  EXPECT_EQ(app_->SetDefaultModel("local/m2").Message(), "no active tab");
  EXPECT_EQ(Sha256(UserFile()), before);
}

// Saved, then the rebuild fails (the session cannot be saved first): the error is returned, the
// tab keeps its old model and controller, and default_model stays saved as the new model.
TEST_F(SettingsModelsTest, AFailedRebuildKeepsTheSavedDefaultModelAndTheTabsOldModel) {
  Start();
  auto tab = BuiltTab();
  const auto ctrl = Ctrl(tab);
  ctrl->FailSavesWith(base::NewError("disk full"));
  EXPECT_THAT(app_->SetDefaultModel("local/m2").Message(), ::testing::HasSubstr("disk full"));
  ctrl->FailSavesWith({});
  EXPECT_EQ(Saved().default_model, "local/m2");
  EXPECT_EQ(TabModel(tab), "local/m1");
  EXPECT_EQ(Ctrl(tab), ctrl);
}

// An absent access list allows every usable provider; a written-out empty one allows none.
TEST(SelectableDesktopModelRef, TheAccessListDecides) {
  config::Config cfg = config::Default();
  config::ProviderEntry p;
  p.name = "hidden";
  p.kind = "openai";
  p.base_url = "http://127.0.0.1:9/v1";
  p.model = "h1";
  cfg.providers = {p};
  cfg.desktop.provider_access.reset();
  auto ref = selectableDesktopModelRef(cfg, "hidden");
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(*ref, "hidden/h1");
  cfg.desktop.provider_access = std::vector<std::string>{};
  EXPECT_EQ(selectableDesktopModelRef(cfg, "hidden/h1").error().Message(),
            "model \"hidden/h1\" is not available because provider \"hidden\" is not added");
  cfg.desktop.provider_access = std::vector<std::string>{" hidden "};
  EXPECT_TRUE(selectableDesktopModelRef(cfg, "hidden/h1"));
}

TEST_F(SettingsModelsTest, PlannerAndSubagentModelsAreReferencesABlankOneClears) {
  Start();
  auto tab = BuiltTab();
  const size_t builds = Builds();
  ASSERT_FALSE(app_->SetPlannerModel("plain"));
  ASSERT_FALSE(app_->SetSubagentModel("  m2 "));
  EXPECT_EQ(Saved().agent.planner_model, "plain/p1");
  EXPECT_EQ(Saved().agent.subagent_model, "local/m2");
  EXPECT_EQ(Builds(), builds + 2);  // each one rebuilt the active tab
  ASSERT_FALSE(app_->SetPlannerModel(""));
  ASSERT_FALSE(app_->SetSubagentModel("   "));
  EXPECT_EQ(Saved().agent.planner_model, "");
  EXPECT_EQ(Saved().agent.subagent_model, "");
}

// The effort is checked against the subagent's provider; only an exact "auto" clears.
TEST_F(SettingsModelsTest, SubagentEffortsFollowTheProviderTheySelect) {
  WriteUserConfig(settersConfig("",
                                "\n[agent]\nsubagent_model = \"plain/p1\"\n"
                                "subagent_models = { reviewer = \"local/m2\" }\n"));
  Start();
  auto tab = BuiltTab();
  EXPECT_EQ(app_->SetSubagentEffort("high").Message(), "effort is not configurable for plain");
  // A profile's own model decides its effort; one without falls back to subagent_model.
  ASSERT_FALSE(app_->SetSubagentProfileEffort("reviewer", " high "));
  EXPECT_EQ(app_->SetSubagentProfileEffort("writer", "high").Message(),
            "effort is not configurable for plain");
  ASSERT_FALSE(app_->SetSubagentModel("local/m1"));
  EXPECT_EQ(app_->SetSubagentEffort("medium").Message(), "usage: /effort auto|low|high");
  ASSERT_FALSE(app_->SetSubagentEffort("low"));
  config::Config saved = Saved();
  EXPECT_EQ(saved.agent.subagent_effort, "low");
  EXPECT_EQ(saved.agent.subagent_efforts, (config::StringMap{{"reviewer", "high"}}));
  ASSERT_FALSE(app_->SetSubagentProfileEffort("reviewer", "auto"));
  EXPECT_TRUE(Saved().agent.subagent_efforts.empty());

  // "Auto" is no clearing word: it is checked like any effort, against a model that must
  // resolve.
  WriteUserConfig(settersConfig("", "\n[agent]\nsubagent_model = \"gone/x\"\n"));
  EXPECT_EQ(app_->SetSubagentEffort("Auto").Message(), "unknown subagent model \"gone/x\"");
  ASSERT_FALSE(app_->SetSubagentEffort("auto"));
}

// Every spelling of the profile's name goes; the new entry is under the name exactly as given.
TEST_F(SettingsModelsTest, AProfileOverrideReplacesEverySpellingOfItsName) {
  WriteUserConfig(
      settersConfig("",
                    "\n[agent]\nsubagent_models = { code-review = \"local/m1\", code_review = "
                    "\"plain/p1\", other = \"local/m1\" }\n"));
  Start();
  auto tab = BuiltTab();
  ASSERT_FALSE(app_->SetSubagentProfileModel(" code_review ", "m2"));
  EXPECT_EQ(Saved().agent.subagent_models,
            (config::StringMap{{"code_review", "local/m2"}, {"other", "local/m1"}}));
  ASSERT_FALSE(app_->SetSubagentProfileModel("code-review", ""));
  EXPECT_EQ(Saved().agent.subagent_models, (config::StringMap{{"other", "local/m1"}}));

  const std::string before = Sha256(UserFile());
  const size_t builds = Builds();
  EXPECT_EQ(app_->SetSubagentProfileModel("  ", "local/m1").Message(), "name is required");
  EXPECT_EQ(app_->SetSubagentProfileEffort("", "high").Message(), "name is required");
  EXPECT_EQ(app_->SetSubagentProfileModel("other", "hidden/h1").Message(),
            "model \"hidden/h1\" is not available because provider \"hidden\" is not added");
  EXPECT_EQ(Sha256(UserFile()), before);
  EXPECT_EQ(Builds(), builds);
}

TEST_F(SettingsModelsTest, SubagentLimitsAreClampedSavedAndRebuilt) {
  Start();
  auto tab = BuiltTab();
  const size_t builds = Builds();
  ASSERT_FALSE(app_->SetMaxSubagentDepth(5));
  ASSERT_FALSE(app_->SetMaxSubagentConcurrency(100));
  ASSERT_FALSE(app_->SetMaxParallelWriters(50));
  config::Config saved = Saved();
  EXPECT_EQ(saved.agent.max_subagent_depth, 2);
  EXPECT_EQ(saved.agent.max_subagent_concurrency, 32);
  EXPECT_EQ(saved.agent.max_parallel_writers, 32);
  ASSERT_FALSE(app_->SetMaxSubagentDepth(1));
  ASSERT_FALSE(app_->SetMaxSubagentConcurrency(4));
  saved = Saved();
  EXPECT_EQ(saved.agent.max_subagent_depth, 1);
  EXPECT_EQ(saved.agent.max_subagent_concurrency, 4);
  EXPECT_EQ(saved.agent.max_parallel_writers, 4);
  EXPECT_EQ(Builds(), builds + 5);
}

// Validation only, save only, and accepted and ignored: none of them rebuilds.
TEST_F(SettingsModelsTest, AutoPlanApprovalModeAndCheckpointDoNotRebuild) {
  Start();
  auto tab = BuiltTab();
  const size_t builds = Builds();
  const std::string before = Sha256(UserFile());
  EXPECT_FALSE(app_->SetAutoPlan("  OFF "));
  EXPECT_EQ(app_->SetAutoPlan("on").Message(),
            "automatic plan mode has been retired; use Plan Mode explicitly");
  EXPECT_FALSE(app_->SetDefaultAutoRecoveryCheckpoint(true));
  EXPECT_EQ(Sha256(UserFile()), before);
  ASSERT_FALSE(app_->SetDefaultToolApprovalMode(" Full-Access "));
  EXPECT_EQ(Saved().desktop.default_tool_approval_mode, "yolo");
  // Save only works with a busy tab too.
  Ctrl(tab)->SetBusy(true);
  ASSERT_FALSE(app_->SetDefaultToolApprovalMode("ask"));
  Ctrl(tab)->SetBusy(false);
  EXPECT_EQ(Saved().desktop.default_tool_approval_mode, "ask");
  EXPECT_EQ(Builds(), builds);
}

}  // namespace
}  // namespace kestovan::desktop
