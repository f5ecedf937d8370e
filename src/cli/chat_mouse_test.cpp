// Pointer input of the chat: what each button does where, the wheel, the scrollbar drag, the
// edge auto-scroll ticks, copy on release, and the composer's own selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "event/event.h"
#include "testsupport/temp_dir.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::countKind;
using testing::leaves;
using testing::sizedChat;
using tui::MouseAction;
using tui::MouseButton;

tui::MouseMsg mouse(MouseButton b, MouseAction a, int x, int y) {
  tui::MouseMsg m;
  m.button = b;
  m.action = a;
  m.x = x;
  m.y = y;
  return m;
}
tui::MouseMsg press(MouseButton b, int x, int y) { return mouse(b, MouseAction::kPress, x, y); }
// Motion with the left button held; handleMouse picks the drag's target from the state the press
// left, not from this button.
tui::MouseMsg drag(int x, int y) { return mouse(MouseButton::kLeft, MouseAction::kMotion, x, y); }
tui::MouseMsg release(int x, int y) {
  return mouse(MouseButton::kLeft, MouseAction::kRelease, x, y);
}

// A chat whose transcript holds 60 numbered lines, at its bottom.
std::unique_ptr<chatTUI> longChat() {
  auto m = sizedChat(nullptr, 40, 20);
  for (int i = 0; i < 60; ++i) m->commitLine("line " + std::to_string(i));
  // The lines were committed directly, so the dirty flag and an empty message bring the viewport
  // up to date before a test reads it.
  m->transcriptDirty = true;
  m->Update(tui::Msg{});
  return m;
}

// The display line that shows text.
int lineIndex(const chatTUI& m, std::string_view text) {
  const std::vector<std::string>& lines = m.viewport.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (tui::StripAnsi(lines[i]).starts_with(text)) return static_cast<int>(i);
  }
  return -1;
}

// What the function commands of an update yield, run at once (not the timers: they would wait).
std::vector<tui::Msg> yielded(const tui::Cmd& c) {
  std::vector<tui::Msg> out;
  for (const auto& l : leaves(c)) {
    if (l.kind() != tui::Cmd::Kind::kFunc) continue;
    tui::Msg msg = l.fn()(base::Background());
    // A command may finish with an empty message, as a middle click on an empty buffer does;
    // dropping it here lets route answer "nothing".
    if (msg.has_value()) out.push_back(std::move(msg));
  }
  return out;
}

// The environment of a remote session with recorders on PATH: copies and clipboard reads answer
// without touching anything, and the tmux buffer reads "from tmux".
class PointerRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    const std::string tmux = dir_ / "bin/tmux";
    // The script prints the same text whatever its arguments are. The temporary stream is closed
    // at the end of the statement, so the file is complete before it is made executable and run.
    std::ofstream(tmux) << "#!/bin/sh\nprintf 'from tmux'\n";
    fs::permissions(tmux, fs::perms::owner_all);
  }
  // The caller keeps the returned object for as long as the variables should apply. SSH_TTY stands
  // for the remote session, and TMUX is added just for the cases that need the tmux branch.
  base::env::ScopedOverride env(bool tmux) {
    std::map<std::string, std::string> vars = {{"PATH", dir_ / "bin"}, {"SSH_TTY", "/dev/pts/1"}};
    if (tmux) vars["TMUX"] = "/tmp/tmux-0/default,1,0";
    return base::env::ScopedOverride(std::move(vars));
  }
  testsupport::TempDir dir_;
};

// One word for each message a pointer command yields.
std::string route(const std::vector<tui::Msg>& msgs) {
  if (msgs.empty()) return "nothing";
  // No case expects "several", so an update that yields a second message fails its case.
  if (msgs.size() > 1) return "several";
  if (const auto* c = std::any_cast<clipboardCopyMsg>(&msgs[0])) return "copy:" + c->text;
  if (const auto* p = std::any_cast<clipboardTextPasteMsg>(&msgs[0])) {
    return p->remote ? "paste:remote" : "paste:" + p->text;
  }
  if (const auto* p = std::any_cast<tui::PasteMsg>(&msgs[0])) return "paste-msg:" + p->text;
  return "other";
}

