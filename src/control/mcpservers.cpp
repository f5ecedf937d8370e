/*
 * Turns configured MCP server entries into launch specs, starts or registers them through the
 * manager, and keeps the capability runtime in step. An entry passes through mcpSpec, which
 * expands it and settles its launch rights. A direct connect then asks for any missing approval
 * before the manager is called, and the runtime is updated only once the manager has succeeded.
 * Adding and importing also write the user configuration, while removal edits the configuration
 * first and the live state afterwards. Since several sources may declare the same name, the
 * operations reload the configuration to find the declaration that is in effect.
 */
#include "control/mcpservers.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "config/expand.h"
#include "config/load/load.h"
#include "config/mcp/activation.h"
#include "config/mcp/plugins.h"
#include "config/mcpedit/edit.h"
#include "config/mcpedit/import.h"
#include "control/controller.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "mcp/authorization.h"
#include "mcp/client.h"
#include "mcp/known_servers.h"
#include "mcp/launcher_pin.h"
#include "mcplaunch/mcplaunch.h"
#include "paths/locations.h"

namespace kestovan::control {

namespace {

// Keeps argument boundaries visible in the joined text: -y passes unchanged, while "my dir" or an
// empty argument goes through base::Quote.
std::string mcpsrvQuotedArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\r\n\"'\\") == std::string::npos) return arg;
  return base::Quote(arg);
}

bool mcpsrvGlobalSource(std::string_view source) {
  return source == config::MCPSourceUserConfig || source == config::MCPSourceLegacyUserConfig;
}

// The declaration's own start setting, replaced by the activation store's decision for the
// workspace when the store answers.
bool mcpsrvEnabled(std::string_view workspace_root, const config::PluginEntry& entry) {
  auto on = config::DefaultMCPActivationStore()->IsEnabled(workspace_root, entry);
  return on ? *on : entry.ShouldAutoStart();
}

}  // namespace

