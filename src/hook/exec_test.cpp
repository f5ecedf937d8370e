/*
 * Exercises hook runs mostly with real child processes: a test builds a hook and a payload, sends
 * them through Run, and judges the Outcome together with the files the command left behind. The
 * fixture supplies a temporary directory for those files and a tracker of its own for asynchronous
 * runs. The tests after the fixture's call the command builder, the spawner, the Windows check and
 * the capped buffer directly. Two tests change the environment of the whole test process, so it
 * has to be put back before others rely on it.
 */
#include "hook/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "proc/test_helpers.h"
#include "testsupport/temp_dir.h"

namespace kestovan::hook {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A file that cannot be opened gives an empty string, the same as an empty file; tests that care
// about existence open the file separately.
std::string execReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Mode, shell and argument vector stay unset, so the command line runs as "sh -c" unless a test
// changes them.
ResolvedHook shHook(std::string_view event, std::string command, std::string scope = "project") {
  ResolvedHook h;
  h.event = std::string(event);
  h.scope = std::move(scope);
  h.Command = std::move(command);
  return h;
}

// The same arguments have to give the same payload each time, because one test builds it again to
// compare the bytes a hook received. Only the three tool events carry a tool name and arguments.
Payload execPayload(std::string_view event, const std::string& cwd) {
  Payload p;
  p.event = std::string(event);
  p.SessionID = "sess";
  p.Cwd = cwd;
  if (event == EventPreToolUse || event == EventPostToolUse || event == EventPermissionRequest) {
    p.ToolName = "read_file";
    p.ToolArgs = R"({"path": "a.txt"})";
  }
  return p;
}

class ExecTest : public ::testing::Test {
 protected:
  // With the default null spawner a real process is started; the payload's directory is then also
  // the hook's working directory.
  RunResult runOne(const ResolvedHook& h, std::string_view event, const Spawner& s = nullptr) {
    return hook::Run(base::Background(), {h}, s, execPayload(event, dir_.path()), &async_);
  }
  // Declared before async_ and so destroyed after it: the tracker waits for background runs while
  // the directory they write to still exists.
  testsupport::TempDir dir_{"hook-exec-"};
  AsyncHooks async_;
};

TEST_F(ExecTest, ExitCodesBecomeDecisions) {
  struct Case {
    std::string_view event;
    const char* format;
    int code;
    std::string_view want;
  };
  // Exit code 2 blocks only where the event and format allow it: a native EventPermissionRequest
  // hook merely warns, while the same hook in the "claude" format blocks.
  const Case cases[] = {
      {EventPreToolUse, "", 0, DecisionPass},
      {EventPreToolUse, "", 1, DecisionWarn},
      {EventPreToolUse, "", 2, DecisionBlock},
      {EventPostToolUse, "", 2, DecisionWarn},
      {EventPermissionRequest, "", 2, DecisionWarn},
      {EventPermissionRequest, "claude", 2, DecisionBlock},
  };
  for (const Case& c : cases) {
    ResolvedHook h = shHook(c.event, fmt::format("echo out; echo err >&2; exit {}", c.code));
    h.PayloadFormat = c.format;
    RunResult r = runOne(h, c.event);
    ASSERT_EQ(r.Outcomes.size(), 1u);
    const Outcome& o = r.Outcomes[0];
    EXPECT_EQ(o.decision, c.want) << c.event << " " << c.format << " " << c.code;
    EXPECT_EQ(o.ExitCode, c.code);
    // The echo command ends its text with a newline, so these two checks also show that it is
    // trimmed from the output.
    EXPECT_EQ(o.Stdout, "out");
    EXPECT_EQ(o.Stderr, "err");
    EXPECT_EQ(r.Blocked, c.want == DecisionBlock);
  }
}

TEST_F(ExecTest, HookReadsTheExactPayloadBytes) {
  for (const char* format : {"", "claude"}) {
    const std::string saved = dir_ / (std::string("stdin-") + format);
    // The payload goes to a file and not to standard output, which leaves no text that could be
    // taken for a JSON answer.
    ResolvedHook h = shHook(EventPreToolUse, "cat > '" + saved + "'");
    h.PayloadFormat = format;
    RunResult r = runOne(h, EventPreToolUse);
    ASSERT_EQ(r.Outcomes.size(), 1u);
    EXPECT_EQ(r.Outcomes[0].decision, DecisionPass) << r.Outcomes[0].Stderr;
    // The expected text is serialised afresh from an equal payload, so any lost, added or
    // re-encoded byte shows up.
    EXPECT_EQ(execReadFile(saved),
              *marshalPayload(format, execPayload(EventPreToolUse, dir_.path())));
  }
  // The Claude form as a hook sees it: the Claude tool name and an absolute file path.
  const std::string claude = execReadFile(dir_ / "stdin-claude");
  // The payload named the tool read_file and the path a.txt; the name must be translated and the
  // path joined to the working directory.
  EXPECT_NE(claude.find(R"("tool_name":"Read")"), std::string::npos) << claude;
  EXPECT_NE(claude.find("\"file_path\":\"" + dir_.path() + "/a.txt\""), std::string::npos);
}

TEST_F(ExecTest, ClaudeAnswersDenyAndAllow) {
  // The command exits with 0, so the exit status alone would be a pass and the block can come only
  // from the JSON. The upper-case "DENY" shows that case is ignored.
  ResolvedHook deny = shHook(
      EventPreToolUse,
      R"(echo '{"hookSpecificOutput":{"permissionDecision":"DENY","permissionDecisionReason":"not here"}}')");
  deny.PayloadFormat = PayloadFormatClaude;
  RunResult r = runOne(deny, EventPreToolUse);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].decision, DecisionBlock);
  // The reason replaces the raw JSON that the hook printed.
  EXPECT_EQ(r.Outcomes[0].Stdout, "not here");
  EXPECT_TRUE(r.Blocked);

  // The same answer from a native hook is only text.
  deny.PayloadFormat = "";
  r = runOne(deny, EventPreToolUse);
  EXPECT_EQ(r.Outcomes[0].decision, DecisionPass);

  ResolvedHook allow = shHook(EventPermissionRequest,
                              R"(echo '{"hookSpecificOutput":{"decision":{"behavior":"allow"}}}')");
  allow.PayloadFormat = PayloadFormatClaude;
  r = runOne(allow, EventPermissionRequest);
  // Allowing does not change the decision of the hook, which stays a pass; the permission is
  // reported on the result of the whole event.
  EXPECT_EQ(r.Outcomes[0].decision, DecisionPass);
  EXPECT_TRUE(r.PermissionAllowed);
}

