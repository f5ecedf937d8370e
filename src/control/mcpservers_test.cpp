// MCP server management through the controller, against the reference server
// @modelcontextprotocol/server-everything (pinned in third_party/npm, installed by scripts/setup)
// run by node: the user configuration, a project ".mcp.json" and "kestovan.toml" in a temporary
// workspace, a real MCP host, the agent's tool registry and a capability runtime.
#include "control/mcpservers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "agent/capruntime.h"
#include "base/env.h"
#include "config/load/load.h"
#include "config/load_testenv.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "control/mcp_testing.h"
#include "mcp/host.h"
#include "mcp/lookup.h"
#include "mcp/shell_path.h"
#include "mcp/tools.h"
#include "mcplaunch/mcplaunch.h"

namespace kestovan::control {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The user at the front end: on its own task, waits for the next approval prompt on the sink
// and answers it through Approve. Joined when it goes out of scope.
class mcpsrvAnswerer {
 public:
  // The prompt count is taken here, on the test's own thread and before the task starts, so the
  // task waits for the first prompt after those already on the sink: with 2 earlier prompts it
  // waits for the third and answers index 2. Create the object before the call that prompts,
  // because that call blocks the test's thread until someone answers. The driver is captured by
  // reference and must outlive the object.
  mcpsrvAnswerer(const ControllerDriver& drv, std::shared_ptr<Controller> c, bool allow)
      : seen_(drv.sink->Count(event::Kind::ApprovalRequest)),
        task_([&drv, c = std::move(c), allow, n = seen_ + 1] {
          // If the wait ends without a prompt there is nothing to answer, and index n - 1 below
          // would lie past the end of the list.
          if (!drv.sink->WaitFor(event::Kind::ApprovalRequest, n)) return;
          c->Approve(drv.sink->Of(event::Kind::ApprovalRequest)[n - 1].Approval.ID, allow, false,
                     false);
        }) {}

 private:
  // Declared before task_ because members are initialised in declaration order and the task's
  // capture reads this value.
  size_t seen_;
  // The jthread's destructor joins, so once the enclosing block ends the answer has been given and
  // the test can read the sink without racing the task.
  std::jthread task_;
};

// A file that cannot be opened reads as an empty string, so a comparison with "" holds for a
// missing file as well as an empty one.
std::string mcpsrvRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The host, the tool registry and the capability runtime belong to the fixture, not to a
// controller. A test can therefore close one controller, build another over the same live state
// and see what carries over.
class MCPServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing server gives this
    // one message instead of a string of connection errors.
    if (!mcp::isExecutableFile(Server())) {
      GTEST_FAIL() << "mcp-server-everything is missing: run scripts/setup";
    }
  }
  // The controller is closed before the host it works on, and ctl_ is null when the test built
  // none. Only the last controller built is closed here, so a test that builds a second one closes
  // the first itself.
  ~MCPServersTest() override {
    if (ctl_) ctl_->Close();
    host_->Close();
  }

  static std::string Server() { return mcp_testing::EverythingProgram(); }
  std::string UserFile() const { return home_ + "/config.toml"; }
  std::string MCPJSON() const { return drv_.Workspace() + "/.mcp.json"; }
  std::string ProjectTOML() const { return drv_.Workspace() + "/kestovan.toml"; }

  static config::PluginEntry Everything(const std::string& name) {
    return mcp_testing::Everything(name);
  }
  // Each block opens its own table and ends with a line break, so the results for several names
  // can be written one after another into one file.
  std::string TOMLServer(const std::string& name) const {
    return "[[plugins]]\nname = \"" + name + "\"\ncommand = \"" + Server() +
           "\"\nargs = [\"stdio\"]\nstartup_timeout_seconds = 120\n";
  }
  // Opening the stream truncates the file, so afterwards it declares this one server only. The
  // temporary stream is closed at the end of the statement, which puts the text on disk before a
  // controller reads it.
  void WriteMCPJSON(const std::string& name) const {
    std::ofstream(MCPJSON()) << R"({"mcpServers":{")" << name << R"(":{"command":")" << Server()
                             << R"(","args":["stdio"]}}})";
  }

  // Replaces ctl_ without closing the controller it held before.
  std::shared_ptr<Controller> Build(bool with_manager = true) {
    Parts p = drv_.Base();
    // The manager New makes over the runtime's host and the executor's registry, or none.
    if (with_manager) {
      p.MCPHost = host_;
    } else {
      p.MCP = std::make_shared<noMCPManager>();
    }
    // This is the runtime the tests query through RuntimeEnabled, so what the controller switches
    // on or off becomes visible there.
    p.CapabilityRuntime = runtime_;
    ctl_ = New(std::move(p));
    return ctl_;
  }
  std::vector<std::string> ToolsOf(const std::string& server) const {
    return mcp_testing::ToolsOf(*drv_.tools, server);
  }
  // Whether the user file declares the server (a name line of it, however aligned).
  bool UserFileNames(const std::string& server) const {
    // The opening quote stops a match on the tail of a longer name, and the line break after the
    // closing quote rules out the same string inside an argument list, where a comma or bracket
    // follows.
    return mcpsrvRead(UserFile()).find("\"" + server + "\"\n") != std::string::npos;
  }
  // Three outcomes matter to the tests: no value when the runtime has no row for the server, false
  // when it is known but switched off, and true when it can be used.
  std::optional<bool> RuntimeEnabled(const std::string& server) const {
    auto row = runtime_.lookupServer(server);
    if (!row) return std::nullopt;
    return row->enabled;
  }

  // The order of these members matters: the environment is made from the driver's directory, home_
  // from the environment, and the runtime from the host and the driver's registry. Destruction
  // runs the other way, so the controller goes first.
  ControllerDriver drv_;
  mcp_testing::Environment env_{drv_.dir.path()};
  const std::string home_ = env_.home;
  std::shared_ptr<mcp::Host> host_ = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  agent::MCPCapabilityRuntime runtime_ =
      agent::NewMCPCapabilityRuntime(base::Background(), host_, {}, drv_.tools, nullptr);
  std::shared_ptr<Controller> ctl_;
};

