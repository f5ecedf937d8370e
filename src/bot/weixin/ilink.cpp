#include "bot/weixin/ilink.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "paths/locations.h"
#include "paths/paths.h"

#ifndef KESTOVAN_ILINK_DEFAULT_BASE
#error "KESTOVAN_ILINK_DEFAULT_BASE is set by src/bot/weixin/CMakeLists.txt"
#endif
#ifndef KESTOVAN_ILINK_ALLOWED_DOMAINS
#error "KESTOVAN_ILINK_ALLOWED_DOMAINS is set by src/bot/weixin/CMakeLists.txt"
#endif

namespace kestovan::bot::weixin {

// Helpers of this file (in a namespace of its own: the package's sources compile in one batch).
namespace ilinkcpp {
namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isDNSChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// A host name of DNS labels: letters, digits and "-", labels non-empty and dot-separated.
bool isDNSName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (!isDNSChar(host[i])) return false;
    if (host[i] == '.' && host[i + 1] == '.') return false;
  }
  return true;
}

// A decimal port of 1 to 65535 without sign or leading zero.
bool isPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 65535;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  if (h == "localhost" || h == "::1") return true;
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view rest = h; !rest.empty();) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
    if (rest.empty()) return false;
  }
  return parts == 4;
}

// The parts of a base URL that every check asks for: no user information, no query or fragment,
// nothing libcurl might read otherwise than our parser (backslashes, white space).
std::optional<netclient::URL> parseBase(std::string_view url) {
  if (url.find_first_of("\\ \t\r\n") != std::string_view::npos) return std::nullopt;
  auto u = netclient::ParseURL(url);
  if (!u || u->user || !u->opaque.empty() || u->host.empty()) return std::nullopt;
  if (u->rest.find_first_of("?#") != std::string::npos) return std::nullopt;
  if (!u->port.empty() && !isPort(u->port)) return std::nullopt;
  return std::move(*u);
}

std::vector<std::string> splitDomains(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view rest = list; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string d = base::LowerTrimmed(rest.substr(0, comma));
    while (d.starts_with('.')) d.erase(0, 1);
    if (!d.empty()) out.push_back(std::move(d));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

struct clientState {
  std::mutex mu;
  std::optional<netclient::HTTPClient> client;
#ifdef KESTOVAN_TEST_ENDPOINTS
  std::optional<netclient::HTTPClient> override_client;
#endif
};

clientState& sharedClient() {
  static clientState* state = new clientState();  // lives as long as the process
  return *state;
}

std::string sameOrigin(const netclient::URL& u) {
  std::string port = u.port;
  std::string scheme = base::ToLowerASCII(u.scheme);
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  return scheme + "://" + base::ToLowerASCII(u.host) + ":" + port;
}

}  // namespace
}  // namespace ilinkcpp

std::string_view BuiltInAPIBase() { return ilinkcpp::trimSlashes(KESTOVAN_ILINK_DEFAULT_BASE); }

std::string DefaultAPIBase() {
#ifdef KESTOVAN_TEST_ENDPOINTS
  if (auto base = base::env::Lookup("KESTOVAN_TEST_ILINK_BASE"); base && !base->empty()) {
    return std::string(ilinkcpp::trimSlashes(*base));
  }
#endif
  return std::string(BuiltInAPIBase());
}

const std::vector<std::string>& AllowedIlinkDomains() {
  static const std::vector<std::string> domains =
      ilinkcpp::splitDomains(KESTOVAN_ILINK_ALLOWED_DOMAINS);
  return domains;
}

