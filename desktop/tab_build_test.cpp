// The controller build of a tab, its failures and supersession, the deferred start-up retry of a
// tab whose session lease another process holds, and "/effort".
#include "desktop/tab_build.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "desktop/app_fixture_test.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop/topic_migration.h"
#include "desktop/topic_sessions_test.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/session_testing.h"
#include "testsupport/child.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSession;
using ::testing::HasSubstr;

// Compared whole with StartupErr in the lease test, so a changed word in the desktop's text must
// be changed here too.
constexpr char kLeaseBusy[] =
    "this session is already open in another Kestovan window or still running in the background; "
    "close the other window or open a copy";

// Holds the lease of the session path given until its input ends (SessionLockHolder).
KESTOVAN_TEST_CHILD(hold_session_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

// Both providers share one base URL and the key variable that SetUp writes to .env. Only "local"
// lists supported efforts, which is what lets the "/effort" test see a refusal for "plain". The
// text ends inside the second provider's table, so whatever a test appends has to open a table of
// its own, as "[desktop]" and "[notifications]" do.
std::string providerConfig(const std::string& base = "http://127.0.0.1:9/v1") {
  return "default_model = \"local/m1\"\n\n"
         "[[providers]]\n"
         "name = \"local\"\n"
         "kind = \"openai\"\n"
         "base_url = \"" +
         base +
         "\"\n"
         "model = \"m1\"\n"
         "api_key_env = \"DESKTOP_BUILD_TEST_KEY\"\n"
         "supported_efforts = [\"low\", \"high\"]\n\n"
         "[[providers]]\n"
         "name = \"plain\"\n"
         "kind = \"openai\"\n"
         "base_url = \"" +
         base +
         "\"\n"
         "model = \"p1\"\n"
         "api_key_env = \"DESKTOP_BUILD_TEST_KEY\"\n";
}

class TabBuildTest : public testing::AppTest {
 protected:
  // The key and the provider config are on disk before a test calls Start, because the restored
  // "Global" tab is already built from them there.
  void SetUp() override {
    AppTest::SetUp();
    Write(home_ + "/.env", "DESKTOP_BUILD_TEST_KEY=sk-desktop-test\n");
    WriteUserConfig(providerConfig());
  }
  // The App is shut down while the base fixture is still up, and only then is the fixture taken
  // down.
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // Starts the App (its restored "Global" tab built and announced), then forgets the events.
  void Start() {
    // The wait for the restore comes first, then the wait for an event, then the clearing. Cleared
    // earlier, an event of the "Global" tab could still arrive and be taken for one of the test's
    // own.
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    ASSERT_TRUE(shell_->WaitForEvents(1));
    shell_->ClearEvents();
  }

  // A registered project tab of the workspace, with a sink.
  std::shared_ptr<WorkspaceTab> AddTab(std::string model = "local/m1") {
    // The entry is filled in before mu is taken, since nobody finds the tab until it is put into
    // tabs. The sink and both registrations then happen under one exclusive lock, so a reader
    // never sees a listed tab without its sink. A tab that is already active stays active.
    auto tab = app_->createTabEntry("project", work_, "");
    tab->model = std::move(model);
    std::unique_lock lock(app_->mu);
    tab->sink = std::make_shared<tabEventSink>(tab->ID, app_.get(), app_->shellContext());
    app_->tabs[tab->ID] = tab;
    app_->tabOrder.push_back(tab->ID);
    if (app_->activeTabID.empty()) app_->activeTabID = tab->ID;
    return tab;
  }

  // Counts exact matches only: the payload must be the one-element array holding this id, so
  // another tab's announcement adds nothing. Callers wait for it with eventually, because the
  // event can arrive after the build has returned.
  size_t ReadyEventsFor(const std::string& id) {
    size_t n = 0;
    for (const auto& [name, payload] : shell_->Events()) {
      n += name == "agent:ready" && payload == base::Json::array({id});
    }
    return n;
  }

  // Takes mu itself, so a caller must not hold it; a test that already has the lock calls
  // sessionRuntimeViewLocked directly.
  SessionRuntimeView View(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return app_->sessionRuntimeViewLocked(tab);
  }

  // A missing entry counts as 0, the same as a host that was given back. It locks only
  // sharedHostsMu and is also called with the App's mu held, so the order is mu first, then
  // sharedHostsMu.
  int HostRefs(const std::string& key) {
    std::lock_guard lock(app_->sharedHostsMu);
    auto it = app_->sharedHosts.find(key);
    return it == app_->sharedHosts.end() ? 0 : it->second.refs;
  }

  // A session file path inside the workspace's session folder.
  std::string SessionFile(const std::string& name) {
    // Creates the folder but not the file, so a test can take a lease or write a session there
    // before any build has run.
    std::string dir = desktopSessionDir(work_);
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
  }
};

TEST_F(TabBuildTest, BuildReadiesTheTabWithANewEpochAndItsLease) {
  Start();
  auto tab = AddTab();
  std::string epochBefore;
  {
    // buildTabController is called directly here, so the test sets the starting phase by hand and
    // reads the epoch under the same lock. The build has to end with a different one.
    std::unique_lock lock(app_->mu);
    app_->setSessionRuntimePhaseLocked(tab, kRuntimeStarting, {});
    epochBefore = app_->sessionRuntimeViewLocked(tab).Epoch;
  }
  app_->buildTabController(tab);

  // The tab's state is bound when buildTabController returns, but the announcement may lag behind,
  // so it is polled for.
  ASSERT_TRUE(eventually([&] { return ReadyEventsFor(tab->ID) == 1; }));
  auto built = Built();
  ASSERT_EQ(built.size(), 2u);  // the "Global" tab's and this one's
  std::string path;
  {
    std::shared_lock lock(app_->mu);
    EXPECT_TRUE(tab->Ready);
    EXPECT_EQ(tab->Ctrl, built[1]);
    EXPECT_EQ(tab->StartupErr, "");
    EXPECT_EQ(tab->SharedHostKey, work_);
    EXPECT_EQ(tab->model, "local/m1");
    path = tab->SessionPath;
  }
  SessionRuntimeView view = View(tab);
  EXPECT_EQ(view.Phase, kRuntimeReady);
  EXPECT_NE(view.Epoch, epochBefore);
  // The sink must carry the same epoch as the view, or events and state of one runtime would be
  // labelled differently.
  EXPECT_EQ(tab->sink->runtimeEpochSnapshot(), view.Epoch);
  // A new session in the workspace's session folder, resumed and leased by the tab.
  EXPECT_EQ(std::filesystem::path(path).parent_path(), desktopSessionDir(work_));
  EXPECT_EQ(built[1]->SessionPath(), path);
  EXPECT_EQ(tab->sessionLeaseRuntimeKey(), sessionRuntimeKey(path));
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(path));
  EXPECT_EQ(HostRefs(work_), 1);

  boot::Options o = BuiltOptions()[1];
  EXPECT_EQ(o.Model, "local/m1");
  EXPECT_EQ(o.WorkspaceRoot, work_);
  EXPECT_EQ(o.SessionDir, desktopSessionDir(work_));
  EXPECT_EQ(o.TokenMode, "full");
  EXPECT_EQ(o.AutoPricingCurrency, "USD");
  EXPECT_NE(o.SharedHost, nullptr);
  EXPECT_EQ(o.Sink, tab->sink);  // notifications are off
  // Tests only that the three callbacks are set; none of them is run here.
  EXPECT_TRUE(o.SessionRecoveryMeta && o.OnSessionRecovered && o.CleanupPendingReconciler);
}

