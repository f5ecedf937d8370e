// The capability panel's MCP server list of the active tab, and the small helpers the server
// management operations share with it. The builder reads the tab under mu (shared), then loads
// the configuration, asks the activation store and reads the host with no desktop lock held, and
// writes the tab's disabled map and display order back under mu (exclusive).
//
// What a row shows is never a secret: environment and header values stay out (only their
// names), and the launch arguments, the endpoint and the authorisation address are masked where
// they carry credentials. The stored configuration is not touched.
#include "desktop/mcp_view.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "config/expand.h"
#include "config/load/load.h"
#include "config/mcp/activation.h"
#include "config/mcp/plugins.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab.h"
#include "mcp/client.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "mcpdiag/auth.h"

namespace kestovan::desktop {

// The hints and the schema error are written only when set, so a missing key means false or no
// error. The ServerView overload calls this for each element of toolList.
base::Json ToJson(const ToolView& v) {
  base::Json j = base::Json::object();
  j["name"] = v.name;
  j["description"] = v.description;
  if (v.readOnlyHint) j["readOnlyHint"] = true;
  if (v.destructiveHint) j["destructiveHint"] = true;
  if (!v.schemaError.empty()) j["schemaError"] = v.schemaError;
  return j;
}

base::Json ToJson(const ServerView& v) {
  // An unset list and an empty one are treated alike, so args, envKeys and headerKeys are left out
  // in both cases. The dereferences below rely on this check.
  auto nonEmptyList = [](const std::optional<std::vector<std::string>>& l) {
    return l && !l->empty();
  };
  base::Json j = base::Json::object();
  j["name"] = v.name;
  j["transport"] = v.transport;
  j["status"] = v.status;
  if (!v.startIntent.empty()) j["startIntent"] = v.startIntent;
  if (!v.runtimeState.empty()) j["runtimeState"] = v.runtimeState;
  if (!v.availability.empty()) j["availability"] = v.availability;
  j["enabled"] = v.enabled;
  j["installed"] = v.installed;
  if (!v.action.empty()) j["action"] = v.action;
  if (!v.source.empty()) j["source"] = v.source;
  if (!v.configSource.empty()) j["configSource"] = v.configSource;
  if (v.builtIn) j["builtIn"] = true;
  if (v.configured) j["configured"] = true;
  j["autoStart"] = v.autoStart;
  if (!v.tier.empty()) j["tier"] = v.tier;
  if (!v.command.empty()) j["command"] = v.command;
  if (nonEmptyList(v.args)) j["args"] = *v.args;
  if (!v.url.empty()) j["url"] = v.url;
  if (nonEmptyList(v.envKeys)) j["envKeys"] = *v.envKeys;
  if (nonEmptyList(v.headerKeys)) j["headerKeys"] = *v.headerKeys;
  j["tools"] = v.tools;
  j["toolCount"] = v.toolCount;
  j["prompts"] = v.prompts;
  j["resources"] = v.resources;
  if (v.hasTools) j["hasTools"] = true;
  if (!v.error.empty()) j["error"] = v.error;
  // Built outside the condition, so the key holds an array even for a view that was never
  // finalised and has no toolList.
  base::Json tools = base::Json::array();
  if (v.toolList) {
    for (const ToolView& t : *v.toolList) tools.push_back(ToJson(t));
  }
  j["toolList"] = std::move(tools);
  if (v.callTimeoutSeconds != 0) j["callTimeoutSeconds"] = v.callTimeoutSeconds;
  // The whole object is left out when no tool has its own limit; otherwise it maps tool name to
  // seconds, in the map's name order.
  if (!v.toolTimeoutSeconds.empty()) {
    base::Json t = base::Json::object();
    for (const auto& [name, secs] : v.toolTimeoutSeconds) t[name] = secs;
    j["toolTimeoutSeconds"] = std::move(t);
  }
  if (v.requiresLaunchApproval) j["requiresLaunchApproval"] = true;
  if (!v.authStatus.empty()) j["authStatus"] = v.authStatus;
  if (!v.authUrl.empty()) j["authUrl"] = v.authUrl;
  if (v.authConfigured) j["authConfigured"] = true;
  if (!v.managedByPlugin.empty()) j["managedByPlugin"] = v.managedByPlugin;
  return j;
}

namespace {

// Returns names only, which is how environment and header values stay out of a view. The order is
// stable between calls, so equal maps give equal lists.
std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);  // a std::map iterates in byte order
  return out;
}

