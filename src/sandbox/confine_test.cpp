/*
 * Checks the confinement at two levels: the argument vectors that BwrapArgs and ServerBwrapArgs
 * build, inspected without running them, and real commands run under bubblewrap. The vector tests
 * find a flag and read its operands from the places after it, so they rest on the order in which
 * mounts are added. The ConfinedRun tests run once with a private /proc and once without, and look
 * at the host's files as well as the command's output. Where bubblewrap cannot start a sandbox
 * they are skipped, and the vectors and the fallback are still checked.
 */
#include "sandbox/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "proc/command.h"
#include "testsupport/temp_dir.h"

namespace kestovan::sandbox {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

struct RunResult {
  int code = -1;
  std::string output;
};

// Runs argv to its end (bounded), with standard error folded into the output.
RunResult RunArgv(const std::vector<std::string>& argv) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  proc::Command cmd(ctx, argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto capture = proc::Capture::New();
  cmd.Stdout = capture->AsStdio();
  cmd.Stderr = proc::Stdio::SameAsStdout();
  // At the deadline the whole process group is killed: a child of the shell could otherwise live
  // on and hold the output open.
  cmd.Cancel = [&cmd]() -> base::Error {
    if (auto p = cmd.Proc()) p->SignalGroup(SIGKILL);
    return base::Error();
  };
  base::Error err = cmd.Run();
  cancel();
  return {proc::ExitCode(err), capture->String()};
}

bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::ranges::find(v, s) != v.end();
}

// Returns v.size() when s is absent, so the index must be compared with the size before the words
// after it are read. Only the first match is found, which matters for words that occur twice.
size_t IndexOf(const std::vector<std::string>& v, std::string_view s) {
  return static_cast<size_t>(std::ranges::find(v, s) - v.begin());
}

// The first vector has 26 words: --bind stands at 12 with the work folder at 13 and 14, --tmpfs at
// 15, /dev/null at 20 and "--" at 22, followed by the three words of argv. dir.path() must itself
// hold no links, since the expected paths are compared with resolved ones.
TEST(BwrapArgs, MountsAndNamespaces) {
  TempDir dir;
  const std::string work = dir.path() + "/work";
  const std::string secret = dir.path() + "/work/secret";
  fs::create_directories(secret);
  std::ofstream(dir.path() + "/token") << "t";
  fs::create_symlink(work, dir.path() + "/work-link");

  Spec spec{.Mode = "enforce",
            .WriteRoots = {dir.path() + "/work-link", dir.path() + "/missing"},
            .ForbidReadRoots = {secret, dir.path() + "/token", dir.path() + "/gone"}};
  const std::vector<std::string> argv = {"/bin/bash", "-c", "ls"};
  auto a = BwrapArgs(BwrapProfile{"/usr/bin/bwrap", true}, spec, argv);

  EXPECT_EQ(a.front(), "/usr/bin/bwrap");
  EXPECT_TRUE(Has(a, "--die-with-parent"));
  EXPECT_TRUE(Has(a, "--new-session"));
  EXPECT_TRUE(Has(a, "--unshare-net"));
  EXPECT_TRUE(Has(a, "--unshare-pid"));
  EXPECT_TRUE(Has(a, "--proc"));
  // Write roots are bound at their real paths; missing roots are left out.
  size_t bind = IndexOf(a, "--bind");
  ASSERT_LT(bind + 2, a.size());
  EXPECT_EQ(a[bind + 1], work);
  EXPECT_EQ(a[bind + 2], work);
  EXPECT_FALSE(Has(a, dir.path() + "/missing"));
  EXPECT_FALSE(Has(a, dir.path() + "/gone"));
  // A forbidden folder inside a write root is hidden after the bind, and kept read-only.
  size_t tmpfs = IndexOf(a, "--tmpfs");
  ASSERT_LT(tmpfs + 3, a.size());
  // bwrap performs its mounts in argument order, so the later index is what puts the tmpfs on top
  // of the write root; the other way round the bind would uncover the secret.
  EXPECT_GT(tmpfs, bind);
  EXPECT_EQ(a[tmpfs + 1], secret);
  EXPECT_EQ(a[tmpfs + 2], "--remount-ro");
  // A forbidden file reads as empty.
  size_t null_bind = IndexOf(a, "/dev/null");
  ASSERT_LT(null_bind + 1, a.size());
  EXPECT_EQ(a[null_bind - 1], "--ro-bind");
  EXPECT_EQ(a[null_bind + 1], dir.path() + "/token");
  // The command follows "--" unchanged.
  ASSERT_GE(a.size(), argv.size() + 1);
  EXPECT_EQ(a[a.size() - argv.size() - 1], "--");
  EXPECT_TRUE(std::equal(argv.begin(), argv.end(), a.end() - argv.size()));

  // Without a private /proc the host's stays hidden behind an empty read-only tmpfs, and the
  // process-id namespace is private all the same.
  spec.Network = true;
  auto b = BwrapArgs(BwrapProfile{"bwrap", false}, spec, argv);
  EXPECT_FALSE(Has(b, "--unshare-net"));
  EXPECT_FALSE(Has(b, "--proc"));
  EXPECT_TRUE(Has(b, "--unshare-pid"));
  EXPECT_TRUE(Has(b, "--new-session"));
  size_t proc_tmpfs = IndexOf(b, "--tmpfs");
  // The /proc mount is added before the roots, so the first --tmpfs is now that one and not the
  // forbidden folder's.
  ASSERT_LT(proc_tmpfs + 3, b.size());
  EXPECT_EQ(b[proc_tmpfs + 1], "/proc");
  EXPECT_EQ(b[proc_tmpfs + 2], "--remount-ro");
  EXPECT_EQ(b[proc_tmpfs + 3], "/proc");
}

