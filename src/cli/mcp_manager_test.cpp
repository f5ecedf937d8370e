// The MCP manager: the snapshot over a real host and real configuration files, the keys of each
// stage, the menus by server state, the editor and opener choice, and the panel's frames.
#include "cli/mcp_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/theme.h"
#include "config/load/load.h"
#include "control/controller_testing.h"
#include "i18n/i18n.h"
#include "mcp/fake_server_testing.h"
#include "mcp/host.h"
#include "mcp/shell_path.h"
#include "testsupport/temp_dir.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::key;
using testing::typed;

// Polls every 5 ms for up to 30 seconds. The condition is tested before the clock, so it is tried
// at least once and a condition that holds at the start costs no wait.
bool mcpmgrEventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A stdio row as a merge would leave it. An empty source stands for a server that is not declared,
// which also makes Configured false.
mcpServerView mcpmgrServer(std::string name, std::string status,
                           std::string source = "user_config") {
  mcpServerView s;
  s.Name = std::move(name);
  s.Status = std::move(status);
  s.Transport = "stdio";
  s.Configured = !source.empty();
  s.Source = std::move(source);
  s.Command = "node";
  s.Args = {"server.js"};
  // Follows the rule of the view: undeclared servers and those of a plugin package have no
  // declaring file.
  s.ConfigPath =
      s.Configured && s.Source != "plugin_package" ? "/home/u/.kestovan/config.toml" : "";
  return s;
}

// Reduces a menu to its labels in order, so the tests compare what the user reads and which digit
// reaches which row.
std::vector<std::string> mcpmgrLabels(const std::vector<mcpActionItem>& menu) {
  std::vector<std::string> out;
  for (const mcpActionItem& i : menu) out.push_back(i.label);
  return out;
}

// A private home and workspace: KESTOVAN_HOME, HOME and the state folders under a test folder,
// the working folder the workspace (a chat without a controller looks up its configuration there).
class MCPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must exist before the working folder is moved into one of them below.
    for (const char* sub : {"home", "user", "state", "cache", "ws"})
      fs::create_directories(dir_ / sub);
    // Starts from the real environment and replaces single values, so that PATH and the like stay
    // usable for the fake servers.
    auto vars = base::env::Snapshot();
    vars["KESTOVAN_HOME"] = dir_ / "home";
    vars["HOME"] = dir_ / "user";
    vars["KESTOVAN_STATE_HOME"] = dir_ / "state";
    vars["KESTOVAN_CACHE_HOME"] = dir_ / "cache";
    // An editor set on the machine running the tests would otherwise decide the results of the
    // editor tests.
    vars.erase("VISUAL");
    vars.erase("EDITOR");
    env_.emplace(vars);
    // The working folder belongs to the whole process, so it is kept here and put back in
    // TearDown.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "ws");
  }
  void TearDown() override {
    // The process has to leave the temporary folder before the members, dir_ among them, are
    // destroyed.
    fs::current_path(old_cwd_);
    // Closed while the fake servers still exist, since they are destroyed only with the fixture's
    // members.
    if (host_) host_->Close();
    env_.reset();
  }

  void writeUserConfig(const std::string& toml) {
    // The file is truncated on each call, and the temporary stream closes at the end of the
    // statement, so a snapshot taken next reads the full new text.
    std::ofstream(dir_ / "home/config.toml") << toml;
  }
  std::string userConfig() const { return dir_ / "home/config.toml"; }

  std::unique_ptr<chatTUI> chat(std::shared_ptr<control::SessionAPI> ctrl = nullptr) {
    // Without a controller the chat takes the working folder as its root, which SetUp made the
    // private workspace.
    auto m = testing::sizedChat(std::move(ctrl), 100, 40);
    return m;
  }

  // A fake server (tests/fixtures/mcp) named name; stall: seconds before it answers initialize.
  mcp::Spec fakeServer(const std::string& name, double stall = 0) {
    // The script answers tools/list with a single tool, which is where the tool count of 1 in the
    // snapshot test comes from.
    base::Json script = {
        {"on", {{"tools/list", {{{"reply", base::Json::parse(R"({"tools":[{"name":"echo",
             "description":"Echoes","inputSchema":{"type":"object"}}]})")}}}}}}};
    // The stall sits before the reply to initialize, so the server stays among the connecting ones
    // for that long.
    if (stall > 0) {
      script["init"] = {{{"stall", stall}},
                        {{"reply",
                          {{"protocolVersion", "2024-11-05"},
                           {"capabilities", {{"tools", base::Json::object()}}}}}}};
    }
    // The fixture keeps the fake, so it outlives this call and stays there for a host that
    // connects to it later.
    fakes_.push_back(std::make_unique<mcp::mcptest::FakeServer>(script));
    mcp::Spec spec = fakes_.back()->spec;
    // The host lists servers by the name in the spec, so it must be the name a declaration or an
    // assertion uses.
    spec.Name = name;
    return spec;
  }

  // Members are destroyed in reverse order: the host goes first, then the fake servers it may talk
  // to, and the folder last.
  testsupport::TempDir dir_{"kestovan-mcp-manager-"};
  std::optional<base::env::ScopedOverride> env_;
  fs::path old_cwd_;
  // The probe is replaced for the life of the fixture, so no test depends on the login shell of
  // the machine.
  mcp::ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  std::vector<std::unique_ptr<mcp::mcptest::FakeServer>> fakes_;
  std::shared_ptr<mcp::Host> host_;
};

// ---- Snapshot ----------------------------------------------------------------------------------

TEST_F(MCPManagerTest, SnapshotMergesHostRowsAndDeclarations) {
  // Each entry is there for one state: alpha connects, broken fails, idle does not start by
  // itself, later waits, off is disabled for the session, and shared is declared twice. The type
  // "HTTP " and the unsorted environment names test the clean-up done by the merge.
  writeUserConfig(R"([[plugins]]
name = "alpha"
type = "HTTP "
url = "https://alpha.example/mcp?api_key=k"
env = { ZED = "1", AKEY = "2" }

[[plugins]]
name = "broken"
command = "false"

[[plugins]]
name = "idle"
command = "idle-server"
auto_start = false

[[plugins]]
name = "later"
command = "later-server"

[[plugins]]
name = "off"
command = "off-server"

[[plugins]]
name = "shared"
command = "user-server"
)");
  // The second declaration of "shared" sits in the project's file, so one name comes from two
  // sources.
  std::ofstream(dir_ / "ws/kestovan.toml") << R"([[plugins]]
name = "proj"
command = "proj-server"

[[plugins]]
name = "shared"
command = "project-server"
)";
  host_ = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  auto [installed, err] = host_->InstallAndConnect(base::Background(), fakeServer("alpha"));
  ASSERT_FALSE(err) << err.Message();
  // A connected server with a recorded failure is listed once, connected.
  host_->RecordFailure(base::Errorf("stale"), fakeServer("alpha"));
  // "broken" is declared and "ghost" is not, which gives one failed row with a merged declaration
  // and one without.
  host_->RecordFailure(base::Errorf("exit status 1"), fakeServer("broken"));
  host_->RecordFailure(base::Errorf("boom"), fakeServer("ghost"));
  // The 30 second stall keeps this server connecting while the snapshot is taken.
  auto pending = host_->EnsureConnectedInBackground(base::Background(), fakeServer("slow", 30));
  // The connect starts in the background, so the host may need a moment before it reports the
  // server.
  ASSERT_TRUE(mcpmgrEventually([&] { return !host_->ConnectingServers().empty(); }));

  auto m = chat();
  // The chat has no controller to take a host from, so the host is set by hand.
  m->host = host_;
  // "off" exists only as a declaration and "ghost" only as a host failure, so both places where
  // the session's disabling overrides a status are covered.
  m->mcpDisabled.insert("off");
  m->mcpDisabled.insert("ghost");
  const mcpSnapshot snap = m->buildMCPSnapshot();
  EXPECT_EQ(snap.err, "");
  EXPECT_EQ(snap.configPath, userConfig());

  std::vector<std::string> order;
  std::map<std::string, mcpServerView> rows;
  for (const mcpServerView& s : snap.servers) {
    // The order is checked as name and status pairs; the map beside it serves the checks of single
    // fields.
    order.push_back(s.Name + ":" + s.Status);
    rows[s.Name] = s;
  }
  // The project group first; then host rows (connected, failed, connecting), then declared-only
  // rows in configuration order.
  const auto loaded = config::LoadForRoot(dir_ / "ws");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(rows.contains("shared"));
  ASSERT_TRUE(rows.contains("proj"));
  // "shared" is declared by the project too: a project row.
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 2),
              ::testing::UnorderedElementsAre("proj:deferred", "shared:deferred"));
  // Places 2 to 6 are fixed: the four host rows in the order connected, failed, connecting, then
  // "idle", the first declared-only row of the user's file. All of them have rank 2, so this order
  // depends on the sort being stable.
  EXPECT_THAT(std::vector<std::string>(order.begin() + 2, order.begin() + 7),
              ElementsAre("alpha:connected", "broken:failed", "ghost:disabled", "slow:initializing",
                          "idle:disabled"));
  EXPECT_THAT(order, ::testing::Contains("later:deferred"));
  EXPECT_THAT(order, ::testing::Contains("off:disabled"));
  // Two declarations of one name must give a single row.
  EXPECT_EQ(std::count_if(order.begin(), order.end(),
                          [](const std::string& s) { return s.starts_with("shared:"); }),
            1);
  // Declared-only duplicates give the first declaration of the loaded list.
  for (const config::PluginEntry& d : loaded->plugins) {
    if (d.name == "shared") {
      EXPECT_EQ(rows["shared"].Command, d.command);
      // Stopping at the first match makes this a comparison with the first declaration of the
      // loaded list, not the last.
      break;
    }
  }

  const mcpServerView& alpha = rows["alpha"];
  EXPECT_EQ(alpha.Transport, "http");  // the declaration's type replaces the host's
  EXPECT_TRUE(alpha.Configured);
  EXPECT_EQ(alpha.Tools, 1);
  ASSERT_EQ(alpha.ToolList.size(), 1u);
  EXPECT_EQ(alpha.ToolList[0].Name, "echo");
  // The file names ZED first; the merge sorts the names.
  EXPECT_THAT(alpha.EnvKeys, ElementsAre("AKEY", "ZED"));
  // The declaration has no headers, so the flag must come from its URL or its environment.
  EXPECT_TRUE(alpha.authConfigured);
  EXPECT_EQ(alpha.ConfigPath, userConfig());
  EXPECT_EQ(alpha.AuthStatus, "none");

  const mcpServerView& ghost = rows["ghost"];
  EXPECT_FALSE(ghost.Configured);
  EXPECT_EQ(ghost.Transport, "stdio");
  // The failure's text stays on the row although the session shows the server as disabled.
  EXPECT_EQ(ghost.Error, "boom");
  EXPECT_EQ(ghost.AuthStatus, "");  // never merged: diagnosed when asked
  // A connecting row gets its transport from a declaration alone, and "slow" has none.
  EXPECT_EQ(rows["slow"].Transport, "");
  EXPECT_EQ(rows["proj"].Source, "project_config");
  EXPECT_EQ(rows["broken"].Command, "false");
  host_->Close();
}

