// Stream of the OpenAI-compatible client: opening the request, the reading task with its re-sends
// and stall watchdog, and the default vendor's prefix continuation.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "provider/client_support.h"
#include "provider/errors.h"
#include "provider/openai/client.h"
#include "provider/openai/request.h"
#include "provider/openai/stream_decoder.h"
#include "provider/retry.h"
#include "provider/schema.h"
#include "provider/watchdog.h"

namespace kestovan::provider::openai {
namespace {

// The longest line of a reply the reader accepts.
constexpr size_t kMaxLine = 1 << 20;
// Re-sends of a request whose connection dropped before anything was delivered.
constexpr int kMaxResends = 3;

// Where one pass of reading delivers: each chunk, and the error that ends a failed pass.
class PassSink {
 public:
  virtual ~PassSink() = default;
  virtual bool Deliver(Chunk&& c) = 0;
  virtual void Fail(base::Error err) = 0;
};

// Straight to the consumer's channel.
class ChannelSink final : public PassSink {
 public:
  explicit ChannelSink(ChunkSender& out) : out_(out) {}
  bool Deliver(Chunk&& c) override { return out_.Send(std::move(c)); }
  void Fail(base::Error err) override { out_.SendError(std::move(err)); }

 private:
  ChunkSender& out_;
};

Usage addUsage(const Usage& a, const Usage& b) {
  Usage u;
  u.PromptTokens = a.PromptTokens + b.PromptTokens;
  u.CompletionTokens = a.CompletionTokens + b.CompletionTokens;
  u.TotalTokens = a.TotalTokens + b.TotalTokens;
  u.CacheHitTokens = a.CacheHitTokens + b.CacheHitTokens;
  u.CacheMissTokens = a.CacheMissTokens + b.CacheMissTokens;
  u.ReasoningTokens = a.ReasoningTokens + b.ReasoningTokens;
  u.FinishReason = b.FinishReason;
  return u;
}

// The default vendor's continuation between the reader and the consumer: it forwards a pass's
// chunks, holds back its usage and end, and after the first pass decides whether to ask for the
// rest of a reply that the length limit cut off. It runs on the reading task, as the stage the
// reader delivers to, rather than as a task of its own behind a second channel.
class PrefixContinuation final : public PassSink {
 public:
  PrefixContinuation(const base::Context& ctx, ChunkSender& out) : ctx_(ctx), out_(out) {}

  void BeginPass() {
    pass_usage_.reset();
    forwarded_ = false;
    saw_tool_call_ = false;
    ended_ = End::kNone;
    ++passes_;
  }

  bool Deliver(Chunk&& c) override {
    switch (c.Type) {
      case ChunkText:
      case ChunkReasoning:
        (c.Type == ChunkText ? answer_ : reasoning_).append(c.Text);
        if (!c.Text.empty()) forwarded_ = true;
        return forward(std::move(c));
      case ChunkToolCallStart:
      case ChunkToolCallDelta:
      case ChunkToolCall:
        saw_tool_call_ = true;
        forwarded_ = true;
        return forward(std::move(c));
      case ChunkUsage:
        if (c.Usage) pass_usage_ = pass_usage_ ? addUsage(*pass_usage_, *c.Usage) : *c.Usage;
        return true;
      case ChunkDone:
        return true;
      case ChunkError:
        Fail(std::move(c.Err));
        return false;
    }
    return forward(std::move(c));
  }

  void Fail(base::Error err) override {
    if (passes_ > 1 && !forwarded_ && !ctx_.Done()) {
      ended_ = End::kDropped;  // the first pass stands
      return;
    }
    ended_ = End::kFailed;
    out_.SendError(std::move(err));
  }

  // The pass ended without an error: its usage joins the total.
  void EndPass() {
    if (ended_ != End::kNone) return;
    if (pass_usage_) total_ = total_ ? addUsage(*total_, *pass_usage_) : *pass_usage_;
  }

  bool Failed() const { return ended_ == End::kFailed || out_.Stopped(); }
  bool Dropped() const { return ended_ == End::kDropped; }

  bool ShouldContinue(const Settings& s) const {
    return passes_ == 1 && ended_ == End::kNone && pass_usage_ &&
           pass_usage_->FinishReason == "length" && !saw_tool_call_ &&
           (!answer_.empty() || (s.thinkingType != "disabled" && !reasoning_.empty()));
  }

