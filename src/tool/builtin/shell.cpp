#include "tool/builtin/shell.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "childenv/childenv.h"
#include "i18n/i18n.h"
#include "jobs/jobs.h"
#include "proc/command.h"
#include "proc/run.h"
#include "proc/runtext.h"
#include "proc/tree.h"
#include "shellparse/shellparse.h"
#include "shellparse/syntax.h"
#include "tool/builtin/output_capture.h"

namespace kestovan::tool::builtin {

namespace {

namespace sp = shellparse;

constexpr std::string_view kBashDescriptionTail =
    "Use for builds, tests, git, package managers, etc. To search/read/list/edit/move files, "
    "prefer the dedicated tools (grep, read_file, ls, glob, edit_file, move_file) over shell "
    "grep/cat/ls/find/sed/mv/Move-Item \u2014 they behave identically on every OS. For symbol "
    "search or architecture questions, prefer LSP/read tools and targeted grep before shell "
    "commands.";

}  // namespace

base::Result<bashParams> decodeBashArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return tl::unexpected(parsed.error());
  bashParams p;
  if (parsed->is_null()) return p;
  namespace jd = base::jsondecode;
  if (!parsed->is_object()) return tl::unexpected(jd::TypeError(*parsed, "", "builtin.bashParams"));
  if (base::Error err =
          jd::DecodeString(jd::Field(*parsed, "command"), p.Command, "bashParams.command"))
    return tl::unexpected(err);
  if (base::Error err = jd::DecodeBool(jd::Field(*parsed, "run_in_background"), p.RunInBackground,
                                       "bashParams.run_in_background"))
    return tl::unexpected(err);
  if (base::Error err =
          jd::DecodeBool(jd::Field(*parsed, "preserve_background_processes"),
                         p.PreserveBackgroundProcesses, "bashParams.preserve_background_processes"))
    return tl::unexpected(err);
  return p;
}

namespace {

// The name a simple command calls: its first static word after assignments and the wrappers
// "command" and "env", without its folder; nothing when a non-static word comes first.
std::optional<std::string> staticShellCallName(const sp::CallExpr& call) {
  for (const sp::Word* w : call.args) {
    auto word = sp::StaticWord(w);
    if (!word) return std::nullopt;
    if (sp::IsAssignment(*word) || *word == "command" || *word == "env") continue;
    if (auto slash = word->rfind('/'); slash != std::string::npos) return word->substr(slash + 1);
    return word;
  }
  return std::nullopt;
}

bool shouldTrackShellProcess(const sandbox::Shell& shell, std::string_view command, bool preserve,
                             bool confined) {
  if (preserve || confined) return false;
  if (shell.Kind == sandbox::ShellKind::kPowerShell) return true;
  return !hasExplicitBackgroundKeepalive(command);
}

bool shouldReapAfterRun(const base::Context& run_ctx, const sandbox::Shell& shell,
                        std::string_view command, bool preserve) {
  if (run_ctx.Err()) return true;
  if (preserve) return false;
  if (shell.Kind == sandbox::ShellKind::kPowerShell) return true;
  return !hasExplicitBackgroundKeepalive(command);
}

void reapShellProcess(const proc::RunResult& run, proc::Command* cmd) {
  if (run.tracked) {
    run.tracked->Kill();
  } else {
    proc::KillTree(cmd);
  }
}

base::Error normalizeBashRunError(const base::Context& run_ctx, base::Error err, bool preserve) {
  if (preserve && !run_ctx.Err() && base::Is(err, proc::ErrWaitDelay)) return {};
  return err;
}

// One run of the command line under ctx with the shell tool's process settings: the wait delay,
// the cancellation grace, tracking as the command asks, and the reaping afterwards. Both the
// foreground run and the background job function use it.
base::Error runShellProcess(const base::Context& ctx, const std::vector<std::string>& argv,
                            const std::string& work_dir, const sandbox::Shell& shell,
                            std::string_view command, bool preserve, bool confined,
                            std::function<void(std::string_view)> writer,
                            std::function<void(proc::Command&)> on_start = nullptr) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto cmd = std::make_shared<proc::Command>(ctx, argv.front(), std::move(args));
  cmd->Dir = work_dir;
  cmd->Env = childenv::ProcessEnv();
  cmd->Stdout = proc::Stdio::Writer(std::move(writer));
  cmd->Stderr = proc::Stdio::SameAsStdout();
  cmd->WaitDelay = kBashWaitDelay;

