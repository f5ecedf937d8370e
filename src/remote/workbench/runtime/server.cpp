// The runtime's server: the socket path, the start lock, listening and accepting, one task per
// connection (its router, line connection and broker binding), which connection is the active
// one (the handshake's operations), the end of a connection, the idle stop and the shutdown.
//
// Lock order: connectionMu before mu; requestMu before registryMu before mu. mu is held only for
// table and field updates: sockets are closed, sessions closed and the registry saved after it
// was released; the broker is called without it (Detach before it is taken, Activate before it
// is taken for the commit's field updates).
#include "remote/workbench/runtime/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/router.h"
#include "remote/workbench/runtime/operations.h"
#include "rpcwire/conn.h"
#include "unixsock/startlock.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::runtime {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFrameBytes = 8388608;
constexpr int64_t kLeaseTTLMillis = 30000;
constexpr int64_t kPingIntervalMillis = 10000;

// The path absolute and lexically clean, without a trailing separator (the root excepted).
std::optional<std::string> cleanAbsolute(std::string_view path) {
  const std::string_view trimmed = base::TrimUnicodeSpace(path);
  if (trimmed.empty()) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec) return std::nullopt;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A folder the socket lives under must be a real folder (no link) of our user with no group or
// other permission bits; wider bits are taken away and the folder checked again.
base::Error ensurePrivateFolder(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      const int e = errno;
      return base::ErrnoError("remote runtime: socket folder " + dir, e);
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::NewError("remote runtime: socket folder " + dir + " is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
      return base::NewError("remote runtime: socket folder " + dir + " belongs to another user");
    }
    if ((st.st_mode & 077) == 0) return {};
    if (attempt > 0) {
      return base::NewError("remote runtime: socket folder " + dir + " stays open to others");
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      return base::ErrnoError("remote runtime: socket folder " + dir, e);
    }
    const int rc = ::fchmod(fd, 0700);
    const int e = errno;
    ::close(fd);
    if (rc != 0) return base::ErrnoError("remote runtime: chmod socket folder " + dir, e);
  }
}

// The socket's folder, and ".kestovan/wb" above it in the usual layout, made private.
base::Error prepareSocketFolders(const std::string& socket_path) {
  const fs::path dir = fs::path(socket_path).parent_path();
  if (dir.empty()) return base::NewError("remote runtime: socket path has no folder");
  if (base::Error err = fileutil::MkdirAll(dir.string(), 0700)) return err;
  if (base::Error err = ensurePrivateFolder(dir.string())) return err;
  const fs::path wb = dir.parent_path();
  if (wb.filename() == "wb" && wb.parent_path().filename() == ".kestovan") {
    if (base::Error err = ensurePrivateFolder(wb.string())) return err;
  }
  return {};
}

}  // namespace

std::string Server::SocketPath(std::string_view home, std::string_view workspace) {
  const std::string digest = base::Sha256Hex(base::TrimUnicodeSpace(workspace), 8);
  return (fs::path(std::string(home)) / ".kestovan" / "wb" / digest / "r.sock").string();
}

// ---- the start lock

// The lock is a folder beside the socket ("<socket>.lock", unixsock::StartLock): one that
// exists belongs to a live runtime when its socket answers, to a start in progress while it is
// young, and to a dead process once it is older than lockStale with nothing answering.
base::Result<unixsock::StartLock> Server::acquireRuntimeLock(const base::Context& ctx,
                                                             std::string_view socket_path,
                                                             std::string_view lock_path) {
  std::optional<unixsock::StartLock> held;
  auto outcome =
      unixsock::StartLock::Acquire(ctx, socket_path, lock_path,
                                   unixsock::StartLockTimings{.Deadline = timings.lockDeadline,
                                                              .Poll = timings.lockPoll,
                                                              .Stale = timings.lockStale,
                                                              .Probe = timings.lockProbe},
                                   held);
  if (!outcome) {
    if (ctx.Done()) return base::Fail(outcome.error());
    return base::Fail(base::Errorf("remote runtime: start lock: {}", outcome.error()));
  }
  switch (*outcome) {
    case unixsock::StartLock::Outcome::kTaken:
      return std::move(*held);
    case unixsock::StartLock::Outcome::kAnswering:
      return base::Fail(base::NewError("Remote Workbench runtime is already running"));
    case unixsock::StartLock::Outcome::kTimedOut:
      break;
  }
  return base::Fail(base::NewError("Remote Workbench runtime start is already in progress"));
}

