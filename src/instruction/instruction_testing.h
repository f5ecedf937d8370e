// A temporary tree of instruction files for the package's tests, with the user's home folder
// pointed at its "home" folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::instruction {

class InstructionTree : public ::testing::Test {
 protected:
  InstructionTree() : home_(dir_ / "home"), folders_(homeFolders(home_)) {
    std::filesystem::create_directories(home_);
  }

  // dir_/rel, its folders made on the way.
  std::string Write(std::string_view rel, std::string_view text) {
    const std::string path = dir_ / rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A link at dir_/rel to target (as given: relative targets are relative to the link's folder).
  std::string Link(std::string_view rel, std::string_view target) {
    const std::string path = dir_ / rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(std::string(target), path);
    return path;
  }
  std::string Mkdir(std::string_view rel) {
    const std::string path = dir_ / rel;
    std::filesystem::create_directories(path);
    return path;
  }
  std::string P(std::string_view rel) const { return dir_ / rel; }

  testsupport::TempDir dir_{"kestovan-instruction-"};
  std::string home_;

 private:
  static paths::OSFolders homeFolders(const std::string& home) {
    paths::OSFolders f;
    f.user_home_dir = [home] { return home; };
    return f;
  }
  paths::ScopedOSFolders folders_;
};

}  // namespace kestovan::instruction
