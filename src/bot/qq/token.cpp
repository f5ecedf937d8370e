// The QQ adapter's HTTP side shared by the session and by delivery: the build's hosts, the app
// credentials, the one HTTP client, the cached app access token and the gateway URL with its host
// check.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "bot/qq/adapter.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "netclient/url.h"

#ifndef KESTOVAN_QQ_TOKEN_HOST
// A build that defines this macro beforehand keeps its own host; the value here applies only when
// none was given. The other three settings work the same way.
#define KESTOVAN_QQ_TOKEN_HOST "bots.qq.com"
#endif
#ifndef KESTOVAN_QQ_API_HOST
#define KESTOVAN_QQ_API_HOST "api.sgroup.qq.com"
#endif
#ifndef KESTOVAN_QQ_SANDBOX_API_HOST
#define KESTOVAN_QQ_SANDBOX_API_HOST "sandbox.api.sgroup.qq.com"
#endif
#ifndef KESTOVAN_QQ_GATEWAY_DOMAINS
// A comma-separated list that AllowedGatewayDomains splits. An entry also admits its subdomains,
// so "sgroup.qq.com" already covers the two longer names.
#define KESTOVAN_QQ_GATEWAY_DOMAINS "api.sgroup.qq.com,sandbox.api.sgroup.qq.com,sgroup.qq.com"
#endif

namespace kestovan::bot::qq {

// Helpers of this file (a namespace of its own: the package's sources compile in one batch).
namespace tokenfile {
namespace {

// Set on the shared client by httpClient, so token and gateway requests have the same limit.
constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);
// Answers are small JSON objects; anything beyond this is no answer of the platform.
constexpr size_t kMaxAnswerBytes = 4 << 20;
// Used when the config's app_secret_env is blank.
constexpr std::string_view kDefaultSecretEnv = "QQ_BOT_APP_SECRET";
// Taken off the reported lifetime so that a token is replaced before the platform drops it: 7200
// becomes 7140.
constexpr int64_t kExpiryMarginSeconds = 60;
// Cache time when the reported lifetime is 60 seconds or less, which includes a missing, zero or
// negative one.
constexpr int64_t kShortLivedSeconds = 300;
// A token is never kept longer than this, whatever the platform says (keeps the arithmetic on
// the clock's time far from overflow).
constexpr int64_t kMaxCacheSeconds = int64_t{365} * 24 * 3600;

// The name of a decoded JSON value's type as a message shows it.
std::string goTypeName(const base::Json& v) {
  switch (base::JsonKindOf(v)) {
    case base::JsonKind::Null:
      return "<nil>";
    case base::JsonKind::Boolean:
      return "bool";
    // Go decodes a JSON number into an untyped value as float64, whole or not, so both kinds get
    // that name.
    case base::JsonKind::Integer:
    case base::JsonKind::Number:
      return "float64";
    case base::JsonKind::String:
      return "string";
    case base::JsonKind::Array:
      return "[]interface {}";
    case base::JsonKind::Object:
      return "map[string]interface {}";
  }
  return "interface {}";
}

// The integer part of a JSON number (raw or parsed), within the 64-bit range.
base::Result<int64_t> integerPart(const base::Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      // An unsigned value above the int64 maximum is clamped, since a plain cast would turn it
      // negative.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  double d = 0;
  if (v.is_number_float()) {
    d = v.get<double>();
  } else {
    // A number kept as text is tried as an integer first: going through a double would round whole
    // numbers beyond 2^53.
    const std::string text = base::RawJsonText(v);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be consumed. For "7200.9" from_chars stops at the dot with 7200, so the
    // text goes on to the JSON parser and is truncated further down.
    if (ec == std::errc() && end == text.data() + text.size()) return n;
    auto parsed = base::ParseJson(text);
    if (!parsed || !parsed->is_number()) {
      return base::Fail(base::NewError(fmt::format("bad number {}", base::Quote(text))));
    }
    // Reached by whole numbers that from_chars refused, such as 9223372036854775808. The parsed
    // value takes the integer branch above, so the recursion goes one level deep.
    if (parsed->is_number_integer()) return integerPart(*parsed);
    d = parsed->get<double>();
  }
  if (std::isnan(d)) return 0;
  // Converting a double outside the int64 range is undefined. The bound 9.2e18 lies just under
  // 2^63 (about 9.223e18), so whatever passes both checks fits, and infinities are clamped here
  // too.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

// The body parsed as a JSON object (numbers kept as written).
base::Result<base::Json> decodeObject(std::string_view body, std::string_view type) {
  // Keeping numbers as written lets expires_in reach integerPart with its original text.
  auto doc = base::ParseJsonKeepNumbers(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::jsondecode::TypeError(*doc, "Go value", type));
  }
  return doc;
}

// Applied to the configured domains and to the host under test alike, which makes their comparison
// ignore case and outer blanks.
std::string trimmedHost(std::string_view host) { return base::LowerTrimmed(host); }

}  // namespace
}  // namespace tokenfile

// ---- settings of the build ----

