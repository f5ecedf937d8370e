/*
 * Checks how a stored transcript becomes the history a desktop view shows: how it is split into
 * pages of user turns, how messages turn into display records and notices, and which checkpoint
 * belongs to which turn. The first tests call the conversion functions on message lists built by
 * small helpers and compare the result as short strings. The fixture tests go through the app
 * instead, with history coming from a tab's controller, from a saved session on disk or from a
 * connected remote workbench. Two of them change a tab from a second thread while reading it, so
 * writes to app and tab state hold the app's mutex.
 */
#include "desktop/history_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/steer.h"
#include "base/json.h"
#include "control/compose.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/display_sidecars.h"
#include "desktop/display_turns.h"
#include "desktop/fake_session_test.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "remote/protocol/records_events.h"
#include "session/save.h"
#include "session/session.h"

namespace kestovan::desktop {
namespace {
// Its own scope: the helpers' short names hide those of other tests in a unity build.
namespace historytest {

namespace fs = std::filesystem;
using provider::Message;

// ---- a small transcript builder ----

Message user(const std::string& text) {
  // Content and RawContent get the same text here, so nothing differs between what was typed and
  // what is stored. Tests about recorded display texts or plan prefixes build their user messages
  // by hand instead, because those need the two fields to differ or RawContent to stay empty.
  return {.Role = "user", .Content = text, .RawContent = text};
}
Message assistant(const std::string& text) { return {.Role = "assistant", .Content = text}; }
// Guidance taken into a running turn.
Message steer(const std::string& text) {
  // The role is "user", just like a typed message; only the wrapping of the content marks it as
  // guidance. Code that counts turns by role alone would therefore count it as a turn.
  return {.Role = "user", .Content = agent::midTurnSteerMessage(text)};
}
// Guidance queued when the turn ended, kept for display only.
Message unappliedSteer(const std::string& text) {
  // Carries the same local-only name, call id and flag as the interrupted record below, so the two
  // kinds can be told apart only by the steer text in Content and by InterruptedTurn.
  return {.Role = "tool",
          .Content = agent::midTurnSteerMessage(text),
          .ToolCallID = std::string(agent::kLocalOnlyName),
          .Name = std::string(agent::kLocalOnlyName),
          .LocalOnly = true};
}
Message planApproval() {
  return {.Role = "user", .Content = std::string(control::kPlanApprovedInstruction)};
}
// The display-only record of an interrupted turn with nothing left to show.
Message interrupted() {
  Message m{.Role = "tool",
            .ToolCallID = std::string(agent::kLocalOnlyName),
            .Name = std::string(agent::kLocalOnlyName),
            .LocalOnly = true};
  // A default-built value is enough to mark the record as an interruption. Content stays empty,
  // which is the case where no partial answer has to be shown before the notice.
  m.InterruptedTurn = provider::InterruptedTurnRecovery{};
  return m;
}
Message call(const std::string& id, const std::string& name, const std::string& args) {
  // An assistant message with one tool call and no text. The id has to equal the one passed to
  // result() for the two to form a pair, and args is JSON text, not a parsed object.
  return {.Role = "assistant", .ToolCalls = {{.ID = id, .Name = name, .Arguments = args}}};
}
Message result(const std::string& id, const std::string& name, const std::string& content) {
  return {.Role = "tool", .Content = content, .ToolCallID = id, .Name = name};
}

// Two leading messages, then one user turn per number with its answer; every tenth turn also
// holds a steer message and, with approvals, every 25th the plan-approval message (neither starts
// a turn).
std::vector<Message> turns(int n, bool approvals = false) {
  // Turn 0 sits at index 2, and each later turn is two places further plus one for each steer
  // before it. Turn 5 is at 2 + 10 + 1 = 13, and turn 75 at 2 + 150 + 8 = 160. Tests look
  // positions up with positionOf() because this shift makes fixed indices easy to get wrong.
  std::vector<Message> out = {{.Role = "system", .Content = "sys"}, assistant("welcome")};
  for (int i = 0; i < n; ++i) {
    out.push_back(user("turn " + std::to_string(i)));
    if (i % 10 == 3) out.push_back(steer("steer " + std::to_string(i)));
    if (approvals && i % 25 == 7) out.push_back(planApproval());
    out.push_back(assistant("answer " + std::to_string(i)));
  }
  return out;
}

// Returns the first message whose whole content matches, so the searched text must be unique in
// the list. A miss marks the test as failed but does not stop it: the caller goes on with index 0.
size_t positionOf(const std::vector<Message>& msgs, const std::string& content) {
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].Content == content) return i;
  }
  ADD_FAILURE() << "no message " << content;
  return 0;
}

// Filters on the role after conversion. Steer messages have become notices by then, so the number
// of entries equals the number of visible user turns.
std::vector<std::string> userContents(const std::vector<HistoryMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m.Role == "user") out.push_back(m.Content);
  }
  return out;
}

// "role:content" (notices: "notice:code:content") of each message, for order checks.
std::vector<std::string> shape(const std::vector<HistoryMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    // A notice without a code gives two colons in a row, as in "notice::↪ steer 13". The empty
    // code stays visible in the expected strings, so a code that appears or vanishes by mistake
    // changes the comparison.
    out.push_back(m.Role == "notice" ? "notice:" + m.Code + ":" + m.Content
                                     : m.Role + ":" + m.Content);
  }
  return out;
}

// Stands for a session with no recorded display texts: each stored text goes straight to the
// replay conversion. Tests that do have recorded texts use a resolver that falls back to the same
// call.
const displayTextResolver kNoDisplays = [](std::string_view stored) {
  return historyReplayUserContent(stored);
};

// ---- pages ----

