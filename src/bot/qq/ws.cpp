// The gateway's WebSocket client over TLS with Boost.Beast. Every operation of a connection runs
// on one strand of the connection's own io_context, served by one thread; callers post their
// requests there and wait for the answer, so reads, queued writes and Close may come from any
// thread.
#include "bot/qq/ws.h"

// Under the thread sanitizer Asio's handler fences give way to its locks alone: the sanitizer does
// not model fences, and GCC refuses them there.
#if defined(__SANITIZE_THREAD__) && !defined(BOOST_ASIO_DISABLE_FENCED_BLOCK)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "netclient/url.h"

namespace kestovan::bot::qq {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Bounds the TCP connect and then, counted afresh, the WebSocket upgrade.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);

// The one error for operations ended by our own close, so that a deliberate end reads differently
// from a network failure. The static is built once, on first use, even with several threads.
const base::Error& closedError() {
  static const base::Error err = base::NewError("use of closed network connection");
  return err;
}

// A result handed from the I/O thread to a waiting caller.
template <typename T>
class handoff {
 public:
  void Set(T v) {
    {
      std::lock_guard lock(mu_);
      // The first result wins; a later one is dropped.
      if (v_) return;
      v_.emplace(std::move(v));
    }
    cv_.notify_all();
  }
  // The result, or none when ctx ended first.
  std::optional<T> Wait(const base::Context* ctx) {
    // Set by the cancel callback under mu_, the same lock the wait below uses, so the wake-up
    // cannot be missed.
    bool cancelled = false;
    base::CancelRegistration reg;
    if (ctx != nullptr) {
      // Registered before mu_ is taken: the callback locks mu_ itself and would block for good if
      // it ran on this thread with the lock held.
      reg = ctx->OnCancel([&] {
        {
          std::lock_guard lock(mu_);
          cancelled = true;
        }
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return v_.has_value() || cancelled; });
    // A result that is already there is returned even when ctx has ended too; none comes back only
    // if there is no result.
    std::optional<T> out = std::move(v_);
    lock.unlock();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

#ifdef KESTOVAN_TEST_ENDPOINTS
// One "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entry (hosts may be bracketed IPv6 addresses).
struct connectTo {
  std::string host, port, connectHost, connectPort;
};

// The next field of an entry up to ':' (a bracketed host as a whole); false when malformed.
bool nextField(std::string_view& rest, std::string& out, bool last) {
  size_t end = 0;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are dropped, so "[::1]" gives "::1"; the colons inside them do not end the
    // field.
    out = std::string(rest.substr(1, close - 1));
    end = close + 1;
  } else {
    end = last ? rest.size() : rest.find(':');
    if (end == std::string_view::npos) return false;
    out = std::string(rest.substr(0, end));
  }
  // The last field has to use up the entry, which refuses text after a closing bracket such as
  // "[::1]x".
  if (last) return end == rest.size();
  if (end >= rest.size() || rest[end] != ':') return false;
  rest.remove_prefix(end + 1);
  return true;
}

// For "api.qq.test:443:[::1]:8443" the fields come out as "api.qq.test", "443", "::1" and "8443".
// The first three calls each remove their field and the colon from entry, and the last takes the
// rest. Empty fields are allowed.
std::optional<connectTo> parseConnectTo(std::string_view entry) {
  connectTo c;
  if (!nextField(entry, c.host, false) || !nextField(entry, c.port, false) ||
      !nextField(entry, c.connectHost, false) || !nextField(entry, c.connectPort, true)) {
    return std::nullopt;
  }
  return c;
}
#endif

}  // namespace

// Holds everything one connection needs. The mutable state further down is touched only by
// handlers on the strand, so it has no lock. Handlers capture a plain this, which works because
// the destructor joins the thread before the members go away.
struct wsConn::impl {
  using executor = net::strand<net::io_context::executor_type>;
  using stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
  executor strand = net::make_strand(ioc);
  tcp::resolver resolver{strand};
  // Declared after tls and so destroyed before it, as the stream is built on that context.
  std::optional<stream> ws;  // made once tls is set up
  // Keeps ioc.run() from returning while no operation is pending, for instance before the dial is
  // posted.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::thread io;

