// Construction of the controller from its parts, display recording and the goal status marker.

#include "control/controller.h"

#include <gtest/gtest.h>

#include "control/controller_testing.h"

namespace kestovan::control {
namespace {

// A goal machine that only records the state path it was given.
class ctlPathGoals final : public noGoalMachine {
 public:
  std::vector<std::string> paths;
  void setStatePath(std::string path) override { paths.push_back(std::move(path)); }
};

TEST(ControllerNewTest, AbsentSinkDropsEveryEvent) {
  auto c = New(Parts{});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->admit([](const base::Context&) { return base::NewError("x"); }, false),
            Admission::kStarted);
  c->Close();
  EXPECT_FALSE(c->Running());
  EXPECT_EQ(c->RuntimeStatus(), RuntimeStatus{});
}

TEST(ControllerNewTest, BindsSideFilesAndFillsDefaults) {
  struct Case {
    std::string session;
    std::string goal_state;
    std::string profile;
    std::string want_profile;
  };
  for (const auto& tc :
       std::vector<Case>{{"s/abc.jsonl", "s/abc.goal-state.json", "", "balanced"},
                         {"s/abc.json", "s/abc.json.goal-state.json", "lean", "lean"},
                         {"", "", "", "balanced"}}) {
    SCOPED_TRACE(tc.session);
    auto goals = std::make_shared<ctlPathGoals>();
    Parts p;
    p.SessionPath = tc.session;
    p.RuntimeProfile = tc.profile;
    p.Goals = goals;
    auto c = New(std::move(p));
    EXPECT_EQ(goals->paths, std::vector<std::string>{tc.goal_state});
    EXPECT_EQ(c->RuntimeProfile(), tc.want_profile);
    EXPECT_EQ(c->SessionPath(), tc.session);
    // No folder named: checkpoints stay in memory.
    EXPECT_EQ(c->SideFiles().CheckpointDir.empty(), tc.session.empty());
    c->Close();
  }
}

TEST(ControllerDisplayTest, RecordsOnlyADifferentDisplayText) {
  auto c = New(Parts{});
  std::vector<std::pair<std::string, std::string>> got;
  c->recordDisplay("a", "b");  // no recorder yet
  c->SetDisplayRecorder([&](std::string s, std::string d) { got.emplace_back(s, d); });
  c->recordDisplay("stored", "stored");
  c->recordDisplay("stored", " \n");
  c->recordDisplay("Referenced context: ...\n\nfix it", "fix it");
  c->SetDisplayRecorder(nullptr);
  c->recordDisplay("x", "y");
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Referenced context: ...\n\nfix it", "fix it"}}));
  c->Close();
}

TEST(GoalStatusMarkerTest, LastNonBlankLine) {
  struct Case {
    std::string text;
    std::optional<GoalStatusMarker> want;
  };
  std::vector<Case> cases = {
      {"done\n[goal:complete]", GoalStatusMarker{"complete", ""}},
      {"done\n  [GOAL:Continue]  \n\n", GoalStatusMarker{"running", ""}},
      {"[goal:blocked: Needs API Key ]", GoalStatusMarker{"blocked", "Needs API Key"}},
      {"[goal:complete]\nmore text", std::nullopt},
      {"see [goal:complete]", std::nullopt},
      {"", std::nullopt},
      {"\n \n", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parseGoalStatusMarker(tc.text), tc.want);
  }
}

}  // namespace
}  // namespace kestovan::control
