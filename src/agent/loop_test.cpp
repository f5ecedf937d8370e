// Run against the scripted model vendor: requests on the wire, events, the session's messages,
// step counting with grace rounds, empty-answer retries, mended stream interruptions and
// cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/context.h"
#include "agent/pipeline.h"
#include "permission/gate.h"
#include "provider/errors.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using testvendor::ChatStream;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;
using testvendor::ChatUsage;
using Strings = std::vector<std::string>;

// Both registered tools are read-only, so a scripted call to either one runs without a permission
// decision getting in the way. Tests that need a mutating or blocking tool add their own to
// `tools`.
class LoopTest : public AgentFixture {
 protected:
  LoopTest() {
    // zeta goes in before alpha on purpose. The first test expects alpha before zeta in the
    // request, and that order cannot come from registration, so it shows that the tool list is
    // sorted by name.
    tools->Add(
        std::make_shared<tool::testing::FakeTool>("zeta", true, R"({"type":"object"})", "Last."));
    tools->Add(
        std::make_shared<tool::testing::FakeTool>("alpha", true, R"({"type":"object"})", "First."));
  }
  // The contents of the session's user messages after the first.
  Strings Notes() const {
    // The first user message is the turn's own input, so whatever follows in the user role was
    // added while the turn ran. This holds for one Run per session. A second Run on the same
    // session would have its input counted as a note, so looping tests that call this replace
    // `sess` first.
    Strings out;
    bool first = true;
    for (const auto& m : sess->Snapshot()) {
      if (m.Role != "user") continue;
      if (!first) out.push_back(m.Content);
      first = false;
    }
    return out;
  }
  // One complete tool round: a single call to the read-only alpha with empty arguments. Callers
  // pass a different id for each round, so calls and results can be paired within the session.
  static testvendor::Reply Probe(std::string id) {
    return ChatToolCalls({ChatToolCall{std::move(id), "alpha", "{}"}}, ChatUsage{.prompt = 10});
  }
};

// Follows one plain answer through its outputs: the event stream, the usage totals, the stored
// messages and the request body. The reply's usage splits the 100 prompt tokens into 60 cached and
// 40 uncached, and the same pair must come back in the event, the diagnostics and SessionCache().
TEST_F(LoopTest, TextAnswerStreamsEventsAndSendsTheModelForm) {
  // CreatedAt is set so that the last check of this test has something to find. If the bookkeeping
  // field leaked into the request, "createdAt" would show up in the body.
  sess->Add(provider::Message{.Role = "system", .Content = "Be brief.", .CreatedAt = 5});
  Enqueue(ChatStream()
              .Reasoning("think")
              .Text("Hel")
              .Text("lo")
              .Finish("stop",
                      ChatUsage{.prompt = 100, .completion = 5, .cache_hit = 60, .cache_miss = 40})
              .Done());
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "hi"));

  std::vector<event::Kind> kinds;
  for (auto& e : sink->Events()) kinds.push_back(e.Kind);
  using K = event::Kind;
  // The order matters as well as the content: both text deltas arrive before the joined Message,
  // and Usage comes after it. A consumer can therefore treat Message as the final form of the
  // deltas it has already shown.
  EXPECT_EQ(kinds,
            (std::vector<K>{K::TurnStarted, K::Reasoning, K::Text, K::Text, K::Message, K::Usage}));
  auto msg = sink->Of(K::Message);
  ASSERT_EQ(msg.size(), 1u);
  EXPECT_EQ(msg[0].Text, "Hello");
  EXPECT_EQ(msg[0].Reasoning, "think");
  auto usage = sink->Of(K::Usage);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].UsageSource, "executor");
  // The session totals equal this reply's own numbers because it is the agent's first request.
  // Later replies would add to them.
  EXPECT_EQ(usage[0].SessionHit, 60);
  EXPECT_EQ(usage[0].SessionMiss, 40);
  ASSERT_TRUE(usage[0].CacheDiagnostics);
  EXPECT_FALSE(usage[0].CacheDiagnostics->PrefixChanged);
  EXPECT_EQ(usage[0].CacheDiagnostics->CacheHitTokens, 60);
  EXPECT_EQ(usage[0].CacheDiagnostics->ToolsHash.size(), 16u);
  EXPECT_EQ(a->SessionCache(), (std::pair<int64_t, int64_t>{60, 40}));
  ASSERT_TRUE(a->LastUsage());
  EXPECT_EQ(a->LastUsage()->PromptTokens, 100);

  auto snap = sess->Snapshot();
  ASSERT_EQ(Roles(), (Strings{"system", "user", "assistant"}));
  EXPECT_EQ(snap[1].Content, "hi");
  // RawContent stays empty when the context carries no raw input.
  // RawUserInputAndImagesComeFromTheContext covers the other case.
  EXPECT_EQ(snap[1].RawContent, "");
  // The timestamp comes from the fixture's manual clock, which this test never advances, so it can
  // be compared for equality in milliseconds since the epoch.
  EXPECT_EQ(snap[1].CreatedAt, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   agent_clock.Now().time_since_epoch())
                                   .count());
  EXPECT_EQ(snap[2].Content, "Hello");
  EXPECT_EQ(snap[2].ReasoningContent, "think");
  EXPECT_GE(snap[2].WorkDurationMs, 1);
  // Zero means that no turn is active. The cancellation test reads the same value in the middle of
  // a turn and expects it to be nonzero.
  EXPECT_EQ(a->ActiveTurnCreatedAt(), 0);

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].JSON();
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("temperature"));
  ASSERT_EQ((*body)["tools"].size(), 2u);
  EXPECT_EQ((*body)["tools"][0]["function"]["name"], "alpha");
  EXPECT_EQ((*body)["tools"][1]["function"]["name"], "zeta");
  // The body holds only the system and user messages, since the request is built before the
  // assistant's answer joins the session.
  ASSERT_EQ((*body)["messages"].size(), 2u);
  EXPECT_EQ((*body)["messages"][0]["content"], "Be brief.");
  EXPECT_EQ(reqs[0].body.find("createdAt"), std::string::npos);
}

