// The model, effort and token-mode switches of a tab, the settings rebuild that shares their
// procedure, their views, the effort write without a tab, and the small helpers beside them. The
// App's tasks (builds, the tabs' event queues) run concurrently with the test.
#include "desktop/switches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "config/hosts.h"
#include "desktop/app_fixture_test.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "session/save.h"
#include "session/session.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSession;
using ::testing::HasSubstr;

// "local" has two chat models and effort levels, "plain" no effort levels, "locked" a key that
// is never set (so it is not configured).
std::string switchConfig(const std::string& extra = "") {
  // The order of supported_efforts matters to EffortView, which expects "low" as the default. The
  // extra text follows the "locked" entry, so it has to open a table of its own; a bare key would
  // be read as part of that provider.
  return "default_model = \"local/m1\"\n\n"
         "[[providers]]\n"
         "name = \"local\"\n"
         "kind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\n"
         "models = [\"m1\", \"m2\"]\n"
         "api_key_env = \"DESKTOP_SWITCH_TEST_KEY\"\n"
         "supported_efforts = [\"low\", \"high\"]\n\n"
         "[[providers]]\n"
         "name = \"plain\"\n"
         "kind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\n"
         "model = \"p1\"\n"
         "api_key_env = \"DESKTOP_SWITCH_TEST_KEY\"\n\n"
         "[[providers]]\n"
         "name = \"locked\"\n"
         "kind = \"openai\"\n"
         "base_url = \"https://locked.test/v1\"\n"
         "model = \"k1\"\n"
         "api_key_env = \"DESKTOP_SWITCH_UNSET_KEY\"\n" +
         extra;
}

// The refusal for a tab whose one activity is a running turn; appending the setting gives the
// whole message, such as "... before changing token mode". A case with pending prompts or
// background jobs would need another text.
constexpr char kBusyPrefix[] =
    "active work is still running; running=true; pending_prompt=false; background_jobs=0; "
    "finish or cancel the current turn, answer pending prompts, and stop background jobs before "
    "changing ";

