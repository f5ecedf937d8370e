// The steer queue and the recovery observation against the scripted model vendor: guidance
// queued while a reply streams, while the final answer streams and before a pause; the recovery
// gate's advice reaching the model at the next step; the stored wording and SteerText.
#include "agent/steer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using testvendor::ChatStream;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;
using SteerStrings = std::vector<std::string>;

// Drives an agent against scripted model replies and checks what becomes of guidance handed to
// Steer. A gate inside a reply holds the stream open, so the test thread can queue guidance at a
// known point while Run blocks on a second thread. Results are then read from the recorded
// requests, the sink's events and the session snapshot. The recovery tests use a fake gate that
// answers empty searches with advice, which travels through the same queue; the remaining ones
// call the text and observation helpers directly.
static_assert(kMidTurnSteerWrapper.size() == 160);
// Pins the byte length, so an edit that changes the size of the block stops the build here.
static_assert(kDeliveryRuntimeBlock.size() == 431);

// The form in which guidance is sent and stored: wrapper, one line feed, then the text untouched,
// so a one-letter text gives 160 + 1 + 1 = 162 bytes.
std::string steerWire(std::string_view guidance) {
  return std::string(kMidTurnSteerWrapper) + "\n" + std::string(guidance);
}

class SteerTest : public AgentFixture {
 protected:
  SteerTest() {
    // Gives scripted replies a tool to call; a reply with a tool call leads to another step, and
    // the start of a step is where queued guidance is taken.
    tools->Add(std::make_shared<tool::testing::FakeTool>("probe", true, R"({"type":"object"})"));
  }
  // The content of the last message of the n-th request to the model.
  std::string LastSent(size_t n) const {
    auto reqs = Requests();
    // Counts from zero, so LastSent(1) is the second request. A missing request gives a marker
    // text that shows up in the failed comparison.
    if (n >= reqs.size()) return "<no request>";
    auto body = reqs[n].JSON();
    if (!body) return "<no body>";
    return (*body)["messages"].back().value("content", std::string("<no content>"));
  }
  SteerStrings SteerEvents() const {
    SteerStrings out;
    for (const auto& e : sink->Of(event::Kind::Steer)) out.push_back(e.Text);
    return out;
  }
};

TEST_F(SteerTest, SteerBeforeAnyTurnIsRefused) {
  auto a = MakeAgent();
  EXPECT_FALSE(a->Steer("too early"));
  // Still false although nothing waits: an empty queue alone does not count as consumed.
  EXPECT_FALSE(a->SteerConsumed());
  Enqueue(ChatText("done"));
  ASSERT_FALSE(a->Run(base::Background(), "hi"));
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(SteerEvents().empty());
  EXPECT_FALSE(a->Steer("too late"));
}

// Two steers queued while the first reply streams are taken at the next two steps, one each;
// SteerConsumed turns true only when the second is taken.
TEST_F(SteerTest, GuidanceQueuedDuringAStreamIsTakenOnePerStep) {
  testvendor::Gate first, second, third;
  Enqueue(ChatStream().ToolCall(0, "p1", "probe", "{}").Pause(first).Finish("tool_calls").Done());
  Enqueue(ChatStream().ToolCall(0, "p2", "probe", "{}").Pause(second).Finish("tool_calls").Done());
  Enqueue(ChatStream().Text("all").Pause(third).Text(" done").Finish("stop").Done());
  auto a = MakeAgent();
  base::Error err;
  // Run returns only at the end of the turn, so it needs its own thread. That thread writes err,
  // which the test may read only after join.
  std::thread run([&] { err = a->Run(base::Background(), "look around"); });

  ASSERT_TRUE(first.WaitReached());
  EXPECT_TRUE(a->Steer("also check docs"));
  EXPECT_TRUE(a->Steer("and the tests"));
  EXPECT_FALSE(a->SteerConsumed());
  first.Open();
  ASSERT_TRUE(second.WaitReached());
  EXPECT_FALSE(a->SteerConsumed());
  second.Open();
  ASSERT_TRUE(third.WaitReached());
  EXPECT_TRUE(a->SteerConsumed());
  third.Open();
  run.join();
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(LastSent(1), steerWire("also check docs"));
  EXPECT_EQ(LastSent(2), steerWire("and the tests"));
  EXPECT_EQ(SteerEvents(), (SteerStrings{"also check docs", "and the tests"}));
  // Each text becomes a user message after the tool result, so it does not come between a call and
  // its result: prompt, call p1, result, first text, call p2, result, second text, answer.
  EXPECT_EQ(Roles(), (SteerStrings{"user", "assistant", "tool", "user", "assistant", "tool", "user",
                                   "assistant"}));
  EXPECT_TRUE(sink->NoticeCodes().empty());
}

