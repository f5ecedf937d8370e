#include "desktop/mcp_manage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "config/mcp/activation.h"
#include "config/mcp/plugins.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/mcp_view.h"
#include "desktop/tab_fixture_test.h"
#include "mcp/host.h"
#include "mcp/install_result.h"
#include "mcp/interop_testing.h"
#include "mcp/server_spec.h"
#include "mcp/shell_path.h"
#include "mcp/unauthorized_server_testing.h"
#include "paths/locations.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A package loader that declares one stdio server "pkgsrv" in the package "toolbox"; the
// previous loader comes back with the scope.
class scopedPluginPackage {
 public:
  scopedPluginPackage() {
    config::InstalledPluginPackage pkg;
    pkg.Name = "toolbox";
    pkg.Version = "1.0.0";
    pkg.Root = "/pkgs/toolbox";
    config::PluginPackageMCPServer srv;
    srv.Command = "/usr/bin/pkg-server";
    pkg.MCPServers["pkgsrv"] = srv;
    config::InstalledPluginPackages installed{.Packages = {pkg}};
    prev_ = config::SetInstalledPluginPackageLoader(
        [installed](const std::string&) { return installed; });
  }
  ~scopedPluginPackage() { config::SetInstalledPluginPackageLoader(prev_); }

 private:
  config::InstalledPluginPackageLoader prev_;
};

class MCPManageTest : public testing::MCPTabAppTest {
 protected:
  std::shared_ptr<mcp::Host> newHost() { return MCPTabAppTest::newHost({.SkipPersistence = true}); }

  // A project file leading out of the project: the root's configuration cannot be loaded.
  void breakConfiguration() {
    std::filesystem::remove(ProjectFile());
    Write(tmp_ + "/outside/kestovan.toml", "[agent]\ntemperature = 0.9\n");
    std::filesystem::create_symlink(tmp_ + "/outside/kestovan.toml", ProjectFile());
  }

  std::string MCPJSONFile() const { return work_ + "/.mcp.json"; }
  std::string ActivationFile() const { return config::MCPActivationPath(home_); }

  // Every file an MCP change may write, byte for byte ("<none>" for a missing one).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const std::string& p : {UserFile(), ProjectFile(), MCPJSONFile(), ActivationFile()}) {
      out[p] = std::filesystem::exists(p) ? Read(p) : "<none>";
    }
    return out;
  }

  config::PluginEntry effective(const std::string& name) {
    auto found = desktopEffectiveMCPServer(work_, name);
    EXPECT_TRUE(found && found->second) << name;
    return found && found->second ? found->first : config::PluginEntry{};
  }

  std::optional<bool> activation(const config::PluginEntry& e) {
    auto on = config::DefaultMCPActivationStore()->Lookup("global", "", e.source, "", e.name);
    EXPECT_TRUE(on) << on.error().Message();
    return on ? *on : std::nullopt;
  }
};

// ---- the input -----------------------------------------------------------------------------

