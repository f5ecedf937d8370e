#include "remote/workbench/attach/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "proc/command.h"
#include "proc/detached.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/server.h"
#include "rpcwire/bootstrap.h"
#include "rpcwire/json_check.h"

namespace kestovan::remote::workbench::attach {

namespace {

constexpr int64_t kFirstFrameLimit = 8388608;
constexpr size_t kCopyBytes = 128 * 1024;
constexpr std::string_view kInitialize = "remote/initialize";

using Clock = std::chrono::steady_clock;

// Wakes every poll that waits on efd; it stays readable once signalled.
void signalEventFd(int efd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(efd, &one, sizeof one);
}

// Waits until fd is ready for events or wake is signalled: true when fd is (or has hung up).
base::Result<bool> waitReady(int fd, short events, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("attach: poll"));
    }
    if (wake >= 0 && fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Writes all of data to fd, blocking or not (a non-blocking one is waited for in poll); ends
// early, without an error, once wake is signalled. *woken tells which.
base::Error writeFull(int fd, std::string_view data, int wake, bool* woken = nullptr) {
  if (woken != nullptr) *woken = false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = waitReady(fd, POLLOUT, wake);
      if (!ready) return ready.error();
      if (!*ready) {
        if (woken != nullptr) *woken = true;
        return {};
      }
      continue;
    }
    return base::ErrnoError("write", n < 0 ? errno : EIO);
  }
  return {};
}

// Sends all of data on a socket; a closed peer is EPIPE, never SIGPIPE.
base::Error sendFull(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return base::ErrnoError("write", n < 0 ? errno : EIO);
  }
  return {};
}

// Whether a socket answers at path within d; a connection made is closed at once.
base::Result<bool> probe(const base::Context& ctx, std::string_view path,
                         std::chrono::milliseconds d) {
  auto conn = unixsock::Dial(ctx, path, d);
  if (conn) {
    (*conn)->Close();
    return true;
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  return false;
}

// The request for the runtime: the client's id, the re-encoded params, members in key order.
base::Result<std::string> initializeFrame(std::string_view raw_id,
                                          const protocol::InitializeParams& params) {
  auto encoded = protocol::Encode(params);
  if (!encoded) return base::Fail(encoded.error());
  std::string frame = "{\"id\":";
  frame += rpcwire::TrimJSONSpace(raw_id);
  frame += ",\"jsonrpc\":\"2.0\",\"method\":\"remote/initialize\",\"params\":";
  frame += *encoded;
  frame += "}\n";
  return frame;
}

// The client's output, written without blocking while the bridge runs, so that a client that
// stops reading cannot hold a task in a write that cancellation could not end. A pipe or socket
// is made non-blocking and its flags are put back at the end. A terminal's description is the
// shell's too and is left as it is: the terminal is opened again through /proc/self/fd (a
// description of the bridge's own, non-blocking), and only when that fails is it written as it
// is, blocking; a cancel then waits for the terminal to take what is being written.
class clientOutput {
 public:
  explicit clientOutput(int fd) : fd_(fd) {
    if (::isatty(fd) == 1) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      reopened_.Reset(::open(self.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) saved_ = flags;
  }
  ~clientOutput() {
    if (saved_) ::fcntl(fd_, F_SETFL, *saved_);
  }
  clientOutput(const clientOutput&) = delete;
  clientOutput& operator=(const clientOutput&) = delete;

  // The descriptor to write to.
  int fd() const { return reopened_ ? reopened_.get() : fd_; }

 private:
  int fd_;
  fileutil::Fd reopened_;
  std::optional<int> saved_;
};

}  // namespace

// ---- paths ----------------------------------------------------------------------------------

base::Result<std::string> resolveWorkspacePath(std::string_view raw, std::string_view home) {
  std::string path(base::TrimUnicodeSpace(raw));
  if (path.empty()) return base::Fail(base::NewError("workspace is required"));
  // The system would end the path at the NUL and serve another folder.
  if (path.find('\0') != std::string::npos) {
    return base::Fail(base::NewError("workspace contains a NUL byte"));
  }
  if (path == "~") {
    path = std::string(home);
  } else if (path.starts_with("~/")) {
    path = paths::Join({home, std::string_view(path).substr(2)});
  }
  return paths::Abs(path);
}

// ---- the runtime ----------------------------------------------------------------------------

base::Result<int> startRuntimeProcess(std::string_view workspace, std::string_view socket_path,
                                      const Options& opts) {
  proc::DetachedSpec spec;
  spec.Path = opts.RuntimeProgram;
  spec.Args = {"remote",   "runtime-workbench",      "--workspace", std::string(workspace),
               "--socket", std::string(socket_path), "--version",   opts.Version};
  return proc::StartDetached(spec);
}

base::Error ensureRuntime(const base::Context& ctx, std::string_view workspace,
                          std::string_view socket_path, const Options& opts) {
  const Timings& t = opts.Timings;
  auto answers = probe(ctx, socket_path, t.probe);
  if (!answers) return answers.error();
  if (*answers) return {};

  const std::string sock(socket_path);
  const std::string dir = std::filesystem::path(sock).parent_path().string();
  if (!dir.empty()) {
    if (base::Error err = fileutil::MkdirAll(dir, 0700)) {
      return base::Errorf("create runtime socket directory: {}", err);
    }
  }

  // Another bridge may be starting the runtime, or one died while it did.
  std::optional<unixsock::StartLock> lock;
  auto outcome = unixsock::StartLock::Acquire(
      ctx, socket_path, sock + ".start.lock",
      unixsock::StartLockTimings{
          .Deadline = t.lockDeadline, .Poll = t.lockPoll, .Stale = t.lockStale, .Probe = t.probe},
      lock);
  if (!outcome) return outcome.error();
  if (*outcome == unixsock::StartLock::Outcome::kAnswering) return {};
  if (*outcome == unixsock::StartLock::Outcome::kTimedOut) {
    return base::NewError("timed out waiting for workspace runtime startup lease");
  }

  // A runtime may have come up between the first probe and the lock.
  answers = probe(ctx, socket_path, t.probe);
  if (!answers) return answers.error();
  if (*answers) return {};

  auto pid = startRuntimeProcess(workspace, socket_path, opts);
  if (!pid) return pid.error();

  const auto ready_by = Clock::now() + t.readyDeadline;
  while (Clock::now() < ready_by) {
    answers = probe(ctx, socket_path, t.probe);
    if (!answers) return answers.error();
    if (*answers) return {};
    if (ctx.WaitFor(t.readyPoll)) return ctx.Err();
  }
  return base::NewError("runtime child did not become ready");
}

base::Result<std::shared_ptr<unixsock::Socket>> dialSocketUntil(const base::Context& ctx,
                                                                std::string_view socket_path,
                                                                std::chrono::milliseconds total,
                                                                std::chrono::milliseconds retry) {
  const auto deadline = Clock::now() + total;
  base::Error last;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Fail(last ? last : base::DeadlineExceeded);
    auto conn = unixsock::Dial(ctx, socket_path, std::min(left, std::chrono::milliseconds(200)));
    if (conn) return conn;
    last = conn.error();
    if (ctx.WaitFor(retry)) return base::Fail(ctx.Err());
  }
}

