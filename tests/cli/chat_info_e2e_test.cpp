// The information commands of the built chat on a pseudo-terminal against the scripted vendor: a
// prompt and its reply exported as Markdown into the workspace, Up bringing earlier inputs back
// into the composer, and "/goal" setting a goal and starting its turn.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

class ChatInfoE2ETest : public ChatTest {
 protected:
  // The "session-*.md" files of the workspace.
  std::vector<fs::path> Exports() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(work())) {
      const std::string name = entry.path().filename();
      if (name.starts_with("session-") && name.ends_with(".md")) out.push_back(entry.path());
    }
    return out;
  }
};

// The composer's row (" ❯ ..."), trailing blanks removed; "" when none is shown.
std::string ComposerRow(const TermScreen& s) {
  for (const auto& row : s.Screen()) {
    if (!row.starts_with(" ❯")) continue;
    const size_t end = row.find_last_not_of(' ');
    return row.substr(0, end == std::string::npos ? 0 : end + 1);
  }
  return "";
}

TEST_F(ChatInfoE2ETest, ExportRecallAndGoal) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "General Kenobi."},
              {"finish": "stop", "usage": {"prompt": 120, "completion": 8, "total": 128}},
              {"done": true}]},
    {"chat": [{"text": "Working on the goal."}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "Still on it."}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "Done."}, {"finish": "stop"}, {"done": true}]}]})");
  ChatOnPty chat = StartChat({}, 30, 200);
  ASSERT_TRUE(chat.WaitForText("❯")) << chat.Screen();

  chat.Type("hello there\r");
  // The answer, and the turn over: its receipt band and no working line (a line typed while
  // the turn runs would be queued).
  ASSERT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "General Kenobi.") && ScreenHas(s, "128 tok · in 120") &&
           !ScreenHas(s, "Esc cancels");
  })) << chat.Screen();
  ASSERT_TRUE(vendor_->WaitForRequests(1));

  // "/export": one file in the workspace, its full path in the notice.
  chat.Type("/export\r");
  ASSERT_TRUE(chat.WaitForText("session exported to ")) << chat.Screen();
  const std::vector<fs::path> files = Exports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(chat.WaitForText("session exported to " + files[0].string())) << chat.Screen();
  std::ifstream in(files[0]);
  const std::string doc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(doc,
            "# kestovan session\n\n## User\n\nhello there\n\n## Assistant\n\nGeneral Kenobi.\n\n");
  struct stat st {};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Up brings the earlier inputs back, newest first; Down returns to the empty draft.
  chat.Type("\x1b[A");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) { return ComposerRow(s) == " ❯ /export"; }))
      << chat.Screen();
  chat.Type("\x1b[A");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) { return ComposerRow(s) == " ❯ hello there"; }))
      << chat.Screen();
  chat.Type("\x1b[B\x1b[B");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) { return ComposerRow(s) == " ❯"; }))
      << chat.Screen();

  // "/goal x": the notice, and the goal's turn reaches the vendor.
  chat.Type("/goal x\r");
  ASSERT_TRUE(chat.WaitForText("goal set → x")) << chat.Screen();
  ASSERT_TRUE(vendor_->WaitForRequests(2)) << chat.Screen();
  EXPECT_NE(vendor_->Requests()[1].find("Start pursuing the active goal now."), std::string::npos)
      << vendor_->Requests()[1];

  chat.Type("\x04");  // Ctrl+D quits, also while a turn runs
  auto result = WaitChat(chat);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace kestovan::clitest
