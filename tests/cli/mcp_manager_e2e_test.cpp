// The MCP manager in a tmux pane as a person uses it: the reference server and a server that
// cannot start, a connect from the menu, disabling for the session, and the configuration opened
// with a refused editor value and with the system opener; a server that answers 401 and its
// authorization page.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chat_harness.h"
#include "mcp/unauthorized_server_testing.h"

namespace kestovan::clitest {
namespace {

namespace fs = std::filesystem;

class MCPManagerE2ETest : public ChatTest {
 protected:
  std::string ConfigPath() const { return fs::path(home()) / "config.toml"; }
  std::string ConfigText() const {
    std::ifstream in(ConfigPath());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The model, the reference server over stdio and "broken" (the program "false").
  void Configure() {
    ConfigureModel(vendor_->port());
    std::ofstream(ConfigPath(), std::ios::app)
        << "\n[[plugins]]\nname = \"everything\"\ncommand = \""
        << std::string(KESTOVAN_NPM_BIN) + "/mcp-server-everything"
        << "\"\nargs = [\"stdio\"]\nstartup_timeout_seconds = 120\n"
        << "\n[[plugins]]\nname = \"broken\"\ncommand = \"false\"\n";
  }
  // A folder for PATH with node and false, and a recorder xdg-open that adds its arguments to
  // "opened", a line each (no editor on it).
  std::string RecorderBin() {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    for (const char* prog : {"node", "false"}) {
      fs::create_symlink(fs::path("/usr/bin") / prog, bin / prog);
    }
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << std::string(dir_ / "opened") << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    return bin;
  }
  // The number of the menu row labelled label in the pane ("" when not shown).
  static std::string MenuNumber(const std::string& pane, const std::string& label) {
    std::istringstream in(pane);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(". " + label);
      if (at == std::string::npos || at == 0) continue;
      size_t start = at;
      while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
      if (start < at) return line.substr(start, at - start);
    }
    return "";
  }
  // The number of a menu row once the panel has drawn it (the title can be drawn first).
  static std::string WaitMenuNumber(Tmux& tmux, const std::string& label) {
    std::string row;
    tmux.WaitFor([&](const std::string& p) {
      row = MenuNumber(p, label);
      return !row.empty();
    });
    return row;
  }
  // The lines of "opened" once it holds at least count of them (bounded wait).
  std::vector<std::string> Opened(size_t count) const {
    std::vector<std::string> lines;
    for (int waited = 0; waited < 30000; waited += 10) {
      lines.clear();
      std::ifstream in(dir_ / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      poll(nullptr, 0, 10);
    }
    return lines;
  }
  // The number in the pane's "Tools:" detail line ("" when not shown).
  static std::string ToolCount(const std::string& pane) {
    const size_t at = pane.find("Tools:");
    if (at == std::string::npos) return "";
    const size_t start = pane.find_first_of("0123456789", at);
    if (start == std::string::npos) return "";
    return pane.substr(start, pane.find_first_not_of("0123456789", start) - start);
  }
};

TEST_F(MCPManagerE2ETest, ListDisableAndEditWithTheSystemOpener) {
  StartVendor(R"({"/v1/chat/completions": []})");
  Configure();
  const std::string bin = RecorderBin();
  Tmux tmux("kestovan-mcp-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand({{"PATH", bin}}));
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();
  // The configuration as the chat left it after its start.
  const std::string before = ConfigText();

  tmux.TypeLine("/mcp");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) {
    return PaneHas(p, "Manage MCP servers") && PaneHas(p, "broken") && PaneHas(p, "everything");
  })) << tmux.Capture();
  EXPECT_TRUE(PaneHas(tmux.Capture(), "Global MCPs (" + ConfigPath() + ")")) << tmux.Capture();
  tmux.Keys({"q"});

  // The reference server starts in the background: "◌ connecting..." in its details (unless it
  // was quicker than the keys), and the open panel follows it to "✓ connected" by itself.
  tmux.TypeLine("/mcp show everything");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) {
    return PaneHas(p, "Everything MCP Server") &&
           (PaneHas(p, "◌ connecting...") || PaneHas(p, "✓ connected"));
  })) << tmux.Capture();
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return PaneHas(p, "✓ connected"); }, 150000))
      << tmux.Capture();
  const std::string tools = ToolCount(tmux.Capture());
  ASSERT_FALSE(tools.empty() || tools == "0") << tmux.Capture();
  EXPECT_TRUE(PaneHas(tmux.Capture(), "Tools:           " + tools + " tools")) << tmux.Capture();

  // "View tools" lists them; Esc goes back to the details.
  std::string row = WaitMenuNumber(tmux, "View tools");
  ASSERT_EQ(row, "1") << tmux.Capture();
  tmux.Keys({row});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return PaneHas(p, "echo"); }))
      << tmux.Capture();
  tmux.Keys({"Escape"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return PaneHas(p, "Reconnect"); }))
      << tmux.Capture();

  // The list row carries the status and the count.
  tmux.Keys({"Escape"});
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& p) {
    return PaneHas(p, "Manage MCP servers") &&
           PaneHas(p, "stdio · ✓ connected · " + tools + " tools");
  })) << tmux.Capture();

  // "Reconnect" runs in the background: its notice at once, then the count.
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) {
    return PaneHas(p, "Everything MCP Server") && PaneHas(p, "Reconnect");
  })) << tmux.Capture();
  row = WaitMenuNumber(tmux, "Reconnect");
  ASSERT_FALSE(row.empty()) << tmux.Capture();
  tmux.Keys({row});
  tmux.Keys({"q"});
  ASSERT_TRUE(tmux.WaitFor(
      [&](const std::string& p) {
        return PaneHas(p, "connecting everything…") &&
               PaneHas(p, "connected everything — " + tools + " tools (available next message)");
      },
      150000))
      << tmux.Capture();

  // Disable "broken" for the session: the configuration stays byte for byte.
  tmux.TypeLine("/mcp show broken");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return PaneHas(p, "Broken MCP Server"); }))
      << tmux.Capture();
  row = WaitMenuNumber(tmux, "Disable for this session");
  ASSERT_FALSE(row.empty()) << tmux.Capture();
  tmux.Keys({row});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return PaneHas(p, "○ disabled"); }))
      << tmux.Capture();
  EXPECT_EQ(ConfigText(), before);

  // No VISUAL, EDITOR, vim, vi or nano: the system opener gets the configuration path.
  row = WaitMenuNumber(tmux, "Edit config");
  ASSERT_FALSE(row.empty()) << tmux.Capture();
  tmux.Keys({row});
  EXPECT_EQ(Opened(1), std::vector<std::string>{ConfigPath()});
  tmux.Keys({"q"});
  EXPECT_TRUE(tmux.WaitFor([](const std::string& p) {
    return PaneHas(p, "no terminal editor found; opened config with the system default app.");
  })) << tmux.Capture();
  EXPECT_EQ(ConfigText(), before);
  tmux.Keys({"C-c"});
  tmux.Keys({"C-c"});
}

