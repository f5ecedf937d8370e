// Interrupted-turn recovery: the block, the pending record, the display message, and real turns
// cut off mid-stream or cancelled against the scripted model vendor.
#include "agent/interrupted.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/steer.h"
#include "tool/tool_testing.h"
#include "usertext/usertext.h"

namespace kestovan::agent {
namespace {

using provider::InterruptedToolSummary;
using provider::InterruptedTurnRecovery;
using provider::Message;
using testvendor::ChatStream;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;

// The expected wording and tag are spelled out here and not taken from the production constants,
// so a change to either shows up as a failing test.
constexpr std::string_view kRecoveryHead =
    "<interrupted-turn-recovery>\nThe previous turn was interrupted. Treat these as "
    "host-verified recovery facts, not as a new task.\n";
constexpr std::string_view kRecoveryTail =
    "Before continuing, inspect the current workspace and prior completed tool results. Do not "
    "blindly repeat completed writes. Re-issue any interrupted tool call from scratch with "
    "complete arguments if it is still needed.\n</interrupted-turn-recovery>";

// Only the lines between the fixed opening and closing differ from case to case, so each test
// passes just those.
std::string recoveryBlockOf(std::string_view middle) {
  return std::string(kRecoveryHead) + std::string(middle) + std::string(kRecoveryTail);
}

// Compares whole blocks, so the order of the sections, the separators and the missing final line
// feed are checked along with the values.
TEST(InterruptedRecoveryTest, BlockLines) {
  // Six over the cap of 24 completed tools: t0 to t23 are listed and the last line counts the 6
  // left out.
  std::vector<InterruptedToolSummary> thirty;
  for (int i = 0; i < 30; i++) thirty.push_back({.Name = "t" + std::to_string(i)});
  std::string thirty_lines = "completed_tools:\n";
  for (int i = 0; i < 24; i++) thirty_lines += "- t" + std::to_string(i) + "\n";
  thirty_lines += "- ... 6 additional completed tool pair(s) omitted\n";

  // Ten files against a cap of eight: f8 and f9 must not appear, and no count is printed for them.
  // The second path is 300 characters long, so the same case also covers clipping to 240
  // characters plus the ellipsis.
  std::vector<std::string> files;
  for (int i = 0; i < 10; i++) files.push_back("f" + std::to_string(i));
  files[1] = std::string(300, 'p');
  // Two over the cap of 24 interrupted calls. These share one line, so the omitted count follows
  // after a comma instead of on a line of its own.
  std::vector<std::string> names;
  for (int i = 0; i < 26; i++) names.push_back("n" + std::to_string(i));
  std::string names_line = "interrupted_tools: n0";
  for (int i = 1; i < 24; i++) names_line += ", n" + std::to_string(i);
  names_line += ", ... 2 additional call(s) omitted\n";

  struct Case {
    std::string name;
    InterruptedTurnRecovery rec;
    std::string middle;
  };
  // Fields a case does not set keep their defaults, so each case shows only what its own fields
  // add. The padded names and the quoted file name check that values are trimmed before they are
  // escaped.
  const std::vector<Case> cases = {
      {"a stream cut after some text",
       {.Pending = true, .DroppedPartialText = true},
       "completed_tools: none\ninterrupted_tools: none\nunsafe_partial_output: excluded from "
       "model context (assistant text)\n"},
      {"a cancelled tool round",
       {.Pending = true},
       "completed_tools: none\ninterrupted_tools: none\n"},
      {"reasoning only and both",
       {.InterruptedTools = {" write_file "}, .DroppedPartialReasoning = true},
       "completed_tools: none\ninterrupted_tools: write_file\nunsafe_partial_output: excluded "
       "from model context (reasoning)\n"},
      {"text and reasoning",
       {.DroppedPartialText = true, .DroppedPartialReasoning = true},
       "completed_tools: none\ninterrupted_tools: none\nunsafe_partial_output: excluded from "
       "model context (assistant text and reasoning)\n"},
      {"thirty completed tools",
       {.CompletedTools = thirty},
       thirty_lines + "interrupted_tools: none\n"},
      {"files, diff counts and escaping",
       {.CompletedTools = {{.ID = "c1", .Name = "edit<x>", .Files = files, .Added = 3},
                           {.Name = " a&b ", .Files = {" \"q'.txt "}, .Removed = 2},
                           {.Name = "plain"}},
        .InterruptedTools = {"x<y"}},
       "completed_tools:\n- edit&lt;x&gt; files=f0," + std::string(240, 'p') +
           "\u2026,f2,f3,f4,f5,f6,f7 diff=+3/-0\n- a&amp;b files=&#34;q&#39;.txt diff=+0/-2\n- "
           "plain\ninterrupted_tools: x&lt;y\n"},
      {"twenty-six interrupted calls",
       {.InterruptedTools = names},
       "completed_tools: none\n" + names_line},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InterruptedRecoveryBlock(c.rec), recoveryBlockOf(c.middle)) << c.name;
  }
  EXPECT_EQ(InterruptedRecoveryBlock(std::nullopt), "");
}

TEST(InterruptedRecoveryTest, ClipCountsCodePoints) {
  // Each of these characters takes three bytes in UTF-8, so 239 of them are 717 bytes. A limit
  // that counted bytes would cut well before the letters appended below.
  const std::string han239 = [] {
    std::string s;
    for (int i = 0; i < 239; i++) s += "\u4e2d";
    return s;
  }();
  // Trimming leaves 241 code points, one too many, so the "b" gives way to the ellipsis. The outer
  // spaces must not count towards the limit.
  EXPECT_EQ(clipRecoveryValue("  " + han239 + "ab  "), han239 + "a\u2026");
  // Exactly 240 code points is the longest value that comes back unchanged.
  EXPECT_EQ(clipRecoveryValue(han239 + "a"), han239 + "a");
  EXPECT_EQ(clipRecoveryValue(" \t"), "");
}

Message interruptedUserMsg(std::string content) {
  return Message{.Role = "user", .Content = std::move(content)};
}

// The text is not blank, so the record has DroppedPartialText set, which the table test below
// relies on to recognise the record it gets back.
Message interruptedDisplayMsg(bool pending) {
  return InterruptedDisplayMessage(InterruptedDisplay{.text = "partial", .pending = pending});
}

// Checks which messages end the backward scan and which are passed over. Only a user-authored
// message after the record hides it.
TEST(InterruptedRecoveryTest, PendingRecordOfTheLatestTurn) {
  // Built by the agent's own function, so the case depends on the real steer format being told
  // apart from words the user typed.
  const std::string steer = midTurnSteerMessage("also docs");
  struct Case {
    std::string name;
    std::vector<Message> msgs;
    bool found;
  };
  // The last two user-role cases differ in what follows the leading block: host text after a
  // response-language block does not end the scan, while the user's "next" after a recovery block
  // does.
  const std::vector<Case> cases = {
      {"a pending record last", {interruptedUserMsg("go"), interruptedDisplayMsg(true)}, true},
      {"a record that is not pending",
       {interruptedUserMsg("go"), interruptedDisplayMsg(false)},
       false},
      {"a newer non-pending record does not hide an older pending one",
       {interruptedUserMsg("go"), interruptedDisplayMsg(true), interruptedUserMsg(steer),
        interruptedDisplayMsg(false)},
       true},
      {"followed by a user-authored message",
       {interruptedDisplayMsg(true), interruptedUserMsg("next")},
       false},
      {"followed by a steer note and a host message",
       {interruptedDisplayMsg(true), interruptedUserMsg(steer),
        interruptedUserMsg(
            "<response-language>\nx\n</response-language>\n\nNo tool calls in recent "
            "turns.")},
       true},
      {"a user message with only a recovery block in front is the user's",
       {interruptedDisplayMsg(true),
        interruptedUserMsg("<interrupted-turn-recovery>\nx\n</interrupted-turn-recovery>"
                           "\n\nnext")},
       false},
      {"no messages", {}, false},
  };
  for (const Case& c : cases) {
    auto rec = PendingInterruptedRecovery(c.msgs);
    EXPECT_EQ(rec.has_value(), c.found) << c.name;
    if (rec) {
      EXPECT_TRUE(rec->Pending && rec->DroppedPartialText) << c.name;
    }
  }
}

// Four calls go in and three come out. The second c1 equals the first once its name is trimmed and
// is dropped; c2 has the same name but another ID and stays; c3 has a blank name and stays for
// display only.
TEST(InterruptedRecoveryTest, DisplayMessageKeepsWhatWasShown) {
  InterruptedDisplay shown{.text = "  ",
                           .reasoning = "thinking",
                           .calls = {{.ID = "c1", .Name = " write_file ", .Arguments = "{\"pa"},
                                     {.ID = "c1", .Name = "write_file"},
                                     {.ID = "c2", .Name = "write_file"},
                                     {.ID = "c3", .Name = "  "}},
                           .pending = true,
                           .work_duration_ms = 1234};
  Message m = InterruptedDisplayMessage(shown);
  EXPECT_EQ(m.Role, "tool");
  EXPECT_EQ(m.ToolCallID, kLocalOnlyName);
  EXPECT_EQ(m.Name, kLocalOnlyName);
  EXPECT_TRUE(m.LocalOnly);
  // The two spaces are kept as shown, yet the record below does not report them as dropped text.
  EXPECT_EQ(m.Content, "  ");
  EXPECT_EQ(m.ReasoningContent, "thinking");
  EXPECT_EQ(m.WorkDurationMs, 1234);
  ASSERT_EQ(m.ToolCalls.size(), 3u);
  EXPECT_EQ(m.ToolCalls[0], (provider::ToolCall{.ID = "c1", .Name = "write_file"}));
  EXPECT_EQ(m.ToolCalls[1].ID, "c2");
  EXPECT_EQ(m.ToolCalls[2].Name, "");
  ASSERT_TRUE(m.InterruptedTurn);
  // Comparing the whole record also checks the fields not named here: no completed tools and
  // DroppedPartialText false. The tool name appears twice because c1 and c2 are separate calls,
  // and the nameless c3 adds no entry.
  EXPECT_EQ(*m.InterruptedTurn,
            (InterruptedTurnRecovery{.Pending = true,
                                     .InterruptedTools = {"write_file", "write_file"},
                                     .DroppedPartialReasoning = true}));
}

// ---- Turns against the scripted vendor ----------------------------------------------------------

class InterruptedRunTest : public AgentFixture {
 protected:
  // The user messages of request i, in order.
  std::vector<std::string> UserContents(size_t i) {
    // Besides collecting the user messages, this checks every message of the request for the
    // local-only marker, so each test that calls it also verifies that display messages were not
    // sent to the model.
    std::vector<std::string> out;
    auto body = Requests().at(i).JSON();
    EXPECT_TRUE(body);
    for (const auto& m : (*body)["messages"]) {
      if (m["role"] == "user") out.push_back(m["content"].get<std::string>());
      EXPECT_NE(m.value("tool_call_id", ""), kLocalOnlyName) << "a local-only message was sent";
    }
    return out;
  }
  // Reads the session and not the requests, since these messages exist only there. The order is
  // that of the session, oldest first.
  std::vector<Message> LocalOnly() const {
    std::vector<Message> out;
    for (const auto& m : sess->Snapshot()) {
      if (m.LocalOnly) out.push_back(m);
    }
    return out;
  }
};

TEST_F(InterruptedRunTest, AStreamCutMidTextStartsTheNextTurnWithTheFacts) {
  Enqueue(ChatStream().Text("half an ans").Cut(), 4);  // three mended, the fourth ends the turn
  auto a = MakeAgent();
  // Run returns an error value that tests true on failure, so this expects the turn to fail, while
  // the ASSERT_FALSE calls further down expect success.
  ASSERT_TRUE(a->Run(base::Background(), "hi"));
  std::vector<Message> shown = LocalOnly();
  // Each cut attempt leaves its own display message, including those that were retried within the
  // turn.
  ASSERT_EQ(shown.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(shown[i].Content, "half an ans");
    ASSERT_TRUE(shown[i].InterruptedTurn);
    // Only the interruption that ended the turn is pending; the three before it were followed by
    // another attempt.
    EXPECT_EQ(shown[i].InterruptedTurn->Pending, i == 3) << i;
    EXPECT_TRUE(shown[i].InterruptedTurn->DroppedPartialText);
    EXPECT_TRUE(shown[i].InterruptedTurn->InterruptedTools.empty());
  }

  Enqueue(ChatText("done"));
  ASSERT_FALSE(a->Run(base::Background(), "go on"));
  // Requests 0 to 3 were the four cut attempts, so the new turn starts at index 4.
  const size_t first = 4;  // the next turn's first request
  std::vector<std::string> users = UserContents(first);
  ASSERT_FALSE(users.empty());
  // The block comes first, then a blank line, then the user's words, all in one user message.
  EXPECT_EQ(users.back(), recoveryBlockOf("completed_tools: none\ninterrupted_tools: "
                                          "none\nunsafe_partial_output: excluded from model "
                                          "context (assistant text)\n") +
                              "\n\ngo on");
  // The stored message keeps the user's own words for display; the record is answered once.
  const provider::SharedMessages snap = sess->Snapshot();
  // Searches from the end for the newest user message. The snapshot is kept in a named variable
  // because these iterators point into it.
  auto last_user = std::find_if(snap.get().rbegin(), snap.get().rend(),
                                [](const Message& m) { return m.Role == "user"; });
  ASSERT_NE(last_user, snap.get().rend());
  EXPECT_EQ(usertext::UserMessageText(*last_user), "go on");
  // "go on" now follows the pending record in the session, so the scan stops there and the third
  // turn is sent without a block.
  Enqueue(ChatText("ok"));
  ASSERT_FALSE(a->Run(base::Background(), "again"));
  EXPECT_EQ(UserContents(Requests().size() - 1).back(), "again");
}

TEST_F(InterruptedRunTest, AMendedInterruptionLeavesNothingPending) {
  // The stream breaks inside the arguments, leaving JSON that cannot be parsed. The reply queued
  // next lets the same turn finish.
  Enqueue(ChatStream().ToolCallStart(0, "c0", "write_file").ToolCallArguments(0, "{\"pa").Cut());
  Enqueue(ChatText("recovered"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "write it"));
  std::vector<Message> shown = LocalOnly();
  ASSERT_EQ(shown.size(), 1u);
  // The expected call has no arguments, which shows that the half-streamed text was not kept.
  EXPECT_EQ(shown[0].ToolCalls,
            (std::vector<provider::ToolCall>{{.ID = "c0", .Name = "write_file"}}));
  ASSERT_TRUE(shown[0].InterruptedTurn);
  // Pending is left at its default of false: the turn went on to succeed, so there is nothing to
  // tell the next one. The interrupted call's name is still recorded.
  EXPECT_EQ(*shown[0].InterruptedTurn,
            (InterruptedTurnRecovery{.InterruptedTools = {"write_file"}}));

  Enqueue(ChatText("ok"));
  ASSERT_FALSE(a->Run(base::Background(), "next"));
  // The message arrives exactly as typed, although the session still holds a record of an
  // interruption.
  EXPECT_EQ(UserContents(Requests().size() - 1).back(), "next");
}

// Here the model's reply arrives complete and the turn is stopped while the tool runs, so there is
// no partial text or reasoning to report.
TEST_F(InterruptedRunTest, ACancelledToolRoundIsReportedWithoutPartialOutput) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto stopper =
      std::make_shared<tool::testing::FakeTool>("stop_here", true, R"({"type":"object"})");
  // The lambda takes its own copy of the cancel function, which it can call whenever the agent
  // runs the tool.
  stopper->OnRun([cancel = cancel](const base::Context&,
                                   std::string_view) mutable -> base::Result<std::string> {
    // The tool cancels the turn's context and then returns normally, so the turn ends because of
    // the cancellation and not because of a tool error.
    cancel();
    return std::string("stopped");
  });
  tools->Add(stopper);
  Enqueue(ChatToolCalls({ChatToolCall{"c1", "stop_here", "{}"}}));
  auto a = MakeAgent();
  ASSERT_TRUE(a->Run(ctx, "run it"));
  std::vector<Message> shown = LocalOnly();
  ASSERT_EQ(shown.size(), 1u);
  // The display message is empty in this case and serves only to carry the pending record.
  EXPECT_EQ(shown[0].Content, "");
  EXPECT_TRUE(shown[0].ToolCalls.empty());
  EXPECT_EQ(shown[0].InterruptedTurn, (InterruptedTurnRecovery{.Pending = true}));

  Enqueue(ChatText("ok"));
  // Needs a fresh context, because the one used above stays cancelled.
  ASSERT_FALSE(a->Run(base::Background(), "continue"));
  // Pending alone is enough to produce a block: both tool lists read "none" and the partial-output
  // line is absent.
  EXPECT_EQ(UserContents(Requests().size() - 1).back(),
            recoveryBlockOf("completed_tools: none\ninterrupted_tools: none\n") + "\n\ncontinue");
}

}  // namespace
}  // namespace kestovan::agent
