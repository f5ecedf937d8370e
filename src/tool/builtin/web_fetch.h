// web_fetch: one GET request to an http(s) URL, the body (at most 1 MiB, within 15 s) returned as
// text under a one-line header; HTML pages are reduced to readable text.
//
// Every connection passes an address guard against server-side request forgery: a host that
// resolves to a private, link-local, unspecified or shared (carrier-grade NAT) address is refused,
// for the first request and for every redirect, which the tool follows itself. A direct
// connection goes to the very address that was checked. Through an HTTP(S) proxy the tool always
// tunnels with CONNECT, and through a SOCKS5 proxy the proxy resolves names: there only literal
// addresses can be checked, and they are, before the proxy is contacted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "netclient/netclient.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

inline constexpr base::Duration kWebFetchTimeout = std::chrono::seconds(15);
inline constexpr size_t kWebFetchMaxBody = 1048576;
inline constexpr size_t kWebFetchSniffBytes = 512;
inline constexpr int kWebFetchMaxRedirects = 10;
inline constexpr const char* kWebFetchUserAgent = "kestovan-web-fetch/1.0";
inline constexpr const char* kWebFetchAccept =
    "text/html,text/plain,text/markdown,application/json,*/*;q=0.5";

// The network the tool reaches, replaceable so that tests resolve names to any address without
// traffic leaving the machine. Empty members take the system's behaviour.
struct webFetchNet {
  // The IPv4 and IPv6 addresses of a host name, as texts, in the order connections would try
  // them. Default: the system resolver.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, std::string_view host)>
      lookup;
  // Replaces the proxy chooser built from the tool's ProxySpec.
  netclient::ProxyChooser proxy;
  // Consulted, after the guard, for every socket the tool opens (the address as text); false
  // refuses the connection.
  std::function<bool(const std::string& address)> allowConnect;
};

class webFetch final : public Tool, public SnipHinter {
 public:
  // The zero value (contract only: name, description, schema) registered at start-up.
  webFetch() = default;
  explicit webFetch(netclient::ProxySpec proxy_spec, webFetchNet net = {})
      : proxySpec(std::move(proxy_spec)), net_(std::move(net)) {}

  std::string Name() const override { return "web_fetch"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  tool::SnipHint SnipHint() const override { return {120, 12, 12000, 2000}; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

  // The proxy URL for one request ("" for a direct connection), or the chooser's error.
  base::Result<std::string> proxyURLFor(std::string_view request_url) const;
  // The proxy settings the tool was built with.
  const netclient::ProxySpec& proxy() const { return proxySpec; }

 private:
  netclient::ProxySpec proxySpec;
  webFetchNet net_;
};

// The guard: whether a connection to this address (IPv4 or IPv6 text) is refused. IPv4 addresses
// embedded in IPv6 ones (mapped, IPv4-compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) are tested
// as IPv4. Loopback is allowed. A text that is no address is not refused (it is no address to
// connect to).
bool blockedFetchIP(std::string_view address);

// The HTML-to-text conversion and the header helpers, exposed for tests.
std::string htmlToText(std::string_view html);
std::string normalizeHTMLText(std::string_view text);
bool looksLikeHTML(std::string_view body);
std::string contentTypeShort(std::string_view content_type);
// Trims Unicode white space at both ends.
std::string_view trimTextSpace(std::string_view text);

}  // namespace kestovan::tool::builtin