std::string TokenHost() { return KESTOVAN_QQ_TOKEN_HOST; }
std::string APIHost() { return KESTOVAN_QQ_API_HOST; }
std::string SandboxAPIHost() { return KESTOVAN_QQ_SANDBOX_API_HOST; }

std::vector<std::string> AllowedGatewayDomains() {
  std::vector<std::string> out;
  std::string_view rest = KESTOVAN_QQ_GATEWAY_DOMAINS;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Without a comma, find gives npos and substr takes everything left, so the last entry needs
    // no code of its own.
    std::string d = tokenfile::trimmedHost(rest.substr(0, comma));
    // An empty entry must not get in: every string ends with the empty one, so allowedGatewayHost
    // would accept hosts that merely end in a dot.
    if (!d.empty()) out.push_back(std::move(d));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// ---- credentials and endpoints ----

std::string adapter::appID() const {
  // The config wins and a blank value falls back to QQ_APPID. When both are blank the result is
  // empty, which getAccessToken reports as an error.
  std::string id = base::Trimmed(cfg.app_id);
  if (id.empty()) id = base::Trimmed(base::env::Get("QQ_APPID"));
  return id;
}

namespace tokenfile {
namespace {
// Gives the variable's name, not its value, so the error about a missing secret can tell which
// variable to set.
std::string secretEnvName(const config::QQBotConfig& cfg) {
  std::string name = base::Trimmed(cfg.app_secret_env);
  return name.empty() ? std::string(kDefaultSecretEnv) : name;
}
}  // namespace
}  // namespace tokenfile

// The config names only the variable; the value is looked up at each call, and an unset or blank
// one comes back empty.
std::string adapter::appSecret() const {
  return base::Trimmed(base::env::Get(tokenfile::secretEnvName(cfg)));
}

// The sandbox switch changes the API host alone; tokens are requested from TokenHost either way.
std::string adapter::apiBase() const {
  return "https://" + (cfg.sandbox ? SandboxAPIHost() : APIHost());
}

// ---- HTTP ----

const netclient::HTTPClient& adapter::httpClient() {
  // The client is built on first use. Threads arriving meanwhile wait in call_once, so the
  // reference returned below refers to a finished client.
  std::call_once(httpOnce, [this] {
    // The proxy follows the environment, as every other outside request of the system does by
    // default; only a custom proxy can make the construction fail, and "env" is none.
    auto client = netclient::NewHTTPClient(opts.transport, netclient::ProxySpec{.Mode = "env"});
    http = (client ? *client
                   : netclient::HTTPClient(
                         netclient::NewTransport(opts.transport, netclient::ProxyChooser())))
               .WithTimeout(tokenfile::kRequestTimeout);
  });
  return http;
}

// An error status is still a result here: only a failed exchange or a failed body read gives an
// error, and the callers test for 400 and above themselves.
base::Result<std::pair<int, std::string>> adapter::httpDo(const base::Context& ctx,
                                                          std::string_view method,
                                                          std::string_view url,
                                                          netclient::Header headers,
                                                          std::string body) {
  netclient::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto resp = httpClient().Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  auto data = resp->body->ReadAll(ctx, tokenfile::kMaxAnswerBytes);
  // Closed before the read's outcome is looked at, so the body is released on failure as well.
  resp->body->Close();
  if (!data) return base::Fail(data.error());
  return std::pair<int, std::string>(resp->status, std::move(*data));
}

// ---- the access token ----

base::Result<int64_t> qqExpiresInSeconds(const base::Json& v) {
  // Null, like blank text below, counts as 0, which getAccessToken turns into the short cache
  // time.
  if (v.is_null()) return 0;
  if (v.is_number() || base::IsRawJson(v)) {
    auto n = tokenfile::integerPart(v);
    if (!n) return base::Fail(base::Errorf("invalid qq token expires_in: {}", n.error()));
    return *n;
  }
  if (v.is_string()) {
    // The untrimmed text is kept for the message: " 12m " is quoted with its blanks, while the
    // inner error shows the "12m" that was parsed.
    const std::string& raw = v.get_ref<const std::string&>();
    const std::string text = base::Trimmed(raw);
    if (text.empty()) return 0;
    auto n = base::Atoi(text);
    if (!n) {
      return base::Fail(
          base::Errorf("invalid qq token expires_in {}: {}", base::Quote(raw), n.error()));
    }
    return *n;
  }
  return base::Fail(
      base::NewError(fmt::format("invalid qq token expires_in type {}", tokenfile::goTypeName(v))));
}

// Returns the cached token while it is valid, otherwise requests a new one and stores it. The
// cache is written only after the whole answer has been accepted, so a failure leaves it as it
// was.
base::Result<std::string> adapter::getAccessToken(const base::Context& ctx) {
  {
    // The lock covers the cache check but not the request, so a slow answer holds nobody up.
    // Callers that find no valid token at the same time each request one, and the last to finish
    // sets the cache.
    std::lock_guard lock(tokenMu);
    if (!token.empty() && clock->Now() < tokenExpiry) return token;
  }
  const std::string id = appID();
  if (id.empty()) return base::Fail(base::NewError("qq app_id is empty"));
  const std::string secret = appSecret();
  if (secret.empty()) {
    return base::Fail(base::NewError(fmt::format(
        "qq app secret is empty: set the {} environment variable", tokenfile::secretEnvName(cfg))));
  }
  base::Json req = base::Json::object();
  req["appId"] = id;
  req["clientSecret"] = secret;
  auto resp =
      httpDo(ctx, "POST", "https://" + TokenHost() + "/app/getAppAccessToken",
             netclient::Header{{"Content-Type", "application/json"}}, base::CompactJson(req));
  if (!resp) return base::Fail(resp.error());
  const auto& [status, body] = *resp;
  if (status >= 400) {
    return base::Fail(base::NewError(fmt::format("qq token api error {}: {}", status, body)));
  }
  auto doc = tokenfile::decodeObject(body, "qq.tokenResponse");
  if (!doc) return base::Fail(doc.error());
  std::string access;
  if (base::Error err = base::jsondecode::DecodeString(
          base::jsondecode::Field(*doc, "access_token"), access, "Go struct field .access_token")) {
    return base::Fail(err);
  }
  const base::Json* expires = base::jsondecode::Field(*doc, "expires_in");
  // A missing field is passed on as null and so reads as 0 seconds.
  auto seconds = qqExpiresInSeconds(expires == nullptr ? base::Json() : *expires);
  if (!seconds) return base::Fail(seconds.error());
  if (access.empty()) return base::Fail(base::NewError("empty access token"));

  // 7200 gives 7140 and 61 gives 1, while 60 is not above the margin and gives 300. The
  // subtraction runs only above the margin, so it cannot underflow.
  const int64_t keep =
      *seconds > tokenfile::kExpiryMarginSeconds
          ? std::min(*seconds - tokenfile::kExpiryMarginSeconds, tokenfile::kMaxCacheSeconds)
          : tokenfile::kShortLivedSeconds;
  {
    std::lock_guard lock(tokenMu);
    token = access;
    tokenExpiry = clock->Now() + std::chrono::seconds(keep);
  }
  // Logs the lifetime as reported, not the shortened cache time, and leaves the token out.
  logger.Info("qq access token acquired", {{"expires_in_seconds", *seconds}});
  return access;
}

// ---- the gateway URL ----

bool allowedGatewayHost(std::string_view host) {
  const std::string h = tokenfile::trimmedHost(host);
  if (h.empty()) return false;
  for (const std::string& d : AllowedGatewayDomains()) {
    if (h == d) return true;
    // The character before the suffix must be a dot with something in front of it. For
    // "gw.sgroup.qq.com" (16 characters) and "sgroup.qq.com" (13), index 2 is the dot, so it
    // passes; "xsgroup.qq.com" has an "x" there and fails.
    if (h.size() > d.size() + 1 && h.ends_with(d) && h[h.size() - d.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Result<std::string> validateGatewayURL(std::string_view raw) {
  const std::string text = base::Trimmed(raw);
  if (text.empty()) return base::Fail(base::NewError("empty qq gateway url"));
  auto u = netclient::ParseURL(text);
  if (!u) return base::Fail(u.error());
  // The scheme is compared without regard to case. User info, a query, a fragment or an opaque
  // form such as "wss:host" is refused even when the host is allowed.
  const bool ok = base::ToLowerASCII(u->scheme) == "wss" && !u->user && u->opaque.empty() &&
                  u->rest.find('?') == std::string::npos &&
                  u->rest.find('#') == std::string::npos && allowedGatewayHost(u->host);
  if (!ok) return base::Fail(base::NewError("unexpected qq gateway url: " + text));
  // Only the scheme is normalised; the host keeps the case it came in.
  u->scheme = "wss";
  return u->String();
}

base::Result<std::string> adapter::getGatewayURL(const base::Context& ctx,
                                                 std::string_view access_token) {
  auto resp =
      httpDo(ctx, "GET", apiBase() + "/gateway",
             netclient::Header{{"Authorization", "QQBot " + std::string(access_token)}}, "");
  if (!resp) return base::Fail(resp.error());
  const auto& [status, body] = *resp;
  if (status >= 400) {
    return base::Fail(base::NewError(fmt::format("qq gateway api error {}: {}", status, body)));
  }
  auto doc = tokenfile::decodeObject(body, "qq.gatewayResponse");
  if (!doc) return base::Fail(doc.error());
  std::string url;
  // An answer without "url" leaves the string empty, and validateGatewayURL then refuses it.
  if (base::Error err = base::jsondecode::DecodeString(base::jsondecode::Field(*doc, "url"), url,
                                                       "Go struct field .url")) {
    return base::Fail(err);
  }
  // The platform's answer is not passed on as it came: the caller gets a URL only after the scheme
  // and host checks.
  return validateGatewayURL(url);
}

}  // namespace kestovan::bot::qq