// A temperature of 0.0 stands for "not set", so the field is left out instead of being sent as
// zero. With 0.3 it is sent unchanged. Both runs share one session and one request log, hence the
// look at the last request.
TEST_F(LoopTest, TemperatureIsSentOnlyWhenSet) {
  for (double t : {0.0, 0.3}) {
    Enqueue(ChatText("ok"));
    Options opts;
    opts.Temperature = t;
    ASSERT_FALSE(MakeAgent(opts)->Run(base::Background(), "hi"));
    auto body = Requests().back().JSON();
    ASSERT_TRUE(body);
    if (t == 0) {
      EXPECT_FALSE(body->contains("temperature"));
    } else {
      EXPECT_EQ((*body)["temperature"], 0.3);
    }
  }
}

// The text given to Run has a goal block in front of what the user typed. The typed part travels
// separately in the context and ends up in RawContent, so the two forms stay distinguishable after
// the turn.
TEST_F(LoopTest, RawUserInputAndImagesComeFromTheContext) {
  Enqueue(ChatText("ok"));
  base::Context ctx = WithRawUserInput(base::Background(), "fix it");
  ctx = WithUserImages(ctx, {"data:image/png;base64,AAAA"});
  ASSERT_FALSE(MakeAgent()->Run(ctx, "<active-goal>x</active-goal>\n\nfix it"));
  auto user = sess->Snapshot()[0];
  EXPECT_EQ(user.RawContent, "fix it");
  EXPECT_EQ(user.Images, Strings{"data:image/png;base64,AAAA"});
}

// Reasoning alone does not count as an answer. Replies 1 and 2 each bring a notice and a note
// asking the model to try again; reply 3 uses up the allowance and becomes the error. That gives
// three requests but only two notices and two notes.
TEST_F(LoopTest, ReplyWithoutVisibleTextIsRetriedTwiceThenFails) {
  Enqueue(ChatStream().Reasoning("hmm").Finish("stop").Done(), 3);
  base::Error err = MakeAgent()->Run(base::Background(), "hi");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "model finished without a visible final answer 3 times");
  EXPECT_EQ(sink->NoticeCodes(), (Strings{"empty_final", "empty_final"}));
  EXPECT_EQ(Requests().size(), 3u);
  // A reasoning-only reply still shows its reasoning.
  auto msg = sink->Of(event::Kind::Message);
  ASSERT_EQ(msg.size(), 3u);
  EXPECT_EQ(msg[0].Text, "");
  EXPECT_EQ(msg[0].Reasoning, "hmm");
  EXPECT_EQ(Notes().size(), 2u);
  EXPECT_TRUE(Notes()[0].starts_with("The previous assistant response finished without any"));
}

// The replies are empty, tool call, empty, empty, answer. The tool round sets the count back to
// zero, so the last two empty replies are numbers 1 and 2 and are retried. Without the reset the
// fourth reply would be the third empty one and the turn would fail before reaching "done".
TEST_F(LoopTest, ToolRoundResetsTheEmptyAnswerCount) {
  Enqueue(ChatText(""));
  Enqueue(Probe("c1"));
  Enqueue(ChatText(""), 2);
  Enqueue(ChatText("done"));
  ASSERT_FALSE(MakeAgent()->Run(base::Background(), "hi"));
  EXPECT_EQ(Requests().size(), 5u);
  EXPECT_EQ(sink->NoticeCodes(), (Strings{"empty_final", "empty_final", "empty_final"}));
}

// The owner saves at every step boundary; each must come before the request that follows it, so
// that a request the vendor received proves every earlier step was offered for saving.
TEST_F(LoopTest, StepBoundariesPrecedeEachRequest) {
  Enqueue(Probe("c1"));
  Enqueue(Probe("c2"));
  Enqueue(ChatText("done"));
  auto a = MakeAgent();
  // (last role of the session, requests received) at each boundary.
  std::vector<std::pair<std::string, size_t>> seen;
  // The hook runs inside Run, so it sees the session and the request log exactly as they stand at
  // the boundary. Reading back() on the roles relies on the user message being stored before the
  // first boundary.
  a->SetStepBoundaryHook([&] { seen.emplace_back(Roles().back(), Requests().size()); });
  ASSERT_FALSE(a->Run(base::Background(), "hi"));
  // Each tool round contributes two equal entries, one when the round's results are stored and one
  // just before the next request. A hook must therefore cope with being called again when nothing
  // has changed since the last call.
  const std::vector<std::pair<std::string, size_t>> want{
      {"user", 0},                                 // the turn's message, before request 1
      {"assistant", 1}, {"tool", 1}, {"tool", 1},  // reply 1, round 1, before request 2
      {"assistant", 2}, {"tool", 2}, {"tool", 2},  // reply 2, round 2, before request 3
      {"assistant", 3},                            // the answer
  };
  EXPECT_EQ(seen, want);
}
// Four cut streams in a row: the first three are mended, each with a Retrying event and a note to
// the model, and the fourth is returned as the turn's error. The error keeps its type, so callers
// can still recognise it with IsStreamInterrupted.
TEST_F(LoopTest, InterruptedStreamsAreMendedThreeTimesInARow) {
  Enqueue(ChatStream().Text("par").Cut(), 4);
  base::Error err = MakeAgent()->Run(base::Background(), "hi");
  ASSERT_TRUE(err);
  EXPECT_TRUE(provider::IsStreamInterrupted(err)) << err.Message();
  auto retries = sink->Of(event::Kind::Retrying);
  ASSERT_EQ(retries.size(), 3u);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(retries[k].RetryAttempt, k + 1);
    EXPECT_EQ(retries[k].RetryMax, 3);
  }
  EXPECT_EQ(Requests().size(), 4u);
  ASSERT_EQ(Notes().size(), 3u);
  EXPECT_TRUE(Notes()[0].find("Partial text remains visible") != std::string::npos);
}

