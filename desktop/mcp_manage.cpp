// Creating and editing MCP servers from the capability panel, and the frame every MCP management
// operation shares.
#include "desktop/mcp_manage.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/mcp/plugins.h"
#include "config/mcpedit/edit.h"
#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

base::Error noActiveSessionErr() { return base::NewError("no active session"); }

base::Error noConfiguredServerErr(std::string_view name) {
  return base::Errorf("no configured MCP server named {}", base::Quote(name));
}

base::Error ensureMCPServerDirectlyWritable(std::string_view workspaceRoot, std::string_view name) {
  auto cfg = config::LoadForRoot(workspaceRoot);
  if (!cfg) return cfg.error();
  if (std::optional<std::string> owner = config::PluginPackageOwner(*cfg, name)) {
    return base::Errorf("MCP server {} is managed by plugin {}; disable or remove the plugin instead",
                        base::Quote(base::TrimSpace(name)), base::Quote(*owner));
  }
  return {};
}

base::Error saveDesktopMCPServer(std::string_view workspaceRoot, const config::PluginEntry& entry) {
  if (base::Error err = ensureMCPServerDirectlyWritable(workspaceRoot, entry.name)) return err;
  return config::UpsertPluginInSourceForRoot(base::Background(), workspaceRoot, entry).error;
}

void App::bindMCPManageOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
