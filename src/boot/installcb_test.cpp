// The install and MCP connection callbacks against the reference MCP server
// (@modelcontextprotocol/server-everything, run by node), a local install source in a temporary
// folder, and a real controller whose approval road serves the install approver.
#include "boot/installcb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "control/controller_testing.h"
#include "control/mcp_testing.h"
#include "mcp/authorization.h"
#include "mcp/client.h"
#include "mcp/lookup.h"
#include "mcp/tools.h"
#include "paths/locations.h"
#include "testsupport/text.h"
#include "tool/tool_testing.h"

namespace kestovan::boot {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Members are built in declaration order, so env_ can take its folder from drv_.dir, and they are
// destroyed in reverse, which leaves that folder in place until env_, life_ and host_ are gone. A
// test that needs approval prompts answered calls drv_.Build() itself; the others run with no
// controller at all.
class InstallCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a machine without the
    // server reports this one message instead of a string of connection errors.
    if (!mcp::isExecutableFile(Server())) {
      GTEST_FAIL() << "mcp-server-everything is missing: run scripts/setup";
    }
  }
  // The body runs before the members are destroyed, so the controller and then the host are closed
  // while the registry and the temporary folder still exist. The null check covers tests that
  // never built a controller.
  ~InstallCallbacksTest() override {
    if (drv_.ctl) drv_.ctl->Close();
    host_->Close();
  }

  static std::string Server() { return control::mcp_testing::EverythingProgram(); }
  // Lives as long as the process: a server's last output may come after its test ended.
  static std::ostream& ServerErr() {
    // The stream is allocated once and not deleted, because a plain static object would be
    // destroyed at exit while a server's output could still be arriving.
    static std::ostringstream* out = new std::ostringstream;
    return *out;
  }
  std::string Root() const { return drv_.Workspace(); }
  // SpecOf and Grants both reach the launch state through this home and root pair. That is what
  // makes a grant recorded during a connection visible to the count a test checks afterwards.
  std::shared_ptr<mcplaunch::Manager> Launches() const {
    return mcplaunch::ForWorkspace(paths::KestovanHomeDir(), Root());
  }
  // Reads the state anew on each call, so a test sees grants come and go. A state that fails to
  // load counts as 0, just like an empty one.
  size_t Grants() const {
    auto state = Launches()->Load();
    return state ? state->LaunchGrants.size() : 0;
  }

  // What runtime assembly's spec helper does for the servers these tests use: project-declared
  // servers need a launch grant of the workspace.
  mcp::Spec SpecOf(const config::PluginEntry& e) const {
    mcp::Spec s;
    s.Name = e.name;
    s.Type = e.type;
    s.Command = e.command;
    s.Args = e.args;
    s.URL = e.url;
    s.StartupTimeout = std::chrono::seconds(120);
    s.WorkspaceRoot = Root();
    s.ConfigSource = e.source;
    s.ProcessMode = std::string(mcp::kProcessModeHost);
    // One test of the source sets the trust fields together. A project-scoped entry gets
    // Authorized false, RequireLaunchApproval true and a launch manager to look the grant up in;
    // another entry is authorised outright and needs no manager.
    const bool project = config::ProjectScoped(e.source);
    s.Authorized = !project;
    s.RequireLaunchApproval = project;
    if (project) s.LaunchManager = Launches();
    return s;
  }

  installCallbackInputs Inputs(bool withApprover) {
    installCallbackInputs in;
    in.life = life_;
    in.host = host_;
    in.registry = drv_.tools;
    in.workspaceRoot = Root();
    // The lambda holds the fixture by plain pointer, so the callbacks must not outlive it. Each
    // fixture test keeps cb as a local variable, which goes before the fixture does.
    in.specFromEntry = [this](const config::PluginEntry& e) -> base::Result<mcp::Spec> {
      return SpecOf(e);
    };
    in.stderrStream = &ServerErr();
    // With withApprover false, in.approve stays empty, which is how these tests model a headless
    // session.
    if (withApprover) {
      // drv_.ctl is read when a prompt is raised, not when the inputs are made. A test may
      // therefore call Inputs first and drv_.Build() later, as the project server test does.
      in.approve = controllerInstallApprover([this] { return drv_.ctl; });
    }
    return in;
  }

  // The local install source: a ".mcp.json" declaring the reference server.
  std::string WriteSource(const std::string& command) {
    // For command "/x/server" the file holds
    // {"mcpServers":{"everything":{"command":"/x/server","args":["stdio"]}}}. The output stream is
    // a temporary that is flushed and closed at the end of its statement, so the file is complete
    // before its path is returned.
    const std::string dir = drv_.dir.path() + "/source";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/.mcp.json";
    std::ofstream(path) << nlohmann::json{{"mcpServers",
                                           {{"everything",
                                             {{"command", command}, {"args", {"stdio"}}}}}}}
                               .dump();
    return path;
  }

  // Folds both outcomes into JSON: a failed call becomes an object with only "error", a successful
  // one is the tool's own output parsed. Tests can then read "status" or "error" with a default
  // and print the whole reply when a check fails.
  nlohmann::json Call(tool::Tool& t, nlohmann::json args) {
    auto out = t.Execute(base::Background(), args.dump());
    if (!out) return {{"error", out.error().Message()}};
    return nlohmann::json::parse(*out);
  }
  std::vector<std::string> ToolsOf(const std::string& server) const {
    return control::mcp_testing::ToolsOf(*drv_.tools, server);
  }
  // Answers the next approval prompt from the front end's side and returns it.
  event::Approval Answer(size_t n, bool allow) {
    // n is the number of prompts since the test began, starting at 1, not an index. A test's
    // second prompt is Answer(2, ...) even when the first was declined, and it is found at all[1].
    EXPECT_TRUE(drv_.sink->WaitFor(event::Kind::ApprovalRequest, n)) << "no prompt " << n;
    auto all = drv_.sink->Of(event::Kind::ApprovalRequest);
    // EXPECT_TRUE does not stop the function, so this check keeps a missing prompt from becoming a
    // read past the end of the list.
    if (all.size() < n) return {};
    event::Approval a = all[n - 1].Approval;
    drv_.ctl->Approve(a.ID, allow, false, false);
    return a;
  }

  control::ControllerDriver drv_;
  control::mcp_testing::Environment env_{drv_.dir.path()};
  base::Context life_ = base::Background();
  std::shared_ptr<mcp::Host> host_ = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
};

