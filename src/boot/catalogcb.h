// The runtime's capability catalogue callbacks: the catalogue function of the MCP capability
// runtime, and the skill store's readiness check and MCP tool bindings. Each call builds a fresh
// catalogue from the live parts of the runtime (registry, skill store, MCP host, and the
// capability runtime once it exists); nothing is cached between calls and nothing is changed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/capruntime.h"
#include "capability/catalog.h"
#include "config/config.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "skill/store.h"
#include "tool/registry.h"

namespace kestovan::boot {

// The cell the capability runtime is put into right after it is made; empty before. The runtime
// holds its catalogue function, which holds the cell: the runtime's clean-up clears the cell to
// let the runtime go.
class capabilityRuntimeCell {
 public:
  void set(agent::MCPCapabilityRuntime rt) {
    std::lock_guard lock(mu_);
    rt_ = std::move(rt);
  }
  void clear() { set(agent::MCPCapabilityRuntime()); }
  agent::MCPCapabilityRuntime get() const {
    std::lock_guard lock(mu_);
    return rt_;
  }

 private:
  mutable std::mutex mu_;
  agent::MCPCapabilityRuntime rt_;
};

// What the catalogue is built from; captured when the runtime is built. Any pointer may be
// absent.
struct catalogCallbackInputs {
  std::shared_ptr<mcp::Host> host;
  std::shared_ptr<tool::Registry> registry;
  std::shared_ptr<skill::Store> skills;
  std::vector<config::PluginEntry> plugins;  // the configuration's [[plugins]] entries
  std::string profile;                       // "economy", "delivery" or "balanced"
  capability::CachedToolsForSpecs cached;    // loaded once from the schema caches
  std::shared_ptr<capabilityRuntimeCell> runtime;
};

// A fresh catalogue of the runtime's current state.
capability::Catalog buildRuntimeCapabilityCatalog(const catalogCallbackInputs& in);

// The capability runtime's catalogue function.
agent::CatalogFunc newCapabilityCatalogFunc(catalogCallbackInputs in);
// The skill store's readiness check: the trimmed, non-blank ids that are not ready, in order.
// It holds the store weakly (the store keeps the function).
skill::RequiresReadyFunc newRequiresReadyFunc(catalogCallbackInputs in);

// The MCP bindings of one skill from the registry, the server settings and their cached tools.
using skillBindingsFunc = std::function<std::vector<tool::MCPBinding>(
    const tool::Registry& registry, const std::vector<mcp::Spec>& specs,
    const capability::CachedToolsForSpecs& cached, const skill::Skill& s)>;
// The skill store's binding callback over the captured parts; none without a registry.
skill::ToolBindingsFunc newSkillToolBindingsFunc(std::shared_ptr<tool::Registry> registry,
                                                 std::vector<mcp::Spec> specs,
                                                 capability::CachedToolsForSpecs cached,
                                                 skillBindingsFunc bindings);

}  // namespace kestovan::boot