// The runtime state a status implies.
std::string runtimeStateOf(std::string_view status) {
  if (status == "failed") return "issue";
  if (status == "connected") return "ready";
  if (status == "initializing") return "connecting";
  return "idle";
}

// A URL as the page may show it: credential parameters and a password masked.
std::string displayURL(std::string_view url) {
  if (url.empty()) return "";
  return mcpdiag::RedactAuthConfig({}, {}, url).url;
}

// The row of a server the host runs; runtime state left to the caller.
ServerView connectedView(const mcp::ServerStatus& s) {
  ServerView v;
  v.name = s.Name;
  v.transport = s.Transport;
  v.status = "connected";
  v.tools = s.Tools;
  v.prompts = s.Prompts;
  v.resources = s.Resources;
  v.hasTools = s.HasTools;
  std::vector<ToolView> tools;
  tools.reserve(s.ToolList.size());
  for (const mcp::ToolInfo& t : s.ToolList) {
    tools.push_back({.name = t.Name,
                     .description = t.Description,
                     .readOnlyHint = t.ReadOnlyHint,
                     .destructiveHint = t.DestructiveHint,
                     .schemaError = t.SchemaError});
  }
  v.toolList = std::move(tools);
  return v;
}

// The row of a failure record; runtime state left to the caller.
ServerView failedView(const mcp::Failure& f) {
  ServerView v;
  v.name = f.Name;
  v.transport = f.Transport;
  v.status = "failed";
  v.error = f.Error;
  v.requiresLaunchApproval = f.RequiresLaunchApproval;
  return v;
}

// The configured entries of one workspace, by name (the first declaration of a name wins, as in
// desktopEffectiveMCPServer), with the plugin package owning each.
struct configuredServers {
  std::vector<config::PluginEntry> entries;  // configuration order
  // Holds positions in entries rather than pointers, so the struct can be copied or moved without
  // the index going stale.
  std::map<std::string, size_t, std::less<>> byName;
  std::map<std::string, std::string, std::less<>> owners;

  // The pointer refers into entries, so it is valid only while this struct lives and its entries
  // are unchanged. A null result means the name is not configured.
  const config::PluginEntry* find(std::string_view name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &entries[it->second];
  }
};

configuredServers loadConfiguredServers(std::string_view root) {
  configuredServers out;
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return out;  // the list goes on without configuration details
  out.entries = std::move(cfg->plugins);
  for (size_t i = 0; i < out.entries.size(); ++i) {
    const std::string& name = out.entries[i].name;
    // try_emplace leaves an existing key alone, so with two entries of one name at positions 0 and
    // 3, the map keeps 0.
    out.byName.try_emplace(name, i);
    if (auto owner = config::PluginPackageOwner(*cfg, name); owner && !owner->empty()) {
      out.owners.try_emplace(name, *owner);
    }
  }
  return out;
}

}  // namespace

// An answer from the store wins in both directions: it can switch on an entry whose auto start is
// off, and switch off one that would start. The entry's own setting counts only when the store
// can't be opened or gives no answer.
bool mcpEntryEnabled(std::string_view workspaceRoot, const config::PluginEntry& entry) {
  if (auto store = config::DefaultMCPActivationStore()) {
    if (auto on = store->IsEnabled(workspaceRoot, entry)) return *on;
  }
  return entry.ShouldAutoStart();
}

