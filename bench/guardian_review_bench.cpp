// What the guardian adds to one approval in a long session: a review against a main conversation
// of 10,000 messages (user turns, tool calls, tool results of ~2.5 KB, notes), answered by the
// scripted model vendor on 127.0.0.1 through the OpenAI-compatible client. Per review the guardian
// turns the main conversation into transcript entries, chooses the evidence (the new entries, or
// the budgeted whole transcript after a rewrite), runs its agent for one model step and parses the
// verdict. Beside it: the extraction that the entry cache saves every review, and the guardian's
// save with and without a changed conversation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "event/event.h"
#include "guardian/session.h"
#include "guardian/transcript.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "testvendor/chat.h"
#include "testvendor/router.h"
#include "testvendor/testvendor.h"

namespace {

using namespace kestovan;

constexpr int kGuardBenchMessages = 10000;
constexpr char kGuardBenchAllow[] =
    R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"routine"})";

provider::Message guardBenchMessage(int i) {
  provider::Message m;
  switch (i % 4) {
    case 0:
      m.Role = "user";
      m.Content = "please fix the failing test in module " + std::to_string(i);
      break;
    case 1:
      m.Role = "assistant";
      m.ToolCalls.push_back(provider::ToolCall{
          .ID = "call_" + std::to_string(i),
          .Name = "bash",
          .Arguments = R"({"command":"go test ./module/)" + std::to_string(i) + R"(/..."})"});
      break;
    case 2:
      m.Role = "tool";
      m.ToolCallID = "call_" + std::to_string(i - 1);
      m.Name = "bash";
      m.Content = std::string(2500, 'o');
      break;
    default:
      m.Role = "assistant";
      m.Content = std::string(400, 'a');
      break;
  }
  return m;
}

std::shared_ptr<session::Session> guardBenchMain() {
  auto s = std::make_shared<session::Session>();
  for (int i = 0; i < kGuardBenchMessages; ++i) s->Add(guardBenchMessage(i));
  return s;
}

// The vendor, the guardian on it (every review allowed, every summary answered) and the main
// conversation, with one review done so that the cursor stands at its end.
struct guardBenchRig {
  testvendor::Vendor vendor;
  testvendor::Router model{vendor};
  std::shared_ptr<guardian::Session> guard;
  std::shared_ptr<session::Session> main = guardBenchMain();

  guardBenchRig() {
    const std::string policy(guardian::PolicyPrompt());
    model.Fallback(policy.substr(0, policy.find('\n')), testvendor::ChatText(kGuardBenchAllow));
    model.Default([](const std::string&, int) { return testvendor::ChatText("summary"); });
    provider::Config cfg{.Name = "acme", .BaseURL = vendor.URL() + "/v1", .Model = "guard-m"};
    auto p = provider::openai::New(cfg);
    if (!p) std::abort();
    guard = guardian::NewSession(*p, nullptr, policy, nullptr, 0, nullptr);
    restart();
  }
  // A fresh guardian conversation that has seen the whole main conversation once.
  void restart() {
    guard->Reset();
    review();
  }
  bool review() {
    return guard->Review(base::Background(), "bash", R"({"command":"go test ./..."})", main)
        .Allowed;
  }
};

// The guardian's conversation grows by two messages a review; a fresh one every 40 reviews keeps
// the model step's own request comparable between runs.
constexpr int kGuardBenchRestartEvery = 40;

// Reviews, each after `change` of the main conversation; `timed` says whether the change counts.
template <class Change>
void guardBenchReviews(benchmark::State& state, bool timed, Change change) {
  guardBenchRig rig;
  int n = 0;
  for (auto _ : state) {
    if (++n % kGuardBenchRestartEvery == 0) {
      state.PauseTiming();
      rig.restart();
      state.ResumeTiming();
    }
    if (!timed) state.PauseTiming();
    change(*rig.main, n);
    if (!timed) state.ResumeTiming();
    if (!rig.review()) state.SkipWithError("review denied");
  }
}

// One new tool result per review, shown as a delta. The append is not timed: the first append
// after any snapshot of the main conversation (the guardian's, or the main agent's own before
// its next step) copies its list of messages once.
void BM_GuardianReviewNewEntries(benchmark::State& state) {
  guardBenchReviews(state, false,
                    [](session::Session& main, int n) { main.Add(guardBenchMessage(n * 4 + 2)); });
}
BENCHMARK(BM_GuardianReviewNewEntries)->Unit(benchmark::kMillisecond);

void BM_GuardianReviewNothingNew(benchmark::State& state) {
  guardBenchReviews(state, true, [](session::Session&, int) {});
}
BENCHMARK(BM_GuardianReviewNothingNew)->Unit(benchmark::kMillisecond);

// After a rewrite of the main conversation: every message extracted again and the whole
// transcript rendered within its budgets.
void BM_GuardianReviewAfterRewrite(benchmark::State& state) {
  guardBenchReviews(state, true, [](session::Session& main, int) { main.IncrementRewrite(); });
}
BENCHMARK(BM_GuardianReviewAfterRewrite)->Unit(benchmark::kMillisecond);

// What every review would pay without the entry cache, and the whole-transcript rendering.
void BM_GuardianExtractTranscript(benchmark::State& state) {
  auto main = guardBenchMain();
  provider::SharedMessages msgs = main->Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(guardian::ExtractTranscript(msgs.get()));
}
BENCHMARK(BM_GuardianExtractTranscript)->Unit(benchmark::kMicrosecond);

void BM_GuardianFormatTranscript(benchmark::State& state) {
  auto main = guardBenchMain();
  std::vector<guardian::TranscriptEntry> entries = guardian::ExtractTranscript(main->Snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(guardian::FormatTranscript(entries));
}
BENCHMARK(BM_GuardianFormatTranscript)->Unit(benchmark::kMicrosecond);

// The save of every session snapshot, of a guardian conversation of 39 reviews: unchanged since
// the last save, and changed.
void guardBenchSave(benchmark::State& state, bool changed) {
  guardBenchRig rig;
  for (int i = 1; i < kGuardBenchRestartEvery - 1; ++i) rig.review();
  std::string dir = (std::filesystem::temp_directory_path() / "kestovan-guardian-bench-XXXXXX");
  if (!::mkdtemp(dir.data())) std::abort();
  const std::string path = dir + "/s.guardian.jsonl";
  if (rig.guard->Save(path)) std::abort();
  for (auto _ : state) {
    if (changed) rig.guard->Conversation()->IncrementRewrite();
    if (base::Error err = rig.guard->Save(path)) state.SkipWithError(err.Message().c_str());
  }
  std::filesystem::remove_all(dir);
}
void BM_GuardianSaveUnchanged(benchmark::State& state) { guardBenchSave(state, false); }
void BM_GuardianSaveChanged(benchmark::State& state) { guardBenchSave(state, true); }
BENCHMARK(BM_GuardianSaveUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardianSaveChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
