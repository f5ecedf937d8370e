/*
 * Tests how the login shell's PATH is obtained and how the answer is cached. The probing tests
 * write a small /bin/sh script, point SHELL at it through a scoped environment override, and
 * compare the result of defaultStdioShellPATH with what the script did. The cache tests swap the
 * shell for a lambda, or for a probe that blocks on a promise, so the test decides which calls
 * overlap. The process checks read /proc and therefore depend on Linux.
 */
#include "mcp/shell_path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "base/env.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

// Both strings must equal the ones shellPATHFromOutput looks for; if they differed, the cases
// below that expect "/a:/b" would get "".
constexpr std::string_view kShellPathBegin = "__KESTOVAN_SHELL_PATH_BEGIN__";
constexpr std::string_view kShellPathEnd = "__KESTOVAN_SHELL_PATH_END__";

// The stream is a temporary, so the script is flushed and closed before chmod and before anyone
// runs it. The file name is fixed: a second call with the same directory replaces the first
// script.
std::string shellPathFakeShell(const testsupport::TempDir& tmp, const std::string& body) {
  std::string path = tmp / "fake-shell";
  std::ofstream(path) << "#!/bin/sh\n" << body;
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// A file that cannot be opened reads as "", so a script that never ran shows up as a failed search
// in the caller.
std::string shellPathReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ShellPathTest, OutputBetweenMarkers) {
  std::string b(kShellPathBegin), e(kShellPathEnd);
  struct Case {
    std::string out, want;
  };
  const Case cases[] = {
      {b + "/a:/b" + e, "/a:/b"},
      {"welcome\nlast login\n" + b + "/a:/b" + e + "\nbye\n", "/a:/b"},
      {b + e, ""},
      {"no markers", ""},
      {b + "/a:/b", ""},  // cut off
      {"/a" + e, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shellPATHFromOutput(c.out), c.want) << c.out;
}

TEST(ShellPathTest, LoginShellFromEnvironmentElseAccount) {
  {
    // The blanks around the value must be trimmed, or the path could not be executed.
    base::env::ScopedOverride env(std::map<std::string, std::string>{{"SHELL", " /bin/fakesh "}});
    EXPECT_EQ(loginShell(), "/bin/fakesh");
  }
  // A blank SHELL counts as unset, so the shell of the user's account entry is expected, or ""
  // where there is no such entry.
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"SHELL", " "}});
  struct passwd* pw = ::getpwuid(::getuid());
  EXPECT_EQ(loginShell(), pw && pw->pw_shell ? pw->pw_shell : "");
}

TEST(ShellPathTest, ProbesTheLoginShellDetached) {
  testsupport::TempDir tmp("mcp-shell-");
  std::string log = tmp / "log";
  // Profile noise around the markers, a failing exit status after them, and a record of how the
  // shell was started: arguments, standard input, session, group and terminal.
  std::string shell = shellPathFakeShell(
      tmp,
      "{ echo \"args $*\"; echo \"stdin $(readlink /proc/$$/fd/0)\"; echo \"pid $$\";\n"
      "  echo \"stat $(cut -d' ' -f5-7 /proc/$$/stat)\"; } > '" +
          log +
          "'\n"
          "echo 'Welcome, you have mail'\n"
          "echo 'noise on stderr' >&2\n"
          "PATH=/login/bin:$PATH; export PATH\n"
          "eval \"$4\"\n"
          "echo; echo 'bye'\n"
          "exit 3\n");
  // The script itself runs readlink and cut, so this PATH has to contain them.
  base::env::ScopedOverride env(
      {{"SHELL", shell}, {"PATH", "/usr/bin:/bin"}, {"HOME", tmp.path()}});
  // The shell is started as -l -i -c followed by the command, which makes the command $4 in the
  // script. Its eval runs after /login/bin was put in front of the PATH set above, hence the
  // expected value; exit status 3 must not discard it.
  EXPECT_EQ(defaultStdioShellPATH(base::Background()), "/login/bin:/usr/bin:/bin");

  std::string got = shellPathReadFile(log);
  EXPECT_NE(got.find("args -l -i -c printf "), std::string::npos) << got;
  EXPECT_NE(got.find("stdin /dev/null\n"), std::string::npos) << got;
  auto pid_at = got.find("pid ");
  ASSERT_NE(pid_at, std::string::npos) << got;
  // Skips the four characters of "pid " and stops before the newline: with "pid 812" at offset 60
  // the newline is at 67, so the length is 67 - 60 - 4 = 3.
  std::string pid = got.substr(pid_at + 4, got.find('\n', pid_at) - pid_at - 4);
  // Leads its own group and session, without a controlling terminal.
  EXPECT_NE(got.find("stat " + pid + " " + pid + " 0\n"), std::string::npos) << got;
}

