/*
 * Checks how approvalManager hands out, answers, releases and drops approval requests, along with
 * the free helpers that normalise modes and pick out protected tools. Registering a request yields
 * an id and a reply queue; resolving the id, or a mode change that now allows it, gives the queue
 * back so that the caller can send the answer. Pre-approval is the other path: it says whether
 * mode, plan execution or a session grant settles a call without a prompt. The managers share a
 * policy with one ask rule and mostly a zero wait time, and the last test runs both answering
 * paths against each other on threads.
 */
#include "control/approvals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "permission/policy.h"

namespace kestovan::control {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A policy that asks about "git push" and denies nothing else by rule.
permission::Policy apprtestPolicy() { return permission::New("ask", {}, {"Bash(git push:*)"}, {}); }

// Reduces what setMode released to bare ids, keeping their order, so that matchers can compare
// them with the ids returned by registration.
std::vector<std::string> apprtestIDs(const std::vector<drainedApproval>& drained) {
  std::vector<std::string> out;
  for (const drainedApproval& d : drained) out.push_back(d.id);
  return out;
}

// Case and outer blanks do not matter, so " DONT-ASK  " becomes "dontAsk". Inner blanks do: "dont
// ask" matches no spelling and, like "sometimes" and the empty string, falls back to "ask", so an
// unknown mode prompts rather than approves.
TEST(ApprovalModes, EverySpellingNormalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"Deny", "dontAsk"},    {" DONT-ASK  ", "dontAsk"}, {"dontAsk", "dontAsk"},
      {"dontask", "dontAsk"}, {"Full-Access", "yolo"},    {"bypass", "yolo"},
      {"full", "yolo"},       {"YOLO", "yolo"},           {"auto", "auto"},
      {" Allow ", "auto"},    {"approve", "auto"},        {"", "ask"},
      {"ask", "ask"},         {"sometimes", "ask"},       {"dont ask", "ask"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeToolApprovalMode(in), want) << in;
}

// Unlike mode names, tool names are compared as they stand: neither "Remember" nor " forget"
// counts as a protected tool.
TEST(ApprovalModes, TheFiveFreshToolsAreMatchedExactly) {
  for (const char* t : {"remember", "forget", "config_write", "exit_plan_mode", "sandbox_escape"}) {
    EXPECT_TRUE(RequiresFreshHumanApprovalTool(t)) << t;
  }
  for (const char* t : {"Remember", " forget", "bash", "", "workspace_trust", "mcp_launch"}) {
    EXPECT_FALSE(RequiresFreshHumanApprovalTool(t)) << t;
  }
  // Being protected and being grantable for a session are separate properties. These two accept a
  // grant, tied to its subject, as the SessionGrants test shows.
  EXPECT_TRUE(allowsFreshSessionGrantTool("config_write"));
  EXPECT_TRUE(allowsFreshSessionGrantTool("sandbox_escape"));
  EXPECT_FALSE(allowsFreshSessionGrantTool("remember"));
  EXPECT_FALSE(allowsFreshSessionGrantTool("exit_plan_mode"));
}

// Approvals and asks draw from one counter, giving 1, 2, 3 here, so an id never names both an
// approval and a question.
TEST(ApprovalManager, IDsCountUpAcrossApprovalsAndAsks) {
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  EXPECT_FALSE(m.hasPending());
  auto [first, reply] = m.registerWithInput("bash", "ls", "", R"({"command":"ls"})");
  EXPECT_EQ(first, "1");
  // One slot is enough for the single answer, and lets the answering side send without a receiver
  // already waiting.
  EXPECT_EQ(reply->Capacity(), 1u);
  auto [ask, ask_reply] = m.registerAsk({event::AskQuestion{.ID = "q"}});
  EXPECT_EQ(ask, "2");
  EXPECT_EQ(m.registerWithInput("bash", "pwd", "", "").first, "3");
  EXPECT_TRUE(m.hasPending());

  // Unknown ids are ignored; resolving removes, so a second resolve finds nothing.
  EXPECT_EQ(m.resolve("9").reply, nullptr);
  // Cancelling an id that was not issued must leave the rest alone; requests 1 and 2 are still
  // resolved below.
  m.cancel("9");
  m.cancelAsk("9");
  EXPECT_FALSE(std::get<2>(m.resolveAsk("1")));  // an approval id is no ask id
  pendingApproval p = m.resolve("1");
  EXPECT_EQ(p.tool, "bash");
  EXPECT_EQ(p.rawInput, R"({"command":"ls"})");
  // The queue must be the same object that registration returned, or the answer would not reach
  // whoever waits on it.
  EXPECT_EQ(p.reply, reply);
  EXPECT_EQ(m.resolve("1").reply, nullptr);
  auto [questions, got, found] = m.resolveAsk("2");
  EXPECT_TRUE(found);
  EXPECT_EQ(got, ask_reply);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].ID, "q");
  // Request 3 is the last one left, so hasPending turning false also proves that resolving 1 and 2
  // removed them.
  m.cancel("3");
  EXPECT_FALSE(m.hasPending());
}

