// Memory of a release download near its largest: an archive close to the 256 MiB limit holding a
// binary of the full 128 MiB, fetched over HTTPS from the loopback fake, checked and unpacked.
// The archive and the binary are held in memory, so the peak resident size may grow by at most
// their limits together (384 MiB) over the size before the download; the run fails above that.
//
// The fake serves the archive from a file in pieces and the archive is written to that file as a
// stream, so the process itself holds next to nothing before the download starts. The peak is
// getrusage's ru_maxrss: the high-water mark of the whole process, taken before the first download
// (once the client has made one small request) and after each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "netclient/https_fake_testing.h"
#include "release_archive_bench.h"
#include "releaseasset/releaseasset_testing.h"

namespace {

using kestovan::releaseasset::kArchiveLimit;
using kestovan::releaseasset::kBinaryLimit;

using kestovan::benchsupport::kMiB;
using kestovan::benchsupport::maxRSSKiB;
using kestovan::benchsupport::sizeAndDigest;

// Beside the 128 MiB binary: an archive of about 248 MiB. The few MiB left to the limit are the
// transfer's own buffers (netclient keeps up to 1 MiB unread per transfer, in a buffer of up to
// twice that), which come on top of the two payloads; measured here at 1 to 4 MiB.
constexpr size_t kFillerSize = 120 * kMiB;
constexpr const char* kArchiveName = "kestovan-linux-amd64.tar.gz";

// Writes the archive to path as a stream; false on failure.
bool writeArchive(const std::string& path) {
  return kestovan::benchsupport::writeNoiseArchive(
      path, {{"kestovan-v1.2.3/README.md", 4096},
             {"kestovan-v1.2.3/kestovan", kBinaryLimit},
             {"kestovan-v1.2.3/debug-symbols", kFillerSize}});
}

void BM_DownloadLargestRelease(benchmark::State& state) {
  kestovan::netclient::testing::HTTPSFake fake;
  if (!fake.ready()) {
    state.SkipWithError("the HTTPS fake did not start");
    return;
  }
  kestovan::testsupport::TempDir dir("kestovan-release-bench-");
  const std::string file = dir / kArchiveName;
  if (!writeArchive(file)) {
    state.SkipWithError("cannot write the archive");
    return;
  }
  auto [size, digest] = sizeAndDigest(file);
  if (size > kArchiveLimit) {
    state.SkipWithError("the archive came out above the limit");
    return;
  }
  const std::string folder = "/releases/v1.2.3/";
  fake.Serve(folder + "SHA256SUMS", 200, digest + "  " + kArchiveName + "\n");
  kestovan::benchsupport::serveFileInPieces(fake, folder + kArchiveName, file, size);
  kestovan::netclient::HTTPClient client(kestovan::netclient::NewTransport(
      kestovan::netclient::TransportOptions{.CAFile = fake.CAFile()},
      kestovan::netclient::ProxyChooser()));
  const std::string base = fake.URL("/releases");

  // The first transfer loads libcurl and its libraries and sets up TLS: a cost of the process, not
  // of the download, so it is paid before the baseline.
  auto warm = kestovan::releaseasset::fetchBounded(kestovan::base::Background(), client,
                                                   base + "/v1.2.3/SHA256SUMS", kMiB);
  if (!warm) {
    state.SkipWithError(warm.error().Message().c_str());
    return;
  }
  const long baseline = maxRSSKiB();
  long peak = baseline;
  for (auto _ : state) {
    auto binary = kestovan::releaseasset::downloadCLIFromBase(kestovan::base::Background(), client,
                                                              base, "v1.2.3", "linux", "amd64");
    if (!binary || binary->size() != kBinaryLimit) {
      state.SkipWithError(binary ? "wrong binary size" : binary.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(binary->data());
    peak = std::max(peak, maxRSSKiB());
  }
  const double over = static_cast<double>(peak - baseline) / 1024.0;
  const double budget = static_cast<double>(kArchiveLimit + kBinaryLimit) / kMiB;
  state.counters["archive_MiB"] = static_cast<double>(size) / kMiB;
  state.counters["baseline_MiB"] = static_cast<double>(baseline) / 1024.0;
  state.counters["peak_over_baseline_MiB"] = over;
  // What the download holds besides the archive and the binary themselves.
  state.counters["overhead_MiB"] = over - static_cast<double>(size + kBinaryLimit) / kMiB;
  state.counters["budget_MiB"] = budget;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  if (over > budget) state.SkipWithError("the download's peak memory is above its budget");
}
BENCHMARK(BM_DownloadLargestRelease)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