TEST_F(ExecTest, TimeOutEndsTheWholeProcessGroup) {
  // The shell starts a grandchild and waits: ending only the shell would leave it running.
  const std::string pidfile = dir_ / "pid";
  // The `$!` is the process id of the background sleep, and `wait` keeps the shell alive until the
  // limit. The event is one where a time-out blocks.
  ResolvedHook h = shHook(EventUserPromptSubmit,
                          "sleep 60 & echo $! > '" + pidfile + "'; echo started >&2; wait");
  // Long enough for the shell to write the id and "started" first, yet far shorter than the 60
  // seconds of the sleep.
  h.Timeout = 2500;
  proc::testing::Reaper reaper;
  RunResult r = runOne(h, EventUserPromptSubmit);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  const Outcome& o = r.Outcomes[0];
  EXPECT_EQ(o.decision, DecisionBlock);
  EXPECT_TRUE(o.TimedOut);
  EXPECT_EQ(o.ExitCode, -1);
  EXPECT_EQ(o.Stderr, "started");  // what the hook wrote wins over the time-out text

  const int pid = std::atoi(execReadFile(pidfile).c_str());
  ASSERT_GT(pid, 0);
  // No record may mean that the grandchild has already gone, so that is not a failure. Otherwise
  // it gets up to 20 seconds to disappear.
  auto rec = proc::ReadProcess(pid);
  if (rec) {
    reaper.Add(pid);
    EXPECT_TRUE(proc::testing::WaitUntil([&] { return proc::testing::Gone(*rec); }, seconds(20)));
  }

  // Without anything on standard error the time-out says so; elsewhere it only warns.
  ResolvedHook quiet = shHook(EventStop, "sleep 60");
  quiet.Timeout = 300;
  r = runOne(quiet, EventStop);
  EXPECT_EQ(r.Outcomes[0].decision, DecisionWarn);
  EXPECT_EQ(r.Outcomes[0].Stderr, "hook timed out after 300ms");
}

