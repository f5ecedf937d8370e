// The capability panel's list of MCP servers for one tab: what the tab's MCP host runs, has
// failed to start or is still starting, merged with the effective configuration of the tab's
// workspace, the activation overrides and the tab's own MCP state (servers switched off in this
// tab, display order). Environment and header values never enter a view, only their names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::config {
struct PluginEntry;
}
namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

// One tool of a connected server.
struct ToolView {
  std::string name;         // "name"
  std::string description;  // "description"
  bool readOnlyHint = false;     // "readOnlyHint", omitted when false
  bool destructiveHint = false;  // "destructiveHint", omitted when false
  std::string schemaError;       // "schemaError", omitted when empty

  bool operator==(const ToolView&) const = default;
};

// One server row; ToJson writes the keys in this order (see the comments for what is omitted).
struct ServerView {
  std::string name;                           // "name"
  std::string transport;                      // "transport"
  std::string status;                         // "status": connected|failed|initializing|deferred|disabled
  std::string startIntent;                    // "startIntent", omitted when empty
  std::string runtimeState;                   // "runtimeState", omitted when empty
  std::string availability;                   // "availability", omitted when empty
  bool enabled = false;                       // "enabled"
  bool installed = false;                     // "installed"
  std::string action;                         // "action", omitted when empty
  std::string source;                         // "source", omitted when empty
  std::string configSource;                   // "configSource", omitted when empty
  bool builtIn = false;                       // "builtIn", omitted when false
  bool configured = false;                    // "configured", omitted when false
  bool autoStart = false;                     // "autoStart"
  std::string tier;                           // "tier", omitted when empty
  std::string command;                        // "command", omitted when empty
  std::optional<std::vector<std::string>> args;        // "args", omitted when empty
  std::string url;                                     // "url", omitted when empty
  std::optional<std::vector<std::string>> envKeys;     // "envKeys", omitted when empty
  std::optional<std::vector<std::string>> headerKeys;  // "headerKeys", omitted when empty
  int64_t tools = 0;                                   // "tools"
  int64_t toolCount = 0;                               // "toolCount"
  int64_t prompts = 0;                                 // "prompts"
  int64_t resources = 0;                               // "resources"
  bool hasTools = false;                               // "hasTools", omitted when false
  std::string error;                                   // "error", omitted when empty
  std::optional<std::vector<ToolView>> toolList;       // "toolList", always written ([] for none)
  int64_t callTimeoutSeconds = 0;                      // "callTimeoutSeconds", omitted when 0
  std::map<std::string, int64_t> toolTimeoutSeconds;   // "toolTimeoutSeconds", omitted when empty
  bool requiresLaunchApproval = false;                 // omitted when false
  std::string authStatus;                              // "authStatus", omitted when empty
  std::string authUrl;                                 // "authUrl", omitted when empty
  bool authConfigured = false;                         // "authConfigured", omitted when false
  std::string managedByPlugin;                         // "managedByPlugin", omitted when empty

  bool operator==(const ServerView&) const = default;
};

base::Json ToJson(const ToolView& v);
base::Json ToJson(const ServerView& v);

// The view filled from the server's configuration entry in the workspace.
ServerView withPluginConfigInWorkspace(std::string_view workspaceRoot, ServerView view,
                                       const config::PluginEntry& entry);
// The derived fields completed (lists, counts, installed, source, runtime state, availability,
// action, autoStart).
ServerView finalizeServerView(ServerView view);
// Whether the entry is switched on in the workspace: the activation store's answer, else the
// entry's auto_start (true when unset).
bool mcpEntryEnabled(std::string_view workspaceRoot, const config::PluginEntry& entry);
// The first entry of the root's effective configuration named exactly name: (entry, found); a
// load failure is the error.
base::Result<std::pair<config::PluginEntry, bool>> desktopEffectiveMCPServer(
    std::string_view workspaceRoot, std::string_view name);
// The host's view of one server (connected, else failed): (view, found); neither filled nor
// finalised.
std::pair<ServerView, bool> findMCPServerView(control::SessionAPI* ctrl, std::string_view name);
// Records a connection failure of the entry (its references expanded) on the controller's host;
// nothing without a controller, host or error.
void recordMCPFailure(control::SessionAPI* ctrl, const base::Error& err,
                      const config::PluginEntry& entry);
// The controller's host reports a connected server with exactly that name.
bool mcpConnected(control::SessionAPI* ctrl, std::string_view name);
// "eager" for "eager" (trimmed, any case), else "background".
std::string normalizeMCPTier(std::string_view tier);
// "sse"; "http" for "http" and "streamable-http"; "stdio" for "stdio" and ""; else trimmed and
// lower-cased.
std::string normalizeMCPTransport(std::string_view transport);
// The views stably sorted by the order list; views not in it keep their order after the others.
std::vector<ServerView> orderServerViews(std::vector<ServerView> views,
                                         const std::vector<std::string>& order);

}  // namespace kestovan::desktop
