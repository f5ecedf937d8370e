/*
 * Routes a user turn over the session's capabilities and puts the rendered result in front of the
 * composed text. withCapabilityRoute picks the routing text, routeCapabilities copies the wired
 * state, has catalogFor build a catalogue and records the decision in the audit, and the ledgers
 * are seeded before the block is rendered. The setters change the wired state under a mutex, and
 * routing works on its copy outside it. The Controller methods at the end only forward.
 */
#include "control/caproute.h"

#include "agent/capproxy.h"
#include "agent/coordinator.h"
#include "base/context.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "usertext/usertext.h"

namespace kestovan::control {

namespace {

std::string caprouteStripped(std::string_view text) {
  // Trimming comes after stripping, because a removed block can leave white space behind; text
  // made only of such blocks ends up empty.
  return std::string(base::TrimUnicodeSpace(usertext::StripTransientUserBlocks(text)));
}

// The proxy's connected tools as the "use_capability" tool of the registry reports them.
std::optional<capability::CachedToolTable> caprouteRegistryProxyTools(
    const std::shared_ptr<tool::Registry>& reg) {
  if (!reg) return std::nullopt;
  auto t = reg->Get(agent::kUseCapabilityName);
  if (!t) return std::nullopt;
  // Another tool may be registered under this name; the cast then gives null and the proxy tools
  // count as unknown. The shared pointer t keeps the tool alive during the call.
  auto* proxy = dynamic_cast<agent::UseCapabilityTool*>(t.get());
  if (!proxy) return std::nullopt;
  return proxy->ConnectedProxyTools();
}

}  // namespace

std::string capabilityRoutingText(std::string_view composed, std::string_view raw) {
  std::string text = caprouteStripped(raw);
  // Raw input consisting only of transient blocks also lands here, not just a missing one.
  if (text.empty()) text = caprouteStripped(composed);
  return text;
}

std::string controllerCapabilityRoute::profile() const {
  return p_.profile.empty() ? std::string(capability::kProfileBalanced) : p_.profile;
}

controllerCapabilityRoute::wiring controllerCapabilityRoute::wired() const {
  // Returns a copy, so the lock is not held while a catalogue is built or a router model is
  // awaited.
  std::lock_guard lock(mu_);
  return w_;
}

std::string controllerCapabilityRoute::withCapabilityRoute(std::string composed,
                                                           std::string_view raw) {
  const std::string text = capabilityRoutingText(composed, raw);
  if (text.empty()) return composed;
  const capability::RouteDecision decision = routeCapabilities(text);
  // Seeding comes before the test for an empty block, so a decision that renders to nothing still
  // replaces the earlier route.
  if (p_.executor) p_.executor->SeedCapabilityRoute(decision);
  // The cast gives null for an absent runner as well as for one that is not a coordinator, so
  // neither needs a separate check.
  if (auto* coord = dynamic_cast<agent::Coordinator*>(p_.runner.get())) {
    if (auto planner = coord->PlannerAgent()) planner->SeedCapabilityRoute(decision);
  }
  const std::string block = capability::RenderTransientBlock(decision);
  if (block.empty()) return composed;
  return block + "\n\n" + composed;
}

capability::Catalog controllerCapabilityRoute::catalogFor(const wiring& w,
                                                          const std::string& profile) {
  std::shared_ptr<tool::Registry> reg = p_.mcp ? p_.mcp->registry() : nullptr;
  std::vector<tool::ContractEntry> tools;
  if (reg) tools = reg->ContractEntries();

  capability::MCPTables tables;
  std::optional<capability::CachedToolTable> proxy;
  // The wired function is asked first; the registry's proxy tool is used only when that function
  // is unset or returns none.
  if (w.proxyToolsFn) proxy = w.proxyToolsFn();
  if (!proxy) proxy = caprouteRegistryProxyTools(reg);
  if (proxy) tables.ProxyTools = std::move(*proxy);

  std::vector<skill::Skill> skills;
  if (p_.skills) skills = p_.skills->list();

  std::vector<config::PluginEntry> servers;
  if (p_.runtime) {
    agent::MCPCatalogState state = p_.runtime.CapabilityCatalogState();
    // The runtime's tables, its proxy-connected tools included, replace the ones found above.
    state.ApplyTo(tables);
    // The entries are moved out only after ApplyTo has used the state.
    servers = std::move(state.Entries);
  } else if (!w.pluginCfg.empty()) {
    // The wired declarations and their cached tools are used only without a runtime, so the two
    // sources are not mixed.
    servers = w.pluginCfg;
    tables.CachedTools = w.capCachedTools;
    tables.CacheCurrent = w.capCacheKeyOK;
  }

  if (p_.mcp) {
    // Live connections are added last, on top of whatever the runtime or the caches supplied.
    for (std::string& name : p_.mcp->serverNames()) tables.Connected.insert_or_assign(name, true);
    // A later failure of a server replaces an earlier one.
    for (mcp::Failure& f : p_.mcp->failures()) {
      tables.Failures.insert_or_assign(std::move(f.Name), std::move(f.Error));
    }
  }
  return capability::BuildCatalog(tools, skills, servers, profile, tables);
}

capability::Catalog controllerCapabilityRoute::capabilityCatalog() {
  return catalogFor(wired(), profile());
}

capability::RouteDecision controllerCapabilityRoute::routeCapabilities(std::string_view text) {
  // One snapshot serves the whole routing, so a rewiring in between cannot pair an old catalogue
  // with a new router.
  wiring w = wired();
  const std::string prof = profile();
  const capability::Catalog catalog = catalogFor(w, prof);
  const bool delivery = prof == capability::kProfileDelivery;

  // The profile is never empty here, because profile() turns "" into balanced; only the exact
  // delivery profile takes the delivery route.
  capability::RouteDecision decision = delivery ? capability::RouteDelivery(text, catalog.Entries)
                                                : capability::Route(text, catalog.Entries);
  if (w.capabilityProxy) decision.CapabilityProxy = true;

  // The semantic step needs all three: the delivery profile, a router, and no strong lexical
  // match. Otherwise the lexical decision stands and the audit records a plain route.
  if (delivery && w.semanticRouter && !capability::hasStrongMatch(decision)) {
    // The turn's cancellation must not reach the router; its own bound ends the wait.
    base::Clock& clock = w.semanticRouter->Clock ? *w.semanticRouter->Clock : base::RealClock();
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), kCapabilityRouteSemanticTimeout, clock);
    // Must be read before the call below overwrites decision; an equal count afterwards is what
    // the audit gets as its second flag.
    const size_t before = decision.Candidates.size();
    decision = w.semanticRouter->RouteSemantic(ctx, text, catalog, decision);
    cancel();
    w.capabilityAudit.RecordRoute(true, decision.Candidates.size() == before);
    // The router's result replaced the whole decision, so the flag is set again instead of relying
    // on the router to carry it over.
    if (w.capabilityProxy) decision.CapabilityProxy = true;
  } else {
    w.capabilityAudit.RecordRoute(false, false);
  }
  w.capabilityAudit.RecordDecision(decision);
  return decision;
}

