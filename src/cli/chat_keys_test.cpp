// The chat's keyboard: routing by what is open and what the composer holds, the double presses of
// Esc and Ctrl+C on a fake clock, and what Enter makes of a line.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "memory/set.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::countContaining;
using testing::countKind;
using testing::key;
using testing::leaves;
using testing::sizedChat;
using testing::typed;
using CmdKind = tui::Cmd::Kind;
using namespace std::chrono_literals;

// A file that cannot be opened leaves the stream failed, so the result is an empty string. A
// caller looking for text in it then gets npos and a failed expectation.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ChatKeysTest, RoutingByStateOverlayAndComposer) {
  // One press on one prepared chat. There is no column for the state wanted, because no key in
  // this table changes it: even Ctrl+D while running shows only as a quit command.
  struct tc {
    const char* name;
    bool running;
    bool approval;
    std::string text;
    std::string key;
    std::string wantText;
    bool quits;
    std::string notice;  // a transcript line the key adds ("" for none)
  };
  for (const tc& c : std::vector<tc>{
           {"typing edits the composer", false, false, "abc", "d", "abcd", false, ""},
           {"the approval prompt swallows typing", false, true, "abc", "d", "abc", false, ""},
           {"the approval prompt takes enter", false, true, "abc", "enter", "abc", false, ""},
           {"ctrl+d quits whatever the composer holds", false, false, "abc", "ctrl+d", "abc", true,
            ""},
           {"ctrl+d quits while running", true, false, "", "ctrl+d", "", true, ""},
           {"esc clears text", false, false, "abc", "esc", "", false, ""},
           {"ctrl+c clears text", false, false, "abc", "ctrl+c", "", false, ""},
           {"ctrl+c on an empty composer warns", false, false, "", "ctrl+c", "", false,
            "press Ctrl+C again to quit"},
           {"ctrl+l clears the screen", false, false, "abc", "ctrl+l", "abc", false,
            "screen cleared"},
           {"ctrl+l does nothing while running", true, false, "abc", "ctrl+l", "abc", false, ""},
           {"alt+v is not typed while running", true, false, "abc", "alt+v", "abc", false, ""},
       }) {
    // A new chat for each row, so that no text, notice or opened Ctrl+C window of one row reaches
    // the next. The null stands where other tests pass a controller, so the rows run without one.
    auto m = sizedChat(nullptr, 80, 24);
    // Gives Ctrl+L something to remove, and every other key something it must leave in place.
    m->commitLine("earlier block");
    m->input.SetValue(c.text);
    if (c.running) m->state = stateRunning;
    if (c.approval) m->pendingApproval = event::Approval{};
    // The one row that types a character goes through typed(); the others press a key by its name.
    // A new row with another plain letter would need this condition widened.
    tui::Cmd cmd = m->Update(c.key == "d" ? typed("d") : key(c.key));
    EXPECT_EQ(m->input.Value(), c.wantText) << c.name;
    EXPECT_EQ(countKind(cmd, CmdKind::kQuit), c.quits ? 1 : 0) << c.name;
    EXPECT_EQ(m->state, c.running ? stateRunning : stateIdle) << c.name;
    // An empty notice only skips this check. It does not assert that the key added nothing to the
    // transcript.
    if (!c.notice.empty()) {
      EXPECT_EQ(countContaining(m->transcript, c.notice), 1) << c.name;
    }
    // Only Ctrl+L removes what the transcript showed.
    EXPECT_EQ(countContaining(m->transcript, "earlier block"), c.notice == "screen cleared" ? 0 : 1)
        << c.name;
  }
}

