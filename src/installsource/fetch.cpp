#include "installsource/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "installsource/errors.h"
#include "netclient/curl_api.h"
#include "netclient/url.h"
#include "tool/builtin/web_fetch.h"

namespace kestovan::installsource {
namespace {

// ---- Addresses ----

struct fetchAddr {
  int family = AF_INET;                      // AF_INET: the first 4 bytes hold the address
  std::array<unsigned char, 16> bytes = {};  // network order
  bool operator==(const fetchAddr&) const = default;
};

std::optional<fetchAddr> parseFetchAddr(std::string_view text) {
  std::string s(text);
  fetchAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::optional<fetchAddr> sockaddrFetchAddr(const sockaddr* sa) {
  fetchAddr a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

// The usual text form; an IPv4-mapped IPv6 address is written as the IPv4 address it carries.
std::string fetchAddrText(const fetchAddr& a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) {
    inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
  } else if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, a.bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

// ---- The system resolver under a context ----

// One lookup, run by a thread of its own so that its caller can stop waiting.
struct lookupCall {
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu, like the results
  int rc = 0;
  std::vector<std::string> addrs;
  std::atomic<bool> cancelled{false};  // set by the caller's context
};

void runLookup(lookupCall& call) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(call.name.c_str(), nullptr, &hints, &res);
  std::vector<std::string> addrs;
  for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
    if (auto a = sockaddrFetchAddr(ai->ai_addr)) {
      std::string text = fetchAddrText(*a);
      if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) {
        addrs.push_back(std::move(text));
      }
    }
  }
  if (res) ::freeaddrinfo(res);
  std::lock_guard lock(call.mu);
  call.rc = rc;
  call.addrs = std::move(addrs);
  call.done = true;
  call.cv.notify_all();
}

// The threads of lookups whose callers were cancelled: getaddrinfo cannot be interrupted, so they
// finish here and are joined by the next hand-over once done, the rest when the process ends.
class abandonedLookups {
 public:
  static abandonedLookups& instance() {
    static abandonedLookups lookups;
    return lookups;
  }
  void Adopt(std::shared_ptr<lookupCall> call, std::jthread thread) {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](entry& e) {
      std::lock_guard call_lock(e.call->mu);
      return e.call->done;  // its thread only returns now; the jthread joins it
    });
    threads_.push_back({std::move(call), std::move(thread)});
  }

 private:
  struct entry {
    std::shared_ptr<lookupCall> call;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<entry> threads_;
};

}  // namespace

