// The question chooser and the rewind picker in the built chat under tmux, as a person types: a
// question of the model answered by a digit (the next request carries the answer) and one
// declined by Esc (the turn ends); three turns that each write a file, rewound in conversation
// only (the prompt back in the composer, the files kept) and, in a fresh run, in code only (the
// files restored), after a summary that Esc cancelled while the model still held it.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

constexpr std::string_view kAskCall =
    R"({"chat": [{"tool_call": {"index": 0, "id": "%ID%", "name": "ask", "arguments":
    "{\"questions\":[{\"header\":\"Style\",\"question\":\"Tabs or spaces?\",\"options\":[{\"label\":\"Tabs\"},{\"label\":\"Spaces\",\"description\":\"four of them\"}]}]}"}},
    {"finish": "tool_calls"}, {"done": true}]})";

std::string askCall(std::string_view id) {
  std::string s(kAskCall);
  s.replace(s.find("%ID%"), 4, id);
  return s;
}

// A turn whose model writes name (content: its name), then says so.
std::string writeTurn(const std::string& name) {
  return R"({"chat": [{"tool_call": {"index": 0, "id": "w-)" + name +
         R"(", "name": "write_file", "arguments": "{\"path\":\")" + name + R"(\",\"content\":\")" +
         name + R"(\"}"}}, {"finish": "tool_calls"}, {"done": true}]},
    {"chat": [{"text": "wrote )" +
         name + R"(."}, {"finish": "stop"}, {"done": true}]})";
}

class ChatChooserE2ETest : public ChatTest {
 protected:
  // Three turns writing a.txt, b.txt and c.txt, each waited for.
  void ThreeTurns(Tmux& tmux) {
    for (const char* name : {"a", "b", "c"}) {
      const std::string file = std::string(name) + ".txt";
      tmux.TypeLine("write " + std::string(name));
      ASSERT_TRUE(tmux.WaitFor([&](const std::string& pane) {
        return PaneHas(pane, "wrote " + file + ".") && PaneIdle(pane);
      })) << tmux.Capture();
      ASSERT_EQ(FileText(fs::path(work()) / file), file);
    }
  }
  // Opens the picker on the second turn's options.
  void RewindSecondTurn(Tmux& tmux) {
    tmux.TypeLine("/rewind");
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return PaneHas(pane, "⟲ Rewind — pick a turn") && PaneHas(pane, "❯ 3. write c  (1 file)") &&
             PaneHas(pane, "2. write b  (1 file)");
    })) << tmux.Capture();
    tmux.Keys({"Up"});
    tmux.Keys({"Enter"});
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return PaneHas(pane, "⟲ Restore to turn 2 write b") && PaneHas(pane, "2. Conversation only");
    })) << tmux.Capture();
  }
  void Quit(Tmux& tmux) {
    tmux.Keys({"C-d"});
    EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
  }
};

TEST_F(ChatChooserE2ETest, QuestionAnsweredByADigitAndDeclinedByEsc) {
  StartVendor(R"({"/v1/chat/completions": [)" + askCall("a1") + R"(,
    {"chat": [{"text": "Spaces it is."}, {"finish": "stop"}, {"done": true}]},)" +
              askCall("a2") + "]}");
  Tmux tmux("kestovan-chooser-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();

  tmux.TypeLine("format it");
  auto shown = [](const std::string& pane) {
    return PaneHas(pane, "? Tabs or spaces?") && PaneHas(pane, "1. Tabs") &&
           PaneHas(pane, "2. Spaces") && PaneHas(pane, "four of them") &&
           PaneHas(pane, "3. Type something else") && PaneHas(pane, "4. None — just chat");
  };
  ASSERT_TRUE(tmux.WaitFor(shown)) << tmux.Capture();
  tmux.Keys({"-l", "2"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "Spaces it is.") && PaneIdle(pane) && !PaneHas(pane, "? Tabs or spaces?");
  })) << tmux.Capture();
  ASSERT_EQ(vendor_->Requests().size(), 2u);
  // The answer went back as the ask call's result.
  const std::string second = vendor_->Requests()[1];
  EXPECT_NE(second.find("Spaces"), std::string::npos) << second;
  EXPECT_NE(second.find("a1"), std::string::npos) << second;

  tmux.TypeLine("and the tests?");
  ASSERT_TRUE(tmux.WaitFor(shown)) << tmux.Capture();
  tmux.Keys({"Escape"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneIdle(pane) && !PaneHas(pane, "? Tabs or spaces?");
  })) << tmux.Capture();
  EXPECT_EQ(vendor_->Requests().size(), 3u) << "no request after a declined question";
  Quit(tmux);
}

TEST_F(ChatChooserE2ETest, RewindConversationOnlyThenCodeOnlyAfterACancelledSummary) {
  StartVendor(R"({"/v1/chat/completions": [)" + writeTurn("a.txt") + "," + writeTurn("b.txt") +
              "," + writeTurn("c.txt") + "]}");
  {
    Tmux tmux("kestovan-rewind-c-e2e-" + std::to_string(getpid()));
    tmux.NewSession(work(), TmuxCommand({"--yolo"}));
    ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();
    ThreeTurns(tmux);
    RewindSecondTurn(tmux);
    tmux.Keys({"-l", "c"});
    // The prompt is back in the composer; the files stay.
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return PaneHas(pane, "rewound conversation to turn 1") && PaneHas(pane, "❯ write b") &&
             !PaneHas(pane, "⟲");
    })) << tmux.Capture();
    for (const char* file : {"a.txt", "b.txt", "c.txt"}) {
      EXPECT_EQ(FileText(fs::path(work()) / file), file);
    }
    tmux.Keys({"Escape"});  // clears the composer
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) { return !PaneHas(pane, "❯ write b"); }))
        << tmux.Capture();
    Quit(tmux);
  }

  // A fresh run: the summary is held open by the model and cancelled; then code only.
  StartVendor(R"({"/v1/chat/completions": [)" + writeTurn("a.txt") + "," + writeTurn("b.txt") +
              "," + writeTurn("c.txt") + R"(, {"chat": [{"stall": true}]}]})");
  Tmux tmux("kestovan-rewind-d-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxCommand({"--yolo"}));
  ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();
  ThreeTurns(tmux);
  ASSERT_FALSE(Transcripts().empty());
  const fs::path transcript = Transcripts().back();
  const std::string saved = SavedText(transcript);

  RewindSecondTurn(tmux);
  tmux.Keys({"-l", "s"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "summarizing… (Esc cancels)");
  })) << tmux.Capture();
  ASSERT_TRUE(vendor_->WaitForRequests(7));
  tmux.Keys({"Escape"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "summary cancelled — conversation unchanged");
  })) << tmux.Capture();
  EXPECT_EQ(SavedText(transcript), saved);

  RewindSecondTurn(tmux);
  tmux.Keys({"-l", "d"});
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& pane) {
    return PaneHas(pane, "rewound code to turn 1") && !fs::exists(fs::path(work()) / "b.txt");
  })) << tmux.Capture();
  EXPECT_EQ(FileText(fs::path(work()) / "a.txt"), "a.txt");
  EXPECT_FALSE(fs::exists(fs::path(work()) / "c.txt"));
  EXPECT_EQ(SavedText(transcript), saved) << "code only leaves the conversation";
  Quit(tmux);
}

}  // namespace
}  // namespace kestovan::clitest