// ---- listening

base::Error Server::ListenAndServe(const base::Context& ctx, std::string_view socket_path) {
  if (base::TrimUnicodeSpace(opts.Workspace).empty()) return base::NewError("workspace required");
  const std::string sock(socket_path);
  if (base::Error err = prepareSocketFolders(sock)) return err;
  const std::string lock = sock + ".lock";
  auto held = acquireRuntimeLock(ctx, sock, lock);
  if (!held) return held.error();

  struct removeAtEnd {
    const std::string& sock;
    unixsock::StartLock& lock;
    ~removeAtEnd() {
      ::unlink(sock.c_str());
      lock.Release();
    }
  } remove_at_end{sock, *held};

  if (::unlink(sock.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    return base::ErrnoError("remote runtime: remove stale socket " + sock, e);
  }
  auto listener = unixsock::Listen(sock);
  if (!listener) return listener.error();
  std::shared_ptr<unixsock::Listener> l = *listener;
  {
    std::lock_guard lk(mu);
    ln = l;
    socket = sock;
    lockPath = lock;
  }

  auto [serve_ctx, cancel] = base::WithCancel(ctx);
  std::shared_ptr<Server> self = shared_from_this();
  std::thread idle([self, c = serve_ctx] { self->graceLoop(c); });

  base::Error result;
  const uid_t me = ::geteuid();
  for (;;) {
    auto accepted = l->Accept(ctx);
    if (!accepted) {
      result = ctx.Done() ? ctx.Err() : accepted.error();
      break;
    }
    std::shared_ptr<unixsock::Socket> c = *accepted;
    auto uid = c->PeerUID();
    if (!uid || *uid != me) {
      c->Close();
      continue;
    }
    if (base::Error err = c->SetSendTimeout(timings.frameWrite)) {
      logf("connection", err);
      c->Close();
      continue;
    }
    std::list<connTask> finished;  // joined after connTasksMu was released
    {
      std::lock_guard lk(connTasksMu);
      for (auto it = connTasks.begin(); it != connTasks.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connTasks, it);
        it = next;
      }
      connTask& task = connTasks.emplace_back();
      // This task's own entry: its thread marks it done last, under connTasksMu.
      try {
        task.thread = std::thread([this, c, ctx = serve_ctx, &task] {
          serveConn(ctx, c);
          std::lock_guard done_lk(connTasksMu);
          task.done = true;
        });
      } catch (const std::system_error& e) {
        connTasks.pop_back();
        logf("connection", base::NewError(std::string("start connection task: ") + e.what()));
        c->Close();
      }
    }
    for (connTask& t : finished) t.thread.join();
  }

  l->Close();
  cancel();
  idle.join();
  // The listener is gone: the connections still open end with it, and one whose task has not
  // registered it yet is closed by that task.
  std::vector<std::shared_ptr<unixsock::Socket>> open;
  {
    std::lock_guard lk(mu);
    stopping = true;
    for (const auto& [g, c] : netConns) open.push_back(c);
  }
  for (const auto& c : open) c->Close();
  std::list<connTask> tasks;
  {
    std::lock_guard lk(connTasksMu);
    tasks.swap(connTasks);
  }
  for (connTask& t : tasks) t.thread.join();
  return result;
}

// ---- one connection