TEST_F(TabBuildTest, PricingCurrencyFollowsTheLocale) {
  const std::pair<int, std::string> cases[] = {{0, "USD"}, {1, "USD"}, {2, "CNY"}, {3, "CNY"}};
  // The locale is read at each call, so storing a new number is enough and no Start is needed.
  for (const auto& [locale, want] : cases) {
    app_->desktopLocale.store(locale);
    EXPECT_EQ(app_->desktopAutoPricingCurrency(), want) << locale;
  }
}

TEST_F(TabBuildTest, ARemovedModelFallsBackWithANotice) {
  Start();
  auto tab = AddTab("gone/model");
  app_->buildTabController(tab);
  std::shared_lock lock(app_->mu);
  EXPECT_TRUE(tab->Ready);
  EXPECT_EQ(tab->model, "local/m1");
  // Index 0 holds the options of the "Global" tab built in Start, so index 1 is this tab's build.
  EXPECT_EQ(BuiltOptions()[1].Model, "local/m1");
  bool noticed = false;
  for (const auto& [name, payload] : shell_->Events()) {
    // The search runs over dumped JSON, where the quotes around the model name appear as backslash
    // and quote. That is why the literal escapes both characters.
    if (name == "agent:event" &&
        payload.dump().find("model \\\"gone/model\\\" is no longer "
                            "available; switched to local/m1") != std::string::npos) {
      noticed = true;
    }
  }
  EXPECT_TRUE(noticed);
}

