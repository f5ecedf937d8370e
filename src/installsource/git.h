// The git runner of plugin package sources. git is an outside program: it runs through the
// process layer as "git -c core.autocrlf=false <arguments>", with the child environment of
// childenv::ProcessEnv plus GIT_TERMINAL_PROMPT=0 and standard input from the null device, so it
// never asks for credentials on the chat's terminal. It runs in a session and process group of its
// own without a controlling terminal, bound to the caller's context: cancellation ends git
// together with the transport helpers it started.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proc/command.h"

namespace kestovan::installsource {

// A git child, prepared and not started: the program "git" with "-c", "core.autocrlf=false" and
// then args; the environment and standard input as above; output streams to the null device.
std::shared_ptr<proc::Command> pluginGitCommand(const base::Context& ctx,
                                                const std::vector<std::string>& args);

// What one git run gave.
struct gitRun {
  std::string output;  // standard output, or standard output and error in order (combined)
  base::Error err;     // the process error: exit status, start failure, cancellation
};

// Runs git with args to its end (killing its tree when ctx ends). With combined, standard error
// joins standard output; otherwise it goes to the null device. Output beyond 1 MiB is dropped.
gitRun runPluginGit(const base::Context& ctx, const std::vector<std::string>& args, bool combined);

// "rev-parse HEAD" in folder: the trimmed standard output; empty when the run fails.
std::string pluginGitHead(const base::Context& ctx, std::string_view folder);

}  // namespace kestovan::installsource
