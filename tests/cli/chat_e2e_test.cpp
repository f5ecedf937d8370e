// The full-screen chat of the built program on a pseudo-terminal and under tmux, against the
// scripted model vendor: the frame and its screen modes, a turn as it streams, a resize, the
// replay of a saved conversation by "-c" and "-r", the lease refusal of a second chat, a hang-up
// in the middle of a stream, the pruning of old diagnostic logs, and the refusals that come
// before the screen is touched.
#include <signal.h>
#include <sys/stat.h>
#include <vterm.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

constexpr std::string_view kChatE2ESteer =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as "
    "additional guidance for the current task after completing the current step.]\\nfocus on "
    "a.txt";

class ChatE2ETest : public ChatTest {
 protected:
  // A saved conversation in the session folder of the workspace (found through a seed run, the
  // vendor's first reply): a turn with reasoning and two tool calls, a steer taken mid-turn, the
  // answer, then a turn cut off in its stream, kept as the program keeps one (a local-only
  // partial reply with its interrupted-turn record).
  fs::path SeedConversation() {
    auto seed = Cli({"-p", "seed task"});
    EXPECT_EQ(seed.exit_code, 0) << seed.err;
    EXPECT_EQ(Transcripts().size(), 1u);
    if (Transcripts().empty()) return {};
    const fs::path fixture = Transcripts()[0].parent_path() / "20260101-090000.000000000-m1.jsonl";
    std::ofstream(fixture)
        << R"({"role":"user","content":"inspect the project"})"
        << "\n"
        << R"({"role":"assistant","content":"Let me look.","reasoning_content":"Reading the files first.",)"
        << R"("tool_calls":[{"id":"c1","name":"read_file","arguments":"{\"path\":\"a.txt\"}"},)"
        << R"({"id":"c2","name":"glob","arguments":"{\"pattern\":\"*.txt\"}"}]})"
        << "\n"
        << R"({"role":"tool","content":"alpha","tool_call_id":"c1","name":"read_file"})"
        << "\n"
        << R"({"role":"tool","content":"a.txt","tool_call_id":"c2","name":"glob"})"
        << "\n"
        << R"({"role":"user","content":")" << kChatE2ESteer << R"("})"
        << "\n"
        << R"({"role":"assistant","content":"a.txt holds alpha."})"
        << "\n"
        << R"({"role":"user","content":"rewrite it"})"
        << "\n"
        << R"({"role":"tool","content":"Rewriting now.\n\n","tool_call_id":"__kestovan_local_only__",)"
        << R"("name":"__kestovan_local_only__","local_only":true,)"
        << R"("interrupted_turn":{"pending":true,"dropped_partial_text":true}})"
        << "\n";
    return fixture;
  }

  // The program's output never switched to the alternate screen.
  static bool NeverAltScreen(ChatOnPty& chat) {
    return chat.term().Output().find("\x1b[?1049h") == std::string::npos &&
           !chat.term().With([](const TermScreen& s) { return s.AltScreen(); });
  }
};