TEST_F(ExecTest, CancellationEndsTheHookAsAnError) {
  // The cancellation comes after 300 ms, well before the 5-second default limit of this event, so
  // the two endings cannot be confused.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel();
  });
  ResolvedHook h = shHook(EventPreToolUse, "sleep 60");
  RunResult r = hook::Run(ctx, {h}, nullptr, execPayload(EventPreToolUse, dir_.path()), &async_);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  // An error and not a block, even though this event can block: the hook gave no answer.
  EXPECT_EQ(r.Outcomes[0].decision, DecisionError);
  EXPECT_FALSE(r.Outcomes[0].TimedOut);
  EXPECT_EQ(r.Outcomes[0].ExitCode, -1);
  EXPECT_NE(r.Outcomes[0].Stderr.find("canceled"), std::string::npos) << r.Outcomes[0].Stderr;
}

TEST_F(ExecTest, OutputIsCappedWhileTheChildRunsToItsEnd) {
  const std::string done = dir_ / "done";
  // Each stream gets 300000 bytes, 37856 more than the cap. If the surplus were not read, the pipe
  // would fill, the writer would stall and `touch` would never be reached.
  ResolvedHook h = shHook(EventPostToolUse,
                          "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero >&2; "
                          "touch '" +
                              done + "'");
  RunResult r = runOne(h, EventPostToolUse);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  const Outcome& o = r.Outcomes[0];
  EXPECT_EQ(o.decision, DecisionPass);
  EXPECT_EQ(o.Stdout, std::string(kHookOutputCap, 'a'));
  EXPECT_TRUE(o.Truncated);
  EXPECT_EQ(execReadFile(done), "");
  // The check above would also pass with no file at all; this one proves that it exists.
  EXPECT_TRUE(std::ifstream(done).good());
}

TEST_F(ExecTest, GrandchildHoldingThePipesDoesNotHangTheRun) {
  const std::string pidfile = dir_ / "pid";
  // The shell exits with 0 at once, but the sleep has inherited both output pipes and keeps them
  // open.
  ResolvedHook h = shHook(EventPostToolUse, "sleep 60 & echo $! > '" + pidfile + "'; exit 0");
  proc::testing::Reaper reaper;
  const auto start = std::chrono::steady_clock::now();
  RunResult r = runOne(h, EventPostToolUse);
  // Half the length of the sleep: waiting for the pipes to close by themselves would take about 60
  // seconds and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
  reaper.Add(std::atoi(execReadFile(pidfile).c_str()));
  ASSERT_EQ(r.Outcomes.size(), 1u);
  // Giving up on the open pipes counts as an error in spite of exit code 0.
  EXPECT_EQ(r.Outcomes[0].decision, DecisionError);
  EXPECT_FALSE(r.Outcomes[0].Stderr.empty());
}

TEST_F(ExecTest, HookThatIgnoresItsInputStillPasses) {
  Payload p = execPayload(EventPostToolUse, dir_.path());
  // This makes 4194304 bytes, so the hook has exited while most of its input is still unwritten;
  // that must not turn into an error.
  p.ToolResult = std::string(4 << 20, 'x');  // far more than a pipe holds
  RunResult r =
      hook::Run(base::Background(), {shHook(EventPostToolUse, "exit 0")}, nullptr, p, &async_);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].decision, DecisionPass) << r.Outcomes[0].Stderr;
}

TEST_F(ExecTest, LargePayloadEchoedBackWhileItIsWritten) {
  // The hook writes while it still reads: feeding it and draining it must interleave.
  Payload p = execPayload(EventPostToolUse, dir_.path());
  // At 2097152 bytes both directions overflow a pipe. The first `cat` takes the whole input and
  // sends it back; the second finds the input at its end and adds nothing.
  p.ToolResult = std::string(2 << 20, 'y');
  RunResult r = hook::Run(base::Background(), {shHook(EventPostToolUse, "cat; cat >&2")}, nullptr,
                          p, &async_);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].decision, DecisionPass);
  EXPECT_TRUE(r.Outcomes[0].Truncated);
  EXPECT_EQ(r.Outcomes[0].Stdout.size(), kHookOutputCap);
  // The beginning of the payload shows that the first bytes are kept and the later ones dropped.
  EXPECT_TRUE(r.Outcomes[0].Stdout.starts_with("{\"event\":\"PostToolUse\""));
}

