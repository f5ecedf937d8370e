/*
 * Drives the chat model directly, with no controller and no event loop, and checks how streamed
 * text turns into transcript blocks. Answer chunks gather in a pending buffer, and a markdown scan
 * decides how much of it may be shown. Reasoning chunks feed a preview that closes before the
 * answer begins. The remaining cases cover the native scrollback mode and the status line of a
 * running turn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without colours the rendered blocks hold no escape codes, so they can be compared with plain
    // literals.
    tui::SetColorProfile(tui::ColorProfile::kNone);
    m.width = 60;
  }

  // Closing the reasoning comes first, so that its line and spacer stand above the answer;
  // streamAnswer then works on the text already appended to pending.
  void answer(std::string_view chunk) {
    m.commitReasoningBeforeAnswer();
    m.pending->append(chunk);
    m.streamAnswer();
  }

  void think(std::string_view chunk) {
    m.openReasoningSlot();
    m.streamReasoning(chunk);
  }

  chatTUI m;
};

// A blank line outside a fence is a boundary, and the newline before it is dropped. The empty
// piece after a final newline counts as blank, so "line one\nline two\n" yields both lines, while
// "one word" yields nothing.
TEST(FlushableMarkdownPrefixTest, ShowsTextUpToTheLastBoundaryOutsideFences) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"one word", ""},
      {"para one\n\npara two", "para one"},
      {"line one\nline two\n", "line one\nline two"},
      {"\nstarts blank", ""},
      {"\nstarts blank\n\nthen more", "\nstarts blank"},
      {"a\n\n```\ncode\n\nmore code\n", "a"},
      {"a\n\n```\ncode\n\n```\n", "a\n\n```\ncode\n\n```"},
      {"a\n\n~~~\nx\n```\n\nb", "a\n\n~~~\nx\n```"},  // both fence kinds flip one flag
      {"a\n   \nb", "a"},
      {"a\nb\n  ", "a\nb"},  // a blank unfinished last line is a boundary too
      {"  ```go\nx\n\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(flushableMarkdownPrefix(c.text), c.want) << c.text;
}

TEST(FlushableMarkdownPrefixTest, IncrementalScanMatchesTheWholeScan) {
  const std::string text =
      "Intro line\n\nSome ```inline``` text\n```cpp\nint x;\n\n  y();\n```\n\nAfter\n~~~\n\n~~~"
      "\n \nend\n";
  // Uneven steps cut the text inside lines and fence markers, so the scan must not settle a line
  // before its end has arrived.
  for (size_t step : {1, 2, 3, 7, 13}) {
    markdownFlushScan scan;
    for (size_t n = 0; n <= text.size(); n += step) {
      const std::string_view prefix(text.data(), n);
      ASSERT_EQ(scan.advance(prefix), flushableMarkdownPrefix(prefix).size())
          << "step " << step << " at " << n;
    }
  }
  // A text that no longer extends the scanned one starts the walk again.
  markdownFlushScan scan;
  scan.advance("a\n\nb\n");
  EXPECT_EQ(scan.advance("x"), 0u);
}

TEST_F(StreamTest, AnswerGrowsByParagraphs) {
  answer("Hello");
  answer(" big world");
  EXPECT_TRUE(m.transcript.empty());
  EXPECT_EQ(m.answerIdx, -1);
  // The blank line completes the first paragraph; "Second" stays hidden until a newline follows
  // it.
  answer("\n\nSecond");
  ASSERT_EQ(m.transcript.size(), 1u);
  EXPECT_EQ(m.transcript[0], "  ◆ Kestovan\n\n  Hello big world");
  EXPECT_EQ(m.transcriptSources[0].raw, "Hello big world");
  answer(" para\n");
  EXPECT_EQ(m.transcript[0], "  ◆ Kestovan\n\n  Hello big world\n\n  Second para");
  m.commitPending();
  EXPECT_EQ(m.transcript.size(), 1u);
  // The commit stores the whole pending text, final newline included, in the same block; the
  // streamed prefix had left that newline out.
  EXPECT_EQ(m.transcriptSources[0].raw, "Hello big world\n\nSecond para\n");
  EXPECT_EQ(m.answerIdx, -1);
  EXPECT_EQ(m.answerFlushed, 0u);
  EXPECT_TRUE(m.pending->empty());
  // The next answer starts a block of its own.
  answer("Next\n");
  EXPECT_EQ(m.transcript.size(), 2u);
}

TEST_F(StreamTest, ReasoningPreviewThenThoughtLine) {
  for (bool show : {false, true}) {
    SCOPED_TRACE(show);
    chatTUI t;
    t.width = 60;
    t.showReasoning = show;
    t.commitLine("user bubble");
    t.openReasoningSlot();
    t.streamReasoning("step one\n");
    t.streamReasoning("step two");
    ASSERT_EQ(t.transcript.size(), 4u);  // bubble, spacer, thinking line, preview
    EXPECT_EQ(t.transcript[2], "  ▎ thinking…");
    EXPECT_EQ(t.transcript[3], "  ⎿  step one\n     step two");
    // While streaming, the preview is capped at 12 rows; once closed with showReasoning set, the
    // cap becomes 0 and the text stays.
    EXPECT_EQ(t.transcriptSources[3].maxLines, 12);

    t.commitReasoningBeforeAnswer();
    EXPECT_EQ(t.transcript[2], "  ▎ thought for 0s");
    if (show) {
      EXPECT_EQ(t.transcript.size(), 5u);
      EXPECT_EQ(t.transcript[3], "  ⎿  step one\n     step two");
      EXPECT_EQ(t.transcriptSources[3].maxLines, 0);
    } else {
      // The preview is removed and a spacer added: bubble, spacer, thought line, spacer make 4.
      // With the preview kept it is 5.
      EXPECT_EQ(t.transcript.size(), 4u);
    }
    EXPECT_EQ(t.transcript.back(), "");  // the spacer before the answer
    EXPECT_EQ(t.reasoningLineIdx, -1);
    EXPECT_TRUE(t.reasoning->empty());
    // Once closed, further answer chunks add no spacers.
    const size_t n = t.transcript.size();
    t.commitReasoningBeforeAnswer();
    EXPECT_EQ(t.transcript.size(), n);
  }
}

TEST_F(StreamTest, ReasoningPreviewKeepsABoundedTail) {
  std::string text;
  while (text.size() < 10000) text += "reasoning é漢 row " + std::to_string(text.size()) + "\n";
  // Pieces of 97 bytes split some of the multi-byte characters, yet the view, trimmed to at most
  // 4096 bytes, must still be valid UTF-8 and a true tail of the text.
  for (size_t at = 0; at < text.size(); at += 97) think(std::string_view(text).substr(at, 97));
  EXPECT_EQ(*m.reasoning, text);
  EXPECT_LE(m.reasoningView.size(), 4096u);
  EXPECT_TRUE(base::ValidUTF8(m.reasoningView));
  EXPECT_TRUE(text.ends_with(m.reasoningView));
  const std::vector<std::string> rows = tui::SplitLines(m.transcript[m.reasoningTextIdx]);
  EXPECT_EQ(rows.size(), 12u);
  // Dropping the 5 spaces of indentation gives back the last source row.
  EXPECT_TRUE(text.ends_with(std::string(rows.back().substr(5)) + "\n"));
}

// In this mode a block enters the transcript once it is final: the reasoning when the answer
// begins, and the answer on commitPending, even though its first paragraph was complete earlier.
TEST_F(StreamTest, NativeModeAddsEachPartOnceComplete) {
  m.nativeScrollback = true;
  m.showReasoning = true;
  think("pondering\n");
  think("more");
  EXPECT_TRUE(m.transcript.empty());
  answer("Answer para\n\nand more");
  ASSERT_EQ(m.transcript.size(), 3u);
  EXPECT_EQ(m.transcript[0], "  ▎ thought for 0s");
  EXPECT_EQ(m.transcript[1], "  ⎿  pondering\n     more");
  EXPECT_EQ(m.transcript[2], "");
  m.commitPending();
  ASSERT_EQ(m.transcript.size(), 4u);
  EXPECT_EQ(m.transcript[3], "  ◆ Kestovan\n\n  Answer para\n\n  and more");
  EXPECT_EQ(*m.pendingCommit, m.transcript);
}

TEST_F(StreamTest, WorkingLine) {
  EXPECT_EQ(m.runningWorkingLine(false, false), "");
  m.state = stateRunning;
  m.elapsed = 7;
  const std::string s = m.spinner.View();
  EXPECT_EQ(m.runningWorkingLine(false, false), "  " + s + " thinking… (7s · Esc cancels)");
  m.turnTokens = 1500;
  m.pendingInterject = {"a"};
  EXPECT_EQ(m.runningWorkingLine(false, false), "  " + s + " thinking… (7s · Esc cancels) · ↓" +
                                                    shortTokens(1500) + " · ✎ feedback queued");
  m.pendingInterject = {"a", "b"};
  EXPECT_TRUE(m.runningWorkingLine(false, false).ends_with(" · ✎ 2 queued"));
  EXPECT_EQ(m.runningWorkingLine(true, false),
            "  " + s + " stopping… (7s · Ctrl+C exits) · ↓" + shortTokens(1500) + " · ✎ 2 queued");
  // A retry replaces the elapsed time, token count and queue note.
  m.retryAttempt = 2;
  m.retryMax = 5;
  EXPECT_EQ(m.runningWorkingLine(false, false), "  " + s + " retrying (2/5)… (Esc cancels)");
  // Stopping takes precedence over a retry that is still recorded.
  EXPECT_TRUE(m.runningWorkingLine(true, false).find("stopping…") != std::string::npos);
}

}  // namespace
}  // namespace kestovan::cli
