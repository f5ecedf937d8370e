#include "remote/forward/forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "fileutil/fd.h"
#include "remote/forward/tcp.h"

namespace kestovan::remote::forward {

namespace {

// A bind port: a decimal number from 0 to 65535 after trimming spaces.
base::Result<int> shorthandPort(std::string_view field) {
  auto n = base::Atoi(base::TrimSpace(field));
  if (!n || *n < 0 || *n > 65535) {
    return base::Fail(base::NewError("forward: invalid port " + base::Quote(field)));
  }
  return static_cast<int>(*n);
}

// A target port: a bind port that is not zero.
base::Result<int> shorthandTargetPort(std::string_view field) {
  auto n = shorthandPort(field);
  if (!n || *n == 0) {
    return base::Fail(base::NewError("forward: invalid target port " + base::Quote(field)));
  }
  return *n;
}

std::string hostPort(std::string_view host, int port) {
  return std::string(host) + ":" + std::to_string(port);
}

// The reason an address fails the bind (target false) or target (target true) rules.
base::Error checkAddr(std::string_view addr, bool target) {
  auto parts = splitHostPort(base::TrimSpace(addr));
  if (!parts) return parts.error();
  if (target && parts->first.empty()) return base::NewError("host is required");
  auto n = base::Atoi(parts->second);
  if (!n || *n < (target ? 1 : 0) || *n > 65535) {
    return base::NewError("port must be between 1 and 65535");
  }
  return base::Error();
}

// host and port of an address that passed Validate.
std::pair<std::string, int> hostAndPort(std::string_view addr) {
  auto parts = splitHostPort(base::TrimSpace(addr));
  if (!parts) return {"", 0};
  auto n = base::Atoi(parts->second);
  return {parts->first, n ? static_cast<int>(*n) : 0};
}

// A listen failure: the address-in-use error joined with ErrBindAddressInUse, any other as it is.
base::Error bindError(const base::Error& err) {
  if (base::ErrnoOf(err) == EADDRINUSE) return base::Join(ErrBindAddressInUse, err);
  return err;
}

bool isLoopbackIP(const std::string& host, bool& isIP) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    isIP = true;
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    isIP = true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  isIP = false;
  return false;
}

}  // namespace

std::string String(Direction d) { return d == Direction::Remote ? "remote" : "local"; }

base::Result<Direction> ParseDirection(std::string_view text) {
  std::string v = base::LowerTrimmed(text);
  if (v == "l" || v == "-l" || v == "local") return Direction::Local;
  if (v == "r" || v == "-r" || v == "remote") return Direction::Remote;
  return base::Fail(base::NewError("forward: direction must be local (-L) or remote (-R), got " +
                                   base::Quote(text)));
}

base::Error Spec::Validate() const {
  int d = static_cast<int>(Direction);
  if (d != 0 && d != 1) return base::NewError(fmt::format("forward: invalid direction {}", d));
  if (auto why = checkAddr(BindAddr, false)) {
    return base::Errorf("forward: invalid bind address {}: {}", base::Quote(BindAddr), why);
  }
  if (auto why = checkAddr(TargetAddr, true)) {
    return base::Errorf("forward: invalid target address {}: {}", base::Quote(TargetAddr), why);
  }
  return base::Error();
}

std::string Spec::DefaultName() const {
  if (!Name.empty()) return Name;
  return fmt::format("{}:{}->{}", Direction == forward::Direction::Remote ? "R" : "L", BindAddr,
                     TargetAddr);
}

bool Spec::NonLoopbackBind() const {
  auto parts = splitHostPort(BindAddr);
  if (!parts) return false;
  const std::string& host = parts->first;
  if (host.empty() || host == "*") return true;
  bool isIP = false;
  bool loopback = isLoopbackIP(host, isIP);
  if (isIP) return !loopback;
  return host != "localhost";
}

