#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/mcp/activation.h"
#include "config/mcp/plugins.h"
#include "desktop/app.h"
#include "desktop/mcp_view.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab_fixture_test.h"
#include "mcp/host.h"
#include "mcp/interop_testing.h"
#include "mcp/server_spec.h"
#include "paths/locations.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kUserServer =
    "[[plugins]]\nname = \"srv\"\ncommand = \"user-srv\"\nauto_start = false\n"
    "[[plugins]]\nname = \"remote\"\ntype = \"http\"\nurl = \"https://mcp.example.test/v1\"\n"
    "headers = { Authorization = \"Bearer s3cret-token\" }\n";
constexpr const char* kProjectServer = "[[plugins]]\nname = \"srv\"\ncommand = \"proj-srv\"\n";

class MCPSwitchesTest : public testing::MCPTabAppTest {
 protected:
  void SetUp() override {
    MCPTabAppTest::SetUp();
    WriteUserConfig(kUserServer);
  }
  std::map<std::string, ServerView> disabledOf(const opened& o) {
    std::shared_lock lock(app_->mu);
    return o.tab->disabledMCP;
  }
  std::vector<std::string> orderOf(const opened& o) {
    std::shared_lock lock(app_->mu);
    return o.tab->mcpOrder;
  }

  std::string ActivationFile() const { return config::MCPActivationPath(paths::KestovanHomeDir()); }
  // The bytes of every file an operation may write ("<absent>" for a missing one).
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const std::string& p : {UserFile(), ProjectFile(), ActivationFile()}) {
      out.push_back(std::filesystem::exists(p) ? Read(p) : "<absent>");
    }
    return out;
  }
  // The stored override of the declaration of name effective in work_.
  std::optional<bool> override(const std::string& name) {
    auto found = desktopEffectiveMCPServer(work_, name);
    EXPECT_TRUE(found && found->second) << name;
    if (!found || !found->second) return std::nullopt;
    auto id = config::activationIdentity(work_, found->first);
    auto got = config::DefaultMCPActivationStore()->Lookup(id.scope, id.workspace, id.source,
                                                           id.owner, name);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::nullopt;
  }
  void setOverride(const std::string& name, bool on) {
    auto found = desktopEffectiveMCPServer(work_, name);
    ASSERT_TRUE(found && found->second);
    ASSERT_FALSE(config::DefaultMCPActivationStore()->SetServerEnabled(base::Background(), work_,
                                                                       found->first, on));
  }
};

