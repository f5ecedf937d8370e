// The controller's MCP manager against the reference server @modelcontextprotocol/server-everything
// (pinned in third_party/npm, installed by scripts/setup) run by node, over a real host and the
// executor's tool registry; through the controller's MCPServers operations where those are the
// way in.
#include "control/mcpmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "control/mcp_testing.h"
#include "mcp/lookup.h"
#include "mcp/tools.h"

namespace kestovan::control {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A tool of the test's own, registered beside the servers' tools.
class mcpmgrPlainTool final : public tool::Tool {
 public:
  explicit mcpmgrPlainTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "plain"; }
  base::Result<std::string> Execute(const base::Context&, std::string_view) override {
    return std::string("plain");
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
};

class MCPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mcp::lookPathInEnv("node", {"PATH=" + base::env::Get("PATH")})) {
      GTEST_SKIP() << "node is not on PATH";
    }
    if (!mcp::isExecutableFile(mcp_testing::EverythingProgram())) {
      GTEST_FAIL() << "mcp-server-everything is missing: run scripts/setup";
    }
  }
  ~MCPManagerTest() override {
    if (ctl_) ctl_->Close();
  }

  static config::PluginEntry Everything(const std::string& name) {
    return mcp_testing::Everything(name);
  }

  // A controller over the driver's executor whose manager the test holds too: the one New would
  // install (no host until the first connection).
  std::shared_ptr<Controller> Build() {
    Parts p = drv_.Base();
    mgr_ = newControllerMCPManager(nullptr, p.Executor, base::Background());
    p.MCP = mgr_;
    ctl_ = New(std::move(p));
    return ctl_;
  }

  std::vector<std::string> ToolsOf(const std::string& server) const {
    return mcp_testing::ToolsOf(*drv_.tools, server);
  }
  std::string Echo(const std::string& tool_name, const std::string& text) const {
    auto t = drv_.tools->Get(tool_name);
    if (!t) return "<no tool " + tool_name + ">";
    auto out = t->Execute(base::Background(), R"({"message":")" + text + R"("})");
    return out ? *out : "<error: " + out.error().Message() + ">";
  }

  ControllerDriver drv_;
  mcp_testing::Environment env_{drv_.dir.path()};
  std::shared_ptr<mcpManager> mgr_;
  std::shared_ptr<Controller> ctl_;
};

