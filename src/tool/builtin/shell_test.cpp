#include "tool/builtin/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "childenv/childenv.h"
#include "i18n/i18n.h"
#include "jobs/jobs.h"
#include "proc/command.h"
#include "proc/test_helpers.h"
#include "sandbox/confine.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

using namespace std::chrono_literals;
namespace tt = tool::testing;
namespace pt = proc::testing;

// Tools from shellTestTool start with this shell, so the tests do not depend on which shell the
// user's session has. The PowerShell test overwrites it.
const sandbox::Shell kShellTestBash{sandbox::ShellKind::kBash, "/bin/bash"};

// Leaves everything else at its default: no time limit, no terminal, no replaced command builder.
// A test that needs one of these sets it on the returned tool before calling Execute.
std::shared_ptr<bash> shellTestTool(const std::string& root) {
  auto t = std::make_shared<bash>();
  t->shell = kShellTestBash;
  t->workDir = root;
  return t;
}

// The output a failed run carried beside its error.
std::string shellTestOutput(const base::Error& err) {
  // Looks the error up by type. When it is of another kind the placeholder is returned instead of
  // stopping the test, so the caller's comparison fails and prints it.
  const auto* e = base::As<CommandOutputError>(err);
  return e != nullptr ? e->Output : "<no output>";
}

TEST(BashToolTest, CallTable) {
  // An empty command is refused, but one of three spaces runs and prints nothing: the text is not
  // trimmed before that check. In the signal case $$ is the shell's own pid, so the shell itself
  // dies and its end is reported as a signal rather than an exit status.
  const tt::ToolCase cases[] = {
      {.name = "combined output in arrival order",
       .args = R"({"command":"echo a; echo b >&2; echo c"})",
       .want = "a\nb\nc\n"},
      {.name = "exit status",
       .args = R"({"command":"echo out; exit 2"})",
       .want_error = "command exited: exit status 2"},
      {.name = "killed by a signal",
       .args = R"({"command":"kill -KILL $$"})",
       .want_error = "command exited: signal: killed"},
      {.name = "empty command", .args = R"({"command":""})", .want_error = "command is required"},
      {.name = "blank command runs", .args = R"({"command":"   "})", .want = ""},
      {.name = "wrong type", .args = R"({"command":1})", .want_error = "invalid args: "},
      {.name = "not json", .args = "{", .want_error = "invalid args: "},
      {.name = "runs in the work folder",
       .args = R"({"command":"printf hi > f.txt && cat f.txt"})",
       .want = "hi",
       .after = tt::Files{{"f.txt", "hi"}}},
      {.name = "bash parses chains",
       .args = R"({"command":"true && echo \"a && b\""})",
       .want = "a && b\n"},
      {.name = "background without a job manager",
       .args = R"({"command":"sleep 1","run_in_background":true})",
       .want_error = "background execution is not available in this context"},
  };
  for (const auto& c : cases) tt::RunToolCase(c, shellTestTool);
}

