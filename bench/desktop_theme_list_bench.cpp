// The theme gallery's list: ListThemePacks over the six base styles, the eight official packs and
// 50 user packs, each with a home and a task background of 16 MiB (distinct bytes, so every image
// has its own digest).
//
// BM_ListThemePacksWarm: the images unchanged since the last listing, so every URL takes its
// digest from the file-identity cache (target: well under 50 ms).
// BM_ListThemePacksCold: the digest cache emptied before each listing, so all 100 images are
// read and hashed (1.6 GiB of SHA-256: bound by the hash and the page cache).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/env.h"
#include "desktop/app.h"
#include "desktop/theme_assets.h"
#include "desktop/theme_image.h"
#include "desktop/theme_store.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;

constexpr int kUserPacks = 50;

// A complete 1×1 PNG; the rest of each image is padding after its end, which the header checks
// never read.
const std::string kBenchPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

bool writeFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == data.size();
}

struct themeListFixture {
  testsupport::TempDir tmp;
  base::env::ScopedOverride env{
      std::map<std::string, std::string>{{"KESTOVAN_HOME", tmp / "home"},
                                         {"KESTOVAN_STATE_HOME", tmp / "state"},
                                         {"HOME", tmp / "user"}}};
  std::shared_ptr<desktop::App> app = desktop::NewApp();
  bool ok = true;

  themeListFixture() {
    std::string image(desktop::kThemeImageMaxBytes, '\0');
    image.replace(0, kBenchPNG.size(), kBenchPNG);
    for (int i = 0; i < kUserPacks && ok; ++i) {
      const std::string id = fmt::format("bench-pack-{}", i);
      const std::string dir = desktop::themeDir(id);
      std::filesystem::create_directories(dir);
      for (const char* name : {"home.png", "task.png"}) {
        // Distinct bytes after the end marker: a digest of its own for every image.
        const std::string tag = fmt::format("{}/{}", id, name);
        image.replace(kBenchPNG.size(), tag.size() + 1, tag + '#');
        ok = ok && writeFile(dir + "/" + name, image);
      }
      ok = ok && writeFile(dir + "/theme.json", fmt::format(R"({{"schemaVersion": 2,
  "id": "{}", "name": "Bench {}", "baseStyle": "slate", "tokens": {{}},
  "recipes": {{"density": "comfortable", "corners": "soft"}},
  "background": {{"image": "home.png", "focusX": 0.5, "focusY": 0.5, "homeOpacity": 1,
                  "taskOpacity": 0.5, "overlayStrength": 0.2}},
  "taskBackground": {{"image": "task.png", "focusX": 0.5, "focusY": 0.5, "opacity": 0.4,
                      "overlayStrength": 0.2}}}})",
                                                            id, i));
    }
  }

  // One listing; false unless it has every pack with both URLs of every user pack.
  bool list() {
    auto packs = app->ListThemePacks();
    if (!packs || packs->size() != 14 + kUserPacks) return false;
    for (size_t i = 14; i < packs->size(); ++i) {
      if ((*packs)[i].backgroundUrl.empty() || (*packs)[i].taskBackgroundUrl.empty()) return false;
    }
    return true;
  }
};

void BM_ListThemePacksWarm(benchmark::State& state) {
  themeListFixture f;
  if (!f.ok || !f.list()) {
    state.SkipWithError("the user packs could not be written or listed");
    return;
  }
  for (auto _ : state) {
    if (!f.list()) {
      state.SkipWithError("a listing lacked packs or URLs");
      break;
    }
  }
  state.counters["userPacks"] = kUserPacks;
}
BENCHMARK(BM_ListThemePacksWarm)->Unit(benchmark::kMillisecond);

void BM_ListThemePacksCold(benchmark::State& state) {
  themeListFixture f;
  if (!f.ok) {
    state.SkipWithError("the user packs could not be written");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    desktop::clearThemeDigestCache();
    state.ResumeTiming();
    if (!f.list()) {
      state.SkipWithError("a listing lacked packs or URLs");
      break;
    }
  }
  state.counters["userPacks"] = kUserPacks;
  state.SetBytesProcessed(state.iterations() * 2 * kUserPacks * desktop::kThemeImageMaxBytes);
}
BENCHMARK(BM_ListThemePacksCold)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
