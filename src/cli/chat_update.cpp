// The chat's update loop: the frame of every update (layout, re-wrap, the clear-screen rule),
// the handlers of the non-input messages, the agent-event batches, the timers, and the common
// exit that prints finished blocks into the terminal's scrollback in native mode.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "cli/chat_theme.h"
#include "cli/chat_tui.h"
#include "cli/chat_views.h"
#include "cli/mcp_manager.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "control/binding.h"
#include "control/compose.h"
#include "control/submit.h"
#include "event/event.h"
#include "i18n/i18n.h"
#include "secrets/redact.h"
#include "tui/style.h"
#include "tui/tui.h"
#include "tui/widgets.h"

namespace kestovan::cli {

namespace {

// The timer carries the number of the notice it was started for. If notice 5 is up when the timer
// of notice 4 fires, the numbers differ and the newer text stays for its full time.
tui::Cmd copyNoticeExpire(int seq) {
  return tui::Tick(std::chrono::milliseconds(1500),
                   [seq](base::Time) -> tui::Msg { return copyNoticeExpireMsg{seq}; });
}

}  // namespace

// Fires once. The handler of elapsedTickMsg starts the next one for as long as a turn runs.
tui::Cmd elapsedTick() {
  return tui::Tick(std::chrono::seconds(1),
                   [](base::Time) -> tui::Msg { return elapsedTickMsg{}; });
}

// Tells whether some character takes other than one cell, by comparing the cells plus the line
// feeds with the number of code points. For "a\n漢" that is 3 cells + 2 lines - 1 = 4 against 3
// code points, so true. Bytes of multi-byte UTF-8 characters fail the quick test whether char is
// signed or not, and go on to the full count.
bool hasWideInputCells(std::string_view text) {
  if (text.empty()) return false;
  // Printable ASCII and line feeds take one cell each (the common case, checked cheaply on every
  // key).
  if (std::ranges::all_of(text, [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); })) {
    return false;
  }
  int cells = 0;
  int lines = 0;
  for (const std::string& line : tui::SplitLines(text)) {
    cells += tui::Width(line);
    lines++;
  }
  // Line feeds are characters but take no cell.
  return static_cast<size_t>(cells + lines - 1) != base::RuneCount(text);
}

// The old text counts as well as the new: deleting the only wide character leaves plain ASCII, yet
// the screen still has to be cleared.
bool shouldClearWideInputChange(std::string_view before, std::string_view after) {
  return before != after && (hasWideInputCells(before) || hasWideInputCells(after));
}

// ---- The frame of one update -------------------------------------------------------------------

tui::Cmd chatTUI::Update(const tui::Msg& msg) {
  // Pointer input keeps the composer origin of the layout it was found in.
  if (std::any_cast<tui::MouseMsg>(&msg) == nullptr &&
      std::any_cast<autoScrollMsg>(&msg) == nullptr)
    composerOriginCache = {};
  // These values are taken before the message is handled, as the handler may change all of them
  // and the steps below act on the difference.
  bool wasAtBottom = viewport.AtBottom();
  size_t blocksBefore = transcript.size();
  int widthBefore = width;
  int offsetBefore = viewport.YOffset();
  std::optional<transcriptResizeAnchor> anchor;
  // The anchor has to be captured while the transcript still has its old wrapping. A view at the
  // bottom needs none, because it is followed to the new bottom instead.
  if (const auto* ws = std::any_cast<tui::WindowSizeMsg>(&msg);
      ws != nullptr && ws->width != width && !wasAtBottom) {
    anchor = captureTranscriptResizeAnchor(transcript, viewport.Width(), viewport.YOffset());
  }

  tui::Cmd cmd = update(msg);

  // The handler may have changed the size, the composer or the open panels, so the layout is
  // worked out again after every message. The rows at the bottom come last, and the transcript
  // gets what they leave.
  viewport.SetWidth(transcriptContentWidth());
  statusLineCount = computeStatusLineCount(width);
  syncInputHeightLimit();
  int heightBefore = viewport.Height();
  // With 24 rows and 6 at the bottom the transcript gets 18. With only 4 rows it gets 1 rather
  // than a negative height.
  viewport.SetHeight(std::max(1, height - bottomRows()));
  // A transcript followed at its bottom stays there when the rows under it grow or shrink (a
  // composer growing by a row, a banner opening).
  if (wasAtBottom && viewport.Height() != heightBefore) viewport.GotoBottom();
  bool widthChanged = width != widthBefore;
  if (widthChanged) {
    reflowTranscript(width);
    // Wrapping to another width moves text to other lines and columns, so a selection made in the
    // old layout would cover the wrong text.
    sel = selection{};
  }
  // Wrapping again is skipped when nothing calls for it. transcriptDirty reports changes that
  // leave the number of blocks as it was, such as a block rewritten in place.
  if (transcript.size() != blocksBefore || widthChanged || transcriptDirty) {
    rewrapTranscript(wasAtBottom, anchor, widthChanged);
  }
  // This has to follow the re-wrap, or it would go to the bottom of the old lines.
  if (forceGotoBottom) {
    viewport.GotoBottom();
    forceGotoBottom = false;
  }
  transcriptDirty = false;

  // A scrolled transcript is redrawn on a cleared screen, except in native mode and for the one
  // update that switches sessions. The flag is already false when this branch is taken, so it
  // never outlives its update.
  if (viewport.YOffset() != offsetBefore && !nativeScrollback && !sessionSwitch) {
    return tui::Cmd::Batch({std::move(cmd), tui::Cmd::ClearScreen()});
  }
  sessionSwitch = false;
  return cmd;
}

