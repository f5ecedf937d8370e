/*
 * Turns the build state into the running agents and the controller that drives them. The executor
 * is made first, because the planner's coordinator wraps that same agent; both then travel through
 * the parts record into the controller's constructor. Executor and planner start from the same
 * shared options but keep separate sessions, and the planner records its capability use in a
 * ledger and audit of its own. A planner model that can't be used ends the build with an error,
 * while a guardian or recovery model that can't be used leaves a null pointer and the build goes
 * on.
 */
#include "boot/stage_agent.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "agent/capproxy.h"
#include "agent/registries.h"
#include "base/format.h"
#include "base/log.h"
#include "boot/agentsettings.h"
#include "capability/semantic.h"
#include "config/accessors.h"
#include "control/plannerroute.h"
#include "control/turnseams.h"
#include "paths/locations.h"

namespace kestovan::boot {

namespace {

// Used only when the guardian's policy prompt is empty. The sample object shows the model the
// field names its reply should have.
constexpr std::string_view kAgentStageGuardianFallbackPrompt =
    "You are a safety reviewer for a coding agent. Evaluate each tool call and reply with JSON: "
    "{\"risk_level\":\"low\",\"user_authorization\":\"unknown\",\"outcome\":\"allow\","
    "\"rationale\":\"reason\"}.";

// The tools the guardian's read-only registry leaves out.
const std::vector<std::string> kAgentStageGuardianDeny = {
    "task",     "read_only_task", "run_skill",       "read_only_skill", "explore",
    "research", "review",         "security_review", "read_skill",      "parallel_tasks",
    "fleet",    "install_skill",  "install_source"};

// Copies the price, so the result stays valid after the entry is gone; the planner's and
// guardian's entries are locals of their build functions. Null means that no price is configured.
std::shared_ptr<const provider::Pricing> agentStagePrice(const config::ProviderEntry& entry) {
  if (!entry.price) return nullptr;
  return std::make_shared<const provider::Pricing>(*entry.price);
}

// The options the executor and the planner share.
agent::Options agentStageSharedOptions(const buildState& st,
                                       const std::shared_ptr<control::SharedHeadlessGate>& gate) {
  const auto& a = st.cfg.agent;
  // Holds only what doesn't depend on the model. The context window differs between the two
  // agents, so each caller sets it from its own entry.
  agent::Options o;
  o.Gate = gate;
  applyAgentCompaction(o, a);
  o.KeepPolicy = st.keep_policy;
  o.ReasoningLanguage = config::ReasoningLanguage(&st.cfg);
  o.PlanModeReadOnlyCommands = a.plan_mode_read_only_commands;
  o.MissingReasoningWarnStateDir = paths::MissingReasoningWarnStateDir();
  return o;
}

}  // namespace

executorStage buildExecutorStage(const buildState& st, const executorStageInputs& in,
                                 const capabilityStage& cap) {
  executorStage out;
  out.session = std::make_shared<session::Session>();
  // With an empty prompt the session starts with no messages at all, not with an empty system
  // message.
  if (!in.systemPrompt.empty()) {
    out.session->Add(provider::Message{.Role = "system", .Content = in.systemPrompt});
  }
  agent::Options o = agentStageSharedOptions(st, in.gate);
  o.MaxSteps = in.maxSteps < 0 ? 0 : in.maxSteps;
  o.MaxStepsKey = st.opts.MaxStepsKey;
  o.Temperature = st.cfg.agent.temperature;
  o.Pricing = agentStagePrice(st.entry);
  o.ContextWindow = st.entry.context_window;
  if (in.hooks) o.Hooks = agent::HookRunnerToolHooks(in.hooks);
  o.Jobs = st.jobs;
  o.WriteScheduler = in.scheduler;
  o.WriteWorkspaceRoot = st.workspace_root;
  // Outside the delivery profile the lease keeps its default value, even if the build state has
  // one.
  if (st.delivery) o.WorkspaceLease = st.lease;
  o.ProjectChecks = in.projectChecks;
  o.DeliveryProfile = st.delivery;
  // The ledger and the audit are each optional in the capability stage; an absent one leaves the
  // option at its default.
  if (cap.ledger) o.CapabilityLedger = *cap.ledger;
  if (cap.audit) o.CapabilityAudit = *cap.audit;
  o.MaxSubagentDepth = in.maxSubagentDepth;
  // This copy must come before the next statement, which moves `o` into the agent; afterwards
  // there would be nothing reliable left to hand out.
  out.options = o;
  // The agent and the stage result share one session object, so the caller sees the messages the
  // agent adds.
  out.executor = agent::New(st.provider, in.registry, out.session, st.sink, std::move(o));
  return out;
}

base::Result<plannerStage> buildPlannerStage(const buildState& st, const executorStage& ex,
                                             const capabilityStage& cap,
                                             const plannerStageInputs& in) {
  plannerStage out;
  // The executor alone is the default result. The early returns below rely on the runner and label
  // being set already, with the coordinator left null.
  out.runner = ex.executor;
  out.label = st.entry.model;
  // Checked before the model is looked up, so a wrong planner_model does no harm while the planner
  // is off or the economy profile is active.
  if (st.opts.DisablePlanner || st.economy) return out;
  const std::string text(base::TrimSpace(st.cfg.agent.planner_model));
  if (text.empty()) return out;
  auto entry = resolveModelEntry(st.cfg, text, st.opts.ProviderResolver.get());
  if (!entry) {
    return base::Fail(
        base::Errorf("planner_model {} is not a configured provider", base::Quote(text)));
  }
  // A planner on the executor's own model is left out. Only the model names are compared, so the
  // same name under another provider counts as equal.
  if (entry->Entry.model == st.entry.model) return out;
  // Uses the resolved reference, while the error below quotes the text from the settings, which is
  // what the user can search for.
  auto prov =
      resolveProvider(st.cfg, entry->Ref, std::nullopt, st.opts.ProviderResolver.get(), st.proxy);
  if (!prov) return base::Fail(base::Errorf("planner {}: {}", base::Quote(text), prov.error()));

  // The planner talks in its own session; its instructions and the memory block never enter the
  // executor's.
  auto sess = std::make_shared<session::Session>();
  sess->Add(provider::Message{
      .Role = "system",
      .Content = agent::PlannerPromptWithContext(agent::kPlannerInstructions, in.memoryBlock)});
  capability::Ledger ledger = capability::NewLedger();
  capability::Audit audit = capability::NewAudit();
  auto tools = agent::PlannerToolRegistry(in.registry.get());
  // Tools with the capability prefix go before a frontend over the planner's own ledger and audit
  // is added, so the planner's capability calls are recorded there. Removing after adding could
  // take the new frontend out as well.
  tools->RemovePrefix(agent::kUseCapabilityName);
  tools->Add(cap.runtime.NewFrontend(ledger, audit));

  agent::Options o = agentStageSharedOptions(st, in.gate);
  // The planner's model has its own window; the executor's could be too large for it.
  o.ContextWindow = entry->Entry.context_window;
  o.CapabilityLedger = ledger;
  o.CapabilityAudit = audit;
  // The coordinator gets the existing executor, not a second one. The planner has its own price
  // but runs at the agent's general temperature.
  out.coordinator =
      agent::newCoordinator(*prov, sess, agentStagePrice(entry->Entry), tools, ex.executor, st.sink,
                            control::DecidePlannerRoute, st.cfg.agent.temperature, std::move(o));
  out.runner = out.coordinator;
  out.label = st.entry.model + " + planner " + entry->Entry.model;
  return out;
}

std::shared_ptr<guardian::Session> buildGuardian(const buildState& st,
                                                 const std::shared_ptr<tool::Registry>& registry) {
  const std::string& model = st.cfg.agent.guardian_model;
  if (model.empty()) return nullptr;
  auto entry = resolveModelEntry(st.cfg, model, st.opts.ProviderResolver.get());
  if (!entry) {
    // The log line carries the setting as a field, and the notice tells the user through the sink;
    // the build itself goes on.
    base::log::Warn("guardian model is not a configured provider — guardian disabled",
                    {{"model", model}});
    emitBuildNotice(
        st, event::Level::Warn, "Guardian was disabled because its model was not found.",
        fmt::format("guardian_model {} not found — guardian disabled", base::Quote(model)));
    return nullptr;
  }
  auto prov =
      resolveProvider(st.cfg, entry->Ref, std::nullopt, st.opts.ProviderResolver.get(), st.proxy);
  if (!prov) {
    base::log::Warn("guardian provider construction failed — guardian disabled",
                    {{"model", model}, {"err", prov.error()}});
    emitBuildNotice(st, event::Level::Warn, "Guardian was disabled because it could not start.",
                    fmt::format("guardian construction failed: {} — guardian disabled",
                                prov.error().Message()));
    return nullptr;
  }
  std::string prompt(guardian::PolicyPrompt());
  // Must come before the prompt is moved into the session, as a guardian without instructions
  // would not know the reply format.
  if (prompt.empty()) prompt = kAgentStageGuardianFallbackPrompt;
  // Being read-only is not enough to get into this registry: the names in the deny list are left
  // out as well, so the guardian can't hand work to subagents or skills.
  auto tools = agent::FilterReadOnlyRegistry(registry.get(), kAgentStageGuardianDeny);
  auto g = guardian::NewSession(*prov, tools, std::move(prompt), agentStagePrice(entry->Entry),
                                st.cfg.agent.guardian_temperature, st.sink);
  emitBuildNotice(st, event::Level::Info,
                  fmt::format("guardian enabled · model={}", entry->Entry.model), "");
  return g;
}

std::string recoveryModelText(const buildState& st) {
  // A setting made only of blanks counts as absent. With recovery_model "  " and guardian_model "
  // g " the result is "g".
  std::string text(base::TrimSpace(st.cfg.agent.recovery_model));
  if (text.empty()) text = base::TrimSpace(st.cfg.agent.guardian_model);
  if (text.empty()) text = st.resolved_model;
  return text;
}

std::shared_ptr<recovery::Session> buildRecoveryReviewer(const buildState& st) {
  const std::string model = recoveryModelText(st);
  // Passing null keeps the build's provider resolver out of it. An executor reference that only
  // the resolver knows therefore finds no entry here, and recovery works without a reviewer.
  auto entry = resolveOptionalEntry(st.cfg, model, nullptr);
  if (!entry) return nullptr;
  auto prov = NewProviderWithProxy(*entry, st.proxy);
  if (!prov) {
    base::log::Warn("recovery reviewer provider construction failed — rule-only recovery",
                    {{"model", model}, {"err", prov.error()}});
    return nullptr;
  }
  return recovery::NewSessionWithSink(*prov, agentStagePrice(*entry), st.sink);
}

controllerPartsStage buildControllerPartsStage(const base::Context& ctx, const buildState& st,
                                               const executorStage& ex, const plannerStage& run,
                                               const capabilityStage& cap,
                                               controllerPartsInputs in) {
  controllerPartsStage out;
  out.guardian = buildGuardian(st, in.registry);
  // The reviewer is not a field of the parts record. It is returned beside it, so the caller can
  // bind it to the recovery gate once the controller exists.
  out.reviewer = buildRecoveryReviewer(st);
  out.headless = !base::TrimSpace(st.opts.HeadlessApprovalMode).empty();

  // A reference into the result, so the record is filled in place. `in` was taken by value, which
  // is why its members can be moved out below.
  control::Parts& p = out.parts;
  // Runner takes the turns and may be the coordinator; Executor is the plain agent in both cases.
  p.Runner = run.runner;
  p.Executor = ex.executor;
  // Wrapping a null guardian would give a seam that is not null itself, so the field is left alone
  // when there is no guardian.
  if (out.guardian) p.Guardian = control::guardianSeam(out.guardian);
  p.Sink = st.sink;
  p.Policy = std::move(in.policy);
  p.SubagentGate = in.gate;
  p.Label = run.label;
  p.ModelRef = st.resolved_model;
  p.SystemPrompt = std::move(in.systemPrompt);
  p.SessionDir = st.session_dir;
  p.MCPHost = in.host;
  p.MCPContext = ctx;
  p.MCPDefaultCallTimeout = in.mcpCallTimeout;
  p.MCPConfigureSpec = std::move(in.mcpConfigureSpec);
  p.CapabilityRuntime = cap.runtime;
  p.Commands = std::move(in.commands);
  p.EnabledSkills = std::move(in.enabledSkills);
  p.AllSkills = std::move(in.allSkills);
  p.SkillStore = std::move(in.skillStore);
  p.AllSkillStore = std::move(in.allSkillStore);
  p.SkillRunner = std::move(in.skillRunner);
  p.ReadOnlySkillRunner = std::move(in.readOnlySkillRunner);
  p.SkillProfile = std::move(in.skillProfile);
  p.Hooks = std::move(in.hooks);
  p.MemorySet = std::move(in.memorySet);
  p.Cleanup = std::move(in.cleanup);
  p.BalanceURL = st.entry.balance_url;
  p.BalanceKey = st.entry.resolved_api_key;
  p.BalanceClient = st.http;
  p.WorkspaceRoot = st.workspace_root;
  p.ExternalFolderToolRefs = std::move(in.externalFolders);
  p.ResponseLanguage = config::ResponseLanguage(&st.cfg);
  p.ReasoningLanguage = config::ReasoningLanguage(&st.cfg);
  // The setting has three states, and only an explicit false disables pruning; unset and true both
  // give false here.
  p.DisableColdResumePrune =
      st.cfg.agent.cold_resume_prune.has_value() && !*st.cfg.agent.cold_resume_prune;
  p.Shell = st.shell;
  p.OnRemember = std::move(in.onRemember);
  p.OnRememberPlanModeReadOnlyCommand = std::move(in.onRememberPlanMode);
  p.SessionRecoveryMeta = st.opts.SessionRecoveryMeta;
  p.OnSessionRecovered = st.opts.OnSessionRecovered;
  p.ApprovalTimeout = st.opts.ApprovalTimeout;
  p.RuntimeProfile = st.profile;
  // A default error means success, so the controller can call this without a check.
  p.ReconcileCleanup = [](std::string_view) { return base::Error(); };
  return out;
}

std::shared_ptr<control::Controller> buildControllerStage(const buildState& st,
                                                          controllerPartsStage parts,
                                                          const capabilityStage& cap,
                                                          controllerStageInputs in) {
  auto ctl = control::New(std::move(parts.parts));
  // The recovery gate is set up before the task tool is bound, because the second callback hands
  // that gate on. Both need the finished controller, and either may be empty.
  if (in.initRecoveryGate) in.initRecoveryGate(*ctl);
  if (in.bindTaskTool) in.bindTaskTool(*ctl, cap.runtime);
  // The callback stays with the controller after this function returns, so it holds its own copy
  // of the runtime and not a reference to `cap`.
  agent::MCPCapabilityRuntime runtime = cap.runtime;
  ctl->SetCapabilityProxyTools([runtime] { return runtime.ConnectedProxyTools(); });

  const capability::Audit audit = cap.audit ? *cap.audit : capability::Audit();
  if (st.delivery) {
    auto router = std::make_shared<capability::SemanticRouter>();
    router->Sink = st.sink;
    router->Audit = audit;
    // The executor's provider and price are the starting values; they stay if no router model is
    // set or its provider can't be built.
    router->Provider = st.provider;
    router->Pricing = agentStagePrice(st.entry);
    const auto& models = st.cfg.agent.subagent_models;
    const auto& efforts = st.cfg.agent.subagent_efforts;
    auto mit = models.find("capability-router");
    const std::string model(mit == models.end() ? "" : base::TrimSpace(mit->second));
    if (!model.empty() && in.subagentProvider) {
      auto eit = efforts.find("capability-router");
      const std::string effort(eit == efforts.end() ? "" : base::TrimSpace(eit->second));
      // A failure here is not reported. The router's provider, model, effort and price change
      // together inside this branch, so a failed attempt leaves no mixture of the two models.
      if (auto prov = in.subagentProvider(model, effort)) {
        router->Provider = *prov;
        router->Model = model;
        router->Effort = effort;
        auto entry = resolveOptionalEntry(st.cfg, model, st.opts.ProviderResolver.get());
        // Null is better than the executor's price, which would charge this model's tokens at
        // another model's rate.
        router->Pricing = entry ? agentStagePrice(*entry) : nullptr;
      }
    }
    ctl->WireCapabilityRouting(st.cfg.plugins, in.specs, std::move(router), audit);
    ctl->SetCapabilityProxyRouting(true);
  } else if (st.economy) {
    // The economy profile gets no router and an empty audit, and proxy routing is not switched on.
    ctl->WireCapabilityRouting(st.cfg.plugins, in.specs, nullptr, capability::Audit());
  } else if (cap.plannerWanted) {
    // With a planner but without delivery the real audit is used and proxy routing is on, but
    // there is no semantic router. When none of the three conditions holds, no routing is wired at
    // all.
    ctl->WireCapabilityRouting(st.cfg.plugins, in.specs, nullptr, audit);
    ctl->SetCapabilityProxyRouting(true);
  }
  // The mode goes onto the finished controller as its last step, and a blank one is never passed
  // on.
  if (!base::TrimSpace(st.opts.HeadlessApprovalMode).empty()) {
    ctl->ApplyHeadlessApprovalMode(st.opts.HeadlessApprovalMode);
  }
  return ctl;
}

}  // namespace kestovan::boot