TEST(ApprovalManager, YoloApprovesAllButTheFreshToolsAndNeverAFreshRequest) {
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  // Baseline in the starting mode: without a grant the call has to be prompted, so the approvals
  // below come from yolo.
  EXPECT_FALSE(m.preApproved("web_fetch", "https://a.test", ""));
  m.setMode("yolo");
  EXPECT_EQ(m.mode(), "yolo");
  EXPECT_TRUE(m.preApproved("web_fetch", "https://a.test", ""));
  // Yolo overrides the policy's ask rule for "git push", which plan execution and auto mode do
  // not.
  EXPECT_TRUE(m.preApproved("bash", "git push origin", ""));
  for (const char* t : {"remember", "forget", "config_write", "exit_plan_mode", "sandbox_escape"}) {
    EXPECT_FALSE(m.preApproved(t, "x", "")) << t;
    EXPECT_FALSE(m.preApprovedForRequiredHuman(t, "x")) << t;
  }
  // A fresh request ignores the mode; one that requires a human takes yolo as that human.
  EXPECT_FALSE(m.preApprovedForDecision("web_fetch", "https://a.test", "", true));
  EXPECT_TRUE(m.preApprovedForDecisionOptions("web_fetch", "https://a.test", "", false, true));
  m.setMode("ask");
  EXPECT_FALSE(m.preApprovedForDecisionOptions("web_fetch", "https://a.test", "", false, true));
  // A session grant ranks above the fresh flag. It is recorded by tool name for web_fetch, so a
  // different address passes even though the mode is back to "ask" and the request is fresh.
  m.grantSession("web_fetch", "https://a.test");
  EXPECT_TRUE(m.preApprovedForDecision("web_fetch", "https://other.test", "", true));
}

TEST(ApprovalManager, PlanExecutionApprovesWhatNoAskRuleHoldsBack) {
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  m.setPlanAutoApprove(true);
  // No ask rule matches "git status", so plan execution lets it through, while "git push origin"
  // matches the rule and still needs a prompt.
  EXPECT_TRUE(m.preApproved("bash", "git status", R"({"command":"git status"})"));
  EXPECT_FALSE(m.preApproved("bash", "git push origin", R"({"command":"git push origin"})"));
  // Without arguments the subject is judged.
  EXPECT_FALSE(m.preApproved("bash", "git push origin", ""));
  // Plan execution does not reach the protected tools, even where no policy rule mentions them.
  EXPECT_FALSE(m.preApproved("config_write", "/home/u/.kestovan/config.toml", ""));
  // The fresh flag defeats plan execution just as it defeats yolo.
  EXPECT_FALSE(m.preApprovedForDecision("bash", "git status", "", true));
  m.setPlanAutoApprove(false);
  // The same call passed above, so switching the flag off leaves no lasting grant behind.
  EXPECT_FALSE(m.preApproved("bash", "git status", R"({"command":"git status"})"));
}

