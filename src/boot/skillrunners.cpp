/*
 * Runs a skill as a child agent and hands its answer back as a string. newSkillRunners clamps the
 * limits and puts the inputs into one shared immutable core, which the four returned closures keep
 * alive. Both runners go through start, which yields the slot, the extended skill, the model and
 * the child's depth, then build a tool registry and options and call the agent loop. They part
 * over the session: the writing runner may load and save a transcript, the read-only one works on
 * a throwaway session. Failures come back as error results, and the slot is released by
 * destructors.
 */
#include "boot/skillrunners.h"

#include <algorithm>
#include <tuple>

#include "agent/context.h"
#include "agent/language.h"
#include "agent/registries.h"
#include "agent/reviewreport.h"
#include "agent/subagentrun.h"
#include "agent/tasktool.h"
#include "agent/writeclaim.h"
#include "base/format.h"
#include "base/release.h"
#include "boot/agentsettings.h"
#include "paths/locations.h"
#include "skill/builtin.h"
#include "tool/registry.h"

namespace kestovan::boot {

namespace {

// What the runner uses for one run's model: the resolved override or the executor's own.
struct skillRunModel {
  // Both references stay empty when the run uses the executor's own model; they are kept beside
  // the provider because the transcript records them.
  std::string model_ref;
  std::string effort_ref;
  skillRunProvider chosen;
};

// The shared part of both runners, captured once per runtime.
class skillRunnerCore {
 public:
  explicit skillRunnerCore(skillRunnerInputs in) : in_(std::move(in)) {}

  // Sets only the fields named here; the caller adds what is particular to its run, such as
  // RequireReviewReportKind. The languages are read from ctx, so a child follows the call it was
  // started from and not the runtime's configuration.
  void fillOptions(const base::Context& ctx, int budget,
                   std::shared_ptr<const provider::Pricing> pricing, int64_t context_window,
                   int depth, agent::Options& opts) const {
    // Without a configuration the settings come from a default AgentConfig, so the code below
    // needs no null checks.
    const config::AgentConfig& a = in_.cfg ? in_.cfg->agent : emptyAgent();
    opts.MaxSteps = budget;
    opts.Temperature = a.temperature;
    opts.Pricing = std::move(pricing);
    opts.UsageSource = "subagent";
    opts.Gate = in_.gate;
    opts.ContextWindow = context_window;
    applyAgentCompaction(opts, a);
    opts.KeepPolicy = in_.keep_policy;
    opts.ResponseLanguage = agent::ResponseLanguageFromContext(ctx);
    opts.ReasoningLanguage = agent::ReasoningLanguageFromContext(ctx);
    opts.DeliveryProfile = in_.delivery;
    // Outside the delivery profile the field keeps its default, and the child carries no lease.
    if (in_.delivery) opts.WorkspaceLease = in_.lease;
    opts.SubagentDepth = depth;
    opts.MaxSubagentDepth = in_.max_depth;
  }

  std::optional<event::Profile> profile(const skill::Skill& s) const {
    event::Profile p{modelRef(s), effortRef(s)};
    // One of the two is enough for a profile: an empty model with effort "high" is still reported,
    // and only two empty values give nullopt.
    if (p.Model.empty() && p.Effort.empty()) return std::nullopt;
    return p;
  }