// The frame: banner with the label, the tip, the composer prompt between two rules, the mode tag;
// alternate screen and mouse reporting on, mouse off with KESTOVAN_DISABLE_MOUSE=1. A start also
// prunes diagnostic logs older than seven days and writes one of its own.
TEST_F(ChatE2ETest, FrameScreenModesAndLogPruning) {
  StartVendor(R"({"/v1/chat/completions": []})");
  const fs::path logs = fs::path(home()) / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "cli-tui-old.log") << "old\n";
  std::ofstream(logs / "cli-tui-recent.log") << "recent\n";
  fs::last_write_time(logs / "cli-tui-old.log",
                      fs::file_time_type::clock::now() - std::chrono::hours(8 * 24));

  for (bool mouse_off : {false, true}) {
    std::map<std::string, std::string> env;
    if (mouse_off) env["KESTOVAN_DISABLE_MOUSE"] = "1";
    ChatOnPty chat = StartChat({}, 30, 100, env);
    ASSERT_TRUE(chat.WaitFor([](const TermScreen& s) {
      return ScreenHas(s, "◆ kestovan  · m1") && ScreenHas(s, "❯") && ScreenHas(s, "Auto");
    })) << chat.Screen();
    chat.term().With([&](const TermScreen& s) {
      EXPECT_TRUE(s.AltScreen());
      EXPECT_EQ(s.MouseMode() != VTERM_PROP_MOUSE_NONE, !mouse_off);
      EXPECT_TRUE(s.Row(1).find("Type 'exit' or Ctrl-D to quit.") != std::string::npos)
          << ScreenText(s);
      // The composer row sits between two full-width rules.
      int prompt = -1;
      for (int r = 0; r < s.Rows(); ++r) {
        if (s.Row(r).starts_with(" ❯")) prompt = r;
      }
      ASSERT_GT(prompt, 0) << ScreenText(s);
      const std::string rule = [&] {
        std::string out;
        for (int i = 0; i < s.Cols(); ++i) out += "─";
        return out;
      }();
      EXPECT_EQ(s.Row(prompt - 1), rule);
      EXPECT_EQ(s.Row(prompt + 1), rule);
    });
    chat.Type("exit\r");
    auto result = WaitChat(chat);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(chat.term().With([](const TermScreen& s) { return s.AltScreen(); }));
  }

  EXPECT_FALSE(fs::exists(logs / "cli-tui-old.log"));
  EXPECT_TRUE(fs::exists(logs / "cli-tui-recent.log"));
  int ours = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string name = entry.path().filename();
    if (name != "cli-tui-recent.log") {
      ++ours;
      EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << name;
    }
  }
  EXPECT_EQ(ours, 2);
}

// Typing a prompt and Enter starts a turn: the reasoning preview while the model thinks, the
// tool card with the tail of its output, the answer's paragraphs; a smaller window keeps the
// view at the end of the conversation.
TEST_F(ChatE2ETest, TurnStreamsIntoTheTranscriptAndAResizeKeepsTheView) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"reasoning": "Planning the listing."}, {"delay_ms": 1500},
              {"tool_call": {"index": 0, "id": "c1", "name": "bash",
                             "arguments": "{\"command\":\"printf 'one\\ntwo\\nthree\\n'; sleep 2\"}"}},
              {"finish": "tool_calls"}, {"done": true}]},
    {"chat": [{"text": "First paragraph.\n\nSecond paragraph."}, {"finish": "stop"},
              {"done": true}]}]})");
  ChatOnPty chat = StartChat({"--yolo"}, 40, 110);
  ASSERT_TRUE(chat.WaitForText("❯")) << chat.Screen();
  chat.Type("list the numbers\r");
  EXPECT_TRUE(chat.WaitForText("Planning the listing.")) << chat.Screen();
  // The running card shows the tail of the output; the finished one folds it into a count.
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "● Bash(printf") && ScreenHas(s, "two") && ScreenHas(s, "three");
  })) << chat.Screen();
  ASSERT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "⎿  3 lines") && ScreenHas(s, "First paragraph.") &&
           ScreenHas(s, "Second paragraph.");
  })) << chat.Screen();
  EXPECT_TRUE(chat.WaitForText("› list the numbers")) << chat.Screen();

  chat.Resize(24, 80);
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    if (s.Cols() != 80 || !ScreenHas(s, "Second paragraph.")) return false;
    for (int r = 0; r < s.Rows(); ++r) {
      if (s.Row(r).starts_with(" ❯")) return r + 1 < s.Rows() && s.Row(r + 1).starts_with("─");
    }
    return false;
  })) << chat.Screen();

  ASSERT_TRUE(chat.WaitForIdle()) << chat.Screen();
  chat.Type("exit\r");
  auto result = WaitChat(chat);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_EQ(Transcripts().size(), 1u);
  const std::string saved = SavedText(Transcripts()[0]);
  EXPECT_NE(saved.find("list the numbers"), std::string::npos);
  EXPECT_NE(saved.find("Second paragraph."), std::string::npos);
}

