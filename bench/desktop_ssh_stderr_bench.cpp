// 100 MB of OpenSSH debug output on standard error while the workbench stream carries 16 MiB on
// standard output: the capture stays within its 64 KiB budget, and the copy of standard error
// never stalls the stream (a stalled copy would leave the client blocked on a full pipe and this
// run would not end). The fake client is a shell script writing both at once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "desktop/remote_ssh_transport.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

constexpr uint64_t kStderrBytes = 100ull * 1000 * 1000;
constexpr uint64_t kStdoutBytes = 16ull << 20;

void BM_SSHStderrFlood(benchmark::State& state) {
  testsupport::TempDir dir("kestovan-ssh-bench-");
  const std::string ssh = dir / "ssh";
  std::ofstream(ssh) << "#!/bin/sh\n"
                     << "(head -c " << kStderrBytes << " /dev/zero | tr '\\0' 'd' >&2) &\n"
                     << "head -c " << kStdoutBytes << " /dev/zero\n"
                     << "wait\n";
  fs::permissions(ssh, fs::perms::owner_all);
  base::env::ScopedOverride env({{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}});

  desktop::RemoteSSHTransportFactory factory{.SSHExecutable = ssh};
  std::string buf(64 * 1024, '\0');
  desktop::RemoteSSHDiagnostic last;
  for (auto _ : state) {
    auto t = factory.StartConfigured(base::Background(), "bench", "", 0, "", "");
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      return;
    }
    uint64_t read = 0;
    for (;;) {
      auto n = (*t)->Read(buf);
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        return;
      }
      if (*n == 0) break;
      read += *n;
    }
    if (read != kStdoutBytes) state.SkipWithError("short standard output");
    last = (*t)->Diagnostic();
  }
  state.counters["stderr_total"] = static_cast<double>(last.TotalBytes);
  state.counters["stderr_kept"] = static_cast<double>(last.CapturedBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kStdoutBytes + kStderrBytes)));
}
BENCHMARK(BM_SSHStderrFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
