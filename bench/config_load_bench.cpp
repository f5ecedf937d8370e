// The full configuration load of a workspace as a front end sees it: a user file with 12 providers
// and 4 MCP servers, the credentials file with their keys, a project "kestovan.toml" (a setting,
// one provider, one MCP server), a project ".mcp.json" (one MCP server) and a project ".env", in a
// temporary home. Front ends reload often and the load keeps no cache.
//
// ReadAndParseOnce is the floor the load is compared with: reading every one of those files once
// and parsing it once (TOML, JSON or dotenv), nothing else.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <toml++/toml.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/env.h"
#include "config/credentials/dotenv.h"
#include "config/load/load.h"
#include "fileutil/encoding/encoding.h"

namespace {

namespace fs = std::filesystem;
using kestovan::config::LoadForRoot;
using kestovan::config::LoadForRootReadOnly;

// Times two ways of loading a project's configuration, and a plain read-and-parse pass over the
// same files as a baseline. SetUp writes the file tree and points the environment at it before the
// timed loop, and TearDown ends that override and deletes the tree. The provider count ties the
// parts together: the user file, the credentials file and the check on a finished load all use it,
// so changing it keeps them in step.
constexpr int kProviders = 12;

std::string userFile() {
  // default_model has to come before [agent], since a TOML key after a table header belongs to
  // that table.
  std::string text = "default_model = \"p0/model-a\"\n[agent]\ntemperature = 0.2\n";
  for (int i = 0; i < kProviders; ++i) {
    // In TOML, [providers.headers] and [providers.prices.model-a] attach to the latest
    // [[providers]] entry, so both must follow their own provider within the same pass.
    text += fmt::format(
        "[[providers]]\nname = \"p{0}\"\nkind = \"openai\"\nbase_url = "
        "\"https://gw{0}.example/v1\"\n"
        "api_key_env = \"KEY_{0}\"\nmodels = [\"model-a\", \"model-b\", \"model-c\"]\n"
        "context_window = 128000\n[providers.headers]\nX-Team = \"t{0}\"\n"
        "[providers.prices.model-a]\ninput = 1.0\noutput = 2.0\n",
        i);
  }
  for (int i = 0; i < 4; ++i) {
    // Doubled braces are fmt's escape for literal ones: for i = 2 the value comes out as
    // ${SRV_TOKEN_2}, a name that the project's .env defines.
    text += fmt::format(
        "[[plugins]]\nname = \"srv{0}\"\ncommand = \"npx -y server-{0}\"\n"
        "[plugins.env]\nTOKEN = \"${{SRV_TOKEN_{0}}}\"\n",
        i);
  }
  return text;
}

class LoadFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-loadbench-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so root_ can be taken from tmpl only
    // after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/work");
    // Each unnamed stream closes at the end of its statement, so the text is flushed before a load
    // opens the file.
    std::ofstream(root_ + "/home/config.toml") << userFile();
    std::string creds;
    for (int i = 0; i < kProviders; ++i) creds += fmt::format("KEY_{}=secret-{}\n", i, i);
    std::ofstream(root_ + "/home/.env") << creds;
    std::ofstream(root_ + "/work/kestovan.toml")
        << "[agent]\ntemperature = 0.5\n[[providers]]\nname = \"team\"\nkind = \"openai\"\n"
           "base_url = \"https://gw0.example/v1\"\napi_key_env = \"KEY_0\"\nmodels = [\"t\"]\n"
           "[[plugins]]\nname = \"proj\"\ncommand = \"srv --stdio\"\n";
    std::ofstream(root_ + "/work/.mcp.json")
        << R"({"mcpServers": {"docs": {"command": "docs-server", "args": ["--root", "."]}}})";
    std::string dotenv;
    for (int i = 0; i < 4; ++i) dotenv += fmt::format("SRV_TOKEN_{}=token-{}\n", i, i);
    std::ofstream(root_ + "/work/.env") << dotenv;
    env_ = std::make_unique<kestovan::base::env::ScopedOverride>(
        std::map<std::string, std::string>{{"KESTOVAN_HOME", root_ + "/home"},
                                           {"KESTOVAN_STATE_HOME", root_ + "/state"},
                                           {"HOME", root_}});
  }
  void TearDown(const benchmark::State&) override {
    // The override ends first, so the environment no longer points into the tree when it is
    // deleted.
    env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 protected:
  std::string root_;
  std::unique_ptr<kestovan::base::env::ScopedOverride> env_;
};

// Keeps a failed or partial load from passing as a fast one. The 12 user providers plus "team"
// make 13; the 4 user plugins plus "proj" and the "docs" server of .mcp.json make 6. Dropping an
// entry from the fixture means lowering these bounds too.
bool loaded(const kestovan::base::Result<kestovan::config::Config>& cfg) {
  return cfg && cfg->providers.size() >= kProviders + 1 && cfg->plugins.size() >= 6;
}

BENCHMARK_F(LoadFixture, ReadOnly)(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = LoadForRootReadOnly(root_ + "/work");
    if (!loaded(cfg)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(cfg);
  }
}

BENCHMARK_F(LoadFixture, Runtime)(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = LoadForRoot(root_ + "/work");
    if (!loaded(cfg)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(cfg);
  }
}

BENCHMARK_F(LoadFixture, ReadAndParseOnce)(benchmark::State& state) {
  using kestovan::fileutil::encoding::ReadFileUTF8;
  for (auto _ : state) {
    for (const char* name : {"/home/config.toml", "/work/kestovan.toml"}) {
      auto text = ReadFileUTF8(root_ + name);
      if (!text) state.SkipWithError("read failed");
      toml::table doc = toml::parse(*text);
      benchmark::DoNotOptimize(doc);
    }
    for (const char* name : {"/home/.env", "/work/.env"}) {
      auto text = ReadFileUTF8(root_ + name);
      if (!text) state.SkipWithError("read failed");
      auto values = kestovan::config::ParseDotEnv(*text);
      benchmark::DoNotOptimize(values);
    }
    auto json = ReadFileUTF8(root_ + "/work/.mcp.json");
    if (!json) state.SkipWithError("read failed");
    auto doc = nlohmann::json::parse(*json);
    benchmark::DoNotOptimize(doc);
  }
}

}  // namespace

BENCHMARK_MAIN();
