// Compaction planning: token estimates and the calibrated ratio, the pinned prefix, the recent
// tail, the fold range and the keep rules inside it.
#include "agent/compactplan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/options.h"

namespace kestovan::agent {
namespace {

using provider::Message;

// Checks the planner's results on small hand-built conversations whose sizes are chosen to fall
// just inside or just outside a limit. The cp helpers build the messages, and the tests then call
// the free functions directly or go through a CompactionPlanner. No provider usage is passed to a
// planner here, so planned sizes rest on the fallback of 0.25 tokens per byte: 4000 bytes count as
// 1000 tokens. Later tests build on what earlier ones establish: estimates and ratio first, then
// the pinned prefix, the tail, and last the messages kept inside a fold range.
Message cpMsg(std::string_view role, std::string content) {
  Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

// An assistant message with empty text and one call per id. The fixed name and arguments give each
// call 9 + 2 = 11 bytes in msgChars, whatever its id is.
Message cpCall(std::vector<std::string> ids) {
  Message m = cpMsg("assistant", "");
  for (auto& id : ids) m.ToolCalls.push_back({.ID = id, .Name = "read_file", .Arguments = "{}"});
  return m;
}

// The id must equal one given to cpCall, since it is what ties a result to its call in the keep
// rules.
Message cpResult(std::string id, std::string content) {
  Message m = cpMsg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = "read_file";
  return m;
}

TEST(CompactPlan, TextAndMessageEstimates) {
  EXPECT_EQ(estimateTextTokens("0123456789"), 10);
  EXPECT_EQ(estimateTextTokens("一二三四五六七八九"), 9);  // 27 bytes
  // Bytes that are not valid UTF-8 count one each: five here, against 5 / 4 rounded up = 2 for the
  // byte rule.
  EXPECT_EQ(estimateTextTokens(std::string(5, '\xff')), 5);
  EXPECT_EQ(estimateTextTokens(""), 0);
  // 8 letters, one three-byte character, 8 letters and a lone lead byte make 18, while 20 bytes /
  // 4 give only 5.
  EXPECT_EQ(estimateTextTokens("abcdefgh界ijklmnop\xe7"), 18);  // a cut character counts once

  Message local = cpMsg("user", "ignored");
  local.LocalOnly = true;
  Message call = cpCall({"c1"});  // ID 2 + name 9 + args 2 + 8, plus 4 for the message
  std::vector<Message> msgs = {cpMsg("user", "abcd"), local, call};
  // 8 for the first message and 25 for the call; the local-only message adds nothing, not even the
  // 4 per message.
  EXPECT_EQ(estimateMessagesTokens(msgs), (4 + 4) + (4 + 2 + 9 + 2 + 8));
  EXPECT_EQ(msgChars(call), 9 + 2);
  EXPECT_EQ(msgChars(local), 0);
}

TEST(CompactPlan, RatioFallsBackOutsideItsBounds) {
  struct Case {
    int64_t prompt;
    int64_t chars;
    double want;
  } cases[] = {
      {0, 1000, 0.25},   {100, 0, 0.25},      {50, 1000, 0.25},  // 0.05 exactly
      {51, 1000, 0.051}, {1999, 1000, 1.999}, {2000, 1000, 0.25},
  };
  // Both bounds are exclusive: 50 / 1000 and 2000 / 1000 fall back, while 51 / 1000 and 1999 /
  // 1000 are used as they are. Zero bytes must fall back too, as there is nothing to divide by.
  for (const Case& c : cases) {
    provider::Usage u{.PromptTokens = c.prompt};
    EXPECT_DOUBLE_EQ(tokPerChar(&u, c.chars), c.want) << c.prompt << "/" << c.chars;
  }
  EXPECT_DOUBLE_EQ(tokPerChar(nullptr, 1000), 0.25);
}

TEST(CompactPlan, RecognisesSummariesErrorsAndMarks) {
  EXPECT_TRUE(IsCompactionSummary(cpMsg("user", " \n<compaction-summary>\nx")));
  EXPECT_FALSE(IsCompactionSummary(cpMsg("assistant", "<compaction-summary>")));
  EXPECT_FALSE(IsCompactionSummary(cpMsg("user", "Summary of earlier conversation")));

  EXPECT_TRUE(isErrorMessage(cpResult("c", "  Error: no such file")));
  EXPECT_TRUE(isErrorMessage(cpResult("c", "BLOCKED: [loop guard] stop")));
  // The role decides as well as the text: a user may quote an error without the message counting
  // as a failed result.
  EXPECT_FALSE(isErrorMessage(cpMsg("user", "error: mine")));
  EXPECT_FALSE(isErrorMessage(cpResult("c", "an error: later")));

  EXPECT_TRUE(isUserMarked(cpMsg("user", "[KEEP] the port is 8080")));
  EXPECT_TRUE(isUserMarked(cpMsg("user", "\n<!-- keep --> x")));
  EXPECT_FALSE(isUserMarked(cpMsg("tool", "[keep]")));
  // A mark counts only when its own policy bit is set; the error bit alone does not keep a marked
  // message.
  EXPECT_FALSE(shouldKeepMessage(cpMsg("user", "[keep] x"), KeepErrorResults));
  EXPECT_TRUE(shouldKeepMessage(cpMsg("user", "[keep] x"), KeepUserMarked));
}

TEST(CompactPlan, FirstUserTurnIsPinnedWhenSmall) {
  // At 0.25 the two sizes are 2500 and 1000 tokens, so with a large window the limit must lie
  // between them. 15% of this window would be 150000, so a fixed cap is what decides here.
  for (auto [bytes, pinned] : {std::pair{10000, false}, {4000, true}}) {
    std::vector<Message> msgs = {cpMsg("system", "sys"), cpMsg("user", std::string(bytes, 'a')),
                                 cpMsg("user", "<compaction-summary>\nold\n</compaction-summary>"),
                                 cpMsg("assistant", "ok")};
    CompactionPlanner p(msgs, {.context_window = 1'000'000}, nullptr);
    // When the user turn is pinned, the summary behind it joins the prefix: 3 messages. When it is
    // not, the prefix ends after the system message, and the summary stays out with it.
    EXPECT_EQ(p.pinnedPrefixLen(), pinned ? 3u : 1u) << bytes;
  }
  // A small window lowers the limit to 15% of it: 1000 bytes at 0.25 are 250 tokens.
  std::vector<Message> msgs = {cpMsg("user", std::string(1000, 'a'))};
  // 15% of 1666 is 249.9, just under the 250 tokens of the message; 15% of 1667 is 250.05 and lets
  // it in.
  EXPECT_EQ(CompactionPlanner(msgs, {.context_window = 1666}, nullptr).pinnedPrefixLen(), 0u);
  EXPECT_EQ(CompactionPlanner(msgs, {.context_window = 1667}, nullptr).pinnedPrefixLen(), 1u);
}

TEST(CompactPlan, TailByCountWithoutAWindow) {
  // recentKeep 1 still keeps two messages; the tail moves back over tool results.
  std::vector<Message> msgs = {cpMsg("system", "s"),    cpMsg("user", std::string(8000, 'u')),
                               cpMsg("assistant", "a"), cpCall({"c1"}),
                               cpResult("c1", "r"),     cpMsg("assistant", "done")};
  CompactionPlanner p(msgs, {.context_window = 0, .recent_keep = 1}, nullptr);
  FoldRange r = p.planCompaction(1);
  // The user turn is 2000 tokens, too large to pin even with no window known, so the range starts
  // right after the system message.
  EXPECT_EQ(r.start, 1u);
  EXPECT_EQ(r.end, 3u);  // 6 - 2 = 4 is a tool result: back to the assistant call at 3
  EXPECT_TRUE(r.valid);
}

TEST(CompactPlan, TailByBudget) {
  // Window 4000: budget 2000 tokens = 8000 bytes at 0.25.
  std::vector<Message> msgs = {cpMsg("system", "s"),
                               cpMsg("user", std::string(8000, 'u')),  // not pinned (15% = 600)
                               cpMsg("assistant", std::string(4000, 'a')),
                               cpCall({"c1"}),
                               cpResult("c1", std::string(4000, 'r')),
                               cpMsg("assistant", std::string(3000, 'b')),
                               cpMsg("user", "next")};
  CompactionPlanner p(msgs, {.context_window = 4000}, nullptr);
  FoldRange r = p.planCompaction(1);
  EXPECT_EQ(r.start, 1u);
  // From the end: 1 + 750 + 1000 + 2 tokens fit; the 1000 of the message at 2 would pass 2000.
  EXPECT_EQ(r.end, 3u);
  // The range [1, 3) holds two messages, fewer than the three asked for.
  EXPECT_FALSE(p.planCompaction(3).valid);

  // Everything fits: the range is the first message after the prefix, or empty when a tool
  // result follows it.
  std::vector<Message> small = {cpMsg("system", "s"), cpMsg("user", "hi"), cpMsg("assistant", "a"),
                                cpMsg("user", "b"), cpMsg("assistant", "c")};
  FoldRange one = CompactionPlanner(small, {.context_window = 100000}, nullptr).planCompaction(1);
  // The system message and the short user turn are pinned. The tail could take the rest but must
  // leave the message at 2, so it starts at 3.
  EXPECT_EQ(one.start, 2u);
  EXPECT_EQ(one.end, 3u);
  std::vector<Message> tooled = {cpMsg("system", "s"), cpMsg("user", "hi"), cpCall({"c1"}),
                                 cpResult("c1", "r"), cpMsg("assistant", "c")};
  FoldRange none = CompactionPlanner(tooled, {.context_window = 100000}, nullptr).planCompaction(1);
  // The tail would start at 3, a tool result, and moves back to the call at 2, which is also the
  // start of the range. Nothing is left to fold.
  EXPECT_EQ(none.start, none.end);
  EXPECT_FALSE(none.valid);
}

TEST(CompactPlan, TailNeverStartsWithAToolResult) {
  // The windows run from unknown, through budgets that cut the list in different places, to one
  // that holds the whole conversation. Two results per call give a cut two places where it could
  // separate them from their call.
  for (int64_t w : {0, 200, 1000, 5000, 100000}) {
    std::vector<Message> msgs = {cpMsg("system", "s"), cpMsg("user", "go")};
    for (int i = 0; i < 20; i++) {
      std::string id = "c" + std::to_string(i);
      msgs.push_back(cpCall({id, id + "b"}));
      msgs.push_back(cpResult(id, std::string(300 + 50 * i, 'x')));
      msgs.push_back(cpResult(id + "b", "short"));
    }
    FoldRange r = CompactionPlanner(msgs, {.context_window = w}, nullptr).planCompaction(1);
    // Must stop the test on failure, because the next line indexes the list with r.end.
    ASSERT_LT(r.end, msgs.size()) << w;
    EXPECT_NE(msgs[r.end].Role, "tool") << w;
  }
}

TEST(CompactPlan, KeepRulesAndPartition) {
  std::vector<Message> msgs = {
      cpMsg("system", "s"),
      cpMsg("user", std::string(20000, 'u')),  // not pinned
      cpCall({"a1", "a2"}),
      cpResult("a1", "fine"),
      cpResult("a2", "  Error: boom"),  // keeps a1's call and both results
      cpMsg("user", "[keep] port 8080"),
      cpCall({"b1"}),
      cpResult("b1", "ok"),
      cpMsg("user", std::string(20000, 'v')),  // too large to keep
      cpMsg("assistant", "tail"),
      cpMsg("user", "tail"),
  };
  // Written by hand rather than planned, so the partition is tested apart from the tail rules. It
  // covers indexes 1 to 8 and leaves the two tail messages out.
  FoldRange r{.start = 1, .end = 9, .valid = true};
  struct Case {
    uint32_t policy;
    std::vector<size_t> kept;
  } cases[] = {
      {0, {5}},  // the small user turn is kept anyway
      {KeepErrorResults, {2, 3, 4, 5}},
      {KeepErrorResults | KeepUserMarked, {2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    CompactionPlanner p(msgs, {.context_window = 100000, .keep_policy = c.policy}, nullptr);
    FoldPartition parts = p.partitionFold(r);
    EXPECT_EQ(parts.kept, c.kept) << c.policy;
    // Kept and folded together must account for the 8 messages of the range, so none is lost or
    // listed twice.
    EXPECT_EQ(parts.kept.size() + parts.folded.size(), 8u);
  }
  CompactionPlanner marked(msgs, {.context_window = 100000, .keep_policy = KeepUserMarked},
                           nullptr);
  std::vector<bool> flags = marked.keepIndexes(r);
  // Flags count from the start of the range, not of the list: the true at 4 stands for message 1 +
  // 4 = 5.
  EXPECT_EQ(flags, (std::vector<bool>{false, false, false, false, true, false, false, false}));

  // Nothing before the range's last summary is flagged; summaries and local-only messages stay.
  Message local = cpMsg("tool", "x");
  local.LocalOnly = true;
  std::vector<Message> later = {cpCall({"e1"}),
                                cpResult("e1", "error: old"),
                                cpMsg("user", "<compaction-summary>\ns\n</compaction-summary>"),
                                local,
                                cpCall({"e2"}),
                                cpResult("e2", "error: new")};
  CompactionPlanner p(later, {.context_window = 100000, .keep_policy = KeepErrorResults}, nullptr);
  FoldPartition parts = p.partitionFold({.start = 0, .end = later.size(), .valid = true});
  // The old error at 1 lies before the summary at 2, so it is folded along with its call. The new
  // one at 5 also holds its call at 4.
  EXPECT_EQ(parts.kept, (std::vector<size_t>{2, 3, 4, 5}));
  EXPECT_EQ(parts.folded, (std::vector<size_t>{0, 1}));
}

}  // namespace
}  // namespace kestovan::agent