// Requests 1 to 3 are cut, which uses all three mends. Request 4 completes, resets the count and
// spends the only step, so the grace note follows. Request 5 is cut and mended as number 1 again,
// and request 6 answers. Without the reset, request 5 would be a fourth cut in a row and end the
// turn.
TEST_F(LoopTest, MendedInterruptionUsesNoStepAndACompleteStreamResetsTheCount) {
  Enqueue(ChatStream().ToolCallStart(0, "c0", "alpha").Cut());
  Enqueue(ChatStream().Reasoning("r").Cut(), 2);
  Enqueue(Probe("c1"));  // complete: the count starts again
  Enqueue(ChatStream().Text("x").Cut());
  Enqueue(ChatText("done"));
  Options opts;
  // With a limit of one, a mend that cost a step would exhaust the budget at the first cut, and
  // the grace note would come before notes[3].
  opts.MaxSteps = 1;
  ASSERT_FALSE(MakeAgent(opts)->Run(base::Background(), "hi"));
  EXPECT_EQ(Requests().size(), 6u);
  EXPECT_EQ(sink->Of(event::Kind::Retrying).size(), 4u);
  Strings notes = Notes();
  // Three notes come from the cuts before the tool round, one from the grace round and one from
  // the cut after it. The wording depends on what was streaming when the connection broke: a tool
  // call, reasoning only, or visible text.
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_TRUE(notes[0].find("while a tool call was streaming") != std::string::npos);
  EXPECT_TRUE(notes[1].find("before visible answer text was completed") != std::string::npos);
  EXPECT_TRUE(notes[3].starts_with("Do not call any more tools"));  // the one grace round
  EXPECT_EQ(sink->NoticeCodes(), Strings{"tool_budget"});
}

// The limit can come from the options or from the run's context, and the source decides both the
// wording of the note and the key named in the error. In each case three rounds run, then one more
// request gives the model a chance to sum up.
TEST_F(LoopTest, StepLimitAllowsExactlyOneGraceRound) {
  struct Case {
    const char* name;
    int max_steps;
    int ctx_steps;
    const char* ctx_key;
    bool last_is_text;
    const char* want_err;  // "" for none
    const char* want_wording;
  };
  const Case cases[] = {
      {"tools after the limit pause", 3, 0, "", false,
       "paused after 3 tool-call rounds (max_steps) \u2014 the work so far is saved; send another "
       "message to continue, or set max_steps higher or to 0 for no limit",
       "The user can increase max_steps or continue"},
      {"an answer in the grace round ends the turn", 3, 0, "", true, "",
       "The user can increase max_steps or continue"},
      {"a context limit is host-owned", 9, 3, " ", false, "paused after 3 tool-call rounds (turns)",
       "Use the evidence already collected"},
      {"a context limit names its key", 0, 3, "planner_rounds", false,
       "paused after 3 tool-call rounds (planner_rounds)", "Use the evidence already collected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sess = std::make_shared<session::Session>();
    sink = std::make_shared<RecordingSink>();
    // The vendor's request log is not reset between cases, unlike the session and the sink, so
    // each case measures the difference.
    size_t before = Requests().size();
    for (int k = 0; k < 3; k++) Enqueue(Probe("c" + std::to_string(k)));
    // The fourth reply decides the outcome. Text ends the turn normally, while another tool call
    // turns the grace round into a pause error and that call is not executed.
    Enqueue(c.last_is_text ? ChatText("summary") : Probe("c3"));
    Options opts;
    opts.MaxSteps = c.max_steps;
    // A blank context key is the marker for the case where the name comes from the options. There
    // the error must say "turns", which shows that a key of only spaces does not count as a name.
    // With neither key given, the error says "max_steps".
    opts.MaxStepsKey = c.ctx_steps > 0 && c.ctx_key[0] == ' ' ? "turns" : "";
    base::Context ctx = withRunStepLimit(base::Background(), c.ctx_steps, c.ctx_key);
    base::Error err = MakeAgent(opts)->Run(ctx, "go");
    EXPECT_EQ(Requests().size() - before, 4u);
    if (std::string(c.want_err).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.want_err)) << err.Message();
      // Callers tell a pause, which the user can resume, from a real failure with this check and
      // need not parse the message.
      EXPECT_TRUE(isToolLoopPause(err));
    }
    EXPECT_EQ(sink->NoticeCodes(), Strings{"tool_budget"});
    Strings notes = Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(c.want_wording), std::string::npos) << notes[0];
    // Three rounds ran; the grace round's calls were left unanswered.
    size_t tool_msgs = 0;
    for (const auto& r : Roles()) tool_msgs += r == "tool";
    EXPECT_EQ(tool_msgs, 3u);
  }
}