TEST(ChatKeysTest, PageKeysAndSuspendWorkWhileTheApprovalPromptIsOpen) {
  auto m = sizedChat(nullptr, 80, 20);
  // Forty blocks on a screen of twenty rows make the transcript taller than the viewport. Without
  // that the offset would be 0 at the bottom too, and the page keys would have nowhere to go.
  for (int i = 0; i < 40; i++) m->commitLine("block " + std::to_string(i));
  m->transcriptDirty = true;
  m->pendingApproval = event::Approval{};
  // A message that is no key: it gives the chat one Update with the transcript marked dirty before
  // the bottom offset is read. All the offsets below are measured against that value.
  m->Update(tui::Msg{});
  const int bottom = m->viewport.YOffset();
  m->Update(key("pgup"));
  // One page is exactly the viewport's height, with no line of overlap. The check needs at least a
  // full page above the bottom, since the offset stops at 0.
  EXPECT_EQ(m->viewport.YOffset(), bottom - m->viewport.Height());
  m->Update(key("pgdown"));
  EXPECT_EQ(m->viewport.YOffset(), bottom);
  m->Update(key("ctrl+home"));
  EXPECT_EQ(m->viewport.YOffset(), 0);
  // At the top Page Up changes nothing, so nothing is redrawn whole.
  EXPECT_EQ(countKind(m->Update(key("pgup")), CmdKind::kClearScreen), 0);
  EXPECT_EQ(m->viewport.YOffset(), 0);
  m->Update(key("ctrl+end"));
  EXPECT_TRUE(m->viewport.AtBottom());

  // Suspend: mouse reporting off first, then the runtime's suspend, in this order.
  tui::Cmd cmd = m->Update(key("ctrl+z"));
  // The command may be nested, so it is flattened first. Only the two kinds of interest are kept,
  // in their order, and whatever else the key returned is ignored.
  std::vector<tui::Cmd> seq;
  for (const auto& l : leaves(cmd)) {
    if (l.kind() == CmdKind::kRaw || l.kind() == CmdKind::kSuspend) seq.push_back(l);
  }
  // An assertion that ends the test, since the indexing below needs both entries.
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0].kind(), CmdKind::kRaw);
  // The whole string is compared, so adding, dropping or reordering one of the nine mode resets
  // fails here.
  EXPECT_EQ(seq[0].text(),
            "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1005l"
            "\x1b[?1015l\x1b[?1016l");
  EXPECT_EQ(seq[1].kind(), CmdKind::kSuspend);
  bool sequenced = false;
  // The order of the leaves alone proves little, because a batch promises no order among its
  // commands. So a sequence must be there, either as the command itself or directly inside a
  // batch. The conditional yields a temporary vector, which the loop keeps alive while it runs.
  for (const auto& sub : cmd.kind() == CmdKind::kBatch ? cmd.cmds() : std::vector<tui::Cmd>{cmd}) {
    sequenced = sequenced || sub.kind() == CmdKind::kSequence;
  }
  EXPECT_TRUE(sequenced);
}

TEST(ChatKeysTest, ALiveComposerSelectionTakesCopyAndArrows) {
  auto m = sizedChat(nullptr, 80, 24);
  m->input.SetValue("select me");
  // Sets the selection anew with the composer's present text as its fourth value. That remembered
  // text is what makes it live: once it differs from the composer's, the selection no longer
  // counts. It is called again before each arrow key because the key before ended the selection.
  auto select = [&] {
    m->composerSel = composerSelection{true, charPos(0), charPos(6), m->input.Value()};
  };
  // Ctrl+C copies the selection: the composer keeps its text and the selection stays.
  select();
  EXPECT_EQ(countKind(m->Update(key("ctrl+c")), CmdKind::kQuit), 0);
  EXPECT_EQ(m->input.Value(), "select me");
  EXPECT_TRUE(m->composerSel.active);
  // Copying must not count as the first press of a double Ctrl+C, or the next press could quit.
  // The zero time means that no window is open.
  EXPECT_EQ(m->lastCtrlCAt, base::Time{});
  // Left and right end the selection at one of its ends.
  for (const char* k : {"left", "right"}) {
    select();
    m->Update(key(k));
    EXPECT_FALSE(m->composerSel.active) << k;
    EXPECT_EQ(m->input.Value(), "select me") << k;
  }
  // A selection of an older text is not live: Ctrl+C clears the composer as without one.
  m->composerSel = composerSelection{true, charPos(0), charPos(3), "other"};
  // The composer still holds "select me" while the selection remembers "other". So the press skips
  // the copy and takes the ordinary path for a composer with text.
  m->Update(key("ctrl+c"));
  EXPECT_EQ(m->input.Value(), "");
}