// "-c" and "-r <query>" replay the saved conversation: reasoning, both tool calls, the steer, the
// answer, the interrupted turn's partial answer and its notice.
TEST_F(ChatE2ETest, ContinueAndResumeReplayASavedConversation) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "seeded"}, {"finish": "stop"}, {"done": true}]}]})");
  const fs::path fixture = SeedConversation();
  ASSERT_FALSE(fixture.empty());

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-c"}, {"-r", fixture.filename().string()}}) {
    ChatOnPty chat = StartChat(args, 50, 120);
    EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
      return ScreenHas(s, "› inspect the project") && ScreenHas(s, "Reading the files first.") &&
             ScreenHas(s, "Let me look.") && ScreenHas(s, "● Read(a.txt)") &&
             ScreenHas(s, "● Glob(*.txt)") && ScreenHas(s, "↪ focus on a.txt") &&
             ScreenHas(s, "a.txt holds alpha.") && ScreenHas(s, "› rewrite it") &&
             ScreenHas(s, "Rewriting now.") && ScreenHas(s, "This turn was interrupted.");
    })) << args[0]
        << "\n"
        << chat.Screen();
    chat.Type("exit\r");
    auto result = WaitChat(chat);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  EXPECT_EQ(vendor_->Requests().size(), 1u);  // a replay asks the model nothing
}

// A second chat on the session another chat holds is refused before its screen opens.
TEST_F(ChatE2ETest, SecondChatOnTheSameSessionIsRefused) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "seeded"}, {"finish": "stop"}, {"done": true}]}]})");
  ASSERT_EQ(Cli({"-p", "seed task"}).exit_code, 0);
  ChatOnPty first = StartChat({"-c"});
  ASSERT_TRUE(first.WaitForText("❯")) << first.Screen();

  ChatOnPty second = StartChat({"-c"});
  auto refused = WaitChat(second);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("error: this session is in use by another Kestovan process (pid " +
                             std::to_string(first.proc().pid)),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("; close the other Kestovan window or process, or rerun with --copy "
                             "to continue in a duplicated session"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(NeverAltScreen(second));

  first.Type("exit\r");
  EXPECT_EQ(WaitChat(first).exit_code, 0);
}

// A hang-up while the model streams ends the chat with the turn saved (the terminal is gone, so
// the save cannot depend on it), and the session goes on in a later run.
TEST_F(ChatE2ETest, HangUpMidStreamSavesTheTranscript) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "partial answer.\n\n"}, {"stall": true}]},
    {"chat": [{"text": "after the hang-up"}, {"finish": "stop"}, {"done": true}]}]})");
  ChatOnPty chat = StartChat({});
  ASSERT_TRUE(chat.WaitForText("❯")) << chat.Screen();
  chat.Type("start the long task\r");
  ASSERT_TRUE(chat.WaitForText("partial answer")) << chat.Screen();
  chat.HangUp();
  auto ended = WaitChat(chat, 30000);
  EXPECT_EQ(ended.signal, 0);

  ASSERT_EQ(Transcripts().size(), 1u);
  const fs::path session = Transcripts()[0];
  // The cancelled turn saved on its way out: the prompt and what had streamed.
  const std::string saved = SavedText(session);
  EXPECT_NE(saved.find("start the long task"), std::string::npos) << saved;
  EXPECT_NE(saved.find("partial answer."), std::string::npos) << saved;
  auto after = Cli({"-p", "--resume", session.string(), "go on"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "after the hang-up\n");
  ASSERT_EQ(vendor_->Requests().size(), 2u);
  EXPECT_NE(vendor_->Requests()[1].find("start the long task"), std::string::npos);
}

// A chat resumed on a transcript written by hand (no ".meta", no system message) and killed while
// the model streams: the messages of the file stay, and the prompt was saved after them before
// the request went out.
TEST_F(ChatE2ETest, KilledMidStreamOnAHandWrittenTranscriptKeepsThePrompt) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "seeded"}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "partial from the hand file.\n\n"}, {"stall": true}]}]})");
  const fs::path fixture = SeedConversation();
  ASSERT_FALSE(fixture.empty());
  ChatOnPty chat = StartChat({"-r", fixture.filename().string()});
  ASSERT_TRUE(chat.WaitForText("a.txt holds alpha.")) << chat.Screen();
  chat.Type("try once more\r");
  ASSERT_TRUE(chat.WaitForText("partial from the hand file")) << chat.Screen();
  ASSERT_EQ(kill(chat.proc().pid, SIGKILL), 0);
  EXPECT_EQ(WaitChat(chat, 30000).signal, SIGKILL);

  EXPECT_TRUE(
      InOrder(SavedText(fixture), {"inspect the project", "Rewriting now.", "try once more"}));
}

