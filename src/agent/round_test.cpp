// Tool rounds driven through Run against the scripted model vendor, with the real file and shell
// tools on a temporary workspace: the order of dispatch and result events, concurrent read-only
// batches, previews refreshed after an earlier write, serial sign-offs, recovery pauses,
// cancellation while a parallel batch launches and the output cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/pipeline.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;

void roundWriteFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string roundArgs(const base::Json& v) { return base::CompactJson(v); }

// Calls of one tool that meet at a barrier: each waits until `want` of them run at once, then
// they finish in reverse order of their "n" argument. Bounded waits, so a serial run fails
// instead of hanging.
class barrierProbe {
 public:
  explicit barrierProbe(size_t want) : want_(want) {}

  std::shared_ptr<tool::testing::FakeTool> Tool(std::string name,
                                                std::function<void()> at_barrier = {}) {
    auto t = std::make_shared<tool::testing::FakeTool>(name, true, R"({"type":"object"})");
    t->OnRun([this, at_barrier](const base::Context& ctx,
                                std::string_view args) -> base::Result<std::string> {
      const size_t n = base::ParseJson(args)->value("n", 0);
      std::unique_lock lock(mu_);
      ++active_;
      peak_ = std::max(peak_, active_);
      if (active_ == want_ && at_barrier) at_barrier();
      cv_.notify_all();
      const auto limit = std::chrono::seconds(10);
      cv_.wait_for(lock, limit, [&] { return active_ >= want_ || ctx.Done(); });
      cv_.wait_for(lock, limit, [&] {
        for (size_t m = n + 1; m < want_; ++m) {
          if (!finished_.contains(m)) return ctx.Done();
        }
        return true;
      });
      finished_.insert(n);
      order_.push_back(n);
      cv_.notify_all();
      return "probe " + std::to_string(n);
    });
    return t;
  }
  size_t Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::vector<size_t> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  const size_t want_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  size_t peak_ = 0;
  std::set<size_t> finished_;
  std::vector<size_t> order_;
};

// Counts the rounds the storm breaker was shown.
class roundCountingSeams final : public Seams {
 public:
  void ApplyStormBreaker(Agent&, const std::vector<provider::ToolCall>&,
                         const std::vector<toolOutcome>&, int64_t,
                         std::vector<std::string>&) override {
    ++storm_calls;
  }
  std::atomic<int> storm_calls{0};
};

