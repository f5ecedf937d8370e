/*
 * Fills the tool registry in two steps and decides whether a planner model takes part. The first
 * step either runs the family enablers around the "ask" tool or, in the economy profile, hands
 * them unrun to a connector. The second builds the MCP capability runtime and, when needed, adds
 * its frontend to the same registry, so it has to run after the first for that tool to come last.
 */
#include "boot/stage_families.h"

#include <string_view>
#include <utility>

#include "agent/ask.h"
#include "agent/capproxy.h"
#include "base/format.h"

namespace kestovan::boot {

namespace {

// Runs one enabler when present; its text is not used here.
base::Error familiesRunEnabler(const base::Context& ctx, std::string_view source,
                               const toolSourceEnabler& enabler) {
  // An absent enabler counts as success, so callers can pass the whole list without checking it.
  if (!enabler) return {};
  auto text = enabler(ctx);
  if (!text) return base::Errorf("enable {} tools: {}", source, text.error());
  return {};
}

}  // namespace

base::Result<toolFamiliesStage> buildToolFamiliesStage(const base::Context& ctx,
                                                       const buildState& st, tool::Registry& reg,
                                                       toolSourceEnablers enablers) {
  toolFamiliesStage out;
  if (st.economy) {
    reg.Add(std::make_shared<agent::AskTool>());
    // The enablers are moved away here, which is fine because this branch returns before the
    // tables below point into them.
    out.connector = NewToolSourceConnector(std::move(enablers));
    reg.Add(out.connector);
    return out;
  }
  // The tables point at the by-value parameter instead of copying each function; the pointers are
  // used only within this call.
  const std::pair<std::string_view, const toolSourceEnabler*> before_ask[] = {
      {"task", &enablers.task},
      {"read_only_task", &enablers.readOnlyTask},
      {"sessions", &enablers.sessions},
      {"memory", &enablers.memory},
  };
  for (const auto& [source, enabler] : before_ask) {
    // The first failure ends the stage, but tools that earlier enablers registered stay in the
    // registry.
    if (auto err = familiesRunEnabler(ctx, source, *enabler)) return base::Fail(err);
  }
  reg.Add(std::make_shared<agent::AskTool>());
  const std::pair<std::string_view, const toolSourceEnabler*> after_ask[] = {
      {"install", &enablers.install},
      {"skills", &enablers.skills},
      {"commands", &enablers.commands},
  };
  for (const auto& [source, enabler] : after_ask) {
    if (auto err = familiesRunEnabler(ctx, source, *enabler)) return base::Fail(err);
  }
  return out;
}

std::optional<ResolvedModelEntry> wantedPlanner(const buildState& st) {
  if (st.opts.DisablePlanner || st.economy) return std::nullopt;
  const std::string text(base::TrimSpace(st.cfg.agent.planner_model));
  if (text.empty()) return std::nullopt;
  auto entry = resolveModelEntry(st.cfg, text, st.opts.ProviderResolver.get());
  if (!entry) return std::nullopt;
  // Only the model names are compared, not the providers: with an executor on m1, a planner entry
  // for m1 from another provider also gives no planner.
  if (entry->Entry.model == st.entry.model) return std::nullopt;
  return std::move(*entry);
}

capabilityStage buildCapabilityStage(const base::Context& ctx, const buildState& st,
                                     capabilityStageInputs in) {
  capabilityStage out;
  if (in.bindSkills) in.bindSkills();
  out.planner = wantedPlanner(st);
  out.plannerWanted = out.planner.has_value();
  out.runtime = agent::NewMCPCapabilityRuntime(ctx, in.host, in.specs, in.registry, in.catalog);
  // The servers are configured before a frontend is made from the runtime.
  out.runtime.ConfigureServers(st.cfg.plugins, in.specs, in.enabled);
  if (st.delivery || out.plannerWanted) {
    out.ledger = capability::NewLedger();
    out.audit = capability::NewAudit();
    if (in.registry) in.registry->Add(out.runtime.NewFrontend(*out.ledger, *out.audit));
  }
  if (in.skillReadiness) in.skillReadiness(out.runtime);
  return out;
}

}  // namespace kestovan::boot