TEST_F(ExecTest, HookEnvironmentOverridesInheritedVariables) {
  base::env::Set("KESTOVAN_HOOK_TEST_VAR", "inherited");
  // The first command prints the value the shell sees, the second counts the entries of that name.
  // Without the removal of duplicates the count could be 2.
  ResolvedHook h =
      shHook(EventStop,
             "printf '%s ' \"$KESTOVAN_HOOK_TEST_VAR\"; env | grep -c '^KESTOVAN_HOOK_TEST_VAR='");
  h.Env = {{"KESTOVAN_HOOK_TEST_VAR", "mine"}};
  RunResult r = runOne(h, EventStop);
  // Removed before the first assertion, so that a failure cannot leave the variable set for later
  // tests.
  base::env::Unset("KESTOVAN_HOOK_TEST_VAR");
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Stdout, "mine 1");
}

TEST_F(ExecTest, HooksRunInOrderAndStopAtABlock) {
  const std::string log = dir_ / "log";
  // The second hook belongs to another event and is skipped, the third blocks with exit code 2,
  // and the fourth would match but comes after the block.
  std::vector<ResolvedHook> hooks = {
      shHook(EventPreToolUse, "echo one >> '" + log + "'"),
      shHook(EventPostToolUse, "echo other-event >> '" + log + "'"),
      shHook(EventPreToolUse, "echo two >> '" + log + "'; exit 2"),
      shHook(EventPreToolUse, "echo three >> '" + log + "'"),
  };
  // The matcher is a pattern and fits the payload's tool name, read_file.
  hooks[0].Match = "read_.*";
  RunResult r = hook::Run(base::Background(), hooks, nullptr,
                          execPayload(EventPreToolUse, dir_.path()), &async_);
  EXPECT_EQ(execReadFile(log), "one\ntwo\n");
  // Only hooks that ran are listed: neither the one of the other event nor the one after the block
  // has an Outcome.
  ASSERT_EQ(r.Outcomes.size(), 2u);
  EXPECT_TRUE(r.Blocked);
  EXPECT_EQ(r.event, EventPreToolUse);

  // A matcher that does not fit the tool skips the hook.
  hooks[0].Match = "write_file";
  std::remove(log.c_str());
  r = hook::Run(base::Background(), {hooks[0]}, nullptr, execPayload(EventPreToolUse, dir_.path()),
                &async_);
  EXPECT_TRUE(r.Outcomes.empty());
}

TEST_F(ExecTest, PayloadThatCannotBeEncodedFailsClosedOnBlockingEvents) {
  const std::string ran = dir_ / "ran";
  for (std::string_view event : {EventPreToolUse, EventPostToolUse}) {
    Payload p = execPayload(event, dir_.path());
    // Tool arguments are kept as JSON text, so broken text is noticed when the payload is
    // serialised, before any process starts.
    p.ToolArgs = "{broken";
    RunResult r =
        hook::Run(base::Background(), {shHook(event, "touch '" + ran + "'")}, nullptr, p, &async_);
    ASSERT_EQ(r.Outcomes.size(), 1u);
    const bool blocking = event == EventPreToolUse;
    EXPECT_EQ(r.Outcomes[0].decision, blocking ? DecisionBlock : DecisionWarn);
    EXPECT_EQ(r.Blocked, blocking);
    EXPECT_NE(r.Outcomes[0].Stderr.find("not valid JSON"), std::string::npos);
  }
  // Neither event may have started the command, including the one that only warns.
  EXPECT_FALSE(std::ifstream(ran).good());
}

TEST_F(ExecTest, AsynchronousHookPassesAtOnceAndOutlivesTheCaller) {
  const std::string done = dir_ / "done";
  // The delay keeps the hook running after Run has returned. Its exit code 1 comes too late to
  // affect the Outcome, which is recorded as a pass.
  ResolvedHook h = shHook(EventPostToolUse, "sleep 0.3; touch '" + done + "'; exit 1", "plugin");
  h.Async = true;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RunResult r = hook::Run(ctx, {h}, nullptr, execPayload(EventPostToolUse, dir_.path()), &async_);
  cancel();  // the caller's cancellation does not reach the background run
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].decision, DecisionPass);
  EXPECT_EQ(r.Outcomes[0].ExitCode, 0);
  EXPECT_EQ(r.Outcomes[0].Stdout, "");
  // Without this wait the file might not exist yet when it is looked for.
  async_.Wait();
  EXPECT_TRUE(std::ifstream(done).good());
}

