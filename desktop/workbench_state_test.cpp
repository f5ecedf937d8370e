/*
 * Drives the app through a recording shell and checks what happens when the workbench moves
 * between the local target and an SSH one: the counters, the ordered events, host identity, the
 * trust prompt, local-only refusals and disconnecting. A typical test puts the target manager into
 * a state through kernel().targets, calls an app method, then reads both the manager and the
 * events. The shell's event list is shared by all steps of a test, so it is cleared before an
 * action whose events are counted. After the action settledEvents sends a mark through the same
 * emitter and waits for it, which makes absent events testable too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/remote_app.h"
#include "desktop/remote_prefs.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/views.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"
#include "remote/workbench/client/client_testing.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace wbtesting = remote::workbench::client::testing;

using eventList = std::vector<std::pair<std::string, base::Json>>;

// Every test starts with startup finished, one restored tab active and an empty event list.
// Helpers that expect a single target event depend on that quiet start.
class WorkbenchStateTest : public testing::TabAppTest {
 protected:
  // The order matters: the active tab's id is read after the restore signal, and the list is
  // cleared after that tab's ready event. Clearing earlier could let the startup event pass for
  // one caused by the test.
  void SetUp() override {
    TabAppTest::SetUp();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    restoredTab_ = activeID();
    ASSERT_FALSE(restoredTab_.empty());
    // The restored tab's build ends with its own "agent:ready", which may come well after the
    // restore: the tests count ready signals from a quiet start.
    ASSERT_TRUE(eventually([&] {
      // The payload must be an array holding just this tab's id, so a ready event for another tab,
      // or one with no id, does not end the wait.
      for (const auto& [name, payload] : shell_->Events())
        if (name == "agent:ready" && payload == base::Json::array({restoredTab_})) return true;
      return false;
    }));
    shell_->ClearEvents();
  }

  workbenchKernel& kernel() { return app_->workbench(); }
  // A project folder (a blank tab of it is a new tab beside the restored global one).
  std::string projectRoot() {
    // A second call finds the folder already there, which create_directories accepts, so a test
    // may ask for the root repeatedly.
    const std::string root = work_ + "/proj";
    std::filesystem::create_directories(root);
    return root;
  }

  // The manager in a state with host/workspace active over SSH; the attach generation.
  uint64_t enterSSH(const std::string& host = "h1", const std::string& ws = "/srv/app") {
    // The three steps go in this order and share one generation: begin the attempt, mark it
    // connected, activate it. Only the target manager is changed. No client is put into the
    // kernel, so tests that need a live remote workbench install one themselves.
    auto attempt = kernel().targets.BeginRemoteConnect(host, ws);
    EXPECT_TRUE(attempt) << attempt.error().Message();
    EXPECT_FALSE(kernel().targets.MarkRemoteConnected(attempt->Generation));
    EXPECT_TRUE(kernel().targets.ActivateRemote(attempt->Generation));
    return attempt->Generation;
  }

  // Every event emitted so far, once a mark sent after them came through the ordered emitter.
  eventList settledEvents() {
    // Each call uses a new mark (test:mark-1, then test:mark-2), because an older mark may still
    // be in the list if it was not cleared. Matching an old one would cut the list too early.
    const std::string mark = "test:mark-" + std::to_string(++marks_);
    app_->emitRuntimeEvent(mark);
    eventList out;
    EXPECT_TRUE(eventually([&] {
      out = shell_->Events();
      // The list is cut at the mark, so the mark and anything later are left out. With ready,
      // rebuilt, mark-1, ready in the shell, the result is ready, rebuilt. Events stay in the
      // shell, and a later call returns them again unless they are cleared.
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].first == mark) {
          out.resize(i);
          return true;
        }
      }
      return false;
    }));
    return out;
  }
  // The "remote:workbench-target" payloads among events.
  static std::vector<base::Json> targetViews(const eventList& events) {
    // An event's payload is the array of its arguments; the view is the first one.
    std::vector<base::Json> out;
    for (const auto& [name, payload] : events) {
      if (name == "remote:workbench-target") out.push_back(payload.at(0));
    }
    return out;
  }

  // Exactly one "disconnected" of the local target with the counters among the events so far,
  // followed by "agent:ready" and "runtime:rebuilt" for tab, in that order.
  void expectSwitchedToLocal(uint64_t identityGen, uint64_t requestSeq, const std::string& tab) {
    // Callers clear the list before a second switch, since two target events would fail the count.
    // A failed ASSERT leaves just this helper, and the calling test goes on.
    const eventList events = settledEvents();
    const std::vector<base::Json> views = targetViews(events);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]["state"], "disconnected");
    EXPECT_EQ(views[0]["kind"], "local");
    // An empty host id is left out of the JSON, so a local target is recognised by the missing key
    // and not by an empty text.
    EXPECT_FALSE(views[0].contains("hostId"));
    EXPECT_EQ(views[0]["identityGen"], identityGen);
    EXPECT_EQ(views[0]["requestSeq"], requestSeq);
    // The steps after the target event, in order: only those of this tab's id alone count.
    std::vector<std::string> steps;
    // Ready events from before the switch must not count as its steps, so collecting starts at the
    // target event.
    bool seen = false;
    for (const auto& [name, payload] : events) {
      if (name == "remote:workbench-target") seen = true;
      if (!seen) continue;
      // Repeats in a row are folded and events of other tabs are skipped. Target, ready, ready,
      // rebuilt, ready becomes target, ready, rebuilt, ready, and the cut below leaves the first
      // three. A rebuilt event that came before the ready one would still fail the comparison.
      if (name == "remote:workbench-target" ||
          ((name == "agent:ready" || name == "runtime:rebuilt") &&
           payload == base::Json::array({tab}) &&
           (steps.empty() || steps.back() != name))) {
        steps.push_back(name);
      }
    }
    // (A build of a new tab may make it ready once more afterwards.)
    if (steps.size() > 3) steps.resize(3);
    EXPECT_EQ(steps, (std::vector<std::string>{"remote:workbench-target", "agent:ready",
                                               "runtime:rebuilt"}));
  }

  // The tab that startup made active. Tests compare against it to tell a new tab from the restored
  // one.
  std::string restoredTab_;
  // Number of marks sent in this test, used to make each mark's name unique.
  int marks_ = 0;
};

// ---- views ----

TEST(WorkbenchStateViewTest, JsonLeavesOutEmptyTextsAndCapitalisesTheReconnectKeys) {
  // Host id, workspace and error are empty here and must vanish from the JSON, while the reconnect
  // object keeps its three keys with empty texts.
  WorkbenchTargetStateView local{.State = "disconnected", .Kind = "local", .IdentityGen = 2,
                                 .RequestSeq = 1};
  EXPECT_EQ(ToJson(local),
            base::Json::parse(R"({"state":"disconnected","kind":"local","identityGen":2,
              "requestSeq":1,"reconnect":{"HostID":"","Workspace":"","Label":""}})"));
  WorkbenchTargetStateView ssh{.State = "connected",
                               .Kind = "ssh",
                               .HostID = "h1",
                               .Workspace = "/srv",
                               .IdentityGen = 5,
                               .RequestSeq = 4,
                               .Error = "boom",
                               .Reconnect = {.HostID = "h1", .Workspace = "/srv", .Label = "box"}};
  EXPECT_EQ(ToJson(ssh), base::Json::parse(R"({"state":"connected","kind":"ssh","hostId":"h1",
              "workspace":"/srv","identityGen":5,"requestSeq":4,"error":"boom",
              "reconnect":{"HostID":"h1","Workspace":"/srv","Label":"box"}})"));

  // In contrast to the reconnect object, the prompt's keys all start in lower case.
  ProviderTrustPromptView prompt{.HostID = "h1",
                                 .Host = "me@box",
                                 .KeyType = "ssh-ed25519",
                                 .Fingerprint = "SHA256:abc",
                                 .Workspace = "/srv",
                                 .ProviderRefs = {"p/m1", "p/m2"},
                                 .Warning = std::string(kProviderTrustWarning)};
  EXPECT_EQ(ToJson(prompt), (base::Json{{"hostId", "h1"},
                                        {"host", "me@box"},
                                        {"keyType", "ssh-ed25519"},
                                        {"fingerprint", "SHA256:abc"},
                                        {"workspace", "/srv"},
                                        {"providerRefs", {"p/m1", "p/m2"}},
                                        {"warning", kProviderTrustWarning}}));
  // The comparison above uses the constant on both sides and would pass with any text, so the
  // length is pinned separately.
  EXPECT_EQ(kProviderTrustWarning.size(), 137u);
}

// ---- switching ----

TEST_F(WorkbenchStateTest, SwitchLocalMovesTheCountersEveryTimeAndAnnouncesIt) {
  // The app is already local, yet the switch counts as a new one. A fresh manager has identityGen
  // 1, as the next test shows, so the first switch gives 2 and the second 3, with requestSeq one
  // behind each time.
  base::Json first = app_->WorkbenchSwitchLocal();
  EXPECT_EQ(first, (base::Json{{"kind", "local"}, {"identityGen", 2}, {"requestSeq", 1}}));
  expectSwitchedToLocal(2, 1, restoredTab_);

  // Without this the first switch's target event would still be listed and the helper would find
  // two.
  shell_->ClearEvents();
  base::Json second = app_->WorkbenchSwitchLocal();
  EXPECT_EQ(second, (base::Json{{"kind", "local"}, {"identityGen", 3}, {"requestSeq", 2}}));
  expectSwitchedToLocal(3, 2, restoredTab_);
}

TEST_F(WorkbenchStateTest, ReconnectKeysAreCapitalisedOnlyInTheEvent) {
  // Remembering a remote fills the hint without connecting: the target stays local and identityGen
  // stays 1.
  kernel().targets.RememberRemote("h1", "/srv/app", "me@box");
  const base::Json lower = {{"hostId", "h1"}, {"workspace", "/srv/app"}, {"label", "me@box"}};
  EXPECT_EQ(app_->WorkbenchLastRemoteHint(), lower);
  const base::Json active = app_->WorkbenchActiveTarget();
  EXPECT_EQ(active["reconnect"], lower);
  EXPECT_EQ(active["kind"], "local");
  EXPECT_EQ(active["identityGen"], 1);

  (void)app_->WorkbenchSwitchLocal();
  // The same hint as above, now in the event's spelling with HostID, Workspace and Label.
  const std::vector<base::Json> views = targetViews(settledEvents());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["reconnect"],
            (base::Json{{"HostID", "h1"}, {"Workspace", "/srv/app"}, {"Label", "me@box"}}));
}

TEST_F(WorkbenchStateTest, TheHintFallsBackToThePreferencesWithTheConfiguredHost) {
  // The host id and folder come from the saved preference, but the label is looked up in the
  // configuration on each query. That is why the three cases differ in the label alone.
  app_->saveLastRemoteWorkspace("h2", "/home/me/proj");
  struct hintCase {
    std::string name;
    std::function<base::Result<config::Config>()> load;
    std::string label;
  };
  const std::vector<hintCase> cases = {
      {"configured host",
       [] {
         config::Config cfg;
         // A host with another name comes first, so taking the first entry instead of matching by
         // name would give wrong.example. The label is the bare host even though a user is
         // configured.
         cfg.remote.hosts.push_back({.name = "other", .host = "wrong.example"});
         cfg.remote.hosts.push_back({.name = "h2", .host = "box.example", .user = "me"});
         return base::Result<config::Config>(cfg);
       },
       "box.example"},
      {"host not configured", [] { return base::Result<config::Config>(config::Config{}); }, ""},
      {"configuration unreadable",
       [] { return base::Result<config::Config>(base::Fail(base::NewError("bad toml"))); }, ""},
  };
  for (const hintCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The app loads its configuration through this replaceable function, so each case takes effect
    // at the next query. A host that is not found and a failed load both leave the label empty and
    // still return the hint.
    app_->workbenchLoadConfig = c.load;
    EXPECT_EQ(app_->WorkbenchLastRemoteHint(),
              (base::Json{{"hostId", "h2"}, {"workspace", "/home/me/proj"}, {"label", c.label}}));
  }
  // The manager's own hint wins over the file.
  kernel().targets.RememberRemote("h1", "/srv", "me@h1");
  EXPECT_EQ(app_->WorkbenchLastRemoteHint()["hostId"], "h1");
}

TEST_F(WorkbenchStateTest, LocalNavigationFromSSHSwitchesAndAnnouncesTheReturnedTab) {
  enterSSH();
  // Read after the SSH activation, so the expected gen + 1 below measures the switch back to local
  // and nothing else.
  const uint64_t gen = kernel().targets.Active().IdentityGen;
  auto opened = app_->EnsureBlankTab("project", projectRoot());
  ASSERT_TRUE(opened) << opened.error().Message();
  // A new id is needed here: if the restored tab came back, the events could not show that the
  // returned tab is the one announced.
  ASSERT_NE(opened->ID, restoredTab_);
  EXPECT_FALSE(app_->activeWorkbenchTargetIsRemote());
  const wbtarget::ActiveTarget now = kernel().targets.Active();
  EXPECT_EQ(now.IdentityGen, gen + 1);
  expectSwitchedToLocal(now.IdentityGen, now.RequestSeq, opened->ID);

  // A failing action is still announced, for the active tab; from local nothing is sent.
  enterSSH();
  shell_->ClearEvents();
  // Taken before the refused call, which must leave the active tab as it is and announce that one.
  const std::string activeTab = activeID();
  // A root made of spaces counts as missing. The switch to local has already happened when the
  // refusal comes back, so the target event is still expected.
  auto refused = app_->EnsureBlankTab("project", "  ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "workspaceRoot is required");
  const wbtarget::ActiveTarget after = kernel().targets.Active();
  expectSwitchedToLocal(after.IdentityGen, after.RequestSeq, activeTab);

  shell_->ClearEvents();
  // The target is local by now, so opening a tab neither moves identityGen nor sends a target
  // event. An unconditional switch would fail both checks.
  ASSERT_TRUE(app_->EnsureBlankTab("global", ""));
  EXPECT_EQ(kernel().targets.Active().IdentityGen, after.IdentityGen);
  EXPECT_TRUE(targetViews(settledEvents()).empty());
}

TEST_F(WorkbenchStateTest, ActivatingAnotherTabLeavesTheSSHTarget) {
  // Opening the project tab makes it active, so the restored tab is activated again. Its session
  // is then the one that has to be saved on leaving. SetActiveTab returns an error, and false
  // means success.
  auto other = app_->EnsureBlankTab("project", projectRoot());
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_NE(other->ID, restoredTab_);
  ASSERT_FALSE(app_->SetActiveTab(restoredTab_));
  // The restored tab's controller (built on a task of its own).
  std::shared_ptr<testing::FakeSession> restored;
  // The tab map is read under the app's lock because the build fills in Ctrl on another task. The
  // cast gives null until the controller is there, which keeps the poll going.
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lock(app_->mu);
    restored = std::dynamic_pointer_cast<testing::FakeSession>(app_->tabs.at(restoredTab_)->Ctrl);
    return restored != nullptr;
  }));

  // A failed save keeps the tab but not the SSH target: the switch is announced, nothing made
  // ready.
  enterSSH();
  (void)settledEvents();
  // The settledEvents call before this lets events still on their way arrive first; otherwise they
  // could land after the clearing and be counted.
  shell_->ClearEvents();
  // Switching tabs saves the current session first, so a failing save stops the tab change. The
  // target has left SSH by then and does not go back.
  restored->FailSavesWith(base::NewError("disk full"));
  EXPECT_EQ(app_->SetActiveTab(other->ID).Message(),
            "save current session before switching tabs: disk full");
  EXPECT_EQ(activeID(), restoredTab_);
  EXPECT_FALSE(app_->activeWorkbenchTargetIsRemote());
  const eventList refused = settledEvents();
  const std::vector<base::Json> views = targetViews(refused);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["state"], "disconnected");
  for (const auto& [name, payload] : refused) {
    // (The new tab's own build may still make it ready; only the switch sends this.)
    EXPECT_FALSE(name == "runtime:rebuilt" && payload == base::Json::array({other->ID}));
  }

  // An empty error lets saves succeed again, and the same SetActiveTab call now goes through.
  restored->FailSavesWith({});
  enterSSH();
  shell_->ClearEvents();
  ASSERT_FALSE(app_->SetActiveTab(other->ID));
  EXPECT_EQ(activeID(), other->ID);
  EXPECT_FALSE(app_->activeWorkbenchTargetIsRemote());
  const wbtarget::ActiveTarget now = kernel().targets.Active();
  expectSwitchedToLocal(now.IdentityGen, now.RequestSeq, other->ID);
}

// ---- host identity ----

TEST_F(WorkbenchStateTest, HostIdentityNeedsAVerifiedConnectionAndLabelsTheHost) {
  // No host is managed yet, so there is no verified connection to take an identity from.
  EXPECT_EQ(app_->workbenchHostIdentity("box").error().Message(),
            "host \"box\" must be connected and host-key verified before opening a workbench");

  // Each case sets the connection state, the verified peer's address and the configured user, and
  // gives the label expected from them.
  struct identityCase {
    std::string name;
    std::string state;
    std::string address;
    std::string user;
    bool configReadable = true;
    std::string label;  // "-": refused
  };
  const std::vector<identityCase> cases = {
      {"the peer's address", "connected", "10.0.0.5:22", "me", true, "10.0.0.5:22"},
      {"user at host", "degraded", "", "me", true, "me@box.example"},
      {"host alone", "connected", "", "", true, "box.example"},
      {"configuration unreadable", "connected", "", "me", false, ""},
      {"not connected", "connecting", "10.0.0.5:22", "me", true, "-"},
  };
  for (const identityCase& c : cases) {
    SCOPED_TRACE(c.name);
    app_->workbenchLoadConfig = [c]() -> base::Result<config::Config> {
      if (!c.configReadable) return base::Fail(base::NewError("bad toml"));
      config::Config cfg;
      cfg.remote.hosts.push_back({.name = "box", .host = "box.example", .user = c.user});
      return cfg;
    };
    // Every case stores a new record under the same key, so nothing carries over from the case
    // before.
    auto record = std::make_shared<managedHost>();
    record->ctx = base::Background();
    record->status.State = c.state;
    record->verifiedPeer = RemoteFingerprintView{
        .HostID = "box", .Address = c.address, .KeyType = "ssh-ed25519", .SHA256 = "SHA256:abc"};
    {
      // The host map is guarded by the manager's lock. The shared pointer is declared before the
      // guard, so the manager and its mutex outlive the lock.
      std::shared_ptr<desktopRemoteManager> manager = app_->remoteRT();
      std::lock_guard lock(manager->mu);
      manager->hosts["box"] = record;
    }
    auto identity = app_->workbenchHostIdentity("box");
    if (c.label == "-") {
      EXPECT_FALSE(identity);
      continue;
    }
    ASSERT_TRUE(identity) << identity.error().Message();
    // Fingerprint and key type come from the verified peer and do not depend on the configuration,
    // so they are the same in every accepted case.
    EXPECT_EQ(identity->fingerprint, "SHA256:abc");
    EXPECT_EQ(identity->keyType, "ssh-ed25519");
    EXPECT_EQ(identity->label, c.label);
  }
}

// ---- the provider-trust prompt ----

TEST_F(WorkbenchStateTest, TrustPromptIsAnsweredOnceFromAnotherTask) {
  // Answering without a question is an error, both before the first prompt and after it has been
  // answered.
  EXPECT_EQ(app_->WorkbenchResolveProviderTrust(true).Message(), "no pending provider trust prompt");
  EXPECT_FALSE(app_->WorkbenchPendingProviderTrust());

  // The request blocks until it is answered, so it runs on another thread while this one plays the
  // user.
  auto waiter = std::async(std::launch::async, [&] {
    return app_->workbenchRequestTrust("h1", "me@box", "ssh-ed25519", "SHA256:abc", "/srv",
                                       {"p/m1"});
  });
  // The prompt must be seen as pending before it is answered; an answer given earlier would find
  // no question.
  ASSERT_TRUE(eventually([&] { return app_->WorkbenchPendingProviderTrust().has_value(); }));
  const ProviderTrustPromptView shown = *app_->WorkbenchPendingProviderTrust();
  EXPECT_EQ(shown.HostID, "h1");
  EXPECT_EQ(shown.Host, "me@box");
  EXPECT_EQ(shown.ProviderRefs, std::vector<std::string>{"p/m1"});
  EXPECT_EQ(shown.Warning, kProviderTrustWarning);
  // The event may arrive after the prompt is already pending, so it is polled for separately. It
  // must carry the same view as the pending prompt.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, payload] : shell_->Events()) {
      if (name == "remote:provider-trust") return payload == base::Json::array({ToJson(shown)});
    }
    return false;
  }));

  // A second question while one is shown is refused and the first stays.
  EXPECT_EQ(app_->workbenchRequestTrust("h2", "x", "k", "f", "/w", {"q/m"}).Message(),
            "provider trust prompt already pending");
  // The second request returned at once on this thread instead of waiting, and it did not replace
  // the prompt on show.
  EXPECT_EQ(app_->WorkbenchPendingProviderTrust(), shown);
  // A timeout on a zero wait shows that the first request is still blocked and was not ended by
  // the refused one.
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);

  ASSERT_FALSE(app_->WorkbenchResolveProviderTrust(true));
  // An accepted request returns an empty error. The prompt is then gone, so a second answer is
  // refused.
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(app_->WorkbenchPendingProviderTrust());
  EXPECT_EQ(app_->WorkbenchResolveProviderTrust(true).Message(), "no pending provider trust prompt");
}

TEST_F(WorkbenchStateTest, DeclinedOrAbandonedTrustPromptsFail) {
  auto declined = std::async(std::launch::async, [&] {
    // The quote in the host id checks the escaping: h"1 appears in the message as "h\"1".
    return app_->workbenchRequestTrust("h\"1", "box", "k", "f", "/w", {"p/m"});
  });
  ASSERT_TRUE(eventually([&] { return app_->WorkbenchPendingProviderTrust().has_value(); }));
  // Giving the answer succeeds even when it is a refusal; the error goes to the request that was
  // waiting.
  ASSERT_FALSE(app_->WorkbenchResolveProviderTrust(false));
  EXPECT_EQ(declined.get().Message(), "provider trust declined for host \"h\\\"1\"");

  // The end of the App's tasks ends the wait; the question stays pending.
  auto abandoned = std::async(std::launch::async, [&] {
    return app_->workbenchRequestTrust("h1", "box", "k", "f", "/w", {"p/m"});
  });
  ASSERT_TRUE(eventually([&] { return app_->WorkbenchPendingProviderTrust().has_value(); }));
  shell_->End();
  EXPECT_EQ(abandoned.get().Message(), "connection closed while waiting for provider trust");
  EXPECT_TRUE(app_->WorkbenchPendingProviderTrust());
}

// ---- refusals while remote ----

TEST_F(WorkbenchStateTest, LocalOnlyOperationsAreRefusedWhileRemote) {
  // A real file is used, so finding it afterwards shows that the refusal came before anything was
  // deleted.
  const std::string session = work_ + "/kept.jsonl";
  { std::ofstream(session) << "{}\n"; }
  enterSSH();
  const std::string sessions =
      "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1";
  const std::string research = "CAPABILITY_UNAVAILABLE: Remote Auto Research is not available in V1";
  EXPECT_EQ(app_->DeleteSession(session).Message(), sessions);
  EXPECT_TRUE(std::filesystem::exists(session));
  // The id belongs to a tab that exists, so the refusal is due to the remote target and not to an
  // unknown tab.
  EXPECT_EQ(app_->DedoZevuzereOpenTask(restoredTab_).Message(), research);
  EXPECT_EQ(app_->DedoZevuzereRecordEvidence(restoredTab_, "c1", {}).Message(), research);
}

// ---- disconnecting ----

TEST_F(WorkbenchStateTest, DisconnectWhileARemoteTurnRunsKeepsEverything) {
  const uint64_t gen = enterSSH();
  // The busy flag alone blocks the disconnect; no real turn or client is needed.
  kernel().targets.SetRemoteBusy(true);
  shell_->ClearEvents();
  EXPECT_EQ(app_->WorkbenchDisconnectRemote().Message(),
            "cannot disconnect while a remote turn is running");
  EXPECT_TRUE(app_->activeWorkbenchTargetIsRemote());
  auto remote = kernel().targets.Remote();
  ASSERT_TRUE(remote);
  // The same generation shows that the attachment was left in place, not dropped and made again.
  EXPECT_EQ(remote->Generation, gen);
  EXPECT_TRUE(targetViews(settledEvents()).empty());
}

TEST_F(WorkbenchStateTest, DisconnectClosesTheCommittedClientAndClearsTheKernel) {
  // A connected client with a test host at the other end, which records the calls it gets, so the
  // detach can be checked below.
  wbtesting::Connected conn;
  ASSERT_FALSE(conn.err) << conn.err.Message();
  std::shared_ptr<wbclient::Client> client = conn.client;

  // The first connection, not yet active: no remote workbench.
  auto attempt = kernel().targets.BeginRemoteConnect("h1", "/home/me/proj");
  ASSERT_TRUE(attempt);
  const uint64_t gen = attempt->Generation;
  {
    // The kernel's fields are filled by hand under its lock, with the generation of the attempt
    // begun above. Each one gets a value that differs from its cleared state, so the checks after
    // the disconnect can tell that it was reset.
    std::lock_guard lock(kernel().mu);
    kernel().remote = client;
    kernel().history = newWorkbenchHistoryClient(client);
    kernel().remoteGen = gen;
    kernel().remoteTabID = restoredTab_;
    kernel().remoteFingerprint = "SHA256:abc";
    kernel().providerAccess = std::make_shared<workbenchProviderAccess>(std::set<std::string>{"p/m"});
    auto snap = std::make_shared<remote::protocol::SessionSnapshot>();
    snap->SnapshotID = "snap_1";
    kernel().snapshot = snap;
  }
  // An installed client is not enough. The view is refused while the attempt has merely begun,
  // refused again once it is connected, and given out after activation.
  EXPECT_FALSE(app_->activeRemoteWorkbench().ok);
  ASSERT_FALSE(kernel().targets.MarkRemoteConnected(gen));
  EXPECT_FALSE(app_->activeRemoteWorkbench().ok);
  ASSERT_TRUE(kernel().targets.ActivateRemote(gen));
  const activeRemoteWorkbenchView view = app_->activeRemoteWorkbench();
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.snapshot->SnapshotID, "snap_1");

  // Switched to local the client stays open in the background, but is not the workbench.
  (void)app_->WorkbenchSwitchLocal();
  // The generation survives the switch to local, so activating it again brings the workbench back
  // without a new connection.
  EXPECT_FALSE(app_->activeRemoteWorkbench().ok);
  ASSERT_TRUE(kernel().targets.ActivateRemote(gen));
  ASSERT_TRUE(app_->activeRemoteWorkbench().ok);

  (void)settledEvents();
  shell_->ClearEvents();
  ASSERT_FALSE(app_->WorkbenchDisconnectRemote());
  // The disconnect tells the host to detach and also ends the connection; both are checked at the
  // host's end.
  EXPECT_TRUE(conn.host.WaitCall("remote/detach"));
  EXPECT_TRUE(conn.host.Ended());
  {
    // The snapshot and the two catalogs go back to empty values and not to null, so code that
    // reads through these pointers still has an object. The client, history and provider access do
    // become null.
    std::lock_guard lock(kernel().mu);
    EXPECT_FALSE(kernel().remote);
    EXPECT_FALSE(kernel().history);
    EXPECT_EQ(kernel().remoteGen, 0u);
    EXPECT_EQ(kernel().remoteTabID, "");
    EXPECT_EQ(kernel().remoteFingerprint, "");
    EXPECT_FALSE(kernel().providerAccess);
    EXPECT_EQ(kernel().snapshot, emptyWorkbenchSnapshot());
    EXPECT_EQ(*kernel().catalog, remote::protocol::WorkspaceCatalogResult{});
    EXPECT_EQ(*kernel().sessionCatalog_, remote::protocol::SessionCatalogResult{});
  }
  EXPECT_FALSE(kernel().targets.Remote());
  EXPECT_FALSE(app_->activeRemoteWorkbench().ok);
  // Read after the disconnect, so the event's counters are compared with the manager's final ones.
  const wbtarget::ActiveTarget now = kernel().targets.Active();
  EXPECT_EQ(now.Identity, wbtarget::LocalIdentity());

  const eventList events = settledEvents();
  const std::vector<base::Json> views = targetViews(events);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["state"], "disconnected");
  EXPECT_EQ(views[0]["kind"], "local");
  EXPECT_EQ(views[0]["identityGen"], now.IdentityGen);
  EXPECT_EQ(views[0]["requestSeq"], now.RequestSeq);
  // No ready signal and no rebuild follow a disconnect.
  for (const auto& [name, payload] : events) {
    // The payload is added to the failure text to show which tab an unexpected event was for.
    EXPECT_NE(name, "agent:ready") << payload.dump();
    EXPECT_NE(name, "runtime:rebuilt") << payload.dump();
  }
}

}  // namespace
}  // namespace kestovan::desktop