// Every refusal comes before anything changes: no file is touched, no controller is asked.
TEST_F(MCPSwitchesTest, RefusalsChangeNothing) {
  config::InstalledPluginPackage pkg{.Name = "pk", .Root = work_ + "/pk"};
  pkg.MCPServers["pkgsrv"] = {.Command = "pkgprog"};
  const config::InstalledPluginPackageLoader previous = config::SetInstalledPluginPackageLoader(
      [&](const std::string&) { return config::InstalledPluginPackages{.Packages = {pkg}}; });
  Write(ProjectFile(), kProjectServer);
  auto host = newHost();
  auto a = addHostTab("a", host, work_);
  auto b = addHostTab("b", host, work_);
  setOverride("srv", false);

  const std::string managed =
      "MCP server \"pkgsrv\" is managed by plugin \"pk\"; disable or remove the plugin instead";
  const std::string unknown = "no configured MCP server named \"nope\"";
  struct refusal {
    const char* name;
    std::function<void()> before;
    std::function<base::Error()> call;
    std::string want;  // the whole message, or its last words for a busy refusal
  };
  auto sharerBusy = [&] { b.ctrl->SetBusy(true); };
  auto activeBusy = [&] { a.ctrl->SetPendingPrompt(true); };
  const std::vector<refusal> cases = {
      {"remove managed", {}, [&] { return app_->RemoveMCPServer("pkgsrv"); }, managed},
      {"clear managed", {}, [&] { return app_->ClearMCPServerAuthentication("pkgsrv"); }, managed},
      {"tier managed", {}, [&] { return app_->SetMCPServerTier("pkgsrv", "eager"); }, managed},
      {"remove unknown",
       {},
       [&] { return app_->RemoveMCPServer("nope"); },
       "no removable MCP server named \"nope\""},
      {"reconnect unknown", {}, [&] { return app_->ReconnectMCPServer("nope"); }, unknown},
      {"switch on unknown", {}, [&] { return app_->SetMCPServerEnabled("nope", true); }, unknown},
      {"switch off unknown", {}, [&] { return app_->SetMCPServerEnabled("nope", false); }, unknown},
      {"tier unknown", {}, [&] { return app_->SetMCPServerTier("nope", "eager"); }, unknown},
      {"remove, sharer busy", sharerBusy, [&] { return app_->RemoveMCPServer("srv"); }, ""},
      {"reconnect, sharer busy", sharerBusy, [&] { return app_->ReconnectMCPServer("srv"); }, ""},
      {"clear, sharer busy", sharerBusy,
       [&] { return app_->ClearMCPServerAuthentication("remote"); }, ""},
      {"switch, active busy", activeBusy, [&] { return app_->SetMCPServerEnabled("srv", true); },
       ""},
      {"tier, active busy", activeBusy, [&] { return app_->SetMCPServerTier("srv", "eager"); }, ""},
  };
  for (const refusal& tc : cases) {
    SCOPED_TRACE(tc.name);
    b.ctrl->SetBusy(false);
    a.ctrl->SetPendingPrompt(false);
    if (tc.before) tc.before();
    const std::vector<std::string> before = files();
    base::Error err = tc.call();
    ASSERT_TRUE(err);
    if (tc.want.empty()) {
      EXPECT_NE(base::As<rebuildBusyError>(err), nullptr) << err.Message();
      EXPECT_THAT(err.Message(), ::testing::EndsWith("before changing MCP server"));
    } else {
      EXPECT_EQ(err.Message(), tc.want);
    }
    EXPECT_EQ(files(), before);
    EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
    EXPECT_THAT(b.ctrl->MCPCalls(), IsEmpty());
    expectNoLockHeld({a, b});
  }
  config::SetInstalledPluginPackageLoader(previous);

  // No active tab: every operation but the tier needs one.
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "gone";
  }
  const std::vector<std::string> before = files();
  for (base::Error err :
       {app_->RemoveMCPServer("srv"), app_->ReconnectMCPServer("srv"),
        app_->ClearMCPServerAuthentication("srv"), app_->SetMCPServerEnabled("srv", false)}) {
    EXPECT_EQ(err.Message(), "no active session");
  }
  EXPECT_EQ(files(), before);
}

// A project declaration hid the user's: removing it drops its override and failure record, and
// every controller of the host gets the user declaration back on demand, the tabs' MCP state of
// the name gone. A tab on another host is left alone.
TEST_F(MCPSwitchesTest, RemovingAProjectDeclarationRestoresTheUsersInEverySharer) {
  Write(ProjectFile(),
        kProjectServer + std::string("[[plugins]]\nname = \"kept\"\ncommand = \"k\"\n"));
  WriteUserConfig("[[plugins]]\nname = \"srv\"\ncommand = \"user-srv\"\n");
  const std::string userText = Read(UserFile());
  setOverride("srv", false);  // the project declaration's (workspace scope)
  auto host = newHost();
  auto a = addHostTab("a", host, work_);
  auto b = addHostTab("b", host, work_);
  auto other = addHostTab("c", newHost());
  for (const auto& o : {a, b, other}) {
    disable(o, "srv");
    std::unique_lock lock(app_->mu);
    o.tab->mcpOrder = {"srv", "kept"};
  }
  host->RecordFailure(base::NewError("launch refused"), mcp::Spec{.Name = "srv"});

  ASSERT_FALSE(app_->RemoveMCPServer("srv"));
  EXPECT_THAT(Read(ProjectFile()), Not(HasSubstr("proj-srv")));
  EXPECT_THAT(Read(ProjectFile()), HasSubstr("kept"));
  EXPECT_EQ(Read(UserFile()), userText);
  auto now = desktopEffectiveMCPServer(work_, "srv");
  ASSERT_TRUE(now && now->second);
  EXPECT_EQ(now->first.source, config::MCPSourceUserConfig);
  EXPECT_THAT(Read(ActivationFile()), Not(HasSubstr("\"srv\"")));
  EXPECT_THAT(host->Failures(), IsEmpty());

  for (const auto& o : {a, b}) {
    SCOPED_TRACE(o.tab->ID);
    EXPECT_THAT(o.ctrl->MCPCalls(),
                ElementsAre("UnregisterMCPServerTools srv", "DisconnectMCPServer srv",
                            "RegisterMCPServerOnDemand srv"));
    ASSERT_EQ(o.ctrl->RegisteredMCP().size(), 1u);
    EXPECT_EQ(o.ctrl->RegisteredMCP()[0].command, "user-srv");
    EXPECT_THAT(disabledOf(o), IsEmpty());
    EXPECT_THAT(orderOf(o), ElementsAre("kept"));
  }
  EXPECT_THAT(other.ctrl->MCPCalls(), IsEmpty());
  EXPECT_TRUE(disabledOf(other).contains("srv"));
  EXPECT_THAT(orderOf(other), ElementsAre("srv", "kept"));
  expectNoLockHeld({a, b, other});

  // The user declaration goes too, with its global override: nothing left to restore.
  setOverride("srv", true);
  ASSERT_FALSE(app_->RemoveMCPServer("srv"));
  EXPECT_THAT(Read(UserFile()), Not(HasSubstr("user-srv")));
  EXPECT_THAT(Read(ActivationFile()), Not(HasSubstr("\"srv\"")));
  EXPECT_EQ(a.ctrl->RegisteredMCP().size(), 1u);
  EXPECT_EQ(app_->RemoveMCPServer("srv").Message(), "no removable MCP server named \"srv\"");
}

