/*
 * Keeps one SSH connection to a host, through any jump hosts, and dials again when it is lost.
 * Start runs a supervisor thread that loops through dial, install, attach forwards, watch and
 * teardown, and each change goes through the status hub to subscribers. Dialling builds one stream
 * per hop, each carried by the session before it, and runs every handshake under a deadline that
 * stands still during prompts. Callers borrow the current session, SFTP file system or forward
 * set; mu_ guards the connection fields they share with the supervisor. Start works once per
 * client, and Close ends it for good.
 */
#include "remote/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/wipe.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "remote/forward/connection.h"
#include "remote/forward/forward.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::remote {

using namespace std::chrono_literals;

namespace {

// Used wherever the caller gave no positive time-out.
constexpr base::Duration kDefaultDialTimeout = 15s;

// Zero and negative both select the default, so there is no value that turns the time-out off.
base::Duration dialTimeoutOf(base::Duration d) {
  return d > base::Duration::zero() ? d : kDefaultDialTimeout;
}

// "ip:port" of the socket's peer, or "" when it is no internet socket (a socket pair carrying a
// proxied stream, for one).
std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    // The family says which address structure the storage really holds, so it is tested before the
    // cast; ports arrive in network byte order.
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) return "";
    return netclient::JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf))) return "";
    return netclient::JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

// Overwrites the cached secrets in place before clearing them, because clear() alone leaves the
// old bytes in memory. The cache is shared by pointer, so each copy of these options sees it
// emptied; without a cache there is nothing to do.
void wipeAuth(AuthOptions& auth) {
  if (!auth.cache) return;
  for (auto& [path, pass] : auth.cache->passphrases) base::WipeString(pass);
  auth.cache->passphrases.clear();
  base::WipeString(auth.cache->password);
  auth.cache->password.clear();
  auth.cache->havePw = false;
}

// Builds a hop from a ProxyJump entry alone. Name keeps the whole spec, while the parsed target
// gives host, port and user; the defaults are applied last, on top of what was parsed.
ResolvedHost adHocHop(const std::string& spec, const Target& target) {
  ResolvedHost host;
  host.Name = spec;
  host.HostName = target.Host;
  host.Port = target.Port;
  host.User = target.User;
  applyHostDefaults(host);
  return host;
}

// ---- The handshake's time-out ----

// The clock of one handshake's deadline: real time, but its timers stand still while a prompt
// waits for the person's answer, so only the network steps spend the time-out.
class handshakeClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::RealClock().Now(); }
  base::Duration Monotonic() const override { return base::RealClock().Monotonic(); }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    return base::RealClock().Sleep(ctx, d);
  }
  // Registers the timer and starts it unless a pause is in force, in which case the full budget
  // waits for Resume. A budget of zero or less fires on the calling thread before the handle is
  // returned, with both locks already released so that the callback may use this clock. Timers
  // whose handle is gone are dropped from the list here.
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<timer>();
    t->fn = std::move(fn);
    t->left = d;
    std::function<void()> now;
    {
      std::lock_guard lock(mu_);
      std::erase_if(timers_, [](const std::weak_ptr<timer>& w) { return w.expired(); });
      timers_.push_back(t);
      std::lock_guard tlock(t->mu);
      if (paused_ == 0) now = t->runLocked();
    }
    if (now) now();
    return std::make_unique<handle>(t);
  }

  // Pause and Resume nest; the timers run again when the last pause ends.
  void Pause() {
    std::lock_guard lock(mu_);
    // Only the outermost pause halts the timers; a nested one would find them halted already.
    if (paused_++ > 0) return;
    for (auto& w : timers_) {
      if (auto t = w.lock()) t->halt();
    }
  }
  void Resume() {
    // Callbacks already due are collected under the locks and called after them. The lock order is
    // mu_ first, then the timer's own mutex, here as in AfterFunc and Pause.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      if (--paused_ > 0) return;
      for (auto& w : timers_) {
        auto t = w.lock();
        if (!t) continue;
        std::lock_guard tlock(t->mu);
        if (auto fn = t->runLocked()) due.push_back(std::move(fn));
      }
    }
    for (auto& fn : due) fn();
  }

 private:
  // One logical timer, made of a series of real ones: each pause ends a run and each resume starts
  // another with the budget that remains. Its callback is moved out when it fires, so it runs at
  // most once.
  struct timer : std::enable_shared_from_this<timer> {
    std::mutex mu;
    std::function<void()> fn;  // emptied when it fires or is stopped
    base::Duration left{0};    // the budget still to run
    base::Duration since{0};   // monotonic reading when the current run began
    uint64_t run = 0;          // counts the runs, so a stale real timer does nothing
    std::unique_ptr<base::Timer> real;

    // Under mu: starts a run of the budget left; the callback to call now (outside every lock)
    // when nothing is left.
    std::function<void()> runLocked() {
      if (!fn) return nullptr;
      if (left <= base::Duration::zero()) return std::exchange(fn, nullptr);
      since = base::RealClock().Monotonic();
      const uint64_t mine = ++run;
      std::weak_ptr<timer> weak = weak_from_this();
      // The real timer holds only a weak reference and its run number. If the pause came first,
      // the number has moved on and the late call returns without firing.
      real = base::RealClock().AfterFunc(left, [weak, mine] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> fire;
        {
          std::lock_guard lock(self->mu);
          if (self->run != mine) return;
          fire = std::exchange(self->fn, nullptr);
        }
        if (fire) fire();
      });
      return nullptr;
    }
    // Stops the current run and keeps what is left of the budget.
    void halt() {
      std::lock_guard lock(mu);
      if (!fn || !real) return;  // fired, stopped or not running
      ++run;  // a real timer already on its way finds its run over
      if (real) real->Stop();
      real.reset();
      // For example, a 15 s budget halted after 4 s keeps 11 s, however long the person takes to
      // answer; the next run starts with those 11 s.
      left -= base::RealClock().Monotonic() - since;
    }
    bool stop() {
      // Declared before the lock so that the real timer is destroyed after the mutex is released.
      std::unique_ptr<base::Timer> gone;
      std::lock_guard lock(mu);
      // False means the callback was already taken, by firing or by an earlier stop.
      if (!fn) return false;
      fn = nullptr;
      ++run;
      gone = std::move(real);
      if (gone) gone->Stop();
      return true;
    }
  };
  // The list in the clock is weak, so this handle is what keeps the timer alive; letting go of it
  // stops the timer.
  class handle final : public base::Timer {
   public:
    explicit handle(std::shared_ptr<timer> t) : t_(std::move(t)) {}
    ~handle() override { Stop(); }
    bool Stop() override { return t_->stop(); }

   private:
    std::shared_ptr<timer> t_;
  };

  std::mutex mu_;
  int paused_ = 0;
  std::vector<std::weak_ptr<timer>> timers_;
};

