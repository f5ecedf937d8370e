// The fixture of the command tests that run a front end of kestovan-cli in-process over a
// controller the test assembles: a private home (KESTOVAN_HOME, HOME) and workspace (the working
// folder while the test runs), a scripted model service on 127.0.0.1, and the command line's
// controller builder replaced by one that builds a plain controller over that service, records
// each build and can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "base/env.h"
#include "base/error.h"
#include "boot/build.h"
#include "cli/cli_build.h"
#include "control/controller.h"
#include "event/event.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::cli::testing {

class cliCommandFixture : public ::testing::Test {
 public:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(ws());
    std::filesystem::create_directories(home());
    env_.emplace(
        std::map<std::string, std::string>{{"KESTOVAN_HOME", home()}, {"HOME", dir_ / "user"}});
    std::filesystem::current_path(ws());
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = vendor_.URL() + "/v1";
    cfg.Model = "m1";
    prov_ = *provider::openai::New(cfg, providerOptions());
    saved_builder_ = controllerBuilder();
    controllerBuilder() = [this](const base::Context&, boot::Options o) {
      return build(std::move(o));
    };
  }
  void TearDown() override {
    controllerBuilder() = saved_builder_;
    std::filesystem::current_path(old_cwd_);
    env_.reset();
  }

  std::string ws() const { return dir_ / "ws"; }
  std::string home() const { return dir_ / "home"; }

 protected:
  // The options of the model client over the scripted service.
  virtual provider::openai::Options providerOptions() { return {}; }

  base::Result<std::shared_ptr<control::Controller>> build(boot::Options o) {
    last_opts_ = o;
    ++builds_;
    if (build_error_) return base::Fail(build_error_);
    auto sink = event::Sync(o.Sink);
    auto ag = agent::New(prov_, tool::NewRegistry(), std::make_shared<session::Session>(), sink,
                         agent::Options{});
    control::Parts p;
    p.Runner = ag;
    p.Executor = ag;
    p.Sink = sink;
    p.Label = "acme";
    p.SessionDir = o.SessionDir;
    p.WorkspaceRoot = ws();
    auto ctl = control::New(std::move(p));
    ctl->SetOnSessionRecovered(o.OnSessionRecovered);
    return ctl;
  }

  testsupport::TempDir dir_;
  testvendor::Vendor vendor_;
  std::shared_ptr<provider::Provider> prov_;
  boot::Options last_opts_;  // of the last build
  int builds_ = 0;
  base::Error build_error_;  // when set, every build fails with it

 private:
  ControllerBuilder saved_builder_;
  std::filesystem::path old_cwd_;
  std::optional<base::env::ScopedOverride> env_;
};

}  // namespace kestovan::cli::testing
