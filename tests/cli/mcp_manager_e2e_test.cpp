// The MCP manager in a tmux pane as a person uses it: the reference server and a server that
// cannot start, a connect from the menu, disabling for the session, and the configuration opened
// with a refused editor value and with the system opener.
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
  // A folder for PATH with node and false, and a recorder xdg-open that writes its arguments to
  // "opened" (no editor on it).
  std::string RecorderBin() {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    for (const char* prog : {"node", "false"}) {
      fs::create_symlink(fs::path("/usr/bin") / prog, bin / prog);
    }
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << std::string(dir_ / "opened") << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    return bin;
  }
  static bool Ready(const std::string& pane) { return pane.find("❯") != std::string::npos; }
  static void Type(Tmux& tmux, const std::string& line) {
    tmux.Keys({"-l", line});
    tmux.Keys({"Enter"});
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
  static bool Has(const std::string& pane, const std::string& text) {
    return pane.find(text) != std::string::npos;
  }
};

TEST_F(MCPManagerE2ETest, ListDisableAndEditWithTheSystemOpener) {
  StartVendor(R"({"/v1/chat/completions": []})");
  Configure();
  const std::string bin = RecorderBin();
  Tmux tmux("kestovan-mcp-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand({{"PATH", bin}}));
  ASSERT_TRUE(tmux.WaitFor(Ready)) << tmux.Capture();
  // The configuration as the chat left it after its start.
  const std::string before = ConfigText();

  Type(tmux, "/mcp");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) {
    return Has(p, "Manage MCP servers") && Has(p, "broken") && Has(p, "everything");
  })) << tmux.Capture();
  EXPECT_TRUE(Has(tmux.Capture(), "Global MCPs (" + ConfigPath() + ")")) << tmux.Capture();
  tmux.Keys({"q"});

  // The reference server starts in the background: "◌ connecting..." in its details.
  Type(tmux, "/mcp show everything");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) {
    return Has(p, "Everything MCP Server") && Has(p, "◌ connecting...");
  })) << tmux.Capture();
  tmux.Keys({"q"});

  // Disable "broken" for the session: the configuration stays byte for byte.
  Type(tmux, "/mcp show broken");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return Has(p, "Broken MCP Server"); }))
      << tmux.Capture();
  std::string row = MenuNumber(tmux.Capture(), "Disable for this session");
  ASSERT_FALSE(row.empty()) << tmux.Capture();
  tmux.Keys({row});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return Has(p, "○ disabled"); }))
      << tmux.Capture();
  EXPECT_EQ(ConfigText(), before);

  // No VISUAL, EDITOR, vim, vi or nano: the system opener gets the configuration path.
  row = MenuNumber(tmux.Capture(), "Edit config");
  ASSERT_FALSE(row.empty()) << tmux.Capture();
  tmux.Keys({row});
  for (int waited = 0; waited < 30000 && !fs::exists(dir_ / "opened"); waited += 10) {
    poll(nullptr, 0, 10);
  }
  std::ifstream opened(dir_ / "opened");
  std::string arg;
  std::getline(opened, arg);
  EXPECT_EQ(arg, ConfigPath());
  tmux.Keys({"q"});
  EXPECT_TRUE(tmux.WaitFor([](const std::string& p) {
    return Has(p, "no terminal editor found; opened config with the system default app.");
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
  ASSERT_TRUE(tmux.WaitFor(Ready)) << tmux.Capture();
  // The configuration as the chat left it after its start.
  const std::string before = ConfigText();
  Type(tmux, "/mcp show broken");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& p) { return Has(p, "Broken MCP Server"); }))
      << tmux.Capture();
  const std::string row = MenuNumber(tmux.Capture(), "Edit config");
  ASSERT_FALSE(row.empty()) << tmux.Capture();
  tmux.Keys({row});
  tmux.Keys({"q"});
  EXPECT_TRUE(tmux.WaitFor([](const std::string& p) {
    return Has(p, "edit config: invalid EDITOR/VISUAL value: shell expansion");
  })) << tmux.Capture();
  EXPECT_EQ(ConfigText(), before);
  tmux.Keys({"C-c"});
  tmux.Keys({"C-c"});
}

}  // namespace
}  // namespace kestovan::clitest
