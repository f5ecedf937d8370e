// Slash command dispatch: MCP prompts, the built-in commands, then the controller's custom
// commands and skills. The small built-ins are done here; the others are reached through the
// chat's slashHandlerSet.
#include "cli/slash_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cli/chat_theme.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "control/submit.h"
#include "event/event.h"
#include "i18n/i18n.h"
#include "migration/rescue.h"
#include "outputstyle/style.h"
#include "skill/skill.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// Whether the dispatcher echoes the line before the command runs; "inside": the handler echoes.
enum class slashEcho { yes, no, inside };

// A built-in done by the dispatcher itself; null: reached through the handler set.
using localSlashHandler = tui::Cmd (*)(chatTUI& m, const slashCall& call);

// "/diff-fold" folds diffs to this many lines.
constexpr int kDiffFoldLines = 40;

tui::Cmd slashCompact(chatTUI& m, const slashCall& call);
tui::Cmd slashNew(chatTUI& m, const slashCall& call);
tui::Cmd slashCls(chatTUI& m, const slashCall& call);
tui::Cmd slashTodo(chatTUI& m, const slashCall& call);
tui::Cmd slashReloadCmd(chatTUI& m, const slashCall& call);
tui::Cmd slashPasteImage(chatTUI& m, const slashCall& call);
tui::Cmd slashOutputStyle(chatTUI& m, const slashCall& call);
tui::Cmd slashVerbose(chatTUI& m, const slashCall& call);
tui::Cmd slashMouse(chatTUI& m, const slashCall& call);
tui::Cmd slashDiffFold(chatTUI& m, const slashCall& call);
tui::Cmd slashHelp(chatTUI& m, const slashCall& call);
tui::Cmd slashMigrate(chatTUI& m, const slashCall& call);
tui::Cmd slashRemember(chatTUI& m, const slashCall& call);
tui::Cmd slashQuit(chatTUI& m, const slashCall& call);

struct slashRow {
  std::string_view name;
  std::string_view alias;  // at most one per command; empty for none
  std::string_view insert;
  std::string_view i18n::Messages::*hint;
  bool descend;
  bool showInHelp;
  slashEcho echo;
  localSlashHandler local;
  // The handler may schedule a runtime switch (pendingModelSwitch), which is then returned.
  bool mayScheduleSwitch = false;
};

using M = i18n::Messages;
constexpr slashEcho kYes = slashEcho::yes;
constexpr slashEcho kNo = slashEcho::no;
constexpr slashEcho kInside = slashEcho::inside;

