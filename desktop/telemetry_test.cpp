/*
 * Tests the per-tab telemetry: token, cache and cost totals, recorded file reads, turn time and
 * the activity status shown for a tab. The first group calls a WorkspaceTab's record methods
 * directly and checks the result through snapshots. The file group checks the JSON side file, both
 * the exact text written and how older or broken files are read. The last group runs a tab inside
 * an App: events go into the tab's sink, are added to the totals and are written in the background
 * to the file of the controller's current session. Those tests therefore call waitTelemetryWrites
 * before they read a side file.
 */
#include "desktop/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::desktop {

// Failures show the snapshot as the file would hold it.
void PrintTo(const tabTelemetrySnapshot& s, std::ostream* os) {
  *os << base::IndentJson(ToJson(s));
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using provider::Pricing;
using provider::Usage;
using testing::FakeSession;
using testing::TabAppTest;

// The second and third numbers are rates per million tokens. The two prices differ in both
// currency and rates, so a cost computed with the wrong one shows up in the amount as well as in
// the symbol.
const Pricing kYuan{0.02, 1.0, 2.0, "¥"};
const Pricing kDollar{0.0028, 0.14, 0.28, "$"};

// Builds a usage event. The counts inside the Usage belong to one request, while sessionHit and
// sessionMiss are running counters for a whole session. Without a price the event carries no
// Pricing, which leaves the costs untouched.
event::Event usageEvent(std::string source, Usage u, int64_t sessionHit = 0,
                        int64_t sessionMiss = 0, std::optional<Pricing> price = std::nullopt) {
  event::Event e;
  e.Kind = event::Kind::Usage;
  e.UsageSource = std::move(source);
  e.Usage = std::make_shared<Usage>(u);
  if (price) e.Pricing = std::make_shared<Pricing>(*price);
  e.SessionHit = sessionHit;
  e.SessionMiss = sessionMiss;
  return e;
}

// Builds the result of a successful read. The arguments are passed as raw text, so tests can also
// hand in text that is not valid JSON. A failed read is made by setting Tool.Err afterwards.
event::Event readResult(std::string args, std::string output = "ok", bool truncated = false) {
  event::Event e;
  e.Kind = event::Kind::ToolResult;
  e.Tool.Name = "read_file";
  e.Tool.Args = std::move(args);
  e.Tool.Output = std::move(output);
  e.Tool.Truncated = truncated;
  return e;
}

event::Event ofKind(event::Kind kind) {
  event::Event e;
  e.Kind = kind;
  return e;
}

// Reads in binary mode so that comparisons are exact to the byte. A file that cannot be opened
// gives an empty string, so a test comparing two texts must first make sure that one of them is
// not empty.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and the text is on disk before the next call reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Costs in dollars always mirror the cost, overall and per source.
void expectUsdMirrorsCost(const sessionUsageStats& u) {
  // Compared exactly, without a tolerance, because the dollar field must hold the very same value
  // and not one computed separately.
  EXPECT_EQ(u.SessionCostUsd, u.SessionCost);
  for (const auto& [name, s] : u.Sources) EXPECT_EQ(s.SessionCostUsd, s.SessionCost) << name;
}

// Session counters are cumulative, so a request's share is the difference from the last counters
// seen for the same source: after 100/50, counters of 160/70 add 60/20. Each step states the
// counters it sends and the share it must add.
TEST(TelemetryTest, CacheDeltasFollowSessionCountersOfExecutorAndPlanner) {
  struct step {
    std::string source;
    // The request's own counts are chosen to differ from the expected share wherever the session
    // counters should win, as with 7/7 in the first sequence.
    int64_t ownHit, ownMiss, sessionHit, sessionMiss;
    int64_t wantHit, wantMiss;  // added to the totals
  };
  struct sequence {
    std::string name;
    std::vector<step> steps;
  };
  // When a counter falls, as from 160/70 to 40/10, a difference would be negative. The request's
  // own 5/3 is used instead, and if it has none, the new counters count in full as 40/10. The
  // planner's counters are kept apart, so the executor goes from 100/50 to 110/60 and adds 10/10
  // although the planner reported 30/10 in between. A subagent's session counters of 500/500 are
  // ignored.
  const std::vector<sequence> cases = {
      {"counters grow", {{"", 7, 7, 100, 50, 100, 50}, {"executor", 7, 7, 160, 70, 60, 20}}},
      {"counter drops, own counts",
       {{"", 0, 0, 100, 50, 100, 50}, {"", 0, 0, 160, 70, 60, 20}, {"", 5, 3, 40, 10, 5, 3}}},
      {"counter drops, no own counts",
       {{"", 0, 0, 100, 50, 100, 50}, {"", 0, 0, 160, 70, 60, 20}, {"", 0, 0, 40, 10, 40, 10}}},
      {"no session counters", {{"executor", 4, 6, 0, 0, 4, 6}}},
      {"planner has its own counters",
       {{"executor", 0, 0, 100, 50, 100, 50},
        {"planner", 0, 0, 30, 10, 30, 10},
        {"executor", 0, 0, 110, 60, 10, 10}}},
      {"subagent takes its own counts", {{"subagent", 2, 8, 500, 500, 2, 8}}},
  };
  for (const sequence& c : cases) {
    // A new tab for each sequence, because the last counters seen are remembered in the tab and
    // would distort the first difference.
    WorkspaceTab tab("tab_1");
    int64_t hit = 0, miss = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      tab.recordUsage(usageEvent(
          s.source, {.PromptTokens = 10, .CacheHitTokens = s.ownHit, .CacheMissTokens = s.ownMiss},
          s.sessionHit, s.sessionMiss));
      hit += s.wantHit;
      miss += s.wantMiss;
      const sessionUsageStats u = tab.telemetrySnapshot().Usage;
      EXPECT_EQ(u.CacheHitTokens, hit) << c.name << " step " << i;
      EXPECT_EQ(u.CacheMissTokens, miss) << c.name << " step " << i;
      // An event without a source counts as the executor's, so it shares the executor's remembered
      // counters and updates the last-request fields.
      const std::string source = s.source.empty() ? "executor" : s.source;
      if (source == "executor") {
        // The last-request fields hold this step's share alone, not the running total. Steps from
        // other sources are skipped here because they must not change these fields.
        EXPECT_EQ(u.LastCacheHitTokens, s.wantHit) << c.name << " step " << i;
        EXPECT_EQ(u.LastCacheMissTokens, s.wantMiss) << c.name << " step " << i;
      }
    }
    EXPECT_EQ(tab.telemetrySnapshot().Usage.RequestCount, static_cast<int64_t>(c.steps.size()))
        << c.name;
  }
}

