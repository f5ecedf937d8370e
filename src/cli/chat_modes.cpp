// Work modes and toggles of the chat (the approval-mode cycle, "yolo", verbose reasoning, mouse
// capture) and the one road by which the chat starts a turn on the controller.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/chat_tui.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// A start function bound to the controller of this moment: a later model switch does not
// redirect a turn already asked for.
std::function<void()> sendWithRaw(const std::shared_ptr<control::SessionAPI>& ctrl,
                                  std::string text, std::string raw) {
  if (!ctrl) return nullptr;
  return [ctrl, text = std::move(text), raw = std::move(raw)] { ctrl->SendWithRaw(text, raw); };
}

}  // namespace

tui::Cmd chatTUI::startControllerTurn(std::string display, std::string restore,
                                      std::function<void()> start) {
  commitReasoning();
  commitPending();
  pendingRestore = std::move(restore);
  pendingPastes.clear();
  bubbleStartIdx = static_cast<int>(transcript.size());
  commitSpacer();
  transcriptSource src;
  src.kind = transcriptSourceUser;
  src.raw = std::move(display);
  src.planMode = planMode;
  commitTranscriptSource(std::move(src));
  bubblePending = true;
  turnDiscarded = false;
  state = stateRunning;
  runStart = now();
  elapsed = 0;
  turnTokens = 0;
  std::vector<tui::Cmd> cmds{spinner.Tick()};
  if (!elapsedTickLive) cmds.push_back(elapsedTick());
  elapsedTickLive = true;
  if (start) {
    cmds.push_back(tui::Cmd::Func([start = std::move(start)](const base::Context&) -> tui::Msg {
      start();
      return {};
    }));
  }
  return tui::Cmd::Batch(std::move(cmds));
}

tui::Cmd chatTUI::startTurn(std::string text, std::string display, std::string restore) {
  std::string raw = text;
  return startTurnWithRaw(std::move(text), std::move(raw), std::move(display), std::move(restore));
}

tui::Cmd chatTUI::startTurnWithRaw(std::string text, std::string raw, std::string display,
                                   std::string restore) {
  return startControllerTurn(std::move(display), std::move(restore),
                             sendWithRaw(ctrl, std::move(text), std::move(raw)));
}

void chatTUI::unsendPending() {}
void chatTUI::cycleMode() {}
void chatTUI::toggleYoloMode() {}
bool chatTUI::desktopShortcutLayout() const { return false; }
tui::Cmd chatTUI::toggleVerboseReasoning(bool) { return tui::Cmd(); }
void chatTUI::toggleMouseCapture() {}

}  // namespace kestovan::cli