  // Despite its name it also runs skills marked ReadOnly: these claim no write paths, get
  // read-only tools and use the read-only agent loop, but can still have a transcript.
  base::Result<std::string> runWriting(const base::Context& ctx, const skill::Skill& input,
                                       std::string_view task,
                                       const skill::SubagentRunOptions& ro) const {
    const int depth = agent::SubagentDepthFromContext(ctx);
    // 1. The slot request; a writer claims the whole workspace.
    agent::AcquireRequest req;
    // Taken from input because the extended copy of the skill exists only once the slot has been
    // granted.
    req.Writer = !input.ReadOnly;
    // A depth above 0 means that a subagent is making this call, and the scheduler is told so.
    req.Nested = depth > 0;
    req.Label = input.Name;
    if (req.Writer) {
      auto claim = agent::WholeWorkspaceWriteClaim(in_.workspace_root);
      if (!claim) {
        return base::Fail(base::Errorf("subagent skill {} write claim: {}", base::Quote(input.Name),
                                       claim.error()));
      }
      req.WritePaths = std::move(*claim);
    }
    // 2-4. The slot, code-graph tools, model, depth.
    auto started = start(ctx, input, req, "subagent skill");
    if (!started) return base::Fail(started.error());
    // These refer into started, which also owns the slot; it has to stay alive until the run and
    // its saves are over.
    const skill::Skill& s = started->s;
    const skillRunModel* model = &started->model;
    const int child_depth = started->child_depth;

    // 5. The child's tools.
    auto reg = childRegistry(s, child_depth, s.ReadOnly);

    // 6. One way to continue.
    const std::string continue_from = base::Trimmed(ro.ContinueFrom);
    const std::string fork_from = base::Trimmed(ro.ForkFrom);
    // The ids are trimmed first, so one made up of blanks counts as not given and does not trigger
    // this error.
    if (!continue_from.empty() && !fork_from.empty()) {
      return base::Fail(
          base::NewError("continue_from and fork_from are mutually exclusive; pass only "
                         "continue_from"));
    }

    // 7. The transcript.
    const std::string parent_session = agent::ParentSession(ctx);
    std::string parent_call;
    // A run started by the host has no tool call behind it, so parent_call stays empty in the
    // transcript's record.
    if (!ro.HostInitiated) {
      if (auto cc = agent::CallContext(ctx)) parent_call = cc->ParentID;
    }
    std::shared_ptr<agent::SubagentRun> run;
    // A transcript needs both a store and a parent session to belong to; lacking either, the run
    // gets a session that is not saved.
    if (in_.store && !parent_session.empty()) {
      agent::SubagentSpec spec;
      spec.Kind = "skill";
      spec.Name = s.Name;
      spec.WorkspaceRoot = in_.workspace_root;
      spec.ParentSession = parent_session;
      spec.ParentToolCallID = parent_call;
      spec.SystemPrompt = s.Body;
      spec.Registry = reg;
      // identity may turn the references into other values for the record; without it they are
      // recorded as they are.
      if (in_.identity) {
        std::tie(spec.Model, spec.Effort) = in_.identity(model->model_ref, model->effort_ref);
      } else {
        spec.Model = model->model_ref;
        spec.Effort = model->effort_ref;
      }
      // At most one id is set at this point, so the order of the tests decides nothing; with
      // neither, a new transcript is begun.
      base::Result<std::shared_ptr<agent::SubagentRun>> prepared =
          !continue_from.empty() ? agent::PrepareContinue(in_.store, continue_from, spec)
          : !fork_from.empty()   ? agent::PrepareLegacyForkFrom(in_.store, fork_from, spec)
                                 : agent::PrepareFresh(in_.store, spec);
      if (!prepared) return base::Fail(prepared.error());
      run = std::move(*prepared);
    } else {
      // Starting afresh here would silently drop the earlier conversation the caller asked for, so
      // the request is refused.
      if (!continue_from.empty() || !fork_from.empty()) {
        return base::Fail(base::NewError(
            "subagent continuation requires a persisted session; none is active in this run"));
      }
      run = agent::EphemeralSubagentRun(s.Body);
    }
    // 9. The run's reference goes back before the slot (declared after it).
    base::Releaser run_release([run] { agent::ReleaseSubagentRun(run); });

    // 8. Options.
    agent::Options opts;
    fillOptions(ctx, skillStepBudget(in_.max_steps), model->chosen.pricing,
                model->chosen.context_window, child_depth, opts);
    // The kind is empty for skills that are not reviews, so setting it places no report demand on
    // them.
    if (in_.delivery) opts.RequireReviewReportKind = skillReviewReportKind(s.Name);

    // 10. Run.
    auto sink = agent::NestedSink(ctx, event::Discard());
    // The same s.ReadOnly chose the registry above, so tools and agent loop agree. Only one branch
    // is evaluated, so opts is moved from once.
    auto answer =
        s.ReadOnly
            ? agent::RunReadOnlySubAgentWithSession(ctx, model->chosen.provider, reg, run->Session,
                                                    task, std::move(opts), sink)
            : agent::RunSubAgentWithSession(ctx, model->chosen.provider, reg, run->Session, task,
                                            std::move(opts), sink);

    // 11. Outcome.
    if (!answer) {
      // The run's own error comes first, joined with whatever goes wrong while the transcript is
      // being marked as failed.
      return base::Fail(base::Join(answer.error(), agent::SaveFailed(in_.store, run.get())));
    }
    // An answer whose transcript could not be saved is not returned: the caller gets the save
    // error, after an attempt to mark the run as failed.
    if (base::Error err = agent::SaveCompleted(in_.store, run.get())) {
      return base::Fail(base::Join(err, agent::SaveFailed(in_.store, run.get())));
    }
    return agent::FormatSubagentRunResult(*answer, run.get(), false);
  }

