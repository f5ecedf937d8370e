/*
 * Checks the path a metric takes from a raw value to an upload. Free functions reduce names,
 * counts, times and error texts to bucket words; metricsAggregator counts signal/bucket pairs in
 * memory, and persist() adds them to the pending file under the state folder. flushMetrics() moves
 * that file to a ".sending" name, posts the positive counts, then drops the batch on success or
 * merges it back on failure. The fixtures stack in the same order: MetricsFileTest names the two
 * files, and MetricsUploadTest adds a fake collector and a release version. Two lock files,
 * ".lock" for file updates and ".flush" for uploads, keep processes sharing one state folder
 * apart.
 */
#include "desktop/metrics_app.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/load/load.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/telemetry_app.h"
#include "event/event.h"
#include "provider/types.h"
#include "recovery/gate.h"
#include "testsupport/child.h"
#include "testsupport/collector.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// ---- bucket words ----

TEST(MetricBuckets, SanitisingRule) {
  // Longer than the limit on purpose: of the 200 letters, 96 remain.
  const std::string longName(200, 'a');
  // Blank input is "default", but text with nothing usable left in it is "other". Runs of unusable
  // characters become one underscore and those at the ends go: in "Été 2024!" both accented
  // letters drop out, so "t", a gap and "2024" give "t_2024".
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "default"},         {"  \t ", "default"},
      {"  --  ", "other"},     {"v1.19.3", "v1_19_3"},
      {"Été 2024!", "t_2024"}, {"custom_my-gateway", "custom_my_gateway"},
      {"a_-_b", "a_b"},        {"  Qwen3-Coder:480B  ", "qwen3_coder_480b"},
      {"模型", "other"},       {longName, std::string(96, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(metricBucket(c.in), c.want) << c.in;
}

TEST(MetricBuckets, KnownCountAndLatencyWords) {
  // The value is trimmed and lower-cased before it is looked up in the list.
  EXPECT_EQ(knownBucket(" Feishu ", {"qq", "feishu", "weixin"}), "feishu");
  EXPECT_EQ(knownBucket("slack", {"qq", "feishu", "weixin"}), "other");
  // A blank value is "other" even when the list itself holds an empty word.
  EXPECT_EQ(knownBucket("  ", {"qq", ""}), "other");
  // The fallback word stands in for a blank value and not for an unknown one: " " gives "ask",
  // while "full" gives "other".
  EXPECT_EQ(knownBucketDefault(" ", "ask", {"ask", "auto"}), "ask");
  EXPECT_EQ(knownBucketDefault("AUTO", "ask", {"ask", "auto"}), "auto");
  EXPECT_EQ(knownBucketDefault("full", "ask", {"ask", "auto"}), "other");

  // Both ends of a range belong to it, so 3 is still n_2_3 and 4 starts n_4_5. From 6 on there is
  // a single bucket.
  const std::pair<int64_t, std::string> counts[] = {{0, "n_0"},      {1, "n_1"},      {2, "n_2_3"},
                                                    {3, "n_2_3"},    {4, "n_4_5"},    {5, "n_4_5"},
                                                    {6, "n_6_plus"}, {40, "n_6_plus"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(countBucket(n), want) << n;

  // Here the upper limit is outside the bucket: 499 ms is lt_500ms and 500 ms is already lt_2s.
  const std::pair<int64_t, std::string> latencies[] = {
      {0, "lt_500ms"},  {499, "lt_500ms"}, {500, "lt_2s"},    {1999, "lt_2s"},
      {2000, "lt_10s"}, {9999, "lt_10s"},  {10000, "gte_10s"}};
  for (const auto& [ms, want] : latencies) EXPECT_EQ(reviewLatencyBucket(ms), want) << ms;

  // The arguments are hit tokens, then missed tokens, and the bucket is the share of hits. A share
  // on a boundary goes up: 1 of 2 is 50 percent and lands in 50_80, while 49 of 100 stays in 0_50.
  EXPECT_EQ(cacheHitBucket(1, 1), "50_80");
  EXPECT_EQ(cacheHitBucket(49, 51), "0_50");
  EXPECT_EQ(cacheHitBucket(80, 20), "80_95");
  EXPECT_EQ(cacheHitBucket(95, 5), "95_99");
  EXPECT_EQ(cacheHitBucket(99, 1), "99_100");
  // No hits at all, with some misses, is the lowest bucket and not a missing value.
  EXPECT_EQ(cacheHitBucket(0, 7), "0_50");
}

TEST(MetricBuckets, ErrorClasses) {
  // A status number is tried before the words, and the order among the words matters too:
  // "connection reset by peer after timeout" is stream_interrupted, not timeout. 401 and 403 share
  // http_401. The number needs three digits, so "status 50" is no match, and "status abc" is
  // passed over in favour of the later "status 429".
  const struct {
    std::string in, want;
  } cases[] = {
      {"openai: status 400: bad request", "http_400"},
      {"status 401 unauthorized", "http_401"},
      {"status 403 forbidden", "http_401"},
      {"status 429: slow down", "http_429"},
      {"upstream status 503", "http_5xx"},
      {"status 599", "http_5xx"},
      // An unknown code falls through to the words.
      {"status 418: timeout while brewing", "timeout"},
      {"status 404", "other"},
      // Only the first match counts, and the case of "status" matters.
      {"status 404 then status 500", "other"},
      {"Status 500", "other"},
      {"status 50", "other"},
      {"status abc, then status 429", "http_429"},
      {"Authorization Cancelled by user", "authorization_cancelled"},
      {"authorization failed", "authorization_failed"},
      {"package manager busy", "package_manager_busy"},
      {"package install failed: exit 1", "package_install_failed"},
      {"package verify failed", "package_verify_failed"},
      {"Signature verification failed", "package_verify_failed"},
      {"connection reset by peer after timeout", "stream_interrupted"},
      {"stream interrupted", "stream_interrupted"},
      {"unexpected EOF", "stream_interrupted"},
      {"context deadline exceeded", "timeout"},
      {"read timeout", "timeout"},
      {"something odd", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorClass(c.in), c.want) << c.in;

  // Tool errors have their own set of words, separate from the provider classes above. Case is
  // ignored, as "HOOK" shows, and "exit status 2" is an exec failure here.
  const struct {
    std::string in, want;
  } tools[] = {
      {"Permission denied by policy", "permission"},
      {"blocked in plan mode", "planmode"},
      {"recovery gate stopped the call", "recovery"},
      {"pre-tool HOOK refused", "hook"},
      {"command timeout after 120s", "timeout"},
      {"deadline exceeded", "timeout"},
      {"exit status 2", "exec"},
  };
  for (const auto& c : tools) EXPECT_EQ(toolErrorClass(c.in), c.want) << c.in;
}

config::ProviderEntry testProvider(std::string name, std::string baseURL,
                                   std::vector<std::string> models) {
  // Only the name, the address and the models vary between tests; the kind is the same for all
  // entries, so differing buckets come from those three.
  config::ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = std::move(baseURL);
  p.models = std::move(models);
  return p;
}

TEST(MetricBuckets, ProvidersAreOfficialOnlyAtTheirOwnHosts) {
  // Spaces, scheme, port and path are dropped and the host is lower-cased, so the comparison with
  // official hosts does not depend on how the address was typed.
  EXPECT_EQ(metricsOfficialProviderHost(" https://API.Example.com:8443/v1 "), "api.example.com");
  // The bracket of the IPv6 address is never closed; an address that does not parse yields an
  // empty host.
  EXPECT_EQ(metricsOfficialProviderHost("http://[::1"), "");

  // Taken from the configuration constant, so the expected result follows the real official
  // address.
  const std::string official(config::OfficialAPIBaseURL);
  // Name and host must both fit. "orcalume" at a proxy becomes custom_orcalume, and
  // mimo-token-plan is known at the cn host but custom at the sgp one. "orcalume-pro" at the
  // official host shares the plain orcalume bucket.
  const struct {
    config::ProviderEntry p;
    std::string want;
  } cases[] = {
      {testProvider("orcalume", official + "/v1", {}), "orcalume"},
      {testProvider("orcalume-pro", official, {}), "orcalume"},
      {testProvider("orcalume", "https://proxy.example.com/v1", {}), "custom_orcalume"},
      {testProvider("mimo-api", "https://api.xiaomimimo.com/v1", {}), "mimoapi"},
      {testProvider("mimo-token-plan", "https://token-plan-cn.xiaomimimo.com/v1", {}), "mimoplan"},
      {testProvider("mimo-token-plan", "https://token-plan-sgp.xiaomimimo.com/v1", {}),
       "custom_mimo_token_plan"},
      {testProvider("My Gateway", "https://gw.example.com", {}), "custom_my_gateway"},
  };
  for (const auto& c : cases) EXPECT_EQ(providerMetricsBucket(c.p), c.want) << c.p.name;
}

TEST(MetricBuckets, ModelsResolveOrSayUnresolved) {
  config::Config cfg;
  cfg.providers.push_back(testProvider("my-gateway", "https://gw.example.com/v1", {"qwen3-coder"}));
  cfg.providers.push_back(
      testProvider("orcalume", "https://proxy.example.com/v1", {"orcalume-chat"}));
  // This is the model an empty reference stands for, so the first check below goes through it.
  cfg.default_model = "my-gateway/qwen3-coder";
  // The bucket joins the provider bucket and the sanitised model name: custom_my_gateway and
  // qwen3_coder.
  EXPECT_EQ(safeModelBucket(&cfg, ""), "custom_my_gateway_qwen3_coder");
  EXPECT_EQ(safeModelBucket(&cfg, "orcalume/orcalume-chat"), "custom_orcalume_orcalume_chat");
  EXPECT_EQ(safeModelBucket(&cfg, "ghost/model"), "unresolved");
  // No planner model set means "off", which is kept apart from a planner model that is set but
  // matches no provider.
  EXPECT_EQ(plannerModelBucket(&cfg), "off");
  cfg.agent.planner_model = "nowhere/x";
  EXPECT_EQ(plannerModelBucket(&cfg), "unresolved");
  EXPECT_EQ(safeProviderAccessBucket(&cfg, "my-gateway"), "custom_my_gateway");
  // A provider that is no longer configured is still reported under its sanitised name, not as
  // unresolved.
  EXPECT_EQ(safeProviderAccessBucket(&cfg, "Gone One"), "custom_gone_one");
}

// ---- counting ----

int64_t countIn(const counters& cs, const std::string& signal, const std::string& bucket) {
  // A lookup with find works on a const map and adds no entry. A missing pair and a stored zero
  // both read as 0, so tests that need to tell them apart compare whole maps or file texts.
  auto s = cs.find(signal);
  if (s == cs.end()) return 0;
  auto b = s->second.find(bucket);
  return b == s->second.end() ? 0 : b->second;
}

event::Event metricEvent(event::Kind k) {
  // Everything but the kind keeps its default, so each test fills in just the field the aggregator
  // is meant to read.
  event::Event e;
  e.Kind = k;
  return e;
}

TEST(MetricsAggregator, AgentEvents) {
  // The folder does not exist, which does no harm because this test never calls persist() and
  // reads the counts from memory.
  metricsAggregator agg("/nonexistent/metrics-pending.json");
  auto tool = metricEvent(event::Kind::ToolResult);
  tool.Tool.Err = "permission denied";
  agg.observe(tool);
  agg.observe(metricEvent(event::Kind::ToolResult));  // no error: nothing

  auto usage = metricEvent(event::Kind::Usage);
  auto u = std::make_shared<provider::Usage>();
  u->FinishReason = "Tool_Calls";
  // 90 hits out of 90 + 10 tokens is 90 percent, hence 80_95 in the expected map.
  u->CacheHitTokens = 90;
  u->CacheMissTokens = 10;
  usage.Usage = u;
  agg.observe(usage);
  auto noCache = metricEvent(event::Kind::Usage);
  // With both token counts at zero there is no share to compute, so no cache_hit bucket is
  // counted, and an empty reason adds no finish_reason.
  noCache.Usage = std::make_shared<provider::Usage>();  // no reason, no cache tokens
  agg.observe(noCache);
  agg.observe(metricEvent(event::Kind::Usage));  // no usage at all

  auto empty = metricEvent(event::Kind::Notice);
  // An empty final answer is recognised from the wording of the notice, in its Text here and in
  // its Detail below. The shorter Text further down must not match, which leaves the total at 2.
  empty.Text = "No visible answer was produced; asking the assistant to respond again.";
  agg.observe(empty);
  auto blocked = metricEvent(event::Kind::Notice);
  blocked.Detail = "empty final answer blocked (2)";
  agg.observe(blocked);
  auto other = metricEvent(event::Kind::Notice);
  other.Text = "No visible answer was produced.";
  agg.observe(other);

  auto failed = metricEvent(event::Kind::TurnDone);
  failed.Err = base::NewError("openai: status 429: too many requests");
  agg.observe(failed);
  auto paused = metricEvent(event::Kind::TurnDone);
  // A turn paused by recovery still counts as a turn, but its error does not: turns reaches 2
  // while no http_5xx appears.
  paused.Err = base::NewError("status 500");
  paused.Outcome = "recovery_paused";
  agg.observe(paused);
  // A compaction is counted when it ends and not when it starts, so one run adds one.
  agg.observe(metricEvent(event::Kind::CompactionDone));
  agg.observe(metricEvent(event::Kind::Text));
  agg.observe(metricEvent(event::Kind::CompactionStarted));

  // The whole map is compared, so an extra signal from one of the events that should count nothing
  // fails the test as well.
  const counters want{
      {"tool_error", {{"permission", 1}}},
      {"finish_reason", {{"Tool_Calls", 1}}},  // as the provider reported it
      {"cache_hit", {{"80_95", 1}}},
      {"empty_final", {{"total", 2}}},
      {"turns", {{"total", 2}}},
      {"provider_error", {{"http_429", 1}}},
      {"compaction", {{"total", 1}}},
  };
  EXPECT_EQ(agg.pendingCounts(), want);
}

TEST(MetricsAggregator, RecoveryCounters) {
  metricsAggregator agg("/nonexistent/metrics-pending.json");
  // The reported fields hold different numbers, so two of them swapped on the way to their signals
  // would show in the result.
  recovery::Metrics m;
  m.FailureEvents = 3;
  m.RuleContinues = 1;
  m.ReviewContinues = 2;
  m.HumanPrompts = 4;
  m.HumanContinues = 5;
  m.HumanRevises = 6;
  m.ReviewErrors = 7;
  m.RepeatPrompts = 8;
  m.TaskGrantUses = 9;  // not reported
  m.OperationStops = 9;
  agg.observeRecoveryMetrics(m);  // ReviewLatencyCount 0: no latency
  // Each call hands over an increment, not a running total. Starting again from zeros, the second
  // call adds its one failure to the earlier 3, giving 4.
  m = {};
  m.FailureEvents = 1;
  // Two reviews taking 5000 ms together add one latency count, not two. Both the sum and the mean
  // of 2500 ms lie between 2000 and 9999, hence lt_10s.
  m.ReviewLatencyMsSum = 5000;
  m.ReviewLatencyCount = 2;
  agg.observeRecoveryMetrics(m);
  const counters want{
      {"recovery_failure", {{"total", 4}}},         {"recovery_rule_continue", {{"total", 1}}},
      {"recovery_review_continue", {{"total", 2}}}, {"recovery_human_prompt", {{"total", 4}}},
      {"recovery_human_continue", {{"total", 5}}},  {"recovery_human_revise", {{"total", 6}}},
      {"recovery_review_error", {{"total", 7}}},    {"recovery_repeat_prompt", {{"total", 8}}},
      {"recovery_review_latency", {{"lt_10s", 1}}},
  };
  EXPECT_EQ(agg.pendingCounts(), want);
}

TEST(MetricsAggregator, SettingsSnapshot) {
  // The values mix known words, odd spellings, unknown words and blanks, so the table below shows
  // which settings fall back to a default and which to "other".
  config::Config cfg;
  cfg.providers.push_back(
      testProvider("orcalume", std::string(config::OfficialAPIBaseURL) + "/v1", {"orcalume-chat"}));
  // The same name at a foreign address still counts as a provider, so the three entries give
  // n_2_3.
  cfg.providers.push_back(testProvider("orcalume", "https://elsewhere.example.com", {"x"}));
  cfg.providers.push_back(testProvider("my-gateway", "https://gw.example.com/v1", {"qwen3-coder"}));
  cfg.default_model = "ghost/none";
  cfg.agent.subagent_model = "my-gateway/qwen3-coder";
  cfg.agent.subagent_effort = "Turbo";
  cfg.agent.reasoning_language = "zh";
  // An unsupported interface language is reported as "auto", unlike the unknown effort "Turbo"
  // above, which becomes "other".
  cfg.desktop.language = "fr";
  cfg.desktop.theme = "dark";
  cfg.desktop.theme_style = "Midnight";
  cfg.desktop.layout_style = "classic";
  cfg.desktop.check_updates = false;
  // The first name is configured and the second is not, yet both are counted, each in a bucket of
  // its own.
  cfg.desktop.provider_access = config::StringList{"my-gateway", "nobody"};
  cfg.bot.enabled = true;
  // A blank approval mode of the bot is reported as "ask", while the blank one of the connection
  // below it is reported as "default".
  cfg.bot.tool_approval_mode = "";
  cfg.bot.connections.push_back({.provider = "Feishu", .enabled = true, .status = "weird"});

  metricsAggregator agg("/nonexistent/metrics-pending.json", "v1.19.3");
  // A null configuration is accepted and counts nothing, so the real snapshot after it starts from
  // an empty aggregator.
  agg.observeSettingsSnapshot(nullptr);
  EXPECT_TRUE(agg.pendingCounts().empty());
  agg.observeSettingsSnapshot(&cfg);
  const counters got = agg.pendingCounts();

  const struct {
    std::string signal, bucket;
    int64_t n;
  } want[] = {
      {"settings_language", "auto", 1},
      {"client_surface", "desktop", 1},
      {"client_version", "v1_19_3", 1},
      {"settings_desktop_layout", "classic", 1},
      {"settings_theme", "dark", 1},
      {"settings_theme_style", "midnight", 1},
      {"settings_close_behavior", "background", 1},
      {"settings_display_mode", "standard", 1},
      {"settings_status_bar_style", "text", 1},
      {"settings_check_updates", "off", 1},
      {"settings_default_model", "unresolved", 1},
      {"settings_planner_model", "off", 1},
      {"settings_subagent_model", "custom_my_gateway_qwen3_coder", 1},
      {"settings_subagent_effort", "other", 1},
      {"settings_reasoning_language", "zh", 1},
      {"settings_provider_count", "n_2_3", 1},
      {"settings_provider_access_count", "n_2_3", 1},
      {"settings_provider_access", "custom_my_gateway", 1},
      {"settings_provider_access", "custom_nobody", 1},
      {"settings_bot_enabled", "on", 1},
      {"settings_bot_model", "unresolved", 1},
      {"settings_bot_tool_approval", "ask", 1},
      {"settings_bot_allowlist", "off", 1},
      {"settings_bot_qq_enabled", "off", 1},
      {"settings_bot_connection_count", "n_1", 1},
      {"settings_bot_connection_provider", "feishu", 1},
      {"settings_bot_connection_enabled", "on", 1},
      {"settings_bot_connection_status", "other", 1},
      {"settings_bot_connection_approval", "default", 1},
  };
  for (const auto& w : want) EXPECT_EQ(countIn(got, w.signal, w.bucket), w.n) << w.signal;
  // The bucket of this signal is not fixed here; the loop below still requires that there is
  // exactly one.
  EXPECT_EQ(got.count("settings_status_bar_items_count"), 1u);
  // One bucket per snapshot signal (the access list counts each name).
  for (const auto& [signal, buckets] : got) {
    if (signal != "settings_provider_access") {
      EXPECT_EQ(buckets.size(), 1u) << signal;
    }
  }
}

// ---- the pending file ----

class MetricsFileTest : public testing::AppTest {
 protected:
  // The tests write and read these files directly, so the names have to match the ones the app
  // uses in its state folder.
  std::string Pending() const { return state_ + "/metrics-pending.json"; }
  std::string Sending() const { return Pending() + ".sending"; }
};

TEST_F(MetricsFileTest, PersistAddsToTheFileCompactAndSorted) {
  metricsAggregator agg(Pending());
  agg.persist();  // nothing counted: no file
  EXPECT_FALSE(fs::exists(Pending()));
  agg.inc("turns", "total");
  agg.inc("settings_theme", "dark");
  agg.persist();
  // persist() hands the counts over to the file and empties the memory. If it kept them, the next
  // persist would add the first turn again and the file would show 4 instead of 1 + 2 = 3.
  EXPECT_TRUE(agg.pendingCounts().empty());
  agg.inc("turns", "total");
  agg.inc("turns", "total");
  // The "<" is stored as an escape sequence, and the keys come out in sorted order, not in the
  // order they were counted.
  agg.inc("a<b", "x");
  agg.persist();
  EXPECT_EQ(Read(Pending()),
            R"({"a\u003cb":{"x":1},"settings_theme":{"dark":1},"turns":{"total":3}})");
  // The expected mode is 0644. The mask leaves out the special bits above the nine permission
  // bits.
  EXPECT_EQ(fs::status(Pending()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(MetricsFileTest, UnreadableOrForeignFilesReadAsEmptyAndAreReplaced) {
  // Damage anywhere spoils the whole file: a count given as the text "3" makes it read as empty,
  // just like text that is not JSON.
  const std::string cases[] = {
      "", "not json", "null", "[1,2]", R"({"turns":{"total":"3"}})", R"({"turns":7})"};
  for (const auto& text : cases) {
    Write(Pending(), text);
    EXPECT_TRUE(readCounters(Pending()).empty()) << text;
    // A bad file must not block counting: the next persist writes a proper file holding just the
    // new count.
    metricsAggregator agg(Pending());
    agg.inc("turns", "total");
    agg.persist();
    EXPECT_EQ(Read(Pending()), R"({"turns":{"total":1}})") << text;
  }
  // Another encoding is read as its text.
  Write(Pending(), R"({"turns":{"total":4}})", fileutil::encoding::Kind::UTF16LEBOM);
  EXPECT_EQ(countIn(readCounters(Pending()), "turns", "total"), 4);
}

TEST_F(MetricsFileTest, ConcurrentCountsAndPersistsLoseNothing) {
  auto live = std::make_shared<metricsAggregator>(Pending());
  // Four threads of 200 counts make 800 turns. Each also persists the shared aggregator at i = 0,
  // 50, 100 and 150, so increments, persists and the writes of the second aggregator overlap.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it while threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // A short-lived aggregator (as a diagnostic without a live one) shares the file.
      metricsAggregator diag(Pending());
      for (int i = 0; i < 200; ++i) {
        live->inc("turns", "total");
        if (i % 50 == 0) live->persist();
        // One thread alone does this, at i = 0, 20, up to 180, which makes the 10 expected below.
        if (t == 0 && i % 20 == 0) {
          diag.inc("desktop_restore", "success");
          diag.persist();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Counts made after the last persist inside the loops are still in memory and would be missing
  // from the file without this call.
  live->persist();
  const counters got = readCounters(Pending());
  EXPECT_EQ(countIn(got, "turns", "total"), 800);
  EXPECT_EQ(countIn(got, "desktop_restore", "success"), 10);
}

// A second desktop process on the same state folder: n counts of "turns"/"child", each persisted,
// once the parent answers its "ready" line.
KESTOVAN_TEST_CHILD(metrics_persist) {
  // The exit code tells the parent what went wrong: 2 for bad arguments, 3 when the start signal
  // never came.
  if (args.size() != 2) return 2;
  metricsAggregator agg(args[0]);
  const int n = std::stoi(args[1]);
  std::fputs("ready\n", stdout);
  // Output to a pipe is buffered in full. Without the flush the parent would wait for "ready"
  // while this process waits for its answer, and neither would go on.
  std::fflush(stdout);
  // End of input means the parent closed the pipe without a start signal, so the child leaves
  // without counting.
  if (std::fgetc(stdin) == EOF) return 3;
  for (int i = 0; i < n; ++i) {
    agg.inc("turns", "child");
    agg.persist();
  }
  return 0;
}

TEST_F(MetricsFileTest, TwoProcessesOnOneStateFolderLoseNoCount) {
  constexpr int kRounds = 200;
  // "in" carries the start signal to the child and "out" brings its ready line back.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The parent closes its copies of the child's pipe ends straight after this. With out[1] still
  // open here, a child that died early would leave the read below waiting for ever instead of
  // returning 0.
  const pid_t child = testsupport::SpawnChild(
      "metrics_persist", {Pending(), std::to_string(kRounds)}, {.in = in[0], .out = out[1]});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(child, 0);
  // Exactly the six bytes of "ready" and its newline. The length is what gets checked, so no room
  // for a terminator is needed.
  char ready[6] = {};
  ASSERT_EQ(::read(out[0], ready, sizeof ready), 6);
  ::close(out[0]);
  // Both count from here on.
  ASSERT_EQ(::write(in[1], "g", 1), 1);
  ::close(in[1]);
  metricsAggregator agg(Pending());
  // Persisting after each single count gives 200 read-add-write cycles on both sides. If one
  // process wrote over what the other had just added, a total would end below 200.
  for (int i = 0; i < kRounds; ++i) {
    agg.inc("turns", "parent");
    agg.persist();
  }
  // The child must have ended before the file is read, or its last counts might not be there yet.
  ASSERT_EQ(testsupport::WaitChild(child), 0);
  const counters got = readCounters(Pending());
  EXPECT_EQ(countIn(got, "turns", "parent"), kRounds);
  EXPECT_EQ(countIn(got, "turns", "child"), kRounds);
}

// ---- the upload ----

class MetricsUploadTest : public MetricsFileTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because app_, used below, comes from it.
    MetricsFileTest::SetUp();
    // Points the uploads at the local collector, so the requests can be inspected and their
    // replies controlled.
    base::env::Set("KESTOVAN_TEST_COLLECTION_BASE", collector_.base());
    // A release version is needed for anything to be sent; with "dev" the app stays quiet, as a
    // test below shows.
    app_->telemetryVersion = std::string(kProgramVersion);
  }
  // The counters of one upload body, as signal/bucket -> count.
  static counters bodyCounters(const base::Json& body) {
    counters out;
    for (const auto& c : body.at("counters")) {
      // Adding instead of assigning means a pair listed twice in one body shows up as too large a
      // count.
      out[c.at("signal").get<std::string>()][c.at("bucket").get<std::string>()] +=
          c.at("count").get<int64_t>();
    }
    return out;
  }
  testsupport::FakeCollector collector_{{"/ping", "/metrics"}};
};

TEST_F(MetricsUploadTest, FlushSendsPositiveCountsInFieldOrderAndRemovesTheBatch) {
  // Only "turns" is above zero, so it alone may reach the collector, though the whole file is used
  // up.
  Write(Pending(), R"({"neg":{"x":-2},"turns":{"total":3},"zero":{"x":0}})");
  app_->flushMetrics();
  auto posts = collector_.PostsTo("/metrics");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].content_type, "application/json");
  auto body = base::ParseJson(posts[0].body);
  ASSERT_TRUE(body) << posts[0].body;
  std::vector<std::string> keys;
  // The keys are collected in the order they are met, so the comparison covers the field order as
  // well as the names.
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installId", "version", "os", "counters"}));
  EXPECT_EQ(body->at("version"), "v1.19.3");
  EXPECT_EQ(body->at("os"), "linux");
  EXPECT_EQ(bodyCounters(*body), (counters{{"turns", {{"total", 3}}}}));
  // The upload's id is the installation's.
  EXPECT_EQ(Read(state_ + "/install-id"), body->at("installId").get<std::string>() + "\n");
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_FALSE(fs::exists(Sending()));

  // Nothing pending: nothing sent.
  app_->flushMetrics();
  EXPECT_EQ(collector_.PostsTo("/metrics").size(), 1u);
}

TEST_F(MetricsUploadTest, OnlyZeroOrNegativeCountsPostNothingAndDropTheBatch) {
  Write(Pending(), R"({"neg":{"x":-2},"zero":{"x":0}})");
  app_->flushMetrics();
  // Looks at all requests, not just the metrics path, since a batch without positive counts must
  // cause no traffic.
  EXPECT_TRUE(collector_.Posts().empty());
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_FALSE(fs::exists(Sending()));
}

TEST_F(MetricsUploadTest, AFailedUploadMergesTheBatchBackWithALeftover) {
  collector_.SetStatus("/metrics", 500);
  // An upload interrupted at an earlier start left its batch; counts came after it.
  Write(Sending(), R"({"turns":{"total":2},"zero":{"x":0}})");
  Write(Pending(), R"({"compaction":{"total":1},"turns":{"total":1}})");
  app_->flushMetrics();
  auto posts = collector_.PostsTo("/metrics");
  ASSERT_EQ(posts.size(), 1u);
  auto body = base::ParseJson(posts[0].body);
  ASSERT_TRUE(body);
  // The leftover batch and the newer counts go out as one upload: turns is 2 + 1 = 3, and the zero
  // count is left out of the body.
  EXPECT_EQ(bodyCounters(*body),
            (counters{{"compaction", {{"total", 1}}}, {"turns", {{"total", 3}}}}));
  // Everything stays for the next start, the zero count as stored.
  EXPECT_EQ(Read(Pending()), R"({"compaction":{"total":1},"turns":{"total":3},"zero":{"x":0}})");
  EXPECT_FALSE(fs::exists(Sending()));

  // A leftover alone (nothing pending) is not lost to the missing rename either.
  collector_.SetStatus("/metrics", 204);
  fs::rename(Pending(), Sending());
  app_->flushMetrics();
  ASSERT_EQ(collector_.PostsTo("/metrics").size(), 2u);
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_FALSE(fs::exists(Sending()));
}

TEST_F(MetricsUploadTest, DevBuildsAndTheSwitchKeepEverythingQuiet) {
  const std::string pending = R"({"turns":{"total":1}})";
  Write(Pending(), pending);
  app_->telemetryVersion = "dev";
  app_->flushMetrics();
  app_->sendStartupPing();
  app_->recordDiagnosticMetric("desktop_restore", "success");
  app_->metricsSwitchedOn();
  EXPECT_FALSE(app_->liveMetrics());
  app_->startup(shell_);
  EXPECT_FALSE(app_->liveMetrics());
  // Waiting for the tabs lets the start run through to the restore before the shutdown, so a count
  // made along the way would show in the checks below.
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
      base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
  app_->shutdown(shell_);
  EXPECT_TRUE(collector_.Posts().empty());
  // The text must be unchanged, which rules out a diagnostic count or a settings snapshot being
  // added.
  EXPECT_EQ(Read(Pending()), pending);
  // Even the installation id is not created when nothing may be sent.
  EXPECT_FALSE(fs::exists(state_ + "/install-id"));
}

TEST_F(MetricsUploadTest, MetricsSwitchedOffWritesAndSendsNothing) {
  WriteUserConfig("[desktop]\nmetrics = false\n");
  const std::string pending = R"({"turns":{"total":1}})";
  Write(Pending(), pending);
  app_->recordDiagnosticMetric("desktop_restore", "success");
  app_->flushMetrics();
  EXPECT_TRUE(collector_.PostsTo("/metrics").empty());
  EXPECT_EQ(Read(Pending()), pending);

  // Switched on: a live aggregator with the snapshot; off again: none, the file kept.
  WriteUserConfig("[desktop]\ntheme = \"light\"\n");
  app_->metricsSwitchedOn();
  auto live = app_->liveMetrics();
  ASSERT_TRUE(live);
  // Switching on twice keeps the same aggregator and takes no second snapshot, so the theme is
  // counted once below.
  app_->metricsSwitchedOn();
  EXPECT_EQ(app_->liveMetrics(), live);
  // The snapshot is in the file right away, without waiting for a later persist or a shutdown.
  EXPECT_EQ(countIn(readCounters(Pending()), "settings_theme", "light"), 1);
  app_->metricsSwitchedOff();
  EXPECT_FALSE(app_->liveMetrics());
  EXPECT_TRUE(fs::exists(Pending()));
}

// The user's "off" holds whatever the file of the folder the program runs in says.
TEST_F(MetricsUploadTest, AWorkspaceFileCannotSwitchThemOn) {
  WriteUserConfig("[desktop]\nmetrics = false\ntelemetry = false\n");
  Write(ProjectFile(), "[desktop]\nmetrics = true\ntelemetry = true\n");
  const fs::path before = fs::current_path();
  // The program must run inside the project folder for its file to apply. The working directory
  // belongs to the whole process, so it is put back before the results are checked.
  fs::current_path(work_);
  auto merged = config::Load();
  // Shows that the project file does win in the merged configuration; otherwise the silence
  // checked below would prove nothing.
  const bool projectApplies = merged && config::DesktopMetrics(&*merged);
  Write(Pending(), R"({"turns":{"total":1}})");
  app_->recordDiagnosticMetric("desktop_restore", "success");
  app_->flushMetrics();
  app_->sendStartupPing();
  app_->startup(shell_);
  // Read while the app is still running, because after the shutdown a missing aggregator would say
  // nothing about the switch.
  const bool live = app_->liveMetrics() != nullptr;
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
      base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
  app_->shutdown(shell_);
  fs::current_path(before);
  EXPECT_TRUE(projectApplies);  // the merged configuration would have said "on"
  EXPECT_FALSE(live);
  EXPECT_TRUE(collector_.Posts().empty());
  EXPECT_EQ(Read(Pending()), R"({"turns":{"total":1}})");
}

TEST_F(MetricsUploadTest, DiagnosticsWithoutALiveAggregatorReachTheFile) {
  // The bucket is trimmed and lower-cased on the way, so this is found as "success" below.
  app_->recordDiagnosticMetric("desktop_restore", " Success ");
  app_->recordDiagnosticMetric("desktop_webview2_failure", "render_process_exited");
  const counters got = readCounters(Pending());
  EXPECT_EQ(countIn(got, "desktop_restore", "success"), 1);
  EXPECT_EQ(countIn(got, "desktop_webview2_failure", "render_process_exited"), 1);
}

// Start, a turn, and the next start: one ping and one upload per start under one id; the
// turn's counts (with the controller's recovery counters) wait for the next start.
TEST_F(MetricsUploadTest, StartTurnRestart) {
  app_->startup(shell_);
  ASSERT_TRUE(app_->liveMetrics());
  // The ping and the upload run in the background after startup() returns, so the test polls for
  // them.
  ASSERT_TRUE(testing::eventually([&] {
    return collector_.PostsTo("/ping").size() == 1 && collector_.PostsTo("/metrics").size() == 1;
  }));
  const auto ping = base::ParseJson(collector_.PostsTo("/ping")[0].body);
  ASSERT_TRUE(ping);
  const std::string id = ping->at("installId").get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(Read(state_ + "/install-id"), id + "\n");
  EXPECT_EQ(ping->at("version"), "v1.19.3");
  EXPECT_EQ(ping->at("os"), "linux");
  const auto first = base::ParseJson(collector_.PostsTo("/metrics")[0].body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("installId"), id);
  const counters snapshot = bodyCounters(*first);
  EXPECT_EQ(countIn(snapshot, "client_surface", "desktop"), 1);
  EXPECT_EQ(countIn(snapshot, "client_version", "v1_19_3"), 1);
  // The first upload holds the settings snapshot of this start and no turn, as none has run yet.
  EXPECT_EQ(countIn(snapshot, "turns", "total"), 0);

  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
      base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
  std::shared_ptr<WorkspaceTab> tab;
  ASSERT_TRUE(testing::eventually([&] {
    // Tabs are filled in by other threads, so they are read under the app's lock. The shared
    // pointer keeps the tab alive after the lock is released.
    std::shared_lock lock(app_->mu);
    if (app_->tabs.empty() || !app_->tabs.begin()->second->Ctrl) return false;
    tab = app_->tabs.begin()->second;
    return true;
  }));
  ASSERT_FALSE(Built().empty());
  recovery::Metrics m;
  m.HumanPrompts = 2;
  // The counters are set before the turn ends, because the TurnDone event is what makes them get
  // collected.
  Built()[0]->SetRecoveryMetrics(m);
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  done.Err = base::NewError("stream reset");
  tab->sink->Emit(done);
  // Read with no wait: the end of a turn has written its counts to the file by the time Emit
  // returns.
  counters pending = readCounters(Pending());
  EXPECT_EQ(countIn(pending, "turns", "total"), 1);
  EXPECT_EQ(countIn(pending, "provider_error", "stream_interrupted"), 1);
  EXPECT_EQ(countIn(pending, "recovery_human_prompt", "total"), 2);

  // The next start.
  app_->shutdown(shell_);
  shell_->End();
  app_ = NewApp();
  // A new App starts with its own defaults, so the clock, the version and the fake controllers
  // have to be set again before startup.
  app_->clock = &clock_;
  app_->telemetryVersion = std::string(kProgramVersion);
  UseFakeControllers();
  shell_ = std::make_shared<testing::FakeShell>();
  app_->startup(shell_);
  ASSERT_TRUE(testing::eventually([&] {
    // The collector still holds the requests of the first start, so two of each are expected and
    // the new ones have index 1.
    return collector_.PostsTo("/ping").size() == 2 && collector_.PostsTo("/metrics").size() == 2;
  }));
  const auto second = base::ParseJson(collector_.PostsTo("/metrics")[1].body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("installId"), id);
  const counters again = bodyCounters(*second);
  EXPECT_EQ(countIn(again, "turns", "total"), 1);
  EXPECT_EQ(countIn(again, "recovery_human_prompt", "total"), 2);
  // Still 1 and not 2: the first snapshot left with the first upload, and this one belongs to the
  // second start.
  EXPECT_EQ(countIn(again, "client_surface", "desktop"), 1);
  EXPECT_EQ(base::ParseJson(collector_.PostsTo("/ping")[1].body)->at("installId"), id);
}

// While another process uploads from the same state folder, its batch is in the sending file:
// this start sends nothing and touches neither file.
TEST_F(MetricsUploadTest, AnUploadRunningElsewhereSkipsThisStartsFlush) {
  const std::string pending = R"({"turns":{"total":1}})";
  const std::string inFlight = R"({"turns":{"total":5}})";
  Write(Pending(), pending);
  Write(Sending(), inFlight);
  {
    // Plays the other process by holding the upload lock. With false the lock is tried without
    // waiting, and it is released at the end of this block.
    metricsFlock elsewhere(Pending() + ".flush", false);
    ASSERT_TRUE(elsewhere.held());
    app_->flushMetrics();
    EXPECT_TRUE(collector_.PostsTo("/metrics").empty());
    EXPECT_EQ(Read(Pending()), pending);
    EXPECT_EQ(Read(Sending()), inFlight);
  }
  // Once it is gone, what it left is a leftover like any other.
  app_->flushMetrics();
  auto posts = collector_.PostsTo("/metrics");
  ASSERT_EQ(posts.size(), 1u);
  // The 5 left in the sending file and the 1 still pending go out together.
  EXPECT_EQ(countIn(bodyCounters(*base::ParseJson(posts[0].body)), "turns", "total"), 6);
  EXPECT_FALSE(fs::exists(Sending()));

  // The file lock of the read-modify-write cycles is taken the same way by every process.
  metricsFlock cycle(Pending() + ".lock", false);
  ASSERT_TRUE(cycle.held());
  // The second attempt is refused although the first lock belongs to the same process, so the lock
  // also separates two users of the file within one program.
  metricsFlock second(Pending() + ".lock", false);
  EXPECT_FALSE(second.held());
}

// Counts persisted while the upload is in flight, then the upload fails: the pending file holds
// both, added (a merge that replaced the file with the batch would lose the new ones).
TEST_F(MetricsUploadTest, CountsMadeDuringAFailedUploadStayBesideTheBatch) {
  Write(Pending(), R"({"compaction":{"total":1},"turns":{"total":2}})");
  collector_.SetStatus("/metrics", 500);
  // Atomic because the hook runs while the app is posting, on the collector's side, and the test
  // reads the flag afterwards.
  std::atomic<bool> pendingGoneDuringPost{false};
  collector_.SetHook("/metrics", [&](const testsupport::FakeCollector::Post&) {
    // The batch must already have been moved away at this point; counts persisted now then start a
    // new pending file.
    pendingGoneDuringPost = !fs::exists(Pending());
    metricsAggregator meanwhile(Pending());
    meanwhile.inc("turns", "total");
    meanwhile.inc("tool_error", "exec");
    meanwhile.persist();
  });
  app_->flushMetrics();
  ASSERT_EQ(collector_.PostsTo("/metrics").size(), 1u);
  EXPECT_TRUE(pendingGoneDuringPost);
  // turns is 2 from the batch plus 1 made during the upload. The signals found on one side only
  // are kept as they are.
  EXPECT_EQ(Read(Pending()),
            R"({"compaction":{"total":1},"tool_error":{"exec":1},"turns":{"total":3}})");
  EXPECT_FALSE(fs::exists(Sending()));
}

// Shutdown while the ping and the upload wait for their replies: both end with the App's tasks,
// the batch goes back into the pending file and no sending file stays.
TEST_F(MetricsUploadTest, ShutdownDuringTheUploadKeepsTheBatch) {
  Write(Pending(), R"({"turns":{"total":4}})");
  collector_.HoldReplies("/metrics", true);
  collector_.HoldReplies("/ping", true);
  app_->startup(shell_);
  // Waits until the ping and the upload are both stuck on their replies, so the shutdown below is
  // certain to interrupt them.
  ASSERT_TRUE(collector_.WaitHeld(2, std::chrono::seconds(30)));
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
      base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
  app_->shutdown(shell_);
  // Replies let go only now: nothing waited for them.
  collector_.HoldReplies("/metrics", false);
  collector_.HoldReplies("/ping", false);
  const counters kept = readCounters(Pending());
  EXPECT_EQ(countIn(kept, "turns", "total"), 4);
  EXPECT_EQ(countIn(kept, "client_surface", "desktop"), 1);  // the start's snapshot, in the batch
  EXPECT_FALSE(fs::exists(Sending()));
}

// Each switch follows the saved file, not its own argument: on where the file says on, off
// where it says off, and two switches racing end as the file ends.
TEST_F(MetricsUploadTest, TheSwitchFollowsTheSavedFile) {
  WriteUserConfig("[desktop]\nmetrics = false\n");
  // Switches on directly although the file says off, which sets up a running state that disagrees
  // with the file for the next call to correct.
  app_->metricsSwitchedOn();
  ASSERT_TRUE(app_->liveMetrics());
  app_->applySavedMetricsSwitch();  // a later save said off
  EXPECT_FALSE(app_->liveMetrics());
  WriteUserConfig("[desktop]\nmetrics = true\n");
  app_->applySavedMetricsSwitch();
  EXPECT_TRUE(app_->liveMetrics());

  for (int round = 0; round < 6; ++round) {
    // The result is an error value, so false means success. A failed ASSERT leaves just this
    // lambda, and the thread can still be joined.
    std::thread on([&] { ASSERT_FALSE(app_->SetDesktopMetrics(true)); });
    std::thread off([&] { ASSERT_FALSE(app_->SetDesktopMetrics(false)); });
    on.join();
    off.join();
    // Either thread may have saved last, so no fixed result is expected. What must hold in each
    // round is that the running state agrees with the file.
    auto cfg = telemetryConfig();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(app_->liveMetrics() != nullptr, config::DesktopMetrics(&*cfg)) << round;
  }
}

}  // namespace
}  // namespace kestovan::desktop
