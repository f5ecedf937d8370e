// The frame and its tags: token counts, context and cache tags over a real agent's usage, the
// mode tag table, the rows under the transcript and the caret, the frame's screen and mouse
// modes, the scrollbar and the manager panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "config/config.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

using testing::sizedChat;

// The unit is picked after rounding to one decimal: 999949 is still 999.9K, while 999950 would
// round to 1000.0K and so moves up to 1.0M. Counts below 1000 are printed as they are.
TEST(ChatTagsTest, ShortTokens) {
  struct tc {
    int64_t n;
    const char* want;
  };
  for (const tc& c : std::vector<tc>{{0, "0"},
                                     {999, "999"},
                                     {1000, "1.0K"},
                                     {12345, "12.3K"},
                                     {999949, "999.9K"},
                                     {999950, "1.0M"},
                                     {1234567, "1.2M"}}) {
    EXPECT_EQ(shortTokens(c.n), c.want) << c.n;
  }
}

TEST(ChatTagsTest, CacheRatesAndSmallFormatters) {
  // The last argument is the total, not the misses: 7 of 8 is 87.50%. A total of 0 gives an empty
  // label, which avoids the division and lets callers leave the part out.
  EXPECT_EQ(cacheRateLabel("turn hit %s", 7, 8), "turn hit 87.50%");
  EXPECT_EQ(cacheRateLabel("avg %s", 1, 0), "");
  // The text is cut hard at the width, with no regard for words; a width of 0 means no wrapping.
  EXPECT_EQ(wrapStatusLine("abcdef", 4), "abcd\nef");
  EXPECT_EQ(wrapStatusLine("abcdef", 0), "abcdef");
  // Display names differ from the stored ones, and an unknown profile falls back to balanced
  // instead of failing.
  EXPECT_EQ(runtimeProfileDisplay("eco"), "economy");
  EXPECT_EQ(runtimeProfileDisplay("quality"), "delivery");
  EXPECT_EQ(runtimeProfileDisplay("whatever"), "balanced");
  // The colour profile is global state, so it is set here to make the expected cards plain text,
  // whatever ran before.
  tui::SetColorProfile(tui::ColorProfile::kNone);
  // The line break that ends the summary adds no row of its own: two summary lines give two bar
  // rows.
  EXPECT_EQ(compactionCardLines("auto", 12, "first\nsecond\n", "/tmp/a.jsonl"),
            (std::vector<std::string>{"◆ Context compacted · 12 messages · auto", "  │ first",
                                      "  │ second", "  │ archived /tmp/a.jsonl"}));
  // An empty summary still yields one bare bar row, but an empty archive path drops its row
  // altogether.
  EXPECT_EQ(compactionCardLines("hook", 1, "", ""),
            (std::vector<std::string>{"◆ Context compacted · 1 messages · hook", "  │ "}));
}

// A controller over an agent with the given window and compaction ratio, after one turn whose
// reply reported the usage.
class ChatUsageTest : public ::testing::Test {
 protected:
  // The same agent is both Runner and Executor, so the turn that runs and the usage the chat later
  // reads belong to one object. The reply must be enqueued before RunTurn, which consumes it; a
  // false error means the turn succeeded. The parts are moved into Build, so they have to be
  // complete by then.
  std::shared_ptr<control::Controller> afterTurn(int64_t window, double ratio,
                                                 testvendor::ChatUsage usage) {
    control::Parts p = d.Base();
    d.agent = agent::New(d.prov, d.tools, d.sess, d.sink,
                         agent::Options{.ContextWindow = window, .CompactRatio = ratio});
    p.Runner = d.agent;
    p.Executor = d.agent;
    d.Enqueue(testvendor::ChatText("ok", usage));
    auto ctl = d.Build(std::move(p));
    EXPECT_FALSE(ctl->RunTurn(base::Background(), "hi"));
    return ctl;
  }
  control::ControllerDriver d;
};

