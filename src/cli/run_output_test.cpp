/*
 * Feeds hand-built events to the run output sink and compares the exact text it hands to its
 * writer. A capturing writer keeps one string per call, so both the record text and the number of
 * writes can be checked. Most tests share a fixture that replays one recorded run under a fake
 * clock and then calls Finalize, which makes durations and totals fixed numbers. The others cover
 * the places where a canned run says little: cost totals across currencies, agreement with the
 * metrics sink, failing writers, a closed pipe, concurrent emitters, and the small parsing and
 * naming helpers.
 */
#include "cli/run_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/format.h"
#include "cli/run_metrics.h"

namespace kestovan::cli {
namespace {

// Splits at line feeds without keeping them. The feed that ends the last record adds no empty
// entry: "a\nb\n" gives "a" and "b", because start then equals the size and the loop stops. Text
// after the last feed still counts as a line, so a record missing its feed is not lost here, and
// the per-write check has to catch that.
std::vector<std::string> runOutputTestLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Collects what the sink writes; each call is one record.
struct runOutputCapture {
  std::vector<std::string> writes;
  outputWriter writer() {
    // The lambda keeps a pointer to this capture, so the capture must outlive each sink built on
    // it and must not be moved. It takes no lock of its own: the concurrency test relies on the
    // sink calling it from one thread at a time.
    return [this](std::string_view s) -> base::Error {
      // Copies the view, since the sink reuses its line buffer for the next record.
      writes.emplace_back(s);
      return {};
    };
  }
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
};

// Builds a usage whose total is prompt plus completion; the hit and miss counts are taken as given
// and need not add up to the prompt. That lets a test describe a provider that reports only hits,
// or no cache split at all.
std::shared_ptr<const provider::Usage> runOutputUsage(int64_t prompt, int64_t completion,
                                                      int64_t hit, int64_t miss) {
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = prompt;
  u->CompletionTokens = completion;
  u->TotalTokens = prompt + completion;
  u->CacheHitTokens = hit;
  u->CacheMissTokens = miss;
  return u;
}

// Prices are per million tokens: an output price of 8 makes 200 completion tokens cost 0.0016. The
// argument order is hit, input, output, which is easy to mix up at the call sites.
std::shared_ptr<const provider::Pricing> runOutputPricing(double hit, double input, double output,
                                                          std::string currency) {
  auto p = std::make_shared<provider::Pricing>();
  p->CacheHit = hit;
  p->Input = input;
  p->Output = output;
  p->Currency = std::move(currency);
  return p;
}

event::Event runOutputEvent(event::Kind kind) {
  event::Event e;
  e.Kind = kind;
  return e;
}

// A recorded run: two calls of one tool (dispatch, progress, result; the second fails),
// reasoning, streamed text, the answer, usage with and without a cache split, a warning notice
// and a turn end with an error. Texts carry "<", ">" and "&".
std::vector<event::Event> recordedRun() {
  std::vector<event::Event> run;
  run.push_back(runOutputEvent(event::Kind::TurnStarted));

  auto dispatch = runOutputEvent(event::Kind::ToolDispatch);
  dispatch.Tool.ID = "call_9f2";
  dispatch.Tool.Name = "read_file";
  dispatch.Tool.Args = R"({"path":"a<b>.go"})";
  dispatch.Tool.ReadOnly = true;
  run.push_back(dispatch);

  auto progress = runOutputEvent(event::Kind::ToolProgress);
  progress.Tool.ID = "call_9f2";
  progress.Tool.Name = "read_file";
  progress.Tool.Output = "partial";
  run.push_back(progress);

  // The dispatch, progress and result of the first call share one id, so the redacted form must
  // give all three the same opaque id, tool_1.
  auto result = runOutputEvent(event::Kind::ToolResult);
  result.Tool.ID = "call_9f2";
  result.Tool.Name = "read_file";
  result.Tool.Output = "x & y";
  result.Tool.ReadOnly = true;
  result.Tool.Truncated = true;
  result.Tool.DurationMs = 12;
  run.push_back(result);

  // A new id with the same tool name: the redacted form has to raise the id counter to tool_2
  // while reusing tool_name_1, which shows that ids and names are numbered apart. The error text
  // may appear in the stream form only; the redacted record reduces it to a flag.
  auto second = runOutputEvent(event::Kind::ToolResult);
  second.Tool.ID = "call_a71";
  second.Tool.Name = "read_file";
  second.Tool.Err = "denied: secret.txt";
  second.Tool.DurationMs = 3;
  run.push_back(second);

  auto reasoning = runOutputEvent(event::Kind::Reasoning);
  reasoning.Text = "thinking about secret.txt";
  run.push_back(reasoning);

  // A streamed piece of the answer. The result must come from the Message event that follows, so
  // it reads "Done <ok>" and not the two texts joined.
  auto text = runOutputEvent(event::Kind::Text);
  text.Text = "Done ";
  run.push_back(text);

  auto answer = runOutputEvent(event::Kind::Message);
  answer.Text = "Done <ok>";
  run.push_back(answer);

  auto split = runOutputEvent(event::Kind::Usage);
  // Only hits are reported, so the 400 prompt tokens that are neither hit nor miss are billed at
  // the input price: 600 × 0.5 + 400 × 2 + 200 × 8 = 2700, which is 0.0027 per million-token
  // pricing.
  split.Usage = runOutputUsage(1000, 200, 600, 0);
  split.Pricing = runOutputPricing(0.5, 2, 8, "RMB");
  run.push_back(split);

  auto unsplit = runOutputEvent(event::Kind::Usage);
  // Without a split the whole prompt is billed as input: 300 × 2 + 50 × 8 = 1000, or 0.001. The
  // empty currency label counts as CNY just as "RMB" does, so the two usages add up to a single
  // total of 0.0037.
  unsplit.Usage = runOutputUsage(300, 50, 0, 0);
  unsplit.Pricing = runOutputPricing(0.5, 2, 8, "");
  run.push_back(unsplit);

  auto notice = runOutputEvent(event::Kind::Notice);
  notice.Text = "budget nearly used";
  notice.Code = "budget";
  notice.Level = event::Level::Warn;
  run.push_back(notice);

  // An error on the turn end does not decide how the run ended. The tests pass Finalize no error
  // after this event and still expect "success"; only the error given to Finalize is classified.
  auto done = runOutputEvent(event::Kind::TurnDone);
  done.Err = base::NewError("model: stream reset");
  run.push_back(done);
  return run;
}

// The member order matters: start is read from clock, so clock has to be declared first. The sinks
// refer to both clock and out, and as fixture members these outlive sinks that are local to a test
// body.
struct RunOutputFixture : ::testing::Test {
  base::FakeClock clock;
  base::Time start = clock.Now();
  runOutputCapture out;