  base::Result<std::string> runReadOnly(const base::Context& ctx, const skill::Skill& input,
                                        std::string_view task,
                                        const skill::SubagentRunOptions& ro) const {
    // 1. No transcripts to continue.
    if (!base::TrimSpace(ro.ContinueFrom).empty() || !base::TrimSpace(ro.ForkFrom).empty()) {
      // Refused before a slot is requested, so a call with unusable arguments never waits in the
      // scheduler.
      return base::Fail(base::NewError("read_only_skill does not support continue_from/fork_from"));
    }
    // 2. A reader's slot request.
    agent::AcquireRequest req;
    // No write paths are filled in, unlike in runWriting, because this run never writes to the
    // workspace.
    req.Nested = agent::SubagentDepthFromContext(ctx) > 0;
    req.Label = input.Name;
    // 3-5. Code-graph tools, model, depth.
    auto started = start(ctx, input, req, "read-only subagent skill");
    if (!started) return base::Fail(started.error());
    const skill::Skill& s = started->s;
    const skillRunModel* model = &started->model;
    const int child_depth = started->child_depth;

    // 6-7. Read-only tools only, and at least one of them.
    auto reg = childRegistry(s, child_depth, true, /*with_review=*/false);
    // The review tool is left out of the registry until after this check. Were it added earlier, a
    // review skill with no usable tools would count 1 instead of 0 and run with nothing to read
    // with.
    if (!reg || reg->Len() == 0) {
      return base::Fail(base::Errorf("read_only_skill: skill {} has no read-only tools available",
                                     base::Quote(s.Name)));
    }
    if (isReviewSkill(s.Name)) reg->Add(std::make_shared<agent::ReviewReportTool>());

    // 8. Options.
    agent::Options opts;
    fillOptions(ctx, skillStepBudget(in_.max_steps), model->chosen.pricing,
                model->chosen.context_window, child_depth, opts);
    if (in_.delivery) opts.RequireReviewReportKind = skillReviewReportKind(s.Name);

    // 9-10. A fresh unsaved session, and the run.
    std::string prompt = base::Trimmed(s.Body);
    // A body of blanks only is replaced by the general read-only prompt; runWriting passes the
    // body on unchanged.
    if (prompt.empty()) prompt = std::string(agent::ReadOnlySubagentSystemPrompt);
    auto run = agent::EphemeralSubagentRun(prompt);
    // The answer goes back as the agent loop gives it, with no transcript to save and no run
    // details to format.
    return agent::RunReadOnlySubAgentWithSession(ctx, model->chosen.provider, reg, run->Session,
                                                 task, std::move(opts),
                                                 agent::NestedSink(ctx, event::Discard()));
  }