TEST_F(ChatUsageTest, ContextTagByUseAndThreshold) {
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  struct tc {
    int64_t used;
    double ratio;
    std::string want;
  };
  // Percentages are truncated: 110000 of 128000 is 85.9% and shows as 85%. With ratio 1 the tag
  // shows used and window; with a lower ratio it shows the distance to compaction instead, so
  // 96000 is 75% and leaves 5% to the threshold of 80%. The colour then follows that distance: 60%
  // used is dim under ratio 0.8, yet 62% is yellow under ratio 1.
  for (const tc& c : std::vector<tc>{
           {50000, 1, dim("50.0K / 128.0K ctx (39%)")},
           {110000, 1, red("110.0K / 128.0K ctx (85%)")},
           {80000, 1, yellow("80.0K / 128.0K ctx (62%)")},
           {96000, 0.8, yellow("96.0K ctx (75%) · 5% to compact")},
           {76800, 0.8, dim("76.8K ctx (60%) · 20% to compact")},
           {102400, 0.8, red("102.4K ctx (80%) · compacting soon")},
       }) {
    // The tag counts the prompt and the completion together, so the 100 completion tokens are
    // taken off the prompt: 49900 + 100 gives the 50000 of the first row.
    auto ctl = afterTurn(128000, c.ratio, {.prompt = c.used - 100, .completion = 100});
    auto m = newChatTUI(ctl, "", std::make_shared<agentEventQueue>(4), 80);
    EXPECT_EQ(m->contextTag(), c.want) << c.used << " " << c.ratio;
    // The driver is shared by the passes of the loop, so the old controller is closed and the
    // driver's pointer cleared before afterTurn builds the next one.
    ctl->Close();
    d.ctl = nullptr;
  }
  // Put back to no colour, since the profile outlives the test.
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

TEST_F(ChatUsageTest, CacheStatusOfTheTurnAndTheSession) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  // The rate is hits over hits plus misses: 60 / (60 + 20) is 75%. After a single turn the session
  // average has to equal the turn's rate.
  auto ctl =
      afterTurn(128000, 1, {.prompt = 80, .completion = 5, .cache_hit = 60, .cache_miss = 20});
  auto m = newChatTUI(ctl, "", std::make_shared<agentEventQueue>(4), 80);
  auto [text, ok, rate] = m->cacheStatus();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "turn hit 75.00% · avg 75.00%");
  EXPECT_DOUBLE_EQ(rate, 75);
  EXPECT_EQ(m->cacheTag(), text);

  // No usage at all: nothing, and the footer leaves it out.
  control::ControllerDriver fresh;
  auto none = newChatTUI(fresh.Build(), "", std::make_shared<agentEventQueue>(4), 80);
  EXPECT_EQ(std::get<1>(none->cacheStatus()), false);
  EXPECT_EQ(none->cacheTag(), "");
  EXPECT_EQ(none->contextTag(), "");
  EXPECT_EQ(none->jobsTag(), "");
}

TEST(ChatModeTagTest, ClassicAndDesktopTables) {
  control::ControllerDriver d;
  auto ctl = d.Build();
  auto m = newChatTUI(ctl, "", std::make_shared<agentEventQueue>(4), 80);
  auto desktop = std::make_shared<config::Config>();
  desktop->ui.shortcut_layout = "dual";
  struct tc {
    std::string mode;
    bool plan;
    std::string classic;
    std::string desk;
  };
  // The classic names are shifted against the desktop ones: "ask" reads Auto in the first and Ask
  // in the second, and "auto" reads Auto+Approve against Auto. In plan mode the desktop table
  // drops the approve suffix but keeps YOLO visible.
  for (const tc& c : std::vector<tc>{
           {"ask", false, "Auto", "Ask"},
           {"auto", false, "Auto+Approve", "Auto"},
           {"dontAsk", false, "Don't Ask", "Don't Ask"},
           {"yolo", false, "YOLO", "YOLO"},
           {"ask", true, "Plan", "Plan"},
           {"auto", true, "Plan+Approve", "Plan"},
           {"yolo", true, "Plan+YOLO", "Plan+YOLO"},
       }) {
    // One chat serves the whole table, which works because the tag reads the approval mode from
    // the controller at call time; planMode and cfg are the chat's own.
    ctl->SetToolApprovalMode(c.mode);
    m->planMode = c.plan;
    // Without a config the classic table applies; the "dual" shortcut layout selects the desktop
    // one.
    m->cfg = nullptr;
    EXPECT_EQ(m->modeTagText(), c.classic) << c.mode << " " << c.plan;
    m->cfg = desktop;
    EXPECT_EQ(m->modeTagText(), c.desk) << c.mode << " " << c.plan;
  }
}