// ---- Dispatch ----------------------------------------------------------------------------------

tui::Cmd chatTUI::update(const tui::Msg& msg) {
  const auto texts = i18n::Current();
  // Copied before any handler can edit the composer, since commonTail() compares it with the text
  // afterwards.
  std::string before = input.Value();
  std::vector<tui::Cmd> cmds;

  // Keys, pastes and the mouse return from their own handlers. Falling through to the tail below
  // would hand the same message to the input again.
  if (const auto* k = std::any_cast<tui::KeyMsg>(&msg)) return handleKey(*k);
  if (const auto* p = std::any_cast<tui::PasteMsg>(&msg)) return handlePaste(*p);
  if (const auto* mm = std::any_cast<tui::MouseMsg>(&msg)) return handleMouse(*mm);
  if (std::any_cast<autoScrollMsg>(&msg) != nullptr) return handleAutoScroll();
  if (const auto* ws = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    composerScrollDetached = false;
    composerScrollOffset = input.ScrollOffset();
    width = ws->width;
    height = ws->height;
    input.SetWidth(std::max(1, width - 4));
    // The saved conversation can only be laid out once the width is known, so its replay waits for
    // the first size message. Later resizes skip this part.
    if (!started) {
      started = true;
      transcriptSource replay;
      replay.kind = transcriptSourceReplay;
      replay.raw = missing;
      replay.history = history;
      commitTranscriptSource(std::move(replay));
      // The replay source has its own copy by now. clear() alone would keep the capacity, so the
      // memory is given back as well.
      history.clear();
      history.shrink_to_fit();
      // Notices come after the replay so that they stand below the old conversation.
      for (const std::string& n : startupNotices) notice(n);
    }
    return commonTail(msg, std::move(before), std::move(cmds));
  }
  if (const auto* m = std::any_cast<agentEventMsg>(&msg)) return handleAgentEvent(*m);
  if (const auto* m = std::any_cast<balanceMsg>(&msg)) {
    balance = m->text;
  } else if (const auto* m = std::any_cast<statuslineMsg>(&msg)) {
    statuslineOut = m->out;
  } else if (const auto* m = std::any_cast<gitStatusMsg>(&msg)) {
    gitStatus = m->status;
  } else if (const auto* m = std::any_cast<compactDoneMsg>(&msg)) {
    if (m->err) {
      notice(std::string(texts->SlashCompactFailed) + ": " + m->err.Message());
    } else {
      if (ctrl) {
        // A failed snapshot is only logged: the compaction itself is done, and the lease must
        // still follow the session path.
        if (auto err = ctrl->Snapshot())
          base::log::Warn("chat: snapshot after compaction", {{"err", err}});
      }
      followSessionLease();
    }
  } else if (const auto* m = std::any_cast<modelSwitchMsg>(&msg)) {
    return handleModelSwitch(*m);
  } else if (const auto* m = std::any_cast<rewindSummaryDoneMsg>(&msg)) {
    cmds.push_back(handleRewindSummaryDone(*m));
  } else if (const auto* m = std::any_cast<refsResolvedMsg>(&msg)) {
    // References that could not be resolved are reported, but the turn starts all the same with
    // what was found.
    for (const std::string& e : m->errs) notice(e);
    std::string text = control::WithReferencedContext(m->block, m->sent);
    cmds.push_back(startTurnWithRaw(text, m->display, m->display, m->restore));
  } else if (const auto* m = std::any_cast<promptResolvedMsg>(&msg)) {
    if (m->err) {
      appendTranscriptBlock(
          wrapForViewport(std::string(texts->ErrorPrefix) + " " + m->err.Message(), width,
                          palette().warn),
          transcriptSource{});
    } else if (!base::TrimSpace(m->sent).empty()) {
      // Only a prompt with some text besides blanks starts a turn.
      cmds.push_back(startTurn(m->sent, m->display, m->display));
    } else {
      notice(texts->SlashPromptEmpty);
    }
  } else if (const auto* m = std::any_cast<mcpConnectDoneMsg>(&msg)) {
    handleMCPConnectDone(*m);
  } else if (const auto* m = std::any_cast<mcpAddDoneMsg>(&msg)) {
    handleMCPAddDone(*m);
  } else if (const auto* m = std::any_cast<mcpExternalDoneMsg>(&msg)) {
    if (m->err) {
      // The message comes from outside the chat, so credentials are removed and the line is
      // sanitized before it is shown.
      notice(m->label + ": " + sanitizeOutsideLine(secrets::RedactCredentials(m->err.Message())));
    } else if (!m->target.empty()) {
      notice(m->label + ": " + sanitizeOutsideLine(secrets::RedactCredentials(m->target)));
    }
  } else if (const auto* m = std::any_cast<mcpImportDoneMsg>(&msg)) {
    handleMCPImportDone(*m);
  } else if (const auto* m = std::any_cast<clipboardCopyMsg>(&msg)) {
    // A copy with a status hint is dropped whole, clipboard fallback included, once a newer copy
    // has raised copyNoticeSeq. Copies without a hint are not compared.
    if (!(m->statusHint && m->seq != copyNoticeSeq)) {
      std::string text(m->statusHint ? texts->MouseCopiedHint : texts->SlashCopyDone);
      // Here the text goes to the clipboard through the terminal, either because that was asked
      // for or because the other way failed. The hint tells the two apart.
      if (m->osc52 || m->err) {
        cmds.push_back(tui::Cmd::SetClipboard(m->text));
        text = m->err ? texts->ClipboardCopyFallbackHint : texts->ClipboardCopyOSC52Hint;
      }
      if (m->statusHint) {
        copyNoticeText = text;
        cmds.push_back(copyNoticeExpire(m->seq));
      } else {
        notice(text);
      }
    }
  } else if (const auto* m = std::any_cast<copyNoticeExpireMsg>(&msg)) {
    if (m->seq == copyNoticeSeq) copyNoticeText.clear();
  } else if (const auto* m = std::any_cast<clipboardTextPasteMsg>(&msg)) {
    if (m->remote) {
      notice(texts->ClipboardTextPasteRemoteHint);
    } else if (m->err) {
      notice(control::fillCatalogueText(texts->ClipboardTextPasteFailedFmt, {m->err.Message()}));
    } else if (!m->text.empty()) {
      // Sent back through update() as a paste, so it gets the same image, path and folding
      // treatment as text pasted by the terminal. Returning here keeps the common tail from
      // running twice.
      return update(tui::PasteMsg{m->text});
    }
  } else if (const auto* m = std::any_cast<clipboardImageMsg>(&msg)) {
    // Cleared before the result is looked at, so that a failure does not leave the paste pending.
    clipboardImagePending = false;
    if (m->err) {
      notice(control::fillCatalogueText(texts->ClipboardImagePasteFailedFmt, {m->err.Message()}));
    } else {
      insertImageRef(m->path);
    }
  } else if (const auto* m = std::any_cast<verboseSavedMsg>(&msg)) {
    if (m->report) notice(verboseNotice(m->on, m->err));
  } else if (std::any_cast<tuiShutdownMsg>(&msg) != nullptr) {
    // The terminal may already be gone (hang-up): only the session file and the lease are
    // touched here, nothing is drawn.
    return quitChat();
  } else if (std::any_cast<tui::SpinnerTickMsg>(&msg) != nullptr) {
    // Outside a running turn the tick is not passed on, which ends the chain of spinner timers.
    if (state == stateRunning) {
      tui::Cmd next;
      if (spinner.Update(msg, &next)) cmds.push_back(std::move(next));
    }
  } else if (std::any_cast<elapsedTickMsg>(&msg) != nullptr) {
    // The flag says whether another tick is on its way. It falls with the last tick after a turn,
    // not at the moment the turn ends.
    elapsedTickLive = state == stateRunning;
    if (elapsedTickLive) {
      // Taken from the start time rather than by counting ticks, so late ticks add no error.
      elapsed = static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(now() - runStart).count());
      tickToolRunning();
      cmds.push_back(elapsedTick());
    }
  } else if (std::any_cast<themeSweepTickMsg>(&msg) != nullptr) {
    if (themeSweep) {
      // With a width of 80 and a step of 8, column 72 moves to 80, which is past the last column,
      // and the sweep ends without a new timer.
      themeSweep->col += themeSweep->step;
      if (themeSweep->col < themeSweep->width) {
        cmds.push_back(themeSweepTick());
      } else {
        themeSweep.reset();
      }
    }
  }
  return commonTail(msg, std::move(before), std::move(cmds));
}

