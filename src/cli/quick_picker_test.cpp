// The quick picker: its filter, its keys (with the bounds of the list as it was before the key),
// the eight-row window with its markers, and golden frames of a scrolled list and of no matches.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/pickers.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/tui.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

tui::KeyMsg qpNamed(std::string name) { return tui::KeyMsg{.key = std::move(name)}; }
tui::KeyMsg qpText(std::string t) { return tui::KeyMsg{.key = t, .text = t}; }

quickPicker qpModels() {
  quickPicker p;
  p.title = "Select model";
  p.items = {
      {.ID = "a/fast", .Label = "Fast", .Description = "quick answers"},
      {.ID = "a/deep", .Label = "Deep Thinker", .Status = "active"},
      {.ID = "b/jade", .Label = "Jade", .Description = "the  spaced one"},
      {.ID = "b/kilo", .Label = "Kilo"},
  };
  return p;
}

std::vector<std::string> qpLabels(const std::vector<quickPickerItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Label);
  return out;
}

TEST(QuickPickerTest, Filter) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"Fast", "Deep Thinker", "Jade", "Kilo"}},
      {"   ", {"Fast", "Deep Thinker", "Jade", "Kilo"}},
      {"  deep ", {"Deep Thinker"}},
      {"THINK", {"Deep Thinker"}},
      {"active", {"Deep Thinker"}},  // the status is searched
      {"answers", {"Fast"}},         // and the description
      {"b/", {}},                    // the ID is not
      {"the  spaced", {"Jade"}},     // words stand together exactly as typed
      {"the spaced", {}},
      {"d", {"Deep Thinker", "Jade"}},
  };
  for (const Case& c : cases) {
    quickPicker p = qpModels();
    p.query = c.query;
    EXPECT_EQ(qpLabels(p.filteredItems()), c.want) << "\"" << c.query << "\"";
  }
}

