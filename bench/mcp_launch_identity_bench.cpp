// What the launch identity of a stdio MCP server costs when its executable is large (100 MB, as
// bundled runtimes are): every start of a server that needs launch approval, and every check of a
// stored grant, computes it. The executable's digest is read once per file and remembered while
// the file stays as it is; the read itself is measured apart.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "mcp/authorization.h"
#include "mcp/server_spec.h"
#include "mcplaunch/mcplaunch.h"

namespace {

namespace mcp = kestovan::mcp;

constexpr size_t kExecutableBytes = 100u << 20;

class LaunchIdentityBench : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State&) override {
    char tmpl[] = "/tmp/mcp-launch-identity-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/server";
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(path_, std::ios::binary);
    for (size_t written = 0; written < kExecutableBytes; written += block.size()) out << block;
    out.close();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    spec_.Name = "big";
    spec_.Command = path_;
    spec_.Args = {"--stdio"};
    spec_.Env = {{"NODE_OPTIONS", "--max-old-space-size=512"}};
    spec_.WorkspaceRoot = dir_;
    spec_.RequireLaunchApproval = true;
  }
  void TearDown(benchmark::State&) override { std::filesystem::remove_all(dir_); }

 protected:
  std::string dir_;
  std::string path_;
  mcp::Spec spec_;
};

// A file just written is read on every computation (as on the first start of a server).
BENCHMARK_DEFINE_F(LaunchIdentityBench, FileSHA256_100MB_Read)(benchmark::State& state) {
  for (auto _ : state) {
    auto sum = kestovan::mcplaunch::fileSHA256At(path_, kestovan::base::Time{});
    if (!sum) state.SkipWithError(sum.error().Message().c_str());
    benchmark::DoNotOptimize(sum);
  }
}

// A settled executable: its digest is remembered after the first read.
BENCHMARK_DEFINE_F(LaunchIdentityBench, Identity100MB_Settled)(benchmark::State& state) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  (void)kestovan::mcplaunch::FileSHA256(path_);
  for (auto _ : state) {
    auto digest = mcp::projectLaunchIdentityDigest(kestovan::base::Background(), spec_);
    if (!digest) state.SkipWithError(digest.error().Message().c_str());
    benchmark::DoNotOptimize(digest);
  }
}

BENCHMARK_REGISTER_F(LaunchIdentityBench, FileSHA256_100MB_Read)->Unit(benchmark::kMillisecond);
BENCHMARK_REGISTER_F(LaunchIdentityBench, Identity100MB_Settled)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