TEST_F(TabBuildTest, StartupFailuresAreRecordedAndAnnounced) {
  Start();
  struct Case {
    std::string name;
    std::string config;
    std::string model;
    bool escapingProjectFile;
    std::string wantErr;
  };
  // The first case fails on a project file that is a link out of the workspace. The second keeps
  // both configured providers but grants access to none, and leaves the model empty.
  const Case cases[] = {
      {"project file outside the workspace", providerConfig(), "local/m1", true,
       "resolves outside project root"},
      {"no usable provider", providerConfig() + "\n[desktop]\nprovider_access = []\n", "", false,
       "no desktop chat model is available; add a chat-capable provider in Settings > Model > "
       "Access"},
  };
  for (const auto& c : cases) {
    WriteUserConfig(c.config);
    // Removes the link itself, not its target. Left over from the first case, it would make the
    // second fail with the wrong error.
    std::filesystem::remove(work_ + "/kestovan.toml");
    if (c.escapingProjectFile) {
      Write(home_ + "/elsewhere.toml", "");
      std::filesystem::create_symlink(home_ + "/elsewhere.toml", work_ + "/kestovan.toml");
    }
    auto tab = AddTab(c.model);
    app_->buildTabController(tab);
    // A failed build announces "agent:ready" as well: the event says that the build has ended, not
    // that it succeeded.
    ASSERT_TRUE(eventually([&] { return ReadyEventsFor(tab->ID) == 1; })) << c.name;
    {
      std::shared_lock lock(app_->mu);
      EXPECT_FALSE(tab->Ready) << c.name;
      EXPECT_EQ(tab->Ctrl, nullptr) << c.name;
      EXPECT_THAT(tab->StartupErr, HasSubstr(c.wantErr)) << c.name;
      EXPECT_FALSE(tab->StartupErrLeaseHeld) << c.name;
    }
    SessionRuntimeView view = View(tab);
    EXPECT_EQ(view.Phase, kRuntimeFailed) << c.name;
    ASSERT_TRUE(view.Issue) << c.name;
    EXPECT_EQ(view.Issue->Code, "startup_failed") << c.name;
    EXPECT_EQ(HostRefs(work_), 0) << c.name;
    // Only a lease-held failure is queued for the deferred retry; these two have to wait for a new
    // build.
    EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty()) << c.name;
  }
  // Both cases fail before the controller is made, so the count stays where Start left it.
  EXPECT_EQ(Built().size(), 1u);  // the "Global" tab's only
}

