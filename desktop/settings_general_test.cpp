// The general settings on a started App: the TOML they save, which of them rebuild the active
// tab, the refusals of every setter (the file stays byte for byte), the single-surface layout
// and the preference take-over. The App's tasks (builds, event queues, the deferred retry) run
// concurrently with the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "desktop/settings_setters_fixture_test.h"

namespace kestovan::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::settersConfig;
using testing::SettersTest;

using SettingsGeneralTest = SettersTest;

// One table of refused input over every setter that validates: its own message, nothing saved,
// nothing rebuilt, the tab's model untouched.
TEST_F(SettingsGeneralTest, EveryRefusedValueLeavesConfigByteIdentical) {
  Start();
  auto tab = BuiltTab();
  auto& a = *app_;
  struct Case {
    std::string name;
    // Held as a function so that building the table runs no setter. The baselines are taken after
    // the table, and each call then happens inside its own trace.
    std::function<base::Error()> call;
    std::string want;
  };
  // A row with several arguments isolates one bad value, so the message shows which check fired.
  // With type "http" and port 8080 in place, for example, the blank server " " is what gets
  // refused, which shows that blank text counts as missing.
  const Case cases[] = {
      {"permission mode", [&] { return a.SetPermissionMode("block"); },
       "permission mode \"block\": must be ask|allow|deny"},
      {"rule list", [&] { return a.AddPermissionRule("never", "Bash"); },
       "unknown permission list \"never\" (want allow|ask|deny)"},
      {"rule", [&] { return a.AddPermissionRule("allow", "(ls)"); },
       "invalid permission rule \"(ls)\" (want \"ToolName\" or \"ToolName(glob)\")"},
      {"remove list", [&] { return a.RemovePermissionRule("maybe", "Bash"); },
       "unknown permission list \"maybe\" (want allow|ask|deny)"},
      {"proxy port",
       [&] { return a.SetNetwork("custom", "", "", "socks5", "127.0.0.1", 0, "", ""); },
       "network proxy port must be 1..65535"},
      {"proxy scheme",
       [&] { return a.SetNetwork("custom", "ftp://127.0.0.1:21", "", "", "", 0, "", ""); },
       "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
      {"proxy server", [&] { return a.SetNetwork("custom", "", "", "http", " ", 8080, "", ""); },
       "network proxy server is required when proxy_mode = custom"},
      {"close", [&] { return a.SetCloseBehavior("minimise"); },
       "close behavior \"minimise\": must be quit|background"},
      {"display", [&] { return a.SetDisplayMode("tiny"); },
       "display mode \"tiny\": must be standard|compact"},
      {"status bar style", [&] { return a.SetStatusBarStyle("emoji"); },
       "status bar style \"emoji\": must be icon|text"},
      {"status bar item",
       [&] {
         // "cost" is a known item, yet one unknown neighbour refuses the whole list. The setter
         // must not save the valid part.
         return a.SetStatusBarItems({"cost", "weather"});
       },
       "status bar item \"weather\": unknown item"},
      {"theme", [&] { return a.SetDesktopAppearance("sepia", ""); },
       "desktop theme \"sepia\": must be auto|dark|light"},
      {"theme style", [&] { return a.SetDesktopAppearance("light", "neon"); },
       "desktop theme style \"neon\": must be graphite|aurora|slate|carbon|nocturne|amber"},
      {"layout", [&] { return a.SetDesktopLayoutStyle("grid"); },
       "desktop layout style \"grid\": must be classic|workbench|creation"},
      {"width", [&] { return a.SetDesktopConversationWidth("wide"); },
       "conversation width \"wide\": must be standard|full"},
      {"migrated language", [&] { return a.MigrateDesktopPreferences("fr", "light", ""); },
       "desktop language \"fr\": must be auto|en|zh"},
      {"migrated theme", [&] { return a.MigrateDesktopPreferences("en", "sepia", ""); },
       "desktop theme \"sepia\": must be auto|dark|light"},
      {"approval mode", [&] { return a.SetDefaultToolApprovalMode(""); },
       "default_tool_approval_mode \"\": must be ask|auto|yolo"},
      {"default model", [&] { return a.SetDefaultModel("gone/x"); }, "unknown model \"gone/x\""},
      {"subagent model", [&] { return a.SetSubagentModel("nokey/n1"); },
       "model \"nokey/n1\" is not available because provider \"nokey\" has no key"},
      {"subagent effort", [&] { return a.SetSubagentEffort("extreme"); },
       "usage: /effort auto|low|high"},
      {"desktop language", [&] { return a.SetDesktopLanguage("fr"); },
       "desktop language \"fr\": must be auto|en|zh"},
      {"currency", [&] { return a.SetDesktopCurrency("EUR"); },
       "desktop currency \"EUR\": must be auto|CNY|USD"},
      {"reasoning language", [&] { return a.SetReasoningLanguage("klingon"); },
       "reasoning language \"klingon\": must be auto|zh|en"},
  };
  // Both baselines are taken after the start-up and the tab's own build, because each of these may
  // write the file or add to the build count.
  const std::string before = Sha256(UserFile());
  const size_t builds = Builds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, so a value refused by the wrong check fails here too.
    EXPECT_EQ(c.call().Message(), c.want);
    // Checked inside the loop, so that a write is pinned to the row that caused it and not noticed
    // only at the end.
    EXPECT_EQ(Sha256(UserFile()), before);
  }
  EXPECT_EQ(Builds(), builds);
  EXPECT_EQ(TabModel(tab), "local/m1");
  // A rebuild can also be put off instead of run at once. The build count alone would miss that,
  // so the deferred list must be empty as well.
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
}