base::Result<std::vector<std::string>> systemFetchLookup(const base::Context& ctx,
                                                         std::string_view host) {
  if (auto err = ctx.Err()) return base::Fail(err);
  auto call = std::make_shared<lookupCall>();
  call->name = std::string(host);
  std::jthread thread([call] { runLookup(*call); });
  {
    // The callback only flags and wakes: it never takes the context's lock under ours.
    auto reg = ctx.OnCancel([call] {
      call->cancelled = true;
      std::lock_guard lock(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done || call->cancelled.load(); });
    if (!call->done) {
      lock.unlock();
      abandonedLookups::instance().Adopt(call, std::move(thread));
      return base::Fail(ctx.Err() ? ctx.Err() : base::Canceled);
    }
  }
  thread.join();
  if (call->rc != 0) {
    return base::Fail(base::NewError(fmt::format("lookup {}: {}", host, ::gai_strerror(call->rc))));
  }
  return std::move(call->addrs);
}

namespace {

// ---- One guarded hop over libcurl ----

base::Error initFetchCurl() {
  if (auto err = netclient::LoadCurl()) return err;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

struct guardedHop {
  ~guardedHop() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool direct = true;
  fetchAddr pinned;     // direct: the only address a socket may go to
  std::string refused;  // why the open-socket callback refused a socket
  std::atomic<bool> cancelled{false};

  // The last response head (a proxy's CONNECT reply comes first and is replaced) and the body.
  int status = 0;
  netclient::Header fields;
  bool head_done = false;
  std::string body;
  bool capped = false;
};

size_t onHopHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* h = static_cast<guardedHop*>(userdata);
  size_t n = size * nitems;
  std::string_view line = base::TrimSpace(std::string_view(buffer, n));
  if (line.starts_with("HTTP/")) {
    h->fields = {};
    h->head_done = false;
  } else if (line.empty()) {
    h->head_done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && !h->head_done) {
    h->fields.Add(std::string(line.substr(0, colon)),
                  std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

size_t onHopWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* h = static_cast<guardedHop*>(userdata);
  size_t n = size * nmemb;
  size_t take = std::min(n, kFetchMaxBody - h->body.size());
  h->body.append(ptr, take);
  if (h->body.size() < kFetchMaxBody) return n;
  h->capped = true;
  // The limit is reached: end the transfer, the rest is never read.
  return take == n ? CURL_WRITEFUNC_ERROR : take;
}

int onHopProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<guardedHop*>(userdata)->cancelled ? 1 : 0;
}

curl_socket_t onHopOpenSocket(void* userdata, curlsocktype, curl_sockaddr* addr) {
  auto* h = static_cast<guardedHop*>(userdata);
  // Through a proxy the socket goes to the proxy the user configured.
  if (h->direct) {
    std::optional<fetchAddr> a = sockaddrFetchAddr(&addr->addr);
    if (!a || !(*a == h->pinned)) {
      h->refused =
          fmt::format("refusing to connect to {}: only {} was checked",
                      a ? fetchAddrText(*a) : "a non-IP address", fetchAddrText(h->pinned));
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

base::Error refusal(std::string_view host, const fetchAddr& a) {
  return base::NewError(fmt::format("refusing to fetch internal address {} (resolves to {})", host,
                                    fetchAddrText(a)));
}

// Checks every address of the target host and returns the one to connect to.
base::Result<fetchAddr> guardTarget(const base::Context& ctx, const FetchNet& net,
                                    const netclient::URL& target) {
  if (std::optional<fetchAddr> literal = parseFetchAddr(target.host)) {
    if (tool::builtin::blockedFetchIP(fetchAddrText(*literal))) {
      return base::Fail(refusal(target.host, *literal));
    }
    return *literal;
  }
  auto found = net.lookup ? net.lookup(ctx, target.host) : systemFetchLookup(ctx, target.host);
  if (!found) return base::Fail(found.error());
  std::vector<fetchAddr> addrs;
  for (const std::string& text : *found) {
    if (auto a = parseFetchAddr(text)) addrs.push_back(*a);
  }
  if (addrs.empty()) {
    return base::Fail(base::NewError(fmt::format("lookup {}: no addresses", target.host)));
  }
  for (const fetchAddr& a : addrs) {
    if (tool::builtin::blockedFetchIP(fetchAddrText(a))) return base::Fail(refusal(target.host, a));
  }
  return addrs.front();
}

// Runs the transfer on the caller's thread. A cancelled ctx stops it through the progress
// callback and wakes the wait at once.
base::Error performHop(const base::Context& ctx, guardedHop& h, CURLcode& result) {
  CURLM* multi = curl_multi_init();
  if (!multi) return base::NewError("install fetch: cannot start transfer");
  curl_multi_add_handle(multi, h.easy);
  auto reg = ctx.OnCancel([&] {
    h.cancelled = true;
    curl_multi_wakeup(multi);
  });
  bool done = false;
  while (!done && !h.cancelled) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      result = msg->data.result;
      done = true;
    }
    if (!done && !h.cancelled) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.Reset();
  curl_multi_remove_handle(multi, h.easy);
  curl_multi_cleanup(multi);
  if (!done || result == CURLE_ABORTED_BY_CALLBACK) return ctx.Err() ? ctx.Err() : base::Canceled;
  return {};
}

base::Error hopFailure(const guardedHop& h, CURLcode result) {
  if (!h.refused.empty()) return base::NewError(h.refused);
  using TK = netclient::TransportError::Kind;
  TK kind = TK::kOther;
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = TK::kTimeout;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      kind = TK::kConnect;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      kind = TK::kProxy;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      kind = TK::kConnReset;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      kind = TK::kTLS;
      break;
    default:
      break;
  }
  std::string msg = h.errbuf[0] ? std::string(h.errbuf) : curl_easy_strerror(result);
  return base::MakeError<netclient::TransportError>(kind, static_cast<int>(result), msg);
}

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
    proxy = std::move(*chosen);
  }
  if (auto err = initFetchCurl()) return base::Fail(err);

  guardedHop h;
  h.direct = !proxy;
  auto pinned = guardTarget(ctx, net_, *target);
  if (!pinned) return base::Fail(pinned.error());
  h.pinned = *pinned;
  h.easy = curl_easy_init();
  if (!h.easy) return base::Fail(base::NewError("install fetch: cannot create transfer"));

  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onHopOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHopHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onHopWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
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
  if (proxy) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  std::string port = !target->port.empty() ? target->port : scheme == "https" ? "443" : "80";
  std::string to = fetchAddrText(h.pinned);
  if (to.find(':') != std::string::npos) to = "[" + to + "]";
  h.connect_to = curl_slist_append(h.connect_to, fmt::format("::{}:{}", to, port).c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, h.connect_to);
  for (const auto& [name, value] : req.headers.Fields()) {
    h.headers = curl_slist_append(h.headers, fmt::format("{}: {}", name, value).c_str());
  }
  // No header of libcurl's own beyond what the exchange needs.
  if (!req.headers.Has("Accept")) h.headers = curl_slist_append(h.headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

  CURLcode result = CURLE_OK;
  if (auto err = performHop(ctx, h, result)) return base::Fail(err);
  bool cut = h.capped && result == CURLE_WRITE_ERROR;
  if (result != CURLE_OK && !cut) return base::Fail(hopFailure(h, result));
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) return base::Fail(base::NewError("install fetch: server sent no response"));
  netclient::Response resp;
  resp.status = static_cast<int>(code);
  resp.status_text = std::to_string(code);
  resp.headers = std::move(h.fields);
  resp.url = req.url;
  resp.body = netclient::NewStringBody(std::move(h.body));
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
    return fail(errSourceUnreadable, fmt::format("{}: {}", url, resp.error()), resp.error());
  }
  struct closeOnExit {
    std::shared_ptr<netclient::ResponseBody> body;
    ~closeOnExit() { body->Close(); }
  } close{resp->body};

  int status = resp->status;
  if (status == 401 || status == 403) {
    return fail(errAuthRequired, fmt::format("{}: HTTP {}", url, status));
  }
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