TEST_F(TabBuildTest, AFailedAssemblyReleasesTheHostAndRecordsTheError) {
  Start();
  // Replaced after Start, so the "Global" tab still builds normally. The failure comes from
  // assembly itself, when the shared host has already been taken, which makes the released
  // reference below worth testing.
  app_->controllerBuilder =
      [](const base::Context&,
         const boot::Options&) -> base::Result<std::shared_ptr<control::SessionAPI>> {
    return base::Fail(base::NewError("assembly: scripted failure"));
  };
  auto tab = AddTab();
  app_->buildTabController(tab);
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->StartupErr, "assembly: scripted failure");
  EXPECT_EQ(tab->SharedHostKey, "");
  EXPECT_EQ(HostRefs(work_), 0);
  EXPECT_EQ(app_->sessionRuntimeViewLocked(tab).Phase, kRuntimeFailed);
}

// Assembly that holds its first build until Release, then builds with next; every later build
// goes straight through. ctx is the held build's context.
struct heldAssembly : std::enable_shared_from_this<heldAssembly> {
  // Guards released, calls and ctx. The one condition variable serves both directions: the build
  // tells the test it has arrived, and the test tells the build to go on.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  base::Context ctx;

  // The returned function owns a reference to this object, so a build thread may still use it
  // after the test's own pointer is gone. That needs an object made with make_shared.
  controllerBuildFunc Around(controllerBuildFunc next) {
    return [self = shared_from_this(), next](const base::Context& c, const boot::Options& o) {
      std::unique_lock lock(self->mu);
      // The first call sees 0 and waits; the second sees 1 and passes straight through. ctx is
      // stored before the notification, so it is set once WaitHeld returns true.
      if (self->calls++ == 0) {
        self->ctx = c;
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->released; });
      }
      // Given up before the real build runs, so other builds and the test's reads of ctx are not
      // blocked meanwhile.
      lock.unlock();
      return next(c, o);
    };
  }
  // calls only grows, so this also returns at once when the build arrived before the wait began.
  // False means that no build came within 10 seconds.
  bool WaitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls > 0; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(TabBuildTest, AClosedTabsBuildUndoesWhatItTook) {
  Start();
  auto held = std::make_shared<heldAssembly>();
  // Wraps the fixture's builder rather than replacing it, so Built still records what is made.
  // Done after Start, or the "Global" tab's build would be the one held.
  app_->controllerBuilder = held->Around(app_->controllerBuilder);
  auto tab = AddTab();
  app_->startTabControllerBuild(tab);
  ASSERT_TRUE(held->WaitHeld());
  // The host is taken before assembly, so its reference already counts while the build is held.
  EXPECT_EQ(HostRefs(work_), 1);
  app_->markTabRemoved(tab);
  held->Release();

  // The removed tab's controller is still made once the build is released, as entry 1 after the
  // "Global" tab's, and is then closed exactly once without being bound.
  ASSERT_TRUE(eventually([&] { return Built().size() == 2 && Built()[1]->closes == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(held->mu);
    return held->ctx.Done();
  }));
  // Read without polling: the host must be given back by the time the build's context is done.
  EXPECT_EQ(HostRefs(work_), 0);
  EXPECT_EQ(ReadyEventsFor(tab->ID), 0u);
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->Ctrl, nullptr);
  EXPECT_FALSE(tab->Ready);
  EXPECT_EQ(tab->buildCancel, nullptr);
}