// Holds the handshake's deadline still for as long as it lives.
class promptPause {
 public:
  explicit promptPause(handshakeClock& clock) : clock_(clock) { clock_.Pause(); }
  ~promptPause() { clock_.Resume(); }
  promptPause(const promptPause&) = delete;
  promptPause& operator=(const promptPause&) = delete;

 private:
  handshakeClock& clock_;
};

// ---- The forward connection over one session ----

// A request's context: ctx bounded by a time-out and also ended when `life` ends.
class boundedContext {
 public:
  // Whichever ends first wins: the caller's context, the time-out or `life`. The cancel function
  // is copied into the callback, so it does not depend on this object's address.
  boundedContext(const base::Context& ctx, const base::Context& life, base::Duration timeout) {
    std::tie(ctx_, cancel_) = base::WithTimeout(ctx, timeout);
    reg_ = life.OnCancel([c = cancel_] { c(); });
  }
  ~boundedContext() {
    // The registration on `life` goes first, so that a long-lived context does not collect
    // callbacks of finished requests.
    reg_.Reset();
    cancel_();
  }
  boundedContext(const boundedContext&) = delete;
  boundedContext& operator=(const boundedContext&) = delete;
  const base::Context& get() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelRegistration reg_;
};

class sessionListener;

// Routes the server's forwarded channels to the listener opened for their address.
struct forwardRouter {
  std::mutex mu;
  std::vector<std::weak_ptr<sessionListener>> listeners;
};

// Queues the channels that arrive for one remote forward until Accept takes them. err_ doubles as
// the closed flag: it is set once, by Close or by the loss of the session, and the first reason
// stays.
class sessionListener final : public forward::RemoteListener,
                              public std::enable_shared_from_this<sessionListener> {
 public:
  sessionListener(std::shared_ptr<SSHSession> ssh, base::Context life, std::string host,
                  int requested, int port)
      : ssh_(std::move(ssh)),
        life_(std::move(life)),
        host_(std::move(host)),
        requested_(requested),
        port_(port) {}

  // Separate from the constructor because weak_from_this works only once a shared_ptr owns the
  // object. The weak reference keeps the session's callback from holding the listener alive.
  void Watch() {
    std::weak_ptr<sessionListener> weak = weak_from_this();
    lost_ = ssh_->Lost().OnCancel([weak] {
      if (auto self = weak.lock())
        self->finish(base::Errorf("forward: remote listener: {}", ErrNotConnected));
    });
  }

  std::string Addr() const override {
    return netclient::JoinHostPort(host_, std::to_string(port_));
  }

  // An empty host on either side counts as a match, so a listener on "" at port 8080 takes a
  // channel for "localhost" at 8080.
  bool Matches(const std::string& host, int port) const {
    return port == port_ && (host == host_ || host.empty() || host_.empty());
  }
  bool MatchesPort(int port) const { return port == port_; }

  // False when the listener is closed (the channel is dropped).
  bool Deliver(fileutil::Fd stream) {
    std::lock_guard lock(mu_);
    if (err_) return false;
    queue_.push_back(std::move(stream));
    cv_.notify_one();
    return true;
  }

  base::Result<fileutil::Fd> Accept() override {
    std::unique_lock lock(mu_);
    // Waits for a channel or for the end. The queue is emptied when the listener ends, so a waiter
    // woken by that finds only the error.
    cv_.wait(lock, [&] { return !queue_.empty() || err_; });
    if (!queue_.empty()) {
      fileutil::Fd fd = std::move(queue_.front());
      queue_.pop_front();
      return fd;
    }
    return base::Fail(err_);
  }

  void Close() override {
    // Only the call that really closed the listener asks the server to cancel; after a lost
    // session or an earlier Close there is no request to send.
    if (!finish(base::NewError("forward: remote listener closed"))) return;
    boundedContext ctx(base::Background(), life_, 5s);
    // A request for port 0 lets the server choose, so the cancel must name the port it granted.
    // Asked for 0 and given 40123, this cancels 40123.
    ssh_->CancelForward(ctx.get(), host_, requested_ == 0 ? port_ : requested_);
  }

  ~sessionListener() override { lost_.Reset(); }

 private:
  // True for the call that closed it.
  bool finish(base::Error err) {
    std::lock_guard lock(mu_);
    if (err_) return false;
    err_ = std::move(err);
    // Channels queued but not yet accepted are dropped along with the listener.
    queue_.clear();
    cv_.notify_all();
    return true;
  }

  std::shared_ptr<SSHSession> ssh_;
  // Ends the cancel request sent by Close.
  base::Context life_;
  std::string host_;
  int requested_;
  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<fileutil::Fd> queue_;
  base::Error err_;
  base::CancelRegistration lost_;
};

