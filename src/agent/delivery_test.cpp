// Delivery task classification in English and Chinese, and the goal markers of an answer.
#include "agent/delivery.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/agent_testing.h"
#include "agent/seams.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

struct EvidenceCase {
  std::string text;
  bool want;
};

TEST(DeliveryClassifyTest, TaskNeedsEvidence) {
  const EvidenceCase cases[] = {
      {"hi", false},
      {"thanks!", false},
      {"thanks for the fix, now please update the readme", true},
      {"why does the build fail?", false},              // a question about the build
      {"why does the build fail in this repo?", true},  // a host anchor
      {"why does `make test` fail?", true},             // a command
      {"explain why app.py crashes", true},             // a file reference
      {"don't change anything, just tell me why", false},
      {"fix the login bug without changing the API", true},
      {"can you explain why it fails and then fix it", true},
      {"请不要修改配置", false},
      {"not only fix the test but also update the docs", true},
      {"review the auth module", true},  // observable work, no change
      {"how do I fix it, check the logs", true},
      {"帮我修复登录错误", true},
      {"为什么构建失败", false},
      {"Please REFACTOR the parser", true},  // upper case
  };
  for (const auto& c : cases) EXPECT_EQ(deliveryTaskNeedsEvidence(c.text), c.want) << c.text;
}

