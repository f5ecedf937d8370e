/*
 * Pins the exact wording, button order and commands of the prompts, mostly by comparing whole
 * strings. Small helpers build a recovery approval and flatten keyboards and cards into lines, so
 * that one comparison covers labels, styles and commands together. Several tests keep a pointer to
 * the recovery record that the approval also holds and change it between checks, so the order of
 * the steps inside such a test matters.
 */
#include "bot/prompts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {
namespace {

// Kind stays empty, so the record alone makes this a recovery approval. Subject equals NextAction,
// which lets a test blank the action and still expect the same line.
event::Approval promptsRecovery(std::string change_kind, bool grant = false) {
  auto r = std::make_shared<event::RecoveryApproval>();
  r->ChangeKind = std::move(change_kind);
  r->NextAction = "rm -rf build";
  r->ReviewRationale = "the build folder is stale";
  r->CanGrantTask = grant;
  event::Approval a;
  a.ID = "r1";
  a.Tool = "bash";
  a.Subject = "rm -rf build";
  a.Recovery = r;
  return a;
}

std::vector<std::string> promptsButtons(const InlineKeyboard& k) {
  std::vector<std::string> out;
  for (size_t i = 0; i < k.Rows.size(); ++i) {
    for (const auto& b : k.Rows[i].Buttons) {
      // The leading number is the row, counted from 1, so a button that moves to another row fails
      // the comparison.
      out.push_back(std::to_string(i + 1) + " " + b.ID + " " + b.Label + " " +
                    std::to_string(b.Style) + " " + b.CallbackID);
    }
  }
  return out;
}

// "label|type|command" of every card button.
std::vector<std::string> promptsCardButtons(const InteractiveCard& c) {
  std::vector<std::string> out;
  // A card without buttons has only its text element; returning early avoids indexing an element
  // that does not exist.
  if (c.Elements.size() < 2) return out;
  for (const auto& b : c.Elements[1].Extra.at("actions")) {
    out.push_back(b.at("text").at("content").get<std::string>() + "|" +
                  b.at("type").get<std::string>() + "|" +
                  b.at("value").at("command").get<std::string>());
  }
  return out;
}

TEST(PromptsTest, PlainApproval) {
  event::Approval a;
  a.ID = "a7";
  a.Tool = "bash";
  a.Subject = "git push";
  // The reason is set but does not appear in the expected text: a plain approval shows only tool,
  // subject and ID.
  a.Reason = "network";
  EXPECT_FALSE(isRecoveryApproval(a));
  EXPECT_EQ(renderApprovalText(a),
            "⚠️ 需要批准操作:\n工具: bash\n操作: git push\n\nID: `a7`\n回复 1 批准，回复 2 "
            "拒绝；"
            "也可用 /approve a7 或 /deny a7。");
  EXPECT_EQ(
      promptsButtons(approvalKeyboard(a)),
      (std::vector<std::string>{"1 allow_once 允许一次 1 /approve a7", "1 deny 拒绝 2 /deny a7"}));

  // The whole card once, as the Feishu/Lark adapter receives it.
  const InteractiveCard c = approvalCard("group", " ou_1 ", a);
  EXPECT_EQ(c.Header, "需要批准操作");
  ASSERT_EQ(c.Elements.size(), 2u);
  EXPECT_EQ(c.Elements[0].Tag, "markdown");
  EXPECT_EQ(c.Elements[0].Content, "**工具**: bash\n\n**操作**: git push\n\nID: `a7`");
  EXPECT_EQ(c.Elements[1].Tag, "action");
  // Compares the serialized form, so the order of the keys is checked as well. The user ID was
  // passed as " ou_1 " and arrives trimmed.
  EXPECT_EQ(
      c.Elements[1].Extra.dump(),
      R"({"actions":[{"tag":"button","text":{"tag":"plain_text","content":"允许一次"},"type":"primary",)"
      R"("value":{"command":"/approve a7","chat_type":"group","user_id":"ou_1"}},)"
      R"({"tag":"button","text":{"tag":"plain_text","content":"拒绝"},"type":"danger",)"
      R"("value":{"command":"/deny a7","chat_type":"group","user_id":"ou_1"}}]})");
}

TEST(PromptsTest, ButtonValueOmitsBlankUser) {
  // A user ID of blanks drops its key, while the empty chat type in the next check keeps its key
  // with an empty value.
  EXPECT_EQ(cardActionValue("/deny x", "dm", " \t").dump(),
            R"({"command":"/deny x","chat_type":"dm"})");
  EXPECT_EQ(cardActionValue("/deny x", "", "u").dump(),
            R"({"command":"/deny x","chat_type":"","user_id":"u"})");
}

TEST(PromptsTest, Classification) {
  struct Case {
    std::string kind;
    bool record;
    std::string change;
    bool recovery, plan_change;
  };
  // The rows vary Kind and the record independently. "scopes" and "plan" show that a near match of
  // the change kind is still a recovery but no plan change.
  const Case cases[] = {
      {"", false, "", false, false},
      {"  ReCoVeRy ", false, "", true, false},
      {"recovery", false, "strategy", true, false},  // a plan change needs the record
      {"", true, "", true, false},
      {"", true, "strategy", true, true},
      {"", true, " SCOPE\n", true, true},
      {"", true, "Strategy", true, true},
      {"", true, "scopes", true, false},
      {"", true, "plan", true, false},
  };
  for (const auto& c : cases) {
    // Without a record the change kind has nowhere to go, so the third row's "strategy" never
    // reaches the approval.
    event::Approval a = c.record ? promptsRecovery(c.change) : event::Approval{};
    a.Kind = c.kind;
    EXPECT_EQ(isRecoveryApproval(a), c.recovery) << c.kind << "/" << c.change;
    EXPECT_EQ(isRecoveryPlanChange(a), c.plan_change) << c.kind << "/" << c.change;
  }
}

TEST(PromptsTest, RecoveryWithoutRecord) {
  event::Approval a;
  a.ID = "r2";
  a.Kind = " Recovery ";
  // Nothing names the action here, yet the line for it is still printed with an empty end, because
  // there is no record.
  EXPECT_EQ(
      renderApprovalText(a),
      "⚠️ 执行前确认\n即将执行: \n\nID: `r2`\n回复 1 继续，2 换个办法。");
  a.Tool = " edit ";
  EXPECT_EQ(renderRecoveryText(a),
            "⚠️ 执行前确认\n即将执行: edit\n\nID: `r2`\n回复 1 继续，2 "
            "换个办法。");
  EXPECT_EQ(promptsButtons(recoveryKeyboard(a)),
            (std::vector<std::string>{"1 recovery_continue 1 继续一次 1 /recovery-continue r2",
                                      "1 recovery_revise 2 换个办法 0 /recovery-revise r2"}));
  const InteractiveCard c = recoveryCard("dm", "", a);
  EXPECT_EQ(c.Header, "执行前确认");
  // The card body is the full chat text, including the reply digits, although the card has
  // buttons.
  EXPECT_EQ(c.Elements[0].Content, renderRecoveryText(a));
  EXPECT_EQ(promptsCardButtons(c),
            (std::vector<std::string>{"继续一次|primary|/recovery-continue r2",
                                      "换个办法|default|/recovery-revise r2"}));
}

TEST(PromptsTest, RecoveryTaskGrant) {
  event::Approval a = promptsRecovery("", true);
  // Copies the record into one the test can edit. After the assignment below, a.Recovery and r
  // point to the same object, so later changes through r show up in a without another assignment.
  auto r = std::make_shared<event::RecoveryApproval>(*a.Recovery);
  r->NextAction = "  ";  // falls back to the subject
  r->TaskGrantScope = " deleting build outputs ";
  a.Recovery = r;
  EXPECT_EQ(
      renderApprovalText(a),
      "⚠️ 执行前确认\n即将执行: rm -rf build\n原因: the build folder is stale\n"
      "授权范围: deleting build outputs\n"
      "\nID: `r1`\n回复 1 继续一次，2 在本任务内允许同类操作，3 换个办法。"
      "范围扩大或风险升级仍会再次确认。");
  // Three choices take two rows: continue and grant in the first, revise alone in the second.
  EXPECT_EQ(promptsButtons(recoveryKeyboard(a)),
            (std::vector<std::string>{
                "1 recovery_continue 1 继续一次 1 /recovery-continue r1",
                "1 recovery_continue_task 2 本任务允许同类 0 /recovery-continue-task r1",
                "2 recovery_revise 3 换个办法 0 /recovery-revise r1"}));
  // The same three commands in the same order as the keyboard, here without digits in the labels.
  EXPECT_EQ(promptsCardButtons(recoveryCard("dm", "u", a)),
            (std::vector<std::string>{"继续一次|primary|/recovery-continue r1",
                                      "本任务允许同类|default|/recovery-continue-task r1",
                                      "换个办法|default|/recovery-revise r1"}));

  // Without a scope the line is left out; without the grant the short closing follows.
  r->TaskGrantScope = "";
  EXPECT_EQ(
      renderRecoveryText(a),
      "⚠️ 执行前确认\n即将执行: rm -rf build\n原因: the build folder is stale\n"
      "\nID: `r1`\n回复 1 继续一次，2 在本任务内允许同类操作，3 换个办法。"
      "范围扩大或风险升级仍会再次确认。");
  // With the grant gone the digits shift: 2 now means another way, not the grant. Blanking the
  // review rationale as well lets the approval's own reason, trimmed, fill the reason line.
  r->CanGrantTask = false;
  r->ReviewRationale = "";
  a.Reason = " policy ";
  EXPECT_EQ(renderRecoveryText(a),
            "⚠️ 执行前确认\n即将执行: rm -rf build\n原因: policy\n"
            "\nID: `r1`\n回复 1 继续，2 换个办法。");
}

TEST(PromptsTest, RecoveryPlanChange) {
  // The plan change wins over the task grant: two choices, "2" revises.
  event::Approval a = promptsRecovery("strategy", true);
  auto r = std::make_shared<event::RecoveryApproval>(*a.Recovery);
  // The helper already set a review rationale; the expected text shows that the change rationale
  // is preferred.
  r->ChangeRationale = "tests keep failing";
  r->PlanBefore = "  patch the parser  ";
  r->PlanAfter = "rewrite the parser";
  a.Recovery = r;
  // Shared by the three checks below, since the closing does not depend on which plans are
  // present.
  const std::string closing =
      "\nID: `r1`\n回复 1 采用新计划并继续，2 不采用并让 Auto 调整。"
      "需要给出具体意见时，可使用 `/recovery-revise r1 <调整意见>`。";
  EXPECT_EQ(renderApprovalText(a),
            "⚠️ 执行计划需要你的决定\n原计划:\npatch the parser\n新计划:\nrewrite the "
            "parser\n"
            "原因: tests keep failing\n" +
                closing);
  // Both buttons have style 0, unlike the ordinary recovery, where continuing has style 1.
  EXPECT_EQ(promptsButtons(recoveryKeyboard(a)),
            (std::vector<std::string>{"1 recovery_continue 1 采用并继续 0 /recovery-continue r1",
                                      "1 recovery_revise 2 不采用并调整 0 /recovery-revise r1"}));
  const InteractiveCard c = recoveryCard("group", "u", a);
  EXPECT_EQ(c.Header, "执行计划需要你的决定");
  EXPECT_EQ(promptsCardButtons(c),
            (std::vector<std::string>{"采用并继续|default|/recovery-continue r1",
                                      "不采用并调整|default|/recovery-revise r1"}));

  r->PlanBefore = "";
  // With no earlier plan its heading disappears too, and the new plan stands alone.
  EXPECT_EQ(renderRecoveryText(a),
            "⚠️ 执行计划需要你的决定\n新计划:\nrewrite the parser\n原因: tests keep "
            "failing\n" +
                closing);
  // Both plans blank: what is about to run instead, the rest unchanged.
  r->PlanAfter = " \n ";
  EXPECT_EQ(renderRecoveryText(a),
            "⚠️ 执行计划需要你的决定\n即将执行: rm -rf build\n原因: tests keep "
            "failing\n" +
                closing);
}

TEST(PromptsTest, ClipPlan) {
  // Each character takes three bytes, so a limit that counted bytes would clip this 2400-byte
  // string.
  std::string s800;
  for (int i = 0; i < 800; ++i) s800 += "计";
  // The blanks around it are not counted: exactly 800 characters come back whole and without an
  // ellipsis.
  EXPECT_EQ(clipBotPlan(" " + s800 + "\n"), s800);
  // One character more is enough: the 801st is dropped and the ellipsis takes its place.
  EXPECT_EQ(clipBotPlan(s800 + "划"), s800 + "…");
  // The kept part is trimmed again before the ellipsis.
  EXPECT_EQ(clipBotPlan(std::string(799, 'a') + " bc"), std::string(799, 'a') + "…");
  EXPECT_EQ(clipBotPlan(" \t "), "");
}

TEST(PromptsTest, Questions) {
  event::AskQuestion q;
  q.Prompt = "Which database?";
  // One ordinary label, one blank and one padded, to show where the text and the card treat labels
  // differently.
  q.Options = {{"Postgres", "the default"}, {"  ", ""}, {" SQLite ", ""}};
  q.Multi = true;
  const std::string one = renderAskText("q9", {q});
  // The text keeps the blank and padded labels as they are, which explains the odd spaces after
  // "2." and around "SQLite".
  EXPECT_EQ(one,
            "❓ 请回答以下问题:\n\n**1. Which database?**\n  1. Postgres — the default\n  2.   \n"
            "  3.  SQLite \n  (可多选)\n\nID: `q9`\n"
            "直接回复选项编号即可回答；也可用 /answer q9 <选项编号或文本>。");
  const InteractiveCard c = askCard("q9", {q}, one, "group", "u");
  EXPECT_EQ(c.Header, "需要回答问题");
  EXPECT_EQ(c.Elements[0].Content, one);
  // The card trims the third label and replaces the blank second one with its number, while the
  // commands still count 1, 2, 3.
  EXPECT_EQ(promptsCardButtons(c), (std::vector<std::string>{"Postgres|primary|/answer q9 1",
                                                             "选项 2|primary|/answer q9 2",
                                                             "SQLite|primary|/answer q9 3"}));

  const std::string several_closing =
      "\nID: `q9`\n用 /answer q9 <选项编号或文本> 回答；多题可用 q1=1;q2=2。";
  // A question without options: even when it stands alone, the closing asks for the /answer
  // command rather than a bare number.
  event::AskQuestion open;
  open.Prompt = "Name?";
  EXPECT_EQ(renderAskText("q9", {open}), "❓ 请回答以下问题:\n\n**1. Name?**\n" + several_closing);
  EXPECT_EQ(renderAskText("q9", {q, open}),
            "❓ 请回答以下问题:\n\n**1. Which database?**\n  1. Postgres — the default\n  2.   \n"
            "  3.  SQLite \n  (可多选)\n\n**2. Name?**\n" +
                several_closing);
  // Without buttons the card is the text alone.
  for (const auto& qs : {std::vector<event::AskQuestion>{open}, std::vector{q, open}}) {
    // Covers both ways to end up without buttons: a single question with no options, and several
    // questions of which one has options.
    const InteractiveCard bare = askCard("q9", qs, "text", "dm", "");
    ASSERT_EQ(bare.Elements.size(), 1u);
    EXPECT_EQ(bare.Elements[0].Tag, "markdown");
  }
}

TEST(PromptsTest, FirstNonEmpty) {
  // U+3000, the ideographic space, counts as blank too. The first value left is "b", so the later
  // "c" is not looked at.
  EXPECT_EQ(firstNonEmptyBot({" ", "\u3000", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmptyBot({"", " "}), "");
}

}  // namespace
}  // namespace kestovan::bot