TEST(ChatFrameTest, ScreenAndMouseModes) {
  struct tc {
    bool native;
    bool mouseOff;
    bool sweep;
    bool alt;
    tui::MouseMode mouse;
  };
  // Native scrollback decides first: it turns off both the alternate screen and mouse capture,
  // whatever mouseOff says. A running sweep changes neither mode.
  for (const tc& c : std::vector<tc>{
           {false, false, false, true, tui::MouseMode::kCellMotion},
           {false, true, false, true, tui::MouseMode::kNone},
           {true, false, false, false, tui::MouseMode::kNone},
           {true, true, false, false, tui::MouseMode::kNone},
           {false, false, true, true, tui::MouseMode::kCellMotion},
           {true, false, true, false, tui::MouseMode::kNone},
       }) {
    auto m = sizedChat(nullptr, 80, 24);
    m->nativeScrollback = c.native;
    m->mouseCaptureOff = c.mouseOff;
    if (c.sweep) {
      // The sweep takes the columns left of col from after and the rest from before: with col 3,
      // "NEW" and "-old" join to "NEW-old". The caret is hidden meanwhile.
      m->themeSweep = std::make_shared<themeSweep>();
      m->themeSweep->before = {"old-old"};
      m->themeSweep->after = {"NEW-NEW"};
      m->themeSweep->col = 3;
      m->themeSweep->width = 7;
    }
    tui::Frame f = m->View();
    EXPECT_EQ(f.alt_screen, c.alt) << c.native << c.mouseOff << c.sweep;
    EXPECT_EQ(f.mouse, c.mouse) << c.native << c.mouseOff << c.sweep;
    if (c.sweep) {
      EXPECT_EQ(f.content, "NEW-old");
      EXPECT_FALSE(f.cursor);
    } else {
      EXPECT_TRUE(f.cursor);
    }
  }
}

TEST(ChatFrameTest, CaretCountsEveryRowAboveTheComposer) {
  control::ControllerDriver d;
  auto ctl = d.Build();
  for (int width : {80, 24}) {
    auto m = sizedChat(ctl, width, 30);
    m->state = stateRunning;
    m->input.SetValue("abc");
    // An empty message makes Update redo the layout, needed because the state and the input were
    // changed directly.
    m->Update(tui::Msg{});
    // The working line takes one row at 80 columns and wraps at 24.
    int working = m->statusLineCount - 1;
    EXPECT_EQ(working, width == 80 ? 1 : 2) << m->runningWorkingLine(false, false);
    tui::Frame f = m->View();
    std::vector<std::string> lines = tui::SplitLines(f.content);
    EXPECT_EQ(static_cast<int>(lines.size()), 30) << width;
    // The transcript and the bottom rows must fill the screen exactly; a row too many or too few
    // would also shift the caret.
    EXPECT_EQ(m->viewport.Height() + m->bottomRows(), 30) << width;
    ASSERT_TRUE(f.cursor) << width;
    // Rows count from 0, so the first row below the transcript is Height(). The working rows come
    // next, then one more row before the composer's text.
    EXPECT_EQ(f.cursor->row, m->viewport.Height() + working + 1) << width;
    ASSERT_LT(f.cursor->row, static_cast<int>(lines.size()));
    std::string row = tui::StripAnsi(lines[f.cursor->row]);
    EXPECT_NE(row.find("❯ abc"), std::string::npos) << width << ": " << row;
    // One column before the prompt, two for the prompt and its space, three for "abc": the caret
    // stands right after the text.
    EXPECT_EQ(f.cursor->col, 1 + 2 + 3) << width;
  }
}

TEST(ChatFrameTest, ComposerHeightAndHiddenComposer) {
  auto m = sizedChat(nullptr, 80, 30);
  int oneRow = m->bottomRows();
  m->input.SetValue("a\nb\nc");
  m->Update(tui::Msg{});
  EXPECT_EQ(m->input.Height(), 3);
  EXPECT_EQ(m->bottomRows(), oneRow + 2);
  // A short screen caps the composer so that 5 rows stay beyond the other bottom rows.
  m->Update(tui::WindowSizeMsg{80, 10});
  EXPECT_EQ(m->input.MaxHeight(), 2);
  EXPECT_EQ(m->input.Height(), 2);

  // An approval with no fields set is enough: its presence hides the composer, not its content.
  m->pendingApproval = event::Approval{};
  m->Update(tui::Msg{});
  EXPECT_TRUE(m->hideComposer());
  // The banner takes the composer's place.
  std::string banner = m->renderApprovalBanner();
  EXPECT_EQ(
      m->bottomRows(),
      m->statusLineCount + static_cast<int>(std::count(banner.begin(), banner.end(), '\n')) + 1);
  tui::Frame f = m->View();
  EXPECT_FALSE(f.cursor);
  EXPECT_EQ(tui::StripAnsi(f.content).find("❯ a"), std::string::npos);  // the composer's text
}

