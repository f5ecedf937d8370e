// Loading a long session: 10,000 messages whose event log has grown close to the size at which a
// save compacts it (4 × the content), so a load replays nearly four times the content. The same
// content read from a transcript alone is the baseline. A load reads the messages, repairs and
// converts them, digests them and reads ".meta".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/eventlog.h"
#include "session/list.h"
#include "session/load.h"
#include "session/storage.h"
#include "store/naming.h"

namespace {

using kestovan::provider::Message;
using kestovan::provider::ToolCall;
namespace session = kestovan::session;

constexpr size_t kMessages = 10'000;

// A working session: user requests, assistant replies that call a tool, tool results whose size
// varies from a line to several KiB, and a few longer answers.
std::vector<Message> workingSession() {
  std::vector<Message> out;
  out.reserve(kMessages);
  out.push_back(Message{.Role = "system", .Content = std::string(4000, 'S')});
  for (size_t i = 1; out.size() < kMessages; i++) {
    const std::string n = std::to_string(i);
    const int64_t at = 1'765'000'000'000 + static_cast<int64_t>(i) * 1000;
    switch (i % 4) {
      case 1:
        out.push_back(Message{.Role = "user",
                              .Content = "step " + n + ": check the parser for \"<tags>\" & more",
                              .CreatedAt = at});
        break;
      case 2:
        out.push_back(Message{.Role = "assistant",
                              .Content = "Reading the file.",
                              .ReasoningContent = std::string(120 + i % 200, 'r'),
                              .ToolCalls = {ToolCall{.ID = "call_" + n,
                                                     .Name = "read_file",
                                                     .Arguments = R"({"path":"src/mod)" + n +
                                                                  R"(.cpp","limit":200})"}},
                              .CreatedAt = at});
        break;
      case 3:
        out.push_back(Message{.Role = "tool",
                              .Content = std::string(100 + (i * 37) % 6000, 't') + "\n\u00e9\u4e2d",
                              .ToolCallID = "call_" + std::to_string(i - 1),
                              .Name = "read_file",
                              .CreatedAt = at});
        break;
      default:
        out.push_back(Message{.Role = "assistant",
                              .Content = std::string(200 + (i * 13) % 1500, 'a'),
                              .CreatedAt = at});
    }
  }
  return out;
}

std::string eventRecord(std::string_view type, const std::vector<Message>& msgs, size_t from,
                        size_t to, int64_t revision) {
  session::sessionEventRecord r;
  r.SchemaVersion = 1;
  r.Type = type;
  r.Revision = revision;
  r.BaseRevision = revision - 1;
  r.MessageIndex = type == "append" ? static_cast<int64_t>(from) : 0;
  r.Messages.assign(msgs.begin() + static_cast<ptrdiff_t>(from),
                    msgs.begin() + static_cast<ptrdiff_t>(to));
  r.WriterID = "bench-1-0011223344556677";
  r.Reason = type == "replace" ? "rewrite" : "";
  r.CreatedAt = kestovan::base::Time(std::chrono::seconds(1'765'000'000));
  return session::encodeSessionEventRecord(r);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.good()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// Two sessions with the same 10,000 messages: "plain.jsonl" is a transcript alone, "logged.jsonl"
// an older transcript with an event log of about 3.8 × the content (two full rewrites, two
// shorter ones, then saves of ten messages each), below the compaction size.
struct Fixture {
  std::string dir;
  std::string plain;
  std::string logged;
  int64_t contentBytes = 0;
  int64_t logBytes = 0;

  Fixture() {
    dir = (std::filesystem::temp_directory_path() / "kestovan-load-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    plain = dir + "/plain.jsonl";
    logged = dir + "/logged.jsonl";
    const std::vector<Message> msgs = workingSession();
    std::string transcript;
    for (const Message& m : msgs) transcript += session::StorageEncoding(m) + "\n";
    contentBytes = static_cast<int64_t>(transcript.size());
    writeFile(plain, transcript);

    std::string old;
    for (size_t i = 0; i < 100; i++) old += session::StorageEncoding(msgs[i]) + "\n";
    writeFile(logged, old);
    std::string log;
    int64_t rev = 1;
    log += eventRecord("replace", msgs, 0, kMessages, rev++);
    log += eventRecord("replace", msgs, 0, kMessages, rev++);
    log += eventRecord("replace", msgs, 0, kMessages * 8 / 10, rev++);
    log += eventRecord("replace", msgs, 0, kMessages / 2, rev++);
    for (size_t at = kMessages / 2; at < kMessages; at += 10) {
      log += eventRecord("append", msgs, at, std::min(at + 10, kMessages), rev++);
    }
    logBytes = static_cast<int64_t>(log.size());
    writeFile(kestovan::store::SessionEventLog(logged), log);
    if (session::sessionEventLogOversized(logBytes, contentBytes)) {
      std::fprintf(stderr, "fixture log is past the compaction size\n");
      std::abort();
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void loadBench(benchmark::State& state, const std::string& path, int64_t bytes) {
  for (auto _ : state) {
    auto s = session::LoadSession(path);
    if (!s || (*s)->Len() != kMessages) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["content_MiB"] = static_cast<double>(fixture().contentBytes) / (1 << 20);
  state.counters["log_x_content"] =
      static_cast<double>(fixture().logBytes) / static_cast<double>(fixture().contentBytes);
}

void BM_LoadSessionTranscriptOnly(benchmark::State& state) {
  loadBench(state, fixture().plain, fixture().contentBytes);
}
BENCHMARK(BM_LoadSessionTranscriptOnly)->Unit(benchmark::kMillisecond);

void BM_LoadSessionLogNearCompaction(benchmark::State& state) {
  loadBench(state, fixture().logged, fixture().logBytes);
}
BENCHMARK(BM_LoadSessionLogNearCompaction)->Unit(benchmark::kMillisecond);

// The preview a listing computes for a session whose ".meta" does not keep one yet.
void BM_SessionPreviewLogNearCompaction(benchmark::State& state) {
  for (auto _ : state) {
    auto p = session::SessionPreview(fixture().logged);
    if (p.Turns == 0) {
      state.SkipWithError("no preview");
      return;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SessionPreviewLogNearCompaction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
