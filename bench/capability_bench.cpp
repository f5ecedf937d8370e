// Routing runs before every user turn: the catalogue is built afresh and the turn's text is routed
// against it. This measures, for a catalogue of 300 skills (three triggers each, some negative
// triggers), 150 tools and 8 MCP servers with 20 tools each (half connected, half cached):
// building the catalogue; routing a 100 KB prompt (Route and the rendered block, RouteDelivery);
// routing a short prompt; and, as the baseline, the same routing rules answered by one direct
// substring search per phrase instead of the one-pass phrase index.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capability/catalog.h"
#include "capability/route.h"

namespace {

using namespace kestovan;
using namespace kestovan::capability;

constexpr int kSkills = 300;
constexpr int kTools = 150;
constexpr int kServers = 8;
constexpr int kServerTools = 20;
constexpr size_t kPromptBytes = 100 * 1000;

// The constructor fills the fields in dependency order: the tool list and the MCP tables must be
// complete before the catalogue is built from them. The prompts are then written to contain
// phrases that the generated triggers and names use.
struct RouteBenchInput {
  RouteBenchInput() {
    const char* verbs[] = {"deploy",   "migrate", "audit",   "refactor", "profile",
                           "document", "package", "release", "triage",   "benchmark"};
    const char* things[] = {"service", "schema", "pipeline", "frontend", "database",
                            "cluster", "api",    "cache",    "queue",    "report"};
    // The two indexes give 100 verb and thing pairs, so each pair serves three skills. Skills 0,
    // 100 and 200 share the trigger "deploy the service", and "Run cache checks" belongs to thirty
    // skills (70 to 79, 170 to 179, 270 to 279). Only the trigger ending in i is unique.
    for (int i = 0; i < kSkills; ++i) {
      skill::Skill s;
      s.Name = fmt::format("skill-{:03}", i);
      s.Description = fmt::format("Playbook {} for the team's recurring work.", i);
      s.Scope = i % 10 == 0 ? "builtin" : "project";
      const char* verb = verbs[i % 10];
      const char* thing = things[(i / 10) % 10];
      s.Triggers = {fmt::format("{} the {}", verb, thing), fmt::format("{} {} {}", verb, thing, i),
                    fmt::format("Run {} checks", thing)};
      // Neither prompt contains the word "never", so these phrases add matching work without being
      // present in the text.
      if (i % 4 == 0) s.NegativeTriggers = {fmt::format("never {} {}", verb, i)};
      if (i % 7 == 0) s.AutoUse = "suggest";
      // The modulo spreads the requirements over both kinds of server: skill 5 needs server-5,
      // which is only cached, and skill 10 needs server-2, which is connected.
      if (i % 5 == 0) s.Requires = {"tool:tool-000", fmt::format("mcp-server:server-{}", i % 8)};
      skills.push_back(std::move(s));
    }
    tools.push_back({"run_skill", "Runs a skill.", false, "{}"});
    for (int i = 0; i < kTools; ++i) {
      tools.push_back({fmt::format("tool-{:03}", i), "A tool.", i % 2 == 0, "{}"});
    }
    for (int s = 0; s < kServers; ++s) {
      config::PluginEntry p;
      p.name = s == 0 ? "github" : fmt::format("server-{}", s);
      p.command = "srv";
      std::vector<mcp::CachedTool> listed;
      for (int t = 0; t < kServerTools; ++t) {
        const std::string name = fmt::format("{}_{}", t % 3 == 0 ? "search" : "update", t);
        listed.push_back({name, "An MCP tool.", "{}", "", t % 2 == 0, false});
        // Only connected servers put their tools in the live list, under names such as
        // mcp__github__search_0. That makes 1 + 150 + 4 * 20 = 231 tools.
        if (s % 2 == 0) tools.push_back({"mcp__" + p.name + "__" + name, "Live.", true, "{}"});
      }
      if (s % 2 == 0) {
        mcp.Connected[p.name] = true;
      } else {
        mcp.CachedTools[p.name] = ShareCachedTools(std::move(listed));
      }
      // The move comes last because p.name is the key into the MCP tables above.
      servers.push_back(std::move(p));
    }
    // The tools were appended by kind, so this sort interleaves nothing by hand: it puts the whole
    // list in name order before the catalogue is built.
    std::sort(tools.begin(), tools.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    catalog = BuildCatalog(tools, skills, servers, "balanced", mcp);

    // Prose with code, a little Chinese, and a few routing hits spread through it.
    const std::string paragraph =
        "We looked at the request handler again: the retry loop in fetchUser() still sleeps for "
        "a fixed 200 ms, and the error path drops the original status code. 请帮我看看这个问题，"
        "日志里有很多超时。 The migration notes say the schema change must land before the "
        "frontend release, so please keep the order of the steps as written below.\n"
        "```go\nfor i := 0; i < retries; i++ {\n\tif err := call(ctx); err == nil {\n\t\treturn "
        "nil\n\t}\n}\n```\n";
    // The paragraph uses words from the triggers (schema, frontend, release) but holds no complete
    // trigger. The sentence that does is added only where the byte count happens to divide by 7,
    // so it follows just some of the paragraphs. The last round may overshoot kPromptBytes.
    while (prompt.size() < kPromptBytes) {
      prompt += paragraph;
      if (prompt.size() % 7 == 0) prompt += "Then deploy the service and run cache checks. ";
    }
    // skill-042 and github are named nowhere else in the prompt, so finding them takes a read to
    // its very end.
    prompt += "Finally use skill-042 skill and look at the latest github issue for it.";
    short_prompt = "Please deploy the service and check the latest issue on github.";
  }

  std::vector<tool::ContractEntry> tools;
  std::vector<skill::Skill> skills;
  std::vector<config::PluginEntry> servers;
  // Keyed by server name; a server is either in Connected (even index) or in CachedTools (odd
  // index), not in both.
  MCPTables mcp;
  Catalog catalog;
  std::string prompt;
  std::string short_prompt;
};

const RouteBenchInput& routeBenchInput() {
  // Built on the first call and then shared, so its cost stays outside the timed loops and
  // repeated runs see identical input.
  static const RouteBenchInput in;
  return in;
}

void BM_BuildCatalog(benchmark::State& state) {
  const auto& in = routeBenchInput();
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildCatalog(in.tools, in.skills, in.servers, "balanced", in.mcp));
  }
  state.counters["entries"] = static_cast<double>(in.catalog.Entries.size());
}
BENCHMARK(BM_BuildCatalog)->Unit(benchmark::kMicrosecond);

