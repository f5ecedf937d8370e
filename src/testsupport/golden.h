// Golden files for tests: an output compared with a file under tests/fixtures. The environment
// variable KESTOVAN_UPDATE_GOLDENS=1 rewrites the files instead of comparing; nothing else
// changes them.
//
//   EXPECT_TRUE(testsupport::MatchesGolden(output, fs::path(KESTOVAN_FIXTURES) / "x/y.golden"));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/env.h"

namespace kestovan::testsupport {

// Whether the output equals the golden file; with KESTOVAN_UPDATE_GOLDENS=1 the file (and its
// folder) is written with the output instead and the comparison passes.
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
  return ::testing::AssertionFailure() << "the output differs from " << path
                                       << " (KESTOVAN_UPDATE_GOLDENS=1 rewrites it)\n--- want\n"
                                       << want << "--- got\n"
                                       << got;
}

}  // namespace kestovan::testsupport