// The fixed table: its order is that of the completion list and of the help view.
constexpr std::array<slashRow, 41> kSlashTable{{
    {"/compact", "", "/compact ", &M::CmdCompact, false, true, kYes, slashCompact},
    {"/new", "", "/new ", &M::CmdNew, false, true, kYes, slashNew},
    {"/clear", "", "/clear", &M::CmdClear, false, true, kYes, nullptr},
    {"/cls", "", "/cls", &M::CmdCls, false, true, kYes, slashCls},
    {"/resume", "", "/resume ", &M::CmdResume, false, true, kNo, nullptr},
    {"/rename", "", "/rename ", &M::CmdRename, false, true, kNo, nullptr},
    {"/rewind", "", "/rewind", &M::CmdRewind, false, true, kYes, nullptr},
    {"/tree", "", "/tree", &M::CmdTree, false, true, kYes, nullptr},
    {"/branch", "", "/branch ", &M::CmdBranch, false, true, kYes, nullptr},
    {"/switch", "", "/switch ", &M::CmdSwitchBranch, false, true, kYes, nullptr},
    {"/todo", "", "/todo", &M::CmdTodo, false, true, kYes, slashTodo},
    {"/mcp", "", "/mcp", &M::CmdMcp, false, true, kYes, nullptr},
    {"/remote", "", "/remote", &M::CmdRemote, false, true, kYes, nullptr},
    {"/plugins", "/plugin", "/plugins", &M::CmdPlugins, false, true, kYes, nullptr},
    {"/model", "", "/model", &M::CmdModel, true, true, kYes, nullptr, true},
    {"/status", "", "/status", &M::CmdStatus, false, true, kYes, nullptr},
    {"/work-mode", "/profile", "/work-mode ", &M::CmdWorkMode, true, true, kYes, nullptr},
    {"/provider", "", "/provider", &M::CmdProvider, true, true, kYes, nullptr, true},
    {"/skills", "/skill", "/skills", &M::CmdSkill, false, true, kYes, nullptr, true},
    {"/reload-cmd", "", "/reload-cmd", &M::CmdReloadCmd, false, true, kYes, slashReloadCmd},
    {"/hooks", "", "/hooks ", &M::CmdHooks, true, true, kYes, nullptr},
    {"/paste-image", "", "/paste-image", &M::CmdPasteImage, false, false, kNo, slashPasteImage},
    {"/output-style", "/output-styles", "/output-style", &M::CmdOutputStyle, false, true, kYes,
     slashOutputStyle},
    {"/verbose", "", "/verbose", &M::CmdVerbose, false, true, kNo, slashVerbose},
    {"/mouse", "", "/mouse", &M::CmdMouse, false, true, kNo, slashMouse},
    {"/diff-fold", "", "/diff-fold", &M::CmdDiffFold, false, true, kYes, slashDiffFold},
    {"/sandbox", "", "/sandbox", &M::CmdSandbox, false, true, kYes, nullptr},
    {"/effort", "", "/effort ", &M::CmdEffort, true, false, kNo, nullptr},
    {"/reasoning-language", "", "/reasoning-language ", &M::CmdReasonLang, true, true, kYes,
     nullptr},
    {"/theme", "", "/theme ", &M::CmdTheme, true, false, kYes, nullptr},
    {"/language", "", "/language ", &M::CmdLanguage, true, true, kYes, nullptr},
    {"/currency", "", "/currency ", &M::CmdCurrency, true, true, kYes, nullptr},
    {"/help", "", "/help", &M::CmdHelp, false, true, kYes, slashHelp},
    {"/memory", "", "/memory ", &M::CmdMemory, false, true, kYes, nullptr},
    {"/migrate", "/migration", "/migrate", &M::CmdMigrate, false, true, kYes, slashMigrate},
    {"/goal", "", "/goal ", &M::CmdGoal, true, false, kInside, nullptr},
    {"/remember", "", "/remember ", &M::CmdRemember, false, false, kNo, slashRemember},
    {"/forget", "", "/forget ", &M::CmdForget, false, false, kNo, nullptr},
    {"/quit", "/exit", "/quit", &M::CmdQuit, false, false, kNo, slashQuit},
    {"/copy", "", "/copy", &M::CmdCopy, false, true, kInside, nullptr},
    {"/export", "", "/export", &M::CmdExport, false, true, kInside, nullptr},
}};

const slashRow* findRow(std::string_view word) {
  for (const slashRow& r : kSlashTable) {
    if (r.name == word || (!r.alias.empty() && r.alias == word)) return &r;
  }
  return nullptr;
}

// ---- The built-ins done here --------------------------------------------------------------------

// Commands that work on the session need a bound controller; without one (a chat that is still
// starting) they say so instead of acting.
bool controllerReady(chatTUI& m) {
  if (m.ctrl) return true;
  m.notice("controller not ready");
  return false;
}

tui::Cmd slashCompact(chatTUI& m, const slashCall& call) {
  if (!controllerReady(m)) return {};
  return tui::Cmd::Func(
      [ctrl = m.ctrl, focus = std::string(call.args)](const base::Context&) -> tui::Msg {
        return compactDoneMsg{.err = ctrl->Compact(base::Background(), focus)};
      });
}

