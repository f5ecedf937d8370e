// Test fixture base: a fresh temporary folder for each test, removed afterwards together with
// the environment override the test sets, and whole-file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "base/env.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config::testenv {

class TempRootTest : public ::testing::Test {
 protected:
  // root_ is made in the system's temporary folder, named `prefix` and six random characters.
  explicit TempRootTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    dir_.emplace(prefix_);
    root_ = dir_->path();
  }
  void TearDown() override {
    env_.reset();
    dir_.reset();
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the file's content, creating its folders.
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::string root_;
  std::optional<base::env::ScopedOverride> env_;  // reset before root_ is removed

 private:
  std::string prefix_;
  std::optional<testsupport::TempDir> dir_;
};

}  // namespace kestovan::config::testenv