TEST_F(SettingsGeneralTest, PermissionRulesAreTrimmedOnceAndRemovingAnAbsentOneStillRebuilds) {
  Start();
  auto tab = BuiltTab();
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the setter succeeded.
  // The mixed-case "Deny" is accepted and stored in lower case.
  ASSERT_FALSE(app_->SetPermissionMode("Deny"));
  // This looks at the file's text, not the loaded configuration. The part [^[]* cannot cross
  // another bracket, so the mode must stand in the [permissions] table itself, ahead of any array
  // or later table.
  EXPECT_THAT(Text(), ::testing::ContainsRegex("\\[permissions\\][^[]*\nmode +=  *\"deny\""));
  // The list name is matched without regard to case and the rule loses its outer spaces, while the
  // space inside "Bash(ls *)" stays. The second call therefore adds a duplicate, which succeeds
  // and leaves a single entry.
  ASSERT_FALSE(app_->AddPermissionRule("Allow", "  Bash(ls *)  "));
  ASSERT_FALSE(app_->AddPermissionRule("allow", "Bash(ls *)"));
  EXPECT_THAT(Saved().permissions.allow, ElementsAre("Bash(ls *)"));
  // Counted after the additions, so the difference belongs to the removal alone.
  const size_t builds = Builds();
  // Removing a rule that is not in the list is no error, and it still costs exactly one rebuild.
  ASSERT_FALSE(app_->RemovePermissionRule("deny", "Read"));
  EXPECT_EQ(Builds(), builds + 1);
  ASSERT_FALSE(app_->RemovePermissionRule(" ALLOW ", " Bash(ls *) "));
  EXPECT_TRUE(Saved().permissions.allow.empty());
}

// The rebuilding setters are refused while the active tab works; the saved-only ones are not.
TEST_F(SettingsGeneralTest, RebuildingSettersWaitForTheActiveTabSavedOnlyOnesDoNot) {
  Start();
  auto tab = BuiltTab();
  // One background job is enough to make the tab count as working, even with no turn running and
  // no prompt pending. The expected message reports all three states.
  Ctrl(tab)->SetBackgroundJobs(1);
  const std::string before = Sha256(UserFile());
  const std::string busy =
      "active work is still running; running=false; pending_prompt=false; background_jobs=1; "
      "finish or cancel the current turn, answer pending prompts, and stop background jobs "
      "before changing settings";
  EXPECT_EQ(app_->SetPermissionMode("ask").Message(), busy);
  EXPECT_EQ(app_->SetSandbox("off", true, "", {}, "").Message(), busy);
  EXPECT_EQ(app_->SetColdResumePrune(false).Message(), busy);
  EXPECT_EQ(app_->SetMaxSubagentDepth(1).Message(), busy);
  EXPECT_EQ(Sha256(UserFile()), before);
  const size_t builds = Builds();
  // The outer spaces go and "Exit" is taken as another word for "quit", which is the value read
  // back below.
  ASSERT_FALSE(app_->SetCloseBehavior(" Exit "));
  ASSERT_FALSE(app_->SetExpandThinking(true));
  EXPECT_EQ(Saved().desktop.close_behavior, "quit");
  EXPECT_EQ(Builds(), builds);
  Ctrl(tab)->SetBackgroundJobs(0);
}

