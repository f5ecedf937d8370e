#include "proc/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "childenv/childenv.h"
#include "proc/test_helpers.h"
#include "proc/tree.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::proc {
namespace {

using testing::Gone;
using testing::Reaper;
using testing::TaggedPids;
using testing::WaitUntil;

std::shared_ptr<Command> Shell(const std::string& script, base::Context ctx = base::Background()) {
  return std::make_shared<Command>(std::move(ctx), "sh", std::vector<std::string>{"-c", script});
}

TEST(CommandTest, OutputAndExitStatus) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0, ""},
      {"echo partial; exit 3", "partial\n", "", 3, "exit status 3"},
      {"kill -KILL $$", "", "", 128 + SIGKILL, "signal: killed"},
      {"kill -TERM $$", "", "", 128 + SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto out = Capture::New();
    auto err = Capture::New();
    auto cmd = Shell(c.script);
    cmd->Stdout = out->AsStdio();
    cmd->Stderr = err->AsStdio();
    base::Error got = cmd->Run();
    EXPECT_EQ(out->String(), c.out) << c.script;
    EXPECT_EQ(err->String(), c.err) << c.script;
    EXPECT_EQ(ExitCode(got), c.code) << c.script;
    EXPECT_EQ(got.Message(), c.message) << c.script;
  }
}

TEST(CommandTest, NiceRaisesOnlyTheChildsNiceness) {
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  auto out = Capture::New();
  // Field 19 of /proc/<pid>/stat is the niceness; the child's own children inherit it.
  auto cmd = Shell("sh -c 'cut -d\" \" -f19 /proc/$$/stat'");
  cmd->Nice = 10;
  cmd->Stdout = out->AsStdio();
  ASSERT_FALSE(cmd->Run());
  EXPECT_EQ(out->String(), std::to_string(std::min(ours + 10, 19)) + "\n");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ours);
}

TEST(CommandTest, CombinedStreamKeepsOrderAndCaptureLimits) {
  auto out = Capture::New();
  auto cmd = Shell("echo one; echo two >&2; echo three");
  cmd->Stdout = out->AsStdio();
  cmd->Stderr = Stdio::SameAsStdout();
  ASSERT_FALSE(cmd->Run());
  EXPECT_EQ(out->String(), "one\ntwo\nthree\n");

  // More output than the pipe holds, kept up to the limit and counted in full.
  auto limited = Capture::New(1000);
  auto big = Shell("head -c 300000 /dev/zero | tr '\\0' x");
  big->Stdout = limited->AsStdio();
  ASSERT_FALSE(big->Run());
  EXPECT_EQ(limited->String(), std::string(1000, 'x'));
  EXPECT_EQ(limited->Total(), 300000u);
  EXPECT_TRUE(limited->Truncated());
}

TEST(CommandTest, InputData) {
  // Larger than a pipe buffer in both directions: input and output must flow together.
  std::string data(1 << 20, 'a');
  for (size_t i = 0; i < data.size(); i += 97) data[i] = '\n';
  auto out = Capture::New();
  auto cat = std::make_shared<Command>("cat");
  cat->Stdin = Stdio::Data(data);
  cat->Stdout = out->AsStdio();
  ASSERT_FALSE(cat->Run());
  EXPECT_EQ(out->String(), data);

  // A child that never reads its input: writing to it must neither block nor kill us.
  auto ignore = std::make_shared<Command>("true");
  ignore->Stdin = Stdio::Data(std::string(4 << 20, 'b'));
  EXPECT_FALSE(ignore->Run());
}

TEST(CommandTest, StartErrors) {
  auto missing = std::make_shared<Command>("kestovan-no-such-program");
  base::Error err = missing->Run();
  EXPECT_TRUE(base::Is(err, ErrNotFound));
  EXPECT_EQ(err.Message(),
            "exec: \"kestovan-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(ExitCode(err), -1);
  EXPECT_FALSE(missing->Started());

  auto bad_dir = std::make_shared<Command>("true");
  bad_dir->Dir = "/nonexistent/kestovan";
  EXPECT_EQ(bad_dir->Run().Message(), "chdir /nonexistent/kestovan: no such file or directory");

  auto bad_path = std::make_shared<Command>("/nonexistent/prog");
  EXPECT_EQ(bad_path->Run().Message(), "fork/exec /nonexistent/prog: no such file or directory");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto late = Shell("true", ctx);
  EXPECT_TRUE(base::Is(late->Start(), base::Canceled));
  EXPECT_FALSE(late->Started());

  auto both = Shell("true");
  both->Foreground = true;
  both->NewSession = true;
  EXPECT_EQ(both->Start().Message(), "proc: a foreground child cannot start a session of its own");
  EXPECT_FALSE(both->Started());

  // The lookup Start does, on its own: a missing program is known before anything is prepared.
  EXPECT_EQ(LookPath("/nonexistent/prog").value_or(""), "/nonexistent/prog");
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(base::Is(LookPath("kestovan-no-such-program").error(), ErrNotFound));
}

// A path, folder, argument or environment entry with a NUL byte would reach the child cut short
// (each one here still names something that starts): refused before anything starts.
TEST(CommandTest, TextsWithANulByteAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string what;
    std::function<void(Command&)> set;
  };
  const Case cases[] = {
      {"program path", [](Command& c) { c.Path = "/bin/true\0/x"s; }},
      {"working folder", [](Command& c) { c.Dir = "/\0nonexistent"s; }},
      {"argument", [](Command& c) { c.Args.push_back("a\0b"s); }},
      {"environment entry", [](Command& c) { c.Env = std::vector<std::string>{"A=1\0B=2"s}; }},
  };
  for (const Case& c : cases) {
    Command cmd("/bin/true");
    c.set(cmd);
    EXPECT_EQ(cmd.Run().Message(), "proc: " + c.what + " contains a NUL byte");
    EXPECT_FALSE(cmd.Started()) << c.what;
  }
}

