// The server-sent-event reader of the Messages client, fed a whole reply body from memory.
//
// Properties: nothing crashes or hangs; the reply ends with exactly one done or error chunk, with
// at most one usage chunk; no exception escapes the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "provider/anthropic/stream.h"
#include "sse_support.h"

namespace kestovan::fuzz {
namespace {

using namespace std::chrono_literals;

void run(std::string_view body) {
  base::FakeClock clock;
  provider::anthropic::StreamParams params{.name = "acme", .idle_limit = 120s, .clock = &clock};
  auto chunks = CollectChunks([&](const base::Context& ctx, base::Chan<provider::Chunk>& out) {
    provider::anthropic::ReadStream(ctx, params, StringResponse(body), out);
  });
  CheckReplyShape(chunks, body);
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