bool IsAllowedIlinkHost(std::string_view host) {
  if (!ilinkcpp::isDNSName(host)) return false;
  const std::string h = base::ToLowerASCII(host);
  for (const std::string& d : AllowedIlinkDomains()) {
    if (h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> RedirectBase(std::string_view redirect_host) {
  std::string_view host = redirect_host;
  std::string_view port;
  if (size_t colon = redirect_host.find(':'); colon != std::string_view::npos) {
    host = redirect_host.substr(0, colon);
    port = redirect_host.substr(colon + 1);
    if (!ilinkcpp::isPort(port)) return std::nullopt;
  }
  // ilinkcpp::isDNSName leaves no room for "/", "@", "?", "#", "[", "%" or white space.
  if (!IsAllowedIlinkHost(host)) return std::nullopt;
  return "https://" + std::string(redirect_host);
}

bool IsAllowedAccountBase(std::string_view url) {
  if (!url.empty() && ilinkcpp::trimSlashes(url) == DefaultAPIBase()) return true;
  auto u = ilinkcpp::parseBase(url);
  return u && base::ToLowerASCII(u->scheme) == "https" && IsAllowedIlinkHost(u->host);
}

bool IsAllowedConfiguredBase(std::string_view url) {
  auto u = ilinkcpp::parseBase(url);
  if (!u) return false;
  const std::string scheme = base::ToLowerASCII(u->scheme);
  if (scheme == "https") return true;
  return scheme == "http" && ilinkcpp::isLoopbackHost(u->host);
}

netclient::HTTPClient IlinkHTTPClient() {
  ilinkcpp::clientState& s = ilinkcpp::sharedClient();
  std::lock_guard lock(s.mu);
#ifdef KESTOVAN_TEST_ENDPOINTS
  if (s.override_client) return *s.override_client;
#endif
  if (!s.client) {
    // Mode "env" never fails: only a custom proxy can be invalid.
    auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "env"});
    s.client = (client ? *client : netclient::HTTPClient(netclient::NewTransport({}, nullptr)))
                   .WithTimeout(kIlinkRequestTimeout);
  }
  return *s.client;
}

base::Result<ilinkReply> ilinkRoundTrip(const base::Context& ctx, netclient::Request req) {
  auto target = netclient::ParseURL(req.url);
  if (!target) return base::Fail(target.error());
  const std::string origin = ilinkcpp::sameOrigin(*target);
  netclient::HTTPClient client = IlinkHTTPClient().WithRedirectCheck(
      [origin](const netclient::Request& next, int) -> base::Error {
        auto u = netclient::ParseURL(next.url);
        if (u && ilinkcpp::sameOrigin(*u) == origin) return {};
        return base::NewError("weixin: redirect to another host refused");
      });
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  auto body = resp->body->ReadAll(ctx, kIlinkMaxBody);
  resp->body->Close();
  if (!body) return base::Fail(body.error());
  return ilinkReply{resp->status, std::move(*body)};
}

std::string randomWechatUIN() {
  unsigned char b[4];
  std::string number;
  if (base::FillRandom(b, sizeof b)) {
    number = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  } else {
    const uint32_t n =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    number = std::to_string(n);
  }
  return base::Base64Encode(number);
}

std::string ilinkAccountsDir() {
  const std::string state = paths::MemoryUserDir();
  if (state.empty()) return {};
  return paths::Join({state, "weixin", "accounts"});
}

base::Error checkAccountID(std::string_view id) {
  if (id == "." || id == ".." ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::NewError("weixin account id " + base::Quote(id) + " is not a plain file name");
  }
  // "<id>.json" must never name another account's context-token file.
  if (id.ends_with(".context-tokens")) {
    return base::NewError("weixin account id " + base::Quote(id) +
                          " would name a context-token file");
  }
  return {};
}

std::string encodeSavedAccount(const savedAccount& acct) {
  base::Json v = base::Json::object();
  v["token"] = acct.Token;
  v["base_url"] = acct.BaseURL;
  v["user_id"] = acct.UserID;
  v["saved_at"] = acct.SavedAt;
  v["ilink_bot_id"] = acct.IlinkBotID;
  return base::IndentJson(v);
}

base::Result<savedAccount> decodeSavedAccount(std::string_view text) {
  using base::jsondecode::DecodeString;
  using base::jsondecode::Field;
  auto v = base::ParseJsonKeepNumbers(text);
  if (!v) return base::Fail(v.error());
  savedAccount acct;
  if (v->is_null()) return acct;
  if (!v->is_object()) {
    return base::Fail(base::jsondecode::TypeError(*v, "Go value", "weixin.savedAccount"));
  }
  const std::pair<std::string_view, std::string*> fields[] = {{"token", &acct.Token},
                                                              {"base_url", &acct.BaseURL},
                                                              {"user_id", &acct.UserID},
                                                              {"saved_at", &acct.SavedAt},
                                                              {"ilink_bot_id", &acct.IlinkBotID}};
  for (const auto& [name, out] : fields) {
    if (base::Error err = DecodeString(Field(*v, name), *out,
                                       fmt::format("Go struct field savedAccount.{}", name))) {
      return base::Fail(err);
    }
  }
  return acct;
}

#ifdef KESTOVAN_TEST_ENDPOINTS
namespace testing {

ScopedIlinkClient::ScopedIlinkClient(netclient::HTTPClient client, base::Duration timeout) {
  ilinkcpp::clientState& s = ilinkcpp::sharedClient();
  std::lock_guard lock(s.mu);
  s.override_client = client.WithTimeout(timeout);
}

ScopedIlinkClient::~ScopedIlinkClient() {
  ilinkcpp::clientState& s = ilinkcpp::sharedClient();
  std::lock_guard lock(s.mu);
  s.override_client.reset();
}

}  // namespace testing
#endif

}  // namespace kestovan::bot::weixin
