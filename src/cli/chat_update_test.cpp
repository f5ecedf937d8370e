// The update loop: the opening replay, resizes, the clear-screen rule, native-scrollback
// printing, the copy notice, turn start and queueing, and the shutdown message.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "control/binding.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

using testing::countContaining;
using testing::countKind;
using testing::key;
using testing::leaves;
using testing::sizedChat;
using testing::typed;
using CmdKind = tui::Cmd::Kind;

// A null controller is enough here, since the opening replay needs only the stored history and the
// notices. The first window size moves history into the transcript and leaves it empty, so later
// sizes have nothing left to replay.
TEST(ChatUpdateTest, TheFirstWindowSizeReplaysOnceAndShowsTheStartUpNotices) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  auto m = newChatTUI(nullptr, "", std::make_shared<agentEventQueue>(4), 80);
  // Both are set before any size arrives, because the first sized update consumes them.
  m->startupNotices = {"workspace is not trusted"};
  m->history = {testing::message("user", "earlier question")};
  m->Update(tui::WindowSizeMsg{80, 24});
  EXPECT_TRUE(m->started);
  EXPECT_TRUE(m->history.empty());
  // Taken after the replay, so it is the count that the two later resizes have to keep. The first
  // of them changes the width and the second only the height.
  size_t blocks = m->transcript.size();
  EXPECT_EQ(countContaining(m->transcript, "workspace is not trusted"), 1);
  ASSERT_FALSE(m->transcriptSources.empty());
  m->Update(tui::WindowSizeMsg{60, 24});
  m->Update(tui::WindowSizeMsg{60, 30});
  EXPECT_EQ(m->transcript.size(), blocks);
  EXPECT_EQ(countContaining(m->transcript, "workspace is not trusted"), 1);
}

// Blocks are kept with their sources, so a resize can render them again from the raw text. Going
// from 80 to 51 columns and back must give the same strings, not the narrow rows wrapped a second
// time.
TEST(ChatUpdateTest, AResizeAndBackRendersEveryBlockAsFirstDrawn) {
  auto m = sizedChat(nullptr, 80, 24);
  m->commitTranscriptSource(transcriptSource{
      .kind = transcriptSourceAssistant,
      // 77 columns: one row at the 80-column terminal's wrap width, two at any narrower one.
      .raw = std::string(36, 'a') + " " + std::string(40, 'b')});
  m->commitTranscriptSource(transcriptSource{.kind = transcriptSourceUser, .raw = "question"});
  m->commitTranscriptSource(
      transcriptSource{.kind = transcriptSourceTool, .raw = "read_file", .aux = R"({"path":"a"})"});
  // A copy rather than a reference, because the updates below may rewrite the transcript in place.
  const auto drawn = m->transcript;
  // The 77-column paragraph cannot fit in 51 columns, so the narrow pass has to break it and the
  // return to 80 has to undo that break.
  m->Update(tui::WindowSizeMsg{51, 24});
  m->Update(tui::WindowSizeMsg{80, 24});
  EXPECT_EQ(m->transcript, drawn);
}

TEST(ChatUpdateTest, ComposerWidthFollowsTheTerminal) {
  auto m = sizedChat(nullptr, 80, 24);
  // 76 of 80 columns means that four are kept for what surrounds the text. At a width of 4 the
  // same sum gives 0 and below that it goes negative, so the widths in the loop check the floor of
  // one column.
  EXPECT_EQ(m->input.Width(), 76);
  for (int w : {4, 3, 1, 0}) {
    m->Update(tui::WindowSizeMsg{w, 24});
    EXPECT_EQ(m->input.Width(), 1) << w;
    EXPECT_GE(m->viewport.Width(), 1) << w;
  }
}

// Forty one-line blocks: the anchor of a resize is a block's line, not a wrapped row.
std::unique_ptr<chatTUI> chatWithBlocks(int width, int height) {
  auto m = sizedChat(nullptr, width, height);
  // Forty rows do not fit in the terminals of twenty rows used below, so the viewport can scroll.
  for (int i = 0; i < 40; i++) m->commitLine("block " + std::to_string(i));
  m->transcriptDirty = true;  // committed outside an update
  // An empty message carries no input. It gives the update loop one pass in which the dirty
  // transcript reaches the viewport, so callers receive a chat that is already scrolled to its
  // end.
  m->Update(tui::Msg{});
  return m;
}

