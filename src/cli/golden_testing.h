// Golden frames of the chat's renderers: rows written into an in-process terminal screen
// (libvterm), every cell with its text, colours and attributes (TermScreen::StyledRows),
// compared with a file under tests/fixtures/<area>/. KESTOVAN_UPDATE_GOLDENS=1 rewrites the file
// instead; nothing else changes it. Header-only, for the cli tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/env.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli::testing {

inline void expectGoldenFrame(const std::vector<std::string>& rows, int cols,
                              const std::string& area, const std::string& name) {
  tui::termtest::TermScreen screen(static_cast<int>(rows.size()), cols);
  for (size_t i = 0; i < rows.size(); ++i) {
    screen.Feed(rows[i]);
    if (i + 1 < rows.size()) screen.Feed("\r\n");
  }
  const std::string got = screen.StyledRows();
  const std::filesystem::path path = std::filesystem::path(KESTOVAN_FIXTURES) / area / name;
  if (base::env::Get("KESTOVAN_UPDATE_GOLDENS") == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << path << " (KESTOVAN_UPDATE_GOLDENS=1 writes it)";
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want) << "the frame differs from " << path
                       << " (KESTOVAN_UPDATE_GOLDENS=1 rewrites it)";
}

}  // namespace kestovan::cli::testing
