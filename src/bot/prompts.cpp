/*
 * Turns approvals and question sets into what a chat user sees: text, rows of inline buttons, or
 * an interactive card. The text, keyboard and card of one recovery decision each classify the
 * approval anew, and they must reach the same case, because the digits named in the text stand for
 * the buttons in their order. A button carries a command line made of a prefix and an ID; card
 * buttons wrap that line in a JSON value together with the chat type and user. Nothing is kept
 * between calls.
 */
#include "bot/prompts.h"

#include <fmt/format.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {
namespace {

// Counted in characters, not bytes: 800 Chinese characters take 2400 bytes in UTF-8 and still fit.
constexpr size_t kPromptPlanClipRunes = 800;

// Joins without a separator, so the prefix must bring its own trailing space: "/approve " and "a7"
// give "/approve a7".
std::string promptCommand(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  out += id;
  return out;
}

base::Json promptCardButton(std::string_view label, std::string_view type, std::string_view cmd,
                            std::string_view chat_type, std::string_view user_id) {
  base::Json text = base::Json::object();
  text["tag"] = "plain_text";
  text["content"] = std::string(label);
  base::Json b = base::Json::object();
  b["tag"] = "button";
  b["text"] = std::move(text);
  b["type"] = std::string(type);
  b["value"] = cardActionValue(cmd, chat_type, user_id);
  return b;
}

// The markdown element comes first and the buttons second; the tests read them by that position.
InteractiveCard promptCard(std::string header, std::string markdown, base::Json buttons) {
  InteractiveCard c;
  c.Header = std::move(header);
  InteractiveCardElement text;
  text.Tag = "markdown";
  text.Content = std::move(markdown);
  c.Elements.push_back(std::move(text));
  // An empty button list adds no action element, so a question without options gives a card of one
  // element.
  if (!buttons.empty()) {
    InteractiveCardElement action;
    action.Tag = "action";
    action.Extra = base::Json::object();
    action.Extra["actions"] = std::move(buttons);
    c.Elements.push_back(std::move(action));
  }
  return c;
}

// The braces fill the struct by position, so this order has to follow its fields: ID, label,
// style, callback.
InlineKeyboardButton promptKey(std::string id, std::string label, int style, std::string callback) {
  return InlineKeyboardButton{std::move(id), std::move(label), style, std::move(callback)};
}

}  // namespace

bool promptOffersTaskGrant(const event::Approval& a) {
  // The pointer is tested first because an approval can be a recovery by its Kind alone and carry
  // no record.
  return a.Recovery != nullptr && a.Recovery->CanGrantTask && !isRecoveryPlanChange(a);
}

std::string answerCommand(std::string_view ask_id, int option) {
  return fmt::format("/answer {} {}", ask_id, option);
}

bool isRecoveryApproval(const event::Approval& a) {
  return botLowerWord(a.Kind) == "recovery" ||
         a.Recovery != nullptr;
}

bool isRecoveryPlanChange(const event::Approval& a) {
  // Passing the first test does not prove there is a record: Kind "recovery" with a null Recovery
  // ends here as no plan change.
  if (!isRecoveryApproval(a) || a.Recovery == nullptr) return false;
  const std::string kind = botLowerWord(a.Recovery->ChangeKind);
  // Whole words are compared, so " SCOPE\n" matches after trimming and lowering while "scopes"
  // does not.
  return kind == "scope" || kind == "strategy";
}

std::string renderApprovalText(const event::Approval& a) {
  // Recovery approvals are handed on, so a caller can use this function for both kinds.
  if (isRecoveryApproval(a)) return renderRecoveryText(a);
  return fmt::format(
      "⚠️ 需要批准操作:\n工具: {}\n操作: {}\n\nID: `{}`\n回复 1 批准，回复 2 "
      "拒绝；也可用 "
      "/approve {} 或 /deny {}。",
      a.Tool, a.Subject, a.ID, a.ID, a.ID);
}

