// The controller stages of Build (10 to 25) in order, each stage's results threaded into the
// next, with the callbacks and cells that tie the runtime's parts together.
//
// Ownership: the tool registry is owned by the executor (and the planner's copy); everything that
// is itself kept inside the registry (the connector, the install tool, the task tool, the skill
// tools, the capability front end) reaches the registry without owning it, so dropping the
// controller frees the whole runtime. The capability runtime's catalogue function holds the
// capability cell, which holds the runtime: the clean-up clears the cell.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "boot/build_stages.h"
#include "boot/catalogcb.h"
#include "boot/installcb.h"
#include "boot/ondemand.h"
#include "boot/ondemand_skills.h"
#include "boot/services.h"
#include "boot/skillrunners.h"
#include "boot/stage_agent.h"
#include "boot/stage_families.h"
#include "boot/stage_mcp.h"
#include "boot/stage_policy.h"
#include "boot/stage_prompt.h"
#include "boot/stage_tools.h"
#include "boot/subagents.h"
#include "boot/tasktools.h"
#include "capability/catalog.h"
#include "control/binding.h"
#include "control/external.h"
#include "netclient/netclient.h"
#include "paths/locations.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace kestovan::boot {

namespace {

// A registry pointer that does not own the registry: for the callbacks and tools kept inside it.
std::shared_ptr<tool::Registry> assemblyUnownedRegistry(const std::shared_ptr<tool::Registry>& r) {
  return std::shared_ptr<tool::Registry>(std::shared_ptr<void>(), r.get());
}

// The controller's registrar of outside folders over the file tools' path resolver.
class assemblyExternalFolders final : public control::externalFolderToolRefs {
 public:
  explicit assemblyExternalFolders(std::shared_ptr<tool::builtin::PathResolver> paths)
      : paths_(std::move(paths)) {}
  void RegisterReadRoot(std::string_view token, std::string_view folder) override {
    if (paths_) paths_->RegisterReadRoot(token, folder);
  }