// A fallback switched off is not registered again.
TEST_F(MCPSwitchesTest, RemovingDoesNotRestoreAFallbackThatIsOff) {
  Write(ProjectFile(), kProjectServer);
  auto a = addHostTab("a", nullptr);
  ASSERT_FALSE(app_->RemoveMCPServer("srv"));  // the user's "srv" has auto_start false
  EXPECT_THAT(a.ctrl->MCPCalls(),
              ElementsAre("UnregisterMCPServerTools srv", "DisconnectMCPServer srv"));
}

TEST_F(MCPSwitchesTest, ReconnectForcesTheActiveTabOnAndLeavesOtherTabsOff) {
  auto host = newHost();
  auto a = addHostTab("a", host, work_);
  auto b = addHostTab("b", host, work_);
  auto off = addHostTab("c", host, work_);
  disable(a, "srv");
  disable(off, "srv");
  host->RecordFailure(base::NewError("earlier"), mcp::Spec{.Name = "srv"});
  const std::vector<std::string> before = files();

  ASSERT_FALSE(app_->ReconnectMCPServer("srv"));
  for (const auto& o : {a, b}) {
    EXPECT_THAT(o.ctrl->MCPCalls(), ElementsAre("UnregisterMCPServerTools srv",
                                              "DisconnectMCPServer srv", "ConnectMCPServer srv"));
  }
  EXPECT_THAT(off.ctrl->MCPCalls(),
              ElementsAre("UnregisterMCPServerTools srv", "DisconnectMCPServer srv"));
  EXPECT_FALSE(disabledOf(a).contains("srv"));
  EXPECT_TRUE(disabledOf(off).contains("srv"));
  EXPECT_THAT(host->Failures(), IsEmpty());
  EXPECT_EQ(files(), before);

  // Failing everywhere: the joined errors, recorded on the host; the tab's switch stays off.
  disable(a, "srv");
  a.ctrl->ScriptMCPConnects({base::NewError("a: spawn failed")});
  b.ctrl->ScriptMCPConnects({base::NewError("b: spawn failed")});
  base::Error err = app_->ReconnectMCPServer("srv");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "a: spawn failed\nb: spawn failed");
  ASSERT_EQ(host->Failures().size(), 1u);
  EXPECT_THAT(host->Failures()[0].Error, HasSubstr("a: spawn failed"));
  EXPECT_TRUE(disabledOf(a).contains("srv"));
  expectNoLockHeld({a, b, off});
}

