// Golden frames for tests: a frame (TermScreen::StyledRows, every cell with its colours and
// attributes) compared with a file under tests/fixtures. The environment variable
// KESTOVAN_UPDATE_GOLDENS=1 rewrites the files instead of comparing; nothing else changes them.
//
//   TermScreen screen(rows, cols);
//   screen.Feed(termtest::TerminalLines(rendered));
//   EXPECT_TRUE(termtest::MatchesGolden(screen.StyledRows(), path));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/env.h"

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

// Whether the frame equals the golden file; with KESTOVAN_UPDATE_GOLDENS=1 the file (and its
// folder) is written with the frame instead and the comparison passes.
inline ::testing::AssertionResult MatchesGolden(std::string_view got,
                                                const std::filesystem::path& path) {
  if (base::env::Get("KESTOVAN_UPDATE_GOLDENS") == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << got;
    f.close();
    if (!f) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure()
           << "missing " << path << " (KESTOVAN_UPDATE_GOLDENS=1 writes it)";
  }
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (want == got) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the frame differs from " << path
                                       << " (KESTOVAN_UPDATE_GOLDENS=1 rewrites it)\n--- want\n"
                                       << want << "--- got\n"
                                       << got;
}

}  // namespace kestovan::tui::termtest
