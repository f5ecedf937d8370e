// The conversation agent of one session: it runs one user turn as a bounded loop of streamed model
// steps and tool rounds (Run), passes every tool call through the gate pipeline, records evidence
// and reports everything through its event sink.
//
//   auto a = agent::New(provider, registry, session, sink, opts);
//   base::Error err = a->Run(ctx, "fix the failing test");
//
// One turn runs at a time, on the task that called Run; that task is the only writer of the
// session's message list while the turn runs. Setters and accessors may be called from other tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/interfaces.h"
#include "agent/options.h"
#include "agent/seams.h"
#include "agent/staleresults.h"
#include "agent/step.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "capability/ledger.h"
#include "diff/diff.h"
#include "event/event.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "instruction/instruction.h"
#include "provider/types.h"
#include "tool/tool.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::session {
class Session;
}
namespace kestovan::tool {
class Registry;
}  // namespace kestovan::tool

namespace kestovan::agent {

class CompactionPlanner;
struct Summarizer;

// ---- Pause and stop errors of a turn -----------------------------------------------------------

// The step limit paused the turn.
class maxStepsPause final : public base::ErrorObject {
 public:
  maxStepsPause(int steps, std::string key) : steps(steps), key(std::move(key)) {}
  std::string Message() const override;
  int steps;
  std::string key;
};

// Tool rounds stopped advancing the current todo.
class todoStallPause final : public base::ErrorObject {
 public:
  explicit todoStallPause(int rounds) : rounds(rounds) {}
  std::string Message() const override;
  int rounds;
};

// The final-answer readiness check refused the answer too often.
class FinalReadinessError final : public base::ErrorObject {
 public:
  FinalReadinessError(int attempts, std::string reason, std::vector<std::string> missing)
      : Attempts(attempts), Reason(std::move(reason)), Missing(std::move(missing)) {}
  std::string Message() const override;
  int Attempts;
  std::string Reason;
  std::vector<std::string> Missing;
};

// Auto recovery paused the turn.
class RecoveryPauseError final : public base::ErrorObject {
 public:
  RecoveryPauseError(std::string message, std::string stop_reason, std::string detail = {})
      : Message_(std::move(message)),
        StopReason(std::move(stop_reason)),
        Detail(std::move(detail)) {}
  std::string Message() const override;
  std::string Message_;
  std::string StopReason;
  std::string Detail;
};

inline constexpr std::string_view kRecoveryPauseDefaultMessage =
    "Automatic retries paused. Kestovan stopped repeated attempts and kept completed work. Send "
    "\"continue\" to start a fresh attempt, or add instructions to change direction.";

// Whether err is or wraps a maxStepsPause or a todoStallPause.
bool isToolLoopPause(const base::Error& err);

// ---- Tool round records (the pipeline defines them) ---------------------------------------------

struct toolCallPlan;
struct toolOutcome;

// What a tool round yields: one output and one image list per call, in call order, and whether
// auto recovery stopped the turn.
struct batchResult {
  std::vector<std::string> outputs;
  std::vector<std::vector<std::string>> images;
  bool stop_turn = false;
  std::string stop_reason;
};

// ---- Run-loop state
// -------------------------------------------------------------------------------

struct runLoopState {
  int runMaxSteps = 0;
  std::string runMaxStepsKey;
  bool runLimitHostOwned = false;
  int finalReadinessBlocks = 0;
  std::set<std::string> seenReadinessStates;
  int emptyFinalBlocks = 0;
  int handoffNudges = 0;
  bool usedAnyTool = false;
  int streamRecoveries = 0;
  bool graceRound = false;
  bool recoveryGraceRound = false;
  int64_t todoProgress = 0;
  bool trackingTodoProgress = false;
  int todoStallRounds = 0;
  std::set<std::string> seenTodoProgress;
  bool executorHandoff = false;
  std::string input;
  std::function<int64_t()> workDurationMs;
};

// A repeated-failure record of the repeat guard.
struct repeatFailureRecord {
  int count = 0;
  bool recheck = false;            // survives into the next run of the same delivery scope
  std::string errClass;            // the failure class the count is of
  std::vector<std::string> paths;  // normalised paths of the first failure of that class
};

// The missing-reasoning warning state file (owned by the warning feature).
struct missingReasoningWarnStateFile;

// ---- The agent
// ----------------------------------------------------------------------------------------

class Agent : public Runner, public std::enable_shared_from_this<Agent> {
 public:
  // Use New.
  Agent();
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs one user turn; no error when it ended with an accepted final answer.
  base::Error Run(const base::Context& ctx, std::string_view input) override;