// Prepares the key, the configuration and the timing hook, but leaves the start-up to each test,
// because some of them check what a switch does before it. Tests compare the state of a tab, the
// number of builds and the recorded events before and after a switch.
class SwitchTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Write(home_ + "/.env", "DESKTOP_SWITCH_TEST_KEY=sk-desktop-test\n");
    WriteUserConfig(switchConfig());
    // Collects the timing of each model switch that gets as far as the rebuild lock, so an empty
    // list shows that the switch returned early.
    app_->modelSwitchTimingHook = [this](const modelSwitchTiming& t) {
      std::lock_guard lock(timingsMu_);
      timings_.push_back(t);
    };
  }
  void TearDown() override {
    // The app goes down first, while the fixture members its hook writes to still exist.
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // Kept out of SetUp so that a test can act on an app that has not started. A failed ASSERT in
  // here leaves only this helper, not the test that called it.
  void Start() {
    app_->startup(shell_);
    // Restoring the tabs runs concurrently; without this wait a test's own tab could be registered
    // while it is still going on.
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    ASSERT_TRUE(shell_->WaitForEvents(1));
  }

  // A registered, built project tab of the workspace (made the active tab).
  std::shared_ptr<WorkspaceTab> BuiltTab(std::string model = "local/m1",
                                         std::optional<std::string> effort = std::nullopt) {
    auto tab = app_->createTabEntry("project", work_, "");
    // Set before the tab is registered, when nothing else can reach it yet, so no lock is needed
    // and the build sees both values.
    tab->model = std::move(model);
    tab->effort = std::move(effort);
    RegisterTab(tab, true);
    app_->buildTabController(tab);
    EXPECT_TRUE(eventually([&] { return Ctrl(tab) != nullptr; }));
    // Waiting for the controller alone is not enough: "agent:ready" arrives through the event
    // queue, and if it came after ClearEvents it would spoil the later checks that count none.
    EXPECT_TRUE(eventually([&] { return Count("agent:ready", tab->ID) == 1; }));
    shell_->ClearEvents();
    return tab;
  }

  // Null when the tab has no controller, or when the controller is not a FakeSession.
  std::shared_ptr<FakeSession> Ctrl(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return std::dynamic_pointer_cast<FakeSession>(tab->Ctrl);
  }
  size_t Count(const std::string& name, const std::string& tabID) {
    size_t n = 0;
    for (const auto& [event, payload] : shell_->Events()) {
      // The first payload element is the tab's id. The match is added as 0 or 1, and the shape is
      // tested first so that payload[0] is read just from a non-empty array.
      n += event == name && payload.is_array() && !payload.empty() && payload[0] == tabID;
    }
    return n;
  }
  // The index of the first event whose name and text match; -1 when none.
  int IndexOf(const std::string& name, const std::string& text) {
    const auto events = shell_->Events();
    for (size_t i = 0; i < events.size(); i++) {
      // The search runs over the dumped JSON, so a quote inside the wanted text has to be given in
      // its escaped form.
      if (events[i].first == name && events[i].second.dump().find(text) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  std::vector<modelSwitchTiming> Timings() {
    std::lock_guard lock(timingsMu_);
    return timings_;
  }

  // What a refused or failed switch must leave alone. The controllers are compared as pointers, so
  // equality also shows that none was swapped in.
  struct tabState {
    std::shared_ptr<control::SessionAPI> ctrl;
    std::string model;
    std::optional<std::string> effort;
    std::string tokenMode;
    bool operator==(const tabState&) const = default;
  };
  tabState State(const std::shared_ptr<WorkspaceTab>& tab) {
    // One lock for the four members, so that they belong to the same moment.
    std::shared_lock lock(app_->mu);
    return {tab->Ctrl, tab->model, tab->effort, tab->tokenMode};
  }

  std::mutex timingsMu_;
  std::vector<modelSwitchTiming> timings_;
};

TEST_F(SwitchTest, AModelSwitchSwapsInANewControllerAndAnnouncesItsEpoch) {
  Start();
  auto tab = BuiltTab("local/m1", "high");
  auto old = Ctrl(tab);
  // Gives the old controller a conversation of two messages, so that the size and the text checked
  // below can only come from carrying it over.
  old->SetHistory({{.Role = "system", .Content = "old prompt"}, {.Role = "user", .Content = "hi"}});
  // Read before the switch, which replaces the epoch; afterwards the old value could not be had
  // from the sink.
  const std::string epochBefore = tab->sink->runtimeEpochSnapshot();
  const size_t builds = Built().size();

  ASSERT_FALSE(app_->SetModelForTab(tab->ID, "local/m2"));
  auto now = Ctrl(tab);
  ASSERT_EQ(Built().size(), builds + 1);
  EXPECT_EQ(now, Built().back());
  EXPECT_EQ(old->closes.load(), 1);
  EXPECT_EQ(now->closes.load(), 0);
  // The conversation goes on in the new controller, in the same session file.
  ASSERT_EQ(now->History().get().size(), 2u);
  EXPECT_EQ(now->History().get()[1].Content, "hi");
  EXPECT_EQ(now->SessionPath(), old->SessionPath());

  const boot::Options o = BuiltOptions().back();
  EXPECT_EQ(o.Model, "local/m2");
  EXPECT_EQ(o.EffortOverride, std::optional<std::string>("high"));
  // The tab never set a token mode, and the build is still given the normalised name instead of an
  // empty one.
  EXPECT_EQ(o.TokenMode, "full");
  EXPECT_EQ(State(tab).model, "local/m2");
  EXPECT_EQ(State(tab).effort, std::optional<std::string>("high"));

  const std::string epoch = tab->sink->runtimeEpochSnapshot();
  EXPECT_NE(epoch, epochBefore);
  ASSERT_TRUE(eventually([&] { return Count("runtime:rebuilt", tab->ID) == 1; }));
  EXPECT_GE(IndexOf("runtime:rebuilt", epoch), 0);
  // Means something only after the wait above: "agent:ready" would follow "runtime:rebuilt", and
  // before that event a count of zero proves nothing.
  EXPECT_EQ(Count("agent:ready", tab->ID), 0u);

  const auto timings = Timings();
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].Outcome, "ok");
  // Total runs from before the lock wait to the end of the rebuild, so it covers at least these
  // two phases.
  EXPECT_GE(timings[0].Total, timings[0].Build + timings[0].LockWait);
}

// Each switch ends the same way: a new epoch, no "agent:ready"; the settings rebuild also tells
// the page the tab is ready.
TEST_F(SwitchTest, EveryRebuildAnnouncesTheRuntimeAndOnlyTheSettingsRebuildReady) {
  Start();
  // The cases share this tab, each starting from what the one before it left. The checks after the
  // loop therefore also show that effort and token mode survive later rebuilds.
  auto tab = BuiltTab();
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    size_t ready = 0;
  };
  const Case cases[] = {
      {"model", [&] { return app_->SetModelForTab(tab->ID, "local/m2"); }},
      {"effort", [&] { return app_->SetEffortForTab(tab->ID, "low"); }},
      {"token mode", [&] { return app_->SetTokenModeForTab(tab->ID, "economy"); }},
      {"settings",
       [&] {
         // rebuildSettingLocked expects its caller to hold this lock, while the three switches
         // above take it themselves.
         std::lock_guard rebuild(app_->runtimeRebuildMu);
         return app_->rebuildSettingLocked("settings", tab);
       },
       1},
  };
  for (const auto& c : cases) {
    // Makes the counts below apply to one rebuild at a time.
    shell_->ClearEvents();
    const auto old = Ctrl(tab);
    ASSERT_FALSE(c.run()) << c.name;
    EXPECT_NE(Ctrl(tab), old) << c.name;
    EXPECT_EQ(old->closes.load(), 1) << c.name;
    ASSERT_TRUE(eventually([&] { return Count("runtime:rebuilt", tab->ID) == 1; })) << c.name;
    if (c.ready > 0) {
      // Waited for separately, since it comes after "runtime:rebuilt"; the exact comparison that
      // follows also covers the cases that expect none.
      EXPECT_TRUE(eventually([&] { return Count("agent:ready", tab->ID) == c.ready; })) << c.name;
    }
    EXPECT_EQ(Count("agent:ready", tab->ID), c.ready) << c.name;
  }
  EXPECT_EQ(State(tab).tokenMode, "economy");
  EXPECT_EQ(State(tab).effort, std::optional<std::string>("low"));
}

