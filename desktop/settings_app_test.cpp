// Applying a change of the user configuration on a started App: the edit loaders, save only,
// save and rebuild with its refusals, a session lease held by a second process, the rebuild's
// model fallback, repricing and failures, "ReloadSettings", "/effort" and the order of the
// runtime locks. The App's tasks (builds, the tabs' event queues, the deferred retry) run
// concurrently with the test.
#include "desktop/settings_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "config/config.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/runtime_locks.h"
#include "desktop/session_dirs.h"
#include "desktop/session_runtime.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop/user_config_view.h"
#include "event/event.h"
#include "paths/locations.h"
#include "provider/types.h"
#include "session/lease.h"
#include "session/session_testing.h"
#include "testsupport/child.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeSession;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds the lease of the session path given until its input ends (SessionLockHolder).
KESTOVAN_TEST_CHILD(settings_test_hold_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

// "local" offers two models with two effort levels, "plain" one without configurable effort,
// "oai" one with the OpenAI levels.
std::string settingsConfig(const std::string& extra = "") {
  return "default_model = \"local/m1\"\n\n"
         "[desktop]\nprovider_access = [\"local\", \"plain\", \"oai\"]\n\n"
         "[[providers]]\n"
         "name = \"local\"\n"
         "kind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\n"
         "models = [\"m1\", \"m2\"]\n"
         "api_key_env = \"DESKTOP_SETTINGS_TEST_KEY\"\n"
         "supported_efforts = [\"low\", \"high\"]\n\n"
         "[[providers]]\n"
         "name = \"plain\"\n"
         "kind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\n"
         "model = \"p1\"\n"
         "api_key_env = \"DESKTOP_SETTINGS_TEST_KEY\"\n"
         "reasoning_protocol = \"none\"\n\n"
         "[[providers]]\n"
         "name = \"oai\"\n"
         "kind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\n"
         "model = \"o1\"\n"
         "api_key_env = \"DESKTOP_SETTINGS_TEST_KEY\"\n"
         "reasoning_protocol = \"openai\"\n" +
         extra;
}

std::string busyText(bool running, bool pending, int jobs, const std::string& setting) {
  return fmt::format(
      "active work is still running; running={}; pending_prompt={}; background_jobs={}; finish "
      "or cancel the current turn, answer pending prompts, and stop background jobs before "
      "changing {}",
      running, pending, jobs, setting);
}

constexpr char kLeaseText[] =
    "this session is already open in another Kestovan window or still running in the "
    "background; close the other window or open a copy before changing settings";

// A change the tests make: the desktop theme.
std::function<base::Error(config::Config&)> setTheme(std::string theme) {
  return [theme = std::move(theme)](config::Config& cfg) {
    cfg.desktop.theme = theme;
    return base::Error();
  };
}

class SettingsAppTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Write(home_ + "/.env", "DESKTOP_SETTINGS_TEST_KEY=sk-desktop-test\n");
    WriteUserConfig(settingsConfig());
  }
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  void Start() {
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
  }
  // A registered, built project tab of the workspace (the active tab when active is set).
  std::shared_ptr<WorkspaceTab> BuiltTab(bool active = true, std::string model = "local/m1") {
    auto tab = app_->createTabEntry("project", work_, "");
    tab->model = std::move(model);
    RegisterTab(tab, active);
    app_->buildTabController(tab);
    EXPECT_TRUE(eventually([&] { return Ctrl(tab) != nullptr; }));
    return tab;
  }
  std::shared_ptr<FakeSession> Ctrl(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return std::dynamic_pointer_cast<FakeSession>(tab->Ctrl);
  }
  std::string Theme() { return config::loadForEdit(UserFile(), false).desktop.theme; }

  // The notices the page received for the tab, as "level: text".
  std::vector<std::string> Notices(const std::string& tabID) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell_->Events()) {
      if (name != "agent:event" || !payload.is_array() || payload.empty()) continue;
      const base::Json& e = payload[0];
      if (e.value("tabId", "") != tabID || e.value("kind", "") != "notice") continue;
      out.push_back(e.value("level", "") + ": " + e.value("text", ""));
    }
    return out;
  }
  size_t Count(const std::string& name, const std::string& tabID) {
    size_t n = 0;
    for (const auto& [event, payload] : shell_->Events()) {
      n += event == name && payload.is_array() && !payload.empty() && payload[0] == tabID;
    }
    return n;
  }
  std::string HeldSessionPath() {
    const std::string dir = desktopSessionDir(work_);
    std::filesystem::create_directories(dir);
    return dir + "/held.jsonl";
  }
  // The tab's session moved to path (whose lease another process may hold).
  void MoveSession(const std::shared_ptr<WorkspaceTab>& tab, const std::string& path) {
    Ctrl(tab)->SetSessionPath(path);
    std::unique_lock lock(app_->mu);
    tab->SessionPath = path;
  }
};

