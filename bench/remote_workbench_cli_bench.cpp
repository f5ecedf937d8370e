// EnsureWorkbenchCLI when the host already has the program, over the supervised SSH client to
// OpenSSH on loopback: found on the search path (one probe) and found in the per-build folder
// (two probes and the home's SFTP look-up). Target: under 100 ms each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/bootstrap_testing.h"
#include "remote/bootstrap/internal.h"
#include "remote/bootstrap/workbench.h"
#include "remote/client.h"
#include "remote/protocol/buildid.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace {

namespace base = kestovan::base;
namespace remote = kestovan::remote;
namespace bootstrap = kestovan::remote::bootstrap;
namespace testsupport = kestovan::testsupport;
namespace fs = std::filesystem;
namespace bootstraptest = kestovan::remote::bootstrap::bootstraptest;

remote::protocol::BuildID benchBuild(std::string_view revision) {
  return remote::protocol::NewBuildID("v1.2.3", revision).first;
}

// A stand-in program that prints the build identity line of b.
void writeFake(const fs::path& path, const remote::protocol::BuildID& b) {
  bootstraptest::WriteScript(path, "echo '" + bootstraptest::BuildLine(b) + "'\n");
}

// The remote side's home with a search-path program of one build and a per-build program of
// another, and one connected client.
struct benchWorld {
  benchWorld()
      : local("wb-bench-local-"),
        home("wb-bench-home-"),
        sshd(testsupport::SshdOptions{
            .ForceHome = home.path(),
            .ForceEnv = {"PATH=" + (local / "bin") + ":/usr/bin:/bin", "LANG=C"}}) {
    base::env::Unset("SSH_AUTH_SOCK");
    writeFake(local / "bin/kestovan", onPath);
    writeFake(bootstrap::workbenchBinPath(fs::canonical(home.path()).string(), perBuild),
              perBuild);
    client = bootstraptest::StartClient(sshd, local.path());
    if (client) conn = std::make_unique<bootstrap::ClientConn>(client);
  }
  ~benchWorld() {
    if (client) client->Close();
  }

  remote::protocol::BuildID onPath = benchBuild("0123456789abcdef0123456789abcdef01234567");
  remote::protocol::BuildID perBuild = benchBuild("fedcba9876543210fedcba9876543210fedcba98");
  testsupport::TempDir local;
  testsupport::TempDir home;
  testsupport::Sshd sshd;
  std::shared_ptr<remote::Client> client;
  std::unique_ptr<bootstrap::ClientConn> conn;
};

benchWorld& world() {
  static benchWorld w;
  return w;
}

void BM_EnsureWorkbenchCLIReuse(benchmark::State& state) {
  benchWorld& w = world();
  if (!w.conn) return state.SkipWithError("the client did not connect");
  const bootstrap::WorkbenchOptions o{.Install = "never",
                                      .ExpectedBuild = state.range(0) == 0 ? w.onPath : w.perBuild};
  for (auto _ : state) {
    auto got = bootstrap::EnsureWorkbenchCLI(base::Background(), *w.conn, o);
    if (!got) return state.SkipWithError(got.error().Message().c_str());
    if (got->Installed) return state.SkipWithError("installed instead of reused");
  }
}
BENCHMARK(BM_EnsureWorkbenchCLIReuse)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("per_build")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
