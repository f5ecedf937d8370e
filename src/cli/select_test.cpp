#include "cli/select.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

using tui::termtest::PtyScreen;
using tui::termtest::TermScreen;

const std::string kMenuOneHint = "(↑/↓ · Enter · q to cancel; / to search)";
const std::string kMenuSearchHint = "/ to search · type to filter · Esc cancel search";

std::vector<menuItem> menuRowsNumbered(int n) {
  std::vector<menuItem> items;
  for (int i = 0; i < n; ++i) items.push_back({"row" + std::to_string(i), ""});
  return items;
}

const std::vector<menuItem> kMenuGreek = {{"alpha", "first"}, {"beta", ""}, {"gamma", "third"}};

// A menu driven by scripted keys: each entry is what one read returns; after the last one the
// input ends. Every write is kept and shown on a terminal screen.
struct keyScriptedMenu {
  explicit keyScriptedMenu(std::vector<std::string> keys, int height = 24)
      : keys(std::move(keys)), screen(height > 0 ? height : 24, 80) {
    term.height = height;
    term.readKey = [this]() -> base::Result<std::string> {
      if (next == this->keys.size()) return std::string();
      return this->keys[next++];
    };
    term.write = [this](std::string_view bytes) {
      writes.emplace_back(bytes);
      screen.Feed(bytes);
      if (bytes != "\r\n") shown = screen.Screen();
      return base::Error();
    };
  }
  // The rows of the screen as the last frame left it, down to the last non-blank one.
  std::vector<std::string> rows() const {
    std::vector<std::string> out = shown;
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  std::vector<std::string> keys;
  size_t next = 0;
  std::vector<std::string> writes;
  TermScreen screen;
  std::vector<std::string> shown;
  menuTerminal term;
};

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
  void TearDown() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

TEST_F(SelectTest, FramesAreTheExactBytes) {
  keyScriptedMenu m({"j", "\r"});
  auto pos = runSelectOne(m.term, "Pick", {{"alpha", "first"}, {"beta", ""}});
  ASSERT_TRUE(pos) << pos.error().Message();
  EXPECT_EQ(*pos, 1u);
  const std::string header = "\r\x1b[K▌ Pick  " + kMenuOneHint + "\r\n\r\n";
  ASSERT_EQ(m.writes.size(), 3u);
  EXPECT_EQ(m.writes[0], header +
                             "\r\x1b[K\r\n"
                             "\r\x1b[K ❯ alpha      first \r\n"
                             "\r\x1b[K   beta       \r\n"
                             "\r\x1b[K\r\n"
                             "\x1b[J");
  EXPECT_EQ(m.writes[1], "\x1b[6A" + header +
                             "\r\x1b[K\r\n"
                             "\r\x1b[K   alpha      first\r\n"
                             "\r\x1b[K ❯ beta        \r\n"
                             "\r\x1b[K\r\n"
                             "\x1b[J");
  EXPECT_EQ(m.writes[2], "\r\n");

  // In search mode the search bar follows the header, ended by a bare line feed.
  keyScriptedMenu s({"/", "e"});
  auto cancelled = runSelectMany(s.term, "Pick", {{"alpha", "first"}, {"beta", ""}});
  ASSERT_FALSE(cancelled);
  ASSERT_EQ(s.writes.size(), 4u);
  EXPECT_EQ(s.writes[2], "\x1b[7A\r\x1b[K▌ Pick  " + kMenuSearchHint +
                             "\r\n\r\n"
                             "\r\x1b[K🔍 e_\n"
                             "\r\x1b[K\r\n"
                             "\r\x1b[K ❯ [ ] beta            \r\n"
                             "\r\x1b[K\r\n"
                             "\x1b[J");
}

TEST_F(SelectTest, RowsFromOutsideStayOnOneLine) {
  keyScriptedMenu m({});
  ASSERT_FALSE(runSelectOne(m.term, "Pick", {{"evil\x1b[2J\nid", "two\r\nlines"}, {"b", ""}}));
  EXPECT_EQ(m.writes[0].find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(m.rows()[3], " ❯ evil␛[2J id two␍ lines");
  EXPECT_EQ(m.rows()[4], "   b");
}

// A session picker row (time, turn count, a long preview in double-width script) is cut to the
// window: every row takes one screen line, so a redraw moves up over exactly its own frame.
TEST_F(SelectTest, WideRowsAreCutToTheWindowWidth) {
  std::string preview;
  for (int i = 0; i < 80; ++i) preview += "漢";
  const std::vector<menuItem> rows = {{"12:04", "3 turns · " + preview},
                                      {"会話の記録会話の記録", "9 turns · " + preview},
                                      {"12:06", "1 turn · " + preview}};
  keyScriptedMenu m({"j", "j", "k"});
  ASSERT_FALSE(runSelectOne(m.term, "Resume", rows));
  ASSERT_EQ(m.writes.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    const std::string& frame = m.writes[i];
    for (size_t at = 0, next; at < frame.size(); at = next + 1) {
      next = std::min(frame.find('\n', at), frame.size());
      EXPECT_LE(tui::Width(frame.substr(at, next - at)), 79) << "frame " << i;
    }
  }
  // The header is still on the first line and the rows on their own lines after the keys.
  const std::vector<std::string> shown = m.rows();
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0].rfind("▌ Resume", 0), 0u);
  EXPECT_EQ(shown[3].rfind("   12:04      3 turns · 漢漢", 0), 0u);
  EXPECT_EQ(shown[4].rfind(" ❯ 会話の記録会話の記録 9 turns · 漢", 0), 0u);
  EXPECT_EQ(shown[5].rfind("   12:06      1 turn · 漢", 0), 0u);
  for (size_t r = 3; r < 6; ++r) EXPECT_LE(tui::Width(shown[r]), 79) << shown[r];
}