// Applies the event that woke the loop and those already queued behind it, then returns once, so a
// burst costs one redraw. Follow-up work waits until the whole batch is in, as the end of the turn
// may be any event of it.
tui::Cmd chatTUI::handleAgentEvent(const agentEventMsg& m) {
  std::string before = input.Value();
  bool turnEnded = false;
  bool wrote = false;
  auto apply = [&](const event::Event& ev) {
    ingestEvent(ev);
    if (ev.Kind == event::Kind::TurnDone) turnEnded = true;
    if (ev.Kind == event::Kind::ToolResult && !ev.Tool.ReadOnly) wrote = true;
  };
  apply(m.ev);
  // TryRecv() does not wait, and the limit keeps a steady stream of events from holding up keys
  // and redraws.
  for (int i = 0; i < kAgentEventDrain && eventCh; i++) {
    auto ev = eventCh->TryRecv();
    if (!ev) break;
    apply(*ev);
  }
  // Each receive delivers one message, so it is started again here for every batch. Without it no
  // further agent event would arrive.
  std::vector<tui::Cmd> cmds{waitForAgentEvent(eventCh)};
  if (turnEnded) {
    cmds.push_back(fetchBalance(ctrl));
    cmds.push_back(runStatusline());
    // One queued message is sent per finished turn and the others wait for the next end. Erasing
    // the first shifts the rest down by one, so an edit position in the queue would name the wrong
    // entry and is reset.
    if (!pendingInterject.empty()) {
      std::string next = pendingInterject.front();
      pendingInterject.erase(pendingInterject.begin());
      queueEditCursor = -1;
      queueEditDraft.clear();
      cmds.push_back(startTurn(next, next, next));
    }
  }
  // A tool that may write can change the repository in the middle of a turn, so the status is not
  // left until its end. With a status-line command it is not asked for at all.
  if ((turnEnded || wrote) && statuslineCmd.empty()) cmds.push_back(refreshGitStatus());
  return commonTail(m, std::move(before), std::move(cmds));
}

