// The preview of a 10 MB session file of the event-record form (user messages, answers with tool
// calls, tool results, notices): the time to read it into history messages (target: under
// 150 ms) and the peak heap the read adds, also as a multiple of the file's size (extra_peak_MB,
// extra_peak_files; target: under three files).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/json.h"
#include "desktop/session_previews.h"
#include "heap_peak.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;

// A line of an event-record file: the record with its string members as given.
std::string record(std::initializer_list<std::pair<const char*, std::string>> members) {
  std::string line = "{";
  for (const auto& [key, value] : members) {
    if (line.size() > 1) line += ',';
    base::AppendJsonString(line, key);
    line += ':';
    base::AppendJsonString(line, value);
  }
  return line + "}\n";
}

// About size bytes of records, turn after turn.
int64_t writeEventFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string code(1500, 'x');
  const std::string answer = "The loop ends one step early because the bound is exclusive. " + code;
  size_t written = 0;
  for (int turn = 0; written < size; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    std::string lines =
        record({{"kind", "user.message"},
                {"text", "turn " + std::to_string(turn) + ": please look at the failing test"},
                {"createdAt", "2025-03-01T10:00:00.123Z"}});
    std::string calls = R"([{"id":")" + id + R"(a","name":"read_file","arguments":)";
    base::AppendJsonString(calls, R"({"path":"src/main.cpp"})");
    calls += R"(},{"id":")" + id + R"(b","function":{"name":"bash","arguments":)";
    base::AppendJsonString(calls, R"({"command":"make test"})");
    calls += "}}]";
    std::string final = record(
        {{"kind", "model.final"}, {"content", answer}, {"reasoning", "Reading the test first."}});
    final.insert(final.size() - 2, R"(,"toolCalls":)" + calls);
    lines += final;
    std::string numbered;
    for (int i = 1; i <= 30; ++i) numbered += "    " + std::to_string(i) + "\u2192int x = 0;\n";
    lines += record({{"kind", "tool.result"}, {"callId", id + "a"}, {"output", numbered}});
    lines += record({{"kind", "tool.result"}, {"callId", id + "b"}, {"output", code + "\nok\n"}});
    if (turn % 10 == 0) lines += record({{"kind", "notice"}, {"level", "warn"}, {"text", "slow"}});
    out << lines;
    written += lines.size();
  }
  out.close();
  return static_cast<int64_t>(std::filesystem::file_size(path));
}

void BM_PreviewEventFile10MB(benchmark::State& state) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "events.jsonl";
  const int64_t size = writeEventFile(path, 10u << 20);
  double extraPeak = 0;
  size_t messages = 0;
  int n = 0;
  for (auto _ : state) {
    const size_t before = benchheap::HeapInUse();
    benchheap::HeapPeak peak;
    auto got = desktop::previewEventSessionMessages(path);
    extraPeak += static_cast<double>(peak.Stop() - before);
    if (!got || !got->recognised) {
      state.SkipWithError("the file was not read as event records");
      return;
    }
    messages = got->messages.size();
    n++;
  }
  if (n > 0) {
    state.counters["file_MB"] = static_cast<double>(size) / (1 << 20);
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["extra_peak_MB"] = extraPeak / n / (1 << 20);
    state.counters["extra_peak_files"] = extraPeak / n / static_cast<double>(size);
  }
}
BENCHMARK(BM_PreviewEventFile10MB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
