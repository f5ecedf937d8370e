// Theme package import at its largest, and a bomb.
//
// BM_ImportTwo16MiBImages: a package holding "theme.json" and two images of 16 MiB each (stored),
// checked and extracted into a staging folder (removed after each run). Counters: the peak
// resident growth over the run (target: within 1 MiB + 2 x 16 MiB, whatever the archive claims).
// BM_ImportBomb: a package whose image entry claims 1,000 bytes and inflates to 64 MiB; it is
// refused after 16 MiB + 1 bytes, within the same bound. BM_ImportLinkWithLargeBody: a link entry
// with a 35 MiB body, refused by its type. BM_ImportManyRecords: a package of 790,000 one-byte-name
// directory records (37 MB; the ZIP reader would hold about 160 bytes for each), refused by the
// look at its directory before the reader is given the file (target: under 1 MiB of growth);
// with argument 1 a ZIP64 end record declares one record of 47 bytes, so the refusal comes from
// the walk over the records.
//
// The packages are written as streams, so nothing large is resident before the runs. The peak is
// the kernel's VmHWM, reset before each run through /proc/self/clear_refs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "heap_peak.h"
#include "desktop/theme_import.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1 << 20;

const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);


// One entry: its content as chunks (called twice: once for the CRC, once to write), stored or
// deflated, and the uncompressed size the archive claims.
struct benchEntry {
  std::string name;
  std::function<void(const std::function<void(std::string_view)>&)> content;
  bool deflate = false;
  int64_t declared = -1;  // -1: the truth
  uint32_t unixMode = 0;  // a Unix mode in the attributes when set
};

void le(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes a ZIP to path by streaming every entry's content.
void writeZip(const std::string& path, const std::vector<benchEntry>& entries) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string central;
  uint32_t offset = 0;
  for (const benchEntry& e : entries) {
    uint32_t crc = 0, size = 0;
    e.content([&](std::string_view c) {
      crc = static_cast<uint32_t>(
          ::crc32(crc, reinterpret_cast<const Bytef*>(c.data()), static_cast<uInt>(c.size())));
      size += static_cast<uint32_t>(c.size());
    });
    // The body: the chunks as they are, or deflated as a stream.
    std::string body;
    std::vector<std::string> bodyParts;
    uint32_t bodySize = 0;
    if (e.deflate) {
      z_stream z{};
      ::deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      std::string buf(1 << 16, '\0');
      auto pump = [&](std::string_view in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
          z.next_out = reinterpret_cast<Bytef*>(buf.data());
          z.avail_out = static_cast<uInt>(buf.size());
          ::deflate(&z, flush);
          body.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
      };
      e.content([&](std::string_view c) { pump(c, Z_NO_FLUSH); });
      pump({}, Z_FINISH);
      ::deflateEnd(&z);
      bodySize = static_cast<uint32_t>(body.size());
    } else {
      bodySize = size;
    }
    const uint32_t declared = e.declared >= 0 ? static_cast<uint32_t>(e.declared) : size;
    std::string head;
    le(head, 0x04034b50, 4);
    le(head, 20, 2);
    le(head, 0, 2);
    le(head, e.deflate ? 8 : 0, 2);
    le(head, 0, 4);
    le(head, crc, 4);
    le(head, bodySize, 4);
    le(head, declared, 4);
    le(head, static_cast<uint32_t>(e.name.size()), 2);
    le(head, 0, 2);
    head += e.name;
    out << head;
    if (e.deflate) {
      out << body;
    } else {
      e.content(
          [&](std::string_view c) { out.write(c.data(), static_cast<std::streamsize>(c.size())); });
    }
    le(central, 0x02014b50, 4);
    le(central, e.unixMode != 0 ? (3u << 8) | 20 : 20, 2);
    le(central, 20, 2);
    le(central, 0, 2);
    le(central, e.deflate ? 8 : 0, 2);
    le(central, 0, 4);
    le(central, crc, 4);
    le(central, bodySize, 4);
    le(central, declared, 4);
    le(central, static_cast<uint32_t>(e.name.size()), 2);
    le(central, 0, 2 + 2 + 2 + 2);
    le(central, e.unixMode << 16, 4);
    le(central, offset, 4);
    central += e.name;
    offset += static_cast<uint32_t>(head.size()) + bodySize;
  }
  std::string end;
  le(end, 0x06054b50, 4);
  le(end, 0, 4);
  le(end, static_cast<uint32_t>(entries.size()), 2);
  le(end, static_cast<uint32_t>(entries.size()), 2);
  le(end, static_cast<uint32_t>(central.size()), 4);
  le(end, offset, 4);
  le(end, 0, 2);
  out << central << end;
}

// A PNG header followed by zeros up to size bytes, in 64 KiB chunks.
std::function<void(const std::function<void(std::string_view)>&)> paddedPNG(int64_t size) {
  return [size](const std::function<void(std::string_view)>& sink) {
    sink(kPNG);
    const std::string zeros(1 << 16, '\0');
    for (int64_t left = size - static_cast<int64_t>(kPNG.size()); left > 0;) {
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(zeros.size()));
      sink(std::string_view(zeros.data(), static_cast<size_t>(n)));
      left -= n;
    }
  };
}
std::function<void(const std::function<void(std::string_view)>&)> text(std::string s) {
  return [s](const std::function<void(std::string_view)>& sink) { sink(s); };
}

const std::string kManifest =
    R"({"schemaVersion": 2, "id": "big", "name": "Big", "baseStyle": "aurora", "tokens": {},
  "background": {"image": "home.png", "focusX": 0.5, "focusY": 0.5, "homeOpacity": 1,
                 "taskOpacity": 0.5, "overlayStrength": 0.2},
  "taskBackground": {"image": "task.png", "focusX": 0.5, "focusY": 0.5, "opacity": 0.4,
                     "overlayStrength": 0.3}})";

