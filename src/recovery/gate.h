// The recovery gate of one session: while the tool-approval mode is "auto" it watches every tool
// result, remembers failures per task and per operation, and is asked before every mutating,
// verifying or plan-changing call whether it may run, needs the model reviewer or the user, is
// blocked, or stops the turn. Its failure memory is kept beside the session file
// (stem + ".recovery.json").
//
// Locks: mu_ guards the gate state; persist_mu_ guards the write sequence bookkeeping and may be
// taken while mu_ is held (never the reverse); write_mu_ serialises the Persist callback and is
// never taken with mu_ held. No callback runs with mu_ held except Now and PersistenceKey.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/interfaces.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "event/event.h"
#include "recovery/review.h"
#include "recovery/rules.h"

namespace kestovan::recovery {

// ---- Fixed texts ------------------------------------------------------------------------------

using Phase = std::string;
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseDiagnosing = "diagnosing";
inline constexpr std::string_view kPhaseAwaitingDecision = "awaiting_decision";

using StopReason = std::string;
inline constexpr std::string_view kStopEpisodeFailures = "episode_failures";
inline constexpr std::string_view kStopOperationFailures = "operation_failures";
inline constexpr std::string_view kStopStoppedOpRetries = "stopped_op_retries";
inline constexpr std::string_view kStopReviewRejects = "review_rejects";

// The agent's RecoveryAction texts.
inline constexpr std::string_view kActionContinue = "continue";
inline constexpr std::string_view kActionContinueTask = "continue_task";
inline constexpr std::string_view kActionRevise = "revise";

// The feedback a dismissed proposal receives when a new episode starts.
inline constexpr std::string_view kDismissedFeedback =
    "Tool approval mode or recovery episode changed. Re-evaluate under the new mode; the previous "
    "proposal was not approved.";
// The feedback of a "revise" answer given without text.
inline constexpr std::string_view kDefaultReviseFeedback =
    "The pending mutation was rejected. Do not retry the same action. Summarize the failure cause, "
    "narrow the scope, and propose a safer alternative before attempting another mutation.";

// The prefix of the temporary approval id a waiter is filed under while its prompt is emitted.
inline constexpr std::string_view kPendingIDPrefix = "pending:";

// ---- Records ----------------------------------------------------------------------------------

// The proposal shown to the user. The three task-grant fields are never written to JSON.
struct PendingProposal {
  std::string Tool;
  std::string Subject;
  std::string Preview;
  std::string Args;  // raw JSON text
  std::string Fingerprint;
  std::string SourceAgent;
  std::string ChangeKind;
  std::string Rationale;
  std::string Diagnosis;
  std::string Failure;
  std::string Proposed;
  std::string PlanBefore;
  std::string PlanAfter;
  std::string TaskGrantKey;
  std::string TaskGrantTaskScope;
  std::string TaskGrantDisplay;

  bool operator==(const PendingProposal&) const = default;
};

// One task of a Snapshot.
struct TaskState {
  recovery::Phase Phase;
  std::optional<FailureEvent> Failure;
  std::optional<FailureEvent> LastFailure;
  std::optional<PendingProposal> Pending;  // never filled by the gate
  std::string ApprovalID;
  int64_t ConsecutiveFails = 0;
  int64_t ReviewBlocks = 0;
  bool TailInjected = false;
  std::string EpisodeID;
  bool EpisodeStopped = false;
  std::string StopReason;

  bool operator==(const TaskState&) const = default;
};

// The gate's per-task state, live or as persisted.
struct Snapshot {
  std::map<std::string, TaskState> Tasks;

  bool operator==(const Snapshot&) const = default;
};

struct Metrics {
  int64_t FailureEvents = 0;
  int64_t RuleContinues = 0;
  int64_t ReviewContinues = 0;
  int64_t HumanPrompts = 0;
  int64_t HumanContinues = 0;
  int64_t TaskGrantContinues = 0;
  int64_t TaskGrantUses = 0;
  int64_t HumanRevises = 0;
  int64_t ReviewErrors = 0;
  int64_t ReviewLatencyMsSum = 0;
  int64_t ReviewLatencyCount = 0;
  int64_t RepeatPrompts = 0;
  int64_t OperationStops = 0;
  int64_t EpisodeFailureStops = 0;
  int64_t ReviewStops = 0;
  int64_t StoppedOpRetryStops = 0;
  int64_t ModeResets = 0;
  int64_t EpisodeRotations = 0;
  int64_t StaleObservationsIgnored = 0;