TEST(ChatFrameTest, StatusBlockReadsTheChat) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  control::ControllerDriver d;
  auto m = sizedChat(d.Build(), 100, 30);
  m->label = "acme-m1";
  m->runtimeProfile = "economy";
  m->effortLevel = "high";
  std::string block = m->renderStatusBlock(m->primaryStatusLine(" Auto ", false, false), 100);
  std::vector<std::string> lines = tui::SplitLines(block);
  ASSERT_EQ(lines.size(), 1u) << block;
  EXPECT_EQ(tui::Width(lines[0]), 100);
  EXPECT_NE(lines[0].find("ready · Shift+Tab"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("MODEL acme-m1   EFFORT high   WORK economy")) << lines[0];

  // The approval keys win over the idle hint; the plan approval has its own.
  m->pendingApproval = event::Approval{.Tool = "exit_plan_mode"};
  EXPECT_EQ(m->primaryStatusLine("T", false, true),
            "  T · 1 execute · 2 revise · 3 exit without executing · n/Esc keeps planning · "
            "PgUp/PgDn/Ctrl+Home/End scrolls");
  m->pendingApproval = event::Approval{.Tool = "bash"};
  EXPECT_TRUE(m->primaryStatusLine("T", true, true).starts_with("  T · 1 approve once"));
  m->pendingApproval.reset();
  // Both flags are set here, and the quit hint wins over the shell hint. Just above, a pending
  // approval beat them both.
  EXPECT_EQ(m->primaryStatusLine("T", true, true), "  T · press Ctrl+C again to quit");
  EXPECT_EQ(m->primaryStatusLine("T", true, false),
            "  T · Enter runs shell · Esc cancels · click output to expand");
  m->ctrl->SetToolApprovalMode("yolo");
  EXPECT_TRUE(m->primaryStatusLine("T", false, false).starts_with("  T · tool approvals skipped"));

  // The git tag in the approval mode's colour; the balance and the status line below.
  m->gitStatus = gitStatus{.Repo = "kestovan", .Branch = "main", .Added = 2};
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  EXPECT_TRUE(m->gitTag().starts_with(colorText(modeYoloColor, "kestovan"))) << m->gitTag();
  m->ctrl->SetToolApprovalMode("ask");
  // Plan mode decides the colour here, with the approval mode back at "ask".
  m->planMode = true;
  EXPECT_TRUE(m->gitTag().starts_with(colorText(modePlanColor, "kestovan"))) << m->gitTag();
  tui::SetColorProfile(tui::ColorProfile::kNone);
  EXPECT_EQ(m->gitTag(), "kestovan@main  +2 -0");

  m->balance = "¥36.00";
  m->mouseCaptureOff = true;
  std::string primary = m->primaryStatusLine(" Auto ", false, false);
  EXPECT_TRUE(primary.ends_with(" · native mouse")) << primary;
  lines = tui::SplitLines(m->renderStatusBlock(primary, 60));
  ASSERT_EQ(lines.size(), 5u) << m->renderStatusBlock(primary, 60);
  // The hints wrap at their separators; the model group goes under them.
  EXPECT_EQ(lines[1], "  native mouse");
  EXPECT_EQ(lines[2], "  MODEL acme-m1   EFFORT high   WORK economy");
  // The right part is pushed to the edge of the 60 columns: 22 for the git tag with its indent, 28
  // spaces, 10 for the balance.
  EXPECT_EQ(lines[4], "  kestovan@main  +2 -0" + std::string(28, ' ') + "BAL ¥36.00");
  // The custom status output takes the balance's place: 22 + 32 + 6 columns is again 60, and the
  // block gets one row shorter.
  m->statuslineCmd = "x";
  m->statuslineOut = "custom";
  lines = tui::SplitLines(m->renderStatusBlock(primary, 60));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "  kestovan@main  +2 -0" + std::string(32, ' ') + "custom");
  m->width = 60;
  m->Update(tui::Msg{});
  EXPECT_EQ(m->statusLineCount, 4);
}

