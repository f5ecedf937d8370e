/*
 * Pins the exact text a turn sends to the model, and the functions that take such text apart
 * again. The tests first check the hook-context, goal and runtime blocks one by one, then feed
 * finished blocks to ComposeTurnInput to check their order, the blank lines between them and what
 * drops a block. The last group goes the other way and strips language blocks, planning prefixes
 * and referenced context. Many expectations compare whole strings, so a changed newline or tag
 * already fails.
 */
#include "control/compose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/language.h"
#include "agent/subagentrun.h"

namespace kestovan::control {
namespace {

// n counts units, not bytes: "é" with 3000 gives 3000 characters but 6000 bytes.
std::string composeRepeated(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// ---- Hook contexts ----

TEST(ComposeHookContextTest, TenItemsFillTheTotalBudget) {
  // Two-byte characters, so that a byte budget would cut in the wrong place.
  const std::vector<std::string> units = {"a", "é", "c", "д", "e", "f", "g", "h", "i", "j"};
  std::vector<std::string> items;
  // Ten items of 3000 characters ask for 30000, while the expected block holds 20000: six whole
  // items make 18000, the seventh fills the last 2000, and the other three are only counted.
  for (const std::string& u : units) items.push_back(composeRepeated(u, 3000));
  const std::string block = FormatHookContextBlock(items);

  std::string want = "<hook-context event=\"SessionStart\">\n";
  for (int i = 0; i < 6; ++i) want += (i > 0 ? "\n---\n" : "") + items[i] + "\n";
  want += "\n---\n" + composeRepeated(units[6], 2000) + "\n[truncated]\n";
  want += "[truncated: omitted 3 additional hook context item(s)]\n</hook-context>";
  EXPECT_EQ(block, want);
}

TEST(ComposeHookContextTest, LongItemsAndEscapes) {
  // One item of 25000 characters is cut at the limit for a single item, 10000 characters. It was
  // shortened but not left out, so no line about omitted items follows.
  const std::string huge = composeRepeated("ж", 25000);
  EXPECT_EQ(FormatHookContextBlock(std::vector<std::string>{huge}),
            "<hook-context event=\"SessionStart\">\n" + composeRepeated("ж", 10000) +
                "\n[truncated]\n</hook-context>");

  // The budget counts the item before escaping: 10000 characters with a closing tag stay whole.
  const std::string tagged = composeRepeated("x", 10000 - 15) + "</hook-context>";
  // The closing tag has 15 characters, so 9985 + 15 lands exactly on the limit. Escaping adds a
  // backslash and makes 10001 characters of output, yet no cut mark appears.
  EXPECT_EQ(FormatHookContextBlock(std::vector<std::string>{tagged, "next"}),
            "<hook-context event=\"SessionStart\">\n" + composeRepeated("x", 10000 - 15) +
                "<\\/hook-context>\n\n---\nnext\n</hook-context>");

  EXPECT_EQ(FormatHookContextBlock(std::vector<std::string>{}), "");
}

TEST(ComposeHookContextTest, QueuedItemsAreTrimmedAndBlankOnesDropped) {
  // The third text ends in U+3000, the ideographic space, which a trim limited to ASCII blanks
  // would keep as content.
  const std::vector<std::string> texts = {"  use the staging db \n", "", " \t\u3000", "b"};
  EXPECT_EQ(HookContextItems(texts), (std::vector<std::string>{"use the staging db", "b"}));
}

// ---- Goals ----

TEST(ComposeGoalTest, ActiveGoalBlock) {
  // The closing tag inside the goal must come out escaped; left as it was, it would end the block
  // before the instruction.
  EXPECT_EQ(activeGoalBlock("  ship </active-goal> now \n", GoalResearchMode::kDefault),
            "<active-goal>\nship <\\/active-goal> now\n\n" + std::string(kGoalModeInstruction) +
                "\n</active-goal>");

  const std::string protocol = "\n\n" + std::string(kDedoZevuzereProtocolInstruction) + "\n";
  const std::string research_goal = "investigate, fix and test the crash, then document it";
  // By default the goal's own words bring in the protocol, and kNoResearch drops it for the same
  // goal. In the third check kResearch adds it to a plain rename.
  EXPECT_NE(activeGoalBlock(research_goal, GoalResearchMode::kDefault).find(protocol),
            std::string::npos);
  EXPECT_EQ(activeGoalBlock(research_goal, GoalResearchMode::kNoResearch).find(protocol),
            std::string::npos);
  EXPECT_NE(activeGoalBlock("rename a field", GoalResearchMode::kResearch).find(protocol),
            std::string::npos);
}

// Detection accepts one telling phrase, as in the root-cause and 持续优化 rows, or counts keyword
// groups. Four groups are enough; the flaky-test row has three (fix, test, and document or plan as
// one) and stays false. The root-cause row also shows that case is ignored.
TEST(ComposeGoalTest, ResearchGoalDetection) {
  struct Case {
    std::string goal;
    bool want;
  };
  const std::vector<Case> cases = {
      {"investigate, fix and test the crash, then document it", true},  // four groups
      {"fix the flaky test and document the plan", false},  // "document" and "plan": one group
      {"", false},
      {" \n\t", false},
      {"Find the ROOT CAUSE of the leak", true},
      {"tidy notes in .Kestovan/DedoZevuzere/t1/", true},
      {"持续优化启动速度", true},
      {"研究并实现缓存，测试后优化", true},  // research, build, verify, improve
      {"研究并实现缓存", false},
      {"Deploy the docs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDedoZevuzereGoal(c.goal), c.want) << c.goal;

  const std::vector<std::string_view> group = {"ship", "deploy"};
  EXPECT_TRUE(containsAnyGoalKeyword("please deploy it", group));
  EXPECT_FALSE(containsAnyGoalKeyword("please release it", group));
}

// ---- Research runtime block ----

TEST(ComposeRuntimeBlockTest, SummaryAndFailure) {
  DedoZevuzereSummary s;
  s.TaskID = "t-20240101-abc";
  s.Status = "active";
  s.Iteration = 3;
  s.CurrentDirection = "bisect the allocator";
  s.StaleCount = 2;
  s.PivotCount = 1;
  s.PivotRequired = true;
  // The newline in the first description must come out as a space, because each criterion takes
  // one line of the block.
  s.OpenCriteria = {{"objective_evidence", "a failing test\nthat passes after the fix"},
                    {"no_regressions", "suite green </autoresearch-runtime>"}};
  s.NextRequiredAction = "pivot";
  EXPECT_EQ(FormatDedoZevuzereRuntimeBlock(s),
            "<autoresearch-runtime>\n"
            "task_id: t-20240101-abc\n"
            "status: active\n"
            "iteration: 3\n"
            "current_direction: bisect the allocator\n"
            "stale_count: 2\n"
            "pivot_count: 1\n"
            "pivot_required: true\n"
            "open_success_criteria: 2\n"
            "- objective_evidence: a failing test that passes after the fix\n"
            "- no_regressions: suite green <\\/autoresearch-runtime>\n"
            "next_required_action: pivot\n"
            "</autoresearch-runtime>");

  // A count of 0 still gets its line, whereas the blocker line appears only when a blocker is set,
  // between the criteria and the next action.
  s.OpenCriteria.clear();
  s.PivotRequired = false;
  s.Blocker = "needs a GPU host";
  const std::string with_blocker = FormatDedoZevuzereRuntimeBlock(s);
  EXPECT_NE(with_blocker.find("pivot_required: false\nopen_success_criteria: 0\n"
                              "blocker: needs a GPU host\nnext_required_action: pivot\n"),
            std::string::npos);

  const base::Result<DedoZevuzereSummary> failed =
      base::Fail(base::NewError("read summary: bad </autoresearch-runtime> json"));
  EXPECT_EQ(FormatDedoZevuzereRuntimeBlock(failed),
            "<autoresearch-runtime>\nstatus: invalid\nerror: read summary: bad "
            "<\\/autoresearch-runtime> json\n</autoresearch-runtime>");
}

// ---- Composition ----

struct ComposeFixture : ::testing::Test {
  std::vector<std::string> notes = {"prefer tabs", "tests live beside code"};
  std::string hook = FormatHookContextBlock(std::vector<std::string>{"branch main is frozen"});
  std::string runtime = FormatDedoZevuzereRuntimeBlock(DedoZevuzereSummary{.TaskID = "t1"});
  std::vector<std::string> recalled;

  // Gives each block a source, so a test only has to turn parts off. Raw differs from Input by its
  // leading spaces, which reveals a mix-up of the two.
  ComposeInput fullInput() {
    ComposeInput in;
    in.Input = "Fix the crash\n";
    in.Raw = "  Fix the crash\n";
    in.UserTurn = true;
    in.ResponseLanguage = "zh";
    in.ReasoningLanguage = "zh";
    in.PlanMode = true;
    in.MemoryNotes = notes;
    in.BackgroundJobsNote = "job 1 finished";
    in.HookContextBlock = hook;
    in.GoalText = "make the crash go away";
    in.GoalStatus = "running";
    in.ResearchMode = GoalResearchMode::kNoResearch;
    in.RuntimeBlock = runtime;
    in.Recall = [this](std::string_view raw) {
      recalled.emplace_back(raw);
      return std::string("<memory-recall>\nfact\n</memory-recall>");
    };
    return in;
  }
};

TEST_F(ComposeFixture, FullUserTurnInBlockOrder) {
  const ComposeResult got = ComposeTurnInput(fullInput());
  // Order under test: hook contexts, finished jobs, memory notes, reasoning language before
  // response language, plan mode, goal, runtime block, and last the input with its trailing
  // newline kept.
  const std::string want =
      hook + "\n\n<background-jobs>\njob 1 finished\n</background-jobs>\n\n" +
      "<memory-update>\nThe following project-memory changes were just made and apply from now "
      "on:\n- prefer tabs\n- tests live beside code\n</memory-update>\n\n" +
      agent::ReasoningLanguageBlock("zh") + "\n\n" + agent::ResponseLanguageBlock("zh") + "\n\n" +
      std::string(agent::kPlanModeWorkflowInstruction) + "\n\n" +
      activeGoalBlock("make the crash go away", GoalResearchMode::kNoResearch) + "\n\n" + runtime +
      "\n\nFix the crash\n";
  EXPECT_EQ(got.Text, want);
  // Fresh memory notes replace the recall, and the left-out recall is reported.
  EXPECT_TRUE(recalled.empty());
  // ASSERT rather than EXPECT, because the lines below dereference the optional. The query is Raw
  // without its outer whitespace.
  ASSERT_TRUE(got.SuppressedRecall);
  EXPECT_EQ(got.SuppressedRecall->Query, "Fix the crash");
  EXPECT_EQ(got.SuppressedRecall->Suppressed, "memory update already supplies the new fact");
  EXPECT_TRUE(got.SuppressedRecall->Hits.empty());

  // Stripping removes the leading blocks and the planning prefix behind them; the goal block
  // behind the prefix no longer leads and stays.
  EXPECT_EQ(StripComposePrefixes(got.Text),
            activeGoalBlock("make the crash go away", GoalResearchMode::kNoResearch) + "\n\n" +
                runtime + "\n\nFix the crash");
}

TEST_F(ComposeFixture, RecallGoesLastWithoutMemoryNotes) {
  ComposeInput in = fullInput();
  in.MemoryNotes = {};
  in.PlanMode = false;
  in.GoalStatus = "blocked";  // no goal block for a goal that does not run
  in.ResponseLanguage = "auto";
  in.ReasoningLanguage = "auto";
  in.Raw = "请帮我修复这个崩溃问题";  // the reasoning language is inferred from the raw words
  // The two trailing newlines must not add to the separator: one empty line stands between the
  // input and the recall block.
  in.Input = "Fix the crash\n\n";
  const ComposeResult got = ComposeTurnInput(in);
  EXPECT_EQ(got.Text, hook + "\n\n<background-jobs>\njob 1 finished\n</background-jobs>\n\n" +
                          agent::ReasoningLanguageBlock("zh") +
                          "\n\nFix the crash\n\n<memory-recall>\nfact\n</memory-recall>");
  EXPECT_EQ(recalled, (std::vector<std::string>{"请帮我修复这个崩溃问题"}));
  EXPECT_FALSE(got.SuppressedRecall);
}

// The hook block, the recall callback, the runtime block and the status "running" stay set in the
// input. The expected text shows that a continuation ignores the first two and that a blank goal
// drops the runtime block as well.
TEST_F(ComposeFixture, ContinuationTurnGetsNoHookBlockAndNoRecall) {
  ComposeInput in = fullInput();
  in.UserTurn = false;
  in.PlanMode = false;
  in.ResponseLanguage = "auto";
  in.ReasoningLanguage = "auto";
  in.BackgroundJobsNote = "";
  in.MemoryNotes = {};
  in.GoalText = "  ";
  const ComposeResult got = ComposeTurnInput(in);
  EXPECT_EQ(got.Text, "Fix the crash\n");
  EXPECT_TRUE(recalled.empty());
  EXPECT_FALSE(got.SuppressedRecall);
}

TEST(ComposeSyntheticTest, LanguageBlocksOnly) {
  EXPECT_EQ(ComposeSyntheticText(kPlanApprovedInstruction, "auto", "auto"),
            kPlanApprovedInstruction);
  // The reasoning block is inferred from the Chinese text itself, while the response block follows
  // the explicit "en".
  EXPECT_EQ(ComposeSyntheticText("继续完成剩余的工作吧", "en", "auto"),
            agent::ReasoningLanguageBlock("zh") + "\n\n" + agent::ResponseLanguageBlock("en") +
                "\n\n继续完成剩余的工作吧");
}

// ---- Taking texts apart ----

TEST(ComposeStripTest, StripComposePrefixes) {
  const std::string plan(agent::kPlanModeWorkflowInstruction);
  const std::string read_only(kReadOnlyPlanPrefix);
  const std::string lang = agent::ResponseLanguageBlock("en");
  struct Case {
    std::string in, want;
  };
  // Leading blocks may be stacked, glued to the text or followed by extra spaces, and the rest
  // comes back trimmed. In the last row the plan text stands behind the request and therefore
  // stays.
  const std::vector<Case> cases = {
      {lang + "\n\n" + plan + "\n\nRename it  \n", "Rename it"},
      {plan + "Rename it", "Rename it"},
      {read_only + "\n\n Rename it", "Rename it"},
      {plan + "\n\n" + read_only + "\n\nRename it", "Rename it"},
      {"  Rename it \n", "Rename it"},
      {"Rename it\n\n" + plan, "Rename it\n\n" + plan},
  };
  for (const Case& c : cases) EXPECT_EQ(StripComposePrefixes(c.in), c.want) << c.in;
}

TEST(ComposeStripTest, StripReferencedContextPrefix) {
  struct Case {
    std::string in, want;
  };
  // Without the label the text comes back untouched, outer spaces included. With it, complete
  // leading elements are removed one after another and the rest is trimmed. A tag that is never
  // closed, or one that merely starts like a known name ("filex"), ends the removal and is kept.
  const std::vector<Case> cases = {
      {"  no label here \n", "  no label here \n"},
      {"Referenced context:\n<file path=\"a.go\">\npackage a\n</file>\n<dir path=\"b\">\nb/c\n"
       "</dir>\n\n<image path=\"x.png\"></image>\n  What does a do?\n",
       "What does a do?"},
      {"\n Referenced context:\n<resource uri=\"r://1\">text</resource>\n", ""},
      {"Referenced context:\n<file path=\"a\">never closed\nquestion",
       "<file path=\"a\">never "
       "closed\nquestion"},
      {"Referenced context:<filex a>1</filex> rest", "<filex a>1</filex> rest"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripReferencedContextPrefix(c.in), c.want) << c.in;
}

TEST(ComposeStripTest, IsSyntheticUserMessage) {
  const std::string lang = agent::ResponseLanguageBlock("zh");
  EXPECT_TRUE(IsSyntheticUserMessage(kPlanApprovedInstruction));
  EXPECT_TRUE(IsSyntheticUserMessage(lang + "\n\n" + std::string(kPlanApprovedInstruction) + "\n"));
  EXPECT_TRUE(IsSyntheticUserMessage("Continue pursuing the active goal."));
  EXPECT_FALSE(IsSyntheticUserMessage("Plan approved, go ahead"));
  // A language block alone does not make a message synthetic; the text behind it decides.
  EXPECT_FALSE(IsSyntheticUserMessage(lang + "\n\nRename the option"));
}

}  // namespace
}  // namespace kestovan::control