TEST(MCPServerInputJson, NullAndAbsentLeaveUnsetWhileEmptyValuesCount) {
  auto bare = MCPServerInputFromJson(base::Json::parse(R"({"name":"a","env":null})"));
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->name, "a");
  EXPECT_FALSE(bare->env);
  EXPECT_FALSE(bare->headers);
  EXPECT_FALSE(bare->autoStart);
  EXPECT_FALSE(bare->callTimeoutSeconds);
  EXPECT_FALSE(bare->toolTimeoutSeconds);

  auto given = MCPServerInputFromJson(base::Json::parse(
      R"({"name":"a","transport":"sse","command":"c","args":["x","y"],"url":"u","env":{},)"
      R"("headers":{"H":"v"},"autoStart":false,"callTimeoutSeconds":0,)"
      R"("toolTimeoutSeconds":{"slow":90},"extra":[1]})"));
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->env, (std::map<std::string, std::string>{}));
  EXPECT_EQ(given->headers, (std::map<std::string, std::string>{{"H", "v"}}));
  EXPECT_EQ(given->autoStart, std::optional<bool>(false));
  EXPECT_EQ(given->callTimeoutSeconds, std::optional<int64_t>(0));
  EXPECT_EQ(given->args, (std::vector<std::string>{"x", "y"}));
  // Out and in again: nothing lost, null kept apart from empty.
  EXPECT_EQ(MCPServerInputFromJson(ToJson(*given)), *given);
  EXPECT_EQ(MCPServerInputFromJson(ToJson(*bare)), *bare);
  EXPECT_EQ(base::CompactJson(ToJson(*bare)),
            R"({"name":"a","transport":"","command":"","args":[],"url":"","env":null,)"
            R"("headers":null,"autoStart":null,"callTimeoutSeconds":null,)"
            R"("toolTimeoutSeconds":null})");

  const std::pair<const char*, const char*> wrong[] = {
      {R"([])", "MCP server input: must be an object"},
      {R"({"name":1})", "MCP server input: \"name\" must be a string"},
      {R"({"args":["a",2]})", "MCP server input: \"args\" must be a list of strings"},
      {R"({"env":{"A":1}})", "MCP server input: \"env\" must be an object of strings"},
      {R"({"headers":"x"})", "MCP server input: \"headers\" must be an object of strings"},
      {R"({"autoStart":"yes"})", "MCP server input: \"autoStart\" must be a boolean"},
      {R"({"callTimeoutSeconds":1.5})",
       "MCP server input: \"callTimeoutSeconds\" must be an integer"},
      {R"({"toolTimeoutSeconds":{"t":"9"}})",
       "MCP server input: \"toolTimeoutSeconds\" must be an object of integers"},
  };
  for (const auto& [text, want] : wrong) {
    auto in = MCPServerInputFromJson(base::Json::parse(text));
    ASSERT_FALSE(in) << text;
    EXPECT_EQ(in.error().Message(), want);
  }
}

TEST(MCPServerInputEntry, UserDeclarationWithItsCommandLineNormalised) {
  MCPServerInput in{.name = "  docs ", .transport = " Streamable-HTTP ", .url = " https://h/mcp "};
  config::PluginEntry e = mcpServerInputEntry(in);
  EXPECT_EQ(e.name, "docs");
  EXPECT_EQ(e.type, "http");
  EXPECT_EQ(e.url, "https://h/mcp");
  EXPECT_EQ(e.source, "user_config");
  EXPECT_EQ(e.auto_start, std::nullopt);
  EXPECT_EQ(e.call_timeout_seconds, 0);
  EXPECT_TRUE(e.tier.empty());

  MCPServerInput line{.name = "fs", .command = " npx -y @scope/server-fs /tmp "};
  line.autoStart = false;
  line.callTimeoutSeconds = 45;
  line.toolTimeoutSeconds = std::map<std::string, int64_t>{{"slow", 90}};
  e = mcpServerInputEntry(line);
  EXPECT_EQ(e.type, "stdio");
  EXPECT_EQ(e.command, "npx");
  EXPECT_THAT(e.args, ElementsAre("-y", "@scope/server-fs", "/tmp"));
  EXPECT_EQ(e.auto_start, std::optional<bool>(false));
  EXPECT_EQ(e.call_timeout_seconds, 45);
  EXPECT_EQ(e.tool_timeout_seconds, (std::map<std::string, int64_t>{{"slow", 90}}));
}

TEST_F(MCPManageTest, InstallActivationFollowsTheAutoStartFlag) {
  config::PluginEntry e{.name = "srv", .command = "srv", .source = "user_config"};
  ASSERT_FALSE(persistMCPInstallActivation(work_, e));
  EXPECT_EQ(activation(e), std::optional<bool>(true));
  e.auto_start = false;
  ASSERT_FALSE(persistMCPInstallActivation(work_, e));
  EXPECT_EQ(activation(e), std::nullopt);  // the entry's own "off" applies
  e.auto_start = true;
  ASSERT_FALSE(persistMCPInstallActivation(work_, e));
  EXPECT_EQ(activation(e), std::optional<bool>(true));
}

// ---- the shared frame ----------------------------------------------------------------------

