// The locks of operations that change what runtimes can do, and MCP server changes that reach
// every controller sharing one MCP host.
//
// Two levels: lockRuntimeMutation (tab_close.cpp) stops rebuilds and turn admission everywhere;
// the turn gates hold the turnStartMu of the tabs concerned, always in ascending byte order of
// tab id so that two callers gating overlapping tabs cannot deadlock, and refuse while any of
// them still works. mu is only held to copy tabs and controllers: turn-start locks are taken, and
// controllers and hosts are called, without it.
//
// A server on a shared host runs once for all its tabs: a disconnect suspends the tools in every
// controller first (no turn sees a tool whose server is going), then stops the server through the
// active controller; a reconnect starts it through the first enabled controller that succeeds
// and lets the others take over its tools.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/release.h"
#include "boot/stage_mcp.h"
#include "boot/workspace.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/load/load.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/mcp_manage.h"
#include "desktop/mcp_view.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab.h"
#include "mcp/authorization.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "mcplaunch/mcplaunch.h"
#include "paths/locations.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kWorkspaceConfigSource = "workspace_config";
constexpr auto kAuthorizeLaunchLimit = std::chrono::seconds(30);

struct gatedTab {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
};

}  // namespace

// ---- turn gates -------------------------------------------------------------------------------

base::Result<std::function<void()>> App::lockRuntimeTurnGates(std::string_view what,
                                                              turnGateFilter filter) {
  std::vector<gatedTab> gated;
  {
    std::shared_lock lock(mu);
    for (const auto& tab : runtimeTabsLocked()) gated.push_back({tab, tab->Ctrl});
  }
  if (filter) {
    std::erase_if(gated, [&](const gatedTab& g) { return !filter(*g.tab, g.ctrl); });
  }
  // std::string compares as unsigned bytes: "t10" before "t2".
  std::sort(gated.begin(), gated.end(),
            [](const gatedTab& a, const gatedTab& b) { return a.tab->ID < b.tab->ID; });

  // Shared, so that a copy of the release function still unlocks only once.
  auto held = std::make_shared<std::vector<std::shared_ptr<WorkspaceTab>>>();
  held->reserve(gated.size());
  std::function<void()> release = [held] {
    for (auto it = held->rbegin(); it != held->rend(); ++it) (*it)->turnStartMu.unlock();
    held->clear();
  };
  for (const gatedTab& g : gated) {
    g.tab->turnStartMu.lock();
    held->push_back(g.tab);
    if (turnGateLockedHook) turnGateLockedHook(g.tab->ID);
  }

  // With the turn-start locks held no turn starts in these tabs; the controllers are read again,
  // since a rebuild may have swapped one before its tab's lock was taken.
  std::vector<std::shared_ptr<control::SessionAPI>> ctrls;
  {
    std::shared_lock lock(mu);
    for (const gatedTab& g : gated) ctrls.push_back(g.tab->Ctrl);
  }
  for (const auto& ctrl : ctrls) {
    if (base::Error busy = rebuildControllerActiveWorkErrorFor(ctrl.get(), std::string(what))) {
      release();
      return base::Fail(busy);
    }
  }
  return release;
}

base::Result<App::mcpHostGates> App::lockMCPHostTurnGates(
    std::string_view what, const std::shared_ptr<control::SessionAPI>& ctrl) {
  if (!ctrl) return base::Fail(noActiveSessionErr());
  std::shared_ptr<mcp::Host> host = ctrl->Host();
  turnGateFilter filter;
  if (host) {
    filter = [&host](const WorkspaceTab&, const std::shared_ptr<control::SessionAPI>& c) {
      return c && c->Host() == host;
    };
  } else {
    filter = [&ctrl](const WorkspaceTab&, const std::shared_ptr<control::SessionAPI>& c) {
      return c == ctrl;
    };
  }
  auto release = lockRuntimeTurnGates(what, std::move(filter));
  if (!release) return base::Fail(release.error());
  return mcpHostGates{std::move(host), std::move(*release)};
}

base::Result<App::mcpHostChange> App::beginMCPHostChange(std::string_view label,
                                                         std::string_view what) {
  mcpHostChange c;
  c.runtimeLocks = base::Releaser(lockRuntimeMutation(label));
  c.rt = activeMCPRuntime();
  if (!c.rt.tab || !c.rt.ctrl) return base::Fail(noActiveSessionErr());
  auto gates = lockMCPHostTurnGates(what, c.rt.ctrl);
  if (!gates) return base::Fail(gates.error());
  c.turnGates = base::Releaser(std::move(gates->release));
  c.host = std::move(gates->host);
  return c;
}

// ---- targets ----------------------------------------------------------------------------------

