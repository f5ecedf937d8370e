// Running the system `git` program to ask about a working tree, for the parts of the program
// that show repository state (the chat footer's tag, reviews, summaries).
//
// A run must never start a program that the repository's own configuration names: a working tree
// is outside text, and its .git/config may point core.fsmonitor, diff.external or a textconv
// driver at anything. So every run gets "-c core.fsmonitor=false" ahead of the caller's
// arguments, every filter driver the repository's own configuration defines is emptied for the
// run ("-c filter.<name>.clean=" and its smudge and process, not required; when that list cannot
// be had, the run is refused with ErrFilterLookup and nothing else starts), and callers of
// "diff" pass "--no-ext-diff --no-textconv" (DiffArgs does). The child
// also gets GIT_OPTIONAL_LOCKS=0, so that a status query never takes the index lock from under the
// user's own git, and a session of its own without a controlling terminal, so nothing it starts
// can read from or write to ours.
//
// The run is bounded by the caller's context: when it ends, the command's process group (and
// anything that left it) is killed, and a run started after that fails at once without starting
// a process. Output past the limit also ends the run, unless the caller asks for it to be drained.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::gitrun {

// The output went past the run's limit; the command was ended.
extern const base::Error ErrOutputLimit;
// The repository's filter drivers could not be listed (its configuration is unreadable, or the
// list passed its limit); the run was refused before it started.
extern const base::Error ErrFilterLookup;

// Whether err says git ran and ended with a non-zero status of its own: not killed by a signal (a
// time-out or an output limit), not refused before it started, not a context's end. Such an exit
// is the answer "no" of a query like "rev-parse --verify HEAD"; any other failure tells nothing.
bool ExitedWithStatus(const base::Error& err);

struct Options {
  // Bytes of standard output kept; more ends the run with ErrOutputLimit, unless DrainPastLimit.
  size_t OutputLimit = size_t{4} << 20;
  // Past OutputLimit the output is read to its end and dropped instead, and the run ends as git
  // does, with the first OutputLimit bytes. For callers that need only the start of a long answer
  // but its exit status too: a git whose pipe is closed early fails.
  bool DrainPastLimit = false;
  // Bytes of the error output attached to a failure.
  size_t ErrorLimit = 4096;
  // The repository's hooks run ("core.hooksPath=/dev/null" left out of the safety arguments).
  // Only for a command the user asked for whose hooks belong to it, such as "worktree add"
  // with its post-checkout hook; every other safety argument stays.
  bool KeepHooks = false;
};

// A run's parts kept apart, for callers that build their own messages from git's error output.
struct Output {
  // What git printed (kept on a failure too), bounded as Options say.
  std::string Stdout;
  // The error output, trimmed, at most ErrorLimit bytes.
  std::string Stderr;
  // The context's error (its Err()) once it ended, ErrOutputLimit, ErrFilterLookup (wrapped), the
  // start's failure or the exit status (proc::ExitError); without the error output and without
  // a "git ..." prefix.
  base::Error Err;
};

// The arguments git gets before the caller's, so that nothing a repository's files name runs:
// no file monitor ("core.fsmonitor=false"), no hooks, no index refresh, no transport.
const std::vector<std::string>& SafetyArgs();

// A command that prints patches ("diff", "show", ...) with "--no-ext-diff" and "--no-textconv"
// in front of the rest, so that neither an external diff program nor a textconv filter of the
// repository's configuration runs.
std::vector<std::string> PatchArgs(std::string command, std::vector<std::string> rest);
// PatchArgs of "diff".
std::vector<std::string> DiffArgs(std::vector<std::string> rest);

// Runs git with args in folder (empty: this process's folder). Returns the standard output on
// success. A failure to start, a non-zero exit (with the trimmed error output in the message; the
// process error stays a wrapped cause, so proc::ExitCode sees it), the context's end and
// ErrOutputLimit are errors; no output is returned with them. Messages read
// "git <first argument>: <cause>".
base::Result<std::string> runGit(const base::Context& ctx, std::string_view folder,
                                 const std::vector<std::string>& args, const Options& opts = {});

// runGit with the parts apart.
Output runGitOutput(const base::Context& ctx, std::string_view folder,
                    const std::vector<std::string>& args, const Options& opts = {});

// Several runs in one folder: the repository's filter drivers are looked up once, at the first
// run, and emptied for every run (runGit looks them up for each). One thread at a time.
class Runner {
 public:
  explicit Runner(std::string folder) : folder_(std::move(folder)) {}
  // As runGit.
  base::Result<std::string> Run(const base::Context& ctx, const std::vector<std::string>& args,
                                const Options& opts = {});
  // As runGitOutput.
  Output RunOutput(const base::Context& ctx, const std::vector<std::string>& args,
                   const Options& opts = {});

 private:
  // The safety arguments with the repository's filter drivers emptied, looked up at first use;
  // the lookup's failure, which refuses the run.
  base::Result<const std::vector<std::string>*> safety(const base::Context& ctx);

  std::string folder_;
  std::optional<std::vector<std::string>> safety_;
};

}  // namespace kestovan::gitrun