TEST_F(MCPManageTest, SavingRefusesPluginManagedServersAndWritesTheSourceFile) {
  scopedPluginPackage pkg;
  WriteUserConfig("[[plugins]]\nname = \"mine\"\ncommand = \"old\"\n");
  const auto before = files();
  config::PluginEntry managed{.name = "pkgsrv", .command = "x", .source = "user_config"};
  base::Error err = saveDesktopMCPServer(work_, managed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "MCP server \"pkgsrv\" is managed by plugin \"toolbox\"; disable or remove the plugin "
            "instead");
  EXPECT_EQ(ensureMCPServerDirectlyWritable(work_, " pkgsrv ").Message(), err.Message());
  EXPECT_EQ(files(), before);

  ASSERT_FALSE(ensureMCPServerDirectlyWritable(work_, "mine"));
  config::PluginEntry mine = effective("mine");
  mine.command = "new";
  ASSERT_FALSE(saveDesktopMCPServer(work_, mine));
  EXPECT_EQ(effective("mine").command, "new");
  EXPECT_EQ(fileMode(UserFile()), 0600u);

  Write(ProjectFile(), "[[plugins]]\nname = \"proj\"\ncommand = \"p\"\n");
  config::PluginEntry proj = effective("proj");
  proj.args = {"--x"};
  ASSERT_FALSE(saveDesktopMCPServer(work_, proj));
  EXPECT_THAT(Read(ProjectFile()), HasSubstr("--x"));
  EXPECT_THAT(Read(UserFile()), ::testing::Not(HasSubstr("proj")));

  breakConfiguration();
  EXPECT_TRUE(ensureMCPServerDirectlyWritable(work_, "mine"));
}

// ---- install -------------------------------------------------------------------------------

TEST_F(MCPManageTest, InstallRefusalsOfTheInputAreResultsAndWriteNothing) {
  WriteUserConfig("[[plugins]]\nname = \"taken\"\ncommand = \"t\"\n");
  auto a = addHostTab("a", newHost());
  const auto before = files();

  auto blank = dispatch(R"({"op":"InstallMCPServer","args":[{"name":"  ","command":"srv"}]})");
  ASSERT_TRUE(blank) << blank.error().Message();
  EXPECT_EQ(*blank, R"({"name":"","state":"issue","toolCount":0,"action":"retry",)"
                    R"("message":"MCP server name is required"})");

  auto taken = app_->InstallMCPServer({.name = " taken ", .command = "other"});
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->State, "issue");
  EXPECT_EQ(taken->Action, "retry");
  EXPECT_EQ(taken->Message, "MCP server \"taken\" is already installed");

  auto badInput = dispatch(R"({"op":"InstallMCPServer","args":[{"name":"x","env":[]}]})");
  ASSERT_FALSE(badInput);
  EXPECT_THAT(badInput.error().Message(), HasSubstr("\"env\" must be an object of strings"));

  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
  EXPECT_EQ(files(), before);
}

TEST_F(MCPManageTest, InstallFailuresOfTheDesktopAreErrors) {
  EXPECT_EQ(app_->InstallMCPServer({.name = "srv", .command = "s"}).error().Message(),
            "no active session");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  b.ctrl->SetBusy(true);
  const auto before = files();
  auto busy = app_->InstallMCPServer({.name = "srv", .command = "s"});
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(), ::testing::StartsWith("active work is still running"));
  EXPECT_THAT(busy.error().Message(), ::testing::EndsWith("before changing MCP server"));
  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
  EXPECT_EQ(files(), before);

  // A configuration that cannot be loaded: the name cannot be checked.
  b.ctrl->SetBusy(false);
  breakConfiguration();
  EXPECT_FALSE(app_->InstallMCPServer({.name = "srv", .command = "s"}));
  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
}