TEST_F(ExecTest, ContextFileHooksAreReadNotRun) {
  { std::ofstream(dir_ / "ctx.md") << "\xEF\xBB\xBF  remember this\n"; }
  // The command is empty on purpose, as the file takes its place. Plugin scope is required: in any
  // other scope the context file is not considered.
  ResolvedHook h = shHook(EventSessionStart, "", "plugin");
  h.ContextFile = dir_ / "ctx.md";
  RunResult r = runOne(h, EventSessionStart);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].decision, DecisionPass);
  // The byte order mark is gone, but blanks and the final newline remain: file text is not trimmed
  // the way child output is.
  EXPECT_EQ(r.Outcomes[0].Stdout, "  remember this\n");

  h.ContextFile = dir_ / "missing.md";
  r = runOne(h, EventSessionStart);
  EXPECT_EQ(r.Outcomes[0].decision, DecisionError);
  // A file that cannot be read is reported through the same fields as a program that cannot be
  // started.
  EXPECT_EQ(r.Outcomes[0].ExitCode, -1);
  EXPECT_NE(r.Outcomes[0].Stderr.find("missing.md"), std::string::npos) << r.Outcomes[0].Stderr;
}

TEST_F(ExecTest, SpawnerReceivesTheHookAndItsLimits) {
  SpawnInput seen;
  // Capturing by reference works because this hook is not asynchronous: the fake is called before
  // Run returns.
  Spawner fake = [&seen](const base::Context&, const SpawnInput& in) {
    seen = in;
    return SpawnResult{};
  };
  ResolvedHook h = shHook(EventPreToolUse, "prog");
  h.Mode = std::string(ModeExec);
  // Present but empty, which must arrive as such; turned into an absent list it would mean
  // something else when no mode is given.
  h.Argv = std::vector<std::string>{};
  h.Cwd = "/elsewhere";
  h.Timeout = 1500;
  h.Env = {{"A", "1"}};
  runOne(h, EventPreToolUse, fake);
  EXPECT_EQ(seen.Command, "prog");
  EXPECT_EQ(seen.Args, std::vector<std::string>{});
  EXPECT_EQ(seen.Mode, ModeExec);
  EXPECT_EQ(seen.Cwd, "/elsewhere");
  EXPECT_EQ(seen.Timeout, milliseconds(1500));
  EXPECT_EQ(seen.Env, h.Env);

  h.Cwd = "";
  runOne(h, EventPreToolUse, fake);
  EXPECT_EQ(seen.Cwd, dir_.path());

  struct LimitCase {
    std::string_view event;
    int64_t timeout;
    const char* want;
  };
  // Covers a set limit, the two defaults, and a negative value that counts as not set.
  const LimitCase limits[] = {
      {EventPreToolUse, 1500, "1.5s"},   {EventPreToolUse, 0, "5s"},    {EventPreToolUse, -5, "5s"},
      {EventPermissionRequest, 0, "5s"}, {EventSessionStart, 0, "30s"}, {EventStop, 250, "250ms"},
  };
  for (const LimitCase& c : limits) {
    ResolvedHook lh = shHook(c.event, "x");
    lh.Timeout = c.timeout;
    SpawnResult timed;
    // With no output and no spawn error, stderrFor falls through to its time-out text, which makes
    // the computed limit visible.
    timed.TimedOut = true;
    EXPECT_EQ(stderrFor(timed, hookTimeout(lh)), std::string("hook timed out after ") + c.want);
  }
}

