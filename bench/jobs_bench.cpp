// Background job output: the cost of a job's writes beside plain log writes, and incremental
// reads that read only the bytes added since the last read, whatever the log's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "jobs/jobs.h"

namespace {

using namespace kestovan;

constexpr size_t kTotal = 100u << 20;
constexpr size_t kChunk = 4096;

// Baseline: the same bytes written straight to a file.
void BM_PlainLogWrites(benchmark::State& state) {
  std::string chunk(kChunk, 'x');
  char dir[] = "/tmp/jobs-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) state.SkipWithError("mkdtemp");
  std::string path = std::string(dir) + "/plain.log";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (size_t n = 0; n < kTotal; n += kChunk)
      if (::write(fd, chunk.data(), chunk.size()) < 0) state.SkipWithError("write");
    ::close(fd);
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainLogWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// A background job writing 100 MB in 4 KiB chunks, start to done signal.
void BM_JobWrites(benchmark::State& state) {
  auto m = jobs::NewManager(nullptr);
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    auto job = m->Start("bash", "",
                        [&](const base::Context&, jobs::Writer& w) -> base::Result<std::string> {
                          for (size_t n = 0; n < kTotal; n += kChunk) w.Write(chunk);
                          return std::string();
                        });
    job->Done()->Wait(base::Background());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  m->Close();
}
BENCHMARK(BM_JobWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// One incremental read after 4 KiB of new output, with a log of range(0) MiB before it.
void BM_IncrementalRead(benchmark::State& state) {
  auto m = jobs::NewManager(nullptr);
  std::mutex mu;
  std::condition_variable cv;
  jobs::Writer* out = nullptr;
  bool stop = false;
  auto job =
      m->Start("bash", "", [&](const base::Context&, jobs::Writer& w) -> base::Result<std::string> {
        std::unique_lock l(mu);
        out = &w;
        cv.notify_all();
        cv.wait(l, [&] { return stop; });
        return std::string();
      });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return out != nullptr; });
  }
  std::string mib(1u << 20, 'y');
  for (int64_t i = 0; i < state.range(0); ++i) out->Write(mib);
  (void)m->Output(job->ID);
  std::string chunk(kChunk, 'z');
  for (auto _ : state) {
    out->Write(chunk);
    auto r = m->Output(job->ID);
    if (std::get<0>(r).size() != kChunk) state.SkipWithError("unexpected read size");
  }
  {
    std::lock_guard l(mu);
    stop = true;
  }
  cv.notify_all();
  job->Done()->Wait(base::Background());
  m->Close();
}
BENCHMARK(BM_IncrementalRead)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
