// Reading a planner's plan: the no-change and approval markers, approval phrases and their
// negation window, ask blocks, decisions found by phrasing, and the candidate options.
#include "agent/planclass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace kestovan::agent {
namespace {

using event::AskOption;
using event::AskQuestion;

// The pair plannerDecisionOptions returns when it finds fewer than two candidates. The tests
// compare whole options with it, so both texts of an option must match it exactly.
const std::vector<AskOption> kDefaultOptions = {
    {"Type my answer", "Use the custom answer row to provide the missing choice or information."},
    {"Pause", "Do not execute yet; I will reply in chat."},
};

// Repeats a whole character when unit is one, so n counts characters, not bytes: 72 times "选" is
// 216 bytes. The length tests need this to show that the limits count characters.
std::string planclsTestRepeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Takes the labels by value so that the strings can be moved out. The second text stays empty, as
// it does for options read from a plan; the two default options are the ones that fill it.
std::vector<AskOption> planclsTestLabels(std::vector<std::string> labels) {
  std::vector<AskOption> out;
  for (auto& l : labels) out.push_back({std::move(l), ""});
  return out;
}

TEST(PlanClassTest, LastNonEmptyLineAndNoOpPlan) {
  // Read from the bottom: two empty pieces, then U+3000, which is white space to the Unicode trim,
  // then "  b \r", whose blanks and "\r" are trimmed away.
  EXPECT_EQ(lastNonEmptyLine("a\n  b \r\n\u3000\n\n"), "b");
  EXPECT_EQ(lastNonEmptyLine("\n \r\n"), "");
  EXPECT_EQ(lastNonEmptyLine(""), "");
  // "\r" alone is no line break: the text is one line.
  EXPECT_EQ(lastNonEmptyLine("a\rb"), "a\rb");

  struct Case {
    std::string_view plan;
    bool noop;
  };
  // The marker has to be the whole of the last non-empty line after trimming and lower-casing, so
  // words behind it or another line below it make the plan a normal one.
  const Case cases[] = {
      {"Nothing to change.\n  [NO_CHANGES] \r\n\n", true},
      {"[no_changes]", true},
      {"Nothing to change.\n[no_changes] because the tests pass", false},
      {"[no_changes]\nDone.", false},
      {"It says [no_changes] in the middle.", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNoOpPlan(c.plan), c.noop) << c.plan;
}

TEST(PlanClassTest, NegationWindowCountsBytes) {
  struct Case {
    std::string before;
    bool negated;
  };
  // The window is 30 bytes. "no need" has 7, so 23 blanks fill it exactly, and a 24th pushes out
  // the "n", leaving "o need", which matches no negation.
  const Case cases[] = {
      {"there is no need to ", true},
      {"we can go on without ", true},
      {"this does NOT REQUIRE that we ", false},  // the caller lower-cases; this text is not
      {"", false},
      {"please ", false},
      // "不用" is 6 bytes: with 24 more bytes the window holds all of it ...
      {"不用" + std::string(24, 'x'), true},
      // ... with 25 it begins inside "不" and the cut character matches nothing (though the
      // text is only 27 characters long).
      {"不用" + std::string(25, 'x'), false},
      {"no need" + std::string(23, ' '), true},
      {"no need" + std::string(24, ' '), false},
  };
  for (const Case& c : cases) EXPECT_EQ(approvalMentionNegated(c.before), c.negated) << c.before;
}

TEST(PlanClassTest, ApprovalRequests) {
  struct Case {
    std::string plan;
    bool approval;
  };
  // The marker line counts just as the last non-empty line; in the third plan the phrase "approve
  // the plan" gives the result instead. Lines are searched one by one, so the "No need" of one
  // line does not negate a phrase on the next. "无需等待用户批准" contains two markers, "等待用户批准" and
  // "待用户批准", and both have "无需" inside their window.
  const Case cases[] = {
      {"1. Edit main.go\n2. Run the tests\n\n   [PLANNER_REQUIRES_APPROVAL]  \r\n\n", true},
      {"1. Edit main.go\n[planner_requires_approval]\nThen I run the tests.", false},
      {"[planner_requires_approval]\nThen I run the tests; approve the plan first.", true},
      {"Please APPROVE THE PLAN before I start.", true},
      {"There is no need to approve the plan.", false},
      {"无需等待用户批准，直接执行。", false},
      {"等待用户批准。", true},
      // A negated first mention does not hide a later, un-negated marker on the same line.
      {"No need to approve the plan itself. The migration step is waiting for approval.", true},
      // Only the first occurrence of a marker counts.
      {"No need to approve the plan. Please approve the plan.", false},
      // A negation that ends more than 30 bytes in front of the marker does not count.
      {"No need for a rewrite here, since the tests cover it; approve the plan.", true},
      {"No need to wait.\nApprove the plan.", true},
      {"The user approved the cache layer last week.", true},
      {"1. Edit main.go\n2. Run the tests", false},
      {"  \n\t\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plannerPlanRequestsApproval(c.plan), c.approval) << c.plan;
}

TEST(PlanClassTest, AskBlocks) {
  // Lengths around the two limits: 80 is over the 72 characters of a label, 72 just fits and must
  // stay without "...", and 300 is over the 280 characters of a prompt.
  const std::string long_option = planclsTestRepeat("选", 80);
  const std::string exact_option = planclsTestRepeat("选", 72);
  const std::string long_question = planclsTestRepeat("问", 300);
  struct Case {
    std::string name;
    std::string plan;
    std::string prompt;
    std::vector<AskOption> options;
  };
  // Keys are compared after trimming and lower-casing, and a later question line replaces an
  // earlier one. With fewer than two options in the block, its own are dropped and the whole plan
  // is searched: "丙" gives way to "甲" and "乙". The line "option: yes" is no candidate there,
  // because that search wants a blank after "option", so the defaults appear.
  const Case cases[] = {
      {"question and two options",
       "Plan.\n<planner-ask>\nquestion: Which database?\noption: Postgres\n  option :  SQLite  "
       "\n</planner-ask>\n",
       "Which database?", planclsTestLabels({"Postgres", "SQLite"})},
      {"tags in mixed case, Chinese keys and colons",
       "<Planner-ASK>\n问题：用哪个缓存？\n选项：Redis\n选项: 内存\nQUESTION: 最后一个问题？\n"
       "</PLANNER-ask>",
       "最后一个问题？", planclsTestLabels({"Redis", "内存"})},
      {"one option: the options come from the whole plan",
       "<planner-ask>\nquestion: Go on?\noption: yes\n</planner-ask>", "Go on?", kDefaultOptions},
      {"one option in the block, candidates in the plan",
       "方案一：甲\n方案二：乙\n<planner-ask>\nquestion: 选哪个？\noption: 丙\n</planner-ask>",
       "选哪个？", planclsTestLabels({"甲", "乙"})},
      {"no question line", "<planner-ask>\noption: a\noption: b\n</planner-ask>",
       std::string(kPlannerDefaultDecisionPrompt), planclsTestLabels({"a", "b"})},
      {"empty block", "<planner-ask></planner-ask>", std::string(kPlannerDefaultDecisionPrompt),
       kDefaultOptions},
      {"five options keep four, numbered keys and empty values ignored",
       "<planner-ask>\nquestion: q\noption 1: numbered\noption:\noption: a\noption: b\n"
       "note: ignored\nno colon here\noption: c\noption: d\noption: e\n</planner-ask>",
       "q", planclsTestLabels({"a", "b", "c", "d"})},
      {"cuts in characters",
       "<planner-ask>\nquestion: " + long_question + "\noption: " + long_option +
           "\noption: " + exact_option + "\n</planner-ask>",
       planclsTestRepeat("问", 280) + "...",
       planclsTestLabels({planclsTestRepeat("选", 72) + "...", exact_option})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AskQuestion> q = parsePlannerAskBlock(c.plan);
    // Stops the test here when there is no question, since the lines below dereference q.
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->ID, "planner_user_decision");
    EXPECT_EQ(q->Header, "Planner");
    EXPECT_FALSE(q->Multi);
    EXPECT_EQ(q->Prompt, c.prompt);
    EXPECT_EQ(q->Options, c.options);
    // The decision of a plan that does not ask for approval is its block's question.
    EXPECT_EQ(plannerPlanRequestsUserDecision(c.plan), q);
  }

  // No tags, no closing tag, and a closing tag in front of the opening one. In the last plan the
  // closing tag is at 0 and the body would start at 28, so there is no body to read.
  for (std::string_view plan : {
           "no block at all",
           "<planner-ask>\nquestion: q\noption: a\noption: b\n",
           "</planner-ask>\n<planner-ask>\nquestion: q\noption: a\noption: b\n",
       }) {
    EXPECT_FALSE(parsePlannerAskBlock(plan).has_value()) << plan;
  }
}

TEST(PlanClassTest, UserDecisions) {
  struct Case {
    std::string name;
    std::string plan;
    std::optional<std::string> prompt;  // nullopt: no decision
    std::vector<AskOption> options;
  };
  // Approval is checked first, then the block, then the phrases. A question mark alone asks for no
  // decision: "Which is fine?" holds no decision marker. In the plan with "A. Read the config
  // first" that line is dropped as a step, which leaves one candidate and therefore the defaults.
  // Matching uses a lower-cased copy, so the prompt keeps the capitals of the plan.
  const Case cases[] = {
      {"approval wins over an ask block",
       "<planner-ask>\nquestion: q\noption: a\noption: b\n</planner-ask>\n"
       "[planner_requires_approval]",
       std::nullopt,
       {}},
      {"reversed tags: the plan is read for phrases",
       "</planner-ask>\n<planner-ask>\nWhich option do you prefer?\nOption 1 — Keep the cache\n"
       "Option 2: Drop the cache\n",
       "Which option do you prefer?", planclsTestLabels({"Keep the cache", "Drop the cache"})},
      {"Chinese numerals and full-width colons",
       "分析完成。\n请选择一个方案：\n方案一：使用 Redis\n方案二：使用内存缓存\n",
       "请选择一个方案：", planclsTestLabels({"使用 Redis", "使用内存缓存"})},
      {"the lowest asking line is the prompt, trimmed of list marks",
       "Is this right?\n- **Which approach should we take?**\nA. Read the config first\n"
       "B. Rewrite the loader\n",
       "Which approach should we take?", kDefaultOptions},
      {"a marker without an asking line gets the default prompt",
       "The user should choose the storage.\nOption A: files\nOption B: sqlite",
       std::string(kPlannerDefaultDecisionPrompt), planclsTestLabels({"files", "sqlite"})},
      {"markers are matched in lower case", "PLEASE CONFIRM the target branch.",
       "PLEASE CONFIRM the target branch.", kDefaultOptions},
      {"no marker", "1. Edit main.go\n2. Which is fine?", std::nullopt, {}},
      {"empty plan", " \n\t", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AskQuestion> q = plannerPlanRequestsUserDecision(c.plan);
    ASSERT_EQ(q.has_value(), c.prompt.has_value());
    // Both sides are empty here, so there is no question to compare, and c.prompt must not be
    // dereferenced below.
    if (!q) continue;
    EXPECT_EQ(q->ID, "planner_user_decision");
    EXPECT_EQ(q->Header, "Planner");
    EXPECT_FALSE(q->Multi);
    EXPECT_EQ(q->Prompt, *c.prompt);
    EXPECT_EQ(q->Options, c.options);
  }

  // The line has 301 characters and asks because of its final "？". That is tested before the cut,
  // so it is still chosen although the "？" is gone from the result. The line below it does not
  // ask, and the "请选择" above is not reached.
  const std::string long_prompt = planclsTestRepeat("问", 300) + "？";
  EXPECT_EQ(plannerQuestionPrompt("请选择\n" + long_prompt + "\n方案一：甲"),
            planclsTestRepeat("问", 280) + "...");
  EXPECT_EQ(plannerQuestionPrompt("nothing asks here"), kPlannerDefaultDecisionPrompt);
}

TEST(PlanClassTest, CandidateOptions) {
  struct Case {
    std::string name;
    std::string plan;
    std::vector<std::string> candidates;
  };
  // In "方案选项十四）: 丁" both prefixes go, then the numerals and punctuation. Reading stops at four
  // candidates, so "方案五" is not looked at. A letter line needs a single letter from A to D and a
  // second field, which rules out "E. no", "A" and "AB. no". "Option 4 - - text -" is split at its
  // first separator, and the dashes left at both ends are trimmed off.
  const Case cases[] = {
      {"方案 and 选项 prefixes, at most four",
       "方案一：甲\n  方案二、乙\n选项3) 丙\n方案选项十四）: 丁\n方案五：戊",
       {"甲", "乙", "丙", "丁"}},
      {"a prefix with nothing after it", "方案一：\n方案二：乙", {"乙"}},
      {"lettered lines; plan steps are skipped",
       "A. Read the file\nB) Use a cache\nc: Skip it\nD、 Drop it\nE. no\nA\nAB. no",
       {"Use a cache", "Skip it", "Drop it"}},
      {"option and approach lines",
       "Option 1 — Keep the cache\nAPPROACH b: Rewrite\noption: nothing\nOPTION 2 -\n"
       "Option 3 without separator\nOption 4 - - text -",
       {"Keep the cache", "Rewrite", "text"}},
      {"Chinese plan steps are skipped",
       "方案一：运行测试\n方案二：修改配置\n方案三：保持不变",
       {"保持不变"}},
      {"nothing", "1. Edit main.go\n2. Run the tests\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractPlannerDecisionOptions(c.plan), c.candidates);
  }

  // Two or more candidates become options, cut in characters; fewer give the defaults.
  EXPECT_EQ(plannerDecisionOptions("A. " + planclsTestRepeat("é", 73) + "\nB. b"),
            planclsTestLabels({planclsTestRepeat("é", 72) + "...", "b"}));
  // "Read the file" is skipped as a step, so a single candidate is left, one short of a choice.
  EXPECT_EQ(plannerDecisionOptions("A. Read the file\nB. Rewrite the loader"), kDefaultOptions);
  EXPECT_EQ(plannerDecisionOptions(""), kDefaultOptions);
}

TEST(PlanClassTest, PlanSteps) {
  struct Case {
    std::string_view text;
    bool step;
  };
  // The English beginnings end in a blank, so "reading" does not match "read ", nor does a bare
  // "Run". The Chinese ones have no blank, so "运行" matches by itself.
  const Case cases[] = {
      {"  READ the file", true},   {"Run the tests", true}, {"修改配置", true},     {"运行", true},
      {"reading the file", false}, {"Run", false},          {"Use a cache", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikePlanStep(c.text), c.step) << c.text;
}

}  // namespace
}  // namespace kestovan::agent