// The server program lies beside the workspace, not in it, so only its own bind as argv[0] makes
// it visible. The forbidden .env lies inside a read root and has to be covered after that root is
// bound.
TEST(ServerBwrapArgs, OnlySystemFoldersAndReadRootsAreVisible) {
  TempDir dir;
  const std::string ws = dir.path() + "/ws";
  const std::string state = dir.path() + "/state";
  fs::create_directories(ws);
  fs::create_directories(state);
  std::ofstream(ws + "/.env") << "k";
  std::ofstream(dir.path() + "/server") << "#!/bin/sh";

  Spec spec{.Mode = "enforce",
            .WriteRoots = {state},
            .ReadRoots = {ws, dir.path() + "/missing"},
            .ForbidReadRoots = {ws + "/.env"}};
  const std::vector<std::string> argv = {dir.path() + "/server", "stdio"};
  auto a = ServerBwrapArgs(BwrapProfile{"/usr/bin/bwrap", true}, spec, argv, ws);

  for (std::string_view flag :
       {"--die-with-parent", "--new-session", "--unshare-net", "--unshare-pid"}) {
    EXPECT_TRUE(Has(a, flag)) << flag;
  }
  // No view of the whole file system: the root is never bound.
  for (size_t i = 0; i + 2 < a.size(); ++i) {
    // Both flags take a source and then a destination, so a[i + 2] is where the mount appears.
    if (a[i] == "--ro-bind" || a[i] == "--bind") {
      EXPECT_NE(a[i + 2], "/");
    }
  }
  EXPECT_EQ(a[IndexOf(a, "/usr") - 1], "--ro-bind");
  // The read roots and the program itself read-only, the state folder writable, after them the
  // forbidden file behind the null device.
  size_t ws_bind = IndexOf(a, ws);
  // The workspace occurs again after --chdir, and the program again after "--". The first match is
  // the source of the bind in both cases, so the word before it is the flag.
  ASSERT_LT(ws_bind + 1, a.size());
  EXPECT_EQ(a[ws_bind - 1], "--ro-bind");
  EXPECT_EQ(a[IndexOf(a, argv.front()) - 1], "--ro-bind");
  EXPECT_FALSE(Has(a, dir.path() + "/missing"));
  size_t bind = IndexOf(a, "--bind");
  ASSERT_LT(bind + 1, a.size());
  EXPECT_EQ(a[bind + 1], state);
  size_t null_bind = IndexOf(a, "/dev/null");
  ASSERT_LT(null_bind + 1, a.size());
  EXPECT_GT(null_bind, bind);
  EXPECT_EQ(a[null_bind + 1], ws + "/.env");
  EXPECT_EQ(a[IndexOf(a, "--chdir") + 1], ws);
  EXPECT_TRUE(std::equal(argv.begin(), argv.end(), a.end() - argv.size()));

  spec.Network = true;
  EXPECT_FALSE(Has(ServerBwrapArgs(BwrapProfile{"bwrap", false}, spec, argv, ""), "--unshare-net"));
}

