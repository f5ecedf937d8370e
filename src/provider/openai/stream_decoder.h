// The state of one chat-completions reply being read: turns its server-sent-event lines into
// chunks (text, reasoning, tool calls assembled from their deltas with progress notes, usage) and
// completes the reply. Internal to the OpenAI-compatible client; it does no I/O, so the stream
// reader feeds it lines from the network and the benchmarks feed it recorded lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/openai/think_splitter.h"
#include "provider/types.h"

namespace kestovan::provider::openai {

// Tool-call progress is reported each time the arguments grow past another multiple of this.
inline constexpr int64_t kToolProgressStep = 2048;

// Where decoded chunks go. False when the chunk could not be delivered (the consumer's context
// ended); the decoder then stops at once.
using ChunkEmitter = std::function<bool(Chunk&&)>;

class StreamDecoder {
 public:
  enum class Step {
    kContinue,  // keep reading
    kDone,      // "[DONE]" seen: stop reading
    kFailed,    // Err() says why; stop reading
    kStopped,   // a delivery failed: stop reading (the context ended)
  };

  explicit StreamDecoder(std::string provider_name);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Handles one line of the body.
  Step Line(std::string_view line, const ChunkEmitter& emit);

  // The reply is complete: "[DONE]" was seen or a finish reason was given.
  bool Complete() const { return done_ || !finish_reason_.empty(); }
  // Ends a complete reply: what the splitter held, every tool call in ascending index order (with
  // "call_<index>" for a call the vendor gave no id), then ChunkDone. False when a delivery failed.
  bool Finish(const ChunkEmitter& emit);

  // The decode or vendor error of a kFailed step.
  const base::Error& Err() const { return err_; }
  // Whether any chunk was delivered.
  bool Delivered() const { return delivered_; }

 private:
  struct ToolState {
    std::shared_ptr<ToolCall> call = std::make_shared<ToolCall>();
    bool started = false;
    int64_t step = 0;  // the last progress step reported
  };
  struct Parser;

  bool emit(const ChunkEmitter& emit, Chunk&& c);
  Step event(std::string_view payload, const ChunkEmitter& emit);

  std::string name_;
  std::unique_ptr<Parser> parser_;
  std::map<int64_t, ToolState> tools_;
  std::string finish_reason_;
  ThinkSplitter splitter_;
  bool done_ = false;
  bool delivered_ = false;
  base::Error err_;
};

}  // namespace kestovan::provider::openai
