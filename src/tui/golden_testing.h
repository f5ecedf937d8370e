// Golden frames for tests: a TermScreen written out cell by cell (text, colours, attributes) as a
// readable text, compared with a file under tests/fixtures. The environment variable
// KESTOVAN_UPDATE_GOLDENS=1 rewrites the files instead of comparing; nothing else changes them.
//
//   TermScreen screen(rows, cols);
//   screen.Feed(termtest::TerminalLines(rendered));
//   EXPECT_TRUE(termtest::MatchesGolden(termtest::CellDump(screen), path));
//
// Header-only; a test target links PkgConfig::VTERM.
#pragma once

#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/env.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::tui::termtest {

// Text with line feeds as a terminal needs them to start each line at column 0.
inline std::string TerminalLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A colour as written in a dump: "" for the default, "#rrggbb" or "@n" for a palette index.
inline std::string ColorName(const VTermColor& c, bool background) {
  if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) return "";
  if (VTERM_COLOR_IS_INDEXED(&c)) return "@" + std::to_string(c.indexed.idx);
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
  return hex;
}

// The look of one cell ("" when it has no colour and no attribute).
inline std::string CellLook(const VTermScreenCell& c) {
  std::string out;
  const auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (std::string fg = ColorName(c.fg, false); !fg.empty()) add("fg=" + fg);
  if (std::string bg = ColorName(c.bg, true); !bg.empty()) add("bg=" + bg);
  if (c.attrs.bold) add("bold");
  if (c.attrs.italic) add("italic");
  if (c.attrs.underline != 0) add("underline" + std::to_string(c.attrs.underline));
  if (c.attrs.reverse) add("reverse");
  if (c.attrs.strike) add("strike");
  if (c.attrs.blink) add("blink");
  return out;
}

// Every row as "NN|text|" (trailing blanks kept up to the last cell with a look), then one line
// "   a-b look" for each run of columns a..b that share a look other than the plain one.
inline std::string CellDump(const TermScreen& s) {
  std::ostringstream out;
  for (int r = 0; r < s.Rows(); ++r) {
    std::string text = s.Row(r);
    std::string runs;
    int start = 0;
    std::string look;
    int last_styled = -1;
    const auto flush = [&](int end) {
      if (!look.empty()) {
        runs += "   " + std::to_string(start) + "-" + std::to_string(end - 1) + " " + look + "\n";
      }
    };
    for (int c = 0; c < s.Cols(); ++c) {
      const std::string l = CellLook(s.Cell(r, c));
      if (!l.empty()) last_styled = c;
      if (l != look) {
        flush(c);
        start = c;
        look = l;
      }
    }
    flush(s.Cols());
    // Styled blanks at the end of a row count: pad the text to them (a column per blank).
    const int shown = Width(text);
    if (last_styled + 1 > shown) text.append(static_cast<size_t>(last_styled + 1 - shown), ' ');
    char head[16];
    std::snprintf(head, sizeof head, "%02d|", r);
    out << head << text << "|\n" << runs;
  }
  return out.str();
}

// Whether the text equals the golden file; with KESTOVAN_UPDATE_GOLDENS=1 the file is written
// with the text instead (and the comparison passes).
inline ::testing::AssertionResult MatchesGolden(std::string_view actual, const std::string& path) {
  if (base::env::Get("KESTOVAN_UPDATE_GOLDENS") == "1") {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << actual;
    f.close();
    if (!f) return ::testing::AssertionFailure() << "cannot write golden " << path;
    return ::testing::AssertionSuccess();
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return ::testing::AssertionFailure()
           << "no golden " << path << " (KESTOVAN_UPDATE_GOLDENS=1 writes it)";
  }
  std::stringstream want;
  want << f.rdbuf();
  if (want.str() == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "frame differs from " << path << "\n--- want\n"
                                       << want.str() << "--- got\n"
                                       << actual;
}

}  // namespace kestovan::tui::termtest
