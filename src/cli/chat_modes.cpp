// Work modes and toggles of the chat (the approval-mode cycle, "yolo", verbose reasoning, mouse
// capture) and the one road by which the chat starts a turn on the controller.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/chat_tui.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "fileutil/atomic.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "paths/paths.h"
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

// The approval mode as one of the four words the cycle knows; anything else reads as "ask".
std::string cycleWord(std::string mode) {
  if (mode == "auto" || mode == "dontAsk" || mode == "yolo") return mode;
  return "ask";
}

// The file that applies to the working folder when there is one; otherwise the user
// configuration file, made when missing. Never a new project file: a toggle in the chat is the
// user's preference, not a change to the project they happen to be in.
base::Result<std::string> verbosePreferencePath() {
  std::string path = paths::SourcePath();
  if (!path.empty()) return path;
  path = paths::UserConfigPath();
  if (path.empty()) {
    return base::Fail(base::NewError("save preference: no user configuration folder is known"));
  }
  if (base::Error err = fileutil::MkdirAll(paths::Dir(path), 0755)) return base::Fail(err);
  return path;
}

base::Error saveVerbosePreference(const base::Context& ctx, bool on) {
  auto path = verbosePreferencePath();
  if (!path) return path.error();
  return config::EditConfigFile(ctx, *path, [on](config::Config& c) {
    config::SetShowReasoning(c, on);
    return base::Error();
  });
}

}  // namespace

// ---- Approval modes ----------------------------------------------------------------------------

void chatTUI::cycleMode() {
  if (!ctrl) return;
  const std::string mode = cycleWord(ctrl->ToolApprovalMode());
  if (mode == "yolo") return;
  if (planMode) {
    planMode = false;
    ctrl->SetToolApprovalMode("ask");
  } else if (mode == "dontAsk") {
    ctrl->SetToolApprovalMode("ask");
  } else if (mode == "ask") {
    ctrl->SetToolApprovalMode("auto");
  } else {
    // From "auto" into plan mode: planning starts afresh, so a running goal ends.
    planMode = true;
    ctrl->SetToolApprovalMode("ask");
    ctrl->ClearGoal();
  }
  ctrl->SetPlanMode(planMode);
}

void chatTUI::toggleYoloMode() {
  if (!ctrl) return;
  const std::string mode = cycleWord(ctrl->ToolApprovalMode());
  if (mode == "yolo") {
    ctrl->SetToolApprovalMode(yoloRestoreToolApprovalMode == "auto" ? "auto" : "ask");
    yoloRestoreToolApprovalMode.clear();
    return;
  }
  yoloRestoreToolApprovalMode = mode == "auto" ? "auto" : "ask";
  ctrl->SetToolApprovalMode("yolo");
}

bool chatTUI::desktopShortcutLayout() const {
  return cfg && config::UIShortcutLayout(cfg.get()) == "desktop";
}

// ---- Verbose reasoning and mouse capture -------------------------------------------------------

std::string chatTUI::verboseNotice(bool on, const base::Error& err) {
  std::string text = on ? "verbose on — thinking text will be shown"
                        : "verbose off — thinking text will stay collapsed";
  if (err) text += "\npreference was not saved: " + err.Message();
  return text;
}

tui::Cmd chatTUI::toggleVerboseReasoning(bool report) {
  showReasoning = !showReasoning;
  const bool on = showReasoning;
  if (!cfg) {
    if (report) notice(verboseNotice(on, {}));
    return tui::Cmd();
  }
  auto next = std::make_shared<config::Config>(*cfg);
  config::SetShowReasoning(*next, on);
  cfg = std::move(next);
  // The edit lock may be held by another process for up to its 5 s wait: off the update thread.
  return tui::Cmd::Func([on, report](const base::Context& ctx) -> tui::Msg {
    return verboseSavedMsg{on, report, saveVerbosePreference(ctx, on)};
  });
}

void chatTUI::toggleMouseCapture() {
  mouseCaptureOff = !mouseCaptureOff;
  sel = selection{};
  composerSel = composerSelection{};
  scrollbarDrag = false;
  autoScroll = false;
  const auto texts = i18n::Current();
  notice(mouseCaptureOff ? texts->MouseCaptureOffHint : texts->MouseCaptureOnHint);
}

// ---- Turn start --------------------------------------------------------------------------------

void chatTUI::enterRunning() {
  state = stateRunning;
  runStart = now();
  elapsed = 0;
  turnTokens = 0;
}

void chatTUI::commitUserBubble(std::string display) {
  bubbleStartIdx = static_cast<int>(transcript.size());
  commitSpacer();
  transcriptSource src;
  src.kind = transcriptSourceUser;
  src.raw = std::move(display);
  src.planMode = planMode;
  commitTranscriptSource(std::move(src));
}

tui::Cmd chatTUI::runningTicks() {
  std::vector<tui::Cmd> cmds{spinner.Tick()};
  if (!elapsedTickLive) cmds.push_back(elapsedTick());
  elapsedTickLive = true;
  return tui::Cmd::Batch(std::move(cmds));
}

tui::Cmd chatTUI::startControllerTurn(std::string display, std::string restore,
                                      std::function<void()> start) {
  commitReasoning();
  commitPending();
  pendingRestore = std::move(restore);
  pendingPastes = pasteLabelsIn(pendingRestore);
  commitUserBubble(std::move(display));
  bubblePending = true;
  turnDiscarded = false;
  enterRunning();
  // Asked here, on the update thread, before any later key is handled: the controller has
  // admitted (or refused) the turn when this returns, so an Esc right after Enter cancels the
  // turn it withdraws instead of racing a worker that has not asked yet.
  if (start) start();
  return runningTicks();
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

void chatTUI::unsendPending() {
  input.SetValue(pendingRestore);
  composerSel = composerSelection{};
  growInputToFit();
  truncateTranscriptBlocks(std::max(0, bubbleStartIdx));
  transcriptDirty = true;
  bubblePending = false;
  pendingRestore.clear();
  // The folded paste blocks stay, so the restored text still expands when sent again.
  pendingPastes.clear();
  turnDiscarded = true;
  if (ctrl) ctrl->Cancel();
}

}  // namespace kestovan::cli
