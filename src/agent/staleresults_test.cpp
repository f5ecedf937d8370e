// Stale tool-result maintenance: the 1024-byte floor, the line and byte rules of snipping with
// cuts on UTF-8 boundaries, prune placeholders that keep what a snip recorded, and the agent's
// pass over the fold range with its archive file.
#include "agent/staleresults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_testing.h"
#include "agent/options.h"
#include "base/format.h"
#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using provider::Message;

// The default id serves tests that look at one result alone; Seed passes real ids so that each
// result pairs with its call.
Message srResult(std::string name, std::string content, std::string id = "c1") {
  Message m;
  m.Role = "tool";
  m.Name = std::move(name);
  m.ToolCallID = std::move(id);
  m.Content = std::move(content);
  return m;
}

// Numbered lines let a test tell exactly which ones survived. There is no final line feed, so n
// lines split into n pieces.
std::string srLines(int n) {
  std::string out;
  for (int i = 1; i <= n; i++) {
    if (i > 1) out.push_back('\n');
    out += "line " + std::to_string(i) + " " + std::string(20, 'x');
  }
  return out;
}

TEST(StaleResults, FloorAndMarkers) {
  // The pairs of 1023 and 1024 bytes pin the floor as inclusive in both modes. The short snipped
  // marker shows that prune ignores the floor for snipped results, and the long marked contents
  // show that size alone doesn't bring a result back in.
  struct Case {
    MaintainMode mode;
    std::string content;
    bool want;
  } cases[] = {
      {MaintainMode::Snip, std::string(1023, 'a'), false},
      {MaintainMode::Snip, std::string(1024, 'a'), true},
      {MaintainMode::Prune, std::string(1023, 'a'), false},
      {MaintainMode::Prune, std::string(1024, 'a'), true},
      {MaintainMode::Snip, "[snipped tool result — x" + std::string(2000, 'a'), false},
      {MaintainMode::Prune, "[snipped tool result — x, 9 bytes archived to a; ...]", true},
      {MaintainMode::Prune, "[elided tool result — x" + std::string(2000, 'a'), false},
      {MaintainMode::Snip, "[elided tool result — x" + std::string(2000, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldMaintainToolResult(c.mode, srResult("t", c.content)), c.want)
        << c.content.substr(0, 30);
  }
  // Both messages below are far over the floor, so only the role or the LocalOnly flag can be what
  // rejects them.
  Message user;
  user.Role = "user";
  user.Content = std::string(5000, 'u');
  EXPECT_FALSE(shouldMaintainToolResult(MaintainMode::Prune, user));
  Message local = srResult("t", std::string(5000, 'l'));
  local.LocalOnly = true;
  EXPECT_FALSE(shouldMaintainToolResult(MaintainMode::Prune, local));
}

TEST(StaleResults, SnipByLines) {
  const std::string content = srLines(500);
  std::string got = snipToolResult("/a/x.jsonl", {80, 12, 10000, 2000}, srResult("grep", content));
  std::vector<std::string_view> lines;
  for (size_t from = 0;;) {
    size_t nl = got.find('\n', from);
    // On the last line nl is npos, and the oversized count makes substr take the rest. The break
    // comes after the push so that this line is kept.
    lines.push_back(std::string_view(got).substr(from, nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  // One marker line, 80 head lines, the omission line and 12 tail lines make 94.
  ASSERT_EQ(lines.size(), 1u + 80 + 1 + 12);
  EXPECT_EQ(lines[0],
            "[snipped tool result — grep, " + std::to_string(content.size()) +
                " bytes archived to /a/x.jsonl; showing first 80 lines and last 12 lines]");
  EXPECT_EQ(lines[1], "line 1 " + std::string(20, 'x'));
  EXPECT_EQ(lines[80], "line 80 " + std::string(20, 'x'));
  EXPECT_EQ(lines[81], "[... 408 lines omitted ...]");
  // The tail begins at 500 - 12 + 1 = 489, directly after the omission line at index 81.
  EXPECT_EQ(lines[82], "line 489 " + std::string(20, 'x'));
  EXPECT_EQ(lines[93], "line 500 " + std::string(20, 'x'));
}

TEST(StaleResults, SnipByBytesOnCharacterBoundaries) {
  // 60 lines of a write tool: 40 + 40 is not below 60, so the byte rule applies.
  const std::string sixty = srLines(60);
  std::string got = snipToolResult("", {40, 40, 8000, 8000}, srResult("bash", sixty));
  // The content is 1730 bytes, below both 8000-byte hints, so the caps decide: 865 bytes of head,
  // 432 of tail and 433 omitted. It is plain ASCII, so neither cut has to move.
  const int64_t l = static_cast<int64_t>(sixty.size());
  EXPECT_TRUE(got.starts_with("[snipped tool result — bash, " + std::to_string(l) +
                              " bytes archived to not archived; single large line truncated]\n" +
                              sixty.substr(0, static_cast<size_t>(l / 2)) + "\n[... " +
                              std::to_string(l - l / 2 - l / 4) + " bytes omitted ...]\n"))
      << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with(sixty.substr(static_cast<size_t>(l - l / 4))));

  // One 50000-byte line of three-byte characters (with one leading ASCII byte so that the cuts
  // fall inside characters).
  std::string wide = "a";
  while (wide.size() < 50000) wide += "界";
  // The loop stops at 50002 bytes, and 49999 % 3 is 1, so this trims to 49999: the leading byte
  // and 16666 whole characters. One 'z' then brings the length to exactly 50000, without leaving a
  // broken character in the input itself.
  wide.resize(50000 - (50000 - 1) % 3);  // whole characters only
  wide += std::string(50000 - wide.size(), 'z');
  ASSERT_EQ(wide.size(), 50000u);
  got = snipToolResult("p", {80, 12, 10000, 2000}, srResult("read_file", wide));
  // 50000 - 10000 - 2000 is 38000, the figure from the hint sizes. The tail would start at byte
  // 48000, the third byte of a character, and so moves on to 48001.
  EXPECT_NE(got.find("\n[... 38000 bytes omitted ...]\n"), std::string::npos);
  EXPECT_TRUE(base::ValidUTF8(got));
  const size_t head_end = got.find("\n[... ");
  const size_t head_start = got.find('\n') + 1;
  // Backing out of a three-byte character takes at most two bytes, hence the range from 9998 to
  // 10000.
  EXPECT_LE(head_end - head_start, 10000u);
  EXPECT_GE(head_end - head_start, 9998u);
}

TEST(StaleResults, PruneKeepsWhatTheSnipRecorded) {
  const std::string big(3000, 'b');
  EXPECT_EQ(pruneToolResult("/arc/1.jsonl", srResult("grep", big)),
            "[elided tool result — grep, 3000 bytes archived to /arc/1.jsonl; re-run the tool if "
            "the data is needed again]");
  EXPECT_EQ(pruneToolResult("", srResult("grep", big)),
            "[elided tool result — grep, 3000 bytes archived to not archived; re-run the tool if "
            "the data is needed again]");
  // The snip and the prune get different paths here, so the expected text shows that the recorded
  // path and the size before snipping win over the argument and the snipped length.
  const std::string snipped =
      snipToolResult("/arc/old.jsonl", {80, 12, 10000, 2000}, srResult("grep", srLines(500)));
  EXPECT_EQ(pruneToolResult("/arc/new.jsonl", srResult("grep", snipped)),
            "[elided tool result — grep, " + std::to_string(srLines(500).size()) +
                " bytes archived to /arc/old.jsonl; re-run the tool if the data is needed again]");
  // A snip without an archive writes "not archived", which the parser reads as no path at all, so
  // the path given to the prune is used.
  const std::string unarchived =
      snipToolResult("", {80, 12, 10000, 2000}, srResult("grep", srLines(500)));
  EXPECT_NE(pruneToolResult("/arc/new.jsonl", srResult("grep", unarchived))
                .find("bytes archived to /arc/new.jsonl;"),
            std::string::npos);
  // An unreadable size falls back to the marker's own length.
  const std::string broken = "[snipped tool result — grep, many bytes archived to /a; x]";
  // "many" fails to parse, yet the path "/a" is still found, since the two fields are read
  // separately.
  EXPECT_NE(pruneToolResult("", srResult("grep", broken))
                .find(", " + std::to_string(broken.size()) + " bytes archived to /a;"),
            std::string::npos);
}

// Inherits from both bases so that the lookup's dynamic_cast can get from the tool to its hint.
// The hint's values match neither set of defaults, so a fallback would show up in the test.
class HintedTool final : public tool::testing::FakeTool, public tool::SnipHinter {
 public:
  HintedTool() : FakeTool("hinted", true) {}
  tool::SnipHint SnipHint() const override { return {1, 2, 3, 4}; }
};

TEST(StaleResults, StrategyByTool) {
  auto reg = tool::NewRegistry();
  reg->Add(std::make_shared<HintedTool>());
  reg->Add(std::make_shared<tool::testing::FakeTool>("writer", false));
  reg->Add(std::make_shared<tool::testing::FakeTool>("reader", true));
  EXPECT_EQ(snipStrategyFor(reg.get(), "hinted"), (tool::SnipHint{1, 2, 3, 4}));
  EXPECT_EQ(snipStrategyFor(reg.get(), "writer"), (tool::SnipHint{40, 40, 8000, 8000}));
  EXPECT_EQ(snipStrategyFor(reg.get(), "reader"), (tool::SnipHint{80, 12, 10000, 2000}));
  EXPECT_EQ(snipStrategyFor(reg.get(), "gone"), (tool::SnipHint{80, 12, 10000, 2000}));
  // The name belongs to a write tool in reg, but without a registry it can't be looked up and gets
  // the same defaults as an unknown tool.
  EXPECT_EQ(snipStrategyFor(nullptr, "writer"), (tool::SnipHint{80, 12, 10000, 2000}));
}

// Seeds eleven messages whose indexes the tests rely on: calls at 2, 4, 6 and 8, their results at
// 3, 5, 7 and 9, and the answer at 10. A message added or removed in Seed shifts those checks.
class StaleAgentTest : public AgentFixture {
 protected:
  // system, a small (pinned) first turn, three old rounds, and a recent tail.
  void Seed() {
    std::vector<Message> msgs;
    Message sys;
    sys.Role = "system";
    sys.Content = "sys";
    msgs.push_back(sys);
    Message user;
    user.Role = "user";
    user.Content = "go";
    msgs.push_back(user);
    // The id is copied into the call before the result takes it, which keeps the two paired.
    auto round = [&](std::string id, std::string content) {
      Message call;
      call.Role = "assistant";
      call.ToolCalls = {{.ID = id, .Name = "reader", .Arguments = "{}"}};
      msgs.push_back(call);
      msgs.push_back(srResult("reader", std::move(content), id));
    };
    // Each result meets a different rule: the first is plainly large, the second is large but an
    // error, the third is one byte under the floor, and the fourth is large but recent.
    round("old1", srLines(500));
    round("old2", "Error: " + std::string(4000, 'e'));
    round("old3", std::string(1023, 's'));
    round("new1", srLines(400));  // the recent tail
    Message answer;
    answer.Role = "assistant";
    answer.Content = "done";
    msgs.push_back(answer);
    sess->Replace(msgs);
  }
  testsupport::TempDir state{"stale-results-"};
};

TEST_F(StaleAgentTest, SnipThenPruneWithinTheFoldRange) {
  tools->Add(std::make_shared<tool::testing::FakeTool>("reader", true));
  Seed();
  const std::vector<Message> before = sess->Snapshot().get();
  auto a = MakeAgent(
      {.ContextWindow = 8000, .ArchiveDir = state / "archive", .KeepPolicy = KeepErrorResults});
  auto snip = a->SnipStaleToolResults();
  ASSERT_TRUE(snip) << snip.error().Message();
  // Only old1 qualifies: the keep policy holds back old2, the floor old3, and the range ends
  // before new1.
  EXPECT_EQ(snip->Results, 1);
  ASSERT_FALSE(snip->Archive.empty());
  EXPECT_GT(snip->SavedChars, 0);

  std::vector<Message> after = sess->Snapshot().get();
  // Contents are replaced without adding or dropping messages, so the same index can be compared
  // before and after.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(after[3].Content.starts_with("[snipped tool result — reader, " +
                                           std::to_string(before[3].Content.size()) +
                                           " bytes archived to " + snip->Archive + ";"));
  EXPECT_EQ(after[5], before[5]);  // an error result under the keep policy
  EXPECT_EQ(after[7], before[7]);  // 1023 bytes
  EXPECT_EQ(after[9], before[9]);  // the recent tail
  EXPECT_EQ(snip->SavedChars,
            static_cast<int64_t>(before[3].Content.size() - after[3].Content.size()));
  auto archived = fileutil::ReadFile(snip->Archive);
  ASSERT_TRUE(archived);
  // The archive holds one serialized message per line, with the content from before the snip, and
  // only the message that was rewritten.
  EXPECT_EQ(*archived, provider::MarshalMessage(before[3]) + "\n");

  // Snipping again finds nothing; pruning turns the snipped result into a placeholder without a
  // second archive.
  EXPECT_EQ(a->SnipStaleToolResults()->Results, 0);
  auto prune = a->PruneStaleToolResults();
  ASSERT_TRUE(prune);
  EXPECT_EQ(prune->Results, 1);
  // The path is empty because the only candidate was already snipped and is left out of archiving.
  // The placeholder checked next still names the first archive, taken from the marker.
  EXPECT_EQ(prune->Archive, "");
  EXPECT_EQ(sess->Snapshot()[3].Content, "[elided tool result — reader, " +
                                             std::to_string(before[3].Content.size()) +
                                             " bytes archived to " + snip->Archive +
                                             "; re-run the tool if the data is needed again]");
  // The placeholder opens with the elided marker, which excludes it from later passes.
  EXPECT_EQ(a->PruneStaleToolResults()->Results, 0);
}

TEST_F(StaleAgentTest, NoWindowNoRangeAndArchiveFailure) {
  Seed();
  const std::vector<Message> before = sess->Snapshot().get();
  // Without a window nothing happens.
  EXPECT_EQ(*MakeAgent({.ArchiveDir = state / "a"})->PruneStaleToolResults(), PruneStats{});

  // An archive folder that cannot be made: "archive: ..." and nothing changes.
  ASSERT_FALSE(fileutil::AtomicCreateFile(state / "blocker", "x", 0600));
  // The blocker is a regular file, so no folder can be created beneath it and archiving fails.
  auto failed = MakeAgent({.ContextWindow = 8000, .ArchiveDir = state / "blocker/archive"})
                    ->SnipStaleToolResults();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("archive: ")) << failed.error().Message();
  // Whole messages are compared, which shows that the failure came before any change to the
  // session.
  EXPECT_EQ(sess->Snapshot().get(), before);

  // A huge window leaves no fold range: snip does nothing, prune works on all messages after the
  // first up to the last recent_keep.
  auto wide = MakeAgent({.ContextWindow = 10'000'000, .RecentKeep = 3});
  EXPECT_EQ(wide->SnipStaleToolResults()->Results, 0);
  // This agent has no archive folder, so the prune goes ahead and its placeholders say "not
  // archived".
  auto pruned = wide->PruneStaleToolResults();
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->Results, 2);  // old1 and old2 (no keep policy); new1 is in the last three
  std::vector<Message> after = sess->Snapshot().get();
  EXPECT_TRUE(after[3].Content.starts_with("[elided tool result — reader"));
  EXPECT_TRUE(after[5].Content.starts_with("[elided tool result — reader"));
  // With 11 messages and 3 kept, the pass ends before index 8, so this large result at index 9 is
  // untouched.
  EXPECT_EQ(after[9], before[9]);
}

}  // namespace
}  // namespace kestovan::agent
