// Proxy modes: the per-request chooser of a ProxySpec, validation and the diagnostic summary.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "base/env.h"
#include "base/format.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "sysproxy/sysproxy.h"

namespace kestovan::netclient {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

bool allowedProxyScheme(std::string_view lower) {
  return lower == "http" || lower == "https" || lower == "socks5" || lower == "socks5h";
}

base::Result<URL> customProxy(const ProxySpec& spec) {
  std::string_view raw = TrimSpace(spec.URL);
  if (!raw.empty()) {
    auto u = ParseURL(raw);
    if (!u) return base::Fail(base::Errorf("network proxy_url: {}", u.error()));
    if (!allowedProxyScheme(ToLowerASCII(u->scheme))) {
      return base::Fail(base::NewError(
          fmt::format("network proxy_url scheme {}: must be http|https|socks5|socks5h",
                      base::Quote(u->scheme))));
    }
    if (u->host.empty()) return base::Fail(base::NewError("network proxy_url host is required"));
    return u;
  }
  URL u;
  u.scheme = ToLowerASCII(TrimSpace(spec.Type));
  if (u.scheme.empty()) u.scheme = "http";
  if (!allowedProxyScheme(u.scheme)) {
    return base::Fail(base::NewError(fmt::format(
        "network proxy type {}: must be http|https|socks5|socks5h", base::Quote(spec.Type))));
  }
  std::string server(TrimSpace(spec.Server));
  if (server.empty()) {
    return base::Fail(base::NewError("network proxy server is required when proxy_mode = custom"));
  }
  if (spec.Port < 1 || spec.Port > 65535) {
    return base::Fail(base::NewError("network proxy port must be 1..65535"));
  }
  // An IPv6 address is bracketed once, whether or not it was written with brackets.
  if (server.size() > 2 && server.front() == '[' && server.back() == ']') {
    server = server.substr(1, server.size() - 2);
  }
  u.host = server;
  u.port = std::to_string(spec.Port);
  if (!spec.Username.empty()) {
    u.user = spec.Username;
    if (!spec.Password.empty()) u.password = spec.Password;
  }
  return u;
}

// ---- Exclusion lists (NO_PROXY / NoProxy) ----
//
// Comma-separated entries: "*" excludes everything; an IP address or CIDR range matches
// addresses; "name" matches the host and its subdomains, ".name" and "*.name" only subdomains;
// any entry may end in ":port" to match only that port.

struct IPAddr {
  int family = 0;  // AF_INET / AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IPAddr> parseIP(std::string_view s) {
  std::string str(s);
  IPAddr ip;
  if (inet_pton(AF_INET, str.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, str.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // IPv4-mapped addresses compare as IPv4.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool prefixMatch(const IPAddr& net, int bits, const IPAddr& ip) {
  if (net.family != ip.family) return false;
  int full = bits / 8;
  if (std::memcmp(net.bytes.data(), ip.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  int rem = bits % 8;
  if (rem == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rem));
  return (net.bytes[static_cast<size_t>(full)] & mask) ==
         (ip.bytes[static_cast<size_t>(full)] & mask);
}

bool isLoopback(const IPAddr& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kLoop6, 16) == 0;
}

class Exclusions {
 public:
  explicit Exclusions(std::string_view list) {
    size_t i = 0;
    while (i <= list.size()) {
      size_t comma = list.find(',', i);
      if (comma == std::string_view::npos) comma = list.size();
      add(ToLowerASCII(TrimSpace(list.substr(i, comma - i))));
      i = comma + 1;
    }
  }

  // Whether the proxy must not be used for host:port (host lower-case, without brackets).
  bool Excludes(const std::string& host, const std::string& port) const {
    if (all_) return true;
    std::optional<IPAddr> ip = parseIP(host);
    for (const Entry& e : entries_) {
      if (!e.port.empty() && e.port != port) continue;
      if (ip) {
        if (e.is_ip && prefixMatch(e.ip, e.bits, *ip)) return true;
        continue;
      }
      if (e.is_ip) continue;
      if (host.ends_with(e.suffix) || (e.match_host && host == e.suffix.substr(1))) return true;
    }
    return false;
  }

 private:
  struct Entry {
    bool is_ip = false;
    IPAddr ip;
    int bits = 0;
    std::string suffix;  // ".domain"
    bool match_host = false;
    std::string port;
  };

  void add(std::string entry) {
    if (entry.empty()) return;
    if (entry == "*") {
      all_ = true;
      return;
    }
    Entry e;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<IPAddr> net = parseIP(entry.substr(0, slash));
      std::string bits = entry.substr(slash + 1);
      if (!net || bits.empty() || bits.size() > 3 ||
          bits.find_first_not_of("0123456789") != std::string::npos) {
        return;
      }
      int n = std::stoi(bits);
      bool v6_text = entry.substr(0, slash).find(':') != std::string::npos;
      int max = net->family == AF_INET ? 32 : 128;
      // An IPv4-mapped IPv6 range keeps its bits relative to the IPv6 form.
      if (net->family == AF_INET && v6_text) n -= 96;
      if (n < 0 || n > max) return;
      e.is_ip = true;
      e.ip = *net;
      e.bits = n;
      entries_.push_back(e);
      return;
    }
    std::string host = entry;
    if (auto hp = SplitHostPort(entry);
        hp && !hp->second.empty() &&
        hp->second.find_first_not_of("0123456789") == std::string::npos) {
      host = hp->first;
      e.port = hp->second;
    } else if (host.starts_with('[') && host.ends_with(']')) {
      host = host.substr(1, host.size() - 2);
    }
    if (std::optional<IPAddr> ip = parseIP(host)) {
      e.is_ip = true;
      e.ip = *ip;
      e.bits = ip->family == AF_INET ? 32 : 128;
      entries_.push_back(e);
      return;
    }
    if (host.starts_with("*.")) host = host.substr(1);
    if (!host.starts_with('.')) {
      e.match_host = true;
      host = "." + host;
    }
    if (host == ".") return;
    e.suffix = host;
    entries_.push_back(e);
  }

  bool all_ = false;
  std::vector<Entry> entries_;
};

// The parts of a request URL the rules look at.
struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets or port
  std::string port;    // explicit, or the scheme's default
};

base::Result<Target> parseTarget(std::string_view request_url) {
  auto u = ParseURL(request_url);
  if (!u) return base::Fail(u.error());
  Target t;
  t.scheme = ToLowerASCII(u->scheme);
  t.host = ToLowerASCII(u->host);
  while (t.host.ends_with('.')) t.host.pop_back();
  t.port = u->port;
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : t.scheme == "http" ? "80" : "";
  return t;
}

// Whether a request to t may use a proxy under the exclusions.
bool useProxy(const Target& t, const Exclusions& exclusions) {
  if (t.host.empty()) return true;
  if (t.host == "localhost") return false;
  if (std::optional<IPAddr> ip = parseIP(t.host); ip && isLoopback(*ip)) return false;
  return !exclusions.Excludes(t.host, t.port);
}

// A proxy setting from the environment: a value without a scheme is an http proxy.
base::Result<std::string> parseProxyValue(const std::string& value) {
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  auto u = ParseURL(text);
  base::Error cause;
  if (!u) {
    cause = u.error();
  } else if (!allowedProxyScheme(ToLowerASCII(u->scheme))) {
    cause = base::NewError(fmt::format("unsupported proxy scheme {}", base::Quote(u->scheme)));
  } else if (u->host.empty()) {
    cause = base::NewError("missing host");
  }
  if (cause) {
    return base::Fail(
        base::Errorf("invalid proxy address {}: {}", base::Quote(RedactURL(value)), cause));
  }
  return u->String();
}

std::string envAny(std::string_view upper, std::string_view lower) {
  std::string v = base::env::Get(upper);
  if (v.empty()) v = base::env::Get(lower);
  return v;
}

// Proxies by request scheme with exclusions: the rules of mode "env", and of mode "custom" with
// the custom proxy for both schemes.
struct SchemeProxies {
  std::string http;
  std::string https;
  Exclusions exclusions;