// Leads a session on the terminal it gets as standard input and runs a foreground child there,
// which checks that its group has the foreground, stops itself, and exits 4 once continued. The
// exit status names the first step that went wrong.
KESTOVAN_TEST_CHILD(foreground_command) {
  if (::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0) return 20;
  ::signal(SIGTTOU, SIG_IGN);  // taking the foreground back from the background
  const pid_t own = ::getpgrp();
  Command cmd("sh", {"-c",
                     "read -r pid comm st ppid pgrp sid tty tpgid rest < /proc/$$/stat\n"
                     "[ \"$pgrp\" = \"$pid\" ] && [ \"$tpgid\" = \"$pgrp\" ] || exit 9\n"
                     "kill -STOP $$\n"
                     "exit 4\n"});
  cmd.Stdin = Stdio::FromFd(0);
  cmd.Stdout = Stdio::FromFd(1);
  cmd.Foreground = true;
  if (cmd.Start()) return 21;
  auto first = cmd.WaitEndOrStop();
  if (!first) return 22;
  if (*first == 0) return ExitCode(cmd.Wait()) == 9 ? 23 : 24;
  if (*first != SIGSTOP) return 25;
  if (::tcgetpgrp(0) != cmd.Pid()) return 26;
  if (!cmd.Proc()->SignalGroup(SIGCONT)) return 27;
  auto second = cmd.WaitEndOrStop();
  if (!second || *second != 0) return 28;
  if (ExitCode(cmd.Wait()) != 4) return 29;
  if (cmd.WaitEndOrStop()) return 30;  // after Wait there is nothing to wait for
  return ::tcsetpgrp(0, own) == 0 ? 0 : 31;
}

// A foreground child takes the terminal before its program runs; a stop is reported to the
// caller (who continues it) and the end after it reaches Wait as the child's exit status.
TEST(CommandTest, ForegroundChildTakesTheTerminalAndReportsItsStops) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const pid_t pid = testsupport::SpawnChild("foreground_command", {}, {.in = slave, .out = slave});
  ::close(slave);
  ASSERT_GT(pid, 0);
  const bool ended = testsupport::WaitForExit(pid, 60000);
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  ::close(master);
}

TEST(CommandTest, WorkingFolder) {
  testsupport::TempDir dir("kestovan-proc-");
  auto out = Capture::New();
  auto cmd = std::make_shared<Command>("pwd");
  cmd->Dir = dir.path();
  cmd->Stdout = out->AsStdio();
  EXPECT_FALSE(cmd->Run());
  EXPECT_EQ(out->String(), dir.path() + "\n");
}

TEST(CommandTest, EnvironmentComesFromProcessEnv) {
  childenv::RegisterCredentialEnvKeys({"KESTOVAN_TEST_PROVIDER_KEY"});
  base::env::ScopedOverride env({{"PATH", base::env::Get("PATH")},
                                 {"KESTOVAN_TEST_PROVIDER_KEY", "sk-very-secret"},
                                 {"kestovan_test_provider_key", "lower"},
                                 {"KESTOVAN_TEST_PLAIN", "visible"}});
  auto out = Capture::New();
  auto cmd = std::make_shared<Command>("env");
  cmd->Stdout = out->AsStdio();
  ASSERT_FALSE(cmd->Run());
  std::string text = out->String();
  EXPECT_NE(text.find("KESTOVAN_TEST_PLAIN=visible\n"), std::string::npos);
  EXPECT_EQ(text.find("sk-very-secret"), std::string::npos);
  // Names compare exactly here: another spelling is another variable.
  EXPECT_NE(text.find("kestovan_test_provider_key=lower\n"), std::string::npos);

  // An explicit environment is passed exactly.
  auto exact = Capture::New();
  auto cmd2 = std::make_shared<Command>("env");
  cmd2->Env = std::vector<std::string>{"A=1", "B=two"};
  cmd2->Stdout = exact->AsStdio();
  ASSERT_FALSE(cmd2->Run());
  EXPECT_EQ(exact->String(), "A=1\nB=two\n");
}