void BM_RouteLongPrompt(benchmark::State& state) {
  const auto& in = routeBenchInput();
  size_t routed = 0;
  for (auto _ : state) {
    const RouteDecision d = Route(in.prompt, in.catalog.Entries);
    benchmark::DoNotOptimize(RenderTransientBlock(d));
    // Overwritten on each pass, not summed: the input is fixed, and the counter can be compared
    // with that of BM_RouteLongPromptDirectSearch.
    routed = d.Candidates.size();
  }
  state.counters["routed"] = static_cast<double>(routed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.prompt.size()));
}
BENCHMARK(BM_RouteLongPrompt)->Unit(benchmark::kMillisecond);

void BM_RouteDeliveryLongPrompt(benchmark::State& state) {
  const auto& in = routeBenchInput();
  for (auto _ : state) {
    benchmark::DoNotOptimize(RenderTransientBlock(RouteDelivery(in.prompt, in.catalog.Entries)));
  }
}
BENCHMARK(BM_RouteDeliveryLongPrompt)->Unit(benchmark::kMillisecond);

void BM_RouteShortPrompt(benchmark::State& state) {
  const auto& in = routeBenchInput();
  for (auto _ : state) {
    benchmark::DoNotOptimize(RenderTransientBlock(Route(in.short_prompt, in.catalog.Entries)));
  }
}
BENCHMARK(BM_RouteShortPrompt)->Unit(benchmark::kMicrosecond);

// The baseline: a routeText built without the entries registers none of their phrases, so every
// question is answered by a direct search of the whole text.
void BM_RouteLongPromptDirectSearch(benchmark::State& state) {
  const auto& in = routeBenchInput();
  size_t routed = 0;
  for (auto _ : state) {
    // Built inside the loop, so preparing the text counts towards the time, as it does within a
    // call to Route.
    const routeText rt(in.prompt, {});
    std::vector<RouteCandidate> out;
    for (const Entry& e : in.catalog.Entries) {
      if (e.Status == kStatusDisabled || negativeMatch(rt, e)) continue;
      if (auto m = routeEntry(rt, e)) out.push_back({e, m->Policy, std::string(m->Reason)});
    }
    // The ranking is settled before the limit is applied, and the stable sort leaves candidates
    // that rank equal in catalogue order.
    std::stable_sort(out.begin(), out.end(), routesBefore);
    // No block is rendered here, while the time of BM_RouteLongPrompt includes rendering.
    routed = limitRouteCandidates(std::move(out)).size();
  }
  state.counters["routed"] = static_cast<double>(routed);
}
BENCHMARK(BM_RouteLongPromptDirectSearch)->Unit(benchmark::kMillisecond);

// Both ways over the first n bytes of the prompt.
void BM_RoutePrefix(benchmark::State& state) {
  const auto& in = routeBenchInput();
  // Copied before the timing starts. The largest prefix is 16384 bytes, so the closing mention of
  // skill-042 and github is in none of them, and at 256 bytes the text is a piece of the first
  // paragraph, without any trigger.
  const std::string text = in.prompt.substr(0, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Route(text, in.catalog.Entries));
}
BENCHMARK(BM_RoutePrefix)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Unit(benchmark::kMicrosecond);

void BM_RoutePrefixDirectSearch(benchmark::State& state) {
  const auto& in = routeBenchInput();
  const std::string text = in.prompt.substr(0, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const routeText rt(text, {});
    // Times the matching alone: nothing is collected, sorted or limited.
    for (const Entry& e : in.catalog.Entries) {
      if (!negativeMatch(rt, e)) benchmark::DoNotOptimize(routeEntry(rt, e));
    }
  }
}
BENCHMARK(BM_RoutePrefixDirectSearch)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Unit(benchmark::kMicrosecond);

void BM_Normalize(benchmark::State& state) {
  const auto& in = routeBenchInput();
  for (auto _ : state) benchmark::DoNotOptimize(normalize(in.prompt));
}
BENCHMARK(BM_Normalize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
