// The full configuration load of a workspace: a user file with 30 providers and a project file,
// in a temporary home. Front ends reload often and the load keeps no cache.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/env.h"
#include "config/load/load.h"

namespace {

namespace fs = std::filesystem;
using kestovan::config::LoadForRoot;
using kestovan::config::LoadForRootReadOnly;

std::string userFile() {
  std::string text = "default_model = \"p0/model-a\"\n[agent]\ntemperature = 0.2\n";
  for (int i = 0; i < 30; ++i) {
    text += fmt::format(
        "[[providers]]\nname = \"p{0}\"\nkind = \"openai\"\nbase_url = "
        "\"https://gw{0}.example/v1\"\n"
        "api_key_env = \"KEY_{0}\"\nmodels = [\"model-a\", \"model-b\", \"model-c\"]\n"
        "context_window = 128000\n[providers.headers]\nX-Team = \"t{0}\"\n"
        "[providers.prices.model-a]\ninput = 1.0\noutput = 2.0\n",
        i);
  }
  text += "[[plugins]]\nname = \"files\"\ncommand = \"npx -y some-server\"\n";
  return text;
}

class LoadFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-loadbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/work");
    std::ofstream(root_ + "/home/config.toml") << userFile();
    std::string creds;
    for (int i = 0; i < 30; ++i) creds += fmt::format("KEY_{}=secret-{}\n", i, i);
    std::ofstream(root_ + "/home/.env") << creds;
    std::ofstream(root_ + "/work/kestovan.toml")
        << "[agent]\ntemperature = 0.5\n[[providers]]\nname = \"team\"\n"
           "base_url = \"https://team.example\"\nmodels = [\"t\"]\n"
           "[[plugins]]\nname = \"proj\"\ncommand = \"srv\"\n";
    env_ = std::make_unique<kestovan::base::env::ScopedOverride>(
        std::map<std::string, std::string>{{"KESTOVAN_HOME", root_ + "/home"},
                                           {"KESTOVAN_STATE_HOME", root_ + "/state"},
                                           {"HOME", root_}});
  }
  void TearDown(const benchmark::State&) override {
    env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 protected:
  std::string root_;
  std::unique_ptr<kestovan::base::env::ScopedOverride> env_;
};

BENCHMARK_F(LoadFixture, ReadOnly)(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = LoadForRootReadOnly(root_ + "/work");
    if (!cfg || cfg->providers.size() < 31) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(cfg);
  }
}

BENCHMARK_F(LoadFixture, Runtime)(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = LoadForRoot(root_ + "/work");
    if (!cfg) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(cfg);
  }
}

}  // namespace

BENCHMARK_MAIN();