TEST(ChatKeysTest, CtrlCWithATranscriptSelectionNeitherCancelsNorQuits) {
  auto m = sizedChat(nullptr, 80, 24);
  // Both passes share one chat, so each sets state, text and selection again. The selection in
  // particular is gone after the first press.
  for (bool running : {false, true}) {
    m->state = running ? stateRunning : stateIdle;
    m->input.SetValue("kept");
    m->sel = selection{true, selPos{0, 0}, selPos{0, 4}};
    EXPECT_EQ(countKind(m->Update(key("ctrl+c")), CmdKind::kQuit), 0);
    EXPECT_EQ(m->input.Value(), "kept") << running;
    // Unlike a composer selection, which survives the copy, this one ends with the press. The next
    // Ctrl+C therefore gets its usual meaning again.
    EXPECT_FALSE(m->sel.active) << running;
  }
}

// While a rewind summary runs, Ctrl+C over a transcript selection copies it and leaves the
// summary running; without a selection it cancels the summary.
TEST(ChatKeysTest, CtrlCCopiesASelectionBeforeItCancelsASummary) {
  auto m = sizedChat(nullptr, 80, 24);
  // The context is here only to watch the cancel function: ctx.Done() turns true once the chat has
  // called it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // A non-null pointer is what tells the chat that a summary runs, so no real summary is needed.
  m->summarizing = std::make_shared<base::CancelFunc>(cancel);
  m->sel = selection{true, selPos{0, 0}, selPos{0, 4}};
  m->Update(key("ctrl+c"));
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(m->sel.active);
  // The same key in the same chat: only the selection is gone, so this press reaches the cancel.
  m->Update(key("ctrl+c"));
  EXPECT_TRUE(ctx.Done());
}

class ChatDoublePressTest : public ::testing::Test {
 protected:
  // Time moves only through Advance, so the gaps between presses are exact. Each chat keeps a
  // pointer to the clock. As a fixture member it outlives the chats, which are local to the test
  // bodies.
  base::FakeClock clock;
};

TEST_F(ChatDoublePressTest, EscWindow) {
  struct tc {
    base::Duration gap;
    bool second;  // the second press ends the window (the rewind picker's press)
  };
  // The rows place the end of the window after 599 ms and no later than 700 ms, without fixing it
  // more closely.
  for (const tc& c : std::vector<tc>{{500ms, true}, {599ms, true}, {700ms, false}}) {
    auto m = sizedChat(nullptr, 80, 24);
    // Set before the first key, because the press is stamped with this clock's time.
    m->clock = &clock;
    m->Update(key("esc"));
    EXPECT_EQ(m->lastEsc, clock.Now());
    clock.Advance(c.gap);
    m->Update(key("esc"));
    // A second press in time resets the stamp to zero, so a third would start afresh. A late one
    // counts as a first press: after 700 ms the stamp is the advanced time, not the old one.
    EXPECT_EQ(m->lastEsc, c.second ? base::Time{} : clock.Now()) << c.gap.count();
  }
  // Esc on text clears it and does not start a window.
  auto m = sizedChat(nullptr, 80, 24);
  m->clock = &clock;
  m->input.SetValue("draft");
  m->Update(key("esc"));
  EXPECT_EQ(m->input.Value(), "");
  // Otherwise one Esc to clear a draft and another soon after would already count as a double
  // press.
  EXPECT_EQ(m->lastEsc, base::Time{});
}

