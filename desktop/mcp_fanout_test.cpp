/*
 * Checks how MCP changes spread over tabs that share a host: which turn locks are taken and in
 * what order, which controllers become targets, and what each one is asked to do. Scripted fake
 * sessions log their calls, so most assertions compare those logs. turnGateLockedHook records the
 * locking order, and expectNoLockHeld closes the lock tests, since a leaked turnStartMu would
 * block the tab's later turns. Tests that reach into tabs, Ctrl or detachedSessions hold app_->mu,
 * as the code under test does. The last test runs two restored tabs against a real server process
 * and is skipped where that program is absent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tabs_file.h"
#include "mcp/host.h"
#include "mcp/interop_testing.h"
#include "mcp/server_spec.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// How often a session was asked a call ("ConnectMCPServer srv", ...).
int count(const std::shared_ptr<testing::FakeSession>& s, const std::string& call) {
  // Entries are compared whole, method and argument together, so a call for another server name is
  // not counted.
  auto calls = s->Calls();
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

class MCPFanoutTest : public testing::MCPTabAppTest {
 protected:
  // The entry only has to be found by name: the controllers are fakes, so connecting never depends
  // on what the command does.
  void writeServerConfig(const std::string& name) {
    WriteUserConfig("[[plugins]]\nname = \"" + name + "\"\ncommand = \"true\"\n");
  }
};

// ---- turn gates ----

TEST_F(MCPFanoutTest, GatesAreTakenInByteOrderOfTabIDEachTabOnce) {
  // Added in the opposite of byte order, so an unsorted walk over the tabs would show up in the
  // recorded order.
  auto t2 = addTab("t2");
  auto t10 = addTab("t10");
  // A tab without a controller is gated too when no filter is given; its null controller counts as
  // idle in the busy check.
  auto building = addTab("t1", {.ready = false, .controller = false});
  {
    // A detached runtime, and an open tab also filed as detached: each counted once.
    std::unique_lock lock(app_->mu);
    app_->detachedSessions["d9"] = std::make_shared<WorkspaceTab>("d9");
    // The same WorkspaceTab is now reachable as an open and as a detached tab. Listing it twice
    // would make one call lock the same turnStartMu twice.
    app_->detachedSessions["t10"] = t10.tab;
  }
  std::vector<std::string> order;
  // The hook runs right after each lock is taken, so the vector holds the real locking order. The
  // id is a view and is copied into a string.
  app_->turnGateLockedHook = [&](std::string_view id) { order.emplace_back(id); };

  auto release = app_->lockRuntimeTurnGates("plugins", nullptr);
  ASSERT_TRUE(release) << release.error().Message();
  // Byte order: "d9" comes before every "t"; "t1" is a prefix of "t10" and so precedes it; "t10"
  // precedes "t2" because '1' is below '2'.
  EXPECT_THAT(order, ElementsAre("d9", "t1", "t10", "t2"));
  EXPECT_FALSE(t2.tab->turnStartMu.try_lock());
  (*release)();
  (*release)();  // a second call unlocks nothing twice
  expectNoLockHeld({t2, t10, building});

  order.clear();
  auto some = app_->lockRuntimeTurnGates(
      "provider", [](const WorkspaceTab& tab, const std::shared_ptr<control::SessionAPI>& ctrl) {
        // d9 and t1 fall out for having no controller and t2 for its id, which leaves t10 alone.
        // Tabs that are filtered out are never locked.
        return ctrl != nullptr && tab.ID != "t2";
      });
  ASSERT_TRUE(some);
  EXPECT_THAT(order, ElementsAre("t10"));
  (*some)();
  expectNoLockHeld({t2, t10, building});
}

// Only b, the middle tab in locking order, is busy. The refusal therefore has to give back locks
// taken before it and after it.
TEST_F(MCPFanoutTest, BusyTabRefusesTheGatesAndReleasesWhatWasTaken) {
  auto a = addTab("a");
  auto b = addTab("b");
  auto c = addTab("c");
  struct busyCase {
    const char* name;
    std::function<void(testing::FakeSession&)> make;
    std::string want;
  };
  // One case for each kind of work that blocks a change. The expected text lists all three fields,
  // so it also shows that the other two stay at rest.
  const std::vector<busyCase> cases = {
      {"running", [](testing::FakeSession& s) { s.SetBusy(true); },
       "running=true; pending_prompt=false; background_jobs=0"},
      {"prompt", [](testing::FakeSession& s) { s.SetPendingPrompt(true); },
       "running=false; pending_prompt=true; background_jobs=0"},
      {"jobs", [](testing::FakeSession& s) { s.SetBackgroundJobs(2); },
       "running=false; pending_prompt=false; background_jobs=2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new session for each case, so that the busy state of the previous one cannot make this one
    // pass.
    auto s = std::make_shared<testing::FakeSession>();
    tc.make(*s);
    {
      // lockRuntimeTurnGates copies Ctrl under a shared lock of mu, so swapping it needs the
      // exclusive one.
      std::unique_lock lock(app_->mu);
      b.tab->Ctrl = s;
    }
    std::vector<std::string> order;
    app_->turnGateLockedHook = [&](std::string_view id) { order.emplace_back(id); };
    auto refused = app_->lockRuntimeTurnGates("plugins", nullptr);
    ASSERT_FALSE(refused);
    // The typed error is looked for as well as the text, so that callers can tell a busy refusal
    // from other failures.
    EXPECT_NE(base::As<rebuildBusyError>(refused.error()), nullptr);
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr(tc.want));
    // The end of the message is the `what` argument given to lockRuntimeTurnGates.
    EXPECT_THAT(refused.error().Message(), ::testing::EndsWith("before changing plugins"));
    // Every tab was gated before the check, and every lock is free again.
    EXPECT_THAT(order, ElementsAre("a", "b", "c"));
    expectNoLockHeld({a, b, c});
    s->Close();
  }
}

TEST_F(MCPFanoutTest, HostGatesCoverTheTabsOfTheHostOrTheControllersOwnTab) {
  auto shared = newHost();
  auto other = newHost();
  auto a = addHostTab("a", shared);
  auto b = addHostTab("b", shared);
  auto c = addHostTab("c", other);
  auto d = addHostTab("d", nullptr);
  auto building = addTab("e", {.ready = false, .controller = false});
  // Busy tabs outside the gated set do not refuse.
  c.ctrl->SetBusy(true);
  // c sits on another host and d on none. The filter removes both before the busy check, so
  // neither can refuse a change to the shared host.
  d.ctrl->SetPendingPrompt(true);
  std::vector<std::string> order;
  app_->turnGateLockedHook = [&](std::string_view id) { order.emplace_back(id); };

  auto gates = app_->lockMCPHostTurnGates("MCP authorization", b.ctrl);
  ASSERT_TRUE(gates) << gates.error().Message();
  // The host comes back with the gates, so beginMCPHostChange can keep it beside the locks it
  // belongs to.
  EXPECT_EQ(gates->host, shared);
  EXPECT_THAT(order, ElementsAre("a", "b"));
  gates->release();

  order.clear();
  // d is about to be the gated tab itself, where a pending prompt would refuse the gates.
  d.ctrl->SetPendingPrompt(false);
  // Without a host the filter compares controllers instead. Comparing null hosts would also gate
  // every other hostless controller.
  auto alone = app_->lockMCPHostTurnGates("MCP authorization", d.ctrl);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->host, nullptr);
  EXPECT_THAT(order, ElementsAre("d"));
  alone->release();

  // Refused before any tab is looked at, so there is no lock to give back.
  auto none = app_->lockMCPHostTurnGates("MCP authorization", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no active session");
  expectNoLockHeld({a, b, c, d, building});
}

// ---- targets ----

TEST_F(MCPFanoutTest, TargetsAreTheControllersOfTheHostActiveFirst) {
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  auto c = addHostTab("c", host);
  auto elsewhere = addHostTab("x", newHost());
  auto building = addTab("y", {.ready = false, .controller = false});
  // The active tab has the server off as well, which shows that being active does not switch a
  // target on here.
  disable(b, "srv");
  disable(c, "srv");
  {
    // c's controller is also shown by a second (detached) tab that has the server on: one
    // target, enabled.
    std::unique_lock lock(app_->mu);
    // The clone's disabledMCP is empty. Merging the two tabs of this controller gives off or on,
    // which is on.
    auto clone = std::make_shared<WorkspaceTab>("detached_c");
    clone->Ctrl = c.ctrl;
    app_->detachedSessions[clone->ID] = clone;
  }

  auto targets = app_->mcpControllersSharingHost(host, "srv", b.ctrl);
  // Of the tabs added, x is dropped for its host, y for having no controller, and the clone merges
  // into c's entry: a, b and c remain.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].ctrl, b.ctrl);
  // The switch is reported as it stands; restartConfiguredMCPServer is what forces the acting tab
  // on.
  EXPECT_FALSE(targets[0].enabled);
  // Only the first place is fixed. Moving the active target there swaps it with whatever stood
  // first, so the others are compared without order.
  std::map<control::SessionAPI*, bool> rest;
  for (size_t i = 1; i < targets.size(); i++) rest[targets[i].ctrl.get()] = targets[i].enabled;
  EXPECT_EQ(rest,
            (std::map<control::SessionAPI*, bool>{{a.ctrl.get(), true}, {c.ctrl.get(), true}}));

  // A host no tab uses: the active controller alone, enabled.
  auto lonely = app_->mcpControllersSharingHost(newHost(), "srv", b.ctrl);
  // This fallback does not read the tab's switch: b has "srv" disabled, yet its target is enabled.
  ASSERT_EQ(lonely.size(), 1u);
  EXPECT_EQ(lonely[0].ctrl, b.ctrl);
  EXPECT_TRUE(lonely[0].enabled);
  (void)elsewhere;
  (void)building;
}

TEST_F(MCPFanoutTest, HostlessControllerIsItsOwnOnlyTarget) {
  auto a = addHostTab("a", nullptr);
  auto b = addHostTab("b", nullptr);
  disable(a, "srv");

  // b has no host either. The match goes by controller, so sharing the absence of a host does not
  // make b a target.
  auto targets = app_->mcpControllersSharingHost(nullptr, "srv", a.ctrl);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].ctrl, a.ctrl);
  EXPECT_FALSE(targets[0].enabled);
  EXPECT_TRUE(app_->mcpControllersSharingHost(nullptr, "other", a.ctrl)[0].enabled);
  // A controller no tab shows is on.
  auto loose = std::make_shared<testing::FakeSession>();
  // No tab matches, so the target keeps the enabled value it was created with, although a tab with
  // "srv" disabled exists.
  EXPECT_TRUE(app_->mcpControllersSharingHost(nullptr, "srv", loose)[0].enabled);

  a.ctrl->SetMCPDisconnectResult(true);
  EXPECT_TRUE(App::disconnectMCPServerControllers("srv", a.ctrl, targets));
  // The controller is both active and a target. The second loop skips the active one, so it is
  // asked to disconnect once, not twice.
  EXPECT_THAT(a.ctrl->MCPCalls(),
              ElementsAre("UnregisterMCPServerTools srv", "DisconnectMCPServer srv"));
  EXPECT_THAT(b.ctrl->MCPCalls(), IsEmpty());
}

// ---- fan-out ----

TEST_F(MCPFanoutTest, DisconnectSuspendsEverywhereThenStopsThroughEachController) {
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  auto targets = app_->mcpControllersSharingHost(host, "srv", a.ctrl);
  // Only the non-active one removed something: still reported.
  b.ctrl->SetMCPDisconnectResult(true);
  // The result is true as soon as one controller removed something; a answers false here and b
  // true.
  EXPECT_TRUE(App::disconnectMCPServerControllers("srv", a.ctrl, targets));
  for (const auto& s : {a.ctrl, b.ctrl}) {
    // The tools are withdrawn before the server is stopped, so that no controller offers a tool
    // whose server is going.
    EXPECT_THAT(s->MCPCalls(),
                ElementsAre("UnregisterMCPServerTools srv", "DisconnectMCPServer srv"));
  }
  b.ctrl->SetMCPDisconnectResult(false);
  EXPECT_FALSE(App::disconnectMCPServerControllers("srv", a.ctrl, targets));
}

// Traced: first fails with "first try", second connects and ends the first pass. The second pass
// skips second, retries first, which fails with "second try", and connects third. Errors from
// before the first success are dropped, so only "second try" is returned.
TEST_F(MCPFanoutTest, ReconnectRetriesEarlierFailuresAfterTheFirstSuccess) {
  config::PluginEntry entry{.name = "srv"};
  auto first = std::make_shared<testing::FakeSession>();
  auto second = std::make_shared<testing::FakeSession>();
  auto third = std::make_shared<testing::FakeSession>();
  first->ScriptMCPConnects({base::NewError("first try"), base::NewError("second try")});
  const std::vector<App::mcpControllerTarget> targets = {
      {first, true}, {second, true}, {third, true}};

  base::Error err = App::reconnectMCPServerControllers(targets, entry);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "second try");
  EXPECT_EQ(count(first, "ConnectMCPServer srv"), 2);
  EXPECT_EQ(count(second, "ConnectMCPServer srv"), 1);
  EXPECT_EQ(count(third, "ConnectMCPServer srv"), 1);

  // The retry succeeds: no error at all.
  auto retried = std::make_shared<testing::FakeSession>();
  // One scripted failure: the first pass fails on it, second connects, and the retry then finds
  // the script used up and succeeds.
  retried->ScriptMCPConnects({base::NewError("once")});
  EXPECT_FALSE(App::reconnectMCPServerControllers({{retried, true}, {second, true}}, entry));
}

TEST_F(MCPFanoutTest, ReconnectWithoutSuccessReturnsEveryFailureAndSkipsDisabledTargets) {
  config::PluginEntry entry{.name = "srv"};
  auto a = std::make_shared<testing::FakeSession>();
  auto b = std::make_shared<testing::FakeSession>();
  auto off = std::make_shared<testing::FakeSession>();
  a->ScriptMCPConnects({base::NewError("a failed")});
  b->ScriptMCPConnects({base::NewError("b failed")});

  // The disabled target lies between two failing ones, so it has to be passed over without ending
  // the pass.
  base::Error err = App::reconnectMCPServerControllers({{a, true}, {off, false}, {b, true}}, entry);
  ASSERT_TRUE(err);
  // No controller started the server, so there is no second pass: every error of the first is
  // joined, one per line in target order.
  EXPECT_EQ(err.Message(), "a failed\nb failed");
  EXPECT_EQ(count(a, "ConnectMCPServer srv"), 1);
  EXPECT_EQ(count(b, "ConnectMCPServer srv"), 1);
  EXPECT_THAT(off->MCPCalls(), IsEmpty());

  // Nothing enabled: nothing connected, no error.
  EXPECT_FALSE(App::reconnectMCPServerControllers({{a, false}, {off, false}}, entry));
  // Still the one call from above: a disabled target is not tried, even when it is the only
  // choice.
  EXPECT_EQ(count(a, "ConnectMCPServer srv"), 1);
  EXPECT_FALSE(App::reconnectMCPServerControllers({}, entry));
}

TEST_F(MCPFanoutTest, ClearingTabStateTouchesOnlyTheTargetsTabs) {
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  auto c = addHostTab("c", newHost());
  for (const auto& o : {a, b, c}) {
    disable(o, "srv");
    std::unique_lock lock(app_->mu);
    // The name appears twice and beside an empty entry: both copies must go, while "x" and the
    // empty entry keep their order.
    o.tab->mcpOrder = {"srv", "x", "srv", ""};
  }
  auto targets = app_->mcpControllersSharingHost(host, "srv", a.ctrl);
  app_->clearMCPServerTabState("srv", targets);
  {
    std::shared_lock lock(app_->mu);
    for (const auto& o : {a, b}) {
      EXPECT_THAT(o.tab->disabledMCP, IsEmpty());
      EXPECT_THAT(o.tab->mcpOrder, ElementsAre("x", ""));
    }
    // c's tab has a controller on another host, so it is not among the targets and keeps both its
    // switch and its order.
    EXPECT_TRUE(c.tab->disabledMCP.contains("srv"));
    EXPECT_THAT(c.tab->mcpOrder, ElementsAre("srv", "x", "srv", ""));
  }
  // An empty name leaves the order lists alone.
  app_->clearMCPServerTabState("", targets);
  std::shared_lock lock(app_->mu);
  // The lists still hold an empty entry. Erasing by an empty key would remove it, which the check
  // on the key in clearMCPServerTabState prevents.
  EXPECT_THAT(a.tab->mcpOrder, ElementsAre("x", ""));
}

TEST_F(MCPFanoutTest, DisconnectEverywhereAsksEachControllerOnce) {
  auto a = addHostTab("a", newHost());
  auto b = addHostTab("b", nullptr);
  {
    std::unique_lock lock(app_->mu);
    auto clone = std::make_shared<WorkspaceTab>("detached_a");
    // Two tabs now show one controller, which has to be asked once per call.
    clone->Ctrl = a.ctrl;
    app_->detachedSessions[clone->ID] = clone;
  }
  EXPECT_FALSE(app_->disconnectMCPServerAllRuntimes("srv"));
  b.ctrl->SetMCPDisconnectResult(true);
  EXPECT_TRUE(app_->disconnectMCPServerAllRuntimes("srv"));
  // One request from each of the two calls above. Asking once per tab would have made it four for
  // this controller.
  EXPECT_EQ(count(a.ctrl, "DisconnectMCPServer srv"), 2);
  EXPECT_EQ(count(b.ctrl, "DisconnectMCPServer srv"), 2);
}

// ---- authorise and connect ----

TEST_F(MCPFanoutTest, AuthorizeIsRefusedWhileASharingTabRunsATurn) {
  writeServerConfig("srv");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  // The tab the user acts in is idle; the change is refused because b shares its host and would
  // lose the server in the middle of a turn.
  b.ctrl->SetBusy(true);

  base::Error err = app_->AuthorizeAndConnectMCPServer("srv");
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<rebuildBusyError>(err), nullptr);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("active work is still running; running=true"));
  EXPECT_THAT(err.Message(), ::testing::EndsWith("MCP authorization"));
  // The gates come before the configuration is read and before tools are withdrawn, so a refusal
  // leaves both controllers untouched.
  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
  EXPECT_THAT(b.ctrl->MCPCalls(), IsEmpty());
  expectNoLockHeld({a, b});
}

TEST_F(MCPFanoutTest, AuthorizeConnectsOnEveryEnabledControllerOfTheHost) {
  writeServerConfig("srv");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  auto off = addHostTab("c", host);
  auto building = addTab("d", {.ready = false, .controller = false});
  disable(a, "srv");  // the active tab: forced on
  disable(off, "srv");
  // Put there beforehand so that the empty failure list below shows ClearFailure at work.
  host->RecordFailure(base::NewError("earlier failure"), mcp::Spec{.Name = "srv"});

  ASSERT_FALSE(app_->AuthorizeAndConnectMCPServer("srv"));
  // One connect each: the first enabled controller starts the server, and the second pass skips it
  // and reaches the remaining enabled one.
  EXPECT_THAT(a.ctrl->MCPCalls(), ElementsAre("UnregisterMCPServerTools srv",
                                            "DisconnectMCPServer srv", "ConnectMCPServer srv"));
  EXPECT_THAT(b.ctrl->MCPCalls(), ElementsAre("UnregisterMCPServerTools srv",
                                            "DisconnectMCPServer srv", "ConnectMCPServer srv"));
  // Switched off in its tab: suspended and stopped like the others, not connected again.
  EXPECT_THAT(off.ctrl->MCPCalls(),
              ElementsAre("UnregisterMCPServerTools srv", "DisconnectMCPServer srv"));
  EXPECT_THAT(host->Failures(), IsEmpty());
  {
    std::shared_lock lock(app_->mu);
    // Success switches the server on only in the tab that was acted in; another tab's choice to
    // keep it off stands.
    EXPECT_FALSE(a.tab->disabledMCP.contains("srv"));
    EXPECT_TRUE(off.tab->disabledMCP.contains("srv"));
  }
  expectNoLockHeld({a, b, off, building});
}

TEST_F(MCPFanoutTest, AuthorizeRecordsAConnectionFailureOnTheHost) {
  writeServerConfig("srv");
  auto host = newHost();
  auto a = addHostTab("a", host);
  disable(a, "srv");
  // This is the only target, so its failure leaves nothing to start the server and comes back as
  // the whole error.
  a.ctrl->ScriptMCPConnects({base::NewError("spawn failed")});

  base::Error err = app_->AuthorizeAndConnectMCPServer("srv");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "spawn failed");
  auto failures = host->Failures();
  // Old failures for the name are cleared before the reconnect, so the single entry is the one
  // this attempt recorded.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "srv");
  EXPECT_THAT(failures[0].Error, ::testing::HasSubstr("spawn failed"));
  // The tab keeps the server switched off.
  std::shared_lock lock(app_->mu);
  // The switch is erased only after a successful reconnect; the error return comes before that.
  EXPECT_TRUE(a.tab->disabledMCP.contains("srv"));
}

TEST_F(MCPFanoutTest, AuthorizeRefusals) {
  // Goes through the bridge by method name with JSON arguments, so the binding in
  // bindMCPRuntimeOperations is covered too.
  auto authorize = [&](const std::string& name) {
    return call("AuthorizeAndConnectMCPServer", base::Json::array({name}));
  };
  auto noTab = authorize("srv");
  ASSERT_FALSE(noTab);
  EXPECT_EQ(noTab.error().Message(), "no active session");

  // A tab exists now, but its controller does not, and beginMCPHostChange needs both.
  auto building = addTab("a", {.ready = false, .controller = false});
  EXPECT_EQ(app_->AuthorizeAndConnectMCPServer("srv").Message(), "no active session");
  {
    std::unique_lock lock(app_->mu);
    // The tab without a controller has to go, or it would stay the active one and hide the
    // refusals checked next.
    app_->tabs.clear();
    app_->activeTabID.clear();
  }

  writeServerConfig("srv");
  auto a = addHostTab("b", newHost());
  // Server names are matched with their case: "Srv" does not find "srv". The lookup precedes the
  // disconnect, so the running server is not disturbed.
  auto unknown = authorize("Srv");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no configured MCP server named \"Srv\"");
  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());

  // The table header lacks its second closing bracket, so loading the configuration fails and that
  // error is returned.
  WriteUserConfig("[[plugins]\n");
  EXPECT_TRUE(app_->AuthorizeAndConnectMCPServer("srv"));
  expectNoLockHeld({a, building});
}

// ---- launch settings ----

TEST_F(MCPFanoutTest, LaunchSpecCallTimeoutDefaultsTo300Seconds) {
  struct timeoutCase {
    const char* tools;
    std::chrono::seconds want;
  };
  // A missing setting and a zero both give 300 seconds, while 45 is passed on unchanged.
  for (const timeoutCase& tc :
       {timeoutCase{"", std::chrono::seconds(300)},
        timeoutCase{"[tools]\nmcp_call_timeout_seconds = 0\n", std::chrono::seconds(300)},
        timeoutCase{"[tools]\nmcp_call_timeout_seconds = 45\n", std::chrono::seconds(45)}}) {
    SCOPED_TRACE(tc.tools);
    WriteUserConfig(std::string(tc.tools) +
                    "\n[[plugins]]\nname = \"srv\"\ncommand = \"node\"\nargs = [\"s.js\"]\n");
    // The configuration is loaded anew by each call, so every round sees the file just written.
    auto spec = app_->mcpLaunchSpec(work_, "srv");
    ASSERT_TRUE(spec) << spec.error().Message();
    EXPECT_EQ(spec->DefaultCallTimeout, tc.want);
    EXPECT_EQ(spec->Name, "srv");
    EXPECT_THAT(spec->Args, ElementsAre("s.js"));
  }
  auto missing = app_->mcpLaunchSpec(work_, "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no configured MCP server named \"other\"");
}

TEST_F(MCPFanoutTest, LaunchSpecOfAProjectServerNeedsApprovalUnderTheWorkspaceManager) {
  // Written to the project's file, not the user's: where the entry comes from decides whether its
  // launch needs approval.
  Write(ProjectFile(), "[[plugins]]\nname = \"proj\"\ncommand = \"node\"\n");
  auto spec = app_->mcpLaunchSpec(work_, "proj");
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_TRUE(spec->RequireLaunchApproval);
  // Building the spec approves nothing; approveMCPLaunch asks for that as a separate step.
  EXPECT_FALSE(spec->Authorized);
  EXPECT_NE(spec->LaunchManager, nullptr);
  EXPECT_FALSE(spec->StateDir.empty());
}

// ---- concurrency ----

// MCP changes from two tabs of one host at once, with turns admitted meanwhile: the gates and the
// fan-out serialise without deadlock, and every lock is free at the end.
TEST_F(MCPFanoutTest, ChangesFromTwoTabsAtOnce) {
  writeServerConfig("srv");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  constexpr int kRounds = 20;
  std::atomic<int> refused{0};
  std::atomic<int> authorised{0};
  std::jthread fromA([&] {
    for (int i = 0; i < kRounds; i++) {
      // Either outcome is accepted, since a turn admitted in b may be in the way; only the totals
      // are checked at the end.
      if (base::Error err = app_->AuthorizeAndConnectMCPServer("srv")) {
        refused++;
      } else {
        authorised++;
      }
    }
  });
  std::jthread fromB([&] {
    for (int i = 0; i < kRounds; i++) {
      // The same order as in beginMCPHostChange: the runtime mutation lock first, then the turn
      // gates, released in reverse. Taking them the other way round could deadlock with fromA.
      std::function<void()> mutation = app_->lockRuntimeMutation("test");
      auto gates = app_->lockMCPHostTurnGates("MCP servers", b.ctrl);
      if (!gates) {
        ADD_FAILURE() << gates.error().Message();
        // The lock is a plain function here, not a Releaser, so this early exit has to call it or
        // the other threads would wait forever.
        mutation();
        continue;
      }
      auto targets = app_->mcpControllersSharingHost(gates->host, "srv", b.ctrl);
      App::disconnectMCPServerControllers("srv", b.ctrl, targets);
      app_->clearMCPServerTabState("srv", targets);
      gates->release();
      mutation();
    }
  });
  std::jthread turns([&] {
    for (int i = 0; i < kRounds; i++) {
      // The turn is given up as soon as it is admitted. A refusal is fine too, because the thread
      // is only there to compete for b's turn-start lock.
      auto admitted = app_->beginTabTurn("b", false);
      if (admitted) admitted->admission.reset();
    }
  });
  // Joined by hand because the counters and a's call log are read below; the jthread destructors
  // would wait only at the end of the test.
  fromA.join();
  fromB.join();
  turns.join();
  EXPECT_EQ(authorised + refused, kRounds);
  // Each successful authorisation disconnects a once as the active controller, and each round of
  // fromB once as a sharing one; a refused attempt never gets that far. With 18 authorised and 2
  // refused that makes 18 + 20 = 38.
  EXPECT_EQ(count(a.ctrl, "DisconnectMCPServer srv"), authorised + kRounds);
  expectNoLockHeld({a, b});
}

// ---- against the reference MCP server ----

class MCPFanoutRealTest : public testing::AppTest {
 protected:
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
};

// Two restored tabs of one project share one host running the reference server: a disconnect
// fanned out from one tab takes the tools out of both controllers, and authorising from that tab
// gives both the tools again.
TEST_F(MCPFanoutRealTest, DisconnectAndReconnectReachBothTabsOfOneHost) {
  if (!std::filesystem::exists(mcp::interop_testing::EverythingProgram())) {
    GTEST_SKIP() << "the reference MCP server is not installed";
  }
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  WriteVendorConfig(
      vendor.URL(), "DESKTOP_MCP_FANOUT_TEST_KEY", true,
      testing::stdioPluginConfig("everything", mcp::interop_testing::EverythingProgram()));
  const auto [a, b, host] = StartRealTabPair();
  ASSERT_NE(host, nullptr) << "the two restored tabs do not share one MCP host";
  // The server may still be starting when the tabs are back, so its arrival is waited for.
  ASSERT_TRUE(testing::settles([&] { return host->has("everything"); }));

  auto targets = app_->mcpControllersSharingHost(host, "everything", a);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].ctrl, a);
  EXPECT_TRUE(App::disconnectMCPServerControllers("everything", a, targets));
  // The host no longer has the server, though both tabs and their controllers live on: the
  // disconnect stopped the shared process, not just a's view of it.
  EXPECT_FALSE(host->has("everything"));
  // b's tools went with it: nothing is left there to remove.
  EXPECT_FALSE(b->DisconnectMCPServer("everything"));

  // The configured entry is looked up again and connected on the same host, whose gates require
  // that neither tab is working.
  ASSERT_FALSE(app_->AuthorizeAndConnectMCPServer("everything"));
  EXPECT_TRUE(host->has("everything"));
  EXPECT_THAT(host->Failures(), IsEmpty());
  // Both controllers hold the tools again: once a stops the server, b still has tools to drop.
  EXPECT_TRUE(a->DisconnectMCPServer("everything"));
  EXPECT_FALSE(host->has("everything"));
  EXPECT_TRUE(b->DisconnectMCPServer("everything"));
}

}  // namespace
}  // namespace kestovan::desktop
