// Uploads and downloads of 64 MiB through the system's SFTP server over a socket pair: the
// throughput of our pipelined client without SSH (target: at least 100 MB/s each way).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/context.h"
#include "remote/sftpfs/fs.h"
#include "remote/sftpfs/sftp_server_testing.h"
#include "testsupport/temp_dir.h"

namespace {

namespace base = kestovan::base;
namespace sftpfs = kestovan::remote::sftpfs;

// 64 << 20 is 67,108,864 bytes, which is 64 of the 1 MiB blocks used below.
constexpr size_t kSize = 64 << 20;

// dir is declared before server, so it is created first and removed last: the served directory
// outlives the server working in it.
struct benchServer {
  benchServer() {
    sftpfs::testing::SftpServerOptions opts;
    opts.Home = dir.path();
    auto s = sftpfs::testing::SftpServer::Start(opts);
    // A constructor has no benchmark state to report a failure to, so a failed start ends the
    // process.
    if (!s) std::abort();
    server = std::move(*s);
  }
  kestovan::testsupport::TempDir dir{"sftp-bench-"};
  std::unique_ptr<sftpfs::testing::SftpServer> server;
};

void BM_Upload(benchmark::State& state) {
  benchServer b;
  const std::string block(1 << 20, 'u');
  for (auto _ : state) {
    size_t sent = 0;
    auto n = b.server->fs()->UploadAtomic(
        base::Context(), b.dir / "up.bin",
        [&](char* buf, size_t len) -> base::Result<size_t> {
          // The smallest of the room offered, the bytes still owed and the block. With len 32768,
          // call 2048 brings sent to kSize, and a further call returns 0, the end of the data.
          const size_t k = std::min({len, kSize - sent, block.size()});
          std::copy_n(block.data(), k, buf);
          sent += k;
          return k;
        },
        0);
    if (!n || *n != static_cast<int64_t>(kSize)) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  // The rate counter multiplies this per-iteration figure by the iterations and divides by the
  // elapsed time: 10 iterations in 5 s give 671.09 / 5, about 134 MB/s.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download(benchmark::State& state) {
  benchServer b;
  {
    // The inner scope closes the stream, flushing the whole file to disk before the first
    // download.
    std::ofstream out(b.dir / "down.bin", std::ios::binary);
    const std::string block(1 << 20, 'd');
    for (size_t i = 0; i < kSize / block.size(); ++i) out << block;
  }
  for (auto _ : state) {
    size_t got = 0;
    auto n =
        b.server->fs()->Download(base::Context(), b.dir / "down.bin", [&](std::string_view data) {
          got += data.size();
          return base::Error();
        });
    if (!n || got != kSize) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
