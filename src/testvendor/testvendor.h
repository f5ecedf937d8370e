// A scripted model vendor for tests: a real HTTP server on 127.0.0.1 (ephemeral port) that answers
// each request with the next reply a test queued for its path, and records every request it
// received so that tests assert on the wire.
//
//   testvendor::Vendor vendor;                       // listening once constructed
//   ASSERT_FALSE(vendor.Err());
//   vendor.Enqueue("/v1/chat/completions", testvendor::Reply::JSON(503, R"({"error":"busy"})"));
//   testvendor::Gate more;
//   vendor.Enqueue("/v1/chat/completions", testvendor::Reply::SSE()
//                                              .Event(R"({"choices":[...]})")
//                                              .Pause(more)   // waits until more.Open()
//                                              .Event("[DONE]"));
//   ... point the client under test at vendor.URL() ...
//   ASSERT_TRUE(more.WaitReached());                  // the stream waits at the gate now
//   more.Open();
//   EXPECT_EQ(vendor.Requests()[1].Header("Authorization"), "Bearer k");
//
// Nothing here sleeps: a reply waits only at the gates the test gave it, and every wait of the
// server ends when the client closes its connection (the reply then ends there) or when the vendor
// stops (Stop or the destructor), which then drops the connections of the replies still open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::testvendor {

// A latch a test opens. A reply waits at it before its headers (Reply::Stall) or between parts of
// its body (Reply::Pause) until it opens, the client closes the connection or the vendor stops. A
// handle: copies share one latch. Once open it stays open.
class Gate {
 public:
  Gate();

  // Lets every reply waiting here, and every later one, go on.
  void Open();
  bool IsOpen() const;
  // How many times a reply arrived at this gate (whether or not it then had to wait).
  int Reached() const;
  // Blocks (for real, up to limit) until Reached() >= n. False on time-out.
  bool WaitReached(int n = 1, base::Duration limit = std::chrono::seconds(10)) const;
  // How many replies went on from this gate or gave up there (the gate opened, the client closed
  // the connection, or the vendor stopped). A reply that gave up while the gate is still closed
  // has dropped its connection: Left() > 0 with IsOpen() false shows a client that went away.
  int Left() const;
  // Blocks (for real, up to limit) until Left() >= n. False on time-out.
  bool WaitLeft(int n = 1, base::Duration limit = std::chrono::seconds(10)) const;

 private:
  friend class Vendor;
  struct State;
  std::shared_ptr<State> state_;
};

// One scripted reply: a status, header fields and a body sent as a sequence of parts.
//
// Framing: an SSE reply (and any reply with Chunked()) is sent with chunked transfer encoding;
// any other with a Content-Length equal to the bytes of all its data parts (plus one when it has a
// Drop, so that a dropped body is always seen as cut off).
class Reply {
 public:
  // A reply with this status, no header fields and an empty body.
  explicit Reply(int status = 200);

  // A body with "Content-Type: application/json".
  static Reply JSON(int status, std::string body);
  // A body with "Content-Type: text/plain; charset=utf-8".
  static Reply Text(int status, std::string body);
  // Status 200, "Content-Type: text/event-stream", "Cache-Control: no-cache", chunked; add the
  // events with Event / Raw.
  static Reply SSE(int status = 200);

  // Appends a header field (a name may repeat). A Content-Type given here replaces the default
  // ("text/plain; charset=utf-8" for replies built with the constructor).
  Reply& Header(std::string name, std::string value);
  // Appends bytes to the body, sent as they are.
  Reply& Raw(std::string bytes);
  // Appends one server-sent event: "data: <line>\n" for each line of data, then "\n".
  Reply& Event(std::string_view data);
  // The same preceded by "event: <event>\n".
  Reply& Event(std::string_view event, std::string_view data);
  // The parts after this one are sent only once gate is open (what came before is flushed to the
  // client first).
  Reply& Pause(Gate gate);
  // The parts after this one are sent only after d of real time (what came before is flushed to
  // the client first); the wait ends early, dropping the connection, when the client goes away or
  // the vendor stops. For the scripted program, whose
  // scripts cannot open gates; tests use Pause.
  Reply& Delay(base::Duration d);
  // Closes the connection at this point without ending the body properly: the parts after it are
  // never sent, and the client sees a body cut off (a missing last chunk, or fewer bytes than the
  // Content-Length).
  Reply& Drop();
  // Sends nothing at all, not even the status line, until gate is open.
  Reply& Stall(Gate gate);
  // Chunked transfer encoding instead of a Content-Length.
  Reply& Chunked(bool on = true);

  int status() const { return status_; }

 private:
  friend class Vendor;
  struct Part {
    enum class Kind { kData, kPause, kDelay, kDrop };
    Kind kind = Kind::kData;
    std::string data;
    Gate gate;
    base::Duration delay{};
  };
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Part> parts_;
  std::optional<Gate> stall_;
  bool chunked_ = false;
};

// s with its %XX escapes decoded, and "+" as a space when form is set (a query in form
// encoding); a malformed escape stays as it is. For fakes that route on paths and queries.
std::string PercentDecode(std::string_view s, bool form);

// A request as the vendor received it.
struct RecordedRequest {
  std::string method;
  // The path without the query.
  std::string path;
  // The request target as sent, query included.
  std::string target;
  // Header fields with their names as sent. The order is by name (compared without regard to
  // case), fields of one name in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header field (names compare without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body parsed as JSON.
  base::Result<base::Json> JSON() const;
};

struct Options {
  // Called with each request as it is recorded (on a server thread, before it is answered; several
  // calls may run at once).
  std::function<void(const RecordedRequest&)> on_request;
  // Worker threads of the server. Every connection being answered holds one until its reply
  // ends, so an open event stream (or a stalled reply) keeps one busy: size this above the number
  // of replies a test keeps open at once.
  int threads = 32;
};

// The server. Listening from construction until Stop or destruction. Thread-safe. Each connection
// carries one request (replies say "Connection: close").
class Vendor {
 public:
  // Builds the reply of a request that found no queued reply on its path.
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit Vendor(Options opts = {});
  ~Vendor();
  Vendor(const Vendor&) = delete;
  Vendor& operator=(const Vendor&) = delete;

  // Why the server could not start (no error once it listens). When set, URL() names a port that
  // refuses connections.
  const base::Error& Err() const { return err_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;
  int Port() const { return port_; }

  // Queues reply `times` times for requests to path (the path without its query; any method).
  // Replies to one path are used in the order queued, one per request.
  void Enqueue(std::string path, Reply reply, int times = 1);
  // Answers requests to path with handler once its queue is empty. The handler runs on a server
  // thread, one call per request, possibly several at once.
  void Handle(std::string path, Handler handler);
  // Answers, with handler, requests to a path that has neither a queued reply nor a handler of
  // its own (paths that carry identifiers). Replaces any earlier fallback.
  void Fallback(Handler handler);
  // Replies still queued for path.
  size_t Queued(std::string_view path) const;

  // Every request received so far, in arrival order. A request with no queued reply and no
  // handler is recorded too, and answered with 404 and "testvendor: no reply scripted for
  // <METHOD> <path>".
  std::vector<RecordedRequest> Requests() const;
  // Those to one path.
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  size_t RequestCount() const;
  // Blocks (for real, up to limit) until at least n requests have been received. False on
  // time-out.
  bool WaitForRequests(size_t n, base::Duration limit = std::chrono::seconds(10)) const;

  // Releases every wait of the server (the replies waiting at a gate or stalled drop their
  // connections), stops listening and joins the server's threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  base::Error err_;
  int port_ = 0;
};

}  // namespace kestovan::testvendor
