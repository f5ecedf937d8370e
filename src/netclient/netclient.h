// Outbound connections honour one proxy setting. A ProxySpec (built by configuration from the
// `network` table) becomes a per-request proxy chooser, HTTP transports and clients with the
// caller's time-outs around that chooser, and a dialer of raw TCP streams that tunnels through
// the same proxy (SSH to remote hosts).
//
//   auto client = netclient::NewHTTPClient(opts, spec);
//   if (!client) return client.error();           // only a broken custom proxy fails
//   auto resp = client->Do(ctx, std::move(req));
//
// A plain client that follows only the proxy environment variables, with a 10 s limit:
//   NewHTTPClient({}, ProxySpec{.Mode = "env"})->WithTimeout(std::chrono::seconds(10))
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestovan::netclient {

struct ProxySpec {
  // "env", "off", "custom" or "auto"; normalised by NormalizeMode before use.
  std::string Mode;
  // The custom proxy as one URL: http, https, socks5 or socks5h.
  std::string URL;
  // Hosts the custom proxy is not used for, comma-separated (NO_PROXY syntax).
  std::string NoProxy;
  // The custom proxy by parts (used when URL is empty): scheme, host, port, credentials.
  std::string Type;
  std::string Server;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  // Hosts always reached directly, with their subdomains (every mode but "off").
  std::vector<std::string> DirectHosts;
};

struct TransportOptions {
  // Zero keeps the default: 30 s dial, 30 s keep-alive, 10 s TLS handshake, no response-header
  // limit. libcurl bounds connecting and the TLS handshake together, so the transport's connect
  // limit is DialTimeout + TLSHandshakeTimeout.
  base::Duration DialTimeout{0};
  base::Duration KeepAlive{0};
  base::Duration TLSHandshakeTimeout{0};
  base::Duration ResponseHeaderTimeout{0};
  // Dial IPv4 addresses only.
  bool ForceIPv4 = false;
  // A PEM file of the certificate authorities this transport trusts, for servers and https
  // proxies alike, in place of the system's store. Empty: the system's store.
  std::string CAFile;
  // Test builds only (KESTOVAN_TEST_ENDPOINTS): "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries
  // that send connections for HOST:PORT to CONNECT-HOST:CONNECT-PORT while the URL, the Host
  // header and the certificate check keep HOST, so tests reach a loopback fake under the official
  // names. Every other build ignores it: no setting can move a real program's connections.
  std::vector<std::string> ConnectTo;
};

// Trims and lower-cases mode; "env", "off" and "custom" stay, anything else becomes "auto".
std::string NormalizeMode(std::string_view mode);

// The proxy for one outgoing request, chosen from the request URL: a proxy URL
// ("scheme://[user[:password]@]host[:port]"), nullopt for a direct connection, or an error that
// fails that request.
using ProxyChooser =
    std::function<base::Result<std::optional<std::string>>(std::string_view request_url)>;

// The operating system's proxy for a request URL (mode "auto"); sysproxy::ForURL by default.
using SystemProxyLookup = std::function<std::optional<std::string>(std::string_view request_url)>;

// The chooser of spec: an empty function in mode "off". Fails only with the custom-proxy errors
// (mode "custom"). Mode "env" reads HTTP_PROXY/HTTPS_PROXY/NO_PROXY (upper case first, then
// lower case) from the environment facade now, once. `system` replaces the OS lookup of mode
// "auto" (tests); empty = sysproxy::ForURL.
base::Result<ProxyChooser> ProxyFunc(const ProxySpec& spec, SystemProxyLookup system = nullptr);

// The custom-proxy error of spec (what configuration reports when proxy settings change); no error
// in modes "env", "off" and "auto".
base::Error Validate(const ProxySpec& spec);

// One line for diagnostics: "env", "off (direct)", "custom (<url without password>)",
// "custom (invalid)" or "auto (env)".
std::string Summary(const ProxySpec& spec);

// The custom proxy URL built from spec.URL or from its parts, or the custom-proxy error.
base::Result<std::string> CustomProxyURL(const ProxySpec& spec);

// The libcurl-backed transport. Every transfer sets its proxy explicitly (libcurl never reads the
// *_PROXY variables itself), tries HTTP/2 over TLS, keeps idle connections for 90 s (at most 100),
// and runs on one event-loop thread owned by the transport and joined when the last reference to
// it (including open response bodies) goes away.
class Transport : public RoundTripper {
 public:
  ~Transport() override;
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

  class Impl;
  explicit Transport(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// A transport with opts around the chooser of spec, or the custom-proxy error.
base::Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& opts,
                                                      const ProxySpec& spec);
// A transport with opts around a given chooser (empty: always direct).
std::shared_ptr<Transport> NewTransport(const TransportOptions& opts, ProxyChooser chooser);

// A client over NewTransport(opts, spec) with no overall time limit, or the custom-proxy error.
base::Result<HTTPClient> NewHTTPClient(const TransportOptions& opts, const ProxySpec& spec);

// ---- Raw TCP streams (SSH and other non-HTTP protocols) ----

// Reads and writes on a Conn after Close fail with this.
extern const base::Error ErrConnClosed;

// A connected byte stream. Reads and writes block until done, failed, or ctx ends (ctx's
// deadline bounds them). Close may be called from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
  // Writes all of data.
  virtual base::Error Write(const base::Context& ctx, std::string_view data) = 0;
  virtual void Close() = 0;
  // The socket, when the stream is exactly that socket: no TLS layer to the proxy and no bytes
  // read ahead while the tunnel was set up. -1 otherwise. The Conn still owns it.
  virtual int NativeHandle() const = 0;
  // Gives up ownership of the socket of NativeHandle() (-1 when there is none; the Conn is then
  // unchanged). The caller closes it.
  virtual int ReleaseSocket() = 0;
};

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // Connects to address ("host:port") over network ("tcp", "tcp4", "tcp6").
  virtual base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view address) = 0;
};

// A plain dial function used as a StreamDialer.
class DialerFunc : public StreamDialer {
 public:
  using Fn = std::function<base::Result<std::unique_ptr<Conn>>(
      const base::Context&, std::string_view network, std::string_view address)>;
  explicit DialerFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) override {
    return fn_(ctx, network, address);
  }

 private:
  Fn fn_;
};

// A dialer that reaches each target through the proxy the chooser of spec names for an https
// request to the target's host: HTTP CONNECT for http/https proxies, SOCKS5 for socks5/socks5h,
// direct when there is none (and always in mode "off"). Fails only with the custom-proxy error.
base::Result<std::shared_ptr<StreamDialer>> NewStreamDialer(const ProxySpec& spec);
// The same around a given chooser (empty: always direct). ca_file, when not empty, names a PEM file
// of the certificate authorities trusted for https proxies in place of the system's store.
std::shared_ptr<StreamDialer> NewStreamDialer(ProxyChooser chooser, std::string ca_file = "");

// A direct TCP connection with a connect time-out (30 s when zero) and TCP keep-alive.
base::Result<std::unique_ptr<Conn>> DialDirect(const base::Context& ctx, std::string_view network,
                                               std::string_view address,
                                               base::Duration connect_timeout = base::Duration{0});

}  // namespace kestovan::netclient
