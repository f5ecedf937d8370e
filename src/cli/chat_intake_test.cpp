/*
 * Feeds hand-built events straight into chatTUI::ingestEvent, with no sink, queue or controller,
 * and checks the transcript and the model's fields afterwards. Small builders make the events, and
 * the fixture fixes width and colour so that blocks can be compared as plain text. The table test
 * gives each case a fresh chat; the other tests share the fixture's chat within one test, so the
 * order of their feeds matters and later checks build on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "event/event.h"
#include "i18n/i18n.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

using event::Event;
using event::Kind;

Event ev(Kind kind, std::string text = "") {
  Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

// Sets only the common tool fields; Err, Diff, Partial and Refreshed are set by the tests that
// need them.
Event tool(Kind kind, std::string id, std::string name, std::string args = "",
           std::string output = "") {
  Event e = ev(kind);
  e.Tool.ID = std::move(id);
  e.Tool.Name = std::move(name);
  e.Tool.Args = std::move(args);
  e.Tool.Output = std::move(output);
  return e;
}

// An empty err leaves Err unset, which ingestEvent reads as a turn that ended without an error.
Event turnDone(std::string err = "", std::string outcome = "") {
  Event e = ev(Kind::TurnDone);
  if (!err.empty()) e.Err = base::Errorf("{}", err);
  e.Outcome = std::move(outcome);
  return e;
}

// The blocks with the padding of wrapped lines removed.
std::vector<std::string> trimmed(const std::vector<std::string>& blocks) {
  std::vector<std::string> out;
  for (const std::string& b : blocks) {
    std::vector<std::string> lines = tui::SplitLines(b);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      while (lines[i].ends_with(' ')) lines[i].pop_back();
      // The rows are joined again with line breaks, so a block of "a  " and "b " becomes "a\nb"
      // and stays one entry.
      joined += (i == 0 ? "" : "\n") + lines[i];
    }
    out.push_back(joined);
  }
  return out;
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without colours the blocks hold no style sequences, so the expected strings can be written
    // literally.
    tui::SetColorProfile(tui::ColorProfile::kNone);
    m.width = 60;
    // Starting as running makes the change to idle at the end of a turn visible.
    m.state = stateRunning;
  }
  // The chat is kept between calls, so a second feed continues where the first stopped.
  void feed(const std::vector<Event>& events) {
    for (const Event& e : events) m.ingestEvent(e);
  }
  chatTUI m;
};

TEST_F(IntakeTest, EventsBecomeBlocks) {
  event::Event edit = tool(Kind::ToolDispatch, "e1", "edit_file", R"({"path":"x.go"})");
  edit.Tool.Diff = "@@ -1 +1 @@\n-old\n+new\n";
  edit.Tool.Added = 1;
  edit.Tool.Removed = 1;
  // No dispatch came before this result, so only the error line is expected, without a card or
  // summary.
  event::Event failed = tool(Kind::ToolResult, "t9", "bash");
  failed.Tool.Err = "exit status 2";
  event::Event warn = ev(Kind::Notice, "careful");
  warn.Level = event::Level::Warn;
  event::Event partial = tool(Kind::ToolDispatch, "p", "bash", R"({"command":"ls"})");
  partial.Tool.Partial = true;
  // Copies the partial event and swaps the flags, so that each flag is shown to suppress the card
  // by itself.
  event::Event refreshed = partial;
  refreshed.Tool.Partial = false;
  refreshed.Tool.Refreshed = true;
  event::Event guardian = ev(Kind::GuardianAssessment);
  guardian.Guardian.Outcome = "deny";
  guardian.Guardian.Tool = "bash";
  guardian.Guardian.Subject = "rm -rf /";
  guardian.Guardian.RiskLevel = "high";
  guardian.Guardian.Rationale = "destroys the system";
  // Starts from the denial and clears its optional fields, so the expected line shows that empty
  // parts leave no separator behind. Authorization is set only here.
  event::Event allow = guardian;
  allow.Guardian.Outcome = "allow";
  allow.Guardian.Subject.clear();
  allow.Guardian.RiskLevel.clear();
  allow.Guardian.UserAuthorization = "granted";
  allow.Guardian.Rationale.clear();
  event::Event ask = ev(Kind::AskRequest);
  ask.Ask.Questions.push_back({.ID = "q1", .Header = "Pick", .Prompt = "Which database?"});

  struct Case {
    std::string name;
    // The events of a case are applied in order, and want is the whole transcript after the last
    // one. An empty string in want is a spacer block; an empty list means nothing was written.
    std::vector<Event> events;
    std::vector<std::string> want;
  } cases[] = {
      {"answer", {ev(Kind::Text, "one two"), ev(Kind::Message)}, {"  ◆ Kestovan\n\n  one two"}},
      {"reasoning then answer",
       {ev(Kind::Reasoning, "why"), ev(Kind::Text, "ans"), turnDone()},
       {"  ▎ thought for 0s", "", "  ◆ Kestovan\n\n  ans"}},
      {"tool card, slot and summary",
       {tool(Kind::ToolDispatch, "t1", "bash", R"({"command":"ls -la"})"),
        tool(Kind::ToolProgress, "t1", "", "", "a\n"),
        tool(Kind::ToolResult, "t1", "bash", "", "a\nb\n")},
       {"  ● Bash(ls -la)", "  ⎿  2 lines"}},
      {"diff card has no running slot",
       {edit},
       {"  ● Update(x.go)  +1 -1", "   1 - old", "   1 + new"}},
      {"partial and refreshed dispatches add nothing", {partial, refreshed}, {}},
      {"todo and plan dispatches add no card",
       {tool(Kind::ToolDispatch, "t", "todo_write"),
        tool(Kind::ToolDispatch, "t", "exit_plan_mode")},
       {}},
      {"failed tool", {failed}, {"  ● Bash ⊘ exit status 2"}},
      {"notices", {ev(Kind::Notice, "fyi"), warn}, {"  · fyi", "  ! careful"}},
      {"phase", {ev(Kind::Phase, "planning")}, {"[planning]"}},
      {"compaction start", {ev(Kind::CompactionStarted)}, {"  ⋯ compacting conversation…"}},
      {"guardian verdicts",
       {guardian, allow},
       {"  ! Guardian deny · bash · rm -rf / · risk=high · destroys the system",
        "  · Guardian allow · bash · authorization=granted"}},
      {"ask opens the chooser, not a block", {ask}, {}},
      {"quiet kinds", {ev(Kind::TurnStarted), ev(Kind::Steer), ev(static_cast<Kind>(99))}, {}},
      {"turn error", {turnDone("provider: 500")}, {"error: provider: 500"}},
      {"cancelled turn is silent", {turnDone("run: context canceled")}, {}},
      {"reasoning escapes are shown, not run",
       {ev(Kind::Reasoning, "a\x1b[2J\x7f")},
       {"  ▎ thinking…", "  ⎿  a␛[2J␡"}},
      {"streamed escapes are shown, not run",
       {ev(Kind::Text, "evil\x1b[31mred\x07\x9b"), ev(Kind::Message)},
       {"  ◆ Kestovan\n\n  evil␛[31mred␇�"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chat per case keeps streams, slots and blocks from leaking into the next one. It hides
    // nothing of the fixture but m: the colour profile from SetUp still applies.
    chatTUI t;
    t.width = 60;
    for (const Event& e : c.events) t.ingestEvent(e);
    EXPECT_EQ(trimmed(t.transcript), c.want);
  }
}

TEST_F(IntakeTest, PausedTurnShowsOnlyThePauseLine) {
  // The turn carries an error too; the single block shows that the pause line takes its place.
  feed({turnDone("boom", "recovery_paused")});
  ASSERT_EQ(m.transcript.size(), 1u);
  std::string unwrapped;
  for (std::string row : tui::SplitLines(m.transcript[0])) {
    // Rows are padded to the full viewport width, which is why the trailing spaces are removed
    // before the rows are joined.
    EXPECT_EQ(tui::Width(row), 60);
    while (row.ends_with(' ')) row.pop_back();
    // Wrapping broke the sentence at spaces, so one space between rows restores it for the
    // comparison.
    unwrapped += (unwrapped.empty() ? "" : " ") + row;
  }
  EXPECT_EQ(unwrapped, "⏸ " + std::string(i18n::Current()->RecoveryPaused));
}

TEST_F(IntakeTest, ToolResultsAndTodo) {
  feed({tool(Kind::ToolResult, "t1", "todo_write", R"({"todos":[1]})")});
  EXPECT_EQ(m.todoArgs, R"({"todos":[1]})");
  // The failed call carries a different list, so keeping [1] proves that its arguments were
  // ignored.
  event::Event failed = tool(Kind::ToolResult, "t2", "todo_write", R"({"todos":[2]})");
  failed.Tool.Err = "bad";
  feed({failed});
  EXPECT_EQ(m.todoArgs, R"({"todos":[1]})");
  // The one block is the failure line; the successful result wrote nothing.
  EXPECT_EQ(m.transcript.size(), 1u);
}

TEST_F(IntakeTest, UsageCountsTokensAndWritesAReceipt) {
  // A usage event without a Usage record must be harmless: no tokens, no receipt.
  feed({ev(Kind::Usage)});
  EXPECT_EQ(m.turnTokens, 0);
  EXPECT_TRUE(m.transcript.empty());
  event::Event usage = ev(Kind::Usage);
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = 100;
  u->CompletionTokens = 20;
  u->TotalTokens = 120;
  usage.Usage = u;
  // The same event is fed twice, so its 20 completion tokens count twice, giving 40. The blocks
  // are answer, spacer, receipt, spacer, receipt.
  feed({ev(Kind::Text, "partial answer"), usage, usage});
  EXPECT_EQ(m.turnTokens, 40);
  // The answer was committed before the receipt; receipts are separated by a spacer.
  ASSERT_EQ(m.transcript.size(), 5u);
  EXPECT_EQ(m.transcriptSources[0].kind, transcriptSourceAssistant);
  EXPECT_EQ(m.transcript[1], "");
  EXPECT_EQ(m.transcriptSources[2].kind, transcriptSourceReceipt);
  // The receipt shows the total of 120, while turnTokens adds only completion tokens.
  EXPECT_NE(m.transcript[2].find("120 tok"), std::string::npos);
}

TEST_F(IntakeTest, EndOfTurn) {
  // These fields start with values that differ from their cleared state, so each check below
  // proves a reset.
  m.queueEditCursor = 2;
  m.queueEditDraft = "draft";
  m.pendingPastes = {"[Pasted text #1 · 3 lines]"};
  m.bubblePending = true;
  m.pendingRestore = "typed";
  // The error text contains "context canceled", so the turn ends without an error line after the
  // two streamed blocks.
  feed({ev(Kind::Reasoning, "hmm"), ev(Kind::Text, "partial"), turnDone("x: context canceled")});
  EXPECT_EQ(m.state, stateIdle);
  EXPECT_EQ(m.queueEditCursor, -1);
  EXPECT_TRUE(m.queueEditDraft.empty());
  EXPECT_TRUE(m.pendingPastes.empty());
  EXPECT_FALSE(m.bubblePending);
  EXPECT_TRUE(m.pendingRestore.empty());
  // Streamed reasoning and answer are committed even though the turn was cancelled.
  EXPECT_EQ(trimmed(m.transcript),
            (std::vector<std::string>{"  ▎ thought for 0s", "", "  ◆ Kestovan\n\n  partial"}));
}

TEST_F(IntakeTest, BubbleBecomesFinalOnTheFirstSignOfLife) {
  m.bubblePending = true;
  m.pendingRestore = "typed";
  feed({ev(Kind::TurnStarted)});
  EXPECT_TRUE(m.bubblePending);
  // Steer draws nothing, yet it counts as a sign that the turn is under way and makes the prompt
  // final.
  feed({ev(Kind::Steer)});
  EXPECT_FALSE(m.bubblePending);
  EXPECT_TRUE(m.pendingRestore.empty());
}

TEST_F(IntakeTest, RetryCountersLastOneEvent) {
  event::Event retry = ev(Kind::Retrying);
  retry.RetryAttempt = 2;
  retry.RetryMax = 5;
  feed({retry});
  EXPECT_EQ(m.retryAttempt, 2);
  EXPECT_EQ(m.retryMax, 5);
  // TurnStarted has no effect of its own in the switch; the reset happens before the switch for
  // each kind except Retrying.
  feed({ev(Kind::TurnStarted)});
  EXPECT_EQ(m.retryAttempt, 0);
  EXPECT_EQ(m.retryMax, 0);
  // Counters are kept up to date also while a withdrawn turn drains.
  m.turnDiscarded = true;
  feed({retry});
  EXPECT_EQ(m.retryAttempt, 2);
}

TEST_F(IntakeTest, WithdrawnTurnIsFilteredUntilItsEnd) {
  // One block from before the withdrawal shows that filtering leaves the existing transcript
  // alone.
  m.commitLine("earlier");
  m.turnDiscarded = true;
  m.bubblePending = true;
  // These kinds would normally open streams, draw a card, fill a slot or write a line; the filter
  // must stop them before they do.
  feed({ev(Kind::Reasoning, "r"), ev(Kind::Text, "t\n\nmore"),
        tool(Kind::ToolDispatch, "t1", "bash", R"({"command":"ls"})"),
        tool(Kind::ToolProgress, "t1", "", "", "out\n"), ev(Kind::Notice, "n")});
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"earlier"}));
  EXPECT_TRUE(m.pending->empty());
  // The filter returns before the bubble check, so events of a withdrawn turn do not confirm the
  // bubble.
  EXPECT_TRUE(m.bubblePending);
  // The end of the turn lifts the filter but is itself filtered, so "provider failed" is not
  // written.
  feed({turnDone("provider failed")});
  EXPECT_FALSE(m.turnDiscarded);
  EXPECT_EQ(m.state, stateIdle);
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"earlier"}));
  // The next turn is applied again.
  feed({ev(Kind::Notice, "back")});
  EXPECT_EQ(m.transcript.back(), "  · back");
}

TEST_F(IntakeTest, ApprovalsOpenWithTheRightSelection) {
  struct Case {
    std::string kind;
    // Case and surrounding spaces do not matter: " Strategy " opens with -1 just as "scope" does,
    // while "retry" opens with the first choice, 0.
    std::string change;
    int want;
  } cases[] = {
      {"", "", 0},
      {"recovery", "scope", -1},
      {"recovery", " Strategy ", -1},
      {"recovery", "retry", 0},
      {"other", "scope", -1},  // a recovery record makes it a recovery request
  };
  for (const Case& c : cases) {
    event::Event e = ev(Kind::ApprovalRequest);
    e.Approval.ID = "a1";
    e.Approval.Kind = c.kind;
    auto r = std::make_shared<event::RecoveryApproval>();
    r->ChangeKind = c.change;
    e.Approval.Recovery = r;
    // No case expects 7, so a request that failed to set the selection would be noticed.
    m.approvalSelection = 7;
    feed({ev(Kind::Text, "streaming"), e});
    ASSERT_TRUE(m.pendingApproval.has_value());
    EXPECT_EQ(m.pendingApproval->ID, "a1");
    EXPECT_EQ(m.approvalSelection, c.want) << c.kind << "/" << c.change;
  }
  // Nothing was written and nothing streaming was closed.
  EXPECT_TRUE(m.transcript.empty());
  // Each of the five cases fed "streaming" once, and no request committed it, so pending holds it
  // five times.
  EXPECT_EQ(*m.pending, "streamingstreamingstreamingstreamingstreaming");

  // The last case left the selection at -1, so the 0 below shows that this request set it.
  event::Event bare = ev(Kind::ApprovalRequest);
  bare.Approval.Kind = "recovery";  // no record: not a plan change
  feed({bare});
  EXPECT_EQ(m.approvalSelection, 0);
}

TEST_F(IntakeTest, CompactionDoneWithoutSummaryLeavesStreamsOpen) {
  // The compaction event has no summary, so the answer must stay open: its block is still at index
  // 0 and pending keeps the full text.
  feed({ev(Kind::Text, "para\n\nrest"), ev(Kind::CompactionDone)});
  EXPECT_EQ(m.answerIdx, 0);
  EXPECT_EQ(*m.pending, "para\n\nrest");
  event::Event done = ev(Kind::CompactionDone);
  done.Compaction.Summary = "what happened";
  done.Compaction.Messages = 12;
  done.Compaction.Trigger = "manual";
  feed({done});
  // An index of -1 means no answer block is open: the summary made ingestEvent commit it before
  // writing the card.
  EXPECT_EQ(m.answerIdx, -1);
  EXPECT_TRUE(m.pending->empty());
  // The expected card comes from the same function that ingestEvent uses, so this checks the
  // arguments and the place of the card, not its layout.
  const std::vector<std::string> card = compactionCardLines("manual", 12, "what happened", "");
  // There must be room for the answer and the card. Only the tail is compared, so the test does
  // not fix how many blocks the answer takes.
  ASSERT_GE(m.transcript.size(), 1 + card.size());
  EXPECT_EQ(std::vector<std::string>(m.transcript.end() - static_cast<long>(card.size()),
                                     m.transcript.end()),
            card);
}

}  // namespace
}  // namespace kestovan::cli
