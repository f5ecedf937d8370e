/*
 * Builds a provider from a configuration and turns each request into an HTTP POST whose reply is
 * read by a task of its own. New cleans the configuration into settings that stay constant for the
 * client's life. Stream encodes the body, sends it with retries, and creates the channel and the
 * reading task only once a response is in hand, so earlier failures come back as its result and
 * not as chunks. The one thing that changes between streams is authed_, which a successful send
 * sets and later sends pass to the retry logic.
 */
#include "provider/anthropic/client.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "netclient/netclient.h"
#include "provider/anthropic/anthropic.h"
#include "provider/anthropic/stream.h"
#include "provider/client_support.h"
#include "provider/registry.h"
#include "provider/retry.h"
#include "provider/schema.h"
#include "provider/vendors.h"

namespace kestovan::provider::anthropic {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kIdleTimeout = 120s;
constexpr std::string_view kAPIVersion = "2023-06-01";

// Compares trimmed and in lower case, so " X-API-KEY " counts as "x-api-key". HTTPRequest sets
// custom headers after its own, so a name missing here could replace the key or the content type.
bool ReservedCustomHeader(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  return n == "accept" || n == "x-api-key" || n == "content-type" || n == "authorization" ||
         n == "anthropic-version";
}

// Base URL: the default when none is given; trailing "/" and one "/v1" cut, since requests go to
// "/v1/messages" below it.
std::string NormalizeBaseURL(std::string_view configured) {
  std::string url(configured.empty() ? DefaultBaseURL : configured);
  while (url.ends_with('/')) url.pop_back();
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  // A value of only "/" or "/v1" has been cut down to nothing by now.
  if (url.empty()) url = DefaultBaseURL;
  return url;
}

}  // namespace

// ---- Client ----

Client::Client(ClientSettings s, netclient::HTTPClient http, base::Clock* clock)
    : s_(std::move(s)), http_(std::move(http)), clock_(clock ? clock : &base::RealClock()) {}

// Both settings are compared in lower case, which New ensures. An empty setting does not count as
// disabled.
bool Client::RequiresToolCallReasoning() const {
  return s_.request.orcalume && s_.request.thinking != "disabled" &&
         s_.request.effort != "disabled";
}

std::string Client::MissingToolCallReasoningWarningIdentity() const {
  const std::string_view parts[] = {
      "anthropic",
      s_.name,
      s_.base_url,
      s_.request.model,
      s_.request.orcalume ? "orcalume-anthropic" : "anthropic",
      s_.request.thinking,
      s_.request.effort,
  };
  std::string out;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) out += '\0';
    // The NUL between parts keeps neighbours apart: "ab", "c" and "a", "bc" give different
    // identities. Trimming matters for the model, which New stores as configured.
    out += base::TrimSpace(parts[i]);
  }
  return out;
}

netclient::Request Client::HTTPRequest(const netclient::Body& body) const {
  netclient::Request r;
  r.method = "POST";
  r.url = s_.base_url + "/v1/messages";
  r.body = body;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "text/event-stream");
  if (s_.auth_header) {
    r.headers.Set("Authorization", "Bearer " + s_.api_key);
  } else {
    r.headers.Set("x-api-key", s_.api_key);
  }
  r.headers.Set("anthropic-version", std::string(kAPIVersion));
  // Set last; New has already dropped the reserved names, so none of the headers above is
  // replaced.
  for (const auto& [name, value] : s_.headers) r.headers.Set(name, value);
  return r;
}

