// "/theme" in the built chat under tmux, as a person types: the accent in the terminal's colours
// (256 colours, true colour), a switch saved into the user configuration and swept in, an unknown
// word that leaves the file as it was, and "auto" decided by COLORFGBG.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

class ChatThemeE2ETest : public ChatTest {
 protected:
  std::string ConfigText() const {
    std::ifstream in(fs::path(home()) / "config.toml");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The configuration once it holds needle (the save runs beside the chat; at most 10 s).
  std::string ConfigWith(const std::string& needle) const {
    for (int waited = 0; waited < 10000; waited += 10) {
      if (ConfigText().find(needle) != std::string::npos) break;
      poll(nullptr, 0, 10);
    }
    return ConfigText();
  }
  // The pane with its colours.
  static std::string Colours(Tmux& tmux) { return tmux.Run({"capture-pane", "-p", "-e"}); }
  static bool Ready(const std::string& pane) { return pane.find("❯") != std::string::npos; }
  static void Type(Tmux& tmux, const std::string& line) {
    tmux.Keys({"-l", line});
    tmux.Keys({"Enter"});
  }
};

TEST_F(ChatThemeE2ETest, SwitchSaveAndUnknownWord) {
  StartVendor(R"({"/v1/chat/completions": []})");
  struct tc {
    std::map<std::string, std::string> env;
    std::string accent;  // graphite's, the start-up theme
  };
  int round = 0;
  for (const tc& c : std::vector<tc>{
           {{}, "\x1b[38;5;173m"},
           {{{"COLORTERM", "truecolor"}}, "\x1b[38;2;217;119;87m"},
       }) {
    ConfigureModel(vendor_->port());
    Tmux tmux("kestovan-theme-e2e-" + std::to_string(getpid()) + "-" + std::to_string(round++));
    tmux.NewSession(work(), TmuxChatCommand(c.env));
    ASSERT_TRUE(tmux.WaitFor(Ready)) << tmux.Capture();
    EXPECT_NE(Colours(tmux).find(c.accent), std::string::npos) << Colours(tmux);

    Type(tmux, "/theme ember");
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return pane.find("theme switched to dark / ember") != std::string::npos;
    })) << tmux.Capture();
    Type(tmux, "/theme light");
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return pane.find("theme switched to light / sandstone") != std::string::npos;
    })) << tmux.Capture();
    const std::string saved = ConfigWith("theme_style = \"sandstone\"");
    EXPECT_NE(saved.find("[ui]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("theme = \"light\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("theme_style = \"sandstone\""), std::string::npos) << saved;
    // The light palette's faint colour (243 on 256 colours) once the sweep is over.
    const std::string faint = c.env.empty() ? "\x1b[38;5;243m" : "\x1b[38;2;130;121;111m";
    EXPECT_TRUE(tmux.WaitFor([&](const std::string&) {
      return Colours(tmux).find(faint) != std::string::npos;
    })) << Colours(tmux);

    Type(tmux, "/theme nocturne");
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return pane.find("unknown theme \"nocturne\"") != std::string::npos;
    })) << tmux.Capture();
    EXPECT_EQ(ConfigText(), saved);

    tmux.Keys({"C-d"});
    EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
  }
}

TEST_F(ChatThemeE2ETest, AutoFollowsColorFGBG) {
  StartVendor(R"({"/v1/chat/completions": []})");
  struct tc {
    std::string colorfgbg, from, notice, style;
  };
  int round = 0;
  for (const tc& c : std::vector<tc>{
           {"0;15", "dark", "theme switched to light / sandstone", "sandstone"},
           {"15;0", "light", "theme switched to dark / graphite", "graphite"},
       }) {
    ConfigureModel(vendor_->port());
    std::ofstream(fs::path(home()) / "config.toml", std::ios::app)
        << "\n[ui]\ntheme = \"" << c.from << "\"\n";
    Tmux tmux("kestovan-theme-auto-" + std::to_string(getpid()) + "-" + std::to_string(round++));
    tmux.NewSession(work(), TmuxChatCommand({{"COLORFGBG", c.colorfgbg}}));
    ASSERT_TRUE(tmux.WaitFor(Ready)) << tmux.Capture();
    Type(tmux, "/theme auto");
    ASSERT_TRUE(tmux.WaitFor([&](const std::string& pane) {
      return pane.find(c.notice) != std::string::npos;
    })) << tmux.Capture();
    const std::string saved = ConfigWith("theme = \"auto\"");
    EXPECT_NE(saved.find("theme = \"auto\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("theme_style = \"" + c.style + "\""), std::string::npos) << saved;
    tmux.Keys({"C-d"});
    EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
  }
}

}  // namespace
}  // namespace kestovan::clitest
