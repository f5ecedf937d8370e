// The HTTP client every outbound request of the system goes through: requests and responses,
// response bodies that are read whole or streamed, typed transport errors, and the client that
// follows redirects over a transport. The transport that talks to the network is made by
// NewTransport / NewHTTPClient (netclient/netclient.h) and honours the configured proxy.
//
// Threads: a client and its transport are safe for use by many threads at once. A response body
// is read by one thread at a time; Close may be called from any thread, at any moment.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::netclient {

// HTTP header fields in the order they were added or received. Names compare without regard to
// letter case; a name may occur several times.
class Header {
 public:
  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::string>> fields);

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends a field.
  void Add(std::string name, std::string value);
  // Replaces every field of name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Body;
// Writes the body's bytes (for test messages).
std::ostream& operator<<(std::ostream& os, const Body& body);

// A request body: immutable bytes shared by every copy, so that handing a request on (to a retry,
// a redirect hop, the transfer) never copies them. Built from a string, which it takes over.
class Body {
 public:
  Body() = default;
  Body(std::string bytes)  // NOLINT: a string is a body
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  Body(const char* bytes) : Body(std::string(bytes)) {}                         // NOLINT: as above
  Body(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}  // NOLINT

  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT: reads as its bytes
  const char* data() const { return view().data(); }
  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  // The shared bytes (null for an empty body); keeps them alive as long as it is held.
  const std::shared_ptr<const std::string>& shared() const { return bytes_; }
  void clear() { bytes_.reset(); }

  friend bool operator==(const Body& a, const Body& b) { return a.view() == b.view(); }
  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Body& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Body& a, const char* b) { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header headers;
  // Request body bytes; sent with a Content-Length. Empty: no body (unless the method is one
  // that carries one, in which case an empty body is sent).
  Body body;
  // Limit for the whole exchange, reading the body included; zero: no limit of the request's own.
  // Expiry is a transport time-out (TransportError::Timeout), never a context error.
  base::Duration timeout{0};
  // Limit between the request being sent and the response headers arriving; zero: the
  // transport's ResponseHeaderTimeout (itself zero = none).
  base::Duration response_header_timeout{0};
};

// A response body: a stream of bytes delivered as the server sends them. Reading blocks until data
// arrives, the body ends, the transfer fails, the body is closed, or the context given to the
// read ends. Cancelling the context of the request that produced the body aborts the transfer;
// reads then fail with that context's error.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  ResponseBody() = default;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  // Reads up to n bytes into buf. Returns the count read, 0 only at the end of the body. Bytes that
  // arrived before a failure are delivered before it, except after Close, or when ctx has
  // already ended.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);

  // Reads one line, without its "\n" and without a "\r" before it. The last line of a body need
  // not end in "\n". Returns nullopt at the end of the body. A line longer than max_len bytes
  // fails with ErrLineTooLong (the rest of the body is then not readable as lines).
  base::Result<std::optional<std::string>> ReadLine(const base::Context& ctx, size_t max_len);

  // Whether a whole line was read ahead, so that the next ReadLine returns it without waiting.
  bool LineBuffered() const;

  // Reads the whole body; fails with ErrBodyTooLarge when it holds more than max_bytes.
  base::Result<std::string> ReadAll(const base::Context& ctx, size_t max_bytes);

  // Reads up to n bytes, stopping early only at the end of the body.
  base::Result<std::string> ReadAtMost(const base::Context& ctx, size_t n);

  // Aborts the transfer when it is still running and releases it. Safe from any thread and more
  // than once; a read blocked on another thread returns ErrBodyClosed promptly, and every read
  // after it fails with ErrBodyClosed.
  void Close();

 protected:
  // One read from the underlying stream: up to n bytes, 0 at the end.
  virtual base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) = 0;
  // Ends the underlying stream (called once, from any thread) and wakes a blocked ReadSome.
  virtual void CloseStream() = 0;

 private:
  base::Error readable(const base::Context& ctx) const;

  std::atomic<bool> closed_{false};
  // Bytes read ahead by ReadLine and not yet consumed.
  std::string pending_;
  size_t pending_pos_ = 0;
};

// A body held in memory (for responses built without a network transfer, and for tests).
std::shared_ptr<ResponseBody> NewStringBody(std::string data);

