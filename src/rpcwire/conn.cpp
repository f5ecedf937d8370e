#include "rpcwire/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "proc/command.h"
#include "rpcwire/bootstrap.h"
#include "rpcwire/errors.h"
#include "rpcwire/framing.h"
#include "rpcwire/json_check.h"
#include "rpcwire/value.h"

namespace kestovan::rpcwire {

HandlerResponse RespondThen(Value result, std::function<void(const base::Error&)> after) {
  HandlerResponse r(std::move(result));
  r.AfterWrite = std::move(after);
  return r;
}

namespace {

// What a pending request receives: the raw result, or the error of the answer or of the end.
struct rpcResult {
  std::string result;
  base::Error err;
};
using resultQueue = base::Chan<rpcResult>;

// A queued notification: its handler, the line its params point into.
struct notificationCall {
  const NotificationHandler* handler = nullptr;
  std::shared_ptr<const std::string> line;
  std::string_view params;
};

const base::Error ErrShortWrite = base::NewError("rpcwire: short write");

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The id a response echoes: the request's raw id as received. Only a non-strict peer can send an
// object or array id; its white space is taken out, as every raw value is written compactly.
std::string echoID(std::string_view raw) {
  if (!raw.empty() && (raw.front() == '{' || raw.front() == '[')) {
    if (auto c = base::CompactJsonText(raw, /*escape_html=*/false)) return std::move(*c);
  }
  return std::string(raw);
}

// The envelope in its fixed key order, empty members left out. Params, results, error data and
// ids are inserted as the compact JSON text they already are; the envelope's own strings (method,
// error message) are written with "<", ">" and "&" as they are.
struct errorObject {
  int64_t code = 0;
  std::string_view message;
  std::string_view data;  // empty: none
};

std::string buildFrame(std::string_view id, std::string_view method, std::string_view params,
                       std::string_view result, const errorObject* error) {
  std::string out;
  out.reserve(64 + id.size() + method.size() + params.size() + result.size() +
              (error != nullptr ? error->message.size() + error->data.size() : 0));
  out += R"({"jsonrpc":"2.0")";
  if (!id.empty()) {
    out += R"(,"id":)";
    out += id;
  }
  if (!method.empty()) {
    out += R"(,"method":)";
    base::AppendJsonString(out, method, /*escape_html=*/false);
  }
  if (!params.empty()) {
    out += R"(,"params":)";
    out += params;
  }
  if (!result.empty()) {
    out += R"(,"result":)";
    out += result;
  }
  if (error != nullptr) {
    out += R"(,"error":{"code":)";
    out += std::to_string(error->code);
    out += R"(,"message":)";
    base::AppendJsonString(out, error->message, /*escape_html=*/false);
    if (!error->data.empty()) {
      out += R"(,"data":)";
      out += error->data;
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

// Handler tasks on a pool of worker threads that grows up to the number of slots and reuses idle
// workers, so a request costs a hand-over rather than a thread start. A slot is taken on the read
// loop without waiting and freed when its task has returned; there are never more workers than
// slots, and never fewer workers than taken slots, so every queued task has a worker to take it.
class workerPool {
 public:
  explicit workerPool(int slots) : slots_(slots) {}
  ~workerPool() { stopAndJoin(); }

  bool tryTake() {
    std::lock_guard lock(mu_);
    if (taken_ >= slots_) return false;
    ++taken_;
    return true;
  }

  // Runs task on a worker, for the slot taken before; an error (and the slot freed) when no
  // worker could be started.
  base::Error run(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (static_cast<int>(workers_.size()) < taken_) {
      try {
        workers_.emplace_back([this] { loop(); });
      } catch (const std::system_error& e) {
        queue_.pop_back();
        --taken_;
        return base::NewError(std::string("rpcwire: start handler task: ") + e.what());
      }
    }
    cv_.notify_one();
    return {};
  }

  // Lets the workers finish the queued tasks, then joins them.
  void stopAndJoin() {
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      workers.swap(workers_);
    }
    cv_.notify_all();
    for (auto& w : workers) w.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds (its line) goes before its slot
      lock.lock();
      --taken_;
    }
  }

  const int slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
  int taken_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Conn::impl {
  impl(std::shared_ptr<BufferedReader> in, int out, std::function<base::Error(std::string_view)> wf,
       Options o)
      : r(std::move(in)),
        w(out),
        writeFn(std::move(wf)),
        opts(std::move(o)),
        slots(opts.MaxConcurrentHandlers) {
    if (opts.MaxQueuedNotifications > 0) {
      notifyQueue = std::make_unique<base::Chan<notificationCall>>(
          static_cast<size_t>(opts.MaxQueuedNotifications));
    }
  }

  static Options withDefaults(Options o) {
    if (o.Name.empty()) o.Name = "rpcwire";
    if (o.MaxConcurrentHandlers <= 0) o.MaxConcurrentHandlers = 64;
    return o;
  }

  const std::shared_ptr<BufferedReader> r;
  const int w;  // -1 when frames go to writeFn
  const std::function<base::Error(std::string_view)> writeFn;
  const Options opts;

  std::mutex wmu;  // held while one whole frame is written
  // The first failed write, under wmu: the stream may end inside a frame, so nothing more is
  // written after it and every later frame fails with it at once.
  base::Error writeErr;

  std::atomic<int64_t> nextID{0};

  std::mutex pmu;
  std::unordered_map<int64_t, std::shared_ptr<resultQueue>> pending;

  // Entered before Serve, read without a lock afterwards.
  std::map<std::string, RequestHandler, std::less<>> reqH;
  std::map<std::string, NotificationHandler, std::less<>> notH;

  std::once_flag closeOnce;
  std::atomic<bool> closed{false};
  std::mutex closeMu;
  base::Error closeErr;

  workerPool slots;
  std::unique_ptr<base::Chan<notificationCall>> notifyQueue;

  std::atomic<bool> served{false};

  // ---- state --------------------------------------------------------------------------------

  base::Error terminalError() {
    std::lock_guard lock(closeMu);
    return closeErr;
  }

  // What a request refused or ended by the shutdown receives.
  base::Error closedError() {
    if (base::Error err = terminalError()) return err;
    return base::NewError(fmt::format("{}: connection closed", opts.Name));
  }

  void shutdown(const base::Error& err) {
    std::call_once(closeOnce, [&] {
      {
        std::lock_guard lock(closeMu);
        closeErr = err;
      }
      closed.store(true, std::memory_order_release);
      const base::Error end = closedError();
      std::lock_guard lock(pmu);
      for (auto& [id, queue] : pending) queue->TrySend(rpcResult{{}, end});
      pending.clear();
    });
  }

  void fail(const base::Error& err) {
    if (!err) return;
    shutdown(err);
    r->Close();
  }

  // ---- writing ------------------------------------------------------------------------------

  base::Error writeTimedOut() const { return base::NewError("rpcwire: write timed out"); }

  // After EAGAIN: a blocking descriptor only says so when its own send time-out elapsed, which
  // ends the write; a non-blocking one is waited on, for at most WriteTimeout.
  base::Error waitWritable() const {
    const int flags = ::fcntl(w, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) return writeTimedOut();
    const auto limit = opts.WriteTimeout;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int wait_ms = -1;
      if (limit.count() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return writeTimedOut();
        wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      struct pollfd p = {w, POLLOUT, 0};
      const int n = ::poll(&p, 1, wait_ms);
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return base::ErrnoError("rpcwire: write");
    }
  }

  base::Error writeFrame(const std::string& frame) {
    const auto size = static_cast<int64_t>(frame.size());
    if (opts.MaxOutboundBytes > 0 && size > opts.MaxOutboundBytes) {
      return base::MakeError<FrameTooLargeError>("outbound", size, opts.MaxOutboundBytes);
    }
    std::lock_guard lock(wmu);
    if (writeErr) return writeErr;
    if (writeFn) {
      base::Error err;
      try {
        err = writeFn(frame);
      } catch (...) {
        err = base::NewError(
            fmt::format("{}: write: {}", opts.Name, exceptionText(std::current_exception())));
      }
      if (err) writeErr = err;
      return err;
    }
    size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::write(w, frame.data() + done, frame.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (base::Error err = waitWritable()) return writeErr = err;
          continue;
        }
        return writeErr = base::ErrnoError("rpcwire: write");
      }
      if (n == 0) return writeErr = ErrShortWrite;
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // An error response; one over the outbound limit is replaced by the size fallback. A write
  // that still fails fails the connection.
  void writeError(std::string_view id, int64_t code, std::string message, const Value* data,
                  bool fallback = false) {
    std::string data_text;
    if (data != nullptr && data->Given()) {
      auto text = data->MarshalCompact();
      if (!text) {
        code = kInternalError;
        message = "marshal error data: " + text.error().Message();
      } else if (*text != "null") {
        data_text = std::move(*text);
      }
    }
    const errorObject e{code, message, data_text};
    base::Error err = writeFrame(buildFrame(id, {}, {}, {}, &e));
    if (err && !fallback && base::As<FrameTooLargeError>(err) != nullptr) {
      writeError(id, kInternalError, "error response exceeds frame size limit", nullptr, true);
      return;
    }
    fail(err);
  }

  void writeHandlerError(std::string_view id, const base::Error& err) {
    if (const RPCError* rpc = base::As<RPCError>(err)) {
      writeError(id, rpc->Code, rpc->Msg, &rpc->Data);
      return;
    }
    writeError(id, kInternalError, err.Message(), nullptr);
  }

  // ---- serving ------------------------------------------------------------------------------

  // A hook's exception is its error, so that nothing it throws ends the read loop.
  static base::Error callHook(
      const std::function<base::Error(std::string_view, std::string_view)>& hook,
      std::string_view method, std::string_view params) {
    try {
      return hook(method, params);
    } catch (...) {
      return base::NewError(exceptionText(std::current_exception()));
    }
  }

  void runAfterWrite(const std::function<void(const base::Error&)>& after, const base::Error& err) {
    if (!after) return;
    try {
      after(err);
    } catch (...) {
      fail(base::NewError(fmt::format("{}: after-response callback panic: {}", opts.Name,
                                      exceptionText(std::current_exception()))));
    }
  }

  // One request, on its task.
  void serveRequest(const base::Context& ctx, const std::string& id, const std::string& method,
                    std::string_view params) {
    auto h = reqH.find(method);
    if (h == reqH.end()) {
      writeError(id, kMethodNotFound, "method not found: " + method, nullptr);
      return;
    }
    base::Result<HandlerResponse> res = base::Fail(base::Error());
    try {
      res = h->second(ctx, params);
    } catch (...) {
      res = base::Fail(base::NewError(exceptionText(std::current_exception())));
    }
    if (!res) {
      writeHandlerError(id, res.error());
      return;
    }
    auto text = res->Result.MarshalCompact();
    if (!text) {
      writeError(id, kInternalError, "marshal result: " + text.error().Message(), nullptr);
      runAfterWrite(res->AfterWrite, text.error());
      return;
    }
    base::Error err = writeFrame(buildFrame(id, {}, {}, *text, nullptr));
    if (err) {
      if (base::As<FrameTooLargeError>(err) != nullptr) {
        writeError(id, kInternalError, "response exceeds frame size limit", nullptr);
      } else {
        fail(err);
      }
    }
    runAfterWrite(res->AfterWrite, err);
  }

  static void runNotification(const base::Context& ctx, const notificationCall& call) {
    // A notification has nobody to answer: what its handler throws goes no further.
    try {
      (*call.handler)(ctx, call.params);
    } catch (...) {
    }
  }

  void dispatchNotification(const base::Context& ctx, const std::shared_ptr<std::string>& line,
                            const detail::inbound& f) {
    if (opts.BeforeNotification && callHook(opts.BeforeNotification, f.Method, f.Params)) return;
    auto h = notH.find(f.Method);
    if (h == notH.end()) return;
    notificationCall call{&h->second, line, f.Params};
    if (notifyQueue) {
      if (!notifyQueue->TrySend(std::move(call))) {
        fail(base::NewError(fmt::format("{}: notification queue overflow", opts.Name)));
      }
      return;
    }
    if (!slots.tryTake()) return;  // dropped: a notification is never answered
    // A task that cannot start drops the notification the same way.
    (void)slots.run([ctx, call = std::move(call)] { runNotification(ctx, call); });
  }

  void dispatchRequest(const base::Context& ctx, const std::shared_ptr<std::string>& line,
                       detail::inbound& f) {
    std::string id = echoID(f.ID);
    if (opts.BeforeRequest) {
      if (base::Error err = callHook(opts.BeforeRequest, f.Method, f.Params)) {
        writeHandlerError(id, err);
        return;
      }
    }
    if (!slots.tryTake()) {
      writeError(id, kServerBusy, "server busy", nullptr);
      return;
    }
    base::Error err = slots.run([this, ctx, line, id, method = std::move(f.Method),
                                 params = f.Params] { serveRequest(ctx, id, method, params); });
    if (err) writeError(id, kInternalError, err.Message(), nullptr);
  }

  void resolve(const detail::inbound& f) {
    int64_t id = 0;
    const char* end = f.ID.data() + f.ID.size();
    auto [ptr, ec] = std::from_chars(f.ID.data(), end, id);
    if (ec != std::errc() || ptr != end) return;  // string, null, fraction, out of range
    std::shared_ptr<resultQueue> queue;
    {
      std::lock_guard lock(pmu);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // the caller gave up, or an id never sent
      queue = std::move(it->second);
      pending.erase(it);
    }
    if (f.HasError) {
      queue->TrySend(rpcResult{
          {},
          base::MakeError<ResponseError>(f.ErrorCode, f.ErrorMessage, std::string(f.ErrorData))});
    } else {
      queue->TrySend(rpcResult{std::string(f.Result), {}});
    }
  }

  // One line, on the read loop. text is the line without its surrounding white space. True when
  // the line may have been handed to a task (a request or notification): it is then theirs.
  bool dispatch(const base::Context& ctx, const std::shared_ptr<std::string>& line,
                std::string_view text) {
    // The text is checked once, here; the envelope's scanner then trusts it.
    if (!ValidJSON(text)) {
      writeError("null", kParseError, "parse error", nullptr);
      return false;
    }
    detail::inbound f;
    if (detail::decodeInbound(text, f)) {
      if (opts.StrictJSONRPC) {
        writeError("null", kInvalidRequest, "invalid request", nullptr);
      } else {
        writeError("null", kParseError, "parse error", nullptr);
      }
      return false;
    }
    if (opts.StrictJSONRPC && detail::checkStrictRules(f)) {
      writeError(ResponseIDForError(f.ID), kInvalidRequest, "invalid request", nullptr);
      return false;
    }
    if (closed.load(std::memory_order_acquire)) return false;
    if (!f.Method.empty()) {
      if (f.ID.empty()) {
        dispatchNotification(ctx, line, f);
      } else {
        dispatchRequest(ctx, line, f);
      }
      return true;
    }
    if (f.ID.empty()) {
      writeError("null", kInvalidRequest, "invalid request", nullptr);
      return false;
    }
    resolve(f);
    return false;
  }

  base::Error serve(const base::Context& parent) {
    if (served.exchange(true)) {
      return base::NewError(fmt::format("{}: serve called more than once", opts.Name));
    }
    auto derived = base::WithCancel(parent);
    const base::Context ctx = derived.first;
    const base::CancelFunc cancel = derived.second;
    std::jthread worker;
    if (notifyQueue) {
      worker = std::jthread([this, &ctx] {
        while (auto call = notifyQueue->Recv()) runNotification(ctx, *call);
      });
    }
    base::Error stop;
    auto line = std::make_shared<std::string>();
    for (;;) {
      // A huge line's memory is not kept for the rest of the connection.
      if (line->capacity() > 4 * kReadBufferBytes) line = std::make_shared<std::string>();
      bool eof = false;
      if (base::Error err = r->ReadLine(*line, opts.MaxInboundBytes, eof)) {
        if (base::As<FrameTooLargeError>(err) != nullptr) {
          stop = base::Errorf("{}: message exceeds size limit: {}", opts.Name, err);
        } else {
          stop = err;
          // The stream's own failure (not our closing) is what every waiting request reports.
          if (r->FromFunction() && !base::Is(err, ErrReaderClosed)) shutdown(err);
        }
        break;
      }
      const std::string_view text = TrimJSONSpace(*line);
      // A line handed to a task stays with it; the next one is read into a fresh string.
      if (!text.empty() && dispatch(ctx, line, text)) line = std::make_shared<std::string>();
      if (eof) break;
      if (parent.Done()) {
        stop = parent.Err();
        break;
      }
    }
    cancel();
    if (notifyQueue) notifyQueue->Close();
    if (worker.joinable()) worker.join();
    slots.stopAndJoin();
    base::Error terminal = terminalError();
    shutdown(base::Error());
    return terminal ? terminal : stop;
  }

  base::Result<std::string> request(const base::Context& ctx, std::string_view method,
                                    const Value& params) {
    auto text = params.MarshalCompact();
    if (!text) return base::Fail(text.error());
    const int64_t id = nextID.fetch_add(1, std::memory_order_relaxed) + 1;
    auto queue = std::make_shared<resultQueue>(1);
    bool refused = false;
    {
      std::lock_guard lock(pmu);
      if (closed.load(std::memory_order_acquire)) {
        refused = true;
      } else {
        pending.emplace(id, queue);
      }
    }
    if (refused) return base::Fail(closedError());
    struct leave {
      impl* c;
      int64_t id;
      ~leave() {
        std::lock_guard lock(c->pmu);
        c->pending.erase(id);
      }
    } cleanup{this, id};
    if (base::Error err = writeFrame(buildFrame(std::to_string(id), method, *text, {}, nullptr))) {
      if (base::As<FrameTooLargeError>(err) == nullptr) fail(err);
      return base::Fail(err);
    }
    std::optional<rpcResult> got = queue->Recv(ctx);
    if (!got) return base::Fail(ctx.Err() ? ctx.Err() : closedError());
    if (got->err) return base::Fail(std::move(got->err));
    return std::move(got->result);
  }

  base::Error notify(std::string_view method, const Value& params) {
    auto text = params.MarshalCompact();
    if (!text) return text.error();
    base::Error err = writeFrame(buildFrame({}, method, *text, {}, nullptr));
    if (err && base::As<FrameTooLargeError>(err) == nullptr) fail(err);
    return err;
  }
};

Conn::Conn(int in_fd, int out_fd, Options opts)
    : Conn(std::make_shared<BufferedReader>(in_fd), out_fd, std::move(opts)) {}

Conn::Conn(std::shared_ptr<BufferedReader> in, int out_fd, Options opts)
    : impl_(std::make_unique<impl>(std::move(in), out_fd, nullptr,
                                   impl::withDefaults(std::move(opts)))) {
  // A peer that has gone makes a write fail with EPIPE instead of ending the process.
  proc::IgnoreSigpipeOnce();
}

Conn::Conn(std::shared_ptr<BufferedReader> in, std::function<base::Error(std::string_view)> write,
           Options opts)
    : impl_(std::make_unique<impl>(std::move(in), -1, std::move(write),
                                   impl::withDefaults(std::move(opts)))) {
  // The stream behind write may be a pipe to a child program.
  proc::IgnoreSigpipeOnce();
}

Conn::~Conn() = default;

void Conn::Handle(std::string method, RequestHandler h) {
  impl_->reqH.insert_or_assign(std::move(method), std::move(h));
}

void Conn::HandleNotify(std::string method, NotificationHandler h) {
  impl_->notH.insert_or_assign(std::move(method), std::move(h));
}

base::Error Conn::Serve(const base::Context& ctx) { return impl_->serve(ctx); }

base::Result<std::string> Conn::Request(const base::Context& ctx, std::string_view method,
                                        const Value& params) {
  return impl_->request(ctx, method, params);
}

base::Error Conn::Notify(std::string_view method, const Value& params) {
  return impl_->notify(method, params);
}

}  // namespace kestovan::rpcwire
