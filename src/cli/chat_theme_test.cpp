/*
 * Drives "/theme" through the chat's slash commands and checks what reaches the screen, the user's
 * config file, the log and the sweep. A switch changes the palette at once and returns a command;
 * the tests run that command's save themselves, which lets them choose when and in what order
 * saves happen. Sweep tests compare composed rows byte for byte, then feed tick messages by hand
 * instead of waiting for a timer. Palette, colour profile, cursor shape and pending choice are
 * shared by the whole process, so tests set what they need and the fixture puts the first three
 * back.
 */
#include "cli/chat_theme.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/log.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/theme.h"
#include "config/load/load_edit.h"
#include "testsupport/temp_dir.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::leaves;
using testing::sizedChat;
using CmdKind = tui::Cmd::Kind;

// Gives each test its own home directory, so saves land in a temporary config file, and resets the
// process-wide look afterwards. A test that changes further global state has to restore it itself,
// as the log writer test does.
class ChatThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override must stand before a command runs, because persistTheme asks for the config path
    // at the time of the switch and carries it into the save.
    env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", dir_ / "home"},
                                                    {"HOME", dir_ / "user"}});
    // Some tests write the config file directly with an ofstream, which does not create missing
    // directories.
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    env_.reset();
    setCLITheme(darkCLIPalette());
    tui::SetColorProfile(tui::ColorProfile::kNone);
    setCLICursorShape("bar");
  }
  std::string UserFile() const { return dir_ / "home/config.toml"; }
  std::string read(const std::string& path) const {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The notices added by a command, without their styling.
  static std::vector<std::string> since(const chatTUI& m, size_t from) {
    // The result keeps one entry per transcript block, so a notice of several lines stays one
    // string and callers split it when they need its rows.
    std::vector<std::string> out;
    for (size_t i = from; i < m.transcript.size(); ++i)
      out.push_back(tui::StripAnsi(m.transcript[i]));
    return out;
  }
  // Runs the command's function leaves (the save) to their end.
  static int runSaves(const tui::Cmd& cmd) {
    // The count lets a caller check how many saves a command held. They run one after another on
    // the calling thread, so the file is settled on return.
    int n = 0;
    for (const tui::Cmd& l : leaves(cmd)) {
      // Leaves of other kinds are passed over and not counted.
      if (l.kind() != CmdKind::kFunc) continue;
      (void)l.fn()(base::Background());
      ++n;
    }
    return n;
  }

  // Declared before the override so that it is destroyed after it: the directory outlives the
  // environment that points into it.
  testsupport::TempDir dir_;
  std::optional<base::env::ScopedOverride> env_;
};

// A mode word is saved as typed with the resulting style, while a style word is saved with the
// mode it resolved to. So "/theme auto" on midnight announces "dark / midnight" but stores "auto",
// and "/theme ember" on glacier stores "dark" with "ember". The GLACIER row also shows that the
// word is lowercased before lookup, while the echoed line keeps its case.
TEST_F(ChatThemeTest, SwitchingSavesTheUISection) {
  struct tc {
    std::string from, line, notice, theme, style;
  };
  for (const tc& c : std::vector<tc>{
           {"ember", "/theme light", "theme switched to light / sandstone", "light", "sandstone"},
           {"glacier", "/theme ember", "theme switched to dark / ember", "dark", "ember"},
           {"porcelain", "/theme GLACIER", "theme switched to light / glacier", "light", "glacier"},
           {"midnight", "/theme auto", "theme switched to dark / midnight", "auto", "midnight"},
       }) {
    setCLIThemeStyle(c.from);
    auto m = sizedChat(nullptr, 80, 24);
    const size_t before = m->transcript.size();
    const tui::Cmd cmd = m->runSlashCommand(c.line);
    const std::vector<std::string> added = since(*m, before);
    // An ASSERT, since the next checks index both entries: the echoed command and the notice.
    ASSERT_EQ(added.size(), 2u) << c.line;
    EXPECT_EQ(added[0], "  › " + c.line);
    EXPECT_EQ(added[1], "  · " + c.notice);
    // Without colour there is no sweep: the save is the one command.
    EXPECT_EQ(runSaves(cmd), 1) << c.line;
    // Reads the file back through the loader, so the check covers what was written and not just
    // the palette in memory.
    const config::Config saved = config::LoadForEdit(UserFile());
    EXPECT_EQ(saved.ui.theme, c.theme) << c.line;
    EXPECT_EQ(saved.ui.theme_style, c.style) << c.line;
  }
}