TEST_F(SettingsGeneralTest, SandboxNetworkAndAgentParametersAreStoredAsTheSettersSay) {
  Start();
  auto tab = BuiltTab();
  // The empty write path is dropped and the others are trimmed, so three entries become two. The
  // last argument is saved under the tools' shell preference, not under the sandbox.
  ASSERT_FALSE(
      app_->SetSandbox("off", true, "  /srv/work ", {"", "  /data/a  ", "/data/b"}, " bash "));
  config::Config saved = Saved();
  EXPECT_EQ(saved.sandbox.bash, "off");
  EXPECT_TRUE(saved.sandbox.network);
  EXPECT_EQ(saved.sandbox.workspace_root, "/srv/work");
  EXPECT_THAT(saved.sandbox.allow_write, ElementsAre("/data/a", "/data/b"));
  EXPECT_EQ(saved.tools.shell.prefer, "bash");

  // The mode and the proxy type are put in lower case and the outer spaces of the other texts are
  // removed, except for the password: its spaces may be part of the secret, so " secret " must
  // come back unchanged.
  ASSERT_FALSE(app_->SetNetwork("CUSTOM", "", " localhost ", " SOCKS5 ", " 127.0.0.1 ", 1080,
                                " me ", " secret "));
  // Saved() hands back a separate configuration, so it has to be read again after a setter before
  // its fields are compared.
  saved = Saved();
  EXPECT_EQ(saved.network.proxy_mode, "custom");
  EXPECT_EQ(saved.network.proxy.type, "socks5");
  EXPECT_EQ(saved.network.proxy.server, "127.0.0.1");
  EXPECT_EQ(saved.network.proxy.port, 1080);
  EXPECT_EQ(saved.network.proxy.username, "me");
  EXPECT_EQ(saved.network.proxy.password, " secret ");
  EXPECT_EQ(saved.network.no_proxy, "localhost");

  // The two step limits, 40 and 8, are accepted without an error but not kept: both read back as
  // 0. The system prompt keeps its outer spaces.
  ASSERT_FALSE(app_->SetAgentParams(0.25, 40, 8, " be brief "));
  ASSERT_FALSE(app_->SetColdResumePrune(false));
  saved = Saved();
  EXPECT_EQ(saved.agent.temperature, 0.25);
  EXPECT_EQ(saved.agent.max_steps, 0);
  EXPECT_EQ(saved.agent.planner_max_steps, 0);
  EXPECT_EQ(saved.agent.system_prompt, " be brief ");
  EXPECT_EQ(saved.agent.cold_resume_prune, false);
  // Reading back 0 could also mean that the loader ignores a stored limit. Searching the text
  // shows that the 40 was never written.
  EXPECT_THAT(Text(), ::testing::Not(HasSubstr("max_steps = 40")));
}

TEST_F(SettingsGeneralTest, PreferencesAreNormalisedAndSavedOnly) {
  Start();
  auto tab = BuiltTab();
  const size_t builds = Builds();
  ASSERT_FALSE(app_->SetDisplayMode("Minimal"));
  ASSERT_FALSE(app_->SetStatusBarStyle("icons"));
  ASSERT_FALSE(app_->SetDesktopAppearance("", "Linen"));
  ASSERT_FALSE(app_->SetDesktopConversationWidth("FULL"));
  ASSERT_FALSE(app_->SetDesktopCheckUpdates(false));
  ASSERT_FALSE(app_->SetDesktopTelemetry(false));
  // Duplicates are found after trimming: "cost" and " cost " become one entry, and the order of
  // first appearance is kept.
  ASSERT_FALSE(app_->SetStatusBarItems({"cost", " cost ", "model"}));
  config::Config saved = Saved();
  EXPECT_EQ(saved.desktop.display_mode, "compact");
  EXPECT_EQ(saved.desktop.status_bar_style, "icon");
  EXPECT_EQ(saved.desktop.theme, "dark");
  EXPECT_EQ(saved.desktop.theme_style, "linen");
  EXPECT_EQ(saved.desktop.conversation_width, "full");
  EXPECT_EQ(saved.desktop.check_updates, false);
  EXPECT_EQ(saved.desktop.telemetry, false);
  EXPECT_THAT(saved.desktop.status_bar_items, ElementsAre("cost", "model"));
  // A list with nothing left after trimming is not read back as an empty bar: the configuration
  // then gives 13 items.
  ASSERT_FALSE(app_->SetStatusBarItems({" ", ""}));
  EXPECT_EQ(Saved().desktop.status_bar_items.size(), 13u);

  // The file is given a channel first, so that the empty value read back shows the setter clearing
  // "beta" and not a field that was never set.
  WriteUserConfig(settersConfig("update_channel = \"beta\"\n"));
  ASSERT_FALSE(app_->SetDesktopUpdateChannel("nightly"));
  EXPECT_EQ(Saved().desktop.update_channel, "");
  // The count from the start of the test still holds, so none of the preference setters above
  // rebuilt the tab.
  EXPECT_EQ(Builds(), builds);
}