// ---- the edit loaders ----

// Without a user file, an older user-level file is taken over and becomes the user file with the
// change; a workspace's "kestovan.toml" never is (its permissions and endpoints stay its own).
TEST_F(SettingsAppTest, TheEditLoaderTakesOverAnOlderUserFileNeverTheWorkspaceFile) {
  // Older user locations are only known without KESTOVAN_HOME (the user file moves to the
  // user's "~/.kestovan").
  base::env::Set("KESTOVAN_HOME", "");
  const std::string user = paths::UserConfigPath();
  Write(ProjectFile(),
        "default_model = \"proj/p\"\n[permissions]\nmode = \"allow\"\n[desktop]\n"
        "theme = \"light\"\n");
  ASSERT_FALSE(app_->applyConfigOnly(setTheme("dark")));
  config::Config saved = config::loadForEdit(user, false);
  EXPECT_EQ(saved.desktop.theme, "dark");
  EXPECT_NE(saved.default_model, "proj/p");
  EXPECT_NE(saved.permissions.mode, "allow");
  EXPECT_EQ(saved.config_version, config::Default().config_version);

  std::filesystem::remove(user);
  const std::string legacy = paths::LegacyUserConfigPath();
  ASSERT_FALSE(legacy.empty());
  Write(legacy, "config_version = 1\ndefault_model = \"old/o\"\n");
  const std::string legacyBefore = Sha256(legacy);
  ASSERT_FALSE(app_->applyConfigOnly(setTheme("light")));
  saved = config::loadForEdit(user, false);
  EXPECT_EQ(saved.default_model, "old/o");
  EXPECT_EQ(saved.desktop.theme, "light");
  EXPECT_EQ(saved.config_version, config::Default().config_version);
  EXPECT_EQ(Sha256(legacy), legacyBefore);  // the older file is left as it was
}

TEST_F(SettingsAppTest, ProviderAccessIsFilledAndSavedWithAChangeUnlessWrittenOut) {
  const std::string providers = settingsConfig().substr(settingsConfig().find("[[providers]]"));
  // Written out, even empty: kept, and the edit load writes nothing.
  WriteUserConfig("default_model = \"local/m1\"\n[desktop]\nprovider_access = []\n\n" + providers);
  std::string before = Sha256(UserFile());
  auto target = app_->loadDesktopUserConfigForEdit();
  ASSERT_TRUE(target) << target.error().Message();
  ASSERT_TRUE(target->cfg.desktop.provider_access);
  EXPECT_THAT(*target->cfg.desktop.provider_access, IsEmpty());
  EXPECT_EQ(target->path, UserFile());
  EXPECT_EQ(Sha256(UserFile()), before);

  // Missing: filled from the configured models for the change, and saved with it only: the
  // load itself and a refused change leave the file byte-identical.
  WriteUserConfig("default_model = \"local/m1\"\n\n" + providers);
  before = Sha256(UserFile());
  target = app_->loadDesktopUserConfigForEdit();
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->cfg.desktop.provider_access);
  EXPECT_THAT(*target->cfg.desktop.provider_access, ElementsAre("local", "plain", "oai"));
  EXPECT_EQ(Sha256(UserFile()), before);
  EXPECT_TRUE(app_->applyConfigOnly([](config::Config&) { return base::NewError("refused"); }));
  EXPECT_EQ(Sha256(UserFile()), before);
  ASSERT_FALSE(app_->applyConfigOnly(setTheme("dark")));
  auto saved = config::loadForEdit(UserFile(), false).desktop.provider_access;
  ASSERT_TRUE(saved);
  EXPECT_THAT(*saved, ElementsAre("local", "plain", "oai"));

  // A user file that does not parse fails the load and is not touched.
  WriteUserConfig("[desktop\n");
  before = Sha256(UserFile());
  EXPECT_FALSE(app_->loadDesktopUserConfigForEdit());
  EXPECT_TRUE(app_->applyConfigOnly(setTheme("dark")));
  EXPECT_EQ(Sha256(UserFile()), before);
}

// ---- save and rebuild: refusals ----

