// "remote test" in-process against OpenSSH on loopback: one round is building the client from the
// registry, dialling, the host-key check against a recorded key, key authentication, running
// "uname -sm && whoami" and closing (target: under 300 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "cli/remote_hosts.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace {

namespace base = kestovan::base;
namespace cli = kestovan::cli;
namespace testsupport = kestovan::testsupport;

void BM_RemoteTestRound(benchmark::State& state) {
  testsupport::TempDir dir("remote-test-bench-");
  std::filesystem::create_directories(dir / "user/.ssh");
  base::env::Set("HOME", dir / "user");
  base::env::Set("KESTOVAN_HOME", dir / "home");
  base::env::Set("KESTOVAN_STATE_HOME", dir / "home");
  base::env::Unset("SSH_AUTH_SOCK");
  std::filesystem::current_path(dir.path());
  testsupport::Sshd sshd;
  std::ofstream(dir / "user/.ssh/known_hosts")
      << sshd.KnownHostsName() << " " << sshd.HostKeyLine() << "\n";
  std::FILE* sink = std::fopen("/dev/null", "w");
  const std::string target = sshd.User() + "@127.0.0.1:" + std::to_string(sshd.Port());
  if (cli::remoteAddCLI({"box", target, "--identity", sshd.ClientKeyPath()}, sink, stderr) != 0) {
    state.SkipWithError("remote add failed");
    std::fclose(sink);
    return;
  }
  for (auto _ : state) {
    if (cli::remoteTestCLI({"box"}, sink, stderr) != 0) {
      state.SkipWithError("remote test failed");
      break;
    }
  }
  std::fclose(sink);
}
BENCHMARK(BM_RemoteTestRound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