class RoundTest : public AgentFixture {
 protected:
  RoundTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    for (auto& t : ws.Tools({"read_file", "edit_file", "write_file", "bash"})) tools->Add(t);
  }

  std::filesystem::path Path(std::string_view rel) const {
    return std::filesystem::path(dir.path()) / rel;
  }
  std::string ReadArgs(std::string_view rel) const {
    return roundArgs({{"path", Path(rel).string()}});
  }
  std::string EditArgs(std::string_view rel, std::string_view from, std::string_view to) const {
    return roundArgs({{"path", Path(rel).string()}, {"old_string", from}, {"new_string", to}});
  }
  std::string WriteArgs(std::string_view rel, std::string_view content) const {
    return roundArgs({{"path", Path(rel).string()}, {"content", content}});
  }
  // The tool messages of the session, in order.
  std::vector<provider::Message> ToolMessages() const {
    std::vector<provider::Message> out;
    for (const auto& m : sess->Snapshot()) {
      if (m.Role == "tool") out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> ResultIDs() const { return sink->ToolResults(&event::Tool::ID); }

  testsupport::TempDir dir{"kestovan-round-"};
};

// [read, read, read, edit, read]: every call is announced before the first one runs; the three
// reads run at once and finish in reverse order; the edit runs alone, the last read after it; the
// results come together, in call order, after the whole round.
TEST_F(RoundTest, DispatchFirstParallelReadsResultsInCallOrder) {
  roundWriteFile(Path("a.txt"), "one\n");
  barrierProbe probe(3);
  size_t events_at_first_run = 0;
  auto probe_tool = probe.Tool("probe");
  tools->Add(probe_tool);
  auto first_run = std::make_shared<std::once_flag>();
  auto wrapped = std::make_shared<tool::testing::FakeTool>("probe", true, R"({"type":"object"})");
  wrapped->OnRun([&, first_run](const base::Context& ctx, std::string_view args) {
    std::call_once(*first_run, [&] { events_at_first_run = sink->Events().size(); });
    return probe_tool->Execute(ctx, args);
  });
  tools->Add(wrapped);

  Enqueue(ChatToolCalls({{"c0", "probe", R"({"n":0})"},
                         {"c1", "probe", R"({"n":1})"},
                         {"c2", "probe", R"({"n":2})"},
                         {"c3", "edit_file", EditArgs("a.txt", "one", "two")},
                         {"c4", "read_file", ReadArgs("a.txt")}}));
  Enqueue(ChatText("done"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "go"));

  EXPECT_EQ(probe.Peak(), 3u);
  EXPECT_EQ(probe.Order(), (std::vector<size_t>{2, 1, 0}));
  EXPECT_EQ(testsupport::FileText(Path("a.txt")), "two\n");

  // Dispatches before anything ran; results after all of them, in call order.
  const auto events = sink->Events();
  size_t dispatches_before = 0;
  for (size_t i = 0; i < events_at_first_run; ++i) {
    if (events[i].Kind == event::Kind::ToolDispatch && !events[i].Tool.Partial) {
      ++dispatches_before;
    }
  }
  EXPECT_EQ(dispatches_before, 5u);
  EXPECT_THAT(ResultIDs(), ElementsAre("c0", "c1", "c2", "c3", "c4"));
  size_t first_result = events.size(), last_dispatch = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Kind == event::Kind::ToolResult) first_result = std::min(first_result, i);
    if (events[i].Kind == event::Kind::ToolDispatch) last_dispatch = i;
  }
  EXPECT_LT(last_dispatch, first_result);

  const auto results = sink->Of(event::Kind::ToolResult);
  EXPECT_EQ(results[0].Tool.Output, "probe 0");
  EXPECT_TRUE(results[0].Tool.ReadOnly);
  EXPECT_FALSE(results[3].Tool.ReadOnly);
  EXPECT_EQ(results[3].Tool.Err, "");
  EXPECT_THAT(results[4].Tool.Output, HasSubstr("two"));  // the read ran after the edit

  // The tool messages follow the calls, and the next request carries them in that order.
  const auto msgs = ToolMessages();
  ASSERT_EQ(msgs.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(msgs[i].ToolCallID, "c" + std::to_string(i));
  EXPECT_EQ(msgs[2].Content, "probe 2");
  auto body = base::ParseJson(Requests().at(1).body);
  ASSERT_TRUE(body);
  std::vector<std::string> sent;
  for (const auto& m : (*body)["messages"]) {
    if (m["role"] == "tool") sent.push_back(m["tool_call_id"]);
  }
  EXPECT_THAT(sent, ElementsAre("c0", "c1", "c2", "c3", "c4"));
}

// An earlier write of the round changes the file a later write's preview was computed from: the
// later call's dispatch is sent again, refreshed, and the stored call carries the new preview.
TEST_F(RoundTest, SecondWriteOfAFileRefreshesItsPreview) {
  roundWriteFile(Path("a.txt"), "one\n");
  Enqueue(ChatToolCalls({{"c0", "edit_file", EditArgs("a.txt", "one", "two")},
                         {"c1", "edit_file", EditArgs("a.txt", "two", "three")}}));
  Enqueue(ChatText("done"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "go"));
  EXPECT_EQ(testsupport::FileText(Path("a.txt")), "three\n");

  std::vector<event::Event> c1;
  for (const auto& e : sink->Of(event::Kind::ToolDispatch)) {
    if (e.Tool.ID == "c1" && !e.Tool.Partial) c1.push_back(e);
  }
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_FALSE(c1[0].Tool.Refreshed);
  EXPECT_EQ(c1[0].Tool.Diff, "");  // "two" was not in the file yet
  EXPECT_TRUE(c1[1].Tool.Refreshed);
  EXPECT_THAT(c1[1].Tool.Diff, HasSubstr("+three"));
  EXPECT_EQ(c1[1].Tool.Added, 1);

  const provider::ToolCall* stored = nullptr;
  for (const auto& m : sess->Snapshot()) {
    for (const auto& c : m.ToolCalls) {
      if (c.ID == "c1") stored = &c;
    }
  }
  ASSERT_NE(stored, nullptr);
  EXPECT_THAT(stored->Diff, HasSubstr("+three"));
  // The session's list changed after the snapshot the round shared: the snapshot kept its own.
}