  // Replays the recorded run into a new sink and leaves Finalize to the caller, so a test can look
  // at what was written before the end.
  std::unique_ptr<runOutputSink> feed(runOutputFormat format) {
    auto sink = std::make_unique<runOutputSink>(format, out.writer(), clock);
    for (auto& e : recordedRun()) sink->Emit(e);
    // Just under 1235 ms, so the expected duration_ms of 1234 proves that the part below a
    // millisecond is cut off and not rounded. The clock moves on with each call, so a second feed
    // in one test would give a longer duration.
    clock.Advance(std::chrono::microseconds(1'234'999));
    return sink;
  }
};

TEST_F(RunOutputFixture, StreamJSONWritesEveryEventThenTheResult) {
  auto sink = feed(runOutputFormat::StreamJSON);
  ASSERT_FALSE(sink->Finalize("sess-1", start, {}));
  const std::vector<std::string> want = {
      R"({"kind":"turn_started"})",
      R"({"kind":"tool_dispatch","tool":{"id":"call_9f2","name":"read_file","args":"{\"path\":\"a\u003cb\u003e.go\"}","readOnly":true}})",
      R"({"kind":"tool_progress","tool":{"id":"call_9f2","name":"read_file","output":"partial","readOnly":false}})",
      R"({"kind":"tool_result","tool":{"id":"call_9f2","name":"read_file","output":"x \u0026 y","readOnly":true,"truncated":true,"durationMs":12}})",
      R"({"kind":"tool_result","tool":{"id":"call_a71","name":"read_file","err":"denied: secret.txt","readOnly":false,"durationMs":3}})",
      R"({"kind":"reasoning","text":"thinking about secret.txt"})",
      R"({"kind":"text","text":"Done "})",
      R"({"kind":"message","text":"Done \u003cok\u003e"})",
      R"({"kind":"usage","usage":{"promptTokens":1000,"completionTokens":200,"totalTokens":1200,"cacheHitTokens":600,"cacheMissTokens":0,"sessionCacheHitTokens":0,"sessionCacheMissTokens":0,"cost":0.0027,"currency":"¥","costUsd":0.0027}})",
      R"({"kind":"usage","usage":{"promptTokens":300,"completionTokens":50,"totalTokens":350,"cacheHitTokens":0,"cacheMissTokens":0,"sessionCacheHitTokens":0,"sessionCacheMissTokens":0,"cost":0.001,"currency":"¥","costUsd":0.001}})",
      R"({"kind":"notice","text":"budget nearly used","code":"budget","level":"warn"})",
      R"({"kind":"turn_done","err":"model: stream reset"})",
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,"num_turns":1,"result":"Done \u003cok\u003e","session_id":"sess-1","total_cost":0.0037,"currency":"CNY","total_cost_usd":0,"usage":{"input_tokens":1300,"output_tokens":250,"cache_read_input_tokens":600,"cache_creation_input_tokens":0}})",
  };
  EXPECT_EQ(runOutputTestLines(out.all()), want);
  // One write per record, each a whole line.
  ASSERT_EQ(out.writes.size(), want.size());
  // The first line feed must be the last byte, which rules out both a missing feed and a second
  // one inside the record.
  for (const auto& w : out.writes) EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
}

