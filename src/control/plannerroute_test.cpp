/*
 * Checks the planner route gate from three sides. A table of prompts runs through
 * DecidePlannerRoute and is compared with whole decisions, the text helpers below the gate are
 * called directly, and turns driven through a controller show which facts reach the runner's
 * context. The controller tests put a recording runner in front of the agent, so metadata and
 * reason are taken from the same context and input the agent gets. Those turns must finish one
 * after another, because a later turn's facts depend on the messages the earlier ones left in the
 * session.
 */
#include "control/plannerroute.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/subagentrun.h"
#include "control/compose.h"
#include "control/controller_testing.h"

namespace kestovan::control {
namespace {

using testvendor::ChatText;

// One row of the decision table. The fields are filled by position, so their order must stay that
// of the rows; the last four are in the order PlannerDecision takes them.
struct routeCase {
  std::string prompt;
  plannerTurnMetadata meta;
  std::string route;
  std::string depth;
  std::string reason;
  int rounds;
};

// The flag that turns a bare follow-up into a continuation: "fix it" is work_request without it
// and context_continuation with it, while "fix it in app.ts" still gets planned because it names
// its target.
plannerTurnMetadata plannerWithContext() { return {.HasConversationContext = true}; }

// Each reason code, from the prompts a user would type.
TEST(PlannerRouteTest, DecisionsOfExamplePrompts) {
  // Every row with this route expects depth "none" and 0 research rounds.
  const std::string ex = "executor_only";
  // Rows with this route come in two sizes: "light" with 2 rounds and "full" with 6.
  const std::string pe = "plan_and_execute";
  // The whole workflow block in front of a prompt. Its row leaves the metadata flags false, so the
  // block alone must bring about explicit_plan_mode.
  const std::string workflow = std::string(agent::kPlanModeWorkflowInstruction) + "\n\nfix it";
  // Many rows are near misses of a neighbour, and a changed rule should be checked against both.
  // One "please" before "plan first" is accepted, two are not. "ok" is a short reply, "ok, fix the
  // tests" is work. "update a.ts and b.ts" has two file references and is cross_surface, while
  // "update a.ts b.ts" counts as one and is only anchored_work. The delivery profile lifts "update
  // the docs" from light with 2 rounds to full with 6, but leaves "hmm" with the executor.
  const std::vector<routeCase> cases = {
      {"fix it", {.ExplicitPlanMode = true}, ex, "none", "explicit_plan_mode", 0},
      {workflow, {}, ex, "none", "explicit_plan_mode", 0},
      {"fix the bug", {.Synthetic = true}, ex, "none", "synthetic", 0},
      {std::string(kPlanApprovedInstruction), {}, ex, "none", "synthetic", 0},
      {"  ", {}, ex, "none", "conversation", 0},
      {"Thanks!", {}, ex, "none", "conversation", 0},
      {"你好。", {}, ex, "none", "conversation", 0},
      {"/review fix the auth race across modules", {}, ex, "none", "slash_command", 0},
      {"2", {}, ex, "none", "short_reply", 0},
      {"b.", {}, ex, "none", "short_reply", 0},
      {"选方案2", {}, ex, "none", "short_reply", 0},
      {"就第二个", {}, ex, "none", "short_reply", 0},
      {"ok", {}, ex, "none", "short_reply", 0},
      {"好的", {}, ex, "none", "short_reply", 0},
      {"继续下一个文件", {}, ex, "none", "short_reply", 0},
      {"选第2个方案", {}, ex, "none", "default_executor", 0},
      {"ok, fix the tests", {}, pe, "light", "work_request", 2},
      {"thanks for fixing it", {}, pe, "light", "work_request", 2},
      {"Write a plan and wait for my approval",
       {},
       "plan_for_approval",
       "full",
       "user_plan_for_approval",
       6},
      {"写个方案，等我确认", {}, "plan_for_approval", "full", "user_plan_for_approval", 6},
      {"Plan it \u2014 no need to wait for my approval", {}, ex, "none", "default_executor", 0},
      {"Plan only: the cache layer", {}, "plan_only", "full", "user_plan_only", 6},
      {"只给方案", {}, "plan_only", "full", "user_plan_only", 6},
      {"Don't implement anything, just outline the plan",
       {},
       "plan_only",
       "full",
       "user_plan_only",
       6},
      {"Please plan first, then add the flag", {}, pe, "full", "user_plan_and_execute", 6},
      {"请先给方案", {}, pe, "full", "user_plan_and_execute", 6},
      {"麻烦先规划一下", {}, pe, "full", "user_plan_and_execute", 6},
      {"please please plan first", {}, ex, "none", "default_executor", 0},
      {"Explain why the log says 'plan only'", {}, ex, "none", "low_risk_question", 0},
      {"Don't plan, just fix the typo in README.md", {}, ex, "none", "user_direct", 0},
      {"refactor the parser, don\u2019t plan", {}, ex, "none", "user_direct", 0},
      {"I don't plan to change the API; explain the auth flow",
       {},
       ex,
       "none",
       "default_executor",
       0},
      {"fix it", plannerWithContext(), ex, "none", "context_continuation", 0},
      {"fix it", {}, pe, "light", "work_request", 2},
      {"fix it in app.ts", plannerWithContext(), pe, "light", "anchored_work", 2},
      {"What does this function do?", {}, ex, "none", "low_risk_question", 0},
      {"whats wrong with the cache", {}, ex, "none", "low_risk_question", 0},
      {"how do I add a flag to the CLI", {}, pe, "light", "complex_guidance", 2},
      {"fix the typo in README.md", {}, ex, "none", "atomic_edit", 0},
      {"fix the auth token check in login.ts", {}, pe, "full", "high_risk", 6},
      {"update a.ts and b.ts", {}, pe, "full", "cross_surface", 6},
      {"update a.ts b.ts", {}, pe, "light", "anchored_work", 2},
      {"update @a and @b", {}, pe, "full", "cross_surface", 6},
      {"update the docs\n- intro", {}, pe, "full", "structured_request", 6},
      {"update the docs\nintro\nusage", {}, pe, "full", "structured_request", 6},
      {"update the docs " + std::string(240, 'x'), {}, pe, "full", "structured_request", 6},
      {"refactor the parser", {}, pe, "full", "complex_intent", 6},
      {"run the tests", {}, ex, "none", "read_only_action", 0},
      {"run the tests and fix the bug", {}, pe, "full", "ambiguous_work", 6},
      {"update the docs", {.GoalActive = true}, pe, "full", "goal_active", 6},
      {"hmm", {.DeliveryProfile = true}, ex, "none", "default_executor", 0},
      {"update the docs", {.DeliveryProfile = true}, pe, "full", "work_request", 6},
      {"update the docs", {}, pe, "light", "work_request", 2},
  };
  for (const auto& tc : cases) {
    // No row sets UserText, so the gate falls back to the prompt passed beside the context.
    const base::Context ctx = WithPlannerTurnMetadata(base::Background(), tc.meta);
    const agent::PlannerDecision d = DecidePlannerRoute(ctx, tc.prompt);
    // Comparing the whole decision catches a right route that comes with the wrong depth, reason
    // or round count.
    EXPECT_EQ(d, (agent::PlannerDecision{tc.route, tc.depth, tc.reason, tc.rounds}))
        << tc.prompt << " -> " << d.Route << " " << d.Depth << " " << d.Reason;
  }
  // Without metadata every flag is false; the prompt is routed with its transient blocks removed.
  EXPECT_EQ(DecidePlannerRoute(base::Background(), "fix it").Reason, "work_request");
  // Once the block is gone the text is plain "run the tests", which has the same reason as its row
  // in the table.
  EXPECT_EQ(DecidePlannerRoute(base::Background(),
                               "<memory-update>\nnote\n</memory-update>\n\nrun the tests")
                .Reason,
            "read_only_action");
}

// The text the user typed routes the turn; the composed prompt only when none was recorded.
// The plan-mode workflow block is looked for in the prompt itself.
TEST(PlannerRouteTest, UserTextRoutesTheTurn) {
  // The blanks around the typed text must not matter. The file names stand only in the composed
  // prompt, so read_only_action shows that the typed text was classified.
  const auto ctx = WithPlannerTurnMetadata(base::Background(), {.UserText = "  run the tests "});
  EXPECT_EQ(DecidePlannerRoute(ctx, "Referenced context: a.ts b.ts c.ts\n\nrun the tests").Reason,
            "read_only_action");
  const std::string planned = std::string(agent::kPlanModeWorkflowInstruction) + "\n\nrun it";
  // The same context gave read_only_action just above; the block in the prompt takes precedence
  // over the typed text.
  EXPECT_EQ(DecidePlannerRoute(ctx, planned).Reason, "explicit_plan_mode");
  // Only the whole block counts.
  const std::string cut(agent::kPlanModeWorkflowInstruction.substr(0, 40));
  // The first 40 bytes of the block are ordinary text to the gate, so the words after them still
  // decide.
  EXPECT_EQ(DecidePlannerRoute(base::Background(), cut + " run the tests").Reason,
            "read_only_action");
}

// Terms with a non-ASCII character, a blank, "-", "_" or "/" match anywhere; the others only as
// whole words between characters that are not letters, digits or "_".
TEST(PlannerRouteTest, TermsMatchAsWordsOrSubstrings) {
  struct termCase {
    std::string_view text;
    std::string_view term;
    bool want;
  };
  const termCase cases[] = {
      {"prefix the names", "fix", false},
      {"fix_it now", "fix", false},
      {"fix\u00e9 later", "fix", false},
      {"\u00fcber-fix, then", "fix", true},
      {"e2e tests", "e2e", true},
      {"an end-to-end-ish check", "end-to-end", true},
      {"go wire upstream", "wire up", true},
      {"src/app path", "c/a", true},
      {"\u4fee\u590d\u8fd9\u4e2a\u95ee\u9898", "\u4fee\u590d", true},
      {"please update it", "  UPDATE ", true},
      {"anything", "", false},
      {"anything", "   ", false},
      {"3rd run", "3rd", true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(containsLexicalTerm(tc.text, tc.term), tc.want) << tc.text << " / " << tc.term;
  }
}

// A file reference takes the boundary character after it, so "a.ts b.ts" is one reference.
TEST(PlannerRouteTest, FileReferencesDoNotOverlap) {
  struct refCase {
    std::string_view text;
    int64_t want;
  };
  // In "a.ts b.ts" the first match uses up the only blank, leaving no boundary in front of the
  // second name; with two blanks one is left over and the count is 2. The full-width comma behaves
  // like the ASCII one. Extensions match in either case and must end at a boundary, so "foo.tsxx"
  // is none. A Chinese character directly before a name is no boundary.
  const refCase cases[] = {
      {"a.ts b.ts", 1},
      {"a.ts and b.ts", 2},
      {"a.ts  b.ts", 2},
      {"a.ts,b.ts", 1},
      {"a.ts\uff0cb.ts", 1},
      {"a.ts\uff0c b.ts", 2},
      {"see src/app/main.go, then internal\\x\\y.PY", 2},
      {"(x.py) `y.md` \"z.json\" 'w.sh'", 4},
      {"foo.tsx", 1},
      {"foo.tsxx bar.c", 0},
      {"look at\u4e00a.ts", 0},
      {"@a.ts", 1},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(plannerFileReferenceCount(tc.text), tc.want) << tc.text;
  }
}

// Quoted passages are blanked code point for code point; apostrophes inside words stay.
TEST(PlannerRouteTest, DirectiveTextBlanksQuotedPassages) {
  const auto blanks = [](size_t n) { return std::string(n, ' '); };
  struct directiveCase {
    std::string text;
    std::string want;
  };
  // 'don't plan' gives 12 blanks, 10 characters plus 2 quotes, because the apostrophe between
  // letters does not close the passage. An escaped quote does not close it either. A curly opening
  // quote may be closed by a straight one, a quote after a letter or digit opens nothing, and an
  // unclosed passage is blanked to the end of the text. An invalid byte comes out as U+FFFD.
  const directiveCase cases[] = {
      {"it's 'plan only' ok", "it's " + blanks(11) + " ok"},
      {"'don't plan' x", blanks(12) + " x"},
      {R"(x "a\"b" y)", "x " + blanks(6) + " y"},
      {"x `a\\` plan` y", "x " + blanks(10) + " y"},
      {"say \u201cplan only\u201d now", "say " + blanks(11) + " now"},
      {"\u2018plan' it", blanks(6) + " it"},
      {"\u201c\u00e9\u201d \u00fc", blanks(3) + " \u00fc"},
      {"x2'y' z", "x2'y' z"},
      {"\"open and never closed", blanks(22)},
      {"\u00e9l\u00e8ve 'd\u00e9j\u00e0' vu", "\u00e9l\u00e8ve " + blanks(6) + " vu"},
      {"bad \xff byte", "bad \ufffd byte"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(plannerDirectiveText(tc.text), tc.want) << tc.text;
  }
  EXPECT_EQ(normalizePlannerText("  Don\u2019t PLAN \u00c9COLE\n"), "don't plan \u00e9cole");
}

// The flags of one prompt; patterns and counts read the route text, terms the normalized text.
TEST(PlannerRouteTest, FeaturesOfAPrompt) {
  const std::string route = "Fix the typo in README.md";
  const plannerFeatures f = plannerFeaturesFor(route, normalizePlannerText(route));
  EXPECT_EQ(f, (plannerFeatures{.Work = true, .AtomicEdit = true, .Anchored = true}));
  // 29 characters plus 120 make 149, past the limit for an atomic edit. The prompt stays anchored
  // although it has no file name with an extension.
  const std::string wide = "Fix the typo in the makefile " + std::string(120, 'x');
  EXPECT_EQ(plannerFeaturesFor(wide, normalizePlannerText(wide)),
            (plannerFeatures{.Work = true, .Anchored = true}));  // over 140 code points
  // The flags are not exclusive: one prompt can be high risk and a read-only action at once.
  const std::string risky = "review the token check\n\nacross the api and ui";
  EXPECT_EQ(plannerFeaturesFor(risky, normalizePlannerText(risky)),
            (plannerFeatures{.Work = true,
                             .HighRisk = true,
                             .CrossSurface = true,
                             .Structured = true,
                             .ReadOnlyAction = true}));
}

// Turns on different controllers call the gate at once.
TEST(PlannerRouteTest, ConcurrentDecisionsAgree) {
  const std::vector<std::string> prompts = {"run the tests", "update a.ts and b.ts", "ok",
                                            "how do I add a flag", "fix the typo in README.md"};
  // Sized before the threads start, and each thread appends only to its own slot, so the results
  // need no lock.
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (const auto& p : prompts) seen[t].push_back(DecidePlannerRoute({}, p).Reason);
    });
  }
  // The results may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (const auto& s : seen) {
    EXPECT_EQ(s, (std::vector<std::string>{"read_only_action", "cross_surface", "short_reply",
                                           "complex_guidance", "atomic_edit"}));
  }
}