TEST_F(MCPManagerTest, SnapshotWithoutHostOrWithABrokenConfiguration) {
  writeUserConfig("[[plugins]]\nname = \"a\"\ncommand = \"x\"\n");
  auto m = chat();
  // Without a host the rows come from the declarations alone.
  m->host = nullptr;
  mcpSnapshot snap = m->buildMCPSnapshot();
  ASSERT_EQ(snap.servers.size(), 1u);
  // The declaration says nothing about starting, which counts as starting by itself; otherwise the
  // row would read "disabled".
  EXPECT_EQ(snap.servers[0].Status, "deferred");

  // A project file that leads out of the workspace fails the load.
  fs::create_symlink(dir_ / "outside.toml", dir_ / "ws/kestovan.toml");
  // The target of the link exists, so the load fails because the link leaves the workspace and not
  // because a file is absent.
  std::ofstream(dir_ / "outside.toml") << "";
  host_ = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  host_->RecordFailure(base::Errorf("down"), fakeServer("h"));
  m->host = host_;
  snap = m->buildMCPSnapshot();
  // The failed load drops the declaration "a" as well, so the host's row below is the only one
  // left.
  EXPECT_NE(snap.err, "");
  ASSERT_EQ(snap.servers.size(), 1u);  // host rows still listed
  EXPECT_EQ(snap.servers[0].Name, "h");
}

// Opening the panel reads the configuration: a file the runtime load would migrate stays as it is.
TEST_F(MCPManagerTest, OpeningThePanelWritesNoConfiguration) {
  const std::string text = "[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"eager\"\n";
  writeUserConfig(text);
  auto m = chat();
  m->openMCPManager("");
  ASSERT_EQ(m->mcp->snapshot.servers.size(), 1u);
  EXPECT_EQ(m->mcp->snapshot.servers[0].Name, "a");
  // A refresh builds a second snapshot, which must leave the file alone just like the first.
  m->refreshMCPManager();
  std::ifstream in(userConfig());
  // The whole text is compared, so even a rewrite that kept the meaning would fail.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            text);
}

TEST(MCPManagerSnapshot, GroupsSortStablyAndDeclarationsMerge) {
  config::PluginEntry decl;
  decl.name = "s";
  decl.type = " SSE ";
  decl.url = "https://s.example/sse";
  decl.source = "project_mcp_json";
  // The row stands for a failed server from the host. Its transport "stdio" is there to be
  // replaced by the declared one.
  mcpServerView row;
  row.Name = "s";
  row.Status = "failed";
  row.Error = "HTTP 401 Unauthorized";
  row.Transport = "stdio";
  // The overload taking a root makes its own finder of declaring files; the source alone leads to
  // the .mcp.json under that root.
  const mcpServerView merged = withMCPPluginConfig("/ws", row, decl);
  // " SSE " is trimmed and lower-cased before it replaces the host's transport.
  EXPECT_EQ(merged.Transport, "sse");
  // The result rests on the error the row brought along and the URL the declaration added, so the
  // diagnosis must see the merged row.
  EXPECT_EQ(merged.AuthStatus, "required");
  EXPECT_EQ(merged.AuthURL, "https://s.example/sse");
  EXPECT_EQ(merged.ConfigPath, "/ws/.mcp.json");
  EXPECT_EQ(mcpServerGroupRank(merged), 1);
  EXPECT_EQ(mcpServerGroupRank(mcpmgrServer("p", "connected", "plugin_package")), 0);
  // An undeclared server has an empty source and sorts with the global ones.
  EXPECT_EQ(mcpServerGroupRank(mcpmgrServer("h", "connected", "")), 2);
  EXPECT_EQ(mcpServerGroupRank(mcpmgrServer("l", "connected", "legacy_user_config")), 2);
}

// ---- Menus -------------------------------------------------------------------------------------

