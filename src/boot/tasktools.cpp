// The subagent callbacks of a runtime and its task-tool factory (see tasktools.h).
#include "boot/tasktools.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "boot/agentsettings.h"
#include "boot/provider.h"
#include "boot/subagents.h"
#include "config/effort.h"
#include "config/load/resolve.h"
#include "paths/locations.h"

namespace kestovan::boot {
namespace {

// "name/model", or the name alone when the entry has no model.
std::string tasktoolsEntryRef(const config::ProviderEntry& e) {
  if (base::TrimSpace(e.model).empty()) return e.name;
  return e.name + "/" + e.model;
}

}  // namespace

// Starts from the main model's entry, swaps it when a model is named, fits the effort to the
// resulting entry, and then builds the provider. Price and context window come from that same
// entry, so they describe the model that will actually run.
base::Result<agent::SubagentConnection> resolveSubagentProvider(const subagentModels& m,
                                                                std::string_view model,
                                                                std::string_view effort) {
  // Decides how unknown values are treated: with a resolver present, models and efforts the
  // configuration cannot judge are passed on to it, and without one they are errors.
  const bool external = m.resolver != nullptr;
  config::ProviderEntry entry = m.entry;
  std::string ref = tasktoolsEntryRef(entry);
  if (!base::TrimSpace(model).empty()) {
    // The configuration is asked first even when a resolver exists, so a configured model keeps
    // its configured price and window.
    if (std::optional<config::ProviderEntry> found = config::ResolveModel(m.cfg.get(), model)) {
      entry = std::move(*found);
      ref = tasktoolsEntryRef(entry);
    } else if (!external) {
      return base::Fail(base::Errorf("{} {}", ErrUnknownModel, base::Quote(model)));
    } else {
      // The entry is made up from the resolver, but the reference stays exactly as the caller
      // wrote it.
      entry = syntheticEntryFromResolver(m.resolver.get(), model);
      ref = std::string(model);
    }
  }
  // Left unset when no effort is requested, which keeps "no override" distinct from an override
  // that normalises to an empty text.
  std::optional<std::string> effort_override;
  if (!base::TrimSpace(effort).empty()) {
    base::Result<std::string> normalised = config::NormalizeEffort(&entry, effort);
    if (normalised) {
      effort_override = std::move(*normalised);
    } else if (!external) {
      return base::Fail(normalised.error());
    } else {
      effort_override = std::string(effort);
    }
  }
  auto prov = resolveProvider(*m.cfg, ref, effort_override, m.resolver.get(), m.proxy);
  if (!prov) return base::Fail(prov.error());
  agent::SubagentConnection conn;
  conn.Provider = std::move(*prov);
  // An entry without a price leaves the pricing pointer unset. The price is copied, since the
  // local entry ends with this call.
  if (entry.price) conn.Pricing = std::make_shared<const provider::Pricing>(*entry.price);
  conn.ContextWindow = entry.context_window;
  return conn;
}

// The callback shares ownership of the models, so it stays usable after the code that created it
// has returned.
agent::SubagentProviderResolver subagentProviderResolver(std::shared_ptr<const subagentModels> m) {
  return [m = std::move(m)](std::string_view model, std::string_view effort) {
    return resolveSubagentProvider(*m, model, effort);
  };
}

agent::TranscriptIdentityResolver subagentIdentity(std::shared_ptr<const subagentModels> m) {
  return [m = std::move(m)](std::string_view model, std::string_view effort) {
    // Passing the address of the entry is sound because the captured pointer keeps its owner alive
    // during the call.
    return subagentEffectiveIdentity(m->cfg.get(), m->mainModel, &m->entry, model, effort);
  };
}

agent::ProfileConfigResolver profileConfigModelLookup(std::shared_ptr<const config::Config> cfg) {
  return [cfg = std::move(cfg)](std::string_view profile) {
    return agent::profileConfigModel(cfg->agent, profile);
  };
}

agent::ProfileConfigResolver profileConfigEffortLookup(std::shared_ptr<const config::Config> cfg) {
  return [cfg = std::move(cfg)](std::string_view profile) {
    return agent::profileConfigEffort(cfg->agent, profile);
  };
}

std::function<bool()> bashSandboxEnforcedProbe(const sandbox::Spec& spec) {
  // Enforce() is evaluated once, when the probe is made. The callback holds the answer and not a
  // reference to the spec, so it may outlive it.
  return [enforced = spec.Enforce()] { return enforced; };
}

// Requires in.models and its configuration to be non-null, as both are dereferenced at once.
std::shared_ptr<agent::TaskTool> newTaskTool(const taskToolInputs& in) {
  const subagentModels& m = *in.models;
  const config::AgentConfig& agent_cfg = m.cfg->agent;
  agent::TaskToolOptions o;
  o.Provider = in.provider;
  if (m.entry.price) o.Pricing = std::make_shared<const provider::Pricing>(*m.entry.price);
  o.ParentRegistry = in.registry;
  // Negative limits become 0, so -3 turns into 0 while 40 stays 40.
  o.MaxSteps = in.maxSteps < 0 ? 0 : in.maxSteps;
  o.ContextWindow = m.entry.context_window;
  applyAgentCompaction(o, agent_cfg);
  o.Temperature = agent_cfg.temperature;
  o.KeepPolicy = in.keepPolicy;
  o.SystemPrompt = std::string(agent::DefaultSubagentSystemPrompt);
  o.Gate = in.gate;
  o.SubagentModel = in.taskModel;
  o.SubagentEffort = in.taskEffort;
  o.ResolveProvider = subagentProviderResolver(in.models);

  std::shared_ptr<agent::TaskTool> task = agent::NewTaskToolWithOptions(std::move(o));
  // The main model and its effort are recorded as the parent's identity, and the identity resolver
  // works out the values for a subagent that asks for others.
  task->WithTranscripts(in.store, in.workspaceRoot, m.mainModel, m.entry.effort)
      .WithTranscriptIdentityResolver(subagentIdentity(in.models))
      .WithMaxSubagentDepth(in.depthLimit)
      .WithDeliveryProfile(in.delivery)
      .WithWorkspaceLease(in.lease)
      .WithScheduler(in.scheduler)
      .WithProfileLookup(agent::SkillProfileLookup(in.skills))
      .WithProfileConfigResolvers(profileConfigModelLookup(m.cfg), profileConfigEffortLookup(m.cfg))
      .WithBashSandboxEnforced(bashSandboxEnforcedProbe(in.sandbox));
  // The runtime comes from a callback that is run for each tool built, and an empty callback
  // leaves the tool without one.
  if (in.capabilityRuntime) task->WithCapabilityRuntime(in.capabilityRuntime());
  if (in.recoveryGate) {
    // The callback itself may return null, in which case no gate is attached.
    if (std::shared_ptr<agent::RecoveryGate> gate = in.recoveryGate()) {
      task->WithRecoveryGate(std::move(gate));
    }
  }
  return task;
}

// The factory owns its copy of the inputs. Each call builds a separate tool and runs the input
// callbacks again, while the store, scheduler and models come from the same stored inputs.
taskToolFactory taskToolConstructor(taskToolInputs in) {
  return [in = std::move(in)] { return newTaskTool(in); };
}

}  // namespace kestovan::boot
