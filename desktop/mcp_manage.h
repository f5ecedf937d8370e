// The common frame of the desktop's MCP server management (install, add, update, remove,
// reconnect, clear authentication, switches and tier): the refusals every operation shares and
// the saving of one server declaration into the file of its source.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestovan::config {
struct PluginEntry;
}

namespace kestovan::desktop {

// "no active session": no active tab or no controller.
base::Error noActiveSessionErr();
// "no configured MCP server named \"<name>\"".
base::Error noConfiguredServerErr(std::string_view name);

// Refuses a server that a plugin package declares ("MCP server %q is managed by plugin %q;
// disable or remove the plugin instead"); a failed load of the root's configuration is returned.
base::Error ensureMCPServerDirectlyWritable(std::string_view workspaceRoot, std::string_view name);

// ensureMCPServerDirectlyWritable, then the entry into the file of its source: the project
// ".mcp.json" or "kestovan.toml", else the user "config.toml".
base::Error saveDesktopMCPServer(std::string_view workspaceRoot, const config::PluginEntry& entry);

}  // namespace kestovan::desktop
