// The goal, plan-mode and language operations on a real controller: the goal state file beside
// the session, the research store in the workspace, the executor's languages and checkpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "control/controller.h"
#include "control/controller_testing.h"
#include "testsupport/text.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGoalopsToken = "0123456789abcdef0123456789abcdef";

// Mode 0 treats this text as a research goal.
constexpr std::string_view kGoalopsResearchGoal =
    "keep researching the crash until the root cause is clear";

class GoalOperationsTest : public ::testing::Test, public ControllerDriver {
 protected:
  std::shared_ptr<Controller> BuildGoals(bool executor = true) {
    Parts p = Base();
    p.Goals = goals;
    if (!executor) {
      p.Executor = nullptr;
      p.Runner = nullptr;
    }
    return Build(std::move(p));
  }
  fs::path StatePath() const { return ctl->SideFiles().GoalState; }
  nlohmann::json State() const { return nlohmann::json::parse(testsupport::FileText(StatePath())); }
  size_t Notices() const { return sink->Of(event::Kind::Notice).size(); }
  size_t TaskCount() const {
    const fs::path root = fs::path(Workspace()) / ".kestovan" / "dedozevuzere";
    if (!fs::exists(root)) return 0;
    return std::distance(fs::directory_iterator(root), fs::directory_iterator());
  }

  std::shared_ptr<stateGoalMachine> goals = std::make_shared<stateGoalMachine>();
};

TEST_F(GoalOperationsTest, SetClearAndStrict) {
  auto c = BuildGoals();
  c->SetGoal("fix the flaky test");
  ASSERT_TRUE(fs::exists(StatePath()));
  EXPECT_EQ(State().value("goal", ""), "fix the flaky test");
  EXPECT_EQ(c->Goal(), "fix the flaky test");
  EXPECT_EQ(c->GoalStatus(), "running");

  // The goal that already runs: nothing is written or announced.
  const size_t notices = Notices();
  fs::remove(StatePath());
  c->SetGoal("  fix the flaky test ");
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_EQ(Notices(), notices);

  c->GoalStrict(true);
  EXPECT_TRUE(goals->capture().strict);
  c->SetGoal("fix the other test");
  EXPECT_FALSE(goals->capture().strict);

  c->ClearGoal();
  EXPECT_EQ(c->GoalStatus(), "stopped");
  EXPECT_EQ(c->Goal(), "");
  EXPECT_FALSE(State().contains("goal"));

  // Nothing to resume: false, nothing written.
  fs::remove(StatePath());
  EXPECT_FALSE(c->ResumeGoal());
  EXPECT_FALSE(fs::exists(StatePath()));
}

TEST_F(GoalOperationsTest, ResumeInstallsTheStoredCheckpoint) {
  auto c = BuildGoals();
  c->SetGoal("ship the release notes");
  auto scope = goals->deliveryScope();
  ASSERT_TRUE(scope);
  c->GoalStrict(false);
  goals->stop("blocked", {});
  EXPECT_EQ(c->GoalStatus(), "blocked");
  ASSERT_TRUE(c->ResumeGoal());
  EXPECT_EQ(c->GoalStatus(), "running");
  EXPECT_EQ(State().value("status", ""), "running");
  EXPECT_EQ(agent->DeliveryCheckpoint().ScopeID, scope->first);
}

// Without an executor only the durable set writes the state.
TEST_F(GoalOperationsTest, DurableSetWritesWithoutAnExecutor) {
  auto c = BuildGoals(/*executor=*/false);
  c->SetGoal("tidy the docs");
  EXPECT_FALSE(fs::exists(StatePath()));
  ASSERT_FALSE(c->SetGoalDurable("tidy the docs again", ""));
  EXPECT_EQ(State().value("goal", ""), "tidy the docs again");
  c->SetPlanMode(true);
  EXPECT_TRUE(c->PlanMode());
}

// A durable set whose state cannot be written leaves the previous goal and removes the research
// task it created; nothing is announced.
TEST_F(GoalOperationsTest, DurableSetRollsBackAFailedWrite) {
  auto c = BuildGoals();
  ASSERT_FALSE(c->SetGoalDurable("keep the old goal", ""));
  const goalFields before = goals->capture();
  const size_t notices = Notices();

  // The session folder turns into a file: the goal state cannot be written.
  fs::remove_all(SessionDir());
  std::ofstream(SessionDir()) << "not a folder";
  base::Error err = c->SetGoalDurable(kGoalopsResearchGoal, kGoalopsToken);
  ASSERT_TRUE(err);
  EXPECT_EQ(goals->capture(), before);
  EXPECT_EQ(c->Goal(), "keep the old goal");
  // The task was made, then removed again.
  EXPECT_TRUE(fs::exists(fs::path(Workspace()) / ".kestovan" / "dedozevuzere"));
  EXPECT_EQ(TaskCount(), 0u);
  EXPECT_EQ(Notices(), notices);

  // Once it can be written the same call binds a new task and announces it.
  fs::remove(SessionDir());
  fs::create_directories(SessionDir());
  ASSERT_FALSE(c->SetGoalDurable(kGoalopsResearchGoal, kGoalopsToken));
  EXPECT_EQ(TaskCount(), 1u);
  EXPECT_EQ(c->Goal(), kGoalopsResearchGoal);
  ASSERT_EQ(Notices(), notices + 1);
  EXPECT_THAT(sink->Of(event::Kind::Notice).back().Text,
              ::testing::StartsWith("dedozevuzere task created: "));
}

TEST_F(GoalOperationsTest, LanguagesAreNormalisedAndPassedOn) {
  auto c = BuildGoals();
  struct Case {
    std::string in, want;
  } cases[] = {{"ENGLISH", "en"}, {" en ", "en"}, {"中文", "zh"}, {"klingon", "auto"}};
  for (const Case& tc : cases) {
    c->SetResponseLanguage(tc.in);
    EXPECT_EQ(agent->ResponseLanguage(), tc.want) << tc.in;
    c->SetReasoningLanguage(tc.in);
    EXPECT_EQ(agent->ReasoningLanguage(), tc.want) << tc.in;
  }
  c->SetPlanMode(true);
  EXPECT_TRUE(agent->PlanMode());
  c->SetPlanMode(false);
  EXPECT_FALSE(agent->PlanMode());
}

}  // namespace
}  // namespace kestovan::control
