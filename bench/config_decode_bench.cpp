// Configuration file decoding: every front end reloads the configuration often and the load keeps
// no cache, so reading a file with tens of providers must stay well under a millisecond.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/accessors.h"
#include "config/expand.h"
#include "config/tomlfile.h"

namespace {

using namespace kestovan::config;

// Measures two costs of a configuration with many providers: decoding it from a file, and deriving
// the network proxy settings from an already decoded one. Both benchmarks take their input from
// one generator, whose argument sets the number of providers.
std::string providersFile(int n) {
  // This part does not pass through fmt::format, so the braces of the proxy placeholder stay
  // single. The top-level keys must precede [network], or TOML would place them in that table.
  std::string text =
      "config_version = 5\ndefault_model = \"p0/m0\"\n[network]\n"
      "proxy_url = \"socks5://${PROXY_HOST:-127.0.0.1}:7890\"\n";
  for (int i = 0; i < n; ++i) {
    // The override table comes last in each block: TOML attaches it to the latest [[providers]]
    // entry, and any key after it would belong to the override.
    text += fmt::format(
        "\n[[providers]]\nname = \"p{0}\"\nkind = \"openai\"\n"
        "base_url = \"https://api{0}.example.test/v1\"\napi_key_env = \"P{0}_API_KEY\"\n"
        "models = [\"m0\", \"m1\", \"m2\", \"m3\"]\ncontext_window = 200000\n"
        "headers = {{ \"User-Agent\" = \"Kestovan\" }}\n"
        "price = {{ cache_hit = 0.1, input = 1.0, output = 2.0, currency = \"$\" }}\n"
        "[providers.model_overrides.m1]\nsupported_efforts = [\"low\", \"high\"]\n"
        "default_effort = \"high\"\n",
        i);
  }
  return text;
}

void BM_DecodeTOMLFile(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "kestovan-decode-bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/kestovan.toml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first decode.
  std::ofstream(path) << providersFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Decoding writes into cfg, so each iteration starts from fresh defaults; building them is
    // part of the measured time.
    Config cfg = Default();
    auto meta = decodeTOMLFile(path, cfg);
    if (!meta) state.SkipWithError(meta.error().Message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DecodeTOMLFile)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_NetworkProxySpec(benchmark::State& state) {
  Config cfg = Default();
  (void)DecodeTOML(providersFile(40), cfg);
  // The 40 providers were decoded before the loop, so only the derivation is timed.
  for (auto _ : state) benchmark::DoNotOptimize(NetworkProxySpec(&cfg));
}
BENCHMARK(BM_NetworkProxySpec)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