TEST_F(MCPManageTest, InstallThatFailsToConnectForAnotherReasonLeavesNothingBehind) {
  auto host = newHost();
  auto a = addHostTab("a", host);
  // What the controller's own attempt left on the host goes with the refusal.
  host->RecordFailure(base::NewError("spawn srv: no such file"), mcp::Spec{.Name = "srv"});
  a.ctrl->ScriptMCPConnects({base::NewError("spawn srv: no such file")});
  const auto before = files();

  auto r = app_->InstallMCPServer({.name = "srv", .command = "srv"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (mcp::MCPInstallResult{.Name = "srv",
                                       .State = "issue",
                                       .ToolCount = 0,
                                       .Action = "retry",
                                       .Message = "spawn srv: no such file"}));
  EXPECT_EQ(files(), before);
  EXPECT_THAT(host->Failures(), IsEmpty());

  a.ctrl->ScriptMCPConnects({base::NewError("spawn srv: no such file")});
  auto added = app_->AddMCPServer({.name = "srv", .command = "srv"});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "spawn srv: no such file");
  EXPECT_EQ(files(), before);
}

// Connected in the active tab, refused by a tab sharing the host: stopped everywhere, and no
// file knows of it.
TEST_F(MCPManageTest, InstallThatASharingTabCannotTakeIsUndoneEverywhere) {
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  auto off = addHostTab("c", host);
  disable(off, "srv");
  b.ctrl->ScriptMCPConnects({base::NewError("tool name clash")});
  const auto before = files();

  auto r = app_->InstallMCPServer({.name = "srv", .command = "srv"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "publish MCP tools: tool name clash");
  EXPECT_EQ(files(), before);
  for (const auto& o : {a, b}) {
    EXPECT_THAT(o.ctrl->MCPCalls(),
                ElementsAre("ConnectMCPServer srv", "UnregisterMCPServerTools srv",
                            "DisconnectMCPServer srv"))
        << o.tab->ID;
  }
  // Switched off there: never connected, still told to let go.
  EXPECT_THAT(off.ctrl->MCPCalls(),
              ElementsAre("UnregisterMCPServerTools srv", "DisconnectMCPServer srv"));
}

TEST_F(MCPManageTest, InstallThatConnectsEverywhereIsSavedAndSwitchedOn) {
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);

  auto added = dispatch(
      R"({"op":"AddMCPServer","args":[{"name":"srv","command":"srv --stdio","env":null}]})");
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(*added, "1");
  EXPECT_THAT(a.ctrl->MCPCalls(), ElementsAre("ConnectMCPServer srv"));
  EXPECT_THAT(b.ctrl->MCPCalls(), ElementsAre("ConnectMCPServer srv"));
  const config::PluginEntry saved = effective("srv");
  EXPECT_EQ(saved.source, "user_config");
  EXPECT_EQ(saved.command, "srv");
  EXPECT_THAT(saved.args, ElementsAre("--stdio"));
  EXPECT_EQ(fileMode(UserFile()), 0600u);
  EXPECT_EQ(activation(saved), std::optional<bool>(true));

  // Off by its own flag: saved, with no override.
  auto quiet = app_->InstallMCPServer({.name = "quiet", .command = "q", .autoStart = false});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->State, "ready");
  EXPECT_EQ(quiet->Message, "\"quiet\" is available with 1 tools");
  EXPECT_EQ(activation(effective("quiet")), std::nullopt);
}

// The connection needs the user to authenticate: the server is kept, switched on and shown as
// failed with that action; AddMCPServer reports the message as its error.
TEST_F(MCPManageTest, InstallThatNeedsAuthenticationIsKeptWithItsFailureOnShow) {
  auto host = newHost();
  auto a = addHostTab("a", host);
  a.ctrl->ScriptMCPConnects({base::NewError("initialize: http 401 unauthorized")});

  auto added =
      app_->AddMCPServer({.name = "locked", .transport = "http", .url = "http://127.0.0.1:9/mcp"});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "initialize: http 401 unauthorized");
  const config::PluginEntry saved = effective("locked");
  EXPECT_EQ(saved.type, "http");
  EXPECT_EQ(activation(saved), std::optional<bool>(true));
  ASSERT_EQ(host->Failures().size(), 1u);
  const std::vector<ServerView> views = app_->mcpServersView();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].status, "failed");
  EXPECT_EQ(views[0].action, "authenticate");
  EXPECT_EQ(views[0].availability, "auth_required");
}

