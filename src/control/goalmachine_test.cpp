// The goal state machine: blocked-reason handling, the step after each turn (blocking,
// completion with intercepts and the self-check, the turn limit), continuation tokens, and the
// numbering that keeps an older state write from landing after a newer one.

#include "control/goalmachine.h"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::control {
namespace {

using Todos = std::vector<evidence::TodoItem>;

TEST(GoalReasonTest, CleanAndNormalize) {
  struct Case {
    std::string reason, cleaned, normalized;
  };
  for (const auto& tc : std::vector<Case>{
           {" : Need the API key. ", "Need the API key", "need the api key"},
           {"\u3000——（等待 用户）。\u00a0", "等待 用户", "等待 用户"},
           {"[Ä-Pfel__3!!]", "Ä-Pfel__3", "ä pfel 3"},
           {"!!!", "", ""},
           {"wait\t\tfor   CI/CD", "wait\t\tfor   CI/CD", "wait for ci cd"},
       }) {
    SCOPED_TRACE(tc.reason);
    EXPECT_EQ(cleanGoalBlockReason(tc.reason), tc.cleaned);
    EXPECT_EQ(normalizeGoalBlockReason(tc.reason), tc.normalized);
  }
  EXPECT_TRUE(sameGoalBlock("Need the API key.", " need THE   api-key!"));
  EXPECT_FALSE(sameGoalBlock("need the key", "need the keys"));
}

TEST(GoalReasonTest, FormatIncompleteTodos) {
  EXPECT_EQ(formatIncompleteTodos({{"a", "completed", ""}}, ""), "");
  EXPECT_EQ(formatIncompleteTodos(
                {{"parse", "completed", ""}, {"test", " in_progress ", ""}, {"ship", "", ""}},
                "readiness: run the tests"),
            "Goal signaled complete but issues remain:\n"
            "- the following tasks are still incomplete:\n"
            "  - test (in_progress)\n"
            "  - ship (pending)\n"
            "- readiness: run the tests\n"
            "Fix or use todo_write/complete_step to mark done, then [goal:complete] again.");
  EXPECT_EQ(formatIncompleteTodos({}, "x"),
            "Goal signaled complete but issues remain:\n- x\nFix or use todo_write/complete_step "
            "to mark done, then [goal:complete] again.");
}

TEST(GoalScopeTest, RandomHexIDs) {
  const std::string a = newGoalScopeID(), b = newGoalScopeID();
  ASSERT_EQ(a.size(), 37u);
  EXPECT_TRUE(a.starts_with("goal-"));
  EXPECT_EQ(a.substr(5).find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

class GoalMachineTest : public ::testing::Test {
 protected:
  GoalMachineTest() {
    m.setStatePath(dir / "s.goal-state.json");
    m.set("ship the parser", GoalResearchMode::kNoResearch, "", {});
  }
  // One turn with marker: the step, taken with the current token.
  goalStep turn(std::string_view marker, std::string_view reason = "", const Todos& todos = {},
                std::string_view readiness = "") {
    return m.advance(marker, reason, false, todos, readiness, m.continuationToken());
  }

  testsupport::TempDir dir;
  stateGoalMachine m;
};

TEST_F(GoalMachineTest, ThreeSameReasonsBlockWithTheThirdReasonCleaned) {
  EXPECT_TRUE(turn("blocked", "Need the API key.").continue_);
  EXPECT_TRUE(turn("blocked", "need the   API key").continue_);
  goalStep third = turn("blocked", " NEED the api-key!! ");
  EXPECT_EQ(third.notice, "goal blocked: NEED the api-key");
  EXPECT_FALSE(third.continue_);
  ASSERT_TRUE(third.state);
  EXPECT_NE(third.state->bytes.find(R"("status":"blocked")"), std::string::npos);
  EXPECT_NE(third.state->bytes.find(R"("blocks":3,"block":"Need the API key")"), std::string::npos)
      << third.state->bytes;
  EXPECT_FALSE(m.active());
  EXPECT_EQ(m.statusForDisplay(), "blocked");
}

TEST_F(GoalMachineTest, AnotherReasonRestartsAndNoMarkerClearsTheCount) {
  turn("blocked", "A");
  turn("blocked", "B");  // count 1 for B
  turn("blocked", "b.");
  turn("", "");  // cleared
  turn("blocked", "B");
  goalStep step = turn("blocked", "[]");  // an empty reason counts as "blocked"
  EXPECT_TRUE(step.continue_);
  EXPECT_EQ(m.capture().block, "blocked");
  EXPECT_EQ(m.capture().blocks, 1);
  turn("blocked", "");
  EXPECT_EQ(turn("blocked", "blocked").notice, "goal blocked: blocked");
  EXPECT_EQ(m.capture().turns, 8);
}

TEST_F(GoalMachineTest, CompletionClaimsAreInterceptedOnceWithoutStrictMode) {
  const Todos open = {{"parse", "completed", ""}, {"test", "in_progress", ""}};
  goalStep first = turn("complete", "", open);
  EXPECT_TRUE(first.continue_);
  EXPECT_EQ(first.prompt,
            "Goal signaled complete but issues remain:\n- the following tasks are still "
            "incomplete:\n  - test (in_progress)\nFix or use todo_write/complete_step to mark "
            "done, then [goal:complete] again.");
  EXPECT_FALSE(first.state);
  EXPECT_EQ(m.acceptContinuation(first), first.prompt);
  goalStep second = turn("complete", "", open);
  EXPECT_EQ(second.notice, "goal complete");
  EXPECT_FALSE(second.continue_);
  EXPECT_EQ(m.goalText(), "");
  EXPECT_EQ(m.snapshot().status, "complete");
  // A complete goal cannot be resumed.
  EXPECT_FALSE(m.resume({}).second);
}

TEST_F(GoalMachineTest, StrictModeInterceptsEveryOpenClaimAndSelfChecksOnce) {
  m.setStrict(true, {});
  const Todos open = {{"test", "pending", ""}};
  EXPECT_FALSE(turn("complete", "", open).prompt.empty());
  EXPECT_FALSE(turn("complete", "", {}, "readiness failed").prompt.empty());
  goalStep check = turn("complete");
  EXPECT_EQ(check.prompt, kGoalSelfCheckPrompt);
  EXPECT_TRUE(check.continue_);
  EXPECT_EQ(turn("complete").notice, "goal complete");
}

TEST_F(GoalMachineTest, TheFiftiethTurnBlocksAndResumeKeepsTheCount) {
  for (int i = 1; i < kGoalTurnLimit; ++i) ASSERT_TRUE(turn(i % 2 ? "running" : "").continue_);
  goalStep limit = turn("running");
  EXPECT_EQ(limit.notice, "goal continuation limit reached");
  EXPECT_FALSE(limit.continue_);
  EXPECT_EQ(m.capture().block, "goal continuation limit reached");
  EXPECT_EQ(m.statusForDisplay(), "blocked");

  ASSERT_TRUE(m.resume({}).second);
  const goalFields resumed = m.capture();
  EXPECT_EQ(resumed.turns, kGoalTurnLimit);
  EXPECT_EQ(resumed.block, "");
  EXPECT_EQ(turn("").notice, "goal continuation limit reached");
  // The same resumed goal completes when its next turn completes it.
  m.restore(resumed);
  EXPECT_EQ(turn("complete").notice, "goal complete");
}

TEST_F(GoalMachineTest, AStaleTokenGivesTheZeroStep) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  for (const auto& tc : std::vector<Case>{
           {"stop", [&] { m.stop("stopped", {}); }},
           {"set", [&] { m.set("another goal", GoalResearchMode::kDefault, "", {}); }},
           {"resume", [&] { m.resume({}); }},
           {"restore", [&] { m.restore(m.capture()); }},
       }) {
    SCOPED_TRACE(tc.name);
    m.set("ship the parser", GoalResearchMode::kNoResearch, "", {});
    m.stop("blocked", {});
    m.resume({});
    goalStep pending = turn("running");
    ASSERT_TRUE(pending.continue_);
    const uint64_t token = m.continuationToken();
    ASSERT_EQ(pending.token, token);
    tc.change();
    const goalFields held = m.capture();
    EXPECT_NE(m.continuationToken(), token);
    goalStep stale = m.advance("complete", "", false, {}, "", token);
    EXPECT_EQ(stale.notice, "");
    EXPECT_EQ(stale.prompt, "");
    EXPECT_FALSE(stale.continue_);
    EXPECT_EQ(stale.token, 0u);
    EXPECT_FALSE(stale.state);
    EXPECT_EQ(m.capture(), held);
    // A step prepared under the old token is not continued either.
    EXPECT_FALSE(m.acceptContinuation(pending));
    EXPECT_FALSE(m.admitContinuation(pending));
  }
}

TEST_F(GoalMachineTest, StrictAndCheckpointWritesKeepTheToken) {
  const uint64_t token = m.continuationToken();
  const std::string scope = m.capture().scopeID;
  m.setStrict(true, {});
  EXPECT_FALSE(m.setDeliveryCheckpoint({.ScopeID = "goal-other", .WorkObserved = true}, {}));
  auto written = m.setDeliveryCheckpoint({.ScopeID = scope, .WorkObserved = true}, {});
  ASSERT_TRUE(written);
  EXPECT_TRUE(m.deliveryState().WorkObserved);
  EXPECT_EQ(m.continuationToken(), token);
  goalStep step = m.advance("running", "", false, {}, "", token);
  EXPECT_TRUE(step.continue_);
  auto snap = m.admitContinuation(step);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->goal, "ship the parser");
  EXPECT_EQ(snap->scopeID, scope);
  EXPECT_EQ(snap->researchMode, GoalResearchMode::kNoResearch);
}

TEST_F(GoalMachineTest, SettingTheSameRunningGoalChangesNothing) {
  turn("blocked", "x");
  const uint64_t token = m.continuationToken();
  const goalFields before = m.capture();
  EXPECT_FALSE(m.set("  ship the parser \n", GoalResearchMode::kNoResearch, "", {}));
  EXPECT_EQ(m.continuationToken(), token);
  EXPECT_EQ(m.capture(), before);
  // Another research mode is another goal.
  EXPECT_TRUE(m.set("ship the parser", GoalResearchMode::kResearch, "", {}));
  EXPECT_NE(m.capture().scopeID, before.scopeID);
  // After a stop the same text starts afresh with cleared counters and a new scope.
  turn("blocked", "x");
  m.stop("stopped", {});
  const std::string old_scope = m.capture().scopeID;
  ASSERT_TRUE(m.set("ship the parser", GoalResearchMode::kResearch, "", {}));
  const goalFields fresh = m.capture();
  EXPECT_EQ(fresh.status, "running");
  EXPECT_EQ(fresh.turns, 0);
  EXPECT_EQ(fresh.blocks, 0);
  EXPECT_NE(fresh.scopeID, old_scope);
  EXPECT_EQ(fresh.deliveryCheckpoint, evidence::DeliveryCheckpoint{.ScopeID = fresh.scopeID});
  EXPECT_EQ(m.currentDedoZevuzereTaskID(), "");
}

TEST_F(GoalMachineTest, StopKeepsAnInactiveStatusAndAlwaysWrites) {
  auto stopped = m.stop("stopped", {});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(m.statusForDisplay(), "stopped");
  EXPECT_TRUE(m.stop("blocked", {}));  // not active: the status stays
  EXPECT_EQ(m.statusForDisplay(), "stopped");
  EXPECT_FALSE(m.deliveryScope());
  ASSERT_TRUE(m.resume({}).second);
  auto scope = m.deliveryScope();
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->second, "ship the parser");
}