TEST_F(MCPSwitchesTest, ClearingAuthenticationDisconnectsEverywhereAndStaysDown) {
  auto host = newHost();
  auto a = addHostTab("a", host, work_);
  auto b = addHostTab("b", host, work_);
  host->RecordFailure(base::NewError("401 unauthorized"), mcp::Spec{.Name = "remote"});

  ASSERT_FALSE(app_->ClearMCPServerAuthentication("remote"));
  EXPECT_THAT(Read(UserFile()), Not(HasSubstr("s3cret-token")));
  EXPECT_THAT(Read(UserFile()), HasSubstr("https://mcp.example.test/v1"));
  for (const auto& o : {a, b}) {
    EXPECT_THAT(o.ctrl->MCPCalls(),
                ElementsAre("UnregisterMCPServerTools remote", "DisconnectMCPServer remote"));
  }
  EXPECT_THAT(host->Failures(), IsEmpty());
}

// Off: the tab keeps the server's view and its place in the order; a shared host keeps running
// it for the other tabs (tools suspended here only), an own host stops it.
TEST_F(MCPSwitchesTest, SwitchingOffSuspendsOnASharedHostAndDisconnectsOnAnOwnOne) {
  struct offCase {
    const char* name;
    std::string sharedKey;
    const char* call;
  };
  for (const offCase& tc : {offCase{"shared", work_, "UnregisterMCPServerTools srv"},
                            offCase{"own", "", "DisconnectMCPServer srv"}}) {
    SCOPED_TRACE(tc.name);
    {
      std::unique_lock lock(app_->mu);
      app_->tabs.clear();
      app_->activeTabID.clear();
    }
    auto host = newHost();
    auto a = addHostTab("a", host, tc.sharedKey);
    auto b = addHostTab("b", tc.sharedKey.empty() ? newHost() : host, tc.sharedKey);
    {
      std::unique_lock lock(app_->mu);
      a.tab->mcpOrder = {"remote", "srv"};
    }
    // A sharer running a turn does not stop a change that stays in the active tab.
    b.ctrl->SetBusy(true);

    ASSERT_FALSE(app_->SetMCPServerEnabled("srv", false));
    EXPECT_THAT(a.ctrl->MCPCalls(), ElementsAre(tc.call));
    EXPECT_THAT(b.ctrl->MCPCalls(), IsEmpty());
    EXPECT_EQ(override("srv"), false);
    auto disabled = disabledOf(a);
    ASSERT_TRUE(disabled.contains("srv"));
    const ServerView& v = disabled.at("srv");
    EXPECT_EQ(v.status, "disabled");
    EXPECT_FALSE(v.enabled);
    EXPECT_TRUE(v.configured);
    EXPECT_EQ(v.source, "user");
    EXPECT_EQ(v.availability, "disabled");
    EXPECT_EQ(v.startIntent, "off");
    EXPECT_THAT(orderOf(a), ElementsAre("remote", "srv"));

    // A name already in the order list is not repeated; a new one is appended.
    ASSERT_FALSE(app_->SetMCPServerEnabled("remote", false));
    EXPECT_THAT(orderOf(a), ElementsAre("remote", "srv"));
    {
      std::unique_lock lock(app_->mu);
      a.tab->mcpOrder.clear();
    }
    ASSERT_FALSE(app_->SetMCPServerEnabled("srv", false));
    EXPECT_THAT(orderOf(a), ElementsAre("srv"));
    b.ctrl->SetBusy(false);
  }
}

TEST_F(MCPSwitchesTest, SwitchingOnRegistersInTheActiveTabOnly) {
  auto host = newHost();
  auto a = addHostTab("a", host, work_);
  auto b = addHostTab("b", host, work_);
  disable(a, "srv");
  disable(b, "srv");
  b.ctrl->SetBusy(true);

  ASSERT_FALSE(app_->SetMCPServerEnabled("srv", true));
  EXPECT_THAT(a.ctrl->MCPCalls(), ElementsAre("RegisterMCPServerOnDemand srv"));
  EXPECT_THAT(b.ctrl->MCPCalls(), IsEmpty());
  EXPECT_EQ(override("srv"), true);
  EXPECT_FALSE(disabledOf(a).contains("srv"));
  EXPECT_TRUE(disabledOf(b).contains("srv"));
}

