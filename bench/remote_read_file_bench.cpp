// A remote file preview through the desktop's remote-host manager: ReadFile of a 4 MiB text file
// over the built-in SSH client's SFTP layer against OpenSSH on loopback (a stat and the bounded,
// pipelined read). Target: under 150 ms a call.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "desktop/remote_app.h"
#include "remote/bootstrap/bootstrap_testing.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace {

namespace base = kestovan::base;
namespace desktop = kestovan::desktop;
namespace testsupport = kestovan::testsupport;

constexpr size_t kFileSize = 4 * 1024 * 1024;

void BM_ReadRemoteFile4MiB(benchmark::State& state) {
  testsupport::TempDir local("read-bench-local-");
  testsupport::TempDir home("read-bench-home-");
  testsupport::Sshd sshd(
      testsupport::SshdOptions{.ForceHome = home.path(), .ForceEnv = {"PATH=/usr/bin:/bin"}});
  const std::string path = home / "big.txt";
  std::ofstream(path) << std::string(kFileSize, 'x');

  auto client = kestovan::remote::bootstrap::bootstraptest::StartClient(sshd, local.path());
  if (!client) return state.SkipWithError("no connection to the loopback sshd");
  auto manager = std::make_shared<desktop::desktopRemoteManager>(nullptr);
  auto record = std::make_shared<desktop::managedHost>();
  record->client = desktop::newBuiltinSSHClient(client);
  {
    std::lock_guard lock(manager->mu);
    manager->hosts["box"] = record;
  }
  // The file layer is made once per connection: its start is not part of a call.
  if (auto fs = record->client->SFTP(); !fs) {
    return state.SkipWithError(fs.error().Message().c_str());
  }
  for (auto _ : state) {
    auto preview = manager->ReadFile(base::Background(), "box", path);
    if (!preview) return state.SkipWithError(preview.error().Message().c_str());
    if (preview->Body.size() != kFileSize || preview->Binary || !preview->Err.empty()) {
      return state.SkipWithError("the preview is not the whole text file");
    }
    benchmark::DoNotOptimize(preview->Body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  manager->Close();
}
BENCHMARK(BM_ReadRemoteFile4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
