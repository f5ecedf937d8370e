#include "acp/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/json_members.h"
#include "fileutil/fd.h"

namespace kestovan::acp {

namespace {

namespace jd = base::jsondecode;

// What an outbound request is handed: the raw "result", or the error of the answer or of the
// connection's end.
struct rpcResult {
  std::string result;
  base::Error err;
};

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trailing newlines and carriage returns off, then the four white-space bytes at both ends.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && isLineSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLineSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads lines from a descriptor through a buffer of kReadBufferBytes. A line that fits the buffer
// is handed out in place; only a longer one is gathered, and only up to kMaxLineBytes.
class lineReader {
 public:
  lineReader(int fd, int wake_fd)
      : fd_(fd), wake_fd_(wake_fd), buf_(std::make_unique<char[]>(kReadBufferBytes)) {}

  // The next line (its newline included, when it has one) or, at the end of the input, the
  // remainder without a newline (possibly empty) together with eof. The view is valid until the
  // next call.
  base::Error next(const base::Context& ctx, std::string_view& line, bool& eof) {
    eof = false;
    line = {};
    if (gathered_) {
      gathered_ = false;
      // A huge line's memory is not kept for the rest of the connection.
      if (acc_.capacity() > 4 * kReadBufferBytes) {
        std::string().swap(acc_);
      } else {
        acc_.clear();
      }
    }
    for (;;) {
      if (start_ < end_) {
        const char* from = buf_.get() + start_;
        const size_t avail = end_ - start_;
        const void* nl = std::memchr(from, '\n', avail);
        const size_t n =
            nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : avail;
        start_ += n;
        if (nl != nullptr && acc_.empty()) {
          line = std::string_view(from, n);
          return {};
        }
        if (base::Error err = gather(from, n)) return err;
        if (nl != nullptr) {
          line = acc_;
          gathered_ = true;
          return {};
        }
      }
      size_t got = 0;
      if (base::Error err = fill(ctx, got)) return err;
      if (got == 0) {
        eof = true;
        line = acc_;
        gathered_ = true;
        return {};
      }
    }
  }

 private:
  base::Error gather(const char* from, size_t n) {
    if (acc_.size() + n > kMaxLineBytes) {
      std::string().swap(acc_);
      return ErrMessageTooLarge;
    }
    // Growth is capped at the limit plus one piece, so the largest line bounds the memory.
    if (acc_.size() + n > acc_.capacity()) {
      acc_.reserve(std::min(std::max(acc_.capacity() * 2, acc_.size() + n),
                            kMaxLineBytes + kReadBufferBytes));
    }
    acc_.append(from, n);
    return {};
  }

  // One read into the emptied buffer; got == 0 at the end of the input. The wait is a poll on
  // the input and on the wake descriptor that the context's cancellation signals, so a cancelled
  // context ends a read that would otherwise block until the client writes.
  base::Error fill(const base::Context& ctx, size_t& got) {
    start_ = end_ = 0;
    got = 0;
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("acp: read input: poll");
      }
      if (fds[1].revents != 0) {
        if (ctx.Done()) return ctx.Err();
        continue;
      }
      const ssize_t r = ::read(fd_, buf_.get(), kReadBufferBytes);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return base::ErrnoError("acp: read input");
      }
      end_ = got = static_cast<size_t>(r);
      return {};
    }
  }

  const int fd_;
  const int wake_fd_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string acc_;        // a line longer than what the buffer held
  bool gathered_ = false;  // the last line handed out was acc_
};

// The members of one incoming message, as raw JSON text; absent ones are nullopt.
struct inbound {
  std::optional<std::string> id;
  std::string method;
  std::optional<std::string> params;
  std::optional<std::string> result;
  bool has_error = false;
  std::string error_message;
};