base::Result<Spec> ParseShorthand(Direction direction, std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Fail(base::NewError("forward: empty spec"));
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t colon = s.find(':', start);
    fields.push_back(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  auto emptyHost = [&] {
    return base::Fail(base::NewError("forward: empty target host in " + base::Quote(s)));
  };
  Spec spec;
  spec.Direction = direction;
  switch (fields.size()) {
    case 1: {
      auto port = shorthandTargetPort(fields[0]);
      if (!port) return base::Fail(port.error());
      spec.BindAddr = hostPort("127.0.0.1", *port);
      spec.TargetAddr = hostPort("127.0.0.1", *port);
      return spec;
    }
    case 3: {
      auto bind = shorthandPort(fields[0]);
      if (!bind) return base::Fail(bind.error());
      auto target = shorthandTargetPort(fields[2]);
      if (!target) return base::Fail(target.error());
      if (fields[1].empty()) return emptyHost();
      spec.BindAddr = hostPort("127.0.0.1", *bind);
      spec.TargetAddr = hostPort(fields[1], *target);
      return spec;
    }
    case 4: {
      auto bind = shorthandPort(fields[1]);
      if (!bind) return base::Fail(bind.error());
      auto target = shorthandTargetPort(fields[3]);
      if (!target) return base::Fail(target.error());
      if (fields[2].empty()) return emptyHost();
      spec.BindAddr = hostPort(fields[0].empty() ? "127.0.0.1" : fields[0], *bind);
      spec.TargetAddr = hostPort(fields[2], *target);
      return spec;
    }
    default:
      return base::Fail(base::NewError("forward: cannot parse spec " + base::Quote(s)));
  }
}

// The set's tasks other than the local accept loops (which their runners own): remote accept
// loops and the per-connection tasks. Finished threads are joined when the next task starts; the
// set's destructor joins the rest. The pumps' sockets are listed so that the destructor can shut
// them down.
struct Set::tasks {
  struct task {
    std::jthread thread;
    bool done = false;
  };

  std::mutex mu;
  bool closing = false;
  std::list<task> running;
  uint64_t nextPump = 0;
  std::map<uint64_t, std::pair<int, int>> pumps;

  // Starts fn on a thread of its own; false (fn not run) once the set is going away.
  bool Go(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (closing) return false;
    running.remove_if([](const task& t) { return t.done; });
    task& t = running.emplace_back();
    t.thread = std::jthread([this, &t, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mu);
      t.done = true;
    });
    return true;
  }

  // Carries a and b both ways (Pump), listed so that the destructor can end it. The sockets
  // are closed only after they left the list, so a shut-down never meets a reused number.
  void pump(fileutil::Fd a, fileutil::Fd b) {
    uint64_t id;
    {
      std::lock_guard lock(mu);
      if (closing) return;
      id = ++nextPump;
      pumps.emplace(id, std::pair{a.get(), b.get()});
    }
    Pump(a.get(), b.get());
    std::lock_guard lock(mu);
    pumps.erase(id);
  }

  // Stops new tasks and shuts every carried connection down.
  void shutDown() {
    std::lock_guard lock(mu);
    closing = true;
    for (auto& [id, fds] : pumps) {
      ::shutdown(fds.first, SHUT_RDWR);
      ::shutdown(fds.second, SHUT_RDWR);
    }
  }

  void joinAll() {
    for (;;) {
      std::list<task> taken;
      {
        std::lock_guard lock(mu);
        taken.splice(taken.end(), running);
      }
      if (taken.empty()) return;
      taken.clear();  // joins
    }
  }
};

struct Set::runner {
  explicit runner(Spec s) : spec(std::move(s)) {
    std::tie(bindHost, bindPort) = hostAndPort(spec.BindAddr);
    std::tie(targetHost, targetPort) = hostAndPort(spec.TargetAddr);
  }
  ~runner() {
    // Only a runner that never started, or one already stopped, is destroyed; close anyway so a
    // forgotten accept loop cannot hold the join forever.
    if (local) local->Close();
    if (localLoop.joinable()) localLoop.join();
    if (remote) remote->Close();
  }

  Spec spec;
  std::string bindHost;
  int bindPort = 0;
  std::string targetHost;
  int targetPort = 0;
  // Local forwards: the listener on this machine, kept across Detach, and its accept loop.
  std::unique_ptr<TCPListener> local;
  std::jthread localLoop;
  // Remote forwards: the server's listener; its accept loop holds it too.
  std::shared_ptr<RemoteListener> remote;
  bool up = false;
  base::Error lastErr;
  bool stopped = false;
};

Set::Set(std::function<void(const Event&)> onEvent)
    : onEvent_(std::move(onEvent)), tasks_(std::make_unique<tasks>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Set::~Set() {
  Close();
  cancel_();
  tasks_->shutDown();
  tasks_->joinAll();
}

void Set::report(const Event& ev) const {
  if (onEvent_) onEvent_(ev);
}

base::Result<std::string> Set::start(runner& r) {
  auto fail = [&](base::Error err) {
    r.lastErr = err;
    report(Event{r.spec, false, "", err});
    return base::Fail(std::move(err));
  };
  std::string addr;
  if (r.spec.Direction == Direction::Remote) {
    if (r.remote) {
      // Attached again without a Detach: the old server's listener goes first.
      r.remote->Close();
      r.remote.reset();
    }
    auto listener = ssh_->Listen(ctx_, r.bindHost, r.bindPort);
    if (!listener) return fail(bindError(listener.error()));
    r.remote = std::shared_ptr<RemoteListener>(std::move(*listener));
    addr = r.remote->Addr();
    std::shared_ptr<RemoteListener> held = r.remote;
    if (!tasks_->Go([this, held, spec = r.spec] { remoteAcceptLoop(held, spec); })) {
      r.remote->Close();
      r.remote.reset();
      return fail(base::NewError("forward: the set is closed"));
    }
  } else {
    if (!r.local) {
      auto listener = TCPListener::Listen(base::TrimSpace(r.spec.BindAddr));
      if (!listener) return fail(bindError(listener.error()));
      r.local = std::move(*listener);
      runner* rp = &r;
      r.localLoop = std::jthread([this, rp] { localAcceptLoop(rp); });
    }
    addr = r.local->Addr();
  }
  r.up = true;
  r.lastErr = base::Error();
  report(Event{r.spec, true, addr, base::Error()});
  return addr;
}

void Set::stop(runner& r) {
  r.stopped = true;
  if (r.remote) {
    r.remote->Close();
    r.remote.reset();
  }
  if (r.local) {
    r.local->Close();
    if (r.localLoop.joinable()) r.localLoop.join();
    r.local.reset();
  }
  if (r.up) {
    r.up = false;
    report(Event{r.spec, false, "", base::Error()});
  }
}

void Set::localAcceptLoop(runner* r) {
  // The listener, the target and the runner itself stay put until stop has joined this loop.
  TCPListener& listener = *r->local;
  const std::string& host = r->targetHost;
  const int port = r->targetPort;
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) return;
    auto conn = std::make_shared<fileutil::Fd>(std::move(*accepted));
    (void)tasks_->Go([this, conn, host, port] {
      std::shared_ptr<Connection> ssh;
      {
        std::lock_guard lock(mu_);
        ssh = ssh_;
      }
      if (!ssh) return;  // detached: closed at once
      auto channel = ssh->OpenChannel(ctx_, host, port);
      if (!channel) return;  // the target cannot be reached: this connection alone ends
      tasks_->pump(std::move(*conn), std::move(*channel));
    });
  }
}