struct Response {
  int status = 0;
  // The status line's code and reason phrase: "200 OK" (just the code when there is no reason).
  std::string status_text;
  // "HTTP/1.1", "HTTP/2", ...
  std::string proto;
  Header headers;
  // Never null in a response returned by a transport; close it when done (destroying the last
  // reference closes it too).
  std::shared_ptr<ResponseBody> body;
  // The URL of the request that produced this response (the last one after redirects).
  std::string url;
};

// A failure of the network transfer itself (connect, proxy, TLS, send or receive, time-outs of the
// transport). Cancellation and deadlines of a Context are never a TransportError: they come back
// as (or wrapping) base::Canceled / base::DeadlineExceeded.
class TransportError : public base::ErrorObject {
 public:
  enum class Kind {
    kTimeout,    // connect, response-header, request or low-speed time-out of the transport
    kConnReset,  // an established connection dropped: reset, closed early, unexpected end
    kConnect,    // the connection could not be made: refused, unreachable, name lookup
    kProxy,      // the proxy refused or failed the tunnel or the request
    kTLS,        // TLS handshake or certificate failure
    kOther,
  };

  TransportError(Kind kind, int code, std::string message);
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  Kind kind() const { return kind_; }
  // The libcurl result code (CURLcode) behind the failure; 0 when it did not come from libcurl.
  int Code() const { return code_; }
  bool Timeout() const { return kind_ == Kind::kTimeout; }
  // The connection dropped after it was established (the transfer may be re-sent).
  bool ConnReset() const { return kind_ == Kind::kConnReset; }
  // Any failure of the network layer: time-outs, dropped connections, connect and proxy errors.
  bool Network() const { return kind_ != Kind::kTLS && kind_ != Kind::kOther; }

 private:
  Kind kind_;
  int code_;
  std::string message_;
};

// The kind of TransportError for a failed libcurl transfer: its CURLcode and error text.
TransportError::Kind CurlFailureKind(int curl_code, std::string_view message);

// The body ended before the length the server announced, or a chunked body was cut off. Wrapped by
// the TransportError of such a failure.
extern const base::Error ErrUnexpectedEOF;
// A read on a body that was closed (by Close, possibly from another thread).
extern const base::Error ErrBodyClosed;
// ReadLine met a line longer than its limit.
extern const base::Error ErrLineTooLong;
// ReadAll met a body longer than its limit.
extern const base::Error ErrBodyTooLarge;

// True when err is, or wraps, a TransportError time-out.
bool IsTimeout(const base::Error& err);

// Sends one request and returns the response once its headers have arrived; the body is then
// read through Response::body. Implementations are safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Failures: TransportError (possibly wrapped), or the context's error when ctx ended first.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

// The client: sends requests over a RoundTripper, follows redirects, and applies an optional
// overall time limit. A cheap value; copies share the transport.
class HTTPClient {
 public:
  // Asked before each redirect is followed, with the request about to be sent (its URL resolved,
  // its method and headers as they will go out) and the number of requests this Do has sent so far
  // (1 at the first redirect). An error ends Do.
  using RedirectCheck = std::function<base::Error(const Request& next, int requests_made)>;

  HTTPClient() = default;
  explicit HTTPClient(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}

  // Sends req and returns the response (any status) with its body unread. Redirects (301, 302,
  // 303, 307, 308 with a Location) are followed up to the client's limit: 301-303 turn the request
  // into a GET without body (HEAD stays HEAD), 307 and 308 repeat it; Authorization and Cookie
  // headers are dropped when the redirect leaves the original host and its subdomains.
  // Errors are "<Method> \"<url>\": <cause>" (the url without any password) wrapping the cause:
  // a TransportError, or the context's error (base::Canceled / base::DeadlineExceeded).
  base::Result<Response> Do(const base::Context& ctx, Request req) const;

  // A copy with an overall limit for each Do, redirects and reading the body included; expiry is
  // a transport time-out. Zero: no limit (the default).
  HTTPClient WithTimeout(base::Duration timeout) const;
  // A copy that follows at most n redirects (default 10); 0 returns redirect responses as they are.
  HTTPClient WithMaxRedirects(int n) const;
  // A copy that asks check before following each redirect (replacing any check of this client).
  // A refusal ends Do with "<Method> \"<next url>\": <refusal>", wrapping the refusal.
  HTTPClient WithRedirectCheck(RedirectCheck check) const;

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  base::Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  base::Duration timeout_{0};
  int max_redirects_ = 10;
  RedirectCheck redirect_check_;
};

// The URL with any password in its user information replaced by "xxxxx": for error messages.
std::string RedactURL(std::string_view url);

}  // namespace kestovan::netclient
