// Golden frames for tests: a frame (TermScreen::StyledRows, every cell with its colours and
// attributes) compared with a file under tests/fixtures. The environment variable
// KESTOVAN_UPDATE_GOLDENS=1 rewrites the files instead of comparing; nothing else changes them.
//
//   TermScreen screen(rows, cols);
//   screen.Feed(termtest::TerminalLines(rendered));
//   EXPECT_TRUE(termtest::MatchesGolden(screen.StyledRows(), path));
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testsupport/golden.h"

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

// Whether the frame equals the golden file (testsupport/golden.h).
using testsupport::MatchesGolden;

}  // namespace kestovan::tui::termtest