// Walks the order of choices in handleMouse: the right button prefers the composer selection, then
// the transcript selection, then a paste, and an open approval takes away the pastes but not the
// copy.
TEST_F(PointerRouting, RightAndMiddleButtons) {
  struct Case {
    const char* name;
    MouseButton button;
    bool tmux;
    bool transcriptSel;
    bool composerSel;
    bool approval;
    std::string want;
  };
  const Case cases[] = {
      {"right, nothing selected: clipboard paste", MouseButton::kRight, false, false, false, false,
       "paste:remote"},
      {"right with a transcript selection: its copy", MouseButton::kRight, false, true, false,
       false, "copy:line 41"},
      {"right with a composer selection: its copy first", MouseButton::kRight, false, true, true,
       false, "copy:draft"},
      {"right under an approval, nothing selected", MouseButton::kRight, false, false, false, true,
       "nothing"},
      {"right under an approval still copies", MouseButton::kRight, false, true, false, true,
       "copy:line 41"},
      {"middle inside tmux: the tmux buffer", MouseButton::kMiddle, true, false, false, false,
       "paste-msg:from tmux"},
      {"middle outside tmux over SSH: the hint", MouseButton::kMiddle, false, false, false, false,
       "paste:remote"},
      {"middle under an approval", MouseButton::kMiddle, true, false, false, true, "nothing"},
  };
  for (const auto& c : cases) {
    auto m = longChat();
    auto e = env(c.tmux);
    const int at = lineIndex(*m, "line 41");
    if (c.transcriptSel) m->sel = selection{true, {at, 0}, {at, 20}};
    if (c.composerSel) {
      m->input.SetValue("draft text");
      // Offsets 0 to 5 cover "draft", the end being exclusive. The stored value repeats the
      // input's text, as it does when a real press makes the selection.
      m->composerSel = composerSelection{true, charPos(0), charPos(5), "draft text"};
    }
    if (c.approval) m->pendingApproval = event::Approval{};
    // The clipboard and tmux reads happen inside yielded and not in Update, so the environment
    // override must still be alive here.
    const std::vector<tui::Msg> msgs = yielded(m->Update(press(c.button, 3, 5)));
    EXPECT_EQ(route(msgs), c.want) << c.name;
    // With both selections present the composer's text is copied and that branch leaves sel alone,
    // so the case is kept out of this check.
    if (c.button == MouseButton::kRight && c.transcriptSel && !c.composerSel) {
      EXPECT_FALSE(m->sel.active) << c.name << ": a right-click copy clears the selection";
    }
  }
}

TEST(PointerInput, WheelScrollsTheComposerBeforeTheTranscript) {
  auto m = longChat();
  const int bottom = m->viewport.YOffset();
  m->Update(press(MouseButton::kWheelUp, 5, 2));
  // One wheel press moves the view by kWheelStep, which is 3 lines.
  EXPECT_EQ(m->viewport.YOffset(), bottom - 3);
  m->Update(press(MouseButton::kWheelDown, 5, 2));
  EXPECT_EQ(m->viewport.YOffset(), bottom);
  m->Update(press(MouseButton::kWheelLeft, 5, 2));
  EXPECT_EQ(m->viewport.YOffset(), bottom) << "sideways wheels do nothing";

  // A composer taller than its box: the wheel over it scrolls it while it can.
  std::string text;
  // Twenty lines, c0 to c19, joined without a final line feed, so that the text outgrows the box.
  for (int i = 0; i < 20; ++i) text += (i ? "\n" : "") + std::string("c") + std::to_string(i);
  m->input.SetValue(text);
  m->Update(tui::Msg{});
  // The pair is the column and row of the first text cell on the screen, so a press there is
  // certain to be over the composer.
  const auto origin = m->composerOrigin();
  ASSERT_TRUE(origin);
  const int before = m->composerViewOffset();
  ASSERT_GT(before, 0) << "the caret at the end keeps the composer scrolled down";
  // Remembered so that the next steps can show the transcript standing still while the composer
  // takes the wheel.
  const int transcriptAt = m->viewport.YOffset();
  m->Update(press(MouseButton::kWheelUp, origin->first, origin->second));
  EXPECT_EQ(m->composerViewOffset(), before - 3);
  EXPECT_EQ(m->viewport.YOffset(), transcriptAt);
  m->Update(press(MouseButton::kWheelDown, origin->first, origin->second));
  EXPECT_EQ(m->composerViewOffset(), before);
  // The composer cannot go further, so the step passes to the transcript, which is at its bottom
  // and cannot move either. The next two updates give it room to show the hand-over.
  m->Update(press(MouseButton::kWheelDown, origin->first, origin->second));
  EXPECT_EQ(m->composerViewOffset(), before) << "at its end the composer stays";
  EXPECT_EQ(m->viewport.YOffset(), transcriptAt) << "and the transcript, at its bottom, too";
  // Lifts the transcript by 3 lines; the following step down must bring it back to transcriptAt
  // while the composer keeps its offset.
  m->Update(press(MouseButton::kWheelUp, 5, 2));
  m->Update(press(MouseButton::kWheelDown, origin->first, origin->second - 1));
  EXPECT_EQ(m->composerViewOffset(), before);
  EXPECT_EQ(m->viewport.YOffset(), transcriptAt) << "the composer at its end hands the wheel on";
}

