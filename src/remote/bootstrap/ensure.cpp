// EnsureServe, Stop and Logs: reuse or start the workspace's serve on the host, stop it, read its
// log. Everything goes over the connection: shell commands and the SFTP file layer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>  // the complete base::Json that ToJson returns
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/release.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/internal.h"

namespace kestovan::remote::bootstrap {
namespace {

constexpr auto kPortFileDeadline = std::chrono::seconds(20);
constexpr auto kPortFilePoll = std::chrono::milliseconds(250);
constexpr auto kCleanupLimit = std::chrono::seconds(7);
constexpr auto kLaunchLimit = std::chrono::seconds(30);
constexpr auto kLaunchCheckEvery = std::chrono::seconds(1);
// What of the serve's log a launch that ended at once reports.
constexpr int kExitLogLines = 20;
constexpr size_t kExitLogBytes = 2000;
// What of a failed launch's error output its failure quotes.
constexpr size_t kLaunchErrorBytes = 400;

void ensureRemoveLaunchFiles(const base::Context& ctx, sftpfs::FS& fs, const StatePaths& paths) {
  for (const std::string* path :
       {&paths.StateJSON, &paths.TokenFile, &paths.PortFile, &paths.PidFile}) {
    (void)fs.Remove(ctx, *path, false);
  }
}

}  // namespace

base::Result<OpenedWorkspace> openWorkspace(const base::Context& ctx, Conn& conn,
                                            std::string_view workspace, bool wrap_home_error) {
  auto fs = conn.SFTP();
  if (!fs) return base::Fail(fs.error());
  auto home = (*fs)->RealPath(ctx, "~");
  if (!home) {
    if (!wrap_home_error) return base::Fail(home.error());
    return base::Fail(base::Errorf("bootstrap: resolve remote home: {}", home.error()));
  }
  OpenedWorkspace w{.fs = *fs, .home = *home};
  w.workspace = resolveWorkspace(ctx, fs->get(), workspace, w.home);
  w.paths = pathsFor(w.home, w.workspace);
  return w;
}

base::Result<std::string> readToken(const base::Context& ctx, sftpfs::FS& fs,
                                    const std::string& path) {
  auto read = fs.ReadFile(ctx, path, kTokenReadLimit);
  if (!read) return base::Fail(read.error());
  std::string token = base::Trimmed(read->Data);
  if (token.empty()) return base::Fail(base::NewError("bootstrap: empty token file"));
  return token;
}

base::Result<Result> tryReuse(const base::Context& ctx, Conn& conn, sftpfs::FS& fs,
                              const StatePaths& paths, std::string_view workspace) {
  auto state = readState(ctx, fs, paths.StateJSON);
  if (!state) return base::Fail(state.error());
  auto refuse = [](std::string_view why) {
    return base::Fail(
        base::NewError("bootstrap: recorded serve not reusable: " + std::string(why)));
  };
  if (state->PID <= 0) return refuse("no process id");
  if (state->Addr.empty()) return refuse("no address");
  if (state->Workspace != workspace) return refuse("another workspace");
  if (!validServeAddr(state->Addr)) return refuse("invalid address");
  if (!pidIsServe(ctx, conn, state->PID, paths)) return refuse("process is not the serve");
  auto token = readToken(ctx, fs, paths.TokenFile);
  if (!token) return base::Fail(token.error());
  return Result{.State = std::move(*state), .Token = std::move(*token), .Reused = true};
}

base::Result<std::string> pollPortFile(const base::Context& ctx, sftpfs::FS& fs,
                                       const std::string& path, base::Clock& clock,
                                       const portFileCheck& check) {
  // One deadline for every read, check and pause: a read that gets no answer ends with it too.
  auto [poll, cancel] = base::WithDeadline(ctx, clock.Now() + kPortFileDeadline, clock);
  const base::Releaser release([cancel = cancel] { cancel(); });
  base::Time checked = clock.Now();
  auto timedOut = [] {
    return base::Fail(base::NewError("bootstrap: timed out waiting for serve to report its port"));
  };
  while (true) {
    auto read = fs.ReadFile(poll, path, kPortReadLimit);
    if (read) {
      const std::string addr = base::Trimmed(read->Data);
      if (validServeAddr(addr)) return addr;
    }
    if (base::Error err = ctx.Err()) return base::Fail(err);
    if (poll.Err()) return timedOut();
    if (check && clock.Now() - checked >= kLaunchCheckEvery) {
      checked = clock.Now();
      if (base::Error err = check(poll)) return base::Fail(err);
      if (base::Error err = ctx.Err()) return base::Fail(err);
      if (poll.Err()) return timedOut();
    }
    (void)clock.Sleep(poll, kPortFilePoll);
    if (base::Error err = ctx.Err()) return base::Fail(err);
    if (poll.Err()) return timedOut();
  }
}

base::Error launchedServeGone(const base::Context& ctx, Conn& conn, int64_t pid,
                              const StatePaths& paths) {
  if (pid <= 0) return {};
  auto alive = conn.Exec(ctx, ServeAliveCommand(pid, paths));
  // A check that cannot be run tells nothing: the wait goes on.
  if (!alive || base::TrimSpace(alive->Stdout) != "0") return {};
  std::string message = "bootstrap: serve exited before reporting its port";
  auto log = conn.Exec(ctx, LogsCommand(paths.LogFile, kExitLogLines));
  const std::string lines = log ? tail(log->Stdout, kExitLogBytes) : std::string();
  if (!lines.empty()) message += "\n" + lines;
  return base::NewError(message);
}

base::Result<int64_t> readPIDFile(const base::Context& ctx, sftpfs::FS& fs,
                                  const std::string& path) {
  auto read = fs.ReadFile(ctx, path, kPidReadLimit);
  if (!read) return base::Fail(read.error());
  const std::string_view text = base::TrimSpace(read->Data);
  // Digits only: Atoi would take a sign.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  auto pid = digits ? base::Atoi(text) : base::Result<int64_t>(0);
  if (!pid || *pid <= 0) return base::Fail(base::NewError("bootstrap: invalid serve pid file"));
  return *pid;
}

void cleanupFailedLaunch(Conn& conn, sftpfs::FS& fs, const StatePaths& paths, int64_t pid) {
  // Runs even when the caller's context has ended: a half-started serve must not stay behind.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCleanupLimit);
  if (pid <= 0) pid = readPIDFile(ctx, fs, paths.PidFile).value_or(0);
  if (pid > 0) (void)conn.Exec(ctx, StopCommand(pid, paths));
  ensureRemoveLaunchFiles(ctx, fs, paths);
  cancel();
}

base::Result<Result> EnsureServe(const base::Context& ctx, Conn& conn, const Options& options) {
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();
  auto opened = openWorkspace(ctx, conn, options.Workspace, true);
  if (!opened) return base::Fail(opened.error());
  const OpenedWorkspace& w = *opened;
  // A zero byte would end the command text inside a quoted word.
  if (w.workspace.find('\0') != std::string::npos || w.home.find('\0') != std::string::npos) {
    return base::Fail(
        base::Errorf("bootstrap: remote workspace {} holds a zero byte", base::Quote(w.workspace)));
  }

  if (auto reused = tryReuse(ctx, conn, *w.fs, w.paths, w.workspace)) {
    report(options, "reuse", reused->State.Addr);
    return reused;
  }

  report(options, "detect");
  auto uname = conn.Exec(ctx, "uname -sm");
  if (!uname) return base::Fail(base::Errorf("bootstrap: uname: {}", uname.error()));
  auto platform = ParseUname(uname->Stdout);
  if (!platform) return base::Fail(platform.error());
  const InstallTarget target{.conn = conn,
                             .fs = *w.fs,
                             .options = options,
                             .home = w.home,
                             .os = platform->first,
                             .arch = platform->second,
                             .tag = releaseTagOf(options.ProductVersion)};
  auto program = ensureBinary(ctx, target);
  if (!program) return base::Fail(program.error());

  report(options, "waiting_lock");
  auto lock = acquireServeLock(ctx, w.fs, w.paths, clock);
  if (!lock) return base::Fail(lock.error());
  // Declared before anything else that cleans up, so it is given back last.
  const base::Releaser unlock([held = lock->get()] { held->release(); });

  if (auto reused = tryReuse(ctx, conn, *w.fs, w.paths, w.workspace)) {
    report(options, "reuse", reused->State.Addr);
    return reused;
  }

  auto token = generateToken();
  if (!token) return base::Fail(token.error());
  if (base::Error err = w.fs->MkdirAll(ctx, w.paths.Dir)) return base::Fail(err);
  if (base::Error err = w.fs->WriteFileAtomic(ctx, w.paths.TokenFile, *token + "\n", 0600)) {
    return base::Fail(base::Errorf("bootstrap: write token: {}", err));
  }

  report(options, "launch");
  auto [launch_ctx, launch_cancel] = base::WithTimeout(ctx, kLaunchLimit);
  auto launched = conn.Exec(launch_ctx, LaunchCommand(program->Path, w.workspace, w.paths));
  launch_cancel();
  if (!launched) {
    cleanupFailedLaunch(conn, *w.fs, w.paths, 0);
    return base::Fail(base::Errorf("bootstrap: launch: {}", launched.error()));
  }
  // The preparation failed (the workspace is missing, say): nothing was started, there is no
  // port to wait for.
  if (launched->ExitCode != 0) {
    const int64_t started = base::Atoi(base::TrimSpace(launched->Stdout)).value_or(0);
    if (started > 0) {
      // It printed the process it started before failing: that one is stopped (only when it is
      // the serve) and its files go.
      cleanupFailedLaunch(conn, *w.fs, w.paths, started);
    } else {
      // Nothing to stop: a pid file left there belongs to an earlier process.
      auto [undo, cancel] = base::WithTimeout(base::Background(), kCleanupLimit);
      ensureRemoveLaunchFiles(undo, *w.fs, w.paths);
      cancel();
    }
    std::string why = tail(launched->Stderr, kLaunchErrorBytes);
    if (why.empty()) why = "exit status " + std::to_string(launched->ExitCode);
    return base::Fail(base::Errorf("bootstrap: launch failed: {}", why));
  }
  int64_t pid = base::Atoi(base::TrimSpace(launched->Stdout)).value_or(0);

  report(options, "health_check");
  auto addr = pollPortFile(ctx, *w.fs, w.paths.PortFile, clock, [&](const base::Context& c) {
    return launchedServeGone(c, conn, pid, w.paths);
  });
  if (!addr) {
    cleanupFailedLaunch(conn, *w.fs, w.paths, pid);
    return base::Fail(addr.error());
  }
  if (auto recorded = readPIDFile(ctx, *w.fs, w.paths.PidFile)) pid = *recorded;

  if (pid > 0 && pidIsServe(ctx, conn, pid, w.paths)) {
    const ServeState state{.PID = pid,
                           .Addr = *addr,
                           .Workspace = w.workspace,
                           .Version = program->Version,
                           .TokenFile = w.paths.TokenFile,
                           .LogFile = w.paths.LogFile,
                           .StartedAt = unixSeconds(clock)};
    if (base::Error err =
            w.fs->WriteFileAtomic(ctx, w.paths.StateJSON, base::IndentJson(ToJson(state)), 0600)) {
      cleanupFailedLaunch(conn, *w.fs, w.paths, pid);
      return base::Fail(base::Errorf("bootstrap: write state: {}", err));
    }
    report(options, "ready", state.Addr);
    return Result{.State = state, .Token = *token, .Reused = false};
  }
  cleanupFailedLaunch(conn, *w.fs, w.paths, pid);
  return base::Fail(
      base::NewError("bootstrap: launched process did not become the expected kestovan serve"));
}

base::Error Stop(const base::Context& ctx, Conn& conn, std::string_view workspace) {
  auto opened = openWorkspace(ctx, conn, workspace, false);
  if (!opened) return opened.error();
  const OpenedWorkspace& w = *opened;
  auto state = readState(ctx, *w.fs, w.paths.StateJSON);
  if (!state) return {};
  if (state->PID > 0) {
    auto stopped = conn.Exec(ctx, StopCommand(state->PID, w.paths));
    if (!stopped) return base::Errorf("bootstrap: stop pid {}: {}", state->PID, stopped.error());
  }
  ensureRemoveLaunchFiles(ctx, *w.fs, w.paths);
  return {};
}

base::Error Logs(const base::Context& ctx, Conn& conn, std::string_view workspace, int lines,
                 const std::function<base::Error(std::string_view)>& out) {
  auto opened = openWorkspace(ctx, conn, workspace, false);
  if (!opened) return opened.error();
  auto result = conn.Exec(ctx, LogsCommand(opened->paths.LogFile, lines));
  if (!result) return result.error();
  return out(result->Stdout);
}

}  // namespace kestovan::remote::bootstrap
