/*
 * Turns framed bytes into answers for waiting callers, and outgoing messages into frames. A call
 * takes an id in request, leaves a mailbox under it in pending_, writes through encodeOutMsg and
 * writeFrame, and then sleeps on the mailbox. Incoming bytes pass through readFrame and
 * decodeInMsg to dispatch, which fills the mailbox or runs a handler. When readFrame fails, fail
 * stores err_ and then ends closed_, which wakes the sleepers; that order lets err_ be read
 * without a lock once closed_ is done.
 */
#include "lsp/wire.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_members.h"
#include "base/unicode.h"
#include "proc/command.h"

namespace kestovan::lsp {

const base::Error ErrEOF = base::NewError("EOF");
const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
const base::Error ErrConnClosed = base::NewError("read: connection closed");

optJson::optJson(base::Json v) : v_(std::make_shared<const base::Json>(std::move(v))) {}

std::string rpcError::Message() const { return fmt::format("lsp error {}: {}", Code, Msg); }

// ---- messages -------------------------------------------------------------------------------

std::optional<inMsg> decodeInMsg(std::string_view body) {
  namespace jd = base::jsondecode;
  std::vector<std::optional<std::string_view>> m;
  if (!jd::ScanMembers(body, {"id", "method", "result", "error", "params"}, m)) return {};
  inMsg msg;
  // A null id counts as no id, so an answer carrying one is later dropped by dispatch instead of
  // being matched to a call.
  if (m[0] && *m[0] != "null") {
    int64_t id = 0;
    if (!jd::DecodeIntMember(m[0], id)) return {};
    msg.ID = id;
  }
  if (!jd::DecodeStringMember(m[1], msg.Method)) return {};
  // Kept as raw text, so a result of null arrives as "null" while a missing one stays empty.
  if (m[2]) msg.Result.assign(*m[2]);
  if (m[3] && *m[3] != "null") {
    std::vector<std::optional<std::string_view>> e;
    if (!jd::ScanMembers(*m[3], {"code", "message"}, e)) return {};
    int64_t code = 0;
    std::string text;
    if (!jd::DecodeIntMember(e[0], code) || !jd::DecodeStringMember(e[1], text)) return {};
    msg.Error.emplace(code, std::move(text));
  }
  if (m[4]) msg.Params.assign(*m[4]);
  return msg;
}

std::string encodeOutMsg(const outMsg& msg) {
  base::Json j = base::Json::object();
  j["jsonrpc"] = msg.JSONRPC;
  if (msg.ID) j["id"] = *msg.ID;
  if (!msg.Method.empty()) j["method"] = msg.Method;
  if (msg.Params) j["params"] = *msg.Params;
  // A message without a method is an answer, and its result key is written even when there is no
  // value.
  if (msg.Method.empty()) j["result"] = msg.Result ? *msg.Result : base::Json(nullptr);
  return base::CompactJson(j);
}

// ---- frameReader ----------------------------------------------------------------------------

frameReader::frameReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

// Blocks until at least one byte, the end of the stream, a wake-up or an error. n must be above 0,
// since a read of 0 bytes is taken as the end of the stream.
base::Error frameReader::readSome(char* out, size_t n, size_t& got) {
  got = 0;
  for (;;) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int rc = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read: poll");
    }
    // Checked before the read, so a wake-up wins even when input is waiting; otherwise a server
    // that keeps talking could hold up the destructor.
    if (wake_fd_ >= 0 && fds[1].revents != 0) return ErrConnClosed;
    const ssize_t r = ::read(fd_, out, n);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::ErrnoError("read");
    }
    if (r == 0) return ErrEOF;
    got = static_cast<size_t>(r);
    return {};
  }
}

base::Error frameReader::fill() {
  size_t got = 0;
  // On failure got stays 0, which leaves start_ == end_ and the buffer empty.
  base::Error err = readSome(buf_, sizeof(buf_), got);
  start_ = 0;
  end_ = got;
  return err;
}

base::Error frameReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (start_ == end_) {
      if (base::Error err = fill()) return err;
    }
    const char* from = buf_ + start_;
    const void* nl = std::memchr(from, '\n', end_ - start_);
    if (nl != nullptr) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - from) + 1;
      line.append(from, n);
      start_ += n;
      return {};
    }
    // No newline in the buffer yet: keep this piece and refill, so a line may be longer than the
    // buffer.
    line.append(from, end_ - start_);
    start_ = end_;
  }
}

