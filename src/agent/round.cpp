// One tool round: every call announced before the first runs, the calls split into batches
// (consecutive known read-only calls concurrently, at most 8 at a time; everything else one by
// one), early stops on cancellation and on a recovery pause, and the results reported together,
// in call order, once the whole round has finished.
#include <chrono>
#include <memory>

#include "agent/agent.h"
#include "agent/context.h"
#include "agent/outputcap.h"
#include "agent/pipeline.h"
#include "evidence/ledger.h"
#include "session/session.h"
#include "tool/registry.h"

namespace kestovan::agent {

namespace {

// The per-call slots and flags of one round. Workers of a parallel batch write only their own
// index's slots; the flags are written on the round's task or by calls that never share a batch.
struct roundState {
  std::vector<provider::ToolCall> calls;  // the round's own copy
  std::vector<std::string> outputs;
  std::vector<toolOutcome> outcomes;
  std::vector<int64_t> durations;
  std::vector<char> writers;  // char, not bool: workers write neighbouring slots concurrently
  std::vector<char> started;
  bool writerProcessed = false;
  bool completeStepSucceeded = false;
  bool cancelled = false;
  bool stop = false;
  std::string stopReason;

  explicit roundState(const std::vector<provider::ToolCall>& in)
      : calls(in),
        outputs(in.size()),
        outcomes(in.size()),
        durations(in.size(), 0),
        writers(in.size(), 0),
        started(in.size(), 0) {}

  // Every call from k on gets the cancelled outcome.
  void cancelFrom(size_t k, const base::Context& ctx) {
    for (size_t i = k; i < calls.size(); ++i) {
      outcomes[i] = cancelledOutcome(ctx);
      outputs[i] = outcomes[i].output;
    }
    cancelled = true;
  }

  // Every call from k on whose output is still empty gets the paused outcome.
  void pauseFrom(size_t k, std::string_view reason) {
    for (size_t i = k; i < calls.size(); ++i) {
      if (!outputs[i].empty()) continue;
      outcomes[i] = pausedOutcome(reason);
      outputs[i] = outcomes[i].output;
    }
    stop = true;
    stopReason = std::string(reason);
  }
};

// An event about one call: its kind and the call's id, name and arguments, and for a dispatch
// the call's file-change preview.
event::Event callEvent(event::Kind kind, const provider::ToolCall& call) {
  event::Event e;
  e.Kind = kind;
  e.Tool.ID = call.ID;
  e.Tool.Name = call.Name;
  e.Tool.Args = call.Arguments;
  if (kind == event::Kind::ToolDispatch) {
    e.Tool.Diff = call.Diff;
    e.Tool.Added = call.Added;
    e.Tool.Removed = call.Removed;
  }
  return e;
}

}  // namespace

bool Agent::toolReadOnly(std::string_view name) const {
  const auto reg = Tools();
  const tool::ToolPtr t = knownTool(reg.get(), name);
  return t && t->ReadOnly();
}

void Agent::emitFullToolDispatch(bool refreshed, const provider::ToolCall& call) {
  const auto reg = Tools();
  const tool::ToolPtr t = knownTool(reg.get(), call.Name);
  event::Event e = callEvent(event::Kind::ToolDispatch, call);
  e.Tool.ReadOnly = t && t->ReadOnly();
  e.Tool.Refreshed = refreshed;
  if (t) {
    if (hasNoPreview(call)) {
      if (auto change = tool::PreviewChange(*t, call.Arguments)) {
        e.Tool.Diff = change->Diff;
        e.Tool.Added = change->Added;
        e.Tool.Removed = change->Removed;
      }
    }
    if (const auto* pr = dynamic_cast<const tool::CallProfileResolver*>(t.get())) {
      if (auto profile = pr->ResolveProfile(call.Arguments)) {
        e.Tool.Profile = std::make_shared<const event::Profile>(std::move(*profile));
      }
    }
  }
  sink_->Emit(std::move(e));
}

void Agent::emitResolvedToolDispatch(const provider::ToolCall& call) {
  if (!call.ResolvedReadOnly) return;
  if (!call.ResolvedName.empty() && call.ResolvedName != call.Name) {
    tool::ResolvedCall audit;
    audit.DisplayName = call.Name;
    audit.TargetName = call.ResolvedName;
    audit.CapabilityID = call.CapabilityID;
    EmitProxyAudit(sink_, audit);
  }
  event::Event e = callEvent(event::Kind::ToolDispatch, call);
  e.Tool.ResolvedName = call.ResolvedName;
  e.Tool.CapabilityID = call.CapabilityID;
  e.Tool.ReadOnly = *call.ResolvedReadOnly;
  e.Tool.Refreshed = true;
  sink_->Emit(std::move(e));
}

std::vector<provider::ToolCall> Agent::withPreviewFileDiffs(
    const std::vector<provider::ToolCall>& calls) const {
  if (calls.empty()) return calls;
  const auto reg = Tools();
  std::vector<provider::ToolCall> out = calls;
  for (auto& call : out) {
    if (!hasNoPreview(call)) continue;
    const tool::ToolPtr t = knownTool(reg.get(), call.Name);
    if (!t) continue;
    if (auto change = tool::PreviewChange(*t, call.Arguments)) {
      call.Diff = change->Diff;
      call.Added = change->Added;
      call.Removed = change->Removed;
    }
  }
  return out;
}

batchResult Agent::executeBatch(const base::Context& ctx,
                                const std::vector<provider::ToolCall>& calls) {
  roundState r(calls);
  const size_t n = r.calls.size();
  // 1. Every call is announced before the first one runs.
  for (const auto& call : r.calls) emitFullToolDispatch(false, call);

  const auto reg = Tools();
  const int64_t receipt_mark = evidence_ ? static_cast<int64_t>(evidence_->Len()) : 0;
  // One immutable snapshot of the messages for every call of the round (the tools read it from
  // their context); the session's list is shared, not copied.
  base::Context round_ctx = ctx;
  if (evidence_ && session_) {
    round_ctx = evidence::WithSessionMessages(ctx, session_->Snapshot().shared());
  }

  // 4. One call (possibly on a worker task): writes only slot i and its own copy of the call.
  auto run_one = [&](size_t i) {
    r.started[i] = 1;
    provider::ToolCall& call = r.calls[i];
    const tool::ToolPtr t = knownTool(reg.get(), call.Name);
    r.writers[i] = t && !t->ReadOnly();
    if (r.writerProcessed && r.writers[i]) {
      auto [fresh, changed] = refreshCurrentFileDiff(*t, call);
      if (changed) {
        call = std::move(fresh);
        if (session_) session_->UpdateToolCallPreview(call);
        emitFullToolDispatch(true, call);
      }
    }
    const base::Time begin = clock_->Now();
    toolOutcome out;
    if (call.Name == "complete_step" && r.completeStepSucceeded) {
      out.output = std::string(kSerialSignoffOutput);
      out.errMsg = std::string(kSerialSignoffErr);
      out.blocked = true;
      if (evidence_) {
        evidence_->Record(evidence::ReceiptFromToolCall(call.Name, call.Arguments, false, true));
      }
    } else {
      out = executeOne(round_ctx, call);
      if (out.resolved) {
        call.ResolvedName = out.resolvedName;
        call.CapabilityID = out.capabilityID;
        call.ResolvedReadOnly = out.resolvedReadOnly;
      }
      if (call.Name == "complete_step" && out.errMsg.empty()) r.completeStepSucceeded = true;
    }
    r.durations[i] =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - begin).count();
    r.outputs[i] = out.output;
    r.outcomes[i] = std::move(out);
  };
  // The bookkeeping of a finished call, on the round's task.
  auto settle = [&](size_t i) {
    const provider::ToolCall& call = r.calls[i];
    if (call.ResolvedReadOnly) {
      if (session_) session_->UpdateToolCallResolution(call);
      emitResolvedToolDispatch(call);
    }
    const toolOutcome& out = r.outcomes[i];
    if (r.writers[i] || (out.resolved && !out.resolvedReadOnly)) r.writerProcessed = true;
  };