// Two sign-offs in one reply: after a successful one the second is refused without running and
// recorded as a failed read-only receipt; after a failed one the second runs.
TEST_F(RoundTest, CompleteStepSignOffsAreSerial) {
  auto step = std::make_shared<tool::testing::FakeTool>("complete_step", false);
  std::atomic<int> runs{0};
  std::atomic<bool> fail_first{false};
  step->OnRun([&](const base::Context&, std::string_view) -> base::Result<std::string> {
    if (runs++ == 0 && fail_first) return base::Fail(base::NewError("no proof"));
    return std::string("signed off");
  });
  tools->Add(step);
  const std::string args = R"({"step":"1"})";
  for (bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails);
    runs = 0;
    fail_first = first_fails;
    Enqueue(ChatToolCalls({{"s0", "complete_step", args}, {"s1", "complete_step", args}}));
    Enqueue(ChatText("done"));
    auto a = MakeAgent();
    ASSERT_FALSE(a->Run(base::Background(), "go"));
    const auto results = sink->Of(event::Kind::ToolResult);
    ASSERT_GE(results.size(), 2u);
    const auto& second = results[results.size() - 1];
    const auto receipts = a->Evidence()->Snapshot();
    ASSERT_EQ(receipts.size(), 2u);
    if (!first_fails) {
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(second.Tool.Output, kSerialSignoffOutput);
      EXPECT_EQ(second.Tool.Err, kSerialSignoffErr);
      EXPECT_TRUE(receipts[0]->Success);
      EXPECT_FALSE(receipts[1]->Success);
    } else {
      EXPECT_EQ(runs, 2);
      EXPECT_EQ(second.Tool.Output, "signed off");
      EXPECT_FALSE(receipts[0]->Success);
      EXPECT_TRUE(receipts[1]->Success);
    }
    // One receipt per executed sign-off, never a second one for the same call.
    EXPECT_EQ(receipts[0]->ToolName, "complete_step");
  }
}

// The recovery gate stops the turn at the second of four sequential calls: the rest are not run
// and read the paused text; the turn ends with the recovery pause after one grace reply.
class stoppingRecoveryGate final : public RecoveryGate {
 public:
  base::Result<RecoveryDecision> BeforeMutation(const base::Context&,
                                                const RecoveryProposal& p) override {
    std::lock_guard lock(mu);
    proposals.push_back(p);
    if (p.Subject.ends_with("b.txt")) {
      return RecoveryDecision{
          .Message = "too many failures", .StopTurn = true, .StopReason = "operation_failures"};
    }
    return RecoveryDecision{.Allow = true, .Generation = 3};
  }
  std::string ObserveResult(const base::Context&, const RecoveryObservation&) override {
    return "";
  }
  std::mutex mu;
  std::vector<RecoveryProposal> proposals;
};