TEST(MCPManagerMenu, ByState) {
  const std::string cfg = "/home/u/.kestovan/config.toml";
  struct Case {
    std::string name;
    mcpServerView server;
    std::vector<std::string> want;
  };
  // "View tools" is offered for a server with a tool count above 0, so the cases that expect it go
  // through this helper.
  auto withTools = [](mcpServerView s) {
    s.Tools = 2;
    return s;
  };
  // A remote transport is what brings "Clear authentication" into the menu of a server without an
  // authentication error.
  auto remote = [](mcpServerView s) {
    s.Transport = "http";
    return s;
  };
  mcpServerView auth = withTools(mcpmgrServer("a", "failed"));
  // The 401 in the error turns the failed menu from "Retry" into "Authenticate" and adds "Clear
  // authentication", even though the status is the same "failed".
  auth.Error = "401 Unauthorized";
  mcpServerView failed = mcpmgrServer("f", "failed");
  failed.Error = "exit status 1";
  // No declaration and no error text: the expected menu has neither "Edit config" nor "View logs".
  mcpServerView undeclaredFailure = mcpmgrServer("u", "failed", "");
  // The expected menu offers neither editing nor removal for a server that comes with a plugin
  // package.
  mcpServerView plugin = withTools(mcpmgrServer("p", "connected", "plugin_package"));
  const std::vector<Case> cases = {
      {"connected remote",
       withTools(remote(mcpmgrServer("c", "connected"))),
       {"View tools", "Reconnect", "Edit config", "Clear authentication",
        "Disable for this session", "Remove server"}},
      {"connected stdio, no tools",
       mcpmgrServer("c", "connected"),
       {"Reconnect", "Edit config", "Disable for this session", "Remove server"}},
      {"failed, authentication required",
       auth,
       {"View tools", "Authenticate", "Clear authentication", "View logs", "Edit config",
        "Disable for this session", "Remove server"}},
      {"failed otherwise",
       failed,
       {"Retry", "View logs", "Edit config", "Disable for this session", "Remove server"}},
      {"failed, not declared",
       undeclaredFailure,
       {"Retry", "Disable for this session", "Remove server"}},
      {"deferred",
       remote(mcpmgrServer("d", "deferred")),
       {"Reconnect", "Edit config", "Clear authentication", "Disable for this session",
        "Remove server"}},
      {"disabled",
       mcpmgrServer("x", "disabled"),
       {"Enable and connect", "Edit config", "Remove server"}},
      {"initializing",
       mcpmgrServer("i", "initializing"),
       {"Edit config", "Disable for this session", "Remove server"}},
      {"plugin package", plugin, {"View tools", "Reconnect", "Disable for this session"}},
  };
  for (const Case& c : cases) {
    // The order counts as much as the content, since the digit keys pick rows by position.
    EXPECT_THAT(mcpmgrLabels(mcpActionsFor(cfg, c.server)), ::testing::ElementsAreArray(c.want))
        << c.name;
  }
  // "Edit config" needs a path: the server's own, else the user's.
  mcpServerView noPath = mcpmgrServer("n", "connected");
  noPath.ConfigPath = "";
  // A user path of blanks counts as no path, so "Edit config" disappears while the other rows
  // stay.
  EXPECT_THAT(mcpmgrLabels(mcpActionsFor("  ", noPath)),
              ElementsAre("Reconnect", "Disable for this session", "Remove server"));
  EXPECT_EQ(mcpConfigPathForView(" /u.toml ", noPath), "/u.toml");
}

// ---- Keys --------------------------------------------------------------------------------------

struct mcpmgrKeyCase {
  std::string name;
  mcpStage stage;
  // The state before the keys; the values wanted afterwards stand at the end of the struct in the
  // same order.
  int sel, action, confirm;
  std::string opened;  // the manager's name
  std::vector<std::string> keys;
  bool open;  // still open after the keys
  // This and the values below are compared only when the panel is still open.
  mcpStage wantStage;
  int wantSel, wantAction, wantConfirm;
};

TEST_F(MCPManagerTest, KeysPerStage) {
  std::vector<mcpServerView> three = {mcpmgrServer("one", "connected"),
                                      mcpmgrServer("two", "disabled"),
                                      mcpmgrServer("three", "deferred")};
  // With one tool the menu of "one" has five rows: view tools, reconnect, edit, disable, remove.
  // The cases count on this: 4 is the last row and the digit 5 is the removal.
  three[0].Tools = 1;
  using S = mcpStage;
  // Some values to trace: the confirmation opens with confirm at 1, on "Cancel". Three toggles
  // from 1 go to 0, 1 and back to 0. "n" and Enter on "Cancel" keep the menu row, while Esc goes
  // through the shared way back and sets it to 0. An unknown name with sel at 0 works on "one".
  const std::vector<mcpmgrKeyCase> cases = {
      {"list down stops at the end",
       S::List,
       0,
       0,
       0,
       "",
       {"down", "j", "j", "j"},
       true,
       S::List,
       2,
       0,
       0},
      {"list up stops at 0", S::List, 1, 0, 0, "", {"k", "up", "up"}, true, S::List, 0, 0, 0},
      {"list enter opens details", S::List, 1, 3, 0, "", {"enter"}, true, S::Detail, 1, 0, 0},
      {"list right and l open details", S::List, 2, 0, 0, "", {"l"}, true, S::Detail, 2, 0, 0},
      {"capital J is not a key", S::List, 0, 0, 0, "", {"J", "Q"}, true, S::List, 0, 0, 0},
      {"esc closes the list", S::List, 0, 0, 0, "", {"esc"}, false, S::List, 0, 0, 0},
      {"detail back to the list", S::Detail, 0, 2, 0, "one", {"h"}, true, S::List, 0, 0, 0},
      {"detail moves within the menu",
       S::Detail,
       0,
       0,
       0,
       "one",
       {"down", "down", "down", "down", "down", "down", "down"},
       true,
       S::Detail,
       0,
       4,
       0},
      {"detail 0 and a digit past the menu do nothing",
       S::Detail,
       0,
       1,
       0,
       "one",
       {"0", "9", "l", "right"},
       true,
       S::Detail,
       0,
       1,
       0},
      {"detail 1 applies view tools", S::Detail, 0, 3, 0, "one", {"1"}, true, S::Tools, 0, 0, 0},
      {"detail number opens the remove confirmation",
       S::Detail,
       0,
       0,
       0,
       "one",
       {"5"},
       true,
       S::ConfirmRemove,
       0,
       4,
       1},
      {"tools back to detail", S::Tools, 0, 3, 0, "one", {"esc"}, true, S::Detail, 0, 0, 0},
      {"tools back to the list without a name",
       S::Tools,
       0,
       0,
       0,
       "",
       {"left"},
       true,
       S::List,
       0,
       0,
       0},
      {"logs ignore other keys",
       S::Logs,
       0,
       0,
       0,
       "one",
       {"enter", "1", "down"},
       true,
       S::Logs,
       0,
       0,
       0},
      {"confirm toggles",
       S::ConfirmRemove,
       0,
       4,
       1,
       "one",
       {"j", "up", "k"},
       true,
       S::ConfirmRemove,
       0,
       4,
       0},
      {"confirm n keeps the menu row",
       S::ConfirmRemove,
       0,
       4,
       1,
       "one",
       {"n"},
       true,
       S::Detail,
       0,
       4,
       1},
      {"confirm enter on cancel",
       S::ConfirmClearAuth,
       0,
       2,
       1,
       "one",
       {"enter"},
       true,
       S::Detail,
       0,
       2,
       1},
      {"confirm esc resets the menu row",
       S::ConfirmRemove,
       0,
       4,
       1,
       "one",
       {"esc"},
       true,
       S::Detail,
       0,
       0,
       1},
      {"confirm q closes without running",
       S::ConfirmRemove,
       0,
       4,
       1,
       "one",
       {"q"},
       false,
       S::List,
       0,
       0,
       0},
      {"ctrl+c closes", S::Detail, 0, 0, 0, "one", {"ctrl+c"}, false, S::List, 0, 0, 0},
      {"detail of an unknown name works on the highlighted row",
       S::Detail,
       0,
       0,
       0,
       "gone-but-sel-9",
       {"down"},
       true,
       S::Detail,
       0,
       1,
       0},
  };
  for (const mcpmgrKeyCase& c : cases) {
    auto m = chat();
    // The manager is filled by hand, because openMCPManager would read its servers from the
    // configuration. A new one for each case keeps the cases independent.
    auto mgr = std::make_shared<mcpManager>();
    mgr->snapshot.servers = three;
    mgr->stage = c.stage;
    mgr->sel = c.sel;
    mgr->action = c.action;
    mgr->confirm = c.confirm;
    mgr->name = c.opened;
    m->mcp = mgr;
    for (const std::string& k : c.keys) {
      // Names of one character are sent as typed text, longer ones as named keys.
      const tui::KeyMsg msg = k.size() == 1 ? typed(k) : key(k);
      // None of the keys in the table leads to a command for the update loop to run.
      EXPECT_FALSE(m->handleMCPManagerKey(msg)) << c.name;
    }
    ASSERT_EQ(m->mcp != nullptr, c.open) << c.name;
    // A closed panel has no state left to compare.
    if (!c.open) continue;
    EXPECT_EQ(m->mcp->stage, c.wantStage) << c.name;
    EXPECT_EQ(m->mcp->sel, c.wantSel) << c.name;
    EXPECT_EQ(m->mcp->action, c.wantAction) << c.name;
    EXPECT_EQ(m->mcp->confirm, c.wantConfirm) << c.name;
  }

  // A selected server that is gone (no name match, sel out of range): any key goes to the list.
  auto m = chat();
  auto mgr = std::make_shared<mcpManager>();
  mgr->stage = mcpStage::Detail;
  mgr->sel = 5;
  mgr->name = "gone";
  m->mcp = mgr;
  // "x" is bound to nothing, so the move to the list can only come from the missing server.
  m->handleMCPManagerKey(typed("x"));
  EXPECT_EQ(m->mcp->stage, mcpStage::List);
  // An empty list: enter does nothing, esc closes.
  m->mcp->stage = mcpStage::List;
  m->handleMCPManagerKey(key("enter"));
  EXPECT_EQ(m->mcp->stage, mcpStage::List);
  // sel keeps its stale 5: Enter tests the range before it uses the row and changes nothing.
  EXPECT_EQ(m->mcp->sel, 5);
  m->handleMCPManagerKey(key("esc"));
  EXPECT_EQ(m->mcp, nullptr);
}