TEST(HistoryPageTest, PagesCountVisibleUserTurnsFromTheNewest) {
  // bound and size are the request, start and end the expected half-open range of turns. A page
  // covers turns start to end - 1, and its start is the bound to pass for the next older page.
  struct Case {
    int turns;
    int64_t bound, size;
    int64_t start, end;
    bool hasOlder;
  };
  // A bound of 0, below 0 or above the total means the newest turns: 131 of 130 ends at 130. A
  // size of 0 or less becomes 60, so 250 turns with size -1 start at 190. A size above 200 is cut
  // to 200, so 500 starts at 250 - 200 = 50. The first three rows walk back through one
  // transcript, 70..130, then 10..70, then 0..10, where the last page is shorter than asked.
  const Case cases[] = {
      {130, 0, 60, 70, 130, true},   {130, 70, 60, 10, 70, true},    {130, 10, 60, 0, 10, false},
      {130, 131, 60, 70, 130, true}, {130, -3, 0, 70, 130, true},    {250, 0, 500, 50, 250, true},
      {250, 0, -1, 190, 250, true},  {130, 130, 200, 0, 130, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.turns << " turns, bound " << c.bound << ", size " << c.size);
    const auto msgs = turns(c.turns);
    const desktop::HistoryPage page =
        historyPageFromProviderMessages(msgs, kNoDisplays, {}, nullptr, c.bound, c.size);
    EXPECT_EQ(page.StartTurn, c.start);
    EXPECT_EQ(page.EndTurn, c.end);
    EXPECT_EQ(page.TotalTurns, c.turns);
    EXPECT_EQ(page.HasOlder, c.hasOlder);
    const auto users = userContents(page.Messages);
    // This has to be an ASSERT: a wrong count ends the test before front() and back() could run on
    // an empty list. The range is at least ten turns long in each case.
    ASSERT_EQ(static_cast<int64_t>(users.size()), c.end - c.start);
    EXPECT_EQ(users.front(), "turn " + std::to_string(c.start));
    EXPECT_EQ(users.back(), "turn " + std::to_string(c.end - 1));
    // The leading messages come only with the first turn; the last turn's answer closes the page.
    EXPECT_EQ(page.Messages.front().Content, c.start == 0 ? "sys" : users.front());
    EXPECT_EQ(page.Messages.back().Content, "answer " + std::to_string(c.end - 1));
  }
}

TEST(HistoryPageTest, SteerAndPlanApprovalStayInsideTheirTurn) {
  const auto msgs = turns(30, true);
  // Bound 14 with size 1 selects turn 13 alone, one of the turns that hold a steer message. The
  // steer comes out as a notice between question and answer, and does not end the page early.
  const auto page = historyPageFromProviderMessages(msgs, kNoDisplays, {}, nullptr, 14, 1);
  EXPECT_EQ(shape(page.Messages), (std::vector<std::string>{"user:turn 13", "notice::↪ steer 13",
                                                            "assistant:answer 13"}));
  const auto approval = historyPageFromProviderMessages(msgs, kNoDisplays, {}, nullptr, 8, 1);
  // Turn 7 holds the plan-approval message, which has the user role in the transcript but leaves
  // no record on the page at all.
  EXPECT_EQ(shape(approval.Messages),
            (std::vector<std::string>{"user:turn 7", "assistant:answer 7"}));
  // The transcript also holds three steers, at turns 3, 13 and 23, and one approval at turn 7. A
  // count by role would give 34 here.
  EXPECT_EQ(approval.TotalTurns, 30);
}

TEST(HistoryPageTest, NoVisibleUserMessageGivesAnEmptyPage) {
  const std::vector<Message> msgs = {{.Role = "system", .Content = "sys"}, assistant("hello")};
  const auto page = historyPageFromProviderMessages(msgs, kNoDisplays, {}, nullptr, 0, 0);
  // With no user turn there is nothing to anchor a page to, so even the two leading messages are
  // left out. The unpaged conversion at the end of this test still returns both, so a caller that
  // wants them has to ask for the whole list.
  EXPECT_EQ(page, desktop::HistoryPage{});
  // Fixes the exact wire form, including the key order and an empty array for messages rather than
  // null or a missing key.
  EXPECT_EQ(ToJson(page).dump(),
            R"({"messages":[],"startTurn":0,"endTurn":0,"totalTurns":0,"hasOlder":false})");
  EXPECT_EQ(shape(historyMessagesWithPlannerDisplays(msgs, kNoDisplays, {}, nullptr)),
            (std::vector<std::string>{"system:sys", "assistant:hello"}));
}

TEST(HistoryPageTest, CheckpointTurnsFollowTheirMessagesOntoThePage) {
  const auto msgs = turns(130);
  const auto t75 = static_cast<int64_t>(positionOf(msgs, "turn 75"));
  const auto t5 = static_cast<int64_t>(positionOf(msgs, "turn 5"));
  // The key is a message's index in the full transcript, not its turn number, and the value is the
  // checkpoint's turn. A page starts part way into the transcript, so the lookup must use the
  // original index and not the position on the page. The value 0 for turn 5 is there to show that
  // zero is a real checkpoint turn and not "none".
  const checkpointTurnMap checkpoints = {{t75, 7}, {t5, 0}};

  const auto page = historyPageFromProviderMessages(msgs, kNoDisplays, {}, &checkpoints, 0, 60);
  std::map<std::string, int64_t> bound;
  for (const auto& m : page.Messages) {
    if (m.CheckpointTurn) bound[m.Content] = *m.CheckpointTurn;
  }
  // The page covers turns 70 to 129, so only turn 75 is on it; the entry for turn 5 must not
  // attach itself to some other message.
  EXPECT_EQ(bound, (std::map<std::string, int64_t>{{"turn 75", 7}}));

  // Bound 10 gives turns 0 to 9, the page that holds turn 5. The map entry must be present with
  // the value 0, which works only because CheckpointTurn is optional and is tested for presence,
  // not for being non-zero.
  const auto first = historyPageFromProviderMessages(msgs, kNoDisplays, {}, &checkpoints, 10, 60);
  bound.clear();
  for (const auto& m : first.Messages) {
    if (m.CheckpointTurn) bound[m.Content] = *m.CheckpointTurn;
  }
  EXPECT_EQ(bound, (std::map<std::string, int64_t>{{"turn 5", 0}}));

  // The list has one entry per visible user turn, indexed by turn number, with -1 where no
  // checkpoint exists: 130 turns less the two bound ones leave 128. A null map gives -1 throughout
  // instead of an empty list.
  const auto list = historyCheckpointTurns(msgs, kNoDisplays, &checkpoints);
  ASSERT_EQ(list.size(), 130u);
  EXPECT_EQ(list[5], 0);
  EXPECT_EQ(list[75], 7);
  EXPECT_EQ(std::count(list.begin(), list.end(), -1), 128);
  EXPECT_EQ(historyCheckpointTurns(msgs, kNoDisplays, nullptr), std::vector<int64_t>(130, -1));
}