// One request from the executor and one from a subagent add up in the totals, 100 + 1 prompt
// tokens for example, while the last-request fields keep the executor's numbers even though the
// subagent reported later.
TEST(TelemetryTest, UsageAddsTokensPerSourceAndKeepsLastExecutorRequest) {
  WorkspaceTab tab("tab_1");
  // A source of blanks only is treated like an empty one and counts for the executor, so no
  // separate entry for it appears in Sources.
  tab.recordUsage(usageEvent(
      " ",
      {.PromptTokens = 100, .CompletionTokens = 20, .TotalTokens = 120, .ReasoningTokens = 5}));
  tab.recordUsage(usageEvent(
      "subagent",
      {.PromptTokens = 1, .CompletionTokens = 2, .TotalTokens = 3, .ReasoningTokens = 1}));
  event::Event none = usageEvent("executor", {});
  // The helper always fills in a Usage, so it has to be removed to get an event without one.
  none.Usage.reset();
  tab.recordUsage(none);  // no usage: nothing counted

  const sessionUsageStats u = tab.telemetrySnapshot().Usage;
  EXPECT_EQ(u.PromptTokens, 101);
  EXPECT_EQ(u.CompletionTokens, 22);
  EXPECT_EQ(u.TotalTokens, 123);
  EXPECT_EQ(u.ReasoningTokens, 6);
  EXPECT_EQ(u.RequestCount, 2);
  EXPECT_EQ(u.LastUsedTokens, 120);  // the subagent's request is not the last executor one
  EXPECT_EQ(u.LastPromptTokens, 100);
  EXPECT_EQ(u.LastCompletionTokens, 20);
  EXPECT_EQ(u.LastReasoningTokens, 5);
  ASSERT_EQ(u.Sources.size(), 2u);
  EXPECT_EQ(u.Sources.at("executor").TotalTokens, 120);
  EXPECT_EQ(u.Sources.at("subagent").TotalTokens, 3);
  EXPECT_EQ(u.Sources.at("subagent").RequestCount, 1);
  // Requests without pricing leave the cost at zero and the currency empty, so no currency is
  // fixed yet.
  EXPECT_EQ(u.SessionCost, 0);
  EXPECT_EQ(u.SessionCurrency, "");
}

// Amounts in two currencies cannot be added, so a request priced in another currency drops the
// costs gathered so far and starts again with its own. Token totals are independent of currency
// and keep growing.
TEST(TelemetryTest, CostsAddUpInOneCurrencyAndRestartOnAnother) {
  WorkspaceTab tab("tab_1");
  const Usage big{.PromptTokens = 1'000'000, .CompletionTokens = 1'000'000};
  tab.recordUsage(usageEvent("executor", big));  // no pricing: tokens only
  expectUsdMirrorsCost(tab.telemetrySnapshot().Usage);
  EXPECT_EQ(tab.telemetrySnapshot().Usage.SessionCost, 0);

  tab.recordUsage(usageEvent("executor", big, 0, 0, kYuan));
  tab.recordUsage(usageEvent("subagent", big, 0, 0, kYuan));
  sessionUsageStats u = tab.telemetrySnapshot().Usage;
  expectUsdMirrorsCost(u);
  EXPECT_DOUBLE_EQ(u.SessionCost, 2 * kYuan.Cost(big));
  EXPECT_EQ(u.SessionCurrency, "¥");
  EXPECT_DOUBLE_EQ(u.Sources.at("subagent").SessionCost, kYuan.Cost(big));

  tab.recordUsage(usageEvent("executor", big, 0, 0, kDollar));
  u = tab.telemetrySnapshot().Usage;
  expectUsdMirrorsCost(u);
  // Only the dollar request is left in the total; the two yuan requests before it are gone.
  EXPECT_DOUBLE_EQ(u.SessionCost, kDollar.Cost(big));
  EXPECT_EQ(u.SessionCurrency, "$");
  EXPECT_DOUBLE_EQ(u.Sources.at("executor").SessionCost, kDollar.Cost(big));
  // The restart reaches sources that did not send the new request too: the subagent's yuan cost
  // goes to zero and its currency changes with the total, so the sources still add up to the
  // session cost.
  EXPECT_EQ(u.Sources.at("subagent").SessionCost, 0);
  EXPECT_EQ(u.Sources.at("subagent").SessionCurrency, "$");
  EXPECT_EQ(u.PromptTokens, 4'000'000);  // tokens are never reset
}

