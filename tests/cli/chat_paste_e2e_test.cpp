// Pastes into the chat as a terminal delivers them (bracketed paste on the pty, and tmux's
// paste-buffer): a long paste folds into a label and reaches the model between its marker lines;
// the path of an existing image is saved as an attachment and labelled; the path of another file
// becomes an "@" reference.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

constexpr std::string_view kFive = "l1\nl2\nl3\nl4\nl5";

// "clipboard-YYYYMMDD-HHMMSS.uuuuuu-NNNNNN.png" (the counter has six digits or more).
bool attachmentName(std::string_view name) {
  auto digits = [&](size_t n, bool more) {
    size_t k = 0;
    while (k < name.size() && name[k] >= '0' && name[k] <= '9' && (more || k < n)) ++k;
    if (k < n) return false;
    name.remove_prefix(k);
    return true;
  };
  auto lit = [&](std::string_view s) {
    if (!name.starts_with(s)) return false;
    name.remove_prefix(s.size());
    return true;
  };
  return lit("clipboard-") && digits(8, false) && lit("-") && digits(6, false) && lit(".") &&
         digits(6, false) && lit("-") && digits(6, true) && lit(".png") && name.empty();
}

std::string bracketed(std::string_view text) {
  return "\x1b[200~" + std::string(text) + "\x1b[201~";
}

class ChatPasteE2ETest : public ChatTest {};

TEST_F(ChatPasteE2ETest, FoldedPasteImagePathAndFilePath) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "Got the paste."}, {"finish": "stop"}, {"done": true}]}]})");
  const fs::path pics = fs::path(work()) / "pics";
  fs::create_directories(pics);
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);
  std::ofstream(pics / "shot.png", std::ios::binary) << png;
  std::ofstream(pics / "notes.txt") << "notes\n";

  ChatOnPty chat = StartChat({});
  ASSERT_TRUE(chat.WaitForText("❯")) << chat.Screen();
  chat.Type("look: ");
  chat.Type(bracketed(kFive));
  ASSERT_TRUE(chat.WaitForText("❯ look: [Pasted text #1 · 5 lines]")) << chat.Screen();
  chat.Type("\r");
  ASSERT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "Got the paste.") && !ScreenHas(s, "Esc cancels");
  })) << chat.Screen();
  ASSERT_EQ(vendor_->Requests().size(), 1u);
  // The request record holds the body as a JSON string: its line feeds read "\\n".
  EXPECT_NE(
      vendor_->Requests()[0].find(
          R"(look: [Pasted text #1 · 5 lines]\\n\\n--- Begin [Pasted text #1 · 5 lines] ---\\n)"
          R"(l1\\nl2\\nl3\\nl4\\nl5\\n--- End [Pasted text #1 · 5 lines] ---)"),
      std::string::npos)
      << vendor_->Requests()[0];

  // Idle: the image path is saved and labelled (the numbers go on), the text file referenced.
  chat.Type(bracketed((pics / "shot.png").string()));
  ASSERT_TRUE(chat.WaitForText("❯ [image #2]")) << chat.Screen();
  std::vector<std::string> saved;
  for (const auto& e : fs::directory_iterator(fs::path(work()) / ".kestovan" / "attachments")) {
    saved.push_back(e.path().filename().string());
  }
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(attachmentName(saved[0])) << saved[0];
  chat.Type(bracketed((pics / "notes.txt").string()));
  EXPECT_TRUE(chat.WaitForText("[image #2] @" + (pics / "notes.txt").string())) << chat.Screen();

  chat.Type("\x04");  // Ctrl+D
  auto result = WaitChat(chat);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(ChatPasteE2ETest, TmuxPasteBufferFolds) {
  StartVendor(R"({"/v1/chat/completions": []})");
  Tmux tmux("kestovan-chat-paste-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("❯") != std::string::npos;
  })) << tmux.Capture();
  tmux.Run({"set-buffer", "-b", "kp", std::string(kFive)});
  tmux.Run({"paste-buffer", "-p", "-b", "kp"});
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("❯ [Pasted text #1 · 5 lines]") != std::string::npos;
  })) << tmux.Capture();
  EXPECT_TRUE(vendor_->Requests().empty());
  tmux.Keys({"C-d"});
  EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
}

}  // namespace
}  // namespace kestovan::clitest
