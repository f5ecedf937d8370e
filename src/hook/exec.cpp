/*
 * Turns the matching hooks of one event into Outcomes, one after another, until one of them
 * blocks. Run serialises the payload, fills a SpawnInput and passes it to runResolvedHook, which
 * reads a context file or calls the spawner. The built-in spawner lets spawnCommand choose program
 * and arguments, feeds and drains the child, and folds every way it can end into a SpawnResult,
 * from which Run derives the decision. Asynchronous hooks take the same path on a thread of
 * AsyncHooks, whose mutex guards both the task list and the done flags.
 */
#include "hook/exec.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "childenv/childenv.h"
#include "fileutil/encoding/encoding.h"
#include "hook/normalize.h"
#include "hook/windows.h"
#include "proc/command.h"
#include "proc/run.h"
#include "proc/tree.h"
#include "sandbox/shell.h"

namespace kestovan::hook {

// ---- cappedBuffer ----

void cappedBuffer::Write(std::string_view data) {
  // The comparison comes first because the sizes are unsigned. With 262143 bytes held, room is 1,
  // so "bc" adds only "b"; data that fills the buffer exactly does not count as truncated.
  const size_t room = kHookOutputCap > buf_.size() ? kHookOutputCap - buf_.size() : 0;
  if (room < data.size()) {
    truncated_ = true;
    data = data.substr(0, room);
  }
  buf_.append(data);
}

// ---- AsyncHooks ----

AsyncHooks::~AsyncHooks() { Wait(); }

// The caller must hold mu_. Running tasks move to the front in their old order; the finished
// threads are handed to the caller, because destroying a jthread joins it and that belongs after
// the unlock.
void AsyncHooks::reapLocked(std::vector<std::jthread>& out) {
  auto done =
      std::stable_partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !*t.done; });
  for (auto it = done; it != tasks_.end(); ++it) out.push_back(std::move(it->thread));
  tasks_.erase(done, tasks_.end());
}

void AsyncHooks::Start(std::function<void()> fn) {
  // Declared outside the locked block, so that its destructor, which joins the threads, runs once
  // mu_ is free again.
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(mu_);
    reapLocked(finished);
    // The flag lives on the heap because Task objects move when tasks_ grows or is partitioned,
    // while the thread keeps its own pointer to it.
    auto done = std::make_shared<bool>(false);
    // A very short fn may end before push_back does. Its thread then waits for mu_, which Start
    // still holds, so the flag is not set until the task is in the list.
    tasks_.push_back({std::jthread([this, done, fn = std::move(fn)] {
                        // Nobody reads the result; an escaping exception must not end the program.
                        (void)base::CatchAll([&] {
                          fn();
                          return base::Error();
                        });
                        // Notifying with mu_ held means that Wait cannot wake, return and let the
                        // object be destroyed while cv_ is still in use here.
                        std::lock_guard inner(mu_);
                        *done = true;
                        cv_.notify_all();
                      }),
                      done});
  }
  // finished threads join here, outside the lock (they have returned already).
}

// Returns at once when there are no tasks. The condition looks at the whole list on every wake-up,
// so runs added during the wait are waited for too. Calling it from inside a started fn would wait
// for that fn itself and never return.
void AsyncHooks::Wait() {
  std::vector<std::jthread> finished;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return *t.done; });
    });
    reapLocked(finished);
  }
}

AsyncHooks& DefaultAsyncHooks() {
  // Built on first use and destroyed at normal program exit, where the destructor waits for
  // background runs that have not ended yet.
  static AsyncHooks hooks;
  return hooks;
}

// ---- time limits and texts ----

base::Duration hookTimeout(const ResolvedHook& hook) {
  // Zero and negative values both mean "not set": -5 on EventPreToolUse gives 5 seconds. The
  // result is therefore positive, and a hook started by Run has a limit.
  if (hook.Timeout > 0) return std::chrono::milliseconds(hook.Timeout);
  if (hook.event == EventPreToolUse || hook.event == EventUserPromptSubmit ||
      hook.event == EventPermissionRequest) {
    return std::chrono::seconds(5);
  }
  return std::chrono::seconds(30);
}