TEST(MCPServerHelpers, ToolTimeoutsKeepTrimmedPositiveEntries) {
  using namespace std::chrono_literals;
  // Only " echo " passes both checks and comes back as "echo" with 5 seconds. The two blank names
  // fail despite positive values, and "zero" and "neg" fail on their values.
  EXPECT_EQ(
      controllerMCPToolTimeouts({{" echo ", 5}, {"", 3}, {"  ", 4}, {"zero", 0}, {"neg", -1}}),
      (std::map<std::string, base::Duration>{{"echo", 5s}}));
  // One entry fails on its value and the other on its name. With nothing left the result is no map
  // at all, not an empty one.
  EXPECT_EQ(controllerMCPToolTimeouts({{"zero", 0}, {" ", 9}}), std::nullopt);
  EXPECT_EQ(controllerMCPToolTimeouts({}), std::nullopt);
}

TEST(MCPServerHelpers, LaunchTargetIsTheExactCommandLineOrURL) {
  mcp::Spec stdio;
  stdio.Command = "/opt/my tools/srv";
  stdio.Args = {"--root", "a b", "", "plain", "say\"hi"};
  // The command and "a b" are quoted for their blanks, the empty argument so that it stays
  // visible, and the last one for its inner quote, which is also escaped. The other two arguments
  // stay bare.
  EXPECT_EQ(mcpLaunchTarget(stdio), R"("/opt/my tools/srv" --root "a b" "" plain "say\"hi")");
  mcp::Spec http;
  // The type is given with blanks and capitals to show that it is normalised before the URL is
  // chosen over the command, which is set below only to be ignored.
  http.Type = " HTTP ";
  http.URL = "https://mcp.example.test/v1?x=1";
  http.Command = "ignored";
  EXPECT_EQ(mcpLaunchTarget(http), "https://mcp.example.test/v1?x=1");
}

