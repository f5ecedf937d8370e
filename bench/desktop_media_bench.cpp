// Workspace media through the asset chain: a video preview seeks by Range requests, so each
// request goes through the middlewares (token look-up, open, validators, range) and the shell then
// reads the answered file range. Target: at least 200 MB/s for 1 MiB ranges.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/media.h"

namespace {

namespace fs = std::filesystem;
using kestovan::desktop::App;
using kestovan::desktop::AssetHandler;
using kestovan::desktop::AssetRequest;
using kestovan::desktop::AssetResponse;

constexpr int64_t kFileSize = 64 << 20;

// One 64 MiB media file, a token for it and the App's chain in the entry's order. Made once per
// process and removed at exit.
class Fixture {
 public:
  Fixture() {
    dir_ = fs::temp_directory_path() / fmt::format("desktop_media_bench_{}", ::getpid());
    fs::create_directories(dir_);
    const std::string path = (dir_ / "clip.mp4").string();
    {
      std::ofstream out(path, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
      for (int64_t i = 0; i < kFileSize / static_cast<int64_t>(block.size()); ++i) out << block;
    }
    app_ = kestovan::desktop::NewApp();
    token_ = app_->ensureMediaTokenStore()->create(path, "clip.mp4", "video/mp4", "video",
                                                   kFileSize, kestovan::base::RealClock().Now());
    chain_ = kestovan::desktop::ChainAssetHandlers(
        {
            [this](AssetHandler n) { return app_->jsProfilingMiddleware(std::move(n)); },
            [this](AssetHandler n) { return app_->remoteMarkdownImageMiddleware(std::move(n)); },
            [this](AssetHandler n) { return app_->workspaceMediaMiddleware(std::move(n)); },
            [this](AssetHandler n) { return app_->themeAssetMiddleware(std::move(n)); },
        },
        [](const AssetRequest&, AssetResponse& resp) { resp.status = 404; });
  }
  ~Fixture() { fs::remove_all(dir_); }

  const AssetHandler& chain() const { return chain_; }
  std::string url() const { return "/__kestovan_workspace_media/" + token_ + "/clip.mp4"; }

 private:
  fs::path dir_;
  std::shared_ptr<App> app_;
  std::string token_;
  AssetHandler chain_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// What the shell does with a file answer: read the range in chunks and hand them on.
int64_t readAnswer(const AssetResponse& resp, std::vector<char>& buf) {
  int64_t done = 0;
  while (done < resp.fileLength) {
    const auto want =
        static_cast<size_t>(std::min<int64_t>(resp.fileLength - done, std::ssize(buf)));
    const ssize_t n = ::pread(resp.file.get(), buf.data(), want, resp.fileOffset + done);
    if (n <= 0) break;
    benchmark::DoNotOptimize(buf.data());
    done += n;
  }
  return done;
}

// Range requests of state.range(0) bytes walking through the file, each answered and read.
void BM_MediaRangeRead(benchmark::State& state) {
  const auto& f = fixture();
  const int64_t chunk = state.range(0);
  const std::string url = f.url();
  std::vector<char> buf(256 << 10);
  int64_t offset = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (offset + chunk > kFileSize) offset = 0;
    AssetRequest req{
        "GET", url, "", {{"Range", fmt::format("bytes={}-{}", offset, offset + chunk - 1)}}};
    AssetResponse resp;
    f.chain()(req, resp);
    if (resp.status != 206) {
      state.SkipWithError("not a partial answer");
      break;
    }
    bytes += readAnswer(resp, buf);
    offset += chunk;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MediaRangeRead)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMicrosecond);

// The middlewares alone for a Range request (no body read): the cost per seek.
void BM_MediaRangeAnswer(benchmark::State& state) {
  const auto& f = fixture();
  AssetRequest req{"GET", f.url(), "", {{"Range", "bytes=1048576-2097151"}}};
  for (auto _ : state) {
    AssetResponse resp;
    f.chain()(req, resp);
    benchmark::DoNotOptimize(resp.fileLength);
  }
}
BENCHMARK(BM_MediaRangeAnswer)->Unit(benchmark::kMicrosecond);

// The whole file in one answer.
void BM_MediaWholeRead(benchmark::State& state) {
  const auto& f = fixture();
  AssetRequest req{"GET", f.url(), "", {}};
  std::vector<char> buf(256 << 10);
  int64_t bytes = 0;
  for (auto _ : state) {
    AssetResponse resp;
    f.chain()(req, resp);
    bytes += readAnswer(resp, buf);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MediaWholeRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
