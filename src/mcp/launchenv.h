// The environment and executable of a stdio MCP server child, and the process-wide limit on
// code-graph servers. The stdio transport calls these when it starts a server.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server_spec.h"

namespace kestovan::mcp {

// An environment list: "NAME=value" entries; names compare exactly (any case under Windows rules).
using EnvList = std::vector<std::string>;

// A copy of base with every entry of overrides set (setEnvValue).
EnvList mergeEnv(const EnvList& base, const std::map<std::string, std::string>& overrides);

// The executable a stdio server runs, and the environment as the lookup changed it.
struct StdioExecutable {
  std::string path;
  EnvList env;
};
// Finds the executable of spec.Command in env (shell PATH enrichment, PATH search, fallback
// folders; relative commands against stdioWorkingDir).
base::Result<StdioExecutable> resolveStdioExecutable(const base::Context& ctx, EnvList env,
                                                     const Spec& spec);

// Creates the server's private cache and state folders under spec.StateDir (when set) and points
// the environment at them.
base::Result<EnvList> prepareMCPPrivateState(EnvList env, const Spec& spec);

// The working folder of a stdio launch: Dir, else WorkspaceRoot when launch approval is required,
// else empty (ours).
std::string stdioWorkingDir(const Spec& spec);

// Whether the server is the code-graph server (name "codegraph", trimmed, any letter case).
bool isCodeGraphSpecName(std::string_view name);

// Takes one of the process-wide code-graph slots; the release operation may be called any number
// of times and gives the slot back once.
base::Result<std::function<void()>> acquireCodeGraphSlot();

}  // namespace kestovan::mcp
