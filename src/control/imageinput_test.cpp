// The controller's image-input test over a real workspace configuration, and the workspace lease
// state it reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImageInputConfig =
    "default_model = \"plain/t1\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"seeing\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"v1\"\n"
    "vision = true\n"
    "\n"
    "[[providers]]\n"
    "name = \"plain\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"t1\"\n";

class ImageInputTest : public ::testing::Test, public ControllerDriver {
 protected:
  ImageInputTest()
      : env_({{"KESTOVAN_HOME", At("home")},
              {"KESTOVAN_STATE_HOME", At("state")},
              {"HOME", At("userhome")},
              {"PATH", base::env::Get("PATH")}}) {}
  std::string At(const std::string& rel) {
    const fs::path p = fs::path(dir.path()) / rel;
    fs::create_directories(p);
    return p.string();
  }
  std::shared_ptr<Controller> BuildFor(std::string model_ref) {
    Parts p = Base();
    p.ModelRef = std::move(model_ref);
    return Build(std::move(p));
  }

  base::env::ScopedOverride env_;
};

TEST_F(ImageInputTest, TheModelsVisionSettingDecides) {
  // No configuration file names a model: no images.
  EXPECT_FALSE(BuildFor("")->ImageInputEnabled());
  ctl->Close();

  std::ofstream(fs::path(Workspace()) / "kestovan.toml") << kImageInputConfig;
  struct Case {
    std::string ref;
    bool want;
  } cases[] = {{"seeing/v1", true}, {"plain/t1", false}, {"", false}, {"ghost/x", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(BuildFor(c.ref)->ImageInputEnabled(), c.want) << c.ref;
    ctl->Close();
  }
  // The default model decides when the controller names none (here the user's).
  std::ofstream(fs::path(At("home")) / "config.toml") << "default_model = \"seeing/v1\"\n";
  std::ofstream(fs::path(Workspace()) / "kestovan.toml", std::ios::trunc)
      << kImageInputConfig.substr(kImageInputConfig.find("[[providers]]"));
  EXPECT_TRUE(BuildFor("")->ImageInputEnabled());
}

TEST_F(ImageInputTest, WorkspaceLeaseState) {
  auto c = BuildFor("");
  EXPECT_EQ(c->WorkspaceLeaseState(), workspacelease::State{});
  c->Close();

  auto owner = workspacelease::New(Workspace(), At("leases"));
  ASSERT_TRUE(owner) << owner.error().Message();
  owner->BeginRun();
  ASSERT_FALSE(owner->AcquireWrite(base::Background()));
  Parts p = Base();
  p.WorkspaceLease = *owner;
  auto leased = Build(std::move(p));
  EXPECT_TRUE(leased->WorkspaceLeaseState().Acquired);
  EXPECT_FALSE(leased->WorkspaceLeaseState().Waiting);
  owner->EndRun();
  EXPECT_FALSE(leased->WorkspaceLeaseState().Acquired);
}

}  // namespace
}  // namespace kestovan::control
