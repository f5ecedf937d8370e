// "remote restart": which command lines count as the workspace runtime of a socket, a socket held
// by another program, and nothing running (the restart of a real runtime is an end-to-end test of
// the built program). Whatever still listens on the test's socket at its end is ended by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "cli/dispatch.h"
#include "cli/remote_hosts.h"
#include "cli/remote_restart_internal.h"
#include "proc/process.h"
#include "remote/workbench/runtime/server.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "unixsock/unixsock.h"

namespace kestovan::cli {
namespace {

using namespace std::chrono_literals;

// Listens on args[0] (without accepting), says "ready" and stays until its input ends.
KESTOVAN_TEST_CHILD(restart_foreign_listener) {
  auto listener = unixsock::Listen(args.at(0));
  if (!listener) return 3;
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 4;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

// The pid answering on path (its peer credentials); 0 when nothing answers.
int restartTestListenerPid(const std::string& path) {
  auto conn = unixsock::Dial(base::Background(), path, 2s);
  if (!conn) return 0;
  auto cred = (*conn)->PeerCred();
  return cred ? cred->PID : 0;
}

struct restartRun {
  int code;
  std::string out, err;
};

restartRun restartCall(const ArgList& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  restartRun r{remoteRestartCLI(args, out, err), testsupport::StreamText(out),
               testsupport::StreamText(err)};
  std::fclose(out);
  std::fclose(err);
  return r;
}

class RemoteRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ws_);
    env_.emplace(std::map<std::string, std::string>{{"HOME", dir_ / "user"},
                                                    {"KESTOVAN_HOME", dir_ / "user/.kestovan"}});
    socket_ = remote::workbench::runtime::Server::SocketPath(dir_ / "user", ws_);
  }
  void TearDown() override {
    const int pid = restartTestListenerPid(socket_);
    if (pid > 0 && pid != ::getpid()) {
      auto rec = proc::ReadProcess(pid);
      auto pinned = rec ? proc::PinnedProcess::Pin(*rec) : std::nullopt;
      if (pinned && pinned->Signal(SIGTERM)) {
        EXPECT_TRUE(proc::WaitAllExited({&*pinned}, 60s));
      }
    }
    env_.reset();
  }

  testsupport::TempDir dir_;
  std::string ws_ = dir_ / "user/proj";
  std::string socket_;

 private:
  std::optional<base::env::ScopedOverride> env_;
};

TEST(RemoteRestartCheckTest, OnlyTheRuntimeOfThatSocketCounts) {
  const std::string sock = "/home/u/.kestovan/wb/abc/r.sock";
  struct Case {
    std::vector<std::string> words;
    std::string cwd;
    bool runtime;
  };
  const Case cases[] = {
      // As the attach bridge starts it, and the other forms the runtime reads.
      {{"/opt/k/kestovan", "remote", "runtime-workbench", "--workspace", "/w", "--socket", sock,
        "--version", "1.0.0"},
       "/",
       true},
      {{"kestovan", "remote", "runtime-workbench", "--socket=" + sock}, "", true},
      {{"kestovan", "remote", "runtime-workbench", "--socket", "wb/abc/r.sock"},
       "/home/u/.kestovan",
       true},
      {{"kestovan", "remote", "runtime-workbench", "--socket", "./abc/../abc/r.sock"},
       "/home/u/.kestovan/wb",
       true},
      // The last "--socket" is the one the runtime listens on.
      {{"kestovan", "remote", "runtime-workbench", "--socket", "/other.sock", "--socket", sock},
       "/",
       true},
      {{"kestovan", "remote", "runtime-workbench", "--socket", sock, "--socket=/other.sock"},
       "/",
       false},
      // Another socket, or a relative one against another folder or none.
      {{"kestovan", "remote", "runtime-workbench", "--socket", sock + ".old"}, "/", false},
      {{"kestovan", "remote", "runtime-workbench", "--socket", "wb/abc/r.sock"}, "/home/u", false},
      {{"kestovan", "remote", "runtime-workbench", "--socket", "wb/abc/r.sock"}, "", false},
      // The words at other places, too few, or only inside other arguments.
      {{"kestovan", "runtime-workbench", "remote", "--socket", sock}, "/", false},
      {{"sh", "-c", "kestovan", "remote", "runtime-workbench", "--socket", sock}, "/", false},
      {{"kestovan", "--debug", "remote", "runtime-workbench", "--socket", sock}, "/", false},
      {{"kestovan", "remote"}, "/", false},
      {{"remote", "runtime-workbench"}, "/", false},
      {{}, "/", false},
      {{"kestovan", "remote-x", "runtime-workbench", "--socket", sock}, "/", false},
      {{"kestovan", "remote", "runtime-workbench-old", "--socket", sock}, "/", false},
      {{"kestovan", "remote", "runtime-workbench", "--socketx", sock}, "/", false},
      {{"kestovan", "remote", "runtime-workbench", "x--socket=" + sock}, "/", false},
      {{"kestovan", "remote", "runtime-workbench", "--workspace", "--socket " + sock}, "/", false},
      // "--socket" as the value of "--workspace" is no socket option.
      {{"kestovan", "remote", "runtime-workbench", "--workspace", "--socket", sock}, "/", false},
      {{"kestovan", "remote", "runtime-workbench", "--socket"}, "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restartIsRuntimeFor(c.words, c.cwd, sock), c.runtime)
        << ::testing::PrintToString(c.words) << " in " << c.cwd;
  }
}

TEST_F(RemoteRestartTest, RefusesAProcessThatIsNotTheRuntimeOfTheSocket) {
  std::filesystem::create_directories(std::filesystem::path(socket_).parent_path());
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = testsupport::SpawnChild("restart_foreign_listener", {socket_},
                                              testsupport::ChildStdio{in[0], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(child, 0);
  char ready[6] = {};
  ASSERT_EQ(::read(out[0], ready, sizeof ready), 6);
  ASSERT_EQ(restartTestListenerPid(socket_), child);

  const restartRun r = restartCall({"--workspace", ws_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: pid " + std::to_string(child) + " on " + socket_ +
                       " is not the workspace runtime (remote runtime-workbench) of this socket; "
                       "nothing was signalled\n");

  // Not signalled: it still answers, and ends normally when its input does.
  EXPECT_EQ(restartTestListenerPid(socket_), child);
  ::close(in[1]);
  EXPECT_EQ(testsupport::WaitChild(child), 0);
  ::close(out[0]);
}

TEST_F(RemoteRestartTest, NothingRunningAndUsageErrors) {
  const restartRun none = restartCall({"--workspace", ws_ + "/"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "no workspace runtime is running for " + ws_ + "\n");

  // Without the option: the current folder.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(ws_);
  const restartRun here = restartCall({});
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(here.code, 0) << here.err;
  EXPECT_EQ(here.out, "no workspace runtime is running for " + ws_ + "\n");

  const std::string flags =
      "Usage of remote restart:\n"
      "  -workspace string\n"
      "    \tthe workspace folder (default: the current folder)\n";
  struct Case {
    ArgList args;
    std::string err;
  };
  const Case cases[] = {
      {{"extra"}, "usage: kestovan remote restart [--workspace PATH]\n"},
      {{"--workspace", ws_, "extra"}, "usage: kestovan remote restart [--workspace PATH]\n"},
      {{"--bogus"}, "flag provided but not defined: -bogus\n" + flags},
      {{"--workspace"}, "flag needs an argument: -workspace\n" + flags},
  };
  for (const Case& c : cases) {
    const restartRun r = restartCall(c.args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kestovan::cli