// Refusals are reported, with their exit codes, before the screen is touched.
TEST_F(ChatE2ETest, BadInputIsReportedBeforeTheScreenOpens) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "one"}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "two"}, {"finish": "stop"}, {"done": true}]}]})");
  ASSERT_EQ(Cli({"-p", "first"}).exit_code, 0);
  ASSERT_EQ(Cli({"-p", "second"}).exit_code, 0);
  const std::string doomed = work() + "/doomed.jsonl";
  std::ofstream(doomed) << R"({"role":"user","content":"gone"})"
                        << "\n";
  std::ofstream(work() + "/doomed.cleanup-pending.json") << "{}";

  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"chat", "--bogus"}, 2, "kestovan: unknown or ambiguous flag: --bogus"},
      {{"-r", "no-such-session"}, 1, "error: no session matches \"no-such-session\""},
      {{"-r", "m1"}, 1, "error: session query \"m1\" is ambiguous (2 matches)"},
      {{"--resume", doomed}, 1, "error: session is pending cleanup"},
      {{"--copy"}, 2, "error: --copy requires --resume or --continue"},
      {{"--permission-mode", "sometimes"}, 2, "error: unknown permission mode \"sometimes\""},
  };
  for (const auto& c : cases) {
    ChatOnPty chat = StartChat(c.args);
    auto result = WaitChat(chat);
    EXPECT_EQ(result.exit_code, c.code) << c.args[0] << " " << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_TRUE(NeverAltScreen(chat)) << c.args[0];
  }
}

// One session through the keyboard: a prompt and its streamed answer, feedback queued while a
// slow turn runs and sent with the next request, the work-mode tag under Shift+Tab and Ctrl+Y, a
// "!" shell command, a "# " note, a miscased slash command past the completion popup, and Ctrl+C
// twice to quit.
TEST_F(ChatE2ETest, KeyboardFlowsOfOneSession) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"delay_ms": 2500}, {"text": "Hello back."},
              {"finish": "stop", "usage": {"prompt": 120, "completion": 8, "total": 128}},
              {"done": true}]},
    {"chat": [{"text": "Took the feedback."}, {"finish": "stop"}, {"done": true}]}]})");
  ChatOnPty chat = StartChat({}, 40, 110);
  ASSERT_TRUE(chat.WaitForText("❯")) << chat.Screen();
  chat.Type("hello\r");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "› hello") && ScreenHas(s, "thinking… (0s · Esc cancels)");
  })) << chat.Screen();
  chat.Type("also mind the tests\r");
  EXPECT_TRUE(chat.WaitForText("feedback queued — will send when the current turn finishes"))
      << chat.Screen();
  // The answer under its heading, with the turn's receipt band.
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "◆ Kestovan") && ScreenHas(s, "Hello back.") &&
           ScreenHas(s, "128 tok · in 120") && ScreenHas(s, "Took the feedback.") &&
           !ScreenHas(s, "Esc cancels");
  })) << chat.Screen();
  ASSERT_EQ(vendor_->Requests().size(), 2u);
  EXPECT_EQ(vendor_->Requests()[0].find("also mind the tests"), std::string::npos);
  EXPECT_NE(vendor_->Requests()[1].find("also mind the tests"), std::string::npos);

  // The mode tag: Shift+Tab cycles, Ctrl+Y toggles YOLO.
  for (const char* tag : {"Auto+Approve", "Plan", "Auto"}) {
    chat.Type("\x1b[Z");
    EXPECT_TRUE(chat.WaitFor([&](const TermScreen& s) {
      const std::string last = s.Row(s.Rows() - 1);
      return last.find(std::string(tag) + " ") != std::string::npos &&
             (std::string_view(tag) != "Auto" || last.find("Auto+Approve") == std::string::npos);
    })) << tag
        << "\n"
        << chat.Screen();
  }
  chat.Type("\x19");
  EXPECT_TRUE(chat.WaitForText("YOLO ")) << chat.Screen();
  chat.Type("\x19");

  // A leading "!" turns the tag to "Shell"; Enter runs the command.
  chat.Type("!echo from-the-shell");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return s.Row(s.Rows() - 1).find("Shell") != std::string::npos;
  })) << chat.Screen();
  chat.Type("\r");
  // The command's output shows before its run has ended; a line typed before the end is queued.
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "⎿  from-the-shell") && ScreenHas(s, "· ready ·");
  })) << chat.Screen();
  chat.Type("# the build uses ninja\r");
  EXPECT_TRUE(chat.WaitForText("remembered → ")) << chat.Screen();
  // A miscased command: the popup offers "/help" (Enter would take it); Esc closes the popup and
  // Enter sends the line as typed.
  chat.Type("/Help");
  EXPECT_TRUE(chat.WaitForText("list commands")) << chat.Screen();
  chat.Type("\x1b");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) { return !ScreenHas(s, "list commands"); }))
      << chat.Screen();
  chat.Type("\r");
  EXPECT_TRUE(chat.WaitForText("unknown command: /Help")) << chat.Screen();

  chat.Type("\x03");
  EXPECT_TRUE(chat.WaitForText("press Ctrl+C again to quit")) << chat.Screen();
  chat.Type("\x03");
  auto result = WaitChat(chat);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Approvals as the user meets them: a write asks with a banner naming the file and its source,
