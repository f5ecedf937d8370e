// Fixtures of the environment tests: a temporary folder with executable scripts.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/temp_dir.h"

namespace kestovan::environment::testing {

using testsupport::TempDir;

// Writes a file (close-on-exec, so no child started meanwhile keeps it open for writing and
// makes it unrunnable) and sets its mode.
inline void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// A shell script that stands in for a tool.
inline void WriteScript(const std::string& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

// Waits (up to limit) for pred to hold; polls, since the condition is outside this process.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestovan::environment::testing