TEST_F(ChatDoublePressTest, CtrlCWindowAndTheQuitSavesTheSession) {
  control::ControllerDriver d;
  // Gives the session a conversation, so that the quit at the end has something to save.
  d.sess->Add(testing::message("system", "be brief"));
  d.sess->Add(testing::message("user", "remember me"));
  d.sess->Add(testing::message("assistant", "saved answer"));
  auto m = sizedChat(d.Build(), 80, 24);
  m->clock = &clock;
  EXPECT_EQ(countKind(m->Update(key("ctrl+c")), CmdKind::kQuit), 0);
  EXPECT_EQ(countContaining(m->transcript, "press Ctrl+C again to quit"), 1);
  // Outside the window the press only starts a new one.
  clock.Advance(1600ms);
  EXPECT_EQ(countKind(m->Update(key("ctrl+c")), CmdKind::kQuit), 0);
  // The late press warns again, so the notice now stands in the transcript twice.
  EXPECT_EQ(countContaining(m->transcript, "press Ctrl+C again to quit"), 2);
  // Clearing text ends the window.
  m->input.SetValue("x");
  m->Update(key("ctrl+c"));
  EXPECT_EQ(m->lastCtrlCAt, base::Time{});
  // The clock has not moved since the late press opened its window. Had clearing the text left
  // that window open, this press would fall 0 ms into it and quit. Instead it warns and opens a
  // new one.
  EXPECT_EQ(countKind(m->Update(key("ctrl+c")), CmdKind::kQuit), 0);
  // Checked before the last press, so that the file found afterwards can only come from the quit.
  EXPECT_FALSE(fs::exists(d.SessionPath()));
  // 1400 ms is still inside the window and 1600 ms above was outside, so the limit lies between
  // the two.
  clock.Advance(1400ms);
  EXPECT_EQ(countKind(m->Update(key("ctrl+c")), CmdKind::kQuit), 1);
  // None of the returned commands has been run, so the session was saved within Update itself,
  // before the quit command was handed back.
  EXPECT_NE(fileText(d.SessionPath()).find("remember me"), std::string::npos);
}

// A real controller whose turn is held at its start, so that it runs for as long as the test
// needs.
class ChatKeysTurnTest : public ::testing::Test {
 protected:
  // The hook blocks the thread that emits TurnStarted. The tests press Enter and carry on with the
  // latch closed, so the turn has to run on a thread other than the test's. It is installed before
  // a test builds its controller.
  void SetUp() override {
    d.sink->before_emit = [this](const event::Event& e) {
      if (e.Kind == event::Kind::TurnStarted) release.Wait();
    };
  }
  // Runs even when an ASSERT ended the test early, so that no turn stays blocked while the fixture
  // is torn down. After a test that opened the latch itself, this is a second opening.
  void TearDown() override { release.Open(); }

  control::ControllerDriver d;
  control::ctlLatch release;
};

TEST_F(ChatKeysTurnTest, CtrlCWhileRunningCancelsAndASecondOneBeforeTheEndQuits) {
  d.Enqueue(testvendor::ChatText("never read"));
  auto m = sizedChat(d.Build(), 80, 24);
  m->input.SetValue("work");
  m->Update(key("enter"));
  ASSERT_EQ(m->state, stateRunning);
  m->confirmBubbleSent();  // the turn's first sign of life
  EXPECT_EQ(countKind(m->Update(key("ctrl+c")), CmdKind::kQuit), 0);
  EXPECT_TRUE(m->ctrl->CancelRequested());
  // The latch still holds the turn, and no event has been fed to the chat, so it is still running
  // when the second press comes. That makes the press a quit instead of another cancel.
  EXPECT_EQ(countKind(m->Update(key("ctrl+c")), CmdKind::kQuit), 1);
  release.Open();
  // The wait must follow the opening: while TurnStarted is held in the hook, the turn cannot get
  // as far as its end.
  ASSERT_TRUE(d.WaitTurnDone(1));
  EXPECT_TRUE(d.sink->Of(event::Kind::TurnDone).front().Cancelled);
}