  base::Result<std::optional<std::string>> Choose(const Target& t) const {
    const std::string& value = t.scheme == "https" ? https : t.scheme == "http" ? http : empty_;
    if (value.empty() || !useProxy(t, exclusions)) return std::optional<std::string>();
    auto u = parseProxyValue(value);
    if (!u) return base::Fail(u.error());
    return std::optional<std::string>(*u);
  }

 private:
  inline static const std::string empty_;
};

std::vector<std::string> normaliseDirectHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string v = ToLowerASCII(TrimSpace(h));
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

bool isDirectHost(const std::string& host, const std::vector<std::string>& direct) {
  for (const auto& d : direct) {
    if (host == d ||
        (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string NormalizeMode(std::string_view mode) {
  std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "env" || m == "off" || m == "custom") return m;
  return "auto";
}

base::Result<std::string> CustomProxyURL(const ProxySpec& spec) {
  auto u = customProxy(spec);
  if (!u) return base::Fail(u.error());
  return u->String();
}

base::Error Validate(const ProxySpec& spec) {
  if (NormalizeMode(spec.Mode) != "custom") return base::Error();
  auto u = customProxy(spec);
  return u ? base::Error() : u.error();
}

std::string Summary(const ProxySpec& spec) {
  std::string mode = NormalizeMode(spec.Mode);
  if (mode == "env") return "env";
  if (mode == "off") return "off (direct)";
  if (mode == "auto") return "auto (env)";
  auto u = customProxy(spec);
  if (!u) return "custom (invalid)";
  u->password.reset();
  if (u->user && u->user->empty()) u->user.reset();
  return "custom (" + u->String() + ")";
}

base::Result<ProxyChooser> ProxyFunc(const ProxySpec& spec, SystemProxyLookup system) {
  std::string mode = NormalizeMode(spec.Mode);
  if (mode == "off") return ProxyChooser();
  std::vector<std::string> direct = normaliseDirectHosts(spec.DirectHosts);

  std::shared_ptr<SchemeProxies> rules;
  if (mode == "custom") {
    auto u = customProxy(spec);
    if (!u) return base::Fail(u.error());
    std::string url = u->String();
    rules = std::make_shared<SchemeProxies>(SchemeProxies{url, url, Exclusions(spec.NoProxy)});
  } else {
    rules = std::make_shared<SchemeProxies>(
        SchemeProxies{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                      Exclusions(envAny("NO_PROXY", "no_proxy"))});
  }
  if (mode == "auto" && !system) {
    // A chooser has no request context; the lookup bounds itself (the desktop's settings reader
    // runs at most 5 s).
    system = [](std::string_view url) { return sysproxy::ForURL(base::Background(), url); };
  }
  if (mode != "auto") system = nullptr;

  return ProxyChooser(
      [rules, direct = std::move(direct), system = std::move(system)](
          std::string_view request_url) -> base::Result<std::optional<std::string>> {
        auto target = parseTarget(request_url);
        if (!target) return base::Fail(target.error());
        if (isDirectHost(target->host, direct)) return std::optional<std::string>();
        auto chosen = rules->Choose(*target);
        if (!chosen || *chosen || !system) return chosen;
        return system(request_url);
      });
}

}  // namespace kestovan::netclient
