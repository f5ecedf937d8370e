// The approval prompt (its choices, their labels and keys), the approval banner and the todo
// panel under the transcript.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "control/approvals.h"
#include "control/submit.h"
#include "event/event.h"
#include "i18n/i18n.h"
#include "permission/gate.h"
#include "tool/tool.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// Shown under every request, even where a or p finds no matching choice and does nothing.
constexpr std::string_view kApprovalKeyHint = "↑/↓ navigate · Enter select · y/a/p/n shortcuts";

// Requests that must be answered by a person (the controller's own rule); none of them offers to
// save an allow rule.
bool protectedApproval(const event::Approval& a) {
  // Fresh belongs to the single request, so an ordinary tool such as bash can be protected once
  // and offer its usual four choices the next time.
  return a.Fresh || control::RequiresFreshHumanApprovalTool(a.Tool);
}

// The protected tools whose prompt may still grant for the session.
bool freshApprovalAllowsSession(const event::Approval& a) {
  // Looks at the tool name alone; Fresh does not take the session choice away from a tool that
  // allows it.
  return control::allowsFreshSessionGrantTool(a.Tool);
}

// Recovery may be null, so the pointer is tested before the flag is read.
bool canGrantTask(const event::Approval& a) { return a.Recovery && a.Recovery->CanGrantTask; }

// The labels of a catalogue choice text: the lines "N. label" (N from 1 to 9); other lines, such
// as the "Choose [1/2]" line, are not labels.
std::vector<std::string> choiceLabelLines(std::string_view text) {
  std::vector<std::string> labels;
  for (const std::string& raw : tui::SplitLines(text)) {
    std::string_view line = base::TrimSpace(raw);
    // More than two bytes are required, so a bare "1." is no label, and "10. x" fails because its
    // second byte is not a dot.
    if (line.size() > 2 && line[0] >= '1' && line[0] <= '9' && line[1] == '.') {
      // The printed number is dropped and only the order is kept: "2. Deny" becomes "Deny" at its
      // place in the list. The lines of a catalogue text must therefore stand in the same order as
      // the flags in approvalChoices.
      labels.push_back(base::Trimmed(line.substr(2)));
    }
  }
  return labels;
}

// The catalogue text a request's labels come from.
std::string choiceText(const event::Approval& a) {
  const auto texts = i18n::Current();
  // Recovery is tested before the tool name, so the recovery of a bash command gets recovery
  // labels and not those of a shell rule. approvalChoices tests it first too, and the two must
  // agree on which case a request falls into.
  if (isRecoveryApprovalEvent(a)) {
    if (isRecoveryPlanChangeApproval(a)) return std::string(texts->RecoveryPlanChangeChoices);
    return std::string(canGrantTask(a) ? texts->RecoveryTaskGrantChoices
                                       : texts->RecoveryApprovalChoices);
  }
  // These tools have texts of their own and must be matched before the general protected text,
  // whose two labels would not fill the three choices that, for example, sandbox_escape offers.
  if (a.Tool == "sandbox_escape") return std::string(texts->SandboxEscapeApprovalChoices);
  if (a.Tool == "config_write") return std::string(texts->ConfigWriteApprovalChoices);
  if (a.Tool == "exit_plan_mode") return std::string(texts->PlanApprovalChoices);
  const bool guarded = protectedApproval(a);
  if (guarded) return std::string(texts->FreshHumanApprovalChoices);
  // The four read-only trust labels fit the four choices of an unprotected request only.
  if (a.Tool == "plan_mode_read_only_command") {
    return std::string(texts->PlanModeReadOnlyCommandChoices);
  }
  // The rules hold the model's subject: shown on one line, controls made visible.
  const std::string remembered =
      sanitizeOutsideLine(permission::RememberRuleForScope(a.Tool, a.Subject));
  // A command with a usable prefix is remembered by that prefix: "git commit -m wip" becomes
  // Bash(git commit:*), named in both the session and the saved label. A command such as "ls"
  // yields no prefix and falls through to the general text.
  if (a.Tool == "bash" && !permission::BashCommandPrefix(a.Subject).empty()) {
    return control::fillCatalogueText(texts->BashPrefixChoices, {remembered, remembered});
  }
  const std::string session =
      sanitizeOutsideLine(permission::SessionGrantRuleForScope(a.Tool, a.Subject));
  // The order of the values matters: the session rule fills the first placeholder and the saved
  // rule the second, as the two can differ in scope.
  return control::fillCatalogueText(texts->ToolApprovalChoices, {session, remembered});
}