TEST_F(InstallCallbacksTest, AnInstallIsShownToTheUserAndRunsOnlyAfterTheirYes) {
  drv_.Build();
  auto cb = NewInstallCallbacks(Inputs(true));
  auto tool = cb->newInstallSourceTool();
  const std::string source = WriteSource(Server());
  const nlohmann::json req = {{"source", source}, {"scope", "project"}};

  // The first call has no "apply", so it only plans and needs no answer from a person. Its plan id
  // is what the two applies below must echo.
  nlohmann::json plan = Call(*tool, req);
  ASSERT_EQ(plan.value("status", ""), "planned") << plan.dump();
  const std::string planID = plan.value("planId", "");
  nlohmann::json apply = req;
  apply["apply"] = true;
  apply["planId"] = planID;

  // Declined: nothing is written, connected or granted, and the model is told not to retry.
  auto declined = std::async(std::launch::async, [&] { return Call(*tool, apply); });
  // The apply waits inside the approver until someone answers, so it runs on another thread while
  // this one plays the front end. Called directly, it would block the thread that has to answer
  // it.
  event::Approval shown = Answer(1, false);
  // get() waits for the apply to finish, so the checks on the file, the registry and the grants
  // see its final effect and not a moment in between.
  nlohmann::json no = declined.get();
  EXPECT_EQ(shown.Tool, "install_source");
  EXPECT_TRUE(shown.Fresh);
  EXPECT_THAT(shown.Subject, HasSubstr("mcp install_mcp_server everything (project)"));
  EXPECT_THAT(shown.Subject, HasSubstr("command: " + Server()));
  EXPECT_THAT(shown.Subject, HasSubstr("arguments: stdio"));
  EXPECT_THAT(shown.Reason, HasSubstr("runs code"));
  EXPECT_EQ(no.value("status", ""), "denied") << no.dump();
  EXPECT_THAT(no.dump(), HasSubstr(std::string(kInstallDeclinedText)));
  EXPECT_FALSE(std::filesystem::exists(Root() + "/kestovan.toml"));
  EXPECT_THAT(ToolsOf("everything"), IsEmpty());
  EXPECT_TRUE(host_->ServerNames().empty());
  EXPECT_EQ(Grants(), 0u);

  // Approved: the server is granted for exactly this launch, connected under the runtime's
  // context, its tools registered and the entry written.
  auto approved = std::async(std::launch::async, [&] { return Call(*tool, apply); });
  // The same plan id is sent again: a decline does not use up the plan, and the user is asked
  // afresh for the second apply.
  Answer(2, true);
  nlohmann::json yes = approved.get();
  EXPECT_EQ(yes.value("status", ""), "done") << yes.dump();
  EXPECT_THAT(ToolsOf("everything"), Not(IsEmpty()));
  // The count reported to the model is compared with what the registry really holds, so a reply
  // built from the wrong list would show up here.
  EXPECT_EQ(yes["actions"][0].value("toolCount", 0),
            static_cast<int64_t>(ToolsOf("everything").size()));
  EXPECT_THAT(testsupport::FileText(Root() + "/kestovan.toml"), HasSubstr(Server()));
  // This has to be an ASSERT, because the next line reads LaunchGrants[0], which does not exist
  // when the list is empty.
  ASSERT_EQ(Grants(), 1u);
  EXPECT_EQ(Launches()->Load()->LaunchGrants[0].Server, "everything");

  // Uninstalling disconnects it and drops its tools.
  nlohmann::json gone =
      Call(*tool, {{"op", "uninstall"}, {"name", "everything"}, {"scope", "project"}});
  // The uninstall ran directly on this thread with no Answer beside it, so it must complete
  // without raising an approval prompt.
  EXPECT_TRUE(gone.value("ok", false)) << gone.dump();
  EXPECT_THAT(ToolsOf("everything"), IsEmpty());
  EXPECT_TRUE(host_->ServerNames().empty());
}