// A failed registration puts the override back as it was: the old value, or none at all.
TEST_F(MCPSwitchesTest, SwitchingOnThatFailsRestoresThePreviousOverride) {
  auto a = addHostTab("a", newHost());
  disable(a, "srv");
  a.ctrl->SetMCPRegisterError(base::NewError("register refused"));
  struct restoreCase {
    const char* name;
    std::optional<bool> previous;
  };
  for (const restoreCase& tc :
       {restoreCase{"off before", false}, restoreCase{"no override", std::nullopt}}) {
    SCOPED_TRACE(tc.name);
    if (tc.previous) {
      setOverride("srv", *tc.previous);
    } else {
      auto found = desktopEffectiveMCPServer(work_, "srv");
      ASSERT_TRUE(found && found->second);
      ASSERT_FALSE(config::DefaultMCPActivationStore()->ClearServer(base::Background(), work_,
                                                                    found->first));
    }
    base::Error err = app_->SetMCPServerEnabled("srv", true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "register refused");
    EXPECT_EQ(override("srv"), tc.previous);
    EXPECT_TRUE(disabledOf(a).contains("srv"));
  }
}

// When the override cannot be put back either, both errors come back.
TEST_F(MCPSwitchesTest, SwitchingOnReturnsTheRestoreFailureWithTheCause) {
  auto a = addHostTab("a", newHost());
  a.ctrl->SetMCPRegisterError(base::NewError("register refused"));
  // The store's file turns into a folder while the registration runs: it can be neither read
  // nor replaced.
  a.ctrl->SetMCPRegisterHook([&] {
    std::filesystem::remove(ActivationFile());
    std::filesystem::create_directory(ActivationFile());
  });
  base::Error err = app_->SetMCPServerEnabled("srv", true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("register refused\n"));
  EXPECT_GT(err.Message().size(), std::string("register refused\n").size());
}

// The auto-start flag of the declaration of name effective for root (nullopt: unset or none).
std::optional<bool> autoStartOf(const std::string& root, const std::string& name) {
  auto found = desktopEffectiveMCPServer(root, name);
  EXPECT_TRUE(found && found->second) << name;
  if (!found || !found->second) return std::nullopt;
  return found->first.auto_start;
}

// The configuration no longer stores a tier (loads and saves drop it): what a tier choice
// leaves in the file is auto-start switched on, and the server connected.
TEST_F(MCPSwitchesTest, TierSwitchesAutoStartOnAndConnectsWhenNotConnected) {
  auto host = newHost();
  auto a = addHostTab("a", host, work_);
  disable(a, "srv");
  ASSERT_EQ(autoStartOf(work_, "srv"), false);

  ASSERT_FALSE(app_->SetMCPServerTier("srv", "  EAGER "));
  EXPECT_EQ(autoStartOf(work_, "srv"), true);
  EXPECT_THAT(a.ctrl->MCPCalls(), ElementsAre("ConnectMCPServer srv"));
  EXPECT_FALSE(disabledOf(a).contains("srv"));

  // A failed connection is only shown on the host; the declaration stays saved. An unset
  // auto-start stays unset.
  disable(a, "remote");
  a.ctrl->ScriptMCPConnects({base::NewError("spawn failed")});
  ASSERT_FALSE(app_->SetMCPServerTier("remote", "later"));
  EXPECT_EQ(autoStartOf(work_, "remote"), std::nullopt);
  ASSERT_EQ(host->Failures().size(), 1u);
  EXPECT_EQ(host->Failures()[0].Name, "remote");
  EXPECT_THAT(host->Failures()[0].Error, HasSubstr("spawn failed"));
  EXPECT_TRUE(disabledOf(a).contains("remote"));
  EXPECT_THAT(Read(UserFile()), HasSubstr("s3cret-token"));
}

// Without an active tab the declaration effective for an empty root is saved (the user's here,
// not the project's) and nothing connects.
TEST_F(MCPSwitchesTest, TierWithoutAnActiveTabSavesForAnEmptyRoot) {
  Write(ProjectFile(), kProjectServer);
  const std::string projectText = Read(ProjectFile());
  auto a = addHostTab("a", newHost());
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID.clear();
  }
  ASSERT_FALSE(app_->SetMCPServerTier("srv", "eager"));
  EXPECT_EQ(autoStartOf("", "srv"), true);
  EXPECT_EQ(Read(ProjectFile()), projectText);
  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
}

