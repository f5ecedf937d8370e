// The App tests' world: a private home and state folder (KESTOVAN_HOME, KESTOVAN_STATE_HOME),
// a fake clock, a fake shell, and an App whose tasks end with the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "config/load_testenv.h"
#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop/window_state.h"

namespace kestovan::desktop::testing {

class AppTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    resetLastKnownWindowStateForTest();
    app_ = NewApp();
    app_->clock = &clock_;
  }
  void TearDown() override {
    shell_->End();
    app_.reset();
    LoadEnvTest::TearDown();
  }

  void WriteUserConfig(std::string_view toml) { Write(UserFile(), toml); }
  std::string WindowFile() const { return state_ + "/desktop-window.json"; }
  std::string ZoomFile() const { return state_ + "/desktop-zoom.json"; }
  std::string TabsFile() const { return home_ + "/desktop-tabs.json"; }

  base::FakeClock clock_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<App> app_;
};

}  // namespace kestovan::desktop::testing
