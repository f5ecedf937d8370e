/*
 * Tests the settings views at two levels. The first group feeds configurations built in memory to
 * the conversion functions and compares records or their JSON, mostly through tables of cases. The
 * second group writes real files into the fixture's home and asks the App, so loading, normalising
 * and the fallbacks run as well. Since the App loads afresh on each call, a test can rewrite the
 * file and ask again without a restart. The broken-file tests also check that viewing leaves the
 * user file unchanged.
 */
#include "desktop/settings_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/config.h"
#include "config/lkg.h"
#include "desktop/app_fixture_test.h"
#include "paths/locations.h"
#include "sandbox/shell.h"

namespace kestovan::desktop {
namespace {

using List = std::vector<std::string>;

// Returns the keys in iteration order, so comparing the result with a list checks their order as
// well as their presence.
List jsonKeysOf(const base::Json& j) {
  List out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The built-in items in display order. They are expected without a configuration, and also when a
// stored list contains no known item.
const List kDefaultStatusBarItems = {"model",         "workspace",      "git_branch",  "cache",
                                     "cache_avg",     "session_tokens", "turn_tokens", "turn_cost",
                                     "session_turns", "context",        "compact",     "cost",
                                     "balance"};

// Covers the limits that depend on each other first, then the fields that are copied or
// normalised.
TEST(SettingsViewPartsTest, AgentLimitsAreClamped) {
  struct Case {
    int64_t depth, concurrency, writers;
    int64_t wantDepth, wantConcurrency, wantWriters;
  };
  // Inputs come first in each row, then the expected values. In the second row the depth 0 gives
  // 2, concurrency stays 4, and writers of 10 pass the limit of 32 but are cut to 4. The last row
  // holds the extremes 32 and 1, which must come through unchanged.
  const Case cases[] = {
      {3, 0, 0, 2, 6, 3},      // depth above 2, both limits unset
      {0, 4, 10, 2, 4, 4},     // writers never above concurrency
      {1, 40, 40, 1, 32, 32},  // at most 32
      {-1, -5, -5, 2, 6, 3},   // negative values take the defaults
      {2, 2, 0, 2, 2, 2},      // the default writers capped by a small concurrency
      {1, 32, 1, 1, 32, 1},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.agent.max_subagent_depth = c.depth;
    cfg.agent.max_subagent_concurrency = c.concurrency;
    cfg.agent.max_parallel_writers = c.writers;
    const AgentView v = agentViewFromConfig(&cfg);
    EXPECT_EQ(v.MaxSubagentDepth, c.wantDepth) << c.depth;
    EXPECT_EQ(v.MaxSubagentConcurrency, c.wantConcurrency) << c.concurrency;
    // Both inputs are printed, since the result for the writers depends on the concurrency as
    // well.
    EXPECT_EQ(v.MaxParallelWriters, c.wantWriters) << c.concurrency << "/" << c.writers;
  }
  // The other agent fields; a missing configuration gives the fallback values.
  config::Config cfg;
  cfg.agent.temperature = 0.4;
  // The spaces are deliberate: the prompt must come through untouched, while " English " below has
  // to be trimmed and reduced to "en".
  cfg.agent.system_prompt = "  keep it short ";
  cfg.agent.cold_resume_prune = false;
  cfg.agent.reasoning_language = " English ";
  const AgentView v = agentViewFromConfig(&cfg);
  EXPECT_DOUBLE_EQ(v.Temperature, 0.4);
  EXPECT_EQ(v.SystemPrompt, "  keep it short ");
  EXPECT_FALSE(v.ColdResumePrune);
  EXPECT_EQ(v.ReasoningLanguage, "en");
  // Comparing the complete object also catches a key that was added to the JSON or lost from it.
  EXPECT_EQ(ToJson(agentViewFromConfig(nullptr)), (base::Json{{"temperature", 0},
                                                              {"maxSteps", 0},
                                                              {"plannerMaxSteps", 0},
                                                              {"maxSubagentDepth", 2},
                                                              {"maxSubagentConcurrency", 6},
                                                              {"maxParallelWriters", 3},
                                                              {"systemPrompt", ""},
                                                              {"coldResumePrune", true},
                                                              {"reasoningLanguage", "auto"}}));
}

TEST(SettingsViewPartsTest, NetworkModeAndProxyType) {
  struct Case {
    std::string mode, type, wantMode, wantType;
  };
  // The mode is trimmed and lower-cased, and both an unknown "system" and an empty value give
  // "auto". The type is only replaced when blank: "" and "  " become "socks5", while "https" and
  // "socks5h" pass through.
  const Case cases[] = {
      {" Custom ", "", "custom", "socks5"}, {"ENV", "http", "env", "http"},
      {"off", "  ", "off", "socks5"},       {"system", "https", "auto", "https"},
      {"", "socks5h", "auto", "socks5h"},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.network.proxy_mode = c.mode;
    cfg.network.proxy.type = c.type;
    const NetworkView v = networkViewFromConfig(&cfg);
    EXPECT_EQ(v.ProxyMode, c.wantMode) << c.mode;
    EXPECT_EQ(v.Proxy.Type, c.wantType) << c.type;
  }
  config::Config cfg;
  // Only the mode is left unset here. The JSON below still expects "auto", so filling in a URL and
  // a proxy server does not switch the mode to "custom".
  cfg.network.proxy_url = "socks5://127.0.0.1:1080";
  cfg.network.no_proxy = "localhost";
  cfg.network.proxy = {
      .type = "http", .server = "p.local", .port = 8080, .username = "u", .password = "pw"};
  EXPECT_EQ(ToJson(networkViewFromConfig(&cfg)),
            (base::Json{{"proxyMode", "auto"},
                        {"proxyUrl", "socks5://127.0.0.1:1080"},
                        {"noProxy", "localhost"},
                        {"proxy",
                         {{"type", "http"},
                          {"server", "p.local"},
                          {"port", 8080},
                          {"username", "u"},
                          {"password", "pw"}}}}));
  // The fallback record is empty: no "socks5" default without a configuration.
  const NetworkView none = networkViewFromConfig(nullptr);
  // An empty mode differs from the "auto" that a loaded configuration without a mode gives, so the
  // two cases stay distinguishable.
  EXPECT_EQ(none.ProxyMode, "");
  EXPECT_EQ(none.Proxy.Type, "");
  EXPECT_EQ(none.Proxy.Port, 0);
}

TEST(SettingsViewPartsTest, EffectiveShellNames) {
  using sandbox::ShellKind;
  struct Case {
    ShellKind kind;
    std::string path, want;
  };
  // The bash rows vary one condition at a time: slash direction, letter case, a missing "git"
  // directory, a missing ".exe" and an empty path. The PowerShell rows show that the executable
  // decides the name, with "powershell" for an unknown one.
  const Case cases[] = {
      {ShellKind::kBash, "C:\\Program Files\\Git\\bin\\bash.exe", "git-bash"},
      {ShellKind::kBash, "C:\\PROGRAM FILES\\GIT\\USR\\BIN\\BASH.EXE", "git-bash"},
      {ShellKind::kBash, "C:/tools/git/bash.exe", "git-bash"},
      {ShellKind::kBash, "C:\\msys64\\usr\\bin\\bash.exe", "bash"},
      {ShellKind::kBash, "C:\\Git\\bin\\bash", "bash"},  // not a Windows executable name
      {ShellKind::kBash, "/usr/bin/bash", "bash"},
      {ShellKind::kBash, "", "bash"},
      {ShellKind::kPowerShell, "C:\\Program Files\\PowerShell\\7\\pwsh.exe", "pwsh"},
      {ShellKind::kPowerShell, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
       "powershell"},
      {ShellKind::kPowerShell, "", "powershell"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sandboxEffectiveShellView(c.kind, c.path), c.want) << c.path;
  }
}

TEST(SettingsViewPartsTest, StartupViewWithoutConfiguration) {
  // Uses no App and no file, so what is checked is the record's initial values plus the two parts
  // filled in without a configuration, the bot settings and the status bar items.
  const DesktopStartupSettingsView v = desktopStartupSettingsFromConfig(nullptr);
  EXPECT_EQ(v.StatusBarItems, kDefaultStatusBarItems);
  // Compared as text, so the key order counts too. "configWarnings" and "configPath" are missing
  // from the expected object because both are empty and therefore left out.
  EXPECT_EQ(ToJson(v).dump(), base::Json({{"bot", ToJson(botSettingsView({}))},
                                          {"desktopLanguage", ""},
                                          {"desktopLayoutStyle", "workbench"},
                                          {"desktopTheme", "auto"},
                                          {"desktopThemeStyle", "graphite"},
                                          {"displayMode", "standard"},
                                          {"statusBarStyle", "text"},
                                          {"statusBarItems", kDefaultStatusBarItems},
                                          {"checkUpdates", true},
                                          {"updateChannel", "stable"},
                                          {"conversationWidth", "standard"}})
                                  .dump());
}

// ---- the App's views ----

class SettingsPageViewTest : public testing::AppTest {};

// One file sets a value in nearly every section, often in a spelling that differs from what the
// page must show, so a field that is copied where it should be normalised makes the test fail.
TEST_F(SettingsPageViewTest, FillsEverySectionFromTheUserFile) {
  WriteUserConfig(
      "default_model = \"mine/m\"\n\n"
      "[agent]\nplanner_model = \"mine/p\"\nsubagent_model = \"mine/s\"\n"
      "subagent_effort = \"high\"\nmax_subagent_depth = 3\nmax_subagent_concurrency = 4\n"
      "max_parallel_writers = 10\nmax_steps = 40\n\n"
      "[permissions]\nmode = \"deny\"\nallow = [\"read_file\"]\n\n"
      "[sandbox]\nnetwork = true\nallow_write = [\"/tmp/extra\"]\n\n"
      "[tools.shell]\nprefer = \"bash\"\n\n"
      "[network]\nproxy_mode = \" Custom \"\n\n"
      "[desktop]\nlanguage = \"ZH\"\ncurrency = \"rmb\"\nlayout_style = \"classic\"\n"
      "theme = \"light\"\ntheme_style = \"Linen\"\nclose_behavior = \"exit\"\n"
      "display_mode = \"minimal\"\nstatus_bar_style = \"icon\"\n"
      "status_bar_items = [\"cost\", \"nope\", \"cost\", \"model\"]\n"
      "default_tool_approval_mode = \"full\"\ncheck_updates = false\n"
      "update_channel = \"beta\"\ntelemetry = false\nexpand_thinking = true\n"
      "conversation_width = \"full\"\n\n"
      "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://p.example/v1\"\n"
      "models = [\"m\", \"p\", \"s\"]\n");

  const SettingsView v = app_->Settings();
  EXPECT_EQ(v.DefaultModel, "mine/m");
  EXPECT_EQ(v.PlannerModel, "mine/p");
  EXPECT_EQ(v.SubagentModel, "mine/s");
  EXPECT_EQ(v.SubagentEffort, "high");
  EXPECT_EQ(v.AutoPlan, "off");
  ASSERT_EQ(v.Providers.size(), 1u);
  EXPECT_EQ(v.Permissions.Mode, "deny");
  EXPECT_EQ(v.Permissions.Allow, List{"read_file"});
  EXPECT_TRUE(v.Permissions.Deny.empty());
  EXPECT_TRUE(v.Sandbox.Network);
  // The file does not mention bash sandboxing, so this is the default mode.
  EXPECT_EQ(v.Sandbox.Bash, "enforce");
  EXPECT_EQ(v.Sandbox.Shell, "bash");
  EXPECT_EQ(v.Sandbox.EffectiveShell, "bash");
  EXPECT_EQ(v.Network.ProxyMode, "custom");
  // The file names a proxy mode but no type, so the blank type takes its default.
  EXPECT_EQ(v.Network.Proxy.Type, "socks5");
  // The stored limits are 3, 4 and 10: a depth other than 1 gives 2, concurrency stays 4, and the
  // writers become min(10, 4) = 4.
  EXPECT_EQ(v.Agent.MaxSubagentDepth, 2);
  EXPECT_EQ(v.Agent.MaxSubagentConcurrency, 4);
  EXPECT_EQ(v.Agent.MaxParallelWriters, 4);
  EXPECT_EQ(v.Agent.MaxSteps, 0);  // the loader clears the retired limits
  EXPECT_EQ(v.DesktopLanguage, "zh");
  // The alias "rmb" is stored in the file; the view carries the currency code.
  EXPECT_EQ(v.DesktopCurrency, "CNY");
  EXPECT_EQ(v.DesktopLayoutStyle, "classic");
  EXPECT_EQ(v.DesktopTheme, "light");
  EXPECT_EQ(v.DesktopThemeStyle, "linen");
  // Older or alternative words are mapped to the page's own: "exit" to "quit" here, "minimal" to
  // "compact" and "full" to "yolo" below.
  EXPECT_EQ(v.CloseBehavior, "quit");
  EXPECT_EQ(v.DisplayMode, "compact");
  EXPECT_EQ(v.StatusBarStyle, "icon");
  // From "cost", "nope", "cost", "model" the unknown entry and the repeated one are dropped, and
  // the rest keep the order of the file.
  EXPECT_EQ(v.StatusBarItems, (List{"cost", "model"}));
  EXPECT_EQ(v.DefaultToolApprovalMode, "yolo");
  EXPECT_FALSE(v.CheckUpdates);
  // The file asks for "beta", but the view has a single channel.
  EXPECT_EQ(v.UpdateChannel, "stable");
  EXPECT_FALSE(v.Telemetry);
  // The file turns off telemetry and says nothing about metrics, so the two switches have to be
  // independent.
  EXPECT_TRUE(v.Metrics);
  EXPECT_TRUE(v.ExpandThinking);
  EXPECT_EQ(v.ConversationWidth, "full");
  EXPECT_EQ(v.ConfigPath, paths::UserConfigPath());
  // Only the built-in kinds are looked for, one by one, so registering a further kind does not
  // break the test.
  for (const char* kind : {"anthropic", "openai", "responses"}) {
    EXPECT_NE(std::find(v.ProviderKinds.begin(), v.ProviderKinds.end(), kind),
              v.ProviderKinds.end())
        << kind;
  }
  EXPECT_TRUE(std::is_sorted(v.ProviderKinds.begin(), v.ProviderKinds.end()));
  EXPECT_EQ(v.LoadError, "");

  const base::Json j = ToJson(v);
  // "loadError" is absent because the load succeeded. A new key in the JSON has to be added at the
  // matching position in this list.
  EXPECT_EQ(jsonKeysOf(j), (List{"defaultModel",
                                 "plannerModel",
                                 "subagentModel",
                                 "subagentEffort",
                                 "autoPlan",
                                 "providers",
                                 "officialProviders",
                                 "providerPresets",
                                 "permissions",
                                 "sandbox",
                                 "network",
                                 "agent",
                                 "bot",
                                 "desktopLanguage",
                                 "desktopCurrency",
                                 "desktopLayoutStyle",
                                 "desktopTheme",
                                 "desktopThemeStyle",
                                 "closeBehavior",
                                 "displayMode",
                                 "statusBarStyle",
                                 "statusBarItems",
                                 "defaultToolApprovalMode",
                                 "checkUpdates",
                                 "updateChannel",
                                 "telemetry",
                                 "metrics",
                                 "expandThinking",
                                 "conversationWidth",
                                 "configPath",
                                 "providerKinds",
                                 "autoApproveTools",
                                 "bypass"}));
  EXPECT_EQ(jsonKeysOf(j.at("sandbox")),
            (List{"bash", "network", "workspaceRoot", "allowWrite", "effectiveWorkspaceRoot",
                  "effectiveWriteRoots", "shell", "effectiveShell"}));
  // The file has no ask list; the page must still receive an empty array and not null.
  EXPECT_EQ(j.at("permissions").at("ask"), base::Json::array());
}

// Asks twice with the same file, first without a tab and then with a built one, so every
// difference between the answers comes from the active tab.
TEST_F(SettingsPageViewTest, NoOpenTabAndTheLiveController) {
  WriteUserConfig(
      "[sandbox]\nallow_write = [\"/tmp/extra\"]\n\n"
      "[desktop]\nstatus_bar_items = [\"nope\", \"  \"]\n");
  SettingsView v = app_->Settings();
  EXPECT_FALSE(v.AutoApproveTools);
  EXPECT_FALSE(v.Bypass);
  // With no tab open and no workspace root in the file, the process's current directory serves as
  // the workspace.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(v.Sandbox.EffectiveWorkspaceRoot, cwd);
  // The order matters: the workspace comes first, because the effective workspace root is taken
  // from the front of the list.
  EXPECT_EQ(v.Sandbox.EffectiveWriteRoots, (List{cwd, "/tmp/extra"}));
  EXPECT_EQ(v.Sandbox.Shell, "auto");
  // The stored list holds an unknown name and a blank one. Nothing usable remains, so the built-in
  // items return instead of an empty bar.
  EXPECT_EQ(v.StatusBarItems, kDefaultStatusBarItems);

  // The live controller decides, whatever the file says.
  auto tab = OpenBuiltProjectTab(work_);
  // A fatal check, because the next line dereferences the controller.
  ASSERT_TRUE(tab->Ctrl);
  tab->Ctrl->SetAutoApproveTools(true);
  v = app_->Settings();
  EXPECT_TRUE(v.AutoApproveTools);
  EXPECT_TRUE(v.Bypass);
  // The write roots now start with the tab's workspace, though the file has not changed.
  EXPECT_EQ(v.Sandbox.EffectiveWriteRoots.front(), work_);
}

// The two views treat a broken file differently: Settings reports an error over built-in values,
// while the start-up view uses the last good copy and adds a warning.
TEST_F(SettingsPageViewTest, BrokenUserFile) {
  // A good copy first: the start-up view falls back to it.
  const std::string good = "[desktop]\nlayout_style = \"classic\"\ndisplay_mode = \"compact\"\n";
  // The copy is written directly, so no earlier successful load is needed to produce it. Its
  // values differ from the defaults, which shows below which source each view used.
  Write(config::LastKnownGoodConfigPath(), good);
  WriteUserConfig("default_model = [\n");

  const SettingsView v = app_->Settings();
  EXPECT_NE(v.LoadError, "");
  // The empty path belongs to the fallback view, as do the default layout and the missing write
  // roots checked below, although a good copy exists.
  EXPECT_EQ(v.ConfigPath, "");
  EXPECT_EQ(v.DesktopLayoutStyle, "workbench");
  EXPECT_EQ(v.DesktopThemeStyle, "graphite");
  EXPECT_EQ(v.CloseBehavior, "background");
  EXPECT_EQ(v.Permissions.Mode, "ask");
  EXPECT_EQ(v.Sandbox.Shell, "auto");
  EXPECT_EQ(v.Sandbox.EffectiveShell, "bash");
  EXPECT_TRUE(v.Sandbox.EffectiveWriteRoots.empty());
  EXPECT_EQ(v.Agent.MaxSubagentConcurrency, 6);
  EXPECT_TRUE(v.Telemetry);
  EXPECT_EQ(v.StatusBarItems, kDefaultStatusBarItems);
  const base::Json j = ToJson(v);
  EXPECT_EQ(j.at("loadError"), v.LoadError);
  // The network record was never filled from a configuration, so the type is empty and not
  // "socks5".
  EXPECT_EQ(j.at("network").at("proxy").at("type"), "");

  const DesktopStartupSettingsView s = app_->DesktopStartupSettings();
  // "classic" and "compact" can only come from the good copy, since the defaults are "workbench"
  // and "standard".
  EXPECT_EQ(s.DesktopLayoutStyle, "classic");
  EXPECT_EQ(s.DisplayMode, "compact");
  EXPECT_FALSE(s.ConfigWarnings.empty());
  EXPECT_EQ(s.ConfigPath, paths::UserConfigPath());
  // The broken file is left as it was.
  EXPECT_EQ(Read(UserFile()), "default_model = [\n");

  // A good file again: no load error key at all.
  WriteUserConfig("[desktop]\ntheme = \"dark\"\n");
  // The next call already sees the repaired file, because no earlier failure is remembered.
  EXPECT_FALSE(ToJson(app_->Settings()).contains("loadError"));
  const DesktopStartupSettingsView again = app_->ReloadUserConfig().first;
  EXPECT_EQ(again.DesktopTheme, "dark");
  EXPECT_FALSE(ToJson(again).contains("configWarnings"));
}

// Goes down the fallbacks step by step: a load that recovers by itself, one where every source
// fails, and finally a home that has no configuration path.
TEST_F(SettingsPageViewTest, StartupViewWhenNothingLoads) {
  // An invalid value without a good copy: the effective load takes the defaults and says so.
  WriteUserConfig("[desktop]\ncheck_updates = \"maybe\"\n");
  DesktopStartupSettingsView s = app_->DesktopStartupSettings();
  // The load itself succeeds here, with a warning and the default value for the update check, so
  // the later fallbacks are not reached.
  EXPECT_FALSE(s.ConfigWarnings.empty());
  EXPECT_TRUE(s.CheckUpdates);
  EXPECT_EQ(s.ConfigPath, paths::UserConfigPath());

  // A broken user file, and a project file in the active workspace that links outside it:
  // neither load works.
  WriteUserConfig("default_model = [\n");
  const std::string outside = Write(tmp_ + "/elsewhere/kestovan.toml", "[permissions\n");
  std::filesystem::create_symlink(outside, ProjectFile());
  // Making this tab active turns work_ into the workspace root, which is what brings the linked
  // project file into the load.
  RegisterTab(app_->createTabEntry("project", work_, ""), true);
  s = app_->DesktopStartupSettings();
  // An exact match: the fixed warning stands alone, which tells this last fallback apart from a
  // load that recovered with warnings of its own.
  EXPECT_EQ(s.ConfigWarnings, List{std::string(kUserConfigUnavailableWarning)});
  EXPECT_EQ(s.ConfigPath, paths::UserConfigPath());
  EXPECT_EQ(s.DesktopLayoutStyle, "workbench");
  EXPECT_EQ(s.StatusBarItems, kDefaultStatusBarItems);
  EXPECT_EQ(Read(UserFile()), "default_model = [\n");

  // No home at all: no file to show.
  base::env::Set("KESTOVAN_STATE_HOME", "");
  // Every source of a home directory has to be emptied, the variables as well as the system
  // folders, or a path could still be found.
  base::env::Set("KESTOVAN_HOME", "");
  base::env::Set("HOME", "");
  paths::ScopedOSFolders noFolders(paths::OSFolders{});
  // Fatal on purpose: with a path still present, the call below would go on to reveal a real
  // location instead of returning the error.
  ASSERT_EQ(paths::UserConfigPath(), "");
  EXPECT_EQ(app_->OpenUserConfigPath().Message(), "user config path is unavailable");
}

}  // namespace
}  // namespace kestovan::desktop