// Takes one server through its states in order: added, added again, disconnected, reconnected,
// hidden, removed. Each step starts from the state the previous one left, so steps cannot be moved
// on their own.
TEST_F(MCPServersTest, AddConnectDisconnectReconnectRemove) {
  auto c = Build();
  auto n = c->AddMCPServer(Everything("every"));
  ASSERT_TRUE(n) << n.error().Message();
  // The result is the number of registered tools. The exact number is up to the server, so later
  // steps compare with this first one.
  EXPECT_GT(*n, 0);
  EXPECT_NE(drv_.tools->Get("mcp__every__echo"), nullptr);
  EXPECT_EQ(static_cast<int>(ToolsOf("every").size()), *n);
  EXPECT_TRUE(UserFileNames("every"));
  EXPECT_EQ(RuntimeEnabled("every"), true);
  EXPECT_THAT(c->ConfiguredMCPNames(), ElementsAre("every"));
  EXPECT_THAT(c->DisconnectedMCPNames(), IsEmpty());

  // Adding again keeps the live connection: its tools are only listed and registered again.
  auto client = host_->client("every");
  auto again = c->AddMCPServer(Everything("every"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *n);
  EXPECT_EQ(host_->client("every"), client);

  // Disconnecting leaves the declaration in place, which is why the name now counts as
  // disconnected and the runtime keeps a row that is switched off.
  EXPECT_TRUE(c->DisconnectMCPServer("every"));
  EXPECT_THAT(ToolsOf("every"), IsEmpty());
  EXPECT_FALSE(host_->HasClient("every"));
  EXPECT_EQ(RuntimeEnabled("every"), false);
  EXPECT_THAT(c->DisconnectedMCPNames(), ElementsAre("every"));
  EXPECT_FALSE(c->DisconnectMCPServer("every"));  // nothing left to disconnect

  // Only the name is passed, so the settings come from the declaration that the add saved.
  auto back = c->ConnectConfiguredMCPServer("every");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, *n);
  EXPECT_EQ(RuntimeEnabled("every"), true);

  // Hiding keeps the server connected but takes its tools off the list until a connect.
  EXPECT_TRUE(c->UnregisterMCPServerTools("every"));
  EXPECT_THAT(ToolsOf("every"), IsEmpty());
  EXPECT_EQ(RuntimeEnabled("every"), false);
  EXPECT_TRUE(host_->HasClient("every"));

  // The server is still connected here although its tools are hidden, so this also shows that
  // removal ends a connection that has no registered tools.
  auto removed = c->RemoveMCPServer("every");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(host_->HasClient("every"));
  EXPECT_THAT(ToolsOf("every"), IsEmpty());
  EXPECT_FALSE(UserFileNames("every"));
  EXPECT_EQ(RuntimeEnabled("every"), std::nullopt);
  EXPECT_THAT(c->ConfiguredMCPNames(), IsEmpty());

  // A second removal is an error rather than a false result: false is for a declaration that was
  // removed while its server was not connected.
  auto none = c->RemoveMCPServer("every");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), R"(no removable MCP server named "every")");
  auto unknown = c->ConnectConfiguredMCPServer("every");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(no configured MCP server named "every")");
}