// A steer that arrives while the answer streams keeps the turn alive for one more step; once that
// answer is accepted, intake is closed.
TEST_F(SteerTest, GuidanceQueuedDuringTheFinalAnswerGetsOneMoreStep) {
  testvendor::Gate answering;
  // This reply has no tool call and finishes with stop, so without the steer the turn would end
  // here and the second scripted reply would stay unused.
  Enqueue(ChatStream().Text("Here it").Pause(answering).Text(" is.").Finish("stop").Done());
  Enqueue(ChatText("Here it is, in French."));
  auto a = MakeAgent();
  base::Error err;
  std::thread run([&] { err = a->Run(base::Background(), "translate"); });
  ASSERT_TRUE(answering.WaitReached());
  EXPECT_TRUE(a->Steer("in French please"));
  answering.Open();
  run.join();
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(LastSent(1), steerWire("in French please"));
  EXPECT_EQ(sess->Snapshot().back().Content, "Here it is, in French.");
  EXPECT_TRUE(a->SteerConsumed());
  EXPECT_FALSE(a->Steer("after the answer"));
  EXPECT_TRUE(sink->NoticeCodes().empty());
}

// Guidance queued in the last step before the step limit pauses the turn is kept as a local-only
// record with one warning, after the steer lock is released (the sink takes the lock again).
TEST_F(SteerTest, GuidanceLeftAtAPauseIsRecordedAsUnapplied) {
  testvendor::Gate grace;
  Enqueue(ChatToolCalls({ChatToolCall{"p1", "probe", "{}"}}));
  Enqueue(ChatStream().ToolCall(0, "p2", "probe", "{}").Pause(grace).Finish("tool_calls").Done());
  // A sink that asks the agent about its steer queue while a notice goes out.
  class relockingSink final : public event::Sink {
   public:
    explicit relockingSink(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
    void Emit(event::Event e) override {
      // The answer is thrown away; the call is there to take the steer lock. Were the notice
      // emitted with that lock held, the run could hang here.
      if (agent && e.Kind == event::Kind::Notice) agent->SteerConsumed();
      inner_->Emit(std::move(e));
    }
    // Not owned, and null until the agent exists: the agent needs the sink to be built, so the
    // link back is set afterwards.
    Agent* agent = nullptr;

   private:
    std::shared_ptr<RecordingSink> inner_;
  };
  auto relocking = std::make_shared<relockingSink>(sink);
  Options opts;
  // The limit is one step, yet a second request still goes out, and its reply holds the gate. As
  // that reply asks for a tool again, Run ends with maxStepsPause.
  opts.MaxSteps = 1;
  auto a = New(prov, tools, sess, relocking, opts);
  a->SetClock(&agent_clock);
  relocking->agent = a.get();

  base::Error err;
  std::thread run([&] { err = a->Run(base::Background(), "probe twice"); });
  ASSERT_TRUE(grace.WaitReached());
  EXPECT_TRUE(a->Steer("stop after this"));
  grace.Open();
  run.join();
  ASSERT_NE(base::As<maxStepsPause>(err), nullptr) << err.Message();

  // Consumed means taken off the queue, not delivered: the text has moved into the session record,
  // and no Steer event was sent for it.
  EXPECT_TRUE(a->SteerConsumed());
  EXPECT_TRUE(SteerEvents().empty());
  auto snap = sess->Snapshot();
  const auto& rec = snap.back();
  // The record uses the tool role, with one marker as both call id and tool name, and keeps the
  // wrapped form so that SteerText can give the guidance back.
  EXPECT_EQ(rec.Role, "tool");
  EXPECT_TRUE(rec.LocalOnly);
  EXPECT_EQ(rec.ToolCallID, kLocalOnlyName);
  EXPECT_EQ(rec.Name, kLocalOnlyName);
  EXPECT_EQ(rec.Content, steerWire("stop after this"));
  EXPECT_EQ(SteerText(rec.Content), "stop after this");
  EXPECT_EQ(sink->NoticeCodes(), (SteerStrings{"tool_budget", "unapplied_steer"}));
  const event::Event notice = sink->Of(event::Kind::Notice).back();
  EXPECT_EQ(notice.Level, event::Level::Warn);
  EXPECT_EQ(notice.Text, UnappliedSteerNotice("stop after this"));
  EXPECT_TRUE(notice.Text.ends_with(":\nstop after this"));
  EXPECT_FALSE(a->Steer("next"));
}

// Works without a running turn. With no session there is nowhere to keep the text, so no notice
// goes out either; with one, the call adds one message and one notice.
TEST_F(SteerTest, RecordUnappliedSteerNeedsASession) {
  auto a = New(prov, tools, nullptr, sink, {});
  a->RecordUnappliedSteer("lost");
  EXPECT_TRUE(sink->Events().empty());
  auto b = MakeAgent();
  b->RecordUnappliedSteer("late");
  ASSERT_EQ(sess->Snapshot().size(), 1u);
  EXPECT_EQ(sink->NoticeCodes(), SteerStrings{"unapplied_steer"});
}

TEST(SteerTextTest, RecoversTheGuidance) {
  const std::string wrapped = steerWire("fix the docs too");
  // The two line feeds belong to the suffix that SteerText strips. With just one in front, the
  // block is read as part of the guidance, as a case below checks.
  const std::string delivery = "\n\n" + std::string(kDeliveryRuntimeBlock);
  struct Case {
    const char* name;
    std::string stored;
    // No value means the text is no steer at all; an empty string means a steer whose guidance is
    // empty.
    std::optional<std::string> want;
  };
  // The wrapper has to open the text, apart from closed language blocks, which are skipped.
  // Leading blanks, an unclosed language block or a block of another kind make the whole text
  // count as an ordinary message.
  const Case cases[] = {
      {"plain user message", "fix the docs too", std::nullopt},
      {"wrapper alone", std::string(kMidTurnSteerWrapper), ""},
      {"wrapper and line feed", std::string(kMidTurnSteerWrapper) + "\n", ""},
      {"stored steer", wrapped, "fix the docs too"},
      {"multi-line guidance", steerWire("one\ntwo"), "one\ntwo"},
      {"language blocks in front, delivery block behind",
       "<response-language>\nAnswer in English.\n</response-language>\n\n"
       "<reasoning-language>\nThink in English.\n</reasoning-language>\n\n" +
           wrapped + delivery,
       "fix the docs too"},
      {"delivery block without its two line feeds stays",
       wrapped + "\n" + std::string(kDeliveryRuntimeBlock),
       "fix the docs too\n" + std::string(kDeliveryRuntimeBlock)},
      {"blanks before the wrapper", "  " + wrapped, std::nullopt},
      {"unclosed language block", "<response-language>\nEnglish\n" + wrapped, std::nullopt},
      {"other block in front", "<active-goal>\ng\n</active-goal>\n\n" + wrapped, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SteerText(c.stored), c.want);
  }
  EXPECT_EQ(UnappliedSteerNotice("x"),
            "Guidance was not applied because the turn ended before it could be processed. Send "
            "it again if it is still needed:\nx");
}

// ---- Recovery observation -----------------------------------------------------------------------

// Answers every observation of a successful empty search with advice; records all observations.
class advisingRecoveryGate final : public RecoveryGate, public RecoveryEpisodeControl {
 public:
  base::Result<RecoveryDecision> BeforeMutation(const base::Context&,
                                                const RecoveryProposal&) override {
    return RecoveryDecision{.Allow = true};
  }
  std::string ObserveResult(const base::Context&, const RecoveryObservation& o) override {
    std::lock_guard lock(mu);
    seen.push_back(o);
    // Blank but not empty: the agent must treat whitespace as no advice, or the probe calls would
    // queue steers of their own.
    if (!o.EmptySearch) return "  \n";
    return "Nothing under " + o.Subject + "; widen the search.";
  }
  void BeginEpisode() override {}
  FinalizationState ConsumeFinalization(std::string_view) override { return {}; }
  std::string EpisodeID() override { return "ep7"; }
  bool EpisodeStopped(std::string_view) override { return false; }
  uint64_t Generation() override { return 4; }
  void MarkFinalizationOffered(std::string_view) override {}
  std::vector<std::string> OnModeChange(std::string_view) override { return {}; }

  std::vector<RecoveryObservation> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<RecoveryObservation> seen;
};

// Two read-only searches of one reply run as a parallel batch; each observation's advice is
// queued from the call's own task and reaches the model at the next two steps.
TEST_F(SteerTest, RecoveryAdviceReachesTheModelAtTheNextStep) {
  auto grep = std::make_shared<tool::testing::FakeTool>("grep", true, R"({"type":"object"})");
  grep->OnRun([](const base::Context&, std::string_view args) -> base::Result<std::string> {
    if (args.find("src") != std::string_view::npos) return std::string("No matches found");
    return std::string("");
  });
  tools->Add(grep);
  Enqueue(ChatToolCalls({ChatToolCall{"g1", "grep", R"({"pattern":"Foo","path":"src"})"},
                         ChatToolCall{"g2", "grep", R"({"pattern":"Bar","path":"lib"})"},
                         ChatToolCall{"p1", "probe", R"({"query":"found"})"}}));
  // A second tool call keeps the turn going for a third request. At one text per step, the first
  // advice goes out with request 2 and the second with request 3.
  Enqueue(ChatToolCalls({ChatToolCall{"p2", "probe", "{}"}}));
  Enqueue(ChatText("Widened."));
  auto gate = std::make_shared<advisingRecoveryGate>();
  Options opts;
  opts.RecoveryGate = gate;
  opts.RecoveryAgentID = "agent-1";
  opts.RecoveryTaskID = "task-1";
  auto a = MakeAgent(opts);
  ASSERT_FALSE(a->Run(base::Background(), "find Foo"));

  const std::set<std::string> advice = {"Nothing under src; widen the search.",
                                        "Nothing under lib; widen the search."};
  ASSERT_EQ(Requests().size(), 3u);
  // The parallel searches may finish in either order, so the texts are compared as sets.
  const std::set<std::string> sent = {LastSent(1), LastSent(2)};
  EXPECT_EQ(sent, (std::set<std::string>{steerWire(*advice.begin()), steerWire(*advice.rbegin())}));
  const SteerStrings steers = SteerEvents();
  EXPECT_EQ(std::set<std::string>(steers.begin(), steers.end()), advice);
  EXPECT_EQ(steers.size(), 2u);

  auto seen = gate->Seen();
  ASSERT_EQ(seen.size(), 4u);
  // Sorting by the argument text gives fixed places: pattern Bar, pattern Foo, query found, then
  // the empty object, since a closing brace sorts after a quote.
  std::sort(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.Args < y.Args; });
  const RecoveryObservation& found = seen[2];
  EXPECT_EQ(found.Tool, "probe");
  EXPECT_EQ(found.Subject, "found");
  EXPECT_FALSE(found.EmptySearch);
  const RecoveryObservation& lib = seen[0];
  EXPECT_EQ(lib.Tool, "grep");
  EXPECT_EQ(lib.AgentID, "agent-1");
  EXPECT_EQ(lib.TaskID, "task-1");
  EXPECT_EQ(lib.TaskScopeID, "turn:1");
  EXPECT_EQ(lib.EpisodeID, "ep7");
  EXPECT_EQ(lib.Generation, 4u);
  // The path is preferred to the pattern Bar given in the same call.
  EXPECT_EQ(lib.Subject, "lib");
  EXPECT_TRUE(lib.ReadOnly);
  EXPECT_TRUE(lib.Success);
  EXPECT_TRUE(lib.EmptySearch);
  EXPECT_FALSE(lib.Cancelled);
  EXPECT_EQ(lib.Output, "");
  EXPECT_EQ(seen[1].Subject, "src");
  EXPECT_EQ(seen[1].Output, "No matches found");
  EXPECT_EQ(seen[3].Tool, "probe");
}