TEST_F(MCPManagerTest, ConfirmationYRunsEvenOnCancelAndRefreshFollowsTheList) {
  writeUserConfig(
      "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n\n[[plugins]]\nname = \"b\"\ncommand = \"y\"\n");
  auto m = chat();
  // Opening by name must also place the list's highlight, here on the second row.
  m->openMCPManager("b");
  ASSERT_NE(m->mcp, nullptr);
  EXPECT_EQ(m->mcp->stage, mcpStage::Detail);
  EXPECT_EQ(m->mcp->sel, 1);
  // "y" with "Cancel" highlighted runs the removal: without a controller, its notice.
  m->mcp->stage = mcpStage::ConfirmRemove;
  m->mcp->confirm = 1;
  // The size is kept to prove that the key added a notice and that the last one is not an older
  // line.
  const size_t before = m->transcript.size();
  m->handleMCPManagerKey(typed("y"));
  // The highlight is reset before the action runs, so it is 0 even though the removal was refused.
  EXPECT_EQ(m->mcp->confirm, 0);
  ASSERT_GT(m->transcript.size(), before);
  EXPECT_THAT(tui::StripAnsi(m->transcript.back()), HasSubstr("mcp: no active session"));

  // "r" rebuilds in the list and in the detail stage; a vanished last row moves sel up.
  m->mcp->stage = mcpStage::List;
  // With a name set the refresh would follow that server; clearing it leaves the highlight to the
  // range check alone.
  m->mcp->name.clear();
  writeUserConfig("[[plugins]]\nname = \"a\"\ncommand = \"x\"\n");
  m->handleMCPManagerKey(typed("r"));
  EXPECT_EQ(m->mcp->snapshot.servers.size(), 1u);
  // sel was 1 with two rows; with one row left it is pulled to 0.
  EXPECT_EQ(m->mcp->sel, 0);
  writeUserConfig("");
  m->mcp->stage = mcpStage::Detail;
  // "r" is handled before the selected server is looked up, so it rebuilds the snapshot even when
  // that server is gone.
  m->handleMCPManagerKey(typed("r"));
  EXPECT_TRUE(m->mcp->snapshot.servers.empty());

  // "/mcp tools <unknown>" then esc: to the list.
  m->openMCPManagerTools("nobody");
  // The stage is entered although no server has the name; the name stays empty.
  EXPECT_EQ(m->mcp->stage, mcpStage::Tools);
  m->handleMCPManagerKey(key("esc"));
  // Because the name is empty, Esc goes past the details straight to the list.
  EXPECT_EQ(m->mcp->stage, mcpStage::List);
}

TEST(MCPManagerKeys, NumberKeyIndex) {
  EXPECT_EQ(numberKeyIndex("1", 3), 0);
  EXPECT_EQ(numberKeyIndex("3", 3), 2);
  EXPECT_EQ(numberKeyIndex("4", 3), std::nullopt);
  EXPECT_EQ(numberKeyIndex("0", 3), std::nullopt);
  // A digit key is a single character, so rows after the ninth are out of its reach even when the
  // menu has them.
  EXPECT_EQ(numberKeyIndex("12", 20), std::nullopt);
  EXPECT_EQ(fallbackText("  ", "stdio"), "stdio");
  // Blank text is replaced, but other text keeps its surrounding spaces.
  EXPECT_EQ(fallbackText(" x ", "stdio"), " x ");
}

// ---- Actions -----------------------------------------------------------------------------------

class MCPManagerActionTest : public MCPManagerTest {
 protected:
  std::shared_ptr<control::Controller> controller() {
    // The driver stays in the fixture after Build, so that a test can still reach its workspace
    // and its event sink.
    drv_.emplace();
    return drv_->Build();
  }
  // Needs a transcript with at least one entry, since back() on an empty one is undefined.
  std::string lastNotice(const chatTUI& m) const { return tui::StripAnsi(m.transcript.back()); }
  std::optional<control::ControllerDriver> drv_;
};