TEST_F(RunOutputFixture, EventsJSONLIsRedactedAndNumbered) {
  auto sink = feed(runOutputFormat::EventsJSONL);
  ASSERT_FALSE(sink->Finalize("m-3c9", start, {}));
  const std::vector<std::string> want = {
      R"({"schema_version":1,"sequence":1,"kind":"turn_started"})",
      R"({"schema_version":1,"sequence":2,"kind":"tool_dispatch","tool_id":"tool_1","tool_name":"tool_name_1","tool_read_only":true})",
      R"({"schema_version":1,"sequence":3,"kind":"tool_progress","tool_id":"tool_1","tool_name":"tool_name_1"})",
      R"({"schema_version":1,"sequence":4,"kind":"tool_result","tool_id":"tool_1","tool_name":"tool_name_1","tool_read_only":true,"tool_truncated":true,"tool_duration_ms":12})",
      R"({"schema_version":1,"sequence":5,"kind":"tool_result","tool_id":"tool_2","tool_name":"tool_name_1","tool_error":true,"tool_duration_ms":3})",
      R"({"schema_version":1,"sequence":6,"kind":"reasoning"})",
      R"({"schema_version":1,"sequence":7,"kind":"text"})",
      R"({"schema_version":1,"sequence":8,"kind":"message"})",
      R"({"schema_version":1,"sequence":9,"kind":"usage","usage":{"input_tokens":1000,"output_tokens":200,"cache_hit_tokens":600,"cache_miss_tokens":0}})",
      R"({"schema_version":1,"sequence":10,"kind":"usage","usage":{"input_tokens":300,"output_tokens":50,"cache_hit_tokens":0,"cache_miss_tokens":0}})",
      R"({"schema_version":1,"sequence":11,"kind":"notice","code":"budget","level":"warn"})",
      R"({"schema_version":1,"sequence":12,"kind":"turn_done","error":true})",
      R"({"schema_version":1,"sequence":13,"kind":"run_done","session_id":"m-3c9","ok":true,"duration_ms":1234,"num_turns":1,"usage":{"input_tokens":1300,"output_tokens":250,"cache_hit_tokens":600,"cache_miss_tokens":0}})",
  };
  // The closing record takes the next number after the twelve events, 13, from the same counter.
  // The usage records show zero cache counts, since inside "usage" zeros are kept although other
  // zero members are dropped.
  EXPECT_EQ(runOutputTestLines(out.all()), want);
  // Fragments of the tool ids and name, the answer, the notice text and the error texts that were
  // fed in. The search covers the entire output, so a new field that copies event text is caught
  // even if the expected lines are updated along with it.
  for (const char* secret : {"secret", "call_", "read_file", "Done", "budget nearly", "reset"}) {
    EXPECT_EQ(out.all().find(secret), std::string::npos) << secret;
  }
}

