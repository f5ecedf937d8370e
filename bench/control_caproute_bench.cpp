// Capability routing builds the session's capability catalogue afresh for every user turn. This
// measures that per-turn work for a large session: 50 skills in the project's skill folder (read
// from disk by the skill store on every turn, one in five requiring MCP tools), 10 configured MCP
// servers with 50 registered tools each (500 MCP tools) and 30 built-in style tools, plus the skill
// store's readiness check of every listed skill against the catalogue (what a skill invocation
// asks). Reported: the catalogue with the readiness checks, the catalogue alone, and the whole
// routing of a turn (catalogue, lexical routing and the rendered route block).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "capability/route.h"
#include "control/accessors.h"
#include "control/caproute.h"
#include "skill/store.h"
#include "tool/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

// Builds a workspace of skills, tools and MCP servers once, then times the capability route
// against it. The route sees the tools through a registry shared with a stub MCP manager, and the
// skills through a store that reads the generated files. Server and tool names are formatted
// separately in the stub, the plugin entries, the registry and the skills' requirements, so a
// change to one pattern must be made in all of them. Each benchmark checks the catalogue's shape
// before its loop.
constexpr int kSkills = 50;
constexpr int kServers = 10;
constexpr int kToolsPerServer = 50;
constexpr int kPlainTools = 30;

class benchTool final : public tool::Tool {
 public:
  explicit benchTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override {
    return "A tool of the bench with a description of a usual length for the model.";
  }
  base::Result<std::string> Execute(const base::Context&, std::string_view) override {
    return std::string();
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"query":{"type":"string"}}})";
  }

 private:
  std::string name_;
};

// Answers as a manager with all servers present, with no process behind it. The names run from
// srv00 to srv09 and must equal those of the plugin entries; the registry is the very one that the
// fixture fills.
class benchMCP final : public control::mcpManager {
 public:
  explicit benchMCP(std::shared_ptr<tool::Registry> reg) : reg_(std::move(reg)) {}
  std::vector<std::string> serverNames() override {
    std::vector<std::string> out;
    for (int i = 0; i < kServers; ++i) out.push_back(fmt::format("srv{:02}", i));
    return out;
  }
  std::vector<mcp::Prompt> prompts() override { return {}; }
  base::Result<std::string> readResource(const base::Context&, std::string_view,
                                         std::string_view) override {
    return std::string();
  }
  std::shared_ptr<tool::Registry> registry() override { return reg_; }

 private:
  std::shared_ptr<tool::Registry> reg_;
};

