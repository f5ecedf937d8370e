/*
 * Tests of the transcript's block store, its rendering functions, the resize anchor and the
 * re-wrap into the viewport. They work on a chatTUI with no terminal, set its fields directly and
 * read back the blocks, the held indices and the viewport's lines. Colours are switched off, so
 * most expected strings are plain text. Display checks call rewrapTranscript first, because
 * committing a block does not touch the viewport.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/render.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

// Each test gets its own chatTUI, 40 columns wide with a view of 5 lines. The content width is
// then 39, the number that the padded lines below expect.
class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without colours, dim, bold and accent add no escapes to the strings compared here.
    tui::SetColorProfile(tui::ColorProfile::kNone);
    m.width = 40;
    m.viewport.SetWidth(m.transcriptContentWidth());
    m.viewport.SetHeight(5);
  }

  // A source that can be rendered again, for blocks whose text must change on reflow.
  static transcriptSource assistant(std::string raw) {
    transcriptSource s;
    s.kind = transcriptSourceAssistant;
    s.raw = std::move(raw);
    return s;
  }

  chatTUI m;
};

TEST_F(TranscriptTest, SpacersNeverPileUp) {
  // On an empty transcript the spacer is dropped, and after a line of spaces it is dropped too,
  // since that line is already blank.
  m.commitSpacer();
  EXPECT_TRUE(m.transcript.empty());
  m.commitLine("   ");
  m.commitSpacer();
  EXPECT_EQ(m.transcript.size(), 1u);
  m.commitLine("text");
  m.commitSpacer();
  m.commitSpacer();
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"   ", "text", ""}));
  // Every appended block waits for the scrollback, in order.
  EXPECT_EQ(*m.pendingCommit, m.transcript);
}

TEST_F(TranscriptTest, IndexedWritesIgnoreIndicesOutOfRange) {
  m.commitLine("a");
  m.commitLine("b");
  // With two blocks, 2 is the first index past the end, and -1 is what a forgotten index holds.
  for (int index : {-1, 2, 99}) {
    m.setTranscriptBlock(index, "x", assistant("x"));
    m.removeTranscriptBlock(index);
  }
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"a", "b"}));
  m.setTranscriptBlock(1, "B", assistant("B"));
  EXPECT_EQ(m.transcriptSources[1].kind, transcriptSourceAssistant);
  EXPECT_EQ(m.pendingCommit->size(), 2u);  // replacing never re-queues a block

  // Asking for more blocks than there are keeps them all; a negative count empties both lists.
  m.truncateTranscriptBlocks(5);
  EXPECT_EQ(m.transcript.size(), 2u);
  m.truncateTranscriptBlocks(-3);
  EXPECT_TRUE(m.transcript.empty());
  EXPECT_TRUE(m.transcriptSources.empty());
}

TEST_F(TranscriptTest, SourcesFollowTheBlocks) {
  // Blocks appended behind the store's back get zero sources and keep their text on reflow.
  m.transcript = {"kept as made", "second"};
  m.transcriptSources = {assistant("hello")};
  m.ensureTranscriptSources();
  ASSERT_EQ(m.transcriptSources.size(), 2u);
  EXPECT_EQ(m.transcriptSources[1].kind, transcriptSourceNone);
  // Now there are more sources than blocks. The reflow has to cut them back itself, before it
  // pairs the two by index.
  m.transcriptSources.resize(5);
  m.reflowTranscript(20);
  EXPECT_EQ(m.transcriptSources.size(), 2u);
  EXPECT_EQ(m.transcript[1], "second");
  // A terminal width of 20 leaves 19 columns of content, the width the source is rendered at.
  EXPECT_EQ(m.transcript[0], renderAssistantMarkdown("hello", 19));
}

TEST_F(TranscriptTest, NoticesAndEchoes) {
  m.notice("first\nsecond");
  // Only blanks, so nothing is committed and the list below has two blocks, not three.
  m.echoLocalCommand("   ");
  m.echoLocalCommand("  /help  ");
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"  · first\nsecond", "  › /help"}));
}

TEST_F(TranscriptTest, AssistantBlocks) {
  EXPECT_EQ(renderAssistantMarkdown("hi there", 40), "  ◆ Kestovan\n\n  hi there");
  EXPECT_EQ(renderAssistantMarkdown("a\n\nb", 40), "  ◆ Kestovan\n\n  a\n\n  b");
  // Two columns leave no room for the indent, so header and body start at the left edge.
  EXPECT_EQ(renderAssistantMarkdown("hi", 2), "◆ Kestovan\n\nhi");
  // With no body to show, the header stands alone, without the blank line that would separate
  // them.
  EXPECT_EQ(renderAssistantMarkdown("", 40), "  ◆ Kestovan");
  EXPECT_EQ(renderAssistantMarkdown("\n\n", 40), "  ◆ Kestovan");
  // Outside text never writes escapes of its own.
  EXPECT_EQ(renderAssistantMarkdown("\x1b]0;title\x07", 40), "  ◆ Kestovan\n\n  ␛]0;title␇");
}

TEST_F(TranscriptTest, ReasoningBlockKeepsTheLastRows) {
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "row " + std::to_string(i) + "\n";
  // The last line feed is trimmed first, so there are 30 rows and not 31; keeping 12 starts at row
  // 19.
  const std::vector<std::string> last = tui::SplitLines(reasoningBlock(text, 40, 12));
  ASSERT_EQ(last.size(), 12u);
  EXPECT_EQ(last.front(), "  ⎿  row 19");
  EXPECT_EQ(last.back(), "     row 30");
  EXPECT_EQ(tui::SplitLines(reasoningBlock(text, 40, 0)).size(), 30u);
  // Rows wrap at width - 5, never below 8 columns.
  EXPECT_EQ(reasoningBlock("aaaa bbbb cccc", 14, 0), "  ⎿  aaaa bbbb\n     cccc");
  // 3 - 5 is raised to 8, and "aaaa bbbb" needs 9 columns, so each word gets its own row. At width
  // 14 the 9 columns just fit.
  EXPECT_EQ(reasoningBlock("aaaa bbbb cccc", 3, 0), "  ⎿  aaaa\n     bbbb\n     cccc");
}

TEST_F(TranscriptTest, ReceiptBand) {
  // Escapes and spaces only: the band is left out altogether, rule included.
  EXPECT_EQ(renderTurnReceiptBand("\x1b[2m  \x1b[0m ", 40), "");
  EXPECT_EQ(renderTurnReceiptBand("12 tok", 6), "  ────\n12 tok");
  EXPECT_EQ(renderTurnReceiptBand("ab", 2), "──\nab");
}

TEST_F(TranscriptTest, WrapTranscriptPadsEveryRow) {
  EXPECT_EQ(wrapTranscript("ab cd\tx", 0), "ab cd\tx");
  // The line feed at the end opens a third, empty line, which is padded like the others.
  EXPECT_EQ(wrapTranscript("ab cd\n", 3), "ab \ncd \n   ");
  EXPECT_EQ(transcriptBlockLineCount("ab cd\n", 3), 3);
}

TEST_F(TranscriptTest, ResizeAnchors) {
  // At width 10 these take 1, 5 and 2 rows, so they cover offsets 0, 1 to 5, and 6 to 7. Offset 3
  // is the third of five rows, hence 0.5; offsets outside the range go to the first or the last
  // row.
  const std::vector<std::string> blocks{"one", "a\nb\nc\nd\ne", "last\nblock"};
  struct Case {
    int y;
    int block;
    double fraction;
  } cases[] = {
      {-4, 0, 0}, {0, 0, 0}, {1, 1, 0}, {3, 1, 0.5}, {5, 1, 1}, {6, 2, 0}, {99, 2, 1},
  };
  for (const Case& c : cases) {
    const transcriptResizeAnchor a = captureTranscriptResizeAnchor(blocks, 10, c.y);
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.block, c.block) << c.y;
    EXPECT_DOUBLE_EQ(a.fraction, c.fraction) << c.y;
  }
  EXPECT_FALSE(captureTranscriptResizeAnchor(blocks, 0, 1).valid);
  EXPECT_FALSE(captureTranscriptResizeAnchor({}, 10, 1).valid);

  // Past the end maps to the last line of the last block.
  EXPECT_EQ(captureTranscriptResizeAnchor(blocks, 10, 99).yOffset(blocks, 10), 7);
  // At a narrower width the anchored block keeps the same relative depth.
  const std::vector<std::string> wide{"x", "aa bb cc dd"};
  // At width 20 the second block is a single row, so the captured fraction is 0 whatever its depth
  // would be once wrapped.
  const transcriptResizeAnchor mid = captureTranscriptResizeAnchor(wide, 20, 1);
  EXPECT_EQ(mid.block, 1);
  EXPECT_EQ(mid.yOffset(wide, 3), 1);  // a block of one display line keeps its top line
  const transcriptResizeAnchor deep{1, true, 0.5};
  EXPECT_EQ(deep.yOffset(wide, 3), 1 + 2);  // "aa/bb/cc/dd": 0.5 × 3 rounds half away to 2
  // One row for the first block plus the full depth of 3 in the second.
  EXPECT_EQ((transcriptResizeAnchor{7, true, 1}).yOffset(wide, 3), 4);  // clamped to the last
  // An anchor that was never captured maps to the top, whatever its other fields hold.
  EXPECT_EQ((transcriptResizeAnchor{1, false, 1}).yOffset(wide, 3), 0);
}

TEST_F(TranscriptTest, RewrapKeepsTheBottomOrTheAnchor) {
  for (int i = 0; i < 10; ++i) m.commitLine("line " + std::to_string(i));
  m.rewrapTranscript(true, std::nullopt, false);
  EXPECT_EQ(m.viewport.Lines().size(), 10u);
  EXPECT_TRUE(m.viewport.AtBottom());
  EXPECT_EQ(m.viewport.Lines()[0], tui::PadRight("line 0", 39));

  m.commitLine("more");
  m.rewrapTranscript(true, std::nullopt, false);
  // Eleven lines in a view of five put the bottom at offset 6.
  EXPECT_EQ(m.viewport.YOffset(), 6);

  // Scrolled up, then narrower: the anchored block stays at the top of the view.
  m.commitLine("a long line that wraps at a narrow width");
  m.rewrapTranscript(false, std::nullopt, false);
  m.viewport.SetYOffset(2);
  // Taken at the old content width and before the width changes, because the offset counts rows
  // wrapped at that width.
  const auto anchor = captureTranscriptResizeAnchor(m.transcript, 39, m.viewport.YOffset());
  m.width = 10;
  m.viewport.SetWidth(m.transcriptContentWidth());
  // The same order as a real resize needs: set the width, render the sources again, then wrap with
  // the anchor. These blocks have no source, so their text stays.
  m.reflowTranscript(m.width);
  m.rewrapTranscript(false, anchor, true);
  // The blocks above the anchored one still take one row each at 9 columns, so the offset does not
  // move; the long line wraps further down.
  EXPECT_EQ(m.viewport.YOffset(), 2);
  EXPECT_EQ(m.viewport.Lines()[2], tui::PadRight("line 2", 9));
  EXPECT_FALSE(m.transcriptDirty);
}

TEST_F(TranscriptTest, RewrapWrapsOnlyChangedBlocks) {
  m.commitLine("first");
  m.commitLine("second");
  m.rewrapTranscript(true, std::nullopt, false);
  ASSERT_EQ(m.wrapCache.size(), 2u);

  // A block changed in place without the dirty flag waits for the next re-wrap.
  m.transcript[1] = "changed";
  // The block count and the width are unchanged and the flag is off, so the whole pass is skipped
  // and the old line stays.
  m.rewrapTranscript(true, std::nullopt, false);
  EXPECT_EQ(m.viewport.Lines()[1], tui::PadRight("second", 39));

  // With the flag, only the changed block is wrapped again: a marked cache entry of an unchanged
  // block survives.
  m.wrapCache[0].lines = {"cached"};
  m.transcriptDirty = true;
  m.rewrapTranscript(true, std::nullopt, false);
  EXPECT_EQ(m.viewport.Lines(), (std::vector<std::string>{"cached", tui::PadRight("changed", 39)}));

  // A new width wraps everything.
  m.width = 20;
  // The content width drops from 39 to 19, so even the marked entry is replaced by a real wrap.
  m.rewrapTranscript(true, std::nullopt, true);
  EXPECT_EQ(m.viewport.Lines()[0], tui::PadRight("first", 19));

  // Removing a block keeps the later blocks' wraps in place.
  m.commitLine("third");
  m.rewrapTranscript(true, std::nullopt, false);
  // Takes the block's cache entry out with it. The sizes then match again, so only the flag set by
  // the removal makes the next call rebuild the view.
  m.removeTranscriptBlock(1);
  m.rewrapTranscript(true, std::nullopt, false);
  EXPECT_EQ(m.viewport.Lines(),
            (std::vector<std::string>{tui::PadRight("first", 19), tui::PadRight("third", 19)}));
}

TEST_F(TranscriptTest, ClearEmptiesTheDisplayButKeepsStreams) {
  m.commitLine("x");
  // Sets up a shell command and an answer both in progress: the shell's state must go, the
  // answer's must stay.
  m.shellOutputs["shell-1"] = "out";
  m.shellTranscriptIdx["shell-1"] = 0;
  m.toolStreamID = "shell-1";
  m.toolStreamIdx = 0;
  m.toolTail = {"a"};
  m.pending->assign("answer so far");
  m.answerIdx = 0;
  m.rewrapTranscript(true, std::nullopt, false);
  m.clearTranscriptDisplay();
  EXPECT_TRUE(m.transcript.empty());
  EXPECT_TRUE(m.pendingCommit->empty());
  EXPECT_TRUE(m.viewport.Lines().empty());
  EXPECT_EQ(m.viewport.TotalLineCount(), 0);
  EXPECT_TRUE(m.shellOutputs.empty());
  EXPECT_TRUE(m.shellTranscriptIdx.empty());
  EXPECT_EQ(m.toolStreamIdx, -1);
  EXPECT_TRUE(m.toolStreamID.empty());
  EXPECT_TRUE(m.toolTail.empty());
  // The text gathered so far is not part of the display and survives the clear.
  EXPECT_EQ(*m.pending, "answer so far");
  // A stale slot index writes nothing.
  m.setTranscriptBlock(m.answerIdx, "stale", {});
  EXPECT_TRUE(m.transcript.empty());
}

TEST_F(TranscriptTest, RenderTranscriptSourceByKind) {
  transcriptSource user;
  user.kind = transcriptSourceUser;
  user.raw = "hello";
  user.planMode = true;
  EXPECT_EQ(m.renderTranscriptSource(40, user), "│ › [plan] hello");
  transcriptSource tool;
  tool.kind = transcriptSourceTool;
  tool.raw = "bash";
  tool.aux = R"({"command":"make"})";
  EXPECT_EQ(m.renderTranscriptSource(40, tool), "  ● Bash(make)");
  transcriptSource receipt;
  receipt.kind = transcriptSourceReceipt;
  receipt.raw = "r";
  // Width 5 gives 4 columns of content: two spaces and two dashes, then the text padded to 4.
  EXPECT_EQ(m.renderTranscriptSource(5, receipt), "  ──\nr   ");
  m.label = "sess";
  transcriptSource banner;
  banner.kind = transcriptSourceBanner;
  // The banner's raw text is empty here, so the name line shows the label alone.
  EXPECT_EQ(m.renderTranscriptSource(40, banner),
            "◆ kestovan  · sess\n  Context is kept across turns. Type 'exit' or Ctrl-D to quit.");
}

// Removing blocks moves the indices the streams and shell slots hold, so a later write lands on
// the block it meant.
TEST_F(TranscriptTest, HeldIndicesFollowRemovedBlocks) {
  // Four blocks, with indices held on the last three; two of the holders share block 1, which is
  // the one removed.
  for (const char* t : {"a", "reasoning", "tool", "shell"}) m.commitLine(t);
  m.reasoningTextIdx = 1;
  m.toolStreamIdx = 2;
  m.shellTranscriptIdx["s"] = 3;
  m.answerIdx = 1;
  m.bubbleStartIdx = 2;
  m.removeTranscriptBlock(1);
  EXPECT_EQ(m.reasoningTextIdx, -1);
  EXPECT_EQ(m.answerIdx, -1);
  EXPECT_EQ(m.toolStreamIdx, 1);
  EXPECT_EQ(m.shellTranscriptIdx.at("s"), 2);
  // A count of blocks before the bubble, so losing one of the two makes it 1.
  EXPECT_EQ(m.bubbleStartIdx, 1);
  // Written through the moved index: it must replace "tool", now at 1, and leave "shell" alone.
  m.setTranscriptBlock(m.toolStreamIdx, "tool done", {});
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"a", "tool done", "shell"}));
  // Cuts off the shell block at index 2, so its slot is erased, while the tool index of 1 is still
  // in range.
  m.truncateTranscriptBlocks(2);
  EXPECT_FALSE(m.shellTranscriptIdx.contains("s"));
  EXPECT_EQ(m.toolStreamIdx, 1);
}

}  // namespace
}  // namespace kestovan::cli
