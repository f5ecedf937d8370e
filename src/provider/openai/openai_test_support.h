// Shared pieces of the openai package's tests: chunks as short texts, a transport that sends
// every request to the local test vendor whatever host it names, and draining a stream.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "provider/types.h"
#include "testvendor/testvendor.h"

namespace kestovan::provider::openai {

// "text:..", "reasoning:..", "start:id/name", "delta:id/name/chars", "call:id/name/args/sig",
// "usage:prompt/completion/total/hit/miss/reasoning/finish", "done", "error:message".
inline std::string Describe(const Chunk& c) {
  switch (c.Type) {
    case ChunkText:
      return "text:" + c.Text;
    case ChunkReasoning:
      return "reasoning:" + c.Text;
    case ChunkToolCallStart:
      return fmt::format("start:{}/{}", c.ToolCall->ID, c.ToolCall->Name);
    case ChunkToolCallDelta:
      return fmt::format("delta:{}/{}/{}", c.ToolCall->ID, c.ToolCall->Name, c.ArgChars);
    case ChunkToolCall:
      return fmt::format("call:{}/{}/{}/{}", c.ToolCall->ID, c.ToolCall->Name,
                         c.ToolCall->Arguments, c.ToolCall->ThoughtSignature);
    case ChunkUsage:
      return fmt::format("usage:{}/{}/{}/{}/{}/{}/{}", c.Usage->PromptTokens,
                         c.Usage->CompletionTokens, c.Usage->TotalTokens, c.Usage->CacheHitTokens,
                         c.Usage->CacheMissTokens, c.Usage->ReasoningTokens, c.Usage->FinishReason);
    case ChunkDone:
      return "done";
    case ChunkError:
      return "error:" + c.Err.Message();
  }
  return "?";
}

// Sends each request to the vendor with the request's own path and query, so that a client
// configured for a vendor's real host talks to the local vendor. Records the URLs asked for.
class RedirectTransport final : public netclient::RoundTripper {
 public:
  explicit RedirectTransport(std::string target)
      : target_(std::move(target)),
        inner_(netclient::NewTransport({}, netclient::ProxyChooser{})) {}

  base::Result<netclient::Response> RoundTrip(const base::Context& ctx,
                                              const netclient::Request& req) override {
    auto u = netclient::ParseURL(req.url);
    if (!u) return base::Fail(u.error());
    {
      std::lock_guard lock(mu_);
      urls_.push_back(req.url);
    }
    netclient::Request out = req;
    out.url = target_ + u->rest;
    return inner_->RoundTrip(ctx, out);
  }

  std::vector<std::string> URLs() const {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  const std::string target_;
  const std::shared_ptr<netclient::RoundTripper> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

// Every chunk until the channel closes (waiting at most 10 s in all).
inline std::vector<Chunk> Drain(base::Chan<Chunk>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  std::vector<Chunk> out;
  while (auto c = ch.Recv(ctx)) out.push_back(std::move(*c));
  EXPECT_FALSE(ctx.Done()) << "the stream did not end in time";
  cancel();
  return out;
}

inline std::vector<std::string> Describe(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(Describe(c));
  return out;
}

}  // namespace kestovan::provider::openai