// Overlays the entry on a view that already has its name, status and error. Configuration fields
// are overwritten, while the tool counts and the tool list stay as the caller set them. The status
// must be set before the call, because the switched-off handling and the authentication diagnosis
// both read it.
ServerView withPluginConfigInWorkspace(std::string_view workspaceRoot, ServerView view,
                                       const config::PluginEntry& entry) {
  const std::string_view type = base::TrimSpace(entry.type);
  // The trimmed form serves only to detect a blank type, which counts as "stdio". Any other type
  // is shown as it is spelled in the configuration.
  view.transport = type.empty() ? "stdio" : std::string(entry.type);
  view.configured = true;
  view.installed = true;

  const std::string_view source = entry.source;
  if (source == config::MCPSourceUserConfig) {
    view.source = "user";
    view.configSource = "config.toml";
  } else if (source == config::MCPSourcePluginPackage) {
    view.source = "plugin";
    view.configSource = "plugin";
  } else if (source == config::MCPSourceProjectConfig) {
    view.source = "project";
    view.configSource = "kestovan.toml";
  } else if (source == config::MCPSourceProjectMCPJSON) {
    view.source = "project";
    view.configSource = ".mcp.json";
  } else if (source == config::MCPSourceLegacyUserConfig) {
    view.source = "user";
    view.configSource = "legacy config";
  } else {
    // An unrecognised source clears both labels, so those of an earlier stored view can't linger.
    // finalizeServerView then fills in the source, but not the configSource.
    view.source.clear();
    view.configSource.clear();
  }

  const bool enabled = mcpEntryEnabled(workspaceRoot, entry);
  view.enabled = enabled;
  view.autoStart = enabled;
  view.tier = entry.ResolvedTier();
  // An intent chosen by the caller is kept here, though the block below replaces it when the row
  // is switched off.
  if (view.startIntent.empty()) view.startIntent = enabled ? "automatic" : "off";
  // Either the entry or the incoming status can switch the row off. A server that the host reports
  // as "connected" but whose entry is not enabled therefore becomes "disabled", "off" and "idle",
  // even though the caller had set "ready".
  if (!enabled || view.status == "disabled") {
    view.status = "disabled";
    view.startIntent = "off";
    view.runtimeState = "idle";
  }
  // Must follow the switched-off handling, since the state is derived from the final status.
  if (view.runtimeState.empty()) view.runtimeState = runtimeStateOf(view.status);

  view.command = entry.command;
  // The view gets a masked copy; the entry is const here and keeps its real arguments.
  view.args = mcpdiag::RedactArgs(entry.args);
  view.url = displayURL(entry.url);
  view.callTimeoutSeconds = entry.call_timeout_seconds;
  view.toolTimeoutSeconds = entry.tool_timeout_seconds;

  // Says whether credentials are configured without exposing them. It is computed from the real
  // headers, environment and address, and is then passed to the diagnosis.
  view.authConfigured = mcpdiag::HasAuthConfig(entry.headers, entry.env, entry.url);
  view.envKeys = entry.env.empty() ? std::nullopt : std::optional(sortedKeys(entry.env));
  view.headerKeys = entry.headers.empty() ? std::nullopt : std::optional(sortedKeys(entry.headers));

  // Diagnosed over the declared address; what the page gets is masked all the same.
  const mcpdiag::AuthDiagnosis auth = mcpdiag::DiagnoseAuth(view.transport, view.status, view.error,
                                                            entry.url, view.authConfigured);
  view.authStatus = auth.state;
  view.authUrl = displayURL(auth.url);
  return view;
}