// The activation store cannot be written: the declaration just saved is taken out again, with
// the server stopped everywhere and no failure row left for a server no file declares.
TEST_F(MCPManageTest, InstallWhoseActivationCannotBeStoredIsTakenBackOut) {
  WriteUserConfig("[[plugins]]\nname = \"keep\"\ncommand = \"k\"\n");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  std::filesystem::create_directories(ActivationFile());
  const std::string config = Read(UserFile());

  auto ready = app_->InstallMCPServer({.name = "srv", .command = "srv"});
  ASSERT_FALSE(ready);
  EXPECT_FALSE(desktopEffectiveMCPServer(work_, "srv")->second);
  EXPECT_EQ(effective("keep").command, "k");
  for (const auto& o : {a, b}) {
    const std::vector<std::string> calls = o.ctrl->MCPCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DisconnectMCPServer srv"), 2) << o.tab->ID;
  }

  a.ctrl->ScriptMCPConnects({base::NewError("initialize: http 403 forbidden")});
  auto waiting = app_->InstallMCPServer({.name = "srv", .command = "srv"});
  ASSERT_FALSE(waiting);
  EXPECT_FALSE(desktopEffectiveMCPServer(work_, "srv")->second);
  EXPECT_THAT(host->Failures(), IsEmpty());
}

// ---- update --------------------------------------------------------------------------------

TEST_F(MCPManageTest, UpdateRefusals) {
  WriteUserConfig("[[plugins]]\nname = \"srv\"\ncommand = \"srv\"\n");
  EXPECT_EQ(app_->UpdateMCPServer("srv", {.command = "x"}).Message(), "no active session");
  auto a = addHostTab("a", newHost());
  const auto before = files();
  struct refusal {
    std::string name;
    MCPServerInput in;
    std::string want;
  };
  const std::vector<refusal> cases = {
      {"srv",
       {.name = "other", .command = "x"},
       "renaming MCP servers is not supported; remove and add a new server"},
      {"nope", {.command = "x"}, "no configured MCP server named \"nope\""},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(app_->UpdateMCPServer(c.name, c.in).Message(), c.want);
  }
  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
  EXPECT_EQ(files(), before);

  // The current name with blanks around it is no rename.
  ASSERT_FALSE(app_->UpdateMCPServer("srv", {.name = " srv ", .command = "x"}));
  EXPECT_EQ(effective("srv").command, "x");
}

TEST_F(MCPManageTest, UpdateRewritesTheDeclarationAndReconnectsIt) {
  WriteUserConfig(
      "[[plugins]]\nname = \"srv\"\ncommand = \"srv\"\nargs = [\"--old\"]\n"
      "env = { MODE = \"a\" }\ncall_timeout_seconds = 30\n");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);

  // A blank name keeps the current one; null maps keep the old values.
  auto updated =
      dispatch(R"({"op":"UpdateMCPServer","args":["srv",{"name":"","command":"srv2","args":["-v"],)"
               R"("env":null}]})");
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, "null");
  config::PluginEntry e = effective("srv");
  EXPECT_EQ(e.command, "srv2");
  EXPECT_THAT(e.args, ElementsAre("-v"));
  EXPECT_EQ(e.env, (config::StringMap{{"MODE", "a"}}));
  EXPECT_EQ(e.call_timeout_seconds, 30);
  for (const auto& o : {a, b}) {
    EXPECT_THAT(o.ctrl->MCPCalls(), ElementsAre("UnregisterMCPServerTools srv",
                                                "DisconnectMCPServer srv", "ConnectMCPServer srv"));
  }

  // To a remote transport: command and arguments go, the URL comes; an empty map given clears.
  ASSERT_FALSE(app_->UpdateMCPServer("srv", {.transport = "streamable-http",
                                             .command = "ignored",
                                             .args = {"ignored"},
                                             .url = " https://h.example.test/mcp ",
                                             .env = config::StringMap{}}));
  e = effective("srv");
  EXPECT_EQ(e.type, "http");
  EXPECT_EQ(e.url, "https://h.example.test/mcp");
  EXPECT_TRUE(e.command.empty());
  EXPECT_TRUE(e.args.empty());
  EXPECT_TRUE(e.env.empty());
  EXPECT_THAT(Read(UserFile()), ::testing::Not(HasSubstr("ignored")));
  EXPECT_EQ(fileMode(UserFile()), 0600u);
}

