// The capability route gate and the delivery review gate over the real capability and evidence
// ledgers, and a turn whose answer waits for a required capability.
#include "agent/capgate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "base/json.h"
#include "skill/store.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using testvendor::ChatText;
using testvendor::ChatToolCalls;
using Strings = std::vector<std::string>;

std::string capJson(const base::Json& v) { return base::CompactJson(v); }

capability::RouteDecision capRoute(
    std::initializer_list<std::pair<std::string_view, std::string_view>> ids) {
  capability::RouteDecision d;
  for (const auto& [id, policy] : ids) {
    capability::RouteCandidate c;
    c.Entry.ID = std::string(id);
    c.Policy = std::string(policy);
    c.Reason = "routed";
    d.Candidates.push_back(std::move(c));
  }
  return d;
}

// Blank text counts as a missing name, so run_skill yields no ID, whereas explore falls back to
// its own name. mcp__git__ has no tool part and yields none either.
TEST(CapabilityIDs, FromToolCalls) {
  struct {
    std::string name;
    std::string args;
    std::string want;
  } cases[] = {
      {"run_skill", R"({"name":" deploy "})", "skill:deploy"},
      {"run_skill", R"({"name":" "})", ""},
      {"read_skill", R"({"name":"security_review"})", "skill:security-review"},
      {"security_review", "{}", "skill:security-review"},
      {"review", R"({"name":"style"})", "skill:style"},
      {"explore", "not json", "skill:explore"},
      {"use_capability", R"({"capability_id":"  "})", ""},
      {"use_capability", R"({"capability_id":"mcp-server:git"})", "mcp-server:git"},
      {"mcp__git__status", "{}", "mcp-tool:git/status"},
      {"mcp__git__", "{}", ""},
      {"read_file", "{}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapabilityIDFromToolCall(c.name, c.args), c.want) << c.name << " " << c.args;
  }
}

TEST(CapabilityInvocations, OutcomesAndAudit) {
  capability::Ledger ledger = capability::NewLedger();
  capability::Audit audit = capability::NewAudit();
  // The sentinel is wrapped in a longer message, so the SkillUnavailable count below also shows
  // that base::Is looks through the wrapping.
  const base::Error unavailable =
      base::Errorf("run_skill: deploy: {}", skill::ErrInvocationUnavailable);
  RecordCapabilityInvocation(ledger, audit, "run_skill", R"({"name":"deploy"})", unavailable);
  std::optional<capability::LedgerEntry> e = ledger.Get("skill:deploy");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Outcome, "failed");
  EXPECT_EQ(e->FailureReason, unavailable.Message());
  // The padded upper-case action is still recognised as a call. The ID starts with mcp-tool:, so
  // the failure goes to the proxy counters and not to the skill counters.
  RecordCapabilityInvocation(ledger, audit, "use_capability",
                             R"({"action":" CALL ","capability_id":"mcp-tool:git/status"})",
                             base::NewError("server down"));
  // The same ID succeeds after its failure: the ledger entry takes the new outcome, while the
  // audit keeps adding up.
  RecordCapabilityInvocation(ledger, audit, "run_skill", R"({"name":"deploy"})", {});
  EXPECT_EQ(ledger.Get("skill:deploy")->Outcome, "succeeded");
  EXPECT_EQ(ledger.Get("mcp-tool:git/status")->Outcome, "failed");

  const capability::AuditCounters n = audit.Snapshot();
  // Two run_skill calls, the first failed as unavailable and the second fine, give 2 invocations,
  // 1 failure and 1 unavailable. The single proxied call failed, which gives 1 and 1.
  EXPECT_EQ(n.SkillInvocations, 2);
  EXPECT_EQ(n.SkillFailures, 1);
  EXPECT_EQ(n.SkillUnavailable, 1);
  EXPECT_EQ(n.MCPCall, 1);
  EXPECT_EQ(n.MCPCallFailures, 1);
  // Without a ledger nothing is recorded, not even the proxy call.
  RecordCapabilityInvocation({}, audit, "use_capability", R"({"action":"call"})", {});
  EXPECT_EQ(audit.Snapshot().MCPCall, 1);
}