TEST_F(MCPManagerActionTest, DeferredConnectHoldsOtherChangesUntilItsMessage) {
  writeUserConfig("[[plugins]]\nname = \"a\"\ncommand = \"x\"\nauto_start = false\n");
  auto c = controller();
  auto m = chat(c);
  m->openMCPManager("a");
  // A copy, not the pointer: the actions refresh the snapshot, which would leave a pointer to a
  // freed row.
  const mcpServerView a = *m->mcp->selectedServer();
  tui::Cmd cmd = m->connectSelectedMCP(a);
  // The command has only been returned, not run, so the time during which the connect is pending
  // can be examined at leisure.
  ASSERT_EQ(cmd.kind(), tui::Cmd::Kind::kFunc);
  EXPECT_TRUE(m->mcpActionPending);
  EXPECT_EQ(lastNotice(*m), "  · connecting a…");
  m->disableSelectedMCP(a);
  EXPECT_EQ(lastNotice(*m), "  · mcp: wait for the current server action to finish");
  // A refused action must change nothing, not even the session's set of disabled names.
  EXPECT_TRUE(m->mcpDisabled.empty());
  // A second connect is refused as well and gives an empty command.
  EXPECT_FALSE(m->connectSelectedMCP(a));

  // Runs the deferred connect here. It must give exactly one message, as that message is what ends
  // the pending state.
  std::vector<tui::Msg> msgs = testing::runFuncs(cmd);
  ASSERT_EQ(msgs.size(), 1u);
  m->Update(msgs[0]);
  EXPECT_FALSE(m->mcpActionPending);
  // The connect fails, and the flag is cleared all the same; otherwise every later action would be
  // refused.
  EXPECT_THAT(lastNotice(*m), HasSubstr("mcp connect: "));
  EXPECT_EQ(m->mcp->stage, mcpStage::Detail);

  // Disable for the session: the name is kept, the configuration untouched.
  std::ifstream in(userConfig());
  // The configuration text before the disabling, compared below to show that the change lives in
  // the session only.
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  m->mcpDisabled.clear();
  m->disableSelectedMCP(a);
  EXPECT_TRUE(m->mcpDisabled.contains("a"));
  EXPECT_EQ(lastNotice(*m), "  · disabled a for this session");
  EXPECT_EQ(m->mcp->stage, mcpStage::Detail);
  std::ifstream again(userConfig());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
            before);

  // A pending runtime switch refuses the changing actions.
  m->modelSwitchPending = true;
  // The panel's key and the text command go through the same refusal, so both are tried while the
  // switch is pending.
  m->mcp->stage = mcpStage::ConfirmRemove;
  m->handleMCPManagerKey(typed("y"));
  EXPECT_EQ(lastNotice(*m), "  · " + std::string(i18n::Current()->RuntimeSwitchPending));
  m->runMCPSubcommand("/mcp connect a");
  EXPECT_EQ(lastNotice(*m), "  · " + std::string(i18n::Current()->RuntimeSwitchPending));
  // The refused "y" left the panel on the confirmation, so the next "y" runs the removal without
  // opening it again.
  m->modelSwitchPending = false;

  // Removal: back to the list with no name.
  m->handleMCPManagerKey(typed("y"));
  EXPECT_EQ(lastNotice(*m), "  · removed a from config");
  EXPECT_EQ(m->mcp->stage, mcpStage::List);
  EXPECT_EQ(m->mcp->name, "");
  // The disabled mark goes with the server; otherwise a new server of the same name would start
  // out disabled.
  EXPECT_FALSE(m->mcpDisabled.contains("a"));
}

// A server the workspace declares asks for a launch grant on the controller's task while the
// panel stays open: the banner shows with the panel and takes the keys until it is answered.
TEST_F(MCPManagerActionTest, ProjectServerConnectIsAnsweredWithThePanelOpen) {
  // The controller comes first, because the project file is written into its driver's workspace.
  auto c = controller();
  std::ofstream(drv_->Workspace() + "/.mcp.json")
      << R"({"mcpServers":{"proj":{"command":"true"}}})";
  auto m = chat(c);
  m->openMCPManager("proj");
  const mcpServerView* proj = m->mcp->selectedServer();
  ASSERT_NE(proj, nullptr);
  ASSERT_EQ(proj->Name, "proj");
  tui::Cmd cmd = m->connectSelectedMCP(*proj);
  ASSERT_EQ(cmd.kind(), tui::Cmd::Kind::kFunc);
  // The connect waits for the answer to its prompt, so it runs on another thread while this one
  // plays the update loop. Running it here would block before Esc could be sent.
  auto running = std::async(std::launch::async, [&cmd] { return testing::runFuncs(cmd); });
  // The prompt must have been raised before its event can be read from the sink.
  ASSERT_TRUE(drv_->sink->WaitFor(event::Kind::ApprovalRequest, 1));
  // The sink only records events, so the request is handed to the chat by hand.
  event::Event e;
  e.Kind = event::Kind::ApprovalRequest;
  e.Approval = drv_->sink->Of(event::Kind::ApprovalRequest)[0].Approval;
  m->Update(agentEventMsg{e});
  m->FrameWritten(std::chrono::steady_clock::now());

  const std::string frame = tui::StripAnsi(m->View().content);
  EXPECT_THAT(frame, HasSubstr("Proj MCP Server"));
  EXPECT_THAT(frame, HasSubstr("start MCP server proj"));
  // The chat is 40 rows high; the banner and the panel together must fit.
  EXPECT_LE(tui::SplitLines(frame).size(), 40u);

  // Esc answers the prompt (no), not the panel.
  m->Update(key("esc"));
  EXPECT_FALSE(m->pendingApproval);
  ASSERT_NE(m->mcp, nullptr);
  // Had the panel received Esc, it would have gone from the details back to the list.
  EXPECT_EQ(m->mcp->stage, mcpStage::Detail);
  // The answer releases the connect, so the other thread can finish; its result is then applied on
  // this one.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  std::vector<tui::Msg> msgs = running.get();
  ASSERT_EQ(msgs.size(), 1u);
  m->Update(msgs[0]);
  EXPECT_FALSE(m->mcpActionPending);
  // The declined prompt comes back as an ordinary connect error, through the same message as other
  // failures.
  EXPECT_THAT(lastNotice(*m), HasSubstr("mcp connect: project-provided MCP server \"proj\""));
}

// The result applies to the controller it ran on, and the details come back only while the panel
// is still on that server.
TEST_F(MCPManagerActionTest, ConnectDoneAppliesToItsControllerAndServerOnly) {
  writeUserConfig(
      "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n\n[[plugins]]\nname = \"b\"\ncommand = \"y\"\n");
  auto c = controller();
  auto m = chat(c);
  control::ControllerDriver other;
  // A second live controller that is not the chat's stands for one that was replaced while a
  // connect ran on it.
  std::shared_ptr<control::SessionAPI> replaced = other.Build();
  // Delivers the message of a finished connect to "a" with 3 tools, as if it had run on the given
  // controller. The flag is raised by hand first, so each call also proves that the message clears
  // it.
  const auto done = [&](std::shared_ptr<control::SessionAPI> on) {
    mcpConnectDoneMsg msg;
    msg.ctrl = std::move(on);
    msg.name = "a";
    msg.tools = 3;
    m->mcpActionPending = true;
    m->Update(msg);
    EXPECT_FALSE(m->mcpActionPending);
  };
  struct Case {
    std::string name;
    mcpStage stage;
    std::string opened;
    mcpStage want;
  };
  // Success brings back the details only from a stage that shows "a" itself, such as its tools. A
  // removal confirmation that is open stays, so that the user's question is not taken away.
  const std::vector<Case> cases = {
      {"list", mcpStage::List, "", mcpStage::List},
      {"another server's details", mcpStage::Detail, "b", mcpStage::Detail},
      {"the server's tools", mcpStage::Tools, "a", mcpStage::Detail},
      {"the server's removal confirmation", mcpStage::ConfirmRemove, "a", mcpStage::ConfirmRemove},
  };
  for (const Case& tc : cases) {
    m->openMCPManager(tc.opened);
    m->mcp->stage = tc.stage;
    // "a" starts out disabled, so that a successful connect has a mark to clear.
    m->mcpDisabled = {"a"};
    done(c);
    EXPECT_EQ(m->mcp->stage, tc.want) << tc.name;
    // The panel stays on the server the user opened, even if another one has connected.
    EXPECT_EQ(m->mcp->name, tc.opened) << tc.name;
    EXPECT_TRUE(m->mcpDisabled.empty()) << tc.name;
    EXPECT_EQ(lastNotice(*m), "  · connected a — 3 tools (available next message)") << tc.name;
  }

  // From a replaced controller: nothing but the flag and a notice.
  m->openMCPManager("b");
  m->mcpDisabled = {"a"};
  const std::shared_ptr<mcp::Host> before = m->host;
  // A message without a controller is handled like one from a replaced controller.
  for (const std::shared_ptr<control::SessionAPI>& on :
       {replaced, std::shared_ptr<control::SessionAPI>()}) {
    done(on);
    EXPECT_EQ(lastNotice(*m),
              "  · mcp connect: a finished on a replaced session; nothing was applied");
    // The disabled mark stays, since the connection belongs to a session that is no longer shown.
    EXPECT_TRUE(m->mcpDisabled.contains("a"));
    EXPECT_EQ(m->mcp->name, "b");
    EXPECT_EQ(m->host, before);
  }
}

