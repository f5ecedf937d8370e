#include "desktop/mcp_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "config/mcp/activation.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "mcp/host.h"
#include "mcp/interop_testing.h"
#include "mcp/server_spec.h"
#include "mcp/shell_path.h"
#include "mcp/unauthorized_server_testing.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class MCPViewTest : public testing::TabAppTest {
 protected:
  // The active tab of the work folder, its fake controller holding a host of its own.
  void SetUp() override {
    TabAppTest::SetUp();
    t_ = addTab("tab_a");
    {
      std::unique_lock lock(app_->mu);
      t_.tab->WorkspaceRoot = work_;
    }
    t_.ctrl->SetHost(host_);
  }
  void TearDown() override {
    host_->Close();
    TabAppTest::TearDown();
  }

  std::vector<std::string> names(const std::vector<ServerView>& views) {
    std::vector<std::string> out;
    for (const ServerView& v : views) out.push_back(v.name);
    return out;
  }
  const ServerView* row(const std::vector<ServerView>& views, const std::string& name,
                        const std::string& status = "") {
    for (const ServerView& v : views) {
      if (v.name == name && (status.empty() || v.status == status)) return &v;
    }
    return nullptr;
  }
  std::map<std::string, ServerView> disabledOfTab() {
    std::shared_lock lock(app_->mu);
    return t_.tab->disabledMCP;
  }
  std::vector<std::string> orderOfTab() {
    std::shared_lock lock(app_->mu);
    return t_.tab->mcpOrder;
  }
  config::PluginEntry entry(const std::string& name) {
    auto found = desktopEffectiveMCPServer(work_, name);
    EXPECT_TRUE(found && found->second) << name;
    return found ? found->first : config::PluginEntry{};
  }

  std::shared_ptr<mcp::Host> host_ = mcp::NewHost({.SkipPersistence = true});
  opened t_;
};

TEST_F(MCPViewTest, NoActiveTabOrNoControllerGivesAnEmptyList) {
  WriteUserConfig("[[plugins]]\nname = \"a\"\ncommand = \"a-server\"\n");
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID.clear();
  }
  EXPECT_EQ(base::CompactJson(app_->MCPServers()), "[]");
  auto bare = addTab("tab_bare", {.ready = false, .controller = false});
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = bare.tab->ID;
    bare.tab->WorkspaceRoot = work_;
  }
  EXPECT_EQ(base::CompactJson(app_->MCPServers()), "[]");
  EXPECT_EQ(base::CompactJson(ToJson(app_->Capabilities())).find(R"("servers":[])"), 1u);
  // With the controller there, the configured server is listed (no host needed).
  t_.ctrl->SetHost(nullptr);
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = t_.tab->ID;
  }
  EXPECT_THAT(names(app_->mcpServersView()), ElementsAre("a"));
}