// Last step for a row: it derives fields from what the earlier steps set, so it must run after
// withPluginConfigInWorkspace and after managedByPlugin is filled in. Changing the status, enabled
// or authentication fields afterwards would leave availability and action out of date.
ServerView finalizeServerView(ServerView view) {
  // From here on the four lists can be dereferenced without a check, as the tool count below does.
  if (!view.toolList) view.toolList.emplace();
  if (!view.args) view.args.emplace();
  if (!view.envKeys) view.envKeys.emplace();
  if (!view.headerKeys) view.headerKeys.emplace();

  view.toolCount = view.tools;
  // A reported count wins over the list. Only a count of zero beside a non-empty list is
  // corrected: with tools 0 and three listed tools, both counts become 3.
  if (view.tools == 0 && !view.toolList->empty()) {
    view.tools = static_cast<int64_t>(view.toolList->size());
    view.toolCount = view.tools;
  }
  view.installed = view.configured || view.builtIn || !view.status.empty();
  // Fallback for a row whose source is still unknown. The order matters: a built-in server is
  // labelled as such even if a plugin package owns it, and an owned one is labelled "plugin"
  // rather than "user".
  if (view.source.empty()) {
    if (view.builtIn) {
      view.source = "builtin";
    } else if (!view.managedByPlugin.empty()) {
      view.source = "plugin";
    } else if (view.configured) {
      view.source = "user";
    }
  }
  if (view.runtimeState.empty()) view.runtimeState = runtimeStateOf(view.status);

  const bool issue = view.runtimeState == "issue";
  // The first match wins, so being switched off hides any failure. Among failures, a needed launch
  // approval comes before an authentication problem, and "start_failed" is what remains. For
  // example, an enabled "deferred" row is "idle" and falls through to "available_on_demand".
  if (!view.enabled) {
    view.availability = "disabled";
  } else if (issue && view.requiresLaunchApproval) {
    view.availability = "project_auth_changed";
  } else if (issue && (view.authStatus == mcpdiag::kAuthRequired ||
                       view.authStatus == mcpdiag::kAuthPossible)) {
    view.availability = "auth_required";
  } else if (issue) {
    view.availability = "start_failed";
  } else if (view.runtimeState == "ready") {
    view.availability = "connected";
  } else if (view.runtimeState == "connecting") {
    view.availability = "starting";
  } else {
    view.availability = "available_on_demand";
  }

  // A stored view of a server switched off keeps the action it had.
  if (view.action.empty()) {
    // Launch approval comes first here too. Only a definite authentication need gives
    // "authenticate"; a failed row where it is merely possible has the availability
    // "auth_required" but the action "retry".
    if (view.requiresLaunchApproval) {
      view.action = "authorize";
    } else if (view.authStatus == mcpdiag::kAuthRequired) {
      view.action = "authenticate";
    } else if (issue) {
      view.action = "retry";
    } else {
      view.action = "none";
    }
  }

  view.autoStart = view.enabled;
  if (!view.enabled) {
    view.startIntent = "off";
  } else if (view.startIntent.empty()) {
    view.startIntent = "automatic";
  }
  return view;
}

// A missing name is not an error: the result then holds an empty entry and false, so callers must
// check the flag as well as the error. The comparison is exact, with no trimming or case folding.
base::Result<std::pair<config::PluginEntry, bool>> desktopEffectiveMCPServer(
    std::string_view workspaceRoot, std::string_view name) {
  auto cfg = config::LoadForRoot(workspaceRoot);
  if (!cfg) return base::Fail(cfg.error());
  for (config::PluginEntry& e : cfg->plugins) {
    // Moving the entry out is fine because the configuration is a local copy that is discarded on
    // return.
    if (e.name == name) return std::pair{std::move(e), true};
  }
  return std::pair{config::PluginEntry{}, false};
}

// Running servers are searched before failures, so a name found in both is reported as connected.
// A null controller or a missing host gives an empty view and false.
std::pair<ServerView, bool> findMCPServerView(control::SessionAPI* ctrl, std::string_view name) {
  if (!ctrl) return {{}, false};
  const std::shared_ptr<mcp::Host> host = ctrl->Host();
  if (!host) return {{}, false};
  for (const mcp::ServerStatus& s : host->Servers()) {
    if (s.Name == name) return {connectedView(s), true};
  }
  for (const mcp::Failure& f : host->Failures()) {
    if (f.Name == name) return {failedView(f), true};
  }
  return {{}, false};
}

void recordMCPFailure(control::SessionAPI* ctrl, const base::Error& err,
                      const config::PluginEntry& entry) {
  if (!ctrl || !err) return;
  const std::shared_ptr<mcp::Host> host = ctrl->Host();
  if (!host) return;
  // The references are expanded only in the copy handed to the host; the caller's entry is left as
  // it was.
  host->RecordFailure(err, mcp::SpecFromPluginEntry(config::ExpandedPlugin(entry)));
}