// Three ledgers go through the gate with one shared audit, so the expected counts are running
// totals over the whole test.
TEST(CapabilityGate, RequiredPreferredAndUnavailable) {
  capability::Ledger ledger = capability::NewLedger();
  capability::Audit audit = capability::NewAudit();
  ledger.SeedCandidates(capRoute({{"skill:deploy", "require"}}));
  CapabilityGateState st;
  const std::string missing = "required capabilities not successfully invoked: skill:deploy";
  EXPECT_EQ(CapabilityGateFailure(ledger, audit, &st, false), missing);
  EXPECT_EQ(CapabilityGateFailure(ledger, audit, &st, false), missing);
  EXPECT_TRUE(st.require_miss_seen);
  EXPECT_EQ(audit.Snapshot().RequireMissing, 2);
  // The answer alone counts nothing.
  EXPECT_EQ(CapabilityGateFailure(ledger, audit, nullptr, false), missing);
  EXPECT_EQ(audit.Snapshot().RequireMissing, 2);
  ledger.MarkSucceeded("skill:deploy");
  EXPECT_EQ(CapabilityGateFailure(ledger, audit, &st, false), "");
  EXPECT_EQ(CapabilityGateFailure(ledger, audit, &st, false), "");
  // The first pass records the recovery and clears the flag; the second finds nothing to recover,
  // so the count stays at 1.
  EXPECT_EQ(audit.Snapshot().RequireRecovered, 1);
  EXPECT_FALSE(st.require_miss_seen);

  // Preferred: one reminder (marked in the ledger), then the after-reminder reason.
  capability::Ledger pref = capability::NewLedger();
  pref.SeedCandidates(capRoute({{"skill:lint", "prefer"}}));
  CapabilityGateState ps;
  // The null state leaves the entry unreminded, so the next call, made with ps, still gets the
  // first wording.
  EXPECT_THAT(CapabilityGateFailure(pref, audit, nullptr, false),
              ::testing::StartsWith("preferred capabilities not yet used"));
  EXPECT_FALSE(pref.Get("skill:lint")->Reminded);
  EXPECT_THAT(CapabilityGateFailure(pref, audit, &ps, false),
              ::testing::StartsWith("preferred capabilities not yet used"));
  EXPECT_TRUE(pref.Get("skill:lint")->Reminded);
  EXPECT_THAT(CapabilityGateFailure(pref, audit, &ps, false),
              ::testing::StartsWith("preferred capabilities still unused after reminder"));
  // One miss comes from the reminder and one from the refusal after it; the null-state call before
  // them added none.
  EXPECT_EQ(audit.Snapshot().PreferMissing, 2);
  // Declining settles a preferred capability just as a success would: the gate passes and, since
  // ps holds a preferred miss, one recovery is counted.
  ASSERT_FALSE(pref.MarkDeclined("skill:lint", "not needed"));
  EXPECT_EQ(CapabilityGateFailure(pref, audit, &ps, false), "");
  EXPECT_EQ(audit.Snapshot().PreferRecovered, 1);

  // Required but proven unavailable: passes until the turn changes something.
  capability::Ledger unav = capability::NewLedger();
  unav.SeedCandidates(capRoute({{"skill:deploy", "require"}}));
  unav.MarkUnavailable("skill:deploy", "not installed");
  EXPECT_EQ(CapabilityGateFailure(unav, audit, &st, false), "");
  EXPECT_EQ(CapabilityGateFailure(unav, audit, &st, true),
            "required capabilities unavailable (host-proven): skill:deploy: not installed");
}

