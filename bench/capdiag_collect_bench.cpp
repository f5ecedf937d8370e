// The capability report of a large workspace, without a live probe: 500 skills (half of them in
// the project, half in the user's folder, so 250 names are shadowed), 100 custom commands and 50
// hooks, with the configuration load, instruction documents, plugin state and MCP declarations
// around them. Target: under 200 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "capdiag/capdiag.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSkills = 500;
constexpr int kCommands = 100;
constexpr int kHooks = 50;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The workspace and the user's home, made once and removed at exit; the working folder is the
// workspace.
struct BenchWorkspace {
  fs::path root;
  std::optional<kestovan::base::env::ScopedOverride> env;

  BenchWorkspace() {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-capdiag-bench-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    const fs::path khome = user() / ".kestovan";
    for (int i = 0; i < kSkills; ++i) {
      // Skills i and i + 250 share a name: the project's copy wins, the user's is shadowed.
      const std::string name = "skill-" + std::to_string(i % (kSkills / 2));
      const fs::path base = i < kSkills / 2 ? work() / ".kestovan/skills" : khome / "skills";
      write(base / name / "SKILL.md", "---\nname: " + name + "\ndescription: Skill number " +
                                          std::to_string(i) + "\n---\nDo the thing.\n");
    }
    for (int i = 0; i < kCommands; ++i) {
      write(work() / ".kestovan/commands" / ("cmd-" + std::to_string(i) + ".md"),
            "---\ndescription: Command " + std::to_string(i) + "\n---\nRun $ARGUMENTS.\n");
    }
    std::string hooks = R"({"hooks":{"PreToolUse":[)";
    for (int i = 0; i < kHooks; ++i) {
      if (i > 0) hooks += ",";
      hooks += R"({"match":"Bash|Edit","command":"bin/check-)" + std::to_string(i) + R"("})";
    }
    hooks += "]}}";
    write(work() / ".kestovan/settings.json", hooks);
    write(work() / "AGENTS.md", "Project rules.\n");
    write(khome / "config.toml",
          "[[plugins]]\nname = \"local\"\ncommand = \"no-such-server\"\n\n"
          "[[plugins]]\nname = \"remote\"\ntype = \"http\"\nurl = \"https://mcp.example.com/mcp\"\n");
    write(khome / "plugin-packages.json", R"({"version":1,"plugins":[]})");
    env.emplace(std::map<std::string, std::string>{{"HOME", user().string()},
                                                   {"PATH", kestovan::base::env::Get("PATH")}});
    fs::current_path(work());
  }
  ~BenchWorkspace() {
    env.reset();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root, ec);
  }

  fs::path user() const { return root / "user"; }
  fs::path work() const { return root / "work"; }
};

BenchWorkspace& benchWorkspace() {
  static BenchWorkspace ws;
  return ws;
}

void BM_CollectLargeWorkspace(benchmark::State& state) {
  BenchWorkspace& ws = benchWorkspace();
  const kestovan::capdiag::CollectOptions opts{.Root = ws.work().string(),
                                               .HomeDir = ws.user().string()};
  for (auto _ : state) {
    kestovan::capdiag::Report r = kestovan::capdiag::Collect(opts);
    if (r.Skills.Shadowed != kSkills / 2 || r.Commands.Winners != kCommands ||
        r.Summary.Hooks != kHooks) {
      state.SkipWithError("the report missed part of the workspace");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CollectLargeWorkspace)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
