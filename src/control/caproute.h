// Capability routing of the controller: before a user turn reaches the runner, the session's
// capability catalogue (registered tools, enabled skills, configured MCP servers with their
// connected, cached and proxy-connected tools) is built afresh, the user's text is routed over it,
// the decision is seeded into the capability ledgers of the executor and of the planner's agent
// (so the turn loop can remind the model of required and preferred capabilities), and the rendered
// "<capability-route ...>" block goes in front of the text the runner receives.
//
// In the "delivery" profile a wired semantic router is asked when lexical routing found no
// "require" or "prefer" candidate. It runs under a context of its own that the turn's
// cancellation never reaches, bounded by kCapabilityRouteSemanticTimeout, so a hanging router
// model delays a turn by at most that much.
//
// Concurrency: routing runs on the turn's task, and one turn runs per controller, so two routings
// of one controller never overlap. The wired state is written by runtime assembly before the first
// turn; mu_ guards it so that a later rewiring is safe, and is held only to copy it. The MCP
// manager, the capability runtime, the skill store, the semantic router's cache and the audit
// guard themselves.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/capruntime.h"
#include "base/clock.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "capability/route.h"
#include "capability/semantic.h"
#include "config/config.h"
#include "control/extensions.h"
#include "control/routing.h"
#include "mcp/server_spec.h"

namespace kestovan::control {

// The bound of the semantic step, counted on the semantic router's clock: the router's own model
// time limit, so the controller's context ends no later than the router gives up by itself.
inline constexpr base::Duration kCapabilityRouteSemanticTimeout = capability::kSemanticTimeout;

// Lists the MCP tools connected through the capability proxy by server; none: not known here.
using capabilityProxyToolsFunc = std::function<std::optional<capability::CachedToolTable>()>;

// What routing reads of its controller; fixed when the controller is built. Any may be absent.
struct capabilityRouteParts {
  std::string profile;  // "economy", "balanced" or "delivery"; "" is "balanced"
  std::shared_ptr<mcpManager> mcp;
  std::shared_ptr<skillSet> skills;
  agent::MCPCapabilityRuntime runtime;
  std::shared_ptr<agent::Agent> executor;
  std::shared_ptr<agent::Runner> runner;
};

class controllerCapabilityRoute final : public capabilityRouting {
 public:
  explicit controllerCapabilityRoute(capabilityRouteParts parts) : p_(std::move(parts)) {}

  // The composed text behind the turn's route block and an empty line; unchanged when nothing
  // routes. The ledgers are seeded whenever there is a routing text, so a turn without candidates
  // clears the previous turn's route; with neither raw nor composed text nothing is touched.
  std::string withCapabilityRoute(std::string composed, std::string_view raw) override;
  // The decision for the routing text, counted in the audit.
  capability::RouteDecision routeCapabilities(std::string_view text);
  // The catalogue routing reads for one turn.
  capability::Catalog capabilityCatalog();

  // Keeps a copy of the declarations (none when empty), reads the cached tools of specs, and
  // replaces the router and the audit (absent ones included).
  void WireCapabilityRouting(const std::vector<config::PluginEntry>& plugins,
                             const std::vector<mcp::Spec>& specs,
                             std::shared_ptr<capability::SemanticRouter> router,
                             capability::Audit audit);
  void SetCapabilityProxyRouting(bool on);
  void SetCapabilityProxyTools(capabilityProxyToolsFunc fn);

 private:
  struct wiring {
    std::vector<config::PluginEntry> pluginCfg;
    capability::CachedToolTable capCachedTools;
    capability::ServerTable<bool> capCacheKeyOK;
    std::shared_ptr<capability::SemanticRouter> semanticRouter;
    capability::Audit capabilityAudit;
    bool capabilityProxy = false;
    capabilityProxyToolsFunc proxyToolsFn;
  };
  wiring wired() const;
  capability::Catalog catalogFor(const wiring& w, const std::string& profile);
  std::string profile() const;

  const capabilityRouteParts p_;
  mutable std::mutex mu_;
  wiring w_;
};

// The text a turn is routed on: the raw input without the host's transient blocks, trimmed; when
// that is empty the composed text treated the same way; "" when both are empty.
std::string capabilityRoutingText(std::string_view composed, std::string_view raw);

}  // namespace kestovan::control
