// Package folders for the tests: the checked-in example packages of tests/fixtures/pluginpkg and
// small packages written into a temporary folder. For tests only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "testsupport/temp_dir.h"

namespace kestovan::pluginpkg::pkgtest {

// The example package folder of that name under tests/fixtures/pluginpkg.
inline std::string FixturePackage(std::string_view name) {
  return std::string(KESTOVAN_FIXTURES) + "/pluginpkg/" + std::string(name);
}

// Writes text to dir/rel, creating the folders on the way; returns the file's path.
inline std::string WriteFile(const testsupport::TempDir& dir, std::string_view rel,
                             std::string_view text) {
  const std::string path = dir / rel;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Creates the folder dir/rel (and those above it); returns its path.
inline std::string MakeDir(const testsupport::TempDir& dir, std::string_view rel) {
  const std::string path = dir / rel;
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace kestovan::pluginpkg::pkgtest