  proc::RunOptions opts;
  opts.TrackProcessTree = shouldTrackShellProcess(shell, command, preserve, confined);
  opts.CancelWaitGrace = kBashCancelWaitGrace;
  opts.Source = "bash_tool";
  opts.ShellKind = std::string(sandbox::String(shell.Kind));
  opts.ShellPath = shell.Path;
  opts.CommandPreview = commandPreview(command);
  opts.OnStart = std::move(on_start);
  proc::RunResult run = proc::RunCommand(ctx, cmd, opts);
  if (shouldReapAfterRun(ctx, shell, command, preserve)) reapShellProcess(run, cmd.get());
  return normalizeBashRunError(ctx, run.err, preserve);
}

// Forwards a background job's output to the job's sink until the job function returns: a run
// whose wait was abandoned after a cancellation may still copy output afterwards.
class jobOutput {
 public:
  explicit jobOutput(jobs::Writer* sink) : sink_(sink) {}
  void Write(std::string_view data) {
    std::lock_guard lock(mu_);
    if (sink_ != nullptr) sink_->Write(data);
  }
  void Close() {
    std::lock_guard lock(mu_);
    sink_ = nullptr;
  }

 private:
  std::mutex mu_;
  jobs::Writer* sink_;
};

// The job function of a background run: the foreground's process handling without a time limit,
// the output to the job's sink, and the command's process group registered with the manager's
// supervisor while it runs, so that it does not outlive this program.
jobs::JobFunc bashJobFunc(std::weak_ptr<jobs::Manager> manager, std::vector<std::string> argv,
                          std::string work_dir, sandbox::Shell shell, std::string command,
                          bool preserve, bool confined) {
  return [=](const base::Context& ctx, jobs::Writer& sink) -> base::Result<std::string> {
    auto out = std::make_shared<jobOutput>(&sink);
    jobs::GroupGuard guard;
    auto on_start = [&](proc::Command& cmd) {
      auto m = manager.lock();
      if (!m) return;
      auto g = m->GuardProcessGroup(cmd.Pid());
      if (g) {
        guard = std::move(*g);
      } else {
        base::log::Warn("bash: background job not registered with the supervisor",
                        {{"err", g.error()}});
      }
    };
    base::Error err = runShellProcess(
        ctx, argv, work_dir, shell, command, preserve, confined,
        [out](std::string_view data) { out->Write(data); }, on_start);
    out->Close();
    if (err) return tl::unexpected(err);
    return std::string();
  };
}

// The escape approver of the context, asked to let command run unconfined once.
sandbox::EscapeDecision approveBashSandboxEscape(const base::Context& ctx, std::string_view command,
                                                 std::string_view args, std::string_view reason) {
  auto approver = sandbox::EscapeApproverFrom(ctx);
  if (!approver) return {};
  return approver->ApproveSandboxEscape(
      ctx, {std::string(command), std::string(args), std::string(reason)});
}

bool bashSandboxEscapeSessionAllowed(const base::Context& ctx, std::string_view command,
                                     std::string_view args) {
  auto approver = sandbox::EscapeApproverFrom(ctx);
  auto* checker = dynamic_cast<sandbox::EscapeSessionChecker*>(approver.get());
  if (checker == nullptr) return false;
  return checker->SandboxEscapeSessionAllowed(
      ctx, {std::string(command), std::string(args),
            std::string(i18n::Current()->SandboxEscapeRuntimeReason)});
}

// Why the command is not confined, as the approval prompt says it. On this host the sandbox is
// bubblewrap, missing or unable to start, so the prompt is the one for a sandbox that could not
// start the command (the other text speaks of a Windows host).
std::string sandboxEscapeWrapReason() {
  return std::string(i18n::Current()->SandboxEscapeRuntimeReason);
}