TEST_F(SelectTest, ColourBoldsTheTitleAndReversesTheCursorRow) {
  tui::SetColorProfile(tui::ColorProfile::kANSI16);
  keyScriptedMenu m({" ", "\r"});
  auto picked = runSelectMany(m.term, "Models", kMenuGreek);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, std::vector<size_t>{0});
  EXPECT_NE(m.writes[0].find("\x1b[1mModels\x1b[0m"), std::string::npos);
  EXPECT_NE(m.writes[1].find("\x1b[7m ❯ [x] alpha          first \x1b[0m"), std::string::npos);
}

TEST_F(SelectTest, LongListScrollsByOneRowWithBothIndicators) {
  // Height 8: four fixed lines and the cursor's line below the frame leave three rows.
  keyScriptedMenu m({"j", "j", "j", "j", "j"}, 8);
  ASSERT_FALSE(runSelectOne(m.term, "Pick", menuRowsNumbered(10)));
  EXPECT_EQ(m.rows(),
            (std::vector<std::string>{"▌ Pick  " + kMenuOneHint, "", "  ↑ 3 more above", "   row3",
                                      "   row4", " ❯ row5", "  ↓ 4 more below"}));

  // One step past the last visible row scrolls by one row.
  keyScriptedMenu one({"j", "j", "j"}, 8);
  ASSERT_FALSE(runSelectOne(one.term, "Pick", menuRowsNumbered(10)));
  EXPECT_EQ(one.rows()[2], "  ↑ 1 more above");
  EXPECT_EQ(one.rows()[5], " ❯ row3");
  EXPECT_EQ(one.rows()[6], "  ↓ 6 more below");

  // Up past the first visible row scrolls back; "k" at the top stays there.
  keyScriptedMenu back({"j", "j", "j", "k", "k", "k", "k", "k"}, 8);
  ASSERT_FALSE(runSelectOne(back.term, "Pick", menuRowsNumbered(10)));
  EXPECT_EQ(back.rows()[2], "");
  EXPECT_EQ(back.rows()[3], " ❯ row0");
}

TEST_F(SelectTest, HeightOfThreeShowsOneRow) {
  for (int height : {3, 5, 6, 0}) {
    keyScriptedMenu m({"j"}, height);
    ASSERT_FALSE(runSelectOne(m.term, "Pick", menuRowsNumbered(3)));
    // Both the normal and the search frame hold one row.
    EXPECT_NE(m.writes[1].find("\x1b[K ❯ row1"), std::string::npos) << height;
    EXPECT_EQ(m.writes[1].find("row0"), std::string::npos) << height;
    EXPECT_NE(m.writes[1].find("↑ 1 more above"), std::string::npos) << height;
    EXPECT_NE(m.writes[1].find("↓ 1 more below"), std::string::npos) << height;
  }
  keyScriptedMenu s({"/", "r"}, 3);
  ASSERT_FALSE(runSelectOne(s.term, "Pick", menuRowsNumbered(3)));
  EXPECT_TRUE(s.writes[2].starts_with("\x1b[6A"));  // the one-row search frame before
  EXPECT_NE(s.writes[2].find("↓ 2 more below"), std::string::npos);
}

TEST_F(SelectTest, SearchThatMatchesNothing) {
  keyScriptedMenu m({"/", "z", "z"});
  ASSERT_FALSE(runSelectOne(m.term, "Pick", kMenuGreek));
  EXPECT_EQ(m.rows(), (std::vector<std::string>{"▌ Pick  " + kMenuSearchHint, "", "🔍 zz_"}));
  EXPECT_NE(m.writes[m.writes.size() - 2].find("🔍 zz_\n\r\x1b[K\r\n\r\x1b[K\r\n\x1b[J"),
            std::string::npos);

  // Enter does nothing there; Backspace brings rows back, and Enter then picks.
  keyScriptedMenu pick({"/", "z", "\r", "\x7f", "\x08", "b", "\r"});
  auto pos = runSelectOne(pick.term, "Pick", kMenuGreek);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 1u);
}

