// The skill subagent runners of a runtime: a skill whose RunAs is "subagent" runs as a separate
// agent with its own session, tools and step budget, and only its final answer comes back.
//
//   skillRunners r = newSkillRunners(std::move(in));
//   r.skillRunner          // run_skill, slash-command skills, the controller's own skill runs
//   r.readOnlySkillRunner  // read_only_skill: read-only tools, no transcript
//   r.skillProfile         // the model and effort a skill run will use, for the front ends
//
// Each run takes a slot of the runtime's subagent scheduler first (a writing skill claims the
// whole workspace, so two writing skill runs never overlap), then picks the model, checks the
// delegation depth, cuts the parent's tools down for the child and runs it. The writing runner
// keeps the transcript in the subagent store when the session has one, so that a later call can
// continue it; the slot and the transcript reference are given back on every way out, the
// reference first.
//
// The runners keep no state between calls and may run from several tool tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/capruntime.h"
#include "agent/interfaces.h"
#include "agent/options.h"
#include "agent/scheduler.h"
#include "agent/subagentstore.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "event/event.h"
#include "provider/types.h"
#include "skill/skill.h"
#include "skill/tools.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::tool {
class Registry;
}

namespace kestovan::boot {

// What a per-subagent model override resolves to.
struct skillRunProvider {
  std::shared_ptr<provider::Provider> provider;
  std::shared_ptr<const provider::Pricing> pricing;
  int64_t context_window = 0;
};

// The runtime's values the runners capture; fixed when the runtime is built.
struct skillRunnerInputs {
  std::string workspace_root;
  std::shared_ptr<agent::SubagentScheduler> scheduler;  // null: no limit
  std::shared_ptr<tool::Registry> parent_registry;
  std::shared_ptr<provider::Provider> executor_provider;
  config::ProviderEntry executor_entry;
  std::shared_ptr<const config::Config> cfg;  // the configuration snapshot
  // Builds a provider for a model reference and effort (either may be empty).
  std::function<base::Result<skillRunProvider>(std::string_view model, std::string_view effort)>
      resolve_subagent_provider;
  // The model and effort recorded for a run of that model reference and effort.
  std::function<std::pair<std::string, std::string>(std::string_view model,
                                                    std::string_view effort)>
      identity;
  // The model reference and effort of a skill's subagent run ("" each: the parent's).
  std::function<std::string(const skill::Skill&)> model_ref;
  std::function<std::string(const skill::Skill&)> effort_ref;
  int max_depth = 1;  // at least 1
  // The capability runtime cell's content at the call (empty until the runtime exists).
  std::function<agent::MCPCapabilityRuntime()> capability_runtime;
  int max_steps = 0;                  // at least 0
  agent::SubagentStorePtr store;      // the writing runner's transcripts; may be absent
  std::shared_ptr<agent::Gate> gate;  // the shared headless gate
  uint32_t keep_policy = 0;
  bool delivery = false;
  workspacelease::Owner lease;  // delivery profile only
};

// Fills opts for a skill subagent from ctx, the step budget, pricing, context window and the
// child's depth.
using skillSubagentOptionsFunc = std::function<void(
    const base::Context& ctx, int budget, std::shared_ptr<const provider::Pricing> pricing,
    int64_t context_window, int depth, agent::Options& opts)>;

struct skillRunners {
  skill::SubagentRunner skillRunner;
  skill::SubagentRunner readOnlySkillRunner;
  skillSubagentOptionsFunc skillSubagentOptions;
  skill::ProfileResolver skillProfile;
};

skillRunners newSkillRunners(skillRunnerInputs in);

// The step budget of a skill subagent from the runtime's step limit: 0 stays 0 (the agent's own
// default), else half of it rounded down, at least 5.
int skillStepBudget(int max_steps);
// The child's depth under ctx: the context's subagent depth plus 1, or 1 for a negative one.
int skillChildDepth(const base::Context& ctx);
// "review", "security-review" and "security_review" get the review_report tool.
bool isReviewSkill(std::string_view name);
// The report kind a review skill must deliver in the delivery profile: "review" for "review",
// "security" for the security reviews, "" otherwise.
std::string skillReviewReportKind(std::string_view name);

}  // namespace kestovan::boot