TEST(HookSpawnCommandTest, CommandForms) {
  struct Case {
    const char* command;
    const char* mode;
    const char* shell;
    std::optional<std::vector<std::string>> args;
    std::vector<std::string> want;  // empty: an error
    const char* err;
  };
  // The rows pair inputs that differ in one respect: "prog" with an empty list starts directly,
  // while a line without a list goes through sh. An empty argument survives, and the configured
  // /opt/bash serves the bash row alone.
  const Case cases[] = {
      {"echo hi", "", "", std::nullopt, {"sh", "-c", "echo hi"}, ""},
      {"prog", "", "", std::vector<std::string>{}, {"prog"}, ""},
      {"prog", "exec", "", std::vector<std::string>{"a b", ""}, {"prog", "a b", ""}, ""},
      {"prog", "exec", "", std::nullopt, {"prog"}, ""},
      {"echo hi", "shell", "", std::nullopt, {"sh", "-c", "echo hi"}, ""},
      {"echo hi", "shell", " BASH ", std::nullopt, {"/opt/bash", "-c", "echo hi"}, ""},
      {"x", "shell", "cmd", std::nullopt, {}, "hook shell \"cmd\" is only available on Windows"},
      {"x", "shell", "fish", std::nullopt, {}, "unsupported hook shell \"fish\""},
      {"x", "batch", "", std::nullopt, {}, "unsupported hook execution mode \"batch\""},
      {R"js(node -e "const p = JSON.parse(require('fs').readFileSync(0, 'utf8'))")js",
       "",
       "",
       std::nullopt,
       {"node", "-e", "const p = JSON.parse(require('fs').readFileSync(0, 'utf8'))"},
       ""},
  };
  for (const Case& c : cases) {
    auto got = spawnCommand(c.command, c.mode, c.shell, c.args, "/opt/bash");
    // No valid command has an empty vector, so an empty `want` can mark the error rows.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.command;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.command << ": " << got.error().Message();
      EXPECT_EQ(got->Args, c.want) << c.command;
      EXPECT_EQ(got->Path, c.want[0]);
    }
  }

  // "auto" and an unconfigured "bash" run a bash that was found; -c carries the command.
  for (const char* shell : {"auto", "bash"}) {
    // Which shell is found depends on the machine, so only the shape of the arguments is checked.
    auto got = spawnCommand("echo hi", "shell", shell, std::nullopt, "");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Args.size(), 3u);
    EXPECT_EQ(got->Args[1], "-c");
  }
}

TEST(HookSpawnCommandTest, PowerShellHooksNeedPowerShellOnThePath) {
  testsupport::TempDir bin("hook-pwsh-");
  const std::string saved_path = base::env::Get("PATH");
  // The directory is still empty, so the lookup must fail even on a machine with PowerShell
  // installed.
  base::env::Set("PATH", bin.path());
  auto missing = spawnCommand("echo hi", "shell", " PWSH", std::nullopt, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "hook requires pwsh, but no usable PowerShell was found");

  { std::ofstream(bin / "pwsh") << "#!/bin/sh\n"; }
  ::chmod((bin / "pwsh").c_str(), 0755);
  auto got = spawnCommand("echo \u00e9\U0001F600", "shell", "pwsh", std::nullopt, "");
  // Restored before the next assertion, which could leave the test early.
  base::env::Set("PATH", saved_path);
  ASSERT_TRUE(got) << got.error().Message();
  // The UTF-8 preamble and the script as UTF-16 little-endian (a surrogate pair included), base64.
  const std::vector<std::string> want = {
      bin / "pwsh", "-NoProfile", "-NonInteractive", "-EncodedCommand",
      "JABPAHUAdABwAHUAdABFAG4AYwBvAGQAaQBuAGcAPQBbAEMAbwBuAHMAbwBsAGUAXQA6ADoATwB1AHQAcAB1AHQARQBu"
      "AGMAbwBkAGkAbgBnAD0AWwBTAHkAcwB0AGUAbQAuAFQAZQB4AHQALgBFAG4AYwBvAGQAaQBuAGcAXQA6ADoAVQBUAEYA"
      "OAA7AGUAYwBoAG8AIADpAD3YAN4="};
  EXPECT_EQ(got->Args, want);
}

