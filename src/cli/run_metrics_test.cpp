/*
 * Compares the metrics file byte for byte with the expected JSON, for a run without events and for
 * a mixed one, and checks that a failed write names its path. The mixed run sends events and
 * audits through a notification sink into metricsSink and on to a recording sink. It then takes
 * the copy of the counts, merges the capability counters into it and writes the file.
 */
#include "cli/run_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/context.h"
#include "notify/notify.h"
#include "testsupport/temp_dir.h"

namespace kestovan::cli {
namespace {

// Reads the raw bytes, so key order, indentation and a stray final line feed all count. A file
// that cannot be opened gives an empty string, which then fails the comparison.
std::string metricsTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A null currency leaves the event without prices, the case in which tokens count but cost does
// not.
event::Event metricsTestUsage(int64_t prompt, int64_t completion, int64_t hit, int64_t miss,
                              const char* currency, std::string source = "executor") {
  event::Event e;
  e.Kind = event::Kind::Usage;
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = prompt;
  u->CompletionTokens = completion;
  u->CacheHitTokens = hit;
  u->CacheMissTokens = miss;
  e.Usage = u;
  if (currency != nullptr) {
    auto p = std::make_shared<provider::Pricing>();
    // Prices are per million tokens. The first event below has 600 cache hits, 400 other input
    // tokens and 200 output tokens: (600 * 0.5 + 400 * 2 + 200 * 8) / 1000000 = 0.0027.
    p->CacheHit = 0.5;
    p->Input = 2;
    p->Output = 8;
    p->Currency = currency;
    e.Pricing = p;
  }
  e.UsageSource = std::move(source);
  return e;
}

// A run with no usage at all: zeros, an empty currency, no "capability_" keys, two-space indent,
// no final line feed, mode 0644.
TEST(Metrics, EmptyRunFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/metrics.json";
  ASSERT_FALSE(writeMetrics(path, RunMetrics{}));
  EXPECT_EQ(metricsTestRead(path), R"({
  "prompt_tokens": 0,
  "completion_tokens": 0,
  "cache_hit_tokens": 0,
  "cache_miss_tokens": 0,
  "steps": 0,
  "cost": 0,
  "currency": "",
  "compactions": 0,
  "readiness_checks": 0,
  "readiness_allowed": 0,
  "readiness_blocks": 0,
  "readiness_recoveries": 0,
  "readiness_errors": 0,
  "readiness_missing_project_checks": 0,
  "readiness_incomplete_todos": 0,
  "readiness_command_mismatches": 0,
  "readiness_missing_acceptance_criteria": 0,
  "readiness_missing_verification": 0,
  "readiness_missing_review": 0,
  "readiness_missing_signoff": 0,
  "readiness_missing_action_evidence": 0,
  "readiness_missing_mutation": 0
})");
  // Readable by others even under a strict umask.
  const mode_t old_umask = umask(077);
  // Under this umask an ordinary create with 0644 would end as 0600, so the check below passes
  // only if the writer sets the mode itself.
  ASSERT_FALSE(writeMetrics(path, RunMetrics{}));
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  umask(old_umask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A whole run through the sink chain of a one-shot run with notifications on: the metrics sink
// inside the notification sink still receives the readiness audits, every event reaches the
// innermost sink, and the file holds the exact totals.
TEST(Metrics, CountsARunBehindNotifications) {
  // Declared before the sinks because the lambda holds a reference to it; locals are destroyed in
  // reverse order, so it outlives them.
  std::vector<event::Kind> seen;
  auto inner = std::make_shared<event::FuncSink>([&](event::Event e) { seen.push_back(e.Kind); });
  auto metrics = std::make_shared<metricsSink>(inner);
  struct NullSender : notify::Sender {
    base::Error Send(const base::Context&, const notify::Message&) override { return {}; }
  };
  std::shared_ptr<event::Sink> chain = event::Sync(notify::NewSink(
      base::Background(), metrics, std::make_shared<NullSender>(), {true, true, true, true}));

  chain->Emit(metricsTestUsage(1000, 200, 600, 0, "CNY"));  // 400 billed input: 0.0027
  chain->Emit(metricsTestUsage(300, 50, 0, 0, "CNY"));      // no split, all input: 0.001
  chain->Emit(metricsTestUsage(10, 10, 0, 0, nullptr));     // unpriced
  chain->Emit(metricsTestUsage(100, 20, 0, 100, "CNY", "capability-router"));  // 0.00036
  event::Event started;
  started.Kind = event::Kind::CompactionStarted;
  chain->Emit(started);
  // The end of a compaction must reach the inner sink but not be counted, so two compaction events
  // give a count of 1.
  event::Event done;
  done.Kind = event::Kind::CompactionDone;
  chain->Emit(done);

  // Every gap gets a different number, so two swapped fields would show up in the file.
  event::ReadinessAudit blocked;
  blocked.Result = "blocked";
  blocked.MissingProjectChecks = 1;
  blocked.IncompleteTodos = 2;
  blocked.CommandMismatchMissing = 3;
  blocked.MissingAcceptanceCriteria = 4;
  blocked.MissingVerification = 5;
  blocked.MissingReview = 6;
  blocked.MissingSignoff = 7;
  blocked.MissingActionEvidence = 8;
  blocked.MissingMutation = 9;
  // This count has no field in the metrics, and the expected text below has no key for it.
  blocked.MissingCapabilities = 10;
  event::ReadinessAudit allowed;
  allowed.Result = "allowed";
  allowed.Recovered = true;
  event::ReadinessAudit errored;
  errored.Result = "errored";
  errored.MissingReview = 1;
  for (const auto& a : {blocked, allowed, errored}) event::RecordReadinessAudit(chain, a);

  // Four usage and two compaction events; the audits take their own path and do not arrive as
  // events.
  EXPECT_EQ(seen.size(), 6u);
  RunMetrics m = metrics->Metrics();
  capability::AuditCounters audit;
  audit.Routes = 2;
  audit.MCPCall = 1;
  // Comes on top of the 100 router tokens already counted from the event, giving 105; the cost
  // likewise becomes 0.5 + 0.00036.
  audit.RouterPromptTokens = 5;
  audit.RouterCost = 0.5;
  MergeCapabilityAuditCounters(&m, audit);
  MergeCapabilityAuditCounters(nullptr, audit);

  testsupport::TempDir dir;
  const std::string path = dir.path() + "/m.json";
  ASSERT_FALSE(writeMetrics(path, RunMetrics{}));  // replaced below
  ASSERT_FALSE(writeMetrics(path, m));
  // The cost is 0.0027 + 0.001 + 0.00036, with nothing from the unpriced event, whose tokens and
  // step are included. Missing reviews are 6 + 1 from two audits.
  EXPECT_EQ(metricsTestRead(path), R"({
  "prompt_tokens": 1410,
  "completion_tokens": 280,
  "cache_hit_tokens": 600,
  "cache_miss_tokens": 100,
  "steps": 4,
  "cost": 0.00406,
  "currency": "CNY",
  "compactions": 1,
  "readiness_checks": 3,
  "readiness_allowed": 1,
  "readiness_blocks": 1,
  "readiness_recoveries": 1,
  "readiness_errors": 1,
  "readiness_missing_project_checks": 1,
  "readiness_incomplete_todos": 2,
  "readiness_command_mismatches": 3,
  "readiness_missing_acceptance_criteria": 4,
  "readiness_missing_verification": 5,
  "readiness_missing_review": 7,
  "readiness_missing_signoff": 7,
  "readiness_missing_action_evidence": 8,
  "readiness_missing_mutation": 9,
  "capability_routes": 2,
  "capability_mcp_call": 1,
  "capability_router_prompt_tokens": 105,
  "capability_router_completion_tokens": 20,
  "capability_router_cost": 0.50036
})");
}

// Uses a regular file where a directory is needed, so the write fails whatever the user's
// permissions are.
TEST(Metrics, WriteFailure) {
  testsupport::TempDir dir;
  const std::string blocker = dir.path() + "/file";
  ASSERT_FALSE(writeMetrics(blocker, RunMetrics{}));
  auto err = writeMetrics(blocker + "/m.json", RunMetrics{});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(blocker), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace kestovan::cli