// "/mcp connect" is the panel's deferred connect; "/mcp remove" the panel's removal.
TEST_F(MCPManagerActionTest, TextSubcommandsShareThePanelActions) {
  // The second name contains an escape character, written as a TOML escape, to test how such names
  // are printed and looked up.
  writeUserConfig(
      "[[plugins]]\nname = \"a\"\ncommand = \"x\"\nauto_start = false\n\n"
      "[[plugins]]\nname = \"e\\u001b[2J\"\ncommand = \"y\"\n");
  auto c = controller();
  auto m = chat(c);
  m->mcpDisabled = {"a", "e\x1b[2J"};
  tui::Cmd cmd = m->runMCPSubcommand("/mcp connect a");
  ASSERT_EQ(cmd.kind(), tui::Cmd::Kind::kFunc);
  EXPECT_TRUE(m->mcpActionPending);
  EXPECT_EQ(lastNotice(*m), "  · connecting a…");
  // The text removal obeys the same pending flag as the panel's actions.
  EXPECT_FALSE(m->runMCPSubcommand("/mcp remove a"));
  EXPECT_EQ(lastNotice(*m), "  · mcp: wait for the current server action to finish");
  std::vector<tui::Msg> msgs = testing::runFuncs(cmd);
  ASSERT_EQ(msgs.size(), 1u);
  // The text command must yield the panel's own message type, since the chat's handling of the
  // result hangs on it.
  ASSERT_NE(std::any_cast<mcpConnectDoneMsg>(&msgs[0]), nullptr);
  m->Update(msgs[0]);
  EXPECT_FALSE(m->mcpActionPending);
  EXPECT_THAT(lastNotice(*m), HasSubstr("mcp connect: "));
  EXPECT_TRUE(m->mcpDisabled.contains("a"));  // a failed connect enables nothing

  EXPECT_FALSE(m->runMCPSubcommand("/mcp remove 'e\x1b[2J'"));
  // The notice shows the escape character as a visible symbol, while the removal and the disabled
  // set work with the raw name.
  EXPECT_EQ(lastNotice(*m), "  · removed e␛[2J from config");
  EXPECT_FALSE(m->mcpDisabled.contains("e\x1b[2J"));
  // An unknown name gives an error notice and no command.
  EXPECT_FALSE(m->runMCPSubcommand("/mcp remove nobody"));
  EXPECT_THAT(lastNotice(*m), HasSubstr("mcp remove: "));
}

TEST_F(MCPManagerActionTest, ClearAuthenticationAndAuthenticate) {
  writeUserConfig(
      "[[plugins]]\nname = \"r\"\ntype = \"http\"\nurl = "
      "\"https://r.example/mcp?token=tok-secret-1&x=1\"\n"
      "\n[[plugins]]\nname = \"plain\"\ncommand = \"p\"\n");
  // There is no controller here: clearing authentication edits the configuration and works without
  // a session, unlike the removal.
  auto m = chat();
  m->openMCPManager("r");
  m->mcp->stage = mcpStage::ConfirmClearAuth;
  m->handleMCPManagerKey(typed("y"));
  EXPECT_EQ(lastNotice(*m), "  · cleared authentication for r; reconnect to authorize again");
  EXPECT_EQ(m->mcp->stage, mcpStage::Detail);
  std::ifstream in(userConfig());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // (A token no temporary folder name can hold by chance.)
  EXPECT_THAT(text, ::testing::Not(HasSubstr("tok-secret-1")));
  // The same action again: nothing is left in the configuration to remove, so the notice speaks of
  // local state instead.
  m->mcp->stage = mcpStage::ConfirmClearAuth;
  m->handleMCPManagerKey(typed("y"));
  EXPECT_EQ(lastNotice(*m), "  · cleared local authentication state for r");

  // A failed remote server built by hand; its 401 is what makes authentication required and its
  // URL the page to open.
  mcpServerView s = mcpmgrServer("r", "failed");
  s.Transport = "http";
  s.URL = "https://r.example/mcp";
  s.Error = "401";
  // A connected stdio server has no URL to open, so the action ends in a notice and an empty
  // command.
  EXPECT_FALSE(m->authenticateMCP(mcpmgrServer("plain", "connected")));
  EXPECT_EQ(lastNotice(*m),
            "  · mcp auth: no authorization URL was returned; view logs for details");
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  // PATH now names just an empty folder, so an opener installed on the machine cannot be found.
  base::env::Set("PATH", bin);
  EXPECT_FALSE(m->authenticateMCP(s));
  EXPECT_THAT(lastNotice(*m), HasSubstr("mcp auth: no system opener found"));
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\n";
  // The lookup needs an executable file. The script itself is not run: the command is only
  // inspected.
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  tui::Cmd cmd = m->authenticateMCP(s);
  ASSERT_EQ(cmd.kind(), tui::Cmd::Kind::kExec);
  EXPECT_EQ(cmd.execSpec().program, bin + "/xdg-open");
  // The URL is one separate argument, so no shell gets to interpret its characters.
  EXPECT_THAT(cmd.execSpec().args, ElementsAre("https://r.example/mcp"));
  // Calls the completion by hand, as the update loop would after the opener ended without an
  // error.
  m->Update(cmd.execDone()(base::Error()));
  EXPECT_EQ(lastNotice(*m), "  · authorization page: https://r.example/mcp");
  // The opener's error is outside text: no escape sequence or line break of it reaches the view.
  m->Update(cmd.execDone()(base::NewError("exit\x1b[2J\nstatus 3")));
  // The escape character becomes a visible symbol and the line break a space, which keeps the
  // notice on one line.
  EXPECT_EQ(lastNotice(*m), "  · authorization page: exit␛[2J status 3");
}

// ---- Editor and opener -------------------------------------------------------------------------