// A development build (the fixture's "dev") saves the switch and counts nothing.
TEST_F(SettingsGeneralTest, InADevelopmentBuildTheMetricsSwitchIsSavedOnly) {
  Start();
  ASSERT_FALSE(app_->SetDesktopMetrics(true));
  EXPECT_EQ(Saved().desktop.metrics, true);
  EXPECT_EQ(app_->metrics.load(), nullptr);
}

// Switched on, one live aggregator; switched off, none.
TEST_F(SettingsGeneralTest, TheMetricsSwitchMakesOneAggregatorAndDropsIt) {
  // A release, set before the App's tasks start (they read it); off at start-up, so nothing is
  // counted or sent before the switch.
  WriteUserConfig(settersConfig("telemetry = false\nmetrics = false\n"));
  app_->telemetryVersion = "v1.19.3";
  Start();
  EXPECT_EQ(app_->metrics.load(), nullptr);
  ASSERT_FALSE(app_->SetDesktopMetrics(true));
  EXPECT_EQ(Saved().desktop.metrics, true);
  // Kept for comparison: switching on a second time must leave this same aggregator in place, not
  // replace it with a new one.
  const auto live = app_->metrics.load();
  ASSERT_NE(live, nullptr);
  ASSERT_FALSE(app_->SetDesktopMetrics(true));
  EXPECT_EQ(app_->metrics.load(), live);
  ASSERT_FALSE(app_->SetDesktopMetrics(false));
  EXPECT_EQ(Saved().desktop.metrics, false);
  EXPECT_EQ(app_->metrics.load(), nullptr);
  // A refused save switches nothing.
  WriteUserConfig("[desktop\n");
  // The table header in the file is never closed, so the configuration does not parse and the
  // change fails. The switch was off before, so the pointer must still be null.
  EXPECT_TRUE(app_->SetDesktopMetrics(true));
  EXPECT_EQ(app_->metrics.load(), nullptr);
}

// A single-surface layout keeps only the active tab; the classic one keeps every tab.
TEST_F(SettingsGeneralTest, ASingleSurfaceLayoutKeepsOnlyTheActiveTab) {
  Start();
  // The argument says whether the new tab becomes the active one. This tab is the one the
  // single-surface layout has to drop.
  auto other = BuiltTab(false);
  auto tab = BuiltTab(true);
  ASSERT_FALSE(app_->SetDesktopLayoutStyle("Classic"));
  {
    // The App's tasks run beside the test, so the map is read under its lock. The inner block
    // releases the lock before the next setter, which itself removes a tab from this map.
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->tabs.size(), 2u);
  }
  // "workspace" is accepted as another word for "workbench", the name that is stored.
  ASSERT_FALSE(app_->SetDesktopLayoutStyle(" workspace "));
  EXPECT_EQ(Saved().desktop.layout_style, "workbench");
  // This lock may last to the end of the test because no further App call follows it.
  std::shared_lock lock(app_->mu);
  ASSERT_EQ(app_->tabs.size(), 1u);
  EXPECT_TRUE(app_->tabs.contains(tab->ID));
}

// Every saved file carries theme = "auto" for a theme never chosen (the start-up has saved it
// by now): that counts as no theme.
TEST_F(SettingsGeneralTest, MigratedPreferencesNeverOverwriteWhatIsSet) {
  WriteUserConfig(settersConfig("language = \"zh\"\n"));
  Start();
  // Each preference is judged on its own: the language is already "zh", so "en" is passed over,
  // while the theme and its style are still free and are taken.
  ASSERT_FALSE(app_->MigrateDesktopPreferences("en", "light", "amber"));
  config::Config saved = Saved();
  EXPECT_EQ(saved.desktop.language, "zh");
  EXPECT_EQ(saved.desktop.theme, "light");
  EXPECT_EQ(saved.desktop.theme_style, "amber");
  EXPECT_EQ(saved.language, "");  // the response language is not the migration's
  // The first migration has now set the theme, so "dark" comes too late. An "auto" language does
  // not clear "zh" either.
  ASSERT_FALSE(app_->MigrateDesktopPreferences("auto", "dark", ""));
  saved = Saved();
  EXPECT_EQ(saved.desktop.language, "zh");
  EXPECT_EQ(saved.desktop.theme, "light");
  // A refusal of the language fails the whole: the theme is not taken either.
  WriteUserConfig(settersConfig());
  // Hashed after the file is rewritten, so only the refused migration could change it. "light" is
  // a valid theme, which leaves "de" as the reason for the refusal.
  const std::string before = Sha256(UserFile());
  EXPECT_TRUE(app_->MigrateDesktopPreferences("de", "light", ""));
  EXPECT_EQ(Sha256(UserFile()), before);
}

}  // namespace
}  // namespace kestovan::desktop