// The first row drops the test, the empty path and the docs file. In the second nothing would be
// left, as matching ignores case, so the input comes back whole with its empty entry. An empty
// input stays empty.
TEST(ReviewGate, ProductionPaths) {
  struct {
    Strings in;
    Strings want;
  } cases[] = {
      {{"src/a.go", "src/a_test.go", "", "x/docs/b.md"}, {"src/a.go"}},
      {{"src/A_TEST.GO", "", "x/Docs/b.md"}, {"src/A_TEST.GO", "", "x/Docs/b.md"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductionPaths(c.in), c.want);
}

// A real evidence ledger with receipts of real call classification.
struct reviewLedger {
  // The calls on one instance record into this ledger in the order they are made, and that order
  // decides which reports come after the latest mutation.
  std::shared_ptr<evidence::Ledger> l = evidence::NewLedger();
  reviewLedger& Call(std::string_view name, const base::Json& args, bool read_only = false) {
    l->Record(evidence::ReceiptFromToolCall(name, capJson(args), true, read_only));
    return *this;
  }
  reviewLedger& Write(std::string_view path) {
    return Call("write_file", {{"path", path}, {"content", "x"}});
  }
  reviewLedger& Report(std::string_view kind, std::string_view verdict,
                       std::vector<std::string> paths, base::Json findings = base::Json::array()) {
    return Call("review_report",
                {{"kind", kind},
                 {"verdict", verdict},
                 {"reviewed_paths", paths},
                 {"findings", std::move(findings)}},
                true);
  }
};

TEST(ReviewGate, HighRiskNeedsReviewAndSecurityReview) {
  capability::Audit audit = capability::NewAudit();
  Strings warnings;
  std::set<std::string> seen;
  ReviewWarningLog log{&warnings, &seen};

  reviewLedger l;
  // ProductionPaths drops the _test.go file, finds nothing left and gives the full list back,
  // which is why the refusals below can still name it.
  l.Write("internal/auth/auth_test.go");
  EXPECT_EQ(DeliveryReviewGateFailure(*l.l, false, false, audit, &log),
            "high-risk changes require review and security_review tools after the latest "
            "mutation");
  // Only a test file changed: the review must still cover it.
  EXPECT_EQ(DeliveryReviewGateFailure(*l.l, true, true, audit, &log),
            "high-risk changes require review with review_report after the latest mutation "
            "covering: internal/auth/auth_test.go");
  const base::Json warn = base::Json::array(
      {{{"severity", "warning"}, {"summary", "token logged"}, {"path", "auth_test.go"}}});
  // The review now passes, so the refusal moves on to the security report. The review's warnings
  // are not stored yet, since the gate does that only after both reports pass.
  l.Report("review", "warn", {"internal/auth/auth_test.go"}, warn);
  EXPECT_EQ(DeliveryReviewGateFailure(*l.l, true, true, audit, &log),
            "high-risk changes require security_review with review_report after the latest "
            "mutation covering: internal/auth/auth_test.go");
  l.Report("security", "warn", {"internal/auth/auth_test.go"});
  // The answer alone stores nothing; the gate with effects stores each report's lines once.
  EXPECT_EQ(DeliveryReviewGateFailure(*l.l, true, true, audit, nullptr), "");
  EXPECT_TRUE(warnings.empty());
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(DeliveryReviewGateFailure(*l.l, true, true, audit, &log), "");
  // Two lines come from the review and one from the security report, which has no findings. The
  // verdict line stands twice because the two report keys differ, and three runs still add it once
  // per report.
  EXPECT_EQ(warnings,
            (Strings{"review verdict=warn", "auth_test.go: token logged", "review verdict=warn"}));

  // A later change with a blocking review is refused and counted.
  l.Write("internal/auth/auth.go");
  // The write above moves the starting point forward, so the two earlier reports no longer count.
  // This blocking review ends the check before a security report is looked for.
  l.Report("review", "block", {"internal/auth/auth.go"},
           base::Json::array({{{"severity", "block"}, {"summary", "bypass"}}}));
  EXPECT_EQ(DeliveryReviewGateFailure(*l.l, true, true, audit, &log),
            "structured review reported blocking findings; fix them and re-run review");
  EXPECT_EQ(audit.Snapshot().ReviewBlocks, 1);
}

TEST(ReviewGate, MediumRiskAndUnscopedChanges) {
  capability::Audit audit = capability::NewAudit();
  reviewLedger l;
  l.Write("src/render.go");
  // With no review tool the medium-risk change passes; the next call sets review_tool and the same
  // ledger is refused.
  EXPECT_EQ(DeliveryReviewGateFailure(*l.l, false, false, audit, nullptr), "");
  EXPECT_EQ(DeliveryReviewGateFailure(*l.l, true, false, audit, nullptr),
            "medium-risk changes require a successful review after the latest mutation (run the "
            "review skill; its subagent submits review_report) covering: src/render.go");
  // The report names render.go while the change is src/render.go, and the gate accepts it:
  // coverage does not need the same full path.
  l.Report("review", "pass", {"render.go"});
  EXPECT_EQ(DeliveryReviewGateFailure(*l.l, true, false, audit, nullptr), "");

  // With no mutation recorded, the gate passes before it looks at the risk, so no report is
  // needed.
  reviewLedger none;
  EXPECT_EQ(DeliveryReviewGateFailure(*none.l, true, true, audit, nullptr), "");
  // A mutation without paths is high risk and asks for the changed files first.
  none.Call("bash", {{"command", "rm -rf build"}});
  EXPECT_THAT(DeliveryReviewGateFailure(*none.l, true, true, audit, nullptr),
              ::testing::EndsWith("after the latest mutation; the mutation did not report file "
                                  "paths, so first inspect `git status --short` and `git diff` to "
                                  "identify the changed files, then submit reviewed_paths for the "
                                  "files inspected"));
}

// A routed required capability holds back the answer until the model calls it; the goal check in
// between counts nothing, and the recovery is counted once.
class CapGateTurnTest : public AgentFixture {};

TEST_F(CapGateTurnTest, RequiredCapabilityBeforeTheAnswer) {
  tools->Add(std::make_shared<tool::testing::FakeTool>("mcp__git__status", true));
  Options opts;
  opts.DeliveryProfile = true;
  opts.CapabilityAudit = capability::NewAudit();
  auto a = MakeAgent(opts);
  ASSERT_FALSE(a->CapabilityLedger());
  a->SeedCapabilityRoute(capRoute({{"mcp-tool:git/status", "require"}}));
  ASSERT_TRUE(a->CapabilityLedger());
  // The goal check gives the refusal without effects, so RequireMissing is still 0 before the turn
  // starts.
  EXPECT_EQ(a->GoalReadinessFailure(),
            "required capabilities not successfully invoked: mcp-tool:git/status");
  EXPECT_EQ(a->CapabilityAudit().Snapshot().RequireMissing, 0);

  // The replies are used in order: the first answer is refused, the second calls the required tool
  // and the third is accepted.
  Enqueue(ChatText("no need"));
  Enqueue(ChatToolCalls({{"s", "mcp__git__status", "{}"}}));
  Enqueue(ChatText("clean"));
  ASSERT_FALSE(a->Run(base::Background(), "what is the git status"));
  EXPECT_EQ(a->CapabilityLedger().Get("mcp-tool:git/status")->Outcome, "succeeded");
  const capability::AuditCounters n = a->CapabilityAudit().Snapshot();
  // One refused answer gives one miss and one notice; the answer accepted after the tool call
  // gives the one recovery.
  EXPECT_EQ(n.RequireMissing, 1);
  EXPECT_EQ(n.RequireRecovered, 1);
  EXPECT_EQ(sink->NoticeCodes(), (Strings{"final_readiness"}));
  EXPECT_EQ(a->GoalReadinessFailure(), "");
}

// The review gate runs at the top level only, and sees the registry's review tools.
TEST_F(CapGateTurnTest, ReviewGateOnlyAtTopLevel) {
  Options opts;
  opts.DeliveryProfile = true;
  // No route is seeded, so the capability gate has no ledger and stays silent; the failures
  // matched here come from the review gate.
  auto a = MakeAgent(opts);
  a->Evidence()->Record(evidence::ReceiptFromToolCall(
      "write_file", R"({"path":"internal/auth/auth.go","content":"x"})", true, false));
  EXPECT_THAT(a->GoalReadinessFailure(),
              ::testing::HasSubstr("high-risk changes require review and security_review tools"));
  // run_skill alone stands for both review tools, so the refusal changes from missing tools to a
  // missing review. The agent sees it although it was added after the agent was made.
  tools->Add(std::make_shared<tool::testing::FakeTool>("run_skill", true));
  EXPECT_THAT(a->GoalReadinessFailure(),
              ::testing::HasSubstr("high-risk changes require review with review_report after "
                                   "the latest mutation covering: internal/auth/auth.go"));
  // At depth 1 the review gate returns at once. The check asks only that its text is gone, not
  // that the result is empty.
  AgentTestAccess::setSubagentDepth(*a, 1);
  EXPECT_THAT(a->GoalReadinessFailure(), ::testing::Not(::testing::HasSubstr("high-risk")));
}

}  // namespace
}  // namespace kestovan::agent
