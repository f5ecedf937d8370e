// Slash-argument completion per keystroke over a realistic session: 50 skills, 100 saved memories
// (200 references: ids and names), 20 archived memories, 8 MCP servers, 12 models and 30 command
// lines typed one byte at a time (memory, skill, MCP, model, theme, goal and plugin arguments).
//
// BM_CompletionKeystroke: SlashArgItems for every prefix of the 30 lines; one iteration is one
//   keystroke (the counter "keystrokes" is per second). Target: well under 16 ms per keystroke.
// BM_CompletionKeystrokeWithMemoryData: the same, but every keystroke also refills the memory
//   lists with MemoryCompletionData over a real store of 100 memories in a temp folder, as a front
//   end does that rebuilds its data before each call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/completion.h"
#include "control/memorycmd.h"
#include "memory/memory.h"
#include "memory/set.h"

namespace {

namespace fs = std::filesystem;
using kestovan::control::SlashArgData;

SlashArgData benchData() {
  SlashArgData d;
  for (int i = 0; i < 50; i++) {
    kestovan::skill::Skill s;
    s.Name = fmt::format("skill-{:02d}-{}", i, i % 3 == 0 ? "review" : "déploiement");
    s.Scope = i % 2 ? "project" : "global";
    (i % 10 == 0 ? d.DisabledSkills : d.Skills).push_back(s);
  }
  for (int i = 0; i < 100; i++) {
    d.MemoryRefs.push_back(fmt::format("mem-{:032x}", i * 7919));
    d.MemoryRefs.push_back(fmt::format("note-{:03d}-日本語", i));
  }
  for (int i = 0; i < 20; i++) {
    d.MemoryArchives.push_back(
        fmt::format("/state/memory/.archive/20260101-0000{:02d}.000-old-{}.md", i, i));
  }
  d.MCPServers = {"git", "fs", "docs", "search"};
  d.ConfiguredMCP = {"git", "fs", "docs", "search", "browser", "db", "slack", "jira"};
  d.DisconnectedMCP = {"browser", "db", "slack", "jira"};
  for (int i = 0; i < 12; i++) d.Models.push_back(fmt::format("vendor{}/model-{}", i % 3, i));
  d.CurrentModel = "vendor1/model-4";
  d.Providers = {"vendor0", "vendor1", "vendor2"};
  d.CurrentProvider = "vendor1";
  d.Plugins = {"pack-a", "pack-b", "pack-c"};
  return d;
}

std::vector<std::string> benchLines() {
  std::vector<std::string> out;
  const std::vector<std::string> base = {
      "/memory revisions note-042-日本語",
      "/memory restore mem-0000",
      "/memory recover /state/m",
      "/memory instructions",
      "/skill show skill-1",
      "/skills enable skill-2",
      "/skill disable skill-3",
      "/mcp show sea",
      "/mcp connect bro",
      "/mcp add srv --header",
      "/mcp tools d",
      "/model vendor1/mo",
      "/provider vendor",
      "/theme gla",
      "/goal --research",
      "/plugin show pack",
      "/hooks list",
      "/language zh",
      "/currency usd",
      "/reasoning-language en",
      "/unknown arg",
  };
  for (size_t i = 0; out.size() < 30; i++) out.push_back(base[i % base.size()]);
  return out;
}

// Every prefix of the lines: one per keystroke.
std::vector<std::string> benchKeystrokes() {
  std::vector<std::string> out;
  for (const std::string& line : benchLines()) {
    for (size_t n = 1; n <= line.size(); n++) out.push_back(line.substr(0, n));
  }
  return out;
}

void BM_CompletionKeystroke(benchmark::State& state) {
  const SlashArgData data = benchData();
  const std::vector<std::string> keys = benchKeystrokes();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestovan::control::SlashArgItems(keys[i], data));
    i = (i + 1) % keys.size();
  }
  state.counters["keystrokes"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompletionKeystroke);

void BM_CompletionKeystrokeWithMemoryData(benchmark::State& state) {
  char tmpl[] = "/tmp/kestovan-completion-bench-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (root == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  kestovan::memory::Set set;
  set.Store = {.Dir = std::string(root) + "/project", .GlobalDir = std::string(root) + "/global"};
  for (int i = 0; i < 100; i++) {
    kestovan::memory::Memory m;
    m.Name = fmt::format("note-{:03d}", i);
    m.Description = "a saved fact about the build";
    m.Type = "project";
    m.Scope = i % 4 == 0 ? "global" : "project";
    m.Body = "Run the release script before tagging.";
    if (!set.Store.Save(m)) {
      state.SkipWithError("save failed");
      return;
    }
  }
  SlashArgData data = benchData();
  const std::vector<std::string> keys = benchKeystrokes();
  size_t i = 0;
  for (auto _ : state) {
    kestovan::control::MemoryCompletion mem = kestovan::control::MemoryCompletionData(&set);
    data.MemoryRefs = std::move(mem.Refs);
    data.MemoryArchives = std::move(mem.Archives);
    benchmark::DoNotOptimize(kestovan::control::SlashArgItems(keys[i], data));
    i = (i + 1) % keys.size();
  }
  state.counters["keystrokes"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  fs::remove_all(root);
}
BENCHMARK(BM_CompletionKeystrokeWithMemoryData)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