  bool operator==(const Metrics&) const = default;
};

// JSON forms (keys in the documented order, empty values omitted as the file format says).
// FailureEventToJson fails when Args is set but is not valid JSON.
base::Result<base::Json> FailureEventToJson(const FailureEvent& f);
base::Result<base::Json> PendingProposalToJson(const PendingProposal& p);
base::Result<base::Json> TaskStateToJson(const TaskState& t);
base::Result<base::Json> SnapshotToJson(const Snapshot& s);
// Decoding takes values read with base::ParseJsonKeepNumbers.
base::Result<FailureEvent> FailureEventFromJson(const base::Json& v, std::string_view path);
base::Result<Snapshot> SnapshotFromJson(const base::Json& v);

// ---- The persistence file ---------------------------------------------------------------------

// The state file of a session path ("" for a blank path).
std::string PathFor(std::string_view session_path);
// Writes the snapshot beside the session (two-space indent, no final newline, mode 0600,
// atomically); a file that already holds those bytes is left alone. A blank session path writes
// nothing.
base::Error SaveSnapshot(std::string_view session_path, const Snapshot& snap);
// Reads the snapshot beside the session; a missing file or a blank path give an empty snapshot.
base::Result<Snapshot> LoadSnapshot(std::string_view session_path);

// ---- Decisions --------------------------------------------------------------------------------

// The facts of one proposal on which a decision rests.
struct DecisionInput {
  bool Active = false;
  bool ReadOnly = false;
  bool Mutates = false;
  bool Verification = false;
  bool HighRisk = false;
  bool PlanTransition = false;
  bool HasFailure = false;
  bool SameOperation = false;
  bool ExpandedScope = false;
  bool StrategyChanged = false;
  bool SafeRetry = false;
  uint8_t OperationFailures = 0;
  uint8_t EpisodeFailures = 0;
  uint8_t ReviewRejects = 0;
  bool OperationStopped = false;
  bool EpisodeStopped = false;
  std::string StopReason;
};

enum DecisionKind : int {
  DecisionNone = 0,
  DecisionAllow = 1,
  DecisionReview = 2,
  DecisionStopOperation = 3,
  DecisionStopTurn = 4,
};

struct DecideResult {
  DecisionKind Kind = DecisionNone;
  bool SafeRetry = false;
  std::string StopReason;
};

// The decision table over the facts of a proposal.
DecideResult Decide(const DecisionInput& in);

// A decision together with the error of a failed or cancelled user prompt (which always comes
// with a block).
struct MutationDecision {
  agent::RecoveryDecision Decision;
  base::Error Err;
};

// ---- Gate state -------------------------------------------------------------------------------

struct activeFailure {
  FailureEvent evidence;
  bool safeRetryUsed = false;
  std::vector<std::string> diagnosis;  // oldest first, at most 4
};

struct taskRuntime {
  std::string episodeID;
  std::map<std::string, uint8_t> operationFailures;
  std::set<std::string> stoppedOps;
  std::optional<activeFailure> lastFailure;
  bool guidanceSent = false;
  std::set<std::string> taskGrants;
  std::string taskGrantScope;

  bool empty() const;
  // Forgets failures, stops and guidance; keeps the episode id and the grants.
  void clearRecoveryState();
};

struct episodeBudget {
  uint8_t totalFailures = 0;
  uint8_t reviewRejects = 0;
  uint8_t stoppedOpRetries = 0;
  bool stopped = false;
  std::string stopReason;
  bool finalizationOffered = false;
  bool finalizationConsumed = false;