TEST_F(RunOutputFixture, JSONAndTextWriteOnlyTheEnd) {
  auto json = feed(runOutputFormat::JSON);
  EXPECT_TRUE(out.writes.empty());
  // The run has both an answer and an error: the error sets the subtype and is_error, but the
  // result stays the answer. The empty session id makes the "session_id" key disappear instead of
  // being written as an empty string.
  ASSERT_FALSE(json->Finalize("", start, base::NewError("run: cancelled")));
  EXPECT_EQ(
      out.all(),
      R"({"type":"result","subtype":"error_during_execution","is_error":true,"duration_ms":1234,"num_turns":1,"result":"Done \u003cok\u003e","total_cost":0.0037,"currency":"CNY","total_cost_usd":0,"usage":{"input_tokens":1300,"output_tokens":250,"cache_read_input_tokens":600,"cache_creation_input_tokens":0}})"
      "\n");

  // The capture is shared by both sinks, so it is emptied before the next format is tried.
  out.writes.clear();
  auto text = feed(runOutputFormat::Text);
  EXPECT_TRUE(out.writes.empty());
  ASSERT_FALSE(text->Finalize("sess-1", start, {}));
  // Text mode writes the answer as it is, without the JSON escaping of "<" and ">", and adds the
  // line feed in the same write.
  EXPECT_EQ(out.writes, std::vector<std::string>{"Done <ok>\n"});
}

// A run that fails before anything happened (the controller build, say): one record with the
// error text, no session id and no turns; text mode writes nothing.
TEST_F(RunOutputFixture, FailureBeforeAnyEvent) {
  runOutputSink json(runOutputFormat::JSON, out.writer(), clock);
  // With no answer to report, the result falls back to the error's message. No priced usage was
  // seen either, so "currency" is absent while both cost keys stay at 0.
  ASSERT_FALSE(json.Finalize("", start, base::NewError("no API key for model \"m\"")));
  EXPECT_EQ(
      out.all(),
      R"({"type":"result","subtype":"error_during_execution","is_error":true,"duration_ms":0,"num_turns":0,"result":"no API key for model \"m\"","total_cost":0,"total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})"
      "\n");

  out.writes.clear();
  runOutputSink events(runOutputFormat::EventsJSONL, out.writer(), clock);
  // The run-done record is number 1 here, as no event used the counter before it. It says only
  // that the run was not ok; the error text "boom" must not appear in this form.
  ASSERT_FALSE(events.Finalize("", start, base::NewError("boom")));
  EXPECT_EQ(
      out.all(),
      R"({"schema_version":1,"sequence":1,"kind":"run_done","ok":false,"duration_ms":0,"num_turns":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_hit_tokens":0,"cache_miss_tokens":0}})"
      "\n");

  out.writes.clear();
  runOutputSink text(runOutputFormat::Text, out.writer(), clock);
  ASSERT_FALSE(text.Finalize("", start, base::NewError("boom")));
  EXPECT_TRUE(out.writes.empty());
}