std::string renderRecoveryText(const event::Approval& a) {
  const bool plan_change = isRecoveryPlanChange(a);
  std::string out =
      plan_change ? "⚠️ 执行计划需要你的决定\n" : "⚠️ 执行前确认\n";
  if (const auto& r = a.Recovery) {
    // One plan that is not blank is enough to show plans. With both blank, even a plan change
    // falls through to the line naming the next action.
    if (plan_change && (!botBlank(r->PlanBefore) || !botBlank(r->PlanAfter))) {
      const std::string before = clipBotPlan(r->PlanBefore);
      const std::string after = clipBotPlan(r->PlanAfter);
      // Each side is tested after clipping, so a plan with no earlier version shows only the new
      // one.
      if (!before.empty()) out += fmt::format("原计划:\n{}\n", before);
      if (!after.empty()) out += fmt::format("新计划:\n{}\n", after);
    } else if (std::string next = firstNonEmptyBot({r->NextAction, a.Subject, a.Tool});
               !next.empty()) {
      // The record's own action wins over the approval's subject, and that over the tool name.
      // With all three blank the line is left out.
      out += fmt::format("即将执行: {}\n", next);
    }
    if (std::string why = firstNonEmptyBot({r->ChangeRationale, r->ReviewRationale, a.Reason});
        !why.empty()) {
      out += fmt::format("原因: {}\n", why);
    }
  } else {
    // Without a record this line is written even when subject and tool are both blank, leaving
    // nothing after the colon.
    out += fmt::format("即将执行: {}\n", firstNonEmptyBot({a.Subject, a.Tool}));
  }
  // These three cases must stay in step with recoveryKeyboard and recoveryCard. The plan change is
  // tested first, so a "strategy" record that also has CanGrantTask set offers two choices, and
  // reply 2 means revise, not grant.
  if (plan_change) {
    out += fmt::format(
        "\nID: `{}`\n回复 1 采用新计划并继续，2 不采用并让 Auto "
        "调整。需要给出具体意见时，可使用 `/recovery-revise {} <调整意见>`。",
        a.ID, a.ID);
  } else if (a.Recovery != nullptr && a.Recovery->CanGrantTask) {
    if (!botBlank(a.Recovery->TaskGrantScope)) {
      out += fmt::format("授权范围: {}\n", botTrimmed(a.Recovery->TaskGrantScope));
    }
    out += fmt::format(
        "\nID: `{}`\n回复 1 继续一次，2 在本任务内允许同类操作，3 "
        "换个办法。范围扩大或风险升级仍会再次确认。",
        a.ID);
  } else {
    out += fmt::format("\nID: `{}`\n回复 1 继续，2 换个办法。", a.ID);
  }
  return out;
}

InlineKeyboard approvalKeyboard(const event::Approval& a) {
  InlineKeyboard k;
  // The outer braces build the row and the inner ones its button list, which puts both buttons
  // side by side.
  k.Rows.push_back({{promptKey("allow_once", "允许一次", 1, promptCommand(kApproveCommand, a.ID)),
                     promptKey("deny", "拒绝", 2, promptCommand(kDenyCommand, a.ID))}});
  return k;
}

InlineKeyboard recoveryKeyboard(const event::Approval& a) {
  const std::string cont = promptCommand(kRecoveryContinueCommand, a.ID);
  const std::string revise = promptCommand(kRecoveryReviseCommand, a.ID);
  InlineKeyboard k;
  if (isRecoveryPlanChange(a)) {
    k.Rows.push_back({{promptKey("recovery_continue", "1 采用并继续", 0, cont),
                       promptKey("recovery_revise", "2 不采用并调整", 0, revise)}});
  } else if (promptOffersTaskGrant(a)) {
    // The grant takes number 2 and moves revising to 3, as in the text; the third button gets a
    // row of its own.
    k.Rows.push_back({{promptKey("recovery_continue", "1 继续一次", 1, cont),
                       promptKey("recovery_continue_task", "2 本任务允许同类", 0,
                                 promptCommand(kRecoveryContinueTaskCommand, a.ID))}});
    k.Rows.push_back({{promptKey("recovery_revise", "3 换个办法", 0, revise)}});
  } else {
    k.Rows.push_back({{promptKey("recovery_continue", "1 继续一次", 1, cont),
                       promptKey("recovery_revise", "2 换个办法", 0, revise)}});
  }
  return k;
}

InteractiveCard approvalCard(std::string_view chat_type, std::string_view user_id,
                             const event::Approval& a) {
  base::Json buttons = base::Json::array();
  buttons.push_back(promptCardButton("允许一次", "primary", promptCommand(kApproveCommand, a.ID),
                                     chat_type, user_id));
  buttons.push_back(
      promptCardButton("拒绝", "danger", promptCommand(kDenyCommand, a.ID), chat_type, user_id));
  return promptCard(
      "需要批准操作",
      fmt::format("**工具**: {}\n\n**操作**: {}\n\nID: `{}`", a.Tool, a.Subject, a.ID),
      std::move(buttons));
}

