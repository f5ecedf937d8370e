// The MCP registry cache is rewritten whole on every search: read, decoded, one key replaced,
// encoded again and atomically replaced. This measures one store into a cache that has grown to
// 1,000 keys of 20 entries each (every distinct query and limit adds a key; none is removed), one
// lookup in it, and, as the floor a store cannot go below, the atomic write of the same bytes
// alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "fileutil/atomic.h"
#include "mcpregistry/cache.h"

namespace {

namespace fs = std::filesystem;
namespace reg = kestovan::mcpregistry;
using kestovan::base::Json;

constexpr int kKeys = 1000;
constexpr int kEntriesPerKey = 20;

std::vector<reg::Entry> sampleAnswer(int key) {
  std::vector<reg::Entry> out;
  for (int i = 0; i < kEntriesPerKey; ++i) {
    reg::Entry e;
    e.Name = fmt::format("io.github.vendor{}/server-{}", key, i);
    e.SuggestedName = fmt::format("server-{}", i);
    e.Title = fmt::format("Server {}", i);
    e.Description =
        "Connects the assistant to the vendor's issue tracker, wiki and build pipelines, "
        "with read and write tools.";
    e.Version = "1.4.2";
    e.RepositoryURL = fmt::format("https://github.com/vendor{}/server-{}", key, i);
    e.Installable = i % 3 != 0;
    if (e.Installable) {
      e.Transport = "stdio";
      e.Command = "npx";
      e.Args = {"-y", fmt::format("@vendor{}/server-{}@1.4.2", key, i)};
    } else {
      e.UnavailableReason = "package requires environment variables or arguments";
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string queryKey(int key) { return reg::cacheKey(fmt::format("query {}", key), 20); }

class CacheFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-registrybench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/mcp-registry-v0.1.json";
    // The file as stores write it, built in one go.
    const std::string at = kestovan::base::FormatRfc3339(now_);
    Json times = Json::object();
    Json queries = Json::object();
    std::vector<std::string> keys;
    for (int k = 0; k < kKeys; ++k) keys.push_back(queryKey(k));
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) times[key] = at;
    for (int k = 0; k < kKeys; ++k) {
      Json list = Json::array();
      for (const reg::Entry& e : sampleAnswer(k)) list.push_back(reg::EntryToJson(e));
      queries[queryKey(k)] = std::move(list);
    }
    Json sorted = Json::object();
    for (const std::string& key : keys) sorted[key] = std::move(queries[key]);
    Json root = Json::object();
    root["fetchedAt"] = at;
    root["queryFetchedAt"] = std::move(times);
    root["queries"] = std::move(sorted);
    kestovan::base::JsonWriteOptions opts;
    opts.indent = "  ";
    bytes_ = kestovan::base::WriteJson(root, opts);
    if (kestovan::fileutil::AtomicWriteFile(ctx_, path_, bytes_, 0600)) std::abort();
  }

  void TearDown(const benchmark::State&) override { fs::remove_all(dir_); }

 protected:
  kestovan::base::Context ctx_ = kestovan::base::Background();
  kestovan::base::Time now_ = kestovan::base::Time(std::chrono::seconds(1'700'000'000));
  std::string dir_;
  std::string path_;
  std::string bytes_;
};

BENCHMARK_DEFINE_F(CacheFixture, StoreAt1000Keys)(benchmark::State& state) {
  // Replaces existing keys in turn, so the file keeps its size.
  int k = 0;
  for (auto _ : state) {
    reg::storeCache(ctx_, path_, queryKey(k), sampleAnswer(k), now_);
    k = (k + 1) % kKeys;
  }
  state.counters["file_MB"] = static_cast<double>(bytes_.size()) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes_.size()));
}
BENCHMARK_REGISTER_F(CacheFixture, StoreAt1000Keys)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(CacheFixture, LoadAt1000Keys)(benchmark::State& state) {
  int k = 0;
  for (auto _ : state) {
    auto got = reg::loadCache(path_, queryKey(k), now_);
    if (!got || got->size() != kEntriesPerKey) std::abort();
    k = (k + 1) % kKeys;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes_.size()));
}
BENCHMARK_REGISTER_F(CacheFixture, LoadAt1000Keys)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(CacheFixture, AtomicWriteAloneAt1000Keys)(benchmark::State& state) {
  for (auto _ : state) {
    if (kestovan::fileutil::AtomicWriteFile(ctx_, path_, bytes_, 0600)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes_.size()));
}
BENCHMARK_REGISTER_F(CacheFixture, AtomicWriteAloneAt1000Keys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