 private:
  std::shared_ptr<tool::builtin::PathResolver> paths_;
};

// Filled once the controller exists; read by the callbacks made before it.
struct assemblyLateCells {
  std::weak_ptr<control::Controller> controller;
  std::weak_ptr<agent::Agent> executor;
};

void assemblyWarn(const buildState& st, std::string text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = event::Level::Warn;
  e.Text = std::move(text);
  st.sink->Emit(std::move(e));
}

// Workspace trust, before any controller stage reads the configuration: an untrusted project's
// loosening values are replaced; a headless run, or a front end that asks for it, is told once
// what was ignored.
void assemblyApplyTrust(buildState& st) {
  trust::TrustedConfig trusted = trust::ApplyWorkspaceTrust(std::move(st.cfg), st.workspace_root);
  st.cfg = std::move(trusted.config);
  const bool report =
      st.opts.ReportTrustNotice || !base::TrimSpace(st.opts.HeadlessApprovalMode).empty();
  if (!trusted.notice.empty() && report) {
    assemblyWarn(st, std::move(trusted.notice));
  }
}

class runtimeAssemblyStages final : public assemblyStages {
 public:
  base::Result<std::shared_ptr<control::Controller>> finish(const base::Context& ctx,
                                                            buildState& st) override;
};

base::Result<std::shared_ptr<control::Controller>> runtimeAssemblyStages::finish(
    const base::Context& ctx, buildState& st) {
  assemblyApplyTrust(st);
  const bool trusted = trust::Trusted(st.workspace_root);

  // 10-12: prompt, memory, skills.
  auto base_prompt = buildSystemPromptStage(ctx, st);
  if (!base_prompt) return base::Fail(base_prompt.error());
  memoryStage mem = buildMemoryStage(st, std::move(base_prompt->prompt));
  skillStage skills = buildSkillStage(st, mem.prompt);

  // 13-15: built-in tools, MCP servers, language servers. From here on a failure closes the
  // servers (the clean-up never closes a shared host).
  toolsStage tools = buildToolsStage(st);
  const std::shared_ptr<tool::Registry> registry = tools.registry;
  st.registry = registry;
  const std::shared_ptr<tool::Registry> unowned = assemblyUnownedRegistry(registry);
  mcpStage mcp = buildMCPStage(ctx, st, registry, tools.sandbox);
  lspStage lsp = buildLSPStage(st, mcp, registry);
  auto cell = std::make_shared<capabilityRuntimeCell>();
  std::function<void()> cleanup = [cell, lsp_cleanup = lsp.cleanup] {
    cell->clear();
    if (lsp_cleanup) lsp_cleanup();
  };
  auto fail = [&cleanup](base::Error err) -> base::Result<std::shared_ptr<control::Controller>> {
    cleanup();
    return base::Fail(std::move(err));
  };

  // 16-19: subagent store, policy, hooks, subagent limits.
  auto store = stageSubagentStore(st, [](std::string_view dir) { return newSubagentStore(dir); });
  if (!store) return fail(store.error());
  policyStage pol = stagePolicy(st);
  st.cfg.agent.plan_mode_read_only_commands = pol.plan_mode_read_only_commands;
  std::shared_ptr<hook::Runner> hooks = stageHooks(st, trusted);
  subagentLimitsStage limits = stageSubagentLimits(st.cfg);

  auto cfg = std::make_shared<const config::Config>(st.cfg);
  auto models = std::make_shared<const subagentModels>(subagentModels{
      .cfg = cfg,
      .entry = st.entry,
      .mainModel = st.resolved_model,
      .resolver = st.opts.ProviderResolver,
      .proxy = st.proxy,
  });
  auto late = std::make_shared<assemblyLateCells>();

  // The task tool: made by the task source, guarded by the executor's recovery gate once the
  // controller exists. The factory holds the registry weakly (the task tool lives in it).
  taskToolInputs task_in{
      .models = models,
      .provider = st.provider,
      .maxSteps = pol.max_steps,
      .depthLimit = limits.max_depth,
      .taskModel = limits.task_model,
      .taskEffort = limits.task_effort,
      .keepPolicy = st.keep_policy,
      .gate = pol.headless_gate,
      .store = *store,
      .workspaceRoot = st.workspace_root,
      .scheduler = limits.scheduler,
      .lease = st.delivery ? st.lease : workspacelease::Owner(),
      .delivery = st.delivery,
      .sandbox = tools.sandbox,
      .skills = skills.enabled,
      .capabilityRuntime = [cell] { return cell->get(); },
      .recoveryGate = [late]() -> std::shared_ptr<agent::RecoveryGate> {
        if (late->controller.expired()) return nullptr;
        auto ex = late->executor.lock();
        return ex ? ex->RecoveryGate() : nullptr;
      },
  };
  newTaskToolFunc make_task = [in = std::move(task_in),
                               weak = std::weak_ptr<tool::Registry>(registry)]() mutable {
    in.registry = weak.lock();
    auto task = newTaskTool(in);
    in.registry.reset();
    return task;
  };

  // Skill runners.
  auto resolve = subagentProviderResolver(models);
  auto identity = subagentIdentity(models);
  skillRunners runners = newSkillRunners(skillRunnerInputs{
      .workspace_root = st.workspace_root,
      .scheduler = limits.scheduler,
      .parent_registry = unowned,
      .executor_provider = st.provider,
      .executor_entry = st.entry,
      .cfg = cfg,
      .resolve_subagent_provider = [resolve](std::string_view model, std::string_view effort)
          -> base::Result<skillRunProvider> {
        auto conn = resolve(model, effort);
        if (!conn) return base::Fail(conn.error());
        return skillRunProvider{conn->Provider, conn->Pricing, conn->ContextWindow};
      },
      .identity =
          [identity](std::string_view model, std::string_view effort) {
            agent::ModelEffort id = identity(model, effort);
            return std::pair{id.Model, id.Effort};
          },
      .model_ref = [cfg](const skill::Skill& s) { return subagentModelRef(cfg.get(), s); },
      .effort_ref = [cfg](const skill::Skill& s) { return subagentEffortRef(cfg.get(), s); },
      .max_depth = limits.max_depth,
      .capability_runtime = [cell] { return cell->get(); },
      .max_steps = pol.max_steps,
      .store = *store,
      .gate = pol.headless_gate,
      .keep_policy = st.keep_policy,
      .delivery = st.delivery,
      .lease = st.delivery ? st.lease : workspacelease::Owner(),
  });

  // Install and MCP callbacks: the approver asks through the controller (none when headless).
  installCallbackInputs install_in;
  install_in.life = ctx;
  install_in.host = mcp.host;
  install_in.registry = unowned;
  install_in.workspaceRoot = st.workspace_root;
  if (auto chooser = netclient::ProxyFunc(st.proxy)) install_in.net.proxy = *chooser;
  const PluginSpecOptions spec_opts = mcp.specOptions;
  const std::string root = st.workspace_root;
  install_in.specFromEntry = [root, spec_opts](const config::PluginEntry& e) {
    return base::Result<mcp::Spec>(pluginSpecFromEntryWithOptions(root, e, spec_opts));
  };
  install_in.launchManager = spec_opts.LaunchManager;
  install_in.defaultStartupTimeout = spec_opts.DefaultStartupTimeout;
  install_in.isolate = [root, spec_opts](mcp::Spec s) {
    applyMCPIsolation(&s, root, spec_opts);
    return s;
  };
  install_in.stderrStream = st.opts.Stderr;
  for (const auto& [name, spec] : mcp.economyTable) install_in.configuredSpecs.emplace(name, spec);
  install_in.approve = sessionInstallApprover(st.opts.HeadlessApprovalMode,
                                              [late] { return late->controller.lock(); });
  std::shared_ptr<installCallbacks> install = NewInstallCallbacks(std::move(install_in));

  // 20: tool families (at once) or the connector (economy).
  std::vector<command::Command> commands = loadOnDemandCommands(st.workspace_root);
  auto od_tools = std::make_shared<onDemandTools>(onDemandInputs{
      .registry = unowned,
      .enabledTools = st.cfg.tools.enabled,
      .sessionDir = st.session_dir,
      .globalSessionDir = paths::SessionDir(),
      .archiveDir = paths::ArchiveDir(),
      .memoryStore = mem.set.Store,
      .newTaskTool = std::move(make_task),
      .lspManager = lsp.manager,
      .workspace = toolsWorkspace(st, tools),
  });
  auto od_skills = std::make_shared<onDemandSkills>(onDemandSkillInputs{
      .registry = unowned,
      .store = skills.enabled,
      .indexSkills = skills.enabled_list,
      .commands = commands,
      .skillRunner = runners.skillRunner,
      .readOnlySkillRunner = runners.readOnlySkillRunner,
      .skillProfile = runners.skillProfile,
  });
  toolSourceEnablers enablers = onDemandEnablers(
      od_tools, od_skills,
      [install](const base::Context& c) { return install->installSourceEnabler(c); });
  // The language-server source shares stage 15's once-only flag.
  enablers.lsp = lspToolSourceEnabler(lsp, unowned);
  enablers.mcp = [install](const base::Context& c, std::string_view name) {
    return install->mcpServerEnabler(c, name);
  };
  enablers.mcpNames = mcp.economyNames;
  auto families = buildToolFamiliesStage(ctx, st, *registry, std::move(enablers));
  if (!families) return fail(families.error());

  // 21: capability runtime, the skills' readiness over its catalogue.
  std::vector<mcp::Spec> specs = PluginSpecsForRootWithOptions(st.cfg.plugins, root, spec_opts);
  catalogCallbackInputs catalog_in{
      .host = mcp.host,
      .registry = unowned,
      .skills = skills.enabled,
      .plugins = st.cfg.plugins,
      .profile = st.profile,
      .cached = capability::LoadCachedToolsForSpecs(specs),
      .runtime = cell,
  };
  capabilityStageInputs cap_in{
      .host = mcp.host,
      .registry = registry,
      .specs = specs,
      .catalog = newCapabilityCatalogFunc(catalog_in),
  };
  if (skills.enabled) {
    // The store keeps the binding function: it reaches the registry without owning it.
    cap_in.bindSkills = [store = skills.enabled, unowned, specs, cached = catalog_in.cached] {
      store->ConfigureToolBindings(newSkillToolBindingsFunc(
          unowned, specs, cached,
          [](const tool::Registry& reg, const std::vector<mcp::Spec>& all,
             const capability::CachedToolsForSpecs& tables,
             const skill::Skill& s) { return skillMCPBindings(&reg, all, tables, s); }));
    };
    cap_in.skillReadiness = [store = skills.enabled, profile = st.profile,
                             catalog_in](const agent::MCPCapabilityRuntime&) {
      store->ConfigureInvocationPolicy(profile, newRequiresReadyFunc(catalog_in));
    };
  }
  capabilityStage cap = buildCapabilityStage(ctx, st, std::move(cap_in));
  cell->set(cap.runtime);

  // 22-23: executor, planner.
  executorStage ex = buildExecutorStage(st,
                                        {
                                            .registry = registry,
                                            .systemPrompt = skills.prompt,
                                            .gate = pol.headless_gate,
                                            .hooks = hooks,
                                            .scheduler = limits.scheduler,
                                            .maxSteps = pol.max_steps,
                                            .maxSubagentDepth = limits.max_depth,
                                            .projectChecks = mem.project_checks,
                                        },
                                        cap);
  auto run = buildPlannerStage(
      st, ex, cap,
      {.registry = registry, .gate = pol.headless_gate, .memoryBlock = mem.set.Block()});
  if (!run) return fail(run.error());

  // 24-25: the controller's record and the controller.
  controllerPartsStage parts = buildControllerPartsStage(
      ctx, st, ex, *run, cap,
      {
          .systemPrompt = skills.prompt,
          .policy = std::move(pol.policy),
          .gate = pol.headless_gate,
          .host = mcp.host,
          .registry = registry,
          .mcpCallTimeout = spec_opts.DefaultCallTimeout,
          .mcpConfigureSpec = [install](mcp::Spec s) { return install->mcpConfigureSpec(s); },
          .commands = std::move(commands),
          .enabledSkills = skills.enabled_list,
          .allSkills = skills.all_list,
          .skillStore = skills.enabled,
          .allSkillStore = skills.all,
          .skillRunner = runners.skillRunner,
          .readOnlySkillRunner = runners.readOnlySkillRunner,
          .skillProfile = runners.skillProfile,
          .hooks = hooks,
          .memorySet = std::make_shared<const memory::Set>(mem.set),
          .cleanup = cleanup,
          .externalFolders = std::make_shared<assemblyExternalFolders>(tools.paths),
          .onRemember = onRememberCallback(st.workspace_root),
          .onRememberPlanMode = onRememberPlanModeReadOnlyCommandCallback(st.workspace_root),
      });
  parts.parts.InitRecoveryGate = true;
  parts.parts.RecoveryReviewer = parts.reviewer;
  parts.parts.RecoveryHeadless = parts.headless;
  parts.parts.Jobs = control::newManagerJobs(st.jobs);

  controllerStageInputs ctl_in{
      .specs = specs,
      .subagentProvider = [resolve](std::string_view model, std::string_view effort)
          -> base::Result<std::shared_ptr<provider::Provider>> {
        auto conn = resolve(model, effort);
        if (!conn) return base::Fail(conn.error());
        return conn->Provider;
      },
      .bindTaskTool =
          [od_tools, executor = ex.executor](control::Controller&,
                                             const agent::MCPCapabilityRuntime& runtime) {
            std::shared_ptr<agent::TaskTool> task = od_tools->taskTool();
            if (!task) return;
            task->WithCapabilityRuntime(runtime);
            if (auto gate = executor->RecoveryGate()) task->WithRecoveryGate(std::move(gate));
          },
  };
  std::shared_ptr<control::Controller> ctl =
      buildControllerStage(st, std::move(parts), cap, std::move(ctl_in));
  late->controller = ctl;
  late->executor = ex.executor;
  // The controller owns the job manager now; the executor keeps the lease.
  st.jobs.reset();
  st.lease = workspacelease::Owner();
  return ctl;
}

}  // namespace

std::shared_ptr<assemblyStages> defaultAssemblyStages() {
  static const auto stages = std::make_shared<runtimeAssemblyStages>();
  return stages;
}

}  // namespace kestovan::boot
