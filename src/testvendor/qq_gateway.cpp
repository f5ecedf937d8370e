// The QQ gateway fake: one io_context served by one thread runs the acceptor and every
// connection; the test's calls post their work there. Records live under the state's lock.
#include "testvendor/qq_gateway.h"

// Under the thread sanitizer Asio's handler fences give way to its locks alone: the sanitizer does
// not model fences, and GCC refuses them there.
#if defined(__SANITIZE_THREAD__) && !defined(BOOST_ASIO_DISABLE_FENCED_BLOCK)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace kestovan::testvendor {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Cut off before dispatch: "/testvendor/qq/gateway/send" reaches controlRequest as "send".
constexpr std::string_view kControlPrefix = "/testvendor/qq/gateway/";

}  // namespace

base::Json QQGatewayConnection::ToJson() const {
  base::Json hdrs = base::Json::object();
  for (const auto& [k, v] : headers) hdrs[k] = v;
  return base::Json{{"target", target},         {"headers", hdrs},
                    {"upgraded", upgraded},     {"identified", identified},
                    {"identify", identify},     {"heartbeats", heartbeats},
                    {"received", received},     {"open", open}};
}

// Sockets and sessions belong to the io thread and need no lock; records and settings are shared
// with the test's threads and are guarded by mu. Waiting calls watch the records, while calls that
// act on a connection are posted to the io thread.
struct QQGatewayFake::State : std::enable_shared_from_this<QQGatewayFake::State> {
  struct session;

  // Declared before the acceptor and the work guard, which are built from it and must be destroyed
  // before it.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Keeps run() from returning while no operation is pending; the destructor releases it.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::thread io;

  // Guards the settings and the records below, up to the io thread's own fields.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int64_t interval = 41250;
  // Empty means the built-in message; any other text is sent exactly as given.
  std::string hello, ready;
  bool hold = false;
  // Entries are appended and not removed, so an index stays valid for the fake's lifetime and
  // names the same connection in sessions.
  std::vector<QQGatewayConnection> records;
  // ---- the io thread's own ----
  std::vector<std::shared_ptr<session>> sessions;  // by record index; null: not a WebSocket
  bool stopping = false;

  // A changed record: waiters look again.
  template <typename F>
  void update(size_t index, F f) {
    {
      // The callback runs under the lock, so it may read the settings but must not lock again or
      // call update.
      std::lock_guard lock(mu);
      f(records[index]);
    }
    cv.notify_all();
  }

