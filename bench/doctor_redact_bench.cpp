// Throughput of the credential redaction of saved sessions over a session folder of
// KESTOVAN_REDACT_BENCH_MB megabytes (2048 by default): working sessions of about 8 MB, each a
// transcript with its event log (a replace record of the whole content and an append record),
// ".meta", goal state and a job folder with a record and a log, a credential in one message of
// fifty. The dry run reads and masks everything and writes nothing; the real run (on a fresh copy
// each time, copied outside the timing) rewrites every session. MB/s is over the folder's bytes.
// A second case counts session files per second over a folder of many small sessions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "doctor/redact.h"
#include "provider/types.h"
#include "session/save.h"
#include "session/session.h"

namespace {

namespace fs = std::filesystem;
using kestovan::provider::Message;
using kestovan::provider::ToolCall;
namespace session = kestovan::session;

constexpr size_t kSessionBytes = 8u << 20;

int64_t targetBytes() {
  const char* mb = std::getenv("KESTOVAN_REDACT_BENCH_MB");
  const int64_t n = mb != nullptr ? std::atoll(mb) : 0;
  return (n > 0 ? n : 2048) << 20;
}

// Text as conversations carry it: log lines, source code, prose.
std::string text(size_t seed, size_t bytes) {
  static const char* const kLines[] = {
      "2024-05-01T12:00:00Z INFO request handled path=/v1/models status=200 dur=12ms\n",
      "    for (size_t i = 0; i < items.size(); ++i) { total += items[i].weight; }\n",
      "Compiling src/agent/loop.cpp -> build/agent/loop.o (flags: -O2 -g -Wall)\n",
      "{\"name\": \"fetch\", \"url\": \"https://example.com/api/items?page=3\", \"ok\": true}\n",
      "The quick brown fox jumps over the lazy dog; retry in 5s, attempt 3 of 10.\n",
      "func (s *Server) Handle(w http.ResponseWriter, r *http.Request) error {\n",
  };
  std::string out;
  for (size_t i = seed; out.size() < bytes; ++i) out += kLines[i % 6];
  return out;
}

// Messages of about `bytes` of content and overhead.
std::vector<Message> workingSession(int id, size_t bytes = kSessionBytes / 2) {
  std::vector<Message> out;
  size_t size = 0;
  for (size_t i = 0; size < bytes; ++i) {
    const std::string n = std::to_string(i);
    Message m;
    m.CreatedAt = 1'765'000'000'000 + static_cast<int64_t>(i) * 1000;
    switch (i % 3) {
      case 0:
        m.Role = "user";
        m.Content = "session " + std::to_string(id) + " step " + n + ": " + text(i, 200);
        if (i % 50 == 0) m.Content += " export OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx" + n;
        break;
      case 1:
        m.Role = "assistant";
        m.Content = text(i + 1, 400);
        m.ToolCalls = {ToolCall{.ID = "call_" + n,
                                .Name = "read_file",
                                .Arguments = R"({"path":"src/mod)" + n + R"(.cpp","limit":200})"}};
        break;
      default:
        m.Role = "tool";
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Name = "read_file";
        m.Content = text(i + 2, 500 + (i * 37) % 4000);
        break;
    }
    size += m.Content.size() + 200;
    out.push_back(std::move(m));
  }
  return out;
}

void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The folder's bytes.
int64_t treeBytes(const fs::path& dir) {
  int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

// A snapshot save, as a live session makes it (the first writes the log's replace record, the
// next one appends).
void mustSave(session::Session& s, const fs::path& t) {
  if (kestovan::base::Error err = session::SaveSnapshot(s, t.string())) {
    std::fprintf(stderr, "save %s: %s\n", t.c_str(), err.Message().c_str());
    std::abort();
  }
}

fs::path makeFolder(const fs::path& dir) {
  const int64_t want = targetBytes();
  int64_t have = 0;
  for (int id = 0; have < want; ++id) {
    const fs::path t = dir / ("s" + std::to_string(id) + ".jsonl");
    std::vector<Message> msgs = workingSession(id);
    session::Session s;
    s.Replace(std::vector<Message>(msgs.begin(), msgs.end() - 3));
    mustSave(s, t);
    for (auto it = msgs.end() - 3; it != msgs.end(); ++it) s.Add(*it);
    mustSave(s, t);
    const std::string stem = (dir / ("s" + std::to_string(id))).string();
    writeFile(stem + ".goal-state.json",
              R"({"goal":"ship it","token":"ghp_abcdefghijklmnopqrstuvwxyz0123456789","n":1.50})");
    writeFile(stem + ".jobs/j1.json", R"({"args":["build","--verbose"],"exit":0,"ms":1234})");
    writeFile(stem + ".jobs/j1.log",
              text(id, 64 << 10) + "Authorization: Bearer abcdefghijklmnopqrstuvwxyz\n");
    have = treeBytes(dir);
  }
  return dir;
}

struct Fixture {
  fs::path root;
  fs::path pristine;
  int64_t bytes = 0;

  Fixture() {
    root = fs::temp_directory_path() / ("kestovan-redact-bench-" + std::to_string(::getpid()));
    pristine = makeFolder(root / "pristine");
    bytes = treeBytes(pristine);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RedactSessionsDryRun(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = kestovan::doctor::RedactSessions({f.pristine.string()}, true);
    if (!r.Errors.empty() || r.FilesChanged == 0) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(BM_RedactSessionsDryRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_RedactSessionsRun(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path work = f.root / "work";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::copy(f.pristine, work, fs::copy_options::recursive);
    state.ResumeTiming();
    auto r = kestovan::doctor::RedactSessions({work.string()}, false);
    if (!r.Errors.empty() || r.FilesChanged == 0) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(BM_RedactSessionsRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Many small sessions, as a folder of everyday use holds them: each a transcript of about 20 KB
// with its event log, ".meta" and goal state. files/s counts the session
// files scanned per second of the dry run and of the real run (on a fresh copy each time).
constexpr int kSmallSessions = 1000;

struct SmallFixture {
  fs::path root;
  fs::path pristine;

  SmallFixture() {
    root =
        fs::temp_directory_path() / ("kestovan-redact-bench-small-" + std::to_string(::getpid()));
    pristine = root / "pristine";
    for (int id = 0; id < kSmallSessions; ++id) {
      std::vector<Message> msgs = workingSession(id, 20 << 10);
      const fs::path t = pristine / ("s" + std::to_string(id) + ".jsonl");
      session::Session s;
      s.Replace(std::vector<Message>(msgs.begin(), msgs.end() - 2));
      mustSave(s, t);
      for (auto it = msgs.end() - 2; it != msgs.end(); ++it) s.Add(*it);
      mustSave(s, t);
      writeFile((pristine / ("s" + std::to_string(id))).string() + ".goal-state.json",
                R"({"goal":"fix the build","n":1})");
    }
  }
  ~SmallFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

SmallFixture& smallFixture() {
  static SmallFixture f;
  return f;
}

void BM_RedactSmallSessions(benchmark::State& state) {
  SmallFixture& f = smallFixture();
  const bool dry_run = state.range(0) != 0;
  const fs::path work = f.root / "work";
  int64_t files = 0;
  for (auto _ : state) {
    if (!dry_run) {
      state.PauseTiming();
      fs::remove_all(work);
      fs::copy(f.pristine, work, fs::copy_options::recursive);
      state.ResumeTiming();
    }
    auto r = kestovan::doctor::RedactSessions({(dry_run ? f.pristine : work).string()}, dry_run);
    if (!r.Errors.empty() || r.FilesScanned == 0) state.SkipWithError("unexpected result");
    files += r.FilesScanned;
    benchmark::DoNotOptimize(r);
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RedactSmallSessions)
    ->ArgName("dry_run")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
