// App tests over one session folder of real transcript files: dir_ (made empty), and tabs whose
// fake controllers write to it and hold a given session.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/app_fixture_test.h"
#include "desktop/fake_session_test.h"
#include "desktop/tab.h"

namespace kestovan::desktop::testing {

class SessionFolderAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    dir_ = tmp_ + "/sessions";
    std::filesystem::create_directories(dir_);
  }
  // A registered tab holding path; the active tab when asked.
  std::shared_ptr<WorkspaceTab> AddTab(const std::string& path, bool active) {
    auto ctrl = std::make_shared<FakeSession>();
    ctrl->SetSessionDir(dir_);
    ctrl->SetSessionPath(path);
    auto tab = app_->createTabEntry("project", work_, "");
    std::unique_lock lock(app_->mu);
    tab->Ctrl = ctrl;
    tab->SessionPath = path;
    app_->tabs[tab->ID] = tab;
    app_->tabOrder.push_back(tab->ID);
    if (active) app_->activeTabID = tab->ID;
    return tab;
  }

  std::string dir_;
};

}  // namespace kestovan::desktop::testing