  template <typename Pred>
  bool waitFor(base::Duration limit, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(records); });
  }

  // One accepted TCP connection: it reads one HTTP request, then either becomes a recorded
  // WebSocket or answers a control request and closes. Its methods run on the io thread. Each
  // pending operation holds a shared pointer to the session, which keeps the buffers alive until
  // the handler has run.
  struct session : std::enable_shared_from_this<session> {
    // A plain pointer, because State::sessions owns the sessions and a shared one would close an
    // ownership cycle.
    State* st;
    // Meaningful once onRequest has added the record; update() must not be called with it earlier.
    size_t index = 0;
    beast::tcp_stream plain;  // until the upgrade
    // Empty for control requests and for held handshakes; once set, it owns the socket that was in
    // plain.
    std::optional<websocket::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The front entry is the one being written and must stay in place until its handler runs.
    // Appending to a deque leaves references to its elements valid, so send() may add more
    // meanwhile.
    std::deque<std::string> out;
    // A WebSocket stream allows one outstanding write at a time; this flag tells send() to leave
    // the next text to the running chain.
    bool writing = false;
    bool closed = false;

    session(State* s, tcp::socket sock) : st(s), plain(std::move(sock)) {}

    void start() {
      http::async_read(plain, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->onRequest();
      });
    }

    void onRequest() {
      // Anything that is no WebSocket upgrade is a control request and leaves no record.
      if (!websocket::is_upgrade(req)) return control();
      QQGatewayConnection rec;
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        // Names are stored in lower case, so tests need not know the client's spelling; if a
        // header is repeated, the last value stays.
        rec.headers[base::ToLowerASCII(std::string(field.name_string()))] =
            std::string(field.value());
      }
      bool held = false;
      {
        // The index is the size before the push, so both belong under one lock. The hold setting
        // is read once here, so later changes do not affect this connection.
        std::lock_guard lock(st->mu);
        index = st->records.size();
        st->records.push_back(std::move(rec));
        held = st->hold;
      }
      st->cv.notify_all();
      st->sessions.resize(index + 1);
      // For a held handshake this entry is what keeps the session alive: no operation is pending
      // once onRequest returns, and the socket would otherwise close with the session.
      st->sessions[index] = shared_from_this();
      if (held) return;  // kept open, never answered
      ws.emplace(std::move(plain));
      ws->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->ended();
        self->st->update(self->index, [](QQGatewayConnection& r) { r.upgraded = true; });
        std::string hello;
        {
          std::lock_guard lock(self->st->mu);
          // With an interval of 41250 and no custom text this gives
          // {"op":10,"d":{"heartbeat_interval":41250}}; the doubled braces are fmt's escape for
          // single ones. The text is copied out so that the lock is free again before sending.
          hello = self->st->hello.empty()
                      ? fmt::format(R"({{"op":10,"d":{{"heartbeat_interval":{}}}}})",
                                    self->st->interval)
                      : self->st->hello;
        }
        self->send(std::move(hello));
        self->readNext();
      });
    }

    // One read is outstanding at a time, and its handler starts the next. An error, including the
    // peer's close, ends the loop and marks the record closed.
    void readNext() {
      ws->async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->ended();
        std::string text = beast::buffers_to_string(self->buf.data());
        // Without this the next message would be appended to the old one and both read as one
        // text.
        self->buf.consume(self->buf.size());
        self->onMessage(text);
        self->readNext();
      });
    }

    void onMessage(const std::string& text) {
      auto doc = base::ParseJsonKeepNumbers(text);
      // Stays -1 when the text does not parse or has no integer "op"; such a message is still
      // recorded but gets no answer.
      int64_t op = -1;
      base::Json d;
      if (doc && doc->is_object()) {
        if (auto it = doc->find("op"); it != doc->end() && base::IsRawJson(*it)) {
          op = base::Atoi(base::RawJsonText(*it)).value_or(-1);
        }
        if (auto it = doc->find("d"); it != doc->end()) d = *it;
      }
      std::string answer;
      // The answer is chosen inside the callback because the custom ready text is guarded by the
      // same lock. Sending waits until the lock is released.
      st->update(index, [&](QQGatewayConnection& r) {
        r.received.push_back(text);
        if (op == 2) {
          r.identified = true;
          r.identify = d;
          answer = st->ready.empty()
                       ? fmt::format(
                             R"({{"op":0,"s":1,"t":"READY","d":{{"version":1,"session_id":"{}",)"
                             R"("user":{{"id":"bot-1","username":"fake-bot","bot":true}},)"
                             R"("shard":[0,1]}}}})",
                             kQQGatewaySessionID)
                       : st->ready;
        } else if (op == 1) {
          // Keeps the "d" value as JSON text; a heartbeat without "d" is stored as "null", like
          // one that carries a null.
          r.heartbeats.push_back(base::CompactJson(d));
          answer = R"({"op":11})";
        }
      });
      // Queued in the same handler run that woke the waiters. A Send from a test that
      // WaitIdentified released is posted to this thread and so comes after the ready message.
      if (!answer.empty()) send(std::move(answer));
    }

    void send(std::string text) {
      // After the end of the connection texts are dropped without an error.
      if (closed || !ws) return;
      out.push_back(std::move(text));
      if (!writing) writeNext();
    }

    // Writes the front text and calls itself from the handler until the queue is empty. With three
    // texts queued there are three writes in a row, in order, and then writing goes back to false.
    void writeNext() {
      writing = true;
      ws->text(true);
      ws->async_write(net::buffer(out.front()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        // Not before this point: the write's buffer refers to this string.
                        self->out.pop_front();
                        if (ec) {
                          self->writing = false;
                          return self->ended();
                        }
                        if (self->out.empty()) {
                          self->writing = false;
                        } else {
                          self->writeNext();
                        }
                      });
    }

    // Cuts the TCP connection without a WebSocket close frame, so the client sees it break off.
    // Pending operations then fail and their handlers call ended() again, which sets the same
    // values once more.
    void close() {
      if (closed) return;
      closed = true;
      if (ws) {
        beast::get_lowest_layer(*ws).close();
      } else {
        plain.close();
      }
      ended();
    }

    // Marks the connection as over, for latest() and send() through the flag and for waiting tests
    // through the record.
    void ended() {
      closed = true;
      st->update(index, [](QQGatewayConnection& r) { r.open = false; });
    }

    // ---- control requests of the program mode ----
    void control() {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      // One request per connection: the write handler below closes the socket after the answer.
      res.keep_alive(false);
      const std::string target(req.target());
      int status = 200;
      base::Json answer = {{"ok", true}};
      if (!target.starts_with(kControlPrefix)) {
        status = 404;
        answer = {{"ok", false}, {"error", "not found"}};
      } else {
        // A missing body stands for an empty object, so commands without arguments need none.
        // Numbers keep their original text, as setup() expects.
        auto body = req.body().empty() ? base::Result<base::Json>(base::Json::object())
                                       : base::ParseJsonKeepNumbers(req.body());
        if (!body || !body->is_object()) {
          status = 400;
          answer = {{"ok", false}, {"error", "the body must be a JSON object"}};
        } else {
          std::tie(status, answer) = st->controlRequest(target.substr(kControlPrefix.size()),
                                                        *body);
        }
      }
      res.result(static_cast<http::status>(status));
      res.body() = base::CompactJson(answer);
      // Sets the content length from the body, so it has to follow the assignment above.
      res.prepare_payload();
      // The write needs the response until it completes, so the handler holds a share of it.
      auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
      http::async_write(plain, *shared, [self = shared_from_this(), shared](beast::error_code,
                                                                             size_t) {
        beast::error_code ignored;
        self->plain.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->plain.close();
      });
    }
  };

  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
      // An error ends the accept loop; closing the acceptor in the destructor gets here that way.
      if (ec || self->stopping) return;
      std::make_shared<session>(self.get(), std::move(sock))->start();
      self->accept();
    });
  }

  // The latest session with an open WebSocket, on the io thread.
  std::shared_ptr<session> latest() {
    // Goes from the newest record back, skipping held handshakes, which have no WebSocket, and
    // closed sessions.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (*it && (*it)->ws && !(*it)->closed) return *it;
    }
    return nullptr;
  }

  // Runs fn on the io thread with the latest open session; whether there was one.
  bool withLatest(std::function<void(session&)> fn) {
    // The caller blocks until the io thread has run the function, so that thread must be running
    // and must not be the caller: it would wait for a handler that it has to run itself.
    auto found = std::make_shared<std::promise<bool>>();
    auto result = found->get_future();
    net::post(ioc, [this, fn = std::move(fn), found] {
      std::shared_ptr<session> s = latest();
      // Runs before the promise is set, so when Send or Drop returns, the text is queued or the
      // connection is cut.
      if (s) fn(*s);
      found->set_value(s != nullptr);
    });
    return result.get();
  }

  std::pair<int, base::Json> controlRequest(std::string_view what, const base::Json& body);
  base::Error setup(const base::Json& setup);
};