// Two writers that encoded in one order and reach the disk in the other: the older state is
// skipped, so the file never goes back to a goal the machine no longer holds.
TEST_F(GoalMachineTest, AnOlderStateWriteIsSkipped) {
  auto older = m.stop("stopped", {});
  auto newer = m.set("", GoalResearchMode::kDefault, "", {});
  ASSERT_TRUE(older && newer);
  EXPECT_LT(older->seq, newer->seq);
  ASSERT_FALSE(m.writeStateErr(*newer));
  ASSERT_FALSE(m.writeStateErr(*older));
  EXPECT_EQ(testsupport::FileText(newer->path), newer->bytes);
}

TEST_F(GoalMachineTest, RacingWritersLeaveTheNewestState) {
  constexpr int kWriters = 4, kRounds = 40;
  std::mutex mu;
  goalStateWrite newest;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto state = (w + i) % 2 ? m.setStrict(i % 3 == 0, {{"t" + std::to_string(w), "", ""}})
                                 : m.stop("stopped", {});
        ASSERT_TRUE(state);
        {
          std::lock_guard lock(mu);
          if (state->seq > newest.seq) newest = *state;
        }
        m.writeState(*state);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(testsupport::FileText(newest.path), newest.bytes);
}

TEST(GoalMachineNoPathTest, NoStateFileWithoutAPath) {
  stateGoalMachine m;
  EXPECT_FALSE(m.active());
  EXPECT_EQ(m.statusForDisplay(), "stopped");
  EXPECT_FALSE(m.set("goal", GoalResearchMode::kDefault, "", {}));
  EXPECT_TRUE(m.active());
  EXPECT_FALSE(m.setStrict(true, {}));
  EXPECT_FALSE(m.writeStateErr({"", "x", 1}));
}

}  // namespace
}  // namespace kestovan::control
