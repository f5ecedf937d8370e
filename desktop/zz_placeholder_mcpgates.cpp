// Temporary stand-ins for the MCP view's helpers until that branch is merged.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "config/expand.h"
#include "config/load/load.h"
#include "control/session_api.h"
#include "desktop/mcp_view.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"

namespace kestovan::desktop {

// Finds one configured MCP server by name and records a server's failure on the session's host.
// The lookup loads the configuration for the root on each call and hands back a copy of the first
// matching entry.
base::Result<std::pair<config::PluginEntry, bool>> desktopEffectiveMCPServer(
    std::string_view workspaceRoot, std::string_view name) {
  auto cfg = config::LoadForRoot(workspaceRoot);
  if (!cfg) return base::Fail(cfg.error());
  for (const auto& e : cfg->plugins) {
    if (e.name == name) return std::pair{e, true};
  }
  // An unknown name is not an error: the flag is false and the entry is blank, so check the flag
  // before using the entry.
  return std::pair{config::PluginEntry{}, false};
}

void recordMCPFailure(control::SessionAPI* ctrl, const base::Error& err,
                      const config::PluginEntry& entry) {
  if (ctrl == nullptr || !err) return;
  auto host = ctrl->Host();
  if (!host) return;
  // The spec is filled from the expanded copy; the caller's entry stays as configured.
  config::PluginEntry x = config::ExpandedPlugin(entry);
  mcp::Spec spec;
  spec.Name = x.name;
  spec.Type = x.type;
  spec.Command = x.command;
  spec.Args = x.args;
  spec.Env = x.env;
  spec.URL = x.url;
  spec.Headers = x.headers;
  host->RecordFailure(err, spec);
}

}  // namespace kestovan::desktop