// Sends the decision of a choice to the controller and closes the prompt.
void decideApproval(chatTUI& m, const approvalChoice& c) {
  if (!m.pendingApproval) return;
  // A copy, so the ID and tool stay readable even if a controller call below changes the pending
  // request.
  const event::Approval a = *m.pendingApproval;
  if (isRecoveryApprovalEvent(a)) {
    // Recovery requests take an action word instead of flags: a denial sends "revise", a plain
    // allow "continue" and a session allow "continue_task". The persist flag plays no part here.
    std::string_view action = "revise";
    if (c.allow) action = c.allowForSession ? "continue_task" : "continue";
    if (m.ctrl) {
      if (base::Error err = m.ctrl->ResolveRecovery(a.ID, action, "")) {
        base::log::Warn("chat: resolve recovery approval", {{"id", a.ID}, {"err", err}});
      }
    }
  } else {
    // Both starting the plan and leaving without executing end plan mode; a plain denial means
    // more planning and keeps it. The mode is switched before Approve wakes the waiting call, so
    // that call resumes with plan mode already off.
    if (a.Tool == "exit_plan_mode" && (c.allow || c.exitPlan)) {
      m.planMode = false;
      if (m.ctrl) m.ctrl->SetPlanMode(false);
    }
    if (m.ctrl) m.ctrl->Approve(a.ID, c.allow, c.allowForSession, c.persistToConfig);
  }
  // The shown time is cleared with the request. Left behind, it would let the next prompt accept
  // keys before its own banner had been written.
  m.pendingApproval.reset();
  m.approvalShownAt.reset();
}

}  // namespace

// ---- Choices -----------------------------------------------------------------------------------

bool isRecoveryApprovalEvent(const event::Approval& a) {
  // Either sign is enough, so a recovery request can arrive with Kind set and no record; code that
  // reads the record has to test the pointer itself.
  return a.Kind == "recovery" || a.Recovery != nullptr;
}

bool isRecoveryPlanChangeApproval(const event::Approval& a) {
  if (a.Recovery == nullptr) return false;
  // Case and outer spaces are ignored: " Scope " counts as a scope change.
  const std::string kind = base::LowerTrimmed(a.Recovery->ChangeKind);
  return kind == "scope" || kind == "strategy";
}

std::vector<std::string> approvalChoiceLabels(const event::Approval& a) {
  // Labels are matched to choices by position, so the second entry is the task grant whenever the
  // condition below holds. canGrantTask also guarantees that the record exists before its scope is
  // read.
  std::vector<std::string> labels = choiceLabelLines(choiceText(a));
  // A plan change never offers the task grant (see approvalChoices), so only other recovery
  // steps name the grant's scope.
  if (isRecoveryApprovalEvent(a) && !isRecoveryPlanChangeApproval(a) && canGrantTask(a) &&
      labels.size() >= 2) {
    std::string scope = sanitizeOutsideLine(base::Trimmed(a.Recovery->TaskGrantScope));
    // The blank test runs on the sanitized text, so an empty scope leaves the label without a
    // dangling dash.
    if (!base::TrimSpace(scope).empty()) labels[1] += " — " + scope;
  }
  return labels;
}