void Server::serveConn(const base::Context& ctx, std::shared_ptr<unixsock::Socket> conn) {
  uint64_t g = 0;
  bool refused = false;
  {
    std::lock_guard lk(mu);
    refused = stopping;
    if (!refused) {
      g = ++nextGen;
      netConns[g] = conn;
    }
  }
  if (refused) {
    conn->Close();
    return;
  }
  auto gate = std::make_shared<connectionGate>();
  auto drop = [&] {
    {
      std::lock_guard lk(mu);
      netConns.erase(g);
    }
    conn->Close();
  };

  protocol::RouterOptions router_opts;
  router_opts.OnInternalError = [this](std::string_view method, const base::Error& err) {
    logf(method, err);
  };
  auto router = protocol::NewCompleteRouter(handlers(g, conn, gate), std::move(router_opts));
  if (!router) {
    logf("connection", router.error());
    gate->resolve(false);
    drop();
    return;
  }
  rpcwire::Options o;
  o.MaxInboundBytes = kFrameBytes;
  o.MaxOutboundBytes = kFrameBytes;
  o.Name = "remote";
  o.StrictJSONRPC = true;
  o.MaxConcurrentHandlers = 64;
  o.MaxQueuedNotifications = 256;
  o.WriteTimeout = timings.frameWrite;
  (*router)->InstallHooks(o);
  auto wire = std::make_shared<rpcwire::Conn>(conn->Fd(), conn->Fd(), std::move(o));
  {
    std::lock_guard lk(mu);
    wires[g] = wire;
  }
  if (base::Error err = broker->Bind(wire, g, gate->ready())) {
    logf("connection", err);
    {
      std::lock_guard lk(mu);
      wires.erase(g);
    }
    gate->resolve(false);
    drop();
    return;
  }
  // The handlers bound here hold conn, so the descriptor stays this connection's socket for as
  // long as anyone (a subscription, an event or broker message on its way out) holds the wire.
  (*router)->Bind(*wire);
  wire->Serve(ctx);
  tearDownConnection(g, gate);
  drop();
}

void Server::tearDownConnection(uint64_t g, const std::shared_ptr<connectionGate>& gate) {
  std::vector<subscriptionPtr> gone;  // released after mu
  std::shared_ptr<rpcwire::Conn> wire;
  std::lock_guard cl(connectionMu);
  gate->resolve(false);
  broker->Detach(g);
  std::lock_guard lk(mu);
  if (auto it = wires.find(g); it != wires.end()) {
    wire = std::move(it->second);
    wires.erase(it);
  }
  for (auto it = subs.begin(); it != subs.end();) {
    if (it->second->gen == g) {
      gone.push_back(std::move(it->second));
      it = subs.erase(it);
    } else {
      ++it;
    }
  }
  if (g == gen) {
    attached = false;
    activeConn.reset();
    if (explicitGen.count(g) == 0) lastDetach = clock().Now();
  }
  explicitGen.erase(g);
}

// ---- which connection is active

base::Result<protocol::HandlerResponse> Server::initialize(uint64_t g,
                                                           std::shared_ptr<unixsock::Socket> conn,
                                                           std::shared_ptr<connectionGate> gate,
                                                           const protocol::InitializeParams& p) {
  {
    std::lock_guard lk(mu);
    // A runtime that is shutting down admits no one: the client reconnects, to a fresh runtime.
    if (wires.count(g) == 0 || g <= gen || shutdownState != shutdownStage::serving) {
      return base::Fail(protocol::MustRemoteError(protocol::errcode::kStaleConnection));
    }
  }
  const auto ours = cleanAbsolute(opts.Workspace);
  const auto theirs = cleanAbsolute(p.Workspace);
  if (!ours || !theirs || *ours != *theirs) {
    return base::Fail(protocol::MustRemoteError(protocol::errcode::kWorkspaceNotFound));
  }
  if (base::Error err = protocol::CompareBuildID(p.BuildID, buildID)) {
    return base::Fail(protocol::MustRemoteError(protocol::errcode::kDaemonRestartRequired));
  }
  protocol::InitializeResult r;
  r.BuildID = buildID;
  r.HostEpoch = hostEpoch;
  r.Lease.LeaseID = leaseID(g);
  r.Lease.TTLMillis = kLeaseTTLMillis;
  r.Lease.PingIntervalMs = kPingIntervalMillis;
  r.Host.OS = base::HostOS();
  r.Host.Arch = base::HostArch();
  r.Host.ShellKind = "sh";
  r.Host.SandboxBackend = "kestovan";
  r.Capabilities = protocol::FrozenCapabilities();
  return protocol::RespondThen(std::move(r), [this, g, conn, gate](const base::Error& err) {
    if (err) {
      gate->resolve(false);
      conn->Close();
      return;
    }
    commitConnection(g, conn, gate);
  });
}