  // ---- the strand's own ----
  bool closed = false;
  struct pendingWrite {
    std::string text;
    std::shared_ptr<handoff<base::Error>> done;
  };
  // The front entry is the one being sent and stays here until its write completes, since the
  // operation reads from its text.
  std::deque<pendingWrite> writes;
  // True while a write is in flight; Beast allows one write at a time on a stream.
  bool writing = false;
  beast::flat_buffer rbuf;
  // A member because it has to outlive the asynchronous handshake, and the status of a refused
  // upgrade is read from it.
  http::response<http::string_body> handshakeAnswer;

  impl() {
    // Started in the constructor's body, when the members the handlers use have been built.
    io = std::thread([this] {
      try {
        ioc.run();
      } catch (...) {  // no handler throws; nothing to do but end
      }
    });
  }
  ~impl() {
    // The close is posted before the stop on the same strand and so runs first. After the join no
    // handler can run. A thread cannot join itself, so the connection must not be destroyed on its
    // own I/O thread.
    close();
    // Whatever is still pending after the close is dropped, not waited for.
    net::post(strand, [this] { ioc.stop(); });
    work.reset();
    if (io.joinable()) io.join();
  }
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  void close() {
    net::post(strand, [this] {
      if (closed) return;
      // Set before the socket is closed, so the operations that fail because of it report
      // closedError.
      closed = true;
      resolver.cancel();
      // Closes the TCP socket directly, without a WebSocket close frame. The stream is still
      // absent when Dial gave up before creating it.
      if (ws) beast::get_lowest_layer(*ws).close();
    });
  }

  base::Error opError(std::string_view what, const beast::error_code& ec) const {
    // Checked before ec: after a close the code is usually a plain cancellation, and it may even
    // be success when the close came between an operation's end and its handler.
    if (closed) return closedError();
    return base::NewError(fmt::format("{}: {}", what, ec.message()));
  }

  base::Error readError(const beast::error_code& ec) const {
    if (closed) return closedError();
    // The peer ended the connection with a close frame. Its code and reason go into the message,
    // so code 1000 with reason "bye" reads: websocket: close 1000 "bye".
    if (ec == websocket::error::closed) {
      const websocket::close_reason& why = ws->reason();
      return base::NewError(
          fmt::format("websocket: close {} {}", static_cast<int>(why.code),
                      base::Quote(std::string(why.reason.data(), why.reason.size()))));
    }
    return base::NewError(fmt::format("websocket read: {}", ec.message()));
  }

