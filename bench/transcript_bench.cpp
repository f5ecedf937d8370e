// Throughput of transcript lines: writing a Message as one line and reading it back, each next to
// a baseline measured in the same run (memcpy of the line's bytes for writing, simdjson's parse of
// the same line for reading). The table printed at the end gives the ratios, the stable figures on
// a busy machine.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "provider/types.h"

namespace {

using kestovan::provider::Message;
using kestovan::provider::ToolCall;

// Content is RawContent with a turn_preferences block appended, so the line carries nearly the
// same text twice, with quotes and newlines to escape.
Message UserMessage() {
  Message m;
  m.Role = "user";
  m.Content =
      "The integration tests in tests/e2e fail on the CI machine since yesterday's merge: "
      "\"connection refused\" on port 8443. Can you find out why and fix it? Don't touch the "
      "fixtures.\n\n<turn_preferences>effort=high</turn_preferences>";
  m.RawContent =
      "The integration tests in tests/e2e fail on the CI machine since yesterday's merge: "
      "\"connection refused\" on port 8443. Can you find out why and fix it? Don't touch the "
      "fixtures.";
  m.CreatedAt = 1'733'412'934'512;
  return m;
}

// Fills both text fields and two tool calls, so the encoder meets nested objects as well as flat
// strings. The first call leaves ResolvedName and ResolvedReadOnly at their defaults and the
// second sets them, which covers both states in one message.
Message AssistantMessage() {
  Message m;
  m.Role = "assistant";
  m.ReasoningContent =
      "The failure says connection refused on 8443, so the test server either did not start or "
      "listens elsewhere. The merge touched server/listen.go and the test harness; I should read "
      "the harness first to see how the port is chosen, then grep for 8443 across the tree. If "
      "the port became configurable, the tests might still hard-code it. I'll read both files "
      "in parallel to save a round trip, then decide whether the fix belongs in the harness or "
      "in the server's default configuration.";
  m.Content = "Let me look at the test harness and the listener setup first.";
  ToolCall read;
  read.ID = "call_8f2a0c1d9e7b4a65";
  read.Name = "read_file";
  // Arguments is a string that itself holds JSON, so its quotes are data to whoever writes the
  // message.
  read.Arguments = R"({"path":"tests/e2e/harness.go","offset":1,"limit":200})";
  ToolCall grep;
  grep.ID = "call_3b9e5d7f1a2c4e68";
  grep.Name = "grep";
  grep.Arguments =
      R"({"pattern":"8443|ListenAddr\\(","path":".","glob":"**/*.go","context":2,"ignore_case":false})";
  grep.ResolvedName = "grep";
  grep.ResolvedReadOnly = true;
  m.ToolCalls = {read, grep};
  m.WorkDurationMs = 18'734;
  m.CreatedAt = 1'733'412'952'107;
  return m;
}

// Answers the read_file call of AssistantMessage: ToolCallID repeats that call's ID. The text
// mixes ASCII code with German, Chinese and typographic quotes, so multi-byte UTF-8 is part of
// what gets measured.
Message ToolResultMessage() {
  Message m;
  m.Role = "tool";
  m.ToolCallID = "call_8f2a0c1d9e7b4a65";
  m.Name = "read_file";
  std::string code =
      "package e2e\n\n"
      "import "
      "(\n\t\"context\"\n\t\"fmt\"\n\t\"net/http\"\n\t\"os\"\n\t\"testing\"\n\t\"time\"\n)\n\n"
      "// Harness starts the server under test and waits until it answers /healthz.\n"
      "// Hinweis: Der Port wird aus der Umgebung gelesen — früher war er fest verdrahtet.\n"
      "// 注意：端口从环境变量读取，默认值为 8443。\n"
      "type Harness struct {\n\tAddr   string\n\tClient *http.Client\n\tstop   func()\n}\n\n";
  std::string body =
      "func Start(t *testing.T) *Harness {\n"
      "\tt.Helper()\n"
      "\taddr := os.Getenv(\"E2E_ADDR\")\n"
      "\tif addr == \"\" && len(os.Args) > 1 && os.Args[1] != \"-short\" {\n"
      "\t\taddr = \"127.0.0.1:8443\"\n"
      "\t}\n"
      "\tctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)\n"
      "\tdefer cancel()\n"
      "\tfor i := 0; i < 50 && ctx.Err() == nil; i++ {\n"
      "\t\tresp, err := http.Get(fmt.Sprintf(\"https://%s/healthz\", addr))\n"
      "\t\tif err == nil && resp.StatusCode == 200 {\n"
      "\t\t\treturn &Harness{Addr: addr}\n"
      "\t\t}\n"
      "\t\ttime.Sleep(200 * time.Millisecond) // « retry » until the listener is up\n"
      "\t}\n"
      "\tt.Fatalf(\"server did not start on %s: <timeout>\", addr)\n"
      "\treturn nil\n"
      "}\n\n";
  // The header goes in once, then whole copies of body follow until the size reaches 4000 bytes.
  // The last copy is not cut, so the text may run past 4000 by less than one body.
  m.Content = code;
  while (m.Content.size() < 4000) m.Content += body;
  m.CreatedAt = 1'733'412'953'390;
  return m;
}

// A 64 KB file read by a tool, as the model sees it: numbered lines of C++ and HTML, dense with
// quotes, tabs, angle brackets and ampersands.
Message CodeFileMessage() {
  static const char* const kLines[] = {
      "#include <algorithm>",
      "#include \"server/listen.h\"",
      "",
      "template <typename T, typename Alloc = std::allocator<T>>",
      "std::vector<T, Alloc> Merge(const std::vector<T>& a, const std::vector<T>& b) {",
      "\tstd::vector<T, Alloc> out;",
      "\tout.reserve(a.size() + b.size());",
      "\tstd::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));",
      "\tif (out.size() > 1 && out[0] == out[1] && !opts.keep_duplicates) {",
      "\t\tLOG(\"dropping duplicate: %s\\n\", Describe(out[0]).c_str());",
      "\t\treturn Dedup(std::move(out), [](const T& x, const T& y) { return x < y; });",
      "\t}",
      "\treturn out;  // « merged » — 合并完成",
      "}",
      "",
      "<div class=\"listing\" data-path=\"src/server/listen.cc\">",
      "  <a href=\"/blob?path=src&amp;line=42\">line 42</a> &mdash; <code>if (a < b && c > "
      "d)</code>",
      "</div>",
      "const char* kPattern = \"^\\\\s*(?:[A-Za-z_]\\\\w*)\\\\s*=\\\\s*\\\"([^\\\"]*)\\\"$\";",
      "for (size_t i = 0; i < n; ++i) sum += weights[i] * values[i];",
  };
  Message m;
  m.Role = "tool";
  m.ToolCallID = "call_3b9e5d7f1a2c4e68";
  m.Name = "read_file";
  // Counts on across passes over the 20 entries of kLines: the second pass starts at 21, as in one
  // long file.
  int number = 1;
  // The size is checked only between full passes, so the content ends at or just above 65536
  // bytes, by less than one pass.
  while (m.Content.size() < 64 * 1024) {
    for (const char* line : kLines) {
      m.Content += std::to_string(number++);
      m.Content += '\t';
      m.Content += line;
      m.Content += '\n';
    }
  }
  m.CreatedAt = 1'733'412'953'390;
  return m;
}

// One input shared by the benchmarks: message feeds the writers, line the readers and the byte
// counts. The name becomes the run's label and the first column of the summary.
struct Case {
  const char* name;
  Message message;
  std::string line;
};

// Built on the first call and kept for the whole process, so the references the benchmarks take
// stay valid. A case's position is its benchmark argument: 0 is user, 3 is code_file. Reordering
// the list changes what an argument means.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out = {
        {"user", UserMessage(), {}},
        {"assistant", AssistantMessage(), {}},
        {"tool_result", ToolResultMessage(), {}},
        {"code_file", CodeFileMessage(), {}},
    };
    // The lines come from the project's own encoder, so the decode benchmarks read exactly what
    // BM_Encode produces.
    for (Case& c : out) c.line = kestovan::provider::MarshalMessage(c.message);
    return out;
  }();
  return cases;
}

// Each iteration builds a fresh string, so its allocation and release are part of the time, as
// they are in BM_EncodeMemcpy.
void BM_Encode(benchmark::State& state) {
  const Case& c = Cases()[state.range(0)];
  for (auto _ : state) {
    std::string line = kestovan::provider::MarshalMessage(c.message);
    benchmark::DoNotOptimize(line);
  }
  // Counts bytes of the finished line, not of the message's fields. BM_EncodeMemcpy counts the
  // same, which makes the two rates directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.line.size()));
  state.SetLabel(c.name);
}

// The baseline of writing: copying the finished line's bytes into a new string.
void BM_EncodeMemcpy(benchmark::State& state) {
  const Case& c = Cases()[state.range(0)];
  for (auto _ : state) {
    std::string line;
    // Hands out the buffer without filling it first. A plain resize would write zeros over the
    // whole length before the copy and make the baseline slower than a memcpy. The returned n
    // becomes the string's size.
    line.resize_and_overwrite(c.line.size(), [&](char* buf, size_t n) {
      std::memcpy(buf, c.line.data(), n);
      return n;
    });
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.line.size()));
  state.SetLabel(c.name);
}

// The string escaper alone, over the message's longest text, into a reused string.
void BM_EscapeString(benchmark::State& state) {
  const Case& c = Cases()[state.range(0)];
  // Role stands in only if Content is empty, which it is in none of the four cases. For the
  // assistant case this is the short Content, not ReasoningContent.
  const std::string& text = c.message.Content.empty() ? c.message.Role : c.message.Content;
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity in practice, so after the first iterations the loop times
    // escaping rather than allocation.
    out.clear();
    kestovan::base::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out);
  }
  // Counts the input before escaping, while its baseline counts the whole line. The summary's
  // escape ratio therefore compares speed per byte, not the time for equal work.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(c.name);
}

void BM_Decode(benchmark::State& state) {
  const Case& c = Cases()[state.range(0)];
  for (auto _ : state) {
    auto m = kestovan::provider::UnmarshalMessage(c.line);
    if (!m) {
      // SkipWithError only marks the run as failed; the loop has to be left by hand. The reporter
      // then drops the run from the summary.
      state.SkipWithError(m.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.line.size()));
  state.SetLabel(c.name);
}

// The baseline of reading: simdjson's parse of the same line, already padded, into a reused
// parser.
void BM_DecodeSimdjson(benchmark::State& state) {
  const Case& c = Cases()[state.range(0)];
  // simdjson may read past the end of its input, so it wants spare bytes there. The padded copy is
  // made before the loop and is not timed.
  const simdjson::padded_string padded(c.line);
  // Keeps its buffers from one parse to the next. root points into them and is valid only until
  // the following parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) {
      state.SkipWithError("simdjson refused the line");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.line.size()));
  state.SetLabel(c.name);
}

// The last index, not the number of cases: DenseRange includes both ends, so 0 to 3 runs four.
// PrintSummary loops with <= for the same reason. A case added to Cases() needs this raised by
// one.
constexpr int kCases = 3;
// The argument becomes part of the run's name, as in BM_Encode/0, and PrintSummary looks runs up
// by that exact name. Options that extend the name, such as UseRealTime, would make the lookup
// miss.
BENCHMARK(BM_Encode)->DenseRange(0, kCases);
BENCHMARK(BM_EncodeMemcpy)->DenseRange(0, kCases);
BENCHMARK(BM_EscapeString)->DenseRange(0, kCases);
BENCHMARK(BM_Decode)->DenseRange(0, kCases);
BENCHMARK(BM_DecodeSimdjson)->DenseRange(0, kCases);

// Prints the usual lines and keeps each run's bytes per second for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Leaves out failed runs and the aggregates (mean, median and so on) that repetitions add.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto it = run.counters.find("bytes_per_second");
      // The counter already holds a rate here. With repeated runs of one name, the last one wins.
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }

  // One line per case and direction: the project's figure, the baseline's, and their ratio.
  void PrintSummary() const {
    std::printf("\n%-12s %-22s %10s %10s %7s\n", "case", "path", "GB/s", "base GB/s", "ratio");
    // BM_EncodeMemcpy serves as the baseline of two rows, encode and escape.
    const struct {
      const char* path;
      const char* ours;
      const char* base;
    } kPairs[] = {
        {"encode / memcpy", "BM_Encode", "BM_EncodeMemcpy"},
        {"escape / memcpy", "BM_EscapeString", "BM_EncodeMemcpy"},
        {"decode / simdjson", "BM_Decode", "BM_DecodeSimdjson"},
    };
    for (const auto& pair : kPairs) {
      for (int i = 0; i <= kCases; ++i) {
        const std::string arg = "/" + std::to_string(i);
        const auto ours = rates_.find(pair.ours + arg);
        const auto base = rates_.find(pair.base + arg);
        // Either side is absent when a filter left it out or it failed; the row is then dropped,
        // which also avoids a division by a missing rate.
        if (ours == rates_.end() || base == rates_.end()) continue;
        // GB means 1e9 bytes. Rates of 2e9 and 10e9 print as 2.00, 10.00 and 0.20: a ratio below 1
        // is slower than the baseline.
        std::printf("%-12s %-22s %10.2f %10.2f %7.2f\n", Cases()[i].name, pair.path,
                    ours->second / 1e9, base->second / 1e9, ours->second / base->second);
      }
    }
  }

 private:
  // Bytes per second by full run name, argument included.
  std::map<std::string, double> rates_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN because the reporter must outlive the runs: ReportRuns
// fills its rates, and PrintSummary reads them afterwards.
int main(int argc, char** argv) {
  // Removes the flags it knows from argv, so whatever remains is reported as unrecognized and ends
  // the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
