#include "gitrun/gitrun.h"

#include <algorithm>
#include <iterator>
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

bool ExitedWithStatus(const base::Error& err) {
  const auto* exit = base::As<proc::ExitError>(err);
  return exit != nullptr && exit->Signal == 0;
}

const base::Error ErrFilterLookup =
    base::NewError("the repository's filter drivers could not be listed");

namespace {

constexpr std::string_view kOptionalLocksOff = "GIT_OPTIONAL_LOCKS=0";
constexpr std::string_view kHooksOff = "core.hooksPath=/dev/null";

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
  // No file monitor, no hook and no index refresh (a diff that refreshes the index writes it and
  // starts "post-index-change"), no transport: a missing object of a clone without its blobs
  // would be fetched from the promisor remote through a command the repository's configuration
  // names; the specific protocol keys too, since a repository's own "protocol.<name>.allow"
  // outranks "protocol.allow".
  static const std::vector<std::string> args{
      "-c", "core.fsmonitor=false",        "-c", "core.hooksPath=/dev/null",
      "-c", "diff.autoRefreshIndex=false", "-c", "protocol.allow=never",
      "-c", "protocol.file.allow=never",   "-c", "protocol.git.allow=never",
      "-c", "protocol.ssh.allow=never",    "-c", "protocol.http.allow=never",
      "-c", "protocol.https.allow=never",  "-c", "protocol.ext.allow=never"};
  return args;
}

std::vector<std::string> PatchArgs(std::string command, std::vector<std::string> rest) {
  std::vector<std::string> args{std::move(command), "--no-ext-diff", "--no-textconv"};
  args.insert(args.end(), std::make_move_iterator(rest.begin()),
              std::make_move_iterator(rest.end()));
  return args;
}

std::vector<std::string> DiffArgs(std::vector<std::string> rest) {
  return PatchArgs("diff", std::move(rest));
}

namespace {

// A run as it ended, before either caller's form of the result is made.
struct rawRun {
  std::string out;
  std::string err_text;  // trimmed
  base::Error err;       // the process's own failure (start, exit status, killed)
  bool over = false;     // past the output limit
};

rawRun runGitWith(const base::Context& ctx, std::string_view folder,
                  const std::vector<std::string>& safety, const std::vector<std::string>& args,
                  const Options& opts);

std::string describe(const std::vector<std::string>& args) {
  return args.empty() ? std::string("git") : "git " + args.front();
}

// runGit's form: the output, or an error that names the command and carries git's error output.
base::Result<std::string> asResult(const base::Context& ctx, const std::vector<std::string>& args,
                                   rawRun run) {
  const std::string what = describe(args);
  if (run.over) return base::Fail(base::Errorf("{}: {}", what, ErrOutputLimit));
  // A run killed at the caller's end reports that end, not the signal that ended it.
  if (run.err && ctx.Err()) return base::Fail(base::Errorf("{}: {}", what, ctx.Cause()));
  if (run.err) {
    if (run.err_text.empty()) return base::Fail(base::Errorf("{}: {}", what, run.err));
    return base::Fail(base::Errorf("{}: {}: {}", what, run.err, run.err_text));
  }
  return std::move(run.out);
}

Output asOutput(const base::Context& ctx, rawRun run) {
  Output out{.Stdout = std::move(run.out), .Stderr = std::move(run.err_text)};
  if (run.over) {
    out.Err = ErrOutputLimit;
  } else if (run.err && ctx.Err()) {
    out.Err = ctx.Err();
  } else {
    out.Err = run.err;
  }
  return out;
}

// The filter drivers the repository's own configuration (its local and worktree scopes) defines
// or changes: their clean, smudge and process commands would run during a status or diff of a
// file whose attributes name them. Drivers only the user's own configuration defines (such as a
// large-file extension) stay. The query only reads configuration.
//
// Only a clean answer counts: the list, or git's exit status 1 with nothing printed (no such key,
// in a repository or outside one). Any other end (a configuration git cannot read, output past
// the limit, a killed run) fails, and the caller's run is refused: a driver left unlisted would
// run. The lookup's own exit status and output limit go into the message only, so that the
// refused run reads neither as its own exit status nor as past its own limit; a start that
// failed (no git, no folder) and the context's end stay causes, as they would stop the run too.
base::Result<std::vector<std::string>> repositoryFilterDrivers(const base::Context& ctx,
                                                               std::string_view folder) {
  Options opts;
  // About 25 bytes a key: a configuration needs tens of thousands of filter keys to reach it.
  opts.OutputLimit = size_t{1} << 20;
  const std::vector<std::string> query{"config", "--show-scope", "--name-only", "--get-regexp",
                                       "^filter\\."};
  rawRun run = runGitWith(ctx, folder, SafetyArgs(), query, opts);
  std::vector<std::string> drivers;
  if (!run.over && run.err) {
    if (ctx.Err()) return base::Fail(ctx.Cause());
    if (proc::ExitCode(run.err) == 1 && run.out.empty()) return drivers;
  }
  if (run.over || run.err) {
    std::string cause = "git config: " + (run.over ? ErrOutputLimit.Message() : run.err.Message());
    if (!run.over && !run.err_text.empty()) cause += ": " + run.err_text;
    if (!run.over && !base::As<proc::ExitError>(run.err)) {
      return base::Fail(base::WrapError(ErrFilterLookup.Message() + ": " + cause,
                                        {ErrFilterLookup, run.err}));
    }
    return base::Fail(base::Errorf("{}: {}", ErrFilterLookup, cause));
  }
  std::string_view rest = run.out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view scope = line.substr(0, tab);
    if (scope != "local" && scope != "worktree") continue;
    std::string_view key = line.substr(tab + 1);  // filter.<driver>.<name>
    key.remove_prefix(std::string_view("filter.").size());
    const size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string driver(key.substr(0, dot));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) {
      drivers.push_back(std::move(driver));
    }
  }
  return drivers;
}

}  // namespace