TEST_F(TabBuildTest, TheNewerOfTwoStartsBindsAndTheOlderKeepsTheTabsLease) {
  Start();
  // The tab already holds the lease of its pinned session.
  auto tab = AddTab();
  const std::string pinned = SessionFile("pinned.jsonl");
  {
    std::unique_lock lock(app_->mu);
    tab->SessionPath = pinned;
  }
  // An empty error means the lease was taken. It is called without mu, after the path was set
  // under it.
  ASSERT_FALSE(tab->ensureSessionLease(pinned));

  auto held = std::make_shared<heldAssembly>();
  app_->controllerBuilder = held->Around(app_->controllerBuilder);
  app_->startTabControllerBuild(tab);
  ASSERT_TRUE(held->WaitHeld());
  // The second start supersedes the held one and passes through assembly, so its controller is
  // entry 1. Releasing the older build only after the newer is announced fixes the order: the
  // older's becomes entry 2.
  app_->startTabControllerBuild(tab);
  ASSERT_TRUE(eventually([&] { return ReadyEventsFor(tab->ID) == 1; }));
  held->Release();

  // The older build's controller is made last and closed at its next supersession test.
  ASSERT_TRUE(eventually([&] { return Built().size() == 3 && Built()[2]->closes == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(held->mu);
    return held->ctx.Done();
  }));
  auto built = Built();
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->Ctrl, built[1]);
  EXPECT_EQ(built[1]->closes, 0);
  EXPECT_EQ(tab->SessionPath, pinned);
  // The lease was the tab's before either build, so the older build must not give it up while
  // undoing its own work. The host count of 1 below is the newer build's reference, the older's
  // having been returned.
  EXPECT_EQ(tab->sessionLeaseRuntimeKey(), sessionRuntimeKey(pinned));
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(pinned));
  EXPECT_EQ(HostRefs(work_), 1);
  EXPECT_EQ(ReadyEventsFor(tab->ID), 1u);
}

TEST_F(TabBuildTest, ALeaseHeldByAnotherProcessWaitsForTheDeferredRetry) {
  const std::string pinned = SessionFile("held.jsonl");
  // Another process has to own the lease before the build starts; within this process the tab
  // could count as its holder.
  session::testutil::SessionLockHolder holder("hold_session_lease", pinned);
  ASSERT_TRUE(holder.locked());

  Start();
  auto tab = AddTab();
  {
    std::unique_lock lock(app_->mu);
    tab->SessionPath = pinned;
  }
  app_->buildTabController(tab);
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->Ctrl, nullptr);
    EXPECT_TRUE(tab->StartupErrLeaseHeld);
    EXPECT_EQ(tab->StartupErr, kLeaseBusy);
    EXPECT_EQ(app_->sessionRuntimeViewLocked(tab).Phase, kRuntimeLeaseBlocked);
  }
  // The controller was made first and closed when the lease could not be had, so a blocked tab
  // leaves neither a controller nor a host reference behind.
  EXPECT_EQ(Built().back()->closes, 1);
  EXPECT_EQ(HostRefs(work_), 0);
  // The entry is keyed by the tab's ID; at() throws if the tab was not queued at all.
  EXPECT_EQ(app_->deferredRebuildsSnapshot().at(tab->ID), "__startup__");
  EXPECT_TRUE(eventually([&] { return ReadyEventsFor(tab->ID) == 1; }));
  // Looked up now, the lease still looks taken: nothing is rebuilt.
  EXPECT_FALSE(app_->tryRecoverStartupLeaseHeldTab(tab));

  holder.Kill();
  // The retry follows the fixture's clock, so each poll moves it on by 2 seconds: five polls pass
  // for 10. Moving it only once could fall before the lease is free.
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(2s);
    std::shared_lock lock(app_->mu);
    return tab->Ready;
  }));
  // The tab can be ready a moment before its queue entry is removed, so this is polled for
  // separately.
  EXPECT_TRUE(eventually([&] { return app_->deferredRebuildsSnapshot().empty(); }));
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->SessionPath, pinned);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(pinned));
  EXPECT_EQ(app_->sessionRuntimeViewLocked(tab).Phase, kRuntimeReady);
}

TEST_F(TabBuildTest, TheRealAssemblyBuildsAgainstTheScriptedVendor) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  WriteUserConfig(providerConfig(vendor.URL() + "/v1"));
  Start();
  // A null builder selects the real assembly. It is set after Start, so only this tab's controller
  // is real and the "Global" tab's stays scripted.
  app_->controllerBuilder = nullptr;
  auto tab = AddTab();
  app_->buildTabController(tab);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->StartupErr, "");
    ASSERT_TRUE(tab->Ready);
    // Copied under the lock, so that the controller can be asked after mu is given up.
    ctrl = tab->Ctrl;
    EXPECT_EQ(tab->Label, ctrl->Label());
  }
  EXPECT_EQ(ctrl->ModelRef(), "local/m1");
  EXPECT_EQ(ctrl->SessionDir(), desktopSessionDir(work_));
  EXPECT_EQ(ctrl->Host(), app_->lookupSharedHost(work_));
  EXPECT_EQ(View(tab).Phase, kRuntimeReady);
}