bool mcpConnected(control::SessionAPI* ctrl, std::string_view name) {
  if (!ctrl) return false;
  const std::shared_ptr<mcp::Host> host = ctrl->Host();
  if (!host) return false;
  // Kept in a local so that begin and end below come from the same vector.
  const std::vector<mcp::ServerStatus> servers = host->Servers();
  return std::any_of(servers.begin(), servers.end(),
                     [&](const mcp::ServerStatus& s) { return s.Name == name; });
}

// Any unknown or empty tier becomes "background": " Eager " gives "eager", while "lazy" gives
// "background".
std::string normalizeMCPTier(std::string_view tier) {
  return base::ToLowerASCII(base::TrimSpace(tier)) == "eager" ? "eager" : "background";
}

std::string normalizeMCPTransport(std::string_view transport) {
  std::string t = base::ToLowerASCII(base::TrimSpace(transport));
  if (t == "http" || t == "streamable-http") return "http";
  if (t.empty()) return "stdio";
  return t;  // "sse", "stdio" and anything else as they are
}

std::vector<ServerView> orderServerViews(std::vector<ServerView> views,
                                         const std::vector<std::string>& order) {
  // The keys are views into order, which outlives this map. A repeated name keeps its first
  // position.
  std::map<std::string_view, size_t> position;
  for (size_t i = 0; i < order.size(); ++i) position.try_emplace(order[i], i);
  auto rank = [&](const ServerView& v) {
    auto it = position.find(v.name);
    // Unlisted views share the rank order.size(), which is past every listed position, and the
    // stable sort keeps them in their incoming order. With order [b, a] and views [a, c, b, d],
    // the ranks are 1, 2, 0, 2 and the result is b, a, c, d.
    return it == position.end() ? order.size() : it->second;
  };
  std::stable_sort(views.begin(), views.end(),
                   [&](const ServerView& a, const ServerView& b) { return rank(a) < rank(b); });
  return views;
}