TEST_F(MCPManagerTest, EditorChoice) {
  // The same folder that SetUp put into HOME, so the expected tilde expansions can be spelled out.
  const std::string home = dir_ / "user";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> found;  // programs the lookup finds (under /opt/bin)
    std::string program;
    std::vector<std::string> args;
    std::string display;
    bool opener;
    std::string err;
  };
  // An editor from a variable is used as written and is not searched for: "code" passes though the
  // lookup finds nothing. A blank VISUAL counts as unset and EDITOR is read, but an invalid one
  // ends in an error without trying EDITOR. Only when neither is set does the lookup decide.
  const std::vector<Case> cases = {
      {"VISUAL with arguments",
       {{"VISUAL", "code --wait"}, {"EDITOR", "vim"}},
       {},
       "code",
       {"--wait", "/c.toml"},
       "code",
       false,
       ""},
      {"quoted words",
       {{"EDITOR", "'my editor' -n"}},
       {},
       "my editor",
       {"-n", "/c.toml"},
       "my editor",
       false,
       ""},
      {"variables expand",
       {{"EDITOR", "$ED_BIN ${ED_FLAG}"}, {"ED_BIN", "nano"}, {"ED_FLAG", "-w"}},
       {},
       "nano",
       {"-w", "/c.toml"},
       "nano",
       false,
       ""},
      {"an unset variable alone",
       {{"VISUAL", " "}, {"EDITOR", "$KESTOVAN_NO_SUCH_VAR"}},
       {},
       "",
       {},
       "",
       false,
       "invalid EDITOR/VISUAL value: \"$KESTOVAN_NO_SUCH_VAR\""},
      {"command substitution",
       {{"EDITOR", "vim $(id)"}},
       {},
       "",
       {},
       "",
       false,
       "invalid EDITOR/VISUAL value: shell expansion"},
      {"an invalid VISUAL does not fall back",
       {{"VISUAL", "vi; rm x"}, {"EDITOR", "nano"}},
       {},
       "",
       {},
       "",
       false,
       "invalid EDITOR/VISUAL value: shell control syntax"},
      {"tilde in the first word",
       {{"EDITOR", "~/bin/ed -s"}},
       {},
       home + "/bin/ed",
       {"-s", "/c.toml"},
       "~/bin/ed",
       false,
       ""},
      {"tilde alone", {{"EDITOR", "~"}}, {}, home, {"/c.toml"}, "~", false, ""},
      {"another user's tilde is not expanded",
       {{"EDITOR", "~bob/ed"}},
       {},
       "",
       {},
       "",
       false,
       "invalid EDITOR/VISUAL value: shell expansion"},
      {"tilde later is not expanded",
       {{"EDITOR", "ed ~/x"}},
       {},
       "",
       {},
       "",
       false,
       "invalid EDITOR/VISUAL value: shell expansion"},
      {"search order vim, vi, nano",
       {},
       {"nano", "vi"},
       "/opt/bin/vi",
       {"/c.toml"},
       "vi",
       false,
       ""},
      {"no editor: the system opener",
       {},
       {"xdg-open"},
       "/opt/bin/xdg-open",
       {"/c.toml"},
       "",
       true,
       ""},
      {"no editor and no opener",
       {},
       {},
       "",
       {},
       "",
       false,
       "no system opener found (install xdg-open)"},
  };
  for (const Case& c : cases) {
    // Each case gets an environment of its own on top of the fixture's, undone at the end of the
    // loop body.
    auto vars = base::env::Snapshot();
    vars.erase("VISUAL");
    vars.erase("EDITOR");
    for (const auto& [k, v] : c.env) vars[k] = v;
    base::env::ScopedOverride env(vars);
    // Stands in for the search on PATH, so the outcome does not depend on the programs installed.
    // With "nano" and "vi" found the result is vi: the search order decides, not the order of this
    // list.
    const mcpExecLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
      for (const std::string& f : c.found) {
        if (f == name) return "/opt/bin/" + f;
      }
      return std::nullopt;
    };
    // The blanks around the path must be gone in the editor's last argument.
    base::Result<mcpLaunch> got = mcpEditConfigLaunchCommand(" /c.toml ", lookup);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->spec.program, c.program) << c.name;
    EXPECT_EQ(got->spec.args, c.args) << c.name;
    EXPECT_EQ(got->display, c.display) << c.name;
    EXPECT_EQ(got->systemOpener, c.opener) << c.name;
  }
  // The lookup passed here is empty, and calling it would throw, so the path must be checked
  // before any search.
  EXPECT_EQ(mcpEditConfigLaunchCommand("  ", {}).error().Message(), "no config path available");
  EXPECT_EQ(mcpOpenCommand(" ").error().Message(), "empty target");
}

TEST_F(MCPManagerTest, RefusedEditorValueIsOneNoticeAndNoCommand) {
  writeUserConfig("[[plugins]]\nname = \"a\"\ncommand = \"x\"\n");
  base::env::Set("EDITOR", "vim $(id)");
  auto m = chat();
  m->openMCPManager("a");
  const size_t before = m->transcript.size();
  // The refusal gives an empty command, so no program is started.
  EXPECT_FALSE(m->openMCPConfig(*m->mcp->selectedServer()));
  ASSERT_EQ(m->transcript.size(), before + 1);
  EXPECT_EQ(tui::StripAnsi(m->transcript.back()),
            "  · edit config: invalid EDITOR/VISUAL value: shell expansion");
}

// ---- Views -------------------------------------------------------------------------------------

TEST(MCPManagerView, SmallTexts) {
  EXPECT_EQ(titleText(""), "MCP");
  EXPECT_EQ(titleText("github"), "Github");
  // The first letter takes two bytes in UTF-8, so this fails if a byte is upper-cased instead of a
  // code point.
  EXPECT_EQ(titleText("éclair x"), "Éclair x");
  struct Range {
    int count, sel;
    std::pair<int, int> want;
  };
  // The window is ten rows. Up to ten rows are shown whole; with 30 rows and 15 selected it starts
  // five above, at 10; near the end it stops at the count, so row 29 gives 20 to 30.
  for (const Range& r : std::vector<Range>{{10, 9, {0, 10}},
                                           {11, 0, {0, 10}},
                                           {11, 10, {1, 11}},
                                           {30, 15, {10, 20}},
                                           {30, 29, {20, 30}},
                                           {0, 0, {0, 0}}}) {
    EXPECT_EQ(visibleRange(r.count, r.sel, 10), r.want) << r.count << "/" << r.sel;
  }
  std::string out;
  // A blank value writes no line at all, so the details have no labels without content.
  writeMCPDetailField(out, "Env", "  ");
  EXPECT_EQ(out, "");
  writeMCPDetailField(out, "Transport", "stdio");
  writeMCPDetailField(out, "Zeichenüber", "x");
  // The value starts at column 17 in both lines: 10 characters and 7 spaces, then 12 characters
  // and 5 spaces. The umlaut counts as one character although it takes two bytes.
  EXPECT_EQ(out, "Transport:       stdio\nZeichenüber:     x\n");
  mcpServerView s = mcpmgrServer("s", "connected");
  s.Args = {"--api-key", "sk-live-1", "--port", "1"};
  // The argument after the flag is hidden, while the flag itself and the harmless port stay
  // readable.
  EXPECT_EQ(mcpCommandLine(s), "node --api-key <redacted> --port 1");
  s.Transport = "streamable-http";
  s.Command = "";
  s.Args = {};
  s.URL = "https://x";
  // The URL is shown for "http" and "sse" alone; this transport takes the command branch, and the
  // command is empty.
  EXPECT_EQ(mcpCommandLine(s), "");
  EXPECT_EQ(mcpCapabilitiesText(s), "none");
}

std::string mcpmgrFrame(mcpManager& mgr, int width) {
  withThemeOverride theme(buildCLITheme("dark", ""));
  // The colour profile is global, so it is set just around the rendering and put back for the
  // other tests.
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const std::string frame = mgr.render(width);
  tui::SetColorProfile(tui::ColorProfile::kNone);
  const std::vector<std::string> rows = tui::SplitLines(frame);
  // The screen is as high as the frame, so nothing scrolls away before it is read.
  tui::termtest::TermScreen screen(static_cast<int>(rows.size()), std::max(width, 40));
  // The frame goes through a terminal model, so the golden files hold the visible cells and their
  // styles and not one particular sequence of escape codes.
  screen.Feed(tui::termtest::TerminalLines(frame));
  return screen.StyledRows();
}

void mcpmgrExpectGolden(mcpManager& mgr, int width, const std::string& name) {
  EXPECT_TRUE(tui::termtest::MatchesGolden(
      mcpmgrFrame(mgr, width), fs::path(KESTOVAN_FIXTURES) / "mcp_manager" / (name + ".golden")))
      << name;
}