TEST_F(MCPManageTest, UpdateOfAServerThatEverySharingTabSwitchedOffOnlyRewritesTheFile) {
  WriteUserConfig("[[plugins]]\nname = \"srv\"\ncommand = \"srv\"\n");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  disable(a, "srv");
  disable(b, "srv");
  ASSERT_FALSE(app_->UpdateMCPServer("srv", {.command = "srv", .args = {"--new"}}));
  EXPECT_THAT(effective("srv").args, ElementsAre("--new"));
  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
  EXPECT_THAT(b.ctrl->MCPCalls(), IsEmpty());
}

TEST_F(MCPManageTest, UpdateWhoseNewDeclarationFailsKeepsTheFileAndTheOldServer) {
  WriteUserConfig("[[plugins]]\nname = \"srv\"\ncommand = \"srv\"\n");
  auto host = newHost();
  auto a = addHostTab("a", host);
  a.ctrl->ScriptMCPConnects({base::NewError("initialize: connection refused")});
  const auto before = files();

  base::Error err =
      app_->UpdateMCPServer("srv", {.transport = "sse", .url = "http://127.0.0.1:9/sse"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "initialize: connection refused");
  EXPECT_EQ(files(), before);
  // Tried with the new declaration, then the old one connected again after a disconnect.
  EXPECT_THAT(a.ctrl->MCPCalls(),
              ElementsAre("UnregisterMCPServerTools srv", "DisconnectMCPServer srv",
                          "ConnectMCPServer srv", "UnregisterMCPServerTools srv",
                          "DisconnectMCPServer srv", "ConnectMCPServer srv"));
  const std::vector<mcp::Failure> failures = host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Transport, "sse");  // the new declaration's failure
  const std::vector<ServerView> views = app_->mcpServersView();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].status, "failed");
  EXPECT_THAT(views[0].error, HasSubstr("connection refused"));
}