// The project of a tab comes from someone else's repository until the user trusts it: what its
// settings would loosen stays out, and the tab says so.
TEST_F(TabBuildTest, AnUntrustedProjectsLooseningSettingsAreIgnoredAndTheTabTold) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  WriteUserConfig(providerConfig(vendor.URL() + "/v1"));
  // Written before the build, which reads the project's settings. Mode "allow" would loosen
  // permissions, so the notice has to name permissions.mode while the tab still becomes ready.
  Write(work_ + "/kestovan.toml", "[permissions]\nmode = \"allow\"\n");
  Start();
  app_->controllerBuilder = nullptr;
  auto tab = AddTab();
  app_->buildTabController(tab);
  {
    std::shared_lock lock(app_->mu);
    ASSERT_TRUE(tab->Ready) << tab->StartupErr;
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& [name, payload] : shell_->Events()) {
      if (name == "agent:event" &&
          payload.dump().find("Project settings ignored until you trust this workspace: "
                              "permissions.mode") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) <<
      [&] {
        // Evaluated only when the expectation fails; it lists the recorded events in the failure
        // message.
        std::string all;
        for (const auto& [name, payload] : shell_->Events())
          all += name + " " + payload.dump() + "\n";
        return all;
      }();
}

// A controller built again for a new effort is assembled as the first one was: with the desktop's
// notifications around the tab's sink, and asking for the untrusted-workspace notice.
TEST_F(TabBuildTest, ARebuiltControllerKeepsTheNotificationsAndTheTrustNotice) {
  WriteUserConfig(providerConfig() + "\n[notifications]\nenabled = true\n");
  Start();
  auto tab = AddTab();
  app_->buildTabController(tab);
  // Counts the builds so far, so the test does not depend on how many there were. With 2, entry 1
  // is the tab's first build and entry 2 the one made for the new effort.
  const size_t first = BuiltOptions().size();
  ASSERT_GE(first, 1u);
  app_->runEffortCommandForTab(tab->ID, "/effort high");
  ASSERT_TRUE(eventually([&] { return BuiltOptions().size() == first + 1; }));
  const std::vector<boot::Options> built = BuiltOptions();
  for (const boot::Options& o : {built[first - 1], built[first]}) {
    EXPECT_NE(o.Sink, nullptr);
    // With notifications on, the options carry a wrapper, so the pointer must differ from the
    // tab's own sink. With them off the two are equal, as the first test expects.
    EXPECT_NE(o.Sink, tab->sink) << "no notification wrapper";
    EXPECT_TRUE(o.ReportTrustNotice);
  }
  EXPECT_EQ(built[first].EffortOverride, std::optional<std::string>("high"));
}

