// Test fixture for the configuration load: a temporary home, state folder, user home and
// workspace, with the environment and the OS account pointed at them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "config/editlock.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config::testenv {

namespace fs = std::filesystem;

// The OS account and per-user folders of a test user whose home folder is user_home, replaced for
// the lifetime of the value.
struct FakeUser {
  explicit FakeUser(const std::string& user_home)
      : account([account = paths::OSAccount{"4242", "tester", user_home}] {
          return base::Result<paths::OSAccount>(account);
        }),
        folders(paths::OSFolders{
            .user_home_dir = [user_home] { return user_home; },
            .user_config_dir = [user_home] { return user_home + "/.config"; },
            .user_cache_dir = [user_home] { return user_home + "/.cache"; },
        }) {}

  ScopedOSAccountLookup account;
  paths::ScopedOSFolders folders;
};

class LoadEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ + "/home";
    state_ = tmp_ + "/state";
    work_ = tmp_ + "/work";
    user_home_ = tmp_ + "/userhome";
    for (const auto& d : {home_, state_, work_, user_home_}) fs::create_directories(d);
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home_}, {"KESTOVAN_STATE_HOME", state_}, {"HOME", user_home_}});
    user_.emplace(user_home_);
  }

  void TearDown() override {
    user_.reset();
    env_.reset();
  }

  // Writes text (UTF-8) to path in the given encoding, creating folders.
  static std::string Write(const std::string& path, std::string_view text,
                           fileutil::encoding::Kind kind = fileutil::encoding::Kind::UTF8) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << fileutil::encoding::Encode(text, kind);
    return path;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static std::string Sha256(const std::string& path) {
    std::string data = Read(path);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    std::string hex;
    for (unsigned char c : md) hex += fmt_hex(c);
    return hex;
  }

  std::string UserFile() const { return home_ + "/config.toml"; }
  std::string ProjectFile() const { return work_ + "/kestovan.toml"; }

  testsupport::TempDir dir_{"kestovan-load-"};
  const std::string& tmp_ = dir_.path();
  std::string home_, state_, work_, user_home_;
  std::optional<base::env::ScopedOverride> env_;
  std::optional<FakeUser> user_;

 private:
  static std::string fmt_hex(unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[c >> 4], kDigits[c & 15]};
  }
};

}  // namespace kestovan::config::testenv
