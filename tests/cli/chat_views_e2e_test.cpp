// The chat's text views under tmux as a person types them: "/mcp list" with the reference MCP
// server connected over stdio, "/mcp import" of the servers another tool keeps in its SQLite
// database (read only when the program's home is not set explicitly), and the help, hooks,
// memory, forget, output-style and plugin answers.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

constexpr std::string_view kOneAnswer =
    R"({"/v1/chat/completions": [{"chat": [{"text": "ok"}, {"finish": "stop"}, {"done": true}]}]})";

class ChatViewsE2ETest : public ChatTest {
 protected:
  void Quit(Tmux& tmux) {
    tmux.Keys({"C-d"});
    EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
  }
  std::string user() const { return dir_ / "user"; }
  // The reference MCP server of the repository's npm packages (the repository holds the build
  // tree of the program).
  static std::string EverythingProgram() {
    for (fs::path dir = fs::path(KESTOVAN_CLI_PATH).parent_path(); !dir.empty();
         dir = dir.parent_path()) {
      const fs::path bin = dir / "third_party" / "npm" / "node_modules" / ".bin";
      if (fs::exists(bin / "mcp-server-everything"))
        return (bin / "mcp-server-everything").string();
      if (dir == dir.parent_path()) break;
    }
    return "mcp-server-everything";
  }
  // cc-switch's database under the user's home, made by the sqlite3 program: two servers
  // switched on for this program ("fetch" recommended, "flomo-notes" personal), one off.
  void MakeCCSwitchDatabase() {
    const fs::path folder = fs::path(user()) / ".cc-switch";
    fs::create_directories(folder);
    const std::string sql =
        "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT, server_config TEXT, "
        "enabled_codex INTEGER, enabled_kestovan INTEGER);\n"
        "INSERT INTO mcp_servers VALUES ('fetch', 'fetch', '{\"command\": \"false\"}', 0, 1);\n"
        "INSERT INTO mcp_servers VALUES ('flomo-notes', 'flomo-notes', "
        "'{\"command\": \"false\", \"args\": [\"x\"]}', 0, 1);\n"
        "INSERT INTO mcp_servers VALUES ('off', 'off', '{\"command\": \"false\"}', 1, 0);\n";
    const fs::path script = dir_ / "cc-switch.sql";
    std::ofstream(script) << sql;
    const std::string cmd =
        "/usr/bin/sqlite3 '" + (folder / "cc-switch.db").string() + "' < '" + script.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

TEST_F(ChatViewsE2ETest, McpListShowsTheReferenceServerWithItsCounts) {
  StartVendor(kOneAnswer);
  std::ofstream(fs::path(home()) / "config.toml", std::ios::app)
      << "\n[[plugins]]\nname = \"everything\"\ncommand = \"" << EverythingProgram()
      << "\"\nargs = [\"stdio\"]\nstartup_timeout_seconds = 120\n";
  Tmux tmux("kestovan-views-mcp-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand({{"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();
  // The server connects in the background, and its prompts are listed after its tools: ask
  // again until the report lists it with its prompts.
  bool listed = false;
  for (int attempt = 0; attempt < 60 && !listed; attempt++) {
    tmux.TypeLine("/mcp list");
    listed = tmux.WaitFor(
        [](const std::string& pane) {
          return PaneHas(pane, "MCP servers (1)") && PaneHas(pane, "✓ everything (stdio)") &&
                 PaneHas(pane, "      prompts");
        },
        3000);
  }
  ASSERT_TRUE(listed) << tmux.Capture() << FileText(dir_ / "tmux-err");
  const std::string pane = tmux.Capture();
  EXPECT_TRUE(PaneHas(pane, " tools · ")) << pane;
  EXPECT_TRUE(PaneHas(pane, " prompts · ")) << pane;
  EXPECT_TRUE(PaneHas(pane, " resources")) << pane;
  EXPECT_TRUE(PaneHas(pane, "      prompts")) << pane;
  Quit(tmux);
}

// "/mcp add" takes the command line's words, starts the server, saves it in the user file and
// shows it connected; the chat keeps drawing meanwhile.
TEST_F(ChatViewsE2ETest, McpAddConnectsAndSavesTheServer) {
  StartVendor(kOneAnswer);
  Tmux tmux("kestovan-views-mcp-add-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand({{"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();
  tmux.TypeLine("/mcp add ev -- " + EverythingProgram() + " stdio");
  ASSERT_TRUE(tmux.WaitFor(
      [](const std::string& pane) {
        return PaneHas(pane, "connected ev — ") &&
               PaneHas(pane, "saved to global config (available next message)");
      },
      90000))
      << tmux.Capture() << FileText(dir_ / "tmux-err");
  const std::string saved = FileText(fs::path(home()) / "config.toml");
  EXPECT_NE(saved.find("= \"ev\"\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find(EverythingProgram()), std::string::npos) << saved;
  tmux.Run({"clear-history"});
  tmux.TypeLine("/mcp list");
  EXPECT_TRUE(
      tmux.WaitFor([](const std::string& pane) { return PaneHas(pane, "✓ ev (stdio)"); }, 10000))
      << tmux.Capture();
  EXPECT_TRUE(vendor_->Requests().empty());
  Quit(tmux);
}

TEST_F(ChatViewsE2ETest, McpImportReadsTheOtherToolOnlyWithoutAnExplicitHome) {
  StartVendor(kOneAnswer);
  MakeCCSwitchDatabase();

  // KESTOVAN_HOME set: nothing is read.
  {
    Tmux tmux("kestovan-views-imp1-e2e-" + std::to_string(getpid()));
    tmux.NewSession(work(), TmuxChatCommand());
    ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();
    tmux.TypeLine("/mcp import");
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return PaneHas(pane, "mcp import: no candidates found");
    })) << tmux.Capture();
    Quit(tmux);
  }

  // KESTOVAN_HOME unset: the home is the user's ~/.kestovan, and the database is read.
  const fs::path kestovan = fs::path(user()) / ".kestovan";
  fs::create_directories(kestovan);
  fs::copy_file(fs::path(home()) / "config.toml", kestovan / "config.toml");
  std::string command = TmuxChatCommand();
  const std::string set = " 'KESTOVAN_HOME=" + home() + "'";
  ASSERT_NE(command.find(set), std::string::npos) << command;
  command.erase(command.find(set), set.size());

  Tmux tmux("kestovan-views-imp2-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), command);
  ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture() << FileText(dir_ / "tmux-err");
  tmux.TypeLine("/mcp import");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "Import MCP from cc-switch") && PaneHas(pane, "› [x] fetch") &&
           PaneHas(pane, "  [ ] flomo-notes") && PaneHas(pane, "personal");
  })) << tmux.Capture();
  tmux.Keys({"j"});
  tmux.Keys({"Space"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "› [x] flomo-notes");
  })) << tmux.Capture();
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(
               pane,
               "imported 2 selected MCP servers from cc-switch (2 added, 0 updated, 0 connected, "
               "2 failed, 0 skipped)") &&
           !PaneHas(pane, "Import MCP from cc-switch");
  })) << tmux.Capture();
  const std::string config = FileText(kestovan / "config.toml");
  EXPECT_NE(config.find("fetch"), std::string::npos) << config;
  EXPECT_NE(config.find("flomo-notes"), std::string::npos) << config;
  size_t declared = 0;
  for (size_t at = config.find("[[plugins]]"); at != std::string::npos;
       at = config.find("[[plugins]]", at + 1)) {
    declared++;
  }
  EXPECT_EQ(declared, 2u) << config;
  Quit(tmux);
}

TEST_F(ChatViewsE2ETest, SmallViewsAnswer) {
  StartVendor(kOneAnswer);
  Tmux tmux("kestovan-views-small-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();
  struct tc {
    std::string line;
    std::vector<std::string> shown;
  };
  for (const tc& c : std::vector<tc>{
           {"/help",
            {"  /help              list commands", "type a command, or press Tab after / for"}},
           {"/hooks", {"hooks (0 active)", "config: project .kestovan/settings.json"}},
           {"/memory", {"memory: none"}},
           {"/forget", {"usage: /forget <name>"}},
           {"/output-style", {"output styles", "(builtin)", "set agent.output_style"}},
           {"/plugins", {"plugins: none installed"}},
       }) {
    tmux.Run({"clear-history"});
    tmux.TypeLine(c.line);
    ASSERT_TRUE(tmux.WaitFor([&](const std::string& pane) {
      for (const std::string& s : c.shown) {
        if (!PaneHas(pane, s)) return false;
      }
      return PaneIdle(pane);
    })) << c.line
        << "\n"
        << tmux.Capture();
  }
  EXPECT_TRUE(vendor_->Requests().empty());
  Quit(tmux);
}

}  // namespace
}  // namespace kestovan::clitest
