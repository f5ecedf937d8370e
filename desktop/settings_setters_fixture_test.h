// The settings setters' tests: a started App over a user configuration in a private home, with
// fake controllers. "local" (two models, two effort levels) and "plain" (no configurable effort)
// need no key at their loopback address, "nokey" waits for a key that is never set, "hidden" is
// configured but not on the access list.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/tab.h"

namespace kestovan::desktop::testing {

inline std::string settersProviders() {
  return "[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\nmodels = [\"m1\", \"m2\"]\n"
         "supported_efforts = [\"low\", \"high\"]\n\n"
         "[[providers]]\nname = \"plain\"\nkind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"p1\"\nreasoning_protocol = \"none\"\n\n"
         "[[providers]]\nname = \"nokey\"\nkind = \"openai\"\n"
         "base_url = \"https://api.nokey.example/v1\"\nmodel = \"n1\"\n"
         "api_key_env = \"DESKTOP_SETTERS_NEVER_SET_KEY\"\n\n"
         "[[providers]]\nname = \"hidden\"\nkind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"h1\"\n";
}

// The user file: desktopTable goes into [desktop] after the access list, top before it.
inline std::string settersConfig(const std::string& desktopTable = "",
                                 const std::string& top = "") {
  return "default_model = \"local/m1\"\n" + top +
         "\n[desktop]\nprovider_access = [\"local\", \"plain\", \"nokey\"]\n"
         "layout_style = \"classic\"\n" +
         desktopTable + "\n" + settersProviders();
}

class SettersTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WriteUserConfig(settersConfig());
  }
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  void Start() {
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
        base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
    // The start-up tab is left out: each test opens its own.
    std::unique_lock lock(app_->mu);
    for (const auto& [id, tab] : app_->tabs) tab->removed = true;
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
  // A registered project tab of root (work_ when blank) with its controller built.
  std::shared_ptr<WorkspaceTab> BuiltTab(bool active = true, std::string root = "") {
    auto tab = app_->createTabEntry("project", root.empty() ? work_ : root, "");
    tab->model = "local/m1";
    RegisterTab(tab, active);
    app_->buildTabController(tab);
    EXPECT_TRUE(eventually([&] { return Ctrl(tab) != nullptr; }));
    return tab;
  }
  std::shared_ptr<FakeSession> Ctrl(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return std::dynamic_pointer_cast<FakeSession>(tab->Ctrl);
  }
  std::string TabModel(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return tab->model;
  }
  // The user file as the next edit reads it, and as text.
  config::Config Saved() { return config::loadForEdit(UserFile(), false); }
  std::string Text() { return Read(UserFile()); }
  size_t Builds() { return Built().size(); }
};

}  // namespace kestovan::desktop::testing
