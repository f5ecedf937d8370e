/*
 * Fetches one http(s) URL with libcurl, checking addresses before and during the connection, and
 * turns the reply into text. Execute decodes the arguments and runs a client whose round-tripper
 * picks a proxy and builds a new guarded transport for each request. That transport checks the
 * target, configures a curl handle, performs it and maps the outcome to a response or an error.
 * The fetchTransfer object ties these steps together: the guard writes the pinned address into it,
 * and the socket callback reads it back while the transfer runs.
 */
#include "tool/builtin/web_fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "netclient/curl_api.h"
#include "netclient/guard.h"
#include "netclient/http.h"
#include "netclient/url.h"

namespace kestovan::tool::builtin {
namespace web_fetch_detail {
namespace {

// ---- Addresses and the guard (netclient/guard.h) ----

using fetchIP = netclient::IPAddress;

// The reason phrase of a status code (for status lines without one, and CONNECT replies).
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// A code missing from the table gives the bare number: 404 becomes "404 Not Found", but 299 stays
// "299".
std::string statusText(long code) {
  std::string_view reason = reasonPhrase(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

// ---- One guarded transfer over libcurl ----

// How one request reaches its server.
enum class route { kDirect, kConnect, kSocks };

// State of one exchange, shared by the transport and libcurl's callbacks through raw pointers. It
// must stay at one address while the handle exists, since configure() gives curl pointers into it.
struct fetchTransfer {
  ~fetchTransfer() {
    // The handle goes first, since libcurl keeps pointers to both lists and not copies.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  // Filled by libcurl during the transfer; if the first byte is still zero, failure() falls back
  // on curl_easy_strerror.
  char errbuf[CURL_ERROR_SIZE] = {};

  // The guard's part at connection time.
  route how = route::kDirect;
  // The target's host, used to word refusals.
  std::string host;
  std::optional<fetchIP> pinned;  // direct: the only address a socket may go to
  // Borrowed; RoundTrip sets it before the socket callback can run, which dereferences it
  // unchecked.
  const webFetchNet* net = nullptr;
  // The callback can only tell libcurl CURL_SOCKET_BAD, so the reason is left here for failure()
  // to report.
  std::string refused;  // why a socket was refused

  // The response: the status line and fields of the last response head, and the body.
  netclient::CappedResponse response{kWebFetchMaxBody};
};

// libcurl calls this with the resolved address of a socket it wants to open, so the checks see the
// real destination and not a name. On a proxied route that address is the proxy's own, which is
// why the internal-address and pin tests apply to direct connections only.
curl_socket_t onFetchOpenSocket(void* userdata, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<fetchTransfer*>(userdata);
  std::optional<fetchIP> ip = netclient::IPFromSockaddr(&addr->addr);
  if (!ip) {
    t->refused = "refusing to connect: not an IP address";
    return CURL_SOCKET_BAD;
  }
  if (t->how == route::kDirect) {
    if (netclient::BlockedFetchIP(*ip)) {
      t->refused = netclient::InternalAddressRefusal(t->host, *ip).Message();
      return CURL_SOCKET_BAD;
    }
    // Even a public address is refused if it differs from the one guard() checked, so a name that
    // resolves differently later does not move the connection.
    if (t->pinned && !(*t->pinned == *ip)) {
      t->refused = fmt::format("refusing to connect to {}: {} was checked for {}",
                               netclient::IPText(*ip), netclient::IPText(*t->pinned), t->host);
      return CURL_SOCKET_BAD;
    }
  }
  // Runs on all routes; with a proxy, the hook is given the proxy's address.
  if (t->net->allowConnect && !t->net->allowConnect(netclient::IPText(*ip))) {
    t->refused = fmt::format("connection to {} not allowed", netclient::IPText(*ip));
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the descriptor out of programs the process starts. A failed socket()
  // returns -1, which libcurl reads as CURL_SOCKET_BAD.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// A body read whole by the transfer: its bytes, then the error that cut the transfer short.
class cutBody final : public netclient::ResponseBody {
 public:
  cutBody(std::string data, base::Error err)
      : bytes_(netclient::NewStringBody(std::move(data))), err_(std::move(err)) {}

 protected:
  void CloseStream() override { bytes_->Close(); }
  base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) override {
    auto got = bytes_->Read(ctx, buf, n);
    // At the end of the stored bytes the saved error replaces the normal end, so a reader gets the
    // partial data first and then learns that it is incomplete.
    if (got && *got == 0) return base::Fail(err_);
    return got;
  }

 private:
  std::shared_ptr<netclient::ResponseBody> bytes_;
  base::Error err_;
};

// The transport of one request: the guard checks, the connection and the whole exchange.
class ssrfGuardedTransport {
 public:
  // how_ and proxy_ are set together: a route other than kDirect implies that proxy_ has a value,
  // which configure() and failure() rely on when they dereference it.
  ssrfGuardedTransport(std::string_view proxy_url, const webFetchNet& net) : net_(net) {
    auto u = netclient::ParseURL(proxy_url);
    if (proxy_url.empty() || !u || u->host.empty()) return;
    std::string scheme = base::ToLowerASCII(u->scheme);
    if (scheme == "http" || scheme == "https") {
      how_ = route::kConnect;
    } else if (scheme == "socks5" || scheme == "socks5h") {
      how_ = route::kSocks;
    } else {
      return;  // an unknown scheme: the direct dial stays
    }
    proxy_ = std::move(*u);
    proxy_scheme_ = scheme;
    // The port is always made explicit, because libcurl would assume 1080 for an http proxy
    // without one.
    if (proxy_->port.empty()) {
      proxy_->port = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";
    }
  }

  base::Result<netclient::Response> RoundTrip(const base::Context& ctx,
                                              const netclient::Request& req);

 private:
  base::Error guard(const base::Context& ctx, fetchTransfer& t, const netclient::URL& target);
  void configure(fetchTransfer& t, const netclient::Request& req);
  base::Error failure(fetchTransfer& t, CURLcode result);

  // Borrowed from the tool, which must outlive the transport.
  const webFetchNet& net_;
  route how_ = route::kDirect;
  std::optional<netclient::URL> proxy_;
  std::string proxy_scheme_;
};

// Decides before any connection whether the target may be reached, and on a direct route records
// where to connect. An empty error means allowed. It must run before configure(), which reads
// t.connect_to.
base::Error ssrfGuardedTransport::guard(const base::Context& ctx, fetchTransfer& t,
                                        const netclient::URL& target) {
  std::string scheme = base::ToLowerASCII(target.scheme);
  std::string port = !target.port.empty() ? target.port : scheme == "https" ? "443" : "80";
  if (std::optional<fetchIP> literal = netclient::ParseIP(target.host)) {
    if (netclient::BlockedFetchIP(*literal))
      return netclient::InternalAddressRefusal(target.host, *literal);
    // curl has no name to resolve here, so the pin alone is enough. With a proxy nothing is
    // pinned, since the socket goes to the proxy.
    if (how_ == route::kDirect) t.pinned = literal;
    return {};
  }
  if (how_ != route::kDirect) return {};  // the proxy resolves names
  auto found = net_.lookup ? net_.lookup(ctx, target.host) : netclient::LookupIPs(ctx, target.host);
  if (!found) return found.error();
  std::vector<fetchIP> addrs;
  // Texts that do not parse as addresses are dropped; if none remains, the name counts as not
  // found.
  for (const std::string& text : *found) {
    if (auto ip = netclient::ParseIP(text)) addrs.push_back(*ip);
  }
  if (addrs.empty()) return base::NewError(fmt::format("lookup {}: no such host", target.host));
  // One blocked address refuses the whole name: a host with one public and one private address
  // fails, whichever comes first.
  for (const fetchIP& ip : addrs) {
    if (netclient::BlockedFetchIP(ip)) return netclient::InternalAddressRefusal(target.host, ip);
  }
  // Only the first address is tried: the connection goes to the address that was checked.
  t.pinned = addrs.front();
  std::string to = netclient::IPText(addrs.front());
  // IPv6 needs brackets so that its colons are not taken for the port separator: "::1" with port
  // 8080 gives the entry "::[::1]:8080".
  if (to.find(':') != std::string::npos) to = "[" + to + "]";
  // The two empty leading fields match any host and port. CONNECT_TO changes only where the socket
  // goes; the Host header and the TLS certificate check keep the original name.
  t.connect_to = curl_slist_append(t.connect_to, fmt::format("::{}:{}", to, port).c_str());
  return {};
}

// Turns the guard's result and the request into curl options. libcurl copies string options, so
// temporaries are fine, but the lists, errbuf and t itself are kept by pointer.
void ssrfGuardedTransport::configure(fetchTransfer& t, const netclient::Request& req) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Stops libcurl from using signals for timeouts, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects go back to the HTTPClient, so each hop passes through guard() again; if curl
  // followed them, the new host would never be looked up and checked there.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/2 is offered over TLS only; plain http URLs use HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onFetchOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  t.response.Attach(e);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // At least 1 ms, because libcurl takes 0 as its default, which for the whole transfer is no
  // limit: 500 microseconds truncate to 0 and are raised to 1.
  auto ms = [](base::Duration d) {
    return std::max(
        1L, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(kWebFetchTimeout));
  if (req.timeout > base::Duration::zero())
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(req.timeout));

  // The proxy is always set, so libcurl never reads the proxy variables itself.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (how_ == route::kDirect) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (t.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to);
  } else {
    // Rebuilt from scheme, host and port only; the credentials go in as separate options. Both
    // SOCKS forms become socks5h, which leaves name resolution to the proxy, as guard() assumes.
    netclient::URL bare;
    bare.scheme = how_ == route::kSocks ? "socks5h" : proxy_scheme_;
    bare.host = proxy_->host;
    bare.port = proxy_->port;
    curl_easy_setopt(e, CURLOPT_PROXY, bare.String().c_str());
    if (proxy_->user) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy_->user->c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy_->password.value_or("").c_str());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (how_ == route::kConnect) {
      // Plain http targets too: the proxy only ever relays bytes.
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
      // Keeps the proxy's reply to CONNECT away from the header callback, so its status line is
      // not taken for the server's.
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
  }

  for (const auto& [name, value] : req.headers.Fields()) {
    // curl_slist_append copies the text, so the formatted temporary may go.
    t.header_list = curl_slist_append(t.header_list, fmt::format("{}: {}", name, value).c_str());
  }
  // A name with nothing after the colon tells libcurl to leave that header out.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
}

// Picks the most specific account of a failed transfer. The order counts: a refused socket also
// reaches curl as a connection failure, and without the first test it would be blamed on the
// proxy.
base::Error ssrfGuardedTransport::failure(fetchTransfer& t, CURLcode result) {
  if (!t.refused.empty()) return base::NewError(t.refused);
  std::string msg = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(result);
  if (how_ != route::kDirect) {
    if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_PROXY) {
      return base::NewError(fmt::format("connect to proxy {}: {}", proxy_->HostPort(), msg));
    }
    long connect_code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    // A code of 0 means no CONNECT reply arrived and 200 means the tunnel was up, so neither
    // explains the failure. A 407 gives "proxy CONNECT failed: 407 Proxy Authentication Required".
    if (how_ == route::kConnect && connect_code != 0 && connect_code != 200) {
      return base::NewError("proxy CONNECT failed: " + statusText(connect_code));
    }
  }
  using TK = netclient::TransportError::Kind;
  // Only a timeout gets its own kind; the curl code goes along in both cases.
  TK kind = result == CURLE_OPERATION_TIMEDOUT ? TK::kTimeout : TK::kOther;
  return base::MakeError<netclient::TransportError>(kind, static_cast<int>(result), msg);
}

// The guard runs before the handle is created, so a refused target costs no transfer. An HTTP
// status such as 404 is a normal response here; only a failed exchange is an error.
base::Result<netclient::Response> ssrfGuardedTransport::RoundTrip(const base::Context& ctx,
                                                                  const netclient::Request& req) {
  auto target = netclient::ParseURL(req.url);
  if (!target) return base::Fail(target.error());
  if (target->host.empty()) return base::Fail(base::NewError("no Host in request URL"));
  if (auto err = netclient::InitCurl()) return base::Fail(err);
  fetchTransfer t;
  t.how = how_;
  t.host = target->host;
  t.net = &net_;
  if (auto err = guard(ctx, t, *target)) return base::Fail(err);
  t.easy = curl_easy_init();
  if (!t.easy) return base::Fail(base::NewError("web fetch: cannot create transfer"));
  configure(t, req);

  std::atomic<bool> cancelled{false};
  auto performed = netclient::PerformOnCaller(ctx, t.easy, cancelled);
  if (!performed) return base::Fail(performed.error());
  CURLcode result = *performed;
  base::Error body_err;
  // A write error on a capped response is taken as the stop at the size limit and not as a
  // failure, so the shortened body is returned without an error.
  if (result != CURLE_OK && !(t.response.capped && result == CURLE_WRITE_ERROR)) {
    body_err = failure(t, result);
    // Before the response head the exchange failed; after it only the body was cut short.
    if (!t.response.head_done || t.response.status_line.empty()) return base::Fail(body_err);
  }

  if (t.response.status_line.empty())
    return base::Fail(base::NewError("web fetch: server sent no response"));
  netclient::Response resp;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  // "HTTP/1.1 200 OK": the code and reason as sent; the standard reason when none was sent.
  std::string_view line = t.response.status_line;
  // Split at the first space only, since the reason may hold spaces: "HTTP/1.1 404 Not Found"
  // gives "HTTP/1.1" and "404 Not Found". "HTTP/2 200" has no reason, so statusText supplies "200
  // OK".
  size_t sp = line.find(' ');
  resp.proto = std::string(line.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? "" : base::TrimSpace(line.substr(sp + 1));
  resp.status_text =
      rest.find(' ') == std::string_view::npos ? statusText(code) : std::string(rest);
  // Fields and body are moved out, so neither may be read from t.response afterwards.
  resp.headers = std::move(t.response.fields);
  resp.url = req.url;
  // After a break at 300 of 1000 bytes, those 300 remain readable and the error follows them.
  resp.body = body_err ? std::make_shared<cutBody>(std::move(t.response.body), std::move(body_err))
                       : netclient::NewStringBody(std::move(t.response.body));
  return resp;
}

// The round-tripper of the tool's client: the proxy is chosen and the guarded transport made
// afresh for every request, redirects included.
class webFetchRoundTripper final : public netclient::RoundTripper {
 public:
  webFetchRoundTripper(std::function<base::Result<std::string>(std::string_view)> proxy_url_for,
                       const webFetchNet& net)
      : proxyURLFor(std::move(proxy_url_for)), net_(net) {}

  base::Result<netclient::Response> RoundTrip(const base::Context& ctx,
                                              const netclient::Request& req) override {
    auto proxy = proxyURLFor(req.url);
    if (!proxy) return base::Fail(base::Errorf("resolve proxy: {}", proxy.error()));
    // The temporary transport may end with this call, because the response owns its body and
    // refers to nothing in it.
    return ssrfGuardedTransport(*proxy, net_).RoundTrip(ctx, req);
  }

 private:
  std::function<base::Result<std::string>(std::string_view)> proxyURLFor;
  const webFetchNet& net_;
};

// The client keeps net by reference, and the function Execute passes captures the tool, so the
// client must not outlive the tool. The time and redirect limits are set on the client, not on
// curl's own redirect handling.
netclient::HTTPClient ssrfGuardedClient(
    std::function<base::Result<std::string>(std::string_view)> proxy_url_for,
    const webFetchNet& net) {
  return netclient::HTTPClient(
             std::make_shared<webFetchRoundTripper>(std::move(proxy_url_for), net))
      .WithTimeout(kWebFetchTimeout)
      .WithMaxRedirects(kWebFetchMaxRedirects);
}

}  // namespace
}  // namespace web_fetch_detail

bool blockedFetchIP(std::string_view address) {
  auto ip = netclient::ParseIP(address);
  return ip && netclient::BlockedFetchIP(*ip);
}

// Searches the first 512 bytes in lower case, so "<!DOCTYPE HTML" matches. The marker must lie
// wholly inside them: "<html" at offset 508 has only 4 of its 5 bytes there and does not count.
bool looksLikeHTML(std::string_view body) {
  std::string head = base::ToLowerASCII(body.substr(0, std::min(body.size(), kWebFetchSniffBytes)));
  return head.find("<!doctype html") != std::string::npos ||
         head.find("<html") != std::string::npos;
}

// Drops parameters: "text/html; charset=utf-8" gives "text/html". Without a semicolon, find
// returns npos and substr keeps the whole text.
std::string contentTypeShort(std::string_view content_type) {
  return base::Trimmed(content_type.substr(0, content_type.find(';')));
}

std::string webFetch::Description() const {
  return "Fetch a URL over HTTPS/HTTP and return its text content. HTML pages are reduced to "
         "readable text (scripts, styles, tags stripped, whitespace collapsed); JSON / plain text "
         "/ markdown bodies come back verbatim. Use to read documentation pages, API responses, "
         "or source files hosted somewhere the local filesystem can't reach.";
}

// Must stay in step with Execute, which reads "url" and refuses an empty one. The two adjacent
// literals join into one JSON text.
std::string webFetch::Schema() const {
  return R"({"type":"object","properties":{"url":{"type":"string","description":)"
         R"("Absolute URL beginning with http:// or https://"}},"required":["url"]})";
}

// An injected chooser wins over proxySpec. Otherwise one is built from the spec on each call, so
// an error in the spec appears as a failed fetch and not when the tool is constructed.
base::Result<std::string> webFetch::proxyURLFor(std::string_view request_url) const {
  netclient::ProxyChooser chooser = net_.proxy;
  if (!chooser) {
    auto built = netclient::ProxyFunc(proxySpec);
    if (!built) return base::Fail(built.error());
    chooser = std::move(*built);
  }
  // Building may also yield an empty chooser; this second test keeps it from being called.
  if (!chooser) return std::string();
  auto chosen = chooser(request_url);
  if (!chosen) return base::Fail(chosen.error());
  return chosen->value_or("");
}

// Checks the arguments, fetches, and formats the result. One 15-second deadline covers the
// request, its redirects and the body read. Nothing here turns an HTTP error status into a
// failure; the status goes into the header line instead.
base::Result<std::string> webFetch::Execute(const base::Context& ctx, std::string_view raw) {
  std::string url;
  {
    auto parsed = base::ParseJsonKeepNumbers(raw);
    if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
    namespace jd = base::jsondecode;
    if (!parsed->is_null() && !parsed->is_object()) {
      return base::Fail(
          base::Errorf("invalid args: {}", jd::TypeError(*parsed, "", "builtin.webFetchArgs")));
    }
    if (auto err = jd::DecodeString(jd::Field(*parsed, "url"), url, "webFetchArgs.url")) {
      return base::Fail(base::Errorf("invalid args: {}", err));
    }
  }
  if (url.empty()) return base::Fail(base::NewError("url is required"));
  auto parsed_url = netclient::ParseURL(url);
  std::string scheme = parsed_url ? base::ToLowerASCII(parsed_url->scheme) : "";
  if (!parsed_url || (scheme != "http" && scheme != "https")) {
    return base::Fail(base::NewError("url must be an absolute http(s) address"));
  }

  // cancel must be called on each way out below, but not before the body is read, since that read
  // still uses call_ctx.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kWebFetchTimeout);
  netclient::Request req;
  req.url = url;
  req.headers.Set("User-Agent", kWebFetchUserAgent);
  req.headers.Set("Accept", kWebFetchAccept);
  auto client = web_fetch_detail::ssrfGuardedClient(
      [this](std::string_view u) { return proxyURLFor(u); }, net_);
  auto resp = client.Do(call_ctx, std::move(req));
  if (!resp) {
    cancel();
    return base::Fail(base::Errorf("fetch {}: {}", url, resp.error()));
  }
  auto body = resp->body->ReadAtMost(call_ctx, kWebFetchMaxBody);
  // Closing and cancelling come before the result is examined, so the error path needs no clean-up
  // of its own.
  resp->body->Close();
  cancel();
  if (!body) return base::Fail(base::Errorf("read body: {}", body.error()));

  std::string content_type = base::ToLowerASCII(resp->headers.Get("Content-Type"));
  // Taken before the body is converted or moved from, so the header line gives the size read and
  // not the length of the resulting text.
  size_t bytes = body->size();
  // Either sign is enough: a page sent as text/plain that starts with "<!doctype html" is
  // converted too. Other bodies are moved, so *body must not be used after this.
  std::string text = content_type.find("text/html") != std::string::npos || looksLikeHTML(*body)
                         ? htmlToText(*body)
                         : std::move(*body);
  // A view into text, which must stay alive until the result is formatted.
  std::string_view trimmed = trimTextSpace(text);
  // Also reached by a page holding only scripts, as its converted text is empty.
  if (trimmed.empty()) return fmt::format("(empty body \u2014 status {})", resp->status_text);
  // A body "ok" sent as text/plain with status 200 gives "status 200 OK · text/plain · 2 bytes", a
  // blank line, then "ok".
  return fmt::format("status {} \u00b7 {} \u00b7 {} bytes\n\n{}", resp->status_text,
                     contentTypeShort(content_type), bytes, trimmed);
}

}  // namespace kestovan::tool::builtin