// Checks both resize rules in turn: a viewport at its bottom stays there, and one scrolled up
// keeps the same block on its top row.
TEST(ChatUpdateTest, AResizeKeepsTheBottomOrTheBlockAtTheTop) {
  auto m = chatWithBlocks(80, 20);
  EXPECT_TRUE(m->viewport.AtBottom());
  m->Update(tui::WindowSizeMsg{60, 20});
  EXPECT_TRUE(m->viewport.AtBottom());

  // Fewer than twenty visible rows out of forty leave more than twenty to scroll, so twelve rows
  // above the bottom is still a valid offset.
  m->viewport.SetYOffset(m->viewport.MaxYOffset() - 12);
  std::string top = m->viewport.VisibleLines().front();
  // Guards the comparison below, which would also succeed on two blank rows.
  ASSERT_NE(top.find("block"), std::string::npos) << top;
  m->Update(tui::WindowSizeMsg{70, 20});
  EXPECT_FALSE(m->viewport.AtBottom());
  // Styling and padding are removed first, since the padding of a row may differ between 60 and 70
  // columns while the block is the same.
  EXPECT_EQ(base::Trimmed(tui::StripAnsi(m->viewport.VisibleLines().front())),
            base::Trimmed(tui::StripAnsi(top)));
}

// A composer growing by a row shrinks the transcript area: a transcript followed at its bottom
// stays at its bottom, so the next block shows; one scrolled up stays where it is.
TEST(ChatUpdateTest, TheBottomIsKeptWhenTheComposerGrows) {
  for (bool atBottom : {true, false}) {
    auto m = chatWithBlocks(80, 20);
    if (!atBottom) m->viewport.SetYOffset(m->viewport.MaxYOffset() - 5);
    // With one row less to show, the largest offset grows by one. A viewport that follows the
    // bottom must therefore move, and one that was scrolled up must keep exactly this offset.
    const int offset = m->viewport.YOffset();
    m->Update(key("alt+enter"));  // a second composer row
    ASSERT_EQ(m->input.Height(), 2);
    EXPECT_EQ(m->viewport.AtBottom(), atBottom);
    if (!atBottom) {
      EXPECT_EQ(m->viewport.YOffset(), offset);
    }
  }
  // The same growth seen from the drawn frame: if the viewport had stayed one row short of the
  // bottom, it would no longer follow and the new block would be missing from View.
  auto m = chatWithBlocks(80, 20);
  m->Update(key("alt+enter"));
  m->commitLine("the newest block");
  m->transcriptDirty = true;  // committed outside an update
  m->Update(tui::Msg{});
  EXPECT_NE(tui::StripAnsi(m->View().content).find("the newest block"), std::string::npos);
}

// A clear is expected when the full-screen viewport's offset changes. A key that leaves the offset
// alone, native scrollback and the first update after a session switch each give none.
TEST(ChatUpdateTest, ClearScreenOnlyWhenTheFullScreenViewScrolled) {
  struct tc {
    const char* name;
    bool native;
    bool sessionSwitch;
    std::string key;
    bool clear;
  };
  for (const tc& c : std::vector<tc>{
           {"scroll up", false, false, "pgup", true},
           {"top", false, false, "ctrl+home", true},
           {"already at the bottom", false, false, "ctrl+end", false},
           {"native scrollback", true, false, "pgup", false},
           {"after a session switch", false, true, "pgup", false},
       }) {
    auto m = chatWithBlocks(80, 20);
    // The flags are set after the helper has run its own updates, because an update lowers
    // sessionSwitch and the case would start without it.
    m->nativeScrollback = c.native;
    m->sessionSwitch = c.sessionSwitch;
    tui::Cmd cmd = m->Update(key(c.key));
    EXPECT_EQ(countKind(cmd, CmdKind::kClearScreen), c.clear ? 1 : 0) << c.name;
    EXPECT_FALSE(m->sessionSwitch) << c.name;
    if (c.sessionSwitch) {
      // The switch suppresses one clear only.
      EXPECT_EQ(countKind(m->Update(key("pgup")), CmdKind::kClearScreen), 1) << c.name;
    }
  }
}

