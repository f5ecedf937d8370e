/*
 * Checks the interrupted-turn functions on small hand-built transcripts, going from whole repairs
 * to the separate rules for rounds, summaries, start search and recovery branches. The helpers
 * build messages in the shape the code under test expects, and most tests compare positions in the
 * repaired list with positions in the input. Only the last test touches the disk, because recovery
 * branches are found through saved metadata.
 */
#include "control/interrupted.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "agent/steer.h"
#include "session/meta.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

using provider::InterruptedToolSummary;
using provider::Message;
using provider::ToolCall;

// A creation time of 0 stands for an undated message, which a search by a later start time passes
// over.
Message irMsg(std::string role, std::string content, int64_t created = 0) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.CreatedAt = created;
  return m;
}

Message irCalls(std::vector<ToolCall> calls, std::string content = "") {
  Message m = irMsg("assistant", std::move(content));
  m.ToolCalls = std::move(calls);
  return m;
}

// Copies id and name exactly from the call, which is what makes the pair count as a complete
// round; the failing cases pass in an altered call.
Message irResult(const ToolCall& call, std::string content) {
  Message m = irMsg("tool", std::move(content));
  m.ToolCallID = call.ID;
  m.Name = call.Name;
  return m;
}

// All four marks are needed: the role and the flag alone would not show that the original id and
// name were replaced.
bool irDisplayOnly(const Message& m) {
  return m.Role == "tool" && m.LocalOnly && m.ToolCallID == agent::kLocalOnlyName &&
         m.Name == agent::kLocalOnlyName;
}

TEST(InterruptedTurn, CancelledBeforeTheModelAnsweredKeepsTheUserMessageAndOnePlaceholder) {
  // The user message is the last one, so the tail after it is empty and the repair has to add its
  // own carrier for the record.
  const std::vector<Message> msgs = {irMsg("system", "sys"), irMsg("user", "do it")};
  auto out = repairCancelledVisibleTurn(msgs, 1, std::nullopt, nullptr);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[1].Content, "do it");
  const Message& placeholder = (*out)[2];
  EXPECT_TRUE(irDisplayOnly(placeholder));
  EXPECT_EQ(placeholder.Content, "");
  ASSERT_TRUE(placeholder.InterruptedTurn);
  // Compares the whole record, so this also proves that both tool lists are empty and no dropped
  // text or reasoning is reported.
  EXPECT_EQ(*placeholder.InterruptedTurn, (provider::InterruptedTurnRecovery{.Pending = true}));

  // Nothing after the start and no user message: nothing changes.
  EXPECT_FALSE(repairCancelledVisibleTurn(msgs, 2, std::nullopt, nullptr));
}

