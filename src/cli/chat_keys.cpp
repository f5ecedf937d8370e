// The chat's keyboard: which part of the screen gets a key first, the double presses of Esc and
// Ctrl+C, and what Enter sends.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "control/attachments.h"
#include "control/commandline.h"
#include "control/refs.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// Two Esc on an empty idle composer within this open the rewind picker.
constexpr auto kEscDoublePress = std::chrono::milliseconds(600);
// Two Ctrl+C on an empty idle composer within this quit.
constexpr auto kCtrlCDoublePress = std::chrono::milliseconds(1500);

bool isCopyKey(std::string_view key) {
  return key == "ctrl+c" || key == "meta+c" || key == "super+c";
}

bool isQuitWord(std::string_view text) { return text == "exit" || text == "quit" || text == ":q"; }

// Whether t is set and less than window before now.
bool withinWindow(base::Time t, base::Time now, base::Duration window) {
  return t != base::Time{} && now - t < window;
}

// Mouse reporting off in every mode the chat may have switched on, then the runtime's suspend:
// a shell in the suspended terminal must not receive mouse reports.
tui::Cmd suspendWithMouseReset() {
  return tui::Cmd::Sequence({
      tui::Cmd::Raw("\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1005l"
                    "\x1b[?1015l\x1b[?1016l"),
      tui::Cmd::Suspend(),
  });
}

}  // namespace

// ---- Keys --------------------------------------------------------------------------------------

tui::Cmd chatTUI::keyHandled(std::string_view before, std::vector<tui::Cmd> cmds) {
  if (shouldClearWideInputChange(before, input.Value())) cmds.push_back(tui::Cmd::ClearScreen());
  return finalize(std::move(cmds));
}

