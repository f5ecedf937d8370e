// The chat's side of the agent event stream: the sink that queues every event for the chat, and
// ingestEvent, which applies one event to the model on the update thread.
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/diffview.h"
#include "cli/render.h"
#include "i18n/i18n.h"
#include "tui/style.h"

namespace kestovan::cli {

// ---- The sink ----------------------------------------------------------------------------------

eventSink::eventSink(std::shared_ptr<agentEventQueue> ch) : ch_(std::move(ch)) {
  // The context hangs off Background, so its own cancel function, kept for Discard, is what ends
  // it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

void eventSink::Emit(event::Event ev) {
  // After Discard the context is done, so later events are dropped here without touching the
  // queue.
  if (ch_ == nullptr || ctx_.Done()) return;
  if (std::this_thread::get_id() == consumer_.load()) {
    // TrySend takes its argument by move, so it gets a copy; if the queue is full, the original is
    // still whole for the helper thread.
    event::Event copy = ev;
    if (ch_->TrySend(std::move(copy))) return;
    // Waiting here would wait for itself. Discard ends the helper's wait too.
    std::thread([ch = ch_, ctx = ctx_, ev = std::move(ev)]() mutable {
      // The helper holds its own queue pointer and context, captured by value, so it does not
      // depend on the sink still existing.
      ch->Send(ctx, std::move(ev));
    }).detach();
    return;
  }
  // Waits while the queue is full; Discard ends the wait and the event is dropped.
  ch_->Send(ctx_, std::move(ev));
}

void eventSink::Discard() { cancel_(); }

// ---- Intake ------------------------------------------------------------------------------------

namespace {

// Outcome and tool are always written; the other parts appear only when set. With a wide enough
// screen a denial reads "Guardian deny · bash · rm -rf / · risk=high · destroys the system".
std::string guardianLine(const event::GuardianResult& g, int width) {
  std::string line =
      "Guardian " + sanitizeOutsideLine(g.Outcome) + " · " + sanitizeOutsideLine(g.Tool);
  // The cut is half the width but at least 20: width 60 allows 30, width 30 would give 15 and so
  // allows 20.
  if (!g.Subject.empty()) {
    // The subject is cut so that the verdict and its reasons stay visible on a narrow screen.
    line += " · " + tui::Truncate(sanitizeOutsideLine(g.Subject), std::max(width / 2, 20), "…");
  }
  if (!g.RiskLevel.empty()) line += " · risk=" + sanitizeOutsideLine(g.RiskLevel);
  if (!g.UserAuthorization.empty()) {
    line += " · authorization=" + sanitizeOutsideLine(g.UserAuthorization);
  }
  if (!g.Rationale.empty()) line += " · " + sanitizeOutsideText(g.Rationale);
  return line;
}

}  // namespace

// Closes whatever is still streaming: tool output, then reasoning, then the answer. Cases below
// call it before they commit a block of their own, so that the block lands after the streamed text
// and not in the middle of it.
void chatTUI::finalizeStreamed() {
  collapseToolOutput(toolStreamID, "");
  commitReasoning();
  commitPending();
}

// From here on the prompt can no longer be withdrawn: with bubblePending false, Esc and Ctrl+C
// cancel the running turn instead of calling unsendPending. Calling it again does nothing.
void chatTUI::confirmBubbleSent() {
  if (!bubblePending) return;
  bubblePending = false;
  pendingRestore.clear();
}

void chatTUI::ingestEvent(const event::Event& ev) {
  using event::Kind;
  // Handled before the filter and the bubble check: the counters stay current while a withdrawn
  // turn drains, and a retry does not count as a sign that the prompt was taken.
  if (ev.Kind == Kind::Retrying) {
    retryAttempt = ev.RetryAttempt;
    retryMax = ev.RetryMax;
    return;
  }
  retryAttempt = 0;
  retryMax = 0;
  // A withdrawn turn's events are swallowed up to and including its TurnDone, which only lifts the
  // filter and sets the chat idle. The TurnDone case below is not reached, so no error line is
  // written.
  if (turnDiscarded) {
    if (ev.Kind == Kind::TurnDone) {
      turnDiscarded = false;
      state = stateIdle;
    }
    return;
  }
  // TurnStarted proves nothing yet, so the prompt stays withdrawable. TurnDone confirms the bubble
  // in its own case, after the streams are committed.
  if (ev.Kind != Kind::TurnStarted && ev.Kind != Kind::TurnDone) confirmBubbleSent();

  const auto texts = i18n::Current();
  // There is no default: an unknown kind draws nothing, though it has already reset the retry
  // counters and confirmed the bubble.
  switch (ev.Kind) {
    case Kind::TurnStarted:
    case Kind::Steer:
    case Kind::Retrying:
      return;
    case Kind::Reasoning:
      openReasoningSlot();
      streamReasoning(ev.Text);
      return;
    case Kind::Text:
      // Reasoning is closed first so that it stands above the answer it led to.
      commitReasoningBeforeAnswer();
      pending->append(ev.Text);
      streamAnswer();
      return;
    // The event's own text is not read; the block is made from what the Text events gathered in
    // pending.
    case Kind::Message:
      commitReasoning();
      commitPending();
      return;
    case Kind::ToolDispatch: {
      const event::Tool& tool = ev.Tool;
      // Must come before finalizeStreamed: these dispatches add no block, so they must not close a
      // stream either.
      if (tool.Partial || tool.Refreshed) return;
      finalizeStreamed();
      if (tool.Name == "todo_write" || tool.Name == "exit_plan_mode") return;
      commitSpacer();
      std::vector<std::string> card =
          diffBlock(tool.Name, tool.Args, tool.Diff, tool.Added, tool.Removed, width, diffMaxLines);
      // A tool with a diff shows the diff as its card and gets no running slot. Otherwise the name
      // and arguments form the card, and the slot opened under tool.ID receives progress and
      // result.
      if (!card.empty()) {
        for (std::string& line : card) commitLine(std::move(line));
        return;
      }
      transcriptSource source;
      source.kind = transcriptSourceTool;
      source.raw = tool.Name;
      source.aux = tool.Args;
      commitTranscriptSource(std::move(source));
      beginToolRunning(tool.ID);
      return;
    }
    case Kind::ToolResult: {
      const event::Tool& tool = ev.Tool;
      collapseToolOutput(tool.ID, tool.Output);
      if (tool.Name == "todo_write" && tool.Err.empty()) todoArgs = tool.Args;
      if (tool.Err.empty()) return;
      finalizeStreamed();
      commitLine("  " + red("●") + " " + bold(sanitizeOutsideText(toolDisplayName(tool.Name))) +
                 " " + red("⊘ " + sanitizeOutsideText(tool.Err)));
      return;
    }
    case Kind::Usage: {
      // Tokens are added before the receipt is looked at, so they count even when no receipt is
      // drawn.
      if (ev.Usage) turnTokens += ev.Usage->CompletionTokens;
      std::string receipt =
          renderTurnReceipt(ev.Usage.get(), ev.Pricing.get(), ev.CacheDiagnostics.get());
      // Returning here leaves open streams alone.
      if (receipt.empty()) return;
      finalizeStreamed();
      commitSpacer();
      transcriptSource source;
      source.kind = transcriptSourceReceipt;
      source.raw = std::move(receipt);
      commitTranscriptSource(std::move(source));
      return;
    }
    case Kind::Notice:
      finalizeStreamed();
      commitLine(std::string("  ") + (ev.Level == event::Level::Warn ? "!" : "·") + " " +
                 sanitizeOutsideText(ev.Text));
      return;
    case Kind::Phase:
      finalizeStreamed();
      commitLine("[" + sanitizeOutsideText(ev.Text) + "]");
      return;
    // Streams are not finalized, so an answer in progress goes on growing behind the prompt.
    case Kind::ApprovalRequest:
      // A recovery step that changes the task's scope or strategy opens with no choice
      // highlighted, so that the user must choose deliberately. A new request is not seen
      // until a frame shows it.
      pendingApproval = ev.Approval;
      approvalSelection = isRecoveryPlanChangeApproval(ev.Approval) ? -1 : 0;
      approvalShownAt.reset();
      return;
    case Kind::AskRequest:
      finalizeStreamed();
      openChooser(ev.Ask);
      return;
    case Kind::TurnDone: {
      commitReasoning();
      commitPending();
      confirmBubbleSent();
      state = stateIdle;
      // A cursor of -1 means no queued message is being edited; submit replaces an entry only when
      // the cursor is 0 or more.
      queueEditCursor = -1;
      queueEditDraft.clear();
      dropSentPastes();
      // The pause line replaces the error: this returns before ev.Err is looked at.
      if (ev.Outcome == "recovery_paused") {
        commitLine(
            wrapForViewport("⏸ " + std::string(texts->RecoveryPaused), width, palette().info));
        return;
      }
      // Cancellation is recognized by its message text, so "run: context canceled" ends the turn
      // without an error line.
      if (ev.Err && ev.Err.Message().find("context canceled") == std::string::npos) {
        commitLine(wrapForViewport(
            std::string(texts->ErrorPrefix) + " " + sanitizeOutsideText(ev.Err.Message()), width,
            palette().warn));
      }
      return;
    }
    case Kind::CompactionStarted:
      finalizeStreamed();
      commitLine(dim("  ⋯ " + std::string(texts->CompactionWorking)));
      return;
    case Kind::CompactionDone: {
      const event::Compaction& c = ev.Compaction;
      // Without a summary there is no card, and streams stay open.
      if (c.Summary.empty()) return;
      finalizeStreamed();
      for (std::string& line :
           compactionCardLines(sanitizeOutsideText(c.Trigger), c.Messages,
                               sanitizeOutsideText(c.Summary), sanitizeOutsideText(c.Archive))) {
        commitLine(std::move(line));
      }
      return;
    }
    case Kind::ToolProgress:
      streamToolOutput(ev.Tool.ID, ev.Tool.Output);
      return;
    case Kind::MCPSurfaceReady:
      // The host is taken anew from the controller before the manager is refreshed.
      if (ctrl) host = ctrl->Host();
      refreshMCPManager();
      return;
    case Kind::GuardianAssessment: {
      finalizeStreamed();
      const std::string line = guardianLine(ev.Guardian, width);
      commitLine((ev.Guardian.Outcome == "deny" ? "  ! " : "  · ") + line);
      return;
    }
  }
}

}  // namespace kestovan::cli