TEST_F(ChatKeysTurnTest, EscRightAfterEnterWithdrawsTheTurnAndLeavesNoTrace) {
  d.Enqueue(testvendor::ChatText("an answer nobody sees"));
  auto m = sizedChat(d.Build(), 80, 24);
  // A full copy taken before Enter. The comparisons below then catch a leftover block, an added
  // notice and a changed line alike.
  const std::vector<std::string> shown = m->transcript;
  m->input.SetValue("hello");
  // The commands are kept and not run yet, as when Esc arrives before the runtime gets to them.
  tui::Cmd enter = m->Update(key("enter"));
  ASSERT_TRUE(m->bubblePending);
  m->Update(key("esc"));
  EXPECT_EQ(m->input.Value(), "hello");
  EXPECT_EQ(m->transcript, shown);
  EXPECT_TRUE(m->turnDiscarded);
  EXPECT_EQ(m->state, stateRunning);  // until the turn's end arrives
  // The runtime runs Enter's commands only now: the turn was asked for before Enter returned, so
  // the Esc cancelled it and nothing starts it again.
  testing::runFuncs(enter);
  release.Open();
  ASSERT_TRUE(d.WaitTurnDone(1));
  EXPECT_TRUE(d.sink->Of(event::Kind::TurnDone).front().Cancelled);
  // The sink only records, so the chat has seen none of the turn's events until now. Replayed in
  // order, those of a discarded turn must add no block, while its end still takes the chat back to
  // idle.
  for (const event::Event& ev : d.sink->Events()) m->Update(agentEventMsg{ev});
  EXPECT_EQ(m->state, stateIdle);
  EXPECT_EQ(m->transcript, shown);
  // The end of the turn must neither clear the restored text nor put it back a second time.
  EXPECT_EQ(m->input.Value(), "hello");
}

TEST_F(ChatKeysTurnTest, EscAfterTheFirstSignOfLifeCancelsAndKeepsRunningUntilTheEnd) {
  d.Enqueue(testvendor::ChatText("never read"));
  auto m = sizedChat(d.Build(), 80, 24);
  m->input.SetValue("work");
  m->Update(key("enter"));
  // From here on the message counts as sent, so Esc can no longer withdraw it. This call is the
  // only difference in setup from the test before.
  m->confirmBubbleSent();
  size_t blocks = m->transcript.size();
  m->Update(key("esc"));
  EXPECT_TRUE(m->ctrl->CancelRequested());
  EXPECT_EQ(m->state, stateRunning);  // the controller still reports the turn
  // The user's block stays and the cancel adds no block of its own.
  EXPECT_EQ(m->transcript.size(), blocks);
  EXPECT_FALSE(m->turnDiscarded);
  release.Open();
  ASSERT_TRUE(d.WaitTurnDone(1));
}

TEST(ChatSubmitTest, WhatEnterMakesOfALine) {
  // quit wants a quit command, turn wants the state to become running, and none wants neither of
  // them.
  enum want { quit, turn, none };
  struct tc {
    std::string text;
    want what;
    std::string notice;  // "" for none
  };
  // Quit words are matched after trimming but with their case: " quit " quits, "Exit" is sent. A
  // leading slash does not make a command of a comment, and these "#" lines are sent as turns.
  for (const tc& c : std::vector<tc>{
           {"exit", quit, ""},
           {" quit ", quit, ""},
           {":q", quit, ""},
           {"Exit", turn, ""},
           {"exit now", turn, ""},
           {"!", none, "usage: !<command>"},
           {"!   ", none, "usage: !<command>"},
           {"// a comment", turn, ""},
           {"/* block */", turn, ""},
           {"/help", none, ""},
           {"#note", turn, ""},
           {"#", turn, ""},
           {"# first\nsecond", turn, ""},
           {"   ", none, ""},
       }) {
    auto m = sizedChat(nullptr, 80, 24);
    m->input.SetValue(c.text);
    size_t blocks = m->transcript.size();
    tui::Cmd cmd = m->Update(key("enter"));
    EXPECT_EQ(countKind(cmd, CmdKind::kQuit), c.what == quit ? 1 : 0) << c.text;
    // Without a controller Enter still sets the running state, and that is how a started turn is
    // recognised here.
    EXPECT_EQ(m->state, c.what == turn ? stateRunning : stateIdle) << c.text;
    if (c.what == turn) {
      EXPECT_EQ(m->transcriptSources.back().kind, transcriptSourceUser) << c.text;
      EXPECT_EQ(m->transcriptSources.back().raw, base::TrimSpace(c.text)) << c.text;
      EXPECT_EQ(m->pendingRestore, base::TrimSpace(c.text)) << c.text;
    }
    if (!c.notice.empty()) {
      EXPECT_EQ(countContaining(m->transcript, c.notice), 1) << c.text;
    }
    // Only the row of blanks gets this far. "/help" is left out, so what it adds to the transcript
    // is not checked.
    if (c.what == none && c.notice.empty() && c.text != "/help") {
      EXPECT_EQ(m->transcript.size(), blocks) << c.text;
    }
    if (c.what != quit) {
      // A line of blanks is left in the composer as it was; every other line that does not quit is
      // taken out of it.
      EXPECT_EQ(m->input.Value(), c.text == "   " ? "   " : "") << c.text;
    }
  }
}

