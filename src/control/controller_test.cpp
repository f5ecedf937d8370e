// Construction of the controller from its parts, display recording and the goal status marker.

#include "control/controller.h"

#include <gtest/gtest.h>

#include "agent/context.h"
#include "control/controller_testing.h"
#include "jobs/jobs.h"

namespace kestovan::control {
namespace {

// A goal machine that only records the state path it was given.
class ctlPathGoals final : public noGoalMachine {
 public:
  // Keeps one entry per call, so comparing the whole vector also checks how often the path was
  // set.
  std::vector<std::string> paths;
  void setStatePath(std::string path) override { paths.push_back(std::move(path)); }
};

TEST(ControllerNewTest, AbsentSinkDropsEveryEvent) {
  auto c = New(Parts{});
  ASSERT_NE(c, nullptr);
  // The body returns an error, yet admit is expected to answer kStarted: the answer tells that the
  // body was taken on, not how it ended.
  EXPECT_EQ(c->admit([](const base::Context&) { return base::NewError("x"); }, false),
            Admission::kStarted);
  // The idle state is read only after Close, so the checks don't depend on how far the admitted
  // body had got.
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
  // A ".jsonl" ending is replaced, so s/abc.jsonl gives s/abc.goal-state.json. A ".json" ending is
  // kept and the suffix is added after it. An empty session gives an empty path, and an empty
  // profile becomes "balanced".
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
    // Exactly one setStatePath call is expected, even without a session, where the path passed is
    // "".
    EXPECT_EQ(goals->paths, std::vector<std::string>{tc.goal_state});
    EXPECT_EQ(c->RuntimeProfile(), tc.want_profile);
    EXPECT_EQ(c->SessionPath(), tc.session);
    // No folder named: checkpoints stay in memory.
    EXPECT_EQ(c->SideFiles().CheckpointDir.empty(), tc.session.empty());
    c->Close();
  }
}

// What a turn's run receives: the session's branch id as parent and job session, the raw text,
// the delivery scope of a running goal; a runner without an executor opens no checkpoint.
TEST(ControllerTurnContextTest, RunSeesSessionRawTextAndScope) {
  struct seenRun {
    std::string input, parent, job, raw;
    std::optional<agent::DeliveryExecutionScope> scope;
  };
  class ctlContextRunner final : public agent::Runner {
   public:
    base::Error Run(const base::Context& ctx, std::string_view input) override {
      std::lock_guard lock(mu);
      // The input is a view, so it is copied into a string that stays valid after Run returns. The
      // context values are likewise read during the call and kept for the checks.
      runs.push_back({std::string(input), agent::ParentSession(ctx), jobs::SessionFromContext(ctx),
                      agent::RawUserInput(ctx, "<none>"),
                      agent::DeliveryExecutionScopeFromContext(ctx)});
      return base::Error();
    }
    std::mutex mu;
    std::vector<seenRun> runs;
  };
  class ctlScopeGoals final : public noGoalMachine {
   public:
    // Only this answer is scripted. active() stays false from the base, so the scope must reach
    // the run through this pair alone: first becomes ID, second TaskText.
    std::optional<std::pair<std::string, std::string>> deliveryScope() override {
      return std::pair<std::string, std::string>{"scope-9", "ship it"};
    }
  };
  auto runner = std::make_shared<ctlContextRunner>();
  auto sink = std::make_shared<ctlRecordingSink>();
  Parts p;
  p.Runner = runner;
  p.Sink = sink;
  // Declared before the controller, so the folder is removed only after the controller is
  // destroyed.
  testsupport::TempDir dir;
  p.SessionPath = dir.path() + "/20260101-abc.jsonl";
  p.Goals = std::make_shared<ctlScopeGoals>();
  auto c = New(std::move(p));
  c->SendWithRaw("Referenced context: x\n\nlook at x", "look at x");
  ASSERT_TRUE(sink->WaitFor(event::Kind::TurnDone, 1));
  c->Close();
  EXPECT_FALSE(sink->Of(event::Kind::TurnDone)[0].Err);
  // Held to the end of the test, because run below is a reference into the guarded vector.
  std::lock_guard lock(runner->mu);
  ASSERT_EQ(runner->runs.size(), 1u);
  const auto& run = runner->runs[0];
  EXPECT_NE(run.input.find("Referenced context: x"), std::string::npos);
  // The branch id is the session's file name without its folder and ".jsonl".
  EXPECT_EQ(run.parent, "20260101-abc");
  EXPECT_EQ(run.job, "20260101-abc");
  EXPECT_EQ(run.raw, "look at x");
  ASSERT_TRUE(run.scope.has_value());
  EXPECT_EQ(run.scope->ID, "scope-9");
  EXPECT_EQ(run.scope->TaskText, "ship it");
  EXPECT_TRUE(c->Checkpoints().empty());
}

TEST(ControllerDisplayTest, RecordsOnlyADifferentDisplayText) {
  auto c = New(Parts{});
  std::vector<std::pair<std::string, std::string>> got;
  c->recordDisplay("a", "b");  // no recorder yet
  // The recorder holds got by reference, and got is destroyed before c, so the recorder is unset
  // below before the test ends.
  c->SetDisplayRecorder([&](std::string s, std::string d) { got.emplace_back(s, d); });
  c->recordDisplay("stored", "stored");
  // Differs from the stored text but is only whitespace, so it counts as no display text.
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
  // The marker must stand alone on the last non-blank line: text before it on that line, or a
  // later line of text, gives nullopt. Blank covers Unicode spaces such as U+3000 and U+2028. The
  // keyword ignores case and "continue" is reported as "running", while a blocked reason is
  // trimmed but keeps its case.
  std::vector<Case> cases = {
      {"done\n[goal:complete]", GoalStatusMarker{"complete", ""}},
      {"done\n  [GOAL:Continue]  \n\n", GoalStatusMarker{"running", ""}},
      {"[goal:blocked: Needs API Key ]", GoalStatusMarker{"blocked", "Needs API Key"}},
      {"[goal:blocked:]", GoalStatusMarker{"blocked", ""}},
      {"ok\n\u3000[goal:complete]\u00a0\n\u2028\n", GoalStatusMarker{"complete", ""}},
      {"[goal:blocked:x]\n", GoalStatusMarker{"blocked", "x"}},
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
