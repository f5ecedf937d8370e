// Saving provider setup: the commit holds the configuration edit lock only while it reloads the
// file, replays the staged operations and saves; other writers wait for exactly that long. With a
// 40-provider file (user configuration, rewritten whole; project file, merged into its text) the
// whole commit, and each step under the lock on its own, must stay in the low milliseconds.
//
//   BM_Commit/<scope>      lock, snapshots, inspection, reload, replay, save, unlock
//   BM_Reload/<scope>      InspectConfigFileDeclarations + LoadForEditReadOnlyStrict
//   BM_Replay/<scope>      replayOperations onto a fresh copy
//   BM_Save/<scope>        SaveTo of the replayed copy
//   BM_LockOnly/<scope>    taking and giving back the edit lock
//   BM_OpenSession/<scope> the session's own load (outside the lock), for comparison
// <scope>: 0 the user configuration file, 1 a project "kestovan.toml".
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "cli/setup_session.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/inspect.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "paths/locations.h"

namespace {

using namespace kestovan;

constexpr int kProviders = 40;

std::string fortyProviders() {
  std::string text = "default_model = \"gw0/coder\"\n\n[desktop]\nprovider_access = [";
  for (int i = 0; i < kProviders; ++i) text += fmt::format("{}\"gw{}\"", i ? ", " : "", i);
  text += "]\n\n";
  for (int i = 0; i < kProviders; ++i) {
    text += fmt::format(
        "# Gateway {}\n[[providers]]\nname = \"gw{}\"\nkind = \"openai\"\n"
        "base_url = \"https://gw{}.example/v1\"\nmodels = [\"coder\", \"planner\", \"fast\"]\n"
        "default = \"coder\"\napi_key_env = \"GW{}_KEY\"\ncontext_window = 200000\n"
        "headers = {{ \"X-Team\" = \"t{}\" }}\n\n",
        i, i, i, i, i);
  }
  return text;
}

// A program home and account home under a temporary folder, so nothing touches the real ones.
struct Tree {
  std::string root, home, project, user_file, project_file, text;
  std::unique_ptr<base::env::ScopedOverride> env;
  std::unique_ptr<config::ScopedOSAccountLookup> account;

  Tree() {
    char tmpl[] = "/tmp/kestovan-setup-commit-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root + "/home";
    project = root + "/project";
    std::filesystem::create_directories(home + "/.kestovan");
    std::filesystem::create_directories(project);
    env = std::make_unique<base::env::ScopedOverride>(
        std::map<std::string, std::string>{{"HOME", home}, {"KESTOVAN_HOME", home + "/.kestovan"}});
    account = std::make_unique<config::ScopedOSAccountLookup>(
        [h = root + "/account"]() -> base::Result<paths::OSAccount> {
          return paths::OSAccount{"4242", "bench", h};
        });
    user_file = paths::UserConfigPath();
    project_file = project + "/kestovan.toml";
    text = fortyProviders();
  }
  ~Tree() {
    account.reset();
    env.reset();
    std::filesystem::remove_all(root);
  }

  const std::string& Path(int scope) const { return scope == 0 ? user_file : project_file; }
  void Reset(int scope) const {
    std::ofstream(Path(scope), std::ios::binary | std::ios::trunc) << text;
  }

  // A session that changed one provider's models and the default model, as a user would.
  std::unique_ptr<cli::providerSetupSession> Session(int scope) const {
    auto s = cli::newProviderSetupSessionForPath(config::LoadForEdit(Path(scope)), Path(scope));
    config::ProviderEntry p = *config::Provider(&s->cfg, "gw7");
    p.models.push_back("extra");
    if (s->upsert({p})) return nullptr;
    if (s->setDefaultModel("gw7/extra")) return nullptr;
    return s;
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_Commit(benchmark::State& state) {
  const int scope = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    tree().Reset(scope);
    auto s = tree().Session(scope);
    state.ResumeTiming();
    auto saved = cli::commitProviderSetupSession(*s, tree().Path(scope));
    if (!saved || !*saved) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_Commit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Reload(benchmark::State& state) {
  const int scope = static_cast<int>(state.range(0));
  tree().Reset(scope);
  for (auto _ : state) {
    auto decl = config::InspectConfigFileDeclarations(tree().Path(scope));
    auto fresh = config::LoadForEditReadOnlyStrict(tree().Path(scope));
    if (!decl || !fresh) state.SkipWithError("reload failed");
    benchmark::DoNotOptimize(fresh);
  }
}
BENCHMARK(BM_Reload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Replay(benchmark::State& state) {
  const int scope = static_cast<int>(state.range(0));
  tree().Reset(scope);
  auto s = tree().Session(scope);
  auto decl = config::InspectConfigFileDeclarations(tree().Path(scope));
  auto base = config::LoadForEditReadOnlyStrict(tree().Path(scope));
  if (!s || !decl || !base) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    config::Config fresh = *base;
    bool declares = decl->declares_provider_access;
    state.ResumeTiming();
    if (s->replayOperations(fresh, declares, decl->provider_names)) state.SkipWithError("replay");
    benchmark::DoNotOptimize(fresh);
  }
}
BENCHMARK(BM_Replay)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Save(benchmark::State& state) {
  const int scope = static_cast<int>(state.range(0));
  tree().Reset(scope);
  auto s = tree().Session(scope);
  auto decl = config::InspectConfigFileDeclarations(tree().Path(scope));
  auto fresh = config::LoadForEditReadOnlyStrict(tree().Path(scope));
  bool declares = decl && decl->declares_provider_access;
  if (!s || !decl || !fresh || s->replayOperations(*fresh, declares, decl->provider_names)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    tree().Reset(scope);
    state.ResumeTiming();
    if (config::SaveTo(base::Background(), &*fresh, tree().Path(scope)))
      state.SkipWithError("save");
  }
}
BENCHMARK(BM_Save)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LockOnly(benchmark::State& state) {
  const int scope = static_cast<int>(state.range(0));
  tree().Reset(scope);
  for (auto _ : state) {
    auto lock = config::LockConfigFileEdits(base::Background(), tree().Path(scope));
    if (!lock) state.SkipWithError("lock failed");
  }
}
BENCHMARK(BM_LockOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenSession(benchmark::State& state) {
  const int scope = static_cast<int>(state.range(0));
  tree().Reset(scope);
  for (auto _ : state) {
    auto s = cli::newProviderSetupSessionForPath(config::LoadForEdit(tree().Path(scope)),
                                                 tree().Path(scope));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OpenSession)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