// A runner in front of the agent that keeps what the gate sees of each turn.
class plannerSeeingRunner final : public agent::Runner {
 public:
  // inner must not be null, since Run passes each turn on to it without a check.
  explicit plannerSeeingRunner(std::shared_ptr<agent::Runner> inner) : inner_(std::move(inner)) {}
  base::Error Run(const base::Context& ctx, std::string_view input) override {
    {
      // The lock covers the recording only and is released before the inner run, so Metas and
      // Reasons never wait for a whole turn.
      std::lock_guard lock(mu_);
      auto m = PlannerTurnMetadataOf(ctx);
      // nullopt keeps a turn without metadata apart from one whose flags are all false.
      metas_.push_back(m ? std::optional<plannerTurnMetadata>(*m) : std::nullopt);
      reasons_.push_back(DecidePlannerRoute(ctx, input).Reason);
    }
    return inner_->Run(ctx, input);
  }
  std::vector<std::optional<plannerTurnMetadata>> Metas() {
    std::lock_guard lock(mu_);
    return metas_;
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  std::shared_ptr<agent::Runner> inner_;
  std::mutex mu_;
  std::vector<std::optional<plannerTurnMetadata>> metas_;
  std::vector<std::string> reasons_;
};

// The ASSERT ends only this helper, not the calling test, but it keeps the lines below from
// reading an empty optional. Comparing field by field makes a failure name the field that differs.
void expectPlannerMeta(const std::optional<plannerTurnMetadata>& got,
                       const plannerTurnMetadata& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UserText, want.UserText);
  EXPECT_EQ(got->Synthetic, want.Synthetic);
  EXPECT_EQ(got->ExplicitPlanMode, want.ExplicitPlanMode);
  EXPECT_EQ(got->GoalActive, want.GoalActive);
  EXPECT_EQ(got->DeliveryProfile, want.DeliveryProfile);
  EXPECT_EQ(got->HasConversationContext, want.HasConversationContext);
}