// The frame's caret takes the configured shape and, with colour on, the accent; "/theme"
// re-colours it.
TEST_F(ChatThemeTest, TheFrameCarriesTheCursorStyle) {
  struct tc {
    std::string shape;
    tui::CursorShape want;
  };
  // "beam" is not one of the three shapes and is expected to come out as the bar.
  for (const tc& c : std::vector<tc>{{"block", tui::CursorShape::kBlock},
                                     {"underline", tui::CursorShape::kUnderline},
                                     {"bar", tui::CursorShape::kBar},
                                     {"beam", tui::CursorShape::kBar}}) {
    for (auto profile : {tui::ColorProfile::kNone, tui::ColorProfile::kANSI256}) {
      SCOPED_TRACE(c.shape + (profile == tui::ColorProfile::kNone ? " no colour" : " colour"));
      setCLITheme(darkCLIPalette());
      setCLICursorShape(c.shape);
      auto m = sizedChat(nullptr, 80, 24);  // built without colour
      tui::SetColorProfile(profile);
      // The profile has just changed under an existing chat, so the spinner and composer styles
      // have to be applied again before the frame is read.
      refreshRuntimeTheme(*m);
      const tui::CursorStyle got = m->View().cursor_style;
      EXPECT_EQ(got.shape, c.want);
      if (profile == tui::ColorProfile::kNone) {
        EXPECT_TRUE(got.color.empty());
      } else {
        EXPECT_EQ(got.color, darkCLIPalette().accent);
      }
    }
  }

  setCLICursorShape("underline");
  auto m = sizedChat(nullptr, 80, 24);
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  m->runSlashCommand("/theme ember");
  const cliColor ember = cliThemeStyleByName("ember")->accent;
  // If both accents were equal, the next check would pass even when the switch had not re-coloured
  // the caret.
  ASSERT_NE(ember, darkCLIPalette().accent);
  EXPECT_EQ(m->View().cursor_style, (tui::CursorStyle{tui::CursorShape::kUnderline, ember}));
}

TEST_F(ChatThemeTest, AnUnknownWordChangesAndSavesNothing) {
  // The comment line and the lone theme key would show a rewrite: the later comparison is on the
  // whole text, so even a save with the same values in another layout would fail it.
  const std::string text = "# mine\n[ui]\ntheme = \"dark\"\n";
  std::ofstream(UserFile()) << text;
  setCLIThemeStyle("aurora");
  auto m = sizedChat(nullptr, 80, 24);
  const size_t before = m->transcript.size();
  const tui::Cmd cmd = m->runSlashCommand("/theme nocturne");
  // An empty command means that neither a save nor a sweep was issued.
  EXPECT_FALSE(cmd);
  const std::vector<std::string> added = since(*m, before);
  ASSERT_EQ(added.size(), 2u);
  const std::vector<std::string> lines = tui::SplitLines(added[1]);
  // One line for the unknown word and nine from the theme list. The bare "/theme" below puts the
  // same nine between header and hint, which gives 11.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "  · unknown theme \"nocturne\"");
  EXPECT_EQ(lines[4], "› aurora     dark  cool teal accent");
  EXPECT_EQ(palette().style, "aurora");
  EXPECT_EQ(read(UserFile()), text);

  // Without an argument: the list between the header and the hint.
  const size_t listed = m->transcript.size();
  EXPECT_FALSE(m->runSlashCommand("/theme"));
  const std::vector<std::string> list = tui::SplitLines(since(*m, listed).back());
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list.front(), "  · themes:");
  EXPECT_EQ(list.back(), "switch with /theme <auto|light|dark|style>");
}