// A snapshot adds the time of the open turn to the stored total without storing it. With a start
// at 1000, a snapshot at 4000 reports 3000, and one taken afterwards for time 1000 reports 0
// again.
TEST(TelemetryTest, SnapshotCountsTheRunningTurn) {
  WorkspaceTab tab("tab_1");
  tab.recordTurnDone(500);  // no turn open: nothing
  tab.recordTurnStarted(1000);
  tab.recordTurnStarted(2000);  // the first start is kept
  EXPECT_EQ(tab.telemetrySnapshotAt(4000).Usage.ElapsedMs, 3000);
  EXPECT_EQ(tab.telemetrySnapshotAt(500).Usage.ElapsedMs, 0);   // now before the start
  EXPECT_EQ(tab.telemetrySnapshotAt(1000).Usage.ElapsedMs, 0);  // the stored total is unchanged
  // The start time is cleared in the copy because its share is already contained in ElapsedMs.
  // Keeping it would let a reader count the open turn twice.
  EXPECT_EQ(tab.telemetrySnapshotAt(4000).Usage.activeTurnStartedAt, 0);

  tab.recordTurnDone(900);  // before the start: ignored, the turn stays open
  tab.recordTurnDone(4000);
  // The turn ended at 4000, so time after that adds nothing and the total stays at 4000 - 1000 =
  // 3000.
  EXPECT_EQ(tab.telemetrySnapshotAt(9000).Usage.ElapsedMs, 3000);
  tab.recordTurnStarted(10'000);
  tab.recordTurnDone(10'250);
  // The second turn adds 250 to the stored 3000. Time between turns is not counted.
  EXPECT_EQ(tab.telemetrySnapshotAt(20'000).Usage.ElapsedMs, 3250);
}

TEST(TelemetryTest, SnapshotIsADeepCopyWithoutInMemoryFields) {
  WorkspaceTab tab("tab_1");
  // The session counters 10 and 5 are needed here: they make the tab remember an entry in
  // sourceSessionCache, which the snapshot must then leave out.
  tab.recordUsage(usageEvent("executor", {.PromptTokens = 1}, 10, 5));
  tab.recordReadFile("a.go", 1, 100, 0, 0, false);
  tabTelemetrySnapshot snap = tab.telemetrySnapshot();
  // Recorded after the snapshot was taken, so it must not appear in it.
  tab.recordReadFile("b.go", 1, 200, 0, 0, false);
  EXPECT_EQ(snap.Version, 2);
  EXPECT_EQ(snap.ReadFiles.size(), 1u);
  EXPECT_TRUE(snap.Usage.sourceSessionCache.empty());
  // The test reads the tab's own field here instead of a copy, so it holds telemMu.
  std::lock_guard lock(tab.telemMu);
  EXPECT_EQ(tab.usageTelemetry.sourceSessionCache.size(), 1u);  // the tab keeps its counters
}

// Repricing computes costs again from the stored token totals of each source and succeeds or fails
// as a whole. Sources without a cost are left alone and need no price in the map.
TEST(TelemetryTest, RepriceUsage) {
  // Hits and misses add up to the prompt tokens. No session counters are sent with this request,
  // so these own counts are what the tab stores and later prices.
  const Usage exec{.PromptTokens = 2'000'000,
                   .CompletionTokens = 500'000,
                   .CacheHitTokens = 1'000'000,
                   .CacheMissTokens = 1'000'000};
  const Usage sub{.PromptTokens = 300'000, .CompletionTokens = 100'000};
  using priceMap = std::map<std::string, std::optional<Pricing>>;

  auto tabWithCosts = [&] {
    auto tab = std::make_unique<WorkspaceTab>("tab_1");
    tab->recordUsage(usageEvent("executor", exec, 0, 0, kDollar));
    tab->recordUsage(usageEvent("subagent", sub, 0, 0, kDollar));
    tab->recordUsage(usageEvent("title", {.PromptTokens = 50}));  // no cost: never priced
    return tab;
  };

  {  // every priced source in the new currency
    auto tab = tabWithCosts();
    // The "title" source is missing from the map on purpose: it has no cost, so its absence must
    // not cause a refusal.
    ASSERT_TRUE(tab->repriceUsage({{"executor", kYuan}, {"subagent", kYuan}}));
    const sessionUsageStats u = tab->telemetrySnapshot().Usage;
    const double wantExec = kYuan.Cost({.PromptTokens = exec.PromptTokens,
                                        .CompletionTokens = exec.CompletionTokens,
                                        .CacheHitTokens = exec.CacheHitTokens,
                                        .CacheMissTokens = exec.CacheMissTokens});
    EXPECT_DOUBLE_EQ(u.Sources.at("executor").SessionCost, wantExec);
    EXPECT_DOUBLE_EQ(u.Sources.at("subagent").SessionCost, kYuan.Cost(sub));
    // The session cost is rebuilt as the sum of the repriced sources, not converted from the old
    // dollar amount.
    EXPECT_DOUBLE_EQ(u.SessionCost, wantExec + kYuan.Cost(sub));
    EXPECT_EQ(u.SessionCurrency, "¥");
    EXPECT_EQ(u.Sources.at("title").SessionCost, 0);
    expectUsdMirrorsCost(u);
  }
  struct refusal {
    std::string name;
    priceMap prices;
  };
  // In each of these the executor has a valid price and the subagent is the obstacle, so a version
  // that changed the sources one by one would leave a half-converted tab.
  const std::vector<refusal> refusals = {
      {"a priced source without pricing", {{"executor", kYuan}, {"subagent", std::nullopt}}},
      {"a priced source missing from the map", {{"executor", kYuan}}},
      {"two currencies", {{"executor", kYuan}, {"subagent", kDollar}}},
  };
  for (const refusal& r : refusals) {
    auto tab = tabWithCosts();
    // The whole snapshot is compared, which also catches a source that was repriced before the
    // refusal was noticed.
    const tabTelemetrySnapshot before = tab->telemetrySnapshotAt(0);
    EXPECT_FALSE(tab->repriceUsage(r.prices)) << r.name;
    EXPECT_EQ(tab->telemetrySnapshotAt(0), before) << r.name;
  }
  {  // nothing to reprice without a cost
    WorkspaceTab tab("tab_1");
    tab.recordUsage(usageEvent("executor", exec));
    // With no cost stored, an empty price map is a success and not a refusal.
    EXPECT_TRUE(tab.repriceUsage({}));
    EXPECT_EQ(tab.telemetrySnapshot().Usage.SessionCost, 0);
  }
  {  // totals loaded from a file without sources are priced as the executor's
    WorkspaceTab tab("tab_1");
    {
      // The fields are set directly because recordUsage would also create an entry in Sources, and
      // this case needs totals that have none.
      std::lock_guard lock(tab.telemMu);
      tab.usageTelemetry.PromptTokens = 1'000'000;
      tab.usageTelemetry.CompletionTokens = 1'000'000;
      tab.usageTelemetry.SessionCost = 0.5;
      tab.usageTelemetry.SessionCostUsd = 0.5;
      tab.usageTelemetry.SessionCurrency = "$";
    }
    // These totals do carry a cost, so a missing executor price is a refusal.
    EXPECT_FALSE(tab.repriceUsage({{"executor", std::nullopt}}));
    ASSERT_TRUE(tab.repriceUsage({{"executor", Pricing{0, 1, 2, ""}}}));
    const sessionUsageStats u = tab.telemetrySnapshot().Usage;
    // One million prompt tokens at 1 plus one million completion tokens at 2 give 3.0.
    EXPECT_DOUBLE_EQ(u.SessionCost, 3.0);
    EXPECT_EQ(u.SessionCurrency, "¥");  // a pricing naming no currency
    expectUsdMirrorsCost(u);
  }
}

// ---- the side file ----

TEST(TelemetryFileTest, WritesKeysInOrderAndLeavesZerosOut) {
  testsupport::TempDir dir;
  tabTelemetrySnapshot s;
  s.Version = 0;  // written as 2
  // The first read has zero offset and limit and is not truncated, so those three keys are left
  // out; the second shows them written.
  s.ReadFiles = {{"a.go", 1, 1700, 0, 0, false}, {"b.go", 2, 1800, 5, 20, true}};
  s.Usage.PromptTokens = 10;
  s.Usage.LastUsedTokens = 12;
  s.Usage.RequestCount = 1;
  s.Usage.ElapsedMs = 30;
  s.Usage.SessionCost = 0.5;
  s.Usage.SessionCurrency = "$";
  s.Usage.SessionCostUsd = 0.5;
  // This source has no cost, so its entry must come out without any cost keys, while its zero
  // token counts are still written.
  s.Usage.Sources["executor"] = {.PromptTokens = 10, .RequestCount = 1};
  s.Usage.activeTurnStartedAt = 99;  // in memory only
  s.Usage.sourceSessionCache["executor"] = {1, 2};
  const std::string path = dir.path() + "/s.jsonl.telemetry.json";
  // saveTelemetry returns an error value that is false on success, hence the inverted check.
  ASSERT_FALSE(saveTelemetry(path, s));
  // The whole text is compared, so key order, indentation and the lack of a final newline are all
  // fixed by this test.
  EXPECT_EQ(readText(path), R"({
  "version": 2,
  "readFiles": [
    {
      "path": "a.go",
      "turn": 1,
      "time": 1700
    },
    {
      "path": "b.go",
      "turn": 2,
      "time": 1800,
      "offset": 5,
      "limit": 20,
      "truncated": true
    }
  ],
  "usage": {
    "promptTokens": 10,
    "completionTokens": 0,
    "totalTokens": 0,
    "reasoningTokens": 0,
    "cacheHitTokens": 0,
    "cacheMissTokens": 0,
    "lastUsedTokens": 12,
    "requestCount": 1,
    "elapsedMs": 30,
    "sessionCost": 0.5,
    "sessionCurrency": "$",
    "sessionCostUsd": 0.5,
    "sources": {
      "executor": {
        "promptTokens": 10,
        "completionTokens": 0,
        "totalTokens": 0,
        "reasoningTokens": 0,
        "cacheHitTokens": 0,
        "cacheMissTokens": 0,
        "requestCount": 1
      }
    }
  }
})");
  // The mask leaves the nine permission bits: the owner may read and write, the others may only
  // read.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Only the file itself is left in the folder, and an empty snapshot still lists no reads.
  ASSERT_FALSE(saveTelemetry(path, tabTelemetrySnapshot{}));
  EXPECT_NE(readText(path).find("\"readFiles\": []"), std::string::npos);
  // A count of one shows that saving twice left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  tabTelemetrySnapshot back = loadTelemetry(path);
  EXPECT_EQ(back, tabTelemetrySnapshot{});
  // A folder that does not exist is an error, and is not created.
  EXPECT_TRUE(saveTelemetry(dir.path() + "/gone/s.telemetry.json", s));
  EXPECT_FALSE(fs::exists(dir.path() + "/gone"));
}

// The file can equal the snapshot only because the snapshot already lacks the in-memory counters,
// which are never written.
TEST(TelemetryFileTest, RoundTripsWhatItWrites) {
  testsupport::TempDir dir;
  WorkspaceTab tab("tab_1");
  tab.recordReadFile("a.go", 3, 1234, 1, 2, true);
  tab.recordUsage(
      usageEvent("executor", {.PromptTokens = 40, .CompletionTokens = 2}, 30, 10, kYuan));
  tab.recordUsage(usageEvent("planner", {.PromptTokens = 5, .ReasoningTokens = 4}));
  const tabTelemetrySnapshot s = tab.telemetrySnapshotAt(0);
  const std::string path = dir.path() + "/x.telemetry.json";
  ASSERT_FALSE(saveTelemetry(path, s));
  EXPECT_EQ(loadTelemetry(path), s);
}

// A missing file gives an empty version 2 snapshot, while unusable content gives an empty version
// 1 snapshot. One value of the wrong type discards the whole file, not just that value.
TEST(TelemetryFileTest, LoadsOlderDamagedAndMissingFiles) {
  testsupport::TempDir dir;
  const readFileRecord a{"a.go", 1, 1700000000000, 0, 0, false};
  const readFileRecord b{"b.go", 2, 1700000000001, 3, 4, true};
  auto v = [](int version, std::vector<readFileRecord> reads, sessionUsageStats u = {}) {
    return tabTelemetrySnapshot{version, std::move(reads), std::move(u)};
  };
  // When a file holds only the dollar cost, it is copied to the session cost. The currency stays
  // empty unless the file names one.
  sessionUsageStats dollars;
  dollars.SessionCost = 0.42;
  dollars.SessionCostUsd = 0.42;
  sessionUsageStats yuanKept = dollars;
  yuanKept.SessionCurrency = "¥";
  // When both costs are present neither overwrites the other, even though they differ.
  sessionUsageStats both;
  both.SessionCost = 3;
  both.SessionCostUsd = 0.42;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    tabTelemetrySnapshot want;
  };
  // An object without a version keeps its reads as version 0 if it has any. Without reads it
  // counts as unusable, and its usage is dropped too: the 5 prompt tokens do not survive.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, v(2, {})},
      {"version 1 list",
       R"([{"path":"a.go","turn":1,"time":1700000000000},)"
       R"({"path":"b.go","turn":2,"time":1700000000001,"offset":3,"limit":4,"truncated":true}])",
       v(1, {a, b})},
      {"damaged", "{\"version\": 2, \"readFiles\": [", v(1, {})},
      {"not an object or list", "42", v(1, {})},
      {"null", "null", v(1, {})},
      {"wrong type inside", R"({"version":2,"readFiles":[],"usage":{"promptTokens":"x"}})",
       v(1, {})},
      {"no version, no reads", R"({"usage":{"promptTokens":5}})", v(1, {})},
      {"no version, reads", R"({"readFiles":[{"path":"a.go","turn":1,"time":1700000000000}]})",
       v(0, {a})},
      {"version 2 without reads", R"({"version":2})", v(2, {})},
      {"dollar cost only", R"({"version":2,"readFiles":[],"usage":{"sessionCostUsd":0.42}})",
       v(2, {}, dollars)},
      {"dollar cost with a stored currency",
       R"({"version":2,"usage":{"sessionCostUsd":0.42,"sessionCurrency":"¥"}})",
       v(2, {}, yuanKept)},
      {"both costs", R"({"version":2,"usage":{"sessionCost":3,"sessionCostUsd":0.42}})",
       v(2, {}, both)},
      {"unknown keys", R"({"version":2,"readFiles":[],"extra":{"a":1}})", v(2, {})},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/case.telemetry.json";
    // All cases share one path, so the previous file is removed first. Removing a file that does
    // not exist is no error.
    fs::remove(path);
    if (c.content) writeText(path, *c.content);
    EXPECT_EQ(loadTelemetry(path), c.want) << c.name;
  }

  // An older file is written back as version 2 with its usage.
  const std::string path = dir.path() + "/old.telemetry.json";
  writeText(path, R"([{"path":"a.go","turn":1,"time":1700000000000}])");
  tabTelemetrySnapshot old = loadTelemetry(path);
  old.Version = 0;
  ASSERT_FALSE(saveTelemetry(path, old));
  const std::string text = readText(path);
  EXPECT_NE(text.find("\"version\": 2"), std::string::npos);
  EXPECT_NE(text.find("\"usage\": {"), std::string::npos);
  EXPECT_EQ(loadTelemetry(path).ReadFiles, std::vector<readFileRecord>{a});
}

// ---- activity status ----

TEST(TelemetryTest, ActivityStatusJoinsStoredStatusWithTheController) {
  struct Case {
    std::string stored;
    bool controller, running, pending;
    int64_t jobs;
    std::string want;
  };
  // Without a controller, the stored status is returned if it is a known one. With a controller, a
  // pending confirmation comes first. A running turn keeps a stored live status such as
  // "streaming" and otherwise reads "thinking", even over "error". When idle, background jobs are
  // reported; with none, "error" and "paused" stay but a leftover "streaming" is cleared.
  const std::vector<Case> cases = {
      {"streaming", false, false, false, 0, "streaming"},
      {"bogus", false, false, false, 0, ""},
      {"streaming", true, false, true, 0, "waiting_confirmation"},
      {"", true, true, true, 2, "waiting_confirmation"},
      {"", true, false, false, 1, "background_job"},
      {"streaming", true, false, false, 0, ""},
      {"error", true, false, false, 0, "error"},
      {"paused", true, false, false, 0, "paused"},
      {"error", true, true, false, 0, "thinking"},
      {"", true, true, false, 0, "thinking"},
      {"Streaming", true, true, false, 0, "thinking"},
      {"streaming", true, true, false, 0, "streaming"},
      {"background_job", true, true, false, 0, "background_job"},
      {"waiting_confirmation", true, true, false, 0, "waiting_confirmation"},
  };
  for (const Case& c : cases) {
    WorkspaceTab tab("tab_1");
    tab.ActivityStatus = c.stored;
    if (c.controller) {
      auto s = std::make_shared<FakeSession>();
      s->SetBusy(c.running);
      s->SetWaitingWork(c.pending, c.jobs);
      tab.Ctrl = s;
    }
    EXPECT_EQ(activityStatusForTab(&tab), c.want)
        << c.stored << " ctrl=" << c.controller << " running=" << c.running
        << " pending=" << c.pending << " jobs=" << c.jobs;
  }
  EXPECT_EQ(activityStatusForTab(nullptr), "");
  for (std::string_view s :
       {"thinking", "streaming", "background_job", "waiting_confirmation", "error", "paused"}) {
    EXPECT_EQ(normalizeTopicStatus(s), s);
  }
  // Matching is exact: a leading space, like the capital letter in "Streaming" above, makes the
  // status unknown, and an unknown status becomes empty.
  EXPECT_EQ(normalizeTopicStatus(" thinking"), "");
}

// ---- the tab in an App ----

class TelemetryAppTest : public TabAppTest {
 protected:
  std::string sessionPath(const std::string& name) { return work_ + "/" + name + ".jsonl"; }
  std::string sidePath(const std::string& name) { return telemetryPathFor(sessionPath(name)); }
};

// Follows events from the sink to the file. The test clock moves 2500 ms before the reads and 500
// ms after them, so the turn lasts 3000 ms.
TEST_F(TelemetryAppTest, SinkEventsReachTheSideFile) {
  auto [tab, ctrl] = addTab("tab_1");
  ctrl->SetSessionPath(sessionPath("s1"));
  tab->sink->Emit(ofKind(event::Kind::TurnStarted));
  clock_.Advance(2500ms);
  tab->sink->Emit(
      usageEvent("", {.PromptTokens = 10, .CompletionTokens = 4, .TotalTokens = 14}, 6, 4, kYuan));
  tab->sink->Emit(readResult(R"({"path":"src/a.go","offset":10,"limit":20})"));
  // Arguments that cannot be parsed, have an empty path or hold a value of the wrong type do not
  // lose the read: the raw argument text is stored as its path.
  tab->sink->Emit(readResult("not json"));
  tab->sink->Emit(readResult(R"({"path":""})"));
  tab->sink->Emit(readResult(R"({"path":"b.go","offset":"ten"})"));
  // A read counts as truncated either through this marker in the output or through the flag on the
  // event, as in the next one.
  tab->sink->Emit(readResult(R"({"path":"c.go"})", "[output truncated]"));
  tab->sink->Emit(readResult(R"({"path":"d.go"})", "ok", true));
  event::Event failed = readResult(R"({"path":"e.go"})");
  failed.Tool.Err = "no such file";
  tab->sink->Emit(failed);  // failed reads are not recorded
  clock_.Advance(500ms);
  tab->sink->Emit(ofKind(event::Kind::TurnDone));
  tab->waitTelemetryWrites();

  const tabTelemetrySnapshot got = loadTelemetry(sidePath("s1"));
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.Usage.ElapsedMs, 3000);
  EXPECT_EQ(got.Usage.PromptTokens, 10);
  EXPECT_EQ(got.Usage.CacheHitTokens, 6);
  EXPECT_EQ(got.Usage.RequestCount, 1);
  // The cost comes from the usage inside the event, which has no cache counts. The session
  // counters 6 and 4 feed only the cache totals.
  EXPECT_DOUBLE_EQ(got.Usage.SessionCost,
                   kYuan.Cost(Usage{.PromptTokens = 10, .CompletionTokens = 4}));
  // The reads were stamped before the last advance of 500 ms, so that much is taken off the
  // current time.
  const int64_t t = unixMillis(clock_) - 500;
  // The turn is 0 because the controller itself never ran one; the TurnStarted event alone does
  // not give the reads a turn number.
  const std::vector<readFileRecord> wantReads = {
      {"src/a.go", 0, t, 10, 20, false},
      {"not json", 0, t, 0, 0, false},
      {R"({"path":""})", 0, t, 0, 0, false},
      {R"({"path":"b.go","offset":"ten"})", 0, t, 0, 0, false},
      {"c.go", 0, t, 0, 0, true},
      {"d.go", 0, t, 0, 0, true},
  };
  EXPECT_EQ(got.ReadFiles, wantReads);
  EXPECT_EQ(got, tab->telemetrySnapshot());
}

