// The turn loop: Run appends the user message and repeats model steps and tool rounds until an
// answer is accepted, a limit pauses the turn or an error ends it; it mends interrupted streams
// and reports usage and cache diagnostics.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "agent/agent.h"
#include "agent/context.h"
#include "base/format.h"
#include "jobs/jobs.h"
#include "session/session.h"
#include "tool/registry.h"

namespace kestovan::agent {

namespace {

// Counts interruptions in a row, since runToolLoop sets the counter back after a step that
// succeeds. Three are mended; a fourth directly after them ends the turn with an error.
constexpr int kMaxStreamRecoveries = 3;

constexpr std::string_view kRecoverToolCall =
    "The previous assistant response was interrupted while a tool call was streaming. Continue "
    "the same task now. If a tool is still needed, issue a fresh complete tool call from scratch; "
    "do not rely on any partial tool-call arguments from the interrupted stream.";
constexpr std::string_view kRecoverPartialText =
    "The previous assistant response was interrupted during streaming. Continue the same task "
    "now. Partial text remains visible to the user but was excluded from model context; avoid "
    "needlessly repeating it, and do not assume it was complete.";
constexpr std::string_view kRecoverNoText =
    "The previous assistant response was interrupted during streaming before visible answer text "
    "was completed. Continue the same task now and provide the next useful response.";

// Wall-clock time for the CreatedAt stamps; durations are taken from Monotonic, which clock
// changes do not disturb.
int64_t unixMillis(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
      .count();
}

}  // namespace

struct Agent::beginTurnResult {
  std::string raw;
  runLoopState st;
};

void Agent::emitNotice(std::string code, std::string text, std::string detail, event::Level level) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Code = std::move(code);
  e.Text = std::move(text);
  e.Detail = std::move(detail);
  e.Level = level;
  sink_->Emit(std::move(e));
}

// Notes the loop writes itself are sent as user messages and get the preference blocks too. With
// reasoning on "auto" the language is inferred from the note, so an English note gets no reasoning
// block.
void Agent::appendUserNote(std::string text) {
  provider::Message m;
  m.Role = std::string(provider::RoleUser);
  m.Content = seams_->WithTurnPreferences(*this, std::move(text));
  m.CreatedAt = unixMillis(*clock_);
  session_->Add(std::move(m));
}

// Both outcomes, a missing session and a finished loop, reach the same closing steps below. An
// early return added in between would leave steer_run_active_ set and the workspace lease without
// its EndRun.
base::Error Agent::Run(const base::Context& ctx, std::string_view input) {
  std::optional<RunStepLimit> limit = runStepLimitFromContext(ctx);
  recovery_run_seq_.fetch_add(1);
  // Decided once, so that BeginRun and EndRun stay paired even if the members change during the
  // run.
  const bool lease_run = delivery_profile_ && static_cast<bool>(workspace_lease_);
  if (lease_run) workspace_lease_.BeginRun();
  const base::Duration start = clock_->Monotonic();
  base::Clock* clock = clock_;
  // Captures the clock pointer and the start by value because the function is stored in the run
  // state and called from runToolLoop.
  auto work_ms = [clock, start]() -> int64_t {
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->Monotonic() - start).count();
    // The cast drops fractions, so a run of 0.4 ms would give 0; the smallest duration reported is
    // 1.
    return ms <= 0 ? 1 : ms;
  };
  {
    std::lock_guard lock(steer_mu_);
    steer_consumed_ = false;
    steer_run_active_ = true;
  }
  const bool scoped = DeliveryExecutionScopeFromContext(ctx).has_value();

  base::Error err;
  if (!session_) {
    err = base::NewError("agent: no session");
  } else {
    beginTurnResult begun = beginRunTurn(ctx, input);
    runLoopState& st = begun.st;
    st.workDurationMs = work_ms;
    // A limit carried by the context replaces the agent's own for this run; without a key of its
    // own it is reported under the agent's key.
    if (limit) {
      st.runMaxSteps = limit->Steps;
      st.runMaxStepsKey = limit->Key.empty() ? max_steps_key_ : limit->Key;
      st.runLimitHostOwned = true;
    } else {
      st.runMaxSteps = max_steps_;
      st.runMaxStepsKey = max_steps_key_;
      st.runLimitHostOwned = false;
    }
    err = runToolLoop(ctx, st);
  }

  active_turn_created_at_.store(0);
  if (scoped) seams_->UpdateDeliveryCheckpoint(*this, err);
  // Background evidence is committed only after a run without error; a failed run leaves its
  // leases uncommitted.
  if (!err) commitBackgroundEvidence();
  seams_->FlushSteerQueue(*this);
  {
    std::lock_guard lock(steer_mu_);
    steer_run_active_ = false;
  }
  if (lease_run) workspace_lease_.EndRun();
  return err;
}