TEST(CommandTest, ChildStartsCleanInItsOwnGroup) {
  // The child leads a new process group, and gets default signal dispositions and an empty mask
  // even though this process ignores SIGPIPE.
  auto out = Capture::New();
  auto cmd = Shell(
      "echo pid $$; echo pgid $(cut -d' ' -f5 /proc/$$/stat); "
      "grep -E '^Sig(Ign|Blk):' /proc/self/status");
  cmd->Stdout = out->AsStdio();
  ASSERT_FALSE(cmd->Run());
  std::string text = out->String();
  auto tags = TaggedPids(text);
  EXPECT_EQ(tags["pid"], tags["pgid"]) << text;
  // SIGPIPE (bit 12) is not ignored in the child; ignored signals this process inherited itself
  // are not ours to reset.
  auto ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << text;
  uint64_t ignored = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << text;
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  EXPECT_NE(tags["pgid"], static_cast<int>(getpgrp()));
}

TEST(CommandTest, NewSessionLeadsSessionAndGroupWithoutTerminal) {
  // Fields 5 to 7 of /proc/<pid>/stat: group, session, controlling terminal.
  auto out = Capture::New();
  auto cmd = Shell(
      "echo pid $$; set -- $(cut -d' ' -f5-7 /proc/$$/stat); "
      "echo pgid $1; echo sid $2; echo tty $3");
  cmd->NewSession = true;
  cmd->Stdout = out->AsStdio();
  ASSERT_FALSE(cmd->Run());
  auto tags = TaggedPids(out->String());
  EXPECT_EQ(tags["pgid"], tags["pid"]) << out->String();
  EXPECT_EQ(tags["sid"], tags["pid"]) << out->String();
  EXPECT_EQ(tags["tty"], 0) << out->String();
  EXPECT_NE(tags["sid"], static_cast<int>(getsid(0)));
}

TEST(CommandTest, CancelKillsByDefault) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto cmd = std::make_shared<Command>(ctx, "sleep", std::vector<std::string>{"1000"});
  ASSERT_FALSE(cmd->Start());
  cancel();
  base::Error err = cmd->Wait();
  const auto* exit = base::As<ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->Signal, SIGKILL);
}

TEST(CommandTest, CancelledChildThatExitsCleanlyReportsTheInterruption) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto out = Capture::New();
  auto cmd = Shell("trap 'exit 0' TERM; sleep 1000 >/dev/null & echo ready $!; wait", ctx);
  cmd->Stdout = out->AsStdio();
  Command* raw = cmd.get();
  cmd->Cancel = [raw] {
    raw->Proc()->SignalGroup(SIGTERM);
    return base::Error();
  };
  ASSERT_FALSE(cmd->Start());
  base::Error err;
  std::jthread waiter([&] { err = cmd->Wait(); });
  Reaper reaper;
  ASSERT_TRUE(WaitUntil([&] { return TaggedPids(out->String()).contains("ready"); }));
  // A signal that reaches the forked shell between fork and exec is taken by its trap and lost
  // to the sleep: whatever survives is killed when the test ends.
  reaper.Add(TaggedPids(out->String())["ready"]);
  cancel();
  waiter.join();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
}

TEST(CommandTest, WaitDelayBoundsOutputHeldOpen) {
  // The background sleep keeps the output open after the shell ends; the job keeps its group
  // ours so that it can be killed afterwards.
  auto out = Capture::New();
  auto cmd = Shell("sleep 1000 & echo bg $!");
  cmd->Stdout = out->AsStdio();
  cmd->WaitDelay = std::chrono::milliseconds(200);
  auto job = StartTracked(cmd.get());
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(*job);
  base::Error err = cmd->Wait();
  EXPECT_TRUE(base::Is(err, ErrWaitDelay)) << err.Message();
  Reaper reaper;
  int bg = TaggedPids(out->String())["bg"];
  ASSERT_GT(bg, 0);
  ASSERT_TRUE(reaper.Add(bg));
  EXPECT_FALSE(Gone(reaper.records()[0]));
  FinishTracked(std::move(*job));
  EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
}

TEST(CommandTest, AbortWaitReturnsPromptly) {
  auto cmd = std::make_shared<Command>("sleep", std::vector<std::string>{"1000"});
  auto out = Capture::New();
  cmd->Stdout = out->AsStdio();
  ASSERT_FALSE(cmd->Start());
  base::Error err;
  std::jthread waiter([&] { err = cmd->Wait(); });
  cmd->AbortWait();
  waiter.join();
  EXPECT_TRUE(err);
  cmd->Proc()->Signal(SIGKILL);
  Reaper reaper;
  reaper.Add(cmd->Pid());
  EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
}

TEST(CommandTest, PipesForTheCaller) {
  auto cmd = std::make_shared<Command>("cat");
  cmd->Stdin = Stdio::Pipe();
  cmd->Stdout = Stdio::Pipe();
  ASSERT_FALSE(cmd->Start());
  fileutil::Fd in = cmd->TakeStdinPipe();
  fileutil::Fd out = cmd->TakeStdoutPipe();
  ASSERT_TRUE(in);
  ASSERT_TRUE(out);
  ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
  in.Reset();
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "ping\n");
  EXPECT_FALSE(cmd->Wait());
}

}  // namespace
}  // namespace kestovan::proc