tui::Cmd chatTUI::handleKey(const tui::KeyMsg& k) {
  const std::string& key = k.key;
  const std::string before = input.Value();
  const bool running = state == stateRunning;

  // Every key clears the transcript selection; the copy serves Ctrl+C below.
  const selection kept = sel;
  sel = selection{};
  const bool copiesSelection = isCopyKey(key) && kept.active && !kept.empty();

  if (validComposerSelection() && !composerSel.empty()) {
    if (isCopyKey(key)) return finalize({copySelectionWithNotice(selectedComposerText())});
    if (key == "left" || key == "right") {
      auto [start, end] = composerSel.ordered();
      composerSel = composerSelection{};
      setComposerCursor(key == "left" ? start : end);
      return finalize({});
    }
    if (key != "alt+v") {
      if (composerSelectionDeletes(k)) {
        deleteComposerSelection();
        growInputToFit();
        updateCompletion();
        return keyHandled(before, {});
      }
      if (composerSelectionReplaces(k)) {
        // The key's text takes the selection's place in the common tail.
        deleteComposerSelection();
      } else {
        composerSel = composerSelection{};
      }
    }
  }

  // Transcript scrolling and suspend work whatever is open.
  if (key == "pgup") {
    if (viewport.YOffset() > 0) viewport.ScrollUp(viewport.Height());
    return finalize({});
  }
  if (key == "pgdown") {
    viewport.ScrollDown(viewport.Height());
    return finalize({});
  }
  if (key == "ctrl+home") {
    viewport.GotoTop();
    return finalize({});
  }
  if (key == "ctrl+end") {
    viewport.GotoBottom();
    return finalize({});
  }
  if (key == "ctrl+z") return finalize({suspendWithMouseReset()});

  followComposerCursor();

  // A summary started from the rewind picker: Esc or Ctrl+C cancels it, unless Ctrl+C has a
  // transcript selection to copy; other keys go on below (Enter does nothing while it runs, as
  // while a switch is pending).
  if (copiesSelection && summarizing) {
    return finalize({copySelectionWithNotice(selectedText(kept))});
  }
  if (summarizing && (key == "esc" || isCopyKey(key))) {
    cancelRewindSummary();
    return finalize({});
  }

  // An open overlay takes every other key. The pickers of the slash commands are checked in the
  // order that decides between several open ones; the approval prompt comes before the managers
  // (a connect from the MCP manager can raise one while the panel stays open: its banner shows
  // under the panel and must be answerable) and after the pickers. The chooser's typed-answer
  // mode takes Esc and Enter; its other keys edit the composer.
  if (chooser && chooser->typing) {
    if (auto cmd = handleChooserTypingKey(k)) return keyHandled(before, {std::move(*cmd)});
    return commonTail(k, before, {});
  }
  if (chooser) return keyHandled(before, {handleChooserKey(k)});
  if (rewind) return keyHandled(before, {handleRewindKey(k)});
  if (mcpImport) return keyHandled(before, {handleMCPImportKey(k)});
  if (copyPick) return keyHandled(before, {handleCopyPickerKey(k)});
  if (resumePick) return keyHandled(before, {handleResumePickerKey(k)});
  if (quickPick) return keyHandled(before, {handleQuickPickerKey(k)});
  if (pendingApproval) return finalize({handleApprovalKey(k)});
  if (mcp) return keyHandled(before, {handleMCPManagerKey(k)});
  if (clearConfirm) return keyHandled(before, {handleClearConfirmKey(k)});
  if (skillPick) return keyHandled(before, {handleSkillPickerKey(k)});

  if (completionOpen()) {
    if (key == "up" || key == "ctrl+p" || key == "down" || key == "ctrl+n") {
      moveCompletion(key == "up" || key == "ctrl+p" ? -1 : 1);
      return finalize({});
    }
    if (key == "esc") {
      closeCompletion();
      // While a turn runs the same Esc also cancels it.
      if (!running) return finalize({});
    } else if (key == "tab") {
      return keyHandled(before, {acceptCompletion()});
    } else if (key == "enter") {
      const bool submits = completionExactLabel() || completionBareOverlayCommand() ||
                           completionSelectedInsertPresent();
      if (!submits) return keyHandled(before, {acceptCompletion()});
      closeCompletion();
    }
  }

  if (key == "up" || key == "down") {
    const int delta = key == "up" ? -1 : 1;
    if (running ? navigateQueue(delta) : recallSubmittedInput(delta)) {
      return keyHandled(before, {});
    }
  } else if (key != "enter") {
    resetSubmittedInputRecall();
    resetQueueNavigation();
  }

  if (key == "alt+v") {
    if (running) return finalize({});
    return finalize({beginClipboardImagePaste()});
  }

  const bool blank = base::TrimSpace(before).empty();
  const auto texts = i18n::Current();
  if (key == "esc") {
    if (running) {
      if (bubblePending) {
        unsendPending();
      } else if (ctrl) {
        ctrl->Cancel();
        if (!ctrl->Running()) state = stateIdle;
      }
    } else if (!blank) {
      clearComposer();
    } else if (withinWindow(lastEsc, now(), kEscDoublePress)) {
      // The second press opens the rewind picker; it ends the window.
      lastEsc = base::Time{};
      openRewind();
    } else {
      lastEsc = now();
    }
    return keyHandled(before, {});
  }
  if (key == "enter") return submit(before);
  if (isCopyKey(key)) {
    if (copiesSelection) return finalize({copySelectionWithNotice(selectedText(kept))});
    if (running) {
      if (bubblePending) {
        unsendPending();
      } else if (ctrl && ctrl->CancelRequested()) {
        // The turn did not end on the first cancel: a second Ctrl+C leaves.
        ctrl->Cancel();
        return quitChat();
      } else if (ctrl) {
        ctrl->Cancel();
      }
      return keyHandled(before, {});
    }
    if (!blank) {
      clearComposer();
      lastCtrlCAt = base::Time{};
      return keyHandled(before, {});
    }
    if (withinWindow(lastCtrlCAt, now(), kCtrlCDoublePress)) return quitChat();
    lastCtrlCAt = now();
    notice(texts->CtrlCQuitHint);
    return finalize({});
  }
  if (key == "ctrl+d") return quitChat();
  if (key == "ctrl+y" || key == "meta+y" || key == "super+y") {
    toggleYoloMode();
    return finalize({});
  }
  if (key == "shift+tab") {
    cycleMode();
    return finalize({});
  }
  if (key == "ctrl+o") return finalize({toggleVerboseReasoning(!running)});
  if (key == "ctrl+b") {
    toggleShellOutput();
    return finalize({});
  }
  if (key == "ctrl+l") {
    if (!running) {
      finalizeStreamed();
      clearTranscriptDisplay();
      commitTranscriptSource(transcriptSource{.kind = transcriptSourceBanner});
      transcriptDirty = true;
      forceGotoBottom = true;
      notice(texts->SlashClsDone);
    }
    return finalize({});
  }
  return commonTail(k, before, {});
}