void Agent::mergeBackgroundEvidence(const base::Context& ctx) {
  if (!evidence_ || !jobs_) return;
  std::string sess = jobs::SessionFromContext(ctx);
  for (const std::string& id : jobs_->PendingEvidenceJobIDsForSession(sess)) {
    // A job whose lease cannot be had is passed over without an error.
    auto [summary, ok] = jobs_->TryLeaseEvidenceForSession(sess, id);
    if (!ok) continue;
    // The summary is merged only when the ledger accepts the lease. commitBackgroundEvidence later
    // walks the leases recorded there, so merging without recording would leave the job
    // uncommitted.
    if (evidence_->NoteBackgroundLease(sess, id)) evidence_->MergeChild(summary);
  }
}

void Agent::commitBackgroundEvidence() {
  if (!evidence_ || !jobs_) return;
  for (const evidence::BackgroundLease& lease : evidence_->BackgroundLeases()) {
    jobs_->CommitEvidenceForSession(lease.Session, lease.JobID);
  }
}

// The order matters: the evidence is reset before background results are merged into it, and the
// delivery flags are worked out after both, since they read the ledger.
Agent::beginTurnResult Agent::beginRunTurn(const base::Context& ctx, std::string_view input) {
  beginTurnResult out;
  out.raw = RawUserInput(ctx, input);
  std::optional<DeliveryExecutionScope> scope = DeliveryExecutionScopeFromContext(ctx);

  // Evidence: kept for one recovery turn or within one delivery scope, else started afresh.
  const bool preserved = preserve_evidence_once_;
  // Compares with the scope of an earlier turn, so it has to run before delivery_scope_id_ is
  // overwritten below.
  const bool same_scope = scope && scope->ID == delivery_scope_id_;
  if (preserved || same_scope) {
    evidence_->ResetBackgroundLeases();
  } else {
    evidence_->Reset();
  }
  // The flag holds for one turn. It is cleared here, and the steps that follow use the copy in
  // preserved.
  preserve_evidence_once_ = false;
  if (!preserved) delivery_recovery_pending_ = false;

  if (scope) {
    delivery_scope_id_ = scope->ID;
  } else if (!preserved) {
    // A recovery turn without a scope keeps the earlier scope id; an ordinary turn without one
    // clears it.
    delivery_scope_id_.clear();
  }
  delivery_scope_active_ = scope.has_value();
  // A new scope starts with an empty checkpoint. The same scope goes on with the one it has, and a
  // turn without a scope leaves it untouched.
  if (scope && scope->ID != delivery_checkpoint_.ScopeID) {
    delivery_checkpoint_ = evidence::DeliveryCheckpoint{};
    delivery_checkpoint_.ScopeID = scope->ID;
  }

  if (!plan_mode_.load()) mergeBackgroundEvidence(ctx);

  delivery_criteria_established_ = seams_->HasIncompleteAcceptanceCriteria(*this) ||
                                   evidence_->HasSuccessfulTodoWrite() ||
                                   (scope && delivery_checkpoint_.CriteriaEstablished);

  // The scope's task text comes first, then the classifier text, then the user's raw input; blank
  // texts are passed over.
  std::string task = out.raw;
  if (scope && !base::TrimSpace(scope->TaskText).empty()) {
    task = scope->TaskText;
  } else if (!base::TrimSpace(classifier_task_text_).empty()) {
    task = classifier_task_text_;
  }
  delivery_task_expected_ = seams_->DeliveryTaskExpected(*this, task);
  delivery_mutation_expected_ = seams_->DeliveryMutationExpected(*this, task);
  recovery_task_summary_ = seams_->RecoveryTaskSummary(*this, task);

  std::string content(input);
  std::string block = seams_->InterruptedTurnRecoveryBlock(*this);
  // The recovery block goes in before the turn preferences are applied, so the language blocks end
  // up in front of it.
  if (!block.empty()) content = block + "\n\n" + content;

  // Repeat guards start afresh, except failure records flagged for a recheck in the same scope.
  repeat_success_counts_.clear();
  if (scope && scope->ID == repeat_failure_scope_) {
    std::erase_if(repeat_failure_counts_, [](const auto& kv) { return !kv.second.recheck; });
  } else {
    repeat_failure_counts_.clear();
  }
  repeat_failure_scope_ = scope ? scope->ID : std::string();
  blocked_turn_streak_ = 0;
  loop_duved_armed_ = false;
  loop_duved_receipt_mark_ = 0;

  event::Event started;
  started.Kind = event::Kind::TurnStarted;
  sink_->Emit(std::move(started));

  content = seams_->WithTurnPreferences(*this, std::move(content));
  // Read once, so that the active turn and its user message carry the same time stamp.
  const int64_t created = unixMillis(*clock_);
  active_turn_created_at_.store(created);

  provider::Message user;
  user.Role = std::string(provider::RoleUser);
  user.Content = content;
  // The raw text is stored only when blocks or other additions made the sent content differ from
  // it.
  if (out.raw != content) user.RawContent = out.raw;
  user.Images = UserImages(ctx);
  user.CreatedAt = created;
  session_->Add(std::move(user));

  runLoopState& st = out.st;
  st.executorHandoff =
      executor_handoff_duved_ && content.find("Kestovan executor handoff") != std::string::npos;
  st.input = std::move(content);
  if (std::optional<int64_t> progress = seams_->TodoProgress(*this)) {
    st.todoProgress = *progress;
    st.trackingTodoProgress = true;
  }
  // Evidence kept from an earlier turn may already hold progress signatures. Entering them as seen
  // keeps them from passing for new progress in this turn.
  for (std::string& sig : evidence_->SuccessfulProgressSignaturesSince(0)) {
    st.seenTodoProgress.insert(std::move(sig));
  }
  return out;
}

