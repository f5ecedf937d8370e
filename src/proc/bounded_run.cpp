/*
 * Runs one helper program under a context derived from the caller's, so that either the time limit
 * or the caller's own end stops it, then copies the captured streams and the outcome into a plain
 * result.
 */
#include "proc/bounded_run.h"

#include <memory>
#include <utility>

#include "base/format.h"
#include "childenv/childenv.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestovan::proc {

BoundedRunResult RunBounded(const base::Context& ctx, const BoundedRun& run) {
  BoundedRunResult res;
  auto [run_ctx, cancel] =
      base::WithTimeout(ctx, run.Timeout, run.Clock ? *run.Clock : base::RealClock());
  auto cmd = std::make_shared<Command>(run_ctx, run.Program, run.Args);
  cmd->Env = childenv::ProcessEnv();
  if (run.Input) cmd->Stdin = Stdio::Data(*run.Input);
  std::shared_ptr<Capture> out;
  std::shared_ptr<Capture> errout;
  if (run.CaptureOutput) {
    out = Capture::New(run.OutputLimit);
    errout = Capture::New(run.ErrorLimit);
    cmd->Stdout = out->AsStdio();
    cmd->Stderr = errout->AsStdio();
  }
  RunOptions ro;
  ro.TrackProcessTree = true;
  ro.Source = run.Source;
  ro.CommandPreview = run.Program;
  res.Err = RunCommand(run_ctx, cmd, std::move(ro)).err;
  // Must be worked out before cancel(), which ends run_ctx too and would make an ordinary non-zero
  // exit look like a time-out.
  res.TimedOut = res.Err && run_ctx.Err() && !ctx.Err();
  cancel();
  if (out) {
    res.Output = out->String();
    res.OutputTotal = out->Total();
    res.OutputTruncated = out->Truncated();
    res.ErrorOutput = base::Trimmed(errout->String());
  }
  return res;
}

}  // namespace kestovan::proc