// Planning still works without an approver; only the apply is refused. The refusal comes back as a
// failed tool call, read from "error", unlike a user's decline, which is a normal reply with
// status "denied".
TEST_F(InstallCallbacksTest, AHeadlessSessionRefusesEveryApply) {
  auto cb = NewInstallCallbacks(Inputs(false));
  auto tool = cb->newInstallSourceTool();
  const nlohmann::json req = {{"source", WriteSource(Server())}, {"scope", "project"}};
  nlohmann::json plan = Call(*tool, req);
  ASSERT_EQ(plan.value("status", ""), "planned") << plan.dump();
  nlohmann::json apply = req;
  apply["apply"] = true;
  apply["planId"] = plan["planId"];
  EXPECT_THAT(Call(*tool, apply).value("error", ""), HasSubstr("cannot ask the user"));
  EXPECT_FALSE(std::filesystem::exists(Root() + "/kestovan.toml"));
  EXPECT_EQ(Grants(), 0u);
}

// Three stages share one set of callbacks and the server name "proj": no approval, an approved
// launch that cannot start, and an approved launch that works. The grant count is 0 at the end of
// each stage, so a later stage does not pass on a grant left by an earlier one.
TEST_F(InstallCallbacksTest, AProjectServerStartsOnlyUnderTheUsersApproval) {
  auto cb = NewInstallCallbacks(Inputs(true));
  config::PluginEntry entry = control::mcp_testing::Everything("proj");
  entry.source = std::string(config::MCPSourceProjectConfig);

  // The install tool asking to connect a server the user did not approve in an apply.
  auto connected = cb->connectInstalledServer(base::Background(), entry);
  ASSERT_FALSE(connected);
  // Checks the kind of error and not just that there is one, so a server that failed to start for
  // another reason would not pass as a refusal.
  EXPECT_TRUE(mcp::requiresLaunchApproval(connected.error())) << connected.error().Message();
  EXPECT_EQ(Grants(), 0u);
  EXPECT_THAT(ToolsOf("proj"), IsEmpty());

  // Approved, but its start fails: the grant is revoked and nothing stays registered.
  config::PluginEntry broken = entry;
  // Only the command differs from entry; the name stays "proj". The path does not exist, so the
  // launch gets past approval and then fails at start.
  broken.command = drv_.dir.path() + "/no-such-server";
  installsource::action a;
  a.Kind = "mcp";
  a.Action = "install";
  a.Name = broken.name;
  a.entry = broken;
  // The controller is needed only from here on, since connecting an unapproved server above is
  // refused without asking anybody.
  drv_.Build();
  // Calls the approval step on its own, without the tool, so that approving and connecting can be
  // checked separately and with an entry chosen by the test.
  auto answered =
      std::async(std::launch::async, [&] { return cb->approveActions(base::Background(), {a}); });
  Answer(1, true);
  // approveActions returns an Error, where false means success, so this asserts that the approval
  // went through. On the next line false has the opposite sense: it is a Result, and false means
  // the connection failed.
  ASSERT_FALSE(answered.get());
  EXPECT_FALSE(cb->connectInstalledServer(base::Background(), broken));
  EXPECT_EQ(Grants(), 0u);
  EXPECT_THAT(ToolsOf("proj"), IsEmpty());
  // The approval was used up by that attempt.
  EXPECT_TRUE(
      mcp::requiresLaunchApproval(cb->connectInstalledServer(base::Background(), entry).error()));

  // Approved and started: granted for that launch; undoing removes the server, its tools and
  // the grant.
  a.entry = entry;
  // The action now carries the working entry. An approval covers one exact entry, so it must be
  // the same one that is connected below.
  auto approved =
      std::async(std::launch::async, [&] { return cb->approveActions(base::Background(), {a}); });
  // This is prompt 2 because only approveActions raises prompts; the connection attempts in
  // between added none.
  Answer(2, true);
  ASSERT_FALSE(approved.get());
  auto live = cb->connectInstalledServer(base::Background(), entry);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(live->ToolCount, static_cast<int64_t>(ToolsOf("proj").size()));
  EXPECT_GT(live->ToolCount, 0);
  EXPECT_EQ(Grants(), 1u);
  // Guards the call on the next line, since calling an empty std::function would throw.
  ASSERT_TRUE(live->Disconnect);
  live->Disconnect();
  EXPECT_THAT(ToolsOf("proj"), IsEmpty());
  EXPECT_TRUE(host_->ServerNames().empty());
  EXPECT_EQ(Grants(), 0u);
}

