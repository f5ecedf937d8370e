// The model client for endpoints that speak the Responses API with server-sent-event streaming.
// It runs stateless (every request carries the whole conversation) or stateful (after a completed
// response, a request that only adds one user message to exactly that conversation sends just
// the message with the remembered response id, and the server continues its stored
// conversation). The vendor is told by the base URL: DashScope endpoints get the session-cache
// header, the default vendor's get its tool-call reasoning policy and stateless mode.
//
//   responses::Register();                          // once, at program start
//   auto p = provider::New("responses", cfg);       // or "dashscope-responses", or responses::New
//   auto ch = (*p)->Stream(ctx, req);               // chunks until ChunkDone or ChunkError
//   while (auto c = (*ch)->Recv(ctx)) { ... }
//
// Threads and ownership: each successful Stream starts one reading task, a std::jthread that
// reads the reply and feeds the returned channel (room for 64 chunks); a timer of the client's
// clock watches the HTTP response for stalls. The task is owned by the returned channel handle:
// when the consumer drops its last reference to the channel, the stream's context is cancelled
// (which aborts the transfer and any wait for room) and the task is joined. The task shares only
// the client's conversation state, so the client may be dropped while its streams are read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "provider/registry.h"
#include "provider/types.h"

namespace kestovan::provider::responses {

// The provider kinds this client is registered under; they behave alike.
inline constexpr std::string_view Kind = "responses";
inline constexpr std::string_view DashScopeKind = "dashscope-responses";

// Vendor names of DetectVendor.
inline constexpr std::string_view VendorDashScope = "dashscope";
inline constexpr std::string_view VendorOrcaLume = "orcalume";

// Modes.
inline constexpr std::string_view ModeStateful = "stateful";
inline constexpr std::string_view ModeStateless = "stateless";

// The settings of one client.
struct Config {
  std::string Name;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  // Reasoning effort as configured: "auto" sends none, "off" and "disabled" send "none".
  std::string Effort;
  // "stateful", "stateless" or anything else (automatic).
  std::string Mode;
  // Explicit statefulness, used when Mode is automatic.
  std::optional<bool> Stateful;
  netclient::ProxySpec Proxy;
  // For AuthError: the key's variable and where the key was found.
  std::string APIKeyEnv;
  std::string APIKeySource;
  // DashScope session cache; unset means on for DashScope endpoints.
  std::optional<bool> SessionCache;
};

struct Options {
  // Drives the stall watchdog and the retry waits; the real clock when null. Tests pass a
  // FakeClock, which must outlive the client and its streams.
  base::Clock* clock = nullptr;
  // Replaces the HTTP client made from Config::Proxy.
  std::optional<netclient::HTTPClient> http;
};

// "dashscope" when the trimmed, lower-cased URL contains DashScope's API host or the regional
// model-service suffix; else "orcalume" when it contains the default vendor's API host; else "".
std::string DetectVendor(std::string_view base_url);

// "stateful" or "stateless": Mode when it says so (trimmed, any case), else after Stateful when
// set, else stateless for the default vendor and stateful for every other endpoint.
std::string ModeOf(const Config& cfg);

// The remembered end of the last completed response.
struct ConversationState {
  std::string last_response_id;
  // 64 lower-case hex digits, or empty.
  std::string expected_prefix_digest;
};

// Shared by a client and its reading tasks; the pair is read, cleared and replaced under mu.
struct SharedConversation {
  std::mutex mu;
  ConversationState state;

  ConversationState Get() {
    std::lock_guard lock(mu);
    return state;
  }
  void Set(ConversationState s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
  void Reset() { Set({}); }
};

class Client final : public Provider,
                     public ToolCallReasoningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy {
 public:
  Client(const Config& cfg, const Options& opts);
  ~Client() override = default;

  std::string Name() const override { return name_; }
  // Sends the request (a continuation when the conversation allows it) and returns the channel
  // of the reply's chunks. Failures of the send are returned unchanged; a continuation whose
  // response id the server no longer knows is resent once in full.
  base::Result<std::shared_ptr<base::Chan<Chunk>>> Stream(const base::Context& ctx,
                                                          const Request& req) override;
  // Forgets the remembered response.
  void ResetContext();
  // True for the default vendor.
  bool RequiresToolCallReasoning() const override;
  // "responses", name, base URL, model, vendor, mode and effort, each trimmed, NUL-separated.
  std::string MissingToolCallReasoningWarningIdentity() const override;

  const std::string& vendor() const { return vendor_; }
  const std::string& mode() const { return mode_; }
  bool session_cache() const { return session_cache_; }
  const std::string& base_url() const { return base_url_; }
  ConversationState conversation() const { return conv_->Get(); }

 private:
  base::Result<netclient::Response> send(const base::Context& ctx, const netclient::Body& body);

  std::string name_;
  std::string api_key_;
  std::string key_env_;
  std::string key_source_;
  std::string base_url_;  // without trailing "/"
  std::string model_;
  std::string effort_;
  std::string vendor_;
  std::string mode_;
  bool session_cache_ = false;
  netclient::HTTPClient http_;
  base::Clock* clock_;
  base::Duration idle_timeout_;
  std::atomic<bool> authed_{false};
  std::shared_ptr<SharedConversation> conv_;
};

// The client of cfg; never fails.
std::shared_ptr<Client> New(const Config& cfg, const Options& opts = {});

// The factory of both kinds: reads Name, APIKey, BaseURL and Model of cfg and, from Extra,
// "effort", "mode", "api_key_env", "api_key_source" (strings), "stateful" (a bool, an optional
// bool or a pointer to one) and "proxy_spec" (netclient::ProxySpec). Never fails.
base::Result<std::shared_ptr<Provider>> NewFromConfig(const provider::Config& cfg,
                                                      const Options& opts = {});

// Registers NewFromConfig under Kind and DashScopeKind. Programs call it once at start; later
// calls do nothing.
void Register();

}  // namespace kestovan::provider::responses