// MakeAgent() without options leaves MaxSteps unset. Five rounds, more than the limit used in the
// test above, pass without a notice and the sixth request brings the answer.
TEST_F(LoopTest, NoStepLimitMeansNoGraceRound) {
  for (int k = 0; k < 5; k++) Enqueue(Probe("c" + std::to_string(k)));
  Enqueue(ChatText("done"));
  ASSERT_FALSE(MakeAgent()->Run(base::Background(), "go"));
  EXPECT_EQ(Requests().size(), 6u);
  EXPECT_TRUE(sink->NoticeCodes().empty());
}

// The vendor stops in mid-answer at `hold`, so Run can only return here if the cancellation itself
// breaks the read.
TEST_F(LoopTest, CancellationReachesTheStreamAndEndsTheTurn) {
  testvendor::Gate hold;
  Enqueue(ChatStream().Text("partial").Pause(hold).Text(" more").Finish("stop").Done());
  auto a = MakeAgent();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread run([&] { err = a->Run(ctx, "hi"); });
  // Waiting for the first delta makes sure the turn is really streaming before it is cancelled.
  // Cancelling earlier could end the turn before the request was sent and would test a different
  // path.
  ASSERT_TRUE(sink->WaitFor(event::Kind::Text, 1));
  EXPECT_NE(a->ActiveTurnCreatedAt(), 0);
  cancel();
  run.join();
  // The gate opens only after the join. Opening it first would let the stream finish by itself,
  // and the test could pass without the cancellation having any effect.
  hold.Open();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  // The partial text is not stored as an assistant message, so a half-finished answer does not
  // enter the history as if it were complete.
  EXPECT_EQ(Roles(), (Strings{"user", "tool"}));  // the interrupted-turn display record
  EXPECT_EQ(a->ActiveTurnCreatedAt(), 0);
}

// This retry belongs to the provider client and not to the loop: it is triggered by the HTTP
// status, allows 10 attempts instead of 3, and leaves no note in the session. Both kinds are
// reported through the same Retrying event.
TEST_F(LoopTest, ProviderRetriesAreReported) {
  Enqueue(testvendor::Reply::JSON(503, R"({"error":"busy"})").Header("Retry-After", "2"));
  Enqueue(ChatText("ok"));
  auto a = MakeAgent();
  base::Error err;
  std::thread run([&] { err = a->Run(base::Background(), "hi"); });
  ASSERT_TRUE(sink->WaitFor(event::Kind::Retrying, 1));
  // The clock may move only once the client is waiting on it. If it advanced before the wait was
  // registered, the two seconds of Retry-After would start counting from the new time and the run
  // would never wake.
  ASSERT_TRUE(provider_clock.BlockUntilWaiters(1));
  provider_clock.Advance(std::chrono::seconds(2));
  run.join();
  ASSERT_FALSE(err) << err.Message();
  auto retries = sink->Of(event::Kind::Retrying);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].RetryAttempt, 1);
  EXPECT_EQ(retries[0].RetryMax, 10);
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Roles(), (Strings{"user", "assistant"}));
}

// A 400 is not retried, unlike the 503 above, so one request is sent and the vendor's text reaches
// the caller inside the error. No usage is reported because no reply was completed.
TEST_F(LoopTest, HTTPErrorEndsTheTurnWithoutAStep) {
  Enqueue(testvendor::ChatError(400, "bad request"));
  base::Error err = MakeAgent()->Run(base::Background(), "hi");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("bad request"), std::string::npos) << err.Message();
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Roles(), (Strings{"user", "tool"}));  // the interrupted-turn display record
  EXPECT_TRUE(sink->Of(event::Kind::Usage).empty());
}

// An unusual finish reason does not fail a turn that has visible text; it only adds one warning.
// The session is shared across cases because only the sink is examined.
TEST_F(LoopTest, FinishReasonsBecomeWarnings) {
  struct Case {
    const char* reason;
    const char* text;  // "" for no notice
  };
  const Case cases[] = {{"content_filter", "response blocked by content filter"},
                        {"length", "response truncated: hit max output tokens"},
                        {"repetition_truncation", "response truncated: model repetition detected"},
                        {"stop", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    sink = std::make_shared<RecordingSink>();
    Enqueue(ChatText("ok", ChatUsage{.prompt = 3, .completion = 1}, c.reason));
    ASSERT_FALSE(MakeAgent()->Run(base::Background(), "hi"));
    auto notices = sink->Of(event::Kind::Notice);
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Text, c.text);
    EXPECT_EQ(notices[0].Level, event::Level::Warn);
  }
}