std::string appendSessionDataHint(const SessionDataDuved& duved, std::string_view work_dir,
                                  std::string_view command, std::string result) {
  std::string hint = duved.CommandHint(work_dir, command);
  if (hint.empty()) return result;
  if (base::TrimSpace(result).empty()) return hint;
  return result + "\n\n" + hint;
}

base::Error withOutput(base::Error err, std::string output) {
  return base::Error(std::make_shared<CommandOutputError>(std::move(err), std::move(output)));
}

}  // namespace

bool hasUnquotedSeq(std::string_view command) {
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if ((c == '&' || c == '|') && i + 1 < command.size() && command[i + 1] == c) {
      return true;
    }
  }
  return false;
}

bool hasExplicitBackgroundKeepalive(std::string_view command) {
  auto file = sp::ParseBash(command);
  if (!file) return false;
  bool background = false;
  bool keeper = false;
  sp::Walk(*file, [&](const sp::Node& n) {
    if (const auto* stmt = n.As<sp::Stmt>(); stmt != nullptr && stmt->background) {
      background = true;
    }
    if (const auto* call = n.As<sp::CallExpr>()) {
      auto name = staticShellCallName(*call);
      if (name && (*name == "nohup" || *name == "disown" || *name == "setsid")) keeper = true;
    }
    return true;
  });
  return background && keeper;
}

std::string commandPreview(std::string_view command) {
  std::string line(command);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  std::string_view t = base::TrimSpace(line);
  constexpr size_t kMaxChars = 48;
  size_t chars = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxChars) return std::string(t.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(t);
}

sandbox::Shell bash::resolved() const {
  if (!shell.Path.empty()) return shell;
  if (!sb.Shell.Path.empty()) return sb.Shell;
  return sandbox::ResolveShell(base::Background(), "", "", nullptr);
}

std::string bash::Description() const {
  const sandbox::Shell sh = resolved();
  if (sh.Kind != sandbox::ShellKind::kPowerShell) {
    return "Execute a command in the shell and return combined stdout/stderr. " +
           std::string(kBashDescriptionTail);
  }
  const bool chaining = sh.SupportsChaining();
  return fmt::format(
      "Execute a command in the shell and return combined stdout/stderr. NOTE: bash is not "
      "available on this host \u2014 commands run under {}, so write PowerShell, not bash:\n"
      "  - chaining: {}\n"
      "  - redirect/vars: $null not /dev/null; $env:VAR not $VAR; '2>$null' drops stderr.\n"
      "  - file ops: Get-ChildItem (ls), Get-Content (cat), Remove-Item -Recurse -Force (rm -rf), "
      "Copy-Item (cp), Select-String (grep).\n"
      "  - no head/tail/which/touch: use Select-Object -First/-Last N, (Get-Command x).Source, "
      "New-Item.\n"
      "  - multi-line text to a native exe (e.g. git commit -m): use a single-quoted here-string "
      "@'...'@ (closing '@ at column 0). {}",
      chaining ? "PowerShell 7 (pwsh)" : "Windows PowerShell",
      chaining ? "'&&' and '||' are parsed for conditional chaining; ';' runs both regardless."
               : "';' runs both regardless; 'if ($?) { ... }' is conditional. '&&' and '||' are "
                 "NOT parsed.",
      kBashDescriptionTail);
}

std::string bash::Schema() const {
  return R"js({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute"},)js"
         R"js("run_in_background":{"type":"boolean","description":"Run detached: returns a job id immediately and keeps running across turns (no foreground timeout). Read new output with bash_output, wait with wait, stop it with kill_shell. Use for long-running commands like servers, watchers, or builds you don't need to block on."},)js"
         R"js("preserve_background_processes":{"type":"boolean","description":"After the shell command exits normally, keep any process-group members it intentionally left behind. Use only for deliberate daemonization, browser/GUI/session launchers such as playwright-cli open, or nohup/disown/setsid; cancellation and timeouts still kill the process group."}},)js"
         R"js("required":["command"]})js";
}