mcpSnapshot mcpmgrGoldenSnapshot() {
  mcpSnapshot snap;
  snap.configPath = "/home/u/.kestovan/config.toml";
  mcpServerView plugin = mcpmgrServer("acme-docs", "connected", "plugin_package");
  plugin.Tools = 3;
  plugin.Prompts = 1;
  mcpServerView proj = mcpmgrServer("repo-tools", "deferred", "project_mcp_json");
  mcpServerView conn = mcpmgrServer("everything", "connected");
  conn.Tools = 15;
  conn.Resources = 7;
  conn.HasTools = true;
  // The token must not show up in the details; the test looks for it after the golden comparison.
  conn.Args = {"stdio", "--token", "sk-secret-value"};
  conn.EnvKeys = {"API_TOKEN", "LOG_LEVEL"};
  for (int i = 0; i < 15; ++i) {
    mcp::ToolInfo t;
    t.Name = "tool_" + std::to_string(i);
    // The escape sequence plays the part of text from a foreign server that tries to colour the
    // panel.
    t.Description = "Does thing number " + std::to_string(i) + "\x1b[31m red?";
    if (i == 2) t.SchemaError = "schema: bad $ref";
    conn.ToolList.push_back(t);
  }
  mcpServerView broken = mcpmgrServer("broken", "failed");
  broken.Command = "false";
  broken.Args = {};
  // Several lines with a bearer token inside, to show that the log keeps its lines apart and hides
  // the credential.
  broken.Error = "exit status 1\nstderr: Authorization: Bearer abcdefghijklmnop\nsecond line";
  // Longer than the name column of the list, so the row has to shorten it.
  mcpServerView auth = mcpmgrServer("a-very-long-server-name-that-needs-cutting", "failed");
  auth.Transport = "http";
  auth.URL = "https://mcp.example.com/mcp";
  auth.Error = "HTTP 401 Unauthorized";
  auth.AuthStatus = "required";
  auth.AuthURL = auth.URL;
  mcpServerView off = mcpmgrServer("off", "disabled");
  mcpServerView slow = mcpmgrServer("slow", "initializing", "");
  slow.Transport = "";
  // The rows are already grouped as plugin, project and others, since the sorting belongs to
  // buildMCPSnapshot and not to the view.
  snap.servers = {plugin, proj, conn, broken, auth, off, slow};
  return snap;
}

TEST(MCPManagerView, Goldens) {
  mcpManager mgr;
  mgr.snapshot = mcpmgrGoldenSnapshot();
  mgr.sel = 2;
  mcpmgrExpectGolden(mgr, 100, "list-100");
  // A width that is not positive falls back to 80.
  mcpmgrExpectGolden(mgr, 0, "list-0");
  EXPECT_EQ(mgr.footerHint(), "↑/↓ navigate · r refresh · Enter for details · Esc to close");

  mgr.stage = mcpStage::Detail;
  struct Detail {
    std::string server, golden;
  };
  for (const Detail& d :
       std::vector<Detail>{{"everything", "detail-connected"},
                           {"broken", "detail-failed"},
                           {"a-very-long-server-name-that-needs-cutting", "detail-auth"},
                           {"repo-tools", "detail-deferred"},
                           {"off", "detail-disabled"},
                           {"slow", "detail-initializing"},
                           {"acme-docs", "detail-plugin"}}) {
    // sel still points to row 2; the name takes precedence, so the details change without moving
    // the list's highlight.
    mgr.name = d.server;
    mgr.action = 99;  // clamped to the last row by the view, in the state
    mcpmgrExpectGolden(mgr, 90, d.golden);
    // The last valid row is the menu's length less one, and each state has a menu of its own
    // length.
    EXPECT_EQ(
        mgr.action,
        static_cast<int>(mcpActionsFor(mgr.snapshot.configPath, *mgr.selectedServer()).size()) - 1);
  }
  mgr.name = "everything";
  EXPECT_THAT(tui::StripAnsi(mgr.render(90)), ::testing::Not(HasSubstr("sk-secret-value")));
  mgr.stage = mcpStage::Tools;
  mcpmgrExpectGolden(mgr, 90, "tools");
  mgr.name = "broken";
  mgr.stage = mcpStage::Logs;
  mcpmgrExpectGolden(mgr, 60, "logs");
  // The credential sits in the middle of the server's error output, so the log must hide it there
  // too.
  EXPECT_THAT(tui::StripAnsi(mgr.render(60)), ::testing::Not(HasSubstr("abcdefghijklmnop")));
  mgr.stage = mcpStage::ConfirmRemove;
  mgr.confirm = 1;
  mcpmgrExpectGolden(mgr, 90, "confirm-remove");
  mgr.stage = mcpStage::ConfirmClearAuth;
  mgr.confirm = 0;
  mcpmgrExpectGolden(mgr, 90, "confirm-clear-auth");
  mgr.name = "nobody";
  // The row number has to be out of range as well, or the view would fall back to the highlighted
  // server.
  mgr.sel = 40;
  EXPECT_EQ(tui::StripAnsi(mgr.render(90)).find("MCP server not found") != std::string::npos, true);

  mcpManager empty;
  // 30 is raised to the minimum of 40, which leaves room for this part of the message on one line.
  EXPECT_THAT(tui::StripAnsi(empty.render(30)), HasSubstr("No MCP servers configured. Use /mcp"));
  EXPECT_EQ(empty.footerHint(), "↑/↓ navigate · Enter to confirm · Esc to cancel");
}

TEST(MCPManagerView, ListWindowAndNameColumn) {
  mcpManager mgr;
  // One row more than the window of ten, so exactly one is hidden at either end.
  for (int i = 1; i <= 11; ++i)
    mgr.snapshot.servers.push_back(mcpmgrServer("s" + std::to_string(i), "deferred"));
  std::string plain = tui::StripAnsi(mgr.render(80));
  EXPECT_THAT(plain, HasSubstr("↓ 1 more below"));
  EXPECT_THAT(plain, ::testing::Not(HasSubstr("more above")));
  mgr.sel = 10;
  plain = tui::StripAnsi(mgr.render(80));
  EXPECT_THAT(plain, HasSubstr("↑ 1 more above"));
  EXPECT_THAT(plain, HasSubstr("Global MCPs"));  // the first visible row's heading
  // The spaces around the name keep "s10" and "s11" from matching.
  EXPECT_THAT(plain, ::testing::Not(HasSubstr(" s1 ")));
  // The name column: 13 cells at 40, 28 from 84 on.
  const mcpServerView longName = mcpmgrServer("abcdefghijklmnopqrstuvwxyz0123456789", "deferred");
  // The name has 36 characters. At 13 cells it keeps 6 on each side of the ellipsis; at 28 it
  // keeps 13 before and 14 after.
  EXPECT_THAT(tui::StripAnsi(mgr.renderListRow(0, 40, longName)),
              HasSubstr("    abcdef…456789 · "));
  EXPECT_THAT(tui::StripAnsi(mgr.renderListRow(0, 100, longName)),
              HasSubstr("    abcdefghijklm…wxyz0123456789 · stdio · ○ preparing in background"));

  // A cut inside the coloured label closes it before the dimmed ellipsis, so that nothing after
  // the row inherits its colour.
  mcpServerView failed = mcpmgrServer("x", "failed");
  // Colours are needed here, because the check is about the escape codes around the cut and not
  // about the text.
  withThemeOverride theme(buildCLITheme("dark", ""));
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const std::string cut = mgr.renderListRow(1, 32, failed);
  // Built while the colour profile is still on; afterwards dim would return the ellipsis without
  // its codes.
  const std::string tail = std::string("\x1b[0m") + dim("…");
  tui::SetColorProfile(tui::ColorProfile::kNone);
  // Fills the 32 cells exactly: 4 of margin, 12 for the name, 11 for the transport with its
  // separators, and 5 for the cut label.
  EXPECT_EQ(tui::StripAnsi(cut), "    x" + std::string(11, ' ') + " · stdio · ✕ fa…");
  // The reset must come directly before the ellipsis; without it the label's colour would run on
  // into what is printed next.
  EXPECT_TRUE(cut.ends_with(tail)) << cut;
}

}  // namespace
}  // namespace kestovan::cli
