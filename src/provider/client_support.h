// Pieces every wire client (openai, anthropic, responses) shares: the canonical form of custom
// header names and the reading task behind a stream's chunk channel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/types.h"

namespace kestovan::provider {

// The canonical form of a header name: "x-custom-id" -> "X-Custom-Id". A name with a character
// outside the token set of header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Starts a stream's reading task: read runs on a thread of its own and sends into out. Returns the
// consumer's handle, the same channel; releasing it calls cancel (which must make read return)
// and joins the thread. The task holds the channel through read, not through the handle. A thread
// that cannot start gives "<name>: start stream: ..." (and cancel is called).
base::Result<base::ChanPtr<Chunk>> StartStreamTask(std::string_view name, base::CancelFunc cancel,
                                                   base::ChanPtr<Chunk> out,
                                                   std::move_only_function<void()> read);

}  // namespace kestovan::provider
