// The skills page over 2,000 skills five folders deep in the workspace's skills folder (target:
// SkillsSettings under 100 ms), with the roots view from the cache and computed afresh each time,
// and the roots view alone. In the release build here: about 3 ms with the roots cached, 75 ms
// with them computed afresh, 60 ms for the roots view alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/skills_view.h"
#include "desktop/tab.h"
#include "skill/skill.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;

constexpr int kSkills = 2000;

// The world: a home with a user configuration of max_depth 5, a workspace whose skills folder
// holds kSkills skills as a/b/c/<skill>/SKILL.md, and an App whose active tab's controller
// reports the same skills.
struct world {
  world()
      : env({{"KESTOVAN_HOME", tmp / "home"},
             {"KESTOVAN_STATE_HOME", tmp / "state"},
             {"HOME", tmp / "user"}}) {
    std::filesystem::create_directories(tmp / "home");
    std::ofstream(tmp / "home/config.toml")
        << "[skills]\nmax_depth = 5\ndisabled_skills = [\"skill-7\"]\n\n"
           "[agent]\nsubagent_models = { skill_9 = \"local/m2\" }\n";
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      const std::string dir = root + "/.kestovan/skills/g" + std::to_string(i % 5) + "/h" +
                              std::to_string(i / 5 % 5) + "/k" + std::to_string(i / 25 % 8) + "/" +
                              name;
      std::filesystem::create_directories(dir);
      std::ofstream(dir + "/SKILL.md") << "---\nname: " << name << "\ndescription: does " << name
                                       << "\n---\nRead the diff, then report.\n";
      skill::Skill s;
      s.Name = name;
      s.Description = "does " + name;
      s.Body = "Read the diff, then report.";
      s.Scope = "project";
      s.Path = dir + "/SKILL.md";
      s.RunAs = i % 4 == 0 ? "subagent" : "inline";
      skills.push_back(std::move(s));
    }
    app = desktop::NewApp();
    auto ctrl = std::make_shared<desktop::testing::FakeSession>();
    ctrl->ScriptViews({.allSkills = skills});
    auto tab = std::make_shared<desktop::WorkspaceTab>("tab_bench");
    tab->Scope = "project";
    tab->WorkspaceRoot = root;
    tab->Ctrl = ctrl;
    std::unique_lock lock(app->mu);
    app->tabs[tab->ID] = tab;
    app->tabOrder.push_back(tab->ID);
    app->activeTabID = tab->ID;
  }

  testsupport::TempDir tmp;
  base::env::ScopedOverride env;
  std::string root = tmp / "work";
  std::vector<skill::Skill> skills;
  std::shared_ptr<desktop::App> app;
};

world& shared() {
  static world w;
  return w;
}

void report(benchmark::State& state, const desktop::SkillsSettingsView& v) {
  int inRoots = 0;
  for (const desktop::SkillRootView& r : v.SkillRoots) inRoots += r.Skills;
  state.counters["skills"] = static_cast<double>(v.Skills.size());
  state.counters["skills_in_roots"] = inRoots;
}

void BM_SkillsSettingsCachedRoots(benchmark::State& state) {
  world& w = shared();
  w.app->invalidateSkillRootsCache();
  desktop::SkillsSettingsView last = w.app->SkillsSettings();
  for (auto _ : state) {
    last = w.app->SkillsSettings();
    benchmark::DoNotOptimize(last);
  }
  report(state, last);
}
BENCHMARK(BM_SkillsSettingsCachedRoots)->Unit(benchmark::kMillisecond);

void BM_SkillsSettingsUncachedRoots(benchmark::State& state) {
  world& w = shared();
  desktop::SkillsSettingsView last;
  for (auto _ : state) {
    w.app->invalidateSkillRootsCache();
    last = w.app->SkillsSettings();
    benchmark::DoNotOptimize(last);
  }
  report(state, last);
}
BENCHMARK(BM_SkillsSettingsUncachedRoots)->Unit(benchmark::kMillisecond);

void BM_SkillRootsView(benchmark::State& state) {
  world& w = shared();
  config::Config cfg = config::Default();
  cfg.skills.max_depth = 5;
  std::vector<desktop::SkillRootView> last;
  for (auto _ : state) {
    last = desktop::skillRootsViewFrom(w.root, &cfg, &cfg);
    benchmark::DoNotOptimize(last);
  }
  int inRoots = 0;
  for (const desktop::SkillRootView& r : last) inRoots += r.Skills;
  state.counters["skills_in_roots"] = inRoots;
}
BENCHMARK(BM_SkillRootsView)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
