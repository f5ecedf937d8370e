// Removing, reconnecting, clearing the authentication of, switching and tiering MCP servers.
//
// All of them run under the runtime-mutation lock. The three that change every controller of a
// shared MCP host (remove, reconnect, clear authentication) take that host's turn gates; the
// switch and the tier touch the active controller alone, so only it must be idle: a sharing tab
// may run a turn while the active one suspends or registers the server's tools for itself. The
// gates go before the runtime-mutation lock on every way out (declared after it).
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/release.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/mcp/activation.h"
#include "config/mcpedit/edit.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/mcp_manage.h"
#include "desktop/mcp_view.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab.h"
#include "mcp/host.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kMCPServerSetting = "MCP server";

}  // namespace

base::Error App::RemoveMCPServer(std::string_view name) {
  auto change = beginMCPHostChange("mcp-remove", kMCPServerSetting);
  if (!change) return change.error();
  const mcpRuntime& rt = change->rt;
  const std::shared_ptr<mcp::Host>& host = change->host;

  const std::vector<mcpControllerTarget> targets = mcpControllersSharingHost(host, name, rt.ctrl);
  // A plugin package's server goes with its package, never on its own.
  if (base::Error err = ensureMCPServerDirectlyWritable(rt.workspaceRoot, name)) return err;

  // The identity of the activation override to drop is that of the declaration being removed,
  // not of one it may have hidden.
  std::optional<config::PluginEntry> removedEntry;
  if (auto found = desktopEffectiveMCPServer(rt.workspaceRoot, name); found && found->second) {
    removedEntry = std::move(found->first);
  }
  config::RemovedPlugin removed =
      config::RemovePluginFromEffectiveSourceForRoot(base::Background(), rt.workspaceRoot, name);
  if (removed.error) return removed.error;
  if (!removed.removed) {
    return base::Errorf("no removable MCP server named {}", base::Quote(name));
  }
  if (removedEntry) {
    if (auto store = config::DefaultMCPActivationStore()) {
      (void)store->ClearServer(base::Background(), rt.workspaceRoot, *removedEntry);
    }
  }

  disconnectMCPServerControllers(name, rt.ctrl, targets);
  if (host) host->ClearFailure(name);
  restoreMCPServerFallbacks(name, targets);
  clearMCPServerTabState(name, targets);
  return {};
}

void App::restoreMCPServerFallbacks(std::string_view name,
                                    const std::vector<mcpControllerTarget>& targets) {
  for (const mcpControllerTarget& t : targets) {
    if (!t.ctrl) continue;
    const std::string root = t.ctrl->WorkspaceRoot();
    auto found = desktopEffectiveMCPServer(root, name);
    if (!found) {
      base::log::Warn("desktop: reload MCP fallback after remove",
                      {{"name", std::string(name)}, {"workspace", root}, {"err", found.error()}});
      continue;
    }
    if (!found->second || !mcpEntryEnabled(root, found->first)) continue;
    if (auto n = t.ctrl->RegisterMCPServerOnDemand(found->first); !n) {
      base::log::Warn("desktop: restore MCP fallback after remove",
                      {{"name", std::string(name)}, {"workspace", root}, {"err", n.error()}});
    }
  }
}

base::Error App::ReconnectMCPServer(std::string_view name) {
  return restartConfiguredMCPServer("mcp-reconnect", kMCPServerSetting, name, false);
}

base::Error App::ClearMCPServerAuthentication(std::string_view name) {
  auto change = beginMCPHostChange("mcp-clear-auth", kMCPServerSetting);
  if (!change) return change.error();
  const mcpRuntime& rt = change->rt;
  const std::shared_ptr<mcp::Host>& host = change->host;

  const std::vector<mcpControllerTarget> targets = mcpControllersSharingHost(host, name, rt.ctrl);
  if (base::Error err = ensureMCPServerDirectlyWritable(rt.workspaceRoot, name)) return err;
  config::ClearedPluginInSource cleared =
      config::ClearPluginAuthenticationInSourceForRoot(base::Background(), rt.workspaceRoot, name);
  if (cleared.error) return cleared.error;

  // Running sessions still hold the old credentials: the server stays down until the user
  // connects it again with new ones.
  disconnectMCPServerControllers(name, rt.ctrl, targets);
  if (host) host->ClearFailure(name);
  return {};
}

