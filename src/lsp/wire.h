// The JSON-RPC 2.0 connection with one language server, over the server's standard input and
// output, framed as the Language Server Protocol frames messages: header lines with a
// "Content-Length", an empty line, then a body of exactly that many bytes.
//
// One reader task per connection reads frames until the stream fails; it hands answers to the
// waiting calls and runs the two handlers for the server's notifications and requests itself, one
// message at a time in the server's order. The first failure is recorded once and ends every
// pending and every later call; the connection never reopens.
//
// Locks: writeMu_ is held while one whole frame is written (so frames never interleave); mu_
// guards the ids and the pending table and is never held while writing or waiting. Neither is
// held while the other is taken.
//
// A write to a server that has gone fails with EPIPE rather than ending this program: the
// connection ignores SIGPIPE process-wide when it is made (as the process layer does when it
// starts a child).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fileutil/fd.h"

namespace kestovan::lsp {

// The largest body a frame may announce (64 MiB, inclusive).
inline constexpr int64_t kMaxFrame = 67108864;
// The size of the buffered reader of a connection.
inline constexpr size_t kReadBuffer = 4096;

// The end of the server's output (also a header line cut short by it).
extern const base::Error ErrEOF;
// The server's output ended inside a frame's body.
extern const base::Error ErrUnexpectedEOF;
// The connection was destroyed while its reader still read.
extern const base::Error ErrConnClosed;

// The error object of an answer. Its text is "lsp error <code>: <message>"; callers look at Code
// (-32801 means the server refused while its content changed, or while it still indexes).
class rpcError final : public base::ErrorObject {
 public:
  rpcError(int64_t code, std::string message) : Code(code), Msg(std::move(message)) {}
  std::string Message() const override;

  int64_t Code;
  std::string Msg;
};

// An optional JSON value: absent, or any value (null included), shared so that copies are cheap.
// Made from a base::Json explicitly: a braced list would otherwise become a JSON array here, where
// base::Json itself reads {{"key", value}} as an object.
class optJson {
 public:
  optJson() = default;
  explicit optJson(base::Json v);
  explicit operator bool() const { return v_ != nullptr; }
  const base::Json& operator*() const { return *v_; }

 private:
  std::shared_ptr<const base::Json> v_;
};

// A message the client writes. Keys in this order; absent fields are left out.
struct outMsg {
  std::string JSONRPC = "2.0";
  // Requests and answers to server requests; absent in notifications.
  std::optional<int64_t> ID;
  // Requests and notifications; empty in answers.
  std::string Method;
  // Left out when absent.
  optJson Params;
  // Only in answers (a message without a method), where "result" is always written: null when
  // absent.
  optJson Result;
};

// A message read from the server; other keys ("jsonrpc" included) are ignored.
struct inMsg {
  std::optional<int64_t> ID;
  std::string Method;
  // Raw JSON texts as received; empty when absent.
  std::string Result;
  std::optional<rpcError> Error;
  std::string Params;
};

// Decodes one body. Empty when it is no JSON object of that shape (an "id" that is not an
// integer, a "method" that is not text, an "error" without integer code and text message).
std::optional<inMsg> decodeInMsg(std::string_view body);
// The compact JSON of a message.
std::string encodeOutMsg(const outMsg& msg);

// The reading side of a connection: a descriptor behind a buffer of kReadBuffer bytes. Reads wait
// in poll and end early (with ErrConnClosed) once the wake descriptor becomes readable.
class frameReader {
 public:
  // fd is not owned; wake_fd may be -1.
  frameReader(int fd, int wake_fd);
  // One frame's body. Errors: ErrEOF or the read error (the stream), ErrUnexpectedEOF (a short
  // body), "missing Content-Length header", "Content-Length <n> exceeds the 67108864-byte frame
  // cap", "bad Content-Length <quoted rest of line>: <parse error>".
  base::Result<std::string> readFrame();

 private:
  // One line with its "\n" (the bytes up to the stream's end when it has none, with an error).
  base::Error readLine(std::string& line);
  // Exactly n bytes into out.
  base::Error readFull(char* out, size_t n);
  // Refills the buffer (which is empty); ErrEOF at the end of the stream.
  base::Error fill();
  base::Error readSome(char* out, size_t n, size_t& got);

  int fd_;
  int wake_fd_;
  char buf_[kReadBuffer];
  size_t start_ = 0;
  size_t end_ = 0;
};

class conn {
 public:
  using NotifyHandler = std::function<void(std::string_view method, std::string_view params)>;
  using RequestHandler =
      std::function<void(int64_t id, std::string_view method, std::string_view params)>;

  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Sends one request and waits for its answer, for the failure of the connection or for the end
  // of ctx, whichever comes first (no time limit of its own). An answer with "error" is returned
  // as an rpcError; otherwise the raw "result" text (possibly "null", or empty when the server
  // sent none). Without params the request carries no "params" key.
  base::Result<std::string> call(const base::Context& ctx, std::string_view method);
  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 base::Json params);
  // Frames and writes one message (a notification, or the answer to a server request). A write
  // error is returned to the writer; it does not close the connection.
  base::Error writeMsg(const outMsg& msg);
  // writeMsg of a notification, without or with parameters.
  base::Error notify(std::string_view method);
  base::Error notify(std::string_view method, base::Json params);
  // writeMsg of the answer to server request id (result null when absent).
  base::Error reply(int64_t id, optJson result = optJson());

  // The error that ended the reader; no error while the connection is open.
  base::Error failure() const;
  // A context that ends when the reader has ended (its Cause() is failure()).
  const base::Context& closed() const { return closed_; }

 private:
  friend std::unique_ptr<conn> newConn(fileutil::Fd w, fileutil::Fd r, NotifyHandler onNotify,
                                       RequestHandler onRequest);
  struct mailbox;
  conn(fileutil::Fd w, fileutil::Fd r, NotifyHandler onNotify, RequestHandler onRequest);

  base::Result<std::string> request(const base::Context& ctx, std::string_view method,
                                    optJson params);
  void readLoop();
  void dispatch(inMsg msg);
  void fail(base::Error err);
  base::Error writeFrame(std::string_view body);

  fileutil::Fd w_;
  fileutil::Fd r_;
  fileutil::Fd wake_;  // eventfd that ends the reader when the connection is destroyed
  std::mutex writeMu_;

  std::mutex mu_;
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<mailbox>> pending_;

  NotifyHandler onNotify_;
  RequestHandler onRequest_;

  // The failure record: err_ is set once, before closed_ ends.
  std::once_flag closeOnce_;
  base::Error err_;
  base::Context closed_;
  base::CancelFunc closeSignal_;

  std::jthread reader_;
};

// A connection over a server's standard input (w) and output (r), which it owns: the reader task
// starts at once. Either handler may be empty. The connection never closes w while it lives; the
// owner of the server process ends the server. Destroying the connection stops its reader (not
// from inside a handler, which runs on the reader).
std::unique_ptr<conn> newConn(fileutil::Fd w, fileutil::Fd r, conn::NotifyHandler onNotify,
                              conn::RequestHandler onRequest);

}  // namespace kestovan::lsp