TEST_F(MCPManagerE2ETest, RefusedEditorValue) {
  StartVendor(R"({"/v1/chat/completions": []})");
  Configure();
  Tmux tmux("kestovan-mcp-editor-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand({{"EDITOR", "vim $(id)"}}));
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();
  // The configuration as the chat left it after its start.
  const std::string before = ConfigText();
  tmux.TypeLine("/mcp show broken");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return PaneHas(p, "Broken MCP Server"); }))
      << tmux.Capture();
  const std::string row = WaitMenuNumber(tmux, "Edit config");
  ASSERT_FALSE(row.empty()) << tmux.Capture();
  tmux.Keys({row});
  tmux.Keys({"q"});
  EXPECT_TRUE(tmux.WaitFor([](const std::string& p) {
    return PaneHas(p, "edit config: invalid EDITOR/VISUAL value: shell expansion");
  })) << tmux.Capture();
  EXPECT_EQ(ConfigText(), before);
  tmux.Keys({"C-c"});
  tmux.Keys({"C-c"});
}

// A streamable-HTTP server that answers 401: the list and the details say so, "Authenticate" is
// offered first and opens the server's URL with the system opener; a token in the URL's query
// never reaches the opener's argument (other local users read it with ps).
TEST_F(MCPManagerE2ETest, UnauthorizedServerOpensItsAuthorizationPage) {
  mcp::testing::UnauthorizedServer locked;
  StartVendor(R"({"/v1/chat/completions": []})");
  ConfigureModel(vendor_->port());
  const std::string secret = "s3cret-query-token";
  std::ofstream(ConfigPath(), std::ios::app)
      << "\n[[plugins]]\nname = \"locked\"\ntype = \"http\"\nurl = \"" << locked.URL() << "\"\n"
      << "\n[[plugins]]\nname = \"tokened\"\ntype = \"http\"\nurl = \"" << locked.URL()
      << "?token=" << secret << "\"\n";
  const std::string bin = RecorderBin();
  Tmux tmux("kestovan-mcp-auth-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand({{"PATH", bin}}));
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();

  tmux.TypeLine("/mcp");
  ASSERT_TRUE(tmux.WaitFor(
      [](const std::string& p) {
        size_t rows = 0;
        for (size_t at = p.find("http · ⚠ needs authentication · 0 tools"); at != std::string::npos;
             at = p.find("http · ⚠ needs authentication · 0 tools", at + 1)) {
          ++rows;
        }
        return rows == 2;
      },
      60000))
      << tmux.Capture();
  EXPECT_GT(locked.requests(), 0);

  const std::vector<std::pair<std::string, std::string>> servers{{"locked", "Locked"},
                                                                 {"tokened", "Tokened"}};
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& [name, title] = servers[i];
    tmux.Keys({"q"});
    tmux.TypeLine("/mcp show " + name);
    ASSERT_TRUE(tmux.WaitFor([&](const std::string& p) {
      return PaneHas(p, title + " MCP Server") &&
             PaneHas(p, "Auth:            ✕ not authenticated");
    })) << tmux.Capture();
    EXPECT_FALSE(PaneHas(tmux.Capture(), secret)) << tmux.Capture();
    ASSERT_EQ(WaitMenuNumber(tmux, "Authenticate"), "1") << tmux.Capture();
    tmux.Keys({"1"});
    const std::vector<std::string> opened = Opened(i + 1);
    ASSERT_EQ(opened.size(), i + 1);
    EXPECT_EQ(opened[i], locked.URL()) << name;
  }
  tmux.Keys({"q"});
  EXPECT_TRUE(tmux.WaitFor([&](const std::string& p) {
    return PaneHas(p, "authorization page: " + locked.URL());
  })) << tmux.Capture();
  EXPECT_FALSE(PaneHas(tmux.Capture(), secret)) << tmux.Capture();
  tmux.Keys({"C-c"});
  tmux.Keys({"C-c"});
}

}  // namespace
}  // namespace kestovan::clitest