// A fresh banner in place of the transcript's display; the conversation is not touched.
void redrawWithFreshBanner(chatTUI& m) {
  m.clearTranscriptDisplay();
  m.commitTranscriptSource(transcriptSource{.kind = transcriptSourceBanner});
  m.transcriptDirty = true;
  m.forceGotoBottom = true;
}

tui::Cmd slashNew(chatTUI& m, const slashCall&) {
  if (!controllerReady(m)) return {};
  const auto texts = i18n::Current();
  if (base::Error err = m.ctrl->NewSession()) {
    m.notice(std::string(texts->SlashNewFailed) + ": " + err.Message());
    return {};
  }
  m.followSessionLease();
  tui::Cmd cmd = m.resetFreshContextView(false);
  m.notice(texts->SlashNewDone);
  return cmd;
}

tui::Cmd slashCls(chatTUI& m, const slashCall&) {
  m.finalizeStreamed();
  redrawWithFreshBanner(m);
  m.notice(i18n::Current()->SlashClsDone);
  return {};
}

tui::Cmd slashTodo(chatTUI& m, const slashCall&) {
  m.todoArgs.clear();
  m.notice(i18n::Current()->SlashTodoCleared);
  return {};
}

tui::Cmd slashReloadCmd(chatTUI& m, const slashCall&) {
  if (!controllerReady(m)) return {};
  if (m.ctrl->Running()) {
    m.notice("wait for the current turn to finish, then retry /reload-cmd");
    return {};
  }
  const size_t before = m.commands.size();
  base::Error err = m.ctrl->ReloadCommands(base::Background());
  // What the controller holds now, also after a failed reload.
  m.commands = m.ctrl->Commands();
  m.updateCompletion();
  if (err) {
    m.notice("reload-cmd: " + err.Message());
  } else {
    m.notice(fmt::format("commands reloaded: {} \u2192 {} commands", before, m.commands.size()));
  }
  return {};
}

tui::Cmd slashPasteImage(chatTUI& m, const slashCall&) {
  if (m.clipboardImagePending) return {};
  tui::Cmd cmd = m.beginClipboardImagePaste();
  // Only a paste that was started is under way.
  if (cmd) m.clipboardImagePending = true;
  return cmd;
}

tui::Cmd slashOutputStyle(chatTUI& m, const slashCall&) {
  m.showOutputStyles();
  return {};
}

tui::Cmd slashVerbose(chatTUI& m, const slashCall&) { return m.toggleVerboseReasoning(true); }

tui::Cmd slashMouse(chatTUI& m, const slashCall&) {
  m.toggleMouseCapture();
  return {};
}

tui::Cmd slashDiffFold(chatTUI& m, const slashCall&) {
  const auto texts = i18n::Current();
  if (m.diffMaxLines != 0) {
    m.diffMaxLines = 0;
    m.notice(texts->DiffFoldDisabled);
  } else {
    m.diffMaxLines = kDiffFoldLines;
    m.notice(
        control::fillCatalogueText(texts->DiffFoldEnabledFmt, {std::to_string(kDiffFoldLines)}));
  }
  return {};
}

tui::Cmd slashHelp(chatTUI& m, const slashCall&) {
  m.showHelp();
  return {};
}

// Hands the "notice" events of the rescue to the chat as events of its own queue, so that they
// are shown by the update thread like every other notice; other events are not shown. A send
// waits while the queue is full, until ctx (the program's) ends.
class rescueNoticeSink final : public event::Sink {
 public:
  rescueNoticeSink(std::shared_ptr<agentEventQueue> ch, base::Context ctx)
      : ch_(std::move(ch)), ctx_(std::move(ctx)) {}
  void Emit(event::Event ev) override {
    if (ev.Kind != event::Kind::Notice || !ch_) return;
    event::Event n;
    n.Kind = event::Kind::Notice;
    n.Level = ev.Level;
    n.Text = std::move(ev.Text);
    ch_->Send(ctx_, std::move(n));
  }

 private:
  std::shared_ptr<agentEventQueue> ch_;
  base::Context ctx_;
};

