// Memory of a self-upgrade with a 100 MiB archive: the archive and the checksum list fetched over
// HTTPS from the loopback fake with their declared sizes, the digest checked, the executable
// (about 100 MiB, incompressible) taken out and swapped into a folder of the benchmark's own.
// The archive and the executable are both held in memory, so the whole process's peak resident
// size (getrusage's ru_maxrss) must stay under three times the archive's size; the run fails
// above that.
//
// The fake serves the archive from a file in pieces and the archive is written to that file as a
// stream, so the process holds next to nothing of it before the download starts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "cli/upgrade_internal.h"
#include "netclient/https_fake_testing.h"
#include "release_archive_bench.h"
#include "testsupport/temp_dir.h"

namespace {

namespace cli = kestovan::cli;
using kestovan::benchsupport::kMiB;
using kestovan::benchsupport::maxRSSKiB;

constexpr size_t kProgramSize = 100 * kMiB;
constexpr const char* kAssetName = "kestovan-linux-amd64.tar.gz";

// Writes the archive to path as a stream: one incompressible program of kProgramSize.
bool writeArchive(const std::string& path) {
  return kestovan::benchsupport::writeNoiseArchive(path,
                                                   {{"kestovan-v1.20.0/kestovan", kProgramSize}});
}

void BM_UpgradeWith100MiBArchive(benchmark::State& state) {
  kestovan::netclient::testing::HTTPSFake fake;
  if (!fake.ready()) {
    state.SkipWithError("the HTTPS fake did not start");
    return;
  }
  kestovan::testsupport::TempDir dir("kestovan-upgrade-bench-");
  const std::string file = dir / kAssetName;
  if (!writeArchive(file)) {
    state.SkipWithError("cannot write the archive");
    return;
  }
  auto [size, digest] = kestovan::benchsupport::sizeAndDigest(file);
  const std::string sums = digest + "  " + kAssetName + "\n";
  fake.Serve("/SHA256SUMS", 200, sums);
  kestovan::benchsupport::serveFileInPieces(fake, "/archive", file, size);
  kestovan::netclient::HTTPClient client(kestovan::netclient::NewTransport(
      kestovan::netclient::TransportOptions{.CAFile = fake.CAFile()},
      kestovan::netclient::ProxyChooser()));
  const std::string exe = dir / "kestovan";
  std::ofstream(exe) << "old program";
  const cli::executableLocator locate = [exe] { return kestovan::base::Result<std::string>(exe); };

  // The first transfer loads libcurl and sets up TLS: a cost of the process, paid before.
  auto warm =
      cli::fetchBytesSized(client, fake.URL("/SHA256SUMS"), static_cast<int64_t>(sums.size()));
  if (!warm) {
    state.SkipWithError(warm.error().Message().c_str());
    return;
  }
  const long baseline = maxRSSKiB();
  long peak = baseline;
  for (auto _ : state) {
    auto archive = cli::fetchBytesSized(client, fake.URL("/archive"), static_cast<int64_t>(size));
    auto list =
        cli::fetchBytesSized(client, fake.URL("/SHA256SUMS"), static_cast<int64_t>(sums.size()));
    if (!archive || !list) {
      state.SkipWithError(!archive ? archive.error().Message().c_str()
                                   : list.error().Message().c_str());
      return;
    }
    if (auto err = cli::verifyChecksum(*archive, kAssetName, *list)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    auto binary = cli::extractBinary(*archive, kAssetName, "kestovan");
    if (!binary || binary->size() != kProgramSize) {
      state.SkipWithError(binary ? "wrong program size" : binary.error().Message().c_str());
      return;
    }
    archive->clear();
    archive->shrink_to_fit();
    if (auto err = cli::replaceBinary(*binary, locate)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    peak = std::max(peak, maxRSSKiB());
  }
  const double archive_mib = static_cast<double>(size) / kMiB;
  state.counters["archive_MiB"] = archive_mib;
  state.counters["baseline_MiB"] = static_cast<double>(baseline) / 1024.0;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_per_archive"] = static_cast<double>(peak) / 1024.0 / archive_mib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  if (static_cast<double>(peak) / 1024.0 > 3 * archive_mib) {
    state.SkipWithError("the upgrade's peak memory is above three times the archive");
  }
}
BENCHMARK(BM_UpgradeWith100MiBArchive)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
