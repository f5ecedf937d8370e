// Stages 20-25 over the front stages of a real build: the registry per profile, the planner,
// the guardian and the recovery reviewer, and a controller answering a turn from the scripted
// vendor.
#include "boot/stage_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/capproxy.h"
#include "boot/build_testing.h"
#include "boot/stage_families.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::boot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A tool standing in for one family's registration, so the order the stage runs them is seen.
class stageTestTool final : public tool::Tool {
 public:
  explicit stageTestTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test family " + name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  base::Result<std::string> Execute(const base::Context&, std::string_view) override {
    return name_;
  }

 private:
  std::string name_;
};

// The enabler keeps a raw registry pointer and its own copy of the name, so the registry must
// outlive it. Running it adds one tool called by that name, which turns the list of registered
// names into a record of which enablers ran and in what order.
toolSourceEnabler registering(tool::Registry* reg, std::string name) {
  return [reg, name](const base::Context&) -> base::Result<std::string> {
    reg->Add(std::make_shared<stageTestTool>(name));
    return "enabled " + name;
  };
}

// Runs stages 20-25 and keeps what they made.
class agentTestStages final : public assemblyStages {
 public:
  // Starts empty and gets no built-in tools from the fixture, so its names are exactly what the
  // stages under test add.
  std::shared_ptr<tool::Registry> reg = std::make_shared<tool::Registry>();
  std::optional<capabilityStage> cap;
  // Copies of the guardian and reviewer, held here because the parts themselves are moved into the
  // controller; it stays empty when an earlier stage fails.
  std::optional<controllerPartsStage> partsSeen;
  std::string label;
  bool recoveryGateBound = false;

  base::Result<std::shared_ptr<control::Controller>> finish(const base::Context& ctx,
                                                            buildState& st) override {
    toolSourceEnablers e;
    // The tool names differ from the source names stage 20 uses in its errors: the sessions family
    // shows up as "history" and the skills family as "run_skill".
    e.task = registering(reg.get(), "task");
    e.readOnlyTask = registering(reg.get(), "read_only_task");
    e.sessions = registering(reg.get(), "history");
    e.memory = registering(reg.get(), "memory");
    e.install = registering(reg.get(), "install_source");
    e.skills = registering(reg.get(), "run_skill");
    e.commands = registering(reg.get(), "slash_command");
    auto fam = buildToolFamiliesStage(ctx, st, *reg, e);
    if (!fam) return base::Fail(fam.error());
    // Has to follow the families stage, since the capability frontend goes into the same registry
    // and is expected as its last name. No specs are given, so no configured MCP server takes
    // part.
    cap = buildCapabilityStage(ctx, st, {.host = std::make_shared<mcp::Host>(), .registry = reg});
    auto gate = control::NewSharedHeadlessGate(permission::Policy(), "");
    auto ex =
        buildExecutorStage(st, {.registry = reg, .systemPrompt = "be brief", .gate = gate}, *cap);
    auto run = buildPlannerStage(st, ex, *cap, {.registry = reg, .gate = gate});
    if (!run) return base::Fail(run.error());
    label = run->label;
    auto parts = buildControllerPartsStage(
        ctx, st, ex, *run, *cap, {.systemPrompt = "be brief", .gate = gate, .registry = reg});
    // Must come before the controller stage below, which takes the parts by move.
    partsSeen.emplace();
    partsSeen->guardian = parts.guardian;
    partsSeen->reviewer = parts.reviewer;
    auto ctl = buildControllerStage(
        st, std::move(parts), *cap,
        {.initRecoveryGate = [this](control::Controller&) { recoveryGateBound = true; }});
    // The controller owns these now.
    st.jobs.reset();
    st.lease = workspacelease::Owner();
    return ctl;
  }
};