TEST_F(MCPServersTest, AddRefusedOrFailedChangesNoFile) {
  WriteMCPJSON("every");
  // The user file starts out present and empty, so the later comparisons with "" show that no
  // declaration was written to it.
  std::ofstream(UserFile()) << "";
  auto c = Build();
  auto n = c->AddMCPServer(Everything("every"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(),
            R"(MCP server "every" is already configured by project_mcp_json; edit or remove that )"
            "declaration before installing a global server with the same name");
  EXPECT_FALSE(host_->HasClient("every"));

  // A server that cannot start is not declared.
  config::PluginEntry broken = Everything("broken");
  // A path inside the test's own temporary directory that nothing creates, so the start is bound
  // to fail.
  broken.command = drv_.dir.path() + "/no-such-server";
  EXPECT_FALSE(c->AddMCPServer(broken));
  EXPECT_EQ(mcpsrvRead(UserFile()), "");
  // The fixture's destructor closes only the controller in ctl_, which the next Build replaces.
  c->Close();

  // Without an MCP host nothing connects and nothing is saved.
  auto bare = Build(false);
  auto none = bare->AddMCPServer(Everything("other"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no MCP host");
  EXPECT_EQ(mcpsrvRead(UserFile()), "");
}

// Runs through a refused launch, calls that may not ask, an allowed launch and a changed command
// line. The prompt count on the shared sink grows across all the controllers built here: 1 after
// the refusal, 2 after the grant, 3 after the change.
TEST_F(MCPServersTest, ProjectServerNeedsALaunchGrant) {
  WriteMCPJSON("proj");
  const std::string blocked =
      R"(project-provided MCP server "proj" is blocked before process or network startup until )"
      "the user authorizes it";

  // The first launch is put to the user as a fresh prompt showing the exact command line.
  auto c = Build();
  {
    mcpsrvAnswerer user(drv_, c, false);
    auto n = c->ConnectConfiguredMCPServer("proj");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), blocked);
  }
  // Reads the sink afresh on each call, so the later counts include the prompts raised since.
  auto prompts = [&] { return drv_.sink->Of(event::Kind::ApprovalRequest); };
  ASSERT_EQ(prompts().size(), 1u);
  const event::Approval first = prompts()[0].Approval;
  EXPECT_EQ(first.Tool, kMCPLaunchApprovalTool);
  EXPECT_EQ(first.Subject, Server() + " stdio");
  EXPECT_EQ(first.Reason, "start MCP server proj, declared by this workspace (project_mcp_json)");
  EXPECT_TRUE(first.Fresh);
  EXPECT_FALSE(c->PendingPrompt());

  // Lazy placeholders and the capability runtime never ask: calls report the blocked text.
  auto cfg = config::LoadForRootReadOnly(drv_.Workspace());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The entry points into cfg, so cfg has to stay alive while the entry is used.
  const config::PluginEntry* entry = effectiveMCPDeclaration(*cfg, "proj");
  ASSERT_NE(entry, nullptr);
  auto lazy = c->RegisterMCPServerOnDemand(*entry);
  ASSERT_TRUE(lazy) << lazy.error().Message();
  std::vector<std::string> placeholders = ToolsOf("proj");
  ASSERT_FALSE(placeholders.empty());
  // The first call starts the server in the background; the next one waits for the outcome.
  auto placeholder = drv_.tools->Get(placeholders[0]);
  auto first_call = placeholder->Execute(base::Background(), "{}");
  ASSERT_FALSE(first_call);
  auto call = placeholder->Execute(base::Background(), "{}");
  ASSERT_FALSE(call);
  EXPECT_THAT(call.error().Message(), HasSubstr(blocked));
  // Two calls were made, yet one failure is recorded, and it is marked as waiting for approval
  // rather than as an ordinary start error.
  auto failures = host_->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].RequiresLaunchApproval);
  EXPECT_FALSE(host_->HasClient("proj"));
  EXPECT_EQ(prompts().size(), 1u);
  auto row = runtime_.lookupServer("proj");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->spec.RequireLaunchApproval);
  EXPECT_FALSE(row->spec.Authorized);
  c->Close();

  // An explicit allow records the grant; later connects find it and ask nothing.
  c = Build();
  {
    // One prompt has been seen by now, so this answerer waits for the second and cannot mistake
    // the refused one for its own.
    mcpsrvAnswerer user(drv_, c, true);
    auto granted = c->ConnectConfiguredMCPServer("proj");
    ASSERT_TRUE(granted) << granted.error().Message();
    EXPECT_GT(*granted, 0);
  }
  EXPECT_EQ(prompts().size(), 2u);
  EXPECT_NE(drv_.tools->Get("mcp__proj__echo"), nullptr);
  // Reads the grant store from disk by the home directory and the workspace's fingerprint,
  // independently of the controller. A single grant also shows that the earlier refusal left none
  // behind.
  auto state = mcplaunch::Manager(mcplaunch::StatePath(home_),
                                  mcplaunch::WorkspaceFingerprint(drv_.Workspace()))
                   .Load();
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_EQ(state->LaunchGrants.size(), 1u);
  EXPECT_EQ(state->LaunchGrants[0].Server, "proj");
  EXPECT_EQ(state->LaunchGrants[0].ConfigSource, "project_mcp_json");

  EXPECT_TRUE(c->DisconnectMCPServer("proj"));
  // No answerer is running, so this connect can succeed only by finding the stored grant.
  auto reconnect = c->ConnectConfiguredMCPServer("proj");
  ASSERT_TRUE(reconnect) << reconnect.error().Message();
  EXPECT_EQ(prompts().size(), 2u);

  // The host is shared with the next controller, so the server running with the old arguments is
  // taken down before the declaration changes.
  c->DisconnectMCPServer("proj");
  c->Close();

  // A changed launch identity is asked about again, as changed.
  std::ofstream(MCPJSON()) << R"({"mcpServers":{"proj":{"command":")" << Server()
                           << R"(","args":["stdio","--changed"]}}})";
  c = Build();
  {
    mcpsrvAnswerer user(drv_, c, false);
    auto changed = c->ConnectConfiguredMCPServer("proj");
    ASSERT_FALSE(changed);
    // The stored grant no longer matches because of the extra argument, and the text says
    // "changed" instead of repeating the first-launch wording.
    EXPECT_EQ(changed.error().Message(),
              R"(project-provided MCP server "proj" changed; blocked before process or network )"
              "startup and requires explicit re-authorization");
  }
  ASSERT_EQ(prompts().size(), 3u);
  EXPECT_EQ(prompts()[2].Approval.Subject, Server() + " stdio --changed");
  EXPECT_EQ(prompts()[2].Approval.Reason,
            "MCP server proj, declared by this workspace (project_mcp_json), changed since it was "
            "allowed");
}