// The opening {"a":" is 6 bytes, so the argument length goes 2106, 4206 and finally 6308 with the
// closing two bytes. The first progress passes at once after the start event, the second comes 100
// ms later and is dropped, and the third comes 300 ms after the last one shown and passes. That
// leaves three partial events: 0, 2106 and 6308.
TEST_F(LoopTest, ToolCallArgumentProgressIsThrottled) {
  // The client reports progress every 2048 argument bytes; a text delta marks how far the agent
  // has read.
  const std::string piece(2100, 'x');
  testvendor::Gate a_gate, b_gate;
  Enqueue(ChatStream()
              .ToolCallStart(0, "c1", "alpha")
              .ToolCallArguments(0, R"({"a":")" + piece)
              .Pause(a_gate)
              .ToolCallArguments(0, piece)
              .Text("m")
              .Pause(b_gate)
              .ToolCallArguments(0, piece + R"("})")
              .Finish("tool_calls")
              .Done());
  Enqueue(ChatText("done"));
  auto a = MakeAgent();
  base::Error err;
  std::thread run([&] { err = a->Run(base::Background(), "hi"); });
  // The finished call is also announced as a ToolDispatch, so only events marked Partial are kept
  // for the count.
  auto partial = [&] {
    std::vector<event::Event> out;
    for (auto& e : sink->Of(event::Kind::ToolDispatch)) {
      if (e.Tool.Partial) out.push_back(e);
    }
    return out;
  };
  // Both the start event and the 2106-byte progress must be out before the clock moves. Otherwise
  // the progress would be stamped with the later time and the 100 ms gap would vanish.
  ASSERT_TRUE(sink->WaitFor(event::Kind::ToolDispatch, 2));
  agent_clock.Advance(std::chrono::milliseconds(100));
  a_gate.Open();
  ASSERT_TRUE(sink->WaitFor(event::Kind::Text, 1));  // the second piece was read, 100 ms later
  agent_clock.Advance(std::chrono::milliseconds(200));
  b_gate.Open();
  run.join();
  ASSERT_FALSE(err) << err.Message();
  auto got = partial();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Tool.ArgChars, 0);
  EXPECT_EQ(got[0].Tool.Name, "alpha");
  EXPECT_EQ(got[0].Tool.ID, "c1");
  EXPECT_TRUE(got[0].Tool.ReadOnly);
  EXPECT_EQ(got[1].Tool.ArgChars, 2106);
  EXPECT_EQ(got[2].Tool.ArgChars, 6308);
}

// ---- Through the seams
// ------------------------------------------------------------------------------

class scriptedLoopSeams : public Seams {
 public:
  std::vector<std::string> readiness_signatures;  // one refusal per entry, then acceptance
  size_t readiness_calls = 0;
  int steer_takes = 0;
  bool close_keeps_running = false;
  std::optional<int64_t> todo_progress;

  ReadinessVerdict FinalReadiness(Agent&, std::string_view, bool) override {
    ReadinessVerdict v;
    // An accepted verdict is still an evaluated one; it differs from a refusal by its empty reason
    // and signature. The index is read before readiness_calls is raised, so call 1 uses entry 0.
    v.evaluated = true;
    if (readiness_calls < readiness_signatures.size()) {
      v.reason = "missing verification";
      v.progress_signature = readiness_signatures[readiness_calls];
      v.retry_message = "Verify first.";
      v.missing_ids = {"verify"};
      v.missing_verification = 1;
    }
    readiness_calls++;
    return v;
  }
  std::optional<SteerTake> TakeSteer(Agent&) override {
    // The first string becomes the message the model reads, the second is the text shown in the
    // Steer event. Once the scripted takes are used up, nothing more is offered.
    if (steer_takes-- > 0) return SteerTake{"[steer] also check docs", "also check docs"};
    return std::nullopt;
  }
  bool CloseSteerIntake(Agent&) override {
    bool keep = close_keeps_running;
    // The answer is cleared after one use. If it stayed true, every accepted answer would keep the
    // turn running and it would not end.
    close_keeps_running = false;
    return keep;
  }
  std::optional<int64_t> TodoProgress(Agent&) override { return todo_progress; }
};

// Two limits meet here. Six refusals end the turn even if each verdict is new, and from the third
// refusal on, a signature seen before ends it at once. In a, b, a the third repeats the first and
// stops at 3. In a, a, b the repeat comes at the second refusal, which is too early to stop, so
// the fourth answer is accepted.
TEST_F(LoopTest, ReadinessRefusalsEndTheTurn) {
  struct Case {
    const char* name;
    Strings signatures;
    int want_attempts;  // 0: accepted
    size_t want_requests;
  };
  const Case cases[] = {
      {"six new verdicts", {"a", "b", "c", "d", "e", "f"}, 6, 6},
      {"a repeated verdict at the third refusal", {"a", "b", "a"}, 3, 3},
      {"a repeat before the third refusal is retried", {"a", "a", "b"}, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<RecordingSink>();
    size_t before = Requests().size();
    Enqueue(ChatText("finished"), static_cast<int>(c.want_requests));
    auto seams = std::make_shared<scriptedLoopSeams>();
    seams->readiness_signatures = c.signatures;
    auto a = MakeAgent();
    a->SetSeams(seams);
    base::Error err = a->Run(base::Background(), "hi");
    EXPECT_EQ(Requests().size() - before, c.want_requests);
    auto audits = sink->Audits();
    ASSERT_FALSE(audits.empty());
    if (c.want_attempts == 0) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(audits.back().Result, "allowed");
      // Recovered is set because this acceptance came after earlier refusals in the same turn.
      EXPECT_TRUE(audits.back().Recovered);
      continue;
    }
    auto* fr = base::As<FinalReadinessError>(err);
    ASSERT_NE(fr, nullptr) << err.Message();
    EXPECT_EQ(fr->Attempts, c.want_attempts);
    EXPECT_EQ(fr->Missing, Strings{"verify"});
    EXPECT_EQ(audits.back().Result, "errored");
    EXPECT_EQ(audits.back().MissingVerification, 1);
    // Each refusal that leads to another try produces a notice. The last one becomes the error
    // instead, hence one fewer than the attempts.
    EXPECT_EQ(sink->NoticeCodes().size(), static_cast<size_t>(c.want_attempts - 1));
  }
}