TEST(ChatScrollbarTest, ThumbDragAndTrack) {
  EXPECT_EQ(scrollbarThumb(10, 5, 0).size, 0);
  // Ten rows over 100 lines make a thumb of one row, and offset 90, the furthest possible, puts it
  // on the last row, 9.
  auto t = scrollbarThumb(10, 100, 90);
  EXPECT_EQ(t.size, 1);
  EXPECT_EQ(t.pos, 9);
  EXPECT_EQ(scrollbarThumb(10, 100, 0).pos, 0);
  // The middle of a 5-row thumb over 20 lines dragged to the last row: the last page.
  EXPECT_EQ(scrollbarYOffset(10, 9, 20, 2), 10);
  // Five lines fit into ten rows, so there is nothing to scroll and the offset stays 0.
  EXPECT_EQ(scrollbarYOffset(10, 0, 5, 0), 0);
  tui::SetColorProfile(tui::ColorProfile::kNone);
  EXPECT_EQ(scrollbarCell(0, 5, 10, 0, 0), " ");
  EXPECT_EQ(tui::StripAnsi(scrollbarCell(3, 100, 10, 3, 1)), "█");
  EXPECT_EQ(tui::StripAnsi(scrollbarCell(4, 100, 10, 3, 1)), "│");

  auto m = sizedChat(nullptr, 80, 24);
  EXPECT_FALSE(m->inScrollbar(m->viewport.Width(), 0));  // no thumb with few lines
  for (int i = 0; i < 60; i++) m->commitLine("line " + std::to_string(i));
  m->transcriptDirty = true;  // committed outside an update
  m->Update(tui::Msg{});
  // The bar occupies the column just right of the transcript, so x equal to the viewport's width
  // hits it and one less does not.
  EXPECT_TRUE(m->inScrollbar(m->viewport.Width(), 0));
  EXPECT_FALSE(m->inScrollbar(m->viewport.Width() - 1, 0));
  // The grab offset is recorded before the drag, because the drag places the thumb relative to the
  // row where it was grabbed.
  m->scrollbarGrabOffset = m->scrollbarGrabRowOffset(0);
  m->dragScrollbar(0);
  EXPECT_EQ(m->viewport.YOffset(), 0);
  m->dragScrollbar(m->viewport.Height() - 1);
  EXPECT_TRUE(m->viewport.AtBottom());
}

TEST(ChatScrollbarTest, BackwardSelectionHighlightsAcrossTwoLines) {
  // The anchor stays where the selection began, so dragging upwards leaves the head before it;
  // ordered() swaps the two by line first.
  selection s;
  s.active = true;
  s.anchor = {3, 3};
  s.head = {2, 5};
  auto [a, b] = s.ordered();
  EXPECT_EQ(a, (selPos{2, 5}));
  EXPECT_EQ(b, (selPos{3, 3}));

  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  auto m = sizedChat(nullptr, 20, 24);
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  m->viewport.SetContent(std::vector<std::string>{"0123456789", "abcdefghij"});
  m->viewport.SetYOffset(0);
  m->sel = selection{.active = true, .anchor = {1, 3}, .head = {0, 5}};
  std::vector<std::string> rows = tui::SplitLines(m->renderTranscript());
  const tui::Style& hl = styles().selection;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // ignores whatever follows the text, such as the scrollbar.
  EXPECT_EQ(rows[0].rfind(tui::RestyleColumns("0123456789", 5, 19, hl), 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind(tui::RestyleColumns("abcdefghij", 0, 3, hl), 0), 0u) << rows[1];
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

TEST(ChatManagerPanelTest, PanelOverTheNewestTranscriptLines) {
  auto m = sizedChat(nullptr, 20, 24);
  m->viewport.SetContent(std::vector<std::string>{"t1", "t2", "t3", "t4"});
  m->viewport.SetHeight(5);
  // The panel's two lines and a blank row above them leave 5 - 2 - 1 = 2 rows for the transcript,
  // which go to its last lines, t3 and t4. The panel's final line break adds no row.
  std::vector<std::string> rows = tui::SplitLines(m->renderTranscriptWithMainManager("p1\np2\n"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(tui::StripAnsi(rows[0]), tui::PadRight("t3", m->viewport.Width()));
  EXPECT_EQ(tui::StripAnsi(rows[1]), tui::PadRight("t4", m->viewport.Width()));
  EXPECT_EQ(tui::StripAnsi(rows[2]), std::string(m->viewport.Width(), ' '));
  EXPECT_EQ(tui::StripAnsi(rows[3]), tui::PadRight("p1", m->viewport.Width()));
  // A panel taller than the area shows its first rows and no transcript.
  rows = tui::SplitLines(m->renderTranscriptWithMainManager("a\nb\nc\nd\ne\nf\ng"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(tui::StripAnsi(rows[0]).substr(0, 1), "a");
  EXPECT_EQ(tui::StripAnsi(rows[4]).substr(0, 1), "e");
}

}  // namespace
}  // namespace kestovan::cli
