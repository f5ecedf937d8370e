// The workbench runtime's file views on a workspace of 100,000 files (1,000 folders of 100 files),
// made once in a temporary folder, and a 1 GB file (sparse past its first 300,000 bytes of text):
// a name search that matches in a few folders, one that matches nothing (it visits the most
// entries a search may), the listing of the top folder and of one folder, and the preview of
// the 1 GB file. The preview's "read_bytes" counter is what the process read per preview, from
// the rchar line of /proc/self/io (the file is sparse, so the storage counter would say nothing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_files.h"
#include "remote/workbench/runtime/server.h"
#include "runtime_session.h"

namespace {

namespace protocol = kestovan::remote::protocol;
namespace rt = kestovan::remote::workbench::runtime;
namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int64_t kHugeBytes = int64_t{1} << 30;

// The bytes this process has read through read calls so far (rchar of /proc/self/io).
int64_t readChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

struct fixture {
  fixture() {
    char tmpl[] = "/tmp/kestovan-files-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    ws = dir + "/ws";
    for (int d = 0; d < kFolders; ++d) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "d%03d", d);
      fs::create_directories(ws + "/" + folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        char name[48];
        std::snprintf(name, sizeof name, "%s/f%05d.txt", folder, d * kFilesPerFolder + f);
        std::ofstream(ws + "/" + name) << "x\n";
      }
    }
    {
      std::ofstream(ws + "/huge.log", std::ios::binary) << std::string(300000, 'a');
      const int fd = ::open((ws + "/huge.log").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::ftruncate(fd, kHugeBytes) != 0) std::abort();
      ::close(fd);
    }
    auto served = kestovan::bench::ServeOneSession(ws);
    server = std::move(served.server);
    query = std::move(served.query);
  }
  ~fixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  template <class P>
  P params() const {
    P p;
    static_cast<protocol::RuntimeQuery&>(p) = query;
    return p;
  }

  std::string dir, ws;
  std::shared_ptr<rt::Server> server;
  protocol::RuntimeQuery query;
};

fixture& tree() {
  static fixture f;
  return f;
}

void search(benchmark::State& state, std::string_view query, bool want_matches) {
  auto& f = tree();
  auto p = f.params<protocol::FileSearchParams>();
  p.Query = query;
  for (auto _ : state) {
    auto r = f.server->fileSearch(p);
    if (!r || r->Entries.empty() == want_matches) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(r);
  }
}

// "f0001" is in the names of f00010 .. f00019 (folder d000) and f0001x of later folders: the
// walk finds 20 + 1 early but still visits its 10,000 entries, as results are sorted.
void BM_FileSearch(benchmark::State& state) { search(state, "f0001", true); }
BENCHMARK(BM_FileSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSearchNoMatch(benchmark::State& state) { search(state, "nothing-here", false); }
BENCHMARK(BM_FileSearchNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void list(benchmark::State& state, std::string_view path, size_t want) {
  auto& f = tree();
  auto p = f.params<protocol::FileListParams>();
  p.Path = path;
  for (auto _ : state) {
    auto r = f.server->fileList(p);
    if (!r || r->Entries.size() != want) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(r);
  }
}

void BM_FileListTop(benchmark::State& state) { list(state, "", kFolders + 1); }
BENCHMARK(BM_FileListTop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileListFolder(benchmark::State& state) { list(state, "d500", kFilesPerFolder); }
BENCHMARK(BM_FileListFolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FilePreviewHugeFile(benchmark::State& state) {
  auto& f = tree();
  auto p = f.params<protocol::FilePreviewParams>();
  p.Path = "huge.log";
  int64_t read = 0;
  for (auto _ : state) {
    const int64_t before = readChars();
    auto r = f.server->filePreview(p);
    read += readChars() - before;
    if (!r || r->SizeBytes != kHugeBytes || r->ReturnedBytes != 262144 || !r->Truncated) {
      state.SkipWithError("unexpected answer");
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["read_bytes"] =
      benchmark::Counter(static_cast<double>(read), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FilePreviewHugeFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
