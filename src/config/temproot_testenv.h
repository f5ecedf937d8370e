// Test fixture base: a fresh temporary folder for each test, removed afterwards together with
// the environment override the test sets, and whole-file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "base/env.h"

namespace kestovan::config::testenv {

class TempRootTest : public ::testing::Test {
 protected:
  // root_ is made in the system's temporary folder, named `prefix` and six random characters.
  explicit TempRootTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix_ + "XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = std::filesystem::canonical(tmpl).string();
  }
  void TearDown() override {
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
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
};

}  // namespace kestovan::config::testenv
