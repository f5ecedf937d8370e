// The chat model's construction, the environment probes and the start-up commands.
#include "cli/chat_tui.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "billing/balance.h"
#include "cli/chat_theme.h"
#include "cli/chat_views.h"
#include "cli/pickers.h"
#include "cli/render.h"

namespace kestovan::cli {

bool isTermuxTerminalFromEnv() {
  for (const char* name : {"TERMUX_VERSION", "TERMUX_APP_PID", "TERMUX__PREFIX"}) {
    if (!base::env::Get(name).empty()) return true;
  }
  return base::env::Get("PREFIX").find("/com.termux/") != std::string::npos;
}

std::function<bool()>& isTermuxTerminal() {
  static std::function<bool()> fn = isTermuxTerminalFromEnv;
  return fn;
}

bool mouseCaptureOffByDefault() {
  std::string v = base::Trimmed(base::env::Get("KESTOVAN_DISABLE_MOUSE"));
  return !v.empty() && v != "0";
}

void configureChatTextarea(tui::TextArea& ta) {
  ta.SetCharLimit(16384);
  ta.SetMaxLines(16384);
  ta.SetMaxHeight(8);
  ta.SetHeight(1);
  ta.SetDynamicHeight(true);  // grows with its wrapped rows up to the maximum
  ta.SetPrompt(2, [](int row, bool focused) -> std::string {
    if (row != 0) return "  ";
    return focused ? accent("❯ ") : dim("❯ ");
  });
  ta.SetInsertNewlineKeys({"alt+enter", "ctrl+j", "shift+enter"});
  ta.Focus();
}

std::unique_ptr<chatTUI> newChatTUI(std::shared_ptr<control::SessionAPI> ctrl, std::string missing,
                                    std::shared_ptr<agentEventQueue> ch, int width) {
  auto m = std::make_unique<chatTUI>();
  configureChatTextarea(m->input);
  m->spinner = tui::Spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "},
                            std::chrono::milliseconds(100), tui::Style{});
  m->pendingCommit = std::make_shared<std::vector<std::string>>();
  bool native = isTermuxTerminal() ? isTermuxTerminal()() : false;
  if (ctrl) {
    m->history = ctrl->History().get();
    m->label = ctrl->Label();
    m->modelRef = ctrl->ModelRef();
    m->host = ctrl->Host();
    m->commands = ctrl->Commands();
    m->skills = ctrl->SlashSkills();
  }
  auto ids = pasteIDStateForHistory(m->history);
  m->nextPasteID = ids.next;
  m->usedPasteIDs = std::move(ids.used);
  m->pasteLabelScanCount = m->history.size();
  m->pasteLabelScanOwner = ctrl.get();
  m->mouseCaptureOff = mouseCaptureOffByDefault();
  m->viewport = tui::Viewport(width, 0);
  m->ctrl = std::move(ctrl);
  m->missing = std::move(missing);
  m->nativeScrollback = native;
  m->showReasoning = native;
  m->eventCh = std::move(ch);
  m->themeArgItems = [](std::string_view text) { return themeArgItems(text); };
  m->modelRefs = [] { return modelRefs(); };
  m->providerNames = [] { return providerNames(); };
  m->pluginArgNames = [] { return pluginArgNames(); };
  refreshRuntimeTheme(*m);
  return m;
}

bool chatTUI::runtimeSwitchBusy() const {
  if (!ctrl) return false;
  // A deferred MCP connect or import acts on the current controller until its message arrives.
  if (pendingApproval || chooser || mcpActionPending) return true;
  return ctrl->RuntimeStatus().Busy();
}

tui::Cmd chatTUI::Init() {
  // The composer draws no caret of its own (the terminal's caret is placed in it), so there is
  // no blink command to start.
  std::vector<tui::Cmd> cmds{waitForAgentEvent(eventCh), fetchBalance(ctrl), runStatusline()};
  if (statuslineCmd.empty()) cmds.push_back(refreshGitStatus());
  return tui::Cmd::Batch(std::move(cmds));
}

tui::Cmd waitForAgentEvent(std::shared_ptr<agentEventQueue> ch) {
  if (!ch) return {};
  return tui::Cmd::Func([ch](const base::Context& ctx) -> tui::Msg {
    auto ev = ch->Recv(ctx);
    if (!ev) return {};
    return agentEventMsg{std::move(*ev)};
  });
}

tui::Cmd fetchBalance(std::shared_ptr<control::SessionAPI> ctrl) {
  if (!ctrl) return {};
  // The runtime's context rather than a background one: a slow balance request must not hold
  // the program open after the chat quits.
  return tui::Cmd::Func([ctrl](const base::Context& ctx) -> tui::Msg {
    auto bal = ctrl->Balance(ctx);
    if (!bal) return balanceMsg{};
    return balanceMsg{billing::Display(*bal)};
  });
}

}  // namespace kestovan::cli
