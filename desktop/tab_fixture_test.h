// The App tests' world with registered tabs: each tab has a sink (without a shell context) and,
// unless asked otherwise, a ready FakeSession reporting to that sink.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/fake_session_test.h"
#include "desktop/mcp_view.h"
#include "desktop/tab_sink.h"
#include "mcp/host.h"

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

// Tabs of the workspace whose FakeSessions report an MCP host, for the MCP management tests; the
// hosts made here are closed at the end.
class MCPTabAppTest : public TabAppTest {
 protected:
  void TearDown() override {
    bridge_.reset();
    for (auto& h : hosts_) h->Close();
    TabAppTest::TearDown();
  }

  // A message of the page to the App's bound operations (bound on first use), and the reply.
  base::Result<std::string> dispatch(std::string_view message) {
    if (!bridge_) {
      bridge_ = std::make_unique<Bridge>();
      bridge_->SetAllowedOrigin("kestovan://app");
      app_->BindOperations(*bridge_);
    }
    return bridge_->Dispatch("kestovan://app", message);
  }
  base::Result<std::string> call(std::string_view op, const base::Json& args) {
    return dispatch(base::Json{{"op", op}, {"args", args}}.dump());
  }

  std::shared_ptr<mcp::Host> newHost(mcp::HostOptions options = {}) {
    return hosts_.emplace_back(mcp::NewHost(std::move(options)));
  }

  // A ready tab of work_ whose FakeSession reports host (may be null); sharedKey marks a shared
  // host.
  opened addHostTab(const std::string& id, const std::shared_ptr<mcp::Host>& host,
                    const std::string& sharedKey = "") {
    opened o = addTab(id);
    o.ctrl->SetHost(host);
    o.ctrl->SetWorkspaceRoot(work_);
    std::unique_lock lock(app_->mu);
    o.tab->WorkspaceRoot = work_;
    o.tab->SharedHostKey = sharedKey;
    return o;
  }

  // The tab has the server switched off.
  void disable(const opened& o, const std::string& name) {
    std::unique_lock lock(app_->mu);
    o.tab->disabledMCP[name] = ServerView{.name = name, .status = "disabled"};
  }

  // Every lock a mutation or a gate takes is free again.
  void expectNoLockHeld(const std::vector<opened>& tabs) {
    ASSERT_TRUE(app_->runtimeRebuildMu.try_lock());
    app_->runtimeRebuildMu.unlock();
    ASSERT_TRUE(app_->runtimeAdmissionMu.try_lock());
    app_->runtimeAdmissionMu.unlock();
    for (const auto& o : tabs) {
      ASSERT_TRUE(o.tab->turnStartMu.try_lock()) << o.tab->ID;
      o.tab->turnStartMu.unlock();
    }
    std::function<void()> release = app_->lockRuntimeMutation("test");
    release();
  }

  std::vector<std::shared_ptr<mcp::Host>> hosts_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace kestovan::desktop::testing
