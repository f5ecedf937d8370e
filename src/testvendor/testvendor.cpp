#include "testvendor/testvendor.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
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

}  // namespace

// ---- Gate ----

struct Gate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int reached = 0;
};

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::Open() {
  {
    std::lock_guard lock(state_->mu);
    state_->open = true;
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
  std::thread listener;
  std::atomic<bool> listen_returned{false};
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;  // serialises Stop

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::deque<Reply>, std::less<>> queues;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<RecordedRequest> requests;
  // Every gate a reply waited at, so that Stop can wake them.
  std::vector<std::shared_ptr<Gate::State>> gates;

  // Waits at gate until it opens or the vendor stops; true when it opened.
  bool Wait(const Gate& gate) {
    {
      std::lock_guard lock(mu);
      gates.push_back(gate.state_);
    }
    auto& st = *gate.state_;
    std::unique_lock lock(st.mu);
    st.reached++;
    st.cv.notify_all();
    st.cv.wait(lock, [&] { return st.open || stopping.load(); });
    return st.open;
  }

  // Sleeps for d or until the vendor stops; true when the time passed.
  bool Sleep(base::Duration d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  void WakeAll() {
    {
      std::lock_guard lock(mu);  // a sleeper between its test and its wait sees the flag
    }
    cv.notify_all();
    std::vector<std::shared_ptr<Gate::State>> all;
    {
      std::lock_guard lock(mu);
      all = gates;
    }
    for (auto& st : all) {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    }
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
    if (reply->stall_ && !Wait(*reply->stall_)) {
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
    auto write_parts = [this, reply](httplib::DataSink& sink) {
      for (const auto& p : reply->parts_) {
        switch (p.kind) {
          case Reply::Part::Kind::kData:
            if (!p.data.empty() && !sink.write(p.data.data(), p.data.size())) return false;
            break;
          case Reply::Part::Kind::kPause:
            if (!Wait(p.gate)) return false;
            break;
          case Reply::Part::Kind::kDelay:
            if (!Sleep(p.delay)) return false;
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
  auto& svr = impl_->server;
  int threads = std::max(opts.threads, 1);
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // One request per connection: no idle keep-alive connection holds a worker when the vendor stops.
  svr.set_keep_alive_max_count(1);
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    received_headers = req.headers;
    // The request object is the server's own non-const local; only the view handed here is const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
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
  impl_->WakeAll();
  if (impl_->listener.joinable()) {
    impl_->server.stop();
    impl_->listener.join();
  }
}

}  // namespace kestovan::testvendor