// Records the log lines.
class logLines final : public base::log::Writer {
 public:
  void Write(std::string_view record) override {
    // Records may come from other threads than the one reading the text, so both sides take the
    // lock.
    std::lock_guard lock(mu_);
    text_ += record;
  }
  // Returns a copy, so the caller's string no longer depends on the lock.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(ChatThemeTest, AFailedSaveIsLoggedAndTheSwitchStays) {
  // The table header is never closed, so the file is not valid TOML and the save ends in an error.
  const std::string broken = "[ui\ntheme = ";
  std::ofstream(UserFile()) << broken;
  auto lines = std::make_shared<logLines>();
  // The log writer is global; the old one is put back right after the save and before the checks.
  auto previous = base::log::SetWriter(lines);
  auto m = sizedChat(nullptr, 80, 24);
  runSaves(m->runSlashCommand("/theme light"));
  base::log::SetWriter(previous);
  // The palette is switched before the save is even issued, so a failed save does not take it
  // back.
  EXPECT_EQ(palette().name, "light");
  // The broken file must survive untouched, because it may hold settings the user can still
  // repair.
  EXPECT_EQ(read(UserFile()), broken);
  EXPECT_NE(lines->text().find("theme: failed to persist"), std::string::npos) << lines->text();
  EXPECT_NE(lines->text().find(UserFile()), std::string::npos) << lines->text();
}

TEST_F(ChatThemeTest, QuickSwitchesLeaveTheLastInTheFile) {
  auto m = sizedChat(nullptr, 80, 24);
  // Issuing a command only stores its choice as pending. The second one replaces light with
  // dark/ember before either save has run.
  const tui::Cmd first = m->runSlashCommand("/theme light");
  const tui::Cmd second = m->runSlashCommand("/theme ember");
  // The later command's save runs first; the earlier one finds nothing left to save.
  runSaves(second);
  // The pending choice was taken by the other save, so this one returns without writing. Had each
  // command carried its own choice, light would now overwrite ember.
  runSaves(first);
  const config::Config saved = config::LoadForEdit(UserFile());
  EXPECT_EQ(saved.ui.theme + "/" + saved.ui.theme_style, "dark/ember");
}

TEST_F(ChatThemeTest, TheChatCompletesTheArgument) {
  auto m = sizedChat(nullptr, 80, 24);
  ASSERT_TRUE(m->themeArgItems);
  const control::SlashCompletion got = m->themeArgItems("/theme po");
  ASSERT_EQ(got.Items.size(), 1u);
  EXPECT_EQ(got.Items[0].Insert, "porcelain");
}

// ---- The sweep ---------------------------------------------------------------------------------