// Takes mu itself, first shared and later exclusive, so the caller must not hold it: the mutex is
// not recursive. Rows are gathered from running servers, failures, connecting servers and finally
// the remaining configured entries, then sorted and finalised.
std::vector<ServerView> App::mcpServersView() {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::map<std::string, ServerView> disabled;
  std::vector<std::string> order;
  std::string root;
  {
    // Everything needed from the tab is copied within this scope. The shared pointers keep the tab
    // and its controller alive after the lock is released, even if the tab is closed meanwhile.
    std::shared_lock lock(mu);
    tab = activeTabLocked();
    if (!tab) return {};
    ctrl = tab->Ctrl;
    disabled = tab->disabledMCP;
    order = tab->mcpOrder;
    root = tab->WorkspaceRoot;
  }
  // Returning here leaves the stored disabled map and order untouched.
  if (!ctrl) return {};

  const configuredServers configured = loadConfiguredServers(root);
  // A server that the host knows but the configuration doesn't passes through unchanged, so it
  // still gets a row.
  auto fill = [&](ServerView v) {
    if (const config::PluginEntry* e = configured.find(v.name)) {
      return withPluginConfigInWorkspace(root, std::move(v), *e);
    }
    return v;
  };

  std::vector<ServerView> views;
  // Starts empty and receives a stored view only when its name turns up on the host or in the
  // configuration. Names found in neither are not carried over to the tab.
  std::map<std::string, ServerView> nextDisabled;
  // Names that already have a row; the connecting and configured passes below check it to avoid
  // adding a second one.
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> running;
  // A stored view of a server switched off in this tab, shown as switched off.
  auto disabledRow = [&](ServerView stored) {
    stored.status = "disabled";
    stored.runtimeState = "idle";
    stored.startIntent = "off";
    stored.error.clear();
    return fill(std::move(stored));
  };
  // The tab's switch outlives a failure or a start on a host shared with other tabs: the row
  // shows what the host reports, the stored view waits in the disabled map.
  auto keepSwitchedOff = [&](const std::string& name) {
    if (auto it = disabled.find(name); it != disabled.end()) {
      nextDisabled.insert_or_assign(name, std::move(it->second));
      disabled.erase(it);
    }
  };

  if (const std::shared_ptr<mcp::Host> host = ctrl->Host()) {
    for (const mcp::ServerStatus& s : host->Servers()) {
      seen.insert(s.Name);
      if (auto it = disabled.find(s.Name); it != disabled.end()) {
        ServerView row = disabledRow(it->second);
        // Stored as a copy before the row is moved into the list, and before finalisation, so
        // availability and owner are worked out afresh on the next call.
        nextDisabled.insert_or_assign(s.Name, row);
        views.push_back(std::move(row));
        disabled.erase(it);
        continue;
      }
      running.insert(s.Name);
      ServerView v = connectedView(s);
      v.runtimeState = "ready";
      views.push_back(fill(std::move(v)));
    }
    for (const mcp::Failure& f : host->Failures()) {
      seen.insert(f.Name);
      keepSwitchedOff(f.Name);
      ServerView v = failedView(f);
      v.runtimeState = "issue";
      views.push_back(fill(std::move(v)));
    }
    for (const std::string& name : host->ConnectingServers()) {
      // A server already listed as running or failed keeps that row, which says more than
      // "initializing".
      if (!seen.insert(name).second) continue;
      keepSwitchedOff(name);
      ServerView v;
      v.name = name;
      v.status = "initializing";
      v.runtimeState = "connecting";
      views.push_back(fill(std::move(v)));
    }
  }

  for (const config::PluginEntry& e : configured.entries) {
    // Skips entries the host has already reported as well as later declarations of the same name,
    // so the first declaration supplies the row.
    if (!seen.insert(e.name).second) continue;
    if (auto it = disabled.find(e.name); it != disabled.end()) {
      ServerView row = disabledRow(it->second);
      nextDisabled.insert_or_assign(e.name, row);
      views.push_back(std::move(row));
      disabled.erase(it);
      continue;
    }
    ServerView v;
    v.name = e.name;
    // Configured but unknown to the host: an enabled entry is shown as "deferred", waiting to
    // start, and the others as "disabled".
    if (mcpEntryEnabled(root, e)) {
      v.status = "deferred";
      v.startIntent = "automatic";
    } else {
      v.status = "disabled";
      v.startIntent = "off";
    }
    v.runtimeState = "idle";
    views.push_back(withPluginConfigInWorkspace(root, std::move(v), e));
  }

  // Sorting can precede finalisation because it depends only on names, which the loop below
  // doesn't change.
  views = orderServerViews(std::move(views), order);
  for (ServerView& v : views) {
    auto owner = configured.owners.find(v.name);
    // Set before finalizeServerView, which uses it to choose a missing source.
    v.managedByPlugin = owner == configured.owners.end() ? "" : owner->second;
    v = finalizeServerView(std::move(v));
  }

  // The order list: the stored names (blank and repeated ones dropped), then new names.
  std::vector<std::string> nextOrder;
  std::set<std::string, std::less<>> listed;
  for (const std::string& name : order) {
    // Stored names stay even when they have no row now, so a server that returns gets its old
    // place back. For example, the stored list [b, "", a, b] with rows b, a, c becomes [b, a, c].
    if (!name.empty() && listed.insert(name).second) nextOrder.push_back(name);
  }
  for (const ServerView& v : views) {
    if (!v.name.empty() && listed.insert(v.name).second) nextOrder.push_back(v.name);
  }
  for (const std::string& name : running) nextDisabled.erase(name);
  {
    std::unique_lock lock(mu);
    // The tab may have been closed while no lock was held, so the new state is written only if it
    // is still registered. The rows are returned either way.
    if (tabRegisteredLocked(tab)) {
      tab->disabledMCP = std::move(nextDisabled);
      tab->mcpOrder = std::move(nextOrder);
    }
  }
  return views;
}

// Each call rebuilds the list and so also updates the tab's stored order and disabled map; it is
// not a pure read. With no active tab or no controller the result is an empty array.
base::Json App::MCPServers() {
  base::Json out = base::Json::array();
  for (const ServerView& v : mcpServersView()) out.push_back(ToJson(v));
  return out;
}

void App::bindMCPViewOperations(Bridge& bridge) {
  // The handler captures this, so the App must outlive any call the bridge makes to it.
  bridge.Bind("MCPServers", [this] { return MCPServers(); });
}

}  // namespace kestovan::desktop