// The new declaration started in the first sharer and failed in the second: it is stopped
// everywhere before the old one starts again, so that every tab runs what the file declares.
TEST_F(MCPManageTest, UpdateThatASharingTabCannotTakeRestoresTheOldServerEverywhere) {
  WriteUserConfig("[[plugins]]\nname = \"srv\"\ncommand = \"old-srv\"\n");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  b.ctrl->ScriptMCPConnects({base::NewError("tool name clash")});
  const auto before = files();

  base::Error err = app_->UpdateMCPServer("srv", {.command = "new-srv"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tool name clash");
  EXPECT_EQ(files(), before);
  const std::vector<std::string> once = {"UnregisterMCPServerTools srv", "DisconnectMCPServer srv",
                                         "ConnectMCPServer srv"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  for (const auto& o : {a, b}) {
    SCOPED_TRACE(o.tab->ID);
    EXPECT_EQ(o.ctrl->MCPCalls(), twice);
    std::vector<std::string> commands;
    for (const config::PluginEntry& e : o.ctrl->ConnectedMCP()) commands.push_back(e.command);
    EXPECT_THAT(commands, ElementsAre("new-srv", "old-srv"));
  }
  const std::vector<mcp::Failure> failures = host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "srv");
  EXPECT_THAT(failures[0].Error, HasSubstr("tool name clash"));
}

TEST_F(MCPManageTest, UpdateOfAPluginManagedServerPutsTheOldOneBack) {
  scopedPluginPackage pkg;
  auto host = newHost();
  auto a = addHostTab("a", host);
  const auto before = files();
  base::Error err = app_->UpdateMCPServer("pkgsrv", {.command = "/usr/bin/other"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "MCP server \"pkgsrv\" is managed by plugin \"toolbox\"; disable or remove the plugin "
            "instead");
  EXPECT_EQ(files(), before);
  EXPECT_THAT(a.ctrl->MCPCalls(),
              ElementsAre("UnregisterMCPServerTools pkgsrv", "DisconnectMCPServer pkgsrv",
                          "ConnectMCPServer pkgsrv", "UnregisterMCPServerTools pkgsrv",
                          "DisconnectMCPServer pkgsrv", "ConnectMCPServer pkgsrv"));
}

// A project file travels with the repository: a literal credential is refused there, before
// anything is written or reconnected; a reference goes through, and the user's own file may
// hold the literal.
TEST_F(MCPManageTest, UpdateKeepsLiteralCredentialsOutOfProjectFiles) {
  Write(MCPJSONFile(),
        R"({"mcpServers":{"api":{"type":"http","url":"https://api.example.test/mcp"}}})");
  Write(ProjectFile(), "[[plugins]]\nname = \"tomlsrv\"\ncommand = \"t\"\n");
  WriteUserConfig("[[plugins]]\nname = \"usersrv\"\ntype = \"http\"\nurl = \"https://u/mcp\"\n");
  auto a = addHostTab("a", newHost());
  const auto before = files();

  struct literal {
    std::string name;
    MCPServerInput in;
  };
  const std::vector<literal> cases = {
      {"api",
       {.transport = "http",
        .url = "https://api.example.test/mcp",
        .headers = config::StringMap{{"Authorization", "Bearer sk-live-0123456789abcdef"}}}},
      {"tomlsrv", {.command = "t", .env = config::StringMap{{"API_KEY", "sk-0123456789abcdef"}}}},
  };
  for (const literal& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = app_->UpdateMCPServer(c.name, c.in);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("literal credentials"));
    EXPECT_THAT(err.Message(), HasSubstr("${"));
    EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("0123456789abcdef")));
  }
  EXPECT_THAT(a.ctrl->MCPCalls(), IsEmpty());
  EXPECT_EQ(files(), before);

  ASSERT_FALSE(app_->UpdateMCPServer(
      "api", {.transport = "http",
              .url = "https://api.example.test/mcp",
              .headers = config::StringMap{{"Authorization", "Bearer ${API_TOKEN}"}}}));
  EXPECT_THAT(Read(MCPJSONFile()), HasSubstr("Bearer ${API_TOKEN}"));

  ASSERT_FALSE(app_->UpdateMCPServer(
      "usersrv",
      {.transport = "http",
       .url = "https://u/mcp",
       .headers = config::StringMap{{"Authorization", "Bearer sk-live-0123456789abcdef"}}}));
  EXPECT_EQ(effective("usersrv").headers.at("Authorization"), "Bearer sk-live-0123456789abcdef");
  EXPECT_EQ(fileMode(UserFile()), 0600u);
}

// Updates from one tab while a sharing tab admits turns and the panel lists the servers from
// other threads: every update either lands or is refused as busy, and no lock stays held.
TEST_F(MCPManageTest, UpdatesWhileTurnsStartAndTheListIsRead) {
  WriteUserConfig("[[plugins]]\nname = \"srv\"\ncommand = \"srv\"\n");
  auto host = newHost();
  auto a = addHostTab("a", host);
  auto b = addHostTab("b", host);
  constexpr int kRounds = 20;
  std::atomic<int> updated{0};
  std::atomic<int> busy{0};
  std::atomic<int> last{-1};
  {
    std::jthread updates([&] {
      for (int i = 0; i < kRounds; i++) {
        base::Error err =
            app_->UpdateMCPServer("srv", {.command = "srv", .args = {std::to_string(i)}});
        if (!err) {
          updated++;
          last = i;
        } else if (err.Message().starts_with("active work is still running")) {
          busy++;
        } else {
          ADD_FAILURE() << err.Message();
        }
      }
    });
    std::jthread turns([&] {
      for (int i = 0; i < kRounds; i++) {
        auto admitted = app_->beginTabTurn("b", false);
        if (admitted) admitted->admission.reset();
      }
    });
    std::jthread lists([&] {
      for (int i = 0; i < kRounds; i++) (void)app_->MCPServers();
    });
  }
  EXPECT_EQ(updated + busy, kRounds);
  ASSERT_GE(last, 0);
  EXPECT_THAT(effective("srv").args, ElementsAre(std::to_string(last)));
  for (const auto& o : {a, b}) {
    ASSERT_TRUE(o.tab->turnStartMu.try_lock()) << o.tab->ID;
    o.tab->turnStartMu.unlock();
  }
  std::function<void()> release = app_->lockRuntimeMutation("test");
  release();
}

// ---- against real servers ------------------------------------------------------------------

class MCPManageRealTest : public testing::AppTest {
 protected:
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const std::string& p : {UserFile(), config::MCPActivationPath(home_)}) {
      out[p] = std::filesystem::exists(p) ? Read(p) : "<none>";
    }
    return out;
  }
};