TEST(ChatSubmitTest, EnterWhileRunningQueuesAndReplacesTheChosenEntry) {
  auto m = sizedChat(nullptr, 80, 24);
  m->state = stateRunning;
  // The composer is empty here, so Enter must queue nothing.
  m->Update(key("enter"));
  EXPECT_TRUE(m->pendingInterject.empty());
  for (const char* text : {"first", " second "}) {
    m->input.SetValue(text);
    m->Update(key("enter"));
  }
  // Entries are trimmed and kept in the order they were entered.
  EXPECT_EQ(m->pendingInterject, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(
      countContaining(m->transcript, "feedback queued — will send when the current turn finishes"),
      2);
  EXPECT_EQ(m->input.Value(), "");
  // The cursor counts from 0 and the notice from 1: cursor 1 is "second", reported as "queue [2]".
  // Enter then replaces that entry and does not append a third.
  m->queueEditCursor = 1;
  m->queueEditDraft = "draft";
  m->input.SetValue("edited");
  m->Update(key("enter"));
  EXPECT_EQ(m->pendingInterject, (std::vector<std::string>{"first", "edited"}));
  EXPECT_EQ(countContaining(m->transcript, "queue [2] updated"), 1);
  // -1 means that no entry is chosen, so the next Enter would append again.
  EXPECT_EQ(m->queueEditCursor, -1);
  EXPECT_EQ(m->queueEditDraft, "");
  // A model switch under way ignores Enter.
  m->state = stateIdle;
  m->modelSwitchPending = true;
  m->input.SetValue("later");
  m->Update(key("enter"));
  // The line is neither sent nor lost: it stays in the composer, to be entered again later.
  EXPECT_EQ(m->input.Value(), "later");
  EXPECT_EQ(m->state, stateIdle);
}

class ChatSubmitControllerTest : public ::testing::Test {
 protected:
  // Adds a memory set, loaded from the workspace and a state folder in the driver's own directory,
  // to the driver's usual parts. The parts are completed before the controller is built from them.
  std::shared_ptr<control::Controller> Build() {
    auto p = d.Base();
    p.MemorySet = std::make_shared<const memory::Set>(
        memory::Load(d.Workspace(), (fs::path(d.dir.path()) / "state").string()));
    return d.Build(std::move(p));
  }
  control::ControllerDriver d;
};

TEST_F(ChatSubmitControllerTest, AHashNoteGoesIntoTheProjectMemoryFile) {
  auto m = sizedChat(Build(), 80, 24);
  m->input.SetValue("#  use tabs  ");
  m->Update(key("enter"));
  EXPECT_EQ(m->state, stateIdle);
  EXPECT_EQ(m->input.Value(), "");
  const std::string file = (fs::path(d.Workspace()) / "AGENTS.md").string();
  // No returned command was run, so the note was written during Update.
  EXPECT_NE(fileText(file).find("use tabs"), std::string::npos);
  EXPECT_EQ(countContaining(m->transcript, "remembered → " + file), 1);

  // A project memory path that is a folder cannot be written: the notice says why.
  fs::remove(file);
  // The regular file had to go first, since a folder cannot be created under a name that a file
  // holds.
  fs::create_directories(file);
  m->input.SetValue("# another");
  m->Update(key("enter"));
  // Only the prefix is compared, because the reason after it is the system's own wording.
  EXPECT_EQ(countContaining(m->transcript, "memory: "), 1);
  EXPECT_EQ(m->state, stateIdle);
}

TEST_F(ChatSubmitControllerTest, AShellLineRunsOnTheController) {
  auto m = sizedChat(Build(), 80, 24);
  m->input.SetValue("! echo hi");
  tui::Cmd cmd = m->Update(key("enter"));
  EXPECT_EQ(m->state, stateRunning);
  EXPECT_FALSE(m->bubblePending);  // nothing to withdraw
  EXPECT_EQ(m->transcriptSources.back().raw, "! echo hi");
  EXPECT_GE(countKind(cmd, CmdKind::kFunc), 1);  // the running ticks
  // The commands from Enter are never run here, so the shell line was started by Update itself.
  ASSERT_TRUE(d.WaitTurnDone(1));
  auto dispatched = d.sink->Of(event::Kind::ToolDispatch);
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_NE(dispatched[0].Tool.Args.find("echo hi"), std::string::npos);
}

TEST_F(ChatSubmitControllerTest, AnExistingFilePathBecomesAFileReferencePrompt) {
  const std::string file = (fs::path(d.Workspace()) / "notes.txt").string();
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before Enter looks at the path.
  std::ofstream(file) << "file body\n";
  auto m = sizedChat(Build(), 80, 24);
  m->input.SetValue(file);
  tui::Cmd cmd = m->Update(key("enter"));
  EXPECT_EQ(m->state, stateIdle);  // until the reference is resolved
  std::vector<tui::Msg> out = testing::runFuncs(cmd);
  ASSERT_EQ(out.size(), 1u);
  // The pointer form of any_cast gives null for another message type instead of throwing, and the
  // next line turns that into a plain failure.
  const auto* resolved = std::any_cast<refsResolvedMsg>(&out[0]);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->sent.rfind("@", 0), 0u) << resolved->sent;
  EXPECT_EQ(resolved->restore, resolved->sent);
  EXPECT_NE(resolved->block.find("file body"), std::string::npos);
  // Queued before the message is delivered, because delivering it is what starts the turn.
  d.Enqueue(testvendor::ChatText("seen"));
  m->Update(out[0]);
  EXPECT_EQ(m->state, stateRunning);
  // The transcript shows the short "@" reference, while the text sent to the model, checked below,
  // carries the file's contents.
  EXPECT_EQ(m->transcriptSources.back().raw, resolved->sent);
  ASSERT_TRUE(d.WaitTurnDone(1));
  EXPECT_NE(d.LastUserText(0).find("file body"), std::string::npos);
}

TEST(ChatKeysTest, OneClipboardImagePasteAtATime) {
  auto m = sizedChat(nullptr, 80, 24);
  tui::Cmd first = m->Update(key("alt+v"));
  EXPECT_TRUE(m->clipboardImagePending);
  EXPECT_EQ(countKind(first, CmdKind::kFunc), 1);
  // While the first paste is unanswered, the key returns no second clipboard read.
  EXPECT_EQ(countKind(m->Update(key("alt+v")), CmdKind::kFunc), 0);
  // Whatever the desktop's clipboard holds, the answer ends the pending paste.
  std::vector<tui::Msg> out = testing::runFuncs(first);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_NE(std::any_cast<clipboardImageMsg>(&out[0]), nullptr);
  // Running the command is not enough: the pending flag falls only when its message comes back
  // through Update.
  m->Update(out[0]);
  EXPECT_FALSE(m->clipboardImagePending);
}

}  // namespace
}  // namespace kestovan::cli
