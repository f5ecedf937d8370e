// "/resume", "/branch", "/tree" and "/switch" in the built chat under tmux, as a person types, over
// real session folders in a private home: a number past the ten recent sessions, a resume that
// redraws the adopted conversation, a session held by a second process, and a fork whose ".meta"
// names its parent.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chat_harness.h"
#include "session/lease.h"
#include "session/session_testing.h"
#include "testsupport/child.h"

namespace kestovan::clitest {
namespace {

// A second process that takes the lease of a session path, writes "L" (or "E" when it cannot)
// and keeps it until its input reaches end of file.
KESTOVAN_TEST_CHILD(resume_e2e_hold_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

// The pane's text with every run of blanks and line breaks as one space: a notice wrapped at the
// pane's width reads as one line.
std::string resumeE2EFlat(const std::string& pane) {
  std::string out;
  for (const char c : pane) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

std::string resumeE2EText(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ChatResumeE2ETest : public ChatTest {
 protected:
  static bool Idle(const std::string& pane) {
    return pane.find("Esc cancels") == std::string::npos;
  }
  static bool Shows(Tmux& tmux, const std::string& text) {
    return tmux.WaitFor([&](const std::string& pane) {
      return resumeE2EFlat(pane).find(text) != std::string::npos;
    });
  }
  std::string TmuxName(const char* what) const {
    return std::string("kestovan-resume-e2e-") + what + "-" + std::to_string(getpid());
  }
};

TEST_F(ChatResumeE2ETest, ResumeByNumberAndALeaseHeldElsewhere) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "seeded"}, {"finish": "stop"}, {"done": true}]}]})");
  ASSERT_EQ(Cli({"-p", "seed task"}).exit_code, 0);
  ASSERT_EQ(Transcripts().size(), 1u);
  const fs::path folder = Transcripts()[0].parent_path();
  // Twelve saved sessions older than the seed: "question 12" the most recent of them, so the
  // recent list is the seed, then 12, 11, … 4.
  std::vector<fs::path> saved;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 1; i <= 12; ++i) {
    const fs::path p = folder / fmt::format("20260301-09{:02}00.000000000-m1.jsonl", i);
    std::ofstream(p) << fmt::format(R"({{"role":"user","content":"question {}"}})", i) << "\n"
                     << fmt::format(R"({{"role":"assistant","content":"answer {}"}})", i) << "\n";
    fs::last_write_time(p, now - std::chrono::minutes(20 - i));
    saved.push_back(p);
  }

  // The third recent session (question 11) held by a second process.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t holder = testsupport::SpawnChild("resume_e2e_hold_lease", {saved[10].string()},
                                               {.in = hold[0], .out = ready[1]});
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  ::close(hold[0]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(status, 'L');

  Tmux tmux(TmuxName("number"));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();

  tmux.TypeLine("/resume 11");
  EXPECT_TRUE(Shows(tmux, "pick a session 1–10 (run /resume to list)")) << tmux.Capture();

  tmux.TypeLine("/resume 3");
  EXPECT_TRUE(Shows(tmux, "resume: this session is in use by another Kestovan process (pid " +
                              std::to_string(holder)))
      << tmux.Capture();
  EXPECT_TRUE(Shows(tmux, "; close the other Kestovan window or process first")) << tmux.Capture();
  EXPECT_EQ(resumeE2EFlat(tmux.Capture()).find("resumed session"), std::string::npos);

  // The chat stays usable: the second recent session is adopted and drawn under its heading.
  tmux.TypeLine("/resume 2");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    const std::string flat = resumeE2EFlat(pane);
    return flat.find("-- resumed session --") != std::string::npos &&
           flat.find("› question 12") != std::string::npos &&
           flat.find("answer 12") != std::string::npos &&
           flat.find("pick a session") == std::string::npos;
  })) << tmux.Capture();

  ::close(hold[1]);
  EXPECT_EQ(testsupport::WaitChild(holder), 0);
  tmux.Keys({"C-d"});
  EXPECT_EQ(TmuxExitCode(), 0);
  EXPECT_EQ(vendor_->Requests().size(), 1u);  // a resume asks the model nothing
}

TEST_F(ChatResumeE2ETest, BranchTreeAndSwitch) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "first reply"}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "second reply"}, {"finish": "stop"}, {"done": true}]}]})");
  Tmux tmux(TmuxName("branch"));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();
  tmux.TypeLine("first question");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("first reply") != std::string::npos && Idle(pane);
  })) << tmux.Capture();
  tmux.TypeLine("second question");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("second reply") != std::string::npos && Idle(pane);
  })) << tmux.Capture();
  ASSERT_EQ(Transcripts().size(), 1u);
  const fs::path parent = Transcripts()[0];
  const std::string parentID = parent.stem().string();

  // Before turn 2: the fork holds the first turn only.
  tmux.TypeLine("/branch 2 alt");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("-- branched from turn 2 --") != std::string::npos &&
           pane.find("first reply") != std::string::npos &&
           pane.find("second reply") == std::string::npos;
  })) << tmux.Capture();
  fs::path fork;
  for (const fs::path& p : Transcripts()) {
    if (p != parent) fork = p;
  }
  ASSERT_FALSE(fork.empty());
  const std::string meta = resumeE2EText(fork.string() + ".meta");
  EXPECT_NE(meta.find(R"("name": "alt")"), std::string::npos) << meta;
  EXPECT_NE(meta.find(R"("parent_id": ")" + parentID + "\""), std::string::npos) << meta;

  // A trailing blank leaves the completion of branch ids closed, so Enter sends the line.
  tmux.TypeLine("/switch " + parentID + " ");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("-- switched branch --") != std::string::npos &&
           pane.find("second reply") != std::string::npos;
  })) << tmux.Capture();

  tmux.TypeLine("/tree");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("branches:") != std::string::npos &&
           pane.find("first question  2 turns  current") != std::string::npos &&
           pane.find("alt  1 turn") != std::string::npos;
  })) << tmux.Capture();

  tmux.TypeLine("/switch alt ");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("-- switched branch --") != std::string::npos &&
           pane.find("first reply") != std::string::npos &&
           pane.find("second reply") == std::string::npos &&
           pane.find("branches:") == std::string::npos;
  })) << tmux.Capture();

  tmux.Keys({"C-d"});
  EXPECT_EQ(TmuxExitCode(), 0);
  EXPECT_EQ(vendor_->Requests().size(), 2u);
}

}  // namespace
}  // namespace kestovan::clitest