// Serves the forward set over one SSH session: outgoing channels through OpenChannel, incoming
// ones through listeners fed by the session's forward handler. It lasts as long as that session; a
// reconnect makes a new one.
class sessionConnection final : public forward::Connection {
 public:
  sessionConnection(std::shared_ptr<SSHSession> ssh, base::Context life, base::Duration timeout)
      : ssh_(std::move(ssh)),
        life_(std::move(life)),
        timeout_(timeout),
        router_(std::make_shared<forwardRouter>()) {
    // The handler is kept by the session, which this object owns, so it holds the router weakly
    // and does nothing once the connection object is gone.
    std::weak_ptr<forwardRouter> weak = router_;
    ssh_->SetForwardHandler([weak](ForwardedChannel ch) {
      auto router = weak.lock();
      if (!router) return;
      // Held outside the lock's scope, so that the listener found stays alive for the delivery and
      // is delivered to without the router's mutex.
      std::shared_ptr<sessionListener> exact, byPort;
      {
        std::lock_guard lock(router->mu);
        for (auto& w : router->listeners) {
          auto l = w.lock();
          if (!l) continue;
          if (l->Matches(ch.DestHost, ch.DestPort)) {
            exact = l;
            break;
          }
          // The server may name the address differently from the request. The first listener on
          // the same port is remembered as a fallback, but a later one that matches the host too
          // still wins.
          if (!byPort && l->MatchesPort(ch.DestPort)) byPort = l;
        }
      }
      auto target = exact ? exact : byPort;
      if (target) target->Deliver(std::move(ch.Stream));
    });
  }

  ~sessionConnection() override { ssh_->SetForwardHandler(nullptr); }

  base::Result<fileutil::Fd> OpenChannel(const base::Context& ctx, const std::string& host,
                                         int port) override {
    boundedContext bounded(ctx, life_, timeout_);
    return ssh_->OpenDirectTCPIP(bounded.get(), host, port);
  }

  base::Result<std::unique_ptr<forward::RemoteListener>> Listen(const base::Context& ctx,
                                                                const std::string& host,
                                                                int port) override {
    // The bounded context lives only inside this lambda, so its time-out covers the request and
    // not the listener that results.
    auto bound = [&] {
      boundedContext bounded(ctx, life_, timeout_);
      return ssh_->ListenForward(bounded.get(), host, port);
    }();
    if (!bound) return base::Fail(bound.error());
    auto listener = std::make_shared<sessionListener>(ssh_, life_, host, port, *bound);
    listener->Watch();
    {
      std::lock_guard lock(router_->mu);
      // Listeners leave no notice when they go; their expired entries are cleared whenever a new
      // one is added.
      std::erase_if(router_->listeners, [](auto& w) { return w.expired(); });
      router_->listeners.push_back(listener);
    }
    // The set owns a unique listener; the router keeps only a weak reference to the shared one.
    struct owner final : forward::RemoteListener {
      explicit owner(std::shared_ptr<sessionListener> l) : l(std::move(l)) {}
      // Dropping the returned listener therefore also cancels the forward on the server, if the
      // session still lives.
      ~owner() override { l->Close(); }
      std::string Addr() const override { return l->Addr(); }
      base::Result<fileutil::Fd> Accept() override { return l->Accept(); }
      void Close() override { l->Close(); }
      std::shared_ptr<sessionListener> l;
    };
    return std::unique_ptr<forward::RemoteListener>(std::make_unique<owner>(std::move(listener)));
  }

 private:
  std::shared_ptr<SSHSession> ssh_;
  // The supervisor's context: its end (Close) ends every request still waiting.
  base::Context life_;
  // Bounds each request, as the server may never answer one.
  base::Duration timeout_;
  std::shared_ptr<forwardRouter> router_;
};

}  // namespace

std::shared_ptr<forward::Connection> NewForwardConnection(std::shared_ptr<SSHSession> ssh,
                                                          const base::Context& life,
                                                          base::Duration timeout) {
  return std::make_shared<sessionConnection>(std::move(ssh), life, dialTimeoutOf(timeout));
}

// ---- Policies ----

base::Duration KeepalivePolicy::interval() const {
  // Only zero means the default. A negative interval is passed through, and Client::watch reads
  // the field itself to switch keepalives off.
  return Interval == base::Duration::zero() ? base::Duration(30s) : Interval;
}
int KeepalivePolicy::maxMisses() const { return MaxMisses < 1 ? 3 : MaxMisses; }
base::Duration KeepalivePolicy::timeout() const {
  return Timeout < base::Duration(1) ? base::Duration(10s) : Timeout;
}

base::Duration BackoffPolicy::initial() const {
  return Initial < base::Duration(1) ? base::Duration(1s) : Initial;
}
double BackoffPolicy::factor() const { return Factor <= 1 ? 2.0 : Factor; }
base::Duration BackoffPolicy::max() const {
  return Max < base::Duration(1) ? base::Duration(60s) : Max;
}

// The upper bound of the wait before retry n, before the random draw. With the defaults, n = 0
// gives 1 s, n = 3 gives 8 s and n = 5 gives 32 s; n = 6 would be 64 s and is cut to 60 s.
base::Duration BackoffPolicy::delay(int n) const {
  const double mx = static_cast<double>(max().count());
  const double f = factor();
  double d = static_cast<double>(initial().count());
  for (int i = 0; i < n; ++i) {
    d *= f;
    // Leaving at the limit keeps a large n from growing the value past what the integer conversion
    // can hold.
    if (d >= mx) return max();
  }
  // Needed for n = 0, where the loop does not run and the initial delay may already exceed the
  // limit.
  if (d >= mx) return max();
  return base::Duration(static_cast<int64_t>(d));
}

