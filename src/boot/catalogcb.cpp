/*
 * Joins the state of the MCP host, the tool registry and the skill store into one capability
 * catalogue. The catalogue function and the readiness check both go through catalogcbBuild, which
 * takes the server entries from the capability runtime once its cell is filled, and from the
 * captured configuration before that. The tool bindings bypass the catalogue and pass their
 * captured parts to the supplied function.
 */
#include "boot/catalogcb.h"

#include <utility>

namespace kestovan::boot {

namespace {

capability::Catalog catalogcbBuild(const catalogCallbackInputs& in, const skill::Store* store) {
  capability::MCPTables tables;
  if (in.host) {
    for (std::string& name : in.host->ServerNames()) {
      tables.Connected.insert_or_assign(std::move(name), true);
    }
    // A later record of the same server wins.
    for (mcp::Failure& f : in.host->Failures()) {
      tables.Failures.insert_or_assign(std::move(f.Name), std::move(f.Error));
    }
  }
  std::vector<tool::ContractEntry> tools;
  if (in.registry) tools = in.registry->ContractEntries();
  std::vector<skill::Skill> skills;
  if (store != nullptr) skills = store->List();

  // The cell returns its value under its own lock, so a clear() during this call does not change
  // which branch is taken below.
  agent::MCPCapabilityRuntime rt = in.runtime ? in.runtime->get() : agent::MCPCapabilityRuntime();
  if (rt) {
    // One snapshot under the runtime's read lock.
    agent::MCPCatalogState state = rt.CapabilityCatalogState();
    state.ApplyTo(tables);
    return capability::BuildCatalog(tools, skills, state.Entries, in.profile, tables);
  }
  // The captured cache and in.plugins count only while there is no runtime; after that its state
  // supplies the entries.
  tables.CachedTools = in.cached.CachedTools;
  tables.CacheCurrent = in.cached.CacheCurrent;
  return capability::BuildCatalog(tools, skills, in.plugins, in.profile, tables);
}

}  // namespace

capability::Catalog buildRuntimeCapabilityCatalog(const catalogCallbackInputs& in) {
  return catalogcbBuild(in, in.skills.get());
}

agent::CatalogFunc newCapabilityCatalogFunc(catalogCallbackInputs in) {
  return [in = std::move(in)] { return buildRuntimeCapabilityCatalog(in); };
}

skill::RequiresReadyFunc newRequiresReadyFunc(catalogCallbackInputs in) {
  // The store holds this function: a strong hold of the store from here would keep both alive.
  std::weak_ptr<skill::Store> weak = in.skills;
  // Without this reset the captured inputs would still own the store, and the weak pointer would
  // break no loop.
  in.skills.reset();
  return [in = std::move(in), weak = std::move(weak)](const std::vector<std::string>& ids) {
    // Once the store is gone this is null, and the catalogue is built without skills.
    std::shared_ptr<skill::Store> store = weak.lock();
    return catalogcbBuild(in, store.get()).RequiresReady(ids).Missing;
  };
}

skill::ToolBindingsFunc newSkillToolBindingsFunc(std::shared_ptr<tool::Registry> registry,
                                                 std::vector<mcp::Spec> specs,
                                                 capability::CachedToolsForSpecs cached,
                                                 skillBindingsFunc bindings) {
  if (!registry || !bindings) return {};
  return [registry = std::move(registry), specs = std::move(specs), cached = std::move(cached),
          bindings = std::move(bindings)](const skill::Skill& s) {
    return bindings(*registry, specs, cached, s);
  };
}

}  // namespace kestovan::boot
