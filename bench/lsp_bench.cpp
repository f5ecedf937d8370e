// The language-server client's two heavy paths: a references answer of 2,000 locations in one
// 5 MB file turned into text (against rereading the file for every location, as a per-location
// line reader would), and one frame at the 64 MiB cap read from a pipe (alone, and as the answer
// of a call, decoded).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "lsp/positions.h"
#include "lsp/wire.h"

namespace {

using kestovan::fileutil::Fd;
namespace lsp = kestovan::lsp;

// Sets the length of the location list that both references benchmarks walk, so their times
// compare directly.
constexpr int kRefs = 2000;

struct refsFixture {
  std::string root;
  std::vector<lsp::Location> locs;

  refsFixture() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/kestovan-lsp-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    const std::string path = root + "/big.go";
    std::ofstream out(path);
    // ~5 MB: 100,000 lines of about 50 bytes.
    int lines = 0;
    for (; lines < 100000; ++lines) {
      out << "\tvalue" << lines << " := compute(input, " << lines << ") // note\n";
    }
    // Closing flushes the stream's buffer, so the benchmarks, which open the file by path, find
    // every line on disk.
    out.close();
    for (int i = 0; i < kRefs; ++i) {
      lsp::Location l;
      l.URI = lsp::pathToURI(path);
      // The multiplier shares no factor with 100,000, so the 2,000 line numbers are distinct and
      // jump about the file: i = 1, 2, 3 give 48271, 96542, 44813. The largest product, 1999 *
      // 48271, still fits in an int.
      l.Range.Start.Line = (i * 48271) % lines;
      locs.push_back(l);
    }
  }
  // The file goes first because rmdir only removes an empty directory.
  ~refsFixture() {
    ::unlink((root + "/big.go").c_str());
    ::rmdir(root.c_str());
  }
};

// Builds the fixture on the first call and keeps it until the process exits, so the file is
// written once, outside both timed loops.
refsFixture& refs() {
  static refsFixture f;
  return f;
}

void BM_FormatReferences(benchmark::State& state) {
  auto& f = refs();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = lsp::formatLocations(f.root, "reference", f.locs);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatReferences)->Unit(benchmark::kMillisecond);

// The baseline: the same text with the file read and split anew for every location.
std::string rereadLine(const std::string& path, int64_t index) {
  auto text = kestovan::fileutil::ReadFile(path);
  if (!text) return {};
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // The views point into text, which must outlive them. The piece after the last newline is added
  // below, so "a\nb\n" yields "a", "b" and an empty line.
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    lines.push_back(rest.substr(0, nl));
  }
  lines.push_back(rest);
  // The negative test comes first because the cast would turn a negative index into a huge one.
  if (index < 0 || static_cast<size_t>(index) >= lines.size()) return {};
  return std::string(kestovan::base::TrimUnicodeSpace(lines[static_cast<size_t>(index)]));
}

void BM_FormatReferencesRereading(benchmark::State& state) {
  auto& f = refs();
  for (auto _ : state) {
    std::vector<lsp::Location> sorted = f.locs;
    // Groups locations by file, then by ascending line; equal ones keep their given order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.URI != b.URI ? a.URI < b.URI : a.Range.Start.Line < b.Range.Start.Line;
    });
    std::string out = fmt::format("{} reference(s):\n", sorted.size());
    for (const auto& l : sorted) {
      const std::string path = lsp::uriToPath(l.URI);
      out += fmt::format("{}:{}", lsp::relPath(f.root, path), l.Range.Start.Line + 1);
      const std::string line = rereadLine(path, l.Range.Start.Line);
      if (!line.empty()) out += "  " + line;
      out += '\n';
    }
    out.pop_back();
    benchmark::DoNotOptimize(out);
  }
}
// One iteration rereads about 4.5 MB 2,000 times, roughly 9 GB, so the count is fixed instead of
// being left to the library's calibration.
BENCHMARK(BM_FormatReferencesRereading)->Unit(benchmark::kMillisecond)->Iterations(3);

void makePipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  r.Reset(fds[0]);
  w.Reset(fds[1]);
}

// A pipe may accept only part of the data, so this repeats with the remainder. It gives up
// silently on an error, leaving the reading side to notice the shortfall.
void writeAllBench(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One answer of exactly the cap: {"jsonrpc":"2.0","id":<id>,"result":"xxx..."}.
std::string capFrame(int64_t id) {
  const std::string head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":")", id);
  std::string body = head;
  // The 2 reserves room for the closing quote and brace. With id 1 the head is 34 bytes, so
  // 67,108,828 x's bring the body to 67,108,864; a longer id gets correspondingly fewer.
  body.append(static_cast<size_t>(lsp::kMaxFrame) - head.size() - 2, 'x');
  body += "\"}";
  return fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
}

void BM_ReadFrame64MiB(benchmark::State& state) {
  const std::string frame = capFrame(1);
  for (auto _ : state) {
    Fd r, w;
    makePipe(r, w);
    // The frame is far larger than a pipe's buffer, so writing it on the reading thread would
    // block forever.
    std::thread writer([&] {
      writeAllBench(w.get(), frame);
      w.Reset();
    });
    lsp::frameReader reader(r.get(), -1);
    auto body = reader.readFrame();
    if (!body || body->size() != static_cast<size_t>(lsp::kMaxFrame)) std::abort();
    benchmark::DoNotOptimize(body);
    // The writer holds references to this iteration's descriptors, so it must finish before they
    // are destroyed.
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * lsp::kMaxFrame);
}
BENCHMARK(BM_ReadFrame64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same bytes through a pipe into a buffer of that size, by plain reads.
void BM_PipeBaseline64MiB(benchmark::State& state) {
  const std::string frame = capFrame(1);
  for (auto _ : state) {
    Fd r, w;
    makePipe(r, w);
    std::thread writer([&] {
      writeAllBench(w.get(), frame);
      w.Reset();
    });
    std::string buf(frame.size(), '\0');
    size_t got = 0;
    // Ends at end of input or once buf is full, when the requested length is 0 and read returns 0.
    for (ssize_t n; (n = ::read(r.get(), buf.data() + got, buf.size() - got)) > 0;) {
      got += static_cast<size_t>(n);
    }
    if (got != frame.size()) std::abort();
    benchmark::DoNotOptimize(buf);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * lsp::kMaxFrame);
}
BENCHMARK(BM_PipeBaseline64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frame as the answer of a call: read, decoded as a message, handed to the caller.
void BM_Call64MiBAnswer(benchmark::State& state) {
  Fd toServerR, toServerW, toClientR, toClientW;
  makePipe(toServerR, toServerW);
  makePipe(toClientR, toClientW);
  auto c = lsp::newConn(std::move(toServerW), std::move(toClientR), nullptr, nullptr);
  // The answer's id is not taken from the request: the benchmark relies on the connection
  // numbering its calls 1, 2, 3 and so on.
  int64_t id = 0;
  for (auto _ : state) {
    // Building the 64 MiB frame is kept out of the measured time.
    state.PauseTiming();
    const std::string frame = capFrame(++id);
    state.ResumeTiming();
    std::thread server([&] {
      lsp::frameReader in(toServerR.get(), -1);
      // Waiting for the whole request first means no answer is written before its call has been
      // sent.
      if (!in.readFrame()) std::abort();
      writeAllBench(toClientW.get(), frame);
    });
    auto result = c->call(kestovan::base::Background(), "workspace/symbol");
    if (!result) std::abort();
    benchmark::DoNotOptimize(result);
    server.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * lsp::kMaxFrame);
}
BENCHMARK(BM_Call64MiBAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
