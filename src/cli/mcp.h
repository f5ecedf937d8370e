// The "mcp" command: MCP server declarations managed from a shell (add, get, list, remove, enable,
// disable, retry, update, import, and the registry's browse and install). New servers are proven
// by a readiness probe before they are saved into the user configuration.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "mcp/install_result.h"

namespace kestovan::cli {

// The words after "mcp"; 0 success, 1 failure, 2 usage error.
int mcpCommand(const ArgList& args);
int mcpCommandWith(const ArgList& args, std::FILE* out, std::FILE* err);

// Starts or connects the server once (45 s for the whole attempt), completes the handshake and
// lists its tools; the host is closed before it returns. The result and the error unchanged.
std::pair<mcp::MCPInstallResult, base::Error> probeMCPReadiness(const config::PluginEntry& entry);
// The probe add, update and install call (replaceable; default probeMCPReadiness).
std::function<std::pair<mcp::MCPInstallResult, base::Error>(const config::PluginEntry&)>&
mcpReadinessProbe();

// Saves a new global server (source "user_config", auto_start true when unset).
base::Error persistCLIInstalledMCP(const std::string& root, config::PluginEntry entry);

// The working directory, "." when it cannot be read or is blank.
std::string mcpCLIWorkspaceRoot();

}  // namespace kestovan::cli