TEST(ApprovalManager, SessionGrants) {
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  // A shell grant covers the command's prefix; other tools by name.
  m.grantSession("bash", "git status --short");
  // Granting "git status --short" stores a prefix shorter than the full command but longer than
  // "git": "git status" is covered and "git log" is not.
  EXPECT_TRUE(m.preApproved("bash", "git status", ""));
  EXPECT_FALSE(m.preApproved("bash", "git log", ""));
  m.grantSession("web_fetch", "https://a.test/x");
  EXPECT_TRUE(m.preApproved("web_fetch", "https://b.test/y", ""));

  // The protected tools without session grants stay protected even with a grant recorded.
  for (const char* t : {"remember", "forget", "exit_plan_mode"}) {
    // Recording is accepted silently; the refusal comes at lookup. A caller therefore cannot take
    // a grantSession call as proof that the next request will pass.
    m.grantSession(t, "note");
    EXPECT_FALSE(m.preApproved(t, "note", "")) << t;
    EXPECT_FALSE(m.preApprovedForDecision(t, "note", "", true)) << t;
  }

  // A sandbox escape or config write grant covers the exact subject shown, nothing else.
  m.grantSession("sandbox_escape", "run unconfined once: make test");
  // The subject text is the key of the grant, so the code that grants and the code that checks
  // must build it identically.
  EXPECT_TRUE(
      m.preApprovedForDecision("sandbox_escape", "run unconfined once: make test", "", true));
  EXPECT_FALSE(
      m.preApprovedForDecision("sandbox_escape", "run unconfined once: rm -rf ~", "", true));
  // An empty subject must not count as a match for a recorded grant.
  EXPECT_FALSE(m.preApprovedForDecision("sandbox_escape", "", "", true));
  m.grantSession("config_write", "write Kestovan config: /u/config.toml");
  EXPECT_TRUE(
      m.preApprovedForDecision("config_write", "write Kestovan config: /u/config.toml", "", true));
  EXPECT_FALSE(
      m.preApprovedForDecision("config_write", "write Kestovan config: /u/other.toml", "", true));
  // A bare grant text restored from elsewhere does not widen them again.
  m.restoreSessionAuthorizations({"sandbox_escape", "config_write"}, {});
  // Restoring the plain tool name would be enough for an ordinary tool, but here the subject still
  // has to match, and "ls" was not granted.
  EXPECT_FALSE(m.preApprovedForDecision("sandbox_escape", "run unconfined once: ls", "", true));
  EXPECT_FALSE(m.preApprovedForDecision("config_write", "write Kestovan config: /x", "", true));
}

// Each request differs in what holds it back: nothing special, an ask rule, the fresh flag, the
// need for a human, or a protected tool. Stepping through the modes then shows which of them each
// mode releases.
TEST(ApprovalManager, ModeChangesReleaseWhatTheNewModeAllows) {
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  const std::string ordinary = m.registerWithInput("web_fetch", "https://a.test", "", "").first;
  const std::string asked = m.registerWithInput("bash", "git push origin", "", "").first;
  const std::string fresh =
      m.registerDecisionKindWithInput("web_fetch", "https://b.test", "", true, false, "", "", {})
          .first;
  const std::string human =
      m.registerDecisionKindWithInput("web_fetch", "https://c.test", "", false, true, "", "", {})
          .first;
  const std::string escape = m.registerWithInput("sandbox_escape", "run: x", "", "").first;
  m.registerAsk({});

  EXPECT_THAT(m.setMode("ask"), IsEmpty());
  EXPECT_THAT(m.setMode("dontAsk"), IsEmpty());
  // Auto releases the plain request only. The "git push" one is held by the ask rule and the other
  // three by their flags or tool.
  EXPECT_THAT(apprtestIDs(m.setMode("auto")), ElementsAre(ordinary));
  // Released requests leave the pending set, so repeating the mode hands out nothing twice.
  // Callers rely on this to send one answer per request.
  EXPECT_THAT(apprtestIDs(m.setMode("auto")), IsEmpty());
  // Yolo overrides the ask rule and stands in for the required human. The ids are compared without
  // regard to order.
  EXPECT_THAT(apprtestIDs(m.setMode("yolo")), UnorderedElementsAre(asked, human));

  auto [approvals, asks] = m.snapshotPrompts();
  std::vector<std::string> left;
  for (const auto& a : approvals) left.push_back(a.ID);
  // No mode used here can release a fresh request or a sandbox escape; both stay pending until
  // resolved, cancelled or cleared.
  EXPECT_THAT(left, UnorderedElementsAre(fresh, escape));
  EXPECT_EQ(asks.size(), 1u);  // questions are never released
}