TEST(ShellPathTest, NoShellOrNoMarkersGiveNothing) {
  testsupport::TempDir tmp("mcp-shell-");
  {
    base::env::ScopedOverride env(
        std::map<std::string, std::string>{{"SHELL", tmp / "missing-shell"}});
    EXPECT_EQ(defaultStdioShellPATH(base::Background()), "");
  }
  // This script ignores its arguments, so the probe's command never runs; its own PATH=/x line
  // must not be mistaken for an answer.
  std::string shell = shellPathFakeShell(tmp, "echo PATH=/x\n");
  base::env::ScopedOverride env({{"SHELL", shell}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(defaultStdioShellPATH(base::Background()), "");
}

TEST(ShellPathTest, HangingShellEndsWithTheContext) {
  testsupport::TempDir tmp("mcp-shell-");
  // The script writes the pid under a temporary name and renames it, so this file is complete as
  // soon as it exists.
  std::string pid_file = tmp / "pid";
  // The shell hangs in a child of its own, which must be killed with it.
  std::string shell =
      shellPathFakeShell(tmp, "sleep 1000 & echo $! > '" + pid_file + "'.tmp; mv '" + pid_file +
                                  "'.tmp '" + pid_file + "'\nwait\n");
  base::env::ScopedOverride env({{"SHELL", shell}, {"PATH", "/usr/bin:/bin"}});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  EXPECT_EQ(defaultStdioShellPATH(ctx), "");
  cancel();
  int sleeper = std::stoi(shellPathReadFile(pid_file));
  // Killed with its group; reaped by init once its parent is gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Signal 0 delivers nothing and just tests whether the pid exists. A killed process that is not
  // yet reaped still counts as existing, which is why this polls.
  while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(::kill(sleeper, 0), -1);
  // ESRCH means the process is gone; EPERM would mean that the pid still exists.
  EXPECT_EQ(errno, ESRCH);
}

// A probe that answers only when released, counting its calls.
struct ShellPathBlockingProbe {
  explicit ShellPathBlockingProbe(std::string answer) : answer(std::move(answer)) {}
  // The returned function captures this, so the object must outlive the cache and every thread
  // calling it. The count rises before the wait, which lets WaitStarted see a probe that is still
  // blocked.
  ShellPATHCache::Probe Probe() {
    return [this](const base::Context&) {
      ++calls;
      released.wait();
      return answer;
    };
  }
  void WaitStarted() const {
    while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const std::string answer;
  std::atomic<int> calls{0};
  std::promise<void> release;
  // Initialised from release, so it must stay declared after it. Being shared, it can be waited on
  // by several calls, and once released it lets later ones through at once.
  std::shared_future<void> released = release.get_future().share();
};

TEST(ShellPathCacheTest, ConcurrentFirstCallersShareOneProbe) {
  ShellPathBlockingProbe probe("/shared");
  ShellPATHCache cache(probe.Probe());
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(
        std::async(std::launch::async, [&] { return cache.Get(base::Background()); }));
  }
  // Makes sure one caller is inside the probe before the release. The others may join it or arrive
  // later and find the cached answer; the count is 1 in both cases.
  probe.WaitStarted();
  probe.release.set_value();
  for (auto& c : callers) EXPECT_EQ(c.get(), "/shared");
  EXPECT_EQ(cache.Get(base::Background()), "/shared");
  EXPECT_EQ(probe.calls.load(), 1);
}

TEST(ShellPathCacheTest, WaiterGivesUpWithItsContext) {
  ShellPathBlockingProbe probe("/late");
  ShellPATHCache cache(probe.Probe());
  auto first = std::async(std::launch::async, [&] { return cache.Get(base::Background()); });
  probe.WaitStarted();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return cache.Get(ctx); });
  // Whether this comes before or after the waiter enters Get, the probe is still blocked, so the
  // waiter can return only by giving up.
  cancel();
  EXPECT_EQ(waiter.get(), "");
  probe.release.set_value();
  EXPECT_EQ(first.get(), "/late");
  EXPECT_EQ(cache.Get(ctx), "/late");  // cached: even an ended context gets it
  EXPECT_EQ(probe.calls.load(), 1);
}

TEST(ShellPathCacheTest, EmptyResultIsKeptOnlyWhenTheContextLived) {
  std::atomic<int> calls{0};
  ShellPATHCache cache([&](const base::Context&) {
    ++calls;
    return std::string();
  });
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(cache.Get(ended), "");
  EXPECT_EQ(cache.Get(ended), "");
  EXPECT_EQ(calls.load(), 2);  // not cached after its context ended
  EXPECT_EQ(cache.Get(base::Background()), "");
  EXPECT_EQ(cache.Get(base::Background()), "");
  EXPECT_EQ(calls.load(), 3);  // an empty answer of a live probe is final

  // A non-empty answer is kept even when its context ended meanwhile.
  auto [ctx, end] = base::WithCancel(base::Background());
  // The probe ends the context Get was called with before it returns, so the answer arrives under
  // a context that is already over.
  ShellPATHCache kept([&, end = end](const base::Context&) {
    end();
    return std::string("/p");
  });
  EXPECT_EQ(kept.Get(ctx), "/p");
  EXPECT_EQ(kept.Get(base::Background()), "/p");
}

TEST(ShellPathCacheTest, ProcessCacheCanBeReplaced) {
  // While this object is in scope, cachedShellPATH must answer from the given probe and not from a
  // real shell.
  ScopedShellPATHProbe probe([](const base::Context&) { return std::string("/scoped"); });
  EXPECT_EQ(cachedShellPATH(base::Background()), "/scoped");
}

}  // namespace
}  // namespace kestovan::mcp
