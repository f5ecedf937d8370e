// The agent's end of the editor protocol wire: JSON-RPC 2.0, one JSON object a line, read from one
// byte stream (standard input) and written to another (standard output).
//
// Conn reads and classifies every line on one reading thread, runs each incoming request and
// notification on a thread of its own (joined before Serve returns), writes every response, and
// lets the rest of the server send notifications and its own requests to the client and wait for
// their answers. Every message leaves as one whole line under the write lock.
//
//   Conn conn(in_fd, out_fd);
//   conn.Handle("initialize", [](const base::Context& ctx, std::string_view params) {...});
//   base::Error err = conn.Serve(ctx);  // returns at the end of the input
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpcwire/errors.h"

namespace kestovan::acp {

// The largest line accepted, its newline counted.
inline constexpr size_t kMaxLineBytes = 32u << 20;
// The size of the input buffer.
inline constexpr size_t kReadBufferBytes = 64u << 10;

// The error of a request of the agent's whose connection ended before the answer came.
inline const base::Error ErrConnClosed = base::NewError("acp: connection closed");
// The error Serve returns for a line over kMaxLineBytes.
inline const base::Error ErrMessageTooLarge = base::NewError("acp: message exceeds size limit");

// JSON-RPC error codes and the handler's error that chooses the code of its response (its text is
// the message alone; found anywhere in a handler error's wrap chain): the line connection's own.
using rpcwire::kInternalError;
using rpcwire::kInvalidParams;
using rpcwire::kInvalidRequest;
using rpcwire::kMethodNotFound;
using rpcwire::kParseError;
using rpcwire::NewRPCError;
using rpcwire::RPCError;

// What a request handler answers: the result as JSON text (written with the standard escaping of
// <, > and &; empty means null) and, optionally, a follow-up that runs only after the response
// has been written successfully.
struct Reply {
  std::string result;
  std::function<void()> after;
};
// A reply of the value v (escaped as above), with an optional follow-up.
Reply JsonReply(const base::Json& v, std::function<void()> after = {});

// Handlers get the connection's context (cancelled when Serve ends) and the raw JSON text of
// "params" as received (empty when the message had none). Each call runs on a thread of its own.
using RequestHandler =
    std::function<base::Result<Reply>(const base::Context& ctx, std::string_view params)>;
using NotificationHandler = std::function<void(const base::Context& ctx, std::string_view params)>;

// The two faces of the connection the server's parts hold.
class requester {
 public:
  virtual ~requester() = default;
  // Sends a request to the client and waits for its answer: the raw JSON of "result" as received
  // (empty when the answer had none), or an error
  // whose text is the answer's "message" (its code is not kept), the context's error, or
  // "acp: connection closed".
  virtual base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                            const base::Json& params) = 0;
};
class notifier : public requester {
 public:
  // Sends a notification; the error is the write error.
  virtual base::Error Notify(std::string_view method, const base::Json& params) = 0;
};

class Conn final : public notifier {
 public:
  // Reads from in_fd and writes to out_fd; neither is closed by the connection.
  Conn(int in_fd, int out_fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Registration, before Serve only.
  void Handle(std::string method, RequestHandler h);
  void HandleNotify(std::string method, NotificationHandler h);

  // Runs the reading loop until the input ends (no error), a read fails, a line exceeds the limit
  // ("acp: message exceeds size limit") or ctx ends (its error, seen between lines). Then it
  // cancels the connection context, fails every waiting outbound request with "acp: connection
  // closed", waits for every handler thread and returns. Once only.
  base::Error Serve(const base::Context& ctx);

  base::Error Notify(std::string_view method, const base::Json& params) override;
  base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                    const base::Json& params) override;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kestovan::acp