TEST_F(SwitchTest, ASwitchToTheCurrentModelDoesNothing) {
  Start();
  auto tab = BuiltTab();
  const size_t builds = Built().size();
  const tabState before = State(tab);
  ASSERT_FALSE(app_->SetModelForTab(tab->ID, "local/m1"));
  // Without an id the switch goes to the active tab, which BuiltTab made this one.
  ASSERT_FALSE(app_->SetModel("local/m1"));
  EXPECT_EQ(Built().size(), builds);
  EXPECT_EQ(State(tab), before);
  // The early return comes before the clock starts, so not even a successful outcome is recorded.
  EXPECT_TRUE(Timings().empty());
  // The same for the token mode already in force ("" is "full").
  ASSERT_FALSE(app_->SetTokenModeForTab(tab->ID, "full"));
  EXPECT_EQ(Built().size(), builds);
}

TEST_F(SwitchTest, AnEffortSwitchAlwaysRebuilds) {
  Start();
  auto tab = BuiltTab("local/m1", "low");
  const size_t builds = Built().size();
  ASSERT_FALSE(app_->SetEffortForTab(tab->ID, "low"));
  ASSERT_FALSE(app_->SetEffort("low"));
  // One build for each call, although both ask for the level the tab already has.
  EXPECT_EQ(Built().size(), builds + 2);
  EXPECT_EQ(BuiltOptions().back().EffortOverride, std::optional<std::string>("low"));
  std::shared_lock lock(app_->mu);
  EXPECT_TRUE(tab->Ready);
  EXPECT_EQ(tab->StartupErr, "");
}

TEST_F(SwitchTest, ModelValueErrorsLeaveTheTabAsItWas) {
  // "plain" has its key and would be usable, but is missing from provider_access; that separates
  // the second refusal below from an unknown model.
  WriteUserConfig(switchConfig("\n[desktop]\nprovider_access = [\"local\"]\n"));
  Start();
  auto tab = BuiltTab();
  const tabState before = State(tab);
  const size_t builds = Built().size();
  struct Case {
    std::string ref;
    std::string want;
  };
  // The first reference does not resolve at all; the second resolves and is then stopped by the
  // access check. Both happen in the value checks, ahead of any build.
  const Case cases[] = {
      {"ghost/x", "unknown model \"ghost/x\""},
      {"plain/p1", "model \"plain/p1\" is not available because provider \"plain\" is not added"},
  };
  for (const auto& c : cases) {
    base::Error err = app_->SetModelForTab(tab->ID, c.ref);
    ASSERT_TRUE(err) << c.ref;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(State(tab), before) << c.ref;
  }
  EXPECT_EQ(Built().size(), builds);
  EXPECT_EQ(Ctrl(tab)->closes.load(), 0);
  const auto timings = Timings();
  // Failures are timed as well, so two refused switches leave two records.
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_EQ(timings[0].Outcome, "failed");
  EXPECT_EQ(timings[0].Build, base::Duration(0));  // not reached
}