  void clear() { *this = episodeBudget{}; }
};

struct resolvePayload {
  std::string action;
  std::string feedback;
};
using ReplyChan = base::Chan<resolvePayload>;

// State functions (pure; rt and failure may be null).
int failureCount(const taskRuntime* rt);
FailureEvent cloneFailureEvent(const activeFailure& failure, const taskRuntime* rt);
std::optional<TaskState> toTaskState(const taskRuntime* rt, std::string_view phase);
std::optional<TaskState> toPersistenceState(const taskRuntime* rt);
std::optional<taskRuntime> taskRuntimeFromState(const TaskState& state);
void trimDiagnosis(activeFailure& failure);
bool appendDiagnosisNote(activeFailure* failure, std::string_view note);
// The trimmed task id, "root" when empty.
std::string normalizeTaskID(std::string_view task_id);
// The first of texts that is not empty after trimming, trimmed ("" when none is).
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The scope id when it names a goal ("goal:..."), else "".
std::string persistentRecoveryScope(std::string_view task_scope_id);
// The diagnosis note of a diagnostic success: tool (target): output.
std::string diagnosticObservationNote(const agent::RecoveryObservation& obs);
// Whether the proposal repeats the failure's operation. failure may be null.
bool sameFailedOperation(const FailureEvent* failure, const agent::RecoveryProposal& p);
// A block with the message given to the model as the call's result.
agent::RecoveryDecision blockedDecision(uint64_t generation, std::string message);
// The standard rationale of a change kind.
std::string userFacingReason(std::string_view kind);
// The verdict with outcome and kind normalised and empty texts filled. failure may be null.
ReviewVerdict normalizeVerdict(const FailureEvent* failure,
                               const std::vector<std::string>& diagnosis, ReviewVerdict verdict,
                               const agent::RecoveryProposal& p);
// The decision for a user's answer.
agent::RecoveryDecision decisionFromResolve(std::string_view action, std::string_view feedback);
// The block text when a human is needed but none can be asked. failure may be null.
std::string headlessBlockerMessage(const FailureEvent* failure, const PendingProposal& p);

// ---- Options and the gate ---------------------------------------------------------------------

using ModeProvider = std::function<std::string()>;
// Shows a proposal to the user; returns the approval id. failure may be null.
using EmitPromptFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& task_id, const PendingProposal& proposal,
    const FailureEvent* failure)>;

struct Options {
  ModeProvider Mode;                             // default: "auto"
  EmitPromptFunc EmitPrompt;                     // none: headless
  std::shared_ptr<recovery::Reviewer> Reviewer;  // none: no model review
  std::function<std::string()> TaskSummary;
  int MaxReviewBlocks = 0;          // not positive: 3
  std::function<base::Time()> Now;  // default: the system clock
  bool Headless = false;
  std::function<std::string()> PersistenceKey;  // none: key ""
  std::function<void(const std::string& key, const recovery::Snapshot& snap)> Persist;
};

class Gate;
std::shared_ptr<Gate> NewGate(Options opts);

// The approval request of a recovery proposal. failure may be null.
event::Approval ToEventApproval(std::string_view approval_id, const FailureEvent* failure,
                                const PendingProposal& proposal);

class Gate final : public agent::RecoveryGate, public agent::RecoveryEpisodeControl {
 public:
  explicit Gate(Options opts);
  ~Gate() override;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // ---- agent::RecoveryGate
  // The decision before a mutating, verifying or plan-changing call. A block caused by a failed
  // or cancelled prompt is returned as the (blocked) decision; DecideMutation also gives its
  // error.
  base::Result<agent::RecoveryDecision> BeforeMutation(
      const base::Context& ctx, const agent::RecoveryProposal& proposal) override;
  MutationDecision DecideMutation(const base::Context& ctx,
                                  const agent::RecoveryProposal& proposal);
  // Guidance for the model, usually "".
  std::string ObserveResult(const base::Context& ctx,
                            const agent::RecoveryObservation& obs) override;

  // ---- agent::RecoveryEpisodeControl
  void BeginEpisode() override;
  agent::FinalizationState ConsumeFinalization(std::string_view task_id) override;
  std::string EpisodeID() override;
  bool EpisodeStopped(std::string_view task_id) override;
  uint64_t Generation() override;
  void MarkFinalizationOffered(std::string_view task_id) override;
  // Ids of the proposals dismissed by a real change of mode.
  std::vector<std::string> OnModeChange(std::string_view mode) override;

  // ---- State
  recovery::Metrics Metrics();
  recovery::Metrics DrainMetrics();
  recovery::Snapshot Snapshot();
  recovery::Snapshot PersistenceSnapshot();
  // Replaces the state with snap and starts a new episode. Waiting proposals are dismissed as
  // by a new episode.
  void Restore(const recovery::Snapshot& snap);
  // Waits until no scheduled write for key is outstanding.
  void FlushPersistence(std::string_view key);
  // Adds a note to the task's current failure.
  void RecordDiagnosis(std::string_view task_id, std::string_view note);