tui::Cmd chatTUI::handleModelSwitch(const modelSwitchMsg& m) {
  std::string before = input.Value();
  // Cleared on failure too, so that a failed switch does not block the next one.
  modelSwitchPending = false;
  pendingModelSwitch = tui::Cmd();
  if (m.err) {
    notice((m.failurePrefix.empty() ? std::string("model") : m.failurePrefix) + ": " +
           m.err.Message());
    // ctrl is still the old controller here, so the lease goes back to that controller's session.
    followSessionLease();
    return commonTail(m, std::move(before), {});
  }
  switches->claim(m.ctrl);
  ctrl = m.ctrl;
  label = m.label;
  commands = m.commands;
  skills = m.skills;
  host = m.host;
  modelRef = m.ref;
  // An empty profile or an unset effort means that the current one stays.
  if (!m.profile.empty()) runtimeProfile = m.profile;
  if (m.effort) effortOverride = m.effort;
  refreshEffortStatus();
  // The replaced controller keeps its place (a late event finds its queue) but its servers and
  // jobs stop now; its Close at exit then does nothing, so its SessionEnd hooks never run.
  tui::Cmd release;
  if (m.oldCtrl) {
    oldControllers.push_back(m.oldCtrl);
    release = releaseReplacedController(m.oldCtrl);
  }
  // Must follow the assignment of ctrl, because the lease is bound to that controller's session
  // path.
  followSessionLease();
  if (!m.successNotice.empty()) {
    notice(m.successNotice);
  } else {
    notice(control::fillCatalogueText(i18n::Current()->ModelSwitchedFmt, {label}));
  }
  return commonTail(m, std::move(before), {fetchBalance(ctrl), runStatusline(), release});
}

