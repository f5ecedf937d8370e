// The remote workbench's two processes as a desktop client meets them over SSH: the built
// program as "remote attach-workspace --stdio" on pipes starts "remote runtime-workbench" for the
// workspace, forwards the client's initialize and relays the real runtime's answer; a second
// attach reaches the same runtime, and after "remote restart" the next attach starts another one.
// The runtime run by itself serves a relative workspace by its
// absolute path on a relative socket and ends with 0 on a signal. Whatever still listens on a
// test's sockets when it ends (a runtime it caused, also after a failed assertion) is ended by
// SIGTERM to the pid the socket's peer credentials name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cli_harness.h"

namespace kestovan::clitest {
namespace {

using namespace std::chrono_literals;

// Reads one line from fd within bound ("" at its end or after the bound).
std::string readLine(int fd, std::string& pending, std::chrono::milliseconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    pending.append(buf, static_cast<size_t>(n));
  }
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    ASSERT_GT(n, 0);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A Unix-socket connection to path; -1 when nothing listens.
int dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pid of the process listening at path (its peer credentials); 0 when none answers.
int listenerPid(const std::string& path) {
  const int fd = dialUnix(path);
  if (fd < 0) return 0;
  ucred cred{};
  socklen_t len = sizeof cred;
  const int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  ::close(fd);
  return rc == 0 ? cred.pid : 0;
}

// Fields 5 (process group) and 6 (session) of /proc/<pid>/stat.
std::pair<int, int> groupAndSession(int pid) {
  const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  int parent = 0, group = 0, session = 0;
  rest >> state >> parent >> group >> session;
  return {group, session};
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class RemoteWorkbenchE2ETest : public CliTest {
 protected:
  void TearDown() override {
    std::vector<std::string> sockets = Sockets();
    sockets.insert(sockets.end(), sockets_.begin(), sockets_.end());
    for (const std::string& socket : sockets) {
      const int pid = listenerPid(socket);
      if (pid <= 0 || pid == ::getpid()) continue;
      if (::kill(pid, SIGTERM) == 0) {
        EXPECT_TRUE(testsupport::WaitForExit(pid, 60000)) << socket;
      }
    }
  }

  // The program on pipes: the test writes its standard input and reads its standard output.
  struct piped {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string pending;
    std::string err_path;
  };
  piped StartPiped(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
    piped p;
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env_lines = EnvLines(env);
    std::vector<char*> envp = ArgvOf(env_lines);
    std::vector<std::string> argv_text{KESTOVAN_CLI_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgvOf(argv_text);
    p.err_path = dir_ / ("piped-err." + std::to_string(++piped_));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    EXPECT_EQ(posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    p.in = in[1];
    p.out = out[0];
    return p;
  }
  // Closes its input and waits for its exit status (-1 when it had to be killed).
  int Finish(piped& p) {
    if (p.in >= 0) ::close(p.in);
    p.in = -1;
    if (!testsupport::WaitForExit(p.pid, 60000)) {
      ::kill(p.pid, SIGKILL);
      ADD_FAILURE() << "the program did not end in time";
    }
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    ::close(p.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string BuildID() {
    CliResult r = Cli({"remote", "workbench-build-id"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    return r.out.substr(0, r.out.size() - 1);
  }
  static std::string InitializeLine(const std::string& build_id, const std::string& workspace) {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"remote/initialize\",\"params\":{"
           "\"buildId\":" +
           build_id + ",\"clientInstanceId\":\"client_e2e\",\"workspace\":\"" + workspace +
           "\"}}\n";
  }
  // The runtime sockets under the private home.
  std::vector<std::string> Sockets() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "user/.kestovan/wb", ec)) {
      if (fs::exists(e.path() / "r.sock")) found.push_back(e.path() / "r.sock");
    }
    return found;
  }

  std::vector<std::string> sockets_;  // besides Sockets(): what listens there ends at TearDown

 private:
  int piped_ = 0;
};

TEST_F(RemoteWorkbenchE2ETest, AttachStartsTheRuntimeAndRelaysItsAnswers) {
  const std::string build_id = BuildID();
  const std::string ws = dir_ / "user/proj";
  fs::create_directories(ws);

  piped bridge = StartPiped({"remote", "attach-workspace", "--stdio", "--workspace", ws});
  writeAll(bridge.in, InitializeLine(build_id, "~/proj"));
  const std::string line = readLine(bridge.out, bridge.pending);
  auto answer = base::ParseJson(line);
  ASSERT_TRUE(answer) << line << FileText(bridge.err_path);
  EXPECT_EQ((*answer)["id"], 1);
  ASSERT_TRUE(answer->contains("result")) << line;
  const std::string host_epoch = (*answer)["result"]["hostEpoch"];
  EXPECT_TRUE(host_epoch.starts_with("host_"));
  EXPECT_EQ((*answer)["result"]["buildId"].dump(), base::ParseJson(build_id)->dump());

  // One runtime, for the resolved workspace, in a group of its own in the bridge's session.
  const std::vector<std::string> sockets = Sockets();
  ASSERT_EQ(sockets.size(), 1u);
  const int runtime = listenerPid(sockets[0]);
  ASSERT_GT(runtime, 0);
  std::string cmdline = FileText("/proc/" + std::to_string(runtime) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find(" remote runtime-workbench --workspace " + ws + " --socket " + sockets[0] +
                         " --version "),
            std::string::npos)
      << cmdline;
  const auto [group, session] = groupAndSession(runtime);
  EXPECT_EQ(group, runtime);
  EXPECT_EQ(session, groupAndSession(bridge.pid).second);

  // The client's end of input ends the bridge with success; the runtime stays.
  EXPECT_EQ(Finish(bridge), 0) << FileText(bridge.err_path);
  EXPECT_EQ(FileText(bridge.err_path), "");
  EXPECT_EQ(listenerPid(sockets[0]), runtime);

  // A second attach, its target from the environment, reaches the same runtime.
  piped again = StartPiped({"remote", "attach-workspace", "--stdio"},
                           {{"KESTOVAN_ATTACH_WORKSPACE", " " + ws + "/ "}});
  writeAll(again.in, InitializeLine(build_id, ws));
  auto second = base::ParseJson(readLine(again.out, again.pending));
  ASSERT_TRUE(second) << FileText(again.err_path);
  ASSERT_TRUE(second->contains("result"));
  EXPECT_EQ((*second)["result"]["hostEpoch"], host_epoch);
  EXPECT_EQ(listenerPid(sockets[0]), runtime);
  EXPECT_EQ(Finish(again), 0) << FileText(again.err_path);

  // A workspace other than the target is refused before any runtime is involved.
  piped other = StartPiped({"remote", "attach-workspace", "--stdio", "--workspace", ws});
  writeAll(other.in, InitializeLine(build_id, ws + "/elsewhere"));
  EXPECT_EQ(readLine(other.out, other.pending),
            "{\"error\":{\"code\":-32602,\"message\":\"Remote workspace does not match attach "
            "target\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(Finish(other), 0);

  ASSERT_EQ(::kill(runtime, SIGTERM), 0);
  EXPECT_TRUE(testsupport::WaitForExit(runtime, 60000));
  EXPECT_TRUE(waitFor([&] { return Sockets().empty(); })) << "the runtime left its socket";
}

TEST_F(RemoteWorkbenchE2ETest, RestartEndsTheRuntimeAndTheNextAttachStartsAnother) {
  const std::string build_id = BuildID();
  const std::string ws = dir_ / "user/proj";
  fs::create_directories(ws);
  // One desktop connection through the bridge, which starts the runtime when none answers.
  auto attach = [&] {
    piped bridge = StartPiped({"remote", "attach-workspace", "--stdio", "--workspace", ws});
    writeAll(bridge.in, InitializeLine(build_id, ws));
    const std::string line = readLine(bridge.out, bridge.pending);
    EXPECT_EQ(Finish(bridge), 0) << FileText(bridge.err_path);
    auto answer = base::ParseJson(line);
    return answer && answer->contains("result");
  };
  ASSERT_TRUE(attach());
  const std::vector<std::string> sockets = Sockets();
  ASSERT_EQ(sockets.size(), 1u);
  const int old_runtime = listenerPid(sockets[0]);
  ASSERT_GT(old_runtime, 0);

  // The workspace as the bridge resolves it: "~/" against the home folder.
  const CliResult r = Cli({"remote", "restart", "--workspace", "~/proj"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "restarted workspace runtime for " + ws + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::WaitForExit(old_runtime, 60000));
  EXPECT_EQ(listenerPid(sockets[0]), 0);

  ASSERT_TRUE(attach());
  const int new_runtime = listenerPid(sockets[0]);
  EXPECT_GT(new_runtime, 0);
  EXPECT_NE(new_runtime, old_runtime);

  // Nothing runs after the next restart.
  EXPECT_EQ(Cli({"remote", "restart", "--workspace", ws}).exit_code, 0);
  EXPECT_TRUE(testsupport::WaitForExit(new_runtime, 60000));
  const CliResult none = Cli({"remote", "restart", "--workspace", ws});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "no workspace runtime is running for " + ws + "\n");
}

TEST_F(RemoteWorkbenchE2ETest, RuntimeServesRelativePathsAndEndsWithZeroOnASignal) {
  const std::string build_id = BuildID();
  fs::create_directories(fs::path(work()) / "proj");
  CliProcess proc = Start({"remote", "runtime-workbench", "--workspace", "proj", "--socket",
                           "sock/r.sock", "--version=9.9.9", "--unknown"});
  const std::string socket = fs::path(work()) / "sock/r.sock";
  sockets_.push_back(socket);
  ASSERT_TRUE(waitFor([&] { return listenerPid(socket) == proc.pid; })) << FileText(ErrPath(proc));

  const int fd = dialUnix(socket);
  ASSERT_GE(fd, 0);
  writeAll(fd, InitializeLine(build_id, (fs::path(work()) / "proj").string()));
  std::string pending;
  auto answer = base::ParseJson(readLine(fd, pending));
  ::close(fd);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("result")) << answer->dump();
  // The attached "--version=" form is not read: the program's own version is served.
  EXPECT_EQ((*answer)["result"]["buildId"].dump(), base::ParseJson(build_id)->dump());

  ASSERT_EQ(::kill(proc.pid, SIGTERM), 0);
  CliResult r = Wait(proc);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace kestovan::clitest