// "n" denies it and the file is never written; a memory write offers only once or deny. Ctrl+D in
// the middle of the next turn quits at once and the turn so far is in the transcript.
TEST_F(ChatE2ETest, ApprovalPromptsAndCtrlDMidTurn) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"tool_call": {"index": 0, "id": "w1", "name": "write_file",
                             "arguments": "{\"path\":\"x.txt\",\"content\":\"no\"}"}},
              {"finish": "tool_calls"}, {"done": true}]},
    {"chat": [{"text": "Left it alone."}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"tool_call": {"index": 0, "id": "r1", "name": "remember",
                             "arguments": "{\"note\":\"tabs, not spaces\"}"}},
              {"finish": "tool_calls"}, {"done": true}]},
    {"chat": [{"text": "Not remembered."}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "Halfway through the answer.\n\n"}, {"stall": true}]}]})");
  ChatOnPty chat = StartChat({}, 40, 110);
  ASSERT_TRUE(chat.WaitForText("❯")) << chat.Screen();
  chat.Type("write x\r");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "x.txt") && ScreenHas(s, "Source: built-in tool") &&
           ScreenHas(s, "1. Allow once");
  })) << chat.Screen();
  chat.Type("n");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "Left it alone.") && !ScreenHas(s, "Esc cancels");
  })) << chat.Screen();
  EXPECT_FALSE(fs::exists(fs::path(work()) / "x.txt"));

  chat.Type("remember the style\r");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "1. Allow once") && ScreenHas(s, "2. Deny") && !ScreenHas(s, "3. ") &&
           !ScreenHas(s, "for this session");
  })) << chat.Screen();
  chat.Type("2");
  EXPECT_TRUE(chat.WaitFor([](const TermScreen& s) {
    return ScreenHas(s, "Not remembered.") && !ScreenHas(s, "Esc cancels");
  })) << chat.Screen();

  chat.Type("one more thing\r");
  ASSERT_TRUE(chat.WaitForText("Halfway through the answer.")) << chat.Screen();
  chat.Type("\x04");
  auto result = WaitChat(chat);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_EQ(Transcripts().size(), 1u);
  EXPECT_TRUE(InOrder(SavedText(Transcripts()[0]),
                      {"write x", "remember the style", "one more thing", "Halfway through"}));
}

