// The acp command's options, what its factory hands to runtime assembly, and the factory's pure
// helpers.
#include "cli/acp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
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
#include "testsupport/text.h"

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
  EXPECT_FALSE(o.DisablePlanner);
  EXPECT_EQ(o.SandboxBashOverride, "");
  EXPECT_EQ(o.SandboxNetworkOverride, std::nullopt);
  EXPECT_FALSE(o.WorkspaceOnly);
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

TEST_F(ACPFactoryTest, TheCommandsOptionsReachTheBuild) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
  auto factory = acpFactoryFromArgs(
      {"--model", " acme/m1 ", "--profile", "balanced", "--planner", "off", "--sandbox-network",
       "off", "--sandbox-bash", "enforce", "--workspace-only"},
      err.get());
  ASSERT_TRUE(factory) << factory.error().Message();
  (*factory)->jobTeardownGrace = std::chrono::milliseconds(250);
  (void)(*factory)->NewSession(base::Background(), acp::SessionParams{.Cwd = "/tmp"});
  // The session's own choices win over the command's.
  (void)(*factory)->NewSession(base::Background(),
                               acp::SessionParams{.Model = "b/m3", .RuntimeProfile = "economy"});
  ASSERT_EQ(seen_.size(), 2u);
  const boot::Options& o = seen_[0];
  EXPECT_EQ(o.Model, "acme/m1");
  EXPECT_EQ(o.TokenMode, "full");  // "balanced" is the full profile
  EXPECT_EQ(o.WorkspaceRoot, "/tmp");
  EXPECT_TRUE(o.DisablePlanner);
  EXPECT_EQ(o.SandboxNetworkOverride, std::optional<bool>(false));
  EXPECT_EQ(o.SandboxBashOverride, "enforce");
  EXPECT_TRUE(o.WorkspaceOnly);
  EXPECT_EQ(o.JobTeardownGrace, std::chrono::milliseconds(250));
  EXPECT_EQ(seen_[1].Model, "b/m3");
  EXPECT_EQ(seen_[1].TokenMode, "economy");
  EXPECT_EQ(testsupport::StreamText(err.get()), "");
}

TEST(ACPCommandTest, TheTeardownGraceComesFromTheEnvironment) {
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
}

// What the options make of the factory, written as its fields.
std::string describe(const acpFactory& f) {
  std::string network = f.networkOverride ? (*f.networkOverride ? "on" : "off") : "auto";
  return "model=" + f.model + " profile=" + f.profile +
         " planner_off=" + (f.plannerOff ? "1" : "0") + " network=" + network +
         " bash=" + f.bashOverride + " require=" + (f.requireSandbox ? "1" : "0") +
         " workspace_only=" + (f.workspaceOnly ? "1" : "0");
}

TEST(ACPCommandTest, OptionsAreCheckedInOrderWithTheirMessages) {
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"KESTOVAN_LANG", "en"}});
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the factory, or what standard error shows
  } cases[] = {
      {{}, "model= profile=full planner_off=0 network=auto bash=auto require=0 workspace_only=0"},
      {{"--planner", "OFF "},
       "model= profile=full planner_off=1 network=auto bash=auto require=0 workspace_only=0"},
      {{"-model=x/y", "-sandbox-network", " On", "--sandbox-bash=ENFORCE", "-workspace-only",
        "--profile", " Economy "},
       "model=x/y profile=economy planner_off=0 network=on bash=enforce require=1 "
       "workspace_only=1"},
      {{"--sandbox-network=off", "--profile=delivery", "--planner=auto"},
       "model= profile=delivery planner_off=0 network=off bash=auto require=0 workspace_only=0"},
      {{"--profile", "balanced"},
       "model= profile=full planner_off=0 network=auto bash=auto require=0 workspace_only=0"},
      {{"--planner", "on"}, "error: planner must be auto or off\n"},
      // The first refused option ends the command; later ones are not looked at.
      {{"--sandbox-network", "yes", "--sandbox-bash", "always", "--profile", "fast"},
       "error: sandbox-network must be auto, on, or off\n"},
      {{"--profile", "fast", "--planner", "never", "--sandbox-network", "yes"},
       "error: planner must be auto or off\n"},
      {{"--sandbox-bash", "off", "--profile", "fast"},
       "error: sandbox-bash must be auto or enforce\n"},
      {{"--profile", " Fast"},
       "error: unknown runtime profile \" Fast\" (want economy, balanced, or delivery)\n"},
      {{"serve"}, "error: unexpected argument \"serve\"\n"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    auto f = acpFactoryFromArgs(c.args, err.get());
    const std::string text = testsupport::StreamText(err.get());
    EXPECT_EQ(f ? describe(**f) : text, c.want) << ::testing::PrintToString(c.args);
    if (f) {
      EXPECT_EQ(text, "");
    }
  }
}

TEST(ACPCommandTest, ParserRefusalsAndHelpShowTheOptions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--sandbox"}, {"--model"}}) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    EXPECT_FALSE(acpFactoryFromArgs(args, err.get())) << args[0];
    const std::string text = testsupport::StreamText(err.get());
    EXPECT_NE(text.find("Usage of acp:"), std::string::npos) << text;
    for (std::string_view usage :
         {"provider name (default: config default_model)",
          "runtime profile: economy | balanced | delivery", "planner policy: auto | off",
          "sandbox network policy: auto | on | off", "bash sandbox policy: auto | enforce",
          "ignore configured extra write roots and confine writes to the session cwd"}) {
      EXPECT_NE(text.find(usage), std::string::npos) << usage;
    }
  }
  // The command itself exits 2 for every refusal, before anything is served.
  EXPECT_EQ(acpCommand({"--sandbox-network", "yes"}, "v0"), 2);
  EXPECT_EQ(acpCommand({"--help"}, "v0"), 2);
}

TEST(ACPHelpersTest, EffortLevelsAreNamedForThePicker) {
  const std::vector<acp::SessionConfigSelectOption> got =
      acpEffortOptions({"auto", "low", "medium", "high", "xhigh", "max", "", "9x"});
  std::vector<std::string> names;
  for (const auto& o : got) {
    EXPECT_EQ(o.Description, "") << o.Value;
    names.push_back(o.Value + "=" + o.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"auto=Auto", "low=Low", "medium=Medium", "high=High",
                                             "xhigh=XHigh", "max=Max", "=", "9x=9x"}));
  EXPECT_TRUE(acpEffortOptions({}).empty());
}

TEST(ACPHelpersTest, WithoutAConfigurationThereAreNoModelsAndNoPlanner) {
  auto [options, infos] = acpModelOptions(nullptr);
  EXPECT_TRUE(options.empty());
  EXPECT_TRUE(infos.empty());
  EXPECT_EQ(effectiveACPPlannerMode(nullptr, false, "a/m1", "full"), "off");
}

}  // namespace
}  // namespace kestovan::cli