  // The whole dial on the strand; done gets the outcome.
  void dial(std::string connect_host, std::string connect_port, std::string host_header,
            std::string target, std::shared_ptr<handoff<base::Error>> done) {
    // A cancelled ctx may have had its close posted ahead of the dial.
    if (closed) return done->Set(closedError());
    const std::string where = fmt::format("dial tcp {}", netclient::JoinHostPort(connect_host,
                                                                                connect_port));
    resolver.async_resolve(
        connect_host, connect_port,
        [this, where, host_header, target, done](beast::error_code ec,
                                                 tcp::resolver::results_type found) {
          // Each step looks at closed as well as ec, because a close can run after a step has
          // succeeded but before its handler. Going on here would open a new socket on a closed
          // connection.
          if (ec || closed) return done->Set(opError(where, ec));
          auto& tcp_layer = beast::get_lowest_layer(*ws);
          tcp_layer.expires_after(kConnectLimit);
          tcp_layer.async_connect(found, [this, where, host_header, target, done](
                                             beast::error_code ec, const tcp::endpoint&) {
            if (ec || closed) return done->Set(opError(where, ec));
            // Replaces the connect timer, so the TLS handshake gets its own 10 seconds whatever
            // the connect took.
            beast::get_lowest_layer(*ws).expires_after(kTLSHandshakeLimit);
            // The certificate and host name checks that Dial set up take effect in this step.
            ws->next_layer().async_handshake(
                ssl::stream_base::client, [this, host_header, target, done](beast::error_code ec) {
                  if (ec || closed) return done->Set(opError("tls handshake", ec));
                  // The handshake is bounded by the TCP layer's timer, which Close cancels;
                  // the open connection has no timers (the platform's heartbeats keep it up).
                  beast::get_lowest_layer(*ws).expires_after(kConnectLimit);
                  ws->set_option(websocket::stream_base::timeout{
                      .handshake_timeout = websocket::stream_base::none(),
                      .idle_timeout = websocket::stream_base::none(),
                      .keep_alive_pings = false});
                  ws->async_handshake(handshakeAnswer, host_header, target,
                                      [this, done](beast::error_code ec) {
                                        // The timer is lifted first; left running, it would cut
                                        // the open connection after 30 seconds.
                                        beast::get_lowest_layer(*ws).expires_never();
                                        if (!ec && !closed) {
                                          // From here on messages go out as text frames, not
                                          // binary ones.
                                          ws->text(true);
                                          return done->Set(base::Error());
                                        }
                                        // The server answered over HTTP but did not switch
                                        // protocols, so its status says more than the error code.
                                        if (ec == websocket::error::upgrade_declined && !closed) {
                                          return done->Set(base::NewError(fmt::format(
                                              "websocket: bad handshake (HTTP status {})",
                                              handshakeAnswer.result_int())));
                                        }
                                        done->Set(opError("websocket handshake", ec));
                                      });
                });
          });
        });
  }

  void write(std::string text, std::shared_ptr<handoff<base::Error>> done) {
    if (closed) return done->Set(closedError());
    writes.push_back({std::move(text), std::move(done)});
    // With a write in flight the entry just waits: the completion handler below starts the next
    // one, which sends the texts in the order they were queued.
    if (!writing) writeNext();
  }

  void writeNext() {
    writing = true;
    // The buffer points into the front entry. Adding to the back of a deque leaves references to
    // its elements valid, so new writes may queue up meanwhile.
    ws->async_write(net::buffer(writes.front().text), [this](beast::error_code ec, size_t) {
      pendingWrite w = std::move(writes.front());
      writes.pop_front();
      if (ec) {
        base::Error err = opError("websocket write", ec);
        w.done->Set(err);
        // The entries behind a failed write are never sent. Each one's caller gets the same error,
        // as otherwise it would wait until its ctx ended.
        for (pendingWrite& rest : writes) rest.done->Set(err);
        writes.clear();
        writing = false;
        return;
      }
      w.done->Set(base::Error());
      if (writes.empty()) {
        writing = false;
      } else {
        writeNext();
      }
    });
  }