TEST_F(RunOutputFixture, RecoveryPauseIsNoError) {
  runOutputSink json(runOutputFormat::JSON, out.writer(), clock);
  // The pause is wrapped in another error on purpose: classification has to find it through the
  // "run: " prefix, not just as the outermost error.
  const base::Error pause = base::Errorf(
      "run: {}", base::MakeError<agent::RecoveryPauseError>("paused", "repeated_failure"));
  ASSERT_FALSE(json.Finalize("s", start, pause));
  EXPECT_NE(out.all().find(R"("subtype":"recovery_paused","is_error":false)"), std::string::npos)
      << out.all();
  // No event was fed, yet a paused run reports one turn and an empty result. This differs from an
  // ordinary failure before any event, which reports zero turns and puts the error text in the
  // result.
  EXPECT_NE(out.all().find(R"("num_turns":1,"result":"")"), std::string::npos) << out.all();

  const auto c = classifyRunCompletion(pause);
  EXPECT_EQ(c.Outcome, "recovery_paused");
  EXPECT_EQ(c.ExitCode, 0);
  EXPECT_EQ(classifyRunCompletion({}).Subtype, "success");
  EXPECT_EQ(classifyRunCompletion(base::NewError("x")).ExitCode, 1);
}

// The cost keys over runs priced in various currencies. Every run is a success with a record.
TEST_F(RunOutputFixture, CostTotals) {
  // The usages are built so that one priced usage costs exactly 1: a million completion tokens at
  // an output price of 1. The expected totals can therefore be read as counts, for example 3 for
  // three dollar usages and, in the mixed case, 2 for the two dollar usages among three.
  struct Case {
    const char* name;
    std::vector<std::string> currencies;  // one priced usage of 1,000,000 completion tokens each
    bool unpriced;                        // plus an unpriced usage
    std::string want;
  };
  const Case cases[] = {
      {"no priced usage", {}, true, R"("total_cost":0,"total_cost_usd":0,)"},
      {"RMB and no label are one currency",
       {"RMB", ""},
       false,
       R"("total_cost":2,"currency":"CNY","total_cost_usd":0,)"},
      {"dollars",
       {"$", "usd", " US$ "},
       true,
       R"("total_cost":3,"currency":"USD","total_cost_usd":3,)"},
      {"mixed: no single total, dollars still summed",
       {"USD", "CNY", "USD"},
       false,
       R"("total_cost":0,"total_cost_usd":2,)"},
      {"other three-letter codes",
       {"eur", "EUR"},
       false,
       R"("total_cost":2,"currency":"EUR","total_cost_usd":0,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.writes.clear();
    runOutputSink sink(runOutputFormat::StreamJSON, out.writer(), clock);
    for (const auto& currency : c.currencies) {
      auto e = runOutputEvent(event::Kind::Usage);
      e.Usage = runOutputUsage(0, 1'000'000, 0, 0);
      e.Pricing = runOutputPricing(0, 0, 1, currency);
      sink.Emit(e);
    }
    // A usage without pricing adds tokens but neither cost nor a currency. In the dollars case it
    // must not turn the run into a mixed one, which would reset the total to 0 and drop the
    // currency.
    if (c.unpriced) {
      auto e = runOutputEvent(event::Kind::Usage);
      e.Usage = runOutputUsage(5, 5, 0, 0);
      sink.Emit(e);
    }
    ASSERT_FALSE(sink.Finalize("", start, {}));
    // The streamed usage events are written first and carry cost keys of their own, so only the
    // last write, the result record, is searched. In the expected strings "total_cost" is followed
    // directly by "total_cost_usd" where "currency" has to be left out.
    EXPECT_NE(out.writes.back().find(c.want), std::string::npos) << out.writes.back();
    EXPECT_NE(out.writes.back().find(R"("subtype":"success")"), std::string::npos);
  }
}

// The result record and the metrics file price the same usage alike, with and without a cache
// split (no split: all prompt tokens billed at the input price).
TEST(RunCost, ResultAndMetricsAgree) {
  struct Case {
    int64_t prompt, completion, hit, miss;
    double want;
  };
  const Case cases[] = {
      {1000, 0, 0, 0, 0.002},         // no split: 1000 × 2
      {1000, 0, 600, 0, 0.0011},      // 400 billed as input, 600 as hits
      {1000, 100, 600, 400, 0.0015},  // both given
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    runOutputCapture out;
    auto result = std::make_shared<runOutputSink>(runOutputFormat::JSON, out.writer(), clock);
    // The metrics sink wraps the result sink and passes events on, so the single Emit below
    // reaches both. Emitting to the result sink as well would count the usage twice there.
    metricsSink metrics(result);
    auto e = runOutputEvent(event::Kind::Usage);
    e.Usage = runOutputUsage(c.prompt, c.completion, c.hit, c.miss);
    e.Pricing = runOutputPricing(0.5, 2, 4, "USD");
    metrics.Emit(e);
    ASSERT_FALSE(result->Finalize("", clock.Now(), {}));
    // Formats the expected cost as a JSON number, so the comparison does not depend on how a
    // double is printed. The comma added in the searches below keeps a longer number with the same
    // leading digits from matching.
    const std::string cost = base::FormatJsonNumber(c.want);
    EXPECT_NE(out.all().find("\"total_cost\":" + cost + ","), std::string::npos) << out.all();
    EXPECT_NE(out.all().find("\"total_cost_usd\":" + cost + ","), std::string::npos);
    EXPECT_DOUBLE_EQ(metrics.Metrics().Cost, c.want);
  }
}

// The first failed write ends the output: no later record is tried, and Finalize reports it.
TEST(RunOutputErrors, FirstWriteErrorStopsEverything) {
  for (auto format : {runOutputFormat::StreamJSON, runOutputFormat::EventsJSONL}) {
    SCOPED_TRACE(std::string(runOutputFormatName(format)));
    int calls = 0;
    // The first record goes through and the second fails, so the test covers an error in the
    // middle of a run. The remaining ten events and Finalize must leave the count at 2, because
    // the sink checks its stored error before calling the writer.
    runOutputSink sink(format, [&](std::string_view) -> base::Error {
      return ++calls == 2 ? base::NewError("write output: disk full") : base::Error();
    });
    for (auto& e : recordedRun()) sink.Emit(e);
    EXPECT_EQ(calls, 2);
    auto err = sink.Finalize("s", base::RealClock().Now(), {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "write output: disk full");
    EXPECT_EQ(calls, 2);
  }
}

// Standard output is a pipe whose reader has gone: the first record fails with EPIPE (SIGPIPE is
// ignored, as kestovan-cli does), nothing more is written, and the final record is not written
// for any format.
TEST(RunOutputErrors, ClosedPipe) {
  // A write to a pipe without a reader raises SIGPIPE, which by default ends the process before
  // write can return EPIPE. Ignoring the signal turns the condition into an ordinary error; the
  // previous handling is kept in old.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  for (auto format : {runOutputFormat::Text, runOutputFormat::JSON, runOutputFormat::StreamJSON,
                      runOutputFormat::EventsJSONL}) {
    SCOPED_TRACE(std::string(runOutputFormatName(format)));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end is closed before anything is written, so the very first write fails and no
    // timing is involved.
    close(fds[0]);
    int calls = 0;
    outputWriter pipe_writer = fdOutputWriter(fds[1]);
    runOutputSink sink(format, [&](std::string_view s) {
      ++calls;
      return pipe_writer(s);
    });
    for (auto& e : recordedRun()) sink.Emit(e);
    auto err = sink.Finalize("s", base::RealClock().Now(), {});
    ASSERT_TRUE(err);
    EXPECT_EQ(base::ErrnoOf(err), EPIPE);
    EXPECT_EQ(err.Message(), "write output: broken pipe");
    // One attempt in each format, but at different moments: the two streaming forms fail on the
    // first event, while text and JSON write nothing until Finalize, which then returns a new
    // error instead of a stored one.
    EXPECT_EQ(calls, 1);
    // A second Finalize goes beyond normal use; it shows that the stored error is returned again
    // without another write.
    EXPECT_EQ(sink.Finalize("s", base::RealClock().Now(), {}).Message(), err.Message());
    EXPECT_EQ(calls, 1);
    close(fds[1]);
  }
  // Signal handling belongs to the whole process, so the saved setting is put back for the tests
  // that run later.
  sigaction(SIGPIPE, &old, nullptr);
}