// The rescue may wait minutes for its lock and copies files: it runs as a command, off the update
// thread.
tui::Cmd slashMigrate(chatTUI& m, const slashCall& call) {
  return tui::Cmd::Func(
      [ch = m.eventCh, args = std::string(call.args)](const base::Context& ctx) -> tui::Msg {
        migration::RunLegacyRescueCommand(args, std::make_shared<rescueNoticeSink>(ch, ctx));
        return {};
      });
}

tui::Cmd slashRemember(chatTUI& m, const slashCall& call) {
  if (call.args.empty()) {
    m.notice("nothing to remember");
    return {};
  }
  if (!controllerReady(m)) return {};
  auto path = m.ctrl->QuickAdd("project", call.args);
  if (!path) {
    m.notice("memory: " + path.error().Message());
  } else {
    m.notice("remembered \u2192 " + *path);
  }
  return {};
}

tui::Cmd slashQuit(chatTUI& m, const slashCall&) { return m.quitChat(); }

// ---- The chat's own handler set ---------------------------------------------------------------

// The information and export commands (chat_info.cpp) and "/theme" (chat_theme.cpp); those that
// echo "inside" echo themselves.
tui::Cmd runInfoCommand(chatTUI& m, const slashCall& call, bool& handled) {
  handled = true;
  if (call.name == "/status") {
    m.showStatusDetails();
  } else if (call.name == "/goal") {
    return m.runGoalSubcommand(call.line);
  } else if (call.name == "/copy") {
    return m.runCopyCommand(call.line);
  } else if (call.name == "/export") {
    m.runExportCommand(call.line);
  } else if (call.name == "/sandbox") {
    m.showSandboxStatus();
  } else if (call.name == "/remote") {
    m.showRemoteHosts();
  } else if (call.name == "/mcp") {
    return m.runMCPSubcommand(call.line);
  } else if (call.name == "/theme") {
    return runThemeSubcommand(m, call.line);
  } else {
    handled = false;
  }
  return {};
}

// The session controls: model and provider switches, settings, work mode, resume, branches,
// rename and rewind. A handler that schedules a switch returns it or leaves it in
// pendingModelSwitch, which the dispatcher returns.
tui::Cmd runSessionControl(chatTUI& m, const slashCall& call, bool& handled) {
  handled = true;
  const std::string_view n = call.name;
  if (n == "/model") {
    m.runModelSubcommand(call.line);
  } else if (n == "/provider") {
    m.runProviderCommand(call.line);
  } else if (n == "/effort") {
    return m.runEffortCommand(call.line);
  } else if (n == "/language") {
    return m.runLanguageSubcommand(call.line);
  } else if (n == "/reasoning-language") {
    m.runReasoningLanguageCommand(call.line);
  } else if (n == "/currency") {
    return m.runCurrencySubcommand(call.line);
  } else if (n == "/work-mode") {
    return m.runWorkModeCommand(call.line);
  } else if (n == "/resume") {
    m.runResumeCommand(call.line);
  } else if (n == "/tree") {
    m.showBranchTree();
  } else if (n == "/branch") {
    m.runBranchCommand(call.line);
  } else if (n == "/switch") {
    m.runSwitchCommand(call.line);
  } else if (n == "/rename") {
    m.runRenameCommand(call.line);
  } else if (n == "/rewind") {
    m.openRewind();
  } else {
    handled = false;
  }
  return {};
}

// The managers and views: skills, hooks, plugins, memory, "/clear".
tui::Cmd runManagementCommand(chatTUI& m, const slashCall& call, bool& handled) {
  handled = true;
  const std::string_view n = call.name;
  if (n == "/skills") {
    m.runSkillSubcommand(call.line);
  } else if (n == "/hooks") {
    m.runHooksSubcommand(call.line);
  } else if (n == "/plugins") {
    m.runPluginSubcommand(call.line);
  } else if (n == "/memory") {
    m.showMemory(call.line);
  } else if (n == "/forget") {
    m.forgetMemory(call.args);
  } else if (n == "/clear") {
    m.openClearConfirm();
  } else {
    handled = false;
  }
  return {};
}