// Builds the flags in display order, then lays the labels over them. The order is a contract with
// handleApprovalKey: digits index this list, y takes its first entry, and a and p search it by
// flag. The banner calls this function for the same request, so the row numbers and the keys
// agree.
std::vector<approvalChoice> approvalChoices(const event::Approval& a) {
  const approvalChoice allow{.allow = true};
  const approvalChoice session{.allow = true, .allowForSession = true};
  const approvalChoice persist{.allow = true, .allowForSession = true, .persistToConfig = true};
  // With no flag set, the default choice is a denial; Esc, n and ctrl+c build the same value.
  const approvalChoice deny{};
  std::vector<approvalChoice> choices;
  if (isRecoveryApprovalEvent(a)) {
    // Adopting a new plan is one decision: it never comes with a grant for similar actions, so
    // the two plan-change labels always name the two choices offered.
    if (canGrantTask(a) && !isRecoveryPlanChangeApproval(a)) {
      choices = {allow, session, deny};
    } else {
      choices = {allow, deny};
    }
  } else if (a.Tool == "exit_plan_mode") {
    // The third entry allows nothing but carries exitPlan, which is how decideApproval tells
    // leaving plan mode from revising the plan.
    choices = {allow, deny, approvalChoice{.exitPlan = true}};
  } else if (protectedApproval(a)) {
    choices = freshApprovalAllowsSession(a) ? std::vector{allow, session, deny}
                                            : std::vector{allow, deny};
  } else {
    choices = {allow, session, persist, deny};
  }
  const std::vector<std::string> labels = approvalChoiceLabels(a);
  // Stops at the shorter list: a choice without a label keeps an empty one and still works, and
  // surplus labels are dropped.
  for (size_t i = 0; i < choices.size() && i < labels.size(); i++) choices[i].label = labels[i];
  return choices;
}

// ---- Keys --------------------------------------------------------------------------------------

tui::Cmd chatTUI::handleApprovalKey(const tui::KeyMsg& k) {
  if (!pendingApproval) return finalize({});
  // A key typed before the banner reached the screen was meant for something else (the
  // composer, a previous prompt): it never answers this request.
  if (!approvalShownAt) return finalize({});
  // A zero decode time marks a key made by code rather than read from the terminal, and such a key
  // passes. The comparison is strict, so a key decoded at the very moment of the frame counts.
  if (k.decoded != std::chrono::steady_clock::time_point{} && k.decoded < *approvalShownAt) {
    return finalize({});
  }

  const std::vector<approvalChoice> choices = approvalChoices(*pendingApproval);
  const int n = static_cast<int>(choices.size());
  // An alt chord (Esc typed just before a letter) is no answer: it keeps its name.
  const std::string key = k.text.empty() || k.key == "space" || k.alt ? k.key : k.text;

  if (key == "j" || key == "down" || key == "ctrl+n") {
    // A selection of -1 means no highlight. Moving down from it gives 0, and at the last row the
    // selection stays put instead of wrapping.
    if (n > 0) approvalSelection = std::min(std::max(approvalSelection, -1) + 1, n - 1);
  } else if (key == "k" || key == "up" || key == "ctrl+p") {
    // From -1 the clamp also gives 0, so the up key lands on the first row as well.
    if (n > 0) approvalSelection = std::clamp(approvalSelection - 1, 0, n - 1);
  } else if (key == "enter") {
    // With no highlight Enter does nothing, which keeps a plan change from being adopted by a
    // stray Enter.
    if (approvalSelection >= 0 && approvalSelection < n) {
      decideApproval(*this, choices[approvalSelection]);
    }
  } else if (key == "esc") {
    decideApproval(*this, approvalChoice{});
  } else if (key == "ctrl+c") {
    // Cancel comes before the denial: the denial wakes the waiting call, and a turn not yet
    // cancelled could go on to another model request.
    if (ctrl) ctrl->Cancel();
    decideApproval(*this, approvalChoice{});
  } else if (key.size() == 1) {
    // Lower case applies from here on, after the navigation keys were compared, so Y answers like
    // y while J moves nothing.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    if (c >= '1' && c <= '9') {
      const int index = c - '1';
      if (index < n) {
        decideApproval(*this, choices[index]);
      } else if (c == '4') {
        // 4 stays a denial when fewer choices are shown: with two of them, 3 is ignored and 4
        // denies.
        decideApproval(*this, approvalChoice{});
      }
    } else if (c == 'y') {
      if (n > 0) decideApproval(*this, choices.front());
    } else if (c == 'a') {
      auto it = std::find_if(choices.begin(), choices.end(), [](const approvalChoice& ch) {
        // The saved choice sets allowForSession too, so it is excluded explicitly; a must not
        // write to the configuration.
        return ch.allowForSession && !ch.persistToConfig;
      });
      if (it != choices.end()) decideApproval(*this, *it);
    } else if (c == 'p') {
      auto it = std::find_if(choices.begin(), choices.end(),
                             [](const approvalChoice& ch) { return ch.persistToConfig; });
      // Without a saved choice, as for protected tools, the key is ignored and the prompt stays
      // open.
      if (it != choices.end()) decideApproval(*this, *it);
    } else if (c == 'n') {
      decideApproval(*this, approvalChoice{});
    }
  }
  return finalize({});
}