TEST(BashToolTest, FailureKeepsOutputAndExitStatus) {
  tt::Workspace ws;
  auto t = shellTestTool(ws.Root());
  auto got = t->Execute(base::Background(), R"({"command":"echo out; echo err >&2; exit 3"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "command exited: exit status 3");
  // The status is found although the error returned is a CommandOutputError: its Causes() hands
  // out the wrapped run error, which keeps the original reachable to callers that search the
  // chain.
  EXPECT_EQ(proc::ExitCode(got.error()), 3);
  EXPECT_EQ(shellTestOutput(got.error()), "out\nerr\n");
}

// Collects progress and pins the processes a command reports as "<tag> <pid>" lines.
class shellTestProgress {
 public:
  // The callback holds this, so the object must outlive each run that uses the returned context.
  base::Context Attach(const base::Context& ctx) {
    return WithProgress(ctx, [this](std::string_view chunk) {
      // Progress may arrive on one thread while another polls Rec, as the cancellation test does
      // from its canceller thread.
      std::lock_guard lock(mu_);
      text_ += chunk;
      // Scans all the text so far and not just the chunk, since a chunk may end in the middle of a
      // line.
      for (const auto& [tag, pid] : pt::TaggedPids(text_)) {
        // The first record of a tag stays. Reusing one object for two runs with the same tag would
        // therefore keep pointing at the first run's process.
        if (recs_.contains(tag)) continue;
        // The record is taken while the process runs; the later checks compare against it. If the
        // process cannot be read, the tag stays open and is tried again with the next chunk.
        if (auto rec = proc::ReadProcess(pid)) {
          recs_[tag] = *rec;
          reaper_.Add(pid);
        }
      }
    });
  }
  // The record of tag; an empty one (pid 0) until it was seen.
  proc::ProcessRecord Rec(const std::string& tag) {
    std::lock_guard lock(mu_);
    // Uses find and not operator[], which would insert an empty record for an unseen tag; the
    // callback would then take the tag as known and never record its process.
    auto it = recs_.find(tag);
    return it != recs_.end() ? it->second : proc::ProcessRecord{};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Guards text_ and recs_, and also the callback's calls to reaper_.Add.
  std::mutex mu_;
  std::string text_;
  std::map<std::string, proc::ProcessRecord> recs_;
  pt::Reaper reaper_;  // kills whatever a failed test left running
};

// The command leaves three sleeps: a plain background child, one in a session of its own, and the
// foreground one that keeps the shell busy past the limit. Killing just the shell's process group
// would miss the second.
TEST(BashToolTest, TimeLimitKillsTheWholeTree) {
  tt::Workspace ws;
  auto t = shellTestTool(ws.Root());
  t->timeout = 2s;
  shellTestProgress progress;
  // The single quotes keep the outer shell from expanding $$, so the inner bash prints its own
  // pid. Its exec then turns that same process into the sleep, and the printed pid stays the one
  // to watch.
  auto got = t->Execute(
      progress.Attach(base::Background()),
      R"({"command":"sleep 300 & echo child $!; setsid bash -c 'echo sid $$; echo ready; exec sleep 300' & sleep 300"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "command timed out (> 2s)");
  // Output collected before the limit is still delivered with the error. "ready" comes after the
  // sid line, so the separate session was up before the kill.
  EXPECT_NE(shellTestOutput(got.error()).find("ready\n"), std::string::npos);
  for (const char* tag : {"child", "sid"}) {
    const proc::ProcessRecord rec = progress.Rec(tag);
    // Without a recorded pid, the check that the process is gone would prove nothing.
    ASSERT_NE(rec.pid, 0) << tag << " not seen in:\n" << progress.Text();
    EXPECT_TRUE(pt::WaitUntil([&] { return pt::Gone(rec); })) << tag << " survived";
  }
  // A session leader's session id equals its pid. If they differed, the test would merely have
  // shown that ordinary children are killed.
  EXPECT_EQ(progress.Rec("sid").sid, progress.Rec("sid").pid) << "setsid did not take effect";

  t->timeout = 0s;  // no limit: the same kind of command completes
  auto done = t->Execute(base::Background(), R"({"command":"sleep 1.2; echo done"})");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(*done, "done\n");
}

// The background sleeps send their output to /dev/null, so they do not hold the output streams
// open and the run ends as a success once the shell exits. What remains to decide is whether the
// child is kept.
TEST(BashToolTest, LeftBehindProcessesReapedUnlessKeptAlive) {
  struct Case {
    const char* name;
    const char* args;
    bool survives;
  };
  const Case cases[] = {
      {"nohup in the background is kept",
       R"({"command":"nohup sleep 300 > /dev/null 2>&1 & echo bg $!"})", true},
      {"setsid in the background is kept",
       R"({"command":"setsid sleep 300 > /dev/null 2>&1 & echo bg $!"})", true},
      {"background without a keep-alive word is reaped",
       R"({"command":"sleep 300 > /dev/null 2>&1 & echo bg $!"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tt::Workspace ws;
    auto t = shellTestTool(ws.Root());
    // Made anew for each case: "bg" is the tag in all of them, and a shared object would keep the
    // first case's process. Its reaper also ends the sleeps that were kept on purpose.
    shellTestProgress progress;
    auto got = t->Execute(progress.Attach(base::Background()), c.args);
    ASSERT_TRUE(got) << got.error().Message();
    const proc::ProcessRecord rec = progress.Rec("bg");
    ASSERT_NE(rec.pid, 0) << *got;
    if (c.survives) {
      EXPECT_FALSE(pt::Gone(rec));
    } else {
      // Polled, because a killed process may take a moment to disappear.
      EXPECT_TRUE(pt::WaitUntil([&] { return pt::Gone(rec); }));
    }
  }
}

// Here the sleep inherits the shell's output streams, so they stay open after the shell exits. The
// wait gives up after kBashWaitDelay, five seconds, and the run fails although the shell itself
// exited with 0.
TEST(BashToolTest, ChildHoldingTheOutputEndsTheWaitAfterTheDelay) {
  tt::Workspace ws;
  auto t = shellTestTool(ws.Root());
  {
    shellTestProgress progress;
    auto got =
        t->Execute(progress.Attach(base::Background()), R"({"command":"sleep 300 & echo bg $!"})");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "command exited: " + proc::ErrWaitDelay.Message());
    // Checks the identity of the cause besides the text, so callers can tell this end from an
    // ordinary bad exit.
    EXPECT_TRUE(base::Is(got.error(), proc::ErrWaitDelay));
    EXPECT_TRUE(pt::WaitUntil([&] { return pt::Gone(progress.Rec("bg")); }));
  }
  {
    // Kept on purpose: the expired delay is no failure, and the child stays.
    shellTestProgress progress;
    auto got =
        t->Execute(progress.Attach(base::Background()),
                   R"({"command":"sleep 300 & echo bg $!","preserve_background_processes":true})");
    ASSERT_TRUE(got) << got.error().Message();
    const proc::ProcessRecord rec = progress.Rec("bg");
    // The whole result is the command's own line: the tool adds no note about the expired delay or
    // the kept child.
    EXPECT_EQ(*got, "bg " + std::to_string(rec.pid) + "\n");
    EXPECT_FALSE(pt::Gone(rec));
  }
}

// Preserving background processes applies to a run that ends by itself. Cancelling kills the
// background child too, even though the call asked to keep it.
TEST(BashToolTest, CancellationKillsPreservedTree) {
  tt::Workspace ws;
  auto t = shellTestTool(ws.Root());
  shellTestProgress progress;
  auto [ctx, cancel] = base::WithCancel(progress.Attach(base::Background()));
  // Declared after progress, so it is joined before progress is destroyed. The cancel waits for
  // the child to be recorded; an earlier one could hit before the child exists.
  std::jthread canceller([&, cancel = cancel] {
    // The result is not looked at: if the wait gives up, cancel still ends the run, and the pid
    // check further down reports the missing child.
    pt::WaitUntil([&] { return progress.Rec("bg").pid != 0; });
    cancel();
  });
  auto got = t->Execute(
      ctx,
      R"({"command":"sleep 300 & echo bg $!; sleep 300","preserve_background_processes":true})");
  ASSERT_FALSE(got);
  // The shell ended by the kill's SIGTERM.
  EXPECT_EQ(got.error().Message(), "command exited: signal: terminated");
  ASSERT_NE(progress.Rec("bg").pid, 0);
  EXPECT_TRUE(pt::WaitUntil([&] { return pt::Gone(progress.Rec("bg")); }));
}

TEST(BashToolTest, LargeOutputKeepsHeadAndTailAndSpillsTheRest) {
  tt::Workspace ws;
  auto t = shellTestTool(ws.Root());
  uint64_t streamed = 0;
  auto ctx =
      WithProgress(base::Background(), [&](std::string_view chunk) { streamed += chunk.size(); });
  // seq 1 3000000 prints 22,888,896 bytes.
  constexpr uint64_t kTotal = 22888896;
  // The total follows from digits plus newline per number: 9*2 + 90*3 + 900*4 + 9000*5 + 90000*6 +
  // 900000*7 = 6,888,888 bytes up to 999,999, then 2,000,001 numbers of 8 bytes, 16,000,008 more.
  auto got = t->Execute(ctx, R"({"command":"seq 1 3000000"})");
  ASSERT_TRUE(got) << got.error().Message();
  // The memory bound does not thin out the progress stream, which carries all the output.
  EXPECT_EQ(streamed, kTotal);
  // outputLimit is still 0 here, so the default limit applies. The 512 bytes leave room for the
  // truncation note and the file's path.
  EXPECT_LT(got->size(), kForegroundOutputLimit + 512);
  EXPECT_TRUE(got->starts_with("1\n2\n3\n"));
  EXPECT_TRUE(got->ends_with("2999999\n3000000\n"));
  const std::string marker = "[output truncated: 22888896 bytes in all, ";
  const size_t at = got->find(marker);
  ASSERT_NE(at, std::string::npos);
  // The 2 counts the bytes between the end of the head and the note's opening bracket.
  EXPECT_EQ(at, kForegroundOutputLimit / 2 + 2);  // the head is exactly half the bound
  const std::string in = "the whole output is in ";
  const size_t p = got->find(in, at);
  ASSERT_NE(p, std::string::npos);
  // The path runs from the end of the phrase to the next closing bracket.
  const std::string path = got->substr(p + in.size(), got->find(']', p) - p - in.size());
  struct shellTestRemove {
    std::string path;
    // A failing ASSERT returns from the test early; the destructor removes the spill file in that
    // case too.
    ~shellTestRemove() { std::filesystem::remove(path); }
  } remove_spill{path};
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kTotal);
  // Command output may hold private data, so the file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(path, std::ios::binary);
  std::string first(8, '\0');
  f.read(first.data(), 8);
  EXPECT_EQ(first, "1\n2\n3\n4\n");

  // Exactly the bound stays whole.
  t->outputLimit = 64;
  // After JSON decoding tr receives '\0' and turns 64 zero bytes into 64 x. With a limit of 64 the
  // output is just at the bound, which is inclusive: no note and no cut.
  auto whole = t->Execute(base::Background(), R"({"command":"head -c 64 /dev/zero | tr '\\0' x"})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string(64, 'x'));
}

// An approver that records what it was asked.
class shellTestApprover final : public sandbox::EscapeApprover,
                                public sandbox::EscapeSessionChecker {
 public:
  // Given as the answer to each request. By default it neither approves nor carries a reason or an
  // error.
  sandbox::EscapeDecision decision;
  bool session_allowed = false;
  // Approval requests and session checks are recorded apart, so a test can tell that a standing
  // approval was looked up without the user being asked.
  std::vector<sandbox::EscapeRequest> asked;
  std::vector<sandbox::EscapeRequest> checked;

  sandbox::EscapeDecision ApproveSandboxEscape(const base::Context&,
                                               const sandbox::EscapeRequest& req) override {
    asked.push_back(req);
    return decision;
  }
  bool SandboxEscapeSessionAllowed(const base::Context&,
                                   const sandbox::EscapeRequest& req) override {
    checked.push_back(req);
    return session_allowed;
  }
};

// Walks through what an unconfined command line leads to under "enforce": refusal, a question to
// the approver, or a run.
TEST(BashToolTest, EnforcedSandboxWithoutBubblewrapAsksToEscape) {
  const std::string refusal =
      "bash sandbox requested but unavailable on this host; refusing to run unconfined. " +
      std::string(sandbox::UnavailableMessage());
  const base::Error approver_err = base::NewError("approval channel closed");
  struct Case {
    std::string name;
    bool has_approver;
    sandbox::EscapeDecision decision;
    bool session_allowed;
    std::string want;        // result when no error
    std::string want_error;  // exact error
    size_t want_asked;
  };
  // A decision lists approval, reason, error. A refusal without a reason falls back to the
  // standard text, a given reason replaces it, and an approver's error takes the place of both.
  const Case cases[] = {
      {"no approver refuses", false, {}, false, "", refusal, 0},
      {"declined without a reason", true, {}, false, "", refusal, 1},
      {"declined with a reason", true, {false, "not now", {}}, false, "", "not now", 1},
      {"approver error passes through",
       true,
       {false, "", approver_err},
       false,
       "",
       "approval channel closed",
       1},
      {"approved runs unconfined", true, {true, "", {}}, false, "hi\n", "", 1},
      {"session already allowed runs without asking", true, {}, true, "hi\n", "", 0},
  };
  const std::string args = R"({"command":"echo hi"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tt::Workspace ws;
    auto t = shellTestTool(ws.Root());
    t->sb.Mode = "enforce";
    // Returns the plain shell call marked false, meaning not confined; that mark is what makes
    // Execute seek approval.
    t->commandBuilder = [](const sandbox::Shell& sh, std::string_view cmd, const sandbox::Spec&) {
      return sandbox::CommandLine{sandbox::ShellArgs(sh, cmd), false};
    };
    // Created even when the case does not attach it, so the count of requests can be compared in
    // the same way, with 0 expected.
    auto approver = std::make_shared<shellTestApprover>();
    approver->decision = c.decision;
    approver->session_allowed = c.session_allowed;
    base::Context ctx = base::Background();
    if (c.has_approver) ctx = sandbox::WithEscapeApprover(ctx, approver);
    auto got = t->Execute(ctx, args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
    ASSERT_EQ(approver->asked.size(), c.want_asked);
    for (const auto& req : approver->asked) {
      EXPECT_EQ(req.Command, "echo hi");
      // The request carries the raw JSON arguments next to the decoded command.
      EXPECT_EQ(req.Args, args);
      EXPECT_EQ(req.Reason, i18n::Current()->SandboxEscapeRuntimeReason);
    }
    if (c.has_approver) {
      // The session check happens once whenever an approver is attached, also when the question
      // itself follows.
      EXPECT_EQ(approver->checked.size(), 1u);
    }
  }
}

TEST(BashToolTest, EnforcedSandboxConfinesWithBubblewrap) {
  if (!sandbox::HostBwrap()) GTEST_SKIP() << "bubblewrap cannot start a sandbox here";
  tt::Workspace ws;
  auto t = shellTestTool(ws.Root());
  t->sb.Mode = "enforce";
  // The workspace must be a write root, or the command could not create f.txt there.
  t->sb.WriteRoots = {ws.Root()};
  auto approver = std::make_shared<shellTestApprover>();
  auto ctx = sandbox::WithEscapeApprover(base::Background(), approver);
  auto got = t->Execute(ctx, R"({"command":"echo inside > f.txt; cat f.txt; echo $$"})");
  ASSERT_TRUE(got) << got.error().Message();
  // Just the start is compared, since the last line is a pid that is not known beforehand.
  EXPECT_TRUE(got->starts_with("inside\n")) << *got;
  EXPECT_TRUE(approver->asked.empty());
  // Outside the write roots the file system is read-only.
  auto outside = t->Execute(ctx, R"({"command":"touch /kestovan-confined-probe"})");
  EXPECT_FALSE(outside);
}

class shellTestTerminal final : public TerminalRunner {
 public:
  bool handled = true;
  int calls = 0;
  Result RunCommand(const base::Context&, std::string_view command, std::string_view,
                    std::chrono::milliseconds) override {
    ++calls;
    // When handled is false the text must not show up in the result; the tool then runs the
    // command itself.
    return {"terminal ran " + std::string(command), handled, {}};
  }
};

// The call count tells a terminal that was passed over from one that was asked and declined: both
// end in "local", but with 0 and 1 calls.
TEST(BashToolTest, EditorTerminalOnlyForPlainForegroundRuns) {
  struct Case {
    const char* name;
    bool handled = true;
    bool enforce = false;
    bool filter = false;
    bool background = false;
    std::string want;
    int want_calls;
  };
  const Case cases[] = {
      {.name = "foreground", .want = "terminal ran echo local", .want_calls = 1},
      {.name = "unhandled runs locally", .handled = false, .want = "local\n", .want_calls = 1},
      {.name = "enforced sandbox", .enforce = true, .want = "local\n", .want_calls = 0},
      {.name = "filtered environment", .filter = true, .want = "local\n", .want_calls = 0},
      {.name = "background", .background = true, .want = "", .want_calls = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tt::Workspace ws;
    auto t = shellTestTool(ws.Root());
    auto term = std::make_shared<shellTestTerminal>();
    term->handled = c.handled;
    t->terminal = term;
    if (c.enforce) {
      t->sb.Mode = "enforce";
      // Acts as a confining builder, so that no approval is asked.
      t->commandBuilder = [](const sandbox::Shell& sh, std::string_view cmd, const sandbox::Spec&) {
        return sandbox::CommandLine{sandbox::ShellArgs(sh, cmd), true};
      };
    }
    childenv::SetFilterSubprocessEnv(c.filter);
    auto got = t->Execute(base::Background(),
                          c.background ? R"({"command":"echo local","run_in_background":true})"
                                       : R"({"command":"echo local"})");
    // The filter is a process-wide switch. It is put back before the checks, because a failing
    // ASSERT would return and leave it on for later tests.
    childenv::SetFilterSubprocessEnv(false);
    if (c.background) {
      EXPECT_FALSE(got);  // no job manager in the context
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(term->calls, c.want_calls);
  }
}

TEST(BashToolTest, SessionDataHintFollowsTheOutput) {
  tt::Workspace ws;
  const std::string state = ws.Path("state");
  std::filesystem::create_directories(state + "/sessions");
  auto t = shellTestTool(ws.Root());
  t->duved = NewSessionDataDuved(state, {});
  // The expected hint comes from the same function the tool's field offers, so the test fixes
  // where the hint goes and not its wording.
  const std::string hint = t->duved.CommandHint(ws.Root(), "ls " + state + "/sessions");
  // With an empty hint the comparisons below would pass without showing anything.
  ASSERT_FALSE(hint.empty());
  auto quiet =
      t->Execute(base::Background(), R"({"command":"ls )" + state + R"(/sessions > /dev/null"})");
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_EQ(*quiet, hint);
  auto loud =
      t->Execute(base::Background(), R"({"command":"echo hi; ls )" + state + R"(/sessions"})");
  ASSERT_TRUE(loud) << loud.error().Message();
  // The folder is empty, so ls prints nothing and the output is "hi\n". Two more newlines separate
  // it from the hint; with no output, as above, the hint stands alone.
  EXPECT_EQ(*loud, "hi\n\n\n" + hint);
}

// The job id the start result names, checked to be named three times.
std::string shellTestJobID(const std::string& result) {
  const size_t a = result.find('"');
  // If there is no quote at all, a + 1 wraps around to 0, this search fails as well, and the check
  // below returns an empty id.
  const size_t b = result.find('"', a + 1);
  if (a == std::string::npos || b == std::string::npos) return "";
  const std::string quoted = result.substr(a, b - a + 1);
  EXPECT_EQ(
      result,
      "Started background job " + quoted +
          ". It keeps running across turns; read new output with bash_output(job_id=" + quoted +
          "), wait for it with wait, or stop it with kill_shell(job_id=" + quoted + ").");
  return result.substr(a + 1, b - a - 1);
}

TEST(BashToolTest, BackgroundRunsAsAJobOfTheManager) {
  tt::Workspace ws;
  auto t = shellTestTool(ws.Root());
  auto manager = jobs::NewManager(nullptr);
  // The job is started for session "s1"; the wait, output and kill calls below must name the same
  // session.
  base::Context ctx = jobs::WithSession(jobs::WithManager(base::Background(), manager), "s1");

  // Longer than 48 characters so that the label is cut. The shell ignores the text after "#", so
  // the command still ends with status 3, which makes the job a failed one.
  const std::string long_command =
      "echo out; echo err >&2; exit 3 # a comment that makes the command long";
  auto started =
      t->Execute(ctx, R"({"command":")" + long_command + R"(","run_in_background":true})");
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = shellTestJobID(*started);
  auto waited = manager->WaitForSession(base::Background(), "s1", {id}, 60);
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].Kind, "bash");
  EXPECT_EQ(waited[0].Label, commandPreview(long_command));
  EXPECT_TRUE(waited[0].Label.ends_with("\u2026"));
  EXPECT_EQ(waited[0].Status, jobs::kFailed);
  EXPECT_NE(waited[0].Output.find("out\nerr\n"), std::string::npos) << waited[0].Output;

  // A kill takes down what the job started, also what it put in the background.
  auto running = t->Execute(
      ctx, R"({"command":"sleep 300 & echo bg $!; sleep 300","run_in_background":true})");
  ASSERT_TRUE(running) << running.error().Message();
  const std::string id2 = shellTestJobID(*running);
  proc::ProcessRecord bg;
  ASSERT_TRUE(pt::WaitUntil([&] {
    auto [out, status, found] = manager->OutputForSession("s1", id2);
    // A missing tag reads as pid 0. bg lives outside the lambda, so the record taken while the
    // process ran is still there after the kill.
    if (int pid = pt::TaggedPids(out)["bg"]; pid != 0) bg = proc::ReadProcess(pid).value_or(bg);
    return bg.pid != 0;
  }));
  EXPECT_TRUE(manager->KillForSession("s1", id2));
  EXPECT_TRUE(pt::WaitUntil([&] { return pt::Gone(bg); }));
  manager->Close();
}

// No such program needs to exist on the host: the refusal comes before anything is started.
TEST(BashToolTest, PowerShellWithoutChainingRefusesUnquotedSequences) {
  tt::Workspace ws;
  auto t = shellTestTool(ws.Root());
  t->shell = {sandbox::ShellKind::kPowerShell, "C:\\Windows\\powershell.exe"};
  auto got = t->Execute(base::Background(), R"({"command":"git add . && git commit"})");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "this shell is Windows PowerShell, which does not parse '&&' or '||'."));
  EXPECT_TRUE(t->Description().find("commands run under Windows PowerShell, so write") !=
              std::string::npos);
  // The kind stays kPowerShell; changing the path is enough to switch the description to
  // PowerShell 7.
  t->shell.Path = "pwsh";
  EXPECT_TRUE(t->Description().find("run under PowerShell 7 (pwsh), so") != std::string::npos);
  EXPECT_EQ(bash{}.SnipHint(), (tool::SnipHint{40, 40, 8000, 8000}));
}

TEST(BashToolTest, CommandTextRules) {
  struct Seq {
    const char* command;
    bool want;
  };
  // In the row with backslashes the quote still opens a stretch, so "&&" counts as quoted. In the
  // "it's" row the apostrophe lies inside double quotes and opens nothing, so the later "&&" is
  // found.
  for (const Seq& c : std::initializer_list<Seq>{{"git add . && git commit", true},
                                                 {"a || b", true},
                                                 {"echo \"a && b\"", false},
                                                 {"echo 'a || b'", false},
                                                 {"echo \\\"a && b\\\"", false},
                                                 {"echo \"it's\" && x", true},
                                                 {"a & b | c", false}}) {
    EXPECT_EQ(hasUnquotedSeq(c.command), c.want) << c.command;
  }
  // The word must be the command being run: assignments, env, command and a leading path are
  // looked through, while "echo nohup" merely mentions it. A name held in $X cannot be known, and
  // text that does not parse, like the open parenthesis, counts as no keep-alive.
  for (const Seq& c : std::initializer_list<Seq>{{"nohup server > log.txt 2>&1 &", true},
                                                 {"server & disown", true},
                                                 {"setsid server &", true},
                                                 {"FOO=1 env /usr/bin/nohup server &", true},
                                                 {"command nohup server &", true},
                                                 {"nohup server", false},
                                                 {"server &", false},
                                                 {"$X nohup server &", false},
                                                 {"echo nohup &", false},
                                                 {"if true; then nohup s & fi", true},
                                                 {"nohup server & (", false}}) {
    EXPECT_EQ(hasExplicitBackgroundKeepalive(c.command), c.want) << c.command;
  }
  EXPECT_EQ(commandPreview("  make\ntest  "), "make test");
  EXPECT_EQ(commandPreview(std::string(48, 'a')), std::string(48, 'a'));
  EXPECT_EQ(commandPreview(std::string(49, 'a')), std::string(48, 'a') + "\u2026");
  // Each of these characters takes two bytes in UTF-8. The limit counts characters, so 48 of them,
  // 96 bytes, remain; counting bytes would have left 24.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "\u00e9";
  std::string want;
  for (int i = 0; i < 48; ++i) want += "\u00e9";
  EXPECT_EQ(commandPreview(wide), want + "\u2026");
}

}  // namespace
}  // namespace kestovan::tool::builtin