  // ---- Setters and accessors (any task) ----
  void SetPlanMode(bool on);
  bool PlanMode() const { return plan_mode_.load(); }
  void SetTools(std::shared_ptr<tool::Registry> tools);
  void SetReasoningLanguage(std::string_view v);
  void SetResponseLanguage(std::string_view v);
  std::string ReasoningLanguage() const;
  std::string ResponseLanguage() const;
  void SetGate(std::shared_ptr<agent::Gate> gate);
  void SetRecoveryGate(std::shared_ptr<agent::RecoveryGate> gate);
  void SetRecoveryIdentity(std::string_view agent_id, std::string_view task_id);
  std::shared_ptr<agent::RecoveryGate> RecoveryGate() const;
  void SetPlanModeReadOnlyTrustGate(std::shared_ptr<agent::PlanModeReadOnlyTrustGate> gate);
  void SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> approver);
  void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> approver);
  void SetAsker(std::shared_ptr<agent::Asker> asker);
  void SetMemoryQueue(std::shared_ptr<MemoryQueue> queue);
  void SetPreEditHook(std::function<void(const diff::Change&)> hook);
  // Called on the turn's task whenever the session holds a consistent record of the turn so far:
  // before each model request (the user message, notes and the previous round are in), after
  // each model reply was recorded, and after each tool round's results were recorded. The owner
  // saves the session there, so that a process that dies loses at most the step in flight. Set
  // it before the first turn; the hook must not call back into the running turn.
  void SetStepBoundaryHook(std::function<void()> hook);
  const std::function<void()>& StepBoundaryHook() const { return on_step_boundary_; }
  std::shared_ptr<session::Session> Session() const;
  void SetSession(std::shared_ptr<session::Session> s);
  // The latest step's usage; null before the first usage chunk.
  std::shared_ptr<const provider::Usage> LastUsage() const;
  // Prompt-cache hit and miss tokens since the session was set.
  std::pair<int64_t, int64_t> SessionCache() const;
  int64_t ContextWindow() const { return context_window_; }
  double CompactRatio() const { return compact_ratio_; }
  // Runs compaction now ("manual", forced) with instructions for the summary.
  base::Error CompactNow(const base::Context& ctx, std::string_view instructions);
  // ---- Stale tool results and summaries on request (staleresults.cpp, compact.cpp) ----
  // Rewrites large stale tool results of the fold range (archived first): snipped to their head
  // and tail, or pruned to a placeholder.
  base::Result<PruneStats> SnipStaleToolResults();
  base::Result<PruneStats> PruneStaleToolResults();
  // Replaces the messages from index on, or those before index (after a leading system
  // message), with one summary message; the session is unchanged when the summary fails.
  base::Error SummarizeFrom(const base::Context& ctx, int64_t index);
  base::Error SummarizeUpTo(const base::Context& ctx, int64_t index);
  // Creation time of the running turn's user message (Unix ms); 0 when no turn runs.
  int64_t ActiveTurnCreatedAt() const { return active_turn_created_at_.load(); }

  // ---- Steering (steer.cpp; any task) ----
  // Queues guidance for the running turn; false when intake is closed (no turn runs, or its
  // answer was accepted).
  bool Steer(std::string_view text);
  // Whether the most recently queued guidance has left the queue (taken or recorded unapplied).
  bool SteerConsumed();
  // Records guidance that no turn took: a local-only message and an "unapplied_steer" warning.
  void RecordUnappliedSteer(std::string_view text);

  // ---- Canonical todo list (todostate.cpp; any task) ----
  // A copy of the list (empty when there is none).
  std::vector<evidence::TodoItem> CanonicalTodoState();
  // Stores the list only when it is not empty.
  void SeedTodoState(std::vector<evidence::TodoItem> todos);
  // Stores the list, then records the stored list as a successful todo_write receipt.
  void ReplaceTodoState(std::vector<evidence::TodoItem> todos);
  // Rebuilds the list from the current session's messages.
  void RebuildTodoState();

  // ---- Wiring for the features that build on the agent ----
  // Replaces the seams (see seams.h); null restores the defaults.
  void SetSeams(std::shared_ptr<agent::Seams> seams);
  // The clock of progress throttling and durations (the real one unless a test sets one).
  void SetClock(base::Clock* clock);
  // Set by the planner coordinator on its executor.
  void SetExecutorHandoffDuved(bool on) { executor_handoff_duved_ = on; }
  // content with this agent's turn preferences applied (the language blocks), as the loop writes
  // a user message.
  std::string WithTurnPreferences(std::string content);
  const std::shared_ptr<evidence::Ledger>& Evidence() const { return evidence_; }
  const std::shared_ptr<event::Sink>& Sink() const { return sink_; }
  const std::shared_ptr<provider::Provider>& Provider() const { return prov_; }
  std::shared_ptr<tool::Registry> Tools() const;

  // ---- Final-answer readiness and capability gates (readiness.cpp, capgate.cpp) ----
  // The readiness check's reason with delivery required, computed without effects (no reminder
  // marked, no miss counted, no review warning stored); "" when an answer would be accepted.
  // For the controller's goal check after a turn.
  std::string GoalReadinessFailure();
  // The delivery checkpoint: a copy; adopting a persisted one (a blank scope id changes nothing).
  evidence::DeliveryCheckpoint DeliveryCheckpoint() const { return delivery_checkpoint_; }
  void RestoreDeliveryCheckpoint(evidence::DeliveryCheckpoint cp);
  // Arms evidence preservation for the next run after a readiness stop; false when not pending.
  bool PrepareDeliveryRecovery();
  // Empties the capability ledger (made when absent) and seeds it with the turn's routing.
  void SeedCapabilityRoute(const capability::RouteDecision& decision);
  capability::Ledger CapabilityLedger() const { return capability_ledger_; }
  capability::Audit CapabilityAudit() const { return capability_audit_; }
  // Warning summaries of the review reports that let the review gate pass.
  std::vector<std::string> ReviewWarnings() const;

  // ---- Review reports (reviewreport.cpp) ----
  // Whether this agent's ledger holds a successful "review_report" call whose arguments parse as
  // a valid report of exactly that kind ("review" or "security").
  bool HasSuccessfulReviewReport(std::string_view kind) const;

  // ---- Subagent runs (subagentrun.cpp) ----
  // A copy of the evidence ledger's receipts; empty without a ledger.
  evidence::ChildEvidenceSummary EvidenceSummary() const;
  // The next Run keeps the evidence ledger instead of starting it afresh (one run only). Call it
  // between runs, on the task that runs the agent.
  void PreserveEvidenceOnce();

 private:
  friend std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider>,
                                    std::shared_ptr<tool::Registry>,
                                    std::shared_ptr<session::Session>, std::shared_ptr<event::Sink>,
                                    Options);
  friend class Seams;
  friend struct AgentTestAccess;

  // ---- Turn loop (loop.cpp) ----
  struct beginTurnResult;
  beginTurnResult beginRunTurn(const base::Context& ctx, std::string_view input);
  base::Error runToolLoop(const base::Context& ctx, runLoopState& st);
  void mergeBackgroundEvidence(const base::Context& ctx);
  void commitBackgroundEvidence();
  // Appends a message the loop writes for the model (through WithTurnPreferences).
  void appendUserNote(std::string text);
  // The session reached a step boundary (SetStepBoundaryHook).
  void stepBoundary();
  void emitNotice(std::string code, std::string text, std::string detail,
                  event::Level level = event::Level::Info);

  // ---- Steer queue and recovery observation (steer.cpp, observe.cpp) ----
  std::optional<std::string> consumeSteer();
  bool closeSteerIntakeIfIdle();
  void flushSteerQueue();
  void observeRecoveryResult(const base::Context& ctx, std::string_view tool, std::string_view args,
                             bool read_only, bool mutates, std::string_view output,
                             const base::Error& err, bool blocked, bool user_rejected,
                             uint64_t generation);

  // ---- Model step (step.cpp) ----
  stepResult stream(const base::Context& ctx, int64_t step,
                    std::vector<provider::ToolSchema> sorted_schemas);
  PrefixShape capturePrefixShape(const std::vector<provider::ToolSchema>& sorted_schemas) const;
  std::string systemPrompt() const;
  // The request of the next step: model form of the session, creation times zeroed, tools sorted.
  provider::Request buildRequest(std::vector<provider::ToolSchema> sorted_schemas);

  // ---- Tool-round and final-answer handling (final.cpp) ----
  std::pair<bool, base::Error> handleToolRound(const base::Context& ctx, runLoopState& st, int i,
                                               const std::vector<provider::ToolCall>& calls,
                                               const provider::Usage* usage);
  std::pair<bool, base::Error> handleFinalResponse(const base::Context& ctx, runLoopState& st,
                                                   std::string_view text,
                                                   std::string_view reasoning,
                                                   const provider::Usage* usage);
  void recordReadinessAudit(std::string_view result, bool recovered, const ReadinessVerdict& v);
  RecoveryEpisodeControl* episodeControl() const;

  // ---- Parent write reservation (agent.cpp) ----
  base::Result<std::function<void()>> reserveParentWrite(const tool::ToolPtr& tool,
                                                         std::string_view args, bool read_only);

  // ==== Tool round: round.cpp, pipeline.cpp, gates.cpp, execute.cpp ===========================
  batchResult executeBatch(const base::Context& ctx, const std::vector<provider::ToolCall>& calls);
  void emitFullToolDispatch(bool refreshed, const provider::ToolCall& call);
  void emitResolvedToolDispatch(const provider::ToolCall& call);
  std::vector<provider::ToolCall> withPreviewFileDiffs(
      const std::vector<provider::ToolCall>& calls) const;
  bool toolReadOnly(std::string_view name) const;
  toolOutcome executeOne(const base::Context& ctx, const provider::ToolCall& call);
  // Each stage answers done (the outcome filled) or not done.
  bool parseToolCall(toolCallPlan& plan, toolOutcome& out);
  bool resolveToolPolicy(const base::Context& ctx, toolCallPlan& plan, toolOutcome& out);
  bool applyPlanModeAndProxy(const base::Context& ctx, toolCallPlan& plan, toolOutcome& out);
  bool applyDeliveryPolicyGates(toolCallPlan& plan, toolOutcome& out);
  bool applyRecoveryAndPermission(const base::Context& ctx, toolCallPlan& plan, toolOutcome& out);
  bool prepareToolExecution(const base::Context& ctx, toolCallPlan& plan, toolOutcome& out);
  toolOutcome finishToolExecution(const base::Context& ctx, toolCallPlan& plan);
  // ==== end of the tool round =================================================================

  // ---- Final-answer readiness and capability gates (readiness.cpp, capgate.cpp) ----
  // `effects` false: the answer alone, as the controller's goal check needs it.
  ReadinessVerdict finalReadinessCheckFor(bool require_delivery, bool effects);
  bool loopDuvedAllowsFinal() const;
  void updateDeliveryCheckpoint(const base::Error& run_err);
  bool deliveryMutationCheckpointReady();
  std::string capabilityGateFailure(bool effects);
  std::string deliveryReviewGateFailure(bool effects);

  // ---- Context compaction (compact.cpp, staleresults.cpp) ----
  CompactionPlanner compactionPlanner(std::span<const provider::Message> msgs) const;
  Summarizer summarizer() const;
  void maybeCompact(const base::Context& ctx, const provider::Usage* usage);
  // Folds the planned range into one summary message; no error also when nothing was worth it.
  base::Error compact(const base::Context& ctx, std::string_view trigger, std::string instructions,
                      bool force);
  base::Result<PruneStats> maintainStaleToolResults(MaintainMode mode);

  // ---- Fields, in the order of the agent's record ----
  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<tool::Registry> tools_;  // guarded by tools_mu_ for SetTools
  mutable std::mutex tools_mu_;
  std::shared_ptr<session::Session> session_;
  mutable std::mutex sess_mu_;  // guards replacing and reading session_ from other tasks
  int max_steps_ = 0;
  std::string max_steps_key_;
  bool executor_handoff_duved_ = false;
  double temperature_ = 0;
  std::shared_ptr<const provider::Pricing> pricing_;
  std::string usage_source_;
  std::atomic<std::shared_ptr<const std::string>> response_language_;
  std::atomic<std::shared_ptr<const std::string>> reasoning_language_;
  std::shared_ptr<event::Sink> sink_;  // never null after New
  std::atomic<std::shared_ptr<const provider::Usage>> last_usage_;
  std::atomic<int64_t> sess_cache_hit_{0};
  std::atomic<int64_t> sess_cache_miss_{0};
  PrefixShape last_prefix_shape_;
  bool have_last_prefix_shape_ = false;
  bool warned_missing_tool_call_reasoning_ = false;
  bool missing_reasoning_warn_state_checked_ = false;
  base::Time missing_reasoning_warn_pending_resolve_at_{};
  std::string missing_reasoning_warn_state_dir_;
  std::shared_ptr<missingReasoningWarnStateFile> missing_reasoning_warn_state_;
  std::atomic<bool> plan_mode_{false};
  bool read_only_execution_ = false;
  bool planner_mcp_execution_ = false;
  std::shared_ptr<agent::Gate> gate_;
  std::shared_ptr<agent::RecoveryGate> recovery_gate_;
  std::string recovery_agent_id_;
  std::string recovery_task_id_;
  std::string recovery_task_summary_;
  std::atomic<uint64_t> recovery_run_seq_{0};
  std::shared_ptr<agent::PlanModeReadOnlyTrustGate> plan_mode_read_only_trust_;
  std::shared_ptr<sandbox::EscapeApprover> sandbox_escape_approver_;
  std::shared_ptr<tool::ConfigWriteApprover> config_write_approver_;
  std::shared_ptr<ToolHooks> hooks_;
  std::shared_ptr<agent::Asker> asker_;
  std::function<void(const diff::Change&)> on_pre_edit_;
  std::function<void()> on_step_boundary_;
  std::shared_ptr<jobs::Manager> jobs_;
  std::shared_ptr<SubagentScheduler> write_scheduler_;
  std::string write_workspace_root_;
  workspacelease::Owner workspace_lease_;
  std::mutex steer_mu_;
  std::vector<std::string> steer_queue_;  // guarded by steer_mu_
  bool steer_consumed_ = false;           // guarded by steer_mu_
  bool steer_run_active_ = false;         // guarded by steer_mu_
  std::shared_ptr<evidence::Ledger> evidence_;
  std::mutex todo_mu_;
  std::vector<evidence::TodoItem> todo_state_;  // guarded by todo_mu_
  std::atomic<int64_t> host_advance_seq_{0};
  std::vector<instruction::VerifyCheck> project_checks_;
  bool delivery_profile_ = false;
  bool delivery_criteria_established_ = false;
  bool delivery_task_expected_ = false;
  bool delivery_mutation_expected_ = false;
  std::string delivery_scope_id_;
  bool delivery_scope_active_ = false;
  evidence::DeliveryCheckpoint delivery_checkpoint_;
  std::string classifier_task_text_;
  bool preserve_evidence_once_ = false;
  bool delivery_recovery_pending_ = false;
  capability::Ledger capability_ledger_;
  capability::Audit capability_audit_;
  bool capability_prefer_reminded_ = false;
  bool capability_require_miss_seen_ = false;
  bool capability_prefer_miss_seen_ = false;
  std::vector<std::string> pending_review_warnings_;
  std::shared_ptr<MemoryQueue> mem_queue_;
  int subagent_depth_ = 0;
  int max_subagent_depth_ = 2;
  int64_t context_window_ = 0;
  double soft_compact_ratio_ = 0.5;
  double tool_result_snip_ratio_ = 0.6;
  double compact_ratio_ = 0.8;
  double compact_force_ratio_ = 0.9;
  bool soft_compact_noticed_ = false;
  int recent_keep_ = 2;
  std::string archive_dir_;
  uint32_t keep_policy_ = 0;
  bool compact_stuck_ = false;
  int consecutive_compacts_ = 0;
  std::atomic<int64_t> active_turn_created_at_{0};
  std::string storm_sig_;
  int storm_count_ = 0;
  int blocked_turn_streak_ = 0;
  bool loop_duved_armed_ = false;
  int64_t loop_duved_receipt_mark_ = 0;
  std::map<std::string, int> repeat_success_counts_;
  std::map<std::string, repeatFailureRecord> repeat_failure_counts_;
  std::string repeat_failure_scope_;

  // review warning de-duplication
  std::set<std::string> review_warning_keys_;  // report identity, NUL, warning line

  // ---- Wiring (not part of the record above) ----
  std::shared_ptr<agent::Seams> seams_;
  base::Clock* clock_ = &base::RealClock();
  stepRequestCache request_cache_;  // the turn's task, and SetSession between turns
};

// Builds an agent. A null or absent sink becomes the discarding sink.
std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> prov,
                           std::shared_ptr<tool::Registry> tools,
                           std::shared_ptr<session::Session> session,
                           std::shared_ptr<event::Sink> sink, Options opts);

}  // namespace kestovan::agent
