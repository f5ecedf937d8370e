// Shrinking an image for the model: compressForVision on a 4000 x 3000 picture (decode, Catmull-Rom
// scaling to 1568 x 1176, encode) as PNG, JPEG and WebP input, and a small image it sends
// unchanged (header read only).
//
// The pictures are a smooth gradient with a little noise, so that neither encoder gets a trivial
// input. Counters: "in_KB" the input bytes, "out_KB" the bytes sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

#include "control/images.h"
#include "control/images_testing.h"

namespace {

namespace ct = kestovan::control::testing;

ct::Rgba benchPhotoPixel(int x, int y) {
  static thread_local std::minstd_rand rng(7);
  const int n = static_cast<int>(rng() % 9) - 4;
  const auto c = [&](int v) { return static_cast<uint8_t>(std::clamp(v + n, 0, 255)); };
  return {c(x * 255 / 4000), c(y * 255 / 3000), c((x + y) * 255 / 7000), 255};
}

void benchCompress(benchmark::State& state, const std::string& data, const char* mime) {
  size_t out = 0;
  for (auto _ : state) {
    auto img = kestovan::control::compressForVision(data, mime);
    out = img.Data.size();
    benchmark::DoNotOptimize(img);
  }
  state.counters["in_KB"] = static_cast<double>(data.size()) / 1024;
  state.counters["out_KB"] = static_cast<double>(out) / 1024;
}

void BM_CompressPng4000x3000(benchmark::State& state) {
  static const std::string png = ct::PngBytes(4000, 3000, benchPhotoPixel);
  benchCompress(state, png, "image/png");
}
BENCHMARK(BM_CompressPng4000x3000)->Unit(benchmark::kMillisecond);

void BM_CompressJpeg4000x3000(benchmark::State& state) {
  static const std::string jpeg = ct::JpegBytes(4000, 3000, benchPhotoPixel);
  benchCompress(state, jpeg, "image/jpeg");
}
BENCHMARK(BM_CompressJpeg4000x3000)->Unit(benchmark::kMillisecond);

void BM_CompressWebP4000x3000(benchmark::State& state) {
  static const std::string webp = ct::WebPBytes(4000, 3000, benchPhotoPixel);
  benchCompress(state, webp, "image/webp");
}
BENCHMARK(BM_CompressWebP4000x3000)->Unit(benchmark::kMillisecond);

void BM_CompressSmallPngUnchanged(benchmark::State& state) {
  static const std::string png = ct::PngBytes(1200, 900, benchPhotoPixel);
  benchCompress(state, png, "image/png");
}
BENCHMARK(BM_CompressSmallPngUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