// ---- Common exit -------------------------------------------------------------------------------

tui::Cmd chatTUI::commonTail(const tui::Msg& msg, std::string before, std::vector<tui::Cmd> cmds) {
  // This is where ordinary keys and unfolded pastes enter the composer. A handler that has already
  // used up a message must not come through here, or its text would be entered a second time.
  cmds.push_back(input.Update(msg));
  growInputToFit();
  // A typed answer to the chooser is no command or file reference: it opens no completion.
  const bool answering = chooser && chooser->typing;
  // Only typing and pasting refresh the completion. Timers and agent events also pass through here
  // and leave it alone.
  if (!answering && (std::any_cast<tui::KeyMsg>(&msg) || std::any_cast<tui::PasteMsg>(&msg))) {
    updateCompletion();
  }
  if (shouldClearWideInputChange(before, input.Value())) cmds.push_back(tui::Cmd::ClearScreen());
  return finalize(std::move(cmds));
}

// The last step of an update. In native mode the finished blocks are printed into the terminal's
// own scrollback; otherwise the viewport shows them and the list is just emptied, so that it
// cannot grow.
tui::Cmd chatTUI::finalize(std::vector<tui::Cmd> cmds) {
  syncComposerPlaceholder();
  if (nativeScrollback && !pendingCommit->empty()) {
    std::string text = fmt::format("{}", fmt::join(*pendingCommit, "\n"));
    pendingCommit->clear();
    // Wrapped before it is split, so that the lines counted for a chunk match the rows it takes on
    // the terminal.
    if (width > 0) text = tui::HardWrap(text, width);
    text.resize(trimTrailingLineFeeds(text).size());
    std::vector<tui::Cmd> prints;
    for (std::string& chunk : chunkLines(text, scrollChunkHeight())) {
      prints.push_back(tui::Cmd::Print(std::move(chunk)));
    }
    // A sequence prints the chunks one after the other. In a batch their order would not be fixed
    // and the text could come out shuffled.
    cmds.push_back(tui::Cmd::Sequence(std::move(prints)));
  } else {
    pendingCommit->clear();
  }
  return tui::Cmd::Batch(std::move(cmds));
}

// ---- Controller state --------------------------------------------------------------------------

void chatTUI::followSessionLease() {
  // Does nothing without a lease holder or a controller. A session in use elsewhere is reported as
  // a notice and the chat goes on.
  if (!leases || !ctrl) return;
  if (auto err = leases->Rebind(ctrl->SessionPath())) {
    notice(sessionInUseNotice("", err));
  }
}

// Binds the lease as followSessionLease() does, but shows no notice when that fails.
void chatTUI::restoreSessionLease() {
  if (!leases || !ctrl) return;
  leases->Rebind(ctrl->SessionPath());
}

}  // namespace kestovan::cli
