// Construction of the Responses client, its modes and the sending of a request.

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "netclient/netclient.h"
#include "provider/client_support.h"
#include "provider/errors.h"
#include "provider/registry.h"
#include "provider/responses/request.h"
#include "provider/responses/responses.h"
#include "provider/responses/stream.h"
#include "provider/retry.h"
#include "provider/vendors.h"

namespace kestovan::provider::responses {

namespace {

using namespace std::chrono_literals;

// Copied into every client and passed to the stream reader as its idle_limit; the wait for
// response headers has its own limit in makeHTTPClient.
constexpr base::Duration kIdleTimeout = 120s;

// The stale-id failure of a continuation: a 400 that says the previous response id is unknown.
bool isStalePreviousResponseError(const base::Error& err) {
  const auto* api = base::As<APIError>(err);
  if (!api || api->Status != 400) return false;
  // Lower-cased so the server's spelling does not matter: "Previous_Response_ID 'resp_1' not
  // found" still matches.
  const std::string body = base::ToLowerASCII(api->Body);
  auto has = [&](std::string_view s) { return body.find(s) != std::string::npos; };
  // Both halves are needed: "invalid value for temperature" meets the second but does not name a
  // response id, so it must not trigger a resend.
  return (has("previous_response_id") || has("previous response") || has("response id")) &&
         (has("not found") || has("invalid") || has("expired"));
}

// The options limit single phases such as dialing and waiting for headers; none of them caps the
// whole exchange, since a streamed reply may run long.
netclient::HTTPClient makeHTTPClient(const Config& cfg) {
  netclient::TransportOptions opts;
  opts.DialTimeout = 30s;
  opts.KeepAlive = 30s;
  opts.TLSHandshakeTimeout = 15s;
  opts.ResponseHeaderTimeout = 120s;
  opts.ForceIPv4 = false;
  if (auto http = netclient::NewHTTPClient(opts, cfg.Proxy)) return *http;
  // Unusable proxy settings do not stop construction: a plain client that follows the proxy
  // environment, with an overall limit.
  netclient::ProxySpec env;
  env.Mode = "env";
  auto plain = netclient::NewHTTPClient({}, env);
  // If even the plain client cannot be built, a default one is returned, so the constructor needs
  // no failure path.
  return plain ? plain->WithTimeout(300s) : netclient::HTTPClient();
}

}  // namespace

// Searches the whole URL, not just the host, so a base URL with the vendor's host name in its path
// is recognised too. An unknown vendor gives an empty string.
std::string DetectVendor(std::string_view base_url) {
  const std::string url = base::ToLowerASCII(base::TrimSpace(base_url));
  auto has = [&](std::string_view s) { return url.find(s) != std::string::npos; };
  if (has(vendorhost::DashScopeCNAPI) || has(vendorhost::ModelStudioRegionalSuffix)) {
    return std::string(VendorDashScope);
  }
  if (has(vendorhost::OrcaLumeAPI)) return std::string(VendorOrcaLume);
  return "";
}

// The first usable setting wins: Mode, then Stateful, then the vendor's default. An unknown Mode
// is not an error but falls through to the next step. With Mode " Stateless" and Stateful true the
// result is "stateless".
std::string ModeOf(const Config& cfg) {
  const std::string m = base::ToLowerASCII(base::TrimSpace(cfg.Mode));
  if (m == ModeStateful || m == ModeStateless) return m;
  if (cfg.Stateful) return std::string(*cfg.Stateful ? ModeStateful : ModeStateless);
  return std::string(DetectVendor(cfg.BaseURL) == VendorOrcaLume ? ModeStateless : ModeStateful);
}

// session_cache_ reads vendor_, so vendor_ must be declared before it in the class. The clock is
// held by address and must outlive the client and its streams. Trailing slashes are stripped from
// the base URL because send appends "/responses".
Client::Client(const Config& cfg, const Options& opts)
    : name_(cfg.Name),
      api_key_(cfg.APIKey),
      key_env_(cfg.APIKeyEnv),
      key_source_(cfg.APIKeySource),
      base_url_(cfg.BaseURL),
      model_(cfg.Model),
      effort_(cfg.Effort),
      vendor_(DetectVendor(cfg.BaseURL)),
      mode_(ModeOf(cfg)),
      session_cache_(cfg.SessionCache.value_or(vendor_ == VendorDashScope)),
      http_(opts.http ? *opts.http : makeHTTPClient(cfg)),
      clock_(opts.clock ? opts.clock : &base::RealClock()),
      idle_timeout_(kIdleTimeout),
      conv_(std::make_shared<SharedConversation>()) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

// With no response id left, BuildRequestBody cannot continue and the next request carries the full
// input.
void Client::ResetContext() { conv_->Reset(); }

bool Client::RequiresToolCallReasoning() const { return vendor_ == VendorOrcaLume; }

// The parts are joined with NUL so that neighbours cannot run together: "ab","c" and "a","bc" stay
// distinct. An empty part keeps its separator, and trimming makes " high " equal to "high".
std::string Client::MissingToolCallReasoningWarningIdentity() const {
  const std::string_view parts[] = {"responses", name_, base_url_, model_, vendor_, mode_, effort_};
  std::string out;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) out += '\0';
    out += base::TrimSpace(parts[i]);
  }
  return out;
}