// The steer is taken before the first request, so it sits directly behind the user's message and
// the model sees both at once. When "first" is accepted, closing the intake asks the turn to go
// on, which produces the second request; the next close lets it end.
TEST_F(LoopTest, SteerIsTakenAtTheStepAndKeepsAnAcceptedTurnRunning) {
  auto seams = std::make_shared<scriptedLoopSeams>();
  seams->steer_takes = 1;
  seams->close_keeps_running = true;
  Enqueue(ChatText("first"));
  Enqueue(ChatText("second"));
  auto a = MakeAgent();
  a->SetSeams(seams);
  ASSERT_FALSE(a->Run(base::Background(), "hi"));
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Roles(), (Strings{"user", "user", "assistant", "assistant"}));
  EXPECT_EQ(sess->Snapshot()[1].Content, "[steer] also check docs");
  auto steer = sink->Of(event::Kind::Steer);
  ASSERT_EQ(steer.size(), 1u);
  EXPECT_EQ(steer[0].Text, "also check docs");
  auto first = Requests()[0].JSON();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["messages"].size(), 2u);
}

// Round 1 counts as progress, so the stall count after round n is n - 1. At 8, after round 9, the
// model gets a note; at 16, after round 17, the turn pauses. Both moments raise a notice, but only
// the nudge adds a message to the session.
TEST_F(LoopTest, TodoStallNudgesOnceThenPauses) {
  auto seams = std::make_shared<scriptedLoopSeams>();
  seams->todo_progress = 1;
  for (int k = 0; k < 17; k++) Enqueue(Probe("c" + std::to_string(k)));
  auto a = MakeAgent();
  a->SetSeams(seams);
  base::Error err = a->Run(base::Background(), "go");
  auto* pause = base::As<todoStallPause>(err);
  ASSERT_NE(pause, nullptr) << err.Message();
  EXPECT_EQ(pause->rounds, 16);
  EXPECT_TRUE(isToolLoopPause(err));
  // The first round's successful read is new progress; the stall counts from the second round.
  EXPECT_EQ(Requests().size(), 17u);
  EXPECT_EQ(sink->NoticeCodes(), (Strings{"loop_duved", "loop_duved"}));
  Strings notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("Host progress check:")) << notes[0];
  EXPECT_NE(notes[0].find("for 8 tool-call rounds"), std::string::npos);
}

TEST_F(LoopTest, TodoStallGuardDoesNotCountInPlanMode) {
  auto seams = std::make_shared<scriptedLoopSeams>();
  seams->todo_progress = 1;
  for (int k = 0; k < 17; k++) Enqueue(Probe("c" + std::to_string(k)));
  Enqueue(ChatText("plan ready"));
  auto a = MakeAgent();
  a->SetSeams(seams);
  a->SetPlanMode(true);
  ASSERT_FALSE(a->Run(base::Background(), "go"));
  EXPECT_TRUE(sink->NoticeCodes().empty());
}

// Both replies are the same text, which shows that the nudge depends on the count and not on the
// wording: the first is sent back with a note, the second is accepted as the answer.
TEST_F(LoopTest, ExecutorHandoffAnsweredWithTextIsNudgedOnce) {
  Enqueue(ChatText("I will do it."), 2);
  auto a = MakeAgent();
  a->SetExecutorHandoffDuved(true);
  ASSERT_FALSE(a->Run(base::Background(), "# Kestovan executor handoff\n\nOriginal task:\nfix"));
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(sink->NoticeCodes(), Strings{"executor_handoff"});
  ASSERT_EQ(Notes().size(), 1u);
  EXPECT_TRUE(Notes()[0].starts_with("You are already in the executor phase."));
}

class scriptedPostHook final : public ToolHooks {
 public:
  explicit scriptedPostHook(std::string answer) : answer_(std::move(answer)) {}
  // With a hook that claims the call, reasoning cannot be streamed as it arrives, because the hook
  // may still replace it. The test below therefore expects at most one Reasoning event, where the
  // first test in this file gets one per delta.
  bool HasPostLLMCall() override { return true; }
  std::string PostLLMCall(const base::Context&, std::string_view reasoning, int64_t step) override {
    seen.emplace_back(std::string(reasoning), step);
    return answer_;
  }
  void PostToolUse(const base::Context&, std::string_view, std::string_view,
                   std::string_view) override {}
  void PostToolUseFailure(const base::Context&, std::string_view, std::string_view,
                          std::string_view, const base::Error&) override {}
  std::string PreCompact(const base::Context&, std::string_view) override { return {}; }
  std::pair<bool, std::string> PreToolUse(const base::Context&, std::string_view,
                                          std::string_view) override {
    return {true, {}};
  }
  void SubagentStop(const base::Context&, std::string_view) override {}

  std::vector<std::pair<std::string, int64_t>> seen;

 private:
  std::string answer_;
};

