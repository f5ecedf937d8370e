// Pieces every wire client (openai, anthropic, responses) shares: the canonical form of custom
// header names, the reading task behind a stream's chunk channel and the batched sending into it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "provider/types.h"

namespace kestovan::provider {

// The canonical form of a header name: "x-custom-id" -> "X-Custom-Id". A name with a character
// outside the token set of header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The room of a stream's chunk channel: a reader runs at most this many chunks ahead of its
// consumer, then waits for it (and stops at once when the stream's context ends).
inline constexpr size_t kStreamChunkRoom = 1024;

// A stream's chunk channel, with kStreamChunkRoom places.
base::ChanPtr<Chunk> NewStreamChan();

// How a stream's reader sends its chunks: it collects the chunks of the lines it has at hand and
// hands them to the consumer's channel in one batch (Flush), so that the consumer wakes once per
// network read rather than once per chunk. The reader flushes before each read that may wait
// (FlushBeforeRead), before any other wait of its own, and at the end. A batch never grows past
// kStreamChunkRoom: a fuller one is handed over at once, waiting for room.
class ChunkSender {
 public:
  ChunkSender(const base::Context& ctx, base::Chan<Chunk>& out) : ctx_(ctx), out_(out) {}
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;

  // Adds c to the batch. False once a hand-over failed (the channel closed or the context ended):
  // nothing more is delivered then.
  bool Send(Chunk c);
  // Hands the batch over, waiting for room as needed. False when not all of it was delivered.
  bool Flush();
  // Flush, unless body has a whole line read ahead (its next ReadLine does not wait).
  bool FlushBeforeRead(const netclient::ResponseBody& body) {
    return body.LineBuffered() ? !stopped_ : Flush();
  }
  // The last chunk of a failed stream, after the batch. Once the context has ended, the batch is
  // dropped and the error only goes into room the channel has now.
  void SendError(base::Error err);
  // A hand-over failed.
  bool Stopped() const { return stopped_; }

 private:
  const base::Context& ctx_;
  base::Chan<Chunk>& out_;
  std::vector<Chunk> batch_;
  bool stopped_ = false;
};

// Starts a stream's reading task: read runs on a thread of its own and sends into out. Returns the
// consumer's handle, the same channel; releasing it calls cancel (which must make read return)
// and joins the thread. The task holds the channel through read, not through the handle. A thread
// that cannot start gives "<name>: start stream: ..." (and cancel is called).
base::Result<base::ChanPtr<Chunk>> StartStreamTask(std::string_view name, base::CancelFunc cancel,
                                                   base::ChanPtr<Chunk> out,
                                                   std::move_only_function<void()> read);

}  // namespace kestovan::provider