// Covers three ways for a probe to fail: no path, a program that cannot start, and one that starts
// but exits with 1. The last is tried twice, once for each form of /proc, before ProbeBwrap gives
// up.
TEST(Confinement, UnavailableBubblewrapLeavesCommandsUnconfined) {
  TempDir dir;
  const std::string broken = dir.path() + "/bwrap";
  // The script is made executable, or the probe would fail to start it and not get as far as its
  // exit status.
  std::ofstream(broken) << "#!/bin/sh\nexit 1\n";
  ::chmod(broken.c_str(), 0755);
  EXPECT_EQ(ProbeBwrap(base::Background(), ""), std::nullopt);
  EXPECT_EQ(ProbeBwrap(base::Background(), dir.path() + "/missing"), std::nullopt);
  EXPECT_EQ(ProbeBwrap(base::Background(), broken), std::nullopt);

  const Shell shell{ShellKind::kBash, "/bin/bash"};
  const Spec enforce{.Mode = "enforce"};
  // Enforcement without a profile still yields a runnable line, the plain shell arguments, and
  // confined tells the caller that it is not sandboxed.
  CommandLine line = CommandWith(shell, "ls", enforce, std::nullopt);
  EXPECT_FALSE(line.confined);
  EXPECT_EQ(line.argv, ShellArgs(shell, "ls"));

  // The host: confined exactly when bubblewrap works here.
  line = Command(shell, "ls", enforce);
  EXPECT_EQ(line.confined, HostBwrap().has_value());
  if (HostBwrap()) {
    EXPECT_EQ(line.argv.front(), HostBwrap()->path);
  } else {
    EXPECT_EQ(line.argv, ShellArgs(shell, "ls"));
  }
}

// The confinement itself, for real, with a private /proc and with the host's. Skipped where
// bubblewrap cannot run (no user namespaces); the test above covers that path.
class ConfinedRun : public ::testing::TestWithParam<bool> {
 protected:
  // A host with a private /proc runs both cases, since own_proc can simply be set to false; a host
  // without one runs only the Host case. GTEST_SKIP returns at once, so HostBwrap is not
  // dereferenced when it is empty.
  void SetUp() override {
    if (!HostBwrap()) GTEST_SKIP() << "bubblewrap cannot create a sandbox here";
    if (GetParam() && !HostBwrap()->own_proc) GTEST_SKIP() << "no private /proc here";
    profile_ = BwrapProfile{HostBwrap()->path, GetParam()};
  }

  RunResult Confined(const std::string& script, const Spec& spec) {
    // CommandWith takes the profile chosen in SetUp; Command would use the host's own and so test
    // the same form of /proc twice.
    CommandLine line = CommandWith(Shell{ShellKind::kBash, "/bin/bash"}, script, spec, profile_);
    EXPECT_TRUE(line.confined);
    return RunArgv(line.argv);
  }

  BwrapProfile profile_;
};

INSTANTIATE_TEST_SUITE_P(Proc, ConfinedRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Private" : "Host"; });

// Tries a write root, a forbidden folder inside it, another apart from it, and a folder in neither
// list. Whether a file was written is checked on the host, because a write that landed in a mount
// of the sandbox would vanish with it.
TEST_P(ConfinedRun, WritesOnlyToWriteRootsAndCannotReadForbiddenRoots) {
  TempDir dir;
  const std::string work = dir.path() + "/work";
  const std::string outside = dir.path() + "/outside";
  const std::string secret = dir.path() + "/secret";
  const std::string private_dir = work + "/.private";
  for (const auto& d : {work, outside, secret, private_dir}) fs::create_directories(d);
  std::ofstream(secret + "/key") << "s3cret";
  std::ofstream(private_dir + "/key") << "hidden";
  const Spec spec{
      .Mode = "enforce", .WriteRoots = {work}, .ForbidReadRoots = {secret, private_dir}};

  // Unconfined, everything below works: the failures further down come from the sandbox.
  RunResult plain =
      RunArgv({"/bin/bash", "-c", "cat " + secret + "/key && echo x > " + outside + "/probe"});
  EXPECT_EQ(plain.code, 0) << plain.output;
  EXPECT_EQ(plain.output, "s3cret");
  fs::remove(outside + "/probe");

  RunResult r = Confined("echo ok > " + work + "/a.txt", spec);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(fs::exists(work + "/a.txt"));

  r = Confined("echo no > " + outside + "/b.txt", spec);
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(fs::exists(outside + "/b.txt"));

  r = Confined("echo no > " + dir.path() + "/c.txt", spec);
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(fs::exists(dir.path() + "/c.txt"));

  for (const auto& key : {secret + "/key", private_dir + "/key"}) {
    r = Confined("cat " + key, spec);
    // cat fails because the key does not exist in the empty tmpfs that covers its folder.
    EXPECT_NE(r.code, 0) << key;
    EXPECT_EQ(r.output.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.output.find("hidden"), std::string::npos);
  }
  r = Confined("ls -A " + secret + " | wc -l", spec);
  // The folder still exists inside as an empty mount, so ls works and wc counts 0 lines.
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "0\n");
  r = Confined("echo x > " + secret + "/planted", spec);
  // The --remount-ro makes this fail. On a writable tmpfs the command would seem to succeed while
  // its file was lost with the sandbox.
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(fs::exists(secret + "/planted"));
}

