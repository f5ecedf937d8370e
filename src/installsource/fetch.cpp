/*
 * Fetches text over HTTP through a client that checks the target's addresses before each request
 * and pins the connection to a checked one. fetchText sets the time limit, sends the request and
 * turns every failure into an error kind. Under it the client calls RoundTrip once per hop, which
 * picks a proxy, has the host checked by guardTarget, and runs one libcurl transfer with redirects
 * turned off. The state of a hop lives in a guardedHop on the stack, shared with the libcurl
 * callbacks by pointer, so concurrent requests do not touch each other.
 */
#include "installsource/fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "base/format.h"
#include "installsource/errors.h"
#include "netclient/curl_api.h"
#include "netclient/guard.h"
#include "netclient/url.h"

namespace kestovan::installsource {

namespace {

// ---- One guarded hop over libcurl ----

struct guardedHop {
  // The easy handle goes first because libcurl keeps pointers to the two lists instead of copying
  // them. Freeing a null list is allowed, so a hop that ended early needs no extra checks.
  ~guardedHop() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  // Starts zeroed, so hopFailure can tell from the first byte whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};

  bool direct = true;
  netclient::IPAddress pinned;  // direct: the only address a socket may go to
  std::string refused;          // why the open-socket callback refused a socket
  std::atomic<bool> cancelled{false};

  // The last response head (a proxy's CONNECT reply comes first and is replaced) and the body.
  netclient::CappedResponse response{kFetchMaxBody};
};

// A nonzero result makes libcurl abort the transfer, which is how a set cancelled flag stops a
// running hop.
int onHopProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<guardedHop*>(userdata)->cancelled ? 1 : 0;
}

// Called by libcurl when it needs a socket, with the address it is about to connect to. This is a
// second barrier behind CURLOPT_CONNECT_TO: on a direct hop an address other than the pinned one
// gets no socket.
curl_socket_t onHopOpenSocket(void* userdata, curlsocktype, curl_sockaddr* addr) {
  auto* h = static_cast<guardedHop*>(userdata);
  // Through a proxy the socket goes to the proxy the user configured.
  if (h->direct) {
    std::optional<netclient::IPAddress> a = netclient::IPFromSockaddr(&addr->addr);
    if (!a || !(*a == h->pinned)) {
      // CURL_SOCKET_BAD carries no reason back, so the text is kept here for hopFailure to report.
      h->refused =
          fmt::format("refusing to connect to {}: only {} was checked",
                      a ? netclient::IPText(*a) : "a non-IP address", netclient::IPText(h->pinned));
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Checks every address of the target host and returns the one to connect to.
base::Result<netclient::IPAddress> guardTarget(const base::Context& ctx, const FetchNet& net,
                                               const netclient::URL& target) {
  // An address written in the URL needs no lookup, but it passes the same block test as a resolved
  // one.
  if (std::optional<netclient::IPAddress> literal = netclient::ParseIP(target.host)) {
    if (netclient::BlockedFetchIP(*literal)) {
      return base::Fail(netclient::InternalAddressRefusal(target.host, *literal));
    }
    return *literal;
  }
  auto found = net.lookup ? net.lookup(ctx, target.host) : netclient::LookupIPs(ctx, target.host);
  if (!found) return base::Fail(found.error());
  std::vector<netclient::IPAddress> addrs;
  for (const std::string& text : *found) {
    // Texts that do not parse as addresses are dropped; if none remain, the host is refused below
    // instead of being left for libcurl to resolve.
    if (auto a = netclient::ParseIP(text)) addrs.push_back(*a);
  }
  if (addrs.empty()) {
    return base::Fail(base::NewError(fmt::format("lookup {}: no addresses", target.host)));
  }
  for (const netclient::IPAddress& a : addrs) {
    if (netclient::BlockedFetchIP(a))
      return base::Fail(netclient::InternalAddressRefusal(target.host, a));
  }
  return addrs.front();
}

base::Error hopFailure(const guardedHop& h, CURLcode result) {
  // A refused socket reaches libcurl as an ordinary connection failure, so the stored reason has
  // to be tested before libcurl's own message.
  if (!h.refused.empty()) return base::NewError(h.refused);
  std::string msg = h.errbuf[0] ? std::string(h.errbuf) : curl_easy_strerror(result);
  return base::MakeError<netclient::TransportError>(netclient::CurlFailureKind(result, msg),
                                                    static_cast<int>(result), msg);
}

// Rounds down to whole milliseconds but never below 1, because libcurl takes 0 as its default or
// as no limit. For example, 400 microseconds become 0 and are raised to 1.
long curlMillis(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::max(1L, static_cast<long>(ms));
}

class guardedTransport final : public netclient::RoundTripper {
 public:
  explicit guardedTransport(FetchNet net) : net_(std::move(net)) {}

  base::Result<netclient::Response> RoundTrip(const base::Context& ctx,
                                              const netclient::Request& req) override;

 private:
  FetchNet net_;
};

// Runs one hop. The scheme, host and proxy are settled first and the addresses are checked before
// a transfer handle exists, so a refused target causes no connection to it.
base::Result<netclient::Response> guardedTransport::RoundTrip(const base::Context& ctx,
                                                              const netclient::Request& req) {
  auto target = netclient::ParseURL(req.url);
  if (!target) return base::Fail(target.error());
  std::string scheme = base::ToLowerASCII(target->scheme);
  if (scheme != "http" && scheme != "https") {
    return base::Fail(
        base::NewError(fmt::format("unsupported protocol scheme {}", base::Quote(scheme))));
  }
  if (target->host.empty()) return base::Fail(base::NewError("no host in request URL"));
  std::optional<std::string> proxy;
  if (net_.proxy) {
    auto chosen = net_.proxy(req.url);
    if (!chosen) return base::Fail(base::Errorf("resolve proxy: {}", chosen.error()));
    // A chooser may answer with no proxy or an empty one; both leave the hop direct.
    if (*chosen && !(*chosen)->empty()) proxy = std::move(*chosen);
  }
  if (auto err = netclient::InitCurl()) return base::Fail(err);

  guardedHop h;
  h.direct = !proxy;
  // Runs for proxied hops too, since the socket callback does not check the address in that case.
  auto pinned = guardTarget(ctx, net_, *target);
  if (!pinned) return base::Fail(pinned.error());
  h.pinned = *pinned;
  h.easy = curl_easy_init();
  if (!h.easy) return base::Fail(base::NewError("install fetch: cannot create transfer"));

  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which matters when several threads fetch at
  // once.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect must come back as a response, so that the HTTP client issues it as a new RoundTrip
  // and its host is checked. If libcurl followed it, the new host would skip guardTarget.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onHopOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &h);
  h.response.Attach(e);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onHopProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &h);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, curlMillis(kFetchTimeout));
  if (req.timeout > base::Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, curlMillis(req.timeout));
  }
  // The proxy is always set, so libcurl never reads the proxy variables itself. Direct or
  // tunnelled, the connection (or the proxy's CONNECT / SOCKS request) names the checked address.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // Without a tunnel an http request would be handed to an HTTP proxy by URL, leaving the proxy to
  // resolve the name. With CONNECT it is given the pinned address.
  if (proxy) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  std::string port = !target->port.empty() ? target->port : scheme == "https" ? "443" : "80";
  std::string to = netclient::IPText(h.pinned);
  // IPv6 addresses need brackets so their colons are not read as the port separator.
  if (to.find(':') != std::string::npos) to = "[" + to + "]";
  h.connect_to = curl_slist_append(h.connect_to, fmt::format("::{}:{}", to, port).c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, h.connect_to);
  for (const auto& [name, value] : req.headers.Fields()) {
    h.headers = curl_slist_append(h.headers, fmt::format("{}: {}", name, value).c_str());
  }
  // No header of libcurl's own beyond what the exchange needs.
  if (!req.headers.Has("Accept")) h.headers = curl_slist_append(h.headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

  // A cancelled ctx ends the transfer through the progress callback and wakes the wait at once.
  auto performed = netclient::PerformOnCaller(ctx, h.easy, h.cancelled);
  if (!performed) return base::Fail(performed.error());
  CURLcode result = *performed;
  // Reaching the body cap makes the write callback stop the transfer, which libcurl reports as a
  // write error. With capped set this is a successful, shortened response; a write error without
  // it remains a failure.
  bool cut = h.response.capped && result == CURLE_WRITE_ERROR;
  if (result != CURLE_OK && !cut) return base::Fail(hopFailure(h, result));
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) return base::Fail(base::NewError("install fetch: server sent no response"));
  netclient::Response resp;
  resp.status = static_cast<int>(code);
  resp.status_text = std::to_string(code);
  resp.headers = std::move(h.response.fields);
  resp.url = req.url;
  resp.body = netclient::NewStringBody(std::move(h.response.body));
  return resp;
}

}  // namespace

