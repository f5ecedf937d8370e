// The subagent callbacks of a runtime and the factory of its task tool.
//
// Build fixes the values these close over (the configuration snapshot, the executor's provider
// and entry, the main model reference, the front end's resolver, the proxy settings, the tool
// registry, the subagent store, limits and flags); the callbacks run later, on the agent's tool
// tasks, whenever a subagent is about to start, and read nothing from disk again:
//
//   auto models = std::make_shared<const boot::subagentModels>(boot::subagentModels{...});
//   boot::taskToolInputs in{.models = models, ...};
//   in.recoveryGate = [&ctl] { return ctl ? ctl->RecoveryGate() : nullptr; };
//   boot::taskToolFactory make = boot::taskToolConstructor(std::move(in));
//   std::shared_ptr<agent::TaskTool> task = make();   // build time, or later by an enabler
//
// The factory does not cache: whoever calls it keeps the tool in the runtime's task-tool cell
// and calls it only while nobody else can fill that cell. A tool made after the controller exists
// (an on-demand enabler) picks up the executor's recovery gate and the capability runtime that
// the two getters give at that moment, so it is guarded like one made while building.
//
// Every callback may be called from several tasks at once: they only read values fixed here (the
// skill store guards itself).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/capruntime.h"
#include "agent/interfaces.h"
#include "agent/profiles.h"
#include "agent/scheduler.h"
#include "agent/subagentstore.h"
#include "agent/tasktool.h"
#include "base/error.h"
#include "config/config.h"
#include "netclient/netclient.h"
#include "provider/types.h"
#include "sandbox/shell.h"
#include "skill/store.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::boot {

// What the provider and identity callbacks read.
struct subagentModels {
  std::shared_ptr<const config::Config> cfg;     // the configuration snapshot; never null
  config::ProviderEntry entry;                   // the executor's entry (a copy)
  std::string mainModel;                         // the main model reference as chosen
  std::shared_ptr<provider::Resolver> resolver;  // Options::ProviderResolver; may be null
  netclient::ProxySpec proxy;                    // the network proxy settings
};

// The connection for a subagent's model and effort override. A blank model keeps the executor's
// entry; a model the configuration does not serve fails with `unknown model "<model>"` (wrapping
// ErrUnknownModel) unless a front-end resolver is present, whose catalogue then gives the entry.
// A non-blank effort is normalised for the entry (its usage error returned without a resolver;
// with one the text is passed on as written). Every call builds a new provider; its errors are
// returned unchanged. Pricing and context window are the chosen entry's.
base::Result<agent::SubagentConnection> resolveSubagentProvider(const subagentModels& m,
                                                                std::string_view model,
                                                                std::string_view effort);

// The callbacks over shared values, for the task tool and the skill runners.
agent::SubagentProviderResolver subagentProviderResolver(std::shared_ptr<const subagentModels> m);
// subagentEffectiveIdentity over the snapshot, the main reference and the executor's entry.
agent::TranscriptIdentityResolver subagentIdentity(std::shared_ptr<const subagentModels> m);

// The per-profile model and effort of `subagent_models` / `subagent_efforts` in [agent], looked
// up under SubagentModelKeys of the name; "" when none.
agent::ProfileConfigResolver profileConfigModelLookup(std::shared_ptr<const config::Config> cfg);
agent::ProfileConfigResolver profileConfigEffortLookup(std::shared_ptr<const config::Config> cfg);

// True exactly when the bash sandbox mode is "enforce" (compared exactly).
std::function<bool()> bashSandboxEnforcedProbe(const sandbox::Spec& spec);

// Everything the task tool of a runtime is made from.
struct taskToolInputs {
  std::shared_ptr<const subagentModels> models;  // never null
  std::shared_ptr<provider::Provider> provider;  // the executor's provider
  std::shared_ptr<tool::Registry> registry;      // the runtime's tool registry
  int maxSteps = 0;                              // MaxSteps of Options (negative counts as 0)
  int depthLimit = 1;                            // max_subagent_depth, at least 1
  std::string taskModel;                         // default model of the "task" subagent
  std::string taskEffort;                        // default effort of the "task" subagent
  uint32_t keepPolicy = 0;
  std::shared_ptr<agent::Gate> gate;  // the shared headless gate
  agent::SubagentStorePtr store;      // may be null (no session folder)
  std::string workspaceRoot;
  std::shared_ptr<agent::SubagentScheduler> scheduler;
  workspacelease::Owner lease;  // delivery profile only
  bool delivery = false;
  sandbox::Spec sandbox;                       // the runtime's bash sandbox settings
  std::shared_ptr<const skill::Store> skills;  // enabled skills; may be null
  // The capability runtime cell's content now (absent until the capability stage made it).
  std::function<agent::MCPCapabilityRuntime()> capabilityRuntime;
  // The executor's recovery gate now (null until the controller exists, or without one).
  std::function<std::shared_ptr<agent::RecoveryGate>()> recoveryGate;
};

// A new task tool from the inputs: executor provider, pricing and window, the [agent] compaction
// settings and temperature, the archive folder, the keep policy, the sub-agent system prompt, the
// gate and the task defaults; then the transcripts (store, workspace root, main model, executor
// effort); then identity, depth limit, delivery flag, lease, scheduler, profile lookup over the
// skills, the configuration lookups, the sandbox probe, and what the two getters give now.
std::shared_ptr<agent::TaskTool> newTaskTool(const taskToolInputs& in);

// The runtime's task-tool constructor: newTaskTool over inputs kept by the function.
using taskToolFactory = std::function<std::shared_ptr<agent::TaskTool>()>;
taskToolFactory taskToolConstructor(taskToolInputs in);

}  // namespace kestovan::boot
