// One JSON-RPC 2.0 connection over a byte stream, one JSON object a line. Symmetric: the same
// connection serves the peer's requests and notifications and sends requests and notifications
// of its own, matching the peer's responses to its pending requests.
//
//   rpcwire::Conn conn(fd, fd, {.MaxInboundBytes = 8 << 20, .Name = "remote", .StrictJSONRPC =
//   true}); conn.Handle("remote/ping", [](const base::Context& ctx, std::string_view params)
//                                  -> base::Result<rpcwire::HandlerResponse> { ... });
//   base::Error err = conn.Serve(ctx);  // until the input ends
//
// Tasks: Serve's read loop (parsing, strict checks, hooks, slot taking, queueing, in arrival
// order); one task per admitted request (at most MaxConcurrentHandlers); one notification
// worker when a queue exists. Every frame is built whole and then written under the write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rpcwire/errors.h"
#include "rpcwire/framing.h"
#include "rpcwire/value.h"

namespace kestovan::rpcwire {

struct Options {
  // Largest inbound line / outbound frame in bytes, the line feed included; 0 or less: no limit.
  int64_t MaxInboundBytes = 0;
  int64_t MaxOutboundBytes = 0;
  // The prefix of the connection's error texts; empty becomes "rpcwire".
  std::string Name;
  // Apply the strict frame rules to every inbound frame.
  bool StrictJSONRPC = false;
  // Handler slots; 0 or less becomes 64.
  int MaxConcurrentHandlers = 0;
  // Capacity of the notification queue; 0 or less: no queue (notifications run on slots).
  int MaxQueuedNotifications = 0;
  // On a non-blocking descriptor, a frame write that makes no progress for this long fails (and
  // fails the connection); 0 or less: no limit of its own. A blocking descriptor never waits
  // here: its own send time-out (SO_SNDTIMEO) bounds a write, and EAGAIN when it elapsed fails
  // the same way. After a failed write no further frame is written: each fails at once.
  std::chrono::milliseconds WriteTimeout{0};
  // Run on the read loop before a request / notification is handed on; an error answers the
  // request as a handler error would be answered, or drops the notification.
  std::function<base::Error(std::string_view method, std::string_view params)> BeforeRequest;
  std::function<base::Error(std::string_view method, std::string_view params)> BeforeNotification;
};

// A result with an action to run after its response was written (or with the marshal or size
// error that kept it from being written).
struct HandlerResponse {
  HandlerResponse() = default;
  HandlerResponse(Value result) : Result(std::move(result)) {}  // NOLINT: plain results convert
  Value Result;
  std::function<void(const base::Error&)> AfterWrite;
};
HandlerResponse RespondThen(Value result, std::function<void(const base::Error&)> after);

// Handlers get the connection's context (cancelled when Serve ends) and the raw params exactly as
// received (empty when the frame had none).
using RequestHandler =
    std::function<base::Result<HandlerResponse>(const base::Context& ctx, std::string_view params)>;
using NotificationHandler = std::function<void(const base::Context& ctx, std::string_view params)>;

class Conn {
 public:
  // Reads from in_fd and writes to out_fd; neither is owned (the owner closes the stream).
  Conn(int in_fd, int out_fd, Options opts);
  // Goes on reading from a reader that may hold bytes read ahead (after ReadStrictRequestFrame).
  Conn(std::shared_ptr<BufferedReader> in, int out_fd, Options opts);
  // Over a stream that is not a descriptor: frames are read through in (made from a read
  // function, say) and each whole frame is handed to write, which writes all of it or fails
  // (WriteTimeout does not apply). A read error of a function reader is the connection's terminal
  // error: Serve returns it and waiting requests fail with it.
  Conn(std::shared_ptr<BufferedReader> in, std::function<base::Error(std::string_view)> write,
       Options opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Registration, before Serve only; a second entry for a method replaces the first.
  void Handle(std::string method, RequestHandler h);
  void HandleNotify(std::string method, NotificationHandler h);

  // Runs the connection until its input ends: the terminal error if the connection failed, else
  // the reason the read loop stopped (none at the end of the input). Once, by the owner.
  base::Error Serve(const base::Context& ctx);

  // Sends a request and waits for its response: the raw result, or an error (a ResponseError for
  // an error response).
  base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                    const Value& params);
  // Sends a notification; the write error, if any.
  base::Error Notify(std::string_view method, const Value& params);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kestovan::rpcwire
