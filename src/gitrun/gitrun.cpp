#include "gitrun/gitrun.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "childenv/childenv.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestovan::gitrun {

const base::Error ErrOutputLimit = base::NewError("output limit exceeded");

namespace {

constexpr std::string_view kOptionalLocksOff = "GIT_OPTIONAL_LOCKS=0";

// The child environment with GIT_OPTIONAL_LOCKS=0 in place of any value it had.
std::vector<std::string> gitEnv() {
  std::vector<std::string> env = childenv::ProcessEnv();
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("GIT_OPTIONAL_LOCKS="); });
  env.emplace_back(kOptionalLocksOff);
  return env;
}

// Standard output up to a limit; the first byte past it cancels the run, whose process group is
// then killed, so a huge answer costs no more than the limit.
struct limitedOutput {
  explicit limitedOutput(size_t limit, base::CancelFunc cancel)
      : limit(limit), cancel(std::move(cancel)) {}

  void write(std::string_view data) {
    std::lock_guard lock(mu);
    if (over) return;
    if (kept.size() + data.size() > limit) {
      over = true;
      kept.clear();
      cancel.Cancel(ErrOutputLimit);
      return;
    }
    kept.append(data);
  }

  const size_t limit;
  const base::CancelFunc cancel;
  std::mutex mu;
  std::string kept;
  bool over = false;
};

}  // namespace

const std::vector<std::string>& SafetyArgs() {
  static const std::vector<std::string> args{"-c", "core.fsmonitor=false"};
  return args;
}

std::vector<std::string> DiffArgs(std::vector<std::string> rest) {
  std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv"};
  args.insert(args.end(), std::make_move_iterator(rest.begin()),
              std::make_move_iterator(rest.end()));
  return args;
}

base::Result<std::string> runGit(const base::Context& ctx, std::string_view folder,
                                 const std::vector<std::string>& args, const Options& opts) {
  const std::string what = args.empty() ? std::string("git") : "git " + args.front();
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  auto cmd = std::make_shared<proc::Command>(run_ctx, "git");
  cmd->Args = {"git"};
  cmd->Args.insert(cmd->Args.end(), SafetyArgs().begin(), SafetyArgs().end());
  cmd->Args.insert(cmd->Args.end(), args.begin(), args.end());
  cmd->Dir = std::string(folder);
  cmd->Env = gitEnv();
  cmd->Stdin = proc::Stdio::Null();
  // Shared with the command: a run whose wait outlives this call still writes into valid memory.
  auto out = std::make_shared<limitedOutput>(opts.OutputLimit, cancel);
  cmd->Stdout = proc::Stdio::Writer([out](std::string_view data) { out->write(data); });
  auto errout = proc::Capture::New(opts.ErrorLimit);
  cmd->Stderr = errout->AsStdio();
  // No controlling terminal: nothing git starts (a pager, an askpass helper) reaches ours.
  cmd->NewSession = true;
  // The untracked run's cancel action kills the command's whole tree.
  base::Error err = proc::RunCommand(run_ctx, cmd, proc::RunOptions{}).err;
  cancel();
  {
    std::lock_guard lock(out->mu);
    if (out->over) return base::Fail(base::Errorf("{}: {}", what, ErrOutputLimit));
  }
  // A run killed at the caller's end reports that end, not the signal that ended it.
  if (err && ctx.Err()) return base::Fail(base::Errorf("{}: {}", what, ctx.Cause()));
  if (err) {
    std::string detail = base::Trimmed(errout->String());
    if (detail.empty()) return base::Fail(base::Errorf("{}: {}", what, err));
    return base::Fail(base::Errorf("{}: {}: {}", what, err, detail));
  }
  std::lock_guard lock(out->mu);
  return std::move(out->kept);
}

}  // namespace kestovan::gitrun