std::string stderrFor(const SpawnResult& res, base::Duration limit) {
  // The order matters for a timed-out hook: what it managed to write is kept in place of the
  // generic text. A run without output or error gives an empty string.
  if (!res.Stderr.empty()) return res.Stderr;
  if (res.SpawnErr) return res.SpawnErr.Message();
  if (res.TimedOut) return "hook timed out after " + base::FormatDuration(limit);
  return "";
}

namespace {

// The child's environment: the filtered process environment, then the hook's entries; a name
// set twice keeps its last value (the C library reads the first, so duplicates must go).
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> all = childenv::ProcessEnv();
  for (const auto& [k, v] : extra) all.push_back(k + "=" + v);
  // The keys are views into the strings of `all`, so that vector must not change from here on. For
  // A=1, B=2 and a hook entry A=3, the first loop notes index 2 for A and 1 for B; the second
  // keeps B=2 and A=3.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) {
    std::string_view entry = all[i];
    last[entry.substr(0, entry.find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < all.size(); ++i) {
    std::string_view entry = all[i];
    if (last[entry.substr(0, entry.find('='))] == i) out.push_back(all[i]);
  }
  return out;
}

// A PowerShell script as -EncodedCommand takes it: UTF-16 little-endian, then base64.
PreparedCommand powerShellCommand(const std::string& exe, std::string_view script) {
  const std::string text = sandbox::PowerShellUTF8Script(script);
  std::vector<uint8_t> utf16;
  for (size_t i = 0; i < text.size();) {
    // DecodeRune reports in size how many bytes the character took, and that moves the index on.
    size_t size = 0;
    char32_t cp = base::DecodeRune(text, i, size);
    i += size;
    auto unit = [&](uint32_t u) {
      utf16.push_back(static_cast<uint8_t>(u & 0xFF));
      utf16.push_back(static_cast<uint8_t>(u >> 8));
    };
    // Characters above U+FFFF need two units. For U+1F600 the rest is 0xF600: its upper bits,
    // 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  // The JSON writer writes plain bytes as a base64 text.
  std::string b64 = base::WriteJson(base::Json::binary(std::move(utf16)));
  // Drops the quotation marks that the JSON writer puts around the text.
  b64 = b64.substr(1, b64.size() - 2);
  return {exe, {exe, "-NoProfile", "-NonInteractive", "-EncodedCommand", b64}};
}

// The command stays one argument, so its quoting and expansion are left to the shell.
PreparedCommand shellC(const std::string& shell, const std::string& command) {
  return {shell, {shell, "-c", command}};
}

// The bash that shell-mode "bash" hooks run when no path is configured, found once.
const std::string& resolvedBash() {
  // The result serves the whole process, so the search runs under the background context and not
  // under that of whichever hook came first. If nothing is found, the bare name is used.
  static const std::string path = [] {
    sandbox::Shell s = sandbox::ResolveShell(base::Background(), "bash", "", nullptr);
    return s.Path.empty() ? std::string("bash") : s.Path;
  }();
  return path;
}

// The default shell of "auto" hooks, found once.
const sandbox::Shell& defaultHookShell() {
  static const sandbox::Shell shell = sandbox::ResolveShell(base::Background(), "", "", nullptr);
  return shell;
}

base::Result<PreparedCommand> execCommand(const std::string& program,
                                          const std::optional<std::vector<std::string>>& args) {
  // Arguments are passed on unsplit, so "a b" stays one argument. Absent and empty lists give the
  // same result here; the difference counts in spawnCommand.
  PreparedCommand pc{program, {program}};
  if (args) pc.Args.insert(pc.Args.end(), args->begin(), args->end());
  return pc;
}

base::Result<PreparedCommand> shellCommand(const std::string& command, std::string_view shell,
                                           const std::string& bash_path) {
  // Case and surrounding blanks do not matter: " BASH " selects bash. Error texts show this
  // cleaned-up name.
  const std::string name = base::LowerTrimmed(shell);
  if (name == "cmd") {
    return base::Fail(base::NewError("hook shell \"cmd\" is only available on Windows"));
  }
  if (name == "bash") {
    // A configured path of blanks only counts as not configured. Any other path is used trimmed,
    // without a check that it exists.
    const std::string bash = base::TrimSpace(bash_path).empty()
                                 ? resolvedBash()
                                 : std::string(base::TrimSpace(bash_path));
    return shellC(bash, command);
  }
  if (name == "pwsh" || name == "powershell") {
    // The exact name is looked up, so "pwsh" and "powershell" do not stand in for each other.
    const std::string exe = sandbox::LookPath(name);
    if (exe.empty()) {
      return base::Fail(base::Errorf("hook requires {}, but no usable PowerShell was found", name));
    }
    return powerShellCommand(exe, command);
  }
  if (name.empty()) return shellC("sh", command);
  if (name == "auto") {
    const sandbox::Shell& s = defaultHookShell();
    const std::string path = s.Path.empty() ? std::string(sandbox::String(s.Kind)) : s.Path;
    // PowerShell takes its script encoded, so it cannot share the "-c" form of the other shells.
    if (s.Kind == sandbox::ShellKind::kPowerShell) return powerShellCommand(path, command);
    return shellC(path, command);
  }
  return base::Fail(base::Errorf("unsupported hook shell {}", base::Quote(name)));
}

}  // namespace

base::Result<PreparedCommand> spawnCommand(const std::string& command, std::string_view mode,
                                           std::string_view shell,
                                           const std::optional<std::vector<std::string>>& args,
                                           const std::string& bash_path) {
  // An explicit mode is decided before args are looked at: shell mode ignores them, and exec mode
  // works without them.
  if (mode == ModeExec) return execCommand(command, args);
  if (mode == ModeShell) return shellCommand(command, shell, bash_path);
  if (!mode.empty()) {
    return base::Fail(base::Errorf("unsupported hook execution mode {}", base::Quote(mode)));
  }
  // With no mode given, the mere presence of args selects a direct start. An empty list runs
  // "prog" as a program, an absent one runs it through "sh -c".
  if (args) return execCommand(command, args);
  // A node inline script that reads the payload starts without a shell around it.
  // (directNodeEvalArgs also takes every form repairableNodeEvalArgs repairs.)
  if (auto node = directNodeEvalArgs(command)) {
    return PreparedCommand{node->node, {node->node, node->flag, node->script}};
  }
  return shellC("sh", command);
}

// The branches follow the choices of spawnCommand, so a change in how a mode is run there has to
// be matched here.
bool requiresWindowsBash(const HookConfig& cfg) {
  if (cfg.Mode == ModeShell) return base::LowerTrimmed(cfg.Shell) == "bash";
  if (cfg.Mode == ModeExec || (cfg.Mode.empty() && cfg.Argv)) {
    return isBarePOSIXShellWord(cfg.Command) &&
           hasCommandStringFlag(cfg.Argv.value_or(std::vector<std::string>{}));
  }
  if (!cfg.Mode.empty()) return false;
  SimpleFields split = parseSimpleHookCommandFields(cfg.Command);
  // A command string needs program, option and text: "bash -c" alone has two fields and does not
  // qualify.
  if (!split.ok || split.fields.size() <= 2 || !isBarePOSIXShellWord(split.fields[0])) {
    return false;
  }
  return hasCommandStringFlag(
      std::vector<std::string>(split.fields.begin() + 1, split.fields.end()));
}

base::Error checkRuntimeForPlatform(const RuntimeOptions& opts, std::string_view platform,
                                    const HookBashResolver& resolve, const HookConfig& cfg) {
  // Without a resolver there is nothing to ask, so the check passes. The path a resolver finds is
  // not kept; only its error counts.
  if (platform != "windows" || !requiresWindowsBash(cfg) || !resolve) return {};
  auto bash = resolve(opts.BashPath);
  return bash ? base::Error() : bash.error();
}

SpawnResult defaultSpawner(const base::Context& ctx, const RuntimeOptions& opts,
                           const SpawnInput& in) {
  SpawnResult res;
  auto [run_ctx, cancel] = in.Timeout > base::Duration::zero() ? base::WithTimeout(ctx, in.Timeout)
                                                               : base::WithCancel(ctx);
  // Cancels the derived context on every way out, including the early return below, so that its
  // timer does not linger.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  auto prepared = spawnCommand(in.Command, in.Mode, in.Shell, in.Args, opts.BashPath);
  if (!prepared) {
    res.ExitCode = -1;
    res.SpawnErr = prepared.error();
    return res;
  }
  proc::Command cmd(run_ctx, prepared->Path);
  cmd.Args = std::move(prepared->Args);
  proc::HideWindow(&cmd);
  cmd.Dir = in.Cwd;
  cmd.Env = childEnv(in.Env);
  // The payload is written by the wait loop, between reads of the output: a hook that answers
  // before reading all of it cannot stall the run, and one that never reads it is no error.
  cmd.Stdin = proc::Stdio::Data(in.Stdin);
  // The two writers refer to these buffers, which therefore have to stay in place until Run has
  // returned.
  cappedBuffer out, err;
  cmd.Stdout = proc::Stdio::Writer([&out](std::string_view d) { out.Write(d); });
  cmd.Stderr = proc::Stdio::Writer([&err](std::string_view d) { err.Write(d); });
  // A background process started by the hook can inherit the pipes and hold them open; this bounds
  // the wait for them after the child has ended.
  cmd.WaitDelay = kHookWaitDelay;
  // A time-out or cancellation ends what the hook started as well, not only its shell.
  proc::SetCancelKillsTree(&cmd);

  base::Error werr = cmd.Run();
  // The flag goes along because the cap counts bytes and can cut a character in two.
  res.Stdout = decodeHookOutput(out.Bytes(), out.Truncated());
  res.Stderr = decodeHookOutput(err.Bytes(), err.Truncated());
  res.Truncated = out.Truncated() || err.Truncated();

  // The context is asked before the exit status, since a child killed for a time-out also ends
  // with an error. The deadline comes first because it would satisfy the cancellation test as
  // well.
  if (base::Is(run_ctx.Err(), base::DeadlineExceeded)) {
    res.TimedOut = true;
    res.ExitCode = -1;
  } else if (base::Error cerr = run_ctx.Err()) {
    res.SpawnErr = base::Errorf("hook canceled: {}", ctx.Cause() ? ctx.Cause() : cerr);
    res.ExitCode = -1;
  } else if (const auto* exit = base::As<proc::ExitError>(werr)) {
    // A non-zero exit is an answer from the hook and not a spawn error; decideOutcome judges the
    // code.
    res.ExitCode = exit->ExitCode();
  } else if (werr) {
    res.SpawnErr = werr;
    res.ExitCode = -1;
  }
  return res;
}

SpawnResult DefaultSpawner(const base::Context& ctx, const SpawnInput& in) {
  return defaultSpawner(ctx, RuntimeOptions{}, in);
}

Spawner NewDefaultSpawner(RuntimeOptions opts) {
  return [opts = std::move(opts)](const base::Context& ctx, const SpawnInput& in) {
    return defaultSpawner(ctx, opts, in);
  };
}

SpawnResult readContextFile(const std::string& path) {
  SpawnResult res;
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) {
    res.ExitCode = -1;
    res.SpawnErr = text.error();
    return res;
  }
  res.Stdout = std::move(*text);
  // The cap applies to the decoded text, after the whole file has been read.
  if (res.Stdout.size() > kHookOutputCap) {
    res.Stdout.resize(kHookOutputCap);
    res.Truncated = true;
  }
  return res;
}

