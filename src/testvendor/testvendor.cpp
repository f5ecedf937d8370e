#include "testvendor/testvendor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace kestovan::testvendor {

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

// The request headers as received. The pre-routing hook (same worker thread, same request) keeps
// them here before it hides Accept-Encoding from the server: a reply must reach the client exactly
// as scripted, never compressed (compression would also hold back a paused stream's bytes).
thread_local httplib::Headers received_headers;

// The port of an IPv4 socket address, or -1 for another family.
int vendorSocketPort(const sockaddr_storage& addr) {
  if (addr.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// The descriptor of this process's socket that listens on local_port's side of a connection from
// remote_port (the server's end of a client connection; the client's own end, when the client is
// in this process too, has the ports the other way round); -1 when there is none. The server
// keeps its connection sockets to itself, and a reply needs its socket only to see the client go
// away while the reply waits.
int vendorConnectionSocket(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* ent = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        vendorSocketPort(local) != local_port) {
      continue;
    }
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        vendorSocketPort(peer) != remote_port) {
      continue;
    }
    found = static_cast<int>(fd);
    break;
  }
  closedir(dir);
  return found;
}

// Sets an eventfd readable for good (it is never read).
void vendorSignal(int efd) {
  const uint64_t one = 1;
  while (write(efd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- Gate ----

struct Gate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int reached = 0;
  int left = 0;
  // Readable once the gate is open; made by the first reply that waits here (most gates of a
  // script are never waited at), -1 before.
  int efd = -1;

  ~State() {
    if (efd >= 0) close(efd);
  }
  // The descriptor a waiting reply polls; -1 when none can be made.
  int WaitFD() {
    if (efd < 0) {
      efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (efd >= 0 && open) vendorSignal(efd);
    }
    return efd;
  }
};

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::Open() {
  {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    if (state_->efd >= 0) vendorSignal(state_->efd);
  }
  state_->cv.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

int Gate::Reached() const {
  std::lock_guard lock(state_->mu);
  return state_->reached;
}

bool Gate::WaitReached(int n, base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->reached >= n; });
}

int Gate::Left() const {
  std::lock_guard lock(state_->mu);
  return state_->left;
}

bool Gate::WaitLeft(int n, base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->left >= n; });
}

// ---- Reply ----

Reply::Reply(int status) : status_(status) {}

Reply Reply::JSON(int status, std::string body) {
  Reply r(status);
  r.Header("Content-Type", "application/json");
  r.Raw(std::move(body));
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r(status);
  r.Header("Content-Type", "text/plain; charset=utf-8");
  r.Raw(std::move(body));
  return r;
}

Reply Reply::SSE(int status) {
  Reply r(status);
  r.Header("Content-Type", "text/event-stream");
  r.Header("Cache-Control", "no-cache");
  r.Chunked();
  return r;
}

Reply& Reply::Header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::Raw(std::string bytes) {
  if (!parts_.empty() && parts_.back().kind == Part::Kind::kData) {
    parts_.back().data += bytes;
  } else {
    parts_.push_back(Part{Part::Kind::kData, std::move(bytes), Gate(), {}});
  }
  return *this;
}

Reply& Reply::Event(std::string_view data) { return Event({}, data); }

Reply& Reply::Event(std::string_view event, std::string_view data) {
  std::string out;
  if (!event.empty()) out += fmt::format("event: {}\n", event);
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return Raw(std::move(out));
}

Reply& Reply::Pause(Gate gate) {
  parts_.push_back(Part{Part::Kind::kPause, {}, std::move(gate), {}});
  return *this;
}

Reply& Reply::Delay(base::Duration d) {
  parts_.push_back(Part{Part::Kind::kDelay, {}, Gate(), d});
  return *this;
}

Reply& Reply::Drop() {
  parts_.push_back(Part{Part::Kind::kDrop, {}, Gate(), {}});
  return *this;
}

Reply& Reply::Stall(Gate gate) {
  stall_ = std::move(gate);
  return *this;
}

Reply& Reply::Chunked(bool on) {
  chunked_ = on;
  return *this;
}

// ---- RecordedRequest ----

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return EqualFold(kv.first, name); });
}

base::Result<base::Json> RecordedRequest::JSON() const { return base::ParseJson(body); }

// ---- Vendor ----