base::Result<std::shared_ptr<base::Chan<Chunk>>> Client::Stream(const base::Context& ctx,
                                                                const Request& req) {
  auto body = BuildRequestBody(s_.request, req);
  if (!body) return base::Fail(base::Errorf("{}: marshal request: {}", s_.name, body.error()));

  // Encoded once above; every attempt shares these bytes.
  const netclient::Body encoded(std::move(*body));
  // Refers to the local body, so it must not be kept beyond the SendWithRetry call below.
  auto build = [this, &encoded](const base::Context&) -> base::Result<netclient::Request> {
    return HTTPRequest(encoded);
  };
  // A key of only blanks counts as no key. authed_ is read once, before the first attempt.
  auto resp = SendWithRetry(ctx, http_, build, s_.name, s_.key_env, s_.key_source,
                            !base::TrimSpace(s_.api_key).empty(), authed_.load(), *clock_);
  if (!resp) return base::Fail(AnnotateToolSchemaError(resp.error(), req.Tools));
  authed_.store(true);

  // The reading task's context: the caller's, also ended when the consumer releases the channel.
  auto [stream_ctx, cancel] = base::WithCancel(ctx);

  auto out = NewStreamChan();
  StreamParams params{s_.name, s_.idle_timeout, clock_};
  // The task captures copies and the moved response but not this, which lets it outlive the
  // client. The clock is still a plain pointer and must live as long as the stream.
  return StartStreamTask(s_.name, cancel, out,
                         [params, stream_ctx, out, r = std::move(*resp)]() mutable {
                           ReadStream(stream_ctx, params, std::move(r), *out);
                         });
}

// ---- Construction ----

namespace {

std::string ExtraString(const Config& cfg, std::string_view key) {
  return ExtraValue<std::string>(cfg, key).value_or("");
}

}  // namespace

base::Result<std::shared_ptr<Provider>> New(const Config& cfg, const Options& opts) {
  if (cfg.Model.empty()) {
    return base::Fail(base::NewError(
        fmt::format("anthropic: model is required for provider {}", base::Quote(cfg.Name))));
  }
  ClientSettings s;
  s.name = cfg.Name.empty() ? std::string(Kind) : cfg.Name;
  s.api_key = cfg.APIKey;
  s.key_env = ExtraString(cfg, ExtraAPIKeyEnv);
  s.key_source = ExtraString(cfg, ExtraAPIKeySource);
  s.auth_header = ExtraValue<bool>(cfg, ExtraAuthHeader).value_or(false);
  s.base_url = NormalizeBaseURL(cfg.BaseURL);
  s.idle_timeout = kIdleTimeout;

  s.request.model = cfg.Model;
  // Both endpoint checks look at the normalized URL, so base_url has to be set before them.
  s.request.orcalume = IsOrcaLume(s.base_url);
  s.request.mimo = IsMiMoEndpoint(s.base_url);
  s.request.vision = ExtraValue<bool>(cfg, ExtraVision).value_or(false);
  s.request.thinking = base::ToLowerASCII(base::TrimSpace(ExtraString(cfg, ExtraThinking)));
  s.request.effort = base::ToLowerASCII(base::TrimSpace(ExtraString(cfg, ExtraEffort)));

  // Custom headers: trimmed, canonical names, the ones this client sets itself dropped.
  std::map<std::string, std::string> headers;
  if (auto configured = ExtraValue<std::map<std::string, std::string>>(cfg, ExtraHeaders)) {
    for (const auto& [name, value] : *configured) {
      std::string_view n = base::TrimSpace(name);
      if (n.empty() || ReservedCustomHeader(n)) continue;
      // Names that differ only in case share one entry and the later one wins: "X-Custom" sorts
      // before "x-custom", so the value of the latter is kept.
      headers[CanonicalHeaderKey(n)] = std::string(base::TrimSpace(value));
    }
  }
  s.headers.assign(headers.begin(), headers.end());

  netclient::ProxySpec proxy =
      ExtraValue<netclient::ProxySpec>(cfg, ExtraProxySpec).value_or(netclient::ProxySpec{});
  auto http = netclient::NewHTTPClient(netclient::TransportOptions{}, proxy);
  if (!http) return base::Fail(base::Errorf("anthropic: network: {}", http.error()));

  return std::make_shared<Client>(std::move(s), std::move(*http), opts.clock);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The registered factory passes no options, so clients made through the registry run on the
    // real clock.
    provider::Register(
        std::string(Kind),
        [](const Config& cfg) -> base::Result<std::shared_ptr<Provider>> { return New(cfg); });
  });
}

}  // namespace kestovan::provider::anthropic