  const std::string& answer() const { return answer_; }
  const std::string& reasoning() const { return reasoning_; }

  // The end of the stream: the total usage, then ChunkDone.
  void Finish() {
    if (total_) {
      Chunk u;
      u.Type = ChunkUsage;
      u.Usage = std::make_shared<Usage>(*total_);
      if (!forward(std::move(u))) return;
    }
    Chunk done;
    done.Type = ChunkDone;
    forward(std::move(done));
  }

 private:
  enum class End { kNone, kFailed, kDropped };

  bool forward(Chunk&& c) { return out_.Send(std::move(c)); }

  const base::Context& ctx_;
  ChunkSender& out_;
  int passes_ = 0;
  std::optional<Usage> pass_usage_;
  std::optional<Usage> total_;
  bool forwarded_ = false;
  bool saw_tool_call_ = false;
  End ended_ = End::kNone;
  std::string answer_;
  std::string reasoning_;
};

// One Stream call, run by its reading task.
class StreamRun {
 public:
  StreamRun(std::shared_ptr<Client> client, base::Context ctx,
            std::shared_ptr<base::Chan<Chunk>> out, netclient::Body body,
            std::optional<ChatRequest> prefix_base)
      : client_(std::move(client)),
        ctx_(std::move(ctx)),
        out_(std::move(out)),
        sender_(ctx_, *out_),
        body_(std::move(body)),
        prefix_base_(std::move(prefix_base)) {}

  void Run(netclient::Response first) {
    base::Error crash = base::CatchAll([&] {
      if (prefix_base_) {
        continued(std::move(first));
      } else {
        ChannelSink sink(sender_);
        streamWithReconnect(std::move(first), client_->settings().chatURL, body_, sink);
      }
      return base::Error();
    });
    if (crash) sender_.SendError(base::Errorf("{}: {}", client_->Name(), crash));
    sender_.Flush();
    out_->Close();
  }

 private:
  struct ReadResult {
    bool delivered = false;
    base::Error err;
  };

  // Reads one response to its end.
  ReadResult readStream(netclient::Response& resp, PassSink& sink) {
    const Settings& s = client_->settings();
    const std::string& name = s.name;
    base::Duration idle = s.idleTimeout;
    if (idle <= base::Duration::zero()) idle = kDefaultIdleTimeout;
    provider::StallWatchdog dog(client_->clock(), idle, resp.body);
    dog.Start();
    StreamDecoder decoder(name);
    const ChunkEmitter emit = [&sink](Chunk&& c) { return sink.Deliver(std::move(c)); };

    base::Error read_err;
    StreamDecoder::Step step = StreamDecoder::Step::kContinue;
    while (step == StreamDecoder::Step::kContinue) {
      // The chunks of the lines at hand go to the consumer before a read that may wait.
      if (!sender_.FlushBeforeRead(*resp.body)) {
        step = StreamDecoder::Step::kStopped;
        break;
      }
      auto line = resp.body->ReadLine(ctx_, kMaxLine);
      if (!line) {
        read_err = line.error();
        break;
      }
      if (!*line) break;  // the end of the body
      dog.Activity();
      step = decoder.Line(**line, emit);
    }
    dog.Stop();
    resp.body->Close();

    ReadResult r;
    r.delivered = decoder.Delivered();
    if (step == StreamDecoder::Step::kFailed) {
      r.err = decoder.Err();
    } else if (step == StreamDecoder::Step::kStopped || ctx_.Done()) {
      r.err = ctx_.Done() ? ctx_.Err() : base::Canceled;
    } else if (dog.Stalled()) {
      r.err = base::NewError(
          fmt::format("{}: stream stalled — no data for {}, connection likely dropped", name,
                      base::FormatDuration(idle)));
    } else if (read_err) {
      r.err = base::Errorf("{}: read stream: {}", name, read_err);
    } else if (decoder.Complete()) {
      if (!decoder.Finish(emit)) r.err = ctx_.Done() ? ctx_.Err() : base::Canceled;
      r.delivered = decoder.Delivered();
    } else {
      r.err =
          base::Errorf("{}: stream ended before completion: {}", name, netclient::ErrUnexpectedEOF);
    }
    sender_.Flush();  // before the next request, or the end
    return r;
  }