struct Vendor::Impl {
  std::function<void(const RecordedRequest&)> on_request;
  httplib::Server server;
  int port = 0;
  std::thread listener;
  std::atomic<bool> listen_returned{false};
  std::atomic<bool> stopping{false};
  // Readable once the vendor stops (never read): every wait of a reply polls it.
  int stop_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex stop_mu;  // serialises Stop

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::deque<Reply>, std::less<>> queues;
  std::map<std::string, Handler, std::less<>> handlers;
  Handler fallback;
  std::vector<RecordedRequest> requests;

  ~Impl() {
    if (stop_efd >= 0) close(stop_efd);
  }

  // How a wait of a reply ended.
  enum class WaitEnd { kGo, kStopping, kClientGone };

  // Blocks until one of these happens: gate_fd is readable (gate_fd < 0: until `until` when that
  // is set, else never), the vendor stops, or the client of connection socket `sock` (< 0:
  // unknown) closes its end.
  WaitEnd Block(int gate_fd, int sock, std::optional<std::chrono::steady_clock::time_point> until) {
    for (;;) {
      if (stopping) return WaitEnd::kStopping;
      pollfd fds[3] = {{stop_efd, POLLIN, 0}, {sock, POLLRDHUP, 0}, {gate_fd, POLLIN, 0}};
      int timeout = -1;
      if (until) {
        const auto left = *until - std::chrono::steady_clock::now();
        if (left <= base::Duration::zero()) return WaitEnd::kGo;
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      const int n = poll(fds, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WaitEnd::kClientGone;  // nothing left to wait with: give the connection up
      }
      if (fds[0].revents != 0 || stopping) return WaitEnd::kStopping;
      if (fds[1].revents != 0) return WaitEnd::kClientGone;
      if (fds[2].revents != 0) return WaitEnd::kGo;
    }
  }

  // Waits at gate until it opens, the vendor stops or the client goes away; true when it opened.
  bool Wait(const Gate& gate, int sock) {
    auto& st = *gate.state_;
    bool open = false;
    int efd = -1;
    {
      std::lock_guard lock(st.mu);
      st.reached++;
      open = st.open;
      if (!open) efd = st.WaitFD();
    }
    st.cv.notify_all();
    // Without a descriptor to wait with, the reply gives its connection up.
    if (!open && efd >= 0) open = Block(efd, sock, std::nullopt) == WaitEnd::kGo;
    {
      std::lock_guard lock(st.mu);
      st.left++;
    }
    st.cv.notify_all();
    return open;
  }

  // Sleeps for d or until the vendor stops or the client goes away; true when the time passed.
  bool Sleep(base::Duration d, int sock) {
    return Block(-1, sock, std::chrono::steady_clock::now() + d) == WaitEnd::kGo;
  }

  // Records the request and picks its reply.
  Reply Take(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : received_headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;

    Handler handler;
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
      auto q = queues.find(req.path);
      if (q != queues.end() && !q->second.empty()) {
        reply = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto h = handlers.find(req.path); h != handlers.end()) {
        handler = h->second;
      } else {
        handler = fallback;
      }
    }
    cv.notify_all();
    if (on_request) on_request(rec);
    if (!reply && handler) reply = handler(rec);
    if (!reply) {
      reply = Reply::Text(
          404, fmt::format("testvendor: no reply scripted for {} {}", req.method, req.path));
    }
    return std::move(*reply);
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    auto reply = std::make_shared<Reply>(Take(req));
    const bool waits =
        reply->stall_ || std::any_of(reply->parts_.begin(), reply->parts_.end(), [](const auto& p) {
          return p.kind == Reply::Part::Kind::kPause || p.kind == Reply::Part::Kind::kDelay;
        });
    // The connection stays open (and its socket number taken) until this handler and the reply's
    // content provider have returned.
    const int sock = waits ? vendorConnectionSocket(port, req.remote_port) : -1;
    if (reply->stall_ && !Wait(*reply->stall_, sock)) {
      // Stopping: give up the connection at once.
      res.status = 503;
      res.set_chunked_content_provider("text/plain",
                                       [](size_t, httplib::DataSink&) { return false; });
      return;
    }

    res.status = reply->status_;
    std::string content_type = "text/plain; charset=utf-8";
    for (auto& [k, v] : reply->headers_) {
      if (EqualFold(k, "Content-Type")) {
        content_type = v;
      } else {
        res.headers.emplace(k, v);
      }
    }

    bool streamed = reply->chunked_;
    size_t length = 0;
    for (const auto& p : reply->parts_) {
      if (p.kind != Reply::Part::Kind::kData) streamed = true;
      length += p.data.size();
      if (p.kind == Reply::Part::Kind::kDrop) length += 1;
    }
    if (!streamed) {
      std::string body;
      body.reserve(length);
      for (const auto& p : reply->parts_) body += p.data;
      res.set_content(body, content_type);
      return;
    }

    // Writes every part in turn; false drops the connection (a scripted drop, a gone client, or
    // the vendor stopping).
    auto write_parts = [this, reply, sock](httplib::DataSink& sink) {
      for (const auto& p : reply->parts_) {
        switch (p.kind) {
          case Reply::Part::Kind::kData:
            if (!p.data.empty() && !sink.write(p.data.data(), p.data.size())) return false;
            break;
          case Reply::Part::Kind::kPause:
            if (!Wait(p.gate, sock)) return false;
            break;
          case Reply::Part::Kind::kDelay:
            if (!Sleep(p.delay, sock)) return false;
            break;
          case Reply::Part::Kind::kDrop:
            return false;
        }
      }
      return true;
    };
    if (reply->chunked_) {
      res.set_chunked_content_provider(content_type,
                                       [write_parts](size_t, httplib::DataSink& sink) {
                                         if (!write_parts(sink)) return false;
                                         sink.done();
                                         return true;
                                       });
    } else {
      res.set_content_provider(
          length, content_type,
          [write_parts](size_t, size_t, httplib::DataSink& sink) { return write_parts(sink); });
    }
  }
};

