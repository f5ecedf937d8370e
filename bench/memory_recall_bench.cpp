// Automatic recall runs on every ordinary user turn and keeps no index: it lists both stores,
// reads and tokenizes every fact, scores them with BM25 and renders the few best. This measures
// one AutoRecall over 500 facts of ~2 KB (400 project, 100 global; prose with identifiers, a
// Chinese sentence in every tenth fact) for a query that matches a handful of facts and one that
// matches every fact, against:
// - the store listing alone (ListAll: every file read and its header parsed), and
// - a snippet for every matching fact, which recall avoids by building snippets only for the hits
//   that can reach the block.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "memory/recall.h"
#include "retrieval/retrieval.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

constexpr int kFacts = 500;
constexpr int kGlobalFacts = 100;
constexpr size_t kBodyBytes = 2000;

// Pseudo-words from syllables, so that the vocabulary is large and skewed like prose.
std::vector<std::string> benchVocabulary() {
  const char* syllables[] = {"ka", "lo",  "mer", "sta", "de",   "ploy", "con", "fig", "ra", "ti",
                             "on", "ser", "ver", "pro", "cess", "tor",  "ing", "al",  "ex", "port"};
  std::vector<std::string> words = {"the", "a",  "of",   "to",   "and",  "in",   "is",
                                    "for", "it", "with", "that", "this", "when", "from"};
  for (const char* a : syllables) {
    for (const char* b : syllables) {
      for (const char* c : {"", "s", "ed", "er"}) words.push_back(std::string(a) + b + c);
    }
  }
  return words;
}

struct RecallBenchStore {
  RecallBenchStore() {
    root = fs::temp_directory_path() / fmt::format("kestovan-memory-recall-bench-{}", ::getpid());
    fs::create_directories(root / "project");
    fs::create_directories(root / "global");
    store.Dir = (root / "project").string();
    store.GlobalDir = (root / "global").string();
    const std::vector<std::string> words = benchVocabulary();
    std::mt19937 rng(42);
    // Zipf-like: common words far more often than rare ones.
    std::vector<double> weights;
    for (size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kFacts; ++i) {
      memory::Memory m;
      m.ID = fmt::format("mem-{:032x}", i);
      m.Revision = 1 + i % 5;
      m.CreatedAt = now - std::chrono::hours(24 * (i % 400));
      m.UpdatedAt = now - std::chrono::hours(24 * (i % 200));
      m.Name = fmt::format("fact-{:03}-{}", i, words[pick(rng)]);
      m.Title = fmt::format("Fact {} about {}", i, words[pick(rng)]);
      m.Description = fmt::format("Notes on {} and {}", words[pick(rng)], words[pick(rng)]);
      const bool global = i < kGlobalFacts;
      m.Scope = global ? "global" : "project";
      m.Type = global ? (i % 2 ? "project" : "reference") : (i % 3 ? "project" : "reference");
      std::string body;
      while (body.size() < kBodyBytes) {
        body += words[pick(rng)];
        body += (body.size() % 97 < 8) ? ".\n" : " ";
        if (body.size() % 331 < 6) body += fmt::format("SessionStore{} user_id_{} ", i, i % 7);
      }
      if (i % 10 == 0)
        body +=
            "\n\u8fd9\u4e2a\u670d\u52a1\u7684\u914d\u7f6e\u6587\u4ef6\u5728\u4ed3\u5e93\u91cc"
            "\u3002";
      if (i % 97 == 5) body += "\nThe kubernetes rollout needs the staging cluster first.";
      m.Body = body;
      std::ofstream(fs::path(global ? store.GlobalDir : store.Dir) / (m.Name + ".md"))
          << memory::render(m.Name, m);
    }
  }
  ~RecallBenchStore() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  memory::Store store;
};

RecallBenchStore& benchStore() {
  static RecallBenchStore s;
  return s;
}

// A few facts mention kubernetes rollouts; "staging" and the identifier are rarer.
constexpr const char* kFewQuery = "how does the kubernetes rollout reach staging?";
// "the" and "of" are in every fact: every fact matches three or more terms.
constexpr const char* kAllQuery = "the state of the configuration server";

void BM_AutoRecall(benchmark::State& state, const char* query) {
  const memory::Store& store = benchStore().store;
  size_t hits = 0;
  for (auto _ : state) {
    memory::RecallResult r = memory::AutoRecall(store, query);
    hits = r.Hits.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK_CAPTURE(BM_AutoRecall, few_matches, kFewQuery)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AutoRecall, every_fact_matches, kAllQuery)->Unit(benchmark::kMillisecond);

void BM_ListAll(benchmark::State& state) {
  const memory::Store& store = benchStore().store;
  for (auto _ : state) {
    auto all = store.ListAll();
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond);

// What building a snippet for every matching fact would add.
void BM_SnippetEveryFact(benchmark::State& state) {
  const auto all = benchStore().store.ListAll();
  const auto terms = retrieval::QueryTerms(kAllQuery).value();
  for (auto _ : state) {
    for (const auto& m : all) {
      std::string text = m.Name + "\n" + m.Title + "\n" + m.Description + "\n" + m.Body;
      benchmark::DoNotOptimize(retrieval::MakeSnippet(text, kAllQuery, terms, 520));
    }
  }
}
BENCHMARK(BM_SnippetEveryFact)->Unit(benchmark::kMillisecond);

// Tokenizing and counting alone, over the same texts.
void BM_CountTermsEveryFact(benchmark::State& state) {
  const auto all = benchStore().store.ListAll();
  const auto terms = retrieval::QueryTerms(kAllQuery).value();
  std::vector<std::string> texts;
  for (const auto& m : all) {
    texts.push_back(m.Name + "\n" + m.Title + "\n" + m.Description + "\n" + m.Body);
  }
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(retrieval::CountTerms(text, terms));
  }
}
BENCHMARK(BM_CountTermsEveryFact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