base::Result<std::string> bash::Execute(const base::Context& ctx, std::string_view raw) {
  auto params = decodeBashArgs(raw);
  if (!params) return tl::unexpected(base::Errorf("invalid args: {}", params.error()));
  const std::string& command = params->Command;
  if (command.empty()) return tl::unexpected(base::NewError("command is required"));

  const sandbox::Shell sh = resolved();
  if (!sh.SupportsChaining() && hasUnquotedSeq(command)) {
    return tl::unexpected(base::NewError(
        "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' "
        "(both run regardless of the first's result), use 'if ($?) { ... }' for conditional "
        "chaining, or issue the commands as separate calls"));
  }

  if (terminal && !params->RunInBackground && !sb.Enforce() && !childenv::FilterSubprocessEnv()) {
    TerminalRunner::Result run = terminal->RunCommand(
        ctx, command, workDir, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (run.handled) {
      std::string out = appendSessionDataHint(duved, workDir, command, std::move(run.output));
      // As with a local run, a failed command's output reaches the model with its error.
      if (run.err) return tl::unexpected(withOutput(run.err, std::move(out)));
      return out;
    }
  }

  sandbox::CommandLine line =
      commandBuilder ? commandBuilder(sh, command, sb) : sandbox::Command(sh, command, sb);
  if (sb.Enforce()) {
    if (bashSandboxEscapeSessionAllowed(ctx, command, raw)) {
      line = {sandbox::ShellArgs(sh, command), false};
    } else if (!line.confined) {
      sandbox::EscapeDecision d =
          approveBashSandboxEscape(ctx, command, raw, sandboxEscapeWrapReason());
      if (d.err) return tl::unexpected(d.err);
      if (!d.approved) {
        if (!d.refusal.empty()) return tl::unexpected(base::NewError(d.refusal));
        return tl::unexpected(base::NewError(
            "bash sandbox requested but unavailable on this host; refusing to run unconfined. " +
            std::string(sandbox::UnavailableMessage())));
      }
      line = {sandbox::ShellArgs(sh, command), false};
    }
  }

  if (params->RunInBackground) {
    std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
    if (!manager) {
      return tl::unexpected(
          base::NewError("background execution is not available in this context"));
    }
    auto job =
        manager->StartForSession(jobs::SessionFromContext(ctx), "bash", commandPreview(command),
                                 bashJobFunc(manager, line.argv, workDir, sh, command,
                                             params->PreserveBackgroundProcesses, line.confined));
    const std::string id = base::Quote(job->ID);
    return appendSessionDataHint(
        duved, workDir, command,
        fmt::format("Started background job {0}. It keeps running across turns; read new output "
                    "with bash_output(job_id={0}), wait for it with wait, or stop it with "
                    "kill_shell(job_id={0}).",
                    id));
  }

  // Foreground.
  base::Context run_ctx = ctx;
  base::CancelFunc release;  // does nothing without a time limit
  if (timeout > base::Duration::zero()) {
    std::tie(run_ctx, release) = base::WithTimeout(ctx, timeout);
  }
  auto out = std::make_shared<ForegroundOutput>(
      outputLimit > 0 ? outputLimit : kForegroundOutputLimit, ProgressFrom(ctx));
  base::Error err =
      runShellProcess(run_ctx, line.argv, workDir, sh, command, params->PreserveBackgroundProcesses,
                      line.confined, [out](std::string_view data) { out->Write(data); });
  const bool timed_out = timeout > base::Duration::zero() && !ctx.Err() &&
                         base::Is(run_ctx.Err(), base::DeadlineExceeded);
  release();
  std::string text = appendSessionDataHint(duved, workDir, command, out->Close());
  if (timed_out) return tl::unexpected(withOutput(proc::TimedOutError(timeout), text));
  if (err) return tl::unexpected(withOutput(proc::ExitedError(err), text));
  return text;
}

}  // namespace kestovan::tool::builtin