// Decodes a line as a record would be: "method" a string (or null), "error" an object (or null)
// with an integer "code" and a string "message"; "id", "params" and "result" any JSON. False
// when the line is not a JSON object or a member has the wrong type.
bool decodeInbound(std::string_view line, inbound& msg) {
  std::vector<std::optional<std::string_view>> m;
  if (!jd::ScanMembers(line, {"id", "method", "params", "result", "error"}, m)) return false;
  if (m[0]) msg.id.emplace(*m[0]);
  if (!jd::DecodeStringMember(m[1], msg.method)) return false;
  if (m[2]) msg.params.emplace(*m[2]);
  if (m[3]) msg.result.emplace(*m[3]);
  if (m[4] && *m[4] != "null") {
    std::vector<std::optional<std::string_view>> e;
    if (!jd::ScanMembers(*m[4], {"code", "message", "data"}, e)) return false;
    int64_t code = 0;
    if (!jd::DecodeIntMember(e[0], code)) return false;
    if (!jd::DecodeStringMember(e[1], msg.error_message)) return false;
    msg.has_error = true;
  }
  return true;
}

// The base-10 64-bit integer the whole of text is.
std::optional<int64_t> parseID(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace


Reply JsonReply(const base::Json& v, std::function<void()> after) {
  return Reply{base::CompactJson(v), std::move(after)};
}

struct Conn::impl {
  impl(int in, int out) : in_fd(in), out_fd(out) {}

  const int in_fd;
  const int out_fd;

  std::mutex wmu;  // every message is written whole under it

  std::atomic<int64_t> next_id{0};

  std::mutex pmu;
  std::unordered_map<int64_t, std::shared_ptr<base::Chan<rpcResult>>> pending;
  bool closed = false;  // under pmu: set once at shutdown

  std::map<std::string, RequestHandler, std::less<>> req_h;
  std::map<std::string, NotificationHandler, std::less<>> not_h;

  // Handler threads, by number; finished ones list their number and are joined by the reading
  // thread as it goes, so a long connection does not pile up finished threads.
  std::mutex tmu;
  std::map<uint64_t, std::jthread> threads;
  std::vector<uint64_t> finished;
  uint64_t next_thread = 0;

  std::atomic<bool> served{false};

  // ---- writing ------------------------------------------------------------------------------

  // Writes one message and its newline with one lock held, over partial writes.
  base::Error writeLine(const std::string& text) {
    std::lock_guard lock(wmu);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(out_fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          struct pollfd p = {out_fd, POLLOUT, 0};
          if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            return base::ErrnoError("acp: write output: poll");
          }
          continue;
        }
        return base::ErrnoError("acp: write output");
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // Envelopes are written as text: their own strings (the method and the error message) keep <,
  // > and & as they are; params, results and ids are inserted as the final JSON text they
  // already are, so a message body is serialised once.
  static std::string envelopeStart() { return std::string(R"({"jsonrpc":"2.0")"); }
  static void appendMember(std::string& out, std::string_view key, std::string_view raw) {
    out += ",\"";
    out += key;
    out += "\":";
    out += raw;
  }
  static void appendMethod(std::string& out, std::string_view method) {
    out += R"(,"method":)";
    base::AppendJsonString(out, method, false);
  }
  base::Error send(std::string line) {
    line += "}\n";
    return writeLine(line);
  }

  base::Error sendError(const std::optional<std::string>& id, int64_t code,
                        const std::string& message) {
    std::string msg = envelopeStart();
    appendMember(msg, "id", id ? std::string_view(*id) : std::string_view("null"));
    msg += R"(,"error":{"code":)";
    msg += std::to_string(code);
    msg += R"(,"message":)";
    base::AppendJsonString(msg, message, false);
    msg += "}";
    return send(std::move(msg));
  }

  base::Error sendResult(const std::string& id, const std::string& result) {
    std::string msg = envelopeStart();
    appendMember(msg, "id", id);
    appendMember(msg, "result", result);
    return send(std::move(msg));
  }

  // ---- handler threads ----------------------------------------------------------------------

  // Runs fn on a thread of its own; the error when no thread could be started.
  base::Error spawn(std::function<void()> fn) {
    reap();
    std::lock_guard lock(tmu);
    const uint64_t n = next_thread++;
    try {
      threads.emplace(n, std::jthread([this, n, fn = std::move(fn)] {
                        fn();
                        std::lock_guard done(tmu);
                        finished.push_back(n);
                      }));
    } catch (const std::system_error& e) {
      return base::NewError(std::string("acp: start handler thread: ") + e.what());
    }
    return {};
  }

  // Joins the threads that said they finished (each is at most returning from its function).
  void reap() {
    // Joined as this goes out of scope, outside the lock: a finishing thread takes it to list
    // itself.
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(tmu);
      for (uint64_t n : finished) {
        auto it = threads.find(n);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
  }

  void joinAll() {
    std::map<uint64_t, std::jthread> all;
    {
      std::lock_guard lock(tmu);
      all.swap(threads);
      finished.clear();
    }
    all.clear();  // joins each
  }

  // ---- dispatch -----------------------------------------------------------------------------

  void serveRequest(const base::Context& ctx, const std::string& id, const std::string& method,
                    const std::string& params) {
    auto it = req_h.find(method);
    if (it == req_h.end()) {
      sendError(id, kMethodNotFound, "method not found: " + method);
      return;
    }
    base::Result<Reply> reply = callHandler(it->second, ctx, params);
    if (!reply) {
      const base::Error& err = reply.error();
      const RPCError* rpc = base::As<RPCError>(err);
      sendError(id, rpc != nullptr ? rpc->Code : kInternalError, err.Message());
      return;
    }
    base::Result<std::string> result =
        base::CompactJsonText(reply->result.empty() ? std::string_view("null") : reply->result);
    if (!result) {
      sendError(id, kInternalError, "marshal result: " + result.error().Message());
      return;
    }
    // Write errors of responses go nowhere; the follow-up runs only after a written response.
    if (sendResult(id, *result)) return;
    if (reply->after) reply->after();
  }

  static base::Result<Reply> callHandler(const RequestHandler& h, const base::Context& ctx,
                                         const std::string& params) {
    try {
      return h(ctx, params);
    } catch (const std::exception& e) {
      return base::Fail(base::NewError(std::string("internal error: ") + e.what()));
    } catch (...) {
      return base::Fail(base::NewError("internal error"));
    }
  }

  // Classifies one trimmed, non-empty line and dispatches it.
  void dispatch(const base::Context& ctx, std::string_view line) {
    inbound msg;
    if (line == "null") {
      // Decodes as an empty record: neither method nor id.
      sendError(std::nullopt, kInvalidRequest, "invalid request");
      return;
    }
    if (!decodeInbound(line, msg)) {
      sendError(std::nullopt, kParseError, "parse error");
      return;
    }
    if (!msg.method.empty() && msg.id) {
      // The id is echoed as received, only insignificant white space removed.
      base::Result<std::string> id = base::CompactJsonText(*msg.id, false);
      std::string params = msg.params ? std::move(*msg.params) : std::string();
      std::string echo = id ? std::move(*id) : *msg.id;
      base::Error err =
          spawn([this, ctx, echo, method = std::move(msg.method), params = std::move(params)] {
            serveRequest(ctx, echo, method, params);
          });
      if (err) sendError(echo, kInternalError, err.Message());
      return;
    }
    if (!msg.method.empty()) {
      auto it = not_h.find(msg.method);
      if (it == not_h.end()) return;  // unknown notifications are dropped silently
      const NotificationHandler* h = &it->second;
      std::string params = msg.params ? std::move(*msg.params) : std::string();
      // A notification that finds no thread is lost: it has no answer to carry the failure.
      (void)spawn([ctx, h, params = std::move(params)] {
        try {
          (*h)(ctx, params);
        } catch (...) {
          // Nor has a notification handler's failure.
        }
      });
      return;
    }
    if (msg.id) {
      resolve(msg);
      return;
    }
    sendError(std::nullopt, kInvalidRequest, "invalid request");
  }

  // Hands a response to the request waiting for it; anything else is dropped.
  void resolve(inbound& msg) {
    std::optional<int64_t> id = parseID(*msg.id);
    if (!id) return;
    std::shared_ptr<base::Chan<rpcResult>> ch;
    {
      std::lock_guard lock(pmu);
      auto it = pending.find(*id);
      if (it == pending.end()) return;
      ch = std::move(it->second);
      pending.erase(it);
    }
    rpcResult r;
    if (msg.has_error) {
      r.err = base::NewError(std::move(msg.error_message));
    } else if (msg.result) {
      r.result = std::move(*msg.result);
    }
    ch->TrySend(std::move(r));  // the one slot is free: the queue left pending before this
  }

  // Every waiting request learns that the connection ended; later ones fail at once.
  void shutdown() {
    std::unordered_map<int64_t, std::shared_ptr<base::Chan<rpcResult>>> waiting;
    {
      std::lock_guard lock(pmu);
      if (closed) return;
      closed = true;
      waiting.swap(pending);
    }
    for (auto& [id, ch] : waiting) ch->TrySend(rpcResult{{}, ErrConnClosed});
  }
};

Conn::Conn(int in_fd, int out_fd) : impl_(std::make_unique<impl>(in_fd, out_fd)) {}

Conn::~Conn() { impl_->joinAll(); }

void Conn::Handle(std::string method, RequestHandler h) {
  impl_->req_h[std::move(method)] = std::move(h);
}

void Conn::HandleNotify(std::string method, NotificationHandler h) {
  impl_->not_h[std::move(method)] = std::move(h);
}

base::Error Conn::Serve(const base::Context& ctx) {
  if (impl_->served.exchange(true)) return base::NewError("acp: connection already served");
  auto [conn_ctx, cancel] = base::WithCancel(ctx);
  base::Error result;
  {
    fileutil::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
      result = base::ErrnoError("acp: eventfd");
    } else {
      auto reg = conn_ctx.OnCancel([fd = wake.get()] {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
      });
      lineReader reader(impl_->in_fd, wake.get());
      for (;;) {
        std::string_view line;
        bool eof = false;
        base::Error err = reader.next(conn_ctx, line, eof);
        if (err) {
          result = err;
          break;
        }
        line = trimLine(line);
        if (!line.empty()) impl_->dispatch(conn_ctx, line);
        if (eof) break;
        if (conn_ctx.Done()) {
          result = conn_ctx.Err();
          break;
        }
      }
      // reg is released before the wake descriptor closes.
    }
  }
  // Pending requests are failed before the handlers are awaited: a handler waiting on the client
  // under a context that is never cancelled must not hold Serve open.
  cancel();
  impl_->shutdown();
  impl_->joinAll();
  return result;
}

base::Error Conn::Notify(std::string_view method, const base::Json& params) {
  std::string msg = impl::envelopeStart();
  impl::appendMethod(msg, method);
  impl::appendMember(msg, "params", base::CompactJson(params));
  return impl_->send(std::move(msg));
}

base::Result<std::string> Conn::Request(const base::Context& ctx, std::string_view method,
                                        const base::Json& params) {
  const int64_t id = impl_->next_id.fetch_add(1) + 1;
  auto ch = std::make_shared<base::Chan<rpcResult>>(1);
  {
    // Nothing is sent when no answer could be awaited any more.
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::lock_guard lock(impl_->pmu);
    if (impl_->closed) return base::Fail(ErrConnClosed);
    impl_->pending.emplace(id, ch);
  }
  struct unregister {
    impl* c;
    int64_t id;
    ~unregister() {
      std::lock_guard lock(c->pmu);
      c->pending.erase(id);
    }
  } cleanup{impl_.get(), id};

  std::string msg = impl::envelopeStart();
  impl::appendMember(msg, "id", std::to_string(id));
  impl::appendMethod(msg, method);
  impl::appendMember(msg, "params", base::CompactJson(params));
  if (base::Error err = impl_->send(std::move(msg))) return base::Fail(err);

  std::optional<rpcResult> r = ch->Recv(ctx);
  if (!r) return base::Fail(ctx.Err() ? ctx.Err() : ErrConnClosed);
  if (r->err) return base::Fail(r->err);
  return std::move(r->result);
}

}  // namespace kestovan::acp