  // Reads the response, and when its connection drops before anything was delivered, sends the
  // same body again (at most kMaxResends times) and reads that.
  void streamWithReconnect(netclient::Response resp, const std::string& url,
                           const netclient::Body& body, PassSink& sink) {
    bool delivered = false;
    for (int resends = 0;;) {
      ReadResult r = readStream(resp, sink);
      delivered = delivered || r.delivered;
      if (!r.err) return;
      if (IsConnReset(r.err)) {
        if (delivered) {
          sink.Fail(base::MakeError<StreamInterruptedError>(r.err));
          return;
        }
        if (resends < kMaxResends) {
          ++resends;
          auto next = client_->send(ctx_, url, body);
          if (!next) {
            sink.Fail(next.error());
            return;
          }
          resp = std::move(*next);
          continue;
        }
      }
      sink.Fail(r.err);
      return;
    }
  }

  void continued(netclient::Response first) {
    const Settings& s = client_->settings();
    PrefixContinuation cont(ctx_, sender_);
    cont.BeginPass();
    streamWithReconnect(std::move(first), s.chatURL, body_, cont);
    if (cont.Failed()) return;
    cont.EndPass();
    if (cont.ShouldContinue(s)) {
      appendPrefixMessage(s, *prefix_base_, cont.answer(), cont.reasoning());
      auto marshalled = MarshalJSON(*prefix_base_);
      prefix_base_.reset();
      if (marshalled) {
        const netclient::Body body(std::move(*marshalled));
        auto resp = client_->send(ctx_, s.prefixChatURL, body);
        if (resp) {
          cont.BeginPass();
          streamWithReconnect(std::move(*resp), s.prefixChatURL, body, cont);
          if (cont.Failed()) return;
          cont.EndPass();
        }
      }
    }
    cont.Finish();
  }

  const std::shared_ptr<Client> client_;
  const base::Context ctx_;
  const std::shared_ptr<base::Chan<Chunk>> out_;
  ChunkSender sender_;
  const netclient::Body body_;              // shared by every attempt
  std::optional<ChatRequest> prefix_base_;  // the chat request, kept for a prefix continuation
};

}  // namespace

base::Result<netclient::Response> Client::send(const base::Context& ctx, const std::string& url,
                                               const netclient::Body& body) {
  auto build = [this, &url, &body](const base::Context&) -> base::Result<netclient::Request> {
    return newHTTPRequest(s_, url, body);
  };
  auto resp = SendWithRetry(ctx, http_, build, s_.name, s_.keyEnv, s_.keySource,
                            !base::TrimSpace(s_.apiKey).empty(), authed_.load(), *clock_);
  if (resp) authed_.store(true);
  return resp;
}

base::Result<std::shared_ptr<base::Chan<Chunk>>> Client::Stream(const base::Context& ctx,
                                                                const Request& req) {
  ChatRequest chat = buildRequest(s_, req.Messages, req.Tools, req.Temperature, req.MaxTokens);
  auto body = MarshalJSON(chat);
  if (!body) return base::Fail(base::Errorf("{}: marshal request: {}", s_.name, body.error()));

  // The stream's own context, cancelled when the consumer releases the channel; like every
  // derived context it carries the caller's values (the retry notifier among them).
  auto [stream_ctx, cancel] = base::WithCancel(ctx);
  const netclient::Body shared(std::move(*body));
  auto resp = send(stream_ctx, s_.chatURL, shared);
  if (!resp) {
    cancel();
    return base::Fail(AnnotateToolSchemaError(resp.error(), req.Tools));
  }

  std::optional<ChatRequest> prefix_base;
  if (!s_.prefixChatURL.empty()) prefix_base = std::move(chat);
  auto out = NewStreamChan();
  auto run = std::make_shared<StreamRun>(shared_from_this(), stream_ctx, out, shared,
                                         std::move(prefix_base));
  return StartStreamTask(s_.name, cancel, std::move(out),
                         [run, first = std::move(*resp)]() mutable { run->Run(std::move(first)); });
}

}  // namespace kestovan::provider::openai