base::Error frameReader::readFull(char* out, size_t n) {
  size_t done = std::min(n, end_ - start_);
  std::memcpy(out, buf_ + start_, done);
  start_ += done;
  // The rest goes straight into out: a large body is not copied through the buffer.
  while (done < n) {
    size_t got = 0;
    base::Error err = readSome(out + done, n - done, got);
    // With 10 bytes announced, a stream that ends after 4 gives ErrUnexpectedEOF, but one that
    // ends before the first body byte gives plain ErrEOF.
    if (err) return base::Is(err, ErrEOF) && done > 0 ? ErrUnexpectedEOF : err;
    done += got;
  }
  return {};
}

base::Result<std::string> frameReader::readFrame() {
  int64_t length = -1;
  std::string line;
  for (;;) {
    if (base::Error err = readLine(line)) return base::Fail(err);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) break;
    constexpr std::string_view kHeader = "Content-Length:";
    // The match is case-sensitive, and other headers are skipped. If the header is repeated, the
    // last value counts.
    if (!line.starts_with(kHeader)) continue;
    const std::string_view rest = std::string_view(line).substr(kHeader.size());
    auto n = base::Atoi(base::TrimUnicodeSpace(rest));
    if (!n) {
      return base::Fail(base::Errorf("bad Content-Length {}: {}", base::Quote(rest), n.error()));
    }
    length = *n;
  }
  // Catches both the initial -1 and a negative number sent by the server.
  if (length < 0) return base::Fail(base::NewError("missing Content-Length header"));
  // Must come before the body is allocated, because length is whatever the server announced.
  if (length > kMaxFrame) {
    return base::Fail(base::NewError(
        fmt::format("Content-Length {} exceeds the {}-byte frame cap", length, kMaxFrame)));
  }
  std::string body(static_cast<size_t>(length), '\0');
  if (base::Error err = readFull(body.data(), body.size())) return base::Fail(err);
  return body;
}

// ---- conn -----------------------------------------------------------------------------------

// The answer slot of one call: filled at most once by the reader, woken also by the end of the
// connection and of the caller's context.
struct conn::mailbox {
  std::mutex m;
  std::condition_variable cv;
  std::optional<inMsg> msg;

  void wake() {
    // Taking m keeps the wake-up from falling between the waiter's check of its condition and its
    // going to sleep, where it would be lost.
    std::lock_guard lock(m);
    cv.notify_all();
  }
};

std::unique_ptr<conn> newConn(fileutil::Fd w, fileutil::Fd r, conn::NotifyHandler onNotify,
                              conn::RequestHandler onRequest) {
  proc::IgnoreSigpipeOnce();
  std::unique_ptr<conn> c(
      new conn(std::move(w), std::move(r), std::move(onNotify), std::move(onRequest)));
  // Started only after the constructor has finished, so readLoop sees every member initialised.
  // The raw pointer stays valid because the destructor joins the thread.
  c->reader_ = std::jthread([raw = c.get()] { raw->readLoop(); });
  return c;
}