TEST(ThemeSweepTest, RowsAreCutAtTheFront) {
  struct tc {
    std::string name, new_line, old_line;
    int col;
    std::string want;  // exact bytes
  };
  const std::string red = "\x1b[31m", reset = "\x1b[0m";
  // OSC 8 hyperlinks: the first opens a link, the one with the empty target closes it, and both
  // end with ST (ESC and a backslash).
  const std::string link = "\x1b]8;;http://x.test/\x1b\\", unlink = "\x1b]8;;\x1b\\";
  for (const tc& c : std::vector<tc>{
           {"plain", "NNNNNNNNNN", "oooooooooo", 4, "NNNNoooooo"},
           {"short lines padded", "NN", "o", 4, "NN        "},
           {"front at the edges", "NNNNNNNNNN", "oooooooooo", 0, "oooooooooo"},
           {"front past the width", "NNNNNNNNNN", "oooooooooo", 12, "NNNNNNNNNN"},
           {"longer lines cut", "NNNNNNNNNNNN", "oooooooooooo", 4, "NNNNoooooo"},
           // The old line's colour at the front goes on in the right part.
           {"SGR carried", "NNNNNNNNNN", red + "abcdef" + reset + "gh", 3,
            "NNN" + red + "def" + reset + "gh  "},
           {"a reset before the front ends the carry", "NNNNNNNNNN", red + "ab" + reset + "cdefgh",
            3, "NNNdefgh  "},
           // The new line's open colour is closed at the front.
           {"SGR closed", red + "NNNNNNNNNN", "oooooooooo", 3, red + "NNN" + reset + "ooooooo"},
           // An OSC sequence takes no cell and is never split; the one cut off is dropped.
           {"OSC before the front", "NNNNNNNNNN", "ab" + link + "cd" + unlink + "ef", 3,
            "NNNd" + unlink + "ef    "},
           // A wide character straddling the front is left out; blanks fill its cell.
           {"wide at the front", "ab漢cd", "xy漢zw", 3, "ab zw     "},
       }) {
    // composeRow reads only col and width, so the before and after lines can stay empty.
    themeSweep s;
    s.col = c.col;
    s.width = 10;
    // The wide case with the front at 3: the new line gives "ab" and a blank, as the two-cell
    // character does not fit. In the old line x and y skip 2 cells and the wide character takes
    // that to 4, so "zw" remains, padded to the 7 cells left. A front of 12 is clamped to 10 and
    // the old line is not used.
    const std::string got = s.composeRow(c.new_line, c.old_line);
    EXPECT_EQ(got, c.want) << c.name;
    // Escape sequences take no cells, so a styled row must also measure exactly the sweep's width.
    EXPECT_EQ(tui::Width(got), 10) << c.name;
  }
}

// Each refusing row breaks one condition of startThemeSweep. Widths 24 and 23 stand on either side
// of its limit.
TEST_F(ChatThemeTest, ASweepStartsOnlyWithColourRoomAndAChange) {
  struct tc {
    std::string name;
    tui::ColorProfile profile;
    int width;
    bool running;
    std::string line;
    bool sweep;
  };
  for (const tc& c : std::vector<tc>{
           {"colour", tui::ColorProfile::kANSI256, 24, false, "/theme light", true},
           {"no colour", tui::ColorProfile::kNone, 80, false, "/theme light", false},
           {"narrow", tui::ColorProfile::kANSI256, 23, false, "/theme light", false},
           {"running turn", tui::ColorProfile::kANSI256, 80, true, "/theme light", false},
           {"same theme", tui::ColorProfile::kANSI256, 80, false, "/theme dark", false},
       }) {
    // The previous case left its palette switched, and without this reset "/theme light" would be
    // no change.
    setCLITheme(darkCLIPalette());
    auto m = sizedChat(nullptr, c.width, 20);
    tui::SetColorProfile(c.profile);
    m->state = c.running ? stateRunning : stateIdle;
    m->runSlashCommand(c.line);
    EXPECT_EQ(m->themeSweep != nullptr, c.sweep) << c.name;
    if (c.name == "same theme") {
      EXPECT_EQ(palette().name, "dark");
    }
  }
}

// At 90 cells the step is 90 / 18 = 5 and the front starts one step in, at 5. The remaining 85
// cells take 17 ticks, and the sweep is dropped when the front reaches the width.
TEST_F(ChatThemeTest, TheSweepAdvancesByBandsAndShowsBothThemes) {
  auto m = sizedChat(nullptr, 90, 20);
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  m->runSlashCommand("/theme light");
  ASSERT_TRUE(m->themeSweep);
  EXPECT_EQ(m->themeSweep->step, 5);
  EXPECT_EQ(m->themeSweep->col, 5);
  const std::vector<std::string> rows = tui::SplitLines(m->View().content);
  EXPECT_EQ(rows.size(), m->themeSweep->after.size());
  for (const std::string& row : rows) EXPECT_EQ(tui::Width(row), 90);
  EXPECT_NE(m->themeSweep->after, m->themeSweep->before);
  int ticks = 0;
  // The limit of 100 ends the loop if the sweep never finishes, so the test fails on the count
  // instead of hanging.
  while (m->themeSweep && ticks < 100) {
    m->Update(themeSweepTickMsg{});
    ++ticks;
  }
  EXPECT_EQ(ticks, 17);
  EXPECT_EQ(palette().name, "light");
}