// Configured servers the host does not run: deferred when on, disabled when off (by auto_start
// or by an activation override), with what the entry says and nothing of its secrets.
TEST_F(MCPViewTest, ConfiguredServersThatAreNotRunning) {
  WriteUserConfig(
      "[[plugins]]\nname = \"local\"\ncommand = \"local-server\"\n"
      "args = [\"--token\", \"tok-arg-secret\", \"--port=7\"]\n"
      "env = { API_KEY = \"sk-env-secret\", PLAIN = \"plain-env-value\" }\n"
      "call_timeout_seconds = 40\ntool_timeout_seconds = { slow = 90 }\n\n"
      "[[plugins]]\nname = \"open\"\ntype = \"http\"\nurl = \"https://mcp.example.test/mcp\"\n\n"
      "[[plugins]]\nname = \"keyed\"\ntype = \"sse\"\n"
      "url = \"https://user:pw-secret@mcp.example.test/sse?api_key=url-secret&x=1\"\n\n"
      "[[plugins]]\nname = \"headed\"\ntype = \"http\"\nurl = \"https://h.example.test/mcp\"\n"
      "headers = { Authorization = \"Bearer hdr-secret\", X-Trace = \"trace-value\" }\n\n"
      "[[plugins]]\nname = \"off\"\ncommand = \"off-server\"\nauto_start = false\n\n"
      "[[plugins]]\nname = \"toggled\"\ncommand = \"toggled-server\"\n");
  Write(ProjectFile(), "[[plugins]]\nname = \"proj\"\ncommand = \"proj-server\"\n");
  auto store = config::DefaultMCPActivationStore();
  ASSERT_FALSE(store->SetServerEnabled(base::Background(), work_, entry("toggled"), false));

  const std::vector<ServerView> views = app_->mcpServersView();
  EXPECT_THAT(names(views),
              ElementsAre("local", "open", "keyed", "headed", "off", "toggled", "proj"));

  struct want {
    std::string name, transport, status, startIntent, availability, authStatus, authUrl;
    bool enabled;
    bool authConfigured;
    std::string source, configSource;
  };
  const want cases[] = {
      {"local", "stdio", "deferred", "automatic", "available_on_demand", "none", "", true, true,
       "user", "config.toml"},
      {"open", "http", "deferred", "automatic", "available_on_demand", "possible",
       "https://mcp.example.test/mcp", true, false, "user", "config.toml"},
      {"keyed", "sse", "deferred", "automatic", "available_on_demand", "none", "", true, true,
       "user", "config.toml"},
      {"headed", "http", "deferred", "automatic", "available_on_demand", "none", "", true, true,
       "user", "config.toml"},
      {"off", "stdio", "disabled", "off", "disabled", "none", "", false, false, "user",
       "config.toml"},
      {"toggled", "stdio", "disabled", "off", "disabled", "none", "", false, false, "user",
       "config.toml"},
      {"proj", "stdio", "deferred", "automatic", "available_on_demand", "none", "", true, false,
       "project", "kestovan.toml"},
  };
  for (const want& w : cases) {
    SCOPED_TRACE(w.name);
    const ServerView* v = row(views, w.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->transport, w.transport);
    EXPECT_EQ(v->status, w.status);
    EXPECT_EQ(v->startIntent, w.startIntent);
    EXPECT_EQ(v->runtimeState, "idle");
    EXPECT_EQ(v->availability, w.availability);
    EXPECT_EQ(v->action, "none");
    EXPECT_EQ(v->enabled, w.enabled);
    EXPECT_EQ(v->autoStart, w.enabled);
    EXPECT_TRUE(v->configured);
    EXPECT_TRUE(v->installed);
    EXPECT_EQ(v->authStatus, w.authStatus);
    EXPECT_EQ(v->authUrl, w.authUrl);
    EXPECT_EQ(v->authConfigured, w.authConfigured);
    EXPECT_EQ(v->source, w.source);
    EXPECT_EQ(v->configSource, w.configSource);
    EXPECT_EQ(v->tier, "background");
    ASSERT_TRUE(v->toolList);
    EXPECT_TRUE(v->toolList->empty());
  }

  const ServerView& local = *row(views, "local");
  EXPECT_EQ(local.command, "local-server");
  EXPECT_THAT(*local.envKeys, ElementsAre("API_KEY", "PLAIN"));
  EXPECT_THAT(*local.args, ElementsAre("--token", "<redacted>", "--port=7"));
  EXPECT_EQ(local.callTimeoutSeconds, 40);
  EXPECT_EQ(local.toolTimeoutSeconds, (std::map<std::string, int64_t>{{"slow", 90}}));
  EXPECT_THAT(*row(views, "headed")->headerKeys, ElementsAre("Authorization", "X-Trace"));
  EXPECT_THAT(row(views, "keyed")->url, HasSubstr("mcp.example.test/sse"));

  // No value of an environment variable or a header, and no credential of an argument or an
  // address, reaches the page.
  base::Json all = base::Json::array();
  for (const ServerView& v : views) all.push_back(ToJson(v));
  const std::string text = base::CompactJson(all);
  for (const char* secret : {"sk-env-secret", "plain-env-value", "hdr-secret", "trace-value",
                             "tok-arg-secret", "url-secret", "pw-secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
  // Written in the order of the row format, with the empty lists present.
  EXPECT_THAT(base::CompactJson(ToJson(*row(views, "off"))),
              HasSubstr(R"({"name":"off","transport":"stdio","status":"disabled",)"
                        R"("startIntent":"off","runtimeState":"idle","availability":"disabled",)"
                        R"("enabled":false,"installed":true,"action":"none","source":"user",)"));
  EXPECT_THAT(base::CompactJson(ToJson(*row(views, "off"))), HasSubstr(R"("toolList":[])"));
  // The order list takes the new names.
  EXPECT_EQ(orderOfTab(), names(views));
}

// Failures the host holds: a real server answering 401, a start that failed for another
// reason, and a launch that waits for the user's approval.
TEST_F(MCPViewTest, FailuresAndWhatTheyOffer) {
  mcp::testing::UnauthorizedServer locked;
  WriteUserConfig("[[plugins]]\nname = \"locked\"\ntype = \"http\"\nurl = \"" + locked.URL() +
                  "\"\n\n[[plugins]]\nname = \"broken\"\ncommand = \"broken-server\"\n");
  Write(ProjectFile(), "[[plugins]]\nname = \"gated\"\ncommand = \"gated-server\"\n");

  mcp::Spec spec;
  spec.Name = "locked";
  spec.Type = "http";
  spec.URL = locked.URL();
  spec.StartupTimeout = 30s;
  auto added = host_->Add(base::WithTimeout(base::Background(), 60s).first, spec);
  ASSERT_FALSE(added);
  recordMCPFailure(t_.ctrl.get(), added.error(), entry("locked"));
  recordMCPFailure(t_.ctrl.get(), base::NewError("spawn broken-server: no such file"),
                   entry("broken"));
  mcp::Spec gated;
  gated.Name = "gated";
  host_->RecordLaunchApprovalRequired(gated);
  // Nothing without a controller or an error.
  recordMCPFailure(nullptr, base::NewError("x"), entry("broken"));
  recordMCPFailure(t_.ctrl.get(), {}, entry("broken"));
  ASSERT_EQ(host_->Failures().size(), 3u);

  const std::vector<ServerView> views = app_->mcpServersView();
  EXPECT_THAT(names(views), ElementsAre("locked", "broken", "gated"));
  struct want {
    std::string name, authStatus, availability, action;
    bool approval;
  };
  const want cases[] = {
      {"locked", "required", "auth_required", "authenticate", false},
      {"broken", "none", "start_failed", "retry", false},
      {"gated", "none", "project_auth_changed", "authorize", true},
  };
  for (const want& w : cases) {
    SCOPED_TRACE(w.name);
    const ServerView* v = row(views, w.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->status, "failed");
    EXPECT_EQ(v->runtimeState, "issue");
    EXPECT_TRUE(v->configured);
    EXPECT_TRUE(v->enabled);
    EXPECT_FALSE(v->error.empty());
    EXPECT_EQ(v->authStatus, w.authStatus);
    EXPECT_EQ(v->availability, w.availability);
    EXPECT_EQ(v->action, w.action);
    EXPECT_EQ(v->requiresLaunchApproval, w.approval);
  }
  EXPECT_EQ(row(views, "locked")->authUrl, locked.URL());
  EXPECT_EQ(row(views, "locked")->transport, "http");
  EXPECT_EQ(row(views, "gated")->configSource, "kestovan.toml");

  auto found = findMCPServerView(t_.ctrl.get(), "broken");
  EXPECT_TRUE(found.second);
  EXPECT_EQ(found.first.status, "failed");
  EXPECT_THAT(found.first.error, HasSubstr("no such file"));
  EXPECT_TRUE(found.first.runtimeState.empty());
  EXPECT_FALSE(findMCPServerView(t_.ctrl.get(), "nobody").second);
  EXPECT_FALSE(findMCPServerView(nullptr, "broken").second);
  EXPECT_FALSE(mcpConnected(t_.ctrl.get(), "broken"));
}

// The reference server over stdio on the tab's host: connected with its tools; switched off in
// this tab while the shared host runs it, shown as switched off with its last tools; a failure
// recorded under the same name is a row of its own.
TEST_F(MCPViewTest, ARealServerOnTheHost) {
  const std::string program = mcp::interop_testing::EverythingProgram();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the reference MCP server is missing";
  mcp::ScopedShellPATHProbe noLoginShell{[](const base::Context&) { return std::string(); }};
  WriteUserConfig("[[plugins]]\nname = \"everything\"\ncommand = \"" + program +
                  "\"\nargs = [\"stdio\"]\n\n[[plugins]]\nname = \"later\"\ncommand = \"x\"\n");
  mcp::Spec spec;
  spec.Name = "everything";
  spec.Command = program;
  spec.Args = {"stdio"};
  spec.Env = {{"npm_config_cache", tmp_ + "/npm-cache"}};
  spec.Dir = work_;
  spec.WorkspaceRoot = work_;
  spec.StartupTimeout = 120s;
  auto added = host_->Add(base::WithTimeout(base::Background(), 180s).first, spec);
  ASSERT_TRUE(added) << added.error().Message();

  std::vector<ServerView> views = app_->mcpServersView();
  EXPECT_THAT(names(views), ElementsAre("everything", "later"));
  const ServerView running = *row(views, "everything");
  EXPECT_EQ(running.status, "connected");
  EXPECT_EQ(running.runtimeState, "ready");
  EXPECT_EQ(running.availability, "connected");
  EXPECT_EQ(running.action, "none");
  EXPECT_EQ(running.source, "user");
  EXPECT_EQ(running.transport, "stdio");
  ASSERT_TRUE(running.toolList);
  ASSERT_FALSE(running.toolList->empty());
  EXPECT_EQ(running.toolCount, static_cast<int64_t>(running.toolList->size()));
  EXPECT_TRUE(running.hasTools);
  EXPECT_TRUE(mcpConnected(t_.ctrl.get(), "everything"));
  EXPECT_FALSE(mcpConnected(t_.ctrl.get(), "Everything"));
  auto found = findMCPServerView(t_.ctrl.get(), "everything");
  ASSERT_TRUE(found.second);
  EXPECT_EQ(found.first.toolList, running.toolList);

  // A failure under the connected name: listed twice.
  recordMCPFailure(t_.ctrl.get(), base::NewError("restart failed"), entry("everything"));
  views = app_->mcpServersView();
  EXPECT_THAT(names(views), ElementsAre("everything", "everything", "later"));
  EXPECT_NE(row(views, "everything", "connected"), nullptr);
  EXPECT_NE(row(views, "everything", "failed"), nullptr);
  host_->ClearFailure("everything");

  // Switched off in this tab (as the switch stores it): its last tools stay on show.
  {
    std::unique_lock lock(app_->mu);
    t_.tab->disabledMCP["everything"] = running;
  }
  views = app_->mcpServersView();
  const ServerView* off = row(views, "everything");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->status, "disabled");
  EXPECT_EQ(off->runtimeState, "idle");
  EXPECT_EQ(off->startIntent, "off");
  EXPECT_EQ(off->toolList, running.toolList);
  EXPECT_TRUE(off->error.empty());
  EXPECT_EQ(disabledOfTab().count("everything"), 1u);
  // Twice in a row: the stored view does not drift.
  EXPECT_EQ(app_->mcpServersView(), views);
}

TEST_F(MCPViewTest, TheTabsOrderAndItsSwitchedOffServers) {
  WriteUserConfig(
      "[[plugins]]\nname = \"a\"\ncommand = \"a-server\"\n\n"
      "[[plugins]]\nname = \"b\"\ncommand = \"b-server\"\n\n"
      "[[plugins]]\nname = \"c\"\ncommand = \"c-server\"\n");
  mcp::Spec failing;
  failing.Name = "a";
  host_->RecordFailure(base::NewError("boom"), failing);
  {
    std::unique_lock lock(app_->mu);
    t_.tab->mcpOrder = {"", "b", "b", "a"};
    t_.tab->disabledMCP["c"] = ServerView{.name = "c", .status = "connected", .action = "retry"};
    t_.tab->disabledMCP["a"] = ServerView{.name = "a", .status = "disabled"};
    t_.tab->disabledMCP["gone"] = ServerView{.name = "gone", .status = "disabled"};
  }
  const std::vector<ServerView> views = app_->mcpServersView();
  EXPECT_THAT(names(views), ElementsAre("b", "a", "c"));
  EXPECT_THAT(orderOfTab(), ElementsAre("b", "a", "c"));
  // Switched off in the tab and configured: shown as off, keeping the action it had.
  const ServerView* c = row(views, "c");
  EXPECT_EQ(c->status, "disabled");
  EXPECT_EQ(c->action, "retry");
  EXPECT_EQ(c->command, "c-server");
  // A failure of a server switched off in the tab is shown as a failure, and the tab's switch
  // stays; a server neither running nor configured any more leaves the tab.
  EXPECT_EQ(row(views, "a")->status, "failed");
  std::vector<std::string> stillOff;
  for (const auto& [name, v] : disabledOfTab()) stillOff.push_back(name);
  EXPECT_THAT(stillOff, ElementsAre("a", "c"));
  // Names without a position keep their order after the others.
  EXPECT_THAT(names(orderServerViews(views, {"c", "x"})), ElementsAre("c", "b", "a"));
}

// Lists built on several threads while the tab's switch changes and the host records failures:
// the tab's fields are read and written under mu only, the host through its own locks.
TEST_F(MCPViewTest, ListsBuiltWhileTheTabAndTheHostChange) {
  WriteUserConfig("[[plugins]]\nname = \"a\"\ncommand = \"a-server\"\n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) EXPECT_FALSE(app_->mcpServersView().empty());
    });
  }
  threads.emplace_back([&] {
    mcp::Spec spec;
    spec.Name = "b";
    for (int n = 0; n < 20; ++n) {
      {
        std::unique_lock lock(app_->mu);
        if (n % 2 == 0) {
          t_.tab->disabledMCP["a"] = ServerView{.name = "a", .status = "disabled"};
        } else {
          t_.tab->disabledMCP.erase("a");
        }
      }
      host_->RecordFailure(base::NewError("boom"), spec);
    }
  });
  for (std::thread& t : threads) t.join();
  const std::vector<ServerView> views = app_->mcpServersView();
  // Which name came first depends on the threads; the list follows the tab's order.
  EXPECT_THAT(names(views), ::testing::UnorderedElementsAre("a", "b"));
  EXPECT_EQ(orderOfTab(), names(views));
}