TEST_F(RoundTest, RecoveryStopPausesTheRestOfTheRound) {
  auto gate = std::make_shared<stoppingRecoveryGate>();
  Enqueue(ChatToolCalls({{"w0", "write_file", WriteArgs("a.txt", "A\n")},
                         {"w1", "write_file", WriteArgs("b.txt", "B\n")},
                         {"w2", "write_file", WriteArgs("c.txt", "C\n")},
                         {"r3", "read_file", ReadArgs("a.txt")}}));
  Enqueue(ChatText("summary"));
  auto a = MakeAgent();
  a->SetRecoveryGate(gate);
  a->SetRecoveryIdentity("agent-1", "task-1");
  base::Error err = a->Run(base::Background(), "go");
  ASSERT_NE(base::As<RecoveryPauseError>(err), nullptr) << err.Message();

  EXPECT_EQ(testsupport::FileText(Path("a.txt")), "A\n");
  EXPECT_FALSE(std::filesystem::exists(Path("b.txt")));
  EXPECT_FALSE(std::filesystem::exists(Path("c.txt")));
  const auto results = sink->Of(event::Kind::ToolResult);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].Tool.Err, "");
  EXPECT_EQ(results[1].Tool.Output, "blocked: too many failures");
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(results[i].Tool.Output, kRecoveryPausedOutput) << i;
    EXPECT_EQ(results[i].Tool.Err, kRecoveryPausedOutput) << i;
  }
  // Only the two writes that reached the gate were proposed; the read never is.
  ASSERT_EQ(gate->proposals.size(), 2u);
  const RecoveryProposal& p = gate->proposals[0];
  EXPECT_EQ(p.AgentID, "agent-1");
  EXPECT_EQ(p.TaskID, "task-1");
  EXPECT_THAT(p.TaskScopeID, StartsWith("turn:"));
  EXPECT_EQ(p.Tool, "write_file");
  EXPECT_EQ(p.Subject, Path("a.txt").string());
  EXPECT_TRUE(p.Mutates);
  EXPECT_FALSE(p.ReadOnly);
  EXPECT_THAT(p.Preview, HasSubstr("+A"));  // the stored call's preview
}

// The context ends while a parallel batch is launching: started calls keep their results, the
// others read the cancelled text with the context's error, and the storm breaker is skipped.
TEST_F(RoundTest, CancellationWhileLaunchingAParallelBatch) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  barrierProbe probe(static_cast<size_t>(kParallelToolSlots));
  tools->Add(probe.Tool("probe", [cancel = cancel] { cancel(); }));
  std::vector<ChatToolCall> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back({"p" + std::to_string(i), "probe", R"({"n":)" + std::to_string(i) + "}"});
  }
  Enqueue(ChatToolCalls(calls));
  auto seams = std::make_shared<roundCountingSeams>();
  auto a = MakeAgent();
  a->SetSeams(seams);
  base::Error err = a->Run(ctx, "go");
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();

  const auto results = sink->Of(event::Kind::ToolResult);
  ASSERT_EQ(results.size(), 12u);
  size_t ran = 0;
  while (ran < results.size() && results[ran].Tool.Output.starts_with("probe ")) ++ran;
  EXPECT_TRUE(ran == 8 || ran == 9) << ran;
  for (size_t i = ran; i < results.size(); ++i) {
    EXPECT_EQ(results[i].Tool.Output, kCancelledBeforeExecution) << i;
    EXPECT_EQ(results[i].Tool.Err, "context canceled") << i;
  }
  EXPECT_EQ(seams->storm_calls, 0);
}

// A read-only proxy resolves calls of a parallel batch on the workers; the resolutions are stored
// and announced afterwards, on the round's task, in call order, although the calls finish in
// reverse order.
class readOnlyRoundProxy final : public tool::testing::FakeTool, public tool::CallResolver {
 public:
  explicit readOnlyRoundProxy(tool::ToolPtr target)
      : FakeTool("lookup_proxy", true), target_(std::move(target)) {}
  base::Result<tool::ResolvedCall> ResolveCall(const base::Context&,
                                               std::string_view args) override {
    return tool::ResolvedCall{.DisplayName = "lookup_proxy",
                              .TargetName = target_->Name(),
                              .Args = std::string(args),
                              .Target = target_,
                              .ReadOnly = true,
                              .ProxyAction = "call",
                              .CapabilityID = "tool:" + target_->Name()};
  }

 private:
  tool::ToolPtr target_;
};