  // ---- User decisions
  base::Error Resolve(std::string_view approval_id, std::string_view action,
                      std::string_view feedback);
  void BindApprovalID(std::string_view task_id, std::string_view approval_id);
  bool HasApproval(std::string_view approval_id);

  // A write of the persistence snapshot, as scheduled (exposed for tests of the write order).
  struct PersistJob {
    std::string key;
    uint64_t seq = 0;
    recovery::Snapshot snap;
  };
  // Takes the next sequence number for a write of snap and counts it outstanding.
  PersistJob preparePersist(recovery::Snapshot snap);
  // Performs the write unless a newer one for the key was already written.
  void runPersistJob(const PersistJob& job);

 private:
  struct dismissedWaiter {
    std::string id;
    std::string taskID;
    std::shared_ptr<ReplyChan> reply;
    resolvePayload payload;
  };

  // The facts of a proposal (classify).
  struct classified {
    DecisionInput in;
    std::optional<FailureEvent> failure;
    std::vector<std::string> diagnosis;
    std::string taskID;
    std::string fingerprint;  // with preview
    uint64_t generation = 0;
    agent::RecoveryProposal proposal;  // with HighRisk and ExpandedScope filled
  };

  bool activeMode() const;
  taskRuntime& ensureTaskLocked(const std::string& task_id);
  void deleteIfEmptyLocked(const std::string& task_id);
  std::vector<dismissedWaiter> beginEpisodeLockedCollect();
  std::vector<dismissedWaiter> collectWaitersLocked();
  void finishDismissed(std::vector<dismissedWaiter>& dismissed);
  void tombstoneLocked(const std::string& id);
  bool tombstonedLocked(const std::string& id) const;
  void clearNoProgressLocked(const std::string& task_id);
  std::string recoveryGuidanceLocked(taskRuntime& rt);
  recovery::Snapshot persistenceSnapshotLocked() const;

  // observe.cpp
  classified classify(const agent::RecoveryProposal& proposal);
  std::optional<agent::RecoveryDecision> noteStoppedOpRetry(const std::string& task_id,
                                                            uint64_t generation,
                                                            const agent::RecoveryProposal& p);
  // decide.cpp
  agent::RecoveryDecision stopTurnDecision(const std::string& task_id, uint64_t generation,
                                           std::string_view reason,
                                           const agent::RecoveryProposal& p);
  MutationDecision reviewOrEscalate(const base::Context& ctx, classified& c);
  uint8_t recordReviewBlock(const std::string& task_id, const ReviewVerdict& verdict);
  // escalate.cpp
  MutationDecision askHuman(const base::Context& ctx, const classified& c,
                            std::string_view change_kind, std::string_view rationale);

  // Persistence.
  void persist();          // caller holds no gate lock: writes on the calling task
  void persistUnlocked();  // caller holds mu_: the write goes to the writer task
  void enqueueWriteLocked(PersistJob job);
  void writerLoop();

  Options opts_;

  std::mutex mu_;
  std::map<std::string, taskRuntime> tasks_;
  recovery::Metrics metrics_;
  std::map<std::string, std::shared_ptr<ReplyChan>> waiters_;
  std::map<std::string, std::string> task_of_;
  std::map<std::string, PendingProposal> pending_;
  std::set<std::string> awaiting_;
  // Approval ids settled (resolved, dismissed, cancelled) lately, newest last: a prompt that
  // returns after its id was settled must not file its waiter again.
  std::deque<std::string> settled_ids_;
  uint64_t episode_seq_ = 1;
  std::string episode_id_ = "ep:1";
  uint64_t generation_ = 1;
  episodeBudget episode_;
  std::string last_mode_;
  bool have_mode_ = false;

  std::mutex persist_mu_;
  uint64_t persist_seq_ = 0;
  std::condition_variable persist_cond_;
  std::map<std::string, int64_t> persist_pending_;
  std::map<std::string, uint64_t> persist_done_;

  std::mutex write_mu_;  // held across Persist

  // The one writer task of writes scheduled under mu_ (started on first use).
  std::mutex writer_mu_;
  std::condition_variable writer_cv_;
  std::deque<PersistJob> writer_queue_;
  bool writer_stop_ = false;
  std::jthread writer_;
};

}  // namespace kestovan::recovery