struct CapRouteBench {
  CapRouteBench() {
    // The process id keeps the folders of benchmarks running at the same time apart.
    root = fs::temp_directory_path() / fmt::format("kestovan-caproute-bench-{}", ::getpid());
    const fs::path ws = root / "ws", home = root / "home";
    for (int i = 0; i < kSkills; ++i) {
      std::string requires_line;
      // Ten of the fifty skills get requirements. For i = 35 these are srv05/tool_035, registered
      // below as mcp__srv05__tool_035, and srv06/missing, which is never registered. The first
      // kind exists only while i stays below kToolsPerServer, so raising kSkills above 50 would
      // change the mix.
      if (i % 5 == 0) {
        requires_line =
            fmt::format("requires: mcp-tool:srv{:02}/tool_{:03}, mcp-tool:srv{:02}/missing\n",
                        i % kServers, i, (i + 1) % kServers);
      }
      // requires_line brings its own newline, so a skill without requirements gets no blank line
      // in its front matter.
      write(ws / ".kestovan" / "skills" / fmt::format("skill-{:03}", i) / "SKILL.md",
            fmt::format("---\nname: skill-{:03}\ndescription: Skill number {} of the bench, with "
                        "a description of a usual length.\ntriggers: phrase {}, other {}\n"
                        "auto-use: suggest\n{}---\n# Steps\n\n{}\n",
                        i, i, i, i, requires_line, std::string(1500, 'b')));
    }
    opts.HomeDir = home.string();
    opts.KestovanHomeDir = (root / "kh").string();
    opts.ProjectRoot = ws.string();
    // The shape check wants exactly kSkills skills, so built-in ones must stay out of the listing.
    opts.DisableBuiltins = true;
    opts.Stderr = [](std::string_view) {};
    // HOME names the same folder as HomeDir and is set before the store is created, so the user's
    // real home stays out of the measurement.
    env.emplace(std::map<std::string, std::string>{{"HOME", home.string()}});
    store = std::make_shared<skill::Store>(opts);

    reg = tool::NewRegistry();
    for (int i = 0; i < kPlainTools; ++i) {
      reg->Add(std::make_shared<benchTool>(fmt::format("tool_{:02}", i)));
    }
    for (int s = 0; s < kServers; ++s) {
      config::PluginEntry e;
      e.name = fmt::format("srv{:02}", s);
      e.command = "bench-server";
      plugins.push_back(e);
      for (int t = 0; t < kToolsPerServer; ++t) {
        // The server part repeats the srv00 pattern, and the mcp__ prefix sets these 500 tools
        // apart from the plain ones above, such as tool_07.
        reg->Add(std::make_shared<benchTool>(fmt::format("mcp__srv{:02}__tool_{:03}", s, t)));
      }
    }
    // Designated initializers must follow the order in which the struct declares its fields.
    route = std::make_shared<control::controllerCapabilityRoute>(
        control::capabilityRouteParts{.profile = "balanced",
                                      .mcp = std::make_shared<benchMCP>(reg),
                                      .skills = control::newSkillSet({.store = store}),
                                      .runtime = {},
                                      .executor = nullptr,
                                      .runner = nullptr});
    route->WireCapabilityRouting(plugins, {}, nullptr, capability::NewAudit());
  }
  // The body runs before the members are destroyed, so the files go while the store and the route
  // still exist.
  ~CapRouteBench() {
    env.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root;
  skill::Options opts;
  std::optional<base::env::ScopedOverride> env;
  std::shared_ptr<skill::Store> store;
  std::shared_ptr<tool::Registry> reg;
  std::vector<config::PluginEntry> plugins;
  std::shared_ptr<control::controllerCapabilityRoute> route;
};

// Built on the first call and kept until the program exits, so all three benchmarks share one tree
// and its setup stays outside their timed loops.
CapRouteBench& benchSetup() {
  static CapRouteBench b;
  return b;
}

// Stops a benchmark whose fixture went wrong, since a catalogue short of skills or tools would
// give a flattering time. It wants exactly 50 skills and 10 * 50 = 500 MCP tools; plain tools are
// not checked and show only in the entries counter.
bool benchShapeOK(benchmark::State& state, const capability::Catalog& cat) {
  size_t skills = 0, mcp_tools = 0;
  for (const auto& e : cat.Entries) {
    skills += e.Kind == capability::kKindSkill;
    mcp_tools += e.Kind == capability::kKindMCPTool;
  }
  if (skills != kSkills || mcp_tools != kServers * kToolsPerServer) {
    state.SkipWithError(
        fmt::format("unexpected catalogue: {} skills, {} MCP tools", skills, mcp_tools).c_str());
    return false;
  }
  state.counters["entries"] = static_cast<double>(cat.Entries.size());
  return true;
}

// The catalogue of one turn, then every listed skill's invocation check through the store, whose
// readiness callback asks that catalogue.
void BM_CatalogueWithReadiness(benchmark::State& state) {
  CapRouteBench& b = benchSetup();
  if (!benchShapeOK(state, b.route->capabilityCatalog())) return;
  capability::Catalog cat;
  // A second store with the same options, so the policy set here does not touch the one the route
  // uses.
  skill::Store checked(b.opts);
  // The callback holds cat by reference and so sees the catalogue of the current iteration. cat is
  // declared before checked and therefore outlives the store that keeps the callback.
  checked.ConfigureInvocationPolicy("balanced", [&cat](const std::vector<std::string>& ids) {
    return cat.RequiresReady(ids).Missing;
  });
  int64_t refused = 0;
  for (auto _ : state) {
    cat = b.route->capabilityCatalog();
    // Reset on each pass, so the counter reports the refusals of one turn and not a sum that grows
    // with the iteration count.
    refused = 0;
    for (const skill::Skill& s : checked.List()) refused += checked.ValidateInvocation(s) ? 1 : 0;
    benchmark::DoNotOptimize(refused);
  }
  state.counters["refused_skills"] = static_cast<double>(refused);
}
BENCHMARK(BM_CatalogueWithReadiness)->Unit(benchmark::kMillisecond);

void BM_Catalogue(benchmark::State& state) {
  CapRouteBench& b = benchSetup();
  if (!benchShapeOK(state, b.route->capabilityCatalog())) return;
  for (auto _ : state) benchmark::DoNotOptimize(b.route->capabilityCatalog());
}
BENCHMARK(BM_Catalogue)->Unit(benchmark::kMillisecond);

void BM_RouteTurn(benchmark::State& state) {
  CapRouteBench& b = benchSetup();
  if (!benchShapeOK(state, b.route->capabilityCatalog())) return;
  for (auto _ : state) {
    // The message holds "phrase 7", a trigger of skill-007, and the server name srv03, so the
    // lexical routing has both a skill and a server to find.
    benchmark::DoNotOptimize(
        b.route->withCapabilityRoute("composed", "please use phrase 7 and srv03 mcp to look"));
  }
}
BENCHMARK(BM_RouteTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