class StageAgentTest : public buildtest::BuildEnvTest {
 protected:
  // Gives an empty error on success, which is why callers write ASSERT_FALSE around it. The
  // controller is stored only on success, so after a failed build there is nothing new to close.
  base::Error BuildStages(Options opts) {
    auto ctl = buildWith(base::Background(), std::move(opts), stages_);
    if (!ctl) return ctl.error();
    ctl_ = *ctl;
    return {};
  }
  // Text for a second provider table, reading its key from the test key variable. It ends with a
  // blank line so that an [agent] table can be appended directly; the kind can be replaced to
  // provoke a provider error.
  std::string SecondProvider(const std::string& url, const std::string& kind = "openai") {
    return "[[providers]]\nname = \"other\"\nkind = \"" + kind + "\"\nbase_url = \"" + url +
           "\"\nmodel = \"m2\"\napi_key_env = \"" + buildtest::kBuildTestKeyEnv + "\"\n\n";
  }
  agentTestStages stages_;
};

// Used by tests that build a controller but run no turn, so no model reply is needed from this
// address.
constexpr char kRemote[] = "http://127.0.0.1:9/v1";

TEST_F(StageAgentTest, RegistryPerProfile) {
  struct Case {
    std::string mode;
    std::vector<std::string> names;
  };
  // The order matters as much as the names. With an empty mode, four families run, then "ask",
  // then the other three; delivery gives the same eight names and "use_capability" as the ninth;
  // economy runs no enabler and stops at two.
  const Case cases[] = {
      {"economy", {"ask", "connect_tool_source"}},
      {"",
       {"task", "read_only_task", "history", "memory", "ask", "install_source", "run_skill",
        "slash_command"}},
      {"delivery",
       {"task", "read_only_task", "history", "memory", "ask", "install_source", "run_skill",
        "slash_command", "use_capability"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new value brings a new registry; without it the names of the previous case would still be
    // listed and the exact comparison would fail.
    stages_ = agentTestStages();
    Write(UserFile(), buildtest::UserConfig(kRemote));
    auto opts = Opts();
    opts.TokenMode = c.mode;
    ASSERT_FALSE(BuildStages(opts));
    auto names = stages_.reg->Names();
    // Delivery's built-in set differs from the others only by what these stages add.
    EXPECT_EQ(names, c.names);
    // No planner is configured here, so the delivery profile alone decides whether the ledger
    // exists.
    EXPECT_EQ(stages_.cap->ledger.has_value(), c.mode == "delivery");
    EXPECT_TRUE(stages_.cap->runtime);
    EXPECT_TRUE(stages_.recoveryGateBound);
    // Each case closes and releases its controller before the next build starts.
    ctl_->Close();
    ctl_.reset();
  }
}

TEST_F(StageAgentTest, ControllerAnswersATurnFromTheVendor) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  Write(UserFile(), buildtest::UserConfig(vendor.URL() + "/v1"));
  // The reply is queued before the turn runs, so it is waiting when the request arrives. One reply
  // is queued and one request is expected further down.
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatStream().Text("hello from m1").Finish("stop").Done());
  ASSERT_FALSE(BuildStages(Opts()));
  EXPECT_EQ(stages_.label, "m1");
  ASSERT_FALSE(ctl_->RunTurn(base::Background(), "hi"));
  const auto history = ctl_->History();
  // At least the system prompt, the user's "hi" and the reply; the size check also guards the
  // indexing that follows.
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[0].Role, "system");
  EXPECT_EQ(history[0].Content, "be brief");
  EXPECT_EQ(history.back().Content, "hello from m1");
  auto reqs = vendor.Requests(testvendor::kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  // The quotes are part of the search, so the names must appear as whole JSON strings in the
  // request body, showing that registered tools reach the vendor.
  EXPECT_THAT(reqs[0].body, HasSubstr("\"ask\""));
  EXPECT_THAT(reqs[0].body, HasSubstr("\"run_skill\""));
}