TEST(MCPViewFinalize, DerivedFields) {
  ServerView v{.name = "s", .status = "connected", .enabled = true};
  v.toolList = std::vector<ToolView>{{.name = "t1"}, {.name = "t2"}};
  const ServerView done = finalizeServerView(v);
  EXPECT_EQ(done.tools, 2);
  EXPECT_EQ(done.toolCount, 2);
  EXPECT_EQ(done.runtimeState, "ready");
  EXPECT_EQ(done.availability, "connected");
  EXPECT_TRUE(done.installed);
  EXPECT_TRUE(done.autoStart);
  EXPECT_EQ(done.startIntent, "automatic");
  EXPECT_TRUE(done.source.empty());  // not configured, not managed
  ASSERT_TRUE(done.args && done.envKeys && done.headerKeys);

  ServerView counted{.name = "s", .tools = 5};
  counted.toolList = std::vector<ToolView>{{.name = "t1"}};
  EXPECT_EQ(finalizeServerView(counted).toolCount, 5);

  struct row {
    std::string status, runtimeState, authStatus;
    bool enabled, approval;
    std::string availability, action;
  };
  const row rows[] = {
      {"failed", "", "", false, true, "disabled", "authorize"},
      {"failed", "", "possible", true, true, "project_auth_changed", "authorize"},
      {"failed", "", "possible", true, false, "auth_required", "retry"},
      {"failed", "", "required", true, false, "auth_required", "authenticate"},
      {"failed", "", "none", true, false, "start_failed", "retry"},
      {"initializing", "", "", true, false, "starting", "none"},
      {"deferred", "", "", true, false, "available_on_demand", "none"},
      {"", "", "", true, false, "available_on_demand", "none"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.status + "/" + r.authStatus);
    ServerView in{
        .name = "s", .status = r.status, .runtimeState = r.runtimeState, .enabled = r.enabled};
    in.requiresLaunchApproval = r.approval;
    in.authStatus = r.authStatus;
    const ServerView out = finalizeServerView(in);
    EXPECT_EQ(out.availability, r.availability);
    EXPECT_EQ(out.action, r.action);
    EXPECT_EQ(out.installed, !r.status.empty());
  }
  ServerView managed{.name = "s", .managedByPlugin = "pkg"};
  EXPECT_EQ(finalizeServerView(managed).source, "plugin");
  ServerView builtin{.name = "s", .builtIn = true};
  EXPECT_EQ(finalizeServerView(builtin).source, "builtin");
}