TEST_F(SettingsAppTest, ActiveWorkInTheActiveTabRefusesAndLeavesTheFileByteIdentical) {
  Start();
  auto tab = BuiltTab();
  const std::string before = Sha256(UserFile());
  const size_t builds = Built().size();
  struct Case {
    std::string name;
    std::function<void(FakeSession&, bool)> busy;
    std::string want;
  };
  const Case cases[] = {
      {"turn", [](FakeSession& s, bool on) { s.SetBusy(on); },
       busyText(true, false, 0, "settings")},
      {"pending prompt", [](FakeSession& s, bool on) { s.SetPendingPrompt(on); },
       busyText(false, true, 0, "settings")},
      {"background job", [](FakeSession& s, bool on) { s.SetBackgroundJobs(on ? 2 : 0); },
       busyText(false, false, 2, "settings")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.busy(*Ctrl(tab), true);
    auto [warning, err] = app_->applyConfigChangeWithWarning("settings", setTheme("dark"));
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(warning, "");
    EXPECT_EQ(app_->ReloadSettings().Message(), c.want);
    EXPECT_EQ(Sha256(UserFile()), before);
    c.busy(*Ctrl(tab), false);
  }
  EXPECT_EQ(Built().size(), builds);
}

TEST_F(SettingsAppTest, AnotherBusyTabDoesNotStopTheChangeOnlyTheActiveTabIsRebuilt) {
  Start();
  auto busy = BuiltTab(false);
  auto tab = BuiltTab(true);
  Ctrl(busy)->SetBusy(true);
  const auto busyCtrl = Ctrl(busy);
  const auto old = Ctrl(tab);
  auto [warning, err] = app_->applyConfigChangeWithWarning("settings", setTheme("dark"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(warning, "");
  EXPECT_EQ(Theme(), "dark");
  EXPECT_NE(Ctrl(tab), old);
  EXPECT_EQ(old->closes.load(), 1);
  EXPECT_EQ(Ctrl(busy), busyCtrl);
  EXPECT_EQ(busyCtrl->closes.load(), 0);
  // Every open tab counts for the runtime-wide check.
  EXPECT_EQ(app_->ensureLiveControllersRuntimeMutationAllowed("reasoning language").Message(),
            busyText(true, false, 0, "reasoning language"));
  Ctrl(busy)->SetBusy(false);
}

TEST_F(SettingsAppTest, BeforeStartUpNothingIsRebuiltAndAfterItNoTabMeansNoActiveTab) {
  // Before start-up: saved, no error, nothing built.
  EXPECT_FALSE(app_->rebuildSetting("settings"));
  EXPECT_FALSE(app_->ReloadSettings());
  EXPECT_FALSE(app_->applyConfigChangeWithWarning("settings", setTheme("light")).second);
  EXPECT_EQ(Theme(), "light");
  EXPECT_TRUE(Built().empty());

  Start();
  {  // every tab gone
    std::unique_lock lock(app_->mu);
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
  EXPECT_EQ(app_->applyConfigChangeWithWarning("settings", setTheme("dark")).second.Message(),
            "no active tab");
  EXPECT_EQ(Theme(), "light");
  EXPECT_EQ(app_->ReloadSettings().Message(), "no active tab");
  EXPECT_EQ(app_->rebuildSetting("settings").Message(), "no active tab");
  ASSERT_FALSE(app_->applyConfigOnly(setTheme("dark")));
  EXPECT_EQ(Theme(), "dark");
}

// The edit lock is let go before the rebuild waits for runtimeRebuildMu, and the change is on
// disk by then.
TEST_F(SettingsAppTest, TheEditLockIsNotHeldWhileTheRebuildWaits) {
  Start();
  auto tab = BuiltTab();
  std::unique_lock rebuild(app_->runtimeRebuildMu);
  auto change = std::async(std::launch::async, [&] {
    return app_->applyConfigChangeWithWarning("settings", setTheme("dark")).second;
  });
  ASSERT_TRUE(eventually([&] { return Theme() == "dark"; }));
  // The same thread of the change waits on runtimeRebuildMu now; the edit lock is free.
  auto edit = config::LockUserConfigEdits(base::Background());
  ASSERT_TRUE(edit) << edit.error().Message();
  edit->Release();
  rebuild.unlock();
  EXPECT_FALSE(change.get());
}

// ---- a lease held by another process ----

TEST_F(SettingsAppTest, ALeaseHeldByASecondProcessSavesWarnsAndRebuildsOnceFree) {
  Start();
  auto tab = BuiltTab();
  const std::string held = HeldSessionPath();
  session::testutil::SessionLockHolder holder("settings_test_hold_lease", held);
  ASSERT_TRUE(holder.locked());
  MoveSession(tab, held);
  const auto old = Ctrl(tab);

  auto [warning, err] = app_->applyConfigChangeWithWarning("settings", setTheme("dark"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(
      warning,
      std::string("settings saved, but the current session could not refresh yet: ") + kLeaseText);
  EXPECT_EQ(Theme(), "dark");
  EXPECT_EQ(Ctrl(tab), old);
  EXPECT_EQ(app_->deferredRebuildsSnapshot(),
            (std::map<std::string, std::string>{{tab->ID, "settings"}}));
  EXPECT_TRUE(eventually([&] { return Notices(tab->ID).size() == 1; }));
  EXPECT_THAT(Notices(tab->ID), ElementsAre("warn: " + warning));

  // "ReloadSettings" meets the same lease: the call succeeds, the rebuild stays pending.
  EXPECT_FALSE(app_->ReloadSettings());
  EXPECT_EQ(Ctrl(tab), old);

  holder.Kill();
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(2s);
    return Ctrl(tab) != old;
  }));
  EXPECT_TRUE(eventually([&] { return app_->deferredRebuildsSnapshot().empty(); }));
  EXPECT_TRUE(eventually([&] {
    const auto n = Notices(tab->ID);
    return !n.empty() &&
           n.back() == "info: settings applied: session refreshed after the lease was released";
  }));
  EXPECT_EQ(old->closes.load(), 1);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(held));
}

// ---- the rebuild ----

TEST_F(SettingsAppTest, AModelNoLongerOfferedFallsBackWithANoticeABlankOneSilently) {
  Start();
  struct Case {
    std::string model;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"gone/x", {"info: model \"gone/x\" is no longer available; switched to local/m1"}},
      {"", {}},
      {"local/m2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto tab = BuiltTab();
    {
      std::unique_lock lock(app_->mu);
      tab->model = c.model;
    }
    ASSERT_FALSE(app_->ReloadSettings());
    ASSERT_TRUE(eventually([&] { return Count("runtime:rebuilt", tab->ID) == 1; }));
    EXPECT_THAT(Notices(tab->ID), ::testing::ElementsAreArray(c.notices));
    const std::string want = c.model == "local/m2" ? "local/m2" : "local/m1";
    EXPECT_EQ(BuiltOptions().back().Model, want);
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->model, want);
  }
}

// The official vendor's prices follow the currency: a Chinese locale now, usage recorded in
// dollars before.
TEST_F(SettingsAppTest, OnlyACurrencyRebuildRepricesTheTabsUsage) {
  WriteUserConfig("default_model = \"orcalume-flash/orcalume-v4-flash\"\n");
  Start();
  auto tab = BuiltTab(true, "orcalume-flash/orcalume-v4-flash");
  const provider::Pricing dollar{0.0028, 0.14, 0.28, "$"};
  app_->desktopLocale = 2;
  struct Case {
    std::string setting;
    std::string currency;
  };
  for (const Case& c : {Case{"settings", "$"}, Case{"currency", "¥"}}) {
    SCOPED_TRACE(c.setting);
    event::Event e;
    e.Kind = event::Kind::Usage;
    e.UsageSource = "executor";
    e.Usage = std::make_shared<provider::Usage>(
        provider::Usage{.PromptTokens = 1'000'000, .CompletionTokens = 1'000'000});
    e.Pricing = std::make_shared<provider::Pricing>(dollar);
    tab->resetTelemetry(Ctrl(tab)->SessionPath());
    tab->recordUsage(e);
    ASSERT_FALSE(app_->rebuildSetting(c.setting));
    EXPECT_EQ(tab->telemetrySnapshot().Usage.SessionCurrency, c.currency);
  }
}

TEST_F(SettingsAppTest, ClosingTheTabDuringTheRebuildLeavesNoSecondController) {
  Start();
  auto tab = BuiltTab();
  const auto old = Ctrl(tab);
  auto builder = app_->controllerBuilder;
  app_->controllerBuilder = [&](const base::Context& ctx, const boot::Options& o) {
    {
      std::unique_lock lock(app_->mu);
      app_->tabs.erase(tab->ID);
    }
    return builder(ctx, o);
  };
  base::Error err = app_->rebuildSetting("settings", tab);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tab \"" + tab->ID + "\" changed while rebuilding settings; retry");
  EXPECT_EQ(Built().back()->closes.load(), 1);
  EXPECT_EQ(old->closes.load(), 0);
  EXPECT_EQ(tab->sessionLeaseRuntimeKey(), "");
}