// This overload takes records that are already converted, where steers are notices, so counting by
// the user role is enough. It follows the same range rules: 5 turns with bound 0 and size 2 give
// turns 3 and 4, while bound 1 leaves only turn 0 although two were asked for. What stands before
// the first user record comes along only with turn 0.
TEST(HistoryPageTest, PagesOfHistoryMessagesCountEveryUserRecord) {
  std::vector<HistoryMessage> msgs = {{.Role = "notice", .Content = "lead"}};
  for (int i = 0; i < 5; ++i) {
    msgs.push_back({.Role = "user", .Content = "u" + std::to_string(i)});
    msgs.push_back({.Role = "assistant", .Content = "a" + std::to_string(i)});
  }
  const auto newest = historyPageFromMessages(msgs, 0, 2);
  EXPECT_EQ(shape(newest.Messages),
            (std::vector<std::string>{"user:u3", "assistant:a3", "user:u4", "assistant:a4"}));
  EXPECT_EQ(newest.StartTurn, 3);
  EXPECT_TRUE(newest.HasOlder);
  const auto oldest = historyPageFromMessages(msgs, 1, 2);
  EXPECT_EQ(shape(oldest.Messages),
            (std::vector<std::string>{"notice::lead", "user:u0", "assistant:a0"}));
  EXPECT_FALSE(oldest.HasOlder);
  EXPECT_EQ(historyPageFromMessages({}, 0, 0), desktop::HistoryPage{});
}

// ---- conversion ----

TEST(HistoryConversionTest, NoticesOfSteeringAndInterruptedTurns) {
  const std::vector<Message> msgs = {user("start"),       assistant("working"),
                                     steer("also tests"), unappliedSteer("and docs"),
                                     interrupted(),       user("again")};
  // The order of the transcript is kept and each special message becomes one notice. Applied
  // guidance has no code, while unapplied guidance and the interruption each carry their own, so a
  // view can tell them apart without reading the text.
  EXPECT_EQ(shape(historyMessagesWithPlannerDisplays(msgs, kNoDisplays, {}, nullptr)),
            (std::vector<std::string>{
                "user:start", "assistant:working", "notice::↪ also tests",
                "notice:unapplied_steer:" + unappliedSteerNotice("and docs").Content,
                "notice:cancelled_turn_display:" + interruptedTurnDisplayNotice().Content,
                "user:again"}));
  // The wording is compared in full here, and the typed guidance follows on its own line. The
  // other expectations build their text by calling the same function, so this is the one that
  // catches a changed wording.
  EXPECT_EQ(unappliedSteerNotice("x").Content,
            "Guidance was not applied because the turn ended before it could be processed. Send "
            "it again if it is still needed:\nx");
  EXPECT_EQ(unappliedSteerNotice("x").Level, "warn");
  EXPECT_EQ(interruptedTurnDisplayNotice().Level, "info");

  // An interrupted record with partial output is shown as an assistant message before its notice.
  Message partial = interrupted();
  partial.Content = "half an answer";
  const auto shown =
      historyMessagesWithPlannerDisplays({user("go"), partial}, kNoDisplays, {}, nullptr);
  EXPECT_EQ(shape(shown), (std::vector<std::string>{"user:go", "assistant:half an answer",
                                                    "notice:cancelled_turn_display:" +
                                                        interruptedTurnDisplayNotice().Content}));
}

TEST(HistoryConversionTest, PlannerTurnsFollowTheirUserMessage) {
  // Recorded turns find their user message through a key made from its text, not through an index.
  // Equal texts therefore have equal keys, which is why the two "again" turns below depend on
  // their order.
  const plannerDisplayTurn cancelledPlan{
      .UserHash = messageDisplayKey("plan it"),
      .Messages = {{.Role = "assistant", .Content = "plan shown"}, interruptedTurnDisplayNotice()}};
  const plannerDisplayTurn first{.UserHash = messageDisplayKey("again"),
                                 .Messages = {{.Role = "assistant", .Content = "first"}}};
  const plannerDisplayTurn second{.UserHash = messageDisplayKey("again"),
                                  .Messages = {{.Role = "assistant", .Content = "second"}}};
  // A blank hash matches no user message, so this record must be skipped without using up a place
  // or disturbing the ones after it.
  const plannerDisplayTurn unusable{.UserHash = " ", .Messages = {{.Role = "assistant"}}};
  const std::vector<Message> msgs = {user("plan it"),
                                     assistant("transcript plan"),
                                     result("c1", "bash", "out"),
                                     steer("hidden steer"),
                                     user("again"),
                                     assistant("kept"),
                                     user("again")};
  // The recorded turn that ends in the interruption notice stands in for all the transcript holds
  // up to the next user message: the plan, the tool result and the steer are gone. The recorded
  // turn "first" has no such notice and is put before "kept", which stays. The two turns with
  // equal keys are used in list order, one for each "again".
  EXPECT_EQ(
      shape(historyMessagesWithPlannerDisplays(msgs, kNoDisplays,
                                               {unusable, cancelledPlan, first, second}, nullptr)),
      (std::vector<std::string>{
          "user:plan it", "assistant:plan shown",
          "notice:cancelled_turn_display:" + interruptedTurnDisplayNotice().Content, "user:again",
          "assistant:first", "assistant:kept", "user:again", "assistant:second"}));

  // A page builds its groups afresh: its first "again" takes the first recorded turn.
  const auto page =
      historyPageFromProviderMessages(msgs, kNoDisplays, {first, second}, nullptr, 0, 1);
  // The page holds only the last "again", yet shows "first" and not "second", unlike the full list
  // above. Matching begins anew for the messages on the page and knows nothing of the earlier
  // "again" outside it.
  EXPECT_EQ(shape(page.Messages), (std::vector<std::string>{"user:again", "assistant:first"}));
}

