// The planner and executor coordinator: one user turn run with two models. The planner studies
// the task (with read-only research tools, or as one plain completion) and writes a plan; the
// executor, the ordinary conversation agent with the full tool set, then carries it out from a
// handoff message. A planner policy picks each turn's route: plan and execute, execute only, plan
// only, or plan and wait for the user's approval.
//
//   auto c = newCoordinator(planner_prov, planner_sess, pricing, planner_tools, executor, sink,
//                           policy, /*temperature=*/0, planner_opts);
//   base::Error err = c->Run(ctx, "rename the option");
//
// The planner keeps a session of its own from turn to turn; it is never saved, and a failed
// planning is taken back out of it. Only the executor's session is the saved conversation: a turn
// that ends without execution is written into it by the coordinator.
//
// One turn at a time (the controller admits one per conversation); the planner and the executor
// run one after the other on the turn's task. SetPlanMode may come from any task during a turn;
// the other setters and ResetPlannerSession are called between turns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/interfaces.h"
#include "agent/options.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::session {
class Session;
}
namespace kestovan::tool {
class Registry;
}

namespace kestovan::agent {

// ---- Routes and decisions -----------------------------------------------------------------------

using PlannerRoute = std::string;
using PlannerDepth = std::string;

inline constexpr std::string_view kPlannerRoutePlanAndExecute = "plan_and_execute";
inline constexpr std::string_view kPlannerRouteExecutorOnly = "executor_only";
inline constexpr std::string_view kPlannerRoutePlanOnly = "plan_only";
inline constexpr std::string_view kPlannerRoutePlanForApproval = "plan_for_approval";

inline constexpr std::string_view kPlannerDepthLight = "light";
inline constexpr std::string_view kPlannerDepthFull = "full";
inline constexpr std::string_view kPlannerDepthNone = "none";

// The setting name of the planner's research budget in its pause and grace-round texts.
inline constexpr std::string_view kPlannerResearchRoundsKey = "planner research rounds";

struct PlannerDecision {
  PlannerRoute Route;
  PlannerDepth Depth;
  std::string Reason;         // a short code chosen by the policy, for display only
  int MaxResearchRounds = 0;  // the planner's tool-call rounds this turn; 0: no budget of its own

  bool operator==(const PlannerDecision&) const = default;
};

// The controller's planner route decision for one turn.
using PlannerPolicy =
    std::function<PlannerDecision(const base::Context& ctx, std::string_view input)>;

// An unknown route (compared case-sensitively) becomes "plan_and_execute" with depth "full" and
// no budget; a planning route keeps only the depths "light" and "full" (else "full") and a budget
// of 0 or more; "executor_only" gets depth "none" and no budget. The reason is trimmed, and a
// blank one becomes "default".
PlannerDecision normalizePlannerDecision(PlannerDecision d);

// ---- Texts ------------------------------------------------------------------------------------

// The heading line of the executor handoff message. The turn loop and usertext::HandoffTask find
// the parts of a handoff by it and by the labels below: keep them byte for byte.
inline constexpr std::string_view kExecutorHandoffHeading = "# Kestovan executor handoff";

// The host's section of a plan that carries the user's answer to the planner's question.
inline constexpr std::string_view kHostUserAnswerHeading =
    "\n\nHost user answer to planner question:\n";

// The planner's fixed instructions: its role, the planner-turn block with the depth, and the
// conventions the coordinator reads from a plan (the approval marker, the question block, the
// no-change marker).
extern const std::string_view kPlannerInstructions;

// The planner's system prompt: the instructions, followed, when the memory block is not blank,
// by a blank line, "# Planning context", a blank line and the trimmed block.
std::string PlannerPromptWithContext(std::string_view instructions, std::string_view memory_block);

// The planner's input of a turn: the trimmed input, a blank line and the planner-turn block with
// the depth and the route.
std::string plannerTurnInput(std::string_view input, const PlannerDecision& d);

// The trimmed plan, the host's answer section and the trimmed answer.
std::string planWithHostUserAnswer(std::string_view plan, std::string_view answer);

// The executor's input after planning: the task, the plan, the tool context (when not blank), the
// depth and the executor's instructions.
std::string formatHandoffWithDecision(std::string_view input, std::string_view plan,
                                      std::string_view tool_context, const PlannerDecision& d);

// What the handoff tells the executor about its tools: empty without MCP tools ("mcp__" names),
// else the tool count and up to 16 MCP tool names. reg may be null.
std::string executorToolHandoffContext(const tool::Registry* reg);

// names joined by ", " up to limit (at least 1), then ", ... +N more"; "(none)" when empty.
std::string boundedToolNames(const std::vector<std::string>& names, int limit);

// The Detail of the research-limit notice for the planner run's error.
std::string plannerResearchPauseDetail(const base::Error& err);

// ---- The coordinator ----------------------------------------------------------------------------

class Coordinator final : public Runner {
 public:
  // One whole turn. Errors of the executor, the approver and the asker come back as they are;
  // planning errors as described in coordinator.cpp.
  base::Error Run(const base::Context& ctx, std::string_view input) override;