// Wide means more than double-width characters here: a letter with a combining accent counts too,
// though it fills one column. A change needs a clear when either the old or the new text has such
// cells, so deleting the last one counts, while unchanged text does not.
TEST(ChatUpdateTest, WideComposerEditsClearTheScreen) {
  EXPECT_FALSE(hasWideInputCells(""));
  EXPECT_FALSE(hasWideInputCells("plain\ntext"));
  EXPECT_TRUE(hasWideInputCells("漢字"));
  EXPECT_TRUE(hasWideInputCells("e\u0301"));
  EXPECT_FALSE(shouldClearWideInputChange("漢", "漢"));
  EXPECT_TRUE(shouldClearWideInputChange("a", "a漢"));
  EXPECT_TRUE(shouldClearWideInputChange("漢", ""));
  EXPECT_FALSE(shouldClearWideInputChange("a", "ab"));

  auto m = sizedChat(nullptr, 80, 24);
  EXPECT_EQ(countKind(m->Update(typed("a")), CmdKind::kClearScreen), 0);
  EXPECT_EQ(countKind(m->Update(typed("漢")), CmdKind::kClearScreen), 1);
}

// Nine rows are printed as three chunks of three: l0 to l6 give seven, and the 45-column line
// breaks into rows of 40 and 5. A chunk may therefore span several blocks.
TEST(ChatUpdateTest, NativeScrollbackPrintsNewBlocksInChunksInOrder) {
  auto m = sizedChat(nullptr, 40, 24);
  m->nativeScrollback = true;
  m->Update(tui::Msg{});  // the opening replay goes out first
  ASSERT_TRUE(m->pendingCommit->empty());
  // scrollChunkHeight subtracts bottomRows from the height, so this leaves exactly three.
  m->height = m->bottomRows() + 3;  // chunks of three rows
  for (int i = 0; i < 7; i++) m->commitLine("l" + std::to_string(i));
  m->commitLine(std::string(45, 'x'));  // hard-wrapped at the terminal width
  // A balance message has nothing to do with the transcript, which shows that pending blocks go
  // out with whatever update comes next.
  tui::Cmd cmd = m->Update(balanceMsg{"¥1.00"});
  std::vector<std::string> prints;
  for (const auto& l : leaves(cmd)) {
    if (l.kind() == CmdKind::kPrint) prints.push_back(l.text());
  }
  EXPECT_EQ(prints,
            (std::vector<std::string>{"l0\nl1\nl2", "l3\nl4\nl5",
                                      "l6\n" + std::string(40, 'x') + "\n" + std::string(5, 'x')}));
  EXPECT_TRUE(m->pendingCommit->empty());
  // The pending list was emptied by the previous update, so the same blocks are not printed twice.
  EXPECT_EQ(countKind(m->Update(tui::Msg{}), CmdKind::kPrint), 0);

  // Without a terminal size the chunks are 100 rows.
  m->height = 0;
  EXPECT_EQ(m->scrollChunkHeight(), 100);
  // A chunk size of 0 is raised to 1, which gives one chunk for each line.
  EXPECT_EQ(chunkLines("a\nb\nc", 0), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(chunkLines("a\nb", 2), (std::vector<std::string>{"a\nb"}));

  // The full-screen layout only drops them.
  auto full = sizedChat(nullptr, 40, 24);
  full->commitLine("x");
  EXPECT_EQ(countKind(full->Update(tui::Msg{}), CmdKind::kPrint), 0);
  EXPECT_TRUE(full->pendingCommit->empty());
}

// Each notice has a sequence number, and both the copy result and the expiry timer are ignored
// unless their number equals copyNoticeSeq. With the counter at 2, messages numbered 1 neither
// show nor remove anything.
TEST(ChatUpdateTest, AnOlderCopyNoticeTimerLeavesTheNewerNotice) {
  auto m = sizedChat(nullptr, 80, 24);
  m->copyNoticeSeq = 2;
  clipboardCopyMsg stale;
  stale.statusHint = true;
  stale.seq = 1;
  m->Update(stale);
  EXPECT_EQ(m->copyNoticeText, "");
  clipboardCopyMsg fresh;
  fresh.statusHint = true;
  fresh.seq = 2;
  tui::Cmd cmd = m->Update(fresh);
  EXPECT_EQ(m->copyNoticeText, "copied to clipboard");
  EXPECT_EQ(countKind(cmd, CmdKind::kFunc), 1);  // the expiry timer
  m->Update(copyNoticeExpireMsg{1});
  EXPECT_EQ(m->copyNoticeText, "copied to clipboard");
  m->Update(copyNoticeExpireMsg{2});
  EXPECT_EQ(m->copyNoticeText, "");

  // A refused native copy goes out through the terminal, with a notice saying so.
  clipboardCopyMsg failed;
  // The message carries the text along with the error, so the update still has something to hand
  // to the terminal.
  failed.text = "abc";
  failed.err = base::Errorf("no clipboard");
  cmd = m->Update(failed);
  ASSERT_EQ(countKind(cmd, CmdKind::kClipboard), 1);
  EXPECT_EQ(countContaining(m->transcript, "native clipboard unavailable"), 1);
}

TEST(ChatUpdateTest, FailedImagePasteClearsThePendingFlag) {
  auto m = sizedChat(nullptr, 80, 24);
  // primaryStatusLine shows the pasting hint while this flag is set, so a failure that left it
  // raised would keep the hint on screen.
  m->clipboardImagePending = true;
  m->Update(clipboardImageMsg{"", base::Errorf("no image")});
  EXPECT_FALSE(m->clipboardImagePending);
  EXPECT_EQ(countContaining(m->transcript, "paste image failed: no image"), 1);
}

// Each test gets a fresh driver, so queued answers and finished-turn counts do not carry over
// between tests.
class ChatTurnTest : public ::testing::Test {
 protected:
  control::ControllerDriver d;
};

TEST_F(ChatTurnTest, EnterStartsATurnAndQueuesWhileItRuns) {
  // The answer is queued before the turn starts, so the controller finds it when Enter sends the
  // text.
  d.Enqueue(testvendor::ChatText("the answer"));
  auto m = sizedChat(d.Build(), 80, 24);
  for (char ch : std::string("hello")) m->Update(typed(std::string(1, ch)));
  size_t blocks = m->transcript.size();
  tui::Cmd cmd = m->Update(key("enter"));
  EXPECT_EQ(m->state, stateRunning);
  EXPECT_TRUE(m->bubblePending);
  EXPECT_EQ(m->pendingRestore, "hello");
  // The index is the transcript size before sending, so it points at the first block of the user's
  // message.
  EXPECT_EQ(m->bubbleStartIdx, static_cast<int>(blocks));
  EXPECT_EQ(m->input.Value(), "");
  EXPECT_EQ(m->turnTokens, 0);
  ASSERT_GT(m->transcript.size(), blocks);
  EXPECT_NE(tui::StripAnsi(m->transcript.back()).find("hello"), std::string::npos);
  EXPECT_EQ(m->transcriptSources.back().kind, transcriptSourceUser);
  // The spinner tick and the elapsed-time tick; the controller was asked before Enter returned.
  EXPECT_EQ(countKind(cmd, CmdKind::kFunc), 2);
  // The turn runs apart from the update loop, so the test waits for it before reading what was
  // sent.
  ASSERT_TRUE(d.WaitTurnDone(1));
  EXPECT_EQ(d.LastUserText(0), "hello");

  // While the turn is shown as running, Enter queues.
  m->input.SetValue("more");
  // The controller has finished, but the chat goes by its own state, which still reads
  // stateRunning, so the text is held in pendingInterject.
  m->Update(key("enter"));
  EXPECT_EQ(m->pendingInterject, (std::vector<std::string>{"more"}));
  EXPECT_EQ(m->input.Value(), "");
  // Blank input is not sent.
  m->state = stateIdle;
  m->input.SetValue("   ");
  EXPECT_EQ(countKind(m->Update(key("enter")), CmdKind::kFunc), 0);
  EXPECT_EQ(m->state, stateIdle);
}

// Each tick schedules its successor only while a turn runs. A second startTurn must not add
// another elapsed-time chain, and once the chain has ended the next turn must start a new one.
TEST_F(ChatTurnTest, OneTimerChainPerRunAndItDiesOutWhenTheTurnEnds) {
  auto m = sizedChat(d.Build(), 80, 24);
  // Spinner and elapsed time.
  EXPECT_EQ(countKind(m->startTurn("a", "a", "a"), CmdKind::kFunc), 2);
  // Moves the start 2.5 seconds back, and the elapsed time is cut to whole seconds, giving 2.
  m->runStart = base::RealClock().Now() - std::chrono::milliseconds(2500);
  tui::Cmd cmd = m->Update(elapsedTickMsg{});
  EXPECT_EQ(m->elapsed, 2);
  EXPECT_EQ(countKind(cmd, CmdKind::kFunc), 1);
  // Queued feedback starting the next turn keeps the running elapsed-time chain.
  EXPECT_EQ(countKind(m->startTurn("b", "b", "b"), CmdKind::kFunc), 1);
  m->state = stateIdle;
  EXPECT_EQ(countKind(m->Update(elapsedTickMsg{}), CmdKind::kFunc), 0);
  EXPECT_EQ(countKind(m->Update(tui::SpinnerTickMsg{}), CmdKind::kFunc), 0);
  // Two timers again show that the idle tick also recorded the end of the chain. Otherwise this
  // turn would start only the spinner.
  EXPECT_EQ(countKind(m->startTurn("c", "c", "c"), CmdKind::kFunc), 2);
}

TEST_F(ChatTurnTest, ShutdownSavesMovesTheLeaseAndQuits) {
  d.Enqueue(testvendor::ChatText("saved answer"));
  d.sess->Add(testing::message("system", "be brief"));
  auto ctl = d.Build();
  // RunTurn returns an error value, so false means that the turn succeeded and there is something
  // to save.
  ASSERT_FALSE(ctl->RunTurn(base::Background(), "remember me"));
  auto m = sizedChat(ctl, 80, 24);
  m->leases = std::make_shared<control::SessionLeaseKeeper>();
  tui::Cmd cmd = m->Update(tuiShutdownMsg{});
  // The command itself is the quit, not a batch containing one, so the file and the lease checked
  // below are in place before the chat ends.
  EXPECT_EQ(cmd.kind(), CmdKind::kQuit);
  ASSERT_TRUE(std::filesystem::exists(d.SessionPath()));
  // The lease holds the resolved path, so the session path is made canonical before the
  // comparison.
  EXPECT_EQ(m->leases->HeldPath(), std::filesystem::canonical(d.SessionPath()).string());
  m->leases->Release();
}

TEST_F(ChatTurnTest, AFailedModelSwitchKeepsTheController) {
  auto ctl = d.Build();
  auto m = sizedChat(ctl, 80, 24);
  m->modelSwitchPending = true;
  modelSwitchMsg fail;
  fail.err = base::Errorf("no such model");
  m->Update(fail);
  EXPECT_FALSE(m->modelSwitchPending);
  EXPECT_EQ(m->ctrl, ctl);
  EXPECT_EQ(countContaining(m->transcript, "model: no such model"), 1);

  // A second driver supplies a different controller object, so the pointer comparison below proves
  // the swap.
  control::ControllerDriver other;
  modelSwitchMsg ok;
  ok.ctrl = other.Build();
  ok.oldCtrl = ctl;
  ok.label = "acme-2";
  ok.ref = "acme/m2";
  ok.profile = "economy";
  tui::Cmd cmd = m->Update(ok);
  EXPECT_EQ(m->ctrl, ok.ctrl);
  EXPECT_EQ(m->modelRef, "acme/m2");
  EXPECT_EQ(m->runtimeProfile, "economy");
  // The replaced controller stays listed here after the switch, while its release is left to one
  // of the returned commands.
  EXPECT_EQ(m->oldControllers, (std::vector<std::shared_ptr<control::SessionAPI>>{ctl}));
  EXPECT_EQ(countContaining(m->transcript, "switched to acme-2"), 1);
  // The balance of the new controller, and the release of the replaced one.
  EXPECT_EQ(countKind(cmd, CmdKind::kFunc), 2);
}

}  // namespace
}  // namespace kestovan::cli
