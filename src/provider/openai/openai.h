// The model client for every vendor that speaks the OpenAI-compatible chat-completions protocol
// with server-sent-event streaming, the default vendor included. It recognises vendors by the
// host of the base URL (provider/vendors.h) and speaks each one's reasoning dialect.
//
//   openai::Register();                           // once, at program start
//   auto p = provider::New("openai", cfg);        // or openai::New(cfg)
//   auto ch = (*p)->Stream(ctx, req);             // chunks until ChunkDone or ChunkError
//   while (auto c = (*ch)->Recv(ctx)) { ... }
//
// Threads and ownership: each successful Stream starts one reading task, a std::jthread that
// reads the vendor's reply (and its re-sends, and for the default vendor the one prefix
// continuation) and feeds the returned unbuffered channel; a timer of the client's clock watches
// each HTTP response for stalls. The task is owned by the returned channel handle: it keeps the
// client alive while it runs, and when the consumer drops its last reference to the channel the
// stream's context is cancelled and the task joined (promptly: cancellation aborts the transfer,
// the retry wait and the hand-over). So a provider may be dropped while its streams are read, and
// a stream that nobody reads any more ends. Do not drop the channel while holding a lock that the
// retry notifier of the stream's context takes.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "netclient/http.h"
#include "provider/registry.h"
#include "provider/types.h"
#include "provider/vendors.h"

namespace kestovan::provider::openai {

// The provider kind this client is registered under.
inline constexpr std::string_view Kind = "openai";

struct Options {
  // Drives the stall watchdog and the retry waits; the real clock when null. Tests pass a
  // FakeClock, which must outlive the client and its streams.
  base::Clock* clock = nullptr;
  // Replaces the HTTP client made from the "proxy_spec" setting (tests route requests with it).
  std::optional<netclient::HTTPClient> http;
};

// Builds a client from a provider configuration (see the keys of Config::Extra it reads in
// client.cpp). Errors begin with "openai: ".
base::Result<std::shared_ptr<Provider>> New(const Config& cfg, const Options& opts = {});

// Registers New under Kind with the provider registry. Programs call it once at start; later
// calls do nothing.
void Register();

}  // namespace kestovan::provider::openai