conn::conn(fileutil::Fd w, fileutil::Fd r, NotifyHandler onNotify, RequestHandler onRequest)
    : w_(std::move(w)),
      r_(std::move(r)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      onNotify_(std::move(onNotify)),
      onRequest_(std::move(onRequest)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  closed_ = std::move(ctx);
  closeSignal_ = std::move(cancel);
}

conn::~conn() {
  if (reader_.joinable()) {
    if (wake_) {
      // Any nonzero count makes the eventfd readable, which gets the reader out of poll; the join
      // then waits for a running handler to return.
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
    }
    reader_.join();
  }
}

base::Error conn::failure() const {
  // Done() must be tested first: err_ is written before closed_ ends and not changed afterwards.
  if (!closed_.Done()) return {};
  return err_;
}

void conn::fail(base::Error err) {
  std::call_once(closeOnce_, [&] {
    err_ = std::move(err);
    closeSignal_.Cancel(err_);
  });
}

base::Error conn::writeFrame(std::string_view body) {
  const std::string header = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  std::lock_guard lock(writeMu_);
  struct iovec iov[2] = {{const_cast<char*>(header.data()), header.size()},
                         {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    const ssize_t n = ::writev(w_.get(), iov + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write");
    }
    size_t left = static_cast<size_t>(n);
    // writev may stop anywhere, so finished parts are skipped and the rest is resumed. For a
    // 5-byte body the header is 21 bytes; if 23 are written, the header is done and the body goes
    // on at offset 2 with 3 bytes left. An empty body counts as finished along with the header.
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

base::Error conn::writeMsg(const outMsg& msg) { return writeFrame(encodeOutMsg(msg)); }

base::Error conn::notify(std::string_view method) {
  outMsg msg;
  msg.Method = std::string(method);
  return writeMsg(msg);
}

base::Error conn::notify(std::string_view method, base::Json params) {
  outMsg msg;
  msg.Method = std::string(method);
  msg.Params = optJson(std::move(params));
  return writeMsg(msg);
}

base::Error conn::reply(int64_t id, optJson result) {
  outMsg msg;
  msg.ID = id;
  msg.Result = std::move(result);
  return writeMsg(msg);
}

base::Result<std::string> conn::call(const base::Context& ctx, std::string_view method) {
  return request(ctx, method, optJson());
}

base::Result<std::string> conn::call(const base::Context& ctx, std::string_view method,
                                     base::Json params) {
  return request(ctx, method, optJson(std::move(params)));
}

base::Result<std::string> conn::request(const base::Context& ctx, std::string_view method,
                                        optJson params) {
  auto box = std::make_shared<mailbox>();
  int64_t id = 0;
  {
    // Registered before the write, since the answer can arrive before writeMsg returns.
    std::lock_guard lock(mu_);
    id = ++nextID_;
    pending_.emplace(id, box);
  }
  struct unregister {
    conn* c;
    int64_t id;
    // Runs on every way out of request, so pending_ keeps no entry for a call that failed or gave
    // up. The reader may still hold the mailbox at that moment, which is why it is shared.
    ~unregister() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregisterOnExit{this, id};

  outMsg req;
  req.ID = id;
  req.Method = std::string(method);
  req.Params = std::move(params);
  if (base::Error err = writeMsg(req)) return base::Fail(err);

  std::optional<inMsg> answer;
  {
    auto onCtx = ctx.OnCancel([&box] { box->wake(); });
    auto onClosed = closed_.OnCancel([&box] { box->wake(); });
    std::unique_lock lock(box->m);
    // The condition also covers a connection or context that had ended before the wait began.
    box->cv.wait(lock, [&] { return box->msg.has_value() || closed_.Done() || ctx.Done(); });
    answer = std::move(box->msg);
  }
  // An answer that did arrive wins over a closed connection, and a closed connection wins over an
  // ended context.
  if (!answer) {
    if (closed_.Done()) return base::Fail(err_);
    return base::Fail(ctx.Err());
  }
  if (answer->Error) return base::Fail(base::MakeError<rpcError>(*answer->Error));
  return std::move(answer->Result);
}

void conn::dispatch(inMsg msg) {
  // The method alone separates server messages from answers. Handlers run on the reader thread, so
  // one that waits in call would block the thread that has to deliver its answer; reply only
  // writes and is fine.
  if (!msg.Method.empty()) {
    if (msg.ID) {
      if (onRequest_) onRequest_(*msg.ID, msg.Method, msg.Params);
    } else if (onNotify_) {
      onNotify_(msg.Method, msg.Params);
    }
    return;
  }
  if (!msg.ID) return;
  std::shared_ptr<mailbox> box;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*msg.ID);
    if (it != pending_.end()) box = it->second;
  }
  // No mailbox means the caller has already left or the id was never issued; the answer is
  // dropped.
  if (!box) return;
  std::lock_guard lock(box->m);
  // A mailbox holds one answer; a second answer with the same id is dropped.
  if (!box->msg) box->msg = std::move(msg);
  box->cv.notify_all();
}

void conn::readLoop() {
  frameReader reader(r_.get(), wake_ ? wake_.get() : -1);
  for (;;) {
    auto body = reader.readFrame();
    if (!body) {
      fail(body.error());
      return;
    }
    // A body that doesn't decode is skipped and reading goes on, because its announced length was
    // consumed and the next frame starts in the right place.
    if (auto msg = decodeInMsg(*body)) dispatch(std::move(*msg));
  }
}

}  // namespace kestovan::lsp