std::string_view StatusString(Status status) {
  switch (status) {
    case Status::kIdle:
      return "idle";
    case Status::kConnecting:
      return "connecting";
    case Status::kConnected:
      return "connected";
    case Status::kReconnecting:
      return "reconnecting";
    case Status::kDegraded:
      return "degraded";
    case Status::kStopped:
      return "stopped";
  }
  return "unknown";
}

// ---- Status hub ----

void statusHub::publish(const StatusEvent& event) {
  // The callbacks are copied under the locks and called after them, so a subscriber may subscribe
  // or unsubscribe from inside its call. One removed meanwhile can still receive this event.
  std::vector<std::shared_ptr<std::function<void(const StatusEvent&)>>> subs;
  {
    std::lock_guard lock(mu_);
    last_ = event;
    haveL_ = true;
    std::lock_guard slock(subs_->mu);
    for (auto& [id, fn] : subs_->fns) subs.push_back(fn);
  }
  for (auto& fn : subs) (*fn)(event);
}

std::function<void()> statusHub::subscribe(std::function<void(const StatusEvent&)> fn) {
  auto shared = std::make_shared<std::function<void(const StatusEvent&)>>(std::move(fn));
  uint64_t id;
  std::optional<StatusEvent> replay;
  {
    // The registration and the copy of the last event happen under the lock publish takes. An
    // event published at the same moment is therefore either replayed here or delivered to the new
    // subscriber, and not missed.
    std::lock_guard lock(mu_);
    id = nextID_++;
    {
      std::lock_guard slock(subs_->mu);
      subs_->fns[id] = shared;
    }
    if (haveL_) replay = last_;
  }
  if (replay) (*shared)(*replay);
  // The returned function holds the subscriber table weakly, so it may outlive the hub, and
  // calling it twice does nothing more.
  return [weak = std::weak_ptr<subscribers>(subs_), id] {
    auto subs = weak.lock();
    if (!subs) return;
    // Takes the callback out so that it is destroyed after the lock is released; what it captured
    // may run code of its own.
    std::shared_ptr<std::function<void(const StatusEvent&)>> gone;
    std::lock_guard lock(subs->mu);
    auto it = subs->fns.find(id);
    if (it == subs->fns.end()) return;
    gone = std::move(it->second);
    subs->fns.erase(it);
  };
}

StatusEvent statusHub::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

// ---- Remote commands ----

std::string ExecError::Message() const {
  if (!Signal.empty()) return "remote: command killed by signal " + Signal;
  return "remote: command exited without exit status or signal";
}

base::Result<ExecResult> execResultOf(ExecOutcome outcome) {
  // A killed command is never reported as a success with exit code 0.
  if (!outcome.ExitSignal.empty() || outcome.ExitStatus < 0) {
    // The output gathered so far travels with the error. An ordinary non-zero exit, such as 2,
    // does not come here: it is returned as a result, and the caller must look at the status.
    return base::Fail(base::MakeError<ExecError>(
        std::move(outcome.ExitSignal), std::move(outcome.Stdout), std::move(outcome.Stderr)));
  }
  return ExecResult{std::move(outcome.Stdout), std::move(outcome.Stderr), outcome.ExitStatus};
}

// ---- Dialling ----

base::Result<HopCredentials> dialConfig::resolvedHop(const std::string& spec) const {
  // A resolver, when given, decides alone; its failure does not fall back to parsing the spec.
  if (resolveHop) return resolveHop(spec);
  auto target = ParseTarget(spec);
  if (!target) return base::Fail(target.error());
  HopCredentials hop;
  hop.Host = adHocHop(spec, *target);
  // Auth is a plain pointer, so the options made here are owned by the returned credentials and
  // live as long as they or a copy of them do. Only the prompt and the agent setting carry over
  // from the target's options, not its cached secrets.
  hop.owned = std::make_shared<AuthOptions>();
  if (auth) {
    hop.owned->Prompt = auth->Prompt;
    hop.owned->DisableAgent = auth->DisableAgent;
  }
  hop.Auth = hop.owned.get();
  return hop;
}

