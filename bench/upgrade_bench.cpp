// Memory of a self-upgrade with a 100 MiB archive: the archive and the checksum list fetched over
// HTTPS from the loopback fake with their declared sizes, the digest checked, the executable
// (about 100 MiB, incompressible) taken out and swapped into a folder of the benchmark's own.
// The archive and the executable are both held in memory, so the whole process's peak resident
// size (getrusage's ru_maxrss) must stay under three times the archive's size; the run fails
// above that.
//
// The fake serves the archive from a file in pieces and the archive is written to that file as a
// stream, so the process holds next to nothing of it before the download starts.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "base/digest.h"
#include "cli/upgrade_internal.h"
#include "netclient/https_fake_testing.h"

namespace {

namespace cli = kestovan::cli;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kProgramSize = 100 * kMiB;
constexpr const char* kAssetName = "kestovan-linux-amd64.tar.gz";

long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The archive at path: one incompressible program of kProgramSize, written as a stream. Its size
// and SHA-256 (hex), or size 0 on failure.
std::pair<size_t, std::string> writeArchive(const std::string& path) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "kestovan-v1.20.0/kestovan");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  archive_entry_set_size(entry, static_cast<la_int64_t>(kProgramSize));
  ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
  archive_entry_free(entry);
  std::string buf(kMiB, '\0');
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (size_t left = kProgramSize; ok && left > 0; left -= buf.size()) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (int b = 0; b < 8; ++b) buf[i + b] = static_cast<char>(state >> (8 * b));
    }
    ok = archive_write_data(a, buf.data(), buf.size()) == static_cast<la_ssize_t>(buf.size());
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  if (!ok) return {0, ""};

  std::ifstream in(path, std::ios::binary);
  kestovan::base::Sha256Hasher h;
  size_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    h.Write(std::string_view(buf.data(), n));
    total += n;
  }
  auto sum = h.Sum();
  return {total, kestovan::base::HexEncode(
                     std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()))};
}

void BM_UpgradeWith100MiBArchive(benchmark::State& state) {
  kestovan::netclient::testing::HTTPSFake fake;
  if (!fake.ready()) {
    state.SkipWithError("the HTTPS fake did not start");
    return;
  }
  kestovan::testsupport::TempDir dir("kestovan-upgrade-bench-");
  const std::string file = dir / kAssetName;
  auto [size, digest] = writeArchive(file);
  if (size == 0) {
    state.SkipWithError("cannot write the archive");
    return;
  }
  const std::string sums = digest + "  " + kAssetName + "\n";
  fake.Serve("/SHA256SUMS", 200, sums);
  fake.Handle("/archive", [file, size](const httplib::Request&, httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    res.set_content_provider(
        size, "application/octet-stream",
        [in](size_t offset, size_t length, httplib::DataSink& sink) {
          static thread_local std::string buf(256 << 10, '\0');
          in->seekg(static_cast<std::streamoff>(offset));
          in->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
          return in->gcount() > 0 && sink.write(buf.data(), static_cast<size_t>(in->gcount()));
        });
  });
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
