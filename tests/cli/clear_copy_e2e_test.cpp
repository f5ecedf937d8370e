// "/clear" and "/copy" in the built chat under tmux, as a person types: the confirmation opens on
// "Cancel", so Enter keeps the session file and "y" deletes it; the copy picker copies the part
// of a two-part answer that was picked, through the system clipboard's failing tools and then the
// terminal (tmux with set-clipboard on keeps it as a buffer), or over SSH through the terminal
// alone.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

// A turn whose answer comes in two parts, a read of a file between them.
constexpr std::string_view kTwoParts = R"({"/v1/chat/completions": [
    {"chat": [{"text": "Part one: reading the notes."},
              {"tool_call": {"index": 0, "id": "r1", "name": "read_file",
                             "arguments": "{\"path\":\"notes.txt\"}"}},
              {"finish": "tool_calls"}, {"done": true}]},
    {"chat": [{"text": "Part two: the notes are fine."}, {"finish": "stop"}, {"done": true}]}]})";

class ClearCopyE2ETest : public ChatTest {
 protected:
  void Quit(Tmux& tmux) {
    tmux.Keys({"C-d"});
    EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
  }
  // Clipboard tools that fail, first on PATH; each call is noted in "clipboard-calls".
  std::string FailingClipboardPath() {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    for (const char* name : {"wl-copy", "xclip", "xsel"}) {
      const fs::path tool = bin / name;
      std::ofstream(tool) << "#!/bin/sh\necho " << name << " >>'"
                          << std::string(dir_ / "clipboard-calls")
                          << "'\necho 'cannot open display' >&2\nexit 1\n";
      fs::permissions(tool, fs::perms::owner_all);
    }
    return bin.string() + ":/usr/bin:/bin";
  }
  // Asks the question, waits for both parts, opens the picker and takes the older part.
  void CopyThePartOne(Tmux& tmux) {
    ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();
    tmux.TypeLine("check the notes");
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return PaneHas(pane, "Part two: the notes are fine.") && PaneIdle(pane);
    })) << tmux.Capture();
    tmux.TypeLine("/copy");
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return PaneHas(pane, "pick a response to copy:") &&
             PaneHas(pane, "1. Part two: the notes are fine.") &&
             PaneHas(pane, "2. Part one: reading the notes.") &&
             PaneHas(pane, "↑/↓ navigate · Enter copy · Esc cancel");
    })) << tmux.Capture();
    tmux.Keys({"Down"});
    tmux.Keys({"Enter"});
  }
};

TEST_F(ClearCopyE2ETest, ClearAsksFirstAndYDeletesTheSession) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "Remembered."}, {"finish": "stop"}, {"done": true}]}]})");
  Tmux tmux("kestovan-clear-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor(PaneIdle)) << tmux.Capture();
  tmux.TypeLine("remember this");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "Remembered.") && PaneIdle(pane);
  })) << tmux.Capture();
  ASSERT_EQ(Transcripts().size(), 1u);
  const fs::path session = Transcripts()[0];

  const auto asking = [](const std::string& pane) {
    return PaneHas(pane, "Clear current context without saving?") &&
           PaneHas(pane, "keeps only the system prompt.") && PaneHas(pane, "1. Clear") &&
           PaneHas(pane, "❯ 2. Cancel");
  };
  tmux.TypeLine("/clear");
  ASSERT_TRUE(tmux.WaitFor(asking)) << tmux.Capture();
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return !PaneHas(pane, "Clear current context") && PaneHas(pane, "Remembered.") &&
           PaneIdle(pane);
  })) << tmux.Capture();
  EXPECT_TRUE(fs::exists(session));

  tmux.TypeLine("/clear");
  ASSERT_TRUE(tmux.WaitFor(asking)) << tmux.Capture();
  tmux.Keys({"-l", "y"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "current context cleared") && PaneHas(pane, "◆ kestovan") &&
           !PaneHas(pane, "Remembered.") && !PaneHas(pane, "Clear current context");
  })) << tmux.Capture();
  EXPECT_FALSE(fs::exists(session));
  Quit(tmux);
}

TEST_F(ClearCopyE2ETest, CopyPicksAPartAndFallsBackToTheTerminal) {
  StartVendor(std::string(kTwoParts));
  std::ofstream(fs::path(work()) / "notes.txt") << "all good\n";
  Tmux tmux("kestovan-copy-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand({{"PATH", FailingClipboardPath()}}));
  tmux.Run({"set-option", "-s", "set-clipboard", "on"});
  CopyThePartOne(tmux);
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "native clipboard unavailable — copy sent via OSC 52") &&
           !PaneHas(pane, "pick a response to copy:");
  })) << tmux.Capture();
  EXPECT_EQ(tmux.Run({"show-buffer"}), "Part one: reading the notes.");
  EXPECT_EQ(FileText(dir_ / "clipboard-calls"), "xclip\nxsel\n");
  Quit(tmux);
}

TEST_F(ClearCopyE2ETest, OverSSHTheCopyGoesToTheTerminalOnly) {
  StartVendor(std::string(kTwoParts));
  std::ofstream(fs::path(work()) / "notes.txt") << "all good\n";
  Tmux tmux("kestovan-copy-ssh-e2e-" + std::to_string(getpid()));
  tmux.NewSession(work(),
                  TmuxChatCommand({{"PATH", FailingClipboardPath()}, {"SSH_TTY", "/dev/pts/7"}}));
  tmux.Run({"set-option", "-s", "set-clipboard", "on"});
  CopyThePartOne(tmux);
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHas(pane, "copy sent via OSC 52 — terminal permission may be required");
  })) << tmux.Capture();
  EXPECT_EQ(tmux.Run({"show-buffer"}), "Part one: reading the notes.");
  EXPECT_FALSE(fs::exists(dir_ / "clipboard-calls")) << "the system clipboard was touched";
  Quit(tmux);
}

}  // namespace
}  // namespace kestovan::clitest
