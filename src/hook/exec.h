// Running the hooks of one event: each matching hook becomes a child process with a time limit,
// the payload on its standard input and capped output, and every run becomes an Outcome.
//
// On this platform legacy command lines and shell-mode hooks without a shell run as "sh -c";
// shell "bash" runs the resolved bash (or RuntimeOptions::BashPath) with "-c", "auto" the default
// shell with "-c", "pwsh" and "powershell" only when on PATH, and "cmd" is refused. Exec-mode
// hooks and node inline scripts that read the payload start directly. At a time-out or a
// cancellation the hook's whole process tree is ended, not only the shell that started it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "hook/config.h"
#include "hook/payload.h"

namespace kestovan::hook {

// At most this many bytes of each output stream are kept.
inline constexpr size_t kHookOutputCap = 262144;
// How long the output streams may stay open after the child ended.
inline constexpr std::chrono::milliseconds kHookWaitDelay{500};

// What a spawner runs.
struct SpawnInput {
  std::string Command;                           // the program, or the whole command line
  std::optional<std::vector<std::string>> Args;  // absent differs from empty
  ExecutionMode Mode;
  std::string Shell;  // shell name for "shell" mode
  std::string Cwd;
  std::map<std::string, std::string> Env;
  std::string Stdin;  // the serialised payload
  base::Duration Timeout{0};
};

// Runs one command; never fails in any other way than through its result.
using Spawner = std::function<SpawnResult(const base::Context&, const SpawnInput&)>;

struct RuntimeOptions {
  std::string BashPath;  // the bash to run shell-mode "bash" hooks with; empty: resolve one
};

// What Run returns for one event.
struct RunResult {
  Event event;
  std::vector<Outcome> Outcomes;   // in hook-list order
  bool Blocked = false;            // a run ended "block"; later hooks did not run
  bool PermissionAllowed = false;  // a Claude-format "PermissionRequest" hook answered allow
};

// One output stream of a child: keeps the first kHookOutputCap bytes and notes that more came.
// Writes never fail, so a noisy child is drained, not stalled.
class cappedBuffer {
 public:
  void Write(std::string_view data);
  const std::string& Bytes() const { return buf_; }
  bool Truncated() const { return truncated_; }

 private:
  std::string buf_;
  bool truncated_ = false;
};

// The background runs of asynchronous hooks. Nobody cancels them; they end with their command or
// its time limit. Wait (and the destructor) block until every run started so far has ended, so
// that an owner can make sure none outlives what it uses.
class AsyncHooks {
 public:
  AsyncHooks() = default;
  ~AsyncHooks();
  AsyncHooks(const AsyncHooks&) = delete;
  AsyncHooks& operator=(const AsyncHooks&) = delete;

  void Start(std::function<void()> fn);
  void Wait();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<bool> done;
  };
  void reapLocked(std::vector<std::jthread>& out);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;
};

// The process-wide runs of asynchronous hooks started by Run without a tracker of their own.
AsyncHooks& DefaultAsyncHooks();

// Runs the hooks of the payload's event that match its tool, in list order, stopping at the first
// "block". A null spawner means DefaultSpawner; asynchronous hooks are started on `async` (null:
// DefaultAsyncHooks()).
RunResult Run(const base::Context& ctx, const std::vector<ResolvedHook>& hooks,
              const Spawner& spawner, const Payload& payload, AsyncHooks* async = nullptr);

// Runs a command with no runtime options.
SpawnResult DefaultSpawner(const base::Context& ctx, const SpawnInput& in);
Spawner NewDefaultSpawner(RuntimeOptions opts);
SpawnResult defaultSpawner(const base::Context& ctx, const RuntimeOptions& opts,
                           const SpawnInput& in);

// One run of one hook: a plugin hook with a context file reads it, every other hook is spawned.
SpawnResult runResolvedHook(const base::Context& ctx, const Spawner& spawner,
                            const ResolvedHook& hook, const SpawnInput& in);
// A plugin hook's context file presented as standard output.
SpawnResult readContextFile(const std::string& path);
// The time limit of a hook: Timeout milliseconds, or 5 s for the blocking events and
// "PermissionRequest", 30 s for the others.
base::Duration hookTimeout(const ResolvedHook& hook);
// The outcome's Stderr: standard error, else the spawn error, else the time-out text.
std::string stderrFor(const SpawnResult& res, base::Duration limit);

// Whether the hook would run a POSIX shell, which on Windows needs Git Bash: shell mode with
// shell "bash", or a bare "sh"/"bash" program (in an argument vector or a simple command line)
// with a command-string option.
bool requiresWindowsBash(const HookConfig& cfg);
// Finds the bash for a configured path (empty: discover one), or fails.
using HookBashResolver = std::function<base::Result<std::string>(std::string_view configured)>;
// On "windows", the resolver's error for a hook that requiresWindowsBash; nothing otherwise.
base::Error checkRuntimeForPlatform(const RuntimeOptions& opts, std::string_view platform,
                                    const HookBashResolver& resolve, const HookConfig& cfg);

// The program and argument vector (program first) that start a hook command.
struct PreparedCommand {
  std::string Path;
  std::vector<std::string> Args;
};
base::Result<PreparedCommand> spawnCommand(const std::string& command, std::string_view mode,
                                           std::string_view shell,
                                           const std::optional<std::vector<std::string>>& args,
                                           const std::string& bash_path);

}  // namespace kestovan::hook