TEST_F(SelectTest, SearchKeys) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    size_t want;
  };
  const std::vector<menuItem> items = {{"alpha", ""}, {"quux", ""}, {"beta", "Quiet one"}};
  const Case cases[] = {
      // "q", "j", "k" and "/" are characters of the query.
      {"q is typed", {"/", "q", "\r"}, 1},
      {"j and k are typed", {"/", "j", "k", "\x7f", "\x7f", "b", "\r"}, 2},
      // Esc leaves search mode without cancelling: all rows, cursor on the first.
      {"esc leaves search", {"/", "b", "\x1b", "j", "\r"}, 1},
      // An arrow's first byte is Esc: the search ends, the cursor is back on the first row.
      {"arrow leaves search", {"/", "b", "\x1b[B", "\r"}, 0},
      // Outside search, the arrows move; one read is one key, so trailing bytes are dropped.
      {"arrow with trailing bytes", {"\x1b[Bjjj", "\r"}, 1},
      {"up arrow", {"j", "j", "\x1b[A", "\r"}, 1},
      // A lone ESC "[" is no arrow.
      {"short escape is no arrow", {"\x1b[", "\r"}, 0},
      // Capitals match lower-case names and descriptions.
      {"case-insensitive name", {"/", "U", "U", "\r"}, 1},
      {"case-insensitive desc", {"/", "Q", "U", "I", "\r"}, 2},
  };
  for (const auto& c : cases) {
    keyScriptedMenu m(c.keys);
    auto pos = runSelectOne(m.term, "Pick", items);
    ASSERT_TRUE(pos) << c.what << ": " << pos.error().Message();
    EXPECT_EQ(*pos, c.want) << c.what;
  }
}

TEST_F(SelectTest, SelectManyKeepsMarksAcrossFilters) {
  // Tick gamma, filter so that it is hidden, tick alpha (Space ticks while searching), confirm.
  keyScriptedMenu m({"j", "j", " ", "/", "a", "l", " ", "\r"});
  auto picked = runSelectMany(m.term, "Models", kMenuGreek);
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_EQ(*picked, (std::vector<size_t>{0, 2}));

  // Enter with nothing ticked leaves the menu open, in and out of search; Space toggles back.
  keyScriptedMenu open({"\r", " ", " ", "/", "\r", "\x1b", "j", " ", "\r"});
  picked = runSelectMany(open.term, "Models", kMenuGreek);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, std::vector<size_t>{1});
  EXPECT_EQ(open.writes.size(), 8u);  // seven frames and the final line feed

  // In selectOne, Space is ignored outside search (no frame) and typed into the query inside.
  keyScriptedMenu one({" ", "/", " ", "\r"});
  ASSERT_FALSE(runSelectOne(one.term, "Pick", kMenuGreek));
  ASSERT_EQ(one.writes.size(), 4u);
  EXPECT_NE(one.writes[2].find("🔍  _\n"), std::string::npos);
}

TEST_F(SelectTest, CancelIsTheSentinelByIdentity) {
  const std::vector<std::vector<std::string>> scripts = {
      {"q"}, {"\x03"}, {"/", "\x03"}, {"j"} /* then the input ends */};
  for (const auto& keys : scripts) {
    keyScriptedMenu one(keys);
    auto pos = runSelectOne(one.term, "Pick", kMenuGreek);
    ASSERT_FALSE(pos);
    EXPECT_TRUE(base::Is(pos.error(), errSelectionCancelled())) << pos.error().Message();
    EXPECT_EQ(one.writes.back(), "\r\n");
    keyScriptedMenu many(keys);
    auto picked = runSelectMany(many.term, "Pick", kMenuGreek);
    ASSERT_FALSE(picked);
    EXPECT_TRUE(base::Is(picked.error(), errSelectionCancelled()));
  }
  EXPECT_EQ(errSelectionCancelled().Message(), "selection cancelled");

  // A read error is returned as it is, without the closing line feed.
  keyScriptedMenu failing({});
  failing.term.readKey = []() -> base::Result<std::string> {
    return base::Fail(base::NewError("menu: read input: i/o error"));
  };
  auto pos = runSelectOne(failing.term, "Pick", kMenuGreek);
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().Message(), "menu: read input: i/o error");
  EXPECT_EQ(failing.writes.size(), 1u);
}