class defaultSlashHandlerSet final : public slashHandlerSet {
 public:
  tui::Cmd run(chatTUI& m, const slashCall& call) override {
    bool handled = false;
    tui::Cmd cmd = runInfoCommand(m, call, handled);
    if (handled) return cmd;
    cmd = runSessionControl(m, call, handled);
    if (handled) return cmd;
    cmd = runManagementCommand(m, call, handled);
    if (handled) return cmd;
    const slashRow* row = findRow(call.name);
    if (row && row->echo == slashEcho::inside) m.echoLocalCommand(call.line);
    m.notice(std::string(call.name) + ": not available in this build");
    return {};
  }
};

// ---- Lines that name no built-in ---------------------------------------------------------------

// "usage: /<name> <task>" when the line names a skill that runs as a subagent and gives it no task.
std::optional<std::string> subagentSkillUsage(chatTUI& m, std::string_view line) {
  const std::vector<std::string> fields = base::UnicodeFields(line);
  if (fields.size() != 1) return std::nullopt;
  std::string_view name = fields[0];
  if (name.starts_with('/')) name.remove_prefix(1);
  for (const skill::Skill& s : m.ctrl->Skills()) {
    if (s.RunAs != skill::kRunAsSubagent) continue;
    if (s.Name == name || s.SlashName() == name) return "usage: /" + std::string(name) + " <task>";
  }
  return std::nullopt;
}

tui::Cmd runControllerSlashLine(chatTUI& m, std::string_view line, std::string_view head,
                                std::string_view display) {
  if (auto prompt = m.ctrl ? m.ctrl->CustomCommand(line) : std::nullopt) {
    return m.startTurn(std::move(*prompt), std::string(display), std::string(line));
  }
  if (!m.ctrl || !m.ctrl->RunSkill(line)) {
    m.notice(std::string(i18n::Current()->SlashUnknown) + ": " + std::string(head));
    return {};
  }
  if (auto usage = subagentSkillUsage(m, line)) {
    m.echoLocalCommand(display);
    m.notice(*usage);
    return {};
  }
  // The controller's submit pipeline runs the skill.
  std::string typed(line);
  std::string shown(display);
  return m.startControllerTurn(
      shown, typed, [ctrl = m.ctrl, typed, shown] { ctrl->SubmitDisplay(shown, typed); });
}

}  // namespace

// ---- The table ----------------------------------------------------------------------------------