TEST_F(SwitchTest, AModelSwitchDropsAnEffortTheNewProviderDoesNotTake) {
  Start();
  // "high" is a level of "local" and none of "plain". The switch must succeed without it, both in
  // the build options and, through storeEffort, on the tab itself.
  auto tab = BuiltTab("local/m1", "high");
  ASSERT_FALSE(app_->SetModelForTab(tab->ID, "plain/p1"));
  EXPECT_EQ(BuiltOptions().back().Model, "plain/p1");
  EXPECT_EQ(BuiltOptions().back().EffortOverride, std::nullopt);
  EXPECT_EQ(State(tab).effort, std::nullopt);
  EXPECT_EQ(State(tab).model, "plain/p1");
}

TEST_F(SwitchTest, ABusyTabRefusesEverySwitchAndStaysAsItWas) {
  Start();
  auto tab = BuiltTab();
  // Makes the fake session report a running turn, which is the state that kBusyPrefix spells out.
  Ctrl(tab)->SetBusy(true);
  const tabState before = State(tab);
  const size_t builds = Built().size();
  struct Case {
    std::string setting;
    std::function<base::Error()> run;
  };
  // Each request differs from what the tab has ("local/m1" and full token mode), because a request
  // for the current model or mode would return early and never meet the refusal.
  const Case cases[] = {
      {"model", [&] { return app_->SetModelForTab(tab->ID, "local/m2"); }},
      {"effort", [&] { return app_->SetEffortForTab(tab->ID, "high"); }},
      {"token mode", [&] { return app_->SetTokenModeForTab(tab->ID, "delivery"); }},
  };
  for (const auto& c : cases) {
    base::Error err = c.run();
    ASSERT_TRUE(err) << c.setting;
    EXPECT_EQ(err.Message(), kBusyPrefix + c.setting);
    EXPECT_EQ(State(tab), before) << c.setting;
  }
  EXPECT_EQ(Built().size(), builds);
  EXPECT_EQ(Ctrl(tab)->closes.load(), 0);
}

