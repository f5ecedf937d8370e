// The settings and work-mode commands in the built chat under tmux, as a person types: a
// language change refused while a background shell job runs (the file left byte for byte), and
// "/currency", "/work-mode" and "/effort" writing their keys and rebuilding the session.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

class ChatSettingsE2ETest : public ChatTest {
 protected:
  std::string ConfigText() const { return FileText(fs::path(home()) / "config.toml"); }
  // A provider whose effort can be chosen (low, medium, high).
  void ConfigureEffortModel() {
    std::ofstream(fs::path(home()) / "config.toml")
        << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
        << "base_url = \"http://127.0.0.1:" << vendor_->port() << "/v1\"\nmodel = \"m1\"\n"
        << "api_key = \"test-key\"\nreasoning_protocol = \"openai\"\n";
  }
  std::string Socket(std::string_view name) const {
    return "kestovan-settings-" + std::string(name) + "-" + std::to_string(getpid());
  }
};

TEST_F(ChatSettingsE2ETest, LanguageIsRefusedWhileABackgroundJobRuns) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"tool_call": {"index": 0, "id": "c1", "name": "bash",
                             "arguments": "{\"command\":\"sleep 60\",\"run_in_background\":true}"}},
              {"finish": "tool_calls"}, {"done": true}]},
    {"chat": [{"text": "Started the job."}, {"finish": "stop"}, {"done": true}]}]})");
  Tmux tmux(Socket("lang"));
  tmux.NewSession(work(), TmuxCommand({"--yolo"}));
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();
  tmux.TypeLine("start a job");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"Started the job.", "⚙ 1"}) &&
           pane.find("Esc cancels") == std::string::npos;
  })) << tmux.Capture();
  // As the start-up left it (it moves the key out of the file).
  const std::string before = ConfigText();

  tmux.TypeLine("/language en");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"› /language en",
                             "finish or cancel active work and stop background jobs "
                             "before changing this setting"});
  })) << tmux.Capture();
  EXPECT_EQ(ConfigText(), before);

  tmux.Keys({"C-d"});
  EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(ChatSettingsE2ETest, CurrencyWorkModeAndEffortRebuildTheSession) {
  StartVendor(R"({"/v1/chat/completions": []})");
  ConfigureEffortModel();
  Tmux tmux(Socket("rebuild"));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();

  tmux.TypeLine("/currency USD");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"› /currency USD", "pricing currency set to USD (resolved: USD)"});
  })) << tmux.Capture();
  // The key stands in the [desktop] table.
  const std::string saved = ConfigText();
  const size_t desktop = saved.find("\n[desktop]\n");
  ASSERT_NE(desktop, std::string::npos) << saved;
  const size_t key = saved.find("\ncurrency = \"USD\"", desktop);
  EXPECT_LT(key, saved.find("\n[", desktop + 1)) << saved;

  tmux.TypeLine("/work-mode delivery");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane,
                      {"switching work mode to delivery…",
                       "work mode switched to delivery (conversation carried over; prompt cache "
                       "resets)",
                       "WORK delivery"});
  })) << tmux.Capture();

  tmux.TypeLine("/effort high");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(
        pane, {"setting effort for local to high…", "effort for local set to high",
               // The standard notice once the rebuild is done (the label is the model's).
               "switched to m1 (conversation carried over; prompt cache resets)", "EFFORT high",
               "WORK delivery"});
  })) << tmux.Capture();
  EXPECT_NE(ConfigText().find("effort      = \"high\""), std::string::npos) << ConfigText();

  tmux.Keys({"C-d"});
  EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
}

}  // namespace
}  // namespace kestovan::clitest
