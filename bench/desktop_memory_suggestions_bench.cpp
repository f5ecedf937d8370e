// The memory page's suggestions over the 12 most recent transcripts of a session folder, each
// about 50 MB (short user prompts between large tool outputs, as a long working session leaves
// them; none of the prompts makes a statement, so every message is looked at): loading the
// sessions and both heuristics, as one MemorySuggestions call does (target: under 2 s). In the
// release build here, on a loaded machine: about 1.5 s (the sessions loaded 4 at a time; about
// 2.5 s one after another).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/memory_suggestions.h"
#include "fileutil/atomic.h"
#include "memory/set.h"
#include "provider/types.h"
#include "session/save.h"
#include "session/session.h"
#include "skill/skill.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;

constexpr int kSessions = 12;
constexpr size_t kSessionBytes = 50u << 20;
constexpr size_t kToolOutputBytes = 64u << 10;

struct suggestionsFixture {
  testsupport::TempDir tmp;
  std::string dir = tmp / "sessions";
  memory::Set set;

  suggestionsFixture() {
    set.Store = {.Dir = tmp / "memory/project", .GlobalDir = tmp / "memory/global"};
    (void)fileutil::MkdirAll(dir, 0755);
    for (int s = 0; s < kSessions; ++s) {
      std::vector<provider::Message> msgs;
      size_t bytes = 0;
      for (int turn = 0; bytes < kSessionBytes; ++turn) {
        const std::string n = std::to_string(turn);
        msgs.push_back({.Role = "user",
                        .Content = "look at src/module_" + n + ".cpp and fix the failing test " +
                                   "in the parser, then run it again"});
        const std::string id = "call_" + n;
        msgs.push_back({.Role = "assistant",
                        .Content = "Reading the file first.",
                        .ToolCalls = {{.ID = id,
                                       .Name = "read_file",
                                       .Arguments = R"({"path":"src/module_)" + n + R"(.cpp"})"}}});
        msgs.push_back({.Role = "tool",
                        .Content = std::string(kToolOutputBytes, 'x'),
                        .ToolCallID = id,
                        .Name = "read_file"});
        msgs.push_back({.Role = "assistant", .Content = "Fixed module " + n + "."});
        bytes += kToolOutputBytes + 200;
      }
      session::Session sess;
      sess.Replace(std::move(msgs));
      (void)session::Save(sess, dir + "/session-" + std::to_string(s) + ".jsonl");
    }
  }
};

void BM_SuggestionsOver12SessionsOf50MB(benchmark::State& state) {
  suggestionsFixture f;
  size_t loaded = 0;
  for (auto _ : state) {
    const std::vector<desktop::suggestionSession> sessions =
        desktop::loadSuggestionSessions(f.dir, kSessions);
    loaded = sessions.size();
    benchmark::DoNotOptimize(desktop::suggestMemories(&f.set, sessions));
    benchmark::DoNotOptimize(desktop::suggestSkills("/w", {}, sessions));
  }
  state.counters["sessions"] = static_cast<double>(loaded);
}
BENCHMARK(BM_SuggestionsOver12SessionsOf50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