TEST_F(MCPManagerTest, NewInstallsTheRealManagerWithAnExecutorOrAHost) {
  // With an executor and no host: the first connection makes the host.
  auto c = drv_.Build();
  auto n = c->ConnectMCPServer(Everything("every"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
  EXPECT_EQ(static_cast<int>(ToolsOf("every").size()), *n);
  EXPECT_TRUE(c->DisconnectMCPServer("every"));
  EXPECT_THAT(ToolsOf("every"), IsEmpty());
  EXPECT_FALSE(c->DisconnectMCPServer("every"));
  c->Close();

  // With a host and no executor: servers connect on that host; without a registry the count is
  // still that of the server's tools.
  auto host = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  Parts bare;
  bare.WorkspaceRoot = drv_.Workspace();
  bare.MCPHost = host;
  auto on_host = New(std::move(bare));
  auto m = on_host->ConnectMCPServer(Everything("shared"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_GT(*m, 0);
  EXPECT_THAT(host->ServerNames(), ElementsAre("shared"));
  auto listed = host->ToolsFor(base::Background(), "shared");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(static_cast<int>(listed->size()), *m);
  EXPECT_TRUE(on_host->DisconnectMCPServer("shared"));
  EXPECT_FALSE(host->HasClient("shared"));
  on_host->Close();
  host->Close();

  // With neither: the neutral manager.
  auto none = New(Parts{});
  auto refused = none->ConnectMCPServer(Everything("every"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoMCPHost));
  none->Close();
}

TEST_F(MCPManagerTest, ConnectReconnectHideShowAndDisconnect) {
  auto c = Build();
  EXPECT_EQ(mgr_->hostRef(), nullptr);
  EXPECT_THAT(mgr_->serverNames(), IsEmpty());
  EXPECT_EQ(mgr_->registry(), drv_.tools);
  drv_.tools->Add(std::make_shared<mcpmgrPlainTool>("plain"));

  auto n = c->ConnectMCPServer(Everything("every"));
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_NE(mgr_->hostRef(), nullptr);
  EXPECT_THAT(mgr_->serverNames(), ElementsAre("every"));
  EXPECT_EQ(static_cast<int>(ToolsOf("every").size()), *n);
  EXPECT_EQ(Echo("mcp__every__echo", "hi"), "Echo: hi");
  auto client = mgr_->hostRef()->client("every");

  // A connect of the running server re-registers its current tools: a stale tool under its
  // prefix goes, the server is not started again.
  mgr_->registerTool(std::make_shared<mcpmgrPlainTool>("mcp__every__stale"));
  ASSERT_NE(drv_.tools->Get("mcp__every__stale"), nullptr);
  auto again = c->ConnectMCPServer(Everything("every"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *n);
  EXPECT_EQ(drv_.tools->Get("mcp__every__stale"), nullptr);
  EXPECT_EQ(static_cast<int>(ToolsOf("every").size()), *n);
  EXPECT_EQ(mgr_->hostRef()->client("every"), client);

  // Hidden: the tools leave the list, later additions under the prefix are kept out, the server
  // stays connected; a connect shows them again.
  EXPECT_TRUE(c->UnregisterMCPServerTools("every"));
  EXPECT_THAT(ToolsOf("every"), IsEmpty());
  mgr_->registerTool(std::make_shared<mcpmgrPlainTool>("mcp__every__late"));
  EXPECT_THAT(ToolsOf("every"), IsEmpty());
  EXPECT_THAT(mgr_->serverNames(), ElementsAre("every"));
  auto shown = c->ConnectMCPServer(Everything("every"));
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(static_cast<int>(ToolsOf("every").size()), *n);
  EXPECT_EQ(Echo("mcp__every__echo", "back"), "Echo: back");

  // An unknown name disconnects nothing and leaves the registry as it was.
  const std::vector<std::string> before = drv_.tools->Names();
  EXPECT_FALSE(mgr_->disconnect("nobody"));
  EXPECT_FALSE(c->DisconnectMCPServer("nobody"));
  EXPECT_EQ(drv_.tools->Names(), before);

  EXPECT_TRUE(c->DisconnectMCPServer("every"));
  EXPECT_THAT(ToolsOf("every"), IsEmpty());
  EXPECT_THAT(mgr_->serverNames(), IsEmpty());
  EXPECT_NE(drv_.tools->Get("plain"), nullptr);
  EXPECT_FALSE(mgr_->disconnect("every"));

  // Connecting again starts a new server process under the same prefix.
  auto fresh = c->ConnectMCPServer(Everything("every"));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(*fresh, *n);
  EXPECT_NE(mgr_->hostRef()->client("every"), client);
  EXPECT_EQ(Echo("mcp__every__echo", "again"), "Echo: again");
}

TEST_F(MCPManagerTest, FailedStartsRegisterNothing) {
  auto c = Build();
  drv_.tools->Add(std::make_shared<mcpmgrPlainTool>("mcp__broken__old"));
  config::PluginEntry broken = Everything("broken");
  broken.command = drv_.dir.path() + "/no-such-server";

  // An explicit connect answers its caller with the host's error and changes no tool.
  auto n = c->ConnectMCPServer(broken);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(), HasSubstr("no-such-server"));
  EXPECT_THAT(ToolsOf("broken"), ElementsAre("mcp__broken__old"));
  EXPECT_THAT(mgr_->serverNames(), IsEmpty());

  // Removing the tools of a server that never connected.
  EXPECT_EQ(mgr_->removeToolPrefix("broken"), 1);
  EXPECT_THAT(ToolsOf("broken"), IsEmpty());

  // A lazy start that fails is recorded on the host.
  auto lazy = c->RegisterMCPServerOnDemand(broken);
  ASSERT_TRUE(lazy) << lazy.error().Message();
  auto placeholder = drv_.tools->Get("mcp__broken__connect");
  ASSERT_NE(placeholder, nullptr);
  // The first call starts the server; the next one waits for the outcome.
  EXPECT_FALSE(placeholder->Execute(base::Background(), "{}"));
  auto call = placeholder->Execute(base::Background(), "{}");
  ASSERT_FALSE(call);
  EXPECT_THAT(call.error().Message(), HasSubstr(R"(MCP server "broken" failed to start)"));
  auto failures = mgr_->failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "broken");
  EXPECT_THAT(failures[0].Error, HasSubstr("no-such-server"));
  EXPECT_THAT(mgr_->serverNames(), IsEmpty());
}

TEST_F(MCPManagerTest, LazyPlaceholderStartsTheServerOnFirstCall) {
  auto c = Build();
  // No schema cache in this environment: one connect placeholder, and nothing starts.
  auto n = c->RegisterMCPServerOnDemand(Everything("lazy"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_THAT(ToolsOf("lazy"), ElementsAre("mcp__lazy__connect"));
  auto placeholder = drv_.tools->Get("mcp__lazy__connect");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_THAT(placeholder->Description(), HasSubstr(R"(Connect MCP server "lazy".)"));
  ASSERT_NE(mgr_->hostRef(), nullptr);
  EXPECT_FALSE(mgr_->hostRef()->HasClient("lazy"));

  // Each call waits a bounded time for the start; a slow start under the sanitizers needs more
  // than one.
  base::Result<std::string> call = base::Fail(base::NewError("not called"));
  for (int i = 0; i < 30 && !call; i++) call = placeholder->Execute(base::Background(), "{}");
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_TRUE(mgr_->hostRef()->HasClient("lazy"));
  // The live tools took the placeholder's place.
  EXPECT_EQ(drv_.tools->Get("mcp__lazy__connect"), nullptr);
  EXPECT_EQ(Echo("mcp__lazy__echo", "woke"), "Echo: woke");

  // On demand again, now that it runs: its real tools.
  const size_t live = ToolsOf("lazy").size();
  auto real = c->RegisterMCPServerOnDemand(Everything("lazy"));
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_EQ(static_cast<size_t>(*real), live);
  EXPECT_THAT(ToolsOf("lazy"), Not(Contains("mcp__lazy__connect")));
}

TEST_F(MCPManagerTest, PromptsAndResourcesOfConnectedServers) {
  auto c = Build();
  // Without a host: nothing listed, reads refused.
  EXPECT_THAT(mgr_->prompts(), IsEmpty());
  EXPECT_THAT(mgr_->failures(), IsEmpty());
  auto unread = mgr_->readResource(base::Background(), "every", "demo://resource/dynamic/text/1");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(base::Is(unread.error(), ErrNoMCPServersConnected));

  auto n = c->ConnectMCPServer(Everything("every"));
  ASSERT_TRUE(n) << n.error().Message();
  // The host fetches prompts in the background after a connect; fetch them now.
  auto host = mgr_->hostRef();
  host->fetchPrompts(base::Background(), host->client("every"), nullptr);
  const std::vector<mcp::Prompt> prompts = mgr_->prompts();
  const mcp::Prompt* simple = nullptr;
  for (const mcp::Prompt& p : prompts) {
    EXPECT_EQ(p.Server, "every");
    if (p.Raw == "simple-prompt") simple = &p;
  }
  ASSERT_NE(simple, nullptr);
  auto text = simple->Get(base::Background(), {});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "This is a simple prompt without arguments.");

  // A resource reference in the user's text reads through the manager.
  refsResolution refs =
      c->ResolveRefs(base::Background(), "see @every:demo://resource/dynamic/text/1");
  EXPECT_THAT(refs.warnings, IsEmpty());
  EXPECT_THAT(refs.block, HasSubstr("Resource 1: This is a plaintext resource"));
  auto read = mgr_->readResource(base::Background(), "other", "demo://resource/dynamic/text/1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), R"(no MCP server named "other")");

  // Gone with the server.
  EXPECT_TRUE(c->DisconnectMCPServer("every"));
  EXPECT_THAT(mgr_->prompts(), IsEmpty());
}

TEST_F(MCPManagerTest, ConcurrentConnectsOfOneServerShareOneStart) {
  auto c = Build();
  base::Result<int> a = 0, b = 0;
  {
    std::jthread ta([&] { a = c->ConnectMCPServer(Everything("every")); });
    std::jthread tb([&] { b = c->ConnectMCPServer(Everything("every")); });
  }
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_THAT(mgr_->serverNames(), ElementsAre("every"));
  EXPECT_EQ(static_cast<int>(ToolsOf("every").size()), *a);
}

}  // namespace
}  // namespace kestovan::control