TEST(PointerInput, ScrollbarDrag) {
  auto m = longChat();
  // The scrollbar stands in the column right after the text, whose columns run from 0 to Width() -
  // 1.
  const int x = m->viewport.Width();
  const int last = m->viewport.Height() - 1;
  m->sel = selection{true, {1, 1}, {2, 2}};
  m->Update(press(MouseButton::kLeft, x, 0));
  EXPECT_TRUE(m->scrollbarDrag);
  EXPECT_FALSE(m->sel.active) << "a press on the scrollbar drops the selection";
  // The press alone moves the view to the top, with no motion event, because handleMouse calls
  // dragScrollbar at once.
  EXPECT_EQ(m->viewport.YOffset(), 0);
  // The pointer has left the scrollbar's column, but a running drag passes on just the row, so the
  // view still follows.
  m->Update(drag(x + 5, last));
  EXPECT_EQ(m->viewport.YOffset(), m->viewport.MaxYOffset());
  m->Update(drag(x, last / 2));
  const int middle = m->viewport.YOffset();
  EXPECT_GT(middle, 0);
  EXPECT_LT(middle, m->viewport.MaxYOffset());
  m->Update(release(x, last / 2));
  EXPECT_FALSE(m->scrollbarDrag);
  EXPECT_EQ(m->scrollbarGrabOffset, 0);
  // A release applies its row once more before ending the drag; the row is that of the last
  // motion, so the offset must not change.
  EXPECT_EQ(m->viewport.YOffset(), middle);
}

TEST(PointerInput, DragCopiesOnReleaseAndScrollsAtTheEdges) {
  auto m = longChat();
  // Offset 10 leaves room to scroll in both directions.
  m->viewport.SetYOffset(10);
  const int last = m->viewport.Height() - 1;
  EXPECT_TRUE(leaves(m->Update(press(MouseButton::kLeft, 0, 2))).empty());
  ASSERT_TRUE(m->sel.active);
  EXPECT_EQ(m->sel.anchor, (selPos{12, 0}));

  // Onto the last row: one tick chain, one line a tick, the head on the edge row.
  tui::Cmd first = m->Update(drag(4, last));
  EXPECT_EQ(m->autoScroll, 1);
  EXPECT_EQ(leaves(first).size(), 1u);
  // No new timer starts, yet this motion still counts: it sets the column that the ticks below use
  // for the head.
  EXPECT_TRUE(leaves(m->Update(drag(5, last))).empty()) << "no second chain";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(countKind(m->Update(autoScrollMsg{}), tui::Cmd::Kind::kFunc), 1);
    EXPECT_EQ(m->viewport.YOffset(), 10 + i);
    EXPECT_EQ(m->sel.head, (selPos{10 + i + last, 5}));
  }
  // Back inside: the next tick ends the chain.
  m->Update(drag(6, 5));
  EXPECT_EQ(m->autoScroll, 0);
  // The tick already under way arrives, finds no direction and scrolls nothing, so the offset
  // remains 13.
  EXPECT_EQ(countKind(m->Update(autoScrollMsg{}), tui::Cmd::Kind::kFunc), 0);
  EXPECT_EQ(m->viewport.YOffset(), 13);

  // Onto the first row: up until offset 0, then no further tick.
  EXPECT_EQ(leaves(m->Update(drag(0, 0))).size(), 1u);
  // From offset 13 the thirteenth tick reaches 0 and asks for no other, so the count ends at 12;
  // the limit of 100 turns an endless chain into a failure.
  int ticks = 0;
  while (countKind(m->Update(autoScrollMsg{}), tui::Cmd::Kind::kFunc) == 1) ASSERT_LT(++ticks, 100);
  EXPECT_EQ(m->viewport.YOffset(), 0);
  EXPECT_EQ(m->autoScroll, 0);
  EXPECT_EQ(m->sel.head, (selPos{0, 0}));

  m->Update(drag(6, 1));
  // Set before the release because yielded runs the copy command at once, and it must find a
  // remote session.
  base::env::ScopedOverride e(std::map<std::string, std::string>{{"SSH_TTY", "/dev/pts/1"}});
  const std::vector<tui::Msg> msgs = yielded(m->Update(release(6, 1)));
  ASSERT_EQ(msgs.size(), 1u);
  const auto* copy = std::any_cast<clipboardCopyMsg>(&msgs[0]);
  ASSERT_NE(copy, nullptr);
  // Ordered: from column 6 of line 1 to column 0 of line 12, where the press was.
  const std::vector<std::string>& lines = m->viewport.Lines();
  EXPECT_EQ(std::count(copy->text.begin(), copy->text.end(), '\n'), 11) << copy->text;
  EXPECT_TRUE(copy->text.starts_with(base::TrimSpace(tui::StripAnsi(lines[1]).substr(6))))
      << copy->text;
  EXPECT_TRUE(copy->text.ends_with(std::string(base::TrimSpace(tui::StripAnsi(lines[11]))) + "\n"))
      << copy->text;
  EXPECT_TRUE(copy->statusHint);
  EXPECT_EQ(copy->seq, m->copyNoticeSeq);
  EXPECT_TRUE(m->sel.active) << "the copied selection stays shown";

  // A press and release without moving copies nothing and clears the selection.
  m->Update(press(MouseButton::kLeft, 3, 3));
  // The press replaced the earlier selection with an empty one, and the release drops it instead
  // of copying.
  EXPECT_TRUE(leaves(m->Update(release(3, 3))).empty());
  EXPECT_FALSE(m->sel.active);
}

