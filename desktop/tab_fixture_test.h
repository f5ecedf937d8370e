// The App tests' world with registered tabs: each tab has a sink (without a shell context) and,
// unless asked otherwise, a ready FakeSession reporting to that sink.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/fake_session_test.h"
#include "desktop/tab_sink.h"

namespace kestovan::desktop::testing {

// How a test tab starts.
struct tabSpec {
  bool ready = true;
  bool readOnly = false;
  bool controller = true;
  std::string startupErr;
};

class TabAppTest : public AppTest {
 protected:
  struct opened {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<FakeSession> ctrl;  // null for a tab without a controller
  };

  // A registered tab with a sink; the first one becomes the active tab.
  opened addTab(const std::string& id, tabSpec spec = {}) {
    auto tab = std::make_shared<WorkspaceTab>(id);
    tab->ReadOnly = spec.readOnly;
    tab->Scope = "project";
    tab->sink = std::make_shared<tabEventSink>(id, app_.get(), nullptr);
    std::shared_ptr<FakeSession> s;
    if (spec.controller) {
      s = std::make_shared<FakeSession>(tab->sink);
      tab->Ctrl = s;
    }
    tab->Ready = spec.ready;
    tab->StartupErr = spec.startupErr;
    std::unique_lock lock(app_->mu);
    app_->tabs[id] = tab;
    app_->tabOrder.push_back(id);
    if (app_->activeTabID.empty()) app_->activeTabID = id;
    return {tab, s};
  }

  // The registered tab ids, in ascending order.
  std::vector<std::string> tabIDs() {
    std::shared_lock lock(app_->mu);
    std::vector<std::string> ids;
    for (const auto& [id, tab] : app_->tabs) ids.push_back(id);
    return ids;
  }
  std::string activeID() {
    std::shared_lock lock(app_->mu);
    return app_->activeTabID;
  }
};

}  // namespace kestovan::desktop::testing
