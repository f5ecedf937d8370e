/*
 * Tests the counting side by feeding events to a wrapped sink and comparing the batch files it
 * leaves in a temporary home, where a batch reads back as a map from signal and bucket to count.
 * The fixture's reporter has no client, so those tests send nothing. Further tables check the
 * bucket words at their limits. The last tests call Start itself: one goes through the refusals
 * and then, in builds with test endpoints, a real background upload to a fake collector; the other
 * covers a build that does not report.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "event/event.h"
#include "event/event_testing.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/types.h"
#include "recovery/gate.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetry_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Batch = std::map<std::pair<std::string, std::string>, int64_t>;
using testing::storedBatches;

event::Event ev(event::Kind kind) {
  event::Event e;
  e.Kind = kind;
  return e;
}

event::Event usage(std::string finish, int64_t hits, int64_t misses) {
  auto u = std::make_shared<provider::Usage>();
  u->FinishReason = std::move(finish);
  u->CacheHitTokens = hits;
  u->CacheMissTokens = misses;
  event::Event e = ev(event::Kind::Usage);
  e.Usage = u;
  return e;
}

// Without arguments this is a successful turn end; err and cancelled are separate because
// exitBucket accepts either as a sign of cancellation.
event::Event done(base::Error err = {}, bool cancelled = false) {
  event::Event e = ev(event::Kind::TurnDone);
  e.Err = std::move(err);
  e.Cancelled = cancelled;
  return e;
}

// A reporter without a client over a private home, and the batches its sinks store.
class TelemetryReporterTest : public ::testing::Test {
 protected:
  // With a null client StartBackgroundFlush would do nothing, so batches stay in home_ for Batches
  // to read.
  std::shared_ptr<Reporter> MakeReporter(const StartOptions& opts) {
    return std::make_shared<Reporter>(nullptr, opts.Version, home_.path(), staticCounters(opts));
  }
  std::vector<Batch> Batches() const { return storedBatches(home_.path()); }

  testsupport::TempDir home_;
  // These values reach their buckets only through normalisation: "Balanced" becomes "balanced",
  // "acceptEdits" becomes "auto" and "zh-CN" becomes "zh".
  StartOptions opts_{.Setting = "on",
                     .Version = "v2.0.0-Beta.1",
                     .Mode = "tui",
                     .Profile = "Balanced",
                     .PermissionMode = "acceptEdits",
                     .SessionMode = "resume",
                     .Language = "zh-CN"};
};

TEST_F(TelemetryReporterTest, AnAbsentReporterDoesNothing) {
  auto inner = std::make_shared<event::testing::RecordingSink>();
  std::shared_ptr<event::Sink> as_sink = inner;
  EXPECT_EQ(Wrap(nullptr, as_sink), as_sink);
  RecordRecovery(nullptr, recovery::Metrics{.FailureEvents = 3});
  EXPECT_FALSE(fs::exists(home_ / "cli-telemetry-pending"));
}

TEST_F(TelemetryReporterTest, OneBatchPerTurnWithTheStaticCountersFirst) {
  auto inner = std::make_shared<event::testing::RecordingSink>();
  auto sink = MakeReporter(opts_)->Wrap(inner);
  // Between turns: joins the next batch.
  event::Event compaction = ev(event::Kind::CompactionStarted);
  compaction.Compaction.Trigger = "Manual";
  // Emitted before any TurnStarted, it is counted but not stored until the turn ends, since only
  // turnDone writes.
  sink->Emit(compaction);
  sink->Emit(ev(event::Kind::TurnStarted));
  sink->Emit(usage("", 0, 0));
  sink->Emit(done());
  ASSERT_EQ(Batches().size(), 1u);
  // Seven static counters, then seven from the events. Whole maps are compared, so a counter too
  // many fails as well as a missing one, while the order written here does not matter.
  EXPECT_EQ(Batches()[0], (Batch{{{"client_surface", "cli"}, 1},
                                 {{"client_version", "v2_0_0_beta_1"}, 1},
                                 {{"cli_mode", "tui"}, 1},
                                 {{"cli_profile", "balanced"}, 1},
                                 {{"cli_permission_mode", "auto"}, 1},
                                 {{"cli_session_mode", "resume"}, 1},
                                 {{"settings_language", "zh"}, 1},
                                 {{"compaction", "manual"}, 1},
                                 {{"turns", "count"}, 1},
                                 {{"finish_reason", "unknown"}, 1},
                                 {{"cache_hit", "unknown"}, 1},
                                 {{"empty_final", "yes"}, 1},
                                 {{"cli_exit", "success"}, 1},
                                 {{"cli_turn_latency", "lt_1s"}, 1}}));

  // The second turn: text, two usage replies, tool errors; no static counters.
  fs::remove_all(home_ / "cli-telemetry-pending");
  // The same sink goes on: its counters were cleared when the first batch was stored, so the
  // static ones are absent from the second.
  sink->Emit(ev(event::Kind::TurnStarted));
  event::Event text = ev(event::Kind::Text);
  text.Text = "hello";
  sink->Emit(text);
  // 3 of 100 tokens is 3 percent and falls in "1_24"; 9 of 10 is 90 percent and falls in "90_100".
  sink->Emit(usage("tool_calls", 3, 97));
  sink->Emit(usage("STOP", 9, 1));
  // Four of these are counted, each in a different bucket; the empty text is no error and adds
  // nothing. "context deadline exceeded" matches on "deadline".
  for (const char* err :
       {"Permission denied by rule", "context deadline exceeded", "no such file", "boom", ""}) {
    event::Event r = ev(event::Kind::ToolResult);
    r.Tool.Err = err;
    sink->Emit(r);
  }
  // Event 14 for the inner sink: four in the first round, then a start, a text, two usages, five
  // tool results and this one.
  sink->Emit(done());
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Batches()[0], (Batch{{{"turns", "count"}, 1},
                                 {{"finish_reason", "tool_calls"}, 1},
                                 {{"finish_reason", "stop"}, 1},
                                 {{"cache_hit", "1_24"}, 1},
                                 {{"cache_hit", "90_100"}, 1},
                                 {{"tool_error", "permission"}, 1},
                                 {{"tool_error", "timeout"}, 1},
                                 {{"tool_error", "not_found"}, 1},
                                 {{"tool_error", "other"}, 1},
                                 {{"cli_exit", "success"}, 1},
                                 {{"cli_turn_latency", "lt_1s"}, 1}}));
  // Every event reached the inner sink.
  EXPECT_EQ(inner->Events().size(), 14u);
  EXPECT_EQ(inner->Of(event::Kind::Text)[0].Text, "hello");

  // A turn that never finishes stores nothing.
  sink->Emit(ev(event::Kind::TurnStarted));
  // The one batch is still the second turn's: a TurnStarted alone writes no file.
  EXPECT_EQ(Batches().size(), 1u);
}

TEST_F(TelemetryReporterTest, EmptyFinalAndCancelledTurns) {
  auto sink = MakeReporter(opts_)->Wrap(std::make_shared<event::testing::RecordingSink>());
  sink->Emit(ev(event::Kind::TurnStarted));
  event::Event notice = ev(event::Kind::Notice);
  notice.Code = "empty_final";
  sink->Emit(notice);
  sink->Emit(done());
  ASSERT_EQ(Batches().size(), 1u);
  // The notice has counted the empty answer and set empty_final_seen_, so the turn's end adds no
  // second one; without the flag the count would be 2.
  EXPECT_EQ((Batches()[0][{"empty_final", "yes"}]), 1);

  struct Case {
    event::Event done;
    std::string exit;
    std::string provider;  // "" for none
  };
  // Carries an error of no known kind as well, so the row shows that the outcome wins over "error"
  // and that no provider counter appears.
  event::Event paused = done(base::NewError("paused"));
  paused.Outcome = "recovery_paused";
  // The first row wraps Canceled in another error and sets no Cancelled flag; the second sets the
  // flag without an error. Both must exit as "cancelled", but only the first has an error for the
  // provider bucket.
  const Case cases[] = {
      {done(base::Errorf("turn: {}", base::Canceled)), "cancelled", "cancelled"},
      {done({}, true), "cancelled", ""},
      {paused, "recovery_paused", ""},
      {done(base::MakeError<provider::APIError>("p", 429, "")), "error", "rate_limit"},
  };
  for (const auto& c : cases) {
    // Leaves each row with only its own batch to read.
    fs::remove_all(home_ / "cli-telemetry-pending");
    sink->Emit(ev(event::Kind::TurnStarted));
    sink->Emit(c.done);
    auto batches = Batches();
    ASSERT_EQ(batches.size(), 1u);
    // Not const, because operator[] below inserts a zero for a missing key; the comparison with 1
    // then fails instead of throwing.
    Batch& b = batches[0];
    EXPECT_EQ((b[{"cli_exit", c.exit}]), 1) << c.exit;
    // None of the rows emits text, so the counter is there exactly when the turn ended without an
    // error, a cancelled one included.
    EXPECT_EQ(b.count({"empty_final", "yes"}), c.done.Err ? 0u : 1u) << c.exit;
    size_t provider_errors = 0;
    for (auto& [key, n] : b) provider_errors += key.first == "provider_error" ? 1 : 0;
    EXPECT_EQ(provider_errors, c.provider.empty() ? 0u : 1u) << c.exit;
    if (!c.provider.empty()) {
      EXPECT_EQ((b[{"provider_error", c.provider}]), 1) << c.exit;
    }
  }
}

// A front end without a "turn_done" of its own ends the open turn with the event it would carry.
TEST_F(TelemetryReporterTest, EndTurnStoresOnlyAnOpenTurn) {
  auto inner = std::make_shared<event::testing::RecordingSink>();
  auto sink = MakeReporter(opts_)->Wrap(inner);
  // started_ is still empty, so no batch is stored and the static counters stay for the next one.
  EndTurn(sink, done());  // no turn yet
  EXPECT_TRUE(Batches().empty());
  sink->Emit(ev(event::Kind::TurnStarted));
  EndTurn(sink, done(base::MakeError<provider::APIError>("p", 500, "")));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ((Batches()[0][{"cli_exit", "error"}]), 1);
  EXPECT_EQ((Batches()[0][{"provider_error", "server"}]), 1);
  // The static counters were not lost to the EndTurn before the turn.
  EXPECT_EQ((Batches()[0][{"cli_mode", "tui"}]), 1);
  EXPECT_EQ(inner->Events().size(), 1u);  // nothing passed on

  fs::remove_all(home_ / "cli-telemetry-pending");
  sink->Emit(ev(event::Kind::TurnStarted));
  sink->Emit(done());
  EndTurn(sink, done());   // the turn's own "turn_done" came first
  EndTurn(inner, done());  // not a counting sink
  EXPECT_EQ(Batches().size(), 1u);
}

TEST_F(TelemetryReporterTest, RecoveryMetricsAreABatchOfTheirOwn) {
  auto reporter = MakeReporter(opts_);
  // All counts are zero, put skips them, and an empty map writes no file.
  reporter->RecordRecovery(recovery::Metrics{});
  EXPECT_TRUE(Batches().empty());
  // TaskGrantContinues and ModeResets are set to 9, a number that no expected counter has: neither
  // is reported. RepeatPrompts exceeds the cap of 1,000,000.
  reporter->RecordRecovery(recovery::Metrics{.FailureEvents = 2,
                                             .RuleContinues = 1,
                                             .ReviewContinues = 3,
                                             .HumanPrompts = 4,
                                             .HumanContinues = 5,
                                             .TaskGrantContinues = 9,
                                             .HumanRevises = 6,
                                             .ReviewErrors = 7,
                                             .ReviewLatencyMsSum = 9'000,
                                             .ReviewLatencyCount = 2,
                                             .RepeatPrompts = 2'000'000,
                                             .ModeResets = 9});
  ASSERT_EQ(Batches().size(), 1u);
  // The latency is 9,000 / 2 = 4,500 ms, so "s_1_5", counted 2 for the two reviews. No static
  // counters appear, as the reporter stores this batch itself and not through a sink.
  EXPECT_EQ(Batches()[0], (Batch{{{"recovery_failure", "count"}, 2},
                                 {{"recovery_rule_continue", "count"}, 1},
                                 {{"recovery_review_continue", "count"}, 3},
                                 {{"recovery_human_prompt", "count"}, 4},
                                 {{"recovery_human_continue", "count"}, 5},
                                 {{"recovery_human_revise", "count"}, 6},
                                 {{"recovery_review_error", "count"}, 7},
                                 {{"recovery_repeat_prompt", "count"}, 1'000'000},
                                 {{"recovery_review_latency", "s_1_5"}, 2}}));
}

TEST_F(TelemetryReporterTest, ReadinessAuditsPassThroughUncounted) {
  auto inner = std::make_shared<event::testing::RecordingSink>();
  auto sink = MakeReporter(opts_)->Wrap(inner);
  event::ReadinessAudit audit{.Result = "blocked", .MissingReview = 2};
  // A turn with audits stores the same batch as the same turn without.
  auto plain = MakeReporter(opts_)->Wrap(inner);
  // Both sinks share the inner one and see the same turn; only the first also gets two audits.
  for (const auto& s : {sink, plain}) {
    s->Emit(ev(event::Kind::TurnStarted));
    if (s == sink) {
      event::RecordReadinessAudit(s, audit);
      event::RecordReadinessAudit(s, audit);
    }
    s->Emit(done());
  }
  EXPECT_EQ(inner->Audits(), (std::vector<event::ReadinessAudit>{audit, audit}));
  // A sink without the audit interface below is fine too.
  event::RecordReadinessAudit(MakeReporter(opts_)->Wrap(event::Discard()), audit);
  auto batches = Batches();
  // Two, not three: the sink over Discard got an audit but no turn, so it stored nothing.
  ASSERT_EQ(batches.size(), 2u);
  // The comparison includes the latency bucket, which is "lt_1s" for both while each turn takes
  // under a second.
  EXPECT_EQ(batches[0], batches[1]);
}

TEST(TelemetryBucketTest, Words) {
  EXPECT_EQ(safeBucket("v1.19.3", "other"), "v1_19_3");
  EXPECT_EQ(safeBucket(" V2.0.0-Beta.1 ", "other"), "v2_0_0_beta_1");
  EXPECT_EQ(safeBucket("--a__b--", "other"), "a__b");
  EXPECT_EQ(safeBucket("été", "other"), "t");
  EXPECT_EQ(safeBucket("...", "other"), "other");
  EXPECT_EQ(safeBucket(std::string(200, 'x'), "other"), std::string(96, 'x'));

  EXPECT_EQ(enumBucket(" Run ", {"run", "tui"}), "run");
  // Empty input is refused before the list is searched, although the list allows an empty word.
  EXPECT_EQ(enumBucket("", {"run", "tui", ""}), "other");
  EXPECT_EQ(enumBucket("batch", {"run", "tui"}), "other");

  const std::pair<const char*, const char*> permissions[] = {{"ask", "ask"},
                                                             {"Manual", "ask"},
                                                             {"auto", "auto"},
                                                             {"acceptEdits", "auto"},
                                                             {"plan", "plan"},
                                                             {"YOLO", "yolo"},
                                                             {"bypassPermissions", "yolo"},
                                                             {"dontAsk", "dont_ask"},
                                                             {"accept-edits", "other"},
                                                             {"", "other"}};
  for (auto [in, want] : permissions) EXPECT_EQ(permissionBucket(in), want) << in;

  // Prefixes decide for zh and en, so "english" counts as en; "auto" needs the whole word, so
  // "auto-detect" is "other".
  const std::pair<const char*, const char*> languages[] = {
      {"zh-CN", "zh"}, {"ZH", "zh"},       {"en", "en"},    {"english", "en"},
      {"", "auto"},    {" Auto ", "auto"}, {"fr", "other"}, {"auto-detect", "other"}};
  for (auto [in, want] : languages) EXPECT_EQ(languageBucket(in), want) << in;

  const std::pair<const char*, const char*> reasons[] = {
      {"", "unknown"},
      {"stop", "stop"},
      {"length", "length"},
      {"TOOL_CALLS", "tool_calls"},
      {"content_filter", "content_filter"},
      {"repetition_truncation", "repetition_truncation"},
      {"end_turn", "other"}};
  for (auto [in, want] : reasons) EXPECT_EQ(finishReasonBucket(in), want) << in;

  const std::pair<const char*, const char*> tools[] = {
      {"Blocked by policy", "permission"}, {"request timeout", "timeout"},
      {"cancelled by user", "cancelled"},  {"file not found", "not_found"},
      {"NO SUCH FILE", "not_found"},       {"deadline: denied", "permission"},
      {"exit status 1", "other"}};
  for (auto [in, want] : tools) EXPECT_EQ(toolErrorBucket(in), want) << in;
}

TEST(TelemetryBucketTest, ProviderErrors) {
  using netclient::TransportError;
  struct Case {
    base::Error err;
    std::optional<std::string> want;
  };
  // The wrapped rows show that the kind is found inside another error. An interrupted stream
  // counts by its cause when that is a connection reset, and as "interrupted" only when no earlier
  // test matches. The TLS row is a transport error without a bucket.
  const Case cases[] = {
      {base::Error(), std::nullopt},
      {base::MakeError<provider::APIError>("p", 429, "slow down"), "rate_limit"},
      {base::Errorf("send: {}",
                    base::MakeError<provider::AuthError>("p", "K", "env", 401, true, "")),
       "auth"},
      {base::MakeError<provider::APIError>("p", 404, ""), "request"},
      {base::MakeError<provider::APIError>("p", 400, ""), "request"},
      {base::MakeError<provider::APIError>("p", 302, ""), "http"},
      {base::MakeError<provider::APIError>("p", 500, ""), "server"},
      {base::MakeError<provider::APIError>("p", 503, ""), "server"},
      {base::Errorf("turn: {}", base::DeadlineExceeded), "timeout"},
      {base::MakeError<TransportError>(TransportError::Kind::kTimeout, 28, "timed out"), "timeout"},
      {base::Errorf("turn: {}", base::Canceled), "cancelled"},
      {base::MakeError<TransportError>(TransportError::Kind::kConnect, 7, "refused"), "network"},
      {base::MakeError<provider::StreamInterruptedError>(
           base::MakeError<TransportError>(TransportError::Kind::kConnReset, 56, "reset")),
       "network"},
      {base::MakeError<provider::StreamInterruptedError>(base::NewError("eof")), "interrupted"},
      {base::MakeError<TransportError>(TransportError::Kind::kTLS, 60, "bad cert"), std::nullopt},
      {base::NewError("something else"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(providerErrorBucket(c.err), c.want) << c.err.Message();
  }
}

TEST(TelemetryBucketTest, CacheHitsAndLatency) {
  // Several rows sit at a limit: 1 of 4 is exactly 25 percent, 49 and 50 percent fall in different
  // buckets, and 1 of 200 is 0.5 percent, below 1 and so "0". A sum of -3 is "unknown".
  const std::tuple<int64_t, int64_t, const char*> caches[] = {
      {0, 0, "unknown"}, {-5, 2, "unknown"}, {0, 10, "0"},      {3, 97, "1_24"},
      {1, 3, "25_49"},   {49, 51, "25_49"},  {50, 50, "50_74"}, {75, 25, "75_89"},
      {89, 11, "75_89"}, {9, 1, "90_100"},   {10, 0, "90_100"}, {1, 199, "0"}};
  for (auto [hits, misses, want] : caches) {
    EXPECT_EQ(cacheHitBucket(hits, misses), want) << hits << "/" << misses;
  }
  // A limit belongs to the longer bucket: 999 ms is still "lt_1s", 1 s is already "s_1_5", and
  // from 15 min on there is one open bucket.
  const std::pair<base::Duration, const char*> latencies[] = {
      {0s, "lt_1s"},    {999ms, "lt_1s"},     {1s, "s_1_5"},     {4500ms, "s_1_5"},
      {5s, "s_5_15"},   {15s, "s_15_60"},     {59s, "s_15_60"},  {60s, "m_1_5"},
      {5min, "m_5_15"}, {15min, "m_15_plus"}, {10h, "m_15_plus"}};
  for (auto [d, want] : latencies) EXPECT_EQ(latencyBucket(d), want) << d.count();
}

// Start against a fake collection service: the policy decides, the stored batches of a start
// that is switched off go, and a started reporter pings and uploads in the background.
TEST(TelemetryStartTest, PolicyCleanupAndBackgroundUpload) {
  testsupport::TempDir home;
  testing::FakeCollector collector;
  // ASSERT in a lambda leaves only the lambda; here a false error means the batch was stored.
  auto store = [&] {
    ASSERT_FALSE(appendPending(home.path(), "v1.2.3", "linux", {{"turns", "count", 1}}));
  };
  StartOptions opts{.Setting = "on", .Version = "v1.2.3", .Home = home.path()};
  opts.Proxy.Mode = "off";
  auto env = testing::quietEnv({{"KESTOVAN_TEST_COLLECTION_BASE", collector.base()}});

  struct Case {
    std::string setting, version;
    std::map<std::string, std::string> env;
    bool pending_kept;
  };
  // The first three are the user's choice and delete the stored batch; the last three, a
  // development version, a CI machine and a setting left to its default, keep it.
  const Case refusals[] = {
      {" Off ", "v1.2.3", {}, false},
      {"on", "v1.2.3", {{"DO_NOT_TRACK", "1"}}, false},
      {"on", "v1.2.3", {{"KESTOVAN_TELEMETRY", "no"}}, false},
      {"on", "dev", {}, true},
      {"on", "v1.2.3", {{"CI", "true"}}, true},
      {"auto", "v1.2.3", {}, true},  // default off
  };
  for (const auto& c : refusals) {
    std::map<std::string, std::string> vars = env;
    for (auto& [k, v] : c.env) vars[k] = v;
    base::env::ScopedOverride scoped(vars);
    // Stored before each Start, so that the check of pending_kept has something to find.
    store();
    opts.Setting = c.setting;
    opts.Version = c.version;
    EXPECT_FALSE(Start(opts)) << c.setting << " " << c.version;
    EXPECT_EQ(fs::exists(home / "cli-telemetry-pending"), c.pending_kept)
        << c.setting << " " << c.version;
    fs::remove_all(home / "cli-telemetry-pending");
  }
  EXPECT_TRUE(collector.Posts().empty());

#ifndef KESTOVAN_TEST_ENDPOINTS
  // Elsewhere the collection address is the real service's, which no test may reach.
  GTEST_SKIP() << "a started reporter reaches the loopback fake in test builds only";
#endif
  base::env::ScopedOverride scoped(env);
  // One stored batch makes the upload two requests: the ping, then the batch.
  store();
  opts.Setting = "on";
  opts.Version = "v1.2.3";
  opts.Mode = "run";
  opts.FlushDeadline = std::chrono::seconds(30);  // the one-second default is for the program
  auto reporter = Start(opts);
  ASSERT_TRUE(reporter);
  EXPECT_EQ(reporter->StaticCounters().size(), 7u);
  ASSERT_TRUE(testing::WaitFor([&] { return collector.Posts().size() == 2; }));
  EXPECT_EQ(collector.Posts()[0].path, "/ping");
  EXPECT_EQ(collector.Posts()[1].path, "/metrics");
  reporter.reset();  // joins the finished upload
  // An accepted batch is deleted; its claim, a renamed file in the same folder, must be gone too.
  EXPECT_TRUE(testing::names(home / "cli-telemetry-pending").empty());
  EXPECT_TRUE(fs::exists(home / "cli-telemetry-install-id"));
}

// A developer's build (neither a release build nor a test build, whose collection address is a
// loopback fake) never reports, although its version is a release's: no reporter, no files. The
// proxy at a closed loopback port keeps even a faulty build from reaching anything.
TEST(TelemetryStartTest, ADevelopmentBuildNeverReports) {
#if defined(KESTOVAN_TELEMETRY_RELEASE_BUILD) || defined(KESTOVAN_TEST_ENDPOINTS)
  GTEST_SKIP() << "release and test builds report";
#endif
  testsupport::TempDir home;
  base::env::ScopedOverride env(testing::quietEnv());
  // Passes Enabled under the quiet environment, so it is the build check that makes Start return
  // null.
  StartOptions opts{.Setting = "on", .Version = "v1.2.3", .Home = home.path()};
  opts.Proxy = {.Mode = "custom", .URL = "http://127.0.0.1:9"};
  EXPECT_FALSE(Start(opts));
  // Not even the installation identifier: Start returns before newClient would create it.
  EXPECT_TRUE(testing::names(home.path()).empty());
}

}  // namespace
}  // namespace kestovan::telemetry