// Events from several tasks at once: every record stays one whole line and the sequence
// numbers run 1..n without gaps or repeats.
TEST(RunOutputConcurrency, RecordsNeverInterleave) {
  runOutputCapture out;
  runOutputSink sink(runOutputFormat::EventsJSONL, out.writer());
  constexpr int kTasks = 4;
  constexpr int kEach = 200;
  {
    // The threads join when this block ends. Finalize must come after that, or the run-done record
    // could be written before the last events.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      tasks.emplace_back([&sink, t] {
        for (int i = 0; i < kEach; ++i) {
          auto e = runOutputEvent(event::Kind::ToolResult);
          e.Tool.ID = "call_" + std::to_string(t) + "_" + std::to_string(i);
          e.Tool.Name = "tool_" + std::to_string(t);
          sink.Emit(e);
        }
      });
    }
  }
  ASSERT_FALSE(sink.Finalize("", base::RealClock().Now(), {}));
  // 4 × 200 events plus the run-done record make 801 writes. The count is asserted first because
  // the checks below index into the writes.
  ASSERT_EQ(out.writes.size(), size_t{kTasks * kEach + 1});
  for (size_t i = 0; i < out.writes.size(); ++i) {
    auto j = base::ParseJson(out.writes[i]);
    ASSERT_TRUE(j) << out.writes[i];
    // The numbers must match the order of the writes, not merely be unique, so a number has to be
    // taken and its record written under the same hold of the lock.
    EXPECT_EQ((*j)["sequence"].get<int64_t>(), static_cast<int64_t>(i + 1));
  }
  // All 800 tool ids differ, so each event raises the id counter once, and the last event, at
  // index 799, must carry tool_800 whichever thread sent it. This fails if an opaque id is
  // assigned outside the lock.
  EXPECT_NE(out.writes[kTasks * kEach - 1].find("\"tool_id\":\"tool_800\""), std::string::npos);
}

