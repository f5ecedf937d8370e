#include "mcp/identity_url.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "base/format.h"
#include "mcpdiag/auth.h"

namespace kestovan::mcp {

namespace identity_url_detail {

constexpr std::string_view kRedactedPart = "__redacted__";

constexpr std::array<std::string_view, 15> kCredentialQueryNames = {
    "auth",    "authorization", "bearer",    "credential",      "credentials",
    "sig",     "key",           "accesskey", "secretkey",       "privatekey",
    "authkey", "appkey",        "clientkey", "subscriptionkey", "sharedkey"};
constexpr std::array<std::string_view, 6> kCredentialQuerySuffixes = {
    "token", "secret", "password", "passwd", "apikey", "signature"};

// The query's values by key as a lenient parser reads them: pairs holding ";" or a bad escape
// are left out.
std::map<std::string, std::vector<std::string>> parseQueryValues(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    std::string_view pair = query;
    if (const size_t amp = query.find('&'); amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair;
    std::string_view value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = mcpdiag::queryUnescape(key);
    auto v = mcpdiag::queryUnescape(value);
    if (!k || !v) continue;
    out[std::move(*k)].push_back(std::move(*v));
  }
  return out;
}

// The host name (without brackets) and the port (without ":") of a raw authority host.
std::pair<std::string, std::string> splitHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    std::string name(host.substr(1, close - 1));
    std::string_view rest = host.substr(close + 1);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    return {std::move(name), std::string(rest)};
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    return {std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
  }
  return {std::string(host), ""};
}

// Steps shared by both forms; `full` adds the masking of user information and query.
std::string normalize(std::string_view url, bool full) {
  const std::string trimmed(base::TrimSpace(url));
  auto parts = mcpdiag::parseURL(trimmed);
  if (!parts || parts->scheme.empty()) return trimmed;
  auto [host, port] = splitHost(parts->host);
  if (host.empty()) return trimmed;
  parts->scheme = base::ToLowerASCII(parts->scheme);
  host = base::ToLowerASCII(host);
  if ((parts->scheme == "https" && port == "443") || (parts->scheme == "http" && port == "80")) {
    port.clear();
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  parts->host = port.empty() ? host : host + ":" + port;
  parts->has_fragment = false;
  parts->fragment.clear();
  if (full) {
    if (parts->has_userinfo) {
      const bool password = parts->userinfo.find(':') != std::string::npos;
      parts->userinfo = std::string(kRedactedPart);
      if (password) parts->userinfo += ":" + std::string(kRedactedPart);
    }
    if (!parts->raw_query.empty()) {
      std::string encoded;
      for (auto& [key, values] : parseQueryValues(parts->raw_query)) {
        if (credentialURLQueryKey(key)) {
          std::fill(values.begin(), values.end(), std::string(kRedactedPart));
        } else {
          std::sort(values.begin(), values.end());
        }
        const std::string k = mcpdiag::queryEscape(key);
        for (const std::string& v : values) {
          if (!encoded.empty()) encoded += '&';
          encoded += k;
          encoded += '=';
          encoded += mcpdiag::queryEscape(v);
        }
      }
      parts->raw_query = std::move(encoded);
    }
  }
  return parts->String();
}

}  // namespace identity_url_detail

bool credentialURLQueryKey(std::string_view key) {
  std::string k;
  for (char c : base::ToLowerASCII(base::TrimSpace(key))) {
    if (c != '-' && c != '_') k += c;
  }
  using namespace identity_url_detail;
  if (std::find(kCredentialQueryNames.begin(), kCredentialQueryNames.end(), k) !=
      kCredentialQueryNames.end()) {
    return true;
  }
  return std::any_of(kCredentialQuerySuffixes.begin(), kCredentialQuerySuffixes.end(),
                     [&](std::string_view s) { return k.ends_with(s); });
}

std::string normalizeIdentityURL(std::string_view url) {
  return identity_url_detail::normalize(url, true);
}

std::string legacyNormalizeIdentityURL(std::string_view url) {
  return identity_url_detail::normalize(url, false);
}

}  // namespace kestovan::mcp