void chatTUI::FrameWritten(std::chrono::steady_clock::time_point at) {
  // The first frame written while a request is pending sets the time, and later frames leave it
  // alone. Moving it forward would reject keys typed while the banner was already visible.
  if (pendingApproval && !approvalShownAt) approvalShownAt = at;
}

// ---- Banner ------------------------------------------------------------------------------------

std::string approvalToolLabel(std::string_view tool) {
  const auto texts = i18n::Current();
  if (tool == "bash") return std::string(texts->ApprovalToolLabelBash);
  if (tool == "edit_file") return std::string(texts->ApprovalToolLabelEditFile);
  if (tool == "write_file") return std::string(texts->ApprovalToolLabelWriteFile);
  if (tool == "multi_edit") return std::string(texts->ApprovalToolLabelMultiEdit);
  if (tool == "move_file") return std::string(texts->ApprovalToolLabelMoveFile);
  if (tool == "web_fetch") return std::string(texts->ApprovalToolLabelWebFetch);
  if (tool == "run_skill") return std::string(texts->ApprovalToolLabelRunSkill);
  if (tool == "remember") return std::string(texts->ApprovalToolLabelRemember);
  if (tool == "forget") return std::string(texts->ApprovalToolLabelForget);
  // A tool without a catalogue label is shown under its raw name.
  return std::string(tool);
}

std::pair<std::string, std::string> approvalToolDetails(std::string_view tool) {
  const auto texts = i18n::Current();
  const std::string builtIn =
      control::fillCatalogueText(texts->ToolApprovalSourceFmt, {texts->ToolApprovalBuiltIn});
  if (tool == "plan_mode_read_only_command") {
    return {std::string(texts->ApprovalToolLabelPlanModeReadOnly), builtIn};
  }
  if (tool == "sandbox_escape")
    return {std::string(texts->ApprovalToolLabelSandboxEscape), builtIn};
  if (tool == "config_write") return {std::string(texts->ApprovalToolLabelConfigWrite), builtIn};
  // Names that do not split into a server and a tool, such as "mcp____x", fall through and are
  // presented as built-in.
  if (std::optional<tool::MCPName> mcp = tool::SplitMCPName(tool)) {
    std::string details;
    // The comparison ignores case, but the label returned below keeps the spelling of the request.
    if (base::ToLowerASCII(mcp->Tool) == "understand_image") {
      details = std::string(texts->ToolApprovalImageUse) + "\n";
    }
    details += control::fillCatalogueText(texts->ToolApprovalSourceFmt, {mcp->Server});
    return {mcp->Tool, details};
  }
  return {approvalToolLabel(tool), builtIn};
}