// Several tasks emitting into one tab (a turn, its subagents) while views take snapshots: the
// file written after the last event holds every one of them.
TEST_F(TelemetryAppTest, ConcurrentEmittersLoseNoEvent) {
  auto [tab, ctrl] = addTab("tab_1");
  ctrl->SetSessionPath(sessionPath("s1"));
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // This text is not JSON, so it is stored as the path and each read gets a different one.
        tab->sink->Emit(readResult("t" + std::to_string(t) + "-" + std::to_string(i)));
        tab->sink->Emit(usageEvent("subagent", {.PromptTokens = 1}));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) (void)tab->telemetrySnapshot();
  });
  // All emitters must be finished before waiting for the writes, otherwise events could still
  // arrive after the wait and be missing from the file.
  for (auto& th : threads) th.join();
  tab->waitTelemetryWrites();
  const tabTelemetrySnapshot got = loadTelemetry(sidePath("s1"));
  // Four threads with 100 events each must give 400 reads, and the same number of requests and
  // prompt tokens.
  EXPECT_EQ(got.ReadFiles.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(got.Usage.RequestCount, kThreads * kEach);
  EXPECT_EQ(got.Usage.PromptTokens, kThreads * kEach);
}

TEST_F(TelemetryAppTest, ReadsCarryTheControllersTurn) {
  auto [tab, ctrl] = addTab("tab_1");
  ctrl->SetSessionPath(sessionPath("s1"));
  ctrl->Submit("one");
  // Each turn is awaited, so the controller's turn number is settled before the read is emitted
  // and compared with it.
  ASSERT_TRUE(ctrl->WaitTurns(1));
  ctrl->Submit("two");
  ASSERT_TRUE(ctrl->WaitTurns(2));
  tab->sink->Emit(readResult(R"({"path":"a.go"})"));
  tab->waitTelemetryWrites();
  const auto reads = loadTelemetry(sidePath("s1")).ReadFiles;
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].Turn, ctrl->Turn());
  EXPECT_GT(reads[0].Turn, 0);
}

