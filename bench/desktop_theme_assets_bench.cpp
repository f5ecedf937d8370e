// Theme images through the desktop's asset chain.
//
// BM_ServeUserImage16MiB: one request for a user pack's 16 MiB image, as the web view makes it:
// the file hashed in full and checked as an image, the answer made, and its bytes read as the
// shell reads them (target: under 50 ms).
// BM_ServeOfficialBackground: one request for an official pack's background (read back from the
// embedded tree and checked against its digest).
// BM_UserImageURLWarm / BM_UserImageURLCold: the URL of that 16 MiB image as the pack views build
// it, with the digest cache warm (one lstat) and cold (a full SHA-256 each time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/theme_assets.h"
#include "desktop/theme_image.h"
#include "desktop/theme_official.h"

namespace {

namespace fs = std::filesystem;
using kestovan::desktop::App;
using kestovan::desktop::AssetHandler;
using kestovan::desktop::AssetRequest;
using kestovan::desktop::AssetResponse;

uint32_t crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (const char ch : bytes) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string pngChunk(std::string_view type, std::string_view data) {
  std::string typed = std::string(type) + std::string(data);
  return be32(static_cast<uint32_t>(data.size())) + typed + be32(crc32(typed));
}

// A PNG of 2560x1440 by its header, exactly the 16 MiB an image may have: the bulk is a private
// ancillary chunk, which a reader skips.
std::string bigPNG() {
  const std::string ihdr = be32(2560) + be32(1440) + std::string("\x08\x02\x00\x00\x00", 5);
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  std::string head = "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", ihdr);
  const std::string tail = pngChunk("IDAT", idat) + pngChunk("IEND", "");
  const size_t fill = kestovan::desktop::kThemeImageMaxBytes - head.size() - tail.size() - 12;
  std::string bulk(fill, '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 131 + (i >> 12));
  return head + pngChunk("bnCh", bulk) + tail;
}

// A state folder with the user pack "bench" holding the 16 MiB "home.png", and the App's chain in
// the entry's order. Made once per process and removed at exit.
class Fixture {
 public:
  Fixture() {
    dir_ = fs::temp_directory_path() / fmt::format("desktop_theme_assets_bench_{}", ::getpid());
    fs::create_directories(dir_ / "themes" / "bench");
    kestovan::base::env::Set("KESTOVAN_STATE_HOME", dir_.string());
    std::ofstream(dir_ / "themes" / "bench" / "home.png", std::ios::binary) << bigPNG();
    app_ = kestovan::desktop::NewApp();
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

 private:
  fs::path dir_;
  std::shared_ptr<App> app_;
  AssetHandler chain_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// What the shell does with an answer: read its file range in chunks (or take its body).
int64_t readAnswer(const AssetResponse& resp, std::vector<char>& buf) {
  if (!resp.file) return static_cast<int64_t>(resp.body.size());
  int64_t done = 0;
  while (done < resp.fileLength) {
    const auto want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), resp.fileLength - done));
    const ssize_t n = ::pread(resp.file.get(), buf.data(), want, resp.fileOffset + done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

void serveLoop(benchmark::State& state, const std::string& url) {
  const AssetHandler& chain = fixture().chain();
  std::vector<char> buf(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    AssetRequest req{"GET", url, "", {}};
    AssetResponse resp;
    chain(req, resp);
    if (resp.status != 200) {
      state.SkipWithError(fmt::format("answered {}", resp.status).c_str());
      break;
    }
    bytes += readAnswer(resp, buf);
  }
  state.SetBytesProcessed(bytes);
}

void BM_ServeUserImage16MiB(benchmark::State& state) {
  fixture();
  const std::string url = kestovan::desktop::themeBackgroundURL("bench", "home.png");
  if (url.empty()) {
    state.SkipWithError("no URL for the bench image");
    return;
  }
  serveLoop(state, url);
}
BENCHMARK(BM_ServeUserImage16MiB)->Unit(benchmark::kMillisecond);

void BM_ServeOfficialBackground(benchmark::State& state) {
  fixture();
  const auto packs = kestovan::desktop::officialThemes();
  if (packs.empty() || !packs.front().manifest.background) {
    state.SkipWithError("no official pack");
    return;
  }
  serveLoop(state, kestovan::desktop::officialAssetURL(packs.front().manifest.id,
                                                       packs.front().manifest.background->image));
}
BENCHMARK(BM_ServeOfficialBackground)->Unit(benchmark::kMillisecond);

void BM_UserImageURLWarm(benchmark::State& state) {
  fixture();
  kestovan::desktop::themeBackgroundURL("bench", "home.png");
  for (auto _ : state) {
    std::string url = kestovan::desktop::themeBackgroundURL("bench", "home.png");
    if (url.empty()) {
      state.SkipWithError("no URL for the bench image");
      break;
    }
    benchmark::DoNotOptimize(url.data());
  }
}
BENCHMARK(BM_UserImageURLWarm)->Unit(benchmark::kMicrosecond);

void BM_UserImageURLCold(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    kestovan::desktop::clearThemeDigestCache();
    std::string url = kestovan::desktop::themeBackgroundURL("bench", "home.png");
    if (url.empty()) {
      state.SkipWithError("no URL for the bench image");
      break;
    }
    benchmark::DoNotOptimize(url.data());
  }
}
BENCHMARK(BM_UserImageURLCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
