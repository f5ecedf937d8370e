#include "remote/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "netclient/netclient.h"
#include "netclient/test_support.h"
#include "remote/forward/forward.h"
#include "remote/forward/tcp_connection_testing.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote {
namespace client_test {

using namespace std::chrono_literals;
using forward::testing::EchoServer;

// ---- Pure parts ----

TEST(ClientPolicies, BackoffDelaysAndDefaults) {
  BackoffPolicy def;
  std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (int n = 0; n < static_cast<int>(want.size()); ++n) EXPECT_EQ(def.delay(n), want[n]) << n;
  EXPECT_EQ(def.delay(1000), base::Duration(60s));

  BackoffPolicy custom{100ms, 3, 1s};
  EXPECT_EQ(custom.delay(0), base::Duration(100ms));
  EXPECT_EQ(custom.delay(1), base::Duration(300ms));
  EXPECT_EQ(custom.delay(2), base::Duration(900ms));
  EXPECT_EQ(custom.delay(3), base::Duration(1s));
  // A factor of 1 or less means 2.
  EXPECT_EQ((BackoffPolicy{1s, 1, 0s}).delay(2), base::Duration(4s));
  EXPECT_EQ((BackoffPolicy{1s, 0.5, 5s}).delay(3), base::Duration(5s));

  KeepalivePolicy ka;
  EXPECT_EQ(ka.interval(), base::Duration(30s));
  EXPECT_EQ(ka.maxMisses(), 3);
  EXPECT_EQ(ka.timeout(), base::Duration(10s));
  KeepalivePolicy off{-1s, 0, -5s};
  EXPECT_EQ(off.interval(), base::Duration(-1s));
  EXPECT_EQ(off.timeout(), base::Duration(10s));
}

TEST(ClientPolicies, StatusTexts) {
  EXPECT_EQ(StatusString(Status::kIdle), "idle");
  EXPECT_EQ(StatusString(Status::kConnecting), "connecting");
  EXPECT_EQ(StatusString(Status::kConnected), "connected");
  EXPECT_EQ(StatusString(Status::kReconnecting), "reconnecting");
  EXPECT_EQ(StatusString(Status::kDegraded), "degraded");
  EXPECT_EQ(StatusString(Status::kStopped), "stopped");
  EXPECT_EQ(StatusString(static_cast<Status>(9)), "unknown");
}

TEST(ClientHub, ReplaysTheLastEventToLateSubscribers) {
  statusHub hub;
  std::vector<StatusEvent> early, late;
  auto removeEarly = hub.subscribe([&](const StatusEvent& ev) { early.push_back(ev); });
  EXPECT_TRUE(early.empty());  // nothing published yet
  hub.publish(StatusEvent{"box", Status::kConnecting, 0, {}, {}});
  hub.publish(StatusEvent{"box", Status::kConnected, 0, {}, {}});
  auto removeLate = hub.subscribe([&](const StatusEvent& ev) { late.push_back(ev); });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].Status, Status::kConnected);
  removeEarly();
  removeEarly();  // harmless
  hub.publish(StatusEvent{"box", Status::kStopped, 0, {}, {}});
  EXPECT_EQ(early.size(), 2u);
  EXPECT_EQ(late.size(), 2u);
  EXPECT_EQ(hub.last().Status, Status::kStopped);
  removeLate();
}