base::Error App::SetMCPServerEnabled(std::string_view name, bool enabled) {
  base::Releaser runtimeLocks(lockRuntimeMutation("mcp-enable"));
  const mcpRuntime rt = activeMCPRuntime();
  if (!rt.tab || !rt.ctrl) return noActiveSessionErr();
  bool sharedHost = false;
  {
    std::shared_lock lock(mu);
    sharedHost = !rt.tab->SharedHostKey.empty();
  }
  if (base::Error busy =
          rebuildControllerActiveWorkErrorFor(rt.ctrl.get(), std::string(kMCPServerSetting))) {
    return busy;
  }

  auto found = desktopEffectiveMCPServer(rt.workspaceRoot, name);
  if (!found) return found.error();
  if (!found->second) return noConfiguredServerErr(name);
  const config::PluginEntry& entry = found->first;

  auto store = config::DefaultMCPActivationStore();
  const config::MCPActivationIdentity id = config::activationIdentity(rt.workspaceRoot, entry);
  auto previous = store->Lookup(id.scope, id.workspace, id.source, id.owner, entry.name);
  if (!previous) return previous.error();
  if (base::Error err =
          store->SetServerEnabled(base::Background(), rt.workspaceRoot, entry, enabled)) {
    return err;
  }

  if (enabled) {
    if (auto n = registerConfiguredMCPServerForTab(rt.tab, name); !n) {
      // The override goes back to what it was, so the file does not claim a server the tab
      // could not take.
      base::Error restored =
          previous->has_value()
              ? store->SetServerEnabled(base::Background(), rt.workspaceRoot, entry, **previous)
              : store->ClearServer(base::Background(), rt.workspaceRoot, entry);
      return base::Join(n.error(), restored);
    }
    std::unique_lock lock(mu);
    rt.tab->disabledMCP.erase(std::string(name));
    return {};
  }

  // The panel keeps showing the server's last known tools while it is off in this tab.
  auto [view, live] = findMCPServerView(rt.ctrl.get(), name);
  if (live) {
    view.status = "disabled";
    view.enabled = false;
    view.error.clear();
  } else {
    ServerView fresh;
    fresh.name = std::string(name);
    fresh.status = "disabled";
    view = withPluginConfigInWorkspace(rt.workspaceRoot, std::move(fresh), entry);
  }
  view = finalizeServerView(std::move(view));
  {
    std::unique_lock lock(mu);
    const std::string key(name);
    rt.tab->disabledMCP[key] = std::move(view);
    if (std::find(rt.tab->mcpOrder.begin(), rt.tab->mcpOrder.end(), key) ==
        rt.tab->mcpOrder.end()) {
      rt.tab->mcpOrder.push_back(key);
    }
  }
  // On a shared host the server keeps running for the other tabs.
  if (sharedHost) {
    rt.ctrl->UnregisterMCPServerTools(name);
  } else {
    rt.ctrl->DisconnectMCPServer(name);
  }
  return {};
}

base::Result<int> App::registerConfiguredMCPServerForTab(const std::shared_ptr<WorkspaceTab>& tab,
                                                         std::string_view name) {
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string root;
  if (tab) {
    std::shared_lock lock(mu);
    ctrl = tab->Ctrl;
    root = tab->WorkspaceRoot;
  }
  if (!ctrl) return base::Fail(noActiveSessionErr());
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return base::Fail(cfg.error());
  auto entry = std::find_if(cfg->plugins.begin(), cfg->plugins.end(),
                            [&](const config::PluginEntry& e) { return e.name == name; });
  if (entry == cfg->plugins.end()) return base::Fail(noConfiguredServerErr(name));
  return ctrl->RegisterMCPServerOnDemand(*entry);
}

base::Error App::SetMCPServerTier(std::string_view name, std::string_view tier) {
  base::Releaser runtimeLocks(lockRuntimeMutation("mcp-tier"));
  const std::string normalized = normalizeMCPTier(tier);
  const mcpRuntime rt = activeMCPRuntime();
  // Without an active tab the declaration is still saved, for an empty workspace root.
  if (rt.tab) {
    if (base::Error busy =
            rebuildControllerActiveWorkErrorFor(rt.ctrl.get(), std::string(kMCPServerSetting))) {
      return busy;
    }
  }
  const std::string root = rt.tab ? rt.workspaceRoot : std::string();

  auto found = desktopEffectiveMCPServer(root, name);
  if (!found) return found.error();
  if (!found->second) return noConfiguredServerErr(name);
  config::PluginEntry entry = std::move(found->first);
  entry.tier = normalized;
  if (entry.auto_start.has_value() && !*entry.auto_start) entry.auto_start = true;
  if (base::Error err = saveDesktopMCPServer(root, entry)) return err;

  if (!rt.tab || !rt.ctrl || mcpConnected(rt.ctrl.get(), name)) return {};
  if (auto n = rt.ctrl->ConnectMCPServer(entry); !n) {
    // The panel shows the failure with its action; the tier itself was saved.
    recordMCPFailure(rt.ctrl.get(), n.error(), entry);
    return {};
  }
  std::unique_lock lock(mu);
  rt.tab->disabledMCP.erase(std::string(name));
  return {};
}

void App::bindMCPSwitchOperations(Bridge& bridge) {
  bridge.Bind("RemoveMCPServer", [this](const std::string& name) { return RemoveMCPServer(name); });
  bridge.Bind("ReconnectMCPServer",
              [this](const std::string& name) { return ReconnectMCPServer(name); });
  bridge.Bind("ClearMCPServerAuthentication",
              [this](const std::string& name) { return ClearMCPServerAuthentication(name); });
  bridge.Bind("SetMCPServerEnabled", [this](const std::string& name, bool enabled) {
    return SetMCPServerEnabled(name, enabled);
  });
  bridge.Bind("SetMCPServerTier", [this](const std::string& name, const std::string& tier) {
    return SetMCPServerTier(name, tier);
  });
}

}  // namespace kestovan::desktop