void controllerCapabilityRoute::WireCapabilityRouting(
    const std::vector<config::PluginEntry>& plugins, const std::vector<mcp::Spec>& specs,
    std::shared_ptr<capability::SemanticRouter> router, capability::Audit audit) {
  // The schema caches are read before the lock: only the swap is guarded.
  capability::CachedToolsForSpecs cached = capability::LoadCachedToolsForSpecs(specs);
  std::lock_guard lock(mu_);
  // These five fields change under one lock, so a snapshot holds either the old set or the new
  // one. The proxy flag and proxy function keep their values.
  w_.pluginCfg = plugins;
  w_.capCachedTools = std::move(cached.CachedTools);
  w_.capCacheKeyOK = std::move(cached.CacheCurrent);
  w_.semanticRouter = std::move(router);
  w_.capabilityAudit = std::move(audit);
}

void controllerCapabilityRoute::SetCapabilityProxyRouting(bool on) {
  std::lock_guard lock(mu_);
  w_.capabilityProxy = on;
}

void controllerCapabilityRoute::SetCapabilityProxyTools(capabilityProxyToolsFunc fn) {
  std::lock_guard lock(mu_);
  // Routing calls a copy of this function with the lock released; an empty function brings back
  // the registry lookup.
  w_.proxyToolsFn = std::move(fn);
}

// ---- The controller's operations ----------------------------------------------------------------

std::string Controller::withCapabilityRoute(std::string composed, std::string_view raw) {
  // Goes through routing_ without a null check, so it must be set before a turn is composed.
  return routing_->withCapabilityRoute(std::move(composed), raw);
}

capability::RouteDecision Controller::routeCapabilities(std::string_view text) {
  // Without a capability route the caller gets an empty decision, and the setters below do
  // nothing.
  return caproute_ ? caproute_->routeCapabilities(text) : capability::RouteDecision{};
}

void Controller::WireCapabilityRouting(const std::vector<config::PluginEntry>& plugins,
                                       const std::vector<mcp::Spec>& specs,
                                       std::shared_ptr<capability::SemanticRouter> router,
                                       capability::Audit audit) {
  if (caproute_) caproute_->WireCapabilityRouting(plugins, specs, std::move(router), audit);
}

void Controller::SetCapabilityProxyRouting(bool on) {
  if (caproute_) caproute_->SetCapabilityProxyRouting(on);
}

void Controller::SetCapabilityProxyTools(capabilityProxyToolsFunc fn) {
  if (caproute_) caproute_->SetCapabilityProxyTools(std::move(fn));
}

}  // namespace kestovan::control