// The controller puts each turn's facts into the context the runner gets.
TEST(PlannerRouteTest, ControllerTurnsCarryTheirMetadata) {
  ControllerDriver f;
  f.Enqueue(ChatText("one"));
  f.Enqueue(ChatText("two"));
  f.Enqueue(ChatText("three"));
  Parts p = f.Base();
  // The recorder has to wrap the base runner before it takes its place in the parts.
  auto runner = std::make_shared<plannerSeeingRunner>(p.Runner);
  p.Runner = runner;
  p.RuntimeProfile = "delivery";
  auto c = f.Build(std::move(p));
  c->Submit("fix it");
  // Waiting here lets the first turn's messages enter the session before the next turn looks for
  // conversation context.
  ASSERT_TRUE(f.WaitTurnDone(1));
  c->applyPlanMode(true);
  c->Submit("fix it");
  ASSERT_TRUE(f.WaitTurnDone(2));
  // Switching plan mode off again shows that the flag is read for each turn and not kept from the
  // one before.
  c->applyPlanMode(false);
  c->Submit("fix it");
  ASSERT_TRUE(f.WaitTurnDone(3));
  c->Close();

  const auto metas = runner->Metas();
  ASSERT_EQ(metas.size(), 3u);
  expectPlannerMeta(metas[0], {.UserText = "fix it", .DeliveryProfile = true});
  expectPlannerMeta(metas[1], {.UserText = "fix it",
                               .ExplicitPlanMode = true,
                               .DeliveryProfile = true,
                               .HasConversationContext = true});
  expectPlannerMeta(
      metas[2], {.UserText = "fix it", .DeliveryProfile = true, .HasConversationContext = true});
  // With the same typed text throughout, only the facts change the reason. The third turn is a
  // continuation even under the delivery profile.
  EXPECT_EQ(runner->Reasons(), (std::vector<std::string>{"work_request", "explicit_plan_mode",
                                                         "context_continuation"}));
}