std::string compactApprovalPlan(std::string_view plan) {
  std::string text;
  // Trimming first keeps outer line feeds from becoming separators. "  a\n b\t\tc \n\n" turns into
  // "a ·  b\t\tc" here, and the loop below reduces it to "a · b c".
  for (char c : base::TrimSpace(plan)) {
    if (c == '\n') {
      text += " · ";
    } else {
      text += c;
    }
  }
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) i++;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::string truncateSubject(std::string_view text, int width) {
  // 28 columns are set aside for the words around the text, with a floor of 16. At width 80 that
  // leaves 52, so 60 letters become 51 and an ellipsis; at width 10 the floor applies.
  return tui::Truncate(text, std::max(width - 28, 16), "…");
}

std::string chatTUI::renderApprovalBanner() const {
  if (!pendingApproval) return "";
  const event::Approval& a = *pendingApproval;
  const auto texts = i18n::Current();
  const int w = std::max(width, 10);

  std::string header;
  std::vector<std::string> extra;
  if (a.Tool == "exit_plan_mode") {
    header = texts->PlanApprovalPrompt;
  } else if (isRecoveryPlanChangeApproval(a)) {
    header = texts->RecoveryPlanDecisionPrompt;
    // The plan is compacted to one line before it is sanitized and cut. A blank plan adds no line
    // at all, so no empty "previous" or "proposed" heading appears.
    auto planLine = [&](std::string_view format, std::string_view plan) {
      std::string text = sanitizeOutsideText(compactApprovalPlan(plan));
      if (!text.empty()) {
        extra.push_back(control::fillCatalogueText(format, {truncateSubject(text, w)}));
      }
    };
    planLine(texts->RecoveryPlanBeforeFmt, a.Recovery->PlanBefore);
    planLine(texts->RecoveryPlanAfterFmt, a.Recovery->PlanAfter);
  } else {
    auto [label, details] = approvalToolDetails(a.Tool);
    std::string subject;
    if (std::string_view s = base::TrimSpace(a.Subject); !s.empty()) {
      // The leading space belongs to the subject, so a request without one leaves no gap before
      // the full stop.
      subject = " " + truncateSubject(sanitizeOutsideLine(s), w);
    }
    header = base::Trimmed(control::fillCatalogueText(
        texts->ToolApprovalPromptFmt,
        {sanitizeOutsideLine(label), subject, sanitizeOutsideText(details), ""}));
  }
  if (std::string_view reason = base::TrimSpace(a.Reason); !reason.empty()) {
    // The reason joins the last line of the header, which for a tool is the source line. The plan
    // lines are added after it, so for a plan change it stays beside the question.
    header += " · " + truncateSubject(sanitizeOutsideLine(reason), w);
  }
  for (const std::string& line : extra) header += "\n" + line;

  std::vector<std::string> lines{"⏸ " + header};
  const std::vector<approvalChoice> choices = approvalChoices(a);
  for (size_t i = 0; i < choices.size(); i++) {
    // The number shown is the digit that handleApprovalKey accepts. A selection of -1 matches no
    // row, so nothing is highlighted.
    lines.push_back(rowLine(static_cast<int>(i) == approvalSelection, static_cast<int>(i) + 1, "",
                            choices[i].label, false));
  }
  lines.push_back(dim(kApprovalKeyHint));

  // A copy of the shared style: the width is set for this banner alone.
  tui::Style box = styles().overlayPanel;
  box.width = w;
  return box.Render(fmt::format("{}", fmt::join(lines, "\n")));
}

// ---- Todo panel --------------------------------------------------------------------------------

