// Stages 20 and 21 of Build: the tool families beyond the built-in and MCP tools, and the MCP
// capability runtime with, where it is wanted, the capability ledger and audit.
//
// Outside the economy profile every family is registered at once by running the enablers of the
// tool-source connector in a fixed order (the enablers keep the once-only flags, so a family is
// never registered twice); in the economy profile only "ask" and "connect_tool_source" are
// registered and the model switches families on through the connector. Stage 21 then adds
// "use_capability" last, in the delivery profile or when a planner is wanted.
//
//   auto fam = boot::buildToolFamiliesStage(ctx, st, *reg, enablers);
//   auto cap = boot::buildCapabilityStage(ctx, st, {.host = host, .registry = reg, ...});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/capruntime.h"
#include "base/context.h"
#include "base/error.h"
#include "boot/build_stages.h"
#include "boot/provider.h"
#include "boot/toolsource.h"
#include "capability/ledger.h"
#include "config/config.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "tool/registry.h"

namespace kestovan::boot {

// Stage 20's result: the connector (economy profile only; null otherwise).
struct toolFamiliesStage {
  std::shared_ptr<toolSourceConnector> connector;
};

// Stage 20 on the registry. Outside the economy profile the enablers run in this order: task,
// read-only task, sessions, memory, then "ask" is registered, then install, skills (which also
// enables the read-only skill and the slash commands with skills) and commands. An absent
// enabler's family is left out. In the economy profile: "ask", then the connector over the
// enablers. An enabler's error ends the stage with "enable <source> tools: <cause>".
base::Result<toolFamiliesStage> buildToolFamiliesStage(const base::Context& ctx,
                                                       const buildState& st, tool::Registry& reg,
                                                       toolSourceEnablers enablers);

// What stage 21 works from (other stages make these).
struct capabilityStageInputs {
  std::shared_ptr<mcp::Host> host;
  std::shared_ptr<tool::Registry> registry;
  // One spec per configured MCP declaration of st.cfg.plugins, enabled or not, made with the
  // runtime's spec options; their cached tools are read by the runtime.
  std::vector<mcp::Spec> specs;
  // The catalogue callback of the runtime (may be absent).
  agent::CatalogFunc catalog;
  // The servers the proxy offers (none: every declaration).
  std::optional<agent::ServerNameSet> enabled;
  // Run before and after the runtime is made when the enabled-skills store exists: the
  // skill-to-MCP binding, and the runtime profile with the readiness filter. Either may be absent.
  std::function<void()> bindSkills;
  std::function<void(const agent::MCPCapabilityRuntime&)> skillReadiness;
};

// Stage 21's result.
struct capabilityStage {
  agent::MCPCapabilityRuntime runtime;
  // The planner entry when a planner is wanted (see plannerWanted).
  std::optional<ResolvedModelEntry> planner;
  bool plannerWanted = false;
  // Made in the delivery profile or when a planner is wanted; absent otherwise.
  std::optional<capability::Ledger> ledger;
  std::optional<capability::Audit> audit;
};

// The planner entry a runtime wants: none when DisablePlanner is set, the profile is economy,
// `planner_model` of [agent] is blank after trimming, it resolves to no entry, or the entry's
// model is the executor entry's model.
std::optional<ResolvedModelEntry> wantedPlanner(const buildState& st);

// Stage 21. Never fails: servers without a cache simply have no cached tools.
capabilityStage buildCapabilityStage(const base::Context& ctx, const buildState& st,
                                     capabilityStageInputs in);

}  // namespace kestovan::boot
