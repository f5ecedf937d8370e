// Test support for the provider setup flows: a temporary account tree (the program's home with
// its user configuration and credentials file, the edit-lock registry) and a scripted setupIO
// whose line prompts read a given text, whose menus return given positions (then cancel) and
// whose output is recorded.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.h"
#include "cli/select.h"
#include "cli/setup.h"
#include "cli/setup_session.h"
#include "config/credentials_test_fixture.h"
#include "config/load/load_edit.h"
#include "config/tables.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "tui/style.h"

namespace kestovan::cli::testing {

// A menu answer: a position, several positions, or the user's cancel.
struct scriptedMenu {
  std::vector<size_t> picks;
  bool cancel = false;
  static scriptedMenu Pick(size_t i) { return {{i}, false}; }
  static scriptedMenu Many(std::vector<size_t> v) { return {std::move(v), false}; }
  static scriptedMenu Cancel() { return {{}, true}; }
};

struct shownMenu {
  std::string title;
  std::vector<menuItem> items;
};

class ScriptedIO {
 public:
  explicit ScriptedIO(std::string lines = "") : input_(std::move(lines)), reader_(input_) {
    io_.in = &reader_;
    io_.out = &out;
    io_.err = &err;
    io_.selectOne = [this](std::string_view title,
                           const std::vector<menuItem>& items) -> base::Result<size_t> {
      scriptedMenu m = next(title, items);
      if (m.cancel || m.picks.empty()) return base::Fail(errSelectionCancelled());
      return m.picks.front();
    };
    io_.selectMany = [this](
                         std::string_view title,
                         const std::vector<menuItem>& items) -> base::Result<std::vector<size_t>> {
      scriptedMenu m = next(title, items);
      if (m.cancel) return base::Fail(errSelectionCancelled());
      return m.picks;
    };
    io_.askSecret = [this](std::string_view label) {
      secretLabels.emplace_back(label);
      if (secrets.empty()) return std::string();
      std::string s = secrets.front();
      secrets.pop_front();
      return s;
    };
  }

  setupIO& io() { return io_; }

  std::deque<scriptedMenu> menus;   // answered in order; cancel once they run out
  std::deque<std::string> secrets;  // answers of askSecret
  std::vector<shownMenu> shown;     // every menu shown, in order
  std::vector<std::string> secretLabels;
  std::ostringstream out, err;

 private:
  scriptedMenu next(std::string_view title, const std::vector<menuItem>& items) {
    shown.push_back({std::string(title), items});
    if (menus.empty()) return scriptedMenu::Cancel();
    scriptedMenu m = menus.front();
    menus.pop_front();
    return m;
  }

  std::istringstream input_;
  LineReader reader_;
  setupIO io_;
};

// The program's home under a temporary folder: the user configuration file, the credentials file
// and the edit-lock registry live there. A child process builds the same view from Root().
class SetupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.emplace(dir_.path());
    config::TrackedCredentialSources().Clear();
    tui::SetColorProfile(tui::ColorProfile::kNone);
    std::filesystem::create_directories(tree_->home + "/.kestovan");
  }
  void TearDown() override {
    config::TrackedCredentialSources().Clear();
    tree_.reset();
  }

  const std::string& Root() const { return dir_.path(); }
  std::string UserConfig() const { return paths::UserConfigPath(); }
  std::string Credentials() const { return paths::UserCredentialsPath(); }
  std::string ProjectFile() const { return tree_->project + "/kestovan.toml"; }

  static void Write(const std::string& path, const std::string& text) {
    testsupport::WriteFile(path, text);
  }
  static std::string Read(const std::string& path) { return testsupport::FileText(path); }

  // A session over the file as the setup command opens one.
  static std::unique_ptr<providerSetupSession> Open(const std::string& path) {
    return newProviderSetupSessionForPath(config::LoadForEdit(path), path);
  }

  testsupport::TempDir dir_{"kestovan-setup-"};
  std::optional<config::testing::AccountTree> tree_;
};

// A provider table that needs no key (its base URL is on loopback).
inline config::ProviderEntry localProvider(std::string name, std::vector<std::string> models,
                                           std::string key_env = "") {
  config::ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = "http://127.0.0.1:9/v1";
  p.models = std::move(models);
  if (!p.models.empty()) p.default_model = p.models.front();
  p.api_key_env = std::move(key_env);
  return p;
}

// A provider table on a remote host: with a key variable it needs a key.
inline config::ProviderEntry remoteProvider(std::string name, std::vector<std::string> models,
                                            std::string key_env) {
  config::ProviderEntry p = localProvider(std::move(name), std::move(models), std::move(key_env));
  p.base_url = "https://api." + p.name + ".example/v1";
  return p;
}

}  // namespace kestovan::cli::testing