// The text fields all hold different values, so a snapshot that swapped two of them would fail.
TEST(ApprovalManager, SnapshotPromptsCopiesEveryField) {
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  auto rec = std::make_shared<event::RecoveryApproval>();
  rec->FailedTool = "bash";
  m.registerDecisionKindWithInput("bash", "make", "why", true, false, R"({"command":"make"})",
                                  "recovery", rec);
  m.registerAsk({event::AskQuestion{.ID = "q1", .Prompt = "which?"}});
  auto [approvals, asks] = m.snapshotPrompts();
  ASSERT_EQ(approvals.size(), 1u);
  const event::Approval& a = approvals[0];
  EXPECT_EQ(a.ID, "1");
  EXPECT_EQ(a.Tool, "bash");
  EXPECT_EQ(a.Subject, "make");
  EXPECT_EQ(a.Reason, "why");
  EXPECT_EQ(a.RawInput, R"({"command":"make"})");
  EXPECT_TRUE(a.Fresh);
  EXPECT_EQ(a.Kind, "recovery");
  ASSERT_NE(a.Recovery, nullptr);
  // Reads through the pointer; the test checks the content and leaves open whether the snapshot
  // shares the record or copies it.
  EXPECT_EQ(a.Recovery->FailedTool, "bash");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].ID, "2");
  EXPECT_EQ(asks[0].Questions[0].Prompt, "which?");
}

TEST(ApprovalManager, ClearingForgetsWithoutAnswerAndClosesTheQueues) {
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  auto [tool_id, tool_reply] = m.registerWithInput("bash", "ls", "", "");
  auto [rec_id, rec_reply] =
      m.registerDecisionKindWithInput("bash", "x", "", false, false, "", "recovery", nullptr);
  auto [ask_id, ask_reply] = m.registerAsk({});
  // Clears by kind: the plain tool request, registered without one, must stay open and pending.
  m.clearKind("recovery");
  EXPECT_TRUE(rec_reply->Closed());
  // Closed with nothing inside is how a waiter tells "dropped" from "denied", since a denial would
  // arrive as a value.
  EXPECT_EQ(rec_reply->TryRecv(), std::nullopt);
  EXPECT_FALSE(tool_reply->Closed());
  EXPECT_TRUE(m.hasPending());
  m.clearAll();
  EXPECT_FALSE(m.hasPending());
  EXPECT_TRUE(tool_reply->Closed());
  EXPECT_TRUE(ask_reply->Closed());
  EXPECT_EQ(tool_reply->TryRecv(), std::nullopt);
  // A late answer finds no queue, so it cannot be sent to one that is already closed.
  EXPECT_EQ(m.resolve(tool_id).reply, nullptr);
}

TEST(ApprovalManager, PlanModePrefixesAreNormalisedAndBlankOnesRefused) {
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  // Outer blanks are dropped and each inner run of spaces or tabs becomes one space.
  EXPECT_EQ(normalizePlanModeReadOnlyCommandPrefix("  git \t  log  "), "git log");
  m.grantPlanModeReadOnlyCommand("git   log");
  // The lookup normalises its argument too, so spacing may differ on either side.
  EXPECT_TRUE(m.planModeReadOnlyCommandTrusted(" git log "));
  EXPECT_TRUE(m.planModeReadOnlyCommandTrusted("git log"));
  // A grant does not extend to a shorter prefix: trusting "git log" must not trust all of "git".
  EXPECT_FALSE(m.planModeReadOnlyCommandTrusted("git"));
  // This normalises to the empty string. Were it stored, the lookup of "" below would succeed.
  m.grantPlanModeReadOnlyCommand(" \t ");
  EXPECT_FALSE(m.planModeReadOnlyCommandTrusted(""));
  EXPECT_THAT(m.snapshotSessionAuthorizations().second, ElementsAre("git log"));
}