TEST_F(InstallCallbacksTest, TheMCPSourceConnectsConfiguredServersByName) {
  // No approver is needed: this source connects only servers already in the configuration and asks
  // nobody. What each may do is settled by its source, user configuration for "everything" and a
  // project file for "proj".
  installCallbackInputs in = Inputs(false);
  config::PluginEntry user = control::mcp_testing::Everything("everything");
  user.source = std::string(config::MCPSourceUserConfig);
  in.configuredSpecs.emplace("everything", SpecOf(user));
  config::PluginEntry project = control::mcp_testing::Everything("proj");
  project.source = std::string(config::MCPSourceProjectMCPJSON);
  in.configuredSpecs.emplace("proj", SpecOf(project));
  // The inputs are moved in and kept const, so both servers have to be in configuredSpecs before
  // this point.
  auto cb = NewInstallCallbacks(std::move(in));

  EXPECT_EQ(cb->mcpServerEnabler(base::Background(), "nope").error().Message(),
            R"(no configured MCP server named "nope")");

  // A stale placeholder under the prefix gives way to the live tools.
  const std::string placeholder = mcp::ToolPrefix("everything") + "stale";
  // With the prefix mcp__everything__ this registers mcp__everything__stale, a name the live
  // server is not expected to provide. Its absence after the connection shows that the old entries
  // were cleared and not merely added to.
  drv_.tools->Add(std::make_shared<tool::testing::FakeTool>(placeholder));
  auto first = cb->mcpServerEnabler(base::Background(), "everything");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(*first, HasSubstr(R"(enabled MCP server "everything" tools: mcp__everything__)"));
  EXPECT_EQ(drv_.tools->Get(placeholder), nullptr);
  const std::vector<std::string> tools = ToolsOf("everything");
  EXPECT_THAT(tools, Not(IsEmpty()));

  // Again: already connected, the same tools and the same answer.
  auto second = cb->mcpServerEnabler(base::Background(), "everything");
  ASSERT_TRUE(second) << second.error().Message();
  // The full text is compared, so the second answer must list the same tool names in the same
  // order.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ToolsOf("everything"), tools);

  // A project-declared server without a grant of this workspace is refused with the launch
  // trust's blocked text; the enabler records no grant.
  auto refused = cb->mcpServerEnabler(base::Background(), "proj");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr(R"(project-provided MCP server "proj" is blocked)"));
  EXPECT_EQ(Grants(), 0u);
  EXPECT_THAT(ToolsOf("proj"), IsEmpty());

  // The return value tells whether a server was there to disconnect: true here, false for the
  // repeated call below.
  EXPECT_TRUE(cb->disconnectInstalledServer("everything"));
  EXPECT_THAT(ToolsOf("everything"), IsEmpty());
  EXPECT_FALSE(cb->disconnectInstalledServer("everything"));
}