void Server::commitConnection(uint64_t g, const std::shared_ptr<unixsock::Socket>& conn,
                              const std::shared_ptr<connectionGate>& gate) {
  std::lock_guard cl(connectionMu);
  std::shared_ptr<rpcwire::Conn> wire;
  {
    std::lock_guard lk(mu);
    auto it = wires.find(g);
    if (it != wires.end() && g > gen && shutdownState == shutdownStage::serving) {
      wire = it->second;
    }
  }
  if (!wire) {
    gate->resolve(false);
    conn->Close();
    return;
  }
  if (base::Error err = broker->Activate(wire, g)) {
    logf("activate broker", err);
    gate->resolve(false);
    conn->Close();
    return;
  }
  std::shared_ptr<unixsock::Socket> previous;
  {
    std::lock_guard lk(mu);
    // The shutdown may have begun while the broker was activated (without mu).
    if (shutdownState != shutdownStage::serving) {
      wire.reset();
    } else {
      previous = activeConn;
      gen = g;
      activeConn = conn;
      attached = true;
      lastDetach = base::Time{};
    }
  }
  if (!wire) {
    gate->resolve(false);
    conn->Close();
    return;
  }
  gate->resolve(true);
  if (previous && previous != conn) previous->Close();
}

std::string Server::leaseID(uint64_t g) {
  const auto secs = static_cast<time_t>(g / 1'000'000'000ULL);
  const auto nanos = static_cast<unsigned long>(g % 1'000'000'000ULL);
  struct tm local {};
  ::localtime_r(&secs, &local);
  return fmt::format("lease_{:02}{:02}{:02}.{:09}", local.tm_hour, local.tm_min, local.tm_sec,
                     nanos);
}

base::Result<protocol::PingResult> Server::ping(uint64_t g, std::string_view lease_id) const {
  if (lease_id != leaseID(g)) {
    return base::Fail(protocol::MustRemoteError(protocol::errcode::kLeaseNotHeld));
  }
  protocol::PingResult r;
  r.HostEpoch = hostEpoch;
  r.LeaseTTL = kLeaseTTLMillis;
  return r;
}

base::Result<protocol::HandlerResponse> Server::detach(uint64_t g,
                                                       std::shared_ptr<unixsock::Socket> conn,
                                                       std::string_view lease_id) {
  if (lease_id != leaseID(g)) {
    return base::Fail(protocol::MustRemoteError(protocol::errcode::kLeaseNotHeld));
  }
  protocol::DetachResult r;
  r.Detached = true;
  return protocol::RespondThen(std::move(r), [this, g, conn](const base::Error& err) {
    if (!err) {
      std::lock_guard lk(mu);
      explicitGen.insert(g);
      if (g == gen) {
        attached = false;
        lastDetach = clock().Now() - timings.idleAfter;
      }
    }
    conn->Close();
  });
}

base::Result<protocol::HostCapabilitiesResult> Server::capabilities(
    std::string_view expected_host) const {
  if (base::Error err = checkHost(expected_host)) return base::Fail(err);
  protocol::HostCapabilitiesResult r;
  r.HostEpoch = hostEpoch;
  r.Capabilities = protocol::FrozenCapabilities();
  return r;
}

bool Server::Attached() const {
  std::lock_guard lk(mu);
  return attached;
}

// ---- idle stop and shutdown

bool Server::hasBusy() const {
  std::vector<SessionControllerPtr> ctrls;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, s] : sessions) {
      if (s->currentOp) return true;
      if (s->ctrl) ctrls.push_back(s->ctrl);
    }
  }
  for (const auto& c : ctrls) {
    if (c->Running()) return true;
  }
  return false;
}

