// Mouse input of the chat: presses, drags, releases, the wheel and the edge auto-scroll, and the
// pointer paste commands.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "cli/chat_tui.h"
#include "cli/clipboard.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// Each tick scrolls the transcript by one line, so a drag held at an edge moves it about 12 lines
// a second.
constexpr auto kAutoScrollPeriod = std::chrono::milliseconds(80);
constexpr int kWheelStep = 3;

// Yields a single autoScrollMsg; handleAutoScroll has to ask for the next one, so a chain ends as
// soon as a tick is not renewed.
tui::Cmd autoScrollTick() {
  return tui::Tick(kAutoScrollPeriod, [](base::Time) -> tui::Msg { return autoScrollMsg{}; });
}

}  // namespace

// Rows outside the viewport count as its edges: with h = 20, rows up to 0 give -1, rows from 19
// give 1, and 1 to 18 give 0.
int edgeScrollDir(int y, int h) {
  if (y <= 0) return -1;
  if (y >= h - 1) return 1;
  return 0;
}

// The read runs inside the command, and its outcome returns as one message: the remote flag, the
// text, or the error.
tui::Cmd pasteClipboardText() {
  return tui::Cmd::Func([](const base::Context& ctx) -> tui::Msg {
    clipboardTextPasteMsg m;
    if (remoteClipboardSession()) {
      m.remote = true;
      return m;
    }
    auto text = readSystemClipboard(ctx);
    if (text) {
      m.text = std::move(*text);
    } else {
      m.err = text.error();
    }
    return m;
  });
}

tui::Cmd pasteMiddleClick() {
  return tui::Cmd::Func([](const base::Context& ctx) -> tui::Msg {
    base::Result<std::string> text;
    // tmux is asked before the remote check, so inside tmux over SSH the buffer is still pasted
    // instead of the remote message being sent.
    if (!base::env::Get("TMUX").empty()) {
      text = readTmuxBuffer(ctx);
    } else if (remoteClipboardSession()) {
      clipboardTextPasteMsg m;
      m.remote = true;
      return m;
    } else {
      text = readPrimarySelection(ctx);
    }
    // A failed read and an empty selection both end without a message, while pasteClipboardText
    // passes its error on.
    if (!text || text->empty()) return {};
    return tui::PasteMsg{std::move(*text)};
  });
}

bool chatTUI::composerHasFocus() const {
  // The composer has the focus while it is shown (the chooser's typed-answer mode included).
  return !hideComposer();
}