TEST_F(StageAgentTest, PlannerCoordinatorAndItsErrors) {
  // The blanks around the setting are deliberate: it is trimmed to "other/m2", which resolves to
  // m2, and as that differs from the executor's m1 a planner is wanted.
  Write(UserFile(),
        buildtest::UserConfig(
            kRemote, SecondProvider(kRemote) + "[agent]\nplanner_model = \" other/m2 \"\n"));
  ASSERT_FALSE(BuildStages(Opts()));
  EXPECT_EQ(stages_.label, "m1 + planner m2");
  EXPECT_TRUE(stages_.cap->plannerWanted);
  // A wanted planner brings the ledger and "use_capability" in the balanced profile too.
  EXPECT_TRUE(stages_.cap->ledger.has_value());
  EXPECT_EQ(stages_.reg->Names().back(), agent::kUseCapabilityName);
  ctl_->Close();
  ctl_.reset();

  // The executor's own model: no coordinator, no ledger.
  stages_ = agentTestStages();
  Write(UserFile(), buildtest::UserConfig(kRemote, "[agent]\nplanner_model = \"local/m1\"\n"));
  ASSERT_FALSE(BuildStages(Opts()));
  EXPECT_EQ(stages_.label, "m1");
  EXPECT_FALSE(stages_.cap->ledger.has_value());
  ctl_->Close();
  ctl_.reset();

  stages_ = agentTestStages();
  // wantedPlanner answers an unresolvable name with "no planner" and not with an error, so this
  // checks that the build still reports it, with the name trimmed.
  Write(UserFile(), buildtest::UserConfig(kRemote, "[agent]\nplanner_model = \" nope/x \"\n"));
  auto err = BuildStages(Opts());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "planner_model \"nope/x\" is not a configured provider");

  // Disabled: the unresolvable setting is not looked at.
  stages_ = agentTestStages();
  auto opts = Opts();
  // No new configuration is written for this step, so the file still names "nope/x" and only the
  // option changes the outcome.
  opts.DisablePlanner = true;
  ASSERT_FALSE(BuildStages(opts));
  EXPECT_EQ(stages_.label, "m1");
  ctl_->Close();
  ctl_.reset();

  stages_ = agentTestStages();
  // The entry can be looked up, but its provider kind is unknown. Just the prefix is checked,
  // leaving the wording of the cause free.
  Write(UserFile(), buildtest::UserConfig(kRemote, SecondProvider(kRemote, "bogus") +
                                                       "[agent]\nplanner_model = \"other/m2\"\n"));
  err = BuildStages(Opts());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("planner \"other/m2\": "));
}

TEST_F(StageAgentTest, GuardianAndRecoveryModels) {
  // An unknown guardian model does not fail the build, unlike an unknown planner model: it costs
  // the guardian and leaves one warning.
  Write(UserFile(), buildtest::UserConfig(kRemote, "[agent]\nguardian_model = \"ghost/g\"\n"));
  ASSERT_FALSE(BuildStages(Opts()));
  EXPECT_FALSE(stages_.partsSeen->guardian);
  auto warn = sink_->WithText("Guardian was disabled because its model was not found.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Level, event::Level::Warn);
  EXPECT_EQ(warn[0].Detail, "guardian_model \"ghost/g\" not found — guardian disabled");
  // The reviewer falls back to the unresolvable guardian model and is left out silently.
  EXPECT_FALSE(stages_.partsSeen->reviewer);
  ctl_->Close();
  ctl_.reset();

  stages_ = agentTestStages();
  // No recovery model is set, so the reviewer takes the guardian's model, and one resolvable
  // setting yields both.
  Write(UserFile(), buildtest::UserConfig(kRemote, SecondProvider(kRemote) +
                                                       "[agent]\nguardian_model = \"other/m2\"\n"));
  ASSERT_FALSE(BuildStages(Opts()));
  EXPECT_TRUE(stages_.partsSeen->guardian);
  EXPECT_TRUE(stages_.partsSeen->reviewer);
  EXPECT_EQ(sink_->WithText("guardian enabled · model=m2").size(), 1u);
  ctl_->Close();
  ctl_.reset();
}

TEST(StageAgentRecoveryModel, FallsBackFromRecoveryToGuardianToMain) {
  struct Case {
    std::string recovery, guardian, want;
  };
  // Values are trimmed before they are judged: " r/1 " wins as "r/1", two blanks count as unset
  // and let "g/1" through, and with both empty the resolved main model is used.
  const Case cases[] = {
      {" r/1 ", "g/1", "r/1"},
      {"  ", " g/1 ", "g/1"},
      {"", "", "local/m1"},
  };
  for (const auto& c : cases) {
    buildState st;
    st.resolved_model = "local/m1";
    st.cfg.agent.recovery_model = c.recovery;
    st.cfg.agent.guardian_model = c.guardian;
    EXPECT_EQ(recoveryModelText(st), c.want);
  }
}

}  // namespace
}  // namespace kestovan::boot