void Set::remoteAcceptLoop(std::shared_ptr<RemoteListener> listener, Spec spec) {
  std::string target = base::Trimmed(spec.TargetAddr);
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) return;
    auto channel = std::make_shared<fileutil::Fd>(std::move(*accepted));
    (void)tasks_->Go([this, channel, target] {
      auto conn = DialTCP(ctx_, target);
      if (!conn) return;  // the channel is closed
      tasks_->pump(std::move(*channel), std::move(*conn));
    });
  }
}

base::Result<std::string> Set::Add(Spec spec) {
  if (auto err = spec.Validate()) return base::Fail(err);
  spec.Name = spec.DefaultName();
  std::lock_guard lock(mu_);
  if (runs_.contains(spec.Name)) return base::Fail(ErrDuplicateName);
  std::string name = spec.Name;
  auto [it, inserted] = runs_.emplace(name, std::make_unique<runner>(std::move(spec)));
  if (!ssh_) return std::string();
  auto addr = start(*it->second);
  if (!addr) {
    runs_.erase(it);
    return base::Fail(addr.error());
  }
  return addr;
}

base::Result<std::string> Set::Replace(Spec spec) {
  if (auto err = spec.Validate()) return base::Fail(err);
  spec.Name = spec.DefaultName();
  std::unique_ptr<runner> old;
  base::Result<std::string> addr;
  {
    std::lock_guard lock(mu_);
    if (!ssh_) return base::Fail(ErrNotAttached);
    auto fresh = std::make_unique<runner>(spec);
    addr = start(*fresh);
    if (!addr) return base::Fail(addr.error());
    auto it = runs_.find(spec.Name);
    if (it != runs_.end()) {
      old = std::move(it->second);
      old->up = false;  // replaced, not gone down: stopping it reports nothing
      it->second = std::move(fresh);
    } else {
      runs_.emplace(spec.Name, std::move(fresh));
    }
  }
  if (old) stop(*old);
  return addr;
}

base::Error Set::Remove(const std::string& name) {
  std::unique_ptr<runner> r;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(name);
    if (it == runs_.end()) return base::NewError("forward: no such forward: " + name);
    r = std::move(it->second);
    runs_.erase(it);
  }
  stop(*r);
  return base::Error();
}

std::vector<Entry> Set::List() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(runs_.size());
  for (const auto& [name, r] : runs_) {
    Entry e{r->spec, r->up, "", r->lastErr};
    if (r->local) {
      e.BoundAddr = r->local->Addr();
    } else if (r->remote) {
      e.BoundAddr = r->remote->Addr();
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Error Set::Attach(std::shared_ptr<Connection> conn) {
  if (!conn) {
    Detach();
    return ErrNotAttached;
  }
  std::lock_guard lock(mu_);
  ssh_ = std::move(conn);
  std::vector<base::Error> errs;
  for (auto& [name, r] : runs_) {
    auto addr = start(*r);
    if (!addr) errs.push_back(addr.error());
  }
  return base::Join(std::move(errs));
}

void Set::Detach() {
  std::lock_guard lock(mu_);
  ssh_.reset();
  for (auto& [name, r] : runs_) {
    if (r->remote) {
      r->remote->Close();
      r->remote.reset();
    }
    if (r->up) {
      r->up = false;
      report(Event{r->spec, false, "", base::Error()});
    }
  }
}

void Set::Close() {
  std::map<std::string, std::unique_ptr<runner>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(runs_);
    ssh_.reset();
  }
  for (auto& [name, r] : taken) stop(*r);
}

}  // namespace kestovan::remote::forward
