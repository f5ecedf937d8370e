/*
 * Classifies IP addresses, resolves host names and drives a libcurl transfer, where both the
 * lookup and the transfer stop waiting once a context is cancelled. An IPv6 address that carries
 * an IPv4 one is judged by the IPv4 ranges, so one network cannot be judged differently by its
 * spelling. A lookup shares a reference-counted record with its thread; a cancelled caller leaves
 * both to a process-wide list. The response callbacks must be attached to the easy handle before
 * the transfer is run, since they fill the status line, fields and body as libcurl delivers them.
 */
#include "netclient/guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace kestovan::netclient {
namespace {

// Reads as many bytes as prefix holds, so b must be at least that long.
bool hasPrefix(const unsigned char* b, std::initializer_list<unsigned char> prefix) {
  size_t i = 0;
  for (unsigned char p : prefix) {
    if (b[i++] != p) return false;
  }
  return true;
}

// The IPv4 address carried by an IPv6 one: mapped (::ffff:0:0/96), IPv4-compatible (::/96 but
// "::" and "::1"), NAT64 (64:ff9b::/96) or 6to4 (2002::/16, in bytes 2-5). Null when none.
const unsigned char* embeddedV4(const IPAddress& ip) {
  const unsigned char* b = ip.bytes.data();
  static constexpr unsigned char kZero[12] = {};
  if (std::memcmp(b, kZero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return b + 12;
  if (std::memcmp(b, kZero, 12) == 0) {
    bool unspecified_or_loopback = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1;
    return unspecified_or_loopback ? nullptr : b + 12;
  }
  if (hasPrefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return b + 12;
  // 2002:a00:1:: holds 0a 00 00 01 in bytes 2-5, which is 10.0.0.1.
  if (hasPrefix(b, {0x20, 0x02})) return b + 2;
  return nullptr;
}

bool blockedV4(const unsigned char* b) {
  // The masks keep only the prefix bits of the second byte: 172.31 gives 31 & 0xf0 = 16 and is
  // blocked, 172.32 gives 32 and is not; 100.127 gives 127 & 0xc0 = 64, 100.128 gives 128.
  return b[0] == 0                                   // 0.0.0.0/8, the unspecified address included
         || b[0] == 10                               // 10.0.0.0/8
         || (b[0] == 172 && (b[1] & 0xf0) == 16)     // 172.16.0.0/12
         || (b[0] == 192 && b[1] == 168)             // 192.168.0.0/16
         || (b[0] == 169 && b[1] == 254)             // 169.254.0.0/16, link-local
         || (b[0] == 224 && b[1] == 0 && b[2] == 0)  // 224.0.0.0/24, link-local multicast
         || (b[0] == 100 && (b[1] & 0xc0) == 64);    // 100.64.0.0/10, shared address space
}

// ---- Name lookups under a context ----

// One lookup, run by a thread of its own so that its caller can stop waiting.
struct lookupCall {
  // Written before the thread starts and only read afterwards, so it needs no lock.
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu, like the results
  int rc = 0;
  std::vector<std::string> addrs;
  std::atomic<bool> cancelled{false};  // set by the caller's context
};

// Resolves into locals and takes the mutex only to publish, so a caller waiting on cv can still
// wake for a cancellation while getaddrinfo blocks.
void runLookup(lookupCall& call) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(call.name.c_str(), nullptr, &hints, &res);
  std::vector<std::string> addrs;
  for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
    if (auto ip = IPFromSockaddr(ai->ai_addr)) {
      std::string text = IPText(*ip);
      if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) {
        addrs.push_back(std::move(text));
      }
    }
  }
  if (res) ::freeaddrinfo(res);
  // rc, addrs and done change under one lock, so whoever sees done set also sees the finished
  // results.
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
    // Lock order is mu_ first, then a call's mu. LookupIPs releases its call's mu before coming
    // here, which keeps that order.
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](entry& e) {
      std::lock_guard call_lock(e.call->mu);
      return e.call->done;  // its thread only returns now; the jthread joins it
    });
    threads_.push_back({std::move(call), std::move(thread)});
  }

 private:
  struct entry {
    // Declared before thread so that it is destroyed after it: the join comes first, then the
    // record is released.
    std::shared_ptr<lookupCall> call;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<entry> threads_;
};

}  // namespace

bool IsLoopbackIP(const IPAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return b[0] == 127;
  // An IPv4-mapped address is tested as the IPv4 address it carries.
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  // Only the last byte may be set: the loop below clears the flag for 1::1, whose last byte is
  // also 1.
  bool loopback6 = b[15] == 1;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  for (size_t i = 0; i < 15; ++i) loopback6 = loopback6 && b[i] == 0;
  return loopback6 || (mapped && b[12] == 127);
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  // Success fills all 16 bytes, so nothing of the IPv4 attempt can remain.
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::optional<IPAddress> IPFromSockaddr(const sockaddr* sa) {
  IPAddress ip;
  if (sa->sa_family == AF_INET) {
    // Bytes 4-15 stay zero, so the defaulted equality holds for equal IPv4 addresses. sa must not
    // be null.
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IPText(const IPAddress& ip) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {};
  const unsigned char* b = ip.bytes.data();
  if (!ip.v6) {
    inet_ntop(AF_INET, b, buf, sizeof buf);
  } else if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b, buf, sizeof buf);
  }
  return buf;
}