// Turns a connected stream into an authenticated session: authentication methods, key algorithms,
// session, key exchange, host key check, then authentication. It owns the stream from the start,
// so an early return closes it.
base::Result<std::shared_ptr<SSHSession>> newSSHClient(
    const base::Context& ctx, SSHLoop& loop, fileutil::Fd stream, const std::string& remote_addr,
    const ResolvedHost& host, AuthOptions& auth, HostKeyPolicy& policy, base::Duration timeout) {
  // The handshake runs under the dial time-out, except for the time a prompt waits for its
  // answer: the prompts the handshake calls hold the deadline still while they run. The
  // credential suppliers are no prompts and spend the time-out like the network steps.
  handshakeClock clock;
  // The clock is declared before the context and the guard, so it is still there when the guard
  // cancels the context on the way out.
  auto [hctx, cancel] = base::WithTimeout(ctx, dialTimeoutOf(timeout), clock);
  struct canceller {
    base::CancelFunc c;
    ~canceller() { c(); }
  } guard{cancel};

  // Copies with the pausing prompts (the caller's options stay as they are; the copy shares the
  // caller's secret cache, made here when it has none yet).
  if (!auth.cache) auth.cache = std::make_shared<secretCache>();
  AuthOptions paused = auth;
  if (auth.Prompt) {
    // The wrapper refers to the local clock, so neither it nor the copied options may be used
    // after this call returns.
    paused.Prompt = [&clock, inner = auth.Prompt](const base::Context& c, SecretKind kind,
                                                  const std::string& label,
                                                  const std::string& detail) {
      promptPause hold(clock);
      return inner(c, kind, label, detail);
    };
  }
  HostKeyPolicy keys = policy;
  if (policy.Prompt) {
    keys.Prompt = [&clock, inner = policy.Prompt](const base::Context& c, HostKeyQuestion q) {
      promptPause hold(clock);
      return inner(c, std::move(q));
    };
  }

  auto methods = buildAuthMethods(hctx, paused, host);
  if (!methods) return base::Fail(methods.error());  // the stream closes with `stream`
  const std::string addr = host.Addr();
  // The algorithms offered depend on the host keys known for this address, and must be settled
  // before the session is created with them.
  auto algorithms = keys.HostKeyAlgorithms(addr, remote_addr);
  if (!algorithms) return base::Fail(algorithms.error());

  SessionOptions so;
  so.User = host.User;
  so.Host = host.HostName;
  so.Port = host.Port;
  so.HostKeyAlgorithms = std::move(*algorithms);
  auto session = loop.NewSession(std::move(stream), std::move(so));
  if (!session) return base::Fail(classifyDialError(session.error()));
  std::shared_ptr<SSHSession> ssh = std::move(*session);

  // From here on a session exists and has to be closed on failure; classifying the error gives
  // callers the kinds they test for with base::Is.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<SSHSession>> {
    ssh->Close();
    return base::Fail(classifyDialError(std::move(err)));
  };
  auto key = ssh->Handshake(hctx);
  if (!key) return fail(key.error());
  // The presented key is checked before any authentication method runs.
  if (auto err = keys.CheckHostKey(hctx, host.Label(), addr, remote_addr, *key)) return fail(err);
  if (auto err = authenticate(hctx, *ssh, **methods)) return fail(err);
  return ssh;
}

// Dials the jump hosts in order and then the target, and returns the target's session with its
// hops. On failure no session stays open.
base::Result<sshConn> dialSSH(const base::Context& ctx, SSHLoop& loop, const dialConfig& cfg) {
  const base::Duration timeout = dialTimeoutOf(cfg.timeout);
  std::shared_ptr<netclient::StreamDialer> dialer = cfg.dialer;
  if (!dialer) {
    dialer = std::make_shared<netclient::DialerFunc>(
        [timeout](const base::Context& c, std::string_view network, std::string_view address) {
          return netclient::DialDirect(c, network, address, timeout);
        });
  }
  // Without a configured policy the checks run against a default one; they are not skipped.
  HostKeyPolicy empty;
  HostKeyPolicy& policy = cfg.hostKeys ? *cfg.hostKeys : empty;

  sshConn conn;
  // Each hop's stream runs through the hop before it, so they close from the last to the first.
  auto closeHops = [&] {
    for (auto it = conn.hops.rbegin(); it != conn.hops.rend(); ++it) (*it)->Close();
    conn.hops.clear();
  };
  // A stream to host:port and its remote address: through the last hop when there is one.
  auto openStream =
      [&](const ResolvedHost& host) -> base::Result<std::pair<fileutil::Fd, std::string>> {
    // Each stream gets the full time-out, and so does each handshake after it. With 15 s and one
    // jump host that allows four steps of 15 s, 60 s in all, with time at prompts not counted.
    auto [sctx, cancel] = base::WithTimeout(ctx, timeout);
    struct canceller {
      base::CancelFunc c;
      ~canceller() { c(); }
    } guard{cancel};
    const std::string addr = host.Addr();
    // The name is resolved by the last hop, not locally, so no peer address is known and the
    // host's own address stands in for it.
    if (!conn.hops.empty()) {
      auto fd = conn.hops.back()->OpenDirectTCPIP(sctx, host.HostName, host.Port);
      if (!fd) return base::Fail(fd.error());
      return std::pair{std::move(*fd), addr};
    }
    auto c = dialer->DialContext(sctx, "tcp", addr);
    if (!c) return base::Fail(c.error());
    auto fd = streamSocket(std::move(*c));
    if (!fd) return base::Fail(fd.error());
    std::string remote = peerAddress(fd->get());
    // A dialer may hand back a stream that is no internet socket; the name dialled is then used
    // for the host key check.
    if (remote.empty()) remote = addr;
    return std::pair{std::move(*fd), remote};
  };

  int i = 0;
  for (const std::string& spec : cfg.host.ProxyJump) {
    ++i;
    auto hop = cfg.resolvedHop(spec);
    if (!hop) {
      closeHops();
      return base::Fail(base::Errorf("proxy jump {}: {}", base::Quote(spec), hop.error()));
    }
    auto stream = openStream(hop->Host);
    if (!stream) {
      closeHops();
      return base::Fail(
          base::Errorf("proxy jump {} ({}): {}", i, hop->Host.Label(), stream.error()));
    }
    auto ssh = newSSHClient(ctx, loop, std::move(stream->first), stream->second, hop->Host,
                            *hop->Auth, policy, timeout);
    if (!ssh) {
      closeHops();
      return base::Fail(base::Errorf("proxy jump {} ({}): {}", i, hop->Host.Label(), ssh.error()));
    }
    // Added only once authenticated; from now on openStream goes through this hop.
    conn.hops.push_back(std::move(*ssh));
  }

  auto stream = openStream(cfg.host);
  if (!stream) {
    closeHops();
    return base::Fail(base::Errorf("dial {}: {}", cfg.host.Label(), stream.error()));
  }
  AuthOptions none;
  // Passed by reference, so a secret cache created during the handshake lands in the caller's
  // options and serves the next reconnect.
  auto ssh = newSSHClient(ctx, loop, std::move(stream->first), stream->second, cfg.host,
                          cfg.auth ? *cfg.auth : none, policy, timeout);
  if (!ssh) {
    closeHops();
    return base::Fail(ssh.error());
  }
  conn.ssh = std::move(*ssh);
  return conn;
}

