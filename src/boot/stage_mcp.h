// The MCP servers and language servers of a runtime (stages 14 and 15 of Build) and the launch
// launch settings of configured MCP servers.
//
// Stage 14 puts the MCP servers into the runtime's tool registry: the front end's extra servers
// are connected while building (5 seconds each at most), every configured server gets placeholder
// tools that start it on first use (at once in the background when no cached tool list exists).
// The economy profile touches no server: the servers go to the connector's table instead.
//
// Launch trust: a server that the workspace declares itself ("kestovan.toml", ".mcp.json") asks
// for launch approval and counts as authorised only while a stored launch grant matches its
// launch identity, so a cloned repository's server never starts without the user's grant; its
// placeholders report the launch trust's blocked text.
//
// Lifetimes: the build's context is the lifecycle of every server and placeholder started here,
// so it must live as long as the controller. The clean-up closes a host the runtime owns (never a
// shared one), then the language-server manager. A build that fails after these stages closes
// them with closeMCPStage / the clean-up.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "boot/build_stages.h"
#include "capability/catalog.h"
#include "config/config.h"
#include "lsp/manager.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "sandbox/shell.h"
#include "skill/skill.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::mcplaunch {
class Manager;
}

namespace kestovan::boot {

// How long stage 14 waits for one extra server.
inline constexpr base::Duration kExtraServerWait = std::chrono::seconds(5);
// Eager servers whose recent start-ups all took this long start in the background.
inline constexpr base::Duration kEagerStartupBudget = std::chrono::seconds(5);
// The configuration source of a front end's server that names none.
inline constexpr std::string_view kHostSessionSource = "host_session";

// The settings shared by the launch settings of one runtime.
struct PluginSpecOptions {
  base::Duration DefaultStartupTimeout{0};
  base::Duration DefaultCallTimeout{0};
  // The workspace's launch grants; project-declared servers fall back to the workspace's manager
  // under the program home when absent.
  std::shared_ptr<mcplaunch::Manager> LaunchManager;
  // Origin label of a declaration that carries none.
  std::string ConfigSource;
  // Parent of the servers' private state folders; empty: no state folders, no confinement.
  std::string StateHome;
  // Extra writable roots of confined servers, and the roots they may not read.
  std::vector<std::string> WriterRoots;
  std::vector<std::string> ForbidReadRoots;
  // Whether a confined server may use the network.
  bool Network = false;
  // Server name to the plugin package that contributed it.
  std::map<std::string, std::string> PackageOwners;
};

// One Spec per declaration, same order and count.
std::vector<mcp::Spec> PluginSpecsForRootWithOptions(
    const std::vector<config::PluginEntry>& entries, std::string_view workspace_root,
    const PluginSpecOptions& opts);
// The launch settings of one declaration (variables expanded, known-server adjustments, isolation;
// project declarations require launch approval and carry a stored grant's authorisation).
mcp::Spec pluginSpecFromEntryWithOptions(std::string_view workspace_root,
                                         const config::PluginEntry& entry,
                                         const PluginSpecOptions& opts);
// The private state folder and, for a "confined" server, its sandbox: the state folder and the
// writer roots writable, the workspace and the user's home readable, the forbidden roots hidden,
// the network as the options say. Nothing happens for a null spec; a blank StateHome only fills
// an empty process mode with "host".
void applyMCPIsolation(mcp::Spec* spec, std::string_view workspace_root,
                       const PluginSpecOptions& opts);
// Copies of specs with the known-server adjustments applied.
std::vector<mcp::Spec> applyKnownPluginOverrides(const std::vector<mcp::Spec>& specs,
                                                 std::string_view workspace_root);
// Trimmed tool name to limit for every entry with a name and a positive number of seconds; none
// when no entry remains.
std::optional<std::map<std::string, base::Duration>> toolTimeoutDurations(
    const std::map<std::string, int64_t>& seconds);
// Server name to its plugin package, for the configured servers a package contributed.
std::map<std::string, std::string> pluginPackageOwners(const config::Config* cfg);
// The eager declarations and all others, each in input order.
std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> partitionByTier(
    const std::vector<config::PluginEntry>& entries);
// A front end's server made ready for this runtime: unset limits, workspace, launch manager and
// source filled from the options ("host_session"), authorised unless it needs launch approval,
// then isolated.
mcp::Spec prepareExtraSpec(mcp::Spec spec, std::string_view workspace_root,
                           const PluginSpecOptions& opts);

// What stage 14 hands on.
struct mcpStage {
  std::shared_ptr<mcp::Host> host;
  bool sharedHost = false;  // the host came from Options::SharedHost: never closed here
  PluginSpecOptions specOptions;
  // The enabled configured declarations and their trimmed non-empty names.
  std::vector<config::PluginEntry> enabled;
  std::set<std::string> enabledNames;
  // The configured servers' specs (eager, then lazy) and the prepared extra specs.
  std::vector<mcp::Spec> configured;
  std::vector<mcp::Spec> extras;
  // Economy profile: the connector's table and its names in first-seen order.
  std::map<std::string, mcp::Spec> economyTable;
  std::vector<std::string> economyNames;
  // Texts of eager servers moved to the background tier.
  std::vector<std::string> demotions;
  // The tools registered by this stage, in order.
  std::vector<std::string> registered;
};

// Stage 14 over the registry of stage 13 and its sandbox settings (write roots, forbidden
// read roots, network switch). ctx is the lifecycle of the servers started. Never fails.
// The MCP tools a skill may bind to: the registry's bindings of the skill's plugin package (their
// servers count as connected), then the cached tools of each not-connected server of that package
// whose schema cache is current, in declaration and cache order. Packages compare exactly, so a
// skill without a package matches the servers without one.
std::vector<tool::MCPBinding> skillMCPBindings(const tool::Registry* registry,
                                               const std::vector<mcp::Spec>& specs,
                                               const capability::CachedToolsForSpecs& cached,
                                               const skill::Skill& s);

mcpStage buildMCPStage(const base::Context& ctx, const buildState& st,
                       const std::shared_ptr<tool::Registry>& registry,
                       const sandbox::Spec& sandbox);

// Closes the host of the stage unless it is shared (the failure path of a build).
void closeMCPStage(mcpStage& stage);

// The language-server table: the built-in servers with the configured ones laid over them.
lsp::SpecTable LSPSpecs(const config::LSPConfig& cfg);

// What stage 15 hands on.
struct lspStage {
  // Run by the controller when it is closed: the owned host, then the language servers.
  std::function<void()> cleanup;
  // The manager when `enabled` of [lsp] is set.
  std::shared_ptr<lsp::Manager> manager;
  // Set once the four language-server tools are in the registry (shared with the connector's
  // language-server source, so they are never registered twice).
  std::shared_ptr<std::atomic<bool>> toolsRegistered = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> registered;
};

// Stage 15: the clean-up and, when switched on, the language servers (tools registered at once
// outside the economy profile).
lspStage buildLSPStage(const buildState& st, const mcpStage& mcp,
                       const std::shared_ptr<tool::Registry>& registry);

// The connector's language-server source: registers the four tools once and says what it did.
std::function<base::Result<std::string>(const base::Context&)> lspToolSourceEnabler(
    const lspStage& stage, std::shared_ptr<tool::Registry> registry);

}  // namespace kestovan::boot