base::Result<std::string> runGit(const base::Context& ctx, std::string_view folder,
                                 const std::vector<std::string>& args, const Options& opts) {
  return Runner(std::string(folder)).Run(ctx, args, opts);
}

Output runGitOutput(const base::Context& ctx, std::string_view folder,
                    const std::vector<std::string>& args, const Options& opts) {
  return Runner(std::string(folder)).RunOutput(ctx, args, opts);
}

base::Result<std::string> Runner::Run(const base::Context& ctx,
                                      const std::vector<std::string>& args, const Options& opts) {
  auto safety = this->safety(ctx);
  if (!safety) return base::Fail(base::Errorf("{}: {}", describe(args), safety.error()));
  return asResult(ctx, args, runGitWith(ctx, folder_, **safety, args, opts));
}

Output Runner::RunOutput(const base::Context& ctx, const std::vector<std::string>& args,
                         const Options& opts) {
  auto safety = this->safety(ctx);
  if (!safety) return Output{.Err = ctx.Err() ? ctx.Err() : safety.error()};
  return asOutput(ctx, runGitWith(ctx, folder_, **safety, args, opts));
}

base::Result<const std::vector<std::string>*> Runner::safety(const base::Context& ctx) {
  if (!safety_) {
    // A failed lookup is not kept: a later run (under a context still alive) asks again.
    auto drivers = repositoryFilterDrivers(ctx, folder_);
    if (!drivers) return base::Fail(drivers.error());
    std::vector<std::string> safety = SafetyArgs();
    for (const std::string& d : *drivers) {
      for (std::string_view key : {"clean", "smudge", "process"}) {
        safety.push_back("-c");
        safety.push_back("filter." + d + "." + std::string(key) + "=");
      }
      safety.push_back("-c");
      safety.push_back("filter." + d + ".required=false");
    }
    safety_ = std::move(safety);
  }
  return &*safety_;
}

namespace {

rawRun runGitWith(const base::Context& ctx, std::string_view folder,
                  const std::vector<std::string>& safety, const std::vector<std::string>& args,
                  const Options& opts) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  auto cmd = std::make_shared<proc::Command>(run_ctx, "git");
  cmd->Args = {"git"};
  for (size_t i = 0; i < safety.size(); ++i) {
    if (opts.KeepHooks && i + 1 < safety.size() && safety[i] == "-c" &&
        safety[i + 1] == kHooksOff) {
      ++i;
      continue;
    }
    cmd->Args.push_back(safety[i]);
  }
  cmd->Args.insert(cmd->Args.end(), args.begin(), args.end());
  cmd->Dir = std::string(folder);
  cmd->Env = gitEnv();
  cmd->Stdin = proc::Stdio::Null();
  // Shared with the command: a run whose wait outlives this call still writes into valid memory.
  // In drain mode a capture keeps the first bytes and lets the rest go by to git's end.
  std::shared_ptr<limitedOutput> out;
  std::shared_ptr<proc::Capture> drained;
  if (opts.DrainPastLimit) {
    drained = proc::Capture::New(opts.OutputLimit);
    cmd->Stdout = drained->AsStdio();
  } else {
    out = std::make_shared<limitedOutput>(opts.OutputLimit, cancel);
    cmd->Stdout = proc::Stdio::Writer([out](std::string_view data) { out->write(data); });
  }
  auto errout = proc::Capture::New(opts.ErrorLimit);
  cmd->Stderr = errout->AsStdio();
  // No controlling terminal: nothing git starts (a pager, an askpass helper) reaches ours.
  cmd->NewSession = true;
  // The untracked run's cancel action kills the command's whole tree.
  rawRun run;
  run.err = proc::RunCommand(run_ctx, cmd, proc::RunOptions{}).err;
  cancel();
  run.err_text = base::Trimmed(errout->String());
  if (drained) {
    run.out = drained->String();
  } else {
    std::lock_guard lock(out->mu);
    run.over = out->over;
    run.out = std::move(out->kept);
  }
  return run;
}

}  // namespace

}  // namespace kestovan::gitrun
