// "remote restart" against a real workspace runtime (the built program, started by the attach
// bridge as a desktop connection would), against a socket held by another program, and with
// nothing running. Whatever still listens on the test's socket at its end is ended by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "cli/dispatch.h"
#include "cli/remote_hosts.h"
#include "proc/process.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/attach/bridge.h"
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
  ucred cred{};
  socklen_t len = sizeof cred;
  const int rc = ::getsockopt((*conn)->Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len);
  return rc == 0 ? cred.pid : 0;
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

#ifdef KESTOVAN_CLI_PATH
  // One desktop connection through the attach bridge (which starts the runtime when none
  // answers): the runtime's answer to remote/initialize.
  base::Json attach() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    remote::workbench::attach::Options opts;
    opts.Workspace = ws_;
    opts.Version = std::string(kVersion);
    opts.RuntimeProgram = KESTOVAN_CLI_PATH;
    base::Error bridge_err;
    std::thread bridge([&] {
      bridge_err = remote::workbench::attach::Run(base::Background(), in[0], out[1], opts);
    });
    auto build_id = remote::protocol::Encode(remote::protocol::CurrentBuildID(kVersion));
    EXPECT_TRUE(build_id);
    const std::string frame =
        R"({"jsonrpc":"2.0","id":1,"method":"remote/initialize","params":{"buildId":)" +
        build_id.value_or("{}") + R"(,"clientInstanceId":"client_restart","workspace":")" + ws_ +
        "\"}}\n";
    EXPECT_EQ(::write(in[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(in[1]);
    bridge.join();
    EXPECT_FALSE(bridge_err) << bridge_err.Message();
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
    auto parsed = base::ParseJson(line);
    EXPECT_TRUE(parsed) << line;
    return parsed.value_or(base::Json());
  }
#endif

  testsupport::TempDir dir_;
  std::string ws_ = dir_ / "user/proj";
  std::string socket_;

 private:
  std::optional<base::env::ScopedOverride> env_;
};

// Only where the program is built (not in the builds of the concurrency packages alone).
#ifdef KESTOVAN_CLI_PATH
TEST_F(RemoteRestartTest, EndsTheRuntimeAndTheNextAttachStartsAnother) {
  const base::Json first = attach();
  ASSERT_TRUE(first.contains("result")) << first.dump();
  const int old_pid = restartTestListenerPid(socket_);
  ASSERT_GT(old_pid, 0);
  auto rec = proc::ReadProcess(old_pid);
  ASSERT_TRUE(rec);
  auto old_runtime = proc::PinnedProcess::Pin(*rec);
  ASSERT_TRUE(old_runtime);

  // The workspace as the bridge resolves it: "~/" against the home folder.
  const restartRun r = restartCall({"--workspace", "~/proj"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restarted workspace runtime for " + ws_ + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(proc::WaitAllExited({&*old_runtime}, 60s));
  EXPECT_EQ(restartTestListenerPid(socket_), 0);

  const base::Json second = attach();
  ASSERT_TRUE(second.contains("result")) << second.dump();
  const int new_pid = restartTestListenerPid(socket_);
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
}
#endif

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

  for (const ArgList& args : {ArgList{"extra"}, ArgList{"--bogus"}, ArgList{"--workspace"}}) {
    const restartRun r = restartCall(args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

}  // namespace
}  // namespace kestovan::cli
