#include "mcp/shell_path.h"

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestovan::mcp {

namespace shell_path_detail {

constexpr std::string_view kBeginMarker = "__KESTOVAN_SHELL_PATH_BEGIN__";
constexpr std::string_view kEndMarker = "__KESTOVAN_SHELL_PATH_END__";
// Plain printf with "$PATH" as an argument of its own reads the same in sh, bash, zsh and fish
// (fish joins a quoted path variable with ":").
constexpr std::string_view kProbeScript =
    "printf '%s%s%s' '__KESTOVAN_SHELL_PATH_BEGIN__' \"$PATH\" '__KESTOVAN_SHELL_PATH_END__'";
// A profile that prints a lot is still read to the end; the PATH itself is far smaller.
constexpr size_t kOutputLimit = 1 << 20;
// How long the output may stay open after the shell ended (something it started in the
// background may hold it).
constexpr base::Duration kOutputGrace = std::chrono::seconds(1);

std::string accountShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_shell == nullptr) {
    return "";
  }
  return result->pw_shell;
}

struct ProcessCache {
  std::mutex mu;
  std::shared_ptr<ShellPATHCache> cache;
};

ProcessCache& processCache() {
  static ProcessCache* pc = new ProcessCache;  // never destroyed: callers may run at exit
  return *pc;
}

std::shared_ptr<ShellPATHCache> currentCache() {
  ProcessCache& pc = processCache();
  std::lock_guard lock(pc.mu);
  if (!pc.cache) pc.cache = std::make_shared<ShellPATHCache>(defaultStdioShellPATH);
  return pc.cache;
}

}  // namespace shell_path_detail

std::string loginShell() {
  std::string shell = base::Trimmed(base::env::Get("SHELL"));
  if (!shell.empty()) return shell;
  return base::Trimmed(shell_path_detail::accountShell());
}

std::string shellPATHFromOutput(std::string_view output) {
  using shell_path_detail::kBeginMarker;
  using shell_path_detail::kEndMarker;
  size_t begin = output.rfind(kBeginMarker);
  if (begin == std::string_view::npos) return "";
  begin += kBeginMarker.size();
  size_t end = output.find(kEndMarker, begin);
  if (end == std::string_view::npos) return "";
  return std::string(output.substr(begin, end - begin));
}

std::string defaultStdioShellPATH(const base::Context& ctx) {
  std::string shell = loginShell();
  if (shell.empty()) return "";
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kShellPATHProbeLimit);
  auto cmd = std::make_shared<proc::Command>(
      probe_ctx, shell,
      std::vector<std::string>{"-l", "-i", "-c", std::string(shell_path_detail::kProbeScript)});
  cmd->NewSession = true;
  cmd->Stdin = proc::Stdio::Null();
  auto out = proc::Capture::New(shell_path_detail::kOutputLimit);
  cmd->Stdout = out->AsStdio();
  cmd->Stderr = proc::Stdio::Null();
  cmd->WaitDelay = shell_path_detail::kOutputGrace;
  proc::SetCancelKillsTree(cmd.get());
  base::Error err = cmd->Run();
  cancel();
  // The exit status does not matter: an interactive shell may report a failure of its profile
  // after printing the PATH.
  std::string path = shellPATHFromOutput(out->String());
  if (path.empty()) {
    base::log::Debug("mcp: login shell gave no PATH", {{"shell", shell}, {"err", err}});
  }
  return path;
}

std::string ShellPATHCache::Get(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (cached_) return *cached_;
  }
  // Wakes a wait below when ctx ends (registered before the lock: it may run at once).
  auto registration = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (cached_) return *cached_;
    if (!running_) break;
    if (ctx.Done()) return "";
    cv_.wait(lock);
  }
  running_ = true;
  lock.unlock();
  std::string got = probe_(ctx);
  lock.lock();
  if (!got.empty() || !ctx.Done()) cached_ = got;
  running_ = false;
  cv_.notify_all();
  return got;
}

std::string cachedShellPATH(const base::Context& ctx) {
  return shell_path_detail::currentCache()->Get(ctx);
}

ScopedShellPATHProbe::ScopedShellPATHProbe(ShellPATHCache::Probe probe) {
  auto& pc = shell_path_detail::processCache();
  std::lock_guard lock(pc.mu);
  saved_ = std::move(pc.cache);
  pc.cache = std::make_shared<ShellPATHCache>(std::move(probe));
}

ScopedShellPATHProbe::~ScopedShellPATHProbe() {
  auto& pc = shell_path_detail::processCache();
  std::lock_guard lock(pc.mu);
  pc.cache = std::move(saved_);
}

}  // namespace kestovan::mcp