// A tab whose start-up left it without a controller keeps its failure visible when the rebuild
// fails too; a held lease hands it to the start-up retry.
TEST_F(SettingsAppTest, AFailedBuildOfATabWithoutAControllerIsItsStartUpFailure) {
  // Builds of the App's own tasks (the start-up tab, the start-up retry) read the builder too:
  // it is set once, and the case's failure is handed to it under a lock.
  std::mutex failureMu;
  base::Error failure = base::NewError("no case yet");
  app_->controllerBuilder = [&](const base::Context&, const boot::Options&)
      -> base::Result<std::shared_ptr<control::SessionAPI>> {
    std::lock_guard lock(failureMu);
    return base::Fail(failure);
  };
  Start();
  struct Case {
    std::string name;
    base::Error err;
    std::string phase;
    std::optional<std::string> deferred;
  };
  const Case cases[] = {
      {"build error", base::NewError("model host down"), std::string(kRuntimeFailed), std::nullopt},
      {"held lease", base::Errorf("build: {}", session::ErrSessionLeaseHeld),
       std::string(kRuntimeLeaseBlocked), "__startup__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = app_->createTabEntry("project", work_, "");
    RegisterTab(tab, true);
    shell_->ClearEvents();
    {
      std::lock_guard lock(failureMu);
      failure = c.err;
    }
    base::Error err = app_->rebuildSetting("settings");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err.Message());
    {
      std::shared_lock lock(app_->mu);
      EXPECT_EQ(tab->Ctrl, nullptr);
      EXPECT_FALSE(tab->Ready);
      EXPECT_FALSE(tab->StartupErr.empty());
      EXPECT_EQ(app_->sessionRuntimeViewLocked(tab).Phase, c.phase);
    }
    const auto pending = app_->deferredRebuildsSnapshot();
    EXPECT_EQ(pending.contains(tab->ID) ? std::optional(pending.at(tab->ID)) : std::nullopt,
              c.deferred);
    EXPECT_TRUE(eventually([&] { return Count("agent:ready", tab->ID) == 1; }));
    if (c.deferred) {
      // A change whose rebuild meets the held lease again keeps the start-up retry pending.
      EXPECT_FALSE(app_->ReloadSettings());
      const auto after = app_->deferredRebuildsSnapshot();
      EXPECT_EQ(after.contains(tab->ID) ? std::optional(after.at(tab->ID)) : std::nullopt,
                c.deferred);
    }
    app_->clearDeferredRebuild(tab->ID);
  }
}

