// The common frame of the desktop's MCP server management (install, add, update, remove,
// reconnect, clear authentication, switches and tier): the refusals every operation shares and
// the saving of one server declaration into the file of its source.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::config {
struct PluginEntry;
}

namespace kestovan::desktop {

// What the capability panel sends for a new or edited server. The optional members tell a value
// the panel left out (JSON null or no key: keep or leave unset) from one it gave, empty maps
// included.
struct MCPServerInput {
  std::string name;               // "name"
  std::string transport;          // "transport": "stdio", "http", "sse" or "streamable-http"
  std::string command;            // "command"
  std::vector<std::string> args;  // "args"
  std::string url;                // "url"
  std::optional<std::map<std::string, std::string>> env;             // "env"
  std::optional<std::map<std::string, std::string>> headers;         // "headers"
  std::optional<bool> autoStart;                                     // "autoStart"
  std::optional<int64_t> callTimeoutSeconds;                         // "callTimeoutSeconds"
  std::optional<std::map<std::string, int64_t>> toolTimeoutSeconds;  // "toolTimeoutSeconds"

  bool operator==(const MCPServerInput&) const = default;
};

// Every key written, null for an optional member without a value.
base::Json ToJson(const MCPServerInput& in);
// Unknown keys are ignored; a missing key or null leaves a member at its default; a value of the
// wrong type is refused ("MCP server input: \"<key>\" must be ...").
base::Result<MCPServerInput> MCPServerInputFromJson(const base::Json& j);

// The user-level declaration made from an input: trimmed name, command and URL, the normalised
// transport, the optional values as given (no tier), then the command line normalised.
config::PluginEntry mcpServerInputEntry(const MCPServerInput& in);

// Switches a just-installed server on in the activation store, or, when its auto_start is false,
// clears any override so that its own flag applies.
base::Error persistMCPInstallActivation(std::string_view workspaceRoot,
                                        const config::PluginEntry& entry);

// Refuses an entry bound for a project file (".mcp.json" or "kestovan.toml" of the root) that
// carries a literal credential where a "${NAME}" reference belongs.
base::Error mcpProjectCredentialRefusal(std::string_view workspaceRoot,
                                        const config::PluginEntry& entry);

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