// The observation built for one call, through the agent's default seams.
TEST_F(SteerTest, ObservationFields) {
  auto gate = std::make_shared<advisingRecoveryGate>();
  Options opts;
  opts.RecoveryGate = gate;
  auto a = MakeAgent(opts);
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  struct Case {
    const char* name;
    const base::Context* ctx;
    std::string tool, args, output;
    base::Error err;
    bool blocked = false;
    uint64_t generation = 0;
    RecoveryObservation want;  // fields checked: see below
  };
  const base::Context bg = base::Background();
  // The subject comes from the arguments, trimmed: a blank path gives way to file_path b.go, grep
  // without a path falls back to the pattern x, and a call with nothing usable is named after its
  // tool. A generation of 0 is replaced by the gate's 4, while 9, 2 and 1 pass through.
  const Case cases[] = {
      {"failed grep is no empty search",
       &bg,
       "grep",
       R"({"pattern":"x"})",
       "",
       base::NewError("grep: bad pattern\nmore"),
       false,
       9,
       {.Generation = 9, .Subject = "x", .ErrSummary = "grep: bad pattern"}},
      {"bash verification without generation takes the gate's",
       &bg,
       "bash",
       R"({"command":" go test ./... "})",
       "ok",
       {},
       false,
       0,
       {.Generation = 4, .Subject = "go test ./...", .Verification = true, .Success = true}},
      {"bash without command",
       &bg,
       "bash",
       R"({"cwd":"x"})",
       "",
       {},
       false,
       0,
       {.Generation = 4, .Subject = "bash", .Success = true}},
      {"blocked call summarises its output",
       &bg,
       "edit_file",
       R"({"path":" ","file_path":"b.go"})",
       "blocked: no\nwhy",
       {},
       true,
       2,
       {.Generation = 2, .Subject = "b.go", .Blocked = true, .ErrSummary = "blocked: no"}},
      {"cancelled context without an error",
       &cancelled,
       "probe",
       "{}",
       "partial",
       {},
       false,
       1,
       {.Generation = 1, .Subject = "probe", .Success = true, .Cancelled = true}},
      {"cancellation error",
       &bg,
       "probe",
       "{}",
       "",
       base::Errorf("probe: {}", base::Canceled),
       false,
       1,
       {.Generation = 1,
        .Subject = "probe",
        .Cancelled = true,
        .ErrSummary = "probe: " + base::Canceled.Message()}},
  };
  Seams defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = gate->Seen().size();
    defaults.ObserveRecoveryResult(*a, *c.ctx, c.tool, c.args, true, false, c.output, c.err,
                                   c.blocked, false, c.generation);
    auto seen = gate->Seen();
    ASSERT_EQ(seen.size(), before + 1);
    const RecoveryObservation& o = seen.back();
    EXPECT_EQ(o.Generation, c.want.Generation);
    EXPECT_EQ(o.Subject, c.want.Subject);
    EXPECT_EQ(o.Verification, c.want.Verification);
    // A result without an error counts as a success even under a cancelled context, so both flags
    // can be set; a cancellation error sets Cancelled alone.
    EXPECT_EQ(o.Success, c.want.Success);
    EXPECT_EQ(o.Blocked, c.want.Blocked);
    EXPECT_EQ(o.Cancelled, c.want.Cancelled);
    // Just the first line is kept: the grep error loses its second line, and a blocked call
    // without an error takes the line from its output.
    EXPECT_EQ(o.ErrSummary, c.want.ErrSummary);
    EXPECT_FALSE(o.EmptySearch);
    EXPECT_FALSE(o.ProviderError);
    EXPECT_EQ(o.Output, c.output);
  }
}

