// The branch listing behind "/tree" and "/switch" over a session folder of 10 000 sessions (a
// transcript of a short exchange and its ".meta" each, as a save writes them).
//
// BM_ControllerBranches: one Branches call of a controller bound to one of them (its save first,
// which finds nothing new, then the folder's listing). BM_ControllerBranchTreeText: the same and
// the tree text. The target is about 100 ms at 10 000 sessions. BM_ListBranchesPreviewFromMeta:
// the listing with each transcript's preview and turns read from its ".meta" instead, to show
// what reading the transcripts costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "control/controller.h"
#include "provider/openai/openai.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "tool/registry.h"

namespace {

using namespace kestovan;

constexpr int kBranchesBenchSessions = 10'000;

std::shared_ptr<session::Session> branchesBenchConversation(int i) {
  auto s = std::make_shared<session::Session>();
  s->Add({.Role = "system", .Content = "be brief"});
  s->Add({.Role = "user", .Content = "fix the failing test number " + std::to_string(i)});
  s->Add({.Role = "assistant", .Content = "Done: the fixture path was wrong."});
  return s;
}

std::string branchesBenchPath(const std::filesystem::path& dir, int i) {
  return (dir / ("20260101-000000." + std::to_string(100000000 + i) + "-session.jsonl")).string();
}

// A controller bound to session 0 of a folder of kBranchesBenchSessions; null after an error.
struct branchesBenchFixture {
  std::filesystem::path dir;
  std::shared_ptr<control::Controller> c;

  explicit branchesBenchFixture(benchmark::State& state) {
    dir = std::filesystem::temp_directory_path() /
          ("control_branches_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kBranchesBenchSessions; i++) {
      auto s = branchesBenchConversation(i);
      const std::string path = branchesBenchPath(dir, i);
      base::Error err = session::Save(*s, path);
      if (!err) {
        session::BranchMeta meta;
        meta.SchemaVersion = 1;
        meta.Preview = s->Snapshot()[1].Content;
        meta.Turns = 1;
        err = session::SaveBranchMeta(path, meta);
      }
      if (err) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = "http://127.0.0.1:9/v1";  // never asked: the benchmark runs no turn
    cfg.Model = "m1";
    auto prov = provider::openai::New(cfg, {});
    if (!prov) {
      state.SkipWithError(prov.error().Message().c_str());
      return;
    }
    auto agent = agent::New(*prov, tool::NewRegistry(), branchesBenchConversation(0),
                            event::Discard(), agent::Options{});
    control::Parts parts;
    parts.Runner = agent;
    parts.Executor = agent;
    parts.SessionDir = dir.string();
    parts.SessionPath = branchesBenchPath(dir, 0);
    parts.WorkspaceRoot = dir.string();
    c = control::New(std::move(parts));
  }
  ~branchesBenchFixture() {
    if (c) c->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_ControllerBranches(benchmark::State& state) {
  branchesBenchFixture f(state);
  if (!f.c) return;
  size_t listed = 0;
  for (auto _ : state) {
    auto list = f.c->Branches();
    if (!list) {
      state.SkipWithError(list.error().Message().c_str());
      break;
    }
    listed = list->size();
  }
  state.counters["branches"] = static_cast<double>(listed);
}
BENCHMARK(BM_ControllerBranches)->Unit(benchmark::kMillisecond);

void BM_ControllerBranchTreeText(benchmark::State& state) {
  branchesBenchFixture f(state);
  if (!f.c) return;
  size_t bytes = 0;
  for (auto _ : state) bytes = f.c->BranchTreeText().size();
  state.counters["text_KB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ControllerBranchTreeText)->Unit(benchmark::kMillisecond);

// For comparison: the folder listing alone, with preview and turns taken from each ".meta" in
// place of reading each transcript.
void BM_ListBranchesPreviewFromMeta(benchmark::State& state) {
  branchesBenchFixture f(state);
  if (!f.c) return;
  const session::BranchPreviewFunc from_meta = [](const std::string& path) {
    auto meta = session::LoadBranchMeta(path);
    if (!meta || !*meta) return std::pair<std::string, int64_t>{"", 0};
    return std::pair<std::string, int64_t>{(*meta)->Preview, (*meta)->Turns};
  };
  size_t listed = 0;
  for (auto _ : state) {
    auto list = session::ListBranches(f.dir.string(), from_meta);
    if (!list) {
      state.SkipWithError(list.error().Message().c_str());
      break;
    }
    listed = list->size();
  }
  state.counters["branches"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListBranchesPreviewFromMeta)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