// The session path of the controller decides where an event belongs. On a switch the tab continues
// from the totals already saved for the new session, and the previous session's totals stay in its
// own file.
TEST_F(TelemetryAppTest, TotalsFollowTheSession) {
  auto [tab, ctrl] = addTab("tab_1");
  // s2 already has totals of its own.
  tabTelemetrySnapshot s2;
  s2.ReadFiles = {{"old.go", 1, 5, 0, 0, false}};
  s2.Usage.PromptTokens = 1000;
  s2.Usage.RequestCount = 3;
  ASSERT_FALSE(saveTelemetry(sidePath("s2"), s2));

  ctrl->SetSessionPath(sessionPath("s1"));
  for (int i = 0; i < 50; ++i) tab->sink->Emit(readResult("s1-" + std::to_string(i)));
  // There is no wait before the switch, on purpose: writes for the first session may still be
  // pending and must neither be lost nor end up in the second file.
  ctrl->SetSessionPath(sessionPath("s2"));
  for (int i = 0; i < 50; ++i) tab->sink->Emit(readResult("s2-" + std::to_string(i)));
  tab->sink->Emit(usageEvent("executor", {.PromptTokens = 1}));
  tab->waitTelemetryWrites();

  // Every event of each session is in its own file, however the writes were coalesced.
  const tabTelemetrySnapshot one = loadTelemetry(sidePath("s1"));
  ASSERT_EQ(one.ReadFiles.size(), 50u);
  EXPECT_EQ(one.ReadFiles.back().Path, "s1-49");
  EXPECT_EQ(one.Usage.RequestCount, 0);
  const tabTelemetrySnapshot two = loadTelemetry(sidePath("s2"));
  ASSERT_EQ(two.ReadFiles.size(), 51u);
  EXPECT_EQ(two.ReadFiles.front().Path, "old.go");
  EXPECT_EQ(two.ReadFiles.back().Path, "s2-49");
  // The saved 1000 tokens and 3 requests grow by the one usage event to 1001 and 4, and the 50 new
  // reads follow the old one.
  EXPECT_EQ(two.Usage.PromptTokens, 1001);
  EXPECT_EQ(two.Usage.RequestCount, 4);

  // A reset binds empty totals to the new session; the old file keeps its totals.
  tab->resetTelemetry(sessionPath("s3"));
  ctrl->SetSessionPath(sessionPath("s3"));
  tab->sink->Emit(readResult("fresh"));
  tab->waitTelemetryWrites();
  EXPECT_EQ(loadTelemetry(sidePath("s3")).ReadFiles.size(), 1u);
  EXPECT_EQ(loadTelemetry(sidePath("s2")).ReadFiles.size(), 51u);
}