TEST(ObservationExtractorsTest, EmptySearchAndTaskSummary) {
  // Blank output counts as empty for a search tool, and so does a known phrase in either letter
  // case; the tool name is trimmed before it is looked up.
  EXPECT_TRUE(recoveryEmptySearch("grep", " \n"));
  EXPECT_TRUE(recoveryEmptySearch(" glob ", "No Files Found in src"));
  EXPECT_TRUE(recoveryEmptySearch("code_index", "0 matches"));
  EXPECT_TRUE(recoveryEmptySearch("ls", "path NOT FOUND"));
  EXPECT_TRUE(recoveryEmptySearch("codeindex", "no results"));
  EXPECT_FALSE(recoveryEmptySearch("grep", "a.go:3: Foo"));
  EXPECT_FALSE(recoveryEmptySearch("read_file", ""));

  const std::string k800(800, 'k');
  // Trimming comes before the limit, so these 803 characters come back as the 800 inside, with no
  // ellipsis.
  EXPECT_EQ(boundedRecoveryTaskSummary("  " + k800 + "\n"), k800);
  EXPECT_EQ(boundedRecoveryTaskSummary(k800 + "z"), k800 + "\u2026");
  std::string han;
  for (int i = 0; i < 801; i++) han += "\u4e2d";
  const std::string cut = boundedRecoveryTaskSummary(han);
  // The limit counts characters, not bytes. Each of these takes 3 bytes in UTF-8, so 801 of them
  // are 2403 bytes and the cut falls at 2400, between two characters.
  EXPECT_EQ(cut, han.substr(0, 800 * 3) + "\u2026");
  EXPECT_EQ(boundedRecoveryTaskSummary(" \t "), "");
}

}  // namespace
}  // namespace kestovan::agent
