// An attachment image back as a data URL (target: under 150 ms for a 10 MB image): ImageDataURL of
// a file of exactly the image limit in a fresh workspace's attachment folder, which is the checked
// read (identity and size around it), the type sniffing and the Base64 text.
//
// The file is a small PNG followed by filler up to the limit: sniffing looks at its head only, so
// the filler changes nothing but the amount read and encoded.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "control/attachments.h"
#include "control/images.h"
#include "control/images_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

struct benchWorkspace {
  benchWorkspace() {
    char tmpl[] = "/tmp/attachment-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    std::string data = control::testing::PngBytes(64, 64);
    std::minstd_rand rng(3);
    while (data.size() < static_cast<size_t>(control::kMaxImageBytes)) {
      data.push_back(static_cast<char>(rng()));
    }
    auto saved = control::SaveImageBytesInRoot(root, "image/png", data);
    if (!saved) {
      std::fprintf(stderr, "save: %s\n", saved.error().Message().c_str());
      std::abort();
    }
    path = *saved;
  }
  ~benchWorkspace() { fs::remove_all(root); }

  std::string root;
  std::string path;
};

void BM_ImageDataURL10MB(benchmark::State& state) {
  static benchWorkspace ws;
  size_t out = 0;
  for (auto _ : state) {
    auto url = control::ImageDataURLInRoot(ws.root, ws.path);
    if (!url) {
      state.SkipWithError(url.error().Message().c_str());
      break;
    }
    out = url->size();
    benchmark::DoNotOptimize(url);
  }
  state.counters["out_MB"] = static_cast<double>(out) / 1048576;
}
BENCHMARK(BM_ImageDataURL10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