TEST(InterruptedTurn, CompletedRoundsStayAndTheCutRoundBecomesDisplayEntries) {
  // The argument and the diff name different files on purpose, so the summary must join both
  // sources. The two diff headers name the same file, which must appear once.
  const ToolCall edit{.ID = "c1",
                      .Name = "edit",
                      .Arguments = R"({"path":"src/a.go"})",
                      .Diff = "--- a/src/b.go\n+++ b/src/b.go\n@@\n",
                      .Added = 3,
                      .Removed = 1};
  const ToolCall bash{.ID = "c2", .Name = "bash", .Arguments = R"({"command":"make"})"};
  const ToolCall read{.ID = "c3", .Name = "read_file", .Arguments = R"({"path":"x"})"};
  const ToolCall write{.ID = "c4", .Name = "write_file", .Arguments = "{}"};
  // Two calls but only one result follows, so the count is 1 against 2 and the round is cut.
  Message partial = irCalls({read, write}, "now writing");
  partial.ReasoningContent = "thinking";
  partial.ReasoningSignature = "sig";
  const std::vector<Message> msgs = {
      irMsg("system", "sys"),
      irMsg("user", "task"),
      irCalls({edit}),
      irResult(edit, "ok"),
      irCalls({bash}),
      irResult(bash, "Cancelled: by user"),  // a completed round, but its call was interrupted
      partial,
      irResult(read, "contents"),  // the third round lacks the write's result
  };
  auto out = repairCancelledVisibleTurn(msgs, 1, std::nullopt, nullptr);
  ASSERT_TRUE(out);
  // Eight messages go in and eight come out: six unchanged, then the partial answer and its single
  // result as display entries.
  ASSERT_EQ(out->size(), 8u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ((*out)[i], msgs[i]) << i;

  const Message& shown = (*out)[6];
  EXPECT_TRUE(irDisplayOnly(shown));
  EXPECT_EQ(shown.Content, "now writing");
  EXPECT_EQ(shown.ReasoningContent, "thinking");
  // The reasoning text is still shown, but its signature must be gone.
  EXPECT_EQ(shown.ReasoningSignature, "");
  // Only id and name are left of each call; the arguments are not carried into the display entry.
  EXPECT_EQ(shown.ToolCalls, (std::vector<ToolCall>{{.ID = "c3", .Name = "read_file"},
                                                    {.ID = "c4", .Name = "write_file"}}));
  // Only the last display entry may carry the record.
  EXPECT_FALSE(shown.InterruptedTurn);

  const Message& last = (*out)[7];
  EXPECT_TRUE(irDisplayOnly(last));
  EXPECT_EQ(last.Content, "contents");
  // The result's own id and name now live in this one call, since the marker took their place on
  // the message.
  EXPECT_EQ(last.ToolCalls, (std::vector<ToolCall>{{.ID = "c3", .Name = "read_file"}}));
  ASSERT_TRUE(last.InterruptedTurn);
  const auto& rec = *last.InterruptedTurn;
  EXPECT_TRUE(rec.Pending);
  EXPECT_EQ(rec.CompletedTools,
            (std::vector<InterruptedToolSummary>{{.ID = "c1",
                                                  .Name = "edit",
                                                  .Files = {"src/a.go", "src/b.go"},
                                                  .Added = 3,
                                                  .Removed = 1}}));
  // bash comes from the cancelled result inside a complete round, the other two from the partial
  // answer. The lone read_file result names its tool a second time and adds nothing.
  EXPECT_EQ(rec.InterruptedTools, (std::vector<std::string>{"bash", "read_file", "write_file"}))
      << "each name once, first seen first";
  // Set by the partial answer's "now writing"; the text of a tool result does not set it.
  EXPECT_TRUE(rec.DroppedPartialText);
  EXPECT_TRUE(rec.DroppedPartialReasoning);
}

// Each case breaks the form of a round in one way, and one broken call is enough to turn the whole
// round into display entries.
TEST(InterruptedTurn, RoundsThatAreNotCompleteBecomeDisplayEntries) {
  const ToolCall call{.ID = "c1", .Name = "edit", .Arguments = "{}"};
  struct Case {
    const char* name;
    std::vector<Message> round;
  };
  // The renamed case differs by one leading space, which shows that names are compared untrimmed.
  // In the unnamed case the call's name is blank after trimming.
  const Case cases[] = {
      {"missing result", {irCalls({call})}},
      {"another id", {irCalls({call}), irResult(ToolCall{.ID = "zz", .Name = "edit"}, "ok")}},
      {"renamed", {irCalls({call}), irResult(ToolCall{.ID = "c1", .Name = " edit"}, "ok")}},
      {"bad arguments",
       {irCalls({ToolCall{.ID = "c1", .Name = "edit", .Arguments = "{"}}), irResult(call, "ok")}},
      {"unnamed", {irCalls({ToolCall{.ID = "c1", .Name = " "}}), irResult(call, "ok")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> msgs = {irMsg("user", "task")};
    msgs.insert(msgs.end(), c.round.begin(), c.round.end());
    EXPECT_FALSE(completeToolTurnEnd(msgs, 1).second);
    auto out = repairCancelledVisibleTurn(msgs, 0, std::nullopt, nullptr);
    ASSERT_TRUE(out);
    // Each message of the broken round becomes exactly one display entry, so the length stays the
    // same and no placeholder is added.
    ASSERT_EQ(out->size(), msgs.size());
    for (size_t i = 1; i < out->size(); ++i) EXPECT_TRUE(irDisplayOnly((*out)[i])) << i;
    ASSERT_TRUE(out->back().InterruptedTurn);
    EXPECT_TRUE(out->back().InterruptedTurn->CompletedTools.empty());
  }
}

TEST(InterruptedTurn, ToolSummaryListsAtMostEightFilesAndSkipsDevNull) {
  // The JSON puts file before path, yet the expected list starts with the path value.
  ToolCall call{.ID = "c", .Name = " apply_patch ", .Arguments = R"({"file":"f0","path":"p"})"};
  // The first header repeats p and is skipped as a duplicate, and the second has no "b/" and so
  // matches no header.
  call.Diff = "--- a/p\n+++ /dev/null\n*** Add File: n1\n";
  // Ten more files against a limit of eight: p, f0 and n1 are already in, so u1 to u5 fit and u6
  // to u10 are left out.
  for (int i = 1; i <= 10; ++i) call.Diff += "*** Update File: u" + std::to_string(i) + "\n";
  const InterruptedToolSummary got = interruptedToolSummary(call);
  EXPECT_EQ(got.Name, "apply_patch");
  EXPECT_EQ(got.Files, (std::vector<std::string>{"p", "f0", "n1", "u1", "u2", "u3", "u4", "u5"}));

  // The last text is the placeholder written out in full, so a change to the provider's constant
  // makes this fail.
  for (const char* text :
       {"cancelled: stop", "  CANCELLED: x", "error: context canceled", "Context Cancelled by host",
        "[no result: the previous turn was interrupted before this tool call "
        "completed]"}) {
    EXPECT_TRUE(toolResultWasInterrupted(text)) << text;
  }
  // The prefix counts only at the very start, and a bare "canceled" is not enough without
  // "context" before it.
  for (const char* text : {"", "not cancelled: here", "canceled"}) {
    EXPECT_FALSE(toolResultWasInterrupted(text)) << text;
  }
}

TEST(InterruptedTurn, TheFallbackUserMessageStandsInWhenTheTranscriptHasNone) {
  // Start index 1 equals the list's length, so the fallback is the only possible source of a user
  // message.
  const std::vector<Message> msgs = {irMsg("system", "sys")};
  Message fallback = irMsg("user", "the task");
  fallback.Images = {"data:image/png;base64,AAAA"};
  auto out = repairCancelledVisibleTurn(msgs, 1, std::nullopt, &fallback);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[1].Content, "the task");
  EXPECT_EQ((*out)[1].Images, fallback.Images);
  EXPECT_TRUE((*out)[2].InterruptedTurn);

  // Blank text is not kept as a user message, and with nothing after the start the repair returns
  // no list.
  const Message blank = irMsg("user", "  \n");
  EXPECT_FALSE(repairCancelledVisibleTurn(msgs, 1, std::nullopt, &blank));
}

TEST(InterruptedTurn, TheTurnStartIsFoundByCreationTimeThenByTextThenByIndex) {
  using namespace std::chrono;
  const base::Time started = base::Time(milliseconds(5'000));
  // The times are out of order on purpose: the steer at 6000 stands before the message at 5000, so
  // position and not the smallest time decides.
  const std::vector<Message> msgs = {
      irMsg("user", "first", 4'000), irMsg("assistant", "a"),
      irMsg("user", std::string(agent::kMidTurnSteerWrapper) + "\nsteer", 6'000),
      irMsg("user", "second", 5'000), irMsg("user", "second", 7'000)};
  const Message second = irMsg("user", "second");
  struct Case {
    const char* name;
    int64_t start;
    bool preserve;
    std::optional<base::Time> at;
    const Message* fallback;
    size_t want;
    bool found;
  };
  // With the start at 5000, index 0 is too old. Index 2 is a steer and is taken only without
  // preserve; otherwise index 3 wins, its time being exactly the start.
  const Case cases[] = {
      {"time, steer skipped", 0, true, started, nullptr, 3, true},
      {"time, steer taken without preserve", 0, false, started, nullptr, 2, true},
      {"text, last match", 0, true, std::nullopt, &second, 4, true},
      {"index", 0, true, std::nullopt, nullptr, 0, true},
      {"index not a user message", 1, true, std::nullopt, nullptr, 0, false},
      {"nothing recent enough falls back to the index", 0, true, base::Time(milliseconds(9'000)),
       nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [index, found] = resolveInterruptedTurnStart(msgs, c.start, c.preserve, c.at, c.fallback);
    EXPECT_EQ(found, c.found);
    // The index has no meaning when nothing was found, so it is left unchecked.
    if (c.found) {
      EXPECT_EQ(index, c.want);
    }
  }
}

TEST(InterruptedTurn, AnInterruptedDisplayIsFoundOnlyInTheTurnsTail) {
  std::vector<Message> msgs = {irMsg("user", "one"), irMsg("user", "two")};
  EXPECT_FALSE(hasInterruptedDisplayFrom(msgs, 1, std::nullopt, nullptr));
  auto repaired = repairCancelledVisibleTurn(msgs, 1, std::nullopt, nullptr);
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(hasInterruptedDisplayFrom(*repaired, 1, std::nullopt, nullptr));
  // The record now sits at index 2 and the new turn starts at 3, so a search from there must not
  // see it.
  repaired->push_back(irMsg("user", "three"));
  EXPECT_FALSE(hasInterruptedDisplayFrom(*repaired, 3, std::nullopt, nullptr));
}

TEST(InterruptedTurn, ARecoveryBranchCreatedAfterTheMarkerContinuedTheTurn) {
  testsupport::TempDir dir("kestovan-interrupted-");
  const std::string path = dir / "chat.jsonl";
  const base::Time marked = base::Time(std::chrono::seconds(1'000'000));
  const session::InFlightTurnMeta marker{.StartMessageIndex = 1, .StartedAt = marked};
  // No branch has been written yet, so this is the answer for an empty folder.
  EXPECT_FALSE(interruptedTurnContinuedOnRecoveryBranch(path, marker));

  auto branch = [&](const std::string& name, bool recovered, base::Time created) {
    const std::string p = dir / name;
    std::ofstream(p) << R"({"role":"user","content":"hi"})"
                     << "\n";
    session::BranchMeta meta;
    meta.ID = session::BranchID(p);
    // Has to equal the branch id of chat.jsonl, or none of these branches would count as its
    // children.
    meta.ParentID = "chat";
    meta.Recovered = recovered;
    meta.CreatedAt = created;
    ASSERT_FALSE(session::SaveBranchMeta(p, meta));
  };
  // These two fail one condition each: the first is a recovery but older than the marker, the
  // second is newer but no recovery.
  branch("older-recovery.jsonl", true, marked - std::chrono::seconds(5));
  branch("plain-fork.jsonl", false, marked + std::chrono::seconds(5));
  EXPECT_FALSE(interruptedTurnContinuedOnRecoveryBranch(path, marker));
  branch("newer-recovery.jsonl", true, marked + std::chrono::seconds(5));
  EXPECT_TRUE(interruptedTurnContinuedOnRecoveryBranch(path, marker));
}

}  // namespace
}  // namespace kestovan::control
