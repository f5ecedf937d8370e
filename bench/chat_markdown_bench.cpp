// The Markdown renderer of answers, with colour on (256 colours) as in the chat.
// BM_RenderAnswer: one answer of range(0) KiB (headings, paragraphs with inline styling and
// formulas, lists, code, a table, a quote) rendered at 100 columns. Targets: about 2 ms for
// 10 KiB, under 20 ms for 100 KiB.
// BM_ReflowTranscript: 2 MiB of such answers (10 KiB each) drawn again as the transcript does
// after a resize (renderAssistantMarkdown), alternating 100 and 99 columns. Target: under 200 ms.
// BM_RenderMemory: 1,000 answers of 10 KiB rendered one after another; counters rss_start_kib and
// rss_growth_kib (VmRSS after the 1,000 less before, after a warm-up round). Target: flat.
//   chat_markdown_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/markdown.h"
#include "tui/style.h"

namespace {

using namespace kestovan;

// A section of an answer, about 1.2 KiB, numbered so that sections differ.
std::string section(int n) {
  const std::string i = std::to_string(n);
  return "## Section " + i +
         "\n\nThe parser reads **every** block of the file and keeps *each* `node` it finds; "
         "see [the guide](https://example.com/guide/" +
         i +
         ") for the details. The cost grows as $O(n \\log n)$ with the size $n$ of the input, "
         "and the area is $\\pi r^2$.\n\n"
         "1. Open the file and read its header.\n"
         "2. Walk the blocks, keeping the `offsets` of each one.\n"
         "   - nested item with a longer text that wraps at the width of the terminal\n"
         "3. Write the result.\n\n"
         "```cpp\nint main() {\n  return run(argc, argv);  // " +
         i +
         "\n}\n```\n\n"
         "| Name | Kind | Notes |\n|---|---|---|\n| `alpha` | parser | the first one |\n"
         "| beta | writer | a longer note that needs wrapping in a narrow column |\n\n"
         "> Keep the file small: a quote with **bold** text and a formula $x_1 + x_2$.\n\n";
}

std::string answerOf(size_t bytes, int seed = 0) {
  std::string out = "# Answer " + std::to_string(seed) + "\n\n";
  for (int n = 0; out.size() < bytes; ++n) out += section(seed * 1000 + n);
  return out;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_RenderAnswer(benchmark::State& state) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const std::string answer = answerOf(static_cast<size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    std::string out = cli::newMarkdownRenderer(100).Render(answer);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_RenderAnswer)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ReflowTranscript(benchmark::State& state) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  std::vector<std::string> answers;
  size_t total = 0;
  for (int i = 0; total < 2 * 1024 * 1024; ++i) {
    answers.push_back(answerOf(10 * 1024, i));
    total += answers.back().size();
  }
  int width = 100;
  for (auto _ : state) {
    size_t drawn = 0;
    for (const std::string& a : answers) drawn += cli::renderAssistantMarkdown(a, width).size();
    benchmark::DoNotOptimize(drawn);
    width = width == 100 ? 99 : 100;
  }
  state.counters["answers"] = static_cast<double>(answers.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_ReflowTranscript)->Unit(benchmark::kMillisecond);

void BM_RenderMemory(benchmark::State& state) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  std::vector<std::string> answers;
  for (int i = 0; i < 16; ++i) answers.push_back(answerOf(10 * 1024, i));
  const auto round = [&answers] {
    size_t drawn = 0;
    for (int i = 0; i < 1000; ++i) {
      drawn += cli::newMarkdownRenderer(100).Render(answers[static_cast<size_t>(i) % 16]).size();
    }
    benchmark::DoNotOptimize(drawn);
  };
  round();  // warm-up: the allocator's arenas and the parser's one-time set-up
  long start = 0, growth = 0;
  for (auto _ : state) {
    start = rssKiB();
    round();
    growth = rssKiB() - start;
  }
  state.counters["rss_start_kib"] = static_cast<double>(start);
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_RenderMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