QQGatewayFake::QQGatewayFake(QQGatewayOptions opts) : state_(std::make_shared<State>()) {
  state_->interval = opts.heartbeat_interval;
  beast::error_code ec;
  // Port 0 lets the system pick a free port, which is read back after listening.
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec holds the first failure. In that case
  // no thread is started, which the destructor recognizes.
  if (!ec) state_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) state_->acceptor.bind(at, ec);
  if (!ec) state_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    err_ = base::NewError(fmt::format("testvendor: qq gateway listen: {}", ec.message()));
    return;
  }
  port_ = state_->acceptor.local_endpoint().port();
  // Queued before the thread starts, so the first accept is already waiting when run() begins.
  state_->accept();
  state_->io = std::thread([st = state_.get()] {
    try {
      st->ioc.run();
    } catch (...) {  // no handler throws
    }
  });
}

QQGatewayFake::~QQGatewayFake() {
  if (state_->io.joinable()) {
    // Closing is posted because acceptor and sessions belong to the io thread. The stopping flag
    // also covers an accept that had already completed before the close.
    net::post(state_->ioc, [st = state_.get()] {
      st->stopping = true;
      beast::error_code ec;
      st->acceptor.close(ec);
      for (auto& s : st->sessions) {
        if (s) s->close();
      }
    });
    // Lets run() return once the posted close and the handlers it triggers are done; with the
    // guard in place the join would not end.
    state_->work.reset();
    state_->io.join();
  }
  // After the join no other thread uses this list.
  state_->sessions.clear();
}