  // 3. The batches in order.
  for (const toolCallBatch& b : partitionToolCalls(reg.get(), r.calls)) {
    if (ctx.Done()) {
      r.cancelFrom(b.start, ctx);
      break;
    }
    if (!b.parallel || b.end - b.start < 2) {
      bool leave = false;
      for (size_t i = b.start; i < b.end; ++i) {
        if (ctx.Done()) {
          r.cancelFrom(i, ctx);
          leave = true;
          break;
        }
        run_one(i);
        settle(i);
        if (r.outcomes[i].recoveryStopTurn) {
          r.pauseFrom(i + 1, r.outcomes[i].recoveryStopReason);
          leave = true;
          break;
        }
        if (ctx.Done()) {
          r.cancelFrom(i + 1, ctx);
          leave = true;
          break;
        }
      }
      if (leave) break;
      continue;
    }
    const size_t unstarted = runParallel(ctx, b.start, b.end, run_one);
    // Resolution updates of the batch, applied here on the round's task in index order.
    for (size_t i = b.start; i < unstarted; ++i) {
      if (r.started[i]) settle(i);
    }
    if (ctx.Done()) {
      r.cancelFrom(unstarted, ctx);
      break;
    }
    bool paused = false;
    for (size_t i = b.start; i < b.end; ++i) {
      if (r.outcomes[i].recoveryStopTurn) {
        r.pauseFrom(b.end, r.outcomes[i].recoveryStopReason);
        paused = true;
        break;
      }
    }
    if (paused) break;
  }

  // 5. The results, together and in call order.
  for (size_t i = 0; i < n; ++i) {
    const provider::ToolCall& call = r.calls[i];
    const toolOutcome& out = r.outcomes[i];
    event::Event e = callEvent(event::Kind::ToolResult, call);
    e.Tool.ResolvedName = call.ResolvedName;
    e.Tool.CapabilityID = call.CapabilityID;
    e.Tool.Output = out.output;
    e.Tool.Err = out.errMsg;
    e.Tool.ReadOnly = call.ResolvedReadOnly ? *call.ResolvedReadOnly : toolReadOnly(call.Name);
    e.Tool.Truncated = out.truncated;
    e.Tool.DurationMs = r.durations[i];
    sink_->Emit(std::move(e));
    if (out.truncated && !out.truncMsg.empty()) {
      event::Event notice;
      notice.Kind = event::Kind::Notice;
      notice.Text = out.truncMsg;
      sink_->Emit(std::move(notice));
    }
  }

  // 8. The storm breaker sees the round unless it was cancelled.
  if (!r.cancelled) seams_->ApplyStormBreaker(*this, r.calls, r.outcomes, receipt_mark, r.outputs);

  // 9. Outputs, images, and the stop flag and reason.
  batchResult res;
  res.images.reserve(n);
  std::string last_reason;
  for (auto& out : r.outcomes) {
    if (out.recoveryStopTurn) res.stop_turn = true;
    if (!out.recoveryStopReason.empty()) last_reason = out.recoveryStopReason;
    res.images.push_back(std::move(out.images));
  }
  res.stop_reason = last_reason.empty() ? r.stopReason : last_reason;
  res.outputs = std::move(r.outputs);
  return res;
}

}  // namespace kestovan::agent