base::Error Agent::runToolLoop(const base::Context& ctx, runLoopState& st) {
  // i counts completed steps, not requests, and goes up only at the bottom of the loop.
  for (int i = 0;;) {
    // With a limit of 2, the steps for i = 0 and 1 run and the check at i = 2 pauses the turn,
    // unless a grace round is on. A limit of zero or less means none.
    if (st.runMaxSteps > 0 && i >= st.runMaxSteps && !st.graceRound && !st.recoveryGraceRound) {
      return base::MakeError<maxStepsPause>(st.runMaxSteps, st.runMaxStepsKey);
    }

    // Taken before the request is built, so the user's interjection is part of this step. The
    // session gets the full message, the event the text as typed.
    if (std::optional<SteerTake> steer = seams_->TakeSteer(*this)) {
      appendUserNote(std::move(steer->message));
      event::Event e;
      e.Kind = event::Kind::Steer;
      e.Text = std::move(steer->typed);
      sink_->Emit(std::move(e));
    }

    stepBoundary();

    // Fetched anew in each step, so a registry exchanged during a turn takes effect with the next
    // request.
    std::shared_ptr<tool::Registry> tools = Tools();
    std::vector<provider::ToolSchema> schemas =
        tools ? normalizeToolSchemas(tools->Schemas()) : std::vector<provider::ToolSchema>{};
    // Must come before the call to stream, which moves the schemas away.
    const PrefixShape current = capturePrefixShape(schemas);
    // The first step has no predecessor and is compared with its own shape.
    const PrefixShape previous = have_last_prefix_shape_ ? last_prefix_shape_ : current;

    stepResult r = stream(ctx, i + 1, std::move(schemas));
    if (r.err) {
      InterruptedDisplay shown{r.text, r.reasoning, r.partial_calls, false, st.workDurationMs()};
      // A cancelled context is not retried, nor is an error other than an interruption, nor one
      // past the limit.
      if (r.interrupted && st.streamRecoveries < kMaxStreamRecoveries && !ctx.Done()) {
        st.streamRecoveries++;
        seams_->RecordInterruptedDisplay(*this, shown);
        // A started tool call decides first, even when visible text had arrived too, because its
        // partial arguments must not be reused.
        std::string_view note = r.tool_call_streamed               ? kRecoverToolCall
                                : !base::TrimSpace(r.text).empty() ? kRecoverPartialText
                                                                   : kRecoverNoText;
        appendUserNote(std::string(note));
        event::Event e;
        e.Kind = event::Kind::Retrying;
        e.RetryAttempt = st.streamRecoveries;
        e.RetryMax = kMaxStreamRecoveries;
        sink_->Emit(std::move(e));
        continue;  // the same step again: a mended interruption uses up no step
      }
      shown.pending = true;
      seams_->RecordInterruptedDisplay(*this, shown);
      // After a cancellation the caller gets the context's error rather than the stream error that
      // followed from it.
      return ctx.Done() ? ctx.Err() : r.err;
    }

    st.streamRecoveries = 0;
    auto diag = std::make_shared<const event::CacheDiagnostics>(
        CompareShape(previous, r.usage.get(), current));
    // Stored only after a step that succeeded, so a retry is still compared with the last
    // completed request.
    last_prefix_shape_ = current;
    have_last_prefix_shape_ = true;

    if (r.usage && r.usage->TotalTokens > 0) {
      event::Event e;
      e.Kind = event::Kind::Usage;
      e.Usage = r.usage;
      e.Pricing = pricing_;
      e.UsageSource = usage_source_;
      e.CacheDiagnostics = diag;
      e.SessionHit = sess_cache_hit_.load();
      e.SessionMiss = sess_cache_miss_.load();
      sink_->Emit(std::move(e));
    }
    // Checked apart from the usage event, so a cut or blocked reply is announced even when no
    // tokens were reported.
    if (r.usage) {
      const std::string& reason = r.usage->FinishReason;
      if (reason == "content_filter") {
        emitNotice("", "response blocked by content filter", "", event::Level::Warn);
      } else if (reason == "length") {
        emitNotice("", "response truncated: hit max output tokens", "", event::Level::Warn);
      } else if (reason == "repetition_truncation") {
        emitNotice("", "response truncated: model repetition detected", "", event::Level::Warn);
      }
    }

    std::vector<provider::ToolCall> calls =
        r.calls.empty() ? std::move(r.calls) : withPreviewFileDiffs(r.calls);
    seams_->CheckMissingToolCallReasoning(*this, calls, r.reasoning);

    provider::Message reply;
    reply.Role = std::string(provider::RoleAssistant);
    reply.Content = r.text;
    reply.ReasoningContent = r.reasoning;
    reply.ReasoningSignature = r.signature;
    reply.ToolCalls = calls;
    reply.WorkDurationMs = st.workDurationMs();
    reply.CreatedAt = unixMillis(*clock_);
    // The reply enters the session before its calls are handled, so the tool results follow the
    // message that asked for them.
    session_->Add(std::move(reply));
    stepBoundary();

    // The handler decides whether the turn goes on. A false go_on ends it, and an empty error then
    // means a normal end. A rejected final answer therefore uses up a step like a tool round does.
    auto [go_on, err] = calls.empty()
                            ? handleFinalResponse(ctx, st, r.text, r.reasoning, r.usage.get())
                            : handleToolRound(ctx, st, i, calls, r.usage.get());
    if (!go_on) return err;
    i++;
  }
}

}  // namespace kestovan::agent
