// Throughput of transcript lines: writing a Message as one line and reading it back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "provider/types.h"

namespace {

using kestovan::provider::Message;
using kestovan::provider::ToolCall;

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
  m.Content = code;
  while (m.Content.size() < 4000) m.Content += body;
  m.CreatedAt = 1'733'412'953'390;
  return m;
}

struct Case {
  const char* name;
  Message message;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"user", UserMessage()},
      {"assistant", AssistantMessage()},
      {"tool_result", ToolResultMessage()},
  };
  return cases;
}

void BM_MarshalMessage(benchmark::State& state) {
  const Message& m = Cases()[state.range(0)].message;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = kestovan::provider::MarshalMessage(m);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(Cases()[state.range(0)].name);
}

void BM_UnmarshalMessage(benchmark::State& state) {
  const std::string line = kestovan::provider::MarshalMessage(Cases()[state.range(0)].message);
  for (auto _ : state) {
    auto m = kestovan::provider::UnmarshalMessage(line);
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.SetLabel(Cases()[state.range(0)].name);
}

BENCHMARK(BM_MarshalMessage)->DenseRange(0, 2);
BENCHMARK(BM_UnmarshalMessage)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