TEST(ClientExec, OutcomeMapping) {
  auto ok = execResultOf(ExecOutcome{"out", "err", 3, ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ExitCode, 3);
  EXPECT_EQ(ok->Stdout, "out");
  EXPECT_EQ(ok->Stderr, "err");

  auto killed = execResultOf(ExecOutcome{"partial", "", -1, "KILL"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "remote: command killed by signal KILL");
  auto* typed = base::As<ExecError>(killed.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Stdout, "partial");
  // Even a status of 0 next to a signal is no success.
  EXPECT_FALSE(execResultOf(ExecOutcome{"", "", 0, "TERM"}));
  EXPECT_FALSE(execResultOf(ExecOutcome{"", "", -1, ""}));
}

ResolvedHost hostNamed(std::string name, std::string hostname, int port) {
  ResolvedHost h;
  h.Name = std::move(name);
  h.HostName = std::move(hostname);
  h.Port = port;
  h.User = "me";
  return h;
}

TEST(ClientNew, RefusesBadOptions) {
  struct Case {
    std::string name;
    std::function<void(Options&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no hostname", [](Options& o) { o.Host.HostName.clear(); },
       "remote: Options.Host has no hostname"},
      {"counts differ",
       [](Options& o) {
         o.Host.ProxyJump = {"a", "b"};
         o.JumpHosts = {JumpHostOptions{hostNamed("a", "a.example", 22), {}}};
       },
       "remote: 1 resolved jump hosts for 2 ProxyJump entries"},
      {"jump host without hostname",
       [](Options& o) {
         o.Host.ProxyJump = {"a", "b"};
         o.JumpHosts = {JumpHostOptions{hostNamed("a", "a.example", 22), {}},
                        JumpHostOptions{hostNamed("b", "", 22), {}}};
       },
       "remote: ProxyJump 2 has no hostname"},
  };
  for (auto& c : cases) {
    Options o;
    o.Host = hostNamed("box", "box.example", 22);
    c.edit(o);
    auto client = Client::New(o);
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().Message(), c.want) << c.name;
  }
  // Unresolved entries are fine: they are resolved ad hoc at dial time.
  Options o;
  o.Host = hostNamed("box", "box.example", 22);
  o.Host.ProxyJump = {"a", "b"};
  EXPECT_TRUE(Client::New(o));
}

TEST(ClientLifecycle, CloseBeforeStartAndStartAfterClose) {
  Options o;
  o.Host = hostNamed("box", "box.example", 22);
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  std::vector<StatusEvent> events;
  auto unsub = (*client)->Subscribe([&](const StatusEvent& ev) { events.push_back(ev); });
  EXPECT_EQ((*client)->Status().Status, Status::kIdle);
  EXPECT_TRUE(base::Is((*client)->SSH().error(), ErrNotConnected));
  EXPECT_TRUE(base::Is((*client)->Exec(base::Background(), "true").error(), ErrNotConnected));
  EXPECT_EQ((*client)->SFTP().error().Message(), "remote: not connected");
  (*client)->Close();
  (*client)->Close();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, Status::kStopped);
  EXPECT_EQ(events[0].Attempt, 0);
  EXPECT_FALSE(events[0].Err);
  EXPECT_EQ(events[0].Host, "box");
  EXPECT_EQ((*client)->Start(base::Background()).Message(), "remote: client closed");
  unsub();
}

TEST(ClientHops, JumpHostCredentials) {
  Options o;
  o.Host = hostNamed("box", "box.example", 22);
  o.Host.ProxyJump = {"given", "u@bastion:2200", "u@bastion:2200"};
  o.Auth.Password = [] { return base::Result<std::string>("target-secret"); };
  o.Auth.DisableAgent = true;
  int prompts = 0;
  o.Auth.Prompt = [&](const base::Context&, SecretKind, const std::string&, const std::string&) {
    ++prompts;
    return base::Result<std::string>("typed");
  };
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  auto a = (*client)->resolveHop("u@bastion:2200");
  auto b = (*client)->resolveHop("u@bastion:2200");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Auth, b->Auth);  // one secret cache per user and address
  EXPECT_EQ(a->Host.Name, "u@bastion:2200");
  EXPECT_EQ(a->Host.Addr(), "bastion:2200");
  EXPECT_EQ(a->Host.User, "u");
  EXPECT_TRUE(a->Auth->DisableAgent);
  EXPECT_TRUE(a->Auth->Prompt);     // the prompt is inherited
  EXPECT_FALSE(a->Auth->Password);  // the password function is not
  auto other = (*client)->resolveHop("v@bastion:2200");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Auth, a->Auth);
  EXPECT_FALSE((*client)->resolveHop("u@[::1"));

  // A plan without a resolver gives fresh credentials per call.
  dialConfig cfg;
  cfg.auth = &o.Auth;
  auto f1 = cfg.resolvedHop("bastion");
  auto f2 = cfg.resolvedHop("bastion");
  ASSERT_TRUE(f1 && f2);
  EXPECT_NE(f1->Auth, f2->Auth);
  EXPECT_EQ(f1->Host.Port, 22);
  EXPECT_TRUE(f1->Auth->Prompt);

  // A jump host given in the options keeps its own credentials.
  Options g = o;
  g.Host.ProxyJump = {"given"};
  JumpHostOptions j{hostNamed("given", "jump.example", 2022), {}};
  j.Auth.Password = [] { return base::Result<std::string>("jump-secret"); };
  g.JumpHosts = {j};
  auto gc = Client::New(g);
  ASSERT_TRUE(gc);
  auto hop = (*gc)->resolveHop("given");
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->Host.HostName, "jump.example");
  ASSERT_TRUE(hop->Auth->Password);
  EXPECT_EQ(*hop->Auth->Password(), "jump-secret");
  EXPECT_EQ((*gc)->resolveHop("given")->Auth, hop->Auth);
  EXPECT_EQ(prompts, 0);
}

// ---- Against a real sshd on loopback ----

