// The acp command's refusal of arguments and what its factory hands to runtime assembly.
#include "cli/acp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "acp/acp.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "boot/build.h"
#include "cli/cli_build.h"
#include "mcp/server_spec.h"

namespace kestovan::cli {
namespace {

class ACPFactoryTest : public ::testing::Test {
 protected:
  ACPFactoryTest() : saved_(controllerBuilder()) {
    controllerBuilder() =
        [this](const base::Context&,
               boot::Options o) -> base::Result<std::shared_ptr<control::Controller>> {
      seen_.push_back(std::move(o));
      return base::Fail(base::NewError("not built here"));
    };
  }
  ~ACPFactoryTest() override { controllerBuilder() = saved_; }

  ControllerBuilder saved_;
  std::vector<boot::Options> seen_;
};

TEST_F(ACPFactoryTest, SessionParamsBecomeTheBuildOptions) {
  acpFactory factory;
  acp::SessionParams p;
  p.Model = "acme/m2";
  p.EffortOverride = "";
  p.MCPServers = {mcp::Spec{}};
  auto built = factory.NewSession(base::Background(), p);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "not built here");
  ASSERT_EQ(seen_.size(), 1u);
  const boot::Options& o = seen_[0];
  EXPECT_TRUE(o.RequireKey);
  EXPECT_EQ(o.Model, "acme/m2");
  EXPECT_EQ(o.TokenMode, "full");
  EXPECT_EQ(o.EffortOverride, std::optional<std::string>(""));
  EXPECT_EQ(o.ExtraPlugins.size(), 1u);
  EXPECT_EQ(o.Stderr, &std::cerr);
  EXPECT_EQ(o.WorkspaceRoot, std::filesystem::current_path().string());
  EXPECT_TRUE(o.ReportTrustNotice);
  EXPECT_EQ(o.JobTeardownGrace, base::Duration(0));
  // Unfinished deletions are finished by the editor server's own reconciler.
  auto* reconciler = o.CleanupPendingReconciler.target<base::Error (*)(std::string_view)>();
  ASSERT_NE(reconciler, nullptr);
  EXPECT_EQ(*reconciler, &acp::ReconcileCleanupPending);

  p.Cwd = " src ";
  auto refused = factory.NewSession(base::Background(), p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "session cwd must be an absolute path: src");
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(ACPFactoryTest, TheTeardownGraceComesFromTheEnvironment) {
  struct Case {
    std::string value;  // "<unset>" leaves the variable out
    base::Duration want;
  } cases[] = {
      {"<unset>", base::Duration(0)},
      {" ", base::Duration(0)},
      {"500ms", std::chrono::milliseconds(500)},
      {" 2s ", std::chrono::seconds(2)},
      {"0", base::Duration(0)},
      {"soon", base::Duration(0)},
      {"-1s", base::Duration(0)},
      {"5", base::Duration(0)},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value != "<unset>") env["KESTOVAN_JOB_TEARDOWN_GRACE"] = c.value;
    base::env::ScopedOverride scoped(env);
    EXPECT_EQ(jobTeardownGraceFromEnv(), c.want) << c.value;
  }
  acpFactory factory({}, "full", std::chrono::milliseconds(250));
  (void)factory.NewSession(base::Background(), acp::SessionParams{});
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].JobTeardownGrace, std::chrono::milliseconds(250));
}

TEST(ACPCommandTest, AnyArgumentIsAUsageError) { EXPECT_EQ(acpCommand({"--model", "x"}, "v0"), 2); }

}  // namespace
}  // namespace kestovan::cli