SpawnResult runResolvedHook(const base::Context& ctx, const Spawner& spawner,
                            const ResolvedHook& hook, const SpawnInput& in) {
  // On this path neither the spawner nor the time limit plays a part. A context file set in
  // another scope is ignored and the command runs.
  if (hook.scope == ScopePlugin && !hook.ContextFile.empty()) {
    return readContextFile(hook.ContextFile);
  }
  return spawner ? spawner(ctx, in) : DefaultSpawner(ctx, in);
}

RunResult Run(const base::Context& ctx, const std::vector<ResolvedHook>& hooks,
              const Spawner& spawner, const Payload& payload, AsyncHooks* async) {
  RunResult result;
  result.event = payload.event;
  for (const ResolvedHook& hook : hooks) {
    // A hook skipped here leaves no Outcome, so the list can be shorter than hooks.
    if (hook.event != payload.event || !MatchesTool(payload.ToolName, hook)) continue;
    const auto started = std::chrono::steady_clock::now();
    const base::Duration limit = hookTimeout(hook);

    auto stdin_text = marshalPayload(hook.PayloadFormat, payload);
    if (!stdin_text) {
      // The hook cannot be told what happens: it does not run. Where it could have blocked, the
      // action is blocked rather than let through unchecked.
      Outcome o;
      o.Hook = hook;
      o.decision = canBlock(hook) ? DecisionBlock : DecisionWarn;
      o.ExitCode = -1;
      o.Stderr = "hook not run: " + stdin_text.error().Message();
      o.Duration = std::chrono::steady_clock::now() - started;
      result.Outcomes.push_back(std::move(o));
      if (canBlock(hook)) {
        result.Blocked = true;
        break;
      }
      continue;
    }

    SpawnInput in;
    in.Command = hook.Command;
    in.Args = hook.Argv;
    in.Mode = hook.Mode;
    in.Shell = hook.Shell;
    in.Cwd = hook.Cwd.empty() ? payload.Cwd : hook.Cwd;
    in.Env = hook.Env;
    in.Stdin = std::move(*stdin_text);
    in.Timeout = limit;

    if (hook.Async) {
      AsyncHooks& tasks = async != nullptr ? *async : DefaultAsyncHooks();
      // Everything by value: the run goes on after this call and its caller are gone.
      tasks.Start([bg = base::WithoutCancel(ctx), spawner, hook, in] {
        (void)runResolvedHook(bg, spawner, hook, in);
      });
      // The result of the run is not known yet and is not added later, so an asynchronous hook can
      // never block.
      Outcome o;
      o.Hook = hook;
      o.decision = DecisionPass;
      result.Outcomes.push_back(std::move(o));
      continue;
    }

    SpawnResult res = runResolvedHook(ctx, spawner, hook, in);
    Outcome o;
    o.Hook = hook;
    o.decision = decideOutcome(hook, res);
    o.ExitCode = res.ExitCode;
    o.Stdout = res.Stdout;
    o.TimedOut = res.TimedOut;
    o.Truncated = res.Truncated;
    // The JSON answer is consulted only after a pass; a warning, error or block from the exit
    // status stands as it is.
    if (o.decision == DecisionPass && hook.PayloadFormat == PayloadFormatClaude) {
      auto [deny, reason] = claudeJSONDeny(payload.event, res.Stdout);
      if (deny) {
        o.decision = DecisionBlock;
        if (!reason.empty()) o.Stdout = reason;
      } else if (payload.event == EventPermissionRequest &&
                 claudeJSONAllow(payload.event, res.Stdout)) {
        // Later hooks still run and may block, and the flag is not taken back then, so it has to
        // be read together with Blocked.
        result.PermissionAllowed = true;
      }
    }
    o.Stderr = stderrFor(res, limit);
    o.Duration = std::chrono::steady_clock::now() - started;
    // Read before the move, which may leave o without its decision.
    const bool blocked = o.decision == DecisionBlock;
    result.Outcomes.push_back(std::move(o));
    if (blocked) {
      result.Blocked = true;
      break;
    }
  }
  return result;
}

}  // namespace kestovan::hook
