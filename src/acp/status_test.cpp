// Status telemetry on its own: the event intake, usage totals and their cost, the end of a turn,
// the stored form and its restore, text clipping, and the status of a fresh session byte for
// byte.
#include "acp/status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "acp/service.h"
#include "agent/agent.h"
#include "base/error.h"
#include "base/json.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::acp {
namespace {

using base::Json;

// A key-shaped sample and the form masking must give it: the first six and last four characters
// stay, and the middle becomes asterisks. The tests put it into summaries, risks and reasons to
// show that none of those texts is stored unmasked.
constexpr char kKey[] = "sk-abcdefghijklmnopqrstuvwx";
constexpr char kMaskedKey[] = "sk-abc*****************uvwx";

// Sets the kind alone, so a Usage event built this way carries no usage. The "usage without usage"
// case relies on that.
event::Event eventOf(event::Kind kind) {
  event::Event ev;
  ev.Kind = kind;
  return ev;
}

// Copies usage and prices into shared objects that the event owns, so callers may pass
// temporaries.
event::Event usageEvent(provider::Usage u, std::optional<provider::Pricing> prices = std::nullopt,
                        std::string source = "") {
  event::Event ev = eventOf(event::Kind::Usage);
  ev.Usage = std::make_shared<const provider::Usage>(u);
  // Without prices the pointer stays unset and the event counts as unpriced, which is not the same
  // as a price of zero: one unpriced event hides the cost of the whole total.
  if (prices) ev.Pricing = std::make_shared<const provider::Pricing>(*prices);
  ev.UsageSource = std::move(source);
  return ev;
}

// Each case starts from new telemetry. beginTurn brings the sequence to 1, so a final 2 means the
// event changed the status and 1 means it was ignored. Advancing and publishing are separate: a
// tool dispatch moves the phase and the sequence but asks for no notification.
TEST(StatusTelemetryTest, EventsSetThePhaseAndSayWhatToPublish) {
  event::Event readiness = eventOf(event::Kind::Notice);
  // The code decides whether a notice matters: this one moves the phase to "checking_readiness",
  // while the notice with another code leaves phase and sequence alone.
  readiness.Code = "final_readiness";
  event::Event other_notice = eventOf(event::Kind::Notice);
  other_notice.Code = "compaction";
  // Source and text are set apart because a known source wins over the text: " planner " with
  // "executing now" gives "planning". With another source, such as "router", the text decides, by
  // a match that ignores case and may sit inside a word.
  auto phase = [](std::string source, std::string text) {
    event::Event ev = eventOf(event::Kind::Phase);
    ev.Source = std::move(source);
    ev.Text = std::move(text);
    return ev;
  };
  struct {
    const char* name;
    event::Event ev;
    std::string phase;  // after the event, from "starting"
    bool advances;
    // An empty result stands for an ignored event: no event name and nothing to send.
    statusEventResult result;
  } cases[] = {
      {"tool dispatch", eventOf(event::Kind::ToolDispatch), "implementing", true, {"phase", false}},
      {"usage", usageEvent({.PromptTokens = 3}), "starting", true, {"usage", true}},
      {"usage without usage", eventOf(event::Kind::Usage), "starting", true, {"usage", true}},
      {"readiness notice", readiness, "checking_readiness", true, {"phase", true}},
      {"other notice", other_notice, "starting", false, {}},
      {"planner", phase(" planner ", "executing now"), "planning", true, {"phase", true}},
      {"executor", phase("executor", "planning"), "implementing", true, {"phase", true}},
      {"planning text", phase("", "  Re-Planning the work"), "planning", true, {"phase", true}},
      {"executing text",
       phase("router", "EXECUTING step 2"),
       "implementing",
       true,
       {"phase", true}},
      {"implementing text", phase("", "implementing"), "implementing", true, {"phase", true}},
      {"other text", phase("", "thinking"), "working", true, {"phase", true}},
      {"empty phase", phase("", ""), "working", true, {"phase", true}},
      {"approval",
       eventOf(event::Kind::ApprovalRequest),
       "waiting_permission",
       true,
       {"phase", true}},
      {"question", eventOf(event::Kind::AskRequest), "waiting_input", true, {"phase", true}},
      {"text", eventOf(event::Kind::Text), "starting", false, {}},
      {"tool result", eventOf(event::Kind::ToolResult), "starting", false, {}},
      {"turn done", eventOf(event::Kind::TurnDone), "starting", false, {}},
  };
  for (auto& tc : cases) {
    statusTelemetry t;
    t.beginTurn();
    EXPECT_EQ(t.onEvent(tc.ev), tc.result) << tc.name;
    const statusTelemetrySnapshot s = t.snapshot();
    EXPECT_EQ(s.phase, tc.phase) << tc.name;
    EXPECT_EQ(s.sequence, tc.advances ? 2u : 1u) << tc.name;
  }
}

// Follows two turns through one telemetry to separate what beginTurn resets from what it keeps.
TEST(StatusTelemetryTest, ATurnsUsageShowsTheSilentDispatchAndSurvivesTheNextTurnCumulatively) {
  statusTelemetry t;
  t.beginTurn();
  // The dispatch is not sent on its own. Its phase reaches the client with the next status that
  // is, here the one for the usage event.
  EXPECT_FALSE(t.onEvent(eventOf(event::Kind::ToolDispatch)).publish);
  EXPECT_TRUE(t.onEvent(usageEvent({.PromptTokens = 10, .CompletionTokens = 2})).publish);
  statusTelemetrySnapshot s = t.snapshot();
  EXPECT_EQ(s.sequence, 3u);  // beginTurn, the dispatch, the usage
  EXPECT_EQ(s.phase, "implementing");
  EXPECT_EQ(s.turnUsage.wire()["promptTokens"], 10);

  t.finishTurn({}, false, "stopped", "done");
  // Resets the turn's usage only. The first turn's 10 prompt tokens stay in the cumulative total,
  // so the 5 added next give 5 for the turn and 15 for the session.
  t.beginTurn();
  t.onEvent(usageEvent({.PromptTokens = 5}));
  s = t.snapshot();
  EXPECT_EQ(s.turnUsage.wire()["promptTokens"], 5);
  EXPECT_EQ(s.cumulative.wire()["promptTokens"], 15);
  EXPECT_EQ(s.cumulative.wire()["completionTokens"], 2);
}

TEST(UsageAccumulatorTest, CostFollowsThePricesPerMillionTokens) {
  usageAccumulator u;
  // The call returns before it counts an event. The "executor" in the wire form below is not taken
  // from this call: an accumulator without a source shows that name by default, as a fresh
  // session's status does too.
  u.add(nullptr, nullptr, "executor");  // no usage: nothing at all
  EXPECT_EQ(u.events, 0);
  // Unknown values are written as null and keep their place, so the client finds the same keys
  // before and after the first usage.
  EXPECT_EQ(base::CompactJson(u.wire()),
            R"({"promptTokens":0,"completionTokens":0,"reasoningTokens":0,"cacheHitTokens":0,)"
            R"("cacheMissTokens":0,"cacheHitRatio":null,"estimatedCost":null,"currency":null,)"
            R"("usageSource":"executor"})");

  const provider::Usage usage{.PromptTokens = 1000, .CompletionTokens = 100, .CacheHitTokens = 800};
  // Prices are per million tokens. For the usage above: 800 cached at 0.1 is 80, the remaining 200
  // prompt tokens at 1 are 200, and 100 completion tokens at 2 are 200; 480 in total, or 0.00048.
  // The 200 are derived for the cost only, so the reported misses stay 0 and the hit ratio is 800
  // / (800 + 0) = 1. Prices that name no currency are labelled "¥".
  const provider::Pricing prices{.CacheHit = 0.1, .Input = 1, .Output = 2};
  u.add(&usage, &prices, "");
  EXPECT_EQ(base::CompactJson(u.wire()),
            R"({"promptTokens":1000,"completionTokens":100,"reasoningTokens":0,)"
            R"("cacheHitTokens":800,"cacheMissTokens":0,"cacheHitRatio":1,)"
            R"("estimatedCost":0.00048,"currency":"¥","usageSource":"executor"})");

  // The uncached input tokens, by the counts of one usage (input price 1, nothing else).
  struct {
    // Reported misses take precedence over the subtraction: with 1000, 800 and 300 the cost covers
    // 300 tokens, not 200. With 1200 hits on a 1000-token prompt the remainder stops at 0, as a
    // negative count would lower the cost.
    int64_t prompt, hit, miss;
    double cost;  // in millionths
  } cases[] = {
      {1000, 0, 0, 1000},     // no cache counts: the whole prompt
      {1000, 800, 0, 200},    // hits only: the rest of the prompt
      {1000, 800, 300, 300},  // misses given: those
      {1000, 1200, 0, 0},     // more hits than prompt
      {0, 0, 0, 0},          {1000, 1000, 0, 0},
  };
  for (const auto& tc : cases) {
    usageAccumulator one;
    const provider::Usage in{
        .PromptTokens = tc.prompt, .CacheHitTokens = tc.hit, .CacheMissTokens = tc.miss};
    // With an input price of 1 and no other price, the cost in millionths equals the number of
    // uncached tokens, so the table can state token counts.
    const provider::Pricing input_only{.Input = 1, .Currency = "USD"};
    one.add(&in, &input_only, "executor");
    // The cost was divided by a million and is multiplied back here, so the comparison has to
    // allow for floating-point rounding.
    EXPECT_DOUBLE_EQ(one.estimatedCost * 1'000'000, tc.cost) << tc.prompt << " " << tc.hit;
  }
}

TEST(UsageAccumulatorTest, CurrenciesPricesAndSourcesMustAgreeForACost) {
  // Exactly a million tokens, so each event's cost equals its input price.
  const provider::Usage usage{.PromptTokens = 1'000'000};
  // The blanks around the label are trimmed before it is stored or compared; otherwise this label
  // would not come out as "USD".
  const provider::Pricing usd{.Input = 2, .Currency = " USD "};
  const provider::Pricing cny{.Input = 3, .Currency = "CNY"};

  usageAccumulator two;
  two.add(&usage, &usd, "executor");
  EXPECT_EQ(two.wire()["currency"], "USD");
  EXPECT_EQ(two.wire()["estimatedCost"], 2.0);
  // The sum becomes 2 + 3 = 5 across two currencies, which is no amount in either. The wire form
  // therefore drops cost and currency together, although both events were priced.
  two.add(&usage, &cny, "executor");
  EXPECT_TRUE(two.wire()["estimatedCost"].is_null());
  EXPECT_TRUE(two.wire()["currency"].is_null());
  // The stored form keeps the sum, without a currency.
  EXPECT_EQ(base::CompactJson(ToJson(two.persisted())),
            R"({"promptTokens":2000000,"completionTokens":0,"reasoningTokens":0,)"
            R"("cacheHitTokens":0,"cacheMissTokens":0,"events":2,"pricedEvents":2,)"
            R"("estimatedCost":5,"source":"executor"})");
  // An empty label after priced events means that they disagreed, not that no label has been seen
  // yet. If this event could set it again, the mixed sum of 2 + 3 + 2 = 7 would be shown as
  // dollars.
  two.add(&usage, &usd, "executor");  // the label stays empty
  EXPECT_TRUE(two.wire()["currency"].is_null());

  usageAccumulator unpriced;
  unpriced.add(&usage, &usd, "executor");
  // Now one of two events is priced. Showing 2 would understate the real cost, so the comparison
  // of pricedEvents with events turns cost and currency to null.
  unpriced.add(&usage, nullptr, "executor");
  EXPECT_TRUE(unpriced.wire()["estimatedCost"].is_null());
  EXPECT_TRUE(unpriced.wire()["currency"].is_null());
  EXPECT_EQ(unpriced.pricedEvents, 1);
  EXPECT_EQ(unpriced.events, 2);

  usageAccumulator sources;
  // A blank source counts as "executor", so the next event, which names it outright, does not turn
  // the label into "mixed".
  sources.add(&usage, nullptr, "  ");
  EXPECT_EQ(sources.wire()["usageSource"], "executor");
  sources.add(&usage, nullptr, "executor");
  EXPECT_EQ(sources.wire()["usageSource"], "executor");
  sources.add(&usage, nullptr, "subagent");
  EXPECT_EQ(sources.wire()["usageSource"], "mixed");
  // "mixed" is final: a later event from one of the earlier sources does not bring its name back.
  sources.add(&usage, nullptr, "executor");
  EXPECT_EQ(sources.wire()["usageSource"], "mixed");

  // Counts a vendor reports near the limit saturate instead of overflowing.
  usageAccumulator huge;
  // Two of these exceed the int64_t range, and signed overflow is undefined behaviour in C++, so
  // the sum has to be checked before it is formed.
  const provider::Usage big{.PromptTokens = INT64_MAX - 1};
  huge.add(&big, nullptr, "executor");
  huge.add(&big, nullptr, "executor");
  EXPECT_EQ(huge.promptTokens, INT64_MAX);
}

// Several cases match more than one rule, which pins the order: cancellation beats an error and a
// blocked goal; a blocked goal beats a readiness failure; the two typed pauses come before a plain
// error; and a plain error beats a complete goal. Without an error, a complete, stopped or empty
// goal ends the turn as completed, and a goal still running pauses it.
TEST(StatusTelemetryTest, TheEndOfATurnTakesTheFirstMatchingRule) {
  const base::Error failed = base::NewError("provider exploded");
  // The typed error is wrapped, so finishTurn has to look through the chain to recognise it. The
  // reason then comes from the typed error, without the "turn: " prefix, and its list becomes the
  // risks, each trimmed and masked.
  const base::Error readiness = base::Errorf(
      "turn: {}", base::MakeError<agent::FinalReadinessError>(
                      3, "tests not run", std::vector<std::string>{"  run the tests ", kKey}));
  const base::Error pause =
      base::Errorf("turn: {}", base::MakeError<agent::RecoveryPauseError>("paused: loop", "stop"));
  // A pause whose message is blank gets the agent's default message, so the client does not see a
  // pause without a reason.
  const base::Error blank_pause = base::MakeError<agent::RecoveryPauseError>("  ", "stop");
  struct {
    const char* name;
    base::Error err;
    bool cancelled;
    std::string goal;
    std::string phase, kind, reason;
    bool ready;
    // The goal override expected afterwards: "cancelled" for a cancelled turn, "failed" for a
    // plain error, otherwise empty, which lets the goal's own status show.
    std::string override_;
    std::string event;
    std::vector<std::string> risks;
  } cases[] = {
      {"cancelled",
       failed,
       true,
       "blocked",
       "cancelled",
       "cancelled",
       "",
       false,
       "cancelled",
       "completion",
       {}},
      {"complete goal",
       {},
       false,
       "complete",
       "review_ready",
       "completed",
       "",
       true,
       "",
       "completion",
       {}},
      {"no goal", {}, false, "stopped", "completed", "completed", "", true, "", "completion", {}},
      {"empty goal", {}, false, "", "completed", "completed", "", true, "", "completion", {}},
      {"blocked", {}, false, "blocked", "paused", "paused", "goal blocked", false, "", "pause", {}},
      {"blocked failure",
       readiness,
       false,
       "blocked",
       "paused",
       "paused",
       "goal blocked",
       false,
       "",
       "pause",
       {}},
      {"readiness",
       readiness,
       false,
       "stopped",
       "readiness_paused",
       "paused",
       "final-answer readiness failed 3 times: tests not run",
       false,
       "",
       "pause",
       {"run the tests", kMaskedKey}},
      {"recovery",
       pause,
       false,
       "running",
       "recovery_paused",
       "paused",
       "paused: loop",
       false,
       "",
       "pause",
       {}},
      {"recovery without text",
       blank_pause,
       false,
       "stopped",
       "recovery_paused",
       "paused",
       std::string(agent::kRecoveryPauseDefaultMessage),
       false,
       "",
       "pause",
       {}},
      {"failure",
       failed,
       false,
       "complete",
       "error",
       "error",
       "provider exploded",
       false,
       "failed",
       "error",
       {}},
      {"running goal",
       {},
       false,
       "running",
       "paused",
       "paused",
       "goal is not complete",
       false,
       "",
       "pause",
       {}},
  };
  for (const auto& tc : cases) {
    statusTelemetry t;
    t.beginTurn();
    // Has to follow beginTurn, which would clear it. The field is written without mu because no
    // other thread knows this telemetry.
    t.goalOverride = "failed";  // cleared by every end
    // The answer is kept as the summary however the turn ended, failures included; only the ready
    // flag depends on the outcome.
    EXPECT_EQ(t.finishTurn(tc.err, tc.cancelled, tc.goal, "  the answer  "), tc.event) << tc.name;
    const statusTelemetrySnapshot s = t.snapshot();
    // One step for beginTurn and one for finishTurn: the end of a turn changes state, phase,
    // outcome and readiness as a single mutation, so no snapshot can see half of it.
    EXPECT_EQ(s.sequence, 2u) << tc.name;
    EXPECT_EQ(s.state, "idle") << tc.name;
    EXPECT_EQ(s.phase, tc.phase) << tc.name;
    EXPECT_EQ(s.turnOutcome, (KestovanTurnOutcome{tc.kind, tc.reason})) << tc.name;
    EXPECT_EQ(s.finalReadiness,
              (KestovanFinalReadiness{
                  .ReadyForReview = tc.ready, .Summary = "the answer", .Risks = tc.risks}))
        << tc.name;
    EXPECT_EQ(s.goalOverride, tc.override_) << tc.name;
  }

  // A long error is cut to the reason's bound; the summary keeps its own.
  statusTelemetry t;
  // Works without a beginTurn before it. The texts are single-byte characters, so the cut lands
  // exactly on each bound; with longer characters the result could be a few bytes shorter.
  t.finishTurn(base::NewError(std::string(5000, 'e')), false, "stopped", std::string(20000, 's'));
  const statusTelemetrySnapshot s = t.snapshot();
  EXPECT_EQ(s.turnOutcome.Reason.size(), kStatusReasonBytes);
  EXPECT_EQ(s.finalReadiness.Summary.size(), kStatusSummaryBytes);
}

TEST(StatusTextTest, ClipRedactsTrimsAndCutsWholeCharacters) {
  // The limit is well above the text's length, so only masking and trimming act here. The blank
  // inside the text stays.
  EXPECT_EQ(clipStatusText(std::string("  key ") + kKey + "  \n", 100),
            std::string("key ") + kMaskedKey);
  EXPECT_EQ(clipStatusText("abcdef", 4), "abcd");
  // Three bytes would end in the middle of the second character, so the cut moves back to 2 bytes.
  EXPECT_EQ(clipStatusText("\u00e9\u00e9\u00e9", 3), "\u00e9");  // 2 bytes each: never half of one
  // The second character takes 3 bytes and would bring the text to 4, so it is dropped whole.
  EXPECT_EQ(clipStatusText("a\u20ac", 3), "a");
  EXPECT_EQ(clipStatusText("\u3000 x \u3000", 10), "x");  // Unicode white space too
  EXPECT_EQ(redactStatusTexts({}, 10), std::vector<std::string>{});
  // The limit holds for each element, not for the list as a whole.
  EXPECT_EQ(redactStatusTexts({" a ", "bcdef"}, 3), (std::vector<std::string>{"a", "bcd"}));

  EXPECT_EQ(normalizeStatusEffort(std::nullopt), "auto");
  // A blank override means the same as none, so the client sees "auto" and not an empty effort.
  EXPECT_EQ(normalizeStatusEffort(std::string(" ")), "auto");
  EXPECT_EQ(normalizeStatusEffort(std::string(" high ")), "high");
}

TEST(StatusRestoreTest, AnInterruptedTurnComesBackRecoveryPaused) {
  EXPECT_EQ(restoreStatusTelemetry(std::nullopt)->snapshot().sequence, 0u);
  EXPECT_EQ(restoreStatusTelemetry(std::nullopt)->snapshot().phase, "idle");

  // A state as it stands on disk when the process ends during a turn: still "running", with a
  // ready flag and an unmasked summary, both of which the restore has to correct.
  persistedStatusTelemetry stored{
      .Sequence = 41,
      .State = "running",
      .Phase = "implementing",
      .TurnOutcome = {.Kind = "none"},
      .FinalReadiness = {.ReadyForReview = true, .Summary = std::string(" see ") + kKey},
      .TurnUsage = {.PromptTokens = 7, .Events = 1},
      .Cumulative = {.PromptTokens = 70,
                     .Events = 3,
                     .PricedEvents = 3,
                     .EstimatedCost = 0.5,
                     .Currency = "USD",
                     .Source = "executor"},
      .GoalOverride = "",
  };
  auto t = restoreStatusTelemetry(stored);
  statusTelemetrySnapshot s = t->snapshot();
  // Rewriting the interrupted turn counts as a change, so 41 becomes 42. The idle restores further
  // down change nothing of that kind and stay at 41.
  EXPECT_EQ(s.sequence, 42u);
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.phase, "recovery_paused");
  EXPECT_EQ(s.turnOutcome, (KestovanTurnOutcome{"paused", "previous turn interrupted"}));
  // The stored flag was true, but an interrupted turn has no final answer to review, so the
  // restore clears it. Summary and usage totals are kept.
  EXPECT_FALSE(s.finalReadiness.ReadyForReview);
  EXPECT_EQ(s.finalReadiness.Summary, std::string("see ") + kMaskedKey);
  // The restored total still shows a cost because its stored counts agree, 3 events and 3 priced,
  // and it has a currency.
  EXPECT_EQ(s.cumulative.wire()["estimatedCost"], 0.5);
  EXPECT_EQ(s.cumulative.wire()["currency"], "USD");
  EXPECT_EQ(s.turnUsage.wire()["promptTokens"], 7);