// The build callback refers to the caller's body, so it must not be kept beyond this call.
base::Result<netclient::Response> Client::send(const base::Context& ctx,
                                               const netclient::Body& body) {
  // Every attempt sends the same encoded bytes.
  auto build = [this, &body](const base::Context&) -> base::Result<netclient::Request> {
    netclient::Request r;
    r.method = "POST";
    r.url = base_url_ + "/responses";
    r.body = body;
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Authorization", "Bearer " + api_key_);
    // Both conditions count: SessionCache set to true has no effect on the headers for another
    // vendor.
    if (vendor_ == VendorDashScope && session_cache_) {
      r.headers.Set("x-dashscope-session-cache", "enable");
    }
    return r;
  };
  // The last flag tells the retry code whether an earlier request of this client already
  // succeeded.
  return SendWithRetry(ctx, http_, build, name_, key_env_, key_source_, !api_key_.empty(),
                       authed_.load(), *clock_);
}

// Builds and sends on the caller's thread, so failures up to the response come back as the Result;
// only a successful response starts the reading task, whose chunks arrive on the returned channel.
base::Result<std::shared_ptr<base::Chan<Chunk>>> Client::Stream(const base::Context& ctx,
                                                                const Request& req) {
  const RequestSettings settings{model_, effort_, mode_};
  auto built = BuildRequestBody(settings, req, conv_->Get(), true);
  if (!built) return base::Fail(built.error());
  auto resp = send(ctx, built->body);
  // Only a continuation is resent. A request that was already full would fail the same way again,
  // and the second send is not checked here, so there is no loop.
  if (!resp && built->continuation && isStalePreviousResponseError(resp.error())) {
    // The server no longer holds the conversation: send it whole, once.
    ResetContext();
    built = BuildRequestBody(settings, req, ConversationState{}, false);
    if (!built) return base::Fail(built.error());
    resp = send(ctx, built->body);
  }
  if (!resp) return base::Fail(resp.error());
  // Set only once a response was accepted, and not cleared again in this code.
  authed_.store(true);

  // The reading task's context: the caller's, also ended when the consumer releases the channel.
  auto [stream_ctx, cancel] = base::WithCancel(ctx);
  auto out = NewStreamChan();
  StreamParams params;
  params.name = name_;
  params.key_env = key_env_;
  params.key_source = key_source_;
  params.has_key = !api_key_.empty();
  params.idle_limit = idle_timeout_;
  params.clock = clock_;
  // Shared, not copied: the response id recorded while reading is what the next Stream call gets
  // from conv_.
  params.conv = conv_;
  // The task captures no pointer to the client. The response and the messages are moved on into
  // ReadStream, hence the mutable lambda, which can run only once.
  return StartStreamTask("responses", cancel, out,
                         [params = std::move(params), stream_ctx, out, r = std::move(*resp),
                          msgs = std::move(built->messages)]() mutable {
                           ReadStream(stream_ctx, params, std::move(r), *out, std::move(msgs));
                         });
}

std::shared_ptr<Client> New(const Config& cfg, const Options& opts) {
  return std::make_shared<Client>(cfg, opts);
}

namespace {

// A missing value and one of another type both give an empty string.
std::string extraString(const provider::Config& cfg, std::string_view key) {
  return ExtraValue<std::string>(cfg, key).value_or("");
}

// A bool, an optional bool, or a pointer to a bool; anything else counts as unset.
std::optional<bool> extraOptionalBool(const provider::Config& cfg, std::string_view key) {
  if (auto v = ExtraValue<bool>(cfg, key)) return v;
  // An optional that holds nothing is returned as it is, which also means unset.
  if (auto v = ExtraValue<std::optional<bool>>(cfg, key)) return *v;
  // A null pointer falls through to unset. The bool is read now, so later changes to it do not
  // reach the client.
  if (auto v = ExtraValue<const bool*>(cfg, key); v && *v) return **v;
  if (auto v = ExtraValue<bool*>(cfg, key); v && *v) return **v;
  if (auto v = ExtraValue<std::shared_ptr<bool>>(cfg, key); v && *v) return **v;
  return std::nullopt;
}

}  // namespace

// SessionCache has no extra key here, so it stays unset and follows the vendor.
base::Result<std::shared_ptr<Provider>> NewFromConfig(const provider::Config& cfg,
                                                      const Options& opts) {
  Config c;
  c.Name = cfg.Name;
  c.APIKey = cfg.APIKey;
  c.BaseURL = cfg.BaseURL;
  c.Model = cfg.Model;
  c.Effort = extraString(cfg, ExtraEffort);
  c.Mode = extraString(cfg, ExtraMode);
  c.APIKeyEnv = extraString(cfg, ExtraAPIKeyEnv);
  c.APIKeySource = extraString(cfg, ExtraAPIKeySource);
  c.Stateful = extraOptionalBool(cfg, ExtraStateful);
  c.Proxy = ExtraValue<netclient::ProxySpec>(cfg, ExtraProxySpec).value_or(netclient::ProxySpec{});
  return std::shared_ptr<Provider>(New(c, opts));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both kinds share one factory: the base URL, not the kind, decides the vendor and with it the
    // default mode.
    for (std::string_view kind : {Kind, DashScopeKind}) {
      provider::Register(std::string(kind),
                         [](const provider::Config& cfg) { return NewFromConfig(cfg); });
    }
  });
}

}  // namespace kestovan::provider::responses
