// Applying a local skill root of 200 folder skills in copy mode: build one copy action per skill,
// copy each into the project's skill folder and look it up through a skill store, as an install
// of the folder does. Measured with one verifier for the whole apply (one store, one discovery,
// later copies of new names read alone) against one verifier per skill (the configuration read, a
// store built and every skill installed so far discovered again for each copied skill, which
// grows with the square of the number of skills).
//
// Also measured: the staged copies alone, without any lookup, as the floor.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "installsource/skills.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;
using namespace kestovan::installsource;

constexpr int kBenchSkills = 200;

void benchWrite(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct InstallBenchTree {
  InstallBenchTree() {
    root = fs::temp_directory_path() / fmt::format("kestovan-installsource-bench-{}", ::getpid());
    const fs::path src = root / "src";
    for (int i = 0; i < kBenchSkills; ++i) {
      const std::string name = fmt::format("skill-{:03}", i);
      benchWrite(
          src / name / "SKILL.md",
          fmt::format("---\nname: {}\ndescription: Skill number {} of the bench, with a "
                      "description of a usual length.\ntriggers: one, two\n---\n# Steps\n\n{}\n",
                      name, i, std::string(1500, 'b')));
      benchWrite(src / name / "references" / "guide.md", std::string(4000, 'r'));
      benchWrite(src / name / "scripts" / "run.sh", "#!/bin/sh\necho run\n");
    }
    fs::create_directories(root / "home");
    fs::create_directories(root / "ws");
    std::map<std::string, std::string> vars{{"HOME", (root / "home").string()}};
    if (auto path = base::env::Lookup("PATH")) vars["PATH"] = *path;
    env.emplace(std::move(vars));
    tool.root = (root / "ws").string();
    tool.home = (root / "home").string();
    tool.kestovanHome = (root / "home" / ".kestovan").string();
    // The candidates as the planner's scan gives them (read one by one: a scan fails at the
    // first file after the 200th skill, and these skills have companion files).
    for (int i = 0; i < kBenchSkills; ++i) {
      const fs::path dir = src / fmt::format("skill-{:03}", i);
      auto c = readSkillFile((dir / "SKILL.md").string(), dir.filename().string(), true);
      if (!c) std::abort();
      c->IsDir = true;
      c->SourcePath = dir.string();
      c->RootPath = src.string();
      candidates.push_back(std::move(*c));
    }
  }
  ~InstallBenchTree() {
    env.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void clearInstalls() const {
    std::error_code ec;
    fs::remove_all(root / "ws" / ".kestovan", ec);
  }

  fs::path root;
  installSourceTool tool;
  std::vector<skillCandidate> candidates;
  std::optional<base::env::ScopedOverride> env;
};

InstallBenchTree& benchTree() {
  static InstallBenchTree tree;
  return tree;
}

enum class verifyMode { sharedStore, storePerSkill };

void applyRoot(benchmark::State& state, verifyMode mode) {
  InstallBenchTree& tree = benchTree();
  const request req;
  int64_t stores = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tree.clearInstalls();
    state.ResumeTiming();
    std::optional<skillVerifier> shared;
    if (mode == verifyMode::sharedStore) shared.emplace(tree.tool);
    for (const skillCandidate& c : tree.candidates) {
      action a = skillAction(tree.tool, "copy", req, c);
      std::optional<skillVerifier> own;
      if (mode == verifyMode::storePerSkill) own.emplace(tree.tool);
      skillVerifier& verifier = shared ? *shared : *own;
      if (base::Error err = applyCopySkill(tree.tool, base::Background(), a, req, verifier)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
      if (own) stores += own->storesBuilt();
    }
    if (shared) stores += shared->storesBuilt();
  }
  state.counters["stores_per_apply"] =
      benchmark::Counter(static_cast<double>(stores), benchmark::Counter::kAvgIterations);
  state.counters["skills"] = kBenchSkills;
}

void BM_ApplyCopyRootSharedStore(benchmark::State& state) {
  applyRoot(state, verifyMode::sharedStore);
}
BENCHMARK(BM_ApplyCopyRootSharedStore)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ApplyCopyRootStorePerSkill(benchmark::State& state) {
  applyRoot(state, verifyMode::storePerSkill);
}
BENCHMARK(BM_ApplyCopyRootStorePerSkill)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: the staged copies without any lookup.
void BM_CopyRootWithoutLookup(benchmark::State& state) {
  InstallBenchTree& tree = benchTree();
  for (auto _ : state) {
    state.PauseTiming();
    tree.clearInstalls();
    state.ResumeTiming();
    for (const skillCandidate& c : tree.candidates) {
      auto canonical = skillCanonicalPath(tree.tool, c.Name, "project");
      auto staged = makeStagingDir(fs::path(*canonical).parent_path().string());
      if (!staged || copyDir(c.SourcePath, *staged) ||
          renameNoReplace(*staged, fs::path(*canonical).parent_path().string())) {
        state.SkipWithError("copy failed");
        return;
      }
    }
  }
  state.counters["skills"] = kBenchSkills;
}
BENCHMARK(BM_CopyRootWithoutLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
