#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/render.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

std::string numberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

// The block as rows without the connector and indent.
std::vector<std::string> rowsOf(const std::string& block) {
  std::vector<std::string> rows = tui::SplitLines(block);
  for (std::string& r : rows)
    r = r.substr(r.starts_with("  ⎿  ") ? std::string("  ⎿  ").size() : 5);
  return rows;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tui::SetColorProfile(tui::ColorProfile::kNone);
    m.width = 60;
  }
  chatTUI m;
};

TEST_F(ToolsTest, CarriageReturnsAndPartialLines) {
  m.beginToolRunning("t1");
  EXPECT_EQ(m.transcript[0], "  ⎿  ⠋ working · 0s");
  m.streamToolOutput("t1", "a\r\nb");
  EXPECT_EQ(m.toolTail, (std::vector<std::string>{"a"}));
  EXPECT_EQ(m.toolPartial, "b");
  EXPECT_EQ(m.transcript[0], "  ⎿  a\n     b");
  EXPECT_TRUE(m.transcriptDirty);
  // Rows are cut to the width less the connector, and outside escapes are shown, not run.
  m.streamToolOutput("t1", "\n\x1b[2J" + std::string(80, 'x') + "\n");
  const std::vector<std::string> rows = rowsOf(m.transcript[0]);
  EXPECT_EQ(rows.back(), "␛[2J" + std::string(51, 'x'));
}

TEST_F(ToolsTest, TailAndSummaries) {
  for (const std::string id : {"call-1", "shell-1"}) {
    SCOPED_TRACE(id);
    chatTUI t;
    t.width = 60;
    t.beginToolRunning(id);
    t.streamToolOutput(id, numberedLines(1, 12));
    EXPECT_EQ(t.toolTail.size(), 8u);
    EXPECT_EQ(t.toolTail.front(), "l5");
    EXPECT_EQ(t.toolLineCount, 12);
    t.collapseToolOutput(id, numberedLines(1, 12));
    EXPECT_EQ(t.toolStreamIdx, -1);
    EXPECT_TRUE(t.toolStreamID.empty());
    if (id == "call-1") {
      EXPECT_EQ(t.transcript[0], "  ⎿  12 lines");
    } else {
      std::vector<std::string> want;
      for (int i = 1; i <= 10; ++i) want.push_back("l" + std::to_string(i));
      want.push_back("… 2 more lines (Ctrl+B)");
      EXPECT_EQ(rowsOf(t.transcript[0]), want);
    }
  }
}

TEST_F(ToolsTest, CtrlBExpandsAndCollapsesTheNewestShellSlot) {
  m.beginToolRunning("shell-1");
  m.streamToolOutput("shell-1", numberedLines(1, 250));
  m.collapseToolOutput("shell-1", "");
  const std::string collapsed = m.transcript[0];
  EXPECT_EQ(rowsOf(collapsed).back(), "… 240 more lines (Ctrl+B)");

  m.toggleShellOutput();
  std::vector<std::string> rows = rowsOf(m.transcript[0]);
  ASSERT_EQ(rows.size(), 201u);
  EXPECT_EQ(rows[199], "l200");
  EXPECT_EQ(rows[200], "… 50 more lines");
  m.toggleShellOutput();
  EXPECT_EQ(m.transcript[0], collapsed);

  // A model tool's slot is now the newest: Ctrl+B leaves everything alone.
  m.beginToolRunning("call-2");
  m.streamToolOutput("call-2", "x\n");
  m.collapseToolOutput("call-2", "x\n");
  const std::vector<std::string> before = m.transcript;
  m.toggleShellOutput();
  EXPECT_EQ(m.transcript, before);
}

