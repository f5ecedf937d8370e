// Reading the server-sent events of a Messages reply and turning them into Chunk values.
// Internal to the anthropic package.
#pragma once

#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "netclient/http.h"
#include "provider/types.h"

namespace kestovan::provider::anthropic {

// What the reader needs of its client.
struct StreamParams {
  std::string name;           // first word of every error text
  base::Duration idle_limit;  // no line for this long ends the stream; not positive: 120 s
  base::Clock* clock;         // drives the stall watchdog; never null
};

// Reads resp's body to its end and sends the reply's chunks to out, in order: text, reasoning
// and tool-call chunks as they arrive, then a usage chunk (when the vendor reported usage) and a
// done chunk, or a single error chunk after a failure. Nothing is sent once ctx has ended.
// On return the watchdog is stopped, out is closed and the body is closed, in that order.
// Runs on the stream's reading task; starts the stall watchdog as a timer of p.clock.
void ReadStream(const base::Context& ctx, const StreamParams& p, netclient::Response resp,
                base::Chan<Chunk>& out);

// "end_turn" and "stop_sequence" to "stop", "tool_use" to "tool_calls", "max_tokens" to
// "length"; anything else unchanged.
std::string MapStopReason(std::string_view reason);

}  // namespace kestovan::provider::anthropic
