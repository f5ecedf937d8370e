// The App tests' world: a private home and state folder (KESTOVAN_HOME, KESTOVAN_STATE_HOME),
// a fake clock, a fake shell, and an App whose tasks end with the test and whose controller
// builds make FakeSessions (a test of runtime assembly clears controllerBuilder).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "boot/build.h"
#include "control/session_api.h"
#include "config/load_testenv.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/fake_shell_test.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop/tabs_file.h"
#include "desktop/window_state.h"
#include "mcp/host.h"

namespace kestovan::desktop::testing {

// Polls cond (for real, up to limit): for what other tasks of the App bring about.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// eventually for what real assemblies and a node server bring about: up to a minute.
template <typename F>
bool settles(F cond) {
  return eventually(cond, std::chrono::seconds(60));
}

// The configuration of a plugin name that runs program over stdio (given two minutes to start).
// The refusal of a change while the active tab's turn runs (no prompt pending, no jobs).
inline std::string busyText(const std::string& label) {
  return "active work is still running; running=true; pending_prompt=false; background_jobs=0; "
         "finish or cancel the current turn, answer pending prompts, and stop background jobs "
         "before changing " +
         label;
}

inline std::string stdioPluginConfig(const std::string& name, const std::string& program) {
  return "\n[[plugins]]\nname = \"" + name + "\"\ncommand = \"" + program +
         "\"\nargs = [\"stdio\"]\nstartup_timeout_seconds = 120\n";
}

class AppTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    resetLastKnownWindowStateForTest();
    app_ = NewApp();
    app_->clock = &clock_;
    // A development build sends no ping and counts nothing; the metrics tests set a release.
    app_->telemetryVersion = "dev";
    UseFakeControllers();
  }
  void TearDown() override {
    shell_->End();
    // Turns still held end here, before the App and the clock their events use go away.
    for (const auto& s : Built()) s->Close();
    app_.reset();
    LoadEnvTest::TearDown();
  }

  void WriteUserConfig(std::string_view toml) { Write(UserFile(), toml); }
  // A user configuration whose default model "local/m1" a scripted vendor serves at url, with
  // the key in the home's ".env" as keyEnv, and extra (plugins) after the provider. The classic
  // layout keeps every restored tab (the others keep one surface).
  void WriteVendorConfig(const std::string& url, const std::string& keyEnv, bool classicLayout,
                         const std::string& extra = "") {
    Write(home_ + "/.env", keyEnv + "=sk-desktop-test\n");
    WriteUserConfig(
        std::string("default_model = \"local/m1\"\n\n") +
        (classicLayout ? "[desktop]\nlayout_style = \"classic\"\n\n" : "") +
        "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"" + url +
        "/v1\"\nmodel = \"m1\"\napi_key_env = \"" + keyEnv + "\"\n" + extra);
  }
  // A saved tab list of project tabs of work_ with these ids, the first one active.
  void WriteSavedProjectTabs(std::initializer_list<const char*> ids) {
    desktopTabsFile saved;
    for (const char* id : ids) {
      saved.Tabs.push_back({.ID = id, .Scope = "project", .WorkspaceRoot = work_});
    }
    if (ids.size() > 0) saved.ActiveTab = *ids.begin();
    Write(TabsFile(), encodeDesktopTabsFile(saved));
  }
  // The App started on the saved project tabs "tab_a" (active) and "tab_b" of work_ with real
  // controllers (the configuration written before); their controllers once both are ready, and
  // the MCP host they share (null when they do not get ready or share none).
  struct realTabPair {
    std::shared_ptr<control::SessionAPI> a, b;
    std::shared_ptr<mcp::Host> host;
  };
  realTabPair StartRealTabPair() {
    WriteSavedProjectTabs({"tab_a", "tab_b"});
    app_->controllerBuilder = nullptr;
    app_->startup(shell_);
    realTabPair out;
    if (!app_->tabsRestoredSignal()->Wait(
            base::WithTimeout(base::Background(), std::chrono::seconds(60)).first)) {
      return out;
    }
    const bool ready = settles([&] {
      std::shared_lock lock(app_->mu);
      for (const auto& [id, tab] : app_->tabs) {
        if (!tab->Ready) return false;
        (id == "tab_a" ? out.a : out.b) = tab->Ctrl;
      }
      return out.a && out.b;
    });
    if (ready && out.a->Host() == out.b->Host()) out.host = out.a->Host();
    return out;
  }
  // Starts the App on the configuration written before and waits for the tab restore; every
  // controller built from here on is assembled for real.
  void StartWithRealRuntime() {
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
        base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
    app_->controllerBuilder = nullptr;
  }
  // A new project tab of root on the model "local/m1", registered as the active tab, with its
  // controller built (the tab's Ctrl is null when the build failed; StartupErr says why).
  std::shared_ptr<WorkspaceTab> OpenBuiltProjectTab(const std::string& root) {
    auto tab = app_->createTabEntry("project", root, "");
    tab->model = "local/m1";
    RegisterTab(tab, true);
    app_->buildTabController(tab);
    return tab;
  }
  // Registers tab with a sink on the App's shell, as the active tab when active is set.
  void RegisterTab(const std::shared_ptr<WorkspaceTab>& tab, bool active) {
    std::unique_lock lock(app_->mu);
    tab->sink = std::make_shared<tabEventSink>(tab->ID, app_.get(), app_->shellContext());
    app_->tabs[tab->ID] = tab;
    app_->tabOrder.push_back(tab->ID);
    if (active) app_->activeTabID = tab->ID;
  }
  // Builds make FakeSessions in place of assembled runtimes: labelled with the model, writing to
  // the options' session folder, reporting to the options' sink. Each one is kept in Built().
  void UseFakeControllers() {
    app_->controllerBuilder =
        [this](const base::Context&,
               const boot::Options& o) -> base::Result<std::shared_ptr<control::SessionAPI>> {
      auto s = std::make_shared<FakeSession>(o.Sink);
      s->SetLabel(o.Model);
      s->SetModelRef(o.Model);
      s->SetSessionDir(o.SessionDir);
      s->SetWorkspaceRoot(o.WorkspaceRoot);
      std::lock_guard lock(builtMu_);
      built_.push_back(s);
      builtOptions_.push_back(o);
      return s;
    };
  }
  std::vector<std::shared_ptr<FakeSession>> Built() {
    std::lock_guard lock(builtMu_);
    return built_;
  }
  std::vector<boot::Options> BuiltOptions() {
    std::lock_guard lock(builtMu_);
    return builtOptions_;
  }
  std::string WindowFile() const { return state_ + "/desktop-window.json"; }
  std::string ZoomFile() const { return state_ + "/desktop-zoom.json"; }
  std::string TabsFile() const { return home_ + "/desktop-tabs.json"; }

  base::FakeClock clock_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<App> app_;
  std::mutex builtMu_;
  std::vector<std::shared_ptr<FakeSession>> built_;
  std::vector<boot::Options> builtOptions_;
};

}  // namespace kestovan::desktop::testing