  // An idle one keeps what it had, the phase normalised.
  struct {
    std::string stored, want;
  } phases[] = {
      {"review_ready", "review_ready"},
      {" waiting_permission ", "waiting_permission"},
      {"Replanning", "planning"},
      {"re-executing", "implementing"},
      {"IMPLEMENTING", "implementing"},
      {"thinking hard", "working"},
      {"", "working"},
      {"checking_readiness", "checking_readiness"},
  };
  for (const auto& tc : phases) {
    // The same record is reused with the state set to idle, so the recovery path does not run and
    // the stored ready flag survives.
    stored.State = "idle";
    stored.Phase = tc.stored;
    // An empty kind, as a file may hold, is read as "none", while the reason beside it is kept.
    stored.TurnOutcome = {.Kind = "", .Reason = "kept"};
    stored.GoalOverride = "cancelled";
    s = restoreStatusTelemetry(stored)->snapshot();
    // A known phase is kept once trimmed. Otherwise the text decides, ignoring case and matching
    // inside words: "Replanning" holds "planning", and "re-executing" becomes "implementing". What
    // matches nothing, the empty text included, becomes "working".
    EXPECT_EQ(s.phase, tc.want) << tc.stored;
    EXPECT_EQ(s.sequence, 41u);
    EXPECT_EQ(s.turnOutcome, (KestovanTurnOutcome{"none", "kept"}));
    EXPECT_TRUE(s.finalReadiness.ReadyForReview);
    EXPECT_EQ(s.goalOverride, "cancelled");
  }