// Names are trimmed and limits of zero or less are dropped. When two names trim to the same text,
// the later one in map order wins: {" read": 5, "read": 9, "write": 0} gives only read with 9
// seconds. With nothing left the result is nullopt, and mcpSpec then leaves the spec's
// ToolTimeouts untouched.
std::optional<std::map<std::string, base::Duration>> controllerMCPToolTimeouts(
    const std::map<std::string, int64_t>& seconds) {
  std::map<std::string, base::Duration> out;
  for (const auto& [name, value] : seconds) {
    std::string trimmed = base::Trimmed(name);
    if (trimmed.empty() || value <= 0) continue;
    out[std::move(trimmed)] = std::chrono::seconds(value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string mcpLaunchTarget(const mcp::Spec& spec) {
  const std::string kind = base::LowerTrimmed(spec.Type);
  // An empty type counts as stdio. Any other type is shown by its URL, without command or
  // arguments.
  if (!kind.empty() && kind != "stdio") return spec.URL;
  std::string out = mcpsrvQuotedArg(spec.Command);
  for (const std::string& arg : spec.Args) {
    out += ' ';
    out += mcpsrvQuotedArg(arg);
  }
  return out;
}

// The pointer refers into cfg.plugins, so it is valid only while cfg lives and that list is
// unchanged. The name must match exactly, without trimming.
const config::PluginEntry* effectiveMCPDeclaration(const config::Config& cfg,
                                                   std::string_view name) {
  // The load leaves one declaration per name; the configuration edits take the first one too.
  for (const config::PluginEntry& p : cfg.plugins) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// ---- Specs and launch trust ---------------------------------------------------------------------

std::pair<config::PluginEntry, mcp::Spec> Controller::mcpSpec(const config::PluginEntry& entry) {
  // The spec is filled from the expanded copy, and that copy is returned with it, so the
  // capability runtime receives the same values that the launch uses.
  config::PluginEntry expanded = config::ExpandedPlugin(entry);
  mcp::Spec spec;
  spec.Name = expanded.name;
  spec.Type = expanded.type;
  spec.Command = expanded.command;
  spec.Args = expanded.args;
  spec.Env = expanded.env;
  spec.URL = expanded.url;
  spec.Headers = expanded.headers;
  if (expanded.startup_timeout_seconds > 0) {
    spec.StartupTimeout = std::chrono::seconds(expanded.startup_timeout_seconds);
  }
  // The controller's default is set in every case. The entry's own limit goes into a separate
  // field, and only when it is positive.
  spec.DefaultCallTimeout = mcp_default_call_timeout_;
  if (expanded.call_timeout_seconds > 0) {
    spec.CallTimeout = std::chrono::seconds(expanded.call_timeout_seconds);
  }
  if (auto limits = controllerMCPToolTimeouts(expanded.tool_timeout_seconds)) {
    spec.ToolTimeouts = std::move(*limits);
  }
  spec.WorkspaceRoot = workspace_root_;
  spec.ConfigSource = base::Trimmed(expanded.source);
  // A server the workspace declares itself (a cloned repository's) starts only under the user's
  // launch grant for exactly this launch identity.
  const bool project = config::ProjectScoped(spec.ConfigSource);
  spec.Authorized = config::UserAuthorized(spec.ConfigSource) && !project;
  spec.RequireLaunchApproval = project;
  spec.ProcessMode = std::string(mcp::kProcessModeHost);

  spec = mcp::ApplyKnownOverrides(std::move(spec), workspace_root_);
  // Comes after the known overrides, so a directory they chose is kept and the workspace root only
  // fills a blank one.
  if (project && base::TrimSpace(spec.Dir).empty()) spec.Dir = workspace_root_;
  if (project)
    spec.LaunchManager = mcplaunch::ForWorkspace(paths::KestovanHomeDir(), workspace_root_);
  if (mcp_configure_spec_) {
    // The hook may replace the whole spec, so the process mode is checked again here and the
    // project launch rules are set again below.
    spec = mcp_configure_spec_(std::move(spec));
    if (spec.ProcessMode.empty()) spec.ProcessMode = std::string(mcp::kProcessModeHost);
  }
  // Repeated after the overrides and the hook, so that neither can leave a project server
  // authorized. The stored grant is looked up last because it has to match the launch identity in
  // its final form.
  if (project) {
    spec.RequireLaunchApproval = true;
    spec.Authorized = false;
    spec = mcp::ResolveStoredAuthorization(base::Background(), spec);
  }
  return {std::move(expanded), std::move(spec)};
}

base::Result<mcp::Spec> authorizeProjectMCPLaunch(const mcp::Spec& spec,
                                                  const mcpLaunchApprover& approve) {
  const base::Context& ctx = base::Background();
  auto locked = mcp::applyStoredLauncherLock(spec);
  if (!locked) return base::Fail(locked.error());
  auto checked = mcp::resolveProjectLaunchAuthorization(ctx, *locked);
  if (checked) return checked;
  // Without asking, the refusal is the launch-trust code's own blocked text.
  const auto* blocked = base::As<mcp::launchApprovalError>(checked.error());
  // Approval is requested only when the refusal is a launchApprovalError. Other failures, or a
  // missing approver, return the error at once.
  if (!approve || blocked == nullptr) return base::Fail(checked.error());
  base::Result<bool> allowed =
      approve({spec.Name, spec.ConfigSource, mcpLaunchTarget(spec), blocked->changed});
  // A failed question returns its own error, while a plain "no" returns the original refusal.
  if (!allowed) return base::Fail(allowed.error());
  if (!*allowed) return base::Fail(checked.error());
  // The grant pins the package launcher first, so that what runs is what was shown.
  if (base::Error err = mcp::AuthorizeProjectSpecLaunch(ctx, spec)) return base::Fail(err);
  // Approval alone is not enough: the spec is resolved again from the stored grant, and the launch
  // goes ahead only if that lookup reports it authorized.
  mcp::Spec granted = mcp::ResolveStoredAuthorization(ctx, spec);
  if (!granted.Authorized) return base::Fail(checked.error());
  return granted;
}

std::string mcpLaunchApprovalReason(const mcpLaunchApproval& request) {
  const auto texts = i18n::Current();
  return fillCatalogueText(request.Changed ? texts->MCPLaunchChangedApprovalReasonFmt
                                           : texts->MCPLaunchApprovalReasonFmt,
                           {request.Server, request.Source});
}

base::Result<mcp::Spec> Controller::authorizeMCPLaunch(const mcp::Spec& spec, bool ask) {
  // Without an approver, a launch that still needs consent ends in the blocked error instead of a
  // question.
  if (!ask) return authorizeProjectMCPLaunch(spec, nullptr);
  return authorizeProjectMCPLaunch(spec,
                                   [this](const mcpLaunchApproval& request) -> base::Result<bool> {
                                     return approveMCPLaunch(base::Background(), request);
                                   });
}

// ---- Connecting -------------------------------------------------------------------------------

base::Result<int> Controller::connectMCPServer(const config::PluginEntry& entry, bool ask) {
  auto [expanded, spec] = mcpSpec(entry);
  if (spec.RequireLaunchApproval && !spec.Authorized) {
    auto granted = authorizeMCPLaunch(spec, ask);
    if (!granted) return base::Fail(granted.error());
    // Replaces the unapproved spec, so both the connection and the runtime entry below use the
    // authorized one.
    spec = std::move(*granted);
  }
  auto n = mcp_->connectSpec(spec);
  if (!n) return n;
  // Reached only after a successful connect, so a failure adds nothing to the runtime. The last
  // argument marks the server as enabled.
  capability_runtime_.UpsertServer(expanded, spec, true);
  return n;
}

base::Result<int> Controller::ConnectMCPServer(const config::PluginEntry& entry) {
  return connectMCPServer(entry, true);
}

// Asks for no approval at this point. The spec carries the launch flags from mcpSpec into the
// registration, and the runtime lists the server as enabled even though it may not have started
// yet.
base::Result<int> Controller::RegisterMCPServerOnDemand(const config::PluginEntry& entry) {
  auto [expanded, spec] = mcpSpec(entry);
  auto n = mcp_->registerSpecOnDemand(spec);
  if (!n) return n;
  capability_runtime_.UpsertServer(expanded, spec, true);
  return n;
}

base::Result<config::PluginEntry> Controller::configuredMCPServer(std::string_view name) {
  auto cfg = config::LoadForRoot(workspace_root_);
  if (!cfg) return base::Fail(cfg.error());
  const config::PluginEntry* found = effectiveMCPDeclaration(*cfg, name);
  if (found == nullptr) {
    return base::Fail(base::Errorf("no configured MCP server named {}", base::Quote(name)));
  }
  // Returns a copy, since the loaded configuration ends with this function.
  return *found;
}

base::Result<int> Controller::ConnectConfiguredMCPServer(std::string_view name) {
  auto entry = configuredMCPServer(name);
  if (!entry) return base::Fail(entry.error());
  return connectMCPServer(*entry, true);
}

base::Result<int> Controller::AddMCPServer(config::PluginEntry entry) {
  // Set before anything else, because mcpSpec derives the launch rights from the source and the
  // entry is saved as a user-level one.
  entry.source = std::string(config::MCPSourceUserConfig);
  auto cfg = config::LoadForRootReadOnly(workspace_root_);
  if (!cfg) return base::Fail(cfg.error());
  // A declaration at user level may be replaced. One from any other source stops the call before a
  // server is started or a file is written.
  if (const config::PluginEntry* existing = effectiveMCPDeclaration(*cfg, entry.name);
      existing != nullptr && !mcpsrvGlobalSource(existing->source)) {
    return base::Fail(base::Errorf(
        "MCP server {} is already configured by {}; edit or remove that declaration before "
        "installing a global server with the same name",
        base::Quote(entry.name), existing->source));
  }
  // Connecting comes before saving, so an entry whose server cannot start is not written here.
  auto n = connectMCPServer(entry, false);
  if (!n) return n;
  config::WrittenPath written =
      config::InstallUserPluginForRoot(base::Background(), workspace_root_, true, entry);
  if (written.error) {
    // Undoes the connection and its tools when saving fails, so the session does not keep a server
    // that the caller was told was not added.
    DisconnectMCPServer(entry.name);
    return base::Fail(base::Errorf("saving MCP server config: {}", written.error));
  }
  return n;
}

base::Result<MCPImportCounts> Controller::ImportMCPEntries(
    const std::vector<config::PluginEntry>& entries) {
  // The entries are written first and the configuration is loaded afterwards, so the loop below
  // judges each name by the declaration that now takes effect.
  auto written = config::ImportCCSwitchMCPEntries(base::Background(), entries);
  if (!written) return base::Fail(written.error());
  auto cfg = config::LoadForRoot(workspace_root_);
  if (!cfg) return base::Fail(cfg.error());
  MCPImportCounts counts{
      .Imported = written->found, .Added = written->added, .Updated = written->updated};
  for (const config::PluginEntry& given : entries) {
    const config::PluginEntry* effective = effectiveMCPDeclaration(*cfg, given.name);
    if (effective == nullptr || effective->source != config::MCPSourceUserConfig) {
      ++counts.Skipped;  // another source's declaration takes precedence
      continue;
    }
    // Read again for each entry because AddMCPServer may have just connected one. A name given
    // twice is therefore connected once and counted as skipped the second time.
    const std::vector<std::string> connected = mcp_->serverNames();
    if (std::find(connected.begin(), connected.end(), effective->name) == connected.end()) {
      // A failed connect is logged and counted, and the loop goes on. The entry written by the
      // import above stays in the configuration.
      if (auto n = AddMCPServer(*effective); !n) {
        base::log::Warn("controller: connect imported MCP server",
                        {{"server", effective->name}, {"err", n.error()}});
        ++counts.Failed;
      } else {
        ++counts.Connected;
      }
      continue;
    }
    // A server that is already running is not restarted. Only its runtime entry takes the new
    // settings, and it counts as skipped. For example, one new server, one running and one
    // overridden by another source give Connected 1 and Skipped 2.
    if (capability_runtime_) {
      auto [expanded, spec] = mcpSpec(*effective);
      capability_runtime_.UpsertServer(expanded, spec, true);
    }
    ++counts.Skipped;
  }
  return counts;
}

// ---- Names --------------------------------------------------------------------------------------

std::vector<std::string> Controller::ConfiguredMCPNames() {
  auto cfg = config::LoadForRootReadOnly(workspace_root_);
  // A configuration that cannot be loaded gives the same empty list as one without servers.
  if (!cfg) return {};
  std::vector<std::string> names;
  names.reserve(cfg->plugins.size());
  for (const config::PluginEntry& p : cfg->plugins) names.push_back(p.name);
  return names;
}

std::vector<std::string> Controller::DisconnectedMCPNames() {
  std::vector<std::string> names = ConfiguredMCPNames();
  const std::vector<std::string> connected = mcp_->serverNames();
  const std::set<std::string, std::less<>> live(connected.begin(), connected.end());
  // Keeps the configuration's order: with a, b and c configured and b connected, the result is a,
  // c. Connected servers that are not configured do not appear.
  std::erase_if(names, [&](const std::string& n) { return live.contains(n); });
  return names;
}

// ---- Disconnecting and removing -----------------------------------------------------------------

void Controller::syncCapabilityRuntimeFromConfig(std::string_view name,
                                                 std::optional<bool> enabled) {
  if (!capability_runtime_) return;
  const std::string trimmed = base::Trimmed(name);
  auto cfg = config::LoadForRoot(workspace_root_);
  // A failed load leaves the runtime as it was, because it does not show that the server is gone.
  if (!cfg) return;
  const config::PluginEntry* found = nullptr;
  for (const config::PluginEntry& p : cfg->plugins) {
    if (base::Trimmed(p.name) == trimmed) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) {
    capability_runtime_.RemoveServer(trimmed);
    return;
  }
  // An explicit value from the caller wins. With nullopt, the workspace's activation decision or
  // the entry's own start setting decides.
  const bool on = enabled ? *enabled : mcpsrvEnabled(workspace_root_, *found);
  auto [expanded, spec] = mcpSpec(*found);
  capability_runtime_.UpsertServer(expanded, spec, on);
}

bool Controller::DisconnectMCPServer(std::string_view name) {
  capability_runtime_.SetServerEnabled(name, false);
  const bool connected = mcp_->disconnect(name);
  // A successful disconnect has already removed the tools under the prefix. This covers a server
  // that is not connected but still has placeholders: with one of them, connected is false,
  // removed is 1 and the result is true.
  const int removed = connected ? 0 : mcp_->removeToolPrefix(name);
  // Runs last and rebuilds the runtime entry as disabled, or drops it when the configuration no
  // longer declares the name.
  syncCapabilityRuntimeFromConfig(name, false);
  return connected || removed > 0;
}

// The connection stays open; only the tools are hidden, until the server is registered again.
bool Controller::UnregisterMCPServerTools(std::string_view name) {
  capability_runtime_.SetServerEnabled(name, false);
  return mcp_->suspendToolPrefix(name);
}

base::Result<bool> Controller::RemoveMCPServer(std::string_view name) {
  auto cfg = config::LoadForRoot(workspace_root_);
  if (!cfg) return base::Fail(cfg.error());
  // Checked before any change, since a server that belongs to a plugin package has to be removed
  // through that plugin.
  if (std::optional<std::string> owner = config::PluginPackageOwner(*cfg, name)) {
    return base::Fail(
        base::Errorf("MCP server {} is managed by plugin {}; disable or remove the plugin instead",
                     base::Quote(name), base::Quote(*owner)));
  }
  config::RemovedPlugin removed =
      config::RemovePluginFromEffectiveSourceForRoot(base::Background(), workspace_root_, name);
  // The live connection has not been touched yet, so a failed removal leaves a running server
  // working.
  if (removed.error) return base::Fail(removed.error);
  if (!removed.removed) {
    return base::Fail(base::Errorf("no removable MCP server named {}", base::Quote(name)));
  }
  // Uses the removed entry itself, because the configuration no longer holds it. A failure is only
  // logged, as the declaration is already gone.
  if (base::Error err = config::DefaultMCPActivationStore()->ClearServer(
          base::Background(), workspace_root_, removed.plugin)) {
    base::log::Warn("controller: clear MCP activation", {{"server", name}, {"err", err}});
  }
  capability_runtime_.RemoveServer(name);
  const bool connected = mcp_->disconnect(name);
  if (!connected) mcp_->removeToolPrefix(name);

  // A declaration of the same name from another source may remain and takes over.
  auto remaining = configuredMCPServer(name);
  // Covers both no remaining declaration and a failed load. The sync then drops the runtime entry
  // in the first case and changes nothing if its own load fails too.
  if (!remaining) {
    syncCapabilityRuntimeFromConfig(name, std::nullopt);
  } else if (mcpsrvEnabled(workspace_root_, *remaining)) {
    // Registered on demand, so the declaration that takes over does not start a server during the
    // removal. A failure is logged and does not turn the removal into an error.
    if (auto n = RegisterMCPServerOnDemand(*remaining); !n) {
      base::log::Warn("controller: register remaining MCP server",
                      {{"server", name}, {"err", n.error()}});
    }
  } else {
    syncCapabilityRuntimeFromConfig(name, false);
  }
  // Tells whether a running server was disconnected. False is still a successful removal, for
  // example of a server that was configured but never started.
  return connected;
}

}  // namespace kestovan::control