  // Gives the planner a fresh session holding only its system prompt.
  void ResetPlannerSession();
  // The planner agent; null when planning is a plain completion.
  std::shared_ptr<Agent> PlannerAgent() const { return planner_agent_; }
  // The planner's current session (never saved).
  std::shared_ptr<session::Session> PlannerSession() const { return planner_sess_; }
  const std::shared_ptr<Agent>& Executor() const { return executor_; }

  // Forwarded to the planner agent (when there is one) and the executor.
  void SetReasoningLanguage(std::string_view v);
  void SetResponseLanguage(std::string_view v);
  void SetPlanMode(bool on);
  // Installed in both agents; null clears the slot.
  void SetPlanModeReadOnlyTrustGate(std::shared_ptr<agent::PlanModeReadOnlyTrustGate> gate);
  void SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> approver);
  void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> approver);
  // Kept by the coordinator; null: approval-route turns stop with the plan, and questions of a
  // plan are not asked (the plan is executed).
  void SetPlannerPlanApprover(std::shared_ptr<PlannerPlanApprover> approver);
  void SetPlannerUserDecisionAsker(std::shared_ptr<PlannerUserDecisionAsker> asker);
  // The clock of the creation times the coordinator writes (the real one unless a test sets one).
  void SetClock(base::Clock* clock) { clock_ = clock; }

 private:
  friend std::shared_ptr<Coordinator> newCoordinator(
      std::shared_ptr<provider::Provider>, std::shared_ptr<session::Session>,
      std::shared_ptr<const provider::Pricing>, std::shared_ptr<tool::Registry>,
      std::shared_ptr<Agent>, std::shared_ptr<event::Sink>, PlannerPolicy, double, Options);
  Coordinator() = default;  // use newCoordinator

  base::Result<std::string> plan(const base::Context& ctx, std::string_view planner_input);
  base::Result<std::string> planWithTools(const base::Context& ctx, std::string_view planner_input);
  void rollbackPlannerTurn(const provider::SharedMessages& snapshot, int64_t rewrite_version);
  base::Error planningFailed(const base::Context& ctx, std::string_view input,
                             const PlannerDecision& d, const base::Error& err);
  base::Error executeWithPlan(const base::Context& ctx, std::string_view input,
                              std::string_view plan, const PlannerDecision& d);
  base::Error approvalPath(const base::Context& ctx, std::string_view input, std::string_view plan,
                           const PlannerDecision& d);
  base::Error decisionPath(const base::Context& ctx, PlannerUserDecisionAsker& host,
                           std::string_view input, std::string_view plan, const PlannerDecision& d,
                           const event::AskQuestion& question);
  void persistExecutorNoOp(const base::Context& ctx, std::string_view input,
                           std::string_view answer);
  void emitPhase(std::string text, std::string detail, std::string source);
  void emitNotice(std::string text, std::string detail = {},
                  event::Level level = event::Level::Info);
  std::shared_ptr<PlannerPlanApprover> approver() const;
  std::shared_ptr<PlannerUserDecisionAsker> asker() const;

  // ---- Fields, in the order of the coordinator's record ----
  std::shared_ptr<provider::Provider> planner_;
  std::shared_ptr<session::Session> planner_sess_;
  std::string planner_system_;
  std::shared_ptr<const provider::Pricing> planner_pricing_;
  std::shared_ptr<Agent> planner_agent_;
  std::shared_ptr<Agent> executor_;
  double temperature_ = 0;
  std::shared_ptr<event::Sink> sink_;  // never null
  PlannerPolicy planner_policy_;
  // The controller installs these when it switches on interactive approval.
  mutable std::mutex hosts_mu_;
  std::shared_ptr<PlannerPlanApprover> planner_plan_approver_;             // guarded by hosts_mu_
  std::shared_ptr<PlannerUserDecisionAsker> planner_user_decision_asker_;  // guarded by hosts_mu_

  base::Clock* clock_ = &base::RealClock();
};

// Builds a coordinator. A null sink becomes the discarding sink, a null planner session an empty
// one. With a planner registry the planner is an agent (read-only research tools, usage labelled
// "planner", events through the planner sink); without one, planning is a plain completion. The
// executor is marked for handoff turns.
std::shared_ptr<Coordinator> newCoordinator(std::shared_ptr<provider::Provider> planner,
                                            std::shared_ptr<session::Session> planner_sess,
                                            std::shared_ptr<const provider::Pricing> pricing,
                                            std::shared_ptr<tool::Registry> planner_tools,
                                            std::shared_ptr<Agent> executor,
                                            std::shared_ptr<event::Sink> sink, PlannerPolicy policy,
                                            double temperature, Options planner_opts);

// The sink of the planner agent: "turn_started" and "turn_done" dropped, every other event
// forwarded with an empty Source set to "planner". A null inner sink discards.
std::shared_ptr<event::Sink> plannerSink(std::shared_ptr<event::Sink> inner);

}  // namespace kestovan::agent
