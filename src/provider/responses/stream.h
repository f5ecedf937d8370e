// Reading the server-sent events of a Responses reply, turning them into Chunk values, and
// recording the completed response for stateful continuation. Internal to the responses package.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "netclient/http.h"
#include "provider/responses/responses.h"
#include "provider/types.h"

namespace kestovan::provider::responses {

// What the reader needs of its client.
struct StreamParams {
  // For the AuthError of a failed response.
  std::string name;
  std::string key_env;
  std::string key_source;
  bool has_key = false;
  // No line for this long ends the stream; not positive: 120 s.
  base::Duration idle_limit{0};
  // Drives the stall watchdog; never null.
  base::Clock* clock = nullptr;
  // Replaced after a response that completed with an id, cleared after one that ended without.
  std::shared_ptr<SharedConversation> conv;
};

// Reads resp's body until a terminal event, the end of the body, a failure or the end of ctx, and
// sends the reply's chunks to out in order: text, reasoning and tool-call chunks as they arrive,
// then a usage chunk (when the response reports usage) and a done chunk, or an error chunk as the
// last chunk. messages is the conversation the request carried (after normalisation): with the
// assembled reply it becomes the conversation a later request may continue. Nothing is sent and
// the state is left alone once ctx has ended. On return the watchdog is stopped, out is closed
// and the body is closed, in that order.
void ReadStream(const base::Context& ctx, const StreamParams& p, netclient::Response resp,
                base::Chan<Chunk>& out, SharedMessages messages);

}  // namespace kestovan::provider::responses