// Other processes' /proc entries lead into their unconfined view of the file system, and a
// signal could end or stop them: neither may be reachable from inside.
TEST_P(ConfinedRun, CannotReachOutsideThroughOtherProcesses) {
  TempDir dir;
  const std::string work = dir.path() + "/work";
  const std::string secret = dir.path() + "/secret";
  for (const auto& d : {work, secret}) fs::create_directories(d);
  std::ofstream(secret + "/key") << "s3cret";
  const Spec spec{.Mode = "enforce", .WriteRoots = {work}, .ForbidReadRoots = {secret}};

  // A process outside the sandbox, owned by the same user.
  proc::Command outside("sleep", {"1000"});
  ASSERT_FALSE(outside.Start());
  const std::string pid = std::to_string(outside.Pid());

  // For each process entry the script tries to read the key through root and cwd and to write
  // through root. kill -0 sends no signal but succeeds if one could be sent. Where /proc is empty
  // the pattern matches nothing and stays literal text, so these steps simply fail.
  RunResult r =
      Confined("for p in /proc/[0-9]* /proc/self /proc/" + pid + "; do cat $p/root" + secret +
                   "/key $p/cwd" + secret + "/key 2>/dev/null; echo x > $p/root" + dir.path() +
                   "/escaped 2>/dev/null; done; kill -0 " + pid +
                   " 2>/dev/null && echo signalled; echo done",
               spec);
  EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("signalled"), std::string::npos) << r.output;
  // Shows that the script ran to its end; otherwise the absence of the other words would mean
  // nothing.
  EXPECT_NE(r.output.find("done"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir.path() + "/escaped"));
  outside.Proc()->Signal(SIGKILL);
  (void)outside.Wait();
}

// A command that kept the controlling terminal could push input into it (TIOCSTI), to be run by
// the user's shell outside the sandbox: it runs in a session of its own.
TEST_P(ConfinedRun, NoControllingTerminal) {
  // O_NOCTTY keeps the test process from taking the terminal as its own. The master stays open
  // until the run is over, since closing it would hang up the terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  CommandLine line =
      CommandWith(Shell{ShellKind::kBash, "/bin/bash"},
                  "exec 3</dev/tty && echo has-tty; echo done", Spec{.Mode = "enforce"}, profile_);
  ASSERT_TRUE(line.confined);
  // The sandbox starts from a session whose controlling terminal is the pseudo-terminal.
  std::vector<std::string> args = {"-w", "-c"};
  // setsid starts a session, -c makes its standard input, the slave set below, the controlling
  // terminal, and -w waits and passes on the exit status. bwrap therefore starts with a terminal
  // that --new-session has to leave behind.
  args.insert(args.end(), line.argv.begin(), line.argv.end());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  proc::Command cmd(ctx, "setsid", args);
  auto capture = proc::Capture::New();
  cmd.Stdin = proc::Stdio::FromFd(slave);
  cmd.Stdout = capture->AsStdio();
  cmd.Stderr = proc::Stdio::SameAsStdout();
  base::Error err = cmd.Run();
  cancel();
  ::close(slave);
  ::close(master);
  // Opening /dev/tty fails without a controlling terminal, so has-tty is not printed, while the
  // last echo still gives status 0.
  EXPECT_FALSE(err) << err.Message() << capture->String();
  EXPECT_EQ(capture->String().find("has-tty"), std::string::npos) << capture->String();
  EXPECT_NE(capture->String().find("done"), std::string::npos) << capture->String();
}

TEST_P(ConfinedRun, NoNetworkUnlessAllowed) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept is needed: the kernel completes connections into the backlog, so a connect succeeds
  // once the port can be reached.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port)) + " && echo connected";

  // A private network namespace has its own loopback, where nothing listens on this port, so the
  // open of bash's /dev/tcp fails and && skips the echo.
  RunResult blocked = Confined(connect, Spec{.Mode = "enforce"});
  EXPECT_NE(blocked.code, 0);
  EXPECT_EQ(blocked.output.find("connected"), std::string::npos);

  // The same command succeeding here shows that the failure above came from the namespace and not
  // from the listener.
  RunResult allowed = Confined(connect, Spec{.Mode = "enforce", .Network = true});
  EXPECT_EQ(allowed.code, 0) << allowed.output;
  EXPECT_EQ(allowed.output, "connected\n");
  ::close(listener);
}

}  // namespace
}  // namespace kestovan::sandbox
