#include "hook/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kestovan::hook {
namespace {

using ::testing::ElementsAre;

ResolvedHook matcherHook(std::string_view event, std::string_view match,
                         std::string_view format = "") {
  ResolvedHook h;
  h.event = event;
  h.Match = match;
  h.PayloadFormat = format;
  return h;
}

TEST(HookEventsTest, TableAndToolEvents) {
  ASSERT_EQ(Events().size(), 13u);
  EXPECT_EQ(Events().front(), "PreToolUse");
  EXPECT_EQ(Events().back(), "PreCompact");
  EXPECT_TRUE(IsKnownEvent("SubagentStop"));
  EXPECT_FALSE(IsKnownEvent("stop"));
  EXPECT_FALSE(IsKnownEvent("Stop "));
  int tool_events = 0;
  for (std::string_view e : Events()) tool_events += UsesToolMatcher(e) ? 1 : 0;
  EXPECT_EQ(tool_events, 4);
  EXPECT_TRUE(UsesToolMatcher("PermissionRequest"));
  EXPECT_FALSE(UsesToolMatcher("UserPromptSubmit"));
}

TEST(MatchesToolTest, NativeAndClaudeMatchers) {
  struct Case {
    std::string_view name, event, match, format, tool;
    bool want;
  };
  const Case cases[] = {
      {"Claude names alternated", "PreToolUse", "Read|Write", "claude", "read_file", true},
      {"Claude names alternated", "PreToolUse", "Read|Write", "claude", "write_file", true},
      {"Claude names, other tool", "PreToolUse", "Read|Write", "claude", "edit_file", false},
      {"native name under Claude format", "PreToolUse", "read_file", "claude", "read_file", false},
      {"native name", "PostToolUse", "read_file", "", "read_file", true},
      {"anchored at both ends", "PostToolUse", "read", "", "read_file", false},
      {"anchored, alternation grouped", "PostToolUse", "x|read", "", "read_file", false},
      {"Claude name under native format", "PreToolUse", "Read", "", "read_file", false},
      {"matcher on Stop ignored", "Stop", "nothing", "", "bash", true},
      {"empty matcher", "PreToolUse", "", "", "bash", true},
      {"star", "PreToolUse", "*", "", "anything", true},
      {"lone parenthesis never matches", "PreToolUse", "(", "", "(", false},
      {"lone parenthesis never matches", "PreToolUse", "(", "claude", "bash", false},
      {"subagent alias Task", "PermissionRequest", "Task", "claude", "explore", true},
      {"subagent alias Agent", "PermissionRequest", "Agent", "claude", "security_review", true},
      {"output alias", "PostToolUseFailure", "BashOutput", "claude", "wait", true},
      {"stop alias", "PreToolUse", "Kill.*", "claude", "kill_shell", true},
      {"unlisted tool keeps its name", "PreToolUse", "mcp__.*", "claude", "mcp__git__log", true},
      {"regex", "PreToolUse", "(read|write)_file", "", "write_file", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesTool(c.tool, matcherHook(c.event, c.match, c.format)), c.want)
        << c.name << ": " << c.tool;
  }
}

TEST(MatchesToolTest, ClaudeNameTables) {
  EXPECT_EQ(claudeFacingToolName("run_skill"), "Skill");
  EXPECT_EQ(claudeFacingToolName("bash_output"), "TaskOutput");
  EXPECT_EQ(claudeFacingToolName("my_tool"), "my_tool");
  EXPECT_THAT(claudeMatchNames("parallel_tasks"), ElementsAre("Agent", "Task"));
  EXPECT_THAT(claudeMatchNames("kill_shell"), ElementsAre("TaskStop", "KillShell"));
  EXPECT_THAT(claudeMatchNames("ask"), ElementsAre("AskUserQuestion"));
  EXPECT_THAT(claudeMatchNames("ls"), ElementsAre("ls"));
}

TEST(MatchesToolTest, ConcurrentCallersShareTheCache) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string tool = "tool" + std::to_string(i % 7);
        EXPECT_TRUE(MatchesTool(tool, matcherHook("PreToolUse", "tool[0-9]")));
        EXPECT_FALSE(MatchesTool(tool, matcherHook("PreToolUse", "(tool" + std::to_string(t))));
      }
    });
  }
}

}  // namespace
}  // namespace kestovan::hook