 private:
  // What both runners hold once they have a slot: the slot (given back when this goes), the
  // skill with its code-graph tools, the model and the child's depth.
  struct skillRunStart {
    // Declared first and so destroyed last: the slot is given back only after the skill and the
    // model's provider handle are gone.
    base::Releaser slot;
    skill::Skill s;
    skillRunModel model;
    int child_depth = 0;
  };

  // Waits for a slot (its error unchanged), then adds the code-graph tools, picks the model
  // ("<what> <name> profile: <cause>") and checks the depth.
  base::Result<skillRunStart> start(const base::Context& ctx, const skill::Skill& input,
                                    const agent::AcquireRequest& req, std::string_view what) const {
    // The slot comes first, so tool lookup and model resolution happen only for runs that have
    // been admitted.
    auto slot_release = agent::Acquire(in_.scheduler, ctx, req);
    if (!slot_release) return base::Fail(slot_release.error());
    skillRunStart out;
    // Wrapped at once, so each failing return below destroys out and with it gives the slot back.
    out.slot = base::Releaser(std::move(*slot_release));
    // From here on the extended copy is used, and the callers build the child's tools from its
    // AllowedTools.
    out.s = withCodeGraph(input);
    auto model = chooseModel(out.s, what);
    if (!model) return base::Fail(model.error());
    out.model = std::move(*model);
    out.child_depth = skillChildDepth(ctx);
    if (base::Error err = checkDepth(out.child_depth)) return base::Fail(err);
    return out;
  }

  // A function-local static is initialised once, even when several threads get here together, and
  // the returned reference stays valid after the call.
  static const config::AgentConfig& emptyAgent() {
    static const config::AgentConfig empty;
    return empty;
  }

  // A missing callback reads as an empty reference, which chooseModel takes to mean the parent's
  // model.
  std::string modelRef(const skill::Skill& s) const {
    return in_.model_ref ? in_.model_ref(s) : std::string();
  }
  std::string effortRef(const skill::Skill& s) const {
    return in_.effort_ref ? in_.effort_ref(s) : std::string();
  }

  skill::Skill withCodeGraph(const skill::Skill& s) const {
    return skill::WithCodeGraphTools(skill::CodeGraphReadTools(in_.parent_registry.get()), s);
  }

  base::Result<skillRunModel> chooseModel(const skill::Skill& s, std::string_view what) const {
    skillRunModel m;
    m.model_ref = modelRef(s);
    m.effort_ref = effortRef(s);
    // The executor's provider is reused only when both are empty; an effort on its own already
    // goes through the resolver.
    if (m.model_ref.empty() && m.effort_ref.empty()) {
      m.chosen.provider = in_.executor_provider;
      // An entry without a price leaves pricing null; otherwise the run gets its own copy of the
      // price.
      if (in_.executor_entry.price) {
        m.chosen.pricing = std::make_shared<const provider::Pricing>(*in_.executor_entry.price);
      }
      m.chosen.context_window = in_.executor_entry.context_window;
      return m;
    }
    // An override that cannot be resolved is an error, so a skill never runs on the executor's
    // model when it asked for another.
    if (!in_.resolve_subagent_provider) {
      return base::Fail(base::Errorf("{} {} profile: no subagent provider resolution", what,
                                     base::Quote(s.Name)));
    }
    auto chosen = in_.resolve_subagent_provider(m.model_ref, m.effort_ref);
    if (!chosen) {
      return base::Fail(
          base::Errorf("{} {} profile: {}", what, base::Quote(s.Name), chosen.error()));
    }
    m.chosen = std::move(*chosen);
    return m;
  }

  base::Error checkDepth(int child_depth) const {
    // The limit itself is still allowed: with max_depth 2 a child at depth 2 runs and one at depth
    // 3 is refused.
    if (in_.max_depth < child_depth) {
      return base::Errorf("subagent delegation depth limit reached (max_subagent_depth={})",
                          in_.max_depth);
    }
    return {};
  }