// Goes into the built-in hello of connections whose handshake completes later; a custom hello text
// takes its place.
void QQGatewayFake::SetHeartbeatInterval(int64_t ms) {
  std::lock_guard lock(state_->mu);
  state_->interval = ms;
}

void QQGatewayFake::SetHello(std::string raw) {
  std::lock_guard lock(state_->mu);
  state_->hello = std::move(raw);
}

void QQGatewayFake::SetReady(std::string raw) {
  std::lock_guard lock(state_->mu);
  state_->ready = std::move(raw);
}

// Affects later upgrade requests; handshakes already held stay unanswered even after false.
void QQGatewayFake::HoldHandshake(bool hold) {
  std::lock_guard lock(state_->mu);
  state_->hold = hold;
}

// True means that there was an open connection to queue the text on, not that the client has
// received it.
bool QQGatewayFake::Send(std::string raw) {
  return state_->withLatest([raw = std::move(raw)](State::session& s) { s.send(raw); });
}

bool QQGatewayFake::SendEvent(std::string_view t, base::Json d, int64_t s) {
  base::Json p = base::Json::object();
  p["op"] = 0;
  p["d"] = std::move(d);
  // A sequence number of 0 leaves the member out.
  if (s != 0) p["s"] = s;
  p["t"] = std::string(t);
  return Send(base::CompactJson(p));
}

bool QQGatewayFake::Reconnect() { return Send(R"({"op":7})"); }

bool QQGatewayFake::InvalidSession() { return Send(R"({"op":9,"d":false})"); }

bool QQGatewayFake::Drop() {
  return state_->withLatest([](State::session& s) { s.close(); });
}

std::vector<QQGatewayConnection> QQGatewayFake::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

bool QQGatewayFake::WaitConnections(size_t n, base::Duration limit) const {
  return state_->waitFor(limit, [n](const auto& recs) { return recs.size() >= n; });
}

bool QQGatewayFake::WaitIdentified(size_t n, base::Duration limit) const {
  return state_->waitFor(limit, [n](const std::vector<QQGatewayConnection>& recs) {
    size_t count = 0;
    // Counts connections, not messages: a client that identifies twice on one connection adds 1.
    for (const auto& r : recs) count += r.identified ? 1 : 0;
    return count >= n;
  });
}

bool QQGatewayFake::WaitHeartbeats(size_t conn, size_t n, base::Duration limit) const {
  return state_->waitFor(limit, [conn, n](const std::vector<QQGatewayConnection>& recs) {
    // conn is an index into Connections(). Until that connection has arrived the condition is
    // false, so the call waits for it too.
    return conn < recs.size() && recs[conn].heartbeats.size() >= n;
  });
}

bool QQGatewayFake::WaitClosed(size_t conn, base::Duration limit) const {
  return state_->waitFor(limit, [conn](const std::vector<QQGatewayConnection>& recs) {
    return conn < recs.size() && !recs[conn].open;
  });
}

