// A temporary user for the repair tests: HOME, the program's home folder (also the state root)
// and the OS cache folder of the mutation locks all point into one temporary tree through the
// environment facade, which child processes inherit.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::repair::testing {

// 2026-12-16T01:30:00Z.
inline base::Time RepairTestTime(int extra_seconds = 0) {
  return base::Time(std::chrono::seconds(1'797'384'600 + extra_seconds));
}

inline std::map<std::string, std::string> RepairTestEnv(const std::string& root) {
  return {{"HOME", root + "/home"},
          {"KESTOVAN_HOME", root + "/home/.kestovan"},
          {"XDG_CACHE_HOME", root + "/cache"},
          {"PATH", base::env::Get("PATH")}};
}

// Moves the process's working folder for the object's lifetime.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDir() { std::filesystem::current_path(saved_); }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path saved_;
};

class RepairStateTest : public ::testing::Test {
 protected:
  RepairStateTest() : env_(RepairTestEnv(dir_.path())) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_ / "cache");
  }

  static void Write(const std::string& path, const std::string& text) {
    testsupport::WriteFile(path, text);
  }
  static std::string Read(const std::string& path) { return testsupport::FileText(path); }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // The names in a folder that start with prefix, sorted.
  static std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir_{"kestovan-repair-"};
  const std::string home_ = dir_ / "home/.kestovan";
  const std::string user_config_ = home_ + "/config.toml";
  const std::string repair_dir_ = home_ + "/repair";
  const std::string snapshot_ = repair_dir_ + "/config.toml.last-known-good";
  const std::string last_repair_ = repair_dir_ + "/last-repair.json";
  const std::string pending_ = repair_dir_ + "/pending-repair.json";
  const std::string log_ = repair_dir_ + "/repair-log.jsonl";
  base::env::ScopedOverride env_;
};

// Text that does not decode as a configuration, and text that does.
inline constexpr char kBrokenConfig[] = "default_model = [unclosed\n";
inline constexpr char kGoodConfig[] = "default_model = \"restored/model\"\n";

}  // namespace kestovan::repair::testing