TEST(ApprovalManager, SessionAuthorizationsCarryIntoAnotherManager) {
  approvalManager old(apprtestPolicy(), base::Duration::zero());
  old.grantSession("web_fetch", "https://a.test");
  old.grantSession("sandbox_escape", "run unconfined once: make");
  old.grantPlanModeReadOnlyCommand("git log");
  auto [grants, prefixes] = old.snapshotSessionAuthorizations();

  approvalManager next(apprtestPolicy(), base::Duration::zero());
  // Granted before the restore to show that restoring adds to what the manager holds instead of
  // replacing it.
  next.grantPlanModeReadOnlyCommand("ls");
  // Restored texts are kept as given (not normalised).
  next.restoreSessionAuthorizations(grants, {"git log", "cat  -n"});
  EXPECT_TRUE(next.preApproved("web_fetch", "https://z.test", ""));
  EXPECT_TRUE(next.preApprovedForDecision("sandbox_escape", "run unconfined once: make", "", true));
  EXPECT_TRUE(next.planModeReadOnlyCommandTrusted("git log"));
  EXPECT_TRUE(next.planModeReadOnlyCommandTrusted("ls"));
  // The double space in "cat  -n" survives, which shows that restore bypasses the normalising done
  // by the grant call.
  EXPECT_THAT(next.snapshotSessionAuthorizations().second,
              UnorderedElementsAre("ls", "git log", "cat  -n"));
}

TEST(ApprovalManager, WaitContextEndsOnlyWithATimeOut) {
  const auto [parent, cancel_parent] = base::WithCancel(base::Background());
  approvalManager unlimited(apprtestPolicy(), base::Duration::zero());
  auto [ctx, cancel] = unlimited.waitContext(parent);
  // A zero duration means no limit rather than an immediate timeout.
  EXPECT_EQ(ctx.Deadline(), std::nullopt);
  cancel();  // does nothing to the request's context
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(parent.Done());

  approvalManager limited(apprtestPolicy(), std::chrono::hours(1));
  auto [timed, cancel_timed] = limited.waitContext(parent);
  EXPECT_NE(timed.Deadline(), std::nullopt);
  cancel_parent();
  // The timed context is derived from the parent, so cancelling the parent ends it long before the
  // hour is up.
  EXPECT_TRUE(timed.Done());
  EXPECT_TRUE(ctx.Done());  // the unlimited one is the parent itself
  cancel_timed();
}

// Answers from several front-end tasks race with mode changes: every request gets exactly one
// value, and no send ever finds its queue full.
TEST(ApprovalManagerConcurrency, EveryRequestIsAnsweredOnce) {
  // Four tasks with 200 requests each use up ids 1 to 800. The counter starts at 1 and nothing
  // else registers here, so the answerer can simply scan that range.
  approvalManager m(apprtestPolicy(), base::Duration::zero());
  constexpr int kPerTask = 200;
  constexpr int kTasks = 4;
  std::mutex mu;
  std::vector<approvalReplyQueue> queues;
  std::atomic<int> failed_sends = 0;
  // Keeps both loops alive while hasPending is briefly false between two registrations.
  std::atomic<bool> registering = true;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; t++) {
      tasks.emplace_back([&] {
        for (int i = 0; i < kPerTask; i++) {
          auto reply = m.registerWithInput("web_fetch", "https://a.test", "", "").second;
          std::lock_guard lock(mu);
          queues.push_back(reply);
        }
      });
    }
    // Nothing receives during the test, so a queue stays full after its first value. A request
    // handed to both the answerer and the mode changer would make the second send fail and be
    // counted.
    auto answer = [&](const approvalReplyQueue& q) {
      if (!q->TrySend(approvalReply{.allow = true})) failed_sends++;
    };
    std::jthread answerer([&] {
      while (registering || m.hasPending()) {
        for (int id = 1; id <= kPerTask * kTasks; id++) {
          pendingApproval p = m.resolve(std::to_string(id));
          if (p.reply) answer(p.reply);
        }
      }
    });
    // Competes with the answerer for the same requests: whichever of resolve and setMode removes
    // an entry owns its answer.
    std::jthread modes([&] {
      while (registering || m.hasPending()) {
        for (const drainedApproval& d : m.setMode("auto")) answer(d.reply);
        m.setMode("ask");
      }
    });
    // Registration must finish before the flag drops, or the loops could stop with requests still
    // to come. The flag must drop before the scope ends, because the destructors of the other two
    // threads join loops that would otherwise not finish.
    for (int t = 0; t < kTasks; t++) tasks[t].join();
    registering = false;
  }
  EXPECT_EQ(failed_sends, 0);
  ASSERT_EQ(queues.size(), static_cast<size_t>(kPerTask * kTasks));
  for (const auto& q : queues) {
    // Zero would mean a request was removed without being answered; a second value is already
    // ruled out by the failed send count.
    EXPECT_EQ(q->Size(), 1u);
  }
}

}  // namespace
}  // namespace kestovan::control
