// The session event log: what a load pays to probe and replay a log that has grown close to its
// compaction size, and what a save pays to append one record and rewrite the index.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "session/eventlog.h"
#include "session/storage.h"
#include "store/naming.h"

namespace {

using kestovan::provider::Message;
namespace session = kestovan::session;

// A conversation of n messages with tool results of a few KiB.
std::vector<Message> elbConversation(size_t n) {
  std::vector<Message> out;
  for (size_t i = 0; i < n; ++i) {
    Message m;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Content = "message " + std::to_string(i) + " " + std::string(i % 7 == 0 ? 3000 : 300, 'x');
    m.CreatedAt = 1765000000000 + static_cast<int64_t>(i);
    out.push_back(std::move(m));
  }
  return out;
}

// A folder removed at the end of the benchmark.
struct ElbDir {
  std::string path;
  ElbDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestovan-elb-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~ElbDir() { std::filesystem::remove_all(path); }
};

// A log of n messages: one replace record of the first quarter, then appends of 10 messages each
// until all are in, then more replace records of the whole list until the log is close to
// max(4 × content size, 256 KiB): the longest log a save leaves uncompacted.
void elbWriteLog(const std::string& transcript, const std::vector<Message>& msgs) {
  const session::Digest d{};
  const auto content = session::digestAndSizeSessionMessages(msgs).size;
  const size_t quarter = msgs.size() / 4;
  std::span<const Message> all(msgs);
  (void)session::appendSessionReplaceEvent(transcript, all.first(quarter), 0, "snapshot", d);
  int64_t rev = 1;
  for (size_t i = quarter; i < msgs.size(); i += 10) {
    (void)session::appendSessionAppendEvent(transcript, static_cast<int64_t>(i),
                                            all.subspan(i, std::min<size_t>(10, msgs.size() - i)),
                                            rev++, d);
  }
  while (!session::sessionEventLogOversized(
      session::sessionEventLogSize(transcript) + content + content / 2, content)) {
    (void)session::appendSessionReplaceEvent(transcript, all, rev++, "rewrite", d);
  }
}

void BM_LoadFromLog(benchmark::State& state) {
  ElbDir dir;
  const std::string transcript = dir.path + "/s.jsonl";
  const auto msgs = elbConversation(static_cast<size_t>(state.range(0)));
  elbWriteLog(transcript, msgs);
  for (auto _ : state) {
    auto got = session::loadSessionMessages(transcript);
    if (!got || got->Messages.size() != msgs.size()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * session::sessionEventLogSize(transcript));
  state.counters["log_bytes"] = static_cast<double>(session::sessionEventLogSize(transcript));
}
BENCHMARK(BM_LoadFromLog)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ProbeLog(benchmark::State& state) {
  ElbDir dir;
  const std::string transcript = dir.path + "/s.jsonl";
  elbWriteLog(transcript, elbConversation(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto probe = session::probeSessionEventLog(transcript);
    if (!probe || !probe->Usable) state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(probe);
  }
}
BENCHMARK(BM_ProbeLog)->Arg(10000)->Unit(benchmark::kMillisecond);

// One save's log work after a new message: an append record (flushed) and the index.
void BM_AppendAndIndex(benchmark::State& state) {
  ElbDir dir;
  const std::string transcript = dir.path + "/s.jsonl";
  auto msgs = elbConversation(static_cast<size_t>(state.range(0)));
  const session::Digest d{};
  (void)session::appendSessionReplaceEvent(transcript, msgs, 0, "snapshot", d);
  int64_t rev = 1;
  for (auto _ : state) {
    const Message m{.Role = "user", .Content = std::string(300, 'n')};
    msgs.push_back(m);
    if (auto err =
            session::appendSessionAppendEvent(transcript, static_cast<int64_t>(msgs.size() - 1),
                                              std::span(&msgs.back(), 1), rev, d)) {
      state.SkipWithError(err.Message().c_str());
    }
    if (auto err = session::writeSessionEventIndex(transcript, msgs, ++rev, d)) {
      state.SkipWithError(err.Message().c_str());
    }
  }
}
BENCHMARK(BM_AppendAndIndex)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