std::vector<App::mcpControllerTarget> App::mcpControllersSharingHost(
    const std::shared_ptr<mcp::Host>& host, std::string_view name,
    const std::shared_ptr<control::SessionAPI>& active) {
  const std::string key(name);
  if (!host) {
    mcpControllerTarget only{active, true};
    std::shared_lock lock(mu);
    for (const auto& tab : runtimeTabsLocked()) {
      if (active && tab->Ctrl == active) {
        only.enabled = !tab->disabledMCP.contains(key);
        break;
      }
    }
    if (!only.ctrl) return {};
    return {only};
  }

  std::vector<mcpControllerTarget> all;
  {
    std::shared_lock lock(mu);
    for (const auto& tab : runtimeTabsLocked()) {
      if (tab->Ctrl) all.push_back({tab->Ctrl, !tab->disabledMCP.contains(key)});
    }
  }
  // The hosts are asked without mu; a controller shown by two tabs is one target, enabled when
  // either tab has the server on.
  std::vector<mcpControllerTarget> out;
  for (const auto& t : all) {
    if (t.ctrl->Host() != host) continue;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const mcpControllerTarget& o) { return o.ctrl == t.ctrl; });
    if (same != out.end()) {
      same->enabled = same->enabled || t.enabled;
    } else {
      out.push_back(t);
    }
  }
  if (out.empty()) {
    if (!active) return {};
    return {{active, true}};
  }
  auto first = std::find_if(out.begin(), out.end(),
                            [&](const mcpControllerTarget& o) { return o.ctrl == active; });
  if (active && first != out.end()) std::iter_swap(out.begin(), first);
  return out;
}

// ---- fan-out ----------------------------------------------------------------------------------

bool App::disconnectMCPServerControllers(std::string_view name,
                                         const std::shared_ptr<control::SessionAPI>& active,
                                         const std::vector<mcpControllerTarget>& targets) {
  for (const auto& t : targets) {
    if (t.ctrl) t.ctrl->UnregisterMCPServerTools(name);
  }
  bool removed = false;
  if (active) removed = active->DisconnectMCPServer(name);
  for (const auto& t : targets) {
    if (!t.ctrl || t.ctrl == active) continue;
    if (t.ctrl->DisconnectMCPServer(name)) removed = true;
  }
  return removed;
}

base::Error App::reconnectMCPServerControllers(const std::vector<mcpControllerTarget>& targets,
                                               const config::PluginEntry& entry) {
  std::vector<base::Error> before;
  const mcpControllerTarget* started = nullptr;
  for (const auto& t : targets) {
    if (!t.enabled || !t.ctrl) continue;
    auto n = t.ctrl->ConnectMCPServer(entry);
    if (n) {
      started = &t;
      break;
    }
    before.push_back(n.error());
  }
  if (started == nullptr) return base::Join(std::move(before));

  // The server runs on the shared host now: the others only take over its tools, and those that
  // failed before get their second chance here.
  std::vector<base::Error> after;
  for (const auto& t : targets) {
    if (!t.enabled || !t.ctrl || &t == started) continue;
    if (auto n = t.ctrl->ConnectMCPServer(entry); !n) after.push_back(n.error());
  }
  return base::Join(std::move(after));
}

void App::clearMCPServerTabState(std::string_view name,
                                 const std::vector<mcpControllerTarget>& targets) {
  const std::string key(name);
  std::unique_lock lock(mu);
  for (const auto& tab : runtimeTabsLocked()) {
    if (!tab->Ctrl) continue;
    const bool targeted =
        std::any_of(targets.begin(), targets.end(),
                    [&](const mcpControllerTarget& t) { return t.ctrl == tab->Ctrl; });
    if (!targeted) continue;
    tab->disabledMCP.erase(key);
    if (!key.empty()) std::erase(tab->mcpOrder, key);
  }
}

bool App::disconnectMCPServerAllRuntimes(std::string_view name) {
  std::vector<std::shared_ptr<control::SessionAPI>> ctrls;
  {
    std::shared_lock lock(mu);
    for (const auto& tab : runtimeTabsLocked()) {
      if (tab->Ctrl && std::find(ctrls.begin(), ctrls.end(), tab->Ctrl) == ctrls.end()) {
        ctrls.push_back(tab->Ctrl);
      }
    }
  }
  bool removed = false;
  for (const auto& ctrl : ctrls) {
    if (ctrl->DisconnectMCPServer(name)) removed = true;
  }
  return removed;
}

// ---- authorise and connect --------------------------------------------------------------------

base::Error App::AuthorizeAndConnectMCPServer(std::string_view name) {
  return restartConfiguredMCPServer("mcp-authorize", "MCP authorization", name, true);
}