TEST(HistoryConversionTest, CollapsesExpandedPastesAfterAMatchingLabel) {
  struct Case {
    std::string in, want;
  };
  const std::string en = "[Pasted text #1 · 3 lines]";
  const std::string zh = "[已粘贴文本 #2 · 2 行]";
  const std::string tw = "[已貼上文字 #3 · 1 行]";
  // Builds the expanded form of a paste: the label in a begin line, the body, and the same label
  // in an end line. The block ends without a newline, so each case decides what follows it.
  const auto block = [](const std::string& label, const std::string& body) {
    return "--- Begin " + label + " ---\n" + body + "\n--- End " + label + " ---";
  };
  // The block goes only if the same label stands right before it, with nothing but white space
  // between: one newline, two newlines or a single space all work. Text after the block is kept,
  // as "thanks" shows, and the result is trimmed at both ends. A block without its end line is
  // left whole, since there is no telling where the paste stops.
  const Case cases[] = {
      {"see " + en + "\n" + block(en, "a\nb\nc") + "\nthanks", "see " + en + "\nthanks"},
      {zh + "\n\n" + block(zh, "x\ny") + "  ", zh},
      {tw + " " + block(tw, "q"), tw},
      // Labels that are no paste placeholder, or not right before the block, stay.
      {"[Notes]\n" + block("[Notes]", "n"), "[Notes]\n" + block("[Notes]", "n")},
      {en + " said\n" + block(en, "a"), en + " said\n" + block(en, "a")},
      {"no label\n" + block(en, "a"), "no label\n" + block(en, "a")},
      {en + "\n--- Begin " + en + " ---\nunterminated",
       en + "\n--- Begin " + en + " ---\nunterminated"},
      {"  plain text \n", "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(collapseLegacyExpandedPasteDisplay(c.in), c.want) << c.in;

  // The typed text of a user message is shown collapsed.
  const std::string typed = en + "\n" + block(en, "a\nb\nc");
  EXPECT_EQ(historyUserDisplayContent(kNoDisplays, user(typed)), en);
}

TEST(HistoryConversionTest, RecordedDisplayTextsAndWhatAnEditResubmits) {
  const std::string stored = "fix the bug in main.cpp";
  const std::string compiled =
      "/compile-memory notes\n<memory-compiler-execution>x"
      "</memory-compiler-execution>";
  const std::string compiledPlain =
      "note this\n<memory-compiler-execution>x"
      "</memory-compiler-execution>";
  // Matches on the whole stored content, as a lookup of recorded texts would, and falls back to
  // the replay text otherwise. The return type is spelled out because the branches return both
  // literals and a std::string.
  const displayTextResolver resolve = [&](std::string_view content) -> std::string {
    if (content == stored) return "fix the bug in @main.cpp";
    if (content == compiled) return "/compile-memory";
    if (content == compiledPlain) return "note this";
    return historyReplayUserContent(content);
  };
  // The compose prefixes are stripped first and the referenced-context prefix from what is left.
  // The test computes the expected resubmit text with this same pair of calls instead of spelling
  // it out.
  const auto replay = [](const std::string& s) {
    return control::StripReferencedContextPrefix(control::StripComposePrefixes(s));
  };
  const std::vector<Message> msgs = {{.Role = "user", .Content = stored},
                                     {.Role = "user", .Content = compiled},
                                     {.Role = "user", .Content = compiledPlain}};
  const auto out = historyMessagesWithPlannerDisplays(msgs, resolve, {}, nullptr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Content, "fix the bug in @main.cpp");
  // The shown text differs from the stored one, so SubmitText carries the stored text; an edit
  // that resubmitted the shown text would send something else. An empty SubmitText means the shown
  // text is the one to send.
  EXPECT_EQ(out[0].SubmitText, stored);
  EXPECT_EQ(out[1].Content, "/compile-memory");
  // The shown command has lost its argument "notes", so it cannot serve for sending again.
  // SubmitText gets the stored content after the prefixes are stripped, not the raw stored string.
  EXPECT_EQ(out[1].SubmitText, replay(compiled));
  // A memory-compiler run that is no slash command resubmits what it shows.
  EXPECT_EQ(out[2].Content, "note this");
  EXPECT_EQ(out[2].SubmitText, "");

  // Content that is the read-only plan prefix and the typed text shows the text, no SubmitText.
  const std::string planned = std::string(control::kReadOnlyPlanPrefix) + "draft a plan";
  // Here RawContent differs from Content only by the known prefix. The difference was not typed by
  // the user, so it must not turn up in SubmitText.
  const auto shown = historyMessagesWithPlannerDisplays(
      {{.Role = "user", .Content = planned, .RawContent = "draft a plan"}}, kNoDisplays, {},
      nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Content, "draft a plan");
  EXPECT_EQ(shown[0].SubmitText, "");
}

TEST(HistoryConversionTest, ToolCardsAndResults) {
  const std::string todos =
      R"({"todos":[{"content":"a","status":"in_progress"},{"content":"b","status":"pending"}]})";
  const std::vector<Message> msgs = {
      user("work"),
      call("t1", "todo_write", todos),
      result("t1", "todo_write", "ok"),
      call("s1", "complete_step", R"({"step_index":1})"),
      result("s1", "complete_step", "done"),
      call("b1", "bash", R"({"command":"make"})"),
      result("b1", "bash", "error: build failed"),
  };
  const auto out = historyMessagesWithPlannerDisplays(msgs, kNoDisplays, {}, nullptr);
  // All seven messages are shown one for one, so the indices in out are the same as in msgs: calls
  // are at 1, 3 and 5, and their results at 2, 4 and 6.
  ASSERT_EQ(out.size(), 7u);
  ASSERT_EQ(out[1].ToolCalls.size(), 1u);
  const base::Json list = base::Json::parse(out[1].ToolCalls[0].Arguments);
  EXPECT_EQ(list["todos"][0]["status"], "completed");
  // The card's subject is taken from the command inside the call's JSON arguments, so a view need
  // not parse them.
  EXPECT_EQ(out[5].ToolCalls[0].Subject, "make");
  // A successful result is fetched by id; a failed one shows its text.
  EXPECT_EQ(out[2].ToolCallID, "t1");
  EXPECT_EQ(out[2].ToolName, "todo_write");
  EXPECT_EQ(out[2].Content, "");
  EXPECT_TRUE(out[2].ToolResultArchived);
  EXPECT_EQ(out[6].Content, "error: build failed");
  EXPECT_EQ(out[6].ToolResultError, "error: build failed");
}

TEST(HistoryConversionTest, RecordsCopyTheFieldsTheViewShows) {
  Message a = assistant("answer");
  a.ReasoningContent = "thinking";
  a.MemoryCitations = {{.ID = "m1", .Source = "notes.md"}};
  a.WorkDurationMs = 1200;
  a.CreatedAt = 99;
  Message u = user("question");
  u.CreatedAt = 42;
  // The reasoning is set on a system message on purpose: the record must drop it there and keep it
  // only on the assistant answer below.
  Message sys{.Role = "system", .Content = "sys", .ReasoningContent = "not shown"};
  const auto out = historyMessagesWithPlannerDisplays({sys, u, a}, kNoDisplays, {}, nullptr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Reasoning, "");
  EXPECT_EQ(out[1].CreatedAt, 42);
  EXPECT_EQ(out[1].SubmitText, "");
  EXPECT_EQ(out[2].Reasoning, "thinking");
  EXPECT_EQ(out[2].MemoryCitations, a.MemoryCitations);
  EXPECT_EQ(out[2].WorkDurationMs, 1200);
  EXPECT_EQ(out[2].CreatedAt, 99);
}

// ---- saved sessions ----

class HistoryAppTest : public testing::AppTest {
 protected:
  // The base setup comes first, since the folder is placed under the inherited tmp_.
  void SetUp() override {
    AppTest::SetUp();
    dir_ = tmp_ + "/sessions";
    fs::create_directories(dir_);
  }
  // A transcript of msgs saved under name in dir_.
  std::string SaveSession(const std::string& name, const std::vector<Message>& msgs,
                          const std::string& dir = "") {
    const std::string folder = dir.empty() ? dir_ : dir;
    fs::create_directories(folder);
    auto s = std::make_shared<session::Session>();
    for (const Message& m : msgs) s->Add(m);
    const std::string path = folder + "/" + name;
    // Save returns an error value that tests true on failure. EXPECT does not stop the helper, so
    // the path is returned even then and a later load shows the consequence.
    EXPECT_FALSE(session::Save(*s, path));
    return path;
  }
  // A tab registered as the active one; ctrl may be null.
  std::shared_ptr<WorkspaceTab> AddTab(std::shared_ptr<control::SessionAPI> ctrl,
                                       const std::string& sessionPath = "") {
    auto tab = app_->createTabEntry("project", work_, "");
    // The entry is created before the lock is taken, and filled in and registered under it, so
    // that a reader holding the mutex never meets a tab without its controller or path. Each call
    // also makes the new tab the active one, so after several calls only lookups by id reach the
    // earlier tabs.
    std::unique_lock lock(app_->mu);
    tab->Ctrl = std::move(ctrl);
    tab->SessionPath = sessionPath;
    app_->tabs[tab->ID] = tab;
    app_->tabOrder.push_back(tab->ID);
    app_->activeTabID = tab->ID;
    return tab;
  }
  // The folder handed to the preview functions as the session root. Tabs without a controller use
  // desktopSessionDir() of their project instead, so their tests save there.
  std::string dir_;
};

TEST_F(HistoryAppTest, PreviewsReadACheckedSavedSession) {
  const std::string path = SaveSession("a.jsonl", turns(3));
  auto msgs = previewSessionMessages(dir_, path);
  ASSERT_TRUE(msgs) << msgs.error().Message();
  EXPECT_EQ(userContents(*msgs), (std::vector<std::string>{"turn 0", "turn 1", "turn 2"}));
  // The bare file name is resolved inside the session folder and leads to the same file as the
  // full path above. Three turns with size 2 give turns 1 and 2.
  auto page = previewSessionPage(dir_, "a.jsonl", 0, 2);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(userContents(page->Messages), (std::vector<std::string>{"turn 1", "turn 2"}));
  EXPECT_EQ(page->TotalTurns, 3);

  const std::string outside = SaveSession("b.jsonl", turns(1), tmp_ + "/elsewhere");
  struct Case {
    std::string path, error;
  };
  // The checks run before anything is loaded: neither outside nor empty input gets as far as
  // reading. The file outside does exist and is a valid transcript, so only its place can be the
  // reason for the refusal. Both preview functions must report the same text.
  const Case refusals[] = {
      {"", "empty session path"},
      {outside, "session path outside session dir: " + outside},
      {dir_ + "/notes.txt", "not a session file: " + dir_ + "/notes.txt"},
  };
  for (const Case& c : refusals) {
    auto got = previewSessionMessages(dir_, c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.error);
    auto empty = previewSessionPage(dir_, c.path, 0, 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), c.error);
  }
  // A transcript that does not exist is a load failure.
  EXPECT_FALSE(previewSessionMessages(dir_, dir_ + "/missing.jsonl"));
}

TEST_F(HistoryAppTest, UserMessagesWithoutATimeTakeTheSavedOnes) {
  Message first = user("first");
  first.CreatedAt = 1'000;
  Message second = user("second");
  second.CreatedAt = 2'000;
  // The steer has the user role too but no time of its own. It stands in both lists, between the
  // two typed messages whose times are compared.
  const std::string path = SaveSession("p.jsonl", {first, steer("s"), second, assistant("ok")});

  // The live list lost the times; the saved ones come back by user position, its own time wins.
  Message live = user("first");
  live.CreatedAt = 7;
  // "second" is at index 2 and gets 2000 from the saved copy, while "first" keeps its own 7
  // instead of 1000. The assistant answer stays at 0, since only user messages are filled in.
  const auto out = historyProviderMessagesWithPersistedTimes(
      {live, steer("s"), user("second"), assistant("ok")}, path);
  EXPECT_EQ(out[0].CreatedAt, 7);
  EXPECT_EQ(out[2].CreatedAt, 2'000);
  EXPECT_EQ(out[3].CreatedAt, 0);
  // Nothing to fill, or no session file: the list as it was.
  EXPECT_EQ(historyProviderMessagesWithPersistedTimes({live}, path)[0].CreatedAt, 7);
  EXPECT_EQ(
      historyProviderMessagesWithPersistedTimes({user("x")}, dir_ + "/none.jsonl")[0].CreatedAt, 0);
}

TEST_F(HistoryAppTest, PreviewsAndTabsShowTheRecordedSideFiles) {
  // Built without RawContent, unlike user(), so that the text recorded for "fix it" is what the
  // view shows and the stored text ends up in SubmitText.
  const std::vector<Message> msgs = {{.Role = "user", .Content = "fix it"},
                                     assistant("done"),
                                     user("plan"),
                                     assistant("transcript plan"),
                                     user("next")};
  const std::string path = SaveSession("d.jsonl", msgs);
  ASSERT_FALSE(recordSessionDisplay(dir_, path, "fix it", "fix it please"));
  // The side file is written with the user's plain text; the caller does not compute the key. The
  // recorded messages end in the interruption notice, so "transcript plan" must vanish from the
  // expected list.
  ASSERT_FALSE(recordSessionPlannerDisplay(
      dir_, path, "plan",
      {{.Role = "assistant", .Content = "shown plan"}, interruptedTurnDisplayNotice()}));
  const std::vector<std::string> want = {
      "user:fix it please",
      "assistant:done",
      "user:plan",
      "assistant:shown plan",
      "notice:cancelled_turn_display:" + interruptedTurnDisplayNotice().Content,
      "user:next"};

  auto preview = previewSessionMessages(dir_, "d.jsonl");
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(shape(*preview), want);
  EXPECT_EQ((*preview)[0].SubmitText, "fix it");

  // A running controller of that session reads the same side files.
  auto fake = std::make_shared<testing::FakeSession>();
  // The side files are found through the controller's session folder and path, so both must name
  // the saved session. The history itself comes from the fake and not from the file.
  fake->SetSessionDir(dir_);
  fake->SetSessionPath(path);
  fake->SetHistory(msgs);
  auto tab = AddTab(fake);
  EXPECT_EQ(shape(app_->HistoryForTab(tab->ID)), want);
  EXPECT_EQ(shape(app_->HistoryPageForTab(tab->ID, 0, 0).Messages), want);
}

TEST_F(HistoryAppTest, BoundOperationsReadTheTabsController) {
  auto fake = std::make_shared<testing::FakeSession>();
  std::vector<Message> msgs = turns(70);
  fake->SetHistory(msgs);
  fake->SetCheckpointTurns({{static_cast<int64_t>(positionOf(msgs, "turn 69")), 3}});
  auto tab = AddTab(fake);

  // No tab id is given, so the active tab answers, the one AddTab registered last. With 70 turns
  // and the default size of 60, the page starts at turn 10.
  const auto page = app_->HistoryPage(0, 0);
  EXPECT_EQ(page.StartTurn, 10);
  EXPECT_EQ(page.TotalTurns, 70);
  EXPECT_EQ(userContents(page.Messages).back(), "turn 69");
  // Turn 69 holds no steer, so its question is the last message but one, right before its answer.
  EXPECT_EQ(page.Messages[page.Messages.size() - 2].CheckpointTurn, std::optional<int64_t>(3));
  EXPECT_EQ(userContents(app_->History()).size(), 70u);
  auto turnsList = app_->HistoryCheckpointTurnsForTab(tab->ID);
  ASSERT_EQ(turnsList.size(), 70u);
  EXPECT_EQ(turnsList.back(), 3);

  // A history without a visible user message: no page, but its messages.
  fake->SetHistory({{.Role = "system", .Content = "sys"}, assistant("hi")});
  EXPECT_EQ(app_->HistoryPageForTab(tab->ID, 0, 0), desktop::HistoryPage{});
  EXPECT_EQ(shape(app_->HistoryForTab(tab->ID)),
            (std::vector<std::string>{"system:sys", "assistant:hi"}));
  EXPECT_THAT(app_->HistoryCheckpointTurnsForTab(tab->ID), ::testing::IsEmpty());

  // Unknown tabs give empty results.
  EXPECT_THAT(app_->HistoryForTab("nope"), ::testing::IsEmpty());
  EXPECT_EQ(app_->HistoryPageForTab("nope", 0, 0), desktop::HistoryPage{});
  EXPECT_THAT(app_->HistoryCheckpointTurnsForTab("nope"), ::testing::IsEmpty());
}

TEST_F(HistoryAppTest, ATabWithoutControllerShowsItsSavedSession) {
  const std::string path = SaveSession("t.jsonl", turns(4), desktopSessionDir(work_));
  // Without a controller the session is read from disk, and the path is checked against the folder
  // of the tab's own project. That is why the file was saved under desktopSessionDir(work_) and
  // not in dir_.
  auto tab = AddTab(nullptr, path);
  EXPECT_EQ(userContents(app_->HistoryForTab(tab->ID)).size(), 4u);
  const auto page = app_->HistoryPageForTab(tab->ID, 0, 3);
  EXPECT_EQ(page.StartTurn, 1);
  EXPECT_EQ(userContents(page.Messages).front(), "turn 1");
  // Checkpoints come from a controller, so without one the list is empty rather than filled with
  // -1 for the four turns.
  EXPECT_THAT(app_->HistoryCheckpointTurnsForTab(tab->ID), ::testing::IsEmpty());

  // A tab path outside its session folder, or none at all, gives nothing.
  auto stray = AddTab(nullptr, SaveSession("s.jsonl", turns(2), tmp_ + "/stray"));
  EXPECT_THAT(app_->HistoryForTab(stray->ID), ::testing::IsEmpty());
  EXPECT_EQ(app_->HistoryPageForTab(stray->ID, 0, 0), desktop::HistoryPage{});
  auto blank = AddTab(nullptr, "");
  EXPECT_THAT(app_->HistoryForTab(blank->ID), ::testing::IsEmpty());
}

TEST_F(HistoryAppTest, PagesReadWhileTheTabSwitchesControllers) {
  auto five = std::make_shared<testing::FakeSession>();
  five->SetHistory(turns(5));
  auto three = std::make_shared<testing::FakeSession>();
  three->SetHistory(turns(3));
  auto tab = AddTab(five);
  // Declared last, so that leaving the test, also through a failed ASSERT, joins the thread before
  // the tab and the fakes it refers to are destroyed.
  std::jthread switcher([&] {
    for (int i = 0; i < 200; ++i) {
      std::unique_lock lock(app_->mu);
      // The cast gives both arms of the conditional a common type. The assignment happens under
      // the mutex because a shared_ptr object must not be written while another thread copies it.
      tab->Ctrl = i % 2 == 0 ? std::shared_ptr<control::SessionAPI>(three) : five;
    }
  });
  for (int i = 0; i < 200; ++i) {
    const int64_t total = app_->HistoryPageForTab(tab->ID, 0, 0).TotalTurns;
    // A read may see either controller but never a mix of them. The two reads in one round are
    // separate calls, so 5 turns followed by 3 users is allowed, and they are not compared with
    // each other.
    ASSERT_TRUE(total == 5 || total == 3) << total;
    const size_t users = userContents(app_->HistoryForTab(tab->ID)).size();
    ASSERT_TRUE(users == 5 || users == 3) << users;
  }
}

TEST_F(HistoryAppTest, PagesReadWhileATabWithoutControllerMovesToAnotherProject) {
  // Each project's session lies in that project's folder: a path read with the other project's
  // root falls outside its folder and would show nothing.
  struct project {
    std::string root, path;
  };
  // The two sessions have different lengths, so the number of turns tells which one a read came
  // from; 0 would mean that a path was checked against the wrong root.
  const project four{work_, SaveSession("f.jsonl", turns(4), desktopSessionDir(work_))};
  const std::string otherRoot = tmp_ + "/other";
  fs::create_directories(otherRoot);
  const project two{otherRoot, SaveSession("t.jsonl", turns(2), desktopSessionDir(otherRoot))};
  auto tab = AddTab(nullptr, four.path);
  // Moves until the reads are done (the jthread asks it to stop when it goes).
  std::jthread mover([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      const project& p = i % 2 == 0 ? two : four;
      // Root and path change together under one lock. A reader that took the mutex twice, once for
      // each field, could still pair the root of one project with the path of the other, and that
      // is the failure the counts below would show.
      std::unique_lock lock(app_->mu);
      tab->WorkspaceRoot = p.root;
      tab->SessionPath = p.path;
    }
  });
  for (int i = 0; i < 200; ++i) {
    const int64_t total = app_->HistoryPageForTab(tab->ID, 0, 0).TotalTurns;
    // The total is 4 or 2 on each read. The ASSERT may leave the test early, and the jthread then
    // stops and joins in the same way as at a normal end.
    ASSERT_TRUE(total == 4 || total == 2) << total;
    const size_t users = userContents(app_->HistoryForTab(tab->ID)).size();
    ASSERT_TRUE(users == 4 || users == 2) << users;
  }
}

TEST_F(HistoryAppTest, BridgeOperationsAnswerJSON) {
  auto fake = std::make_shared<testing::FakeSession>();
  fake->SetHistory({user("hi"), assistant("hello")});
  auto tab = AddTab(fake);
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Sends one call as JSON text from the allowed origin and parses the reply. A refused call is
  // recorded as a failure and gives a null value, so the comparison that follows fails as well.
  const auto dispatch = [&](const std::string& call) {
    auto reply = bridge.Dispatch("kestovan://app", call);
    EXPECT_TRUE(reply) << call;
    return reply ? base::Json::parse(*reply) : base::Json();
  };
  EXPECT_EQ(dispatch(R"({"op":"History","args":[]})").size(), 2u);
  EXPECT_EQ(dispatch(R"({"op":"HistoryForTab","args":["nope"]})"), base::Json::array());
  // An empty tab id means the active tab, while an unknown id such as "nope" gives an empty result
  // rather than an error.
  const base::Json page = dispatch(R"({"op":"HistoryPageForTab","args":["",0,0]})");
  EXPECT_EQ(page["totalTurns"], 1);
  EXPECT_EQ(page["messages"][0]["content"], "hi");
  // The arguments are bound 5 and size 1. The bound lies beyond the only turn, so it falls back to
  // the total and endTurn is 1.
  EXPECT_EQ(dispatch(R"({"op":"HistoryPage","args":[5,1]})")["endTurn"], 1);
  EXPECT_EQ(dispatch(R"({"op":"HistoryPageForTab","args":["nope",0,0]})")["messages"],
            base::Json::array());
  // One turn without a checkpoint gives [-1]. An empty array would mean that there was no history
  // at all.
  EXPECT_EQ(dispatch(R"({"op":"HistoryCheckpointTurnsForTab","args":[")" + tab->ID + R"("]})"),
            base::Json::parse("[-1]"));
}

// ---- the remote workbench ----

class fakeSeam : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return remote; }
  activeRemoteWorkbenchView active() const override { return view; }
  bool remote = false;
  activeRemoteWorkbenchView view;
};