// ---- the conversation -----------------------------------------------------------------------

base::Error writeRPCError(int out, std::string_view raw_id, int code, std::string_view message,
                          int wake) {
  std::string_view id = rpcwire::TrimJSONSpace(raw_id);
  if (id.empty() || !rpcwire::ValidJSON(id)) id = "null";
  base::Json error = base::Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  std::string reply = "{\"error\":";
  reply += base::WriteJson(error);
  reply += ",\"id\":";
  reply += id;
  reply += ",\"jsonrpc\":\"2.0\"}\n";
  bool woken = false;
  if (base::Error err = writeFull(out, reply, wake, &woken)) return err;
  return woken ? base::Canceled : base::Error();
}

base::Error proxy(const base::Context& ctx, int in, rpcwire::BufferedReader& reader, int out,
                  const std::shared_ptr<unixsock::Socket>& conn, std::chrono::milliseconds drain) {
  const fileutil::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::ErrnoError("attach: eventfd");
  const clientOutput output(out);
  // Each task puts at most one result; the first one ends the conversation.
  base::Chan<base::Error> results(2);
  std::string ahead = reader.TakeBuffered();
  // Set once the client's input has ended: a client that has gone (its output closed too) is
  // then a normal end for the copy to it.
  std::atomic<bool> input_ended{false};

  std::jthread to_runtime([&, ahead = std::move(ahead)] {
    // A failed send means the runtime's side has gone; the other task reports its close.
    if (!ahead.empty() && sendFull(conn->Fd(), ahead)) return;
    std::vector<char> buf(kCopyBytes);
    for (;;) {
      auto ready = waitReady(in, POLLIN, wake.get());
      if (!ready) {
        results.TrySend(ready.error());
        return;
      }
      if (!*ready) return;
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n > 0) {
        if (sendFull(conn->Fd(), std::string_view(buf.data(), static_cast<size_t>(n)))) return;
        continue;
      }
      if (n == 0) {
        // The client has said all it will: the runtime sees the end of its input and still
        // answers what it already holds, then closes, which ends the other task. One that
        // keeps the connection open past drain is left.
        input_ended = true;
        ::shutdown(conn->Fd(), SHUT_WR);
        pollfd woken{wake.get(), POLLIN, 0};
        int rc;
        do {
          rc = ::poll(&woken, 1, static_cast<int>(drain.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) results.TrySend(base::Error());
        return;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      results.TrySend(base::ErrnoError("attach: read client input"));
      return;
    }
  });

  std::jthread to_client([&] {
    std::vector<char> buf(kCopyBytes);
    for (;;) {
      const ssize_t n = ::read(conn->Fd(), buf.data(), buf.size());
      if (n > 0) {
        bool woken = false;
        base::Error err = writeFull(
            output.fd(), std::string_view(buf.data(), static_cast<size_t>(n)), wake.get(), &woken);
        if (err) {
          const int e = base::ErrnoOf(err);
          if (input_ended && (e == EPIPE || e == ECONNRESET)) {
            results.TrySend(base::Error());
          } else {
            results.TrySend(base::Errorf("attach: write client output: {}", err));
          }
          return;
        }
        if (woken) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The runtime closed the connection (a reset when it left bytes of ours unread).
      if (n == 0 || errno == ECONNRESET) {
        results.TrySend(base::Error());
        return;
      }
      results.TrySend(base::ErrnoError("attach: read runtime connection"));
      return;
    }
  });

  std::optional<base::Error> first = results.Recv(ctx);
  signalEventFd(wake.get());
  conn->Close();
  to_runtime.join();
  to_client.join();
  if (!first) return ctx.Err();
  if (*first && !base::Is(*first, rpcwire::ErrEOF)) return *first;
  return {};
}

base::Error Run(const base::Context& ctx, int in, int out, const Options& opts) {
  if (in < 0 || out < 0) return base::NewError("attach-workspace requires stdio");
  // Signalled when ctx ends: it ends an error reply that the client does not take.
  const fileutil::Fd cancelled(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancelled) return base::ErrnoError("attach: eventfd");
  const base::CancelRegistration on_cancel =
      ctx.OnCancel([fd = cancelled.get()] { signalEventFd(fd); });
  // A client that has gone makes a write fail with EPIPE instead of ending the process.
  proc::IgnoreSigpipeOnce();
  const std::string home = paths::userHomeDir();
  if (home.empty()) return base::NewError("$HOME is not defined");

  std::optional<std::string> target;
  if (!base::TrimUnicodeSpace(opts.Workspace).empty()) {
    auto resolved = resolveWorkspacePath(opts.Workspace, home);
    if (!resolved) return base::Errorf("resolve workspace: {}", resolved.error());
    target = std::move(*resolved);
  }

  rpcwire::BufferedReader reader(in);
  rpcwire::BootstrapFrame frame;
  base::Error read_err;
  {
    const base::CancelRegistration on_cancel = ctx.OnCancel([&reader] { reader.Close(); });
    read_err = rpcwire::ReadStrictRequestFrame(reader, kFirstFrameLimit, frame);
  }
  if (ctx.Done()) return ctx.Err();
  if (read_err) return base::Errorf("attach bootstrap: {}", read_err);

  auto reply = [&](int code, std::string_view message) {
    base::Error err;
    {
      const clientOutput output(out);
      err = writeRPCError(output.fd(), frame.ID, code, message, cancelled.get());
    }
    // Ended by the cancel: the context's own error (a deadline's, say).
    return base::Is(err, base::Canceled) && ctx.Done() ? ctx.Err() : err;
  };

  if (frame.Method != kInitialize) return reply(-32600, "remote/initialize must be first");
  auto decoded = protocol::DecodeRequestParams(kInitialize, frame.Params);
  const auto* typed = decoded ? std::any_cast<protocol::InitializeParams>(&*decoded) : nullptr;
  if (typed == nullptr) return reply(-32602, "invalid remote/initialize params");
  protocol::InitializeParams params = *typed;
  auto workspace = resolveWorkspacePath(params.Workspace, home);
  if (!workspace) return reply(-32602, "invalid Remote workspace");
  if (target && *target != *workspace) {
    return reply(-32602, "Remote workspace does not match attach target");
  }
  params.Workspace = *workspace;
  if (base::ToLowerASCII(base::TrimUnicodeSpace(params.BuildID.SchemaHash)) !=
      protocol::kSchemaHash) {
    return reply(-32600, "schema hash mismatch: expected " + std::string(protocol::kSchemaHash));
  }

  const std::string socket_path = runtime::Server::SocketPath(home, *workspace);
  if (base::Error err = ensureRuntime(ctx, *workspace, socket_path, opts)) {
    if (ctx.Done()) return ctx.Err();
    return reply(-32603, "runtime start failed: " + err.Message());
  }
  auto dialed = dialSocketUntil(ctx, socket_path, opts.Timings.dialTotal, opts.Timings.dialRetry);
  if (!dialed) {
    if (ctx.Done()) return ctx.Err();
    return reply(-32603, "runtime dial failed");
  }
  const std::shared_ptr<unixsock::Socket> conn = std::move(*dialed);
  struct closeConn {
    const std::shared_ptr<unixsock::Socket>& conn;
    ~closeConn() { conn->Close(); }
  } close_conn{conn};

  auto forward = initializeFrame(frame.ID, params);
  if (!forward) return base::Errorf("encode initialize: {}", forward.error());
  // A runtime that does not read would hold this write (of up to 8 MiB) for good: a cancel
  // shuts the connection down, which ends it.
  base::Error sent;
  {
    const base::CancelRegistration close_on_cancel = ctx.OnCancel([&conn] { conn->Close(); });
    sent = sendFull(conn->Fd(), *forward);
  }
  if (ctx.Done()) return ctx.Err();
  if (sent) return base::Errorf("forward initialize: {}", sent);
  return proxy(ctx, in, reader, out, conn, opts.Timings.drainAfterInput);
}

}  // namespace kestovan::remote::workbench::attach