// The hook receives the two deltas joined as "long thought" together with step number 1. Its
// answer replaces the reasoning both in the event and in the session. An empty answer removes it,
// so no event is sent and nothing is stored.
TEST_F(LoopTest, PostLLMCallHookRewritesTheReasoning) {
  for (std::string answer : {"", "short"}) {
    SCOPED_TRACE(answer);
    sess = std::make_shared<session::Session>();
    sink = std::make_shared<RecordingSink>();
    Enqueue(ChatStream().Reasoning("long ").Reasoning("thought").Text("ok").Finish("stop").Done());
    auto hook = std::make_shared<scriptedPostHook>(answer);
    Options opts;
    opts.Hooks = hook;
    ASSERT_FALSE(MakeAgent(opts)->Run(base::Background(), "hi"));
    ASSERT_EQ(hook->seen.size(), 1u);
    EXPECT_EQ(hook->seen[0].first, "long thought");
    EXPECT_EQ(hook->seen[0].second, 1);
    auto reasoning = sink->Of(event::Kind::Reasoning);
    if (answer.empty()) {
      EXPECT_TRUE(reasoning.empty());
    } else {
      ASSERT_EQ(reasoning.size(), 1u);
      EXPECT_EQ(reasoning[0].Text, "short");
    }
    EXPECT_EQ(sess->Snapshot().back().ReasoningContent, answer);
  }
}

}  // namespace
}  // namespace kestovan::agent

namespace kestovan::agent {
namespace {

// ---- Tool rounds
// ----------------------------------------------------------------------------------

// Stops the turn at the first mutation and records what the turn told its episode.
class summaryRoundRecoveryGate final : public RecoveryGate, public RecoveryEpisodeControl {
 public:
  base::Result<RecoveryDecision> BeforeMutation(const base::Context&,
                                                const RecoveryProposal& p) override {
    std::lock_guard lock(mu);
    // Proposals and calls are written under the mutex while the turn runs. The test reads them
    // without it, which is fine only because Run has returned by then.
    proposals.push_back(p);
    return RecoveryDecision{.Blocked = true,
                            .Message = "stop here",
                            .StopTurn = true,
                            .StopReason = "episode_failures"};
  }
  std::string ObserveResult(const base::Context&, const RecoveryObservation&) override {
    return {};
  }
  void BeginEpisode() override {}
  FinalizationState ConsumeFinalization(std::string_view task) override {
    std::lock_guard lock(mu);
    // Both episode calls go into one list, so the test can check their order: the summary round is
    // offered first and consumed afterwards.
    calls.push_back("consume:" + std::string(task));
    return {true, false};
  }
  std::string EpisodeID() override { return "ep1"; }
  bool EpisodeStopped(std::string_view) override { return false; }
  uint64_t Generation() override { return 1; }
  void MarkFinalizationOffered(std::string_view task) override {
    std::lock_guard lock(mu);
    calls.push_back("offered:" + std::string(task));
  }
  std::vector<std::string> OnModeChange(std::string_view) override { return {}; }

  std::mutex mu;
  std::vector<RecoveryProposal> proposals;
  std::vector<std::string> calls;
};

// The gate blocks w1 and stops the turn, the model gets one note and one more request, and Run
// then returns the pause whether that reply is text or another call. The call w2 is answered as
// blocked without being put to the gate, hence a single proposal.
TEST_F(LoopTest, AutoRecoveryStopGivesOneSummaryRound) {
  tools->Add(std::make_shared<tool::testing::FakeTool>("writer", false, R"({"type":"object"})"));
  for (bool summary_has_tools : {false, true}) {
    SCOPED_TRACE(summary_has_tools);
    sess = std::make_shared<session::Session>();
    sink = std::make_shared<RecordingSink>();
    Enqueue(ChatToolCalls({ChatToolCall{"w1", "writer", R"({"path":"a"})"}}));
    Enqueue(summary_has_tools ? ChatToolCalls({ChatToolCall{"w2", "writer", "{}"}})
                              : ChatText("Here is what happened."));
    auto gate = std::make_shared<summaryRoundRecoveryGate>();
    Options opts;
    opts.RecoveryGate = gate;
    // The surrounding spaces are there to be trimmed: the gate must be given "t1".
    opts.RecoveryTaskID = " t1 ";
    opts.MaxSteps = 1;  // the recovery grace round comes first
    base::Error err = MakeAgent(opts)->Run(base::Background(), "change it");
    auto* pause = base::As<RecoveryPauseError>(err);
    ASSERT_NE(pause, nullptr) << err.Message();
    EXPECT_EQ(err.Message(), kRecoveryPauseDefaultMessage);
    // The gate's own reason and message for the stop do not reach this error; it carries the
    // default message and an empty reason.
    EXPECT_EQ(pause->StopReason, "");
    EXPECT_EQ(gate->calls, (Strings{"offered:t1", "consume:t1"}));
    ASSERT_EQ(gate->proposals.size(), 1u);
    EXPECT_EQ(gate->proposals[0].Tool, "writer");
    Strings notes = Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("Auto recovery has reached its limit")) << notes[0];
    EXPECT_TRUE(sink->NoticeCodes().empty());  // no tool_budget: one grace round only
    auto snap = sess->Snapshot();
    if (summary_has_tools) {
      EXPECT_EQ(snap.back().Role, "tool");
      EXPECT_EQ(snap.back().ToolCallID, "w2");
      EXPECT_TRUE(snap.back().Content.starts_with("blocked: Auto recovery already paused"));
    } else {
      EXPECT_EQ(snap.back().Content, "Here is what happened.");
    }
  }
}

// The round is cancelled while `slow` blocks, yet both calls end up with a tool message. The
// session must not keep a call without a result, because the next request would send an unanswered
// call to the model.
TEST_F(LoopTest, CancelledToolRoundKeepsItsResults) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto slow = std::make_shared<tool::testing::FakeTool>("slow", true, R"({"type":"object"})");
  slow->OnRun([started](const base::Context& ctx, std::string_view) -> base::Result<std::string> {
    started->store(true);
    // The tool returns only when the context is cancelled, so the join below also proves that the
    // cancellation is passed down to running tools.
    ctx.Wait();
    return base::Fail(ctx.Err());
  });
  tools->Add(slow);
  Enqueue(ChatToolCalls({ChatToolCall{"s1", "slow", "{}"}, ChatToolCall{"s2", "alpha", "{}"}}));
  auto a = MakeAgent();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread run([&] { err = a->Run(ctx, "go"); });
  for (int k = 0; k < 2000 && !started->load(); k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started->load());
  cancel();
  run.join();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  // The two results, then the interrupted-turn display record.
  EXPECT_EQ(Roles(), (Strings{"user", "assistant", "tool", "tool", "tool"}));
  EXPECT_TRUE(sess->Snapshot().back().LocalOnly);
  EXPECT_EQ(Requests().size(), 1u);
}