std::vector<builtinSlashSpec> builtinSlashSpecs() {
  const auto texts = i18n::Current();
  std::vector<builtinSlashSpec> out;
  out.reserve(kSlashTable.size());
  for (const slashRow& r : kSlashTable) {
    builtinSlashSpec s;
    s.name = r.name;
    if (!r.alias.empty()) s.aliases.emplace_back(r.alias);
    s.insert = r.insert;
    s.hint = (*texts).*r.hint;
    s.descend = r.descend;
    s.showInHelp = r.showInHelp;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<compItem> builtinSlashItems() {
  std::vector<compItem> out;
  for (builtinSlashSpec& s : builtinSlashSpecs()) {
    out.push_back(compItem{.label = std::move(s.name),
                           .insert = std::move(s.insert),
                           .hint = std::move(s.hint),
                           .descend = s.descend});
  }
  return out;
}

std::vector<compItem> builtinSlashHelpItems() {
  std::vector<compItem> out;
  for (builtinSlashSpec& s : builtinSlashSpecs()) {
    if (!s.showInHelp) continue;
    out.push_back(compItem{.label = std::move(s.name), .hint = std::move(s.hint)});
  }
  return out;
}

std::string canonicalBuiltinSlashCommand(std::string_view word) {
  const std::string_view trimmed = base::TrimUnicodeSpace(word);
  const slashRow* row = findRow(trimmed);
  return std::string(row ? row->name : trimmed);
}

bool isBuiltinSlashCommand(std::string_view canonical) {
  const slashRow* row = findRow(canonical);
  return row != nullptr && row->name == canonical;
}

std::shared_ptr<slashHandlerSet> defaultSlashHandlers() {
  static const std::shared_ptr<slashHandlerSet> set = std::make_shared<defaultSlashHandlerSet>();
  return set;
}

// ---- Dispatch -----------------------------------------------------------------------------------

tui::Cmd chatTUI::runSlashCommand(std::string_view typed, std::string_view display) {
  // White space in front of the command word is not part of the line.
  auto unindented = [](std::string_view s) {
    return s.substr(static_cast<size_t>(base::TrimUnicodeSpace(s).data() - s.data()));
  };
  const std::string_view line = unindented(typed);
  const std::string_view shown = display.empty() ? line : unindented(display);
  const std::string_view head = base::TrimUnicodeSpace(line.substr(0, line.find(' ')));
  if (head.starts_with("/mcp__")) return runMCPPrompt(line);

  const slashRow* row = findRow(head);
  if (!row) return runControllerSlashLine(*this, line, head, shown);

  std::string_view rest = line;
  if (rest.starts_with(head)) rest.remove_prefix(head.size());
  const slashCall call{.name = row->name, .line = line, .args = base::TrimUnicodeSpace(rest)};
  if (row->echo == slashEcho::yes) echoLocalCommand(shown);
  if (row->local) return row->local(*this, call);

  const bool switchScheduled = static_cast<bool>(pendingModelSwitch);
  const std::shared_ptr<slashHandlerSet> handlers =
      slashHandlers ? slashHandlers : defaultSlashHandlers();
  tui::Cmd cmd = handlers->run(*this, call);
  // A switch the handler scheduled is started by returning it; one scheduled earlier is already
  // on its way and is not started twice.
  if (!cmd && row->mayScheduleSwitch && !switchScheduled && pendingModelSwitch) {
    return pendingModelSwitch;
  }
  return cmd;
}

tui::Cmd chatTUI::runMCPPrompt(std::string_view line) const {
  return tui::Cmd::Func([ctrl = ctrl, line = std::string(line)](const base::Context&) -> tui::Msg {
    promptResolvedMsg m;
    m.display = line;
    std::optional<std::string> text;
    if (ctrl) {
      auto found = ctrl->MCPPrompt(base::Background(), line);
      if (!found) {
        m.err = found.error();
        return m;
      }
      text = std::move(*found);
    }
    if (!text) {
      const std::vector<std::string> words = base::UnicodeFields(line);
      std::string_view name = words.empty() ? std::string_view() : std::string_view(words[0]);
      if (name.starts_with('/')) name.remove_prefix(1);
      m.err = base::NewError(fmt::format("{}: /{}", i18n::Current()->SlashUnknown, name));
      return m;
    }
    m.sent = std::move(*text);
    return m;
  });
}

void chatTUI::closeTurnViewState() {
  finalizeStreamed();
  reasoning->clear();
  pending->clear();
  reasoningView.clear();
  todoArgs.clear();
  chooser.reset();
  pendingApproval.reset();
  approvalSelection = 0;
  approvalShownAt.reset();
}

tui::Cmd chatTUI::resetFreshContextView(bool clearScreen) {
  closeTurnViewState();
  if (!clearScreen) {
    // The earlier conversation stays on screen above the new one, under a blank line and the
    // banner.
    commitLine("");
    commitTranscriptSource(transcriptSource{.kind = transcriptSourceBanner});
    transcriptDirty = true;
    forceGotoBottom = true;
    return tui::Cmd();
  }
  redrawWithFreshBanner(*this);
  sessionSwitch = true;
  return tui::Cmd::ClearScreen();
}

}  // namespace kestovan::cli