// HOME and KESTOVAN_HOME in a folder of the test's own while it runs.
class ScopedHome {
 public:
  ScopedHome() : dir_("client-home-") {
    for (const char* name : {"HOME", "KESTOVAN_HOME", "SSH_AUTH_SOCK"})
      saved_.emplace_back(name, base::env::Lookup(name));
    base::env::Set("HOME", dir_.path());
    base::env::Set("KESTOVAN_HOME", dir_ / "kestovan");
    base::env::Unset("SSH_AUTH_SOCK");
  }
  ~ScopedHome() {
    for (auto& [name, value] : saved_) {
      if (value)
        base::env::Set(name, *value);
      else
        base::env::Unset(name);
    }
  }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Collects the events of a client and waits for one.
class Recorder {
 public:
  void operator()(const StatusEvent& ev) {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  bool WaitFor(Status status, int attempt, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& ev : events_)
        if (ev.Status == status && ev.Attempt == attempt) return true;
      return false;
    });
  }
  std::vector<StatusEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string Sequence() {
    std::string out;
    for (auto& ev : Events())
      out += std::string(StatusString(ev.Status)) + " " + std::to_string(ev.Attempt) + ";";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StatusEvent> events_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct SshSetup {
  ScopedHome home;
  std::shared_ptr<HostKeyPolicy> policy = std::make_shared<HostKeyPolicy>();
  std::atomic<int> asked{0};
  std::atomic<bool> trust{true};

  SshSetup() {
    std::ofstream(home.dir() / "empty_known_hosts").close();
    policy->SystemKnownHosts = {home.dir() / "empty_known_hosts"};
    policy->ManagedPath = home.dir() / "known_hosts";
    policy->Prompt = [this](const base::Context&, HostKeyQuestion) {
      ++asked;
      return base::Result<bool>(trust.load());
    };
  }

  ResolvedHost hostOf(const testsupport::Sshd& sshd, std::string name = "box") {
    ResolvedHost h;
    h.Name = std::move(name);
    h.HostName = "127.0.0.1";
    h.Port = sshd.Port();
    h.User = sshd.User();
    h.IdentityFiles = {sshd.ClientKeyPath()};
    h.IdentityFile = sshd.ClientKeyPath();
    return h;
  }

  Options optionsFor(const testsupport::Sshd& sshd) {
    Options o;
    o.Host = hostOf(sshd);
    o.Auth.DisableAgent = true;
    o.HostKeys = policy;
    o.DialTimeout = 10s;
    o.Rand = std::make_shared<std::mt19937_64>(7);
    return o;
  }
};

// Connects to 127.0.0.1:port, sends text and reads the same number of bytes back ("" on failure).
std::string roundTrip(int port, const std::string& text) {
  fileutil::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return "";
  timeval tv{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (fileutil::WriteAll(fd.get(), text) != 0) return "";
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(ClientSSH, ConnectsRunsCommandsAndRecordsTheKey) {
  testsupport::Sshd sshd;
  SshSetup s;
  auto client = Client::New(s.optionsFor(sshd));
  ASSERT_TRUE(client);
  Recorder rec;
  auto unsub = (*client)->Subscribe(std::ref(rec));
  ASSERT_FALSE((*client)->Start(base::Background())) << sshd.Output();
  EXPECT_EQ((*client)->Status().Status, Status::kConnected);
  EXPECT_EQ((*client)->Status().Attempt, 0);
  EXPECT_EQ((*client)->Status().Host, "box");
  EXPECT_EQ(rec.Sequence(), "connecting 0;connected 0;");
  EXPECT_EQ(s.asked.load(), 1);
  EXPECT_NE(readFile(s.policy->ManagedPath)
                .find(sshd.KnownHostsName() + " ssh-ed25519 " + sshd.HostKeyBase64()),
            std::string::npos)
      << readFile(s.policy->ManagedPath);
  EXPECT_EQ((*client)->Start(base::Background()).Message(), "remote: client already started");

  auto echo = (*client)->Exec(base::Background(), "echo hi; echo oops >&2");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->Stdout, "hi\n");
  EXPECT_EQ(echo->Stderr, "oops\n");
  EXPECT_EQ(echo->ExitCode, 0);
  auto three = (*client)->Exec(base::Background(), "exit 3");
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(three->ExitCode, 3);
  auto killed = (*client)->Exec(base::Background(), "kill -KILL $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "remote: command killed by signal KILL");
  auto [cctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled = (*client)->Exec(cctx, "sleep 5");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));

  auto fs = (*client)->SFTP();
  ASSERT_TRUE(fs) << fs.error().Message();
  auto again = (*client)->SFTP();
  ASSERT_TRUE(again);
  EXPECT_EQ(fs->get(), again->get());

  (*client)->Close();
  auto evs = rec.Events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Status, Status::kStopped);
  EXPECT_TRUE(base::Is((*client)->SSH().error(), ErrNotConnected));
  unsub();
}

TEST(ClientSSH, FirstDialFailureStopsWithoutRetry) {
  testsupport::Sshd sshd;
  // A port nobody listens on.
  int closedPort;
  {
    fileutil::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    closedPort = ntohs(addr.sin_port);
  }
  struct Case {
    std::string name;
    bool closed;
    bool trust;
    std::function<void(const base::Error&)> check;
  };
  std::vector<Case> cases = {
      {"port closed", true, true,
       [&](const base::Error& err) {
         EXPECT_EQ(err.Message().rfind("dial me@127.0.0.1:" + std::to_string(closedPort) + ": ", 0),
                   0u)
             << err.Message();
       }},
      {"unknown key declined", false, false,
       [](const base::Error& err) {
         EXPECT_TRUE(base::Is(err, ErrHostKeyRejected)) << err.Message();
       }},
  };
  for (auto& c : cases) {
    SshSetup s;
    s.trust = c.trust;
    base::FakeClock clock;
    Options o = s.optionsFor(sshd);
    o.Clock = &clock;
    if (c.closed) {
      o.Host.Port = closedPort;
      o.Host.User = "me";
    }
    auto client = Client::New(o);
    ASSERT_TRUE(client);
    Recorder rec;
    auto unsub = (*client)->Subscribe(std::ref(rec));
    base::Error err = (*client)->Start(base::Background());
    ASSERT_TRUE(err) << c.name;
    c.check(err);
    EXPECT_EQ(rec.Sequence(), "connecting 0;stopped 0;") << c.name;
    EXPECT_EQ(rec.Events().back().Err, err) << c.name;
    EXPECT_EQ(clock.Waiters(), 0) << c.name;  // no backoff wait: never retried
    (*client)->Close();
    EXPECT_EQ(rec.Events().size(), 2u) << c.name;
    unsub();
  }
}

TEST(ClientSSH, StartContextEndingFirstStopsTheSupervisor) {
  testsupport::Sshd sshd;
  SshSetup s;
  Options o = s.optionsFor(sshd);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The host-key question ends the caller's context while the dial waits on it.
  s.policy->Prompt = [c = cancel](const base::Context& pctx, HostKeyQuestion) {
    c();
    pctx.WaitFor(10s);
    return base::Result<bool>(true);
  };
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  Recorder rec;
  auto unsub = (*client)->Subscribe(std::ref(rec));
  EXPECT_TRUE(base::Is((*client)->Start(ctx), base::Canceled));
  EXPECT_TRUE(rec.WaitFor(Status::kStopped, 0));
  (*client)->Close();
  unsub();
}

// The dial time-out bounds the handshake's network steps, not the person answering a prompt:
// with a 2 s time-out, a host-key question or a key passphrase answered after 3 s still connects.
TEST(ClientSSH, PromptAnswersTakeLongerThanTheDialTimeOut) {
  testsupport::Sshd sshd;
  struct Case {
    std::string name;
    base::Duration hostKeyWait;
    base::Duration passphraseWait;
  };
  for (const Case& c : {Case{"host key", 3s, 0s}, Case{"passphrase", 0s, 3s}}) {
    SshSetup s;
    // The authorised key, encrypted: its passphrase is asked for during authentication.
    const std::string enc = s.home.dir() / "enc_key";
    std::filesystem::copy_file(sshd.ClientKeyPath(), enc);
    std::filesystem::permissions(enc, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
    auto keygen = testsupport::RunCommand({"/usr/bin/ssh-keygen", "-q", "-p", "-P", "", "-N",
                                           "open sesame", "-f", enc});
    ASSERT_EQ(keygen.Status, 0) << keygen.Output;

    // A wait that the handshake's deadline ended reports so instead of answering.
    auto answerAfter = [](const base::Context& ctx, base::Duration d) -> base::Error {
      if (ctx.WaitFor(d)) return ctx.Err();
      return {};
    };
    s.policy->Prompt = [&](const base::Context& ctx, HostKeyQuestion) -> base::Result<bool> {
      ++s.asked;
      if (auto err = answerAfter(ctx, c.hostKeyWait)) return base::Fail(err);
      return true;
    };
    Options o = s.optionsFor(sshd);
    o.DialTimeout = 2s;
    o.Host.IdentityFiles = {enc};
    o.Host.IdentityFile = enc;
    std::atomic<int> passphrases{0};
    o.Auth.Prompt = [&](const base::Context& ctx, SecretKind kind, const std::string&,
                        const std::string&) -> base::Result<std::string> {
      EXPECT_EQ(kind, SecretKind::kPassphrase);
      ++passphrases;
      if (auto err = answerAfter(ctx, c.passphraseWait)) return base::Fail(err);
      return std::string("open sesame");
    };
    auto client = Client::New(o);
    ASSERT_TRUE(client);
    base::Error err = (*client)->Start(base::Background());
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(s.asked.load(), 1) << c.name;
    EXPECT_EQ(passphrases.load(), 1) << c.name;
    (*client)->Close();
  }
}

// The network steps keep their bound: a server that falls silent right after a slow host-key
// answer ends the handshake with the time-out left, measured from the answer.
TEST(ClientSSH, SilentServerAfterAPromptFailsByTheDialTimeOut) {
  testsupport::Sshd sshd;
  SshSetup s;
  std::chrono::steady_clock::time_point answered;
  s.policy->Prompt = [&](const base::Context& ctx, HostKeyQuestion) -> base::Result<bool> {
    if (ctx.WaitFor(3s)) return base::Fail(ctx.Err());
    sshd.PauseConnections();
    answered = std::chrono::steady_clock::now();
    return true;
  };
  Options o = s.optionsFor(sshd);
  o.DialTimeout = 2s;
  o.Keepalive.Interval = -1s;
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  base::Error err = (*client)->Start(base::Background());
  const auto took = std::chrono::steady_clock::now() - answered;
  sshd.ResumeConnections();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  EXPECT_LT(took, 10s);
  (*client)->Close();
}

// Restarts sshd and drives the backoff with a fake clock until the client is connected again.
void restartAndReconnect(testsupport::Sshd& sshd, base::FakeClock& clock, Recorder& rec,
                         int attempt) {
  sshd.Restart();
  for (int i = 0; i < 50 && !rec.WaitFor(Status::kConnected, attempt, 0s); ++i) {
    if (clock.BlockUntilWaiters(1, 200ms)) clock.Advance(60s);
  }
  ASSERT_TRUE(rec.WaitFor(Status::kConnected, attempt)) << rec.Sequence();
}

TEST(ClientSSH, ReconnectsAfterRestartAndKeepsForwards) {
  testsupport::Sshd sshd;
  EchoServer echo;
  SshSetup s;
  base::FakeClock clock;
  Options o = s.optionsFor(sshd);
  o.Clock = &clock;
  o.Keepalive.Interval = -1s;
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  Recorder rec;
  auto unsub = (*client)->Subscribe(std::ref(rec));
  ASSERT_FALSE((*client)->Start(base::Background()));
  auto bound = (*client)->Forwards().Add(
      forward::Spec{"echo", forward::Direction::Local, "127.0.0.1:0", echo.Addr()});
  ASSERT_TRUE(bound) << bound.error().Message();
  const int port = portOf(*bound);
  EXPECT_EQ(roundTrip(port, "first"), "first");

  restartAndReconnect(sshd, clock, rec, 1);
  EXPECT_EQ(rec.Sequence(), "connecting 0;connected 0;reconnecting 1;connected 1;");
  // The first backoff wait was drawn from 0 to 1 second.
  auto sleeps = clock.Sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_LE(sleeps[0], base::Duration(1s));
  auto list = (*client)->Forwards().List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Up);
  EXPECT_EQ(list[0].BoundAddr, *bound);
  EXPECT_EQ(roundTrip(port, "second"), "second");
  auto exec = (*client)->Exec(base::Background(), "exit 0");
  EXPECT_TRUE(exec) << exec.error().Message();
  EXPECT_EQ(s.asked.load(), 1);  // the recorded key is accepted on reconnect

  (*client)->Close();
  EXPECT_TRUE((*client)->Forwards().List().empty());
  unsub();
}

TEST(ClientSSH, ChangedHostKeyOnReconnectStops) {
  testsupport::Sshd sshd;
  SshSetup s;
  base::FakeClock clock;
  Options o = s.optionsFor(sshd);
  o.Clock = &clock;
  o.Keepalive.Interval = -1s;
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  Recorder rec;
  auto unsub = (*client)->Subscribe(std::ref(rec));
  ASSERT_FALSE((*client)->Start(base::Background()));
  // Another key recorded for the host: the server's key no longer matches.
  const std::string other = s.home.dir() / "other";
  testsupport::MakeKey(other);
  std::string pub = readFile(other + ".pub");
  std::istringstream words(pub);
  std::string type, blob;
  words >> type >> blob;
  std::ofstream(s.policy->ManagedPath)
      << sshd.KnownHostsName() << " " << type << " " << blob << "\n";

  sshd.Restart();
  for (int i = 0; i < 50 && !rec.WaitFor(Status::kStopped, 1, 0s); ++i) {
    if (clock.BlockUntilWaiters(1, 200ms)) clock.Advance(60s);
  }
  ASSERT_TRUE(rec.WaitFor(Status::kStopped, 1)) << rec.Sequence();
  EXPECT_EQ(rec.Sequence(), "connecting 0;connected 0;reconnecting 1;stopped 1;");
  EXPECT_TRUE(base::Is(rec.Events().back().Err, ErrHostKeyMismatch))
      << rec.Events().back().Err.Message();
  EXPECT_EQ(clock.Waiters(), 0);
  (*client)->Close();
  unsub();
}

TEST(ClientSSH, SilentPeerIsDroppedAfterMissedKeepalives) {
  testsupport::Sshd sshd;
  SshSetup s;
  base::FakeClock clock;
  Options o = s.optionsFor(sshd);
  o.Clock = &clock;
  o.Keepalive = KeepalivePolicy{5s, 3, 2s};
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  Recorder rec;
  auto unsub = (*client)->Subscribe(std::ref(rec));
  ASSERT_FALSE((*client)->Start(base::Background()));

  // Interval waits and backoff waits are the clock's sleeps; reply time-outs are its timers.
  auto waitSleeps = [&](size_t n) {
    for (int i = 0; i < 2000 && clock.Sleeps().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return clock.Sleeps().size() >= n && clock.BlockUntilWaiters(1);
  };
  // A live peer answers: one interval and its keepalive leave the connection up.
  ASSERT_TRUE(waitSleeps(1));
  clock.Advance(5s);
  ASSERT_TRUE(waitSleeps(2));  // the next interval, after the reply
  EXPECT_EQ(rec.Sequence(), "connecting 0;connected 0;");

  sshd.PauseConnections();
  // Each miss is an interval and a time-out; the connection must stay up until the third.
  for (int miss = 0; miss < 3; ++miss) {
    EXPECT_EQ(rec.Sequence(), "connecting 0;connected 0;") << miss;
    clock.Advance(5s);                        // interval
    ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the reply time-out
    clock.Advance(2s);
    ASSERT_TRUE(waitSleeps(3 + miss)) << miss;  // next interval, or the backoff wait
  }
  EXPECT_LE(clock.Sleeps().back(), base::Duration(1s));  // the backoff of attempt 0
  sshd.ResumeConnections();
  for (int i = 0; i < 50 && !rec.WaitFor(Status::kConnected, 1, 0s); ++i) {
    if (clock.BlockUntilWaiters(1, 200ms)) clock.Advance(1s);
  }
  ASSERT_TRUE(rec.WaitFor(Status::kConnected, 1)) << rec.Sequence();
  EXPECT_EQ(rec.Sequence(), "connecting 0;connected 0;reconnecting 1;connected 1;");
  (*client)->Close();
  unsub();
}

TEST(ClientSSH, CloseDuringBackoffStopsWithTheNextAttempt) {
  testsupport::Sshd sshd;
  SshSetup s;
  base::FakeClock clock;
  Options o = s.optionsFor(sshd);
  o.Clock = &clock;
  o.Keepalive.Interval = -1s;
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  Recorder rec;
  auto unsub = (*client)->Subscribe(std::ref(rec));
  ASSERT_FALSE((*client)->Start(base::Background()));
  sshd.Stop();
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the backoff wait
  EXPECT_EQ((*client)->Status().Status, Status::kConnected);
  EXPECT_TRUE(base::Is((*client)->SSH().error(), ErrNotConnected));
  (*client)->Close();
  EXPECT_EQ(rec.Sequence(), "connecting 0;connected 0;stopped 1;");
  EXPECT_TRUE(base::Is(rec.Events().back().Err, base::Canceled));
  unsub();
}

// A status callback may call back into the client and may let go of its last reference on the
// supervisor's thread: the client then ends and is freed once the supervisor has returned.
TEST(ClientSSH, StatusCallbackCallsInAndDropsTheLastReference) {
  testsupport::Sshd sshd;
  SshSetup s;
  Options o = s.optionsFor(sshd);
  o.Keepalive.Interval = -1s;
  o.Backoff.Initial = 1ms;
  o.Backoff.Max = 1ms;
  std::promise<void> freed;
  struct sentinel {
    explicit sentinel(std::promise<void>* p) : p(p) {}
    sentinel(const sentinel&) = delete;
    ~sentinel() { p->set_value(); }
    std::promise<void>* p;
  };
  auto mark = std::make_shared<sentinel>(&freed);
  o.Dialer = std::make_shared<netclient::DialerFunc>(
      [mark](const base::Context& ctx, std::string_view network, std::string_view address) {
        return netclient::DialDirect(ctx, network, address);
      });
  mark.reset();
  auto made = Client::New(std::move(o));
  o.Dialer.reset();  // the client holds the only one
  ASSERT_TRUE(made);
  std::shared_ptr<Client> client = std::move(*made);
  ASSERT_FALSE(client->Start(base::Background())) << sshd.Output();

  std::mutex mu;
  std::shared_ptr<Client> slot;
  std::atomic<bool> sawReconnecting{false}, sawNotConnected{false};
  auto unsub = client->Subscribe([&](const StatusEvent& ev) {
    if (ev.Status != Status::kReconnecting) return;
    std::shared_ptr<Client> last;
    {
      std::lock_guard lock(mu);
      last = std::move(slot);
    }
    if (!last) return;
    sawReconnecting = last->Status().Status == Status::kReconnecting;
    sawNotConnected = base::Is(last->SSH().error(), ErrNotConnected);
    last.reset();  // the last reference, on the supervisor's thread
  });
  {
    std::lock_guard lock(mu);
    slot = std::move(client);
  }
  sshd.Stop();
  auto f = freed.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sawReconnecting.load());
  EXPECT_TRUE(sawNotConnected.load());
  unsub();  // after the client is gone: harmless
}

// A server that stops answering leaves a remote forward's listen request waiting: the request
// ends with the dial time-out, and Close ends it at once.
TEST(ClientSSH, UnansweredListenEndsByTimeOutAndByClose) {
  testsupport::Sshd sshd;
  EchoServer echo;
  SshSetup s;
  const forward::Spec spec{"back", forward::Direction::Remote, "127.0.0.1:0", echo.Addr()};
  for (bool byClose : {false, true}) {
    Options o = s.optionsFor(sshd);
    o.Keepalive.Interval = -1s;
    o.DialTimeout = byClose ? 120s : 3s;
    auto client = Client::New(o);
    ASSERT_TRUE(client);
    ASSERT_FALSE((*client)->Start(base::Background())) << sshd.Output();
    sshd.PauseConnections();
    const auto began = std::chrono::steady_clock::now();
    auto added = std::async(std::launch::async, [&] { return (*client)->Forwards().Add(spec); });
    if (byClose) {
      EXPECT_EQ(added.wait_for(500ms), std::future_status::timeout);
      auto closed = std::async(std::launch::async, [&] { (*client)->Close(); });
      const bool prompt = closed.wait_for(10s) == std::future_status::ready;
      EXPECT_TRUE(prompt) << "Close waits for the unanswered listen request";
      sshd.ResumeConnections();
      closed.wait();
    } else {
      const bool ended = added.wait_for(20s) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the listen request outlives the dial time-out";
      sshd.ResumeConnections();
    }
    auto got = added.get();
    const auto took = std::chrono::steady_clock::now() - began;
    if (!byClose) {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().Message();
      }
      EXPECT_GE(took, 3s);
      EXPECT_LT(took, 15s);
      EXPECT_TRUE((*client)->Forwards().List().empty());
      // The connection itself is fine: the next request is answered.
      auto again = (*client)->Forwards().Replace(spec);
      EXPECT_TRUE(again) << again.error().Message();
      (*client)->Close();
    } else {
      EXPECT_FALSE(got);
      EXPECT_LT(took, 15s);
    }
  }
}