  // A reason read from the file is masked like every reason the telemetry sets, in the stored
  // form too; a sequence at its limit does not wrap.
  stored.State = "idle";
  stored.TurnOutcome = {.Kind = "error", .Reason = std::string("bad key ") + kKey};
  EXPECT_EQ(restoreStatusTelemetry(stored)->persisted().TurnOutcome.Reason,
            std::string("bad key ") + kMaskedKey);
  // Running again, so that the restore tries to add its extra step to the highest value. Wrapping
  // would give 0 and make the restored status look older than those already sent.
  stored.State = "running";
  stored.Sequence = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(restoreStatusTelemetry(stored)->snapshot().sequence,
            std::numeric_limits<uint64_t>::max());
}

// Pins the stored form byte for byte, key order included, then sends it through the metadata
// file's encoder and decoder.
TEST(StatusStoredFormTest, WrittenInOrderAndReadBackThroughTheMetadataFile) {
  statusTelemetry t;
  t.beginTurn();
  const provider::Usage usage{.PromptTokens = 1000, .CompletionTokens = 100, .CacheHitTokens = 800};
  const provider::Pricing prices{.CacheHit = 0.1, .Input = 1, .Output = 2, .Currency = "USD"};
  event::Event ev = usageEvent(usage, prices, "executor");
  t.onEvent(ev);
  t.finishTurn(base::NewError("bad"), false, "stopped", std::string("token ") + kKey);
  const persistedStatusTelemetry p = t.persisted();
  // Three operations give sequence 3. After a single turn, turn and cumulative usage are the same,
  // and both hold the 0.00048 that these prices give.
  EXPECT_EQ(base::CompactJson(ToJson(p)),
            R"({"sequence":3,"state":"idle","phase":"error","turnOutcome":{"kind":"error",)"
            R"("reason":"bad"},"finalReadiness":{"readyForReview":false,"summary":"token )" +
                std::string(kMaskedKey) +
                R"(","risks":[]},"turnUsage":{"promptTokens":1000,"completionTokens":100,)"
                R"("reasoningTokens":0,"cacheHitTokens":800,"cacheMissTokens":0,"events":1,)"
                R"("pricedEvents":1,"estimatedCost":0.00048,"currency":"USD","source":"executor"},)"
                R"("cumulative":{"promptTokens":1000,"completionTokens":100,"reasoningTokens":0,)"
                R"("cacheHitTokens":800,"cacheMissTokens":0,"events":1,"pricedEvents":1,)"
                R"("estimatedCost":0.00048,"currency":"USD","source":"executor"},)"
                R"("goalOverride":"failed"})");

  acpSessionMeta m{.SessionID = "s1", .Cwd = "/w", .Status = p, .ActiveTranscript = "b.jsonl"};
  const std::string file = encodeACPMeta(m);
  EXPECT_LT(file.find("\"updatedAt\""), file.find("\"status\""));
  EXPECT_LT(file.find("\"status\""), file.find("\"activeTranscript\""));
  auto back = decodeACPMeta(file);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares every field of the status, the cost among them, so the number's text form must read
  // back to the identical double.
  EXPECT_EQ(*back, m);
  // A missing status and a null one both leave the optional empty, which restoreStatusTelemetry
  // turns into new telemetry.
  EXPECT_FALSE(decodeACPMeta(R"({"sessionId":"s1"})")->Status);
  EXPECT_FALSE(decodeACPMeta(R"({"sessionId":"s1","status":null})")->Status);

  // The messages follow the wording of Go's JSON decoder. The record named is the one that
  // directly holds the field, while the path starts at "status": a bad "risks" names
  // KestovanFinalReadiness and then status.finalReadiness.risks. A number of the wrong sort, such
  // as -1 for an unsigned field or 1.5 for an integer, is reported as a type mismatch.
  struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"status":"x"})",
       "json: cannot unmarshal string into Go struct field acpSessionMeta.status of type "
       "acp.persistedStatusTelemetry"},
      {R"({"status":{"sequence":-1}})",
       "json: cannot unmarshal number into Go struct field persistedStatusTelemetry.status."
       "sequence of type uint64"},
      {R"({"status":{"phase":3}})",
       "json: cannot unmarshal number into Go struct field persistedStatusTelemetry.status.phase "
       "of type string"},
      {R"({"status":{"turnOutcome":[]}})",
       "json: cannot unmarshal array into Go struct field persistedStatusTelemetry.status."
       "turnOutcome of type acp.KestovanTurnOutcome"},
      {R"({"status":{"finalReadiness":{"risks":"r"}}})",
       "json: cannot unmarshal string into Go struct field KestovanFinalReadiness.status."
       "finalReadiness.risks of type []string"},
      {R"({"status":{"cumulative":{"events":1.5}}})",
       "json: cannot unmarshal number into Go struct field persistedUsageAccumulator.status."
       "cumulative.events of type int64"},
      {R"({"status":{"turnUsage":{"estimatedCost":"1"}}})",
       "json: cannot unmarshal string into Go struct field persistedUsageAccumulator.status."
       "turnUsage.estimatedCost of type float64"},
  };
  for (const auto& tc : bad) {
    auto decoded = decodeACPMeta(tc.json);
    ASSERT_FALSE(decoded) << tc.json;
    EXPECT_EQ(decoded.error().Message(), tc.error);
  }
  // Numbers in every literal form a writer may have used.
  auto forms = decodeACPMeta(
      R"({"status":{"sequence":18446744073709551615,"turnUsage":{"estimatedCost":1e-3}}})");
  ASSERT_TRUE(forms) << forms.error().Message();
  // This value lies above the int64_t range, and a double cannot hold it exactly, so the decoder
  // must read it as an unsigned integer all the way.
  EXPECT_EQ(forms->Status->Sequence, UINT64_MAX);
  EXPECT_DOUBLE_EQ(forms->Status->TurnUsage.EstimatedCost, 0.001);
}