TEST(MCPViewNames, TransportAndTier) {
  const std::pair<const char*, const char*> transports[] = {
      {"  Streamable-HTTP ", "http"},
      {"HTTP", "http"},
      {" sse", "sse"},
      {"SSE", "sse"},
      {"", "stdio"},
      {"  ", "stdio"},
      {"Stdio", "stdio"},
      {" WebSocket ", "websocket"},
  };
  for (const auto& [in, want] : transports) EXPECT_EQ(normalizeMCPTransport(in), want) << in;
  const std::pair<const char*, const char*> tiers[] = {
      {"eager", "eager"},           {" EAGER ", "eager"},   {"Eager", "eager"},
      {"background", "background"}, {"lazy", "background"}, {"", "background"},
  };
  for (const auto& [in, want] : tiers) EXPECT_EQ(normalizeMCPTier(in), want) << in;
}

TEST_F(MCPViewTest, TheEffectiveEntryAndAConfigurationThatCannotBeLoaded) {
  WriteUserConfig("[[plugins]]\nname = \"Git\"\ncommand = \"git-server\"\n");
  auto found = desktopEffectiveMCPServer(work_, "Git");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->second);
  EXPECT_EQ(found->first.command, "git-server");
  EXPECT_EQ(found->first.source, "user_config");
  auto other = desktopEffectiveMCPServer(work_, "git");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->second);
  EXPECT_TRUE(other->first.name.empty());

  // A project file leading out of the project: the load fails; the list still shows what the
  // host holds, without configuration details.
  mcp::Spec failing;
  failing.Name = "Git";
  host_->RecordFailure(base::NewError("boom"), failing);
  Write(tmp_ + "/outside/kestovan.toml", "[agent]\ntemperature = 0.9\n");
  std::filesystem::create_symlink(tmp_ + "/outside/kestovan.toml", ProjectFile());
  EXPECT_FALSE(desktopEffectiveMCPServer(work_, "Git"));
  const std::vector<ServerView> views = app_->mcpServersView();
  ASSERT_THAT(names(views), ElementsAre("Git"));
  EXPECT_EQ(views[0].status, "failed");
  EXPECT_FALSE(views[0].configured);
  EXPECT_TRUE(views[0].command.empty());
  EXPECT_EQ(views[0].availability, "disabled");  // no entry says it is on
  EXPECT_EQ(views[0].action, "retry");
}

}  // namespace
}  // namespace kestovan::desktop