TEST_F(ChatThemeTest, AFrameWithAnotherThemeLeavesTheChatAsItWas) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  auto m = sizedChat(nullptr, 80, 20);
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  // An empty sweep serves as a marker: comparing the pointer afterwards shows that the same object
  // was put back.
  auto sweep = std::make_shared<themeSweep>();
  m->themeSweep = sweep;
  const std::string dark = frameWithTheme(*m, darkCLIPalette());
  const std::string light = frameWithTheme(*m, buildCLITheme("light", "glacier"));
  EXPECT_EQ(m->themeSweep, sweep);
  // The override ends inside frameWithTheme, so the published palette is in force again.
  EXPECT_EQ(palette(), darkCLIPalette());
  EXPECT_NE(dark, light);
  EXPECT_NE(light.find("38;5;74"), std::string::npos);  // glacier's accent on the composer rule
  EXPECT_EQ(dark.find("38;5;74"), std::string::npos);
}

// Text formatted on other threads during a sweep sees the published theme whole, never the
// palette the update thread renders a snapshot with.
TEST_F(ChatThemeTest, ConcurrentFormattingDuringSweeps) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  auto m = sizedChat(nullptr, 60, 12);
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  std::set<std::string> valid;
  for (const cliThemeStyle& s : cliThemeStyles()) {
    const cliPalette p = buildCLITheme(s.mode, s.name);
    // The expected bytes for one palette: accent "x" and faint "y", each closed by a reset. A
    // string outside this set mixes colours of two palettes.
    valid.insert(fgSGR(p.accent) + "x\x1b[0m" + fgSGR(p.faint) + "y\x1b[0m");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> rounds{0};
  // Captures locals by reference, so it must be joined before they go. Use only EXPECT until then:
  // an ASSERT would return early and destroy a joinable thread, which calls std::terminate.
  std::thread formatter([&] {
    while (!stop.load()) {
      // One snapshot: accent and faint of the same palette.
      const cliThemeSnapshot& snap = currentThemeSnapshot();
      const std::string got =
          colorText(snap.palette.accent, "x") + colorText(snap.palette.faint, "y");
      if (!valid.contains(got)) bad.fetch_add(1);
      (void)dim("text off the loop");
      (void)styles().overlayPanel.Render("panel");
      rounds.fetch_add(1);
    }
  });
  // Neighbouring words differ in mode, also from the last back to the first, so each switch is a
  // real change and can start a sweep.
  const char* words[] = {"/theme light", "/theme ember", "/theme glacier", "/theme dark"};
  for (int i = 0; i < 40; ++i) {
    m->runSlashCommand(words[i % 4]);
    while (m->themeSweep) {
      (void)m->View();
      m->Update(themeSweepTickMsg{});
    }
  }
  // The override of the update thread is not seen elsewhere.
  setCLITheme(darkCLIPalette());
  // Carries the style name out of the second thread, which is joined inside the override's scope
  // so that it reads while the override is in force.
  std::promise<std::string> seen;
  {
    withThemeOverride light(buildCLITheme("light", "linen"));
    EXPECT_EQ(palette().style, "linen");
    std::thread([&] { seen.set_value(palette().style); }).join();
  }
  // The second thread reports the style of the published dark palette, although this thread saw
  // "linen" at the same moment.
  EXPECT_EQ(seen.get_future().get(), "graphite");
  while (rounds.load() < 100) std::this_thread::yield();
  // Reached only after 100 formatting rounds, so the check cannot pass merely because the other
  // thread hardly ran.
  stop.store(true);
  formatter.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kestovan::cli