TEST(RunOutputFormat, Parse) {
  EXPECT_EQ(parseRunOutputFormat(" JSON ").value(), runOutputFormat::JSON);
  EXPECT_EQ(parseRunOutputFormat("Stream-Json").value(), runOutputFormat::StreamJSON);
  EXPECT_EQ(parseRunOutputFormat("text").value(), runOutputFormat::Text);
  // The name "events-jsonl" is refused although the format exists. The message quotes the input
  // untrimmed, so " yaml" keeps its leading space and the empty value appears as an empty pair of
  // quotes.
  for (const char* bad : {"events-jsonl", " yaml", ""}) {
    auto r = parseRunOutputFormat(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "unknown output format " + base::Quote(bad) + " (want text, json, or stream-json)");
  }
}

// Length is counted in bytes: the euro sign takes three in UTF-8, so it passes as a three-byte
// label, and upper-casing leaves it alone. "Euro" has four bytes and keeps its case, while "
// pounds " is only trimmed.
TEST(RunOutputCurrency, Codes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "CNY"},      {"  ", "CNY"},          {"\u00a5", "CNY"}, {"\uffe5", "CNY"},
      {"rmb", "CNY"},   {"CNH", "CNY"},         {" cny ", "CNY"},  {"$", "USD"},
      {"us$", "USD"},   {"Usd", "USD"},         {"eur", "EUR"},    {"\u20ac", "\u20ac"},
      {"Euro", "Euro"}, {" pounds ", "pounds"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pricingCurrencyCode(in), want) << in;
}