TEST(HookSpawnCommandTest, ShellHooksRunInTheNamedShell) {
  SpawnInput in;
  // With "-c" and no further arguments, `$0` is the name the shell was started under, so the
  // output tells which shell ran.
  in.Command = "echo \"$0\"";
  in.Mode = std::string(ModeShell);
  in.Shell = "bash";
  in.Timeout = seconds(30);
  SpawnResult res = DefaultSpawner(base::Background(), in);
  EXPECT_FALSE(res.SpawnErr) << res.SpawnErr.Message();
  // The resolved shell may be a full path, so only the end is compared.
  EXPECT_TRUE(res.Stdout.ends_with("bash")) << res.Stdout;

  in.Shell = "cmd";
  res = DefaultSpawner(base::Background(), in);
  EXPECT_EQ(res.ExitCode, -1);
  ASSERT_TRUE(res.SpawnErr);

  // Exec mode does not look at the shell, so the "cmd" left over from the previous step has no
  // effect.
  in.Mode = std::string(ModeExec);
  in.Command = "/nonexistent/hook";
  res = DefaultSpawner(base::Background(), in);
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_TRUE(res.SpawnErr);

  // Killed by a signal: no exit status.
  in.Mode = "";
  in.Command = "kill -9 $$";
  res = DefaultSpawner(base::Background(), in);
  // The exit code is -1 as after a failed start, but there is no spawn error: the two endings
  // differ only in SpawnErr.
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_FALSE(res.SpawnErr);
}

TEST(HookRuntimeCheckTest, OnlyPOSIXShellHooksNeedGitBashOnWindows) {
  struct Case {
    const char* command;
    const char* mode;
    const char* shell;
    std::optional<std::vector<std::string>> argv;
    bool want;
  };
  // The option may be combined, as in "-lc", or follow others, as after "-o pipefail". A program
  // with a path, a script file, a missing command text, a pipeline and an unknown mode all give
  // false.
  const Case cases[] = {
      {"echo hi", "shell", " Bash ", std::nullopt, true},
      {"echo hi", "shell", "pwsh", std::nullopt, false},
      {"bash", "exec", "", std::vector<std::string>{"-c", "x"}, true},
      {"bash", "exec", "", std::nullopt, false},
      {"sh", "", "", std::vector<std::string>{"-lc", "x"}, true},
      {"/usr/bin/bash", "exec", "", std::vector<std::string>{"-c", "x"}, false},
      {"bash -c 'echo hi'", "", "", std::nullopt, true},
      {"bash -o pipefail -c x", "", "", std::nullopt, true},
      {"bash script.sh", "", "", std::nullopt, false},
      {"bash -c", "", "", std::nullopt, false},
      {"bash -c x | cat", "", "", std::nullopt, false},
      {"bash -c x", "batch", "", std::nullopt, false},
  };
  const base::Error missing = base::NewError("no usable Git Bash");
  std::string asked = "unset";
  // This resolver fails on every call, so an error appears exactly when it was consulted.
  HookBashResolver resolve = [&](std::string_view configured) -> base::Result<std::string> {
    asked = std::string(configured);
    return base::Fail(missing);
  };
  for (const Case& c : cases) {
    HookConfig cfg;
    cfg.Command = c.command;
    cfg.Mode = c.mode;
    cfg.Shell = c.shell;
    cfg.Argv = c.argv;
    EXPECT_EQ(requiresWindowsBash(cfg), c.want) << c.command << " " << c.mode;
    base::Error err = checkRuntimeForPlatform({"C:/Git/bin/bash.exe"}, "windows", resolve, cfg);
    EXPECT_EQ(static_cast<bool>(err), c.want) << c.command;
    // The same hook passes on another platform, whatever the resolver would say.
    EXPECT_FALSE(checkRuntimeForPlatform({}, "linux", resolve, cfg));
  }
  // Shows that the configured path reached the resolver. The calls for "linux" carry an empty
  // path, so a resolver consulted there would have overwritten this value.
  EXPECT_EQ(asked, "C:/Git/bin/bash.exe");
}

TEST(HookCappedBufferTest, KeepsTheFirstBytes) {
  cappedBuffer b;
  // One byte below the cap, so of the next two "b" still fits and "c" is dropped.
  b.Write(std::string(kHookOutputCap - 1, 'a'));
  EXPECT_FALSE(b.Truncated());
  b.Write("bc");
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Bytes().size(), kHookOutputCap);
  EXPECT_EQ(b.Bytes().back(), 'b');
  // The buffer is full and the room is zero; a further write must neither grow it nor fail.
  b.Write("d");
  EXPECT_EQ(b.Bytes().size(), kHookOutputCap);
}

}  // namespace
}  // namespace kestovan::hook