TEST_F(MCPSwitchesTest, BoundUnderTheirNames) {
  auto a = addHostTab("a", nullptr);
  ASSERT_TRUE(call("SetMCPServerEnabled", {"srv", false}));
  EXPECT_THAT(a.ctrl->MCPCalls(), ElementsAre("DisconnectMCPServer srv"));
  ASSERT_TRUE(call("SetMCPServerTier", {"srv", "eager"}));
  ASSERT_TRUE(call("ReconnectMCPServer", {"srv"}));
  ASSERT_TRUE(call("ClearMCPServerAuthentication", {"remote"}));
  ASSERT_TRUE(call("RemoveMCPServer", {"remote"}));
  auto refused = call("RemoveMCPServer", {"remote"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no removable MCP server named \"remote\"");
}

// ---- against the reference MCP server ----

class MCPSwitchesRealTest : public testing::AppTest {
 protected:
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
  void activate(const std::string& id) {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = id;
  }
  // The active tab's row of the server (an empty view when it lists none).
  ServerView row(const std::string& name) {
    for (ServerView& v : app_->mcpServersView()) {
      if (v.name == name) return v;
    }
    return {};
  }
};

// Two restored tabs of one project on one shared host running the reference server. Switched
// off in one tab the server keeps running for the other, and the first tab shows it off with
// its last known tools; switched on again it is connected there. Clearing its credentials stops it
// for both and takes the secret out of the file; reconnecting brings it back.
TEST_F(MCPSwitchesRealTest, SwitchClearAndReconnectOnASharedHost) {
  if (!std::filesystem::exists(mcp::interop_testing::EverythingProgram())) {
    GTEST_SKIP() << "the reference MCP server is not installed";
  }
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  WriteVendorConfig(
      vendor.URL(), "DESKTOP_MCP_SWITCHES_TEST_KEY", true,
      testing::stdioPluginConfig("everything", mcp::interop_testing::EverythingProgram()) +
          "env = { EVERYTHING_API_TOKEN = \"s3cret-token\" }\n");
  const auto [a, b, host] = StartRealTabPair();
  ASSERT_NE(host, nullptr) << "the two restored tabs do not share one MCP host";
  ASSERT_TRUE(testing::settles([&] { return host->has("everything"); }));
  activate("tab_a");

  ASSERT_FALSE(app_->SetMCPServerEnabled("everything", false));
  EXPECT_TRUE(host->has("everything"));
  ServerView off = row("everything");
  EXPECT_EQ(off.status, "disabled");
  EXPECT_EQ(off.availability, "disabled");
  ASSERT_TRUE(off.toolList.has_value());
  EXPECT_THAT(*off.toolList, Not(IsEmpty()));
  // The other tab still has the running server's tools (the override of a user declaration is
  // global, so its row reads it as switched off too).
  activate("tab_b");
  ServerView other = row("everything");
  ASSERT_TRUE(other.toolList.has_value());
  EXPECT_THAT(*other.toolList, Not(IsEmpty()));
  EXPECT_GT(other.tools, 0);

  activate("tab_a");
  ASSERT_FALSE(app_->SetMCPServerEnabled("everything", true));
  EXPECT_EQ(row("everything").status, "connected");

  ASSERT_FALSE(app_->ClearMCPServerAuthentication("everything"));
  EXPECT_THAT(Read(UserFile()), Not(HasSubstr("s3cret-token")));
  EXPECT_FALSE(host->has("everything"));
  for (const char* id : {"tab_a", "tab_b"}) {
    activate(id);
    EXPECT_NE(row("everything").status, "connected") << id;
  }
  EXPECT_FALSE(host->has("everything"));

  activate("tab_a");
  ASSERT_FALSE(app_->ReconnectMCPServer("everything"));
  EXPECT_TRUE(host->has("everything"));
  EXPECT_THAT(host->Failures(), IsEmpty());
  activate("tab_b");
  EXPECT_EQ(row("everything").status, "connected");
}

}  // namespace
}  // namespace kestovan::desktop