// Dials that fail while the host is away are retried with growing waits until it is back.
TEST(ClientSSH, ReconnectsThroughFailedDialsUntilTheHostIsBack) {
  // The recorder outlives the client, whose supervisor may still publish when a check fails.
  Recorder rec;
  testsupport::Sshd sshd;
  SshSetup s;
  base::FakeClock clock;
  Options o = s.optionsFor(sshd);
  o.Clock = &clock;
  o.Keepalive.Interval = -1s;
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  auto unsub = (*client)->Subscribe(std::ref(rec));
  ASSERT_FALSE((*client)->Start(base::Background())) << sshd.Output();

  sshd.Stop();
  // Time moves by exactly the wait the client is in: a wait it begins meanwhile (after a dial
  // refused at once) ends later than that, so each step lets exactly one dial run.
  const auto endTheWait = [&] { clock.Advance(clock.Sleeps().back()); };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1)) << attempt;  // the backoff wait before it
    endTheWait();
    ASSERT_TRUE(rec.WaitFor(Status::kReconnecting, attempt)) << rec.Sequence();
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the wait after the third failed dial
  EXPECT_EQ((*client)->Status().Status, Status::kReconnecting);
  EXPECT_TRUE(base::Is((*client)->SSH().error(), ErrNotConnected));
  sshd.Restart();
  // The next dial finds the host back; should a loaded machine make it fail once more, the
  // client waits again and the clock is moved on (one wait at a time).
  bool back = false;
  for (int i = 0; i < 10 && !back; ++i) {
    endTheWait();
    back = rec.WaitFor(Status::kConnected, 4 + i, 20s);
    if (!back && !clock.BlockUntilWaiters(1)) break;
  }
  ASSERT_TRUE(back) << rec.Sequence() << sshd.Output();
  // The attempts count on by one through every failed dial, and the connection that comes back
  // carries the last one.
  auto events = rec.Events();
  ASSERT_GE(events.size(), 7u);
  EXPECT_EQ(StatusString(events[0].Status), std::string("connecting"));
  EXPECT_EQ(StatusString(events[1].Status), std::string("connected"));
  for (size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].Status, Status::kReconnecting) << rec.Sequence();
    EXPECT_EQ(events[i].Attempt, static_cast<int>(i - 1)) << rec.Sequence();
    EXPECT_FALSE(events[i].Err) << "a dial in progress carries no error";
  }
  EXPECT_EQ(events.back().Status, Status::kConnected);
  EXPECT_EQ(events.back().Attempt, events[events.size() - 2].Attempt);
  // One wait after each failed dial, drawn below 1, 2, 4, 8 … s.
  auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), events.size() - 3) << rec.Sequence();
  for (size_t i = 0; i < sleeps.size(); ++i)
    EXPECT_LE(sleeps[i], o.Backoff.delay(static_cast<int>(i))) << i;
  auto res = (*client)->Exec(base::Background(), "echo back");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Stdout, "back\n");
  (*client)->Close();
  EXPECT_EQ(rec.Events().back().Status, Status::kStopped);
  unsub();
}