base::Result<std::vector<todoPanelTodo>> parseTodoPanelTodos(std::string_view json) {
  base::Result<base::Json> doc = base::ParseJson(json);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(base::NewError("todo panel: the plan is not an object"));
  auto list = doc->find("todos");
  if (list == doc->end() || !list->is_array()) {
    return base::Fail(base::NewError("todo panel: \"todos\" is not a list"));
  }
  std::vector<todoPanelTodo> todos;
  for (const base::Json& item : *list) {
    if (!item.is_object()) return base::Fail(base::NewError("todo panel: a todo is not an object"));
    todoPanelTodo t;
    // A null member counts as absent.
    auto text = [&](const char* key, std::string& out) -> bool {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!text("content", t.Content) || !text("status", t.Status) ||
        !text("activeForm", t.ActiveForm)) {
      return base::Fail(base::NewError("todo panel: a todo field is not a string"));
    }
    if (auto it = item.find("level"); it != item.end() && !it->is_null()) {
      if (!it->is_number()) return base::Fail(base::NewError("todo panel: level is not a number"));
      // Clamped while still a double, because converting a value outside the range of int is
      // undefined behaviour; 1e300 becomes 1000.
      t.Level = static_cast<int>(std::clamp(it->get<double>(), -1000.0, 1000.0));
    }
    todos.push_back(std::move(t));
  }
  return todos;
}

std::pair<int, int> todoPanelWindow(const std::vector<todoPanelTodo>& todos) {
  constexpr int kRows = 8;
  const int total = static_cast<int>(todos.size());
  if (total <= kRows) return {0, total};
  auto active = std::find_if(todos.begin(), todos.end(),
                             [](const todoPanelTodo& t) { return t.Status == "in_progress"; });
  if (active == todos.end()) return {0, kRows};
  const int i = static_cast<int>(active - todos.begin());
  const int start = std::min(std::max(i - 4, 0), total - kRows);
  return {start, start + kRows};
}

std::string chatTUI::renderTodoPanel() const {
  if (todoArgs.empty()) return "";
  if (!todoParsed || todoParsedFrom != todoArgs) {
    base::Result<std::vector<todoPanelTodo>> parsed = parseTodoPanelTodos(todoArgs);
    // A failed parse is stored as an empty list: the panel disappears and the same bad text is not
    // parsed again.
    todoParsed = std::make_shared<const std::vector<todoPanelTodo>>(
        parsed ? std::move(*parsed) : std::vector<todoPanelTodo>{});
    todoParsedFrom = todoArgs;
  }
  if (todoParsed->empty()) return "";
  const std::vector<todoPanelTodo>& todos = *todoParsed;
  const int total = static_cast<int>(todos.size());
  const int done = static_cast<int>(std::count_if(
      todos.begin(), todos.end(), [](const todoPanelTodo& t) { return t.Status == "completed"; }));
  if (done == total) return "";

  std::vector<std::string> lines{accent("To-dos") + " " + dim(fmt::format("{}/{}", done, total))};
  auto [start, end] = todoPanelWindow(todos);
  if (start > 0) lines.push_back(dim(fmt::format("  +{} above", start)));
  for (int i = start; i < end; i++) {
    const todoPanelTodo& t = todos[i];
    // Indentation has two steps, so levels 1 and 5 look alike.
    std::string line = t.Level <= 0 ? "  " : "      ";
    const std::string content = sanitizeOutsideLine(t.Content);
    if (t.Status == "completed") {
      line += colorText(palette().success, "✔") + " " + dim(content);
    } else if (t.Status == "in_progress") {
      const std::string shown = t.ActiveForm.empty() ? content : sanitizeOutsideLine(t.ActiveForm);
      line += colorText(palette().warn, "▶ " + shown);
    } else {
      // Any other status lands here, so an unknown one such as "blocked" is drawn as still open.
      line += dim("○ " + content);
    }
    lines.push_back(std::move(line));
  }
  if (end < total) lines.push_back(dim(fmt::format("  +{} more", total - end)));

  tui::Style panel = styles().todoPanel;
  panel.width = std::max(width, 10);
  return panel.Render(fmt::format("{}", fmt::join(lines, "\n")));
}

}  // namespace kestovan::cli