TEST_F(ToolsTest, SecondStreamCollapsesTheFirstOrReattaches) {
  m.beginToolRunning("call-a");
  m.streamToolOutput("call-a", "a1\na2\npartial");
  // A stream without a slot of its own: the first collapses, the new one opens at the end.
  m.streamToolOutput("call-b", "b1\n");
  ASSERT_EQ(m.transcript.size(), 2u);
  EXPECT_EQ(m.transcript[0], "  ⎿  3 lines");
  EXPECT_EQ(m.transcript[1], "  ⎿  b1");
  EXPECT_EQ(m.toolStreamID, "call-b");

  // A stream that already has a slot re-attaches to it; the interrupted one's count is kept.
  m.beginToolRunning("call-c");
  m.streamToolOutput("call-c", "c1\nc2\n");
  m.streamToolOutput("call-a", "a3\n");
  EXPECT_EQ(m.toolStreamID, "call-a");
  EXPECT_EQ(m.toolStreamIdx, 0);
  EXPECT_EQ(m.transcript[0], "  ⎿  a3");
  EXPECT_EQ(m.toolLineCountByID["call-c"], 2);
  m.collapseToolOutput("call-c", "");
  EXPECT_EQ(m.transcript[2], "  ⎿  2 lines");
  EXPECT_EQ(m.toolStreamID, "call-a");  // collapsing another slot leaves the live stream
}

TEST_F(ToolsTest, RunningLineTicksUntilOutput) {
  const std::vector<std::string> frames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  m.beginToolRunning("call-1");
  for (int i = 1; i <= 10; ++i) {
    m.tickToolRunning();
    EXPECT_EQ(m.transcript[0], "  ⎿  " + frames[static_cast<size_t>(i % 10)] + " working · 0s");
  }
  m.collapseToolOutput("call-1", "");
  EXPECT_EQ(m.transcript[0], "");  // no line was counted: an empty slot, not "0 lines"

  m.beginToolRunning("call-2");
  m.streamToolOutput("call-2", "out");
  const std::string shown = m.transcript[1];
  m.tickToolRunning();
  EXPECT_EQ(m.transcript[1], shown);
  m.beginToolRunning("");
  EXPECT_EQ(m.toolStreamID, "call-2");
}

TEST_F(ToolsTest, ShellOutputIsBoundedButCountedExactly) {
  m.beginToolRunning("shell-big");
  const std::string chunk = numberedLines(1, 1000);
  for (int i = 0; i < 100; ++i) m.streamToolOutput("shell-big", chunk);
  // One long line without a line feed.
  const std::string long_line(1 << 20, 'z');
  m.streamToolOutput("shell-big", long_line);
  EXPECT_LE(m.shellOutputs["shell-big"].size(), 200u * 6);
  EXPECT_LE(m.toolPartial.size(), 4096u);
  m.collapseToolOutput("shell-big", "");
  EXPECT_EQ(rowsOf(m.transcript[0]).back(), "… 99991 more lines (Ctrl+B)");
  m.toggleShellOutput();
  EXPECT_EQ(rowsOf(m.transcript[0]).back(), "… 99801 more lines");

  // Trailing line feeds do not count as lines; a fresh run of the same id starts over.
  m.beginToolRunning("shell-big");
  m.streamToolOutput("shell-big", "a\n\nb\n\n\n");
  m.collapseToolOutput("shell-big", "");
  EXPECT_EQ(rowsOf(m.transcript.back()), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(ToolsTest, NativeModeAppendsOnlyTheSummary) {
  m.nativeScrollback = true;
  m.beginToolRunning("call-1");
  m.streamToolOutput("call-1", "x\ny");
  EXPECT_TRUE(m.transcript.empty());
  m.collapseToolOutput("call-1", "");
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"  ⎿  2 lines"}));

  m.beginToolRunning("shell-2");
  m.streamToolOutput("shell-2", numberedLines(1, 11));
  m.collapseToolOutput("shell-2", "");
  EXPECT_EQ(rowsOf(m.transcript[1]).back(), "… 1 more lines (Ctrl+B)");
  m.toggleShellOutput();
  // The expanded output is printed again at the bottom of the scrollback.
  EXPECT_EQ(m.transcript.size(), 3u);
  EXPECT_EQ(rowsOf(m.transcript[2]).size(), 11u);
}

}  // namespace
}  // namespace kestovan::cli