base::Error QQGatewayFake::Setup(const base::Json& setup) { return state_->setup(setup); }

base::Error QQGatewayFake::State::setup(const base::Json& setup) {
  auto fail = [](std::string what) {
    return base::NewError("testvendor: qq gateway setup: " + what);
  };
  if (setup.is_null()) return base::Error();
  if (!setup.is_object()) return fail("expected an object");
  // Held for the whole loop, so a connection accepted meanwhile does not see half of a setup. If a
  // member is refused, those applied before it stay.
  std::lock_guard lock(mu);
  for (const auto& [key, v] : setup.items()) {
    if (key == "heartbeat_interval") {
      // The control body was parsed with numbers kept as raw text, hence the conversion here. The
      // error built for other values merely marks the failure; the message below replaces it.
      auto n = base::IsRawJson(v) ? base::Atoi(base::RawJsonText(v))
                                  : base::Result<int64_t>(base::Fail(base::NewError(key)));
      if (!n) return fail("\"heartbeat_interval\" must be an integer");
      interval = *n;
    } else if (key == "hello" || key == "ready") {
      if (!v.is_string()) return fail(base::Quote(key) + " must be a string");
      (key == "hello" ? hello : ready) = v.get<std::string>();
    } else if (key == "hold") {
      if (!v.is_boolean()) return fail("\"hold\" must be a boolean");
      hold = v.get<bool>();
    } else {
      return fail("unknown member " + base::Quote(key));
    }
  }
  return base::Error();
}

std::pair<int, base::Json> QQGatewayFake::State::controlRequest(std::string_view what,
                                                                const base::Json& body) {
  // Runs on the io thread: the latest session is at hand without a hand-over.
  const base::Json ok = {{"ok", true}};
  const base::Json none = {{"ok", false}, {"error", "no open connection"}};
  // Uses latest() directly, since withLatest would block this very thread. Without an open
  // connection the command is answered with 404.
  auto toLatest = [&](const std::function<void(session&)>& fn) -> std::pair<int, base::Json> {
    std::shared_ptr<session> s = latest();
    if (!s) return {404, none};
    fn(*s);
    return {200, ok};
  };
  if (what == "send") {
    std::string raw;
    // A "raw" text wins over "payload" and goes out unchanged, so it need not be valid JSON; a
    // payload object is serialized first.
    if (auto it = body.find("raw"); it != body.end() && it->is_string()) {
      raw = it->get<std::string>();
    } else if (auto p = body.find("payload"); p != body.end() && p->is_object()) {
      raw = base::CompactJson(*p);
    } else {
      return {400, {{"ok", false}, {"error", "send needs \"raw\" or \"payload\""}}};
    }
    return toLatest([&](session& s) { s.send(raw); });
  }
  if (what == "event") {
    base::Json p = base::Json::object();
    p["op"] = 0;
    // Without "d" the event carries an empty object, and "s" is passed on just when the request
    // has it.
    p["d"] = body.contains("d") ? body["d"] : base::Json::object();
    if (body.contains("s")) p["s"] = body["s"];
    p["t"] = body.value("t", std::string());
    const std::string raw = base::CompactJson(p);
    return toLatest([&](session& s) { s.send(raw); });
  }
  if (what == "reconnect") return toLatest([](session& s) { s.send(R"({"op":7})"); });
  if (what == "invalid") return toLatest([](session& s) { s.send(R"({"op":9,"d":false})"); });
  if (what == "drop") return toLatest([](session& s) { s.close(); });
  if (what == "connections") {
    base::Json list = base::Json::array();
    {
      std::lock_guard lock(mu);
      for (const auto& r : records) list.push_back(r.ToJson());
    }
    return {200, {{"connections", list}}};
  }
  if (what == "setup") {
    // setup() takes the lock itself, so it must be called without it.
    if (base::Error err = setup(body)) return {400, {{"ok", false}, {"error", err.Message()}}};
    return {200, ok};
  }
  return {404, {{"ok", false}, {"error", "not found"}}};
}

}  // namespace kestovan::testvendor