// ---- Enter -------------------------------------------------------------------------------------

tui::Cmd chatTUI::submit(std::string value) {
  const std::string before = value;
  std::string text(base::TrimSpace(value));

  if (state == stateRunning) {
    if (text.empty()) {
      forceGotoBottom = true;
      return finalize({});
    }
    std::string queued = expandPastedBlocks(text);
    if (queueEditCursor >= 0 && queueEditCursor < static_cast<int>(pendingInterject.size())) {
      pendingInterject[static_cast<size_t>(queueEditCursor)] = std::move(queued);
      notice(fmt::format("queue [{}] updated", queueEditCursor + 1));
    } else {
      pendingInterject.push_back(std::move(queued));
      notice("feedback queued — will send when the current turn finishes");
    }
    resetQueueNavigation();
    clearComposer();
    return keyHandled(before, {});
  }
  if (runtimeSwitchPending()) return finalize({});
  if (text.empty()) {
    forceGotoBottom = true;
    return finalize({});
  }
  if (isQuitWord(text)) return quitChat();

  rememberSubmittedInput(text);
  const auto texts = i18n::Current();

  if (auto note = control::MemoryQuickAddNote(text)) {
    clearComposer();
    if (ctrl) {
      auto saved = ctrl->QuickAdd("project", *note);
      if (!saved) {
        notice("memory: " + saved.error().Message());
      } else {
        notice(control::fillCatalogueText(texts->QuickRememberDoneFmt, {*saved}));
      }
    }
    return keyHandled(before, {});
  }

  if (text.starts_with("!")) {
    const std::string command = text.substr(1);
    clearComposer();
    if (base::TrimSpace(command).empty()) {
      notice(texts->ShellExecEmpty);
      return keyHandled(before, {});
    }
    enterRunning();
    commitUserBubble(text);
    // Nothing to withdraw: the command runs as soon as it is asked for.
    confirmBubbleSent();
    turnDiscarded = false;
    if (ctrl) ctrl->RunShell(command);
    return keyHandled(before, {runningTicks()});
  }

  if (text.starts_with("/") && !control::SlashCodeCommentLine(text)) {
    if (auto ref = control::FileRefLine(text)) {
      text = std::move(*ref);
    } else {
      // The command gets the folded pastes' text (nothing could recover a bare label later);
      // its echo and bubble keep the labels.
      std::string line = expandPastedBlocks(text);
      clearComposer();
      return keyHandled(before, {runSlashCommand(line, text)});
    }
  }

  std::string sent = expandPastedBlocks(text);
  // The blocks stay until the turn ends, so a withdrawn prompt still expands when sent again.
  clearComposerText();
  if (ctrl && ctrl->HasRefs(sent)) return keyHandled(before, {resolveRefs(sent, sent, text)});
  return keyHandled(before, {startTurnWithRaw(sent, sent, sent, text)});
}

tui::Cmd chatTUI::resolveRefs(std::string text, std::string display, std::string restore) const {
  auto c = ctrl;
  return tui::Cmd::Func([c, text = std::move(text), display = std::move(display),
                         restore = std::move(restore)](const base::Context&) -> tui::Msg {
    refsResolvedMsg m;
    m.sent = text;
    m.display = display;
    m.restore = restore;
    if (c) {
      auto r = c->ResolveRefs(base::Background(), text);
      m.block = r.block;
      m.errs = r.warnings;
    }
    return m;
  });
}

tui::Cmd chatTUI::beginClipboardImagePaste() {
  if (clipboardImagePending) return tui::Cmd();
  clipboardImagePending = true;
  return tui::Cmd::Func([](const base::Context& ctx) -> tui::Msg {
    clipboardImageMsg m;
    auto saved = control::SaveClipboardImageInRoot(ctx, "");
    if (saved) {
      m.path = std::move(*saved);
    } else {
      m.err = saved.error();
    }
    return m;
  });
}

tui::Cmd chatTUI::quitChat() {
  if (ctrl) {
    if (auto err = ctrl->SnapshotForShutdown()) {
      base::log::Warn("chat: shutdown snapshot", {{"err", err}});
    }
  }
  followSessionLease();
  return tui::Cmd::Quit();
}

}  // namespace kestovan::cli