  std::shared_ptr<tool::Registry> childRegistry(const skill::Skill& s, int child_depth,
                                                bool read_only, bool with_review = true) const {
    // Fetched anew for each run, because the runtime may not have existed yet when the runners
    // were built.
    const agent::MCPCapabilityRuntime runtime =
        in_.capability_runtime ? in_.capability_runtime() : agent::MCPCapabilityRuntime();
    auto reg =
        read_only
            ? agent::ReadOnlySubagentToolRegistryForDepthWithRuntime(
                  in_.parent_registry.get(), s.AllowedTools, child_depth, in_.max_depth, runtime)
            : agent::SubagentToolRegistryForDepthWithRuntime(
                  in_.parent_registry.get(), s.AllowedTools, child_depth, in_.max_depth, runtime);
    // runReadOnly passes with_review as false and adds the tool itself after its check for an
    // empty registry.
    if (reg && with_review && isReviewSkill(s.Name)) {
      reg->Add(std::make_shared<agent::ReviewReportTool>());
    }
    return reg;
  }

  // Const because several runs may read it at once without a lock; the callbacks it holds can be
  // called concurrently too.
  const skillRunnerInputs in_;
};

}  // namespace

// With a limit of 25 the budget is 12; with 6 it is max(5, 3) = 5. A limit below 5 also gives 5,
// so a child may then have more steps than the runtime's own limit.
int skillStepBudget(int max_steps) {
  if (max_steps <= 0) return 0;
  return std::max(5, max_steps / 2);
}

// Depth 0 gives 1 and depth 1 gives 2. A depth of -3 gives 1, where plain addition would give -2
// and slip under the limit in checkDepth.
int skillChildDepth(const base::Context& ctx) {
  const int depth = agent::SubagentDepthFromContext(ctx);
  return depth < 0 ? 1 : depth + 1;
}

// The match is exact and case-sensitive. Keep the names in step with skillReviewReportKind: a name
// known only there would require a report from a child that was not given the tool here.
bool isReviewSkill(std::string_view name) {
  return name == "review" || name == "security-review" || name == "security_review";
}

std::string skillReviewReportKind(std::string_view name) {
  if (name == "review") return "review";
  if (name == "security-review" || name == "security_review") return "security";
  return "";
}

skillRunners newSkillRunners(skillRunnerInputs in) {
  // The clamps come before the core is built, since its inputs are const afterwards. A max_depth
  // of 0 becomes 1, so a skill started at depth 0, whose child is at depth 1, passes checkDepth.
  in.max_depth = std::max(1, in.max_depth);
  in.max_steps = std::max(0, in.max_steps);
  // The closures share this one core, which lives until the last of them is destroyed.
  auto core = std::make_shared<const skillRunnerCore>(std::move(in));
  skillRunners out;
  out.skillRunner = [core](const base::Context& ctx, const skill::Skill& s, std::string_view task,
                           const skill::SubagentRunOptions& ro) {
    return core->runWriting(ctx, s, task, ro);
  };
  out.readOnlySkillRunner = [core](const base::Context& ctx, const skill::Skill& s,
                                   std::string_view task, const skill::SubagentRunOptions& ro) {
    return core->runReadOnly(ctx, s, task, ro);
  };
  // Exposes the same option filling the runners use, with budget, window and depth supplied by the
  // caller.
  out.skillSubagentOptions = [core](const base::Context& ctx, int budget,
                                    std::shared_ptr<const provider::Pricing> pricing,
                                    int64_t window, int depth, agent::Options& opts) {
    core->fillOptions(ctx, budget, std::move(pricing), window, depth, opts);
  };
  out.skillProfile = [core](const skill::Skill& s) { return core->profile(s); };
  return out;
}

}  // namespace kestovan::boot
