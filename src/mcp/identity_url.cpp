/*
 * Reduces a server address to one comparable string. Both public forms go through the same
 * routine, which splits the parsed host from its port, lower-cases, drops what is redundant and
 * puts the URL back together. The full form also masks user information and query values, asking
 * the credential key test about each query key before it sorts and re-encodes the pairs.
 */
#include "mcp/identity_url.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "mcpdiag/auth.h"

namespace kestovan::mcp {

namespace identity_url_detail {

constexpr std::string_view kRedactedPart = "__redacted__";

// Compared whole, after the key was lower-cased and lost its "-" and "_", so entries must be
// written that way. "key" matches only by itself: "sortkey" is no credential.
constexpr std::array<std::string_view, 15> kCredentialQueryNames = {
    "auth",    "authorization", "bearer",    "credential",      "credentials",
    "sig",     "key",           "accesskey", "secretkey",       "privatekey",
    "authkey", "appkey",        "clientkey", "subscriptionkey", "sharedkey"};
constexpr std::array<std::string_view, 6> kCredentialQuerySuffixes = {
    "token", "secret", "password", "passwd", "apikey", "signature"};

// The host name (without brackets) and the port (without ":") of a raw authority host.
std::pair<std::string, std::string> splitHost(std::string_view host) {
  // In a bracketed IPv6 literal the inner colons belong to the name: "[::1]:8080" gives "::1" and
  // "8080".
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
  // Needs the lower-cased scheme from above. A port is dropped only for its own scheme, so "http"
  // with 443 keeps it.
  if ((parts->scheme == "https" && port == "443") || (parts->scheme == "http" && port == "80")) {
    port.clear();
  }
  // splitHost removed the brackets; without them a port appended to an IPv6 name could not be told
  // apart from it.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  parts->host = port.empty() ? host : host + ":" + port;
  parts->has_fragment = false;
  parts->fragment.clear();
  if (full) {
    if (parts->has_userinfo) {
      // Masking keeps the shape: "bob:pw" becomes two masked parts, "bob" only one.
      const bool password = parts->userinfo.find(':') != std::string::npos;
      parts->userinfo = std::string(kRedactedPart);
      if (password) parts->userinfo += ":" + std::string(kRedactedPart);
    }
    if (!parts->raw_query.empty()) {
      // Pairs holding ";" or a bad escape are left out; the values of one key are sorted too.
      auto pairs = mcpdiag::parseQuery(parts->raw_query).pairs;
      for (auto& [key, value] : pairs) {
        if (credentialURLQueryKey(key)) value = std::string(kRedactedPart);
      }
      // Pairs order by key, then value: "b=2&a=3&a=1" becomes "a=1&a=3&b=2".
      std::sort(pairs.begin(), pairs.end());
      parts->raw_query = mcpdiag::encodeQuery(pairs);
    }
  }
  return parts->String();
}

}  // namespace identity_url_detail

// "X-Api_Key" becomes "xapikey", which is no listed name but ends in "apikey", so it matches.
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