void Server::graceLoop(const base::Context& ctx) {
  for (;;) {
    // The tick's timer ends a context of its own, so the count goes up only once the timer is
    // set: a fake clock advanced after that cannot miss it.
    auto [tick, fire] = base::WithCancel(ctx);
    std::unique_ptr<base::Timer> timer =
        clock().AfterFunc(timings.idleTick, [fire = fire] { fire(); });
    idleTicks.fetch_add(1);
    tick.Wait();
    timer->Stop();
    if (ctx.Done()) return;
    bool due = false;
    std::shared_ptr<unixsock::Listener> l;
    {
      std::lock_guard lk(mu);
      due = !attached && lastDetach != base::Time{} &&
            clock().Now() - lastDetach >= timings.idleAfter;
      l = ln;
    }
    if (!due || hasBusy()) continue;
    snapshotAndClose();
    if (l) l->Close();
    return;
  }
}

void Server::snapshotAndClose() {
  std::call_once(shutdownOnce, [this] {
    {
      // From here no connection is admitted, and the requests that wait for requestMu answer
      // STALE_CONNECTION once they get it: none runs on the emptied tables.
      std::lock_guard lk(mu);
      shutdownState = shutdownStage::begun;
    }
    // Held to the end: the request in progress finishes first, and the requests and the
    // background registry writes that wait meanwhile run only once every session is closed.
    requestMu.acquire();
    struct releaseAtEnd {
      std::binary_semaphore& sem;
      ~releaseAtEnd() { sem.release(); }
    } release{requestMu};
    if (base::Error err = persistSessionRegistry()) logf("persist before shutdown", err);
    std::map<protocol::SessionID, sessionPtr> taken;
    std::map<protocol::SubscriptionID, subscriptionPtr> taken_subs;
    std::vector<std::function<void()>> stops;
    {
      std::lock_guard lk(mu);
      taken.swap(sessions);
      taken_subs.swap(subs);
      shutdownState = shutdownStage::sessionsClosed;
      for (const auto& [id, s] : taken) {
        if (s->operationStop) stops.push_back(std::exchange(s->operationStop, nullptr));
      }
    }
    // A compaction or summary runs on a context of the server's, not the controller's: it is
    // stopped here, or it would go on after its controller was closed and its lease released.
    // Not waited for: the background tasks include registry writes waiting for requestMu.
    for (const auto& stop : stops) stop();
    for (const auto& [id, s] : taken) closeRuntimeSession(s);
  });
}

void Server::Close() {
  std::shared_ptr<unixsock::Listener> l;
  std::shared_ptr<unixsock::Socket> active;
  {
    std::lock_guard lk(mu);
    l = ln;
    active = activeConn;
  }
  if (active) active->Close();
  if (l) l->Close();
  snapshotAndClose();
  // The background tasks end here, not with the server: a task holding the server when its owner
  // lets go would destroy it on a thread nobody joins, which may still be at it as the program
  // exits. Once they are done the owner's reference is the last.
  std::shared_ptr<operationTasks> tasks;
  {
    std::lock_guard lk(mu);
    tasks = opTasks;
  }
  if (tasks) tasks->cancelAndWait();
}

// ---- sessions that lost their lease

void Server::retireSessionAfterLeaseFailure(const sessionPtr& s, std::string_view label,
                                            const base::Error& err) {
  if (!s) return;
  std::vector<subscriptionPtr> gone;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(s->id);
    if (it == sessions.end() || it->second != s) return;
    sessions.erase(it);
    for (auto sub = subs.begin(); sub != subs.end();) {
      if (sub->second->sessionID == s->id) {
        gone.push_back(std::move(sub->second));
        sub = subs.erase(sub);
      } else {
        ++sub;
      }
    }
  }
  gone.clear();
  closeRuntimeSession(s);
  logf(std::string(label) + " session lease", err);
  if (base::Error e = persistSessionRegistry()) {
    logf("persist retired session after lease failure", e);
  }
}

}  // namespace kestovan::remote::workbench::runtime