TEST(StatusSnapshotTest, ANewSessionsStatusExactly) {
  acpSession s;
  s.id = "s-1";
  // The settings here are raw on purpose: the status trims the model, shows the profile "full" as
  // "balanced" and an empty mode as "normal".
  s.model = " acme/m1 ";
  s.runtimeProfile = "full";
  s.modeID = "";
  s.runtimeState = SessionRuntimeState{.PlannerMode = "on",
                                       .Sandbox = {.Mode = "enforce",
                                                   .Engine = "bubblewrap",
                                                   .Available = true,
                                                   .WorkspaceRoot = "/w",
                                                   .WriteRoots = {},
                                                   .NetworkEnabled = false}};
  s.status = std::make_shared<statusTelemetry>();
  // Used for both turn and cumulative usage, which look alike as long as nothing has been counted.
  const std::string usage =
      R"({"promptTokens":0,"completionTokens":0,"reasoningTokens":0,"cacheHitTokens":0,)"
      R"("cacheMissTokens":0,"cacheHitRatio":null,"estimatedCost":null,"currency":null,)"
      R"("usageSource":"executor"})";
  const std::string want =
      R"({"schemaVersion":1,"sequence":0,"sessionId":"s-1","state":"idle","model":"acme/m1",)"
      R"("effort":"auto","mode":"normal","workMode":"balanced","plannerMode":"on",)"
      R"("goal":{"status":"none"},"phase":"idle","turnOutcome":{"kind":"none"},)"
      R"("finalReadiness":{"readyForReview":false,"summary":"","risks":[]},)"
      R"("sandbox":{"mode":"enforce","engine":"bubblewrap","available":true,)"
      R"("workspaceRoot":"/w","writeRoots":[],"networkEnabled":false},)"
      R"("usage":{"turn":)" +
      usage + R"(,"cumulative":)" + usage + "}}";
  EXPECT_EQ(base::CompactJson(s.statusSnapshot()), want);
  // Without telemetry the session reads as new.
  s.status.reset();
  EXPECT_EQ(base::CompactJson(s.statusSnapshot()), want);

  // The normalisations of the session's settings, and the goal override.
  s.status = std::make_shared<statusTelemetry>();
  // Ends a turn as cancelled without starting one, which takes the sequence from 0 to 1 and sets
  // the goal override. The status then shows the goal as "cancelled" in place of the "none" above.
  s.status->finishTurn({}, true, "running", "");
  s.effortOverride = " high ";
  // Profile, mode and planner mode are matched after trimming and lower-casing, and the status
  // writes the lower-case form.
  s.runtimeProfile = " Economy ";
  s.modeID = "PLAN";
  s.runtimeState.PlannerMode = " OFF ";
  Json v = s.statusSnapshot();
  EXPECT_EQ(v["effort"], "high");
  EXPECT_EQ(v["workMode"], "economy");
  EXPECT_EQ(v["mode"], "plan");
  EXPECT_EQ(v["plannerMode"], "off");
  EXPECT_EQ(v["goal"], (Json{{"status", "cancelled"}}));
  EXPECT_EQ(v["phase"], "cancelled");
  EXPECT_EQ(v["sequence"], 1);

  // The sequence is taken from the status passed in, so the notification and the status inside it
  // cannot disagree. The status is passed by value, which leaves v usable for the comparison
  // below.
  const Json update = statusUpdateParams("s-1", "completion", v);
  // The first 71 characters cover the members up to the comma after "event", which fixes their
  // order and leaves the status to the next check.
  EXPECT_EQ(base::CompactJson(update).substr(0, 71),
            R"({"schemaVersion":1,"sequence":1,"sessionId":"s-1","event":"completion",)");
  EXPECT_EQ(update["status"], v);
}

}  // namespace
}  // namespace kestovan::acp