netclient::HTTPClient ssrfDuvedClient(FetchNet net) {
  return netclient::HTTPClient(std::make_shared<guardedTransport>(std::move(net)))
      .WithMaxRedirects(kFetchMaxRedirects);
}

base::Result<std::string> fetchText(const base::Context& ctx, const netclient::HTTPClient& client,
                                    std::string_view url) {
  base::Context call_ctx = ctx;
  base::CancelFunc cancel;
  // One limit covers the whole fetch, because client.Do with its redirects and the body read below
  // share call_ctx.
  if (!ctx.Deadline()) std::tie(call_ctx, cancel) = base::WithTimeout(ctx, kFetchTimeout);
  struct releaseOnExit {
    base::CancelFunc& fn;
    ~releaseOnExit() { fn(); }
  } release{cancel};

  auto fail = [&](const base::Error& kind, std::string detail, base::Error cause = {}) {
    return base::Fail(MakeKindError(kind, std::move(detail), std::move(cause)));
  };
  if (auto parsed = netclient::ParseURL(url); !parsed) {
    return fail(errSourceUnreadable, fmt::format("{}: {}", url, parsed.error()), parsed.error());
  }
  netclient::Request req;
  req.url = std::string(url);
  req.headers.Set("User-Agent", kFetchUserAgent);
  auto resp = client.Do(call_ctx, std::move(req));
  if (!resp) {
    // The detail names the URL the caller passed, even when a later redirect hop failed; the
    // underlying error is kept as the cause, so base::Is still finds a cancellation.
    return fail(errSourceUnreadable, fmt::format("{}: {}", url, resp.error()), resp.error());
  }
  // Closes the body on every return below, including those for a bad status that never read it.
  struct closeOnExit {
    std::shared_ptr<netclient::ResponseBody> body;
    ~closeOnExit() { body->Close(); }
  } close{resp->body};

  int status = resp->status;
  if (status == 401 || status == 403) {
    return fail(errAuthRequired, fmt::format("{}: HTTP {}", url, status));
  }
  // Besides 4xx and 5xx this takes in any other status outside 2xx that the client hands back,
  // such as 304.
  if (status < 200 || status > 299) {
    return fail(errSourceUnreadable, fmt::format("{}: HTTP {}", url, status));
  }
  auto body = resp->body->ReadAtMost(call_ctx, kFetchMaxBody);
  if (!body) {
    return fail(errSourceUnreadable, fmt::format("{}: read body: {}", url, body.error()),
                body.error());
  }
  return std::move(*body);
}

}  // namespace kestovan::installsource