TEST(QuickPickerTest, Keys) {
  struct Step {
    tui::KeyMsg k;
    std::string query;
    int selected;
    std::optional<std::string> picked = std::nullopt;
    bool cancelled = false;
  };
  struct Case {
    std::string name;
    int preset;
    std::vector<Step> steps;
  } cases[] = {
      {"j and k move on an empty query, no wrap-around",
       0,
       {{qpText("j"), "", 1},
        {qpNamed("ctrl+n"), "", 2},
        {qpNamed("down"), "", 3},
        {qpText("j"), "", 3},
        {qpText("k"), "", 2},
        {qpNamed("ctrl+p"), "", 1},
        {qpNamed("up"), "", 0},
        {qpNamed("up"), "", 0}}},
      {"typing resets a preset selection; then j is a letter",
       3,
       {{qpText("a"), "a", 0}, {qpText("j"), "aj", 0}, {qpNamed("backspace"), "a", 0}}},
      {"a query of blanks filters nothing yet makes j a letter",
       0,
       {{tui::KeyMsg{.key = "space", .text = " "}, " ", 0}, {qpText("j"), " j", 0}}},
      {"bounds are those of the list before the key",
       0,
       // "d" matches two entries: down stops at the second.
       {{qpText("d"), "d", 0}, {qpNamed("down"), "d", 1}, {qpNamed("down"), "d", 1}}},
      {"enter picks the filtered entry",
       0,
       {{qpText("d"), "d", 0}, {qpNamed("down"), "d", 1}, {qpNamed("enter"), "d", 1, "Jade"}}},
      {"enter without matches neither picks nor closes",
       0,
       {{qpText("z"), "z", 0},
        {qpNamed("enter"), "z", 0},
        {qpNamed("esc"), "z", 0, std::nullopt, true}}},
      {"backspace drops one code point, nothing on an empty query",
       2,
       {{qpNamed("backspace"), "", 2},
        {qpText("é"), "é", 0},
        {qpText("日"), "é日", 0},
        {qpNamed("backspace"), "é", 0},
        {qpNamed("backspace"), "", 0}}},
      {"a printable key name without text is typed; other keys are ignored",
       1,
       {{qpNamed("left"), "", 1},
        {qpNamed("f5"), "", 1},
        {qpNamed("home"), "", 1},
        {qpNamed("x"), "x", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quickPicker p = qpModels();
    p.selected = c.preset;
    for (const Step& s : c.steps) {
      auto [picked, cancelled] = p.handleKey(s.k);
      EXPECT_EQ(p.query, s.query) << s.k.key;
      EXPECT_EQ(p.selected, s.selected) << s.k.key;
      EXPECT_EQ(picked ? std::optional<std::string>(picked->Label) : std::nullopt, s.picked)
          << s.k.key;
      EXPECT_EQ(cancelled, s.cancelled) << s.k.key;
    }
  }
}

quickPicker qpTwenty() {
  quickPicker p;
  p.title = "Select model";
  for (int i = 1; i <= 20; ++i) {
    p.items.push_back({.ID = std::to_string(i), .Label = "model-" + std::to_string(i)});
  }
  return p;
}

// The rows shown: the numbers of the entries and the markers, in order.
std::vector<std::string> qpShownRows(quickPicker& p, int width = 60) {
  std::vector<std::string> out;
  for (std::string line : tui::SplitLines(tui::StripAnsi(p.render(width)))) {
    if (line.find("more") != std::string::npos) {
      out.push_back(line.find("↑") != std::string::npos ? "↑" : "↓");
    } else if (auto at = line.find("model-"); at != std::string::npos) {
      out.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
    }
  }
  return out;
}

TEST(QuickPickerTest, EightRowWindow) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  struct Case {
    int selected;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"1", "2", "3", "4", "5", "6", "7", "8", "↓"}},
      {4, {"1", "2", "3", "4", "5", "6", "7", "8", "↓"}},
      {5, {"↑", "2", "3", "4", "5", "6", "7", "8", "9", "↓"}},
      {10, {"↑", "7", "8", "9", "10", "11", "12", "13", "14", "↓"}},
      {19, {"↑", "13", "14", "15", "16", "17", "18", "19", "20"}},
      {99, {"↑", "13", "14", "15", "16", "17", "18", "19", "20"}},
  };
  for (const Case& c : cases) {
    quickPicker p = qpTwenty();
    p.selected = c.selected;
    EXPECT_EQ(qpShownRows(p), c.want) << c.selected;
  }
  // The clamp is kept.
  quickPicker p = qpTwenty();
  p.selected = 99;
  p.render(60);
  EXPECT_EQ(p.selected, 19);

  // A width of 5 draws as 10, labels cut to 12 columns (the panel then wraps the row).
  quickPicker narrow;
  narrow.items = {{.Label = "abcdefghijklmnopqrstuvwxyz"}};
  const std::string out = tui::StripAnsi(narrow.render(5));
  EXPECT_EQ(out, tui::StripAnsi(narrow.render(10)));
  EXPECT_NE(out.find("efghijk…"), std::string::npos) << out;
  EXPECT_EQ(out.find("jkl"), std::string::npos) << out;
  EXPECT_EQ(tui::Width(out), 10);
}

TEST(QuickPickerTest, GoldenFrames) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  auto frame = [](quickPicker& p, const std::string& name) {
    const std::string text = p.render(60);
    tui::termtest::TermScreen screen(static_cast<int>(tui::SplitLines(text).size()), 60);
    screen.Feed(tui::termtest::TerminalLines(text));
    EXPECT_TRUE(tui::termtest::MatchesGolden(
        screen.StyledRows(), std::filesystem::path(KESTOVAN_FIXTURES) / "pickers" / name));
  };
  quickPicker p = qpTwenty();
  p.items[12].Status = "active";
  p.items[11].Description = "the next one";
  p.selected = 10;
  frame(p, "quick-more.golden");
  p.query = "zzz";
  frame(p, "quick-no-matches.golden");
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

}  // namespace
}  // namespace kestovan::cli