// Card labels carry no digits, so only the button order ties them to the numbers in the text,
// which is also the card's body.
InteractiveCard recoveryCard(std::string_view chat_type, std::string_view user_id,
                             const event::Approval& a) {
  const std::string cont = promptCommand(kRecoveryContinueCommand, a.ID);
  const std::string revise = promptCommand(kRecoveryReviseCommand, a.ID);
  base::Json buttons = base::Json::array();
  if (isRecoveryPlanChange(a)) {
    buttons.push_back(promptCardButton("采用并继续", "default", cont, chat_type, user_id));
    buttons.push_back(promptCardButton("不采用并调整", "default", revise, chat_type, user_id));
    return promptCard("执行计划需要你的决定", renderRecoveryText(a), std::move(buttons));
  }
  buttons.push_back(promptCardButton("继续一次", "primary", cont, chat_type, user_id));
  // The grant is inserted between the two fixed buttons, giving continue, grant, revise; without
  // it revising is second.
  if (promptOffersTaskGrant(a)) {
    buttons.push_back(promptCardButton("本任务允许同类", "default",
                                       promptCommand(kRecoveryContinueTaskCommand, a.ID), chat_type,
                                       user_id));
  }
  buttons.push_back(promptCardButton("换个办法", "default", revise, chat_type, user_id));
  return promptCard("执行前确认", renderRecoveryText(a), std::move(buttons));
}

std::string renderAskText(std::string_view ask_id,
                          const std::vector<event::AskQuestion>& questions) {
  std::string out = "❓ 请回答以下问题:\n";
  for (size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    out += fmt::format("\n**{}. {}**\n", i + 1, q.Prompt);
    for (size_t j = 0; j < q.Options.size(); ++j) {
      const auto& o = q.Options[j];
      // The label is printed as stored, without the trimming that askCard applies to its buttons.
      out += fmt::format("  {}. {}", j + 1, o.Label);
      if (!o.Description.empty()) out += fmt::format(" — {}", o.Description);
      out += '\n';
    }
    if (q.Multi) out += "  (可多选)\n";
  }
  out += fmt::format("\nID: `{}`", ask_id);
  // A bare option number is only offered when it can mean one thing: a single question that has
  // options. Two questions, or one open question, get the full /answer syntax instead.
  if (questions.size() == 1 && !questions[0].Options.empty()) {
    out += fmt::format("\n直接回复选项编号即可回答；也可用 /answer {} <选项编号或文本>。", ask_id);
  } else {
    out += fmt::format("\n用 /answer {} <选项编号或文本> 回答；多题可用 q1=1;q2=2。", ask_id);
  }
  return out;
}

InteractiveCard askCard(std::string_view ask_id, const std::vector<event::AskQuestion>& questions,
                        std::string_view text, std::string_view chat_type,
                        std::string_view user_id) {
  base::Json buttons = base::Json::array();
  // With several questions a button could not tell which one it answers, since its command holds
  // just the ask ID and an option number.
  if (questions.size() == 1) {
    const auto& options = questions[0].Options;
    for (size_t j = 0; j < options.size(); ++j) {
      // Numbers start at 1 like the list in renderAskText. The command sends the number and not
      // the label, so the second option stays "/answer q9 2" even when its label is blank.
      const int n = static_cast<int>(j) + 1;
      std::string label = botTrimmed(options[j].Label);
      if (label.empty()) label = fmt::format("选项 {}", n);
      buttons.push_back(
          promptCardButton(label, "primary", answerCommand(ask_id, n), chat_type, user_id));
    }
  }
  return promptCard("需要回答问题", std::string(text), std::move(buttons));
}

base::Json cardActionValue(std::string_view command_line, std::string_view chat_type,
                           std::string_view user_id) {
  base::Json v = base::Json::object();
  v["command"] = std::string(command_line);
  v["chat_type"] = std::string(chat_type);
  if (std::string user = botTrimmed(user_id); !user.empty()) v["user_id"] = std::move(user);
  return v;
}

std::string clipBotPlan(std::string_view plan) {
  // Trimming comes before counting, so blanks around a plan of exactly 800 characters do not cause
  // clipping.
  std::string_view p = base::TrimUnicodeSpace(plan);
  if (base::RuneCount(p) <= kPromptPlanClipRunes) return std::string(p);
  // The cut can fall just after a space, hence the second trim: 799 letters, a space and "bc" are
  // cut to 800 characters, then to the 799 letters, and the ellipsis follows.
  std::string out(base::TrimUnicodeSpace(base::FirstRunes(p, kPromptPlanClipRunes)));
  out += "…";
  return out;
}

std::string firstNonEmptyBot(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimUnicodeSpace(v);
    // Returns a copy, so the result does not depend on the strings behind the views.
    if (!t.empty()) return std::string(t);
  }
  return {};
}

}  // namespace kestovan::bot