TEST_F(SwitchTest, UnknownTabsAndTheWindowNotStarted) {
  // Before start-up a model switch does nothing.
  ASSERT_FALSE(app_->SetModel("local/m2"));
  // Without a shell context even an unknown tab id passes without an error.
  ASSERT_FALSE(app_->SetModelForTab("tab_x", "local/m2"));
  Start();
  auto tab = BuiltTab();
  const size_t builds = Built().size();
  struct Case {
    std::string name;
    base::Error err;
    std::string want;  // "" for no error
  };
  // The calls run while this array is filled, in the order written; the loop merely compares their
  // results.
  const Case cases[] = {
      {"model, unknown tab", app_->SetModelForTab("nope", "local/m2"), ""},
      {"model, empty reference", app_->SetModelForTab(tab->ID, ""), ""},
      {"effort, unknown tab", app_->SetEffortForTab(" nope ", "low"), "tab \"nope\" not found"},
      {"token mode, unknown tab", app_->SetTokenModeForTab("nope", "economy"),
       "tab \"nope\" not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err ? c.err.Message() : "", c.want) << c.name;
  }
  EXPECT_EQ(Built().size(), builds);
  // Both model cases return before the timing starts.
  EXPECT_TRUE(Timings().empty());
}

TEST_F(SwitchTest, ATokenModeSwitchFallsBackFromARemovedModelWithANoticeFirst) {
  Start();
  auto tab = BuiltTab();
  {
    // Puts a model on the tab that the configuration does not have, as if its provider had been
    // removed since. The lock is needed because the tab is registered by now.
    std::unique_lock lock(app_->mu);
    tab->model = "gone/model";
  }
  // The spaces and the capital also check that the mode is normalised before it is stored.
  ASSERT_FALSE(app_->SetTokenModeForTab(tab->ID, " Economy "));
  const boot::Options o = BuiltOptions().back();
  EXPECT_EQ(o.Model, "local/m1");
  EXPECT_EQ(o.TokenMode, "economy");
  EXPECT_EQ(State(tab).model, "local/m1");
  EXPECT_EQ(State(tab).tokenMode, "economy");
  ASSERT_TRUE(eventually([&] { return Count("runtime:rebuilt", tab->ID) == 1; }));
  // The name is quoted in the notice and the dump escapes those quotes, hence the backslash before
  // each in the search text.
  const int notice = IndexOf(
      "agent:event", "model \\\"gone/model\\\" is no longer available; switched to local/m1");
  // Has to stop the test here: a missing notice gives -1, which would pass the order check below.
  ASSERT_GE(notice, 0);
  EXPECT_LT(notice, IndexOf("runtime:rebuilt", tab->ID));
}

// A tab closed while its new controller is built keeps nothing of the switch.
TEST_F(SwitchTest, ATabClosedDuringTheSwitchGetsTheChangedError) {
  Start();
  auto tab = BuiltTab();
  auto old = Ctrl(tab);
  // The fixture's builder is kept so that the wrapper can still make a real fake controller after
  // removing the tab.
  auto builder = app_->controllerBuilder;
  app_->controllerBuilder = [&](const base::Context& ctx, const boot::Options& o) {
    {
      std::unique_lock lock(app_->mu);
      // Removed during the build, after the checks at the start have passed, so it is the check at
      // the swap that must notice. The local pointer keeps the tab object alive.
      app_->tabs.erase(tab->ID);
    }
    return builder(ctx, o);
  };
  base::Error err = app_->SetModelForTab(tab->ID, "local/m2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tab \"" + tab->ID + "\" changed while switching model; retry");
  // The controller built in vain is closed once, while the old one stays open and remains with the
  // tab.
  EXPECT_EQ(Built().back()->closes.load(), 1);
  EXPECT_EQ(old->closes.load(), 0);
  EXPECT_EQ(State(tab).ctrl, old);
  EXPECT_EQ(State(tab).model, "local/m1");
  // An empty key shows that the abandoned switch left no session lease on the tab.
  EXPECT_EQ(tab->sessionLeaseRuntimeKey(), "");
}

// A tab whose start-up left it without a controller goes on from its stored conversation.
TEST_F(SwitchTest, ATabWithoutAControllerResumesItsStoredConversation) {
  Start();
  const std::string dir = desktopSessionDir(work_);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/stored.jsonl";
  session::Session stored;
  stored.Add({.Role = "system", .Content = "prompt"});
  stored.Add({.Role = "user", .Content = "kept question"});
  // Save returns an error, so false means the file was written.
  ASSERT_FALSE(session::Save(stored, path));
  // BuiltTab is not used, since it would build a controller; the tab gets a model and a stored
  // path and is then registered by hand.
  auto tab = app_->createTabEntry("project", work_, "");
  tab->model = "local/m1";
  tab->SessionPath = path;
  {
    std::unique_lock lock(app_->mu);
    // The tab needs a sink of its own for the events of the rebuild, because no build has prepared
    // one.
    tab->sink = std::make_shared<tabEventSink>(tab->ID, app_.get(), app_->shellContext());
    app_->tabs[tab->ID] = tab;
  }
  ASSERT_FALSE(app_->SetEffortForTab(tab->ID, "low"));
  auto now = Ctrl(tab);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->SessionPath(), path);
  const auto history = now->History().get();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Content, "kept question");
  std::shared_lock lock(app_->mu);
  // The effort switch sets readyAtSwap, which is how a tab that never came up becomes usable.
  EXPECT_TRUE(tab->Ready);
}