tui::Cmd chatTUI::handleMouse(const tui::MouseMsg& m) {
  // The flag must hold for this event alone; the guard lowers it on every return path, the early
  // wheel returns included.
  composerOriginCache.pointerUpdate = true;
  struct endPointerUpdate {
    composerOriginMemo& memo;
    ~endPointerUpdate() { memo.pointerUpdate = false; }
  } guard{composerOriginCache};
  const std::string before = input.Value();
  std::vector<tui::Cmd> cmds;
  const int h = viewport.Height();

  if (m.button == tui::MouseButton::kWheelUp || m.button == tui::MouseButton::kWheelDown) {
    if (m.action != tui::MouseAction::kPress) return {};
    const int dir = m.button == tui::MouseButton::kWheelUp ? -1 : 1;
    // The transcript gets the wheel step when the pointer is elsewhere or scrollComposer reports
    // false.
    if (mouseOverComposer(m.x, m.y) && scrollComposer(dir * kWheelStep)) return {};
    if (dir < 0) {
      viewport.ScrollUp(kWheelStep);
    } else {
      viewport.ScrollDown(kWheelStep);
    }
    return {};
  }
  if (m.button == tui::MouseButton::kWheelLeft || m.button == tui::MouseButton::kWheelRight) {
    return {};
  }

  switch (m.action) {
    case tui::MouseAction::kMotion: {
      if (validComposerSelection()) {
        // The true lets a drag that leaves the box still move the head; a press passes false, so
        // one outside the box starts no composer selection.
        if (auto caret = composerCaretAt(m.x, m.y, true)) composerSel.head = caret->offset;
      } else if (scrollbarDrag) {
        dragScrollbar(m.y);
      } else if (sel.active) {
        sel.head = transcriptCaret(m.x, m.y);
        // Ticks carry no pointer position, so the column is kept here for handleAutoScroll.
        dragX = m.x;
        autoScroll = edgeScrollDir(m.y, h);
        // One chain at a time: without the flag, every motion on an edge row would start another
        // timer and speed up the scrolling.
        if (autoScroll != 0 && !autoScrollTickLive) {
          autoScrollTickLive = true;
          return autoScrollTick();
        }
      }
      return {};
    }

    case tui::MouseAction::kPress:
      if (m.button == tui::MouseButton::kMiddle) {
        if (composerHasFocus()) cmds.push_back(pasteMiddleClick());
      } else if (m.button == tui::MouseButton::kRight) {
        // A selection is copied even while the composer is hidden; pasting needs the composer's
        // focus.
        if (validComposerSelection() && !composerSel.empty()) {
          cmds.push_back(copySelectionWithNotice(selectedComposerText()));
        } else if (sel.active && !sel.empty()) {
          const selection kept = sel;
          sel = selection{};
          cmds.push_back(copySelectionWithNotice(selectedText(kept)));
        } else if (composerHasFocus()) {
          cmds.push_back(pasteClipboardText());
        }
      } else if (m.button == tui::MouseButton::kLeft) {
        if (auto caret = composerCaretAt(m.x, m.y, false)) {
          sel = selection{};
          autoScroll = 0;
          setComposerCursor(caret->offset);
          composerSel = composerSelection{true, caret->offset, caret->offset, input.Value()};
        } else {
          composerSel = composerSelection{};
          if (inScrollbar(m.x, m.y)) {
            sel = selection{};
            autoScroll = 0;
            scrollbarDrag = true;
            // The grab offset has to be set before dragScrollbar runs, which moves the view on the
            // press itself.
            scrollbarGrabOffset = scrollbarGrabRowOffset(m.y);
            dragScrollbar(m.y);
          } else if (m.y >= 0 && m.y < h) {
            const std::vector<std::string>& lines = viewport.Lines();
            const int idx = viewport.YOffset() + m.y;
            const std::string line =
                idx < static_cast<int>(lines.size()) ? tui::StripAnsi(lines[idx]) : "";
            // The hint is recognised by its wording, so both phrases must stay in the line that
            // shows it.
            if (line.find("more lines") != std::string::npos &&
                line.find("Ctrl+B") != std::string::npos) {
              toggleShellOutput();
            } else {
              const selPos at = transcriptCaret(m.x, m.y);
              sel = selection{true, at, at};
              autoScroll = 0;
            }
          }
        }
      }
      break;

    case tui::MouseAction::kRelease:
      // Some terminal mouse encodings report a release without naming the button, hence kNone.
      if (validComposerSelection() &&
          (m.button == tui::MouseButton::kLeft || m.button == tui::MouseButton::kNone)) {
        if (auto caret = composerCaretAt(m.x, m.y, true)) {
          composerSel.head = caret->offset;
          setComposerCursor(caret->offset);
        }
        if (composerSel.empty()) {
          composerSel = composerSelection{};
        } else {
          cmds.push_back(copySelectionWithNotice(selectedComposerText()));
        }
      } else if (scrollbarDrag) {
        dragScrollbar(m.y);
        scrollbarDrag = false;
        scrollbarGrabOffset = 0;
      } else {
        // A tick still under way then finds 0 and ends its chain.
        autoScroll = 0;
        if (sel.active &&
            (m.button == tui::MouseButton::kLeft || m.button == tui::MouseButton::kNone)) {
          if (sel.empty()) {
            sel = selection{};
          } else {
            cmds.push_back(copySelectionWithNotice(selectedText(sel)));
          }
        }
      }
      break;
  }
  return commonTail(m, before, std::move(cmds));
}

tui::Cmd chatTUI::handleAutoScroll() {
  // This tick is spent, so the flag drops before any return; otherwise a later drag to the edge
  // could not start a new chain.
  autoScrollTickLive = false;
  if (!sel.active || autoScroll == 0) return {};
  const int h = viewport.Height();
  int edge = 0;
  if (autoScroll < 0) {
    viewport.ScrollUp(1);
  } else {
    viewport.ScrollDown(1);
    edge = h - 1;
  }
  // The scroll put another line under the edge row, so the head is taken again there, before the
  // check for the end, and reaches the first or last line.
  sel.head = transcriptCaret(dragX, edge);
  if ((autoScroll < 0 && viewport.YOffset() == 0) || (autoScroll > 0 && viewport.AtBottom())) {
    autoScroll = 0;
    return {};
  }
  autoScrollTickLive = true;
  return autoScrollTick();
}

}  // namespace kestovan::cli
