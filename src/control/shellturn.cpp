// The user's "!" command: the command runs unconfined (it is the user's own, not the model's)
// under the session's shell in the workspace root, as a turn that front ends show as a "bash"
// tool call with streamed output. The process handling is the bash tool's: a tracked process
// tree killed on cancellation, a bounded wait, output kept in memory up to a limit and spilled to
// a file beyond it.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "childenv/childenv.h"
#include "control/controller.h"
#include "i18n/i18n.h"
#include "proc/command.h"
#include "proc/run.h"
#include "sandbox/shell.h"
#include "tool/builtin/output_capture.h"
#include "tool/builtin/shell.h"

namespace kestovan::control {

void Controller::RunShell(std::string_view command) {
  std::string cmd(base::TrimUnicodeSpace(command));
  if (cmd.empty()) return notice(std::string(i18n::Current()->ShellExecEmpty));
  admit([this, cmd = std::move(cmd)](const base::Context& ctx) { return runShellTurn(ctx, cmd); },
        false);
}

base::Error Controller::runShellTurn(const base::Context& ctx, const std::string& command) {
  sandbox::Shell sh = shell_;
  if (sh.Path.empty()) sh = sandbox::ResolveShell(ctx, "", "", nullptr);
  std::vector<std::string> argv = sandbox::ShellArgs(sh, command);

  event::Tool call;
  call.ID = "shell-" + std::string(base::FirstRunes(command, 32));
  call.Name = "bash";
  base::Json args = base::Json::object();
  args["command"] = command;
  call.Args = base::CompactJson(args);
  {
    event::Event e;
    e.Kind = event::Kind::ToolDispatch;
    e.Tool = call;
    sink_->Emit(std::move(e));
  }

  auto [run_ctx, release] = base::WithTimeout(ctx, shell_timeout_);
  // Progress goes out from the process's output-copying task while this task waits.
  auto out = std::make_shared<tool::builtin::ForegroundOutput>(
      tool::builtin::kForegroundOutputLimit, [sink = sink_, id = call.ID](std::string_view chunk) {
        event::Event e;
        e.Kind = event::Kind::ToolProgress;
        e.Tool.ID = id;
        e.Tool.Output = std::string(chunk);
        sink->Emit(std::move(e));
      });
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  auto proc_cmd = std::make_shared<proc::Command>(run_ctx, argv.front(), std::move(rest));
  proc_cmd->Dir = workspace_root_;
  proc_cmd->Env = childenv::ProcessEnv();
  proc_cmd->Stdout = proc::Stdio::Writer([out](std::string_view data) { out->Write(data); });
  proc_cmd->Stderr = proc::Stdio::SameAsStdout();
  proc_cmd->WaitDelay = tool::builtin::kBashWaitDelay;

  proc::RunOptions opts;
  opts.TrackProcessTree = true;
  opts.CancelWaitGrace = tool::builtin::kBashCancelWaitGrace;
  opts.Source = "user_shell";
  opts.ShellKind = std::string(sandbox::String(sh.Kind));
  opts.ShellPath = sh.Path;
  opts.CommandPreview = tool::builtin::commandPreview(command);

  const auto started = std::chrono::steady_clock::now();
  proc::RunResult run = proc::RunCommand(run_ctx, proc_cmd, opts);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  auto texts = i18n::Current();
  if (ctx.Err()) {
    call.Err = std::string(texts->TurnCancelled);
  } else if (base::Is(run_ctx.Err(), base::DeadlineExceeded)) {
    call.Err =
        fillCatalogueText(texts->ShellExecTimeoutFmt, {base::FormatDuration(shell_timeout_)});
  } else if (run.err) {
    call.Err = fillCatalogueText(texts->ShellExecFailedFmt, {run.err.Message()});
  }
  release();
  call.Output = out->Close();
  call.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  event::Event e;
  e.Kind = event::Kind::ToolResult;
  e.Tool = std::move(call);
  sink_->Emit(std::move(e));
  return base::Error();
}

}  // namespace kestovan::control