  // Reads one whole message, however many frames it came in. Beast allows a single read at a time,
  // so the next one may be posted only after this one has delivered its result.
  void read(std::shared_ptr<handoff<base::Result<std::string>>> done) {
    if (closed) return done->Set(base::Fail(closedError()));
    ws->async_read(rbuf, [this, done](beast::error_code ec, size_t) {
      if (ec) return done->Set(base::Fail(readError(ec)));
      std::string data = beast::buffers_to_string(rbuf.data());
      // async_read appends to the buffer, so without this the next message would come back with
      // the old one in front.
      rbuf.consume(rbuf.size());
      done->Set(std::move(data));
    });
  }
};

wsConn::wsConn(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

// Defined in this file because impl is a complete type only here. Destroying it closes the socket
// and joins the I/O thread.
wsConn::~wsConn() = default;

// Checks the URL, prepares TLS on the calling thread, then posts the dial to the strand and waits
// for its outcome. An early return destroys impl, which ends its thread.
base::Result<std::shared_ptr<wsConn>> wsConn::Dial(const base::Context& ctx, std::string_view url,
                                                   const Headers& headers,
                                                   const netclient::TransportOptions& transport) {
  auto u = netclient::ParseURL(url);
  if (!u) return base::Fail(u.error());
  if (base::ToLowerASCII(u->scheme) != "wss") {
    return base::Fail(
        base::NewError(fmt::format("websocket: unsupported scheme {}", base::Quote(u->scheme))));
  }
  if (u->host.empty()) return base::Fail(base::NewError("websocket: the URL has no host"));
  const std::string host = u->host;
  const std::string port = u->port.empty() ? "443" : u->port;
  std::string target = u->rest;
  if (target.empty() || target[0] != '/') target = "/" + target;
  // The Host header carries a port only when it is not the default one.
  const std::string host_header =
      u->port.empty() || u->port == "443"
          ? (host.find(':') != std::string::npos ? "[" + host + "]" : host)
          : netclient::JoinHostPort(host, u->port);
  // Only the address to connect to may be changed below. The Host header, the server name and the
  // certificate check keep using host.
  std::string connect_host = host, connect_port = port;
#ifdef KESTOVAN_TEST_ENDPOINTS
  // The first entry that matches host and port decides. An empty connect host or port in it keeps
  // the original value.
  for (const std::string& entry : transport.ConnectTo) {
    auto c = parseConnectTo(entry);
    if (!c || base::ToLowerASCII(c->host) != base::ToLowerASCII(host) || c->port != port) {
      continue;
    }
    if (!c->connectHost.empty()) connect_host = c->connectHost;
    if (!c->connectPort.empty()) connect_port = c->connectPort;
    break;
  }
#endif

  auto i = std::make_unique<impl>();
  SSL_CTX_set_min_proto_version(i->tls.native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  // A given CA file takes the place of the system's certificates and is not added to them.
  if (!transport.CAFile.empty()) {
    i->tls.load_verify_file(transport.CAFile, ec);
    if (ec) return base::Fail(base::NewError(fmt::format("websocket: load CA file: {}", ec.message())));
  } else {
    i->tls.set_default_verify_paths(ec);
    if (ec) {
      return base::Fail(
          base::NewError(fmt::format("websocket: system certificates: {}", ec.message())));
    }
  }
  i->tls.set_verify_mode(ssl::verify_peer);
  // Created only now because an SSL object copies the context's settings when it is made; a verify
  // mode or minimum version set later would not reach it.
  i->ws.emplace(i->strand, i->tls);
  SSL* s = i->ws->next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  // A certificate for "*.example.com" still matches, but a pattern with only part of a label as
  // wildcard, like "a*.example.com", does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ip = netclient::IsIPLiteral(host);
  // An IP address is compared with the certificate's address entries and sent without a server
  // name, which TLS defines for DNS names only. A DNS name needs both calls to succeed.
  const bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1 &&
                              SSL_set_tlsext_host_name(s, host.c_str()) == 1;
  if (!named) {
    return base::Fail(base::NewError(fmt::format("websocket: bad host {}", base::Quote(host))));
  }
  // Runs when the upgrade request is built, after this code has moved on, so it holds copies. The
  // caller's headers are set last, and an Origin among them replaces the one from the URL.
  i->ws->set_option(websocket::stream_base::decorator(
      [origin = std::string(url), headers](websocket::request_type& req) {
        req.set(http::field::origin, origin);
        for (const auto& [name, value] : headers) req.set(name, value);
      }));

  auto done = std::make_shared<handoff<base::Error>>();
  // Used by the callback and the posted dial; i keeps the object alive while this function waits.
  impl* raw = i.get();
  {
    // A cancelled dial closes the socket: the step in flight fails at once.
    base::CancelRegistration reg = ctx.OnCancel([raw] { raw->close(); });
    net::post(i->strand, [raw, connect_host, connect_port, host_header, target, done] {
      raw->dial(connect_host, connect_port, host_header, target, done);
    });
    // Waits without ctx on purpose: a cancellation closes the socket, and that makes the dial
    // deliver an outcome.
    std::optional<base::Error> err = done->Wait(nullptr);
    // Looked at first, so a cancelled dial reports the ctx's error and not the closed connection
    // it caused. A dial that succeeded just before the cancellation is given up as well, since its
    // socket is being closed.
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (err && *err) return base::Fail(*err);
  }
  return std::shared_ptr<wsConn>(new wsConn(std::move(i)));
}

base::Error wsConn::WriteText(const base::Context& ctx, std::string_view text) {
  auto done = std::make_shared<handoff<base::Error>>();
  // The text is copied and done is shared because the caller may leave early when ctx ends. The
  // queued message is not withdrawn then and may still be sent.
  net::post(impl_->strand, [i = impl_.get(), t = std::string(text), done]() mutable {
    i->write(std::move(t), done);
  });
  std::optional<base::Error> err = done->Wait(&ctx);
  if (!err) return ctx.Err();
  return *err;
}

// Takes the next JSON value from the stream of messages, whatever their boundaries. pending_
// carries the remainder from call to call without a lock, so only one thread may read at a time.
base::Result<std::string> wsConn::ReadValue() {
  auto too_long = [] {
    return base::Fail(base::NewError(
        fmt::format("websocket: a JSON value longer than {} bytes", kMaxGatewayValueBytes)));
  };
  while (true) {
    // With {"a":1}{"b" pending, the first object is returned and {"b" stays for the next call, to
    // be completed by later messages.
    if (std::optional<size_t> end = jsonValueEnd(pending_)) {
      size_t start = pending_.find_first_not_of(" \t\r\n");
      // The message that completes a value may also be the one that takes it over the limit.
      if (*end - start > kMaxGatewayValueBytes) return too_long();
      std::string value = pending_.substr(start, *end - start);
      pending_.erase(0, *end);
      return value;
    }
    // An unfinished value is stopped here before more is read, so pending_ cannot grow without
    // end.
    if (pending_.size() > kMaxGatewayValueBytes) return too_long();
    auto done = std::make_shared<handoff<base::Result<std::string>>>();
    net::post(impl_->strand, [i = impl_.get(), done] { i->read(done); });
    // Takes no ctx; a waiting read is ended by Close, which makes it fail with closedError.
    std::optional<base::Result<std::string>> got = done->Wait(nullptr);
    if (!got) return base::Fail(closedError());
    if (!*got) return base::Fail(got->error());
    pending_ += **got;
  }
}

// Only posts the request and returns at once; operations still pending then end with closedError.
// Closing twice does nothing more.
void wsConn::Close() { impl_->close(); }

// Finds where the first value ends: the index just past it, or none when more input is needed. It
// does not check the syntax; that is left to whoever parses the value.
std::optional<size_t> jsonValueEnd(std::string_view b) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const size_t n = b.size();
  size_t i = 0;
  while (i < n && space(b[i])) ++i;
  if (i == n) return std::nullopt;
  const char first = b[i];
  if (first == '{' || first == '[') {
    // Braces and brackets share one counter, so a mismatched pair such as "[}" still ends the
    // value.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (; i < n; ++i) {
      const char c = b[i];
      if (in_string) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        // In {"a":"}"} the first closing brace lies inside a string and is ignored; the second
        // brings depth to 0, and the result is 9.
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  if (first == '"') {
    for (size_t j = i + 1; j < n; ++j) {
      if (b[j] == '\\') {
        // Steps over the escaped character. If the backslash is the last byte, j runs past n and
        // the string counts as unfinished.
        ++j;
      } else if (b[j] == '"') {
        return j + 1;
      }
    }
    return std::nullopt;
  }
  // A stray delimiter is handed out as a value of one character, so the reader moves past it and
  // does not wait for an end that never comes.
  if (first == '}' || first == ']' || first == ',' || first == ':') return i + 1;
  // A literal or number: it ends where a delimiter starts; at the end of buf it may go on.
  for (size_t j = i; j < n; ++j) {
    const char c = b[j];
    // For "12 " the blank ends the number and the result is 2. A bare "12" gives none, because the
    // next message could go on with "3".
    if (space(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
        c == '"') {
      return j;
    }
  }
  return std::nullopt;
}

}  // namespace kestovan::bot::qq
