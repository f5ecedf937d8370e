// Copying the transcript with the mouse, as a user does it: a drag over an answer (SGR mouse
// reports written to the terminal) copies it on release. On a desktop (Xvfb with xclip) the X
// clipboard then holds the text and the status line says "copied to clipboard"; over SSH under
// tmux with set-clipboard on, the copy travels as OSC 52 into a tmux buffer and the status line
// says that the terminal may have to allow it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chat_harness.h"
#include "testsupport/xvfb.h"

namespace kestovan::clitest {
namespace {

constexpr std::string_view kAnswer = "Answer to copy, all of it.";

// The SGR mouse reports of a left-button drag along one row from column x0 to x1 (0-based cells).
std::string dragBytes(int row, int x0, int x1) {
  auto report = [row](int code, int x, char end) {
    return "\x1b[<" + std::to_string(code) + ";" + std::to_string(x + 1) + ";" +
           std::to_string(row + 1) + end;
  };
  std::string out = report(0, x0, 'M');
  for (int x = x0 + 1; x <= x1; ++x) out += report(32, x, 'M');
  return out + report(0, x1, 'm');
}

// (row, column) of the first screen row holding text, column counted in cells of a row whose
// characters before it are one cell wide; (-1, -1) when none does.
std::pair<int, int> find(const std::vector<std::string>& rows, std::string_view text) {
  for (size_t r = 0; r < rows.size(); ++r) {
    const size_t at = rows[r].find(text);
    if (at == std::string::npos) continue;
    int col = 0;
    for (size_t i = 0; i < at; ++i) col += (static_cast<unsigned char>(rows[r][i]) & 0xc0) != 0x80;
    return {static_cast<int>(r), col};
  }
  return {-1, -1};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

class ChatMouseE2ETest : public ChatTest {
 protected:
  void StartAnswering() {
    StartVendor(R"({"/v1/chat/completions": [
      {"chat": [{"text": ")" +
                std::string(kAnswer) + R"("}, {"finish": "stop"}, {"done": true}]}]})");
  }
};

TEST_F(ChatMouseE2ETest, DragCopiesToTheXClipboard) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why);
  ASSERT_TRUE(x) << why;
  StartAnswering();
  ChatOnPty chat = StartChat({}, 30, 100, {{"DISPLAY", x->display()}});
  ASSERT_TRUE(chat.WaitForText("❯")) << chat.Screen();
  chat.Type("say it\r");
  ASSERT_TRUE(chat.WaitForText(kAnswer)) << chat.Screen();
  const auto [row, col] = find(lines(chat.Screen()), kAnswer);
  ASSERT_GE(row, 0);
  chat.Type(dragBytes(row, col, col + static_cast<int>(kAnswer.size())));
  EXPECT_TRUE(chat.WaitForText("copied to clipboard")) << chat.Screen();
  std::vector<std::string> env = {"DISPLAY=" + x->display(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp = ArgvOf(env);
  EXPECT_EQ(ProgramOutput({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, envp.data()),
            kAnswer);
  ASSERT_TRUE(chat.WaitForIdle()) << chat.Screen();
  chat.Type("exit\r");
  EXPECT_EQ(WaitChat(chat).exit_code, 0);
}

TEST_F(ChatMouseE2ETest, OverSSHTheCopyGoesThroughTheTerminal) {
  StartAnswering();
  Tmux tmux("kestovan-chat-mouse-" + std::to_string(getpid()));
  const std::string command = TmuxChatCommand({{"SSH_CONNECTION", "127.0.0.1 50000 127.0.0.1 22"}});
  tmux.NewSession(work(), command);
  tmux.Run({"set-option", "-s", "set-clipboard", "on"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("❯") != std::string::npos;
  })) << tmux.Capture();
  tmux.Keys({"-l", "say it"});
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find(kAnswer) != std::string::npos;
  })) << tmux.Capture();
  const auto [row, col] = find(lines(tmux.Capture()), kAnswer);
  ASSERT_GE(row, 0);
  tmux.Keys({"-l", dragBytes(row, col, col + static_cast<int>(kAnswer.size()))});
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("copy sent via OSC 52 — terminal permission may be required") !=
           std::string::npos;
  })) << tmux.Capture();
  EXPECT_EQ(tmux.Run({"show-buffer"}), kAnswer);
  tmux.Keys({"-l", "exit"});
  tmux.Keys({"Enter"});
  EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
}

}  // namespace
}  // namespace kestovan::clitest