struct benchWorld {
  kestovan::testsupport::TempDir tmp;
  benchWorld() {
    fs::create_directories(tmp / "tmp");
    kestovan::base::env::Set("KESTOVAN_STATE_HOME", tmp / "state");
    kestovan::base::env::Set("TMPDIR", tmp / "tmp");
  }
};

void runImport(benchmark::State& state, const std::string& path, bool wantOK,
               double budget = 1.0 + 2.0 * 16.0) {
  long peakGrowth = 0;
  for (auto _ : state) {
    const long before = kestovan::benchheap::ResetResidentPeakKiB();
    auto got = kestovan::desktop::importThemePackZIP(path);
    const long peak = kestovan::benchheap::StatusKiB("VmHWM:");
    peakGrowth = std::max(peakGrowth, peak - before);
    if (static_cast<bool>(got) != wantOK) {
      state.SkipWithError(got ? "the bomb was accepted" : got.error().Message().c_str());
      return;
    }
    if (got) fs::remove_all(got->staging);
    if (!got) state.SetLabel(got.error().Message());
  }
  const double growth = static_cast<double>(peakGrowth) / 1024.0;
  state.counters["peak_growth_MiB"] = growth;
  state.counters["budget_MiB"] = budget;
  if (growth > budget) state.SkipWithError("the import's peak memory is above its budget");
}

void BM_ImportTwo16MiBImages(benchmark::State& state) {
  benchWorld world;
  const std::string path = world.tmp / "big.kestovan-theme";
  writeZip(path, {{.name = "theme.json", .content = text(kManifest)},
                  {.name = "home.png", .content = paddedPNG(16 * kMiB)},
                  {.name = "task.png", .content = paddedPNG(16 * kMiB)}});
  runImport(state, path, true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32 * kMiB);
}
BENCHMARK(BM_ImportTwo16MiBImages)->Unit(benchmark::kMillisecond);

void BM_ImportBomb(benchmark::State& state) {
  benchWorld world;
  const std::string path = world.tmp / "bomb.kestovan-theme";
  writeZip(
      path,
      {{.name = "theme.json", .content = text(kManifest)},
       {.name = "home.png", .content = paddedPNG(64 * kMiB), .deflate = true, .declared = 1000},
       {.name = "task.png", .content = paddedPNG(64 * kMiB), .deflate = true, .declared = 1000}});
  runImport(state, path, false);
}
BENCHMARK(BM_ImportBomb)->Unit(benchmark::kMillisecond);

// A link entry whose stored body (its target) fills the package: the reader takes a link's
// target with its header, so this is the largest read before the type check refuses the entry.
void BM_ImportLinkWithLargeBody(benchmark::State& state) {
  benchWorld world;
  const std::string path = world.tmp / "link.kestovan-theme";
  writeZip(path, {{.name = "theme.json", .content = text(kManifest)},
                  {.name = "home.png", .content = paddedPNG(35 * kMiB), .unixMode = 0120777}});
  runImport(state, path, false);
}
BENCHMARK(BM_ImportLinkWithLargeBody)->Unit(benchmark::kMillisecond);

// One stored entry "a", then 790,000 directory records named "a" that all point at it.
void BM_ImportManyRecords(benchmark::State& state) {
  benchWorld world;
  const std::string path = world.tmp / "records.kestovan-theme";
  constexpr uint32_t kRecords = 790000;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string local;
    le(local, 0x04034b50, 4);
    le(local, 20, 2);
    le(local, 0, 2 + 2 + 4);
    le(local, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>("x"), 1)), 4);
    le(local, 1, 4);
    le(local, 1, 4);
    le(local, 1, 2);
    le(local, 0, 2);
    local += "ax";
    out << local;
    std::string record;
    le(record, 0x02014b50, 4);
    le(record, 20, 2);
    le(record, 20, 2);
    le(record, 0, 2 + 2 + 4);
    le(record, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>("x"), 1)), 4);
    le(record, 1, 4);
    le(record, 1, 4);
    le(record, 1, 2);
    le(record, 0, 2 + 2 + 2 + 2 + 4 + 4);
    record += "a";
    std::string block;
    for (int i = 0; i < 1000; ++i) block += record;
    for (uint32_t i = 0; i < kRecords / 1000; ++i) out << block;
    const uint32_t cdOffset = static_cast<uint32_t>(local.size());
    const uint32_t cdSize = kRecords * static_cast<uint32_t>(record.size());
    std::string end;
    if (state.range(0) == 1) {
      // A ZIP64 end record that claims one record: the walk still meets every record.
      const uint64_t at = cdOffset + static_cast<uint64_t>(cdSize);
      le(end, 0x06064b50, 4);
      le(end, 44, 8);
      le(end, 45, 2);
      le(end, 45, 2);
      le(end, 0, 4 + 4);
      for (uint64_t v : {uint64_t{1}, uint64_t{1}, uint64_t{record.size()}, uint64_t{cdOffset}})
        le(end, v, 8);
      le(end, 0x07064b50, 4);
      le(end, 0, 4);
      le(end, at, 8);
      le(end, 1, 4);
    }
    le(end, 0x06054b50, 4);
    le(end, 0, 4);
    le(end, 0xffff, 2);
    le(end, 0xffff, 2);
    le(end, cdSize, 4);
    le(end, cdOffset, 4);
    le(end, 0, 2);
    out << end;
  }
  runImport(state, path, false, 1.0);
}
BENCHMARK(BM_ImportManyRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