TEST_F(HistoryAppTest, ARemoteTargetServesOrBlanksThePages) {
  auto fake = std::make_shared<testing::FakeSession>();
  fake->SetHistory({user("local"), assistant("here")});
  auto tab = AddTab(fake);
  auto seam = std::make_shared<fakeSeam>();
  app_->remoteWorkbench = seam;
  // Installing a seam alone changes nothing: as long as the target is not remote, the app works
  // locally.
  EXPECT_FALSE(app_->remoteWorkbenchActive());

  // Selected but not connected: no page, while the whole history still reads the local tab.
  seam->remote = true;
  EXPECT_TRUE(app_->activeWorkbenchTargetIsRemote());
  EXPECT_EQ(app_->HistoryPageForTab(tab->ID, 0, 0), desktop::HistoryPage{});
  EXPECT_EQ(userContents(app_->HistoryForTab(tab->ID)), std::vector<std::string>{"local"});
  EXPECT_FALSE(app_->remoteWorkbenchActive());

  auto client = std::make_shared<testing::FakeHistoryClient>();
  remote::protocol::HistoryMessage remoteUser;
  remoteUser.Role = "user";
  remoteUser.Content = "remote";
  remoteUser.CreatedAtMs = 5;
  remoteUser.CheckpointID = remote::protocol::CheckpointID("ckpt_1");
  remote::protocol::HistoryMessage remoteAnswer;
  // Content is left unset, and the page must pass the message on with empty text instead of
  // dropping it.
  remoteAnswer.Role = "assistant";  // its content externalized
  remoteAnswer.MemoryCitations = {{.ID = "m1", .Source = "s", .LineStart = 2, .Kind = "k"}};
  remote::protocol::HistoryToolCall remoteCall;
  remoteCall.ID = "c1";
  remoteCall.Name = "bash";
  remoteCall.Subject = "make";
  remoteAnswer.ToolCalls = {remoteCall};
  // The fake's page is optional: filled, it is the answer to each request; reset, as further down,
  // it stands for a client that has no page to give.
  client->page.emplace();
  client->page->Messages = {remoteUser, remoteAnswer};
  client->page->StartTurn = 4;
  client->page->EndTurn = 5;
  client->page->TotalTurns = 5;
  client->page->HasOlder = true;
  seam->view.client = client;
  seam->view.ok = true;
  // The checkpoint list is built from the snapshot and not from the page's messages. It has one
  // entry per checkpoint, so the result is {0, 4}, not five entries with -1 in the gaps.
  remote::protocol::CheckpointView c1, c2;
  c1.DisplayTurn = 0;
  c2.DisplayTurn = 4;
  {
    remote::protocol::SessionSnapshot snap;
    snap.Checkpoints = {c1, c2};
    seam->view.snapshot = std::make_shared<const remote::protocol::SessionSnapshot>(snap);
  }
  EXPECT_TRUE(app_->remoteWorkbenchActive());

  // While connected, the tab id plays no part. The turn numbers come back just as the remote page
  // states them, 4 to 5, although the request asked for bound 7.
  const auto page = app_->HistoryPageForTab("ignored", 7, 500);
  EXPECT_EQ(page.StartTurn, 4);
  EXPECT_EQ(page.EndTurn, 5);
  EXPECT_EQ(page.TotalTurns, 5);
  EXPECT_TRUE(page.HasOlder);
  ASSERT_EQ(page.Messages.size(), 2u);
  EXPECT_EQ(page.Messages[0].Content, "remote");
  EXPECT_EQ(page.Messages[0].CreatedAt, 5);
  // The remote message names a checkpoint by id, but that id is not turned into a turn number
  // here, so the field stays empty.
  EXPECT_FALSE(page.Messages[0].CheckpointTurn);
  EXPECT_EQ(page.Messages[1].Content, "");
  EXPECT_EQ(page.Messages[1].MemoryCitations,
            (std::vector<provider::MemoryCitation>{
                {.ID = "m1", .Source = "s", .LineStart = 2, .Kind = "k"}}));
  ASSERT_EQ(page.Messages[1].ToolCalls.size(), 1u);
  EXPECT_EQ(page.Messages[1].ToolCalls[0].Subject, "make");
  EXPECT_EQ(userContents(app_->HistoryForTab(tab->ID)), std::vector<std::string>{"remote"});
  EXPECT_EQ(app_->HistoryCheckpointTurnsForTab(tab->ID), (std::vector<int64_t>{0, 4}));
  {
    std::lock_guard lock(client->mu);
    // The size 500 was cut to 200 before it was sent. The whole-history read went out as one
    // request with bound 0 and size 200. There is no third entry, so the checkpoint list was
    // answered without asking the client.
    EXPECT_EQ(client->calls, (std::vector<std::pair<int64_t, int64_t>>{{7, 200}, {0, 200}}));
    EXPECT_TRUE(client->hadDeadline);
    client->page.reset();
  }
  EXPECT_EQ(app_->HistoryPageForTab(tab->ID, 0, 0), desktop::HistoryPage{});
  EXPECT_THAT(app_->HistoryForTab(tab->ID), ::testing::IsEmpty());

  // A view that claims a connection without a client is no connection.
  seam->view.client = nullptr;
  // The view still has ok set to true, so this shows that the flag alone is not enough and the
  // client pointer is checked too.
  EXPECT_FALSE(app_->remoteWorkbenchActive());
  app_->remoteWorkbench = nullptr;
}

}  // namespace historytest
}  // namespace
}  // namespace kestovan::desktop