Vendor::Vendor(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->on_request = std::move(opts.on_request);
  if (impl_->stop_efd < 0) {
    err_ = base::NewError("testvendor: cannot make an event descriptor");
    return;
  }
  auto& svr = impl_->server;
  int threads = std::max(opts.threads, 1);
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // One request per connection: no idle keep-alive connection holds a worker when the vendor stops.
  svr.set_keep_alive_max_count(1);
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    received_headers = req.headers;
    // The request object is the server's own non-const local; only the view handed here is const.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    headers.erase("Accept-Encoding");
    // The server would take a multipart body apart (and leave the body empty): keep it whole, as
    // sent, for the record (which has the header as received).
    if (auto ct = headers.find("Content-Type");
        ct != headers.end() && EqualFold(ct->second.substr(0, 19), "multipart/form-data")) {
      ct->second = "application/octet-stream";
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  svr.Get(".*", serve);
  svr.Post(".*", serve);
  svr.Put(".*", serve);
  svr.Patch(".*", serve);
  svr.Delete(".*", serve);
  svr.Options(".*", serve);

  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    err_ = base::NewError("testvendor: cannot listen on 127.0.0.1");
    return;
  }
  port_ = port;
  impl_->port = port;
  impl_->listener = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->listen_returned = true;
  });
  // The server can be stopped only once it runs; the socket already accepts meanwhile.
  while (!svr.is_running() && !impl_->listen_returned) std::this_thread::yield();
  if (!svr.is_running()) err_ = base::NewError("testvendor: server did not start");
}

Vendor::~Vendor() { Stop(); }

std::string Vendor::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Vendor::Enqueue(std::string path, Reply reply, int times) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->queues[std::move(path)];
  for (int i = 0; i < times; i++) q.push_back(reply);
}

void Vendor::Handle(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(handler);
}

std::string PercentDecode(std::string_view s, bool form) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (form && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void Vendor::Fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

size_t Vendor::Queued(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto q = impl_->queues.find(path);
  return q == impl_->queues.end() ? 0 : q->second.size();
}

std::vector<RecordedRequest> Vendor::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> Vendor::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t Vendor::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool Vendor::WaitForRequests(size_t n, base::Duration limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

void Vendor::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  impl_->stopping = true;
  if (impl_->stop_efd >= 0) vendorSignal(impl_->stop_efd);
  if (impl_->listener.joinable()) {
    impl_->server.stop();
    impl_->listener.join();
  }
}

}  // namespace kestovan::testvendor