// No controller is built, because enabling the tool asks the user nothing; the approver would be
// used only by an apply.
TEST_F(InstallCallbacksTest, TheInstallSourceIsEnabledOnce) {
  auto cb = NewInstallCallbacks(Inputs(true));
  EXPECT_EQ(*cb->installSourceEnabler(base::Background()), "enabled install_source.");
  // The cast gives null both when nothing is registered under the name and when it is another kind
  // of tool, so the assertion after it covers both before policy() is read.
  auto t = std::dynamic_pointer_cast<installsource::InstallSourceTool>(
      drv_.tools->Get("install_source"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->policy(), installsource::ApprovalPolicy::kApprovalRequired);
  EXPECT_EQ(*cb->installSourceEnabler(base::Background()), "install_source is already enabled.");
  // Compares the object itself: a repeated enable must leave the registered tool in place, not
  // swap in a new one.
  EXPECT_EQ(drv_.tools->Get("install_source"), t);
}

TEST(InstallCallbacks, HeadlessSessionsHaveNoApprover) {
  const auto none = [] { return std::shared_ptr<control::Controller>(); };
  // "auto" and " ask " still have text after trimming, so both mean headless and yield an empty
  // approver. The two spaces further down trim to nothing and yield an interactive one.
  EXPECT_FALSE(sessionInstallApprover("auto", none));
  EXPECT_FALSE(sessionInstallApprover(" ask ", none));
  installApprover interactive = sessionInstallApprover("  ", none);
  ASSERT_TRUE(interactive);
  // Asked with no controller to bring the request to: an error, not a yes.
  auto answer = interactive(base::Background(), installApprovalRequest{});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().Message(), HasSubstr("no controller"));
}

TEST(InstallCallbacks, ConfigureSpecCompletesLaunchSettings) {
  installCallbackInputs in;
  // Comparing LaunchManager by pointer below works only if ForWorkspace hands out one shared
  // manager for the same home and workspace pair.
  in.launchManager = mcplaunch::ForWorkspace("/tmp/installcb-home", "/tmp/installcb-ws");
  in.defaultStartupTimeout = std::chrono::seconds(30);
  in.isolate = [](mcp::Spec s) {
    s.StateDir = "/state/" + s.Name;
    return s;
  };
  // Host, registry, specFromEntry and approver are left unset: completing a settings record uses
  // none of them.
  auto cb = NewInstallCallbacks(std::move(in));

  mcp::Spec bare;
  bare.Name = "a";
  // A source of only spaces counts as missing and is replaced by "workspace_config", as checked
  // below.
  bare.ConfigSource = "  ";
  mcp::Spec done = cb->mcpConfigureSpec(bare);
  EXPECT_EQ(done.LaunchManager,
            mcplaunch::ForWorkspace("/tmp/installcb-home", "/tmp/installcb-ws"));
  EXPECT_EQ(done.ConfigSource, "workspace_config");
  EXPECT_EQ(done.DefaultStartupTimeout, std::chrono::seconds(30));
  EXPECT_EQ(done.StateDir, "/state/a");

  // Copied from bare, which was passed by value and so is still incomplete. Values already set win
  // over the defaults: the source stays "project_config" and the limit stays 5 seconds, not 30.
  mcp::Spec own = bare;
  own.ConfigSource = "project_config";
  own.DefaultStartupTimeout = std::chrono::seconds(5);
  done = cb->mcpConfigureSpec(own);
  EXPECT_EQ(done.ConfigSource, "project_config");
  EXPECT_EQ(done.DefaultStartupTimeout, std::chrono::seconds(5));
}

TEST(InstallCallbacks, TheApprovalSubjectShowsWhatWillRun) {
  installsource::action mcp;
  mcp.Kind = "mcp";
  mcp.Action = "install";
  mcp.Name = "srv";
  mcp.Scope = "global";
  mcp.RiskLevel = "high";
  mcp.RiskReasons = {"runs a local command"};
  // The command and arguments shown for a server come from its entry, whereas a package's version,
  // commit and address are read from the action itself.
  mcp.entry.command = "npx";
  mcp.entry.args = {"-y", "pkg@1.2.3", "a b"};
  installsource::action pkg;
  pkg.Kind = "plugin";
  pkg.Action = "install_package";
  pkg.Name = "tools";
  pkg.Version = "2.0.1";
  pkg.Commit = "abc";
  pkg.URL = "https://example.test/tools.git";
  // Empty fields leave no trace: srv has no url, version or commit line, and tools has neither a
  // scope in brackets nor a risk line. The argument with a space is quoted so it cannot be read as
  // two. Blocks are joined by a line break, with none after the last.
  EXPECT_EQ(installApprovalRequestFor({mcp, pkg}).subject(),
            "mcp install srv (global)\n"
            "  command: npx\n"
            "  arguments: -y pkg@1.2.3 \"a b\"\n"
            "  risk: high; runs a local command\n"
            "plugin install_package tools\n"
            "  url: https://example.test/tools.git\n"
            "  version: 2.0.1\n"
            "  commit: abc");
}

}  // namespace
}  // namespace kestovan::boot