base::Error App::approveMCPLaunch(std::string_view workspaceRoot,
                                  const config::PluginEntry& entry) {
  auto spec = mcpLaunchSpecForEntry(workspaceRoot, entry);
  if (!spec) return spec.error();
  if (!spec->RequireLaunchApproval) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kAuthorizeLaunchLimit);
  base::Error err = mcp::AuthorizeProjectSpecLaunch(ctx, *spec);
  cancel();
  return err;
}

base::Error App::restartConfiguredMCPServer(std::string_view label, std::string_view what,
                                            std::string_view name, bool approveLaunch) {
  auto change = beginMCPHostChange(label, what);
  if (!change) return change.error();
  const mcpRuntime& rt = change->rt;
  const std::shared_ptr<mcp::Host>& host = change->host;

  auto found = desktopEffectiveMCPServer(rt.workspaceRoot, name);
  if (!found) return found.error();
  if (!found->second) return noConfiguredServerErr(name);
  const config::PluginEntry& entry = found->first;
  // The launch approved is built from the very entry that is connected below.
  if (approveLaunch) {
    if (base::Error err = approveMCPLaunch(rt.workspaceRoot, entry)) return err;
  }

  // The tab the user acted in is reached whatever its switch says (put first when the host did
  // not list it).
  std::vector<mcpControllerTarget> targets = mcpControllersSharingHost(host, name, rt.ctrl);
  auto own = std::find_if(targets.begin(), targets.end(),
                          [&](const mcpControllerTarget& t) { return t.ctrl == rt.ctrl; });
  if (own != targets.end()) {
    own->enabled = true;
  } else {
    targets.insert(targets.begin(), {rt.ctrl, true});
  }

  disconnectMCPServerControllers(name, rt.ctrl, targets);
  if (host) host->ClearFailure(name);
  if (base::Error err = reconnectMCPServerControllers(targets, entry)) {
    recordMCPFailure(rt.ctrl.get(), err, entry);
    return err;
  }
  std::unique_lock lock(mu);
  rt.tab->disabledMCP.erase(std::string(name));
  return {};
}

// ---- launch settings --------------------------------------------------------------------------

base::Result<mcp::Spec> App::mcpLaunchSpec(std::string_view workspaceRoot, std::string_view name) {
  auto cfg = config::LoadForRoot(workspaceRoot);
  if (!cfg) return base::Fail(cfg.error());
  auto entry = std::find_if(cfg->plugins.begin(), cfg->plugins.end(),
                            [&](const config::PluginEntry& e) { return e.name == name; });
  if (entry == cfg->plugins.end()) return base::Fail(noConfiguredServerErr(name));
  return mcpLaunchSpecForEntryWithConfig(workspaceRoot, *cfg, *entry);
}

base::Result<mcp::Spec> App::mcpLaunchSpecForEntry(std::string_view workspaceRoot,
                                                   const config::PluginEntry& entry) {
  auto cfg = config::LoadForRoot(workspaceRoot);
  if (!cfg) return base::Fail(cfg.error());
  return mcpLaunchSpecForEntryWithConfig(workspaceRoot, *cfg, entry);
}

base::Result<mcp::Spec> App::mcpLaunchSpecForEntryWithConfig(std::string_view workspaceRoot,
                                                             const config::Config& cfg,
                                                             const config::PluginEntry& entry) {
  const std::string home = paths::KestovanHomeDir();
  boot::PluginSpecOptions opts;
  // Unset or below one second: the runtime's 300.
  opts.DefaultCallTimeout = std::chrono::seconds(config::MCPCallTimeoutSeconds(&cfg));
  opts.LaunchManager = mcplaunch::ForWorkspace(home, workspaceRoot);
  opts.ConfigSource = std::string(kWorkspaceConfigSource);
  opts.StateHome = home;
  opts.WriterRoots = config::WriteRootsForRoot(&cfg, workspaceRoot);
  opts.ForbidReadRoots = boot::RuntimeForbidReadRoots(&cfg, workspaceRoot);
  opts.Network = cfg.sandbox.network;
  std::vector<mcp::Spec> specs = boot::PluginSpecsForRootWithOptions({entry}, workspaceRoot, opts);
  if (specs.empty()) {
    return base::Fail(
        base::Errorf("no launch settings for MCP server {}", base::Quote(entry.name)));
  }
  return std::move(specs.front());
}

void App::bindMCPRuntimeOperations(Bridge& bridge) {
  bridge.Bind("AuthorizeAndConnectMCPServer",
              [this](const std::string& name) { return AuthorizeAndConnectMCPServer(name); });
}

}  // namespace kestovan::desktop
