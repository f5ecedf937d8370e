// "remote restart": ends this host's runtime of one workspace so that the next attach starts a
// fresh one (after an upgrade, say). Nothing is signalled unless the process answering on the
// workspace's socket is this user's "remote runtime-workbench" for exactly that socket: the peer
// credentials name the process, its command line must say so, and the process is pinned (a pidfd)
// before it is checked, so a pid reused in between is never hit.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/cli_build.h"
#include "cli/flagset.h"
#include "cli/remote_attach_workspace.h"
#include "cli/remote_hosts.h"
#include "cli/remote_restart_internal.h"
#include "paths/locations.h"
#include "proc/process.h"
#include "remote/workbench/attach/bridge.h"
#include "remote/workbench/runtime/server.h"
#include "unixsock/unixsock.h"

namespace kestovan::cli {

namespace {

constexpr auto kRestartStopLimit = std::chrono::seconds(10);
constexpr auto kRestartPoll = std::chrono::milliseconds(50);
constexpr auto kRestartDial = std::chrono::milliseconds(2000);

// The connection to the runtime on socket within timeout (above 0); none when nothing listens.
base::Result<std::shared_ptr<unixsock::Socket>> restartDial(const std::string& socket,
                                                            std::chrono::milliseconds timeout) {
  auto conn = unixsock::Dial(base::Background(), socket, timeout);
  if (conn) return conn;
  const int e = base::ErrnoOf(conn.error());
  if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return std::shared_ptr<unixsock::Socket>();
  return base::Fail(conn.error());
}

// The working folder of pid; empty when it cannot be read.
std::string restartCwd(int pid) {
  std::error_code ec;
  const auto cwd = std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

bool restartIsRuntimeFor(const std::vector<std::string>& words, std::string_view cwd,
                         std::string_view socket) {
  if (words.size() < 3 || words[1] != "remote" || words[2] != "runtime-workbench") return false;
  const ArgList rest(words.begin() + 3, words.end());
  std::string listens = scanRuntimeWorkbenchArgs(rest, "").socket;
  if (listens.empty()) return false;
  if (!listens.starts_with('/')) {
    if (cwd.empty()) return false;
    listens = (std::filesystem::path(cwd) / listens).lexically_normal().string();
  }
  return listens == socket;
}

int remoteRestartCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  flagSet flags("remote restart");
  flags.SetOutput(err);
  std::string* workspace_flag =
      flags.String("workspace", "", "the workspace folder (default: the current folder)");
  if (flags.Parse(args)) return 2;
  if (!flags.Args().empty()) {
    std::fputs("usage: kestovan remote restart [--workspace PATH]\n", err);
    return 2;
  }

  const std::string home = paths::userHomeDir();
  if (home.empty()) {
    printErrorLine(err, "$HOME is not defined");
    return 1;
  }
  std::string raw = *workspace_flag;
  if (raw.empty()) {
    std::error_code ec;
    raw = std::filesystem::current_path(ec).string();
    if (ec) {
      printErrorLine(err, fmt::format("read the current folder: {}", ec.message()));
      return 1;
    }
  }
  auto resolved = remote::workbench::attach::resolveWorkspacePath(raw, home);
  if (!resolved) {
    printErrorLine(err, fmt::format("resolve workspace: {}", resolved.error().Message()));
    return 2;
  }
  const std::string& workspace = *resolved;
  const std::string socket = remote::workbench::runtime::Server::SocketPath(home, workspace);

  auto conn = restartDial(socket, kRestartDial);
  if (!conn) {
    printErrorLine(err, conn.error().Message());
    return 1;
  }
  if (!*conn) {
    std::fprintf(out, "no workspace runtime is running for %s\n", workspace.c_str());
    std::fflush(out);
    return 0;
  }
  auto peer = (*conn)->PeerCred();
  (*conn)->Close();
  if (!peer) {
    printErrorLine(err, peer.error().Message());
    return 1;
  }
  const int pid = peer->PID;
  auto refuse = [&](std::string_view why) {
    printErrorLine(err, fmt::format("pid {} on {} {}; nothing was signalled", pid, socket, why));
    return 1;
  };
  if (peer->UID != ::getuid()) return refuse("belongs to another user");
  if (pid <= 0 || pid == ::getpid()) return refuse("is not a workspace runtime");
  const std::optional<proc::ProcessRecord> record = proc::ReadProcess(pid);
  std::optional<proc::PinnedProcess> pinned;
  if (record) pinned = proc::PinnedProcess::Pin(*record);
  if (!pinned) return refuse("has already ended");
  // Read after pinning and trusted only while the pinned process still runs: then the words
  // and the folder were its own, not those of a later process under the same pid.
  const std::vector<std::string> words =
      proc::ReadCommandLine(pid).value_or(std::vector<std::string>{});
  const std::string cwd = restartCwd(pid);
  if (pinned->Exited()) return refuse("has already ended");
  if (!restartIsRuntimeFor(words, cwd, socket)) {
    return refuse("is not the workspace runtime (remote runtime-workbench) of this socket");
  }
  if (!pinned->Signal(SIGTERM)) {
    const int signal_errno = errno;
    if (pinned->Exited()) return refuse("has already ended");
    printErrorLine(err, fmt::format("signal workspace runtime pid {}: {}", pid,
                                    base::ErrnoError("kill", signal_errno).Message()));
    return 1;
  }

  // Ended once the socket no longer answers from that process (a new runtime may already answer
  // there when an attach came in meanwhile).
  // Each dial gets at most the time left, so the wait keeps to its limit.
  const auto deadline = std::chrono::steady_clock::now() + kRestartStopLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    bool stopped = pinned->Exited();
    if (!stopped && left.count() > 0) {
      auto again = restartDial(socket, std::min(kRestartDial, left));
      if (again && !*again) {
        stopped = true;
      } else if (again) {
        auto now_peer = (*again)->PeerCred();
        (*again)->Close();
        stopped = now_peer && now_peer->PID != pid;
      }
    }
    if (stopped) break;
    if (left.count() <= 0) {
      printErrorLine(err, fmt::format("workspace runtime pid {} did not stop within 10s", pid));
      return 1;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kRestartPoll, left));
  }
  std::fprintf(out, "restarted workspace runtime for %s\n", workspace.c_str());
  std::fflush(out);
  return 0;
}

}  // namespace kestovan::cli