bool BlockedFetchIP(const IPAddress& ip) {
  if (!ip.v6) return blockedV4(ip.bytes.data());
  if (const unsigned char* v4 = embeddedV4(ip)) return blockedV4(v4);
  const unsigned char* b = ip.bytes.data();
  static constexpr unsigned char kZero[16] = {};
  return std::memcmp(b, kZero, 16) == 0               // ::
         || (b[0] & 0xfe) == 0xfc                     // fc00::/7, unique local
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)   // fe80::/10, link-local
         || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);  // ffX2::, link-local multicast, any flags
}

base::Error InternalAddressRefusal(std::string_view host, const IPAddress& ip) {
  return base::NewError(
      fmt::format("refusing to fetch internal address {} (resolves to {})", host, IPText(ip)));
}

base::Result<std::vector<std::string>> LookupIPs(const base::Context& ctx, std::string_view host) {
  // An already cancelled context costs no thread.
  if (auto err = ctx.Err()) return base::Fail(err);
  // Shared ownership, because after a cancellation the thread still writes to the record when this
  // function has returned.
  auto call = std::make_shared<lookupCall>();
  call->name = std::string(host);
  std::jthread thread([call] { runLookup(*call); });
  {
    // The callback only flags and wakes: it never takes the context's lock under ours.
    auto reg = ctx.OnCancel([call] {
      call->cancelled = true;
      // The flag is set outside the lock, but notifying under it means the waiter is either
      // already asleep or has yet to test the flag; the wakeup cannot fall between its test and
      // its sleep.
      std::lock_guard lock(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done || call->cancelled.load(); });
    // A finished lookup wins over a cancellation that arrives at the same moment.
    if (!call->done) {
      // Released before the hand-over, which locks the list and then the mutexes of older calls.
      lock.unlock();
      abandonedLookups::instance().Adopt(call, std::move(thread));
      return base::Fail(ctx.Err() ? ctx.Err() : base::Canceled);
    }
  }
  // done was seen under the lock, so the thread has only to return; after the join the results are
  // read without locking.
  thread.join();
  if (call->rc != 0) {
    return base::Fail(base::NewError(fmt::format("lookup {}: {}", host, ::gai_strerror(call->rc))));
  }
  return std::move(call->addrs);
}

base::Result<CURLcode> PerformOnCaller(const base::Context& ctx, CURL* easy,
                                       std::atomic<bool>& cancelled) {
  // A multi handle is used because its poll can be woken from another thread.
  CURLM* multi = curl_multi_init();
  if (!multi) return base::Fail(base::NewError("netclient: cannot start transfer"));
  curl_multi_add_handle(multi, easy);
  auto reg = ctx.OnCancel([&] {
    cancelled = true;
    curl_multi_wakeup(multi);
  });
  std::optional<CURLcode> result;
  // The flag is not cleared on entry: if the caller passes it already set, nothing is transferred.
  while (!result && !cancelled) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // A wakeup sent before the poll begins makes it return at once, so a cancellation just after
    // the test above is not delayed by the full second.
    if (!result && !cancelled) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The callback refers to multi, so it is unregistered before the handle is destroyed.
  reg.Reset();
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  // The loop ends without a result only when cancelled is set, and testing that first keeps an
  // empty result from being dereferenced. An abort by the progress callback is reported as a
  // cancellation too.
  if (cancelled || *result == CURLE_ABORTED_BY_CALLBACK) {
    return base::Fail(ctx.Err() ? ctx.Err() : base::Canceled);
  }
  return *result;
}

namespace {

size_t onCappedHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* r = static_cast<CappedResponse*>(userdata);
  const size_t n = size * nitems;
  const std::string_view line = base::TrimSpace(std::string_view(buffer, n));
  // A status line opens a new head, so the fields of an earlier one are dropped.
  if (line.starts_with("HTTP/")) {
    r->status_line = std::string(line);
    r->fields = {};
    r->head_done = false;
  } else if (line.empty()) {
    r->head_done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && !r->head_done) {
    r->fields.Add(std::string(line.substr(0, colon)),
                  std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

size_t onCappedWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* r = static_cast<CappedResponse*>(userdata);
  const size_t n = size * nmemb;
  // The body never grows past max_body, so the subtraction cannot wrap. With a cap of 10, 8 bytes
  // held and 5 arriving, 2 are taken and returning 2 instead of 5 makes libcurl stop. If exactly 2
  // arrive, returning 2 would mean success, hence the explicit error code below.
  const size_t take = std::min(n, r->max_body - r->body.size());
  r->body.append(ptr, take);
  if (r->body.size() < r->max_body) return n;
  r->capped = true;
  // The cap is reached: end the transfer, the rest is never read.
  return take == n ? CURL_WRITEFUNC_ERROR : take;
}

}  // namespace

// libcurl keeps the pointer to this object, so it must not be moved while the transfer can run.
void CappedResponse::Attach(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onCappedHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onCappedWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

}  // namespace kestovan::netclient