TEST_F(SwitchTest, ModelsView) {
  Start();
  // The second model of "local", so that the mark has to be found by comparison and cannot just
  // land on the first row.
  auto tab = BuiltTab("local/m2");
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> refs;  // current one marked with "*"
  };
  // "locked" appears in no list, as its key is not set. In the second case the tab's own provider
  // is filtered out, so no row has the mark.
  const Case cases[] = {
      {"no provider_access: every configured provider",
       switchConfig(),
       {"local/m1", "*local/m2", "plain/p1"}},
      {"provider_access",
       switchConfig("\n[desktop]\nprovider_access = [\"plain\"]\n"),
       {"plain/p1"}},
      {"no provider", "", {}},
  };
  for (const auto& c : cases) {
    // ModelsForTab loads the configuration on each call, so a rewritten file counts at once,
    // without a restart.
    WriteUserConfig(c.config);
    std::vector<std::string> got;
    for (const ModelInfo& m : app_->ModelsForTab(tab->ID)) {
      EXPECT_EQ(m.Ref, m.Provider + "/" + m.Model) << c.name;
      got.push_back((m.Current ? "*" : "") + m.Ref);
    }
    EXPECT_EQ(got, c.refs) << c.name;
  }
  // The last case left an empty configuration, with which the comparison would hold trivially and
  // Models()[0] would not exist.
  WriteUserConfig(switchConfig());
  EXPECT_EQ(app_->Models(), app_->ModelsForTab(tab->ID));
  EXPECT_EQ(ToJson(app_->Models()[0]).dump(),
            R"({"ref":"local/m1","provider":"local","model":"m1","current":false})");
}

TEST_F(SwitchTest, EffortView) {
  Start();
  auto local = BuiltTab("local/m1");
  auto high = BuiltTab("local/m1", "high");
  // Built last and therefore the active tab, which the check of Effort() without an id depends on.
  auto plain = BuiltTab("plain/p1");
  struct Case {
    std::string name;
    std::string tabID;
    EffortInfo want;
  };
  // "auto" is put before the configured levels, and the default is "low" although the
  // configuration names none. Without levels the view reports "auto" and an empty default.
  const Case cases[] = {
      {"levels, none set", local->ID, {true, "auto", "low", {"auto", "low", "high"}}},
      {"levels, tab's effort", high->ID, {true, "high", "low", {"auto", "low", "high"}}},
      {"no effort levels", plain->ID, {false, "auto", "", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_->EffortForTab(c.tabID), c.want) << c.name;
  }
  EXPECT_EQ(app_->Effort(), app_->EffortForTab(plain->ID));  // the active tab
  EXPECT_EQ(
      ToJson(cases[0].want).dump(),
      R"({"supported":true,"current":"auto","default":"low","levels":["auto","low","high"]})");
}

// Without a tab (before start-up) the effort goes into the user configuration.
TEST_F(SwitchTest, AnEffortWithoutATabIsWrittenToTheConfiguration) {
  // Start is not called, so there is no tab, and the level is checked against the entry of the
  // default model's provider, "local". A model switch in the same state does nothing.
  ASSERT_FALSE(app_->SetEffort("high"));
  std::ifstream in(UserFile());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("effort = \"high\""));
  // The message lists the levels "local" accepts, with "auto" in front.
  base::Error bad = app_->SetEffort("extreme");
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.Message(), HasSubstr("usage: /effort auto|low|high"));
}

