// "remote restart": ends this host's runtime of one workspace so that the next attach starts a
// fresh one (after an upgrade, say). Nothing is signalled unless the process answering on the
// workspace's socket is this user's "remote runtime-workbench" for exactly that socket: the peer
// credentials name the process, its command line must say so, and the process is pinned (a pidfd)
// before it is checked, so a pid reused in between is never hit.
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "cli/flagset.h"
#include "cli/remote_attach_workspace.h"
#include "cli/remote_hosts.h"
#include "fileutil/atomic.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "proc/process.h"
#include "remote/workbench/attach/bridge.h"
#include "remote/workbench/runtime/server.h"
#include "unixsock/unixsock.h"

namespace kestovan::cli {

namespace {

constexpr auto kRestartStopLimit = std::chrono::seconds(10);
constexpr auto kRestartPoll = std::chrono::milliseconds(50);
constexpr auto kRestartDial = std::chrono::seconds(2);

void restartError(std::FILE* err, std::string_view message) {
  std::fprintf(err, "%s %.*s\n", std::string(i18n::Current()->ErrorPrefix).c_str(),
               static_cast<int>(message.size()), message.data());
  std::fflush(err);
}

// The connection to the runtime on socket; none when nothing listens there.
base::Result<std::shared_ptr<unixsock::Socket>> restartDial(const std::string& socket) {
  auto conn = unixsock::Dial(base::Background(), socket, kRestartDial);
  if (conn) return conn;
  const int e = base::ErrnoOf(conn.error());
  if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return std::shared_ptr<unixsock::Socket>();
  return base::Fail(conn.error());
}

base::Result<ucred> restartPeer(const unixsock::Socket& conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::ErrnoError("read the runtime's peer credentials"));
  }
  return cred;
}

// The NUL-separated words of /proc/<pid>/cmdline.
std::vector<std::string> restartCmdline(int pid) {
  const auto read = fileutil::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  const std::string text = read ? *read : std::string();
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Whether the words are "<program> remote runtime-workbench ..." listening on socket: the
// "--socket" value as the runtime reads it, a relative one taken against the process's folder.
bool restartIsRuntimeFor(int pid, const std::vector<std::string>& words,
                         const std::string& socket) {
  if (words.size() < 3 || words[1] != "remote" || words[2] != "runtime-workbench") return false;
  const ArgList rest(words.begin() + 3, words.end());
  std::string listens = scanRuntimeWorkbenchArgs(rest, "").socket;
  if (listens.empty()) return false;
  if (!listens.starts_with('/')) {
    std::error_code ec;
    const auto cwd = std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
    if (ec) return false;
    listens = (cwd / listens).lexically_normal().string();
  }
  return listens == socket;
}

}  // namespace

int remoteRestartCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  flagSet flags("remote restart");
  flags.SetOutput(err);
  std::string* workspace_flag =
      flags.String("workspace", "", "the workspace `PATH` (default: the current folder)");
  if (flags.Parse(args)) return 2;
  if (!flags.Args().empty()) {
    std::fputs("usage: kestovan remote restart [--workspace PATH]\n", err);
    return 2;
  }

  const std::string home = paths::userHomeDir();
  if (home.empty()) {
    restartError(err, "$HOME is not defined");
    return 1;
  }
  std::string raw = *workspace_flag;
  if (raw.empty()) {
    std::error_code ec;
    raw = std::filesystem::current_path(ec).string();
    if (ec) {
      restartError(err, fmt::format("read the current folder: {}", ec.message()));
      return 1;
    }
  }
  auto resolved = remote::workbench::attach::resolveWorkspacePath(raw, home);
  if (!resolved) {
    restartError(err, fmt::format("resolve workspace: {}", resolved.error().Message()));
    return 2;
  }
  const std::string& workspace = *resolved;
  const std::string socket = remote::workbench::runtime::Server::SocketPath(home, workspace);

  auto conn = restartDial(socket);
  if (!conn) {
    restartError(err, conn.error().Message());
    return 1;
  }
  if (!*conn) {
    std::fprintf(out, "no workspace runtime is running for %s\n", workspace.c_str());
    std::fflush(out);
    return 0;
  }
  auto peer = restartPeer(**conn);
  (*conn)->Close();
  if (!peer) {
    restartError(err, peer.error().Message());
    return 1;
  }
  const int pid = peer->pid;
  auto refuse = [&](std::string_view why) {
    restartError(err, fmt::format("pid {} on {} {}; nothing was signalled", pid, socket, why));
    return 1;
  };
  if (peer->uid != ::getuid()) return refuse("belongs to another user");
  if (pid <= 0 || pid == ::getpid()) return refuse("is not a workspace runtime");
  const std::optional<proc::ProcessRecord> record = proc::ReadProcess(pid);
  std::optional<proc::PinnedProcess> pinned;
  if (record) pinned = proc::PinnedProcess::Pin(*record);
  if (!pinned) return refuse("has already ended");
  // Read after pinning: the words belong to the pinned process, not to a later one.
  if (!restartIsRuntimeFor(pid, restartCmdline(pid), socket)) {
    return refuse("is not the workspace runtime (remote runtime-workbench) of this socket");
  }
  if (!pinned->Signal(SIGTERM)) {
    if (pinned->Exited()) return refuse("has already ended");
    restartError(err, fmt::format("signal workspace runtime pid {}: {}", pid,
                                  base::ErrnoError("kill").Message()));
    return 1;
  }

  // Ended once the socket no longer answers from that process (a new runtime may already answer
  // there when an attach came in meanwhile).
  const auto deadline = std::chrono::steady_clock::now() + kRestartStopLimit;
  for (;;) {
    bool stopped = pinned->Exited();
    if (!stopped) {
      auto again = restartDial(socket);
      if (again && !*again) {
        stopped = true;
      } else if (again) {
        auto now_peer = restartPeer(**again);
        (*again)->Close();
        stopped = now_peer && now_peer->pid != pid;
      }
    }
    if (stopped) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      restartError(err, fmt::format("workspace runtime pid {} did not stop within 10s", pid));
      return 1;
    }
    std::this_thread::sleep_for(kRestartPoll);
  }
  std::fprintf(out, "restarted workspace runtime for %s\n", workspace.c_str());
  std::fflush(out);
  return 0;
}

}  // namespace kestovan::cli
