// The chat's keyboard: which part of the screen gets a key first, the double presses of Esc and
// Ctrl+C, and what Enter sends.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "cli/chat_tui.h"
#include "control/submit.h"
#include "tui/tui.h"

namespace kestovan::cli {

// ---- Keys --------------------------------------------------------------------------------------

// The chat's keys until the full key table replaces this: submit, queue, quit, cancel, the shell
// output toggle and transcript scrolling; every other key edits the composer.
tui::Cmd chatTUI::handleKey(const tui::KeyMsg& k) {
  const std::string& key = k.key;
  std::string text = input.Value();
  bool blank = base::TrimSpace(text).empty();
  bool running = state == stateRunning;
  if (key == "enter") {
    if (modelSwitchPending || blank) return finalize({});
    if (running) {
      pendingInterject.push_back(text);
      input.Reset();
      growInputToFit();
      return finalize({});
    }
    std::string_view t = base::TrimSpace(text);
    if (t == "exit" || t == "quit" || t == "/exit" || t == "/quit") return quitChat();
    input.Reset();
    growInputToFit();
    return finalize({startTurn(text, text, text)});
  }
  if ((key == "ctrl+d" || key == "ctrl+c") && !running && blank) return quitChat();
  if ((key == "ctrl+c" || key == "esc") && running) {
    if (ctrl) {
      ctrl->Cancel();
      if (!ctrl->Running()) state = stateIdle;
    }
    return finalize({});
  }
  if (key == "ctrl+b") {
    toggleShellOutput();
    return finalize({});
  }
  if (key == "pgup") {
    viewport.ScrollUp(viewport.Height());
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
  return commonTail(k, std::move(text), {});
}

tui::Cmd chatTUI::submit(std::string text) {
  input.Reset();
  growInputToFit();
  return startTurn(text, text, text);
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

tui::Cmd chatTUI::beginClipboardImagePaste() { return tui::Cmd(); }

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
