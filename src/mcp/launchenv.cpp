/*
 * Prepares the environment of a stdio server launch and finds the program to run. The environment
 * list is passed by value from step to step, and resolveStdioExecutable returns it beside the
 * path, because the search itself may change PATH.
 */
#include "mcp/launchenv.h"

#include "base/format.h"
#include "mcp/lookup.h"
#include "paths/paths.h"

namespace kestovan::mcp {

EnvList mergeEnv(const EnvList& base, const std::map<std::string, std::string>& overrides) {
  EnvList out = base;
  for (const auto& [key, value] : overrides) out = setEnvValue(std::move(out), key, value);
  return out;
}

std::string stdioWorkingDir(const Spec& spec) {
  if (!spec.Dir.empty()) return spec.Dir;
  if (spec.RequireLaunchApproval) return spec.WorkspaceRoot;
  return "";
}

base::Result<StdioExecutable> resolveStdioExecutable(const base::Context& ctx, EnvList env,
                                                     const Spec& spec) {
  // Comes before the lookup, which searches the PATH of this list.
  env = enrichStdioShellPATH(ctx, std::move(env));
  const std::string& command = spec.Command;

  if (!hasPathSeparator(command)) {
    if (auto found = lookPathInEnv(command, env)) return StdioExecutable{*found, std::move(env)};
    // A program started from a desktop entry often lacks the folders the user's shell adds.
    std::string searched = envValue(env, "PATH").value_or("");
    std::string widened = mergePathLists(stdioFallbackPATH(env), searched);
    // When the fallback folders add nothing, a second search would give the same answer, so it is
    // skipped.
    if (widened != searched) {
      // Stored in env and not just searched, so the returned environment carries the PATH that
      // found the program.
      env = setEnvValue(std::move(env), "PATH", widened);
      searched = widened;
      if (auto found = lookPathInEnv(command, env)) {
        return StdioExecutable{*found, std::move(env)};
      }
    }
    return tl::unexpected(base::Errorf(
        "stdio plugin {}: command {} not found on PATH; GUI launches and non-interactive "
        "sessions may not inherit your shell PATH. Use an absolute command path or set PATH in "
        "the MCP server env. PATH={}",
        base::Quote(spec.Name), base::Quote(command), base::Quote(searched)));
  }

  // An absolute command is returned as written, with no check here that it exists.
  if (paths::IsAbs(command)) return StdioExecutable{command, std::move(env)};
  std::string path = command;
  // With Dir "/ws", "bin/srv" becomes "/ws/bin/srv"; with no working folder the relative path goes
  // to paths::Abs as it is.
  if (std::string dir = stdioWorkingDir(spec); !dir.empty()) path = paths::Join({dir, command});
  auto abs = paths::Abs(path);
  if (!abs) {
    return tl::unexpected(base::Errorf("stdio plugin {}: resolve command {}: {}",
                                       base::Quote(spec.Name), base::Quote(command), abs.error()));
  }
  return StdioExecutable{std::move(*abs), std::move(env)};
}

base::Result<EnvList> prepareMCPPrivateState(EnvList env, const Spec& spec) {
  return prepareMCPPrivateStateForOS(std::move(env), "linux", spec);
}

}  // namespace kestovan::mcp
