/*
 * Normalizes header names and runs the producer side of a chunk stream. A reader thread collects
 * chunks in a ChunkSender, which passes them to the channel in batches, while the consumer's
 * handle owns the thread through its deleter. Dropping the last copy of that handle therefore
 * cancels and joins the reader.
 */
#include "provider/client_support.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

namespace kestovan::provider {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case; '@' becomes '`' and '[' becomes '{', both
  // still outside a to z.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The reading task of one stream: ending it cancels the stream's context (which aborts the read
// and any wait for room in the channel) and joins the thread.
struct StreamTask {
  base::CancelFunc cancel;
  std::jthread thread;

  ~StreamTask() {
    // Cancel comes before the join, which would otherwise wait on a read that may be blocked.
    cancel();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

base::ChanPtr<Chunk> NewStreamChan() { return base::MakeChan<Chunk>(kStreamChunkRoom); }

bool ChunkSender::Send(Chunk c) {
  if (stopped_) return false;
  batch_.push_back(std::move(c));
  // True may mean only queued: chunk 1024 is the first to force a hand-over.
  return batch_.size() < kStreamChunkRoom || Flush();
}

bool ChunkSender::Flush() {
  if (stopped_) return false;
  if (!batch_.empty() && !out_.SendAll(ctx_, batch_)) {
    stopped_ = true;
    batch_.clear();
  }
  return !stopped_;
}

void ChunkSender::SendError(base::Error err) {
  Chunk c;
  c.Type = ChunkError;
  c.Err = std::move(err);
  if (ctx_.Done()) {
    batch_.clear();
    out_.TrySend(std::move(c));
    return;
  }
  // Bypasses Send so that a full batch is not flushed twice; once stopped_ is set, Flush sends
  // nothing.
  batch_.push_back(std::move(c));
  Flush();
}

base::Result<base::ChanPtr<Chunk>> StartStreamTask(std::string_view name, base::CancelFunc cancel,
                                                   base::ChanPtr<Chunk> out,
                                                   std::move_only_function<void()> read) {
  // Created before the thread, so a failed start still runs the destructor, which cancels and
  // finds nothing to join.
  auto task = std::make_shared<StreamTask>();
  task->cancel = std::move(cancel);
  try {
    task->thread = std::jthread(std::move(read));
  } catch (const std::system_error& e) {
    return base::Fail(base::NewError(fmt::format("{}: start stream: {}", name, e.what())));
  }

  // Read before the capture below moves out and leaves it null.
  base::Chan<Chunk>* raw = out.get();
  return base::ChanPtr<Chunk>(
      raw, [task = std::move(task), out = std::move(out)](base::Chan<Chunk>*) mutable {
        task.reset();
        out.reset();
      });
}

}  // namespace kestovan::provider
