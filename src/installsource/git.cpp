// The git runner of plugin package sources.
#include "installsource/git.h"

#include <utility>

#include "base/format.h"
#include "childenv/childenv.h"
#include "proc/run.h"

namespace kestovan::installsource {

namespace {

// Enough for every answer read here (commits, branch names, error output).
constexpr size_t kGitOutputLimit = size_t{1} << 20;

// The child environment with GIT_TERMINAL_PROMPT=0 in place of any value it had.
std::vector<std::string> gitEnv() {
  std::vector<std::string> env = childenv::ProcessEnv();
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("GIT_TERMINAL_PROMPT="); });
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

}  // namespace

std::shared_ptr<proc::Command> pluginGitCommand(const base::Context& ctx,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-c", "core.autocrlf=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = std::make_shared<proc::Command>(ctx, "git", std::vector<std::string>());
  cmd->Args = std::move(argv);
  cmd->Env = gitEnv();
  cmd->Stdin = proc::Stdio::Null();
  cmd->Stdout = proc::Stdio::Null();
  cmd->Stderr = proc::Stdio::Null();
  // No controlling terminal either: nothing git starts (an askpass program, an ssh host-key
  // question) can reach the chat's terminal.
  cmd->NewSession = true;
  return cmd;
}

gitRun runPluginGit(const base::Context& ctx, const std::vector<std::string>& args, bool combined) {
  auto cmd = pluginGitCommand(ctx, args);
  auto out = proc::Capture::New(kGitOutputLimit);
  cmd->Stdout = out->AsStdio();
  if (combined) cmd->Stderr = proc::Stdio::SameAsStdout();
  // The default run kills the whole tree (its group and any descendant that left it) on
  // cancellation, so the https transport helpers of a clone end with it.
  proc::RunResult run = proc::RunCommand(ctx, cmd, proc::RunOptions{});
  return gitRun{out->String(), std::move(run.err)};
}

std::string pluginGitHead(const base::Context& ctx, std::string_view folder) {
  gitRun run = runPluginGit(ctx, {"-C", std::string(folder), "rev-parse", "HEAD"}, false);
  if (run.err) return "";
  return base::Trimmed(run.output);
}

}  // namespace kestovan::installsource