// ---- "/effort" ----

TEST_F(SettingsAppTest, EffortCommandReplies) {
  Start();
  auto tab = BuiltTab();
  auto plainTab = BuiltTab(false, "plain/p1");
  auto oaiTab = BuiltTab(false, "oai/o1");
  struct Case {
    std::shared_ptr<WorkspaceTab> tab;
    std::string text;
    std::string reply;
  };
  const Case cases[] = {
      {tab, "/effort", "effort for local: auto (default: low; options: auto|low|high)"},
      {tab, "/effort high extra", "usage: /effort auto|low|high"},
      {tab, "/effort medium", "usage: /effort auto|low|high"},
      {tab, "/effort high", "effort for local set to high"},
      {tab, "/effort", "effort for local: high (default: low; options: auto|low|high)"},
      {tab, "/effort auto", "effort for local set to auto"},
      {plainTab, "/effort", "effort is not configurable for plain"},
      {plainTab, "/effort high", "effort is not configurable for plain"},
      {oaiTab, "/effort", "effort for oai: auto (default: auto; options: auto|low|medium|high)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = Notices(c.tab->ID).size();
    app_->runEffortCommandForTab(c.tab->ID, c.text);
    ASSERT_TRUE(eventually([&] { return Notices(c.tab->ID).size() == before + 1; }));
    EXPECT_EQ(Notices(c.tab->ID).back(), "info: " + c.reply);
  }
}

// ---- the order of the runtime locks ----

#ifndef NDEBUG
TEST(RuntimeLocksDeathTest, AnExclusiveAdmissionLockWithoutTheRebuildLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtimeRebuildMutex rebuild;
  runtimeAdmissionMutex admission(rebuild);
  EXPECT_DEATH(admission.lock(), "exclusive lock without runtimeRebuildMu");
  EXPECT_DEATH(admission.expectRebuildHeld(), "without runtimeRebuildMu");
  // Held by another thread does not count.
  std::promise<void> locked, done;
  std::thread other([&] {
    std::lock_guard hold(rebuild);
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_FALSE(rebuild.heldByThisThread());
  done.set_value();
  other.join();

  std::lock_guard hold(rebuild);
  admission.expectRebuildHeld();
  admission.lock();
  admission.unlock();
  ASSERT_TRUE(admission.try_lock());  // never waits, so allowed without the rebuild lock too
  admission.unlock();
}
#endif

}  // namespace
}  // namespace kestovan::desktop
