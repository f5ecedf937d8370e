// The "bash" tool: runs one command text under the session's shell, in the foreground (with a
// time limit, output returned combined) or as a background job of the job manager.
//
// Around the run it refuses "&&"/"||" for a shell that cannot parse them, hands the command to an
// editor client's terminal when one is attached, asks for a sandbox escape when an enforced
// sandbox cannot confine the command, streams output as progress, and kills or keeps what the
// command left running: a command's tree is killed after it ends unless it explicitly keeps
// something alive ("&" together with nohup, disown or setsid) or the caller asked to preserve
// background processes. A confined command is not tracked: bubblewrap runs it in a process-id
// namespace of its own and takes the whole tree down with it.
//
// Foreground output is kept in memory up to kForegroundOutputLimit bytes. Beyond that the result
// holds its head and tail and names a temporary file with the whole output, so a command that
// prints without end cannot exhaust memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sandbox/shell.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/output_capture.h"
#include "tool/builtin/pathresolve.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

// The decoded arguments of one call.
struct bashParams {
  std::string Command;
  bool RunInBackground = false;
  bool PreserveBackgroundProcesses = false;
};
// The call's arguments as the tool reads them (null: all unset); a wrong type fails in the
// decoder's words.
base::Result<bashParams> decodeBashArgs(std::string_view raw);

// A failed run together with the output it collected: Message() is the failure's text, Output
// the result text shown beside it.
class CommandOutputError final : public base::ErrorObject {
 public:
  CommandOutputError(base::Error err, std::string output)
      : Err(std::move(err)), Output(std::move(output)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Causes() const override { return {Err}; }

  base::Error Err;
  std::string Output;
};

// How long the output streams are waited for after the shell exits.
inline constexpr base::Duration kBashWaitDelay = std::chrono::seconds(5);
// How long a cancelled run may take to end after the kill before the kills are repeated.
inline constexpr base::Duration kBashCancelWaitGrace = std::chrono::seconds(6);

class bash final : public Tool, public SnipHinter {
 public:
  std::string Name() const override { return "bash"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  tool::SnipHint SnipHint() const override { return {40, 40, 8000, 8000}; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

  sandbox::Spec sb;
  sandbox::Shell shell;
  SessionDataDuved duved;
  std::string workDir;
  base::Duration timeout{0};  // zero or negative: no limit
  std::shared_ptr<TerminalRunner> terminal;

  // The sandbox's command builder; empty: sandbox::Command. Tests replace it to act as a host
  // where bubblewrap is missing.
  std::function<sandbox::CommandLine(const sandbox::Shell&, std::string_view, const sandbox::Spec&)>
      commandBuilder;
  // The limit of output kept in memory; 0: kForegroundOutputLimit.
  size_t outputLimit = 0;

  // The shell commands run under.
  sandbox::Shell resolved() const;
};

// "&&" or "||" outside quotes; a quote opens a stretch only the same quote closes, backslashes
// are not special.
bool hasUnquotedSeq(std::string_view command);
// The command puts something in the background ("&") and names nohup, disown or setsid.
bool hasExplicitBackgroundKeepalive(std::string_view command);
// The command on one line, trimmed, at most 48 characters (then followed by "…").
std::string commandPreview(std::string_view command);

}  // namespace kestovan::tool::builtin