// Without a session path the totals are still kept in memory, but there is no file to write them
// to.
TEST_F(TelemetryAppTest, NoSessionPathMeansNoFile) {
  auto [tab, ctrl] = addTab("tab_1");
  tab->sink->Emit(readResult("a.go"));
  tab->sink->Emit(usageEvent("executor", {.PromptTokens = 3}));
  tab->waitTelemetryWrites();
  EXPECT_EQ(tab->telemetrySnapshot().ReadFiles.size(), 1u);
  EXPECT_EQ(tab->telemetrySnapshot().Usage.PromptTokens, 3);
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(TelemetryAppTest, RepricingFollowsTheDesktopLocale) {
  auto [tab, ctrl] = addTab("tab_1");
  ctrl->SetSessionPath(sessionPath("s1"));
  {
    // The tab's model is changed under the App's lock, which is released before events are
    // emitted.
    std::unique_lock lock(app_->mu);
    tab->model = "orcalume-flash/orcalume-v4-flash";
  }
  const Usage u{.PromptTokens = 2'000'000, .CompletionTokens = 1'000'000};
  tab->sink->Emit(usageEvent("executor", u, 0, 0, kDollar));
  tab->waitTelemetryWrites();
  ASSERT_EQ(loadTelemetry(sidePath("s1")).Usage.SessionCurrency, "$");

  app_->desktopLocale = 2;
  // Repricing also schedules a write, so the new currency must reach the file without any further
  // event.
  app_->repriceTabUsageForCurrentCurrency(tab);
  tab->waitTelemetryWrites();
  const sessionUsageStats got = loadTelemetry(sidePath("s1")).Usage;
  EXPECT_EQ(got.SessionCurrency, "¥");
  EXPECT_DOUBLE_EQ(got.SessionCost, kYuan.Cost(u));
  // The dollar field mirrors the cost even when the currency is yuan; its name does not tell the
  // unit.
  EXPECT_EQ(got.SessionCostUsd, got.SessionCost);

  app_->desktopLocale = 0;  // not detected yet: dollars
  app_->repriceTabUsageForCurrentCurrency(tab);
  tab->waitTelemetryWrites();
  EXPECT_EQ(loadTelemetry(sidePath("s1")).Usage.SessionCurrency, "$");
  EXPECT_DOUBLE_EQ(loadTelemetry(sidePath("s1")).Usage.SessionCost, kDollar.Cost(u));
  app_->repriceTabUsageForCurrentCurrency(nullptr);  // nothing to do
}

TEST_F(TelemetryAppTest, RepricingRefusalLeavesTheFileUntouched) {
  auto [tab, ctrl] = addTab("tab_1");
  ctrl->SetSessionPath(sessionPath("s1"));
  {
    std::unique_lock lock(app_->mu);
    tab->model = "nowhere/unknown-model";  // no official pricing
  }
  tab->sink->Emit(usageEvent("executor", {.PromptTokens = 1000}, 0, 0, kDollar));
  tab->waitTelemetryWrites();
  // Writes are finished at this point, so no late one can replace the marker. If the refused
  // repricing wrote anything, the marker would be gone.
  writeText(sidePath("s1"), "marker");
  const tabTelemetrySnapshot before = tab->telemetrySnapshot();

  app_->desktopLocale = 2;
  app_->repriceTabUsageForCurrentCurrency(tab);
  tab->waitTelemetryWrites();
  EXPECT_EQ(readText(sidePath("s1")), "marker");
  EXPECT_EQ(tab->telemetrySnapshot(), before);
}

// Having nothing to reprice is a success, unlike a refusal, so the file is written again. It is
// deleted first, which makes its return proof of a write.
TEST_F(TelemetryAppTest, RepricingWithoutCostRewritesTheFileUnchanged) {
  auto [tab, ctrl] = addTab("tab_1");
  ctrl->SetSessionPath(sessionPath("s1"));
  tab->sink->Emit(usageEvent("executor", {.PromptTokens = 1000}));
  tab->waitTelemetryWrites();
  const std::string written = readText(sidePath("s1"));
  ASSERT_FALSE(written.empty());
  fs::remove(sidePath("s1"));

  app_->repriceTabUsageForCurrentCurrency(tab);
  tab->waitTelemetryWrites();
  EXPECT_EQ(readText(sidePath("s1")), written);
}

// When a session is recovered under a new path, the tab's totals move along only if they belong to
// the original session or to none. Totals bound to another session stay where they are.
TEST_F(TelemetryAppTest, RecoveryMovesTotalsOfTheStaleSessionToTheRecoveryBranch) {
  struct Case {
    std::string name;
    std::string boundTo;  // the session the tab's totals belong to ("" for none)
    bool moved;
  };
  const std::vector<Case> cases = {
      {"the stale session's", "stale", true},
      {"no session's", "", true},
      {"another session's", "other", false},
  };
  for (const Case& c : cases) {
    // Tab and recovery names include the case's session, so no case finds files left by an earlier
    // one.
    auto [tab, ctrl] = addTab("tab_" + c.boundTo);
    tab->resetTelemetry(c.boundTo.empty() ? "" : sessionPath(c.boundTo));
    tab->recordReadFile("a.go", 1, 1, 0, 0, false);
    const std::string recovered = "recovered_" + c.boundTo;

    control::SessionRecoveryInfo info;
    info.OriginalPath = sessionPath("stale");
    info.RecoveryPath = sessionPath(recovered);
    ASSERT_FALSE(app_->handleTabSessionRecovered(tab)(info)) << c.name;
    tab->waitTelemetryWrites();
    EXPECT_EQ(fs::exists(sidePath(recovered)), c.moved) << c.name;
    if (c.moved) {
      EXPECT_EQ(loadTelemetry(sidePath(recovered)).ReadFiles.size(), 1u) << c.name;
    }
    std::lock_guard lock(tab->telemMu);
    // After a move the tab is bound to the recovery session, so later events go there. Otherwise
    // the old binding is kept; the one case that does not move has a session, so the path is never
    // built from an empty name.
    EXPECT_EQ(tab->telemetrySessionKey,
              sessionRuntimeKey(sessionPath(c.moved ? recovered : c.boundTo)))
        << c.name;
  }
}

// Building a controller for a tab with a saved session must load that session's totals in place of
// what the tab held before.
TEST_F(TelemetryAppTest, ABuildTakesTheTotalsOfTheSessionItResumes) {
  Write(home_ + "/.env", "DESKTOP_TELEMETRY_TEST_KEY=sk-telemetry-test\n");
  WriteUserConfig(
      "[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m1\"\n"
      "api_key_env = \"DESKTOP_TELEMETRY_TEST_KEY\"\n");
  const std::string dir = desktopSessionDir(work_);
  fs::create_directories(dir);
  const std::string pinned = dir + "/pinned.jsonl";
  tabTelemetrySnapshot saved;
  saved.ReadFiles = {{"kept.go", 4, 77, 0, 0, false}};
  saved.Usage.PromptTokens = 321;
  saved.Usage.RequestCount = 2;
  // The side file has to exist before the build, since the build is what reads it.
  ASSERT_FALSE(saveTelemetry(telemetryPathFor(pinned), saved));

  auto tab = app_->createTabEntry("project", work_, "");
  tab->model = "local/m1";
  tab->SessionPath = pinned;
  tab->recordReadFile("stale.go", 1, 1, 0, 0, false);  // totals of no session: replaced
  {
    // The tab is entered into the map, the order and the active ID under one lock, so other
    // threads see all three together. The lock ends before the build starts.
    std::unique_lock lock(app_->mu);
    tab->sink = std::make_shared<tabEventSink>(tab->ID, app_.get(), nullptr);
    app_->tabs[tab->ID] = tab;
    app_->tabOrder.push_back(tab->ID);
    app_->activeTabID = tab->ID;
  }
  app_->buildTabController(tab);
  {
    std::shared_lock lock(app_->mu);
    ASSERT_TRUE(tab->Ready) << tab->StartupErr;
    ASSERT_EQ(tab->SessionPath, pinned);
  }
  // Compares the whole snapshot: the stale read must be gone, not merged with the loaded ones.
  EXPECT_EQ(tab->telemetrySnapshot(), saved);
  std::lock_guard lock(tab->telemMu);
  EXPECT_EQ(tab->telemetrySessionKey, sessionRuntimeKey(pinned));
}

}  // namespace
}  // namespace kestovan::desktop