TEST(RunOutputMachine, OpaqueValuesAndKinds) {
  std::map<std::string, std::string> map;
  int64_t counter = 0;
  EXPECT_EQ(machineOpaqueValue(map, counter, "tool", ""), "");
  EXPECT_EQ(machineOpaqueValue(map, counter, "tool", "a"), "tool_1");
  EXPECT_EQ(machineOpaqueValue(map, counter, "tool", "b"), "tool_2");
  EXPECT_EQ(machineOpaqueValue(map, counter, "tool", "a"), "tool_1");
  // Neither the empty value nor the repeated one may use up a number.
  EXPECT_EQ(counter, 2);

  runOutputSink sink(runOutputFormat::EventsJSONL, [](std::string_view) { return base::Error(); });
  event::Event e;
  // Kinds without a name, above or below the known ones, must give "unknown" rather than index
  // past a name table.
  e.Kind = static_cast<event::Kind>(19);
  EXPECT_EQ(sink.machineEventRecordFor(1, e).Kind, "unknown");
  e.Kind = static_cast<event::Kind>(-1);
  EXPECT_EQ(sink.machineEventRecordFor(1, e).Kind, "unknown");

  // The per-kind fields of the kinds the recorded run does not have.
  struct Case {
    event::Event e;
    std::string want;
  };
  // Sets the kind first and then lets the callback fill in the fields, so each case lists only
  // what matters to it.
  auto with = [](event::Kind kind, auto set) {
    event::Event ev;
    ev.Kind = kind;
    set(ev);
    return ev;
  };
  // Several cases also fill fields that must not come through: the approval's subject and tool id,
  // the retry text, the compaction summary and the guardian's rationale. The exact match on the
  // record proves they are dropped. The last two cases show defaults: a notice without a level
  // reads "info", and a usage event without usage data gets no "usage" object.
  const Case cases[] = {
      {with(event::Kind::ApprovalRequest,
            [](event::Event& ev) {
              ev.Approval.ID = "ap-1";
              ev.Approval.Kind = "recovery";
              ev.Approval.Subject = "rm -rf /";
              ev.Tool.ID = "call_x";
            }),
       R"({"schema_version":1,"sequence":7,"kind":"approval_request","approval_id":"ap-1","approval_kind":"recovery"})"},
      {with(event::Kind::AskRequest, [](event::Event& ev) { ev.Ask.ID = "q-1"; }),
       R"({"schema_version":1,"sequence":7,"kind":"ask_request","ask_id":"q-1"})"},
      {with(event::Kind::TurnDone,
            [](event::Event& ev) {
              ev.Outcome = "recovery_paused";
              ev.Cancelled = true;
            }),
       R"({"schema_version":1,"sequence":7,"kind":"turn_done","outcome":"recovery_paused","cancelled":true})"},
      {with(event::Kind::Retrying,
            [](event::Event& ev) {
              ev.RetryAttempt = 2;
              ev.RetryMax = 5;
              ev.Text = "429";
            }),
       R"({"schema_version":1,"sequence":7,"kind":"retrying","retry_attempt":2,"retry_max":5})"},
      {with(event::Kind::CompactionDone,
            [](event::Event& ev) {
              ev.Compaction.Trigger = "auto";
              ev.Compaction.Messages = 40;
              ev.Compaction.Summary = "summary";
            }),
       R"({"schema_version":1,"sequence":7,"kind":"compaction_done","compaction_type":"auto","compaction_messages":40})"},
      {with(event::Kind::GuardianAssessment,
            [](event::Event& ev) {
              ev.Guardian.Outcome = "deny";
              ev.Guardian.RiskLevel = "high";
              ev.Guardian.Rationale = "why";
            }),
       R"({"schema_version":1,"sequence":7,"kind":"guardian_assessment","guardian_result":"deny","guardian_risk":"high"})"},
      {with(event::Kind::Notice, [](event::Event& ev) { ev.Code = "c"; }),
       R"({"schema_version":1,"sequence":7,"kind":"notice","code":"c","level":"info"})"},
      {with(event::Kind::Usage, [](event::Event&) {}),
       R"({"schema_version":1,"sequence":7,"kind":"usage"})"},
  };
  for (const auto& c : cases) {
    // Builds the record directly with a fixed number 7, so nothing is written and the sink's own
    // sequence plays no part.
    EXPECT_EQ(base::CompactJson(ToJson(sink.machineEventRecordFor(7, c.e))), c.want);
  }
}

}  // namespace
}  // namespace kestovan::cli
