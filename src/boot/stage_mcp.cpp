/*
 * Turns configured and caller-supplied MCP servers into launch specs, connects or registers them,
 * and sets up the language-server tools. A declaration passes through expansion, timeouts, known
 * overrides, isolation and, for project sources, the stored launch grant. buildMCPStage then
 * either tabulates the specs for the economy profile or puts live tools or placeholders in the
 * registry. buildLSPStage takes its result and folds closing the host into one cleanup. A host
 * passed in by the caller is used but not closed here.
 */
#include "boot/stage_mcp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <ostream>

#include "base/format.h"
#include "boot/services.h"
#include "boot/tokenmode.h"
#include "boot/workspace.h"
#include "config/expand.h"
#include "config/mcp/activation.h"
#include "config/mcp/plugins.h"
#include "control/mcpservers.h"
#include "event/event.h"
#include "lsp/tools.h"
#include "mcp/authorization.h"
#include "mcp/known_servers.h"
#include "mcp/lazy.h"
#include "mcp/schema_cache.h"
#include "mcp/startup_stats.h"
#include "mcp/tools.h"
#include "mcplaunch/mcplaunch.h"
#include "paths/locations.h"

namespace kestovan::boot {

namespace {

// A setting in whole seconds as a limit: unset or below 1 gives the fallback.
base::Duration mcpStageLimit(const std::optional<int64_t>& seconds, base::Duration fallback) {
  // For example, 30 gives thirty seconds, while 0, a negative number or an unset value gives the
  // fallback.
  if (!seconds || *seconds < 1) return fallback;
  return std::chrono::seconds(*seconds);
}

// The options' error stream as a spec's Stderr: servers write from their own tasks, so the
// writes are serialised.
std::function<void(std::string_view)> mcpStageStderr(std::ostream* out) {
  if (!out) return nullptr;
  // The mutex sits behind a shared pointer because a std::function must be copyable and a mutex is
  // not; all copies then lock the same one. The stream is held as a raw pointer and must outlive
  // every spec that can still write to it.
  auto mu = std::make_shared<std::mutex>();
  return [out, mu](std::string_view chunk) {
    std::lock_guard lock(*mu);
    out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out->flush();
  };
}

// Registers the host's tools of a connected server; false when it has none to list.
bool mcpStageRegisterConnected(const base::Context& ctx, mcp::Host& host, const mcp::Spec& spec,
                               tool::Registry& reg, std::vector<std::string>& registered) {
  if (!host.has(spec.Name)) return false;
  auto tools = host.ToolsFor(ctx, spec.Name);
  // A listing error is treated like a missing server: nothing has been registered yet, so the
  // caller can go on to its next way of providing the tools.
  if (!tools) return false;
  for (const auto& t : *tools) registered.push_back(t->Name());
  addTools(reg, *tools);
  return true;
}

void mcpStageRegisterLazy(const base::Context& ctx, const std::shared_ptr<mcp::Host>& host,
                          const std::shared_ptr<tool::Registry>& reg, const mcp::Spec& spec,
                          std::vector<std::string>& registered) {
  auto cached = mcp::LoadCachedSchemaForSpec(spec);
  // With no cached schema, or a cached one without tools, there is nothing to stand in for the
  // server, so it is asked to start at once. With cached tools that flag stays false.
  const bool start_now = !cached || cached->Tools.empty();
  auto tools = mcp::LazyToolset(cached ? &*cached : nullptr, host, reg, ctx, start_now, spec);
  for (const auto& t : tools) registered.push_back(t->Name());
  addTools(*reg, tools);
}

}  // namespace

std::optional<std::map<std::string, base::Duration>> toolTimeoutDurations(
    const std::map<std::string, int64_t>& seconds) {
  // The controller converts declarations by the same rule.
  return control::controllerMCPToolTimeouts(seconds);
}

// Plugins without an owning package get no entry, and a null configuration gives an empty map. A
// missing entry later leaves the spec's package as the declaration made it.
std::map<std::string, std::string> pluginPackageOwners(const config::Config* cfg) {
  std::map<std::string, std::string> out;
  if (!cfg) return out;
  for (const config::PluginEntry& p : cfg->plugins) {
    if (auto owner = config::PluginPackageOwner(*cfg, p.name)) out[p.name] = *owner;
  }
  return out;
}

// Entries keep their relative order within each half; any tier other than "eager" lands in the
// second.
std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> partitionByTier(
    const std::vector<config::PluginEntry>& entries) {
  std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> out;
  for (const config::PluginEntry& e : entries) {
    (e.ResolvedTier() == "eager" ? out.first : out.second).push_back(e);
  }
  return out;
}

void applyMCPIsolation(mcp::Spec* spec, std::string_view workspace_root,
                       const PluginSpecOptions& opts) {
  if (!spec) return;
  if (spec->ProcessMode.empty()) spec->ProcessMode = std::string(mcp::kProcessModeHost);
  if (base::TrimSpace(opts.StateHome).empty()) return;
  // The directory depends on state home, workspace root and server name, so the spec's name must
  // be final before this runs.
  spec->StateDir = mcp::MCPStateDir(opts.StateHome, workspace_root, spec->Name);
  // Servers in host mode are done here: they have a state directory but get no sandbox from this
  // function.
  if (spec->ProcessMode != mcp::kProcessModeConfined) return;
  sandbox::Spec sb;
  sb.Mode = "enforce";
  // The server's own state directory comes first, followed by the session's writer roots, with
  // repeated paths dropped.
  sb.WriteRoots = appendUniquePaths({}, [&] {
    std::vector<std::string> roots{spec->StateDir};
    roots.insert(roots.end(), opts.WriterRoots.begin(), opts.WriterRoots.end());
    return roots;
  }());
  // Reading covers the workspace and, when it is known, the user's home; the forbidden roots are
  // passed on separately below.
  std::vector<std::string> read{std::string(workspace_root)};
  if (std::string home = paths::userHomeDir(); !home.empty()) read.push_back(home);
  sb.ReadRoots = appendUniquePaths({}, read);
  sb.AppContainerWriteRoots = sb.WriteRoots;
  sb.ForbidReadRoots = opts.ForbidReadRoots;
  sb.Network = opts.Network;
  sb.MinimalWrites = true;
  sb.DirectWrites = false;
  spec->Sandbox = std::move(sb);
}

mcp::Spec pluginSpecFromEntryWithOptions(std::string_view workspace_root,
                                         const config::PluginEntry& entry,
                                         const PluginSpecOptions& opts) {
  const config::PluginEntry p = config::ExpandedPlugin(entry);
  std::string source = base::Trimmed(p.source);
  // The fallback has to be settled before the project check further down, because the source
  // decides whether launch approval is needed.
  if (source.empty()) source = opts.ConfigSource;
  const std::string root = base::Trimmed(workspace_root);

  mcp::Spec s = mcp::SpecFromPluginEntry(p);
  if (auto it = opts.PackageOwners.find(p.name); it != opts.PackageOwners.end()) {
    s.Package = base::Trimmed(it->second);
  }
  s.DefaultStartupTimeout = opts.DefaultStartupTimeout;
  s.DefaultCallTimeout = opts.DefaultCallTimeout;
  // Values below 1 count as unset and leave the field as it was; the default limits set just above
  // are separate fields.
  if (p.startup_timeout_seconds >= 1)
    s.StartupTimeout = std::chrono::seconds(p.startup_timeout_seconds);
  if (p.call_timeout_seconds >= 1) s.CallTimeout = std::chrono::seconds(p.call_timeout_seconds);
  if (auto limits = toolTimeoutDurations(p.tool_timeout_seconds)) s.ToolTimeouts = *limits;
  s.WorkspaceRoot = root;
  s.LaunchManager = opts.LaunchManager;
  s.ConfigSource = source;
  // A server the workspace declares itself (a cloned repository's) needs the user's launch grant
  // for exactly this identity; the user's own declarations are authorised as they are.
  const bool project = config::ProjectScoped(source);
  s.Authorized = config::UserAuthorized(source) && !project;
  s.RequireLaunchApproval = project;

  s = mcp::ApplyKnownOverrides(std::move(s), root);
  // Follows the known overrides so that a directory they supply is kept. Only a project
  // declaration without one is placed at the workspace root.
  if (project && base::TrimSpace(s.Dir).empty()) s.Dir = root;
  applyMCPIsolation(&s, root, opts);
  if (project) {
    if (!s.LaunchManager) s.LaunchManager = mcplaunch::ForWorkspace(paths::KestovanHomeDir(), root);
    // Comes last, so the stored grant is looked up for the spec as it will be launched, after
    // overrides, directory and isolation have been applied. It needs a launch manager, hence the
    // one made for this workspace when the options carry none.
    s = mcp::ResolveStoredAuthorization(base::Background(), s);
  }
  return s;
}

std::vector<mcp::Spec> PluginSpecsForRootWithOptions(
    const std::vector<config::PluginEntry>& entries, std::string_view workspace_root,
    const PluginSpecOptions& opts) {
  std::vector<mcp::Spec> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    out.push_back(pluginSpecFromEntryWithOptions(workspace_root, e, opts));
  return out;
}

std::vector<mcp::Spec> applyKnownPluginOverrides(const std::vector<mcp::Spec>& specs,
                                                 std::string_view workspace_root) {
  std::vector<mcp::Spec> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back(mcp::ApplyKnownOverrides(s, workspace_root));
  return out;
}

// Fills the gaps in a spec supplied by the caller and leaves what it already states. Known
// overrides are not applied here; buildMCPStage applies them first.
mcp::Spec prepareExtraSpec(mcp::Spec spec, std::string_view workspace_root,
                           const PluginSpecOptions& opts) {
  // Anything under a full second counts as unset, so 500 ms is replaced by the default.
  if (spec.DefaultCallTimeout < std::chrono::seconds(1))
    spec.DefaultCallTimeout = opts.DefaultCallTimeout;
  if (spec.DefaultStartupTimeout < std::chrono::seconds(1)) {
    spec.DefaultStartupTimeout = opts.DefaultStartupTimeout;
  }
  if (base::TrimSpace(spec.WorkspaceRoot).empty()) spec.WorkspaceRoot = std::string(workspace_root);
  if (!spec.LaunchManager) spec.LaunchManager = opts.LaunchManager;
  if (base::TrimSpace(spec.ConfigSource).empty())
    spec.ConfigSource = std::string(kHostSessionSource);
  // A spec that asks for launch approval keeps its own authorisation state; any other is
  // authorised here.
  if (!spec.RequireLaunchApproval) spec.Authorized = true;
  applyMCPIsolation(&spec, workspace_root, opts);
  return spec;
}

// Collects the MCP tools belonging to the skill's package from two places: live bindings in the
// registry first, then cached schemas for servers that are not connected. A null registry leaves
// just the cached part.
std::vector<tool::MCPBinding> skillMCPBindings(const tool::Registry* registry,
                                               const std::vector<mcp::Spec>& specs,
                                               const capability::CachedToolsForSpecs& cached,
                                               const skill::Skill& s) {
  std::vector<tool::MCPBinding> out;
  std::set<std::string, std::less<>> connected;
  if (registry) {
    for (tool::MCPBinding& b : registry->MCPBindings()) {
      // Recorded for every live server, whatever its package, so that the cached pass does not
      // list the same server again. The name is copied before the binding may be moved.
      connected.insert(b.Server);
      if (b.Package == s.Plugin) out.push_back(std::move(b));
    }
  }
  for (const mcp::Spec& spec : specs) {
    if (spec.Package != s.Plugin || connected.contains(spec.Name)) continue;
    auto current = cached.CacheCurrent.find(spec.Name);
    // A cache that is missing or not marked current is skipped, so outdated tool names are not
    // offered to the skill.
    if (current == cached.CacheCurrent.end() || !current->second) continue;
    auto tools = cached.CachedTools.find(spec.Name);
    if (tools == cached.CachedTools.end() || !tools->second) continue;
    for (const mcp::CachedTool& t : *tools->second) {
      std::string visible = t.Name;
      // With the prefix "gh_", the raw tool "gh_search" becomes visible as "search". The callable
      // name is built from the short form, while RawName and the capability ID keep "gh_search".
      if (!spec.StripRawPrefix.empty() && visible.starts_with(spec.StripRawPrefix)) {
        visible.erase(0, spec.StripRawPrefix.size());
      }
      out.push_back(tool::MCPBinding{
          .Package = spec.Package,
          .Server = spec.Name,
          .RawName = t.Name,
          .VisibleName = visible,
          .CallableName = mcp::ModelToolName(spec.Name, visible),
          .CapabilityID = "mcp-tool:" + spec.Name + "/" + t.Name,
      });
    }
  }
  return out;
}

mcpStage buildMCPStage(const base::Context& ctx, const buildState& st,
                       const std::shared_ptr<tool::Registry>& registry,
                       const sandbox::Spec& sandbox) {
  mcpStage out;
  const std::string& root = st.workspace_root;
  // Remembered because it decides ownership: both closeMCPStage and the language-server cleanup
  // leave a shared host open.
  out.sharedHost = st.opts.SharedHost != nullptr;
  out.host = out.sharedHost ? st.opts.SharedHost : mcp::NewHost();
  // Servers connect in the background; the session hears when each one ends its start.
  out.host->SetSurfaceSink(st.sink);

  const std::string home = paths::KestovanHomeDir();
  // A reference into the result, so the options filled in here are also available to later users
  // of the stage. The write, read and network limits come from the session's sandbox.
  PluginSpecOptions& so = out.specOptions;
  so.DefaultStartupTimeout =
      mcpStageLimit(st.cfg.tools.mcp_startup_timeout_seconds, mcp::kDefaultStartupTimeout);
  so.DefaultCallTimeout =
      mcpStageLimit(st.cfg.tools.mcp_call_timeout_seconds, mcp::kDefaultCallTimeout);
  so.LaunchManager = mcplaunch::ForWorkspace(home, root);
  so.StateHome = home;
  so.WriterRoots = sandbox.WriteRoots;
  so.ForbidReadRoots = sandbox.ForbidReadRoots;
  so.Network = sandbox.Network;
  so.PackageOwners = pluginPackageOwners(&st.cfg);

  auto store = config::DefaultMCPActivationStore();
  out.enabled = config::EnabledPlugins(&st.cfg, root, store.get());
  for (const auto& e : out.enabled) {
    if (std::string name = base::Trimmed(e.name); !name.empty()) out.enabledNames.insert(name);
  }
  auto [eager, lazy] = partitionByTier(out.enabled);

  // Prepared before the economy branch because both paths need the extras.
  for (const mcp::Spec& s : applyKnownPluginOverrides(st.opts.ExtraPlugins, root)) {
    out.extras.push_back(prepareExtraSpec(s, root, so));
  }

  // The economy profile connects and registers nothing here; it returns a table of specs by name
  // for later use.
  if (st.economy) {
    std::vector<mcp::Spec> all = PluginSpecsForRootWithOptions(out.enabled, root, so);
    all.insert(all.end(), out.extras.begin(), out.extras.end());
    for (auto& s : all) {
      // A repeated name keeps its first position but takes the last spec. Configured a and b with
      // an extra a give the names a, b, and the table holds the extra's a.
      if (!out.economyTable.contains(s.Name)) out.economyNames.push_back(s.Name);
      out.economyTable[s.Name] = std::move(s);
    }
    return out;
  }

  std::vector<config::PluginEntry> kept_eager;
  for (auto& e : eager) {
    // An eager server may be demoted on the recommendation made for its name and the startup
    // budget. It then joins the end of the lazy list, and the reason is kept for a notice.
    auto rec = mcp::Recommend(e.name, kEagerStartupBudget, 0);
    if (rec.demote) {
      out.demotions.push_back(rec.reason);
      lazy.push_back(std::move(e));
    } else {
      kept_eager.push_back(std::move(e));
    }
  }
  // The order is kept eager servers, then lazy ones, then demoted ones. All of them take the same
  // registration path below, so their tools are registered in this order.
  out.configured = PluginSpecsForRootWithOptions(kept_eager, root, so);
  for (auto& s : PluginSpecsForRootWithOptions(lazy, root, so))
    out.configured.push_back(std::move(s));
  if (auto err_stream = mcpStageStderr(st.opts.Stderr)) {
    for (auto& s : out.configured) s.Stderr = err_stream;
  }

  std::set<std::string> extra_names;
  for (const mcp::Spec& s : out.extras) {
    extra_names.insert(s.Name);
    // A shared host may already hold this server, in which case its tools are reused and no second
    // start is attempted.
    if (mcpStageRegisterConnected(ctx, *out.host, s, *registry, out.registered)) continue;
    // Two contexts are passed on: the session's own and one limited to kExtraServerWait, so a slow
    // server cannot hold up the build without bound. The limited one is cancelled as soon as the
    // call returns, on success and failure alike.
    auto [call, cancel] = base::WithTimeout(ctx, kExtraServerWait);
    auto tools = out.host->AddWithLifecycle(ctx, call, s);
    cancel();
    if (tools) {
      for (const auto& t : *tools) out.registered.push_back(t->Name());
      addTools(*registry, *tools);
      continue;
    }
    // Checked again after the failed add, since the host may hold the server by now; if so, its
    // tools are used and no warning is sent.
    if (mcpStageRegisterConnected(ctx, *out.host, s, *registry, out.registered)) continue;
    auto cached = mcp::LoadCachedSchemaForSpec(s);
    // Placeholders take the place of the failed server's tools, with the start flag false because
    // a start has just been tried. The build goes on with a warning instead of an error.
    auto placeholders =
        mcp::LazyToolset(cached ? &*cached : nullptr, out.host, registry, ctx, false, s);
    for (const auto& t : placeholders) out.registered.push_back(t->Name());
    addTools(*registry, placeholders);
    emitBuildNotice(st, event::Level::Warn, "An MCP server failed to start.",
                    fmt::format("mcp {}: {}", s.Name, tools.error()));
  }

  for (const mcp::Spec& s : out.configured) {
    // An extra replaces a configured server of the same name, even when the extra failed to start
    // and has only placeholders.
    if (extra_names.contains(s.Name)) continue;
    if (mcpStageRegisterConnected(ctx, *out.host, s, *registry, out.registered)) continue;
    mcpStageRegisterLazy(ctx, out.host, registry, s, out.registered);
  }

  for (const std::string& msg : out.demotions) emitBuildNotice(st, event::Level::Info, msg, "");
  return out;
}

void closeMCPStage(mcpStage& stage) {
  if (stage.host && !stage.sharedHost) stage.host->Close();
}

lsp::SpecTable LSPSpecs(const config::LSPConfig& cfg) { return lsp::ConfiguredSpecs(cfg); }

lspStage buildLSPStage(const buildState& st, const mcpStage& mcp,
                       const std::shared_ptr<tool::Registry>& registry) {
  lspStage out;
  std::function<void()> cleanup = [] {};
  if (!mcp.sharedHost && mcp.host) {
    // Captures its own shared pointer, so the host stays alive until the cleanup is run and
    // released, even if the MCP stage's result is gone.
    cleanup = [host = mcp.host] { host->Close(); };
  }
  // The manager stays null when language servers are off, but the cleanup is still handed over so
  // that the host gets closed.
  if (!st.cfg.lsp.enabled) {
    out.cleanup = std::move(cleanup);
    return out;
  }
  out.manager = std::make_shared<lsp::Manager>(st.workspace_root, LSPSpecs(st.cfg.lsp));
  out.cleanup = cleanupWithLanguageServers(
      std::move(cleanup), std::make_shared<std::shared_ptr<lsp::Manager>>(out.manager));
  if (!st.economy) {
    // Marks the tools as registered so that the enabler below does not add them a second time. In
    // the economy profile the flag stays unset and the enabler does the work on request.
    out.toolsRegistered->store(true);
    out.registered = addTools(*registry, lsp::NewTools(out.manager));
  }
  return out;
}

// Returns an empty function when there is no manager, which callers can test for. The returned one
// shares the manager and the flag with the stage and so does not depend on the stage object
// itself.
std::function<base::Result<std::string>(const base::Context&)> lspToolSourceEnabler(
    const lspStage& stage, std::shared_ptr<tool::Registry> registry) {
  if (!stage.manager) return nullptr;
  return [manager = stage.manager, flag = stage.toolsRegistered,
          registry = std::move(registry)](const base::Context&) -> base::Result<std::string> {
    // The exchange tests and sets in one step: the first call sees false and registers the tools,
    // and later calls see true and just report it, even if two calls overlap.
    if (flag->exchange(true)) return std::string("Language-server tools are already enabled.");
    auto names = addTools(*registry, lsp::NewTools(manager));
    return fmt::format("Enabled language-server tools: {}.", fmt::join(names, ", "));
  };
}

}  // namespace kestovan::boot
