// History search over a large saved history: every search reads and tokenizes every visible
// transcript. The history is one saved transcript of about the given size (words drawn from a
// vocabulary, long tool outputs, tool calls) copied under as many session names; the search
// then counts query terms in every part and builds snippets for the returned hits only.
//
// Counters: "MB" is the history read per search, "peak_rss_MB" the process's peak resident set
// after the searches, "base_rss_MB" the resident set before the first search (the generator's
// share).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "history/history.h"
#include "session/save.h"
#include "session/session.h"

namespace {

using kestovan::provider::Message;
using kestovan::provider::ToolCall;

double maxRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Text of n words from a vocabulary of 20,000 made-up words (Zipf-like: low ids are common).
class wordSource {
 public:
  wordSource() {
    for (int i = 0; i < 20000; ++i) words_.push_back(fmt::format("w{}x{}", i, i % 97));
  }
  std::string text(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const double u = dist_(rng_);
      const size_t id = static_cast<size_t>(u * u * u * static_cast<double>(words_.size()));
      out += words_[std::min(id, words_.size() - 1)];
      out += (i % 13 == 12) ? ".\n" : " ";
    }
    return out;
  }

 private:
  std::vector<std::string> words_;
  std::mt19937 rng_{42};
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
};

// One conversation of about kb KiB: user turns, assistant replies with a tool call, tool results
// of a few KiB.
std::vector<Message> conversation(size_t kb) {
  wordSource words;
  std::vector<Message> out{Message{.Role = "system", .Content = words.text(300)}};
  size_t bytes = 0;
  for (size_t i = 1; bytes < kb * 1024; ++i) {
    Message m;
    switch (i % 3) {
      case 0:
        m.Role = "user";
        m.Content = words.text(40);
        break;
      case 1:
        m.Role = "assistant";
        m.Content = words.text(80);
        m.ToolCalls = {
            ToolCall{.ID = fmt::format("call_{}", i),
                     .Name = "bash",
                     .Arguments = fmt::format(R"({{"command":"grep -rn {}"}})", words.text(3))}};
        break;
      default:
        m.Role = "tool";
        m.Name = "bash";
        m.ToolCallID = fmt::format("call_{}", i - 1);
        m.Content = (i % 10 == 2 ? "Error: " : "") + words.text(500);
        break;
    }
    bytes += m.Content.size() + 64;
    out.push_back(std::move(m));
  }
  return out;
}

// A folder under /tmp removed with the program's statics.
struct benchDir {
  benchDir() {
    std::string tmpl = "/tmp/kestovan-history-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~benchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

struct history {
  std::unique_ptr<benchDir> dir;
  std::string sessions;
  double mb = 0;
};

// The history of n sessions of kb KiB each, made once per shape.
const history& historyOf(size_t n, size_t kb) {
  static std::map<std::pair<size_t, size_t>, history> made;
  auto& h = made[{n, kb}];
  if (h.dir) return h;
  h.dir = std::make_unique<benchDir>();
  h.sessions = h.dir->path + "/sessions";
  const std::string& sessions = h.sessions;
  std::filesystem::create_directories(sessions);
  const std::string first = sessions + "/s0000.jsonl";
  {
    kestovan::session::Session s;
    s.Replace(conversation(kb));
    if (auto err = kestovan::session::Save(s, first)) std::abort();
  }
  // Copies of the transcript alone: the loader reads the JSON lines when no event log exists.
  std::filesystem::remove(first.substr(0, first.size() - 6) + ".events.jsonl");
  for (size_t i = 1; i < n; ++i) {
    std::filesystem::copy_file(first, fmt::format("{}/s{:04}.jsonl", sessions, i));
  }
  h.mb = static_cast<double>(std::filesystem::file_size(first) * n) / (1024.0 * 1024.0);
  return h;
}

void runSearch(benchmark::State& state, const std::string& query) {
  const auto& h =
      historyOf(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  const double base_rss = maxRssMB();
  kestovan::history::Searcher searcher(h.sessions, "", "");
  size_t hits = 0;
  for (auto _ : state) {
    auto r = searcher.Search(
        kestovan::base::Background(),
        {.Query = query,
         .Kinds = {"user_text", "assistant_text", "tool_input", "tool_error", "tool_output"},
         .Limit = 20});
    if (!r) state.SkipWithError(r.error().Message().c_str());
    hits = r ? r->size() : 0;
  }
  state.counters["MB"] = h.mb;
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["base_rss_MB"] = base_rss;
  state.counters["peak_rss_MB"] = maxRssMB();
}

// A rare word: few parts hold it.
void BM_SearchRare(benchmark::State& state) { runSearch(state, "w19990x8"); }
// Common words: most parts hold one, so every one of them becomes a candidate.
void BM_SearchCommon(benchmark::State& state) { runSearch(state, "w0x0 w1x1 w2x2"); }

BENCHMARK(BM_SearchRare)
    ->Args({100, 500})
    ->Args({1000, 500})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_SearchCommon)
    ->Args({100, 500})
    ->Args({1000, 500})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