// The proxy-aware dialer carries the first stream through an HTTP CONNECT or a SOCKS5 proxy.
TEST(ClientSSH, DialsThroughAProxy) {
  testsupport::Sshd sshd;
  for (const std::string kind : {"http", "socks5"}) {
    SCOPED_TRACE(kind);
    std::optional<netclient::testing::TinyProxy> http;
    std::optional<netclient::testing::MicroSocks> socks;
    std::string url;
    if (kind == "http") {
      http.emplace();
      ASSERT_TRUE(http->ready());
      url = http->URL();
    } else {
      socks.emplace();
      ASSERT_TRUE(socks->ready());
      url = "socks5://127.0.0.1:" + std::to_string(socks->port());
    }
    SshSetup s;
    base::FakeClock clock;
    Options o = s.optionsFor(sshd);
    o.Clock = &clock;
    o.Keepalive.Interval = -1s;
    o.Dialer = netclient::NewStreamDialer(netclient::testing::FixedProxy(url));
    auto client = Client::New(o);
    ASSERT_TRUE(client);
    ASSERT_FALSE((*client)->Start(base::Background())) << sshd.Output();
    EXPECT_EQ((*client)->Status().Status, Status::kConnected);
    auto res = (*client)->Exec(base::Background(), "echo via");
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Stdout, "via\n");
    if (http) {
      const std::string log = http->Log();
      EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
      EXPECT_NE(log.find("127.0.0.1:" + std::to_string(sshd.Port())), std::string::npos) << log;
    }
    // The connection runs through the proxy: it ends with it.
    auto ssh = (*client)->SSH();
    ASSERT_TRUE(ssh);
    const base::Context lost = (*ssh)->Lost();
    http.reset();
    socks.reset();
    EXPECT_TRUE(lost.WaitFor(20s)) << "the connection outlived the proxy";
    (*client)->Close();
  }
}

