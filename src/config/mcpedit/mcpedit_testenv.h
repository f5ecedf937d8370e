// Test fixture of the MCP declaration edits and the import: a temporary user home holding the
// program's home (".kestovan", so that the legacy JSON configuration and the user configuration
// candidates are in play), a state folder and a workspace, with the environment, the OS folders
// and the OS account pointed at them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config::testenv {

class MCPEditEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {user_home_, state_, work_, user_home_ + "/.kestovan"}) {
      std::filesystem::create_directories(d);
    }
    std::map<std::string, std::string> vars{{"HOME", user_home_}, {"KESTOVAN_STATE_HOME", state_}};
    if (auto path = base::env::Lookup("PATH")) vars["PATH"] = *path;
    env_.emplace(std::move(vars));
    user_.emplace(user_home_);
  }
  void TearDown() override {
    user_.reset();
    env_.reset();
  }

  static std::string Write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  // Writes the user file the way the program does (the whole template), from TOML text.
  void WriteUserConfig(std::string_view toml) const {
    Write(UserFile(), toml);
    Config cfg = LoadForEditWithoutCredentials(UserFile());
    ASSERT_FALSE(cfg.edit_load_error) << cfg.edit_load_error.Message();
    ASSERT_FALSE(SaveTo(base::Background(), &cfg, UserFile()));
  }

  // Every MCP configuration file of the workspace, with its bytes (absent files as std::nullopt).
  std::map<std::string, std::optional<std::string>> Snapshot() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const std::string& p : {UserFile(), LegacyUserFile(), ProjectFile(), MCPJSONFile(),
                                 LegacyJSONFile(), ActivationFile()}) {
      out[p] =
          std::filesystem::is_regular_file(p) ? std::optional<std::string>(Read(p)) : std::nullopt;
    }
    return out;
  }

  // The lock file of a configuration file, its folder made, for a holder in another process.
  static std::string LockFileOf(const std::string& path) {
    auto target = resolveConfigEditTarget(path);
    EXPECT_TRUE(target) << target.error().Message();
    if (!target) return "";
    std::filesystem::create_directories(std::filesystem::path(target->lockPath).parent_path());
    return target->lockPath;
  }

  std::string UserFile() const { return user_home_ + "/.kestovan/config.toml"; }
  std::string LegacyUserFile() const { return user_home_ + "/.config/kestovan/config.toml"; }
  std::string ProjectFile() const { return work_ + "/kestovan.toml"; }
  std::string MCPJSONFile() const { return work_ + "/.mcp.json"; }
  std::string LegacyJSONFile() const { return user_home_ + "/.kestovan/config.json"; }
  std::string ActivationFile() const { return user_home_ + "/.kestovan/mcp-activation.json"; }

  testsupport::TempDir dir_{"kestovan-mcpedit-"};
  const std::string user_home_ = dir_.path() + "/userhome";
  const std::string state_ = dir_.path() + "/state";
  const std::string work_ = dir_.path() + "/work";
  std::optional<base::env::ScopedOverride> env_;
  std::optional<FakeUser> user_;
};

}  // namespace kestovan::config::testenv