TEST(PointerInput, PressOnTheCollapsedShellHintStartsNoSelection) {
  auto m = sizedChat(nullptr, 40, 20);
  // Holds both phrases that handleMouse looks for, "more lines" and "Ctrl+B"; the second line has
  // neither.
  m->commitLine("  … +12 more lines (Ctrl+B to expand)");
  m->commitLine("plain");
  m->transcriptDirty = true;
  m->Update(tui::Msg{});
  const std::vector<std::string>& lines = m->viewport.Lines();
  int hint = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("more lines") != std::string::npos) hint = static_cast<int>(i);
  }
  ASSERT_GE(hint, 0);
  // Turns a line index into a screen row, the reverse of the sum in handleMouse.
  m->Update(press(MouseButton::kLeft, 2, hint - m->viewport.YOffset()));
  EXPECT_FALSE(m->sel.active);
  // The same column one row lower starts a selection, so it is the line's text that decides.
  m->Update(press(MouseButton::kLeft, 2, hint + 1 - m->viewport.YOffset()));
  EXPECT_TRUE(m->sel.active);
}

TEST(PointerInput, ComposerPressDragAndRelease) {
  auto m = sizedChat(nullptr, 40, 20);
  m->input.SetValue("hello brave world");
  m->Update(tui::Msg{});
  // Planted by hand so that the press in the composer has a transcript selection to drop.
  m->sel = selection{true, {0, 0}, {0, 3}};
  const auto origin = m->composerOrigin();
  ASSERT_TRUE(origin);
  const auto [ox, oy] = *origin;
  m->Update(press(MouseButton::kLeft, ox + 6, oy));
  EXPECT_FALSE(m->sel.active) << "a press in the composer drops the transcript selection";
  ASSERT_TRUE(m->validComposerSelection());
  // Column ox + 6 is the "b" of "brave": the six characters of "hello " stand before it.
  EXPECT_EQ(m->composerSel.anchor, charPos(6));
  m->Update(drag(ox + 11, oy + 7));  // below the box: clamped to its rows
  EXPECT_EQ(m->composerSel.head, charPos(11));
  base::env::ScopedOverride e(std::map<std::string, std::string>{{"SSH_TTY", "/dev/pts/1"}});
  const std::vector<tui::Msg> msgs = yielded(m->Update(release(ox + 11, oy)));
  // Anchor 6 and head 11 enclose the five characters of "brave".
  EXPECT_EQ(route(msgs), "copy:brave");
  EXPECT_TRUE(m->validComposerSelection()) << "the copied composer selection stays";

  m->Update(press(MouseButton::kLeft, ox + 2, oy));
  EXPECT_TRUE(leaves(m->Update(release(ox + 2, oy))).empty());
  EXPECT_FALSE(m->composerSel.active) << "an empty composer selection is dropped";
  m->Update(testing::typed("X"));
  // The click dropped its selection but kept the caret at offset 2, so the X lands after "he".
  EXPECT_EQ(m->input.Value(), "heXllo brave world") << "the press put the caret there";
}

}  // namespace
}  // namespace kestovan::cli