// Waits for the user until the turn is cancelled.
class waitingUserApprover final : public permission::Approver {
 public:
  base::Result<permission::Approval> Approve(const base::Context& ctx, std::string_view,
                                             std::string_view, std::string_view) override {
    // The flag is raised before the wait, so the test cancels while the question is open and not
    // before it was asked.
    asked.store(true);
    ctx.Wait();
    return base::Fail(ctx.Err());
  }
  std::atomic<bool> asked{false};
};

// The writer is not read-only and the policy mode is "ask", so the call must go through the
// approver. Cancelling there has to count as a refusal: the tool does not run, and its call still
// gets a "blocked" result ahead of the display record.
TEST_F(LoopTest, CancellationReachesAGateWaitingOnTheUser) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto writer = std::make_shared<tool::testing::FakeTool>("writer", false, R"({"type":"object"})");
  writer->OnRun([ran](const base::Context&, std::string_view) -> base::Result<std::string> {
    ran->store(true);
    return std::string("written");
  });
  tools->Add(writer);
  auto approver = std::make_shared<waitingUserApprover>();
  Options opts;
  opts.Gate = PermissionGate(permission::NewGate(permission::New("ask", {}, {}, {}), approver));
  Enqueue(ChatToolCalls({ChatToolCall{"w1", "writer", R"({"path":"a"})"}}));
  auto a = MakeAgent(opts);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread run([&] { err = a->Run(ctx, "go"); });
  for (int k = 0; k < 2000 && !approver->asked.load(); k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(approver->asked.load());
  cancel();
  run.join();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_FALSE(ran->load());
  EXPECT_EQ(Roles(), (Strings{"user", "assistant", "tool", "tool"}));
  EXPECT_TRUE(sess->Snapshot()[2].Content.starts_with("blocked")) << sess->Snapshot()[2].Content;
  EXPECT_TRUE(sess->Snapshot().back().LocalOnly);  // the interrupted-turn display record
}

// Uses the real file tools in a temporary directory. The first reply writes the file, the second
// reads it back, the third answers, which makes three requests and two tool results.
TEST_F(LoopTest, ToolRoundChangesFilesAndReturnsResults) {
  testsupport::TempDir dir("agent-loop-");
  tool::builtin::RegisterBuiltins();
  tool::builtin::Workspace ws;
  ws.WorkDir = dir.path();
  for (auto& t : ws.Tools({"write_file", "read_file"})) tools->Add(t);
  Enqueue(ChatToolCalls(
      {ChatToolCall{"w1", "write_file", R"({"path":"notes/a.txt","content":"hello\n"})"}}));
  Enqueue(ChatToolCalls({ChatToolCall{"r1", "read_file", R"({"path":"notes/a.txt"})"}}));
  Enqueue(ChatText("Wrote and checked notes/a.txt."));
  ASSERT_FALSE(MakeAgent()->Run(base::Background(), "write hello to notes/a.txt"));

  // The file is read straight from disk, so the check does not depend on what the tools report.
  // The \n in the arguments is a JSON escape, so the file must contain a real line break.
  std::ifstream in(dir.path() + "/notes/a.txt");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "hello\n");

  EXPECT_EQ(Roles(), (Strings{"user", "assistant", "tool", "assistant", "tool", "assistant"}));
  auto snap = sess->Snapshot();
  ASSERT_EQ(snap[1].ToolCalls.size(), 1u);
  EXPECT_EQ(snap[1].ToolCalls[0].Added, 1);  // the preview travels with the call
  EXPECT_NE(snap[4].Content.find("hello"), std::string::npos) << snap[4].Content;

  auto results = sink->Of(event::Kind::ToolResult);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Tool.Name, "write_file");
  EXPECT_EQ(results[1].Tool.Name, "read_file");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The second request must carry the user's message, the assistant's call and its result, tied
  // together by the id w1.
  auto body = reqs[1].JSON();
  ASSERT_TRUE(body);
  const auto& msgs = (*body)["messages"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2]["role"], "tool");
  EXPECT_EQ(msgs[2]["tool_call_id"], "w1");
}

}  // namespace
}  // namespace kestovan::agent