// ---- The client ----

base::Result<std::shared_ptr<Client>> Client::New(Options options) {
  if (options.Host.HostName.empty())
    return base::Fail(base::NewError("remote: Options.Host has no hostname"));
  // The constructor pairs the two lists by index, so they must have equal length unless no jump
  // hosts were resolved, in which case the specs are parsed when dialling.
  if (!options.JumpHosts.empty() && options.JumpHosts.size() != options.Host.ProxyJump.size()) {
    return base::Fail(
        base::NewError(fmt::format("remote: {} resolved jump hosts for {} ProxyJump entries",
                                   options.JumpHosts.size(), options.Host.ProxyJump.size())));
  }
  for (size_t i = 0; i < options.JumpHosts.size(); ++i) {
    if (options.JumpHosts[i].Host.HostName.empty()) {
      return base::Fail(base::NewError(fmt::format("remote: ProxyJump {} has no hostname", i + 1)));
    }
  }
  // The deleter calls release instead of deleting directly, because the last reference may be
  // dropped on the supervisor thread.
  return std::shared_ptr<Client>(new Client(std::move(options)), [](Client* c) { c->release(); });
}

Client::Client(Options options) : opts_(std::move(options)) {
  if (!opts_.HostKeys) opts_.HostKeys = std::make_shared<HostKeyPolicy>();
  // A clock from the options is kept by plain pointer and must outlive the client.
  clock_ = opts_.Clock ? opts_.Clock : &base::RealClock();
  rng_ = opts_.Rand;
  if (!rng_) {
    auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    rng_ = std::make_shared<std::mt19937_64>(static_cast<uint64_t>(seed));
  }
  // Keyed by the ProxyJump text, which is what dialSSH hands to the resolver. If the same text
  // appears twice, the later entry replaces the earlier.
  for (size_t i = 0; i < opts_.JumpHosts.size(); ++i) {
    const std::string& spec = opts_.Host.ProxyJump[i];
    hopHosts_[spec] = opts_.JumpHosts[i].Host;
    hopRawAuths_[spec] = opts_.JumpHosts[i].Auth;
  }
  forwards_ = std::make_unique<forward::Set>();
}

// Runs when the last reference goes. A status callback can drop it on the supervisor thread, whose
// frames still use this object; deletion is then left to that thread, which does it after
// supervise returns. Otherwise the object is deleted here, after the lock on its own mutex is
// released.
void Client::release() {
  base::CancelFunc cancel;
  bool onSupervisor = false;
  {
    std::lock_guard lock(mu_);
    if (supervisor_.joinable() && supervisor_.get_id() == std::this_thread::get_id()) {
      orphaned_ = true;
      onSupervisor = true;
      cancel = cancel_;
    }
  }
  if (!onSupervisor) {
    delete this;
    return;
  }
  cancel();
}

Client::~Client() {
  Close();
  // Reached on the supervisor's own thread when it deletes an orphaned client. A jthread joins
  // when destroyed, and a thread cannot join itself, so it is detached.
  if (supervisor_.joinable() && supervisor_.get_id() == std::this_thread::get_id())
    supervisor_.detach();
}

// Prefers the jump hosts resolved in the options and parses the spec only for others. The
// credentials point into this client's maps, with no owner set, so secrets entered for a hop are
// found again at the next reconnect.
base::Result<HopCredentials> Client::resolveHop(const std::string& spec) {
  {
    std::lock_guard lock(mu_);
    auto it = hopHosts_.find(spec);
    if (it != hopHosts_.end()) return HopCredentials{it->second, &hopRawAuths_[spec], nullptr};
  }
  auto target = ParseTarget(spec);
  if (!target) return base::Fail(target.error());
  HopCredentials hop;
  hop.Host = adHocHop(spec, *target);
  hop.Auth = hopAuthFor(hop.Host.User, hop.Host.Addr());
  return hop;
}

// One set of credentials per user and address, made on first use and shared by later dials of the
// same hop.
AuthOptions* Client::hopAuthFor(const std::string& user, const std::string& addr) {
  std::lock_guard lock(mu_);
  std::string key = user;
  // The zero byte keeps different pairs apart: without it, "ab" with "c:22" and "a" with "bc:22"
  // would both give "abc:22".
  key.push_back('\0');
  key += addr;
  auto [it, inserted] = hopAuths_.try_emplace(key);
  if (inserted) {
    it->second.Prompt = opts_.Auth.Prompt;
    it->second.DisableAgent = opts_.Auth.DisableAgent;
  }
  return &it->second;
}

// The loop is started on first use and then shared by every session of the client. A failed start
// is not remembered, so the next call tries again.
base::Result<std::shared_ptr<SSHLoop>> Client::loop() {
  std::lock_guard lock(mu_);
  if (loop_) return loop_;
  auto started = SSHLoop::Start();
  if (!started) return base::Fail(started.error());
  loop_ = std::move(*started);
  return loop_;
}

