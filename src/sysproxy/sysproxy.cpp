/*
 * Turns the platform's proxy settings into one HTTP proxy URL for a request, or nothing for a
 * direct connection. ForURL reads the configuration, splits the URL into scheme and host, and
 * tries the static list first unless the host is bypassed. If that gives no proxy, it asks a
 * platform session when a script or detection is configured. ParseProxyList picks the entry from
 * both the static list and the session's answer, so the same rules hold for both. Nothing is kept
 * between calls.
 */
#include "sysproxy/sysproxy.h"

#include <vector>

#include "base/format.h"

namespace kestovan::sysproxy {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

bool isListSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';'; }

// Splits a proxy or bypass list at blanks and semicolons, dropping empty pieces.
std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isListSeparator(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !isListSeparator(list[i])) ++i;
    // Holds views into list, so the caller's text must outlive the result.
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

// A proxy list entry as an HTTP proxy URL: whatever scheme the entry names is dropped.
std::optional<std::string> hostProxyURL(std::string_view entry) {
  entry = TrimSpace(entry);
  if (size_t at = entry.find("://"); at != std::string_view::npos) entry = entry.substr(at + 3);
  if (entry.empty()) return std::nullopt;
  return "http://" + std::string(entry);
}

// The scheme and host name (without port or brackets) of a request URL.
struct URLParts {
  std::string scheme;
  std::string hostname;
};

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

URLParts splitURL(std::string_view url) {
  URLParts parts;
  std::string_view rest = url;
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool valid = true;
    // A colon alone does not mark a scheme: in "//host:80/" the text before it starts with a
    // slash, so the URL is treated as having none.
    for (size_t i = 0; i < colon; ++i) valid = valid && isSchemeChar(url[i], i == 0);
    if (valid) {
      parts.scheme = ToLowerASCII(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }
  if (!rest.starts_with("//")) return parts;
  rest = rest.substr(2);
  // The authority is cut out before the search for "@", so one in the path or query is not
  // mistaken for the end of the user information.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    parts.hostname = std::string(
        authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return parts;
  }
  // Without a colon rfind gives npos, and the whole authority is the host.
  parts.hostname = std::string(authority.substr(0, authority.rfind(':')));
  return parts;
}

// Automatic resolution for url: the configuration script when one is set, else detection.
std::optional<std::string> pacProxy(Platform& platform, const ProxyConfig& cfg,
                                    std::string_view url, std::string_view scheme) {
  // The URL goes to the platform as a NUL-terminated wide string: one with a NUL cannot be
  // converted.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<Session> session = platform.Open(kAccessTypeNoProxy);
  if (!session) return std::nullopt;
  AutoProxyOptions options;
  // The script takes precedence; detection flags are set only when there is no script URL.
  if (!cfg.AutoConfigUrl.empty()) {
    options.Flags = kAutoProxyConfigURL;
    options.AutoConfigUrl = cfg.AutoConfigUrl;
  } else {
    options.Flags = kAutoProxyAutoDetect;
    options.AutoDetectFlags = kAutoDetectTypeDHCP | kAutoDetectTypeDNSA;
  }
  options.AutoLogonIfChallenged = true;
  std::optional<ProxyInfo> info = session->GetProxyForUrl(url, options);
  if (!info || info->Proxy.empty()) return std::nullopt;
  return ParseProxyList(info->Proxy, scheme);
}

}  // namespace

std::optional<std::string> ParseProxyList(std::string_view list, std::string_view scheme) {
  // The first entry without a scheme, used only if the rest of the list names no entry for the
  // scheme.
  std::optional<std::string_view> plain;
  for (std::string_view entry : splitList(list)) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!plain) plain = entry;
      continue;
    }
    // Returns at once, so a matching entry without a host, as in "https=", means no proxy and does
    // not fall back to a plain entry.
    if (equalFold(entry.substr(0, eq), scheme)) return hostProxyURL(entry.substr(eq + 1));
  }
  if (!plain) return std::nullopt;
  return hostProxyURL(*plain);
}

bool Bypassed(std::string_view host_in, std::string_view bypass_list) {
  std::string host = ToLowerASCII(TrimSpace(host_in));
  // Checked first because an empty name has no dot and would otherwise count as local.
  if (host.empty()) return false;
  for (std::string_view raw : splitList(bypass_list)) {
    std::string entry = ToLowerASCII(raw);
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    if (entry.starts_with('*')) {
      // "*.corp" is compared as the ending ".corp": a.corp matches, a.corporate does not. A lone
      // "*" leaves an empty ending, which fits any host.
      if (host.ends_with(std::string_view(entry).substr(1))) return true;
      continue;
    }
    if (entry == host) return true;
  }
  return false;
}

std::optional<std::string> ForURL(const base::Context& ctx, Platform& platform,
                                  std::string_view url) {
  // Answers before the settings are read, so no settings program is started for an empty URL.
  if (url.empty()) return std::nullopt;
  std::optional<ProxyConfig> cfg = platform.GetProxyConfigForCurrentUser(ctx);
  if (!cfg) return std::nullopt;
  URLParts parts = splitURL(url);
  std::string scheme = parts.scheme.empty() ? std::string("http") : parts.scheme;
  // The bypass list guards only the static list; a bypassed host still goes on to automatic
  // resolution below.
  if (!cfg->Proxy.empty() && !Bypassed(parts.hostname, cfg->ProxyBypass)) {
    if (auto pick = ParseProxyList(cfg->Proxy, scheme)) return pick;
  }
  if (cfg->AutoDetect || !cfg->AutoConfigUrl.empty()) return pacProxy(platform, *cfg, url, scheme);
  return std::nullopt;
}

std::optional<std::string> ForURL(const base::Context& ctx, std::string_view url) {
  return ForURL(ctx, DefaultPlatform(), url);
}

}  // namespace kestovan::sysproxy