// A seam given in the parts replaces the controller's own metadata.
TEST(PlannerRouteTest, GivenSeamReplacesTheMetadata) {
  ControllerDriver f;
  f.Enqueue(ChatText("one"));
  Parts p = f.Base();
  auto runner = std::make_shared<plannerSeeingRunner>(p.Runner);
  p.Runner = runner;
  p.PlannerMetadata = std::make_shared<noPlannerTurnMetadata>();
  auto c = f.Build(std::move(p));
  c->Submit("fix it");
  ASSERT_TRUE(f.WaitTurnDone(1));
  c->Close();
  // A single nullopt: the turn did run, and its context carried no metadata at all.
  EXPECT_EQ(runner->Metas(), (std::vector<std::optional<plannerTurnMetadata>>{std::nullopt}));
}

class plannerRunningGoal final : public noGoalMachine {
 public:
  bool active() override { return true; }
};

// The goal machine's answer and the arguments of the call; no plan mode without a controller.
TEST(PlannerRouteTest, MetadataFromTheGoalMachine) {
  // The empty weak pointer stands for a controller that is not there, and plan mode must then read
  // as false.
  auto source = newControllerPlannerMetadata({}, std::make_shared<plannerRunningGoal>(), false);
  // The last argument is the message count: 2 is more than one, so the turn has conversation
  // context. The typed text is recorded with its blanks.
  const auto ctx = source->withPlannerTurnMetadata(base::Background(), " go ", true, 2);
  expectPlannerMeta(
      PlannerTurnMetadataOf(ctx) ? std::optional(*PlannerTurnMetadataOf(ctx)) : std::nullopt,
      {.UserText = " go ", .Synthetic = true, .GoalActive = true, .HasConversationContext = true});
}

}  // namespace
}  // namespace kestovan::control