TEST(SwitchHelpersTest, EffortTargetsOfTheOfficialProvider) {
  const std::string official = "https://" + config::vendorhost::OfficialAPIHost() + "/v1";
  const auto entry = [](std::string name, std::string url) {
    config::ProviderEntry e;
    e.name = std::move(name);
    e.kind = "openai";
    e.base_url = std::move(url);
    return e;
  };
  config::Config cfg;
  // Three neighbours for the cases: a sibling on the official host, a sibling's name on another
  // host, and a foreign name on the official host. Only the first may join the targets of
  // "orcalume".
  cfg.providers = {entry("orcalume-flash", official), entry("orcalume-pro", "https://else.test"),
                   entry("mine", official)};
  struct Case {
    std::string name;
    config::ProviderEntry e;
    std::vector<std::string> want;
  };
  // The last case shows that the spread goes one way: a change to "orcalume" reaches its siblings,
  // while a change to "orcalume-flash" stays with it.
  const Case cases[] = {
      {"official: its official siblings",
       entry("orcalume", official),
       {"orcalume", "orcalume-flash"}},
      {"official name elsewhere", entry("orcalume", "https://else.test"), {"orcalume"}},
      {"another name on the vendor's host", entry("mine", official), {"mine"}},
      {"an official sibling itself", entry("orcalume-flash", official), {"orcalume-flash"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(providerEffortTargetNames(&cfg, &c.e), c.want) << c.name;
  }
  EXPECT_TRUE(providerEffortTargetNames(nullptr, &cases[0].e).empty());
  EXPECT_TRUE(providerEffortTargetNames(&cfg, nullptr).empty());
}

TEST(SwitchHelpersTest, TrimUTF8PartialSuffix) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Only a cut-off character after valid text is dropped; the other invalid inputs come back
  // unchanged. The literal after \xff is split because a hex escape takes in all hex digits that
  // follow, and "ab" would become part of it.
  const Case cases[] = {
      {"valid text", "ab\xe4\xb8\xad", "ab\xe4\xb8\xad"},
      {"empty", "", ""},
      {"two bytes of a three-byte character", "ab\xe4\xb8", "ab"},
      {"one byte of a three-byte character", "ab\xe4", "ab"},
      {"three bytes of a four-byte character", "a\xf0\x9f\x98", "a"},
      {"lead of a two-byte character", "a\xc3", "a"},
      {"second byte out of the lead's range", "a\xe0\x80", "a\xe0\x80"},
      {"third byte not a continuation", "a\xf0\x9f\x41", "a\xf0\x9f\x41"},
      {"invalid elsewhere",
       "\xff"
       "ab\xe4\xb8",
       "\xff"
       "ab\xe4\xb8"},
      {"stray continuation bytes", "ab\x80\x80", "ab\x80\x80"},
      {"five continuation bytes after a lead", "\xe4\x80\x80\x80\x80\x80",
       "\xe4\x80\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimUTF8PartialSuffix(c.in), c.want) << c.name;
  }
}

// Keeps the timing records alone, so that other log output cannot change the count. The lock
// allows for writes from other threads, and each record is copied because the view is not ours to
// keep.
class recordWriter final : public base::log::Writer {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    if (record.find("model switch timing") != std::string_view::npos) records_.emplace_back(record);
  }
  std::vector<std::string> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST(SwitchHelpersTest, TimingRecordFieldsInOrderInWholeMilliseconds) {
  auto writer = std::make_shared<recordWriter>();
  // The writer belongs to the whole process, so the earlier one is kept and put back before the
  // checks, which may end the test early.
  auto prev = base::log::SetWriter(writer);
  // The timing is logged at debug level and would not reach the writer at the info level set again
  // below.
  base::log::SetLevel(base::log::Level::kDebug);
  modelSwitchTiming t;
  t.Outcome = "ok";
  // Together with the 5999 microseconds of Build this tells truncation from rounding: 12 and 5 are
  // expected, not 13 and 6. The values all differ, so two swapped fields would show.
  t.Total = 12999us;
  t.LockWait = 1ms;
  t.Prepare = 2ms;
  t.Config = 3ms;
  t.Snapshot = 4ms;
  t.Build = 5999us;
  t.LeaseAndResume = 6ms;
  t.SwapAndPersist = 7ms;
  logModelSwitchTiming("tab_1", t);
  base::log::SetLevel(base::log::Level::kInfo);
  base::log::SetWriter(prev);
  const auto records = writer->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr("DEBUG"));
  EXPECT_THAT(records[0],
              HasSubstr("tab=tab_1 outcome=ok total_ms=12 lock_wait_ms=1 prepare_ms=2 config_ms=3 "
                        "snapshot_ms=4 build_ms=5 lease_resume_ms=6 swap_persist_ms=7"));
}

// A saved session stands for its file until anything else writes the file.
TEST(SwitchHelpersTest, ASavedSessionDescribesItsFileUntilTheFileChanges) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("switch_baseline_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s.jsonl").string();
  session::Session s;
  s.Add({.Role = "system", .Content = "prompt"});
  s.Add({.Role = "user", .Content = "hi"});
  EXPECT_FALSE(sessionBaselineDescribesFile(s, path));  // never saved
  ASSERT_FALSE(session::SaveSnapshot(s, path));
  EXPECT_TRUE(sessionBaselineDescribesFile(s, path));
  // The saved state is tied to the path it was saved under, not just to the content of the
  // session.
  EXPECT_FALSE(sessionBaselineDescribesFile(s, (dir / "other.jsonl").string()));
  // Another writer's save of the same file.
  session::Session other;
  // A separate session writes one more message to the same path. Nothing in s changes, so the
  // answer can turn false only by looking at the file.
  other.Add({.Role = "system", .Content = "prompt"});
  other.Add({.Role = "user", .Content = "hi"});
  other.Add({.Role = "assistant", .Content = "hello"});
  ASSERT_FALSE(session::Save(other, path));
  EXPECT_FALSE(sessionBaselineDescribesFile(s, path));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestovan::desktop