TEST_F(MCPServersTest, EffectiveDeclarationOfADuplicatedName) {
  std::ofstream(UserFile()) << TOMLServer("dup") << TOMLServer("both");
  // kestovan.toml keeps its own declaration over the .mcp.json one.
  std::ofstream(ProjectTOML()) << TOMLServer("both");
  // The "both" entry has a different transport and a loopback address, so it would be told apart
  // at once if it won over the kestovan.toml one.
  std::ofstream(MCPJSON())
      << R"({"mcpServers":{"dup":{"command":")" << Server()
      << R"(","args":["stdio"]},"both":{"url":"http://127.0.0.1:9/mcp","type":"http"}}})";
  auto c = Build();
  // "dup" is declared in two files and "both" in three, yet each name is listed once.
  EXPECT_THAT(c->ConfiguredMCPNames(), ElementsAre("dup", "both"));

  // The two refusals name different sources, which shows which declaration was kept: the .mcp.json
  // one for "dup" and the kestovan.toml one for "both".
  auto add = c->AddMCPServer(Everything("dup"));
  ASSERT_FALSE(add);
  EXPECT_THAT(add.error().Message(), HasSubstr("already configured by project_mcp_json"));
  auto add_both = c->AddMCPServer(Everything("both"));
  ASSERT_FALSE(add_both);
  EXPECT_THAT(add_both.error().Message(), HasSubstr("already configured by project_config"));

  // Declared outside the block so that the result can be checked after the answerer has been
  // joined.
  base::Result<int> connect = 0;
  {
    mcpsrvAnswerer user(drv_, c, false);
    connect = c->ConnectConfiguredMCPServer("dup");
  }
  ASSERT_FALSE(connect);
  EXPECT_THAT(connect.error().Message(),
              HasSubstr(R"(project-provided MCP server "dup" is blocked)"));

  // Written to the user file, but the project declaration takes precedence.
  auto imported = c->ImportMCPEntries({Everything("dup")});
  ASSERT_TRUE(imported) << imported.error().Message();
  // Updated is 1 because the user file already had the name, and Skipped is 1 because the kept
  // declaration is the project's. Nothing was started, so Connected and Failed stay 0.
  EXPECT_EQ(*imported, (MCPImportCounts{.Imported = 1, .Updated = 1, .Skipped = 1}));
  EXPECT_FALSE(host_->HasClient("dup"));

  // Removing takes the project declaration away; the user's takes over, registered on demand.
  auto removed = c->RemoveMCPServer("dup");
  ASSERT_TRUE(removed) << removed.error().Message();
  // The removal succeeded, and false only says that no live connection was ended.
  EXPECT_FALSE(*removed);
  EXPECT_THAT(mcpsrvRead(MCPJSON()), ::testing::Not(HasSubstr("\"dup\"")));
  EXPECT_TRUE(UserFileNames("dup"));
  EXPECT_THAT(ToolsOf("dup"), ::testing::Not(IsEmpty()));
  auto row = runtime_.lookupServer("dup");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->enabled);
  // The row now describes the user's declaration, which counts as authorised without a launch
  // grant. The connect below therefore needs no answerer.
  EXPECT_EQ(row->spec.ConfigSource, "user_config");
  EXPECT_TRUE(row->spec.Authorized);
  EXPECT_FALSE(host_->HasClient("dup"));  // nothing starts before the first call

  auto now = c->ConnectConfiguredMCPServer("dup");
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_NE(drv_.tools->Get("mcp__dup__echo"), nullptr);
}

