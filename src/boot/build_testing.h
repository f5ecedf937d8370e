// Test helpers of Build: a temporary program home, state folder, user home and git workspace
// (config::testenv::LoadEnvTest), a user configuration with providers, and controller stages that
// capture the state the front stages hand on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/env.h"
#include "boot/build_stages.h"
#include "config/load_testenv.h"
#include "control/controller.h"
#include "event/event_testing.h"
#include "mcp/interop_testing.h"
#include "mcp/server_spec.h"

namespace kestovan::boot::buildtest {

// What a finisher saw of the front stages' state. The job manager and the lease owner are taken
// over (the test owns them); Close closes them.
struct Capture {
  bool reached = false;
  std::string workspace_root;
  std::vector<std::string> additional_dirs;
  std::string requested_model;
  std::string resolved_model;
  config::ProviderEntry entry;
  std::string token_mode;
  std::string profile;
  bool economy = false;
  bool delivery = false;
  uint32_t keep_policy = 0;
  base::Duration stalled_warning{0};
  size_t job_options = 0;
  std::shared_ptr<jobs::Manager> jobs;
  workspacelease::Owner lease;
  bool lease_made = false;
  std::string session_dir;
  netclient::ProxySpec proxy;
  bool http = false;
  std::shared_ptr<provider::Provider> provider;
  sandbox::Shell shell;
  std::shared_ptr<event::Sink> sink;

  void Close() {
    if (jobs) jobs->Close();
    jobs.reset();
    lease = workspacelease::Owner();
  }
};

// Controller stages that record the state into a Capture and then either fail with `fail` or
// return a bare controller over the runtime's sink.
class CaptureStages final : public assemblyStages {
 public:
  explicit CaptureStages(Capture& out, base::Error fail = {}) : out_(out), fail_(std::move(fail)) {}

  // Runs on the build's task before the result is returned, with the state still in place.
  std::function<void(buildState&)> inspect;

  base::Result<std::shared_ptr<control::Controller>> finish(const base::Context&,
                                                            buildState& st) override {
    out_.reached = true;
    out_.workspace_root = st.workspace_root;
    out_.additional_dirs = st.additional_dirs;
    out_.requested_model = st.requested_model;
    out_.resolved_model = st.resolved_model;
    out_.entry = st.entry;
    out_.token_mode = st.token_mode;
    out_.profile = st.profile;
    out_.economy = st.economy;
    out_.delivery = st.delivery;
    out_.keep_policy = st.keep_policy;
    out_.stalled_warning = st.stalled_warning;
    out_.job_options = st.job_options.size();
    out_.lease_made = static_cast<bool>(st.lease);
    out_.session_dir = st.session_dir;
    out_.proxy = st.proxy;
    out_.http = st.http.has_value();
    out_.provider = st.provider;
    out_.shell = st.shell;
    out_.sink = st.sink;
    if (inspect) inspect(st);
    if (fail_) return tl::unexpected(fail_);
    // Success: the controller would own these; here the test does.
    out_.jobs = std::move(st.jobs);
    out_.lease = std::move(st.lease);
    control::Parts parts;
    parts.Sink = st.sink;
    parts.WorkspaceRoot = st.workspace_root;
    parts.SessionDir = st.session_dir;
    parts.ReconcileCleanup = [](std::string_view) { return base::Error(); };
    return control::New(std::move(parts));
  }

 private:
  Capture& out_;
  base::Error fail_;
};

inline constexpr char kBuildTestKeyEnv[] = "BOOT_BUILD_TEST_KEY";

// The user configuration: an OpenAI-kind provider "local" (model m1) at base_url, the default
// model "local/m1", then `extra`.
inline std::string UserConfig(const std::string& base_url, const std::string& extra = "") {
  return "default_model = \"local/m1\"\n\n"
         "[[providers]]\n"
         "name = \"local\"\n"
         "kind = \"openai\"\n"
         "base_url = \"" +
         base_url +
         "\"\n"
         "model = \"m1\"\n"
         "api_key_env = \"" +
         std::string(kBuildTestKeyEnv) + "\"\n\n" + extra;
}

// The reference MCP server's declaration in kestovan.toml form, and as a front end's spec.
inline std::string EverythingPlugin(const std::string& name) {
  return "[[plugins]]\nname = \"" + name + "\"\ncommand = \"" +
         mcp::interop_testing::EverythingProgram() +
         "\"\nargs = [\"stdio\"]\nstartup_timeout_seconds = 120\n\n";
}
inline mcp::Spec EverythingSpec(const std::string& name) {
  mcp::Spec s;
  s.Name = name;
  s.Command = mcp::interop_testing::EverythingProgram();
  s.Args = {"stdio"};
  s.StartupTimeout = std::chrono::seconds(120);
  return s;
}

class BuildEnvTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    std::filesystem::create_directories(work_ + "/.git");
    // Provider keys come from the credentials file of the program home.
    Write(home_ + "/.env", std::string(kBuildTestKeyEnv) + "=sk-build-test\n");
  }
  void TearDown() override {
    capture_.Close();
    if (ctl_) ctl_->Close();
    LoadEnvTest::TearDown();
  }

  // Options for the temp workspace with the recording sink, a session folder in the state root
  // and warnings captured.
  Options Opts() {
    Options o;
    o.WorkspaceRoot = work_;
    o.Sink = sink_;
    o.SessionDir = state_ + "/sessions";
    o.Stderr = &warnings_;
    return o;
  }

  // Builds with capturing controller stages; the result's error, none on success.
  base::Error BuildCapturing(Options opts, base::Error fail = {},
                             std::function<void(buildState&)> inspect = nullptr) {
    CaptureStages stages(capture_, std::move(fail));
    stages.inspect = std::move(inspect);
    auto ctl = buildWith(base::Background(), std::move(opts), stages);
    if (!ctl) return ctl.error();
    ctl_ = *ctl;
    return {};
  }

  std::vector<event::Event> Notices() const { return sink_->Of(event::Kind::Notice); }

  std::shared_ptr<event::testing::RecordingSink> sink_ =
      std::make_shared<event::testing::RecordingSink>();
  std::ostringstream warnings_;
  Capture capture_;
  std::shared_ptr<control::Controller> ctl_;
};

}  // namespace kestovan::boot::buildtest