TEST_F(SelectTest, FilterIgnoresCaseAndKeepsOrder) {
  const std::vector<menuItem> items = {
      {"Alpha", "first model"}, {"beta", "Fast"}, {"ÄGIR", ""}, {"gamma", "ALPHA clone"}};
  struct Case {
    std::string query;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"", {0, 1, 2, 3}}, {"alpha", {0, 3}}, {"FAST", {1}}, {"st", {0, 1}},
      {"zz", {}},         {"äg", {2}},       {"a c", {3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filterIndices(items, c.query), c.want) << c.query;
    std::vector<menuItem> rows = filterMenuItems(items, c.query);
    ASSERT_EQ(rows.size(), c.want.size()) << c.query;
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].name, items[c.want[i]].name);
  }
}

// ---- On a real terminal ------------------------------------------------------------------------

bool sameMenuTermMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Types one key and waits until the menu has drawn the frame it causes.
void typeAndWaitForFrame(PtyScreen& term, std::string_view key) {
  const size_t from = term.OutputSize();
  term.Type(key);
  ASSERT_TRUE(term.WaitForOutput("\x1b[J", from)) << "no frame after key";
}

TEST_F(SelectTest, RawModeOnATerminalIsRestoredOnEveryWayOut) {
  struct Case {
    const char* what;
    std::vector<std::string> redrawing;  // keys that draw a frame
    std::string last;                    // the key that ends the menu
    bool many;
    bool cancelled;
    size_t want;
  };
  const Case cases[] = {
      {"confirm", {"j"}, "\r", false, false, 1},
      {"cancel", {"j"}, "q", false, true, 0},
      {"interrupt in search", {"/"}, "\x03", false, true, 0},
      {"confirm many", {" ", "j", " "}, "\n", true, false, 0},
  };
  for (const auto& c : cases) {
    PtyScreen term(24, 80);
    ASSERT_FALSE(term.Err());
    termios before{};
    ASSERT_EQ(::tcgetattr(term.SlaveFd(), &before), 0);

    base::Result<std::vector<size_t>> result = base::Fail(base::NewError("not run"));
    std::thread menu([&] {
      if (c.many) {
        result = selectManyOn(term.SlaveFd(), term.SlaveFd(), "Pick", kMenuGreek);
      } else {
        result = selectOneOn(term.SlaveFd(), term.SlaveFd(), "Pick", kMenuGreek).map([](size_t p) {
          return std::vector<size_t>{p};
        });
      }
    });
    ASSERT_TRUE(term.WaitForOutput("\x1b[J")) << c.what;
    termios during{};
    ASSERT_EQ(::tcgetattr(term.SlaveFd(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.what;
    EXPECT_EQ(during.c_oflag & OPOST, 0u) << c.what;
    for (const auto& key : c.redrawing) typeAndWaitForFrame(term, key);
    term.Type(c.last);
    menu.join();

    termios after{};
    ASSERT_EQ(::tcgetattr(term.SlaveFd(), &after), 0);
    EXPECT_TRUE(sameMenuTermMode(before, after)) << c.what;
    if (c.cancelled) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_TRUE(base::Is(result.error(), errSelectionCancelled())) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error().Message();
      if (c.many) {
        EXPECT_EQ(*result, (std::vector<size_t>{0, 1})) << c.what;
      } else {
        EXPECT_EQ(*result, std::vector<size_t>{c.want}) << c.what;
      }
    }
  }
}

TEST_F(SelectTest, TerminalHeightAndInputThatIsNoTerminal) {
  PtyScreen term(7, 40);
  ASSERT_FALSE(term.Err());
  EXPECT_EQ(termHeight(term.SlaveFd()), 7);
  EXPECT_EQ(termWidth(term.SlaveFd()), 40);

  base::Result<size_t> result = base::Fail(base::NewError("not run"));
  std::thread menu(
      [&] { result = selectOneOn(term.SlaveFd(), term.SlaveFd(), "Pick", kMenuGreek); });
  // Seven rows leave a window of two; the third row is counted below.
  ASSERT_TRUE(term.WaitFor([](const TermScreen& s) { return s.Row(5) == "  ↓ 1 more below"; }));
  EXPECT_EQ(term.Row(3), " ❯ alpha      first");
  EXPECT_EQ(term.Row(4), "   beta");
  term.Type("q");
  menu.join();
  ASSERT_FALSE(result);

  // A pipe is no terminal: the error comes at once and nothing is drawn.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(termHeight(fds[0]), 24);
  EXPECT_EQ(termWidth(fds[0]), 80);
  auto pos = selectOneOn(fds[0], fds[1], "Pick", kMenuGreek);
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().Message(), "menu: terminal mode: read: inappropriate ioctl for device");
  ::close(fds[1]);
  char b = 0;
  EXPECT_EQ(::read(fds[0], &b, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace kestovan::cli