TEST_F(RoundTest, ParallelResolutionsAreAppliedAfterTheBatchInOrder) {
  barrierProbe probe(3);
  tools->Add(std::make_shared<readOnlyRoundProxy>(probe.Tool("probe_target")));
  Enqueue(ChatToolCalls({{"q0", "lookup_proxy", R"({"n":0})"},
                         {"q1", "lookup_proxy", R"({"n":1})"},
                         {"q2", "lookup_proxy", R"({"n":2})"}}));
  Enqueue(ChatText("done"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "go"));
  EXPECT_EQ(probe.Peak(), 3u);
  EXPECT_EQ(probe.Order(), (std::vector<size_t>{2, 1, 0}));

  std::vector<std::string> refreshed;
  for (const auto& e : sink->Of(event::Kind::ToolDispatch)) {
    if (e.Tool.Refreshed) {
      refreshed.push_back(e.Tool.ID);
      EXPECT_EQ(e.Tool.ResolvedName, "probe_target");
      EXPECT_TRUE(e.Tool.ReadOnly);
    }
  }
  EXPECT_THAT(refreshed, ElementsAre("q0", "q1", "q2"));
  for (const auto& m : sess->Snapshot()) {
    for (const auto& c : m.ToolCalls) {
      EXPECT_EQ(c.ResolvedName, "probe_target") << c.ID;
      EXPECT_EQ(c.ResolvedReadOnly, true) << c.ID;
    }
  }
  EXPECT_EQ(sink->Of(event::Kind::ToolResult).at(1).Tool.ResolvedName, "probe_target");
}

// Hooks and receipts see the full output; the model, the session and the result event the capped
// one, with a notice right after the result.
class recordingRoundHooks final : public ToolHooks {
 public:
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int64_t) override {
    return std::string(r);
  }
  void PostToolUse(const base::Context&, std::string_view name, std::string_view,
                   std::string_view output) override {
    std::lock_guard lock(mu);
    post.emplace_back(std::string(name), output.size());
  }
  void PostToolUseFailure(const base::Context&, std::string_view name, std::string_view,
                          std::string_view output, const base::Error&) override {
    std::lock_guard lock(mu);
    failed.emplace_back(std::string(name), output.size());
  }
  std::string PreCompact(const base::Context&, std::string_view) override { return ""; }
  std::pair<bool, std::string> PreToolUse(const base::Context&, std::string_view name,
                                          std::string_view) override {
    std::lock_guard lock(mu);
    pre.emplace_back(name);
    if (name == refuse) return {false, ""};
    return {true, ""};
  }
  void SubagentStop(const base::Context&, std::string_view) override {}

  std::mutex mu;
  std::string refuse;
  std::vector<std::string> pre;
  std::vector<std::pair<std::string, size_t>> post;
  std::vector<std::pair<std::string, size_t>> failed;
};

TEST_F(RoundTest, OutputCapKeepsHooksAndReceiptsWhole) {
  auto big = std::make_shared<tool::testing::FakeTool>("big", true);
  big->OnRun([](const base::Context&, std::string_view) -> base::Result<std::string> {
    return std::string(40000, 'x');
  });
  tools->Add(big);
  auto hooks = std::make_shared<recordingRoundHooks>();
  Enqueue(ChatToolCalls({{"b0", "big", "{}"}}));
  Enqueue(ChatText("done"));
  Options opts;
  opts.Hooks = hooks;
  auto a = MakeAgent(opts);
  ASSERT_FALSE(a->Run(base::Background(), "go"));

  ASSERT_EQ(hooks->post.size(), 1u);
  EXPECT_EQ(hooks->post[0].second, 40000u);
  const auto receipts = a->Evidence()->Snapshot();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]->OutputBytes, 40000);

  const auto events = sink->Events();
  size_t at = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Kind == event::Kind::ToolResult) at = i;
  }
  ASSERT_LT(at + 1, events.size());
  EXPECT_TRUE(events[at].Tool.Truncated);
  EXPECT_THAT(events[at].Tool.Output, HasSubstr("[truncated 7232 of 40000 bytes"));
  EXPECT_EQ(events[at + 1].Kind, event::Kind::Notice);
  EXPECT_EQ(events[at + 1].Text, "tool output truncated: 7232 of 40000 bytes elided");
  EXPECT_EQ(ToolMessages().at(0).Content, events[at].Tool.Output);
}

}  // namespace
}  // namespace kestovan::agent
