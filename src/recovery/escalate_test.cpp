/*
 * Exercises the path a plan change takes when the gate has to ask a person: DecideMutation files a
 * proposal and blocks, EmitPrompt hands out an approval id, and Resolve, a cancellation or a new
 * episode ends the wait. EscPrompter plays the front end and passes the id between threads, while
 * EscDecideAsync runs the blocking call on another thread and EscGet bounds the wait for its
 * result. Tests that answer a waiting proposal call WaitPrompt first, because the id has to be
 * bound before it can be resolved. The last two tests call the conversion functions directly,
 * without a gate.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "recovery/gate.h"
#include "recovery/gate_testing.h"

namespace kestovan::recovery {
namespace {

using testing::Command;
using testing::FailedCommand;
using testing::Harness;
using testing::PlanChange;

// Compared verbatim with the proposal's Rationale, then fed through ToEventApproval to check that
// it comes out as the reason and as both rationale fields.
constexpr std::string_view kEscNoReviewer =
    "The active execution plan changed and needs your choice because no independent plan "
    "reviewer is configured.";

// A front end on the other side of EmitPrompt: binds "ap-<n>" as the controller's approval
// manager does, then runs an optional hook, and lets the test wait for the prompt.
class EscPrompter {
 public:
  // Called after the id is bound and with mu_ released, so a hook may resolve the approval or call
  // this class's accessors.
  std::function<void(const std::string& id)> during;  // runs before EmitPrompt returns
  // Takes precedence over empty_id. Either one returns before an id is counted or bound.
  base::Error fail;
  bool empty_id = false;

  // Only h.opts is set here, so tests call this before Build. The lambda keeps references to this
  // object and to the harness, so both must outlive any prompt; h.gate is read only when a prompt
  // fires.
  void Install(Harness& h) {
    h.opts.EmitPrompt = [this, &h](const base::Context&, const std::string& task,
                                   const PendingProposal& p,
                                   const FailureEvent* f) -> base::Result<std::string> {
      if (fail) return base::Fail(fail);
      // Blank rather than zero-length, so the test also covers whitespace being treated as an
      // empty id.
      if (empty_id) return std::string("  ");
      std::string id;
      {
        std::lock_guard lock(mu_);
        id = "ap-" + std::to_string(++count_);
        proposal_ = p;
        had_failure_ = f != nullptr;
        if (f) failure_ = *f;
      }
      // From here on Resolve can find the id, although EmitPrompt has not returned yet; the
      // early-answer test relies on this window.
      h.gate->BindApprovalID(task, id);
      if (during) during(id);
      {
        // Published only after binding and the hook, so a test woken by WaitPrompt can use the id
        // at once.
        std::lock_guard lock(mu_);
        bound_ = id;
      }
      cv_.notify_all();
      return id;
    };
  }
  // The id of the n-th prompt once it was bound (bounded wait).
  std::string WaitPrompt(int n) {
    std::unique_lock lock(mu_);
    // count_ goes up before the id is bound, so the predicate also asks for a non-empty bound_.
    // For the first prompt that holds only once BindApprovalID and the hook have returned.
    if (!cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return count_ >= n && !bound_.empty(); })) {
      return "";
    }
    return bound_;
  }
  // Returns a copy under the lock, because the decision thread writes the field.
  PendingProposal Proposal() {
    std::lock_guard lock(mu_);
    return proposal_;
  }
  // nullopt tells a prompt that had no failure apart from one that carried an empty event.
  std::optional<FailureEvent> Failure() {
    std::lock_guard lock(mu_);
    if (!had_failure_) return std::nullopt;
    return failure_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::string bound_;
  PendingProposal proposal_;
  bool had_failure_ = false;
  FailureEvent failure_;
};

// Runs a decision on a thread of its own, as the tool call's task does.
std::future<MutationDecision> EscDecideAsync(Gate& g, const base::Context& ctx,
                                             agent::RecoveryProposal p) {
  // The context and proposal are copied, but the gate is held by reference. The future's
  // destructor waits for the call to end, so declare it after the harness that owns the gate.
  return std::async(std::launch::async, [&g, ctx, p] { return g.DecideMutation(ctx, p); });
}

MutationDecision EscGet(std::future<MutationDecision>& f) {
  // On a timeout this records a failure and returns a default decision, so the test's remaining
  // checks still run.
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "decision did not return";
    return {};
  }
  return f.get();
}

TEST(GateEscalateTest, ContinueAllowsThePlanChange) {
  Harness h;
  EscPrompter front;
  front.Install(h);
  Gate& g = h.Build();
  g.ObserveResult({}, FailedCommand("make install"));
  auto pending = EscDecideAsync(g, {}, PlanChange());
  const std::string id = front.WaitPrompt(1);
  ASSERT_EQ(id, "ap-1");
  EXPECT_TRUE(g.HasApproval(id));
  // Only the bound id counts as live; neither the pending-prefixed name for the root task nor an
  // empty id may match.
  EXPECT_FALSE(g.HasApproval("pending:root"));
  EXPECT_FALSE(g.HasApproval(""));

  PendingProposal p = front.Proposal();
  EXPECT_EQ(p.Tool, "update_plan");
  EXPECT_EQ(p.ChangeKind, "scope");
  EXPECT_EQ(p.Rationale, kEscNoReviewer);
  EXPECT_EQ(p.Failure, "exit status 1");
  EXPECT_EQ(p.Proposed, "Update the active execution plan");
  EXPECT_EQ(p.PlanBefore, "1. old plan");
  // The fingerprint has to be reproducible from the tool, subject and preview that the prompt
  // showed, which ties the approval to that exact change.
  EXPECT_EQ(p.Fingerprint, CallFingerprint("update_plan", p.Subject, p.Preview, ""));
  ASSERT_TRUE(front.Failure().has_value());
  EXPECT_EQ(front.Failure()->Tool, "bash");

  ASSERT_FALSE(g.Resolve(id, "continue", ""));
  MutationDecision d = EscGet(pending);
  EXPECT_FALSE(d.Err);
  EXPECT_TRUE(d.Decision.Allow);
  EXPECT_TRUE(d.Decision.AuthorizePlanReplacement);
  // Continuing does not rotate the episode, so the generation is still the first one.
  EXPECT_EQ(d.Decision.Generation, 1u);
  EXPECT_FALSE(g.HasApproval(id));
  EXPECT_EQ(g.Metrics().HumanPrompts, 1);
  EXPECT_EQ(g.Metrics().HumanContinues, 1);
}

TEST(GateEscalateTest, ReviseBlocksAndStartsANewEpisode) {
  Harness h;
  EscPrompter front;
  front.Install(h);
  Gate& g = h.Build();
  g.ObserveResult({}, FailedCommand("make install"));
  auto pending = EscDecideAsync(g, {}, PlanChange());
  const std::string id = front.WaitPrompt(1);
  // Blank feedback is replaced by the stock guidance expected below; DecisionFromResolve covers
  // feedback that has text.
  ASSERT_FALSE(g.Resolve(id, "revise", "  "));
  MutationDecision d = EscGet(pending);
  EXPECT_TRUE(d.Decision.Blocked);
  EXPECT_EQ(d.Decision.Message,
            "blocked: user requested a revised Rari Revud action: The pending mutation was "
            "rejected. Do not retry the same action. Summarize the failure cause, narrow the "
            "scope, and propose a safer alternative before attempting another mutation.");
  EXPECT_EQ(g.Metrics().HumanRevises, 1);
  EXPECT_EQ(g.EpisodeID(), "ep:2");
  // The rotation cleared the root task's failure, and a task without a failure is not persisted.
  EXPECT_TRUE(g.PersistenceSnapshot().Tasks.empty());
}

TEST(GateEscalateTest, WrongAnswersLeaveTheProposalPending) {
  Harness h;
  EscPrompter front;
  front.Install(h);
  Gate& g = h.Build();
  auto pending = EscDecideAsync(g, {}, PlanChange());
  const std::string id = front.WaitPrompt(1);

  // A plan change can be approved once but not for similar actions, so this answer is refused and
  // the waiter stays in place.
  base::Error err = g.Resolve(id, "continue_task", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "recovery approval \"ap-1\" cannot grant similar actions");
  err = g.Resolve(id, "maybe", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown recovery action \"maybe\"");
  err = g.Resolve("ap-9", "continue", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown recovery approval \"ap-9\"");
  EXPECT_TRUE(g.HasApproval(id));
  // A zero timeout only polls: the decision thread must still be blocked after three refused
  // answers.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Ids are trimmed, so the padded form reaches the same proposal.
  ASSERT_FALSE(g.Resolve(" ap-1 ", "continue", ""));
  EXPECT_TRUE(EscGet(pending).Decision.Allow);
  EXPECT_EQ(g.Metrics().TaskGrantContinues, 0);
}

TEST(GateEscalateTest, CancellationEndsTheWait) {
  Harness h;
  EscPrompter front;
  front.Install(h);
  Gate& g = h.Build();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto pending = EscDecideAsync(g, ctx, PlanChange());
  const std::string id = front.WaitPrompt(1);
  cancel();
  MutationDecision d = EscGet(pending);
  EXPECT_TRUE(d.Decision.Blocked);
  EXPECT_EQ(d.Decision.Message, "blocked: Rari Revud confirmation cancelled");
  // The cancellation travels in Err next to a blocked decision, so a caller can tell it from a
  // refusal by the user.
  EXPECT_TRUE(base::Is(d.Err, base::Canceled));
  EXPECT_FALSE(g.HasApproval(id));
  EXPECT_TRUE(g.Resolve(id, "continue", ""));  // gone
  // The agent sees the block, not a bare error.
  auto r = g.BeforeMutation(ctx, PlanChange());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Blocked);
}

TEST(GateEscalateTest, PromptFailures) {
  struct Case {
    const char* name;
    base::Error fail;
    bool empty_id;
    std::string message, err;
  } cases[] = {
      {"failed", base::NewError("no front end"), false,
       "blocked: Rari Revud prompt failed: no front end", "no front end"},
      {"empty id",
       {},
       true,
       "blocked: Rari Revud prompt returned empty id",
       "empty Rari Revud approval id"},
  };
  for (const auto& c : cases) {
    Harness h;
    EscPrompter front;
    front.fail = c.fail;
    front.empty_id = c.empty_id;
    front.Install(h);
    Gate& g = h.Build();
    g.ObserveResult({}, FailedCommand("make"));
    // Runs on the test's own thread, since a prompt that fails or yields no id leaves nothing to
    // wait for.
    MutationDecision d = g.DecideMutation({}, PlanChange());
    EXPECT_TRUE(d.Decision.Blocked) << c.name;
    EXPECT_EQ(d.Decision.Message, c.message) << c.name;
    ASSERT_TRUE(d.Err) << c.name;
    EXPECT_EQ(d.Err.Message(), c.err) << c.name;
    // A task left in the awaiting set would show as "awaiting_decision" here.
    EXPECT_EQ(g.Snapshot().Tasks["root"].Phase, "diagnosing") << c.name;
    // The attempt is counted even though no usable prompt came of it.
    EXPECT_EQ(g.Metrics().HumanPrompts, 1) << c.name;
  }
}

TEST(GateEscalateTest, AnswerBeforeThePromptReturnsIsNotRefiled) {
  Harness h;
  EscPrompter front;
  // The hook has to exist before Build, so it reaches the gate through a pointer that is filled in
  // afterwards.
  Gate* gate = nullptr;
  front.during = [&](const std::string& id) { ASSERT_FALSE(gate->Resolve(id, "continue", "")); };
  front.Install(h);
  Gate& g = h.Build();
  gate = &g;
  // Resolve runs inside EmitPrompt on this same thread, so the gate must not hold a lock that
  // Resolve needs while it prompts.
  MutationDecision d = g.DecideMutation({}, PlanChange());
  EXPECT_TRUE(d.Decision.Allow);
  EXPECT_TRUE(d.Decision.AuthorizePlanReplacement);
  EXPECT_FALSE(g.HasApproval("ap-1"));
  EXPECT_TRUE(g.Resolve("ap-1", "continue", ""));
  // Snapshot leaves out tasks with no failure state, so one is added to make the root task's phase
  // visible.
  g.ObserveResult({}, FailedCommand("make"));
  EXPECT_EQ(g.Snapshot().Tasks["root"].Phase, "diagnosing");  // not left awaiting
}

TEST(GateEscalateTest, NewEpisodesDismissWaitingProposals) {
  constexpr std::string_view kDismissed =
      "blocked: user requested a revised Rari Revud action: Tool approval mode or recovery "
      "episode changed. Re-evaluate under the new mode; the previous proposal was not approved.";
  struct Case {
    const char* name;
    std::function<void(Gate&, const std::string& id)> dismiss;
  } cases[] = {
      {"mode change",
       [](Gate& g, const std::string& id) {
         // The mode is trimmed and lowercased to "ask", which differs from "auto", so the waiting
         // id is dismissed and returned.
         EXPECT_EQ(g.OnModeChange(" ASK "), std::vector<std::string>{id});
       }},
      {"begin episode", [](Gate& g, const std::string&) { g.BeginEpisode(); }},
      {"restore", [](Gate& g, const std::string&) { g.Restore({}); }},
  };
  for (const auto& c : cases) {
    Harness h;
    EscPrompter front;
    front.Install(h);
    Gate& g = h.Build();
    // The first report only sets the baseline mode. Without it the later "ask" would be the first
    // one and would dismiss nothing.
    EXPECT_TRUE(g.OnModeChange("auto").empty());
    g.ObserveResult({}, FailedCommand("make"));
    auto pending = EscDecideAsync(g, {}, PlanChange());
    const std::string id = front.WaitPrompt(1);
    EXPECT_EQ(g.Snapshot().Tasks["root"].ApprovalID, id) << c.name;
    EXPECT_EQ(g.Snapshot().Tasks["root"].Phase, "awaiting_decision") << c.name;
    c.dismiss(g, id);
    MutationDecision d = EscGet(pending);
    EXPECT_TRUE(d.Decision.Blocked) << c.name;
    EXPECT_EQ(d.Decision.Message, kDismissed) << c.name;
    EXPECT_FALSE(g.HasApproval(id)) << c.name;
    // Each of the three ways rotates exactly once, from "ep:1" to "ep:2".
    EXPECT_EQ(g.EpisodeID(), "ep:2") << c.name;
  }
}

TEST(GateEscalateTest, ApprovalEvent) {
  FailureEvent f;
  f.Tool = "bash";
  f.ErrSummary = "exit 1";
  f.SourceAgent = "sub-2";
  PendingProposal p;
  p.Tool = "update_plan";
  p.Preview = "1. new";
  p.ChangeKind = "scope";
  p.Rationale = std::string(kEscNoReviewer);
  p.Diagnosis = "note";
  p.PlanBefore = "1. old";
  p.PlanAfter = "1. new";
  event::Approval a = ToEventApproval("ap-3", &f, p);
  EXPECT_EQ(a.ID, "ap-3");
  EXPECT_EQ(a.Tool, "update_plan");
  // The proposal has no subject, so the preview is used instead.
  EXPECT_EQ(a.Subject, "1. new");
  EXPECT_EQ(a.Reason, kEscNoReviewer);
  EXPECT_TRUE(a.Fresh);
  EXPECT_EQ(a.Kind, "recovery");
  EXPECT_EQ(a.RawInput, "");
  ASSERT_TRUE(a.Recovery);
  event::RecoveryApproval want{.SourceAgent = "sub-2",
                               .FailedTool = "bash",
                               .FailedSummary = "exit 1",
                               .Diagnosis = "note",
                               .NextTool = "update_plan",
                               .NextAction = "1. new",
                               .ChangeKind = "scope",
                               .ChangeRationale = std::string(kEscNoReviewer),
                               .ReviewRationale = std::string(kEscNoReviewer),
                               .PlanBefore = "1. old",
                               .PlanAfter = "1. new"};
  EXPECT_EQ(*a.Recovery, want);

  PendingProposal bare;
  bare.Tool = "bash";
  event::Approval b = ToEventApproval("ap-4", nullptr, bare);
  // With neither subject nor preview the tool name is used, while NextAction below stays empty.
  EXPECT_EQ(b.Subject, "bash");
  EXPECT_EQ(b.Reason, "Plan change requires confirmation");
  EXPECT_EQ(b.Recovery->NextAction, "");
}

TEST(GateEscalateTest, DecisionFromResolve) {
  EXPECT_EQ(decisionFromResolve("revise", " try smaller ").Message,
            "blocked: user requested a revised Rari Revud action: try smaller");
  // Accepted at this level; it is Resolve that refuses the action for a plan change.
  EXPECT_TRUE(decisionFromResolve("continue_task", "").Allow);
  // Actions are matched by exact case, and an unknown one blocks instead of allowing.
  auto d = decisionFromResolve("Continue", "");
  EXPECT_TRUE(d.Blocked);
  EXPECT_EQ(d.Message, "blocked: unknown Rari Revud action");
}

}  // namespace
}  // namespace kestovan::recovery