TEST(DeliveryClassifyTest, MutationIntentAndNegation) {
  struct Case {
    std::string text;
    MutationIntent want;
  };
  const Case cases[] = {
      {"don't change anything, just tell me why", {false, true}},
      {"fix the login bug without changing the API", {true, true}},
      {"can you explain why it fails and then fix it", {true, false}},
      {"why do I need to update this?", {false, true}},  // advisory: the change is not asked for
      {"how do I run it? please rename the flag", {true, false}},
      {"not only fix the test but also update the docs", {true, false}},
      {"I don\u2019t want to delete it", {false, true}},  // typographic apostrophe
      {"no need to rename it", {false, true}},
      {"we never ship on fridays so update the changelog", {true, false}},  // reset word
      {"never mind what the other team said update it", {true, false}},     // beyond six tokens
      {"the address book looks odd", {false, false}},  // "add" only as a whole token
      {"make the requested changes", {true, false}},
      {"请不要修改配置", {false, true}},
      {"别修改配置", {false, true}},
      {"别管测试了请修改配置", {true, false}},  // "请" moves the cut past the negator
      {"不要请人修改", {false, true}},          // a guard word right before "请"
      {"不想等了然后修改配置", {true, false}},  // reset marker
      {"只分析日志", {false, true}},            // clause-negating phrase
      {"为什么要更新依赖", {false, true}},
      {"为什么失败，请修复它", {true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliveryTaskMutationIntent(c.text), c.want) << c.text;
  }
}

TEST(DeliveryClassifyTest, AdvisoryClausesAndStartsWithMutation) {
  EXPECT_TRUE(deliveryTaskIsAdvisory("how do i run the tests?"));
  EXPECT_FALSE(deliveryTaskIsAdvisory("how do i fix it, check the logs"));
  EXPECT_TRUE(deliveryTaskIsAdvisory("don't edit anything"));  // a negated change only

  EXPECT_TRUE(deliveryTaskStartsWithMutation("  please can you fix it"));
  EXPECT_TRUE(deliveryTaskStartsWithMutation("帮我修改配置"));
  EXPECT_FALSE(deliveryTaskStartsWithMutation("我想修改配置"));  // the first Chinese needle decides
  EXPECT_FALSE(deliveryTaskStartsWithMutation("then fix it"));
  EXPECT_TRUE(deliveryTaskAdvisoryClauseRequestsMutation("fix it or explain why it fails"));
  EXPECT_FALSE(deliveryTaskAdvisoryClauseRequestsMutation("why can't we delete it and remove it"));
  EXPECT_TRUE(deliveryTaskAdvisoryClauseRequestsMutation("why it fails and remove it"));
  EXPECT_TRUE(deliveryTaskAdvisoryClauseRequestsMutation("为什么失败 请修复"));
  EXPECT_FALSE(deliveryTaskAdvisoryClauseRequestsMutation("为什么失败 申请修复"));  // 申请: apply
  EXPECT_FALSE(deliveryTaskAdvisoryClauseRequestsMutation("为什么失败 请求修复"));  // 请求: request

  EXPECT_EQ(deliveryTaskClauses("a but b; c。d\r\ne"),
            (std::vector<std::string>{"a", "b", " c", "d", "e"}));
  EXPECT_EQ(deliveryTaskClauses("先看但请修复"), (std::vector<std::string>{"先看", "请修复"}));
}

TEST(DeliveryClassifyTest, TaskVersusChat) {
  const EvidenceCase cases[] = {
      {"", false},
      {"hi", false},
      {"Thanks!", false},
      {"ok.", false},
      {"谢谢", false},
      {"好的。", false},
      {"hi there friend", false},
      {"thanks for the help", false},
      {"thanks for the fix, now please update the readme", true},
      {"the tests crash, thanks for looking", true},
      {"hello there how are you doing today", true},  // more than five words
      {"hi, can you help", true},
      {"辛苦了，再帮我看下日志", true},
  };
  for (const auto& c : cases) EXPECT_EQ(heuristicInputIsTask(c.text), c.want) << c.text;
}

TEST(DeliveryClassifyTest, TaskNeedles) {
  EXPECT_TRUE(containsTaskNeedle("please fix it", "fix"));
  EXPECT_FALSE(containsTaskNeedle("prefixed", "fix"));
  EXPECT_FALSE(containsTaskNeedle("run_tests now", "run"));  // "_" joins the token
  EXPECT_FALSE(containsTaskNeedle("Fix it", "fix"));         // upper case separates
  EXPECT_TRUE(containsTaskNeedle("make changes now", "make changes"));
  EXPECT_TRUE(containsTaskNeedle("请修复", "修复"));
  EXPECT_FALSE(containsTaskNeedle("anything", ""));
}

TEST(DeliveryGoalMarkerTest, Disposition) {
  const std::pair<std::string, GoalDisposition> cases[] = {
      {"done\n[goal:continue]", GoalDisposition::kContinue},
      {"done\n  [GOAL:CONTINUE]  \n\n \n", GoalDisposition::kContinue},
      {"x\n[goal:blocked:]", GoalDisposition::kBlocked},
      {"x\n[goal:blocked: need keys]", GoalDisposition::kBlocked},
      {"[goal:continue]\nmore text", GoalDisposition::kDeliver},
      {"[goal:complete]", GoalDisposition::kDeliver},
      {"[goal:blocked", GoalDisposition::kDeliver},
      {"", GoalDisposition::kDeliver},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(deliveryDisposition(text), want) << text;
}

TEST(DeliveryGoalMarkerTest, StripGoalMarkers) {
  const std::pair<std::string, std::string> cases[] = {
      {"done\n[goal:complete]", "done"},
      {"done\n[GOAL:CONTINUE]\n", "done\n[GOAL:CONTINUE]"},  // case-sensitive here
      {"x\n[goal:blocked:]", "x"},
      {"x\n  [goal:blocked: need keys]  ", "x\n\u26a0\ufe0f Blocked:  need keys"},
      {"a\n[goal:continue]\nb", "a\nb"},
      {"a\n  b\n[goal:complete]\n", "a\n  b"},
      {"[goal:complete]", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(StripGoalMarkers(text), want) << text;
}

class DeliverySeamsTest : public AgentFixture {};

TEST_F(DeliverySeamsTest, MutationExpectedOnlyWithWriterTools) {
  Seams seams;
  EXPECT_FALSE(registryHasWriterTools(nullptr));
  tools->Add(std::make_shared<tool::testing::FakeTool>("reader", true));
  auto a = MakeAgent();
  EXPECT_FALSE(registryHasWriterTools(tools.get()));
  EXPECT_FALSE(seams.DeliveryMutationExpected(*a, "fix the bug in main.go"));
  EXPECT_TRUE(seams.DeliveryTaskExpected(*a, "fix the bug in main.go"));

  tools->Add(std::make_shared<tool::testing::FakeTool>("writer", false));
  EXPECT_TRUE(seams.DeliveryMutationExpected(*a, "fix the bug in main.go"));
  EXPECT_FALSE(seams.DeliveryMutationExpected(*a, "why is main.go slow?"));

  EXPECT_TRUE(seams.DeliveryDisposition("wait\n[goal:blocked:keys]"));
  EXPECT_FALSE(seams.DeliveryDisposition("all done\n[goal:complete]"));
  EXPECT_EQ(seams.DisplayText("all done\n[goal:complete]\n"), "all done");
}

}  // namespace
}  // namespace kestovan::agent
