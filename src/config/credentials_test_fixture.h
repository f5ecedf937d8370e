// A temporary tree for the credential tests: the OS account's home (where the edit-lock registry
// lives), the user's home folder (its ".kestovan" is the program's home) and a project folder,
// with the environment facade, the OS folder lookups and the tracked credential sources reset.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/env.h"
#include "config/editlock.h"
#include "config/locations.h"
#include "config/tables.h"

namespace kestovan::config::testing {

class CredentialsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "kestovan-credentials-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    account_home_ = root_ + "/account";
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    fs::create_directories(account_home_);
    fs::create_directories(home_);
    fs::create_directories(project_);

    OSFolders f;
    f.user_home_dir = [h = home_] { return h; };
    f.user_config_dir = [h = home_] { return h + "/.config"; };
    f.user_cache_dir = [h = home_] { return h + "/.cache"; };
    folders_.emplace(std::move(f));
    env_.emplace(std::map<std::string, std::string>{{"HOME", home_}});
    account_.emplace([h = account_home_]() -> base::Result<OSAccount> {
      return OSAccount{"4242", "tester", h};
    });
    TrackedCredentialSources().Clear();
  }

  void TearDown() override {
    TrackedCredentialSources().Clear();
    account_.reset();
    env_.reset();
    folders_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The credentials file of the default layout.
  std::string CredPath() const { return home_ + "/.kestovan/.env"; }

  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string root_, account_home_, home_, project_;
  std::optional<ScopedOSFolders> folders_;
  std::optional<base::env::ScopedOverride> env_;
  std::optional<ScopedOSAccountLookup> account_;
};

}  // namespace kestovan::config::testing