TEST_F(TabBuildTest, EffortCommandForms) {
  Start();
  auto tab = AddTab();
  app_->buildTabController(tab);
  auto plain = AddTab("plain/p1");
  app_->buildTabController(plain);
  shell_->ClearEvents();
  struct Case {
    std::shared_ptr<WorkspaceTab> tab;
    std::string command;
    std::string notice;
  };
  // The order matters. The refused forms come while the effort is still auto, then "/effort high"
  // changes it, and the last row reads the new value back.
  const Case cases[] = {
      {tab, "/effort", "effort for local: auto (default: low; options: auto|low|high)"},
      {tab, "/effort low high", "usage: /effort auto|low|high"},
      {tab, "/effort extreme", "usage: /effort auto|low|high"},
      {plain, "/effort high", "effort is not configurable for plain"},
      {tab, "/effort high", "effort for local set to high"},
      {tab, "/effort", "effort for local: high (default: low; options: auto|low|high)"},
  };
  for (const auto& c : cases) {
    // Two rows expect the same usage text, so without clearing, the third would be satisfied by
    // the second's notice.
    shell_->ClearEvents();
    const size_t before = Built().size();
    app_->runEffortCommandForTab(c.tab->ID, c.command);
    ASSERT_TRUE(eventually([&] {
      for (const auto& [name, payload] : shell_->Events()) {
        if (name == "agent:event" && payload.dump().find(c.notice) != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << c.command;
    const bool rebuilt = c.notice.ends_with("set to high");
    // Read straight after the notice, so a rebuild must be recorded before its notice is sent.
    // Only the "set to high" row adds a controller; reading the effort or refusing a form adds
    // none.
    EXPECT_EQ(Built().size(), before + (rebuilt ? 1 : 0)) << c.command;
  }
  auto built = Built();
  EXPECT_EQ(BuiltOptions().back().EffortOverride, std::optional<std::string>("high"));
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->effort, std::optional<std::string>("high"));
  EXPECT_EQ(tab->Ctrl, built.back());
}

TEST_F(TabBuildTest, ATabWithoutPinBindsItsTopicsNewestSession) {
  Start();
  const std::string older = SessionFile("older.jsonl");
  const std::string newest = SessionFile("newest.jsonl");
  // The sessions share a topic and root but differ in update time, 100 against 200, and in length,
  // one message against two. The length of 2 checked at the end therefore shows which one was
  // resumed.
  testing::writeTopicSession(older, {.topic = "topic_b", .scope = "project", .root = work_,
                                     .roles = {"user"}, .updatedSec = 100});
  testing::writeTopicSession(newest, {.topic = "topic_b", .scope = "project", .root = work_,
                                      .roles = {"system", "user"}, .updatedSec = 200});
  auto meta = session::LoadBranchMeta(newest);
  ASSERT_TRUE(meta && *meta);
  (*meta)->Model = "plain/p1";
  // Keeps the update time at 200, so the choice still rests on the times given above and not on
  // when this save ran.
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(newest, **meta));

  // The model is left empty so that the session's own can fill it. "plain/p1" is not the config's
  // default, so seeing it on the tab proves where it came from.
  auto tab = AddTab("");
  {
    std::unique_lock lock(app_->mu);
    tab->TopicID = "topic_b";
  }
  app_->buildTabController(tab);
  ASSERT_TRUE(eventually([&] { return ReadyEventsFor(tab->ID) == 1; }));
  std::shared_lock lock(app_->mu);
  ASSERT_NE(tab->Ctrl, nullptr);
  EXPECT_EQ(tab->SessionPath, newest);
  EXPECT_EQ(tab->model, "plain/p1");  // the model the session records
  EXPECT_EQ(Built().back()->Resumed()->Len(), 2u);
}

TEST_F(TabBuildTest, AGlobalTabWithoutATopicTakesTheFirstLegacyTopic) {
  // A session saved before topics existed, in the user's session folder.
  const std::string legacy = paths::SessionDir() + "/20240102-030405.123456789-old.jsonl";
  // Written before Start, because the "Global" tab looks for its topic while it is being restored.
  testing::writeTopicSession(legacy, {.topic = "", .roles = {"user", "assistant"}});
  Start();
  std::string topic;
  {
    std::shared_lock lock(app_->mu);
    ASSERT_FALSE(app_->tabOrder.empty());
    topic = app_->tabs.at(app_->tabOrder.front())->TopicID;
  }
  // The ID is computed from the session's path, so the test can work it out independently. The
  // same ID must also have been written back to the session's metadata.
  EXPECT_EQ(topic, legacySessionTopicID(legacy));
  auto meta = session::LoadBranchMeta(legacy);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->TopicID, topic);
  // The folder was marked (the tab's own saves may have made the marker stale since).
  EXPECT_TRUE(std::filesystem::exists(paths::SessionDir() + "/.topics-migrated-v2"));
}

}  // namespace
}  // namespace kestovan::desktop