TEST(ClientSSH, ReachesTheTargetThroughAJumpHost) {
  testsupport::Sshd jump;
  testsupport::Sshd target;
  SshSetup s;
  Options o = s.optionsFor(target);
  o.Host.ProxyJump = {"bastion"};
  JumpHostOptions j;
  j.Host = s.hostOf(jump, "bastion");
  j.Auth.DisableAgent = true;
  o.JumpHosts = {j};
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  ASSERT_FALSE((*client)->Start(base::Background())) << jump.Output() << target.Output();
  auto res = (*client)->Exec(base::Background(), "echo $SSH_CONNECTION");
  ASSERT_TRUE(res);
  EXPECT_NE(res->Stdout.find(" " + std::to_string(target.Port())), std::string::npos)
      << res->Stdout;
  EXPECT_EQ(s.asked.load(), 2);  // both hosts were new
  std::string managed = readFile(s.policy->ManagedPath);
  EXPECT_NE(managed.find(jump.KnownHostsName() + " "), std::string::npos) << managed;
  EXPECT_NE(managed.find(target.KnownHostsName() + " "), std::string::npos) << managed;
  (*client)->Close();

  // A jump host that refuses the hop's key names the hop.
  SshSetup refused;
  refused.trust = false;
  Options r = refused.optionsFor(target);
  r.Host.ProxyJump = {"bastion"};
  r.JumpHosts = {j};
  auto rc = Client::New(r);
  ASSERT_TRUE(rc);
  base::Error err = (*rc)->Start(base::Background());
  EXPECT_TRUE(base::Is(err, ErrHostKeyRejected)) << err.Message();
  EXPECT_EQ(err.Message().rfind("proxy jump 1 (" + j.Host.Label() + "): ", 0), 0u) << err.Message();
  (*rc)->Close();

  // An ad-hoc entry that is no target.
  Options bad = s.optionsFor(target);
  bad.Host.ProxyJump = {"u@[::1"};
  auto bc = Client::New(bad);
  ASSERT_TRUE(bc);
  err = (*bc)->Start(base::Background());
  EXPECT_EQ(err.Message().rfind("proxy jump \"u@[::1\": ", 0), 0u) << err.Message();
  (*bc)->Close();
}

}  // namespace client_test
}  // namespace kestovan::remote
