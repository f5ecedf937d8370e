// The model client for endpoints that speak the Anthropic Messages API with server-sent-event
// streaming: Anthropic's own service and every vendor with a compatible endpoint (the default
// vendor's and MiMo's get dialects of their own).
//
//   anthropic::Register();                        // once, at program start
//   auto p = provider::New("anthropic", cfg);     // or anthropic::New(cfg)
//   auto ch = (*p)->Stream(ctx, req);             // chunks until ChunkDone or ChunkError
//
// Threads and ownership: each successful Stream starts one reading task, a std::jthread that
// reads the vendor's reply and feeds the returned unbuffered channel; a timer of the client's clock
// watches the reply for stalls (no line for 120 s). The task is owned by the returned channel
// handle: releasing the last reference to it cancels the stream's context (which aborts the read
// and any pending hand-over) and joins the task. The task does not use the client, so a provider
// may be dropped while its streams are still read.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "provider/registry.h"
#include "provider/types.h"

namespace kestovan::provider::anthropic {

// The provider kind this client is registered under.
inline constexpr std::string_view Kind = "anthropic";
// The base URL used when the configuration gives none.
inline constexpr std::string_view DefaultBaseURL = "https://api.anthropic.com";

struct Options {
  // Drives the stall watchdog of every stream; the real clock when null. Tests pass a FakeClock,
  // which must outlive the client.
  base::Clock* clock = nullptr;
};

// Builds a client from a provider configuration. Reads from cfg.Extra: "api_key_env",
// "api_key_source", "thinking", "effort" (strings), "vision", "auth_header" (booleans), "headers"
// (string map) and "proxy_spec" (netclient::ProxySpec). Fails when cfg.Model is empty or the proxy
// settings are unusable.
base::Result<std::shared_ptr<Provider>> New(const Config& cfg, const Options& opts = {});

// Registers New under Kind with the provider registry. Programs call it once at start; later calls
// do nothing.
void Register();

}  // namespace kestovan::provider::anthropic
