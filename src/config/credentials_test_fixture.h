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
#include "config/tables.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config::testing {

// The program's view of a tree under root: the OS account's home, the user's home and a project
// folder (made if missing); the OS folder lookups, the OS account and the environment facade
// point into it while the object lives. A child process started by a test builds the same view
// from the same root.
struct AccountTree {
  explicit AccountTree(const std::string& root)
      : account_home(root + "/account"), home(root + "/home"), project(root + "/project") {
    for (const std::string* dir : {&account_home, &home, &project}) {
      std::filesystem::create_directories(*dir);
    }
    paths::OSFolders f;
    f.user_home_dir = [h = home] { return h; };
    f.user_config_dir = [h = home] { return h + "/.config"; };
    f.user_cache_dir = [h = home] { return h + "/.cache"; };
    folders.emplace(std::move(f));
    env.emplace(std::map<std::string, std::string>{{"HOME", home}});
    account.emplace([h = account_home]() -> base::Result<paths::OSAccount> {
      return paths::OSAccount{"4242", "tester", h};
    });
  }
  std::string account_home, home, project;
  std::optional<paths::ScopedOSFolders> folders;
  std::optional<base::env::ScopedOverride> env;
  std::optional<ScopedOSAccountLookup> account;
};

class CredentialsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.emplace(root_);
    account_home_ = tree_->account_home;
    home_ = tree_->home;
    project_ = tree_->project;
    TrackedCredentialSources().Clear();
  }

  void TearDown() override {
    TrackedCredentialSources().Clear();
    tree_.reset();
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

  testsupport::TempDir dir_{"kestovan-credentials-"};
  const std::string& root_ = dir_.path();
  std::string account_home_, home_, project_;
  std::optional<AccountTree> tree_;
};

}  // namespace kestovan::config::testing
