// The Remote V1 validation engine on the largest frame the protocol allows: strict decoding and
// validation of an 8 MiB params object holding ~50k small records in a list (target: well under
// 100 ms), its encoding, and a small params object (microseconds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"
#include "rpcwire/json_check.h"

namespace {

using namespace kestovan::remote::protocol;

// The shape of a session list entry: identifiers, an enumeration, numbers, a bool, a list.
struct Entry {
  RuntimeTarget Target;
  TopicID Topic;
  std::string Title;
  SessionOutcome Outcome;
  int64_t UpdatedAtMs = 0;
  int64_t TurnCount = 0;
  bool Busy = false;
  std::vector<std::string> Labels;
  kestovan::base::Error Validate() const {
    if (UpdatedAtMs < 0) return validationError("updatedAtMs must not be negative");
    return {};
  }
  static const Record& Schema() {
    using R = Entry;
    static const Record r =
        Record::Of<R>("Entry", {
                                   Field(&R::Target, "Target", "target"),
                                   Field(&R::Topic, "Topic", "topicId,omitempty"),
                                   Field(&R::Title, "Title", "title"),
                                   Field(&R::Outcome, "Outcome", "outcome,omitempty"),
                                   Field(&R::UpdatedAtMs, "UpdatedAtMs", "updatedAtMs", "min=0"),
                                   Field(&R::TurnCount, "TurnCount", "turnCount", "min=0"),
                                   Field(&R::Busy, "Busy", "busy,omitempty"),
                                   Field(&R::Labels, "Labels", "labels"),
                               });
    return r;
  }
};

struct ListResult : RuntimeQuery {
  std::vector<Entry> Sessions;
  bool HasMore = false;
  Cursor NextCursor;
  kestovan::base::Error Validate() const { return validatePaging(HasMore, NextCursor); }
  static const Record& Schema() {
    using R = ListResult;
    static const Record r =
        Record::Of<R>("ListResult", {
                                        Embed<R, RuntimeQuery>("RuntimeQuery"),
                                        Field(&R::Sessions, "Sessions", "sessions"),
                                        Field(&R::HasMore, "HasMore", "hasMore,omitempty"),
                                        Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                                    });
    return r;
  }
};

std::string bigFrame() {
  std::string s =
      R"({"expectedHostEpoch":"host_0123456789abcdef01234567",)"
      R"("target":{"workspaceId":"workspace_0123456789abcdef","sessionId":"session_00"},)"
      R"("expectedRuntimeEpoch":"runtime_0123","sessions":[)";
  const size_t limit = (8u << 20) - 200;
  for (int i = 0; s.size() < limit; ++i) {
    std::string e = R"({"target":{"workspaceId":"workspace_01","sessionId":"session_)";
    e += std::to_string(100000 + i);
    e += R"("},"topicId":"topic_0123","title":"Fix the \"parser\" #)";
    e += std::to_string(i);
    e += R"(","outcome":"completed","updatedAtMs":17350000)";
    e += std::to_string(10000 + i % 90000);
    e += R"(,"turnCount":)";
    e += std::to_string(i % 97);
    e += i % 3 == 0 ? R"(,"busy":true)" : "";
    e += R"(,"labels":["a","b"]})";
    if (s.size() + e.size() + 2 >= limit) break;
    if (s.back() != '[') s += ',';
    s += e;
  }
  s += R"(],"hasMore":true,"nextCursor":"cursor_1"})";
  return s;
}

void BM_DecodeAndValidate8MiB(benchmark::State& state) {
  const std::string frame = bigFrame();
  size_t entries = 0;
  for (auto _ : state) {
    auto r = decodeAndValidate<ListResult>(frame);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    entries = r->Sessions.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeAndValidate8MiB)->Unit(benchmark::kMillisecond);

// The text check alone, which the decoder runs once before its walk.
void BM_ValidJSON8MiB(benchmark::State& state) {
  const std::string frame = bigFrame();
  for (auto _ : state) benchmark::DoNotOptimize(kestovan::rpcwire::ValidJSON(frame));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ValidJSON8MiB)->Unit(benchmark::kMillisecond);

void BM_Encode8MiB(benchmark::State& state) {
  auto r = decodeAndValidate<ListResult>(bigFrame());
  if (!r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto e = Encode(*r);
    bytes = e ? e->size() : 0;
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode8MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeAndValidateSmall(benchmark::State& state) {
  const std::string frame =
      R"({"expectedHostEpoch":"host_0123456789abcdef01234567",)"
      R"("target":{"workspaceId":"workspace_0123456789abcdef","sessionId":"session_00"},)"
      R"("expectedRuntimeEpoch":"runtime_0123","sessions":[{"target":{"workspaceId":"w",)"
      R"("sessionId":"s"},"title":"t","updatedAtMs":1,"turnCount":2,"labels":[]}]})";
  for (auto _ : state) {
    auto r = decodeAndValidate<ListResult>(frame);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeAndValidateSmall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