TEST_F(MCPServersTest, ImportConnectsNewGlobalServers) {
  auto c = Build();
  auto first = c->ImportMCPEntries({Everything("a"), Everything("b")});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (MCPImportCounts{.Imported = 2, .Added = 2, .Connected = 2}));
  EXPECT_NE(drv_.tools->Get("mcp__a__echo"), nullptr);
  EXPECT_NE(drv_.tools->Get("mcp__b__echo"), nullptr);
  EXPECT_THAT(c->ConfiguredMCPNames(), ElementsAre("a", "b"));

  // Already connected: skipped, and kept enabled in the capability runtime.
  runtime_.SetServerEnabled("a", false);
  config::PluginEntry broken = Everything("c");
  broken.command = drv_.dir.path() + "/no-such-server";
  auto second = c->ImportMCPEntries({Everything("a"), broken});
  ASSERT_TRUE(second) << second.error().Message();
  // "a" counts as updated and skipped, "c" as added and failed. Both ways of splitting the 2
  // imported entries add up: 1 added plus 1 updated, and 1 failed plus 1 skipped.
  EXPECT_EQ(*second,
            (MCPImportCounts{.Imported = 2, .Added = 1, .Updated = 1, .Failed = 1, .Skipped = 1}));
  EXPECT_EQ(RuntimeEnabled("a"), true);
  // Unlike a failed add, a failed import keeps its declaration, so "c" is configured but not
  // connected.
  EXPECT_THAT(c->DisconnectedMCPNames(), ElementsAre("c"));
}

// Both adds change the same user file. If their read and write steps overlapped, the later save
// would drop the other's declaration, so both names must be found afterwards.
TEST_F(MCPServersTest, ConcurrentAddsKeepEveryDeclaration) {
  auto c = Build();
  // Each thread writes only its own result, and both are read after the block has joined the
  // threads.
  base::Result<int> a = 0, b = 0;
  {
    std::jthread ta([&] { a = c->AddMCPServer(Everything("a")); });
    std::jthread tb([&] { b = c->AddMCPServer(Everything("b")); });
  }
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(UserFileNames("a"));
  EXPECT_TRUE(UserFileNames("b"));
  EXPECT_THAT(c->DisconnectedMCPNames(), IsEmpty());
  EXPECT_NE(drv_.tools->Get("mcp__a__echo"), nullptr);
  EXPECT_NE(drv_.tools->Get("mcp__b__echo"), nullptr);
}

TEST_F(MCPServersTest, DisconnectRemovesLazyToolsOfAServerNeverConnected) {
  std::ofstream(UserFile()) << TOMLServer("lazy");
  auto c = Build();
  auto cfg = config::LoadForRootReadOnly(drv_.Workspace());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto n = c->RegisterMCPServerOnDemand(*effectiveMCPDeclaration(*cfg, "lazy"));
  ASSERT_TRUE(n) << n.error().Message();
  // The server has never run, so a single connect placeholder stands in for its tools.
  EXPECT_THAT(ToolsOf("lazy"), ElementsAre("mcp__lazy__connect"));
  EXPECT_FALSE(host_->HasClient("lazy"));
  EXPECT_EQ(RuntimeEnabled("lazy"), true);

  // Taking away the placeholders is enough for true, even though there was no connection to end.
  EXPECT_TRUE(c->DisconnectMCPServer("lazy"));
  EXPECT_THAT(ToolsOf("lazy"), IsEmpty());
  EXPECT_EQ(RuntimeEnabled("lazy"), false);  // still declared, switched off
}

}  // namespace
}  // namespace kestovan::control