// Starts the supervisor and waits for the outcome of the first dial. The client cannot be started
// a second time, even after a failure.
base::Error Client::Start(const base::Context& ctx) {
  // Room for one value, and the supervisor uses TrySend, so it is not held up when this call has
  // already given up waiting.
  auto result = std::make_shared<base::Chan<base::Error>>(1);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::NewError("remote: client closed");
    if (started_) return base::NewError("remote: client already started");
    started_ = true;
    // The supervisor's context does not derive from ctx, which bounds only the wait for the first
    // connection.
    auto [sctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The thread is created under mu_, and its first publish needs the same lock, so supervisor_
    // is set before any callback can lead to release.
    supervisor_ = std::jthread([this, sctx = sctx, result] {
      supervise(sctx, result);
      bool orphaned;
      {
        std::lock_guard lock(mu_);
        orphaned = orphaned_;
      }
      if (orphaned) delete this;
    });
  }
  auto got = result->Recv(ctx);
  // An empty error here means connected.
  if (got) return *got;
  std::lock_guard lock(mu_);
  // The caller gave up first, so the dial is told to stop; this does not wait for the supervisor
  // to finish.
  cancel_();
  return ctx.Err() ? ctx.Err() : base::Canceled;
}

// The hub is called without mu_, so that a subscriber may call methods such as SSH() from its
// callback.
void Client::publish(remote::Status status, int attempt, base::Error err) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  hub_.publish(StatusEvent{opts_.Host.Name, status, attempt, std::move(err), clock_->Now()});
}

void Client::installConn(const base::Context& ctx, sshConn conn) {
  std::lock_guard lock(mu_);
  ssh_ = std::move(conn.ssh);
  hops_ = std::move(conn.hops);
  sftp_.reset();
  // ctx is the supervisor's context, so closing the client also ends forward requests still
  // waiting for an answer.
  fwdConn_ = NewForwardConnection(ssh_, ctx, opts_.DialTimeout);
  ++generation_;
}

// Empties the fields under the lock, so callers get ErrNotConnected at once, and closes the
// objects after it, since closing may take time or call back.
void Client::teardownConn() {
  std::shared_ptr<sftpfs::FS> sftp;
  std::shared_ptr<SSHSession> ssh;
  std::vector<std::shared_ptr<SSHSession>> hops;
  std::shared_ptr<forward::Connection> fwd;
  {
    std::lock_guard lock(mu_);
    sftp = std::move(sftp_);
    ssh = std::move(ssh_);
    hops = std::move(hops_);
    fwd = std::move(fwdConn_);
    sftp_.reset();
    ssh_.reset();
    hops_.clear();
    fwdConn_.reset();
  }
  // From the inside out: the file system runs over the session, and the session over the hops, the
  // last of which carries it.
  if (sftp) sftp->Close();
  fwd.reset();
  if (ssh) ssh->Close();
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) (*it)->Close();
}

// Returns an error when ctx ended, and an empty one when the connection is lost or no longer
// answers, which supervise takes as the signal to dial again.
base::Error Client::watch(const base::Context& ctx, SSHSession& ssh) {
  const base::Context lost = ssh.Lost();
  // Wakes the waits below when the connection ends.
  auto [wctx, wcancel] = base::WithCancel(ctx);
  auto reg = lost.OnCancel([c = wcancel] { c(); });
  struct canceller {
    base::CancelFunc c;
    ~canceller() { c(); }
  } guard{wcancel};

  const KeepalivePolicy& ka = opts_.Keepalive;
  if (ka.Interval < base::Duration::zero()) {
    // With keepalives off only the session's own loss is noticed. If that is what ended the wait,
    // ctx.Err() is empty, as for any lost connection.
    wctx.Wait();
    return ctx.Err();
  }
  int misses = 0;
  while (true) {
    // The sleep's result is not used, because wctx ends for two reasons; the two checks that
    // follow tell a closed client from a lost connection.
    clock_->Sleep(wctx, ka.interval());
    if (ctx.Done()) return ctx.Err();
    if (lost.Done()) return base::Error();
    auto [kctx, kcancel] = base::WithTimeout(wctx, ka.timeout(), *clock_);
    base::Error err = ssh.Keepalive(kctx);
    kcancel();
    if (ctx.Done()) return ctx.Err();
    if (lost.Done()) return base::Error();
    if (!err) {
      // Only misses in a row count.
      misses = 0;
      continue;
    }
    // With the defaults, a server that falls silent is given up after three rounds of 30 s sleep
    // and 10 s waiting, about 120 s.
    if (++misses >= ka.maxMisses()) return base::Error();
  }
}

base::Error Client::sleepBackoff(const base::Context& ctx, int attempt) {
  const base::Duration bound = opts_.Backoff.delay(attempt);
  // Draws evenly from zero to the bound, both included, so that many clients cut off together do
  // not return together. For attempt 3 with the defaults that is anything from 0 to 8 s.
  std::uniform_int_distribution<int64_t> pick(0, bound.count());
  const base::Duration wait(pick(*rng_));
  if (auto err = clock_->Sleep(ctx, wait)) return err;
  return ctx.Err();
}