// Two restored tabs of one project share one host: the reference server installed from one tab
// reaches both; a server that answers 401 is kept for the user to authenticate; an update to a
// declaration that cannot start puts the running one back.
TEST_F(MCPManageRealTest, InstallAndUpdateAgainstRealServers) {
  const std::string program = mcp::interop_testing::EverythingProgram();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the reference MCP server is missing";
  mcp::ScopedShellPATHProbe noLoginShell{[](const base::Context&) { return std::string(); }};
  mcp::testing::UnauthorizedServer locked;
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  WriteVendorConfig(vendor.URL(), "DESKTOP_MCP_MANAGE_TEST_KEY", true);
  const auto [a, b, host] = StartRealTabPair();
  ASSERT_NE(host, nullptr) << "the two restored tabs do not share one MCP host";

  auto ev = app_->InstallMCPServer({.name = "ev", .command = program, .args = {"stdio"}});
  ASSERT_TRUE(ev) << ev.error().Message();
  ASSERT_EQ(ev->State, "ready") << ev->Message;
  ASSERT_GT(ev->ToolCount, 0);
  const auto n = ev->ToolCount;
  EXPECT_EQ(base::CompactJson(mcp::installResultJSON(*ev)),
            R"({"name":"ev","state":"ready","toolCount":)" + std::to_string(n) +
                R"(,"action":"none","message":"\"ev\" is available with )" + std::to_string(n) +
                R"( tools"})");
  EXPECT_TRUE(host->has("ev"));
  EXPECT_EQ(fileMode(UserFile()), 0600u);
  EXPECT_THAT(Read(config::MCPActivationPath(home_)), HasSubstr("\"ev\""));

  auto auth = app_->InstallMCPServer({.name = "locked", .transport = "http", .url = locked.URL()});
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_EQ(auth->State, "action_required");
  EXPECT_EQ(auth->Action, "authenticate");
  EXPECT_EQ(auth->ToolCount, 0);
  EXPECT_THAT(Read(UserFile()), HasSubstr(locked.URL()));
  EXPECT_THAT(Read(config::MCPActivationPath(home_)), HasSubstr("\"locked\""));
  const base::Json rows = app_->MCPServers();
  const base::Json* lockedRow = nullptr;
  for (const base::Json& r : rows) {
    if (r["name"] == "locked") lockedRow = &r;
  }
  ASSERT_NE(lockedRow, nullptr) << base::CompactJson(rows);
  EXPECT_EQ((*lockedRow)["status"], "failed");
  EXPECT_EQ((*lockedRow)["action"], "authenticate");

  // A declaration that cannot start: the file stays, the running server is back in both tabs.
  const auto before = files();
  base::Error err =
      app_->UpdateMCPServer("ev", {.command = tmp_ + "/missing-server", .args = {"stdio"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(host->has("ev"));
  bool failedRow = false;
  for (const base::Json& r : app_->MCPServers()) {
    if (r["name"] == "ev" && r["status"] == "failed") failedRow = true;
  }
  EXPECT_TRUE(failedRow);
  // Both controllers hold the tools again: once a stops the server, b still has tools to drop.
  EXPECT_TRUE(a->DisconnectMCPServer("ev"));
  EXPECT_TRUE(b->DisconnectMCPServer("ev"));
}

}  // namespace
}  // namespace kestovan::desktop