// The chat as a job of an interactive shell. Ctrl+Z and a stop sent from elsewhere hand the
// terminal back before the chat stops (the shell reports the stop on the normal screen), and
// "fg" brings back the whole frame. A stop the chat cannot see (SIGSTOP, the shell taking the
// terminal meanwhile) is put right when it is continued: the frame is drawn again and keys reach
// the chat as keys, so "exit" still ends it.
TEST_F(ChatE2ETest, StopsAsAShellJobAndComesBackRepainted) {
  StartVendor(R"({"/v1/chat/completions": []})");
  ChatOnPty shell = StartShell(30, 100);
  ASSERT_TRUE(shell.WaitForText("$")) << shell.Screen();
  shell.Type(ChatCommand({}, dir_ / "job-err"));
  auto chat_frame = [](const TermScreen& s) {
    return s.AltScreen() && ScreenHas(s, "❯") && !ScreenHas(s, "Stopped");
  };
  ASSERT_TRUE(shell.WaitFor(chat_frame)) << shell.Screen();
  const pid_t chat = ChildOf(shell.proc().pid);
  ASSERT_GT(chat, 0);

  const struct {
    const char* how;
    std::function<void()> stop;
  } stops[] = {
      {"kill -TSTP", [&] { kill(chat, SIGTSTP); }},
      {"ctrl+z", [&] { shell.Type("\x1a"); }},
  };
  for (const auto& way : stops) {
    SCOPED_TRACE(way.how);
    way.stop();
    EXPECT_TRUE(shell.WaitFor([&](const TermScreen& s) {
      return !s.AltScreen() && ScreenHas(s, "Stopped") && ProcessState(chat) == 'T';
    })) << shell.Screen();
    shell.Type("fg\r");
    EXPECT_TRUE(shell.WaitFor(chat_frame)) << shell.Screen();
  }

  ASSERT_EQ(kill(chat, SIGSTOP), 0);
  EXPECT_TRUE(shell.WaitFor([&](const TermScreen& s) {
    return ScreenHas(s, "Stopped") && ProcessState(chat) == 'T';
  })) << shell.Screen();
  shell.Type("fg\r");
  EXPECT_TRUE(shell.WaitFor(chat_frame)) << shell.Screen();
  shell.Type("exit\r");
  // The chat leaves the alternate screen before it has ended: keys typed before the shell has
  // reaped it would still reach the chat.
  ASSERT_TRUE(shell.WaitFor([&](const TermScreen& s) {
    return !s.AltScreen() && ProcessState(chat) == 0;
  })) << shell.Screen();
  shell.Type("echo \"chat exit $?\"\r");
  EXPECT_TRUE(shell.WaitForText("chat exit 0")) << shell.Screen() << FileText(dir_ / "job-err");
  shell.Type("exit\r");
  EXPECT_EQ(WaitChat(shell).exit_code, 0);
}

// Under tmux, as a person types: the alternate screen and mouse reporting are on (off with
// KESTOVAN_DISABLE_MOUSE=1), a prompt gets its answer, and "exit" ends the program cleanly.
TEST_F(ChatE2ETest, UnderTmux) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "Answer under tmux."}, {"finish": "stop"}, {"done": true}]}]})");
  for (bool mouse_off : {false, true}) {
    Tmux tmux("kestovan-chat-e2e-" + std::to_string(getpid()) + (mouse_off ? "-m" : ""));
    std::map<std::string, std::string> extra;
    if (mouse_off) extra["KESTOVAN_DISABLE_MOUSE"] = "1";
    tmux.NewSession(work(), TmuxChatCommand(extra));
    ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
      return pane.find("◆ kestovan") != std::string::npos && pane.find("❯") != std::string::npos;
    })) << tmux.Capture();
    EXPECT_EQ(tmux.Modes(), mouse_off ? "1 0" : "1 1");
    if (!mouse_off) {
      tmux.Keys({"-l", "say something"});
      tmux.Keys({"Enter"});
      // The answer can show before the turn's end is taken in; "exit" typed while the turn
      // still runs would be queued as feedback, so wait for the working line to go.
      EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
        return pane.find("Answer under tmux.") != std::string::npos &&
               pane.find("Esc cancels") == std::string::npos;
      })) << tmux.Capture();
    }
    tmux.Keys({"-l", "exit"});
    tmux.Keys({"Enter"});
    EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
  }
}

// Under tmux with extended keys (the chat asks for modifyOtherKeys): Alt+Enter, Ctrl+J and
// Shift+Enter break the line in the composer and send nothing.
TEST_F(ChatE2ETest, ExtendedKeysUnderTmuxBreakLines) {
  StartVendor(R"({"/v1/chat/completions": []})");
  Tmux tmux("kestovan-chat-keys-" + std::to_string(getpid()));
  tmux.NewSession(work(), TmuxChatCommand());
  tmux.Run({"set-option", "-s", "extended-keys", "on"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("❯") != std::string::npos;
  })) << tmux.Capture();
  tmux.Keys({"-l", "first"});
  tmux.Keys({"M-Enter"});
  tmux.Keys({"-l", "second"});
  tmux.Keys({"C-j"});
  tmux.Keys({"-l", "third"});
  // Shift+Enter reaches the chat only as an extended key report.
  tmux.Keys({"S-Enter"});
  tmux.Keys({"-l", "fourth"});
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return InOrder(pane, {"❯ first\n", "second\n", "third\n", "fourth"});
  })) << tmux.Capture();
  EXPECT_TRUE(vendor_->Requests().empty());
  tmux.Keys({"C-d"});
  EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
}

}  // namespace
}  // namespace kestovan::clitest
