// The skill manager over 2,000 project skills at depths 1 to 5 (max_depth 5, no cache): opening
// it and rescanning (each a full discovery with the configuration loaded, as "/skills" does), and
// one frame of the manager's skill list at 120 × 40 in 256 colours, plain and while a search
// filters. The targets are under 50 ms per discovery and under 1 ms per frame.
//   skill_picker_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/env.h"
#include "cli/chat_tui.h"
#include "cli/skill_picker.h"
#include "tui/style.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

constexpr int kSkills = 2000;

// A workspace with kSkills folder skills (one in five at each depth from 1 to 5) and a home whose
// configuration lets discovery go 5 levels deep; the working folder moves into the workspace.
class skillTree {
 public:
  skillTree() {
    std::string pattern = (fs::temp_directory_path() / "kestovan-skill-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) ? pattern : "";
    const fs::path ws = dir_ / "ws";
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    std::ofstream(home / "config.toml") << "[skills]\nmax_depth = 5\n";
    for (int i = 0; i < kSkills; ++i) {
      fs::path folder = ws / ".kestovan" / "skills";
      for (int level = 1; level < 1 + i % 5; ++level) folder /= "g" + std::to_string(i % 7 + level);
      const std::string name = "skill-" + std::to_string(i);
      fs::create_directories(folder / name);
      std::ofstream(folder / name / "SKILL.md")
          << "---\nname: " << name << "\ndescription: Does task " << i
          << " of the benchmark\n---\n\nStep one.\nStep two.\n";
    }
    env_ = std::make_unique<base::env::ScopedOverride>(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home.string()}, {"HOME", (dir_ / "user").string()}});
    old_ = fs::current_path();
    fs::current_path(ws);
  }
  ~skillTree() {
    fs::current_path(old_);
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  std::unique_ptr<base::env::ScopedOverride> env_;
  fs::path old_;
};

// The chat at 120 × 40 with the manager open over the tree (no controller: the store's list).
std::unique_ptr<cli::chatTUI> openChat(benchmark::State& state) {
  auto m = std::make_unique<cli::chatTUI>();
  m->width = 120;
  m->height = 40;
  m->openSkillPicker();
  if (!m->skillPick || m->skillPick->skills.size() < kSkills) {
    state.SkipWithError("discovery did not find every skill");
  }
  return m;
}

void BM_SkillPickerOpen(benchmark::State& state) {
  skillTree tree;
  auto m = openChat(state);
  for (auto _ : state) {
    m->openSkillPicker();
    benchmark::DoNotOptimize(m->skillPick);
  }
  state.counters["skills"] = static_cast<double>(m->skillPick ? m->skillPick->skills.size() : 0);
}
BENCHMARK(BM_SkillPickerOpen)->Unit(benchmark::kMillisecond);

// The parts of one opening: the store (the configuration loaded), its list, its roots.
void BM_SkillStoreParts(benchmark::State& state) {
  skillTree tree;
  cli::chatTUI m;
  for (auto _ : state) {
    auto store = m.skillStore();
    if (state.range(0) >= 1) benchmark::DoNotOptimize(store->List());
    if (state.range(0) >= 2) benchmark::DoNotOptimize(store->Roots());
  }
}
BENCHMARK(BM_SkillStoreParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SkillPickerRescan(benchmark::State& state) {
  skillTree tree;
  auto m = openChat(state);
  for (auto _ : state) {
    m->refreshSkillPickerData(*m->skillStore());
    benchmark::DoNotOptimize(m->skills);
  }
}
BENCHMARK(BM_SkillPickerRescan)->Unit(benchmark::kMillisecond);

void BM_SkillPickerFrame(benchmark::State& state) {
  skillTree tree;
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  auto m = openChat(state);
  if (state.range(0) == 1) {
    m->skillPick->searchActive = true;
    m->skillPick->query = "task 1";
  }
  m->skillPick->sel = 1000;
  size_t bytes = 0;
  for (auto _ : state) bytes += m->renderSkillPicker().size();
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_SkillPickerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