// The supervisor's loop. `connected` stays false through the first round, in which each outcome is
// also sent to Start; attempt counts the rounds since Start and goes into both the events and the
// backoff.
void Client::supervise(base::Context ctx, std::shared_ptr<base::Chan<base::Error>> result) {
  bool connected = false;
  auto resolver = [this](const std::string& spec) { return resolveHop(spec); };
  for (int attempt = 0;; ++attempt) {
    publish(attempt == 0 ? remote::Status::kConnecting : remote::Status::kReconnecting, attempt,
            {});

    dialConfig cfg{opts_.Host,           &opts_.Auth,  resolver,
                   opts_.HostKeys.get(), opts_.Dialer, opts_.DialTimeout};
    base::Result<sshConn> conn = base::Fail(base::Error());
    auto lp = loop();
    if (!lp) {
      conn = base::Fail(lp.error());
    } else {
      conn = dialSSH(ctx, **lp, cfg);
    }

    if (!conn) {
      base::Error err = conn.error();
      // Tested first, so that a dial broken off by Close is reported as a cancellation and not as
      // a network failure.
      if (ctx.Done()) {
        publish(remote::Status::kStopped, attempt, ctx.Err());
        if (!connected) result->TrySend(ctx.Err());
        return;
      }
      // Wrong credentials or a bad host key will not mend by waiting, so they end the client at
      // any time. Other failures end it only on the first dial; later ones are retried.
      if (base::Is(err, ErrAuthenticationFailed) || base::Is(err, ErrHostKeyMismatch) ||
          base::Is(err, ErrHostKeyRejected) || !connected) {
        publish(remote::Status::kStopped, attempt, err);
        if (!connected) result->TrySend(err);
        return;
      }
      if (sleepBackoff(ctx, attempt)) {
        publish(remote::Status::kStopped, attempt + 1, ctx.Err());
        return;
      }
      continue;
    }

    // Keeps a reference for watch before the connection is moved into the client's fields.
    std::shared_ptr<SSHSession> ssh = conn->ssh;
    installConn(ctx, std::move(*conn));
    std::shared_ptr<forward::Connection> fwd;
    {
      std::lock_guard lock(mu_);
      fwd = fwdConn_;
    }
    // A forward that cannot be set up does not cost the connection: it stays in use with the
    // status degraded, and Start still succeeds.
    if (base::Error err = forwards_->Attach(fwd)) {
      publish(remote::Status::kDegraded, attempt, err);
    } else {
      publish(remote::Status::kConnected, attempt, {});
    }
    // Sent after the status is published, so once Start returns Status() no longer says
    // connecting.
    if (!connected) result->TrySend(base::Error());

    base::Error werr = watch(ctx, *ssh);
    // The forward set lets go of the connection before its session is closed beneath it.
    forwards_->Detach();
    teardownConn();
    ssh.reset();

    if (werr || ctx.Done()) {
      publish(remote::Status::kStopped, attempt, ctx.Err());
      return;
    }
    if (sleepBackoff(ctx, attempt)) {
      publish(remote::Status::kStopped, attempt + 1, ctx.Err());
      return;
    }
    connected = true;
  }
}

// The first call does the work; later ones return at once, without waiting for it to finish.
void Client::Close() {
  base::CancelFunc cancel;
  bool started;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancel = cancel_;
    started = started_;
  }
  if (started) {
    cancel();
    // Joined without holding mu_, which the supervisor needs on its way out. The join is skipped
    // when a status callback calls Close on the supervisor thread itself.
    if (supervisor_.joinable() && supervisor_.get_id() != std::this_thread::get_id())
      supervisor_.join();
  } else {
    // No supervisor ever ran, so the final stopped event has to come from here.
    teardownConn();
    publish(remote::Status::kStopped, 0, {});
  }
  forwards_->Close();
  std::shared_ptr<SSHLoop> lp;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock and stopped after it; when the supervisor was joined, its sessions
    // are already closed by then.
    lp = std::move(loop_);
  }
  if (lp) lp->Stop();
  wipeSecrets();
}

// The jump hosts' options exist twice, in opts_ and in hopRawAuths_, and a cache created while
// dialling is known only to the latter, so both are wiped. A cache they share is simply empty the
// second time.
void Client::wipeSecrets() {
  std::lock_guard lock(mu_);
  wipeAuth(opts_.Auth);
  for (auto& [spec, auth] : hopRawAuths_) wipeAuth(auth);
  for (auto& [key, auth] : hopAuths_) wipeAuth(auth);
  for (auto& jh : opts_.JumpHosts) wipeAuth(jh.Auth);
}

std::function<void()> Client::Subscribe(std::function<void(const StatusEvent&)> fn) {
  return hub_.subscribe(std::move(fn));
}

StatusEvent Client::Status() const { return hub_.last(); }

// The session returned may be closed by a reconnect while the caller holds it; ask again instead
// of keeping it.
base::Result<std::shared_ptr<SSHSession>> Client::SSH() const {
  std::lock_guard lock(mu_);
  if (!ssh_) return base::Fail(ErrNotConnected);
  return ssh_;
}

// Opened on first use and kept until the connection is torn down. The lock is held while opening,
// so callers arriving together share one file system; the dial time-out bounds that wait.
base::Result<std::shared_ptr<sftpfs::FS>> Client::SFTP() {
  std::lock_guard lock(mu_);
  if (!ssh_) return base::Fail(ErrNotConnected);
  if (sftp_) return sftp_;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), dialTimeoutOf(opts_.DialTimeout));
  struct canceller {
    base::CancelFunc c;
    ~canceller() { c(); }
  } guard{cancel};
  auto stream = ssh_->OpenSubsystem(ctx, "sftp");
  if (!stream) return base::Fail(stream.error());
  auto fs = sftpfs::FS::New(ctx, std::move(*stream));
  if (!fs) return base::Fail(fs.error());
  sftp_ = std::move(*fs);
  return sftp_;
}

base::Result<ExecResult> Client::Exec(const base::Context& ctx, const std::string& command) {
  auto ssh = SSH();
  if (!ssh) return base::Fail(ssh.error());
  auto outcome = (*ssh)->Exec(ctx, command);
  // Checked before the outcome, so a cancelled command reports the cancellation even if some
  // result came back.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!outcome) return base::Fail(outcome.error());
  return execResultOf(std::move(*outcome));
}

// The set belongs to the client and survives reconnects; the reference is good only as long as the
// client is.
forward::Set& Client::Forwards() const { return *forwards_; }

}  // namespace kestovan::remote
