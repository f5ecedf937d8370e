// The server-sent-event reader of the Responses client, fed a whole reply body from memory.
//
// Properties: nothing crashes or hangs; the reply ends with exactly one done or error chunk, with
// at most one usage chunk; no exception escapes the reader; the conversation state it leaves
// holds a response id only after a reply that ended with a done chunk.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "provider/responses/stream.h"
#include "sse_support.h"

namespace kestovan::fuzz {
namespace {

using namespace std::chrono_literals;

void run(std::string_view body) {
  base::FakeClock clock;
  auto conv = std::make_shared<provider::responses::SharedConversation>();
  provider::responses::StreamParams params;
  params.name = "acme";
  params.key_env = "ACME_API_KEY";
  params.has_key = true;
  params.idle_limit = 120s;
  params.clock = &clock;
  params.conv = conv;
  provider::Message ask;
  ask.Role = provider::RoleUser;
  ask.Content = "hi";
  auto chunks = CollectChunks([&](const base::Context& ctx, base::Chan<provider::Chunk>& out) {
    provider::responses::ReadStream(ctx, params, StringResponse(body), out, {ask});
  });
  CheckReplyShape(chunks, body);
  if (!conv->Get().last_response_id.empty()) {
    FUZZ_CHECK(chunks.back().Type == provider::ChunkDone,
               "a response id was kept after a failed reply to \"{}\"", Escaped(body));
  }
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
