/*
 * Reads and writes the desktop's selections by running external clipboard programs. The list
 * functions choose candidates from the environment at each call, firstAnswer tries them in order,
 * and runTool runs one and sorts its outcome into text, failure or program not found. An input
 * value marks a write and its absence a read, all the way down to the process that is started. The
 * tmux buffer has a single possible program, so it goes to runTool directly.
 */
#include "cli/clipboard.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "proc/bounded_run.h"
#include "proc/command.h"

namespace kestovan::cli {

namespace {

bool wayland() { return !base::env::Get("WAYLAND_DISPLAY").empty(); }

// What one program answered: its output, or why it gave none.
struct toolAnswer {
  std::string out;
  // Unset on success, and out is then the answer even when it is empty.
  base::Error err;
  bool missing = false;  // the program was not found
};

toolAnswer runTool(const base::Context& ctx, const clipboardTool& tool,
                   std::optional<std::string> input, const clipboardOptions& opts) {
  proc::BoundedRun run;
  run.Program = tool.program;
  run.Args = tool.args;
  run.Timeout = opts.timeout;
  run.Clock = opts.clock;
  run.Source = "clipboard";
  // A writer forks the server of the selection, which keeps whatever streams it was given.
  run.CaptureOutput = !input.has_value();
  run.Input = std::move(input);
  run.OutputLimit = kClipboardTextLimit + 1;
  proc::BoundedRunResult res = proc::RunBounded(ctx, run);
  toolAnswer a;
  if (res.Err) {
    a.missing = base::Is(res.Err, proc::ErrNotFound);
    // The clearest cause is reported first: a timeout, then what the program itself printed, and
    // the bare run error only when it printed nothing.
    if (res.TimedOut) {
      a.err = base::Errorf("{} did not answer within {}", tool.program,
                           base::FormatDuration(opts.timeout));
    } else if (!res.ErrorOutput.empty()) {
      a.err = base::Errorf("{}: {}", tool.program, res.ErrorOutput);
    } else {
      a.err = base::Errorf("{}: {}", tool.program, res.Err);
    }
    return a;
  }
  // A text that was cut off is refused as a whole, so the caller does not paste a part of it as if
  // it were complete.
  if (res.OutputTruncated) {
    a.err = base::Errorf("{}: the text is larger than {} bytes", tool.program, kClipboardTextLimit);
    return a;
  }
  a.out = std::move(res.Output);
  return a;
}

// The first tool that succeeds gives the answer. When none does: `none` when no tool was found,
// else the last tool's failure.
base::Result<std::string> firstAnswer(const base::Context& ctx,
                                      const std::vector<clipboardTool>& tools,
                                      const std::optional<std::string>& input,
                                      const clipboardOptions& opts, const base::Error& none) {
  base::Error last;
  for (const clipboardTool& tool : tools) {
    // input is copied for each attempt, because runTool moves its own copy into the run and the
    // next tool needs the text again.
    toolAnswer a = runTool(ctx, tool, input, opts);
    if (!a.err) return std::move(a.out);
    // Only tools that were found leave their error here. If wl-copy fails and xclip and xsel are
    // not installed, the caller sees wl-copy's failure, not the message that no tool exists.
    if (!a.missing) last = a.err;
    // The caller is gone (the chat quits): no further program is started.
    if (ctx.Err()) return base::Fail(a.err);
  }
  return base::Fail(last ? last : none);
}

}  // namespace

std::vector<clipboardTool> clipboardWriters() {
  std::vector<clipboardTool> tools;
  // The order is the preference. Under Wayland its own tool goes first and the X11 tools stay as
  // later candidates; elsewhere wl-copy is not tried.
  if (wayland()) tools.push_back({"wl-copy", {}});
  tools.push_back({"xclip", {"-selection", "clipboard", "-in"}});
  tools.push_back({"xsel", {"--clipboard", "--input"}});
  return tools;
}

std::vector<clipboardTool> clipboardReaders(clipboardSelection which) {
  const bool primary = which == clipboardSelection::primary;
  std::vector<clipboardTool> tools;
  if (wayland()) {
    std::vector<std::string> args;
    if (primary) args.push_back("--primary");
    // Without --no-newline wl-paste would add a line break that is not part of the selection.
    args.insert(args.end(), {"--type", "text", "--no-newline"});
    tools.push_back({"wl-paste", std::move(args)});
  }
  // Both X11 tools get the selection spelled out, since each works on the primary one by default.
  tools.push_back({"xclip", {"-selection", primary ? "primary" : "clipboard", "-o"}});
  tools.push_back({"xsel", {"--output", primary ? "--primary" : "--clipboard"}});
  return tools;
}

bool remoteClipboardSession() {
  // One variable is enough: an SSH session without a terminal has no SSH_TTY but does have
  // SSH_CONNECTION.
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    if (!base::env::Get(name).empty()) return true;
  }
  return false;
}

base::Error writeSystemClipboard(const base::Context& ctx, std::string_view text,
                                 const clipboardOptions& opts) {
  // Wrapping the text in a string gives the optional a value even for empty text, so that runTool
  // still treats the call as a write.
  auto res = firstAnswer(ctx, clipboardWriters(), std::string(text), opts,
                         base::NewError("no clipboard tool found (need wl-copy, xclip, or xsel)"));
  if (!res) return base::Errorf("copy to clipboard: {}", res.error());
  return {};
}

base::Result<std::string> readSystemClipboard(const base::Context& ctx,
                                              const clipboardOptions& opts) {
  auto res = firstAnswer(ctx, clipboardReaders(clipboardSelection::clipboard), std::nullopt, opts,
                         base::NewError("no clipboard tool found (need wl-paste, xclip, or xsel)"));
  if (!res) return base::Fail(base::Errorf("read clipboard: {}", res.error()));
  return res;
}

base::Result<std::string> readPrimarySelection(const base::Context& ctx,
                                               const clipboardOptions& opts) {
  auto res =
      firstAnswer(ctx, clipboardReaders(clipboardSelection::primary), std::nullopt, opts, {});
  if (!res) {
    return base::Fail(
        base::NewError("no primary selection tool found (need wl-paste, xclip, or xsel)"));
  }
  return res;
}

base::Result<std::string> readTmuxBuffer(const base::Context& ctx, const clipboardOptions& opts) {
  // "-" makes tmux write its most recent buffer to standard output instead of a file. A missing
  // tmux is reported like any other failure.
  toolAnswer a = runTool(ctx, {"tmux", {"save-buffer", "-"}}, std::nullopt, opts);
  if (a.err) return base::Fail(base::Errorf("read tmux paste buffer: {}", a.err));
  return std::move(a.out);
}

}  // namespace kestovan::cli
