// The runtime's server over a real socket: the socket path, the start lock, the socket's files,
// the handshake, which connection is active, detach and drop, the idle stop, shutdown and the
// retiring of a session that lost its lease.
#include "remote/workbench/runtime/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/platform.h"
#include "fileutil/fd.h"
#include "remote/protocol/buildid.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server_testing.h"
#include "testsupport/child.h"
#include "testsupport/time_zone.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::runtime::testing {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void Backdate(const std::string& path, std::chrono::seconds age) {
  timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= age.count();
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

void ShortLock(Server& s) {
  s.timings.lockDeadline = 300ms;
  s.timings.lockPoll = 20ms;
}

TEST(ServerSocketPath, TrimmedWorkspaceNamesTheFolderAndTheWorkspaceID) {
  const std::string a = Server::SocketPath("/home/u", "/w/project");
  EXPECT_EQ(a, Server::SocketPath("/home/u", "  /w/project\t"));
  const fs::path p(a);
  EXPECT_EQ(p.filename(), "r.sock");
  EXPECT_EQ(p.parent_path().parent_path(), "/home/u/.kestovan/wb");
  const std::string digits = p.parent_path().filename();
  ASSERT_EQ(digits.size(), 16u);
  for (const char* ws : {"/w/project", " /w/project "}) {
    auto s = Server::New(Options{.Workspace = ws});
    EXPECT_EQ(s->workspaceID, "workspace_" + digits) << ws;
  }
  EXPECT_NE(a, Server::SocketPath("/home/u", "/w/other"));
}

TEST(ServerListen, BlankWorkspaceCreatesNothing) {
  LiveServer live([](Options& o) { o.Workspace = "  "; });
  EXPECT_EQ(live.server().ListenAndServe(base::Background(), live.socketPath).Message(),
            "workspace required");
  EXPECT_FALSE(fs::exists(live.home));
}

// A socket left by a crashed runtime goes; the new one is private, its folders too (a folder
// open to others is repaired); the end of the serving context removes socket and lock.
TEST(ServerListen, PrivateFilesAndCleanEnd) {
  LiveServer live;
  const std::string dir = fs::path(live.socketPath).parent_path();
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fs::path(dir).parent_path().c_str(), 0775), 0);
  { std::ofstream(live.socketPath) << "left over"; }
  live.Start();
  EXPECT_TRUE(fs::is_socket(live.socketPath));
  EXPECT_EQ(ModeOf(live.socketPath), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(fs::path(dir).parent_path()), 0700u);
  EXPECT_TRUE(fs::is_directory(live.socketPath + ".lock"));
  live.Stop();
  auto [ended, end] = base::WithCancel(base::Background());
  end();
  EXPECT_EQ(live.Result().Message(), ended.Err().Message());
  EXPECT_FALSE(fs::exists(live.socketPath));
  EXPECT_FALSE(fs::exists(live.socketPath + ".lock"));
}

TEST(ServerListen, SocketFolderThatIsALinkIsRefused) {
  LiveServer live;
  const fs::path dir = fs::path(live.socketPath).parent_path();
  fs::create_directories(dir.parent_path());
  fs::create_directories(live.ts.dir / "elsewhere");
  fs::create_symlink(live.ts.dir / "elsewhere", dir);
  base::Error err = live.server().ListenAndServe(base::Background(), live.socketPath);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is not a folder"), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(live.ts.dir / "elsewhere/r.sock.lock"));
}

TEST(ServerStartLock, SecondRuntimeForAServedWorkspaceFailsAtOnce) {
  LiveServer first;
  first.Start();
  auto second = Server::New(Options{.Workspace = first.ts.workspace});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second->ListenAndServe(base::Background(), first.socketPath).Message(),
            "Remote Workbench runtime is already running");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(fs::is_socket(first.socketPath));
  EXPECT_TRUE(fs::is_directory(first.socketPath + ".lock"));
  RemoteClient c(first.socketPath);
  EXPECT_TRUE(c.Initialize(first.server()));
}

// A lock folder nobody answers for: taken over once older than 30 s, waited on while younger
// (until the deadline), and the wait ends with the context.
TEST(ServerStartLock, LeftOverAndYoungLocks) {
  {
    LiveServer live({}, ShortLock);
    fs::create_directories(live.socketPath + ".lock");
    Backdate(live.socketPath + ".lock", 31s);
    live.Start();
    EXPECT_FALSE(live.Done()) << live.Result().Message();
    RemoteClient c(live.socketPath);
    EXPECT_TRUE(c.Initialize(live.server()));
  }
  {
    LiveServer live({}, ShortLock);
    fs::create_directories(live.socketPath + ".lock");
    Backdate(live.socketPath + ".lock", 20s);
    EXPECT_EQ(live.server().ListenAndServe(base::Background(), live.socketPath).Message(),
              "Remote Workbench runtime start is already in progress");
    EXPECT_TRUE(fs::is_directory(live.socketPath + ".lock"));  // not ours to remove
    auto [ctx, cancel] = base::WithCancel(base::Background());
    live.server().timings.lockDeadline = 10s;
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    base::Error err = live.server().ListenAndServe(ctx, live.socketPath);
    canceller.join();
    EXPECT_EQ(err.Message(), ctx.Err().Message());
  }
}

// A dead lock is taken over only under its guard: while another runtime holds the guard (its
// takeover under way) the lock stays and the start waits; with the guard free it is taken.
TEST(ServerStartLock, DeadLockIsTakenOverOnlyUnderItsGuard) {
  LiveServer live({}, ShortLock);
  const std::string lock = live.socketPath + ".lock";
  fs::create_directories(lock);
  Backdate(lock, 31s);
  fileutil::Fd guard(::open((lock + ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(guard);
  ASSERT_EQ(::flock(guard.get(), LOCK_EX), 0);
  auto [bounded, stop] = base::WithTimeout(base::Background(), 3s);
  EXPECT_EQ(live.server().ListenAndServe(bounded, live.socketPath).Message(),
            "Remote Workbench runtime start is already in progress");
  EXPECT_TRUE(fs::is_directory(lock));
  guard.Reset();
  live.Start();
  EXPECT_FALSE(live.Done()) << live.Result().Message();
  RemoteClient c(live.socketPath);
  EXPECT_TRUE(c.Initialize(live.server()));
}

}  // namespace

// One runtime of a start race: args are the workspace and the socket path. Exit 10: it served
// (until its context ended); 20: it was told another runtime serves or starts; 30: otherwise.
KESTOVAN_TEST_CHILD(runtime_start_race) {
  auto s = Server::New(Options{.Workspace = args.at(0)});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1500ms);
  base::Error err = s->ListenAndServe(ctx, args.at(1));
  s->Close();
  if (err && err.Message() == ctx.Err().Message()) return 10;
  if (err && (err.Message() == "Remote Workbench runtime is already running" ||
              err.Message() == "Remote Workbench runtime start is already in progress")) {
    return 20;
  }
  return 30;
}

namespace {

// Two runtimes racing for one start lock in separate processes: one serves, the other is told
// so; at the end neither socket nor lock is left.
TEST(ServerStartLock, TwoProcessesRace) {
  LiveServer live;
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid =
        testsupport::SpawnChild("runtime_start_race", {live.ts.workspace, live.socketPath});
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : kids) codes.push_back(testsupport::WaitChild(pid));
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{10, 20}));
  EXPECT_FALSE(fs::exists(live.socketPath));
  EXPECT_FALSE(fs::exists(live.socketPath + ".lock"));
}

// ---- the handshake

TEST(ServerHandshake, InitializeAnswersTheRuntimeAndCommits) {
  LiveServer live;
  live.Start();
  RemoteClient c(live.socketPath);
  auto init = c.Initialize(live.server());
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ((*init)["hostEpoch"], live.server().hostEpoch);
  EXPECT_EQ((*init)["lease"]["ttlMs"], 30000);
  EXPECT_EQ((*init)["lease"]["pingIntervalMs"], 10000);
  EXPECT_EQ(RemoteClient::Lease(*init), Server::leaseID(1));
  EXPECT_EQ((*init)["host"]["os"], "linux");
  EXPECT_EQ((*init)["host"]["arch"], std::string(base::HostArch()));
  EXPECT_EQ((*init)["host"]["shellKind"], "sh");
  EXPECT_EQ((*init)["host"]["sandboxBackend"], "kestovan");
  EXPECT_EQ((*init)["capabilities"]["limits"]["frameBytes"], 8388608);
  // Sent at once after the answer, before the commit may have run: served, not refused.
  auto caps = c.Call("host/capabilities", {{"expectedHostEpoch", live.server().hostEpoch}});
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ((*caps)["hostEpoch"], live.server().hostEpoch);
  EXPECT_TRUE(live.server().Attached());
  auto ping = c.Call("remote/ping", {{"leaseId", RemoteClient::Lease(*init)}});
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ((*ping)["leaseTtlMs"], 30000);
  auto stale =
      c.Call("host/capabilities", {{"expectedHostEpoch", "host_000000000000000000000000"}});
  EXPECT_EQ(RemoteCode(stale.error()), "STALE_HOST_EPOCH");
}

TEST(ServerHandshake, LeaseIDIsTheGenerationAsLocalTimeOfDay) {
  testsupport::ScopedTimeZone utc("UTC");
  EXPECT_EQ(Server::leaseID(1), "lease_000000.000000001");
  EXPECT_EQ(Server::leaseID(3'723'000'000'005ULL), "lease_010203.000000005");
}

// Refusals of remote/initialize, each on a connection of its own; a refused handshake refuses
// what follows.
TEST(ServerHandshake, InitializeRefusals) {
  LiveServer live;
  live.Start();
  Server& s = live.server();
  protocol::BuildID other_schema = s.buildID;
  other_schema.SchemaHash.back() = other_schema.SchemaHash.back() == '0' ? '1' : '0';
  protocol::BuildID other_version = s.buildID;
  other_version.ProductVersion = "9.9.9";
  struct row {
    const char* name;
    std::string workspace;
    std::optional<protocol::BuildID> build;
    std::string code;
  };
  const std::string ws = s.opts.Workspace;
  const std::string name = fs::path(ws).filename().string();
  const std::string detour = ws + "/../" + name + "/";
  // Compared after lexical cleaning: the folder climbed out of need not exist.
  const std::string missing = fs::path(ws).parent_path().string() + "/missing/../" + name;
  for (const row& r :
       {row{"detour to the same folder", detour, std::nullopt, ""},
        row{"detour through a missing folder", missing, std::nullopt, ""},
        row{"surrounding blanks", " " + ws + "\t", std::nullopt, ""},
        row{"another folder", live.ts.dir / "other", std::nullopt, "WORKSPACE_NOT_FOUND"},
        row{"another schema hash", ws, other_schema, "DAEMON_RESTART_REQUIRED"},
        row{"another version", ws, other_version, "DAEMON_RESTART_REQUIRED"}}) {
    SCOPED_TRACE(r.name);
    RemoteClient c(live.socketPath);
    auto init = c.Initialize(s, r.workspace, r.build);
    if (r.code.empty()) {
      EXPECT_TRUE(init) << init.error().Message();
      continue;
    }
    ASSERT_FALSE(init);
    EXPECT_EQ(RemoteCode(init.error()), r.code) << init.error().Message();
    auto next = c.Call("remote/ping", {{"leaseId", "lease_x"}});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Message(), "remote handshake has failed");
  }
}

// The newest connection wins: a later one replaces the active one (which is closed), and an
// older one that initialises after a newer became active is refused.
TEST(ServerConnections, NewestGenerationIsActive) {
  LiveServer live;
  live.Start();
  // Each connection's task takes its generation: b dials once a has one, so b's is higher.
  auto wires = [&](size_t n) {
    return Eventually([&] {
      std::lock_guard l(live.server().mu);
      return live.server().wires.size() == n;
    });
  };
  RemoteClient a(live.socketPath);
  ASSERT_TRUE(wires(1));
  RemoteClient b(live.socketPath);
  ASSERT_TRUE(wires(2));
  auto init_b = b.Initialize(live.server());
  ASSERT_TRUE(init_b);
  // b becomes the active connection once its answer is written, which may be after b read it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(live.server().mu);
    return live.server().gen == 2u;
  }));
  auto init_a = a.Initialize(live.server());
  ASSERT_FALSE(init_a);
  EXPECT_EQ(RemoteCode(init_a.error()), "STALE_CONNECTION");

  RemoteClient c(live.socketPath);
  ASSERT_TRUE(c.Initialize(live.server()));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(live.server().mu);
    return live.server().gen == 3u;
  }));
  EXPECT_TRUE(b.Closed());
  {
    std::lock_guard l(live.server().mu);
    EXPECT_EQ(live.server().gen, 3u);
    EXPECT_TRUE(live.server().attached);
  }
  // The lease of another connection is not held here.
  auto ping = c.Call("remote/ping", {{"leaseId", RemoteClient::Lease(*init_b)}});
  EXPECT_EQ(RemoteCode(ping.error()), "LEASE_NOT_HELD");
}

// A sender may still hold a connection's line connection after the connection ended (an event
// or a broker message on its way out): the descriptor it writes to stays that connection's own
// socket for as long as it is held, never a number the next accepted client was given.
TEST(ServerConnections, EndedConnectionsDescriptorOutlivesItsSenders) {
  LiveServer live;
  live.Start();
  Server& s = live.server();
  std::shared_ptr<rpcwire::Conn> held;
  int fd = -1;
  struct stat before {};
  {
    RemoteClient a(live.socketPath);
    ASSERT_TRUE(a.Initialize(s));
    std::lock_guard l(s.mu);
    ASSERT_EQ(s.wires.count(1), 1u);
    held = s.wires[1];
    fd = s.netConns.at(1)->Fd();
    ASSERT_EQ(::fstat(fd, &before), 0);
  }
  // The next client's accept joins the ended connection's task.
  RemoteClient b(live.socketPath);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(s.mu);
    return s.wires.size() == 1 && s.wires.count(2) == 1;
  }));
  struct stat after {};
  ASSERT_EQ(::fstat(fd, &after), 0) << "the descriptor was closed under its holder";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the descriptor now names another file";
  EXPECT_TRUE(held->Notify("session/event", base::Json::object()));
  ASSERT_TRUE(b.Initialize(s));
}

// Commits that run in the other order than the initialisations: the higher generation ends up
// active whatever the order, the lower one's gate is refused and its socket closed.
TEST(ServerConnections, LateCommitOfAnOlderGenerationIsRefused) {
  TestServer ts;
  Server& s = *ts.server;
  struct conn {
    WirePair wire;
    std::shared_ptr<unixsock::Socket> sock;
    std::shared_ptr<connectionGate> gate = std::make_shared<connectionGate>();
  };
  std::vector<std::unique_ptr<conn>> conns;
  for (uint64_t g = 1; g <= 2; ++g) {
    auto c = std::make_unique<conn>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    c->sock = std::make_shared<unixsock::Socket>(fds[0]);
    std::lock_guard l(s.mu);
    s.wires[g] = c->wire.conn;
    conns.push_back(std::move(c));
  }
  // Both pass initialize's check before either commits.
  protocol::InitializeParams p;
  p.BuildID = s.buildID;
  p.Workspace = s.opts.Workspace;
  auto r1 = s.initialize(1, conns[0]->sock, conns[0]->gate, p);
  auto r2 = s.initialize(2, conns[1]->sock, conns[1]->gate, p);
  ASSERT_TRUE(r1 && r2);
  r2->AfterWrite({});
  r1->AfterWrite({});
  EXPECT_FALSE(conns[1]->gate->wait(base::Background()));
  base::Error refused = conns[0]->gate->wait(base::Background());
  EXPECT_EQ(codeOf(refused), "STALE_CONNECTION");  // what its waiting requests answer
  EXPECT_TRUE(conns[0]->sock->Closed());
  EXPECT_FALSE(conns[1]->sock->Closed());
  std::lock_guard l(s.mu);
  EXPECT_EQ(s.gen, 2u);
  EXPECT_EQ(s.activeConn, conns[1]->sock);
}

// A connection registered as served under generation g, over one end of a socket pair.
struct servedConn {
  servedConn(Server& s, uint64_t g) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    sock = std::make_shared<unixsock::Socket>(fds[0]);
    std::lock_guard l(s.mu);
    s.wires[g] = wire.conn;
  }
  WirePair wire;
  std::shared_ptr<unixsock::Socket> sock;
  std::shared_ptr<connectionGate> gate = std::make_shared<connectionGate>();
};

// The cases in which an initialisation that was answered is still not admitted: the connection
// ended before the commit (the generation is checked again there), the answer could not be
// written, or the broker refused the connection. Each refuses the gate and closes the transport,
// and none changes the admitted generation, the attachment or the detach time. An initialize on
// a connection no longer served is stale at once.
TEST(ServerConnections, AnsweredInitialisationsThatAreNotAdmitted) {
  TestServer ts;
  Server& s = *ts.server;
  protocol::InitializeParams p;
  p.BuildID = s.buildID;
  p.Workspace = s.opts.Workspace;
  const base::Time detached_at = ts.clock.Now() - 1min;
  {
    std::lock_guard l(s.mu);
    s.lastDetach = detached_at;
  }
  auto unchanged = [&] {
    std::lock_guard l(s.mu);
    EXPECT_EQ(s.gen, 0u);
    EXPECT_FALSE(s.attached);
    EXPECT_EQ(s.lastDetach, detached_at);
    EXPECT_EQ(s.activeConn, nullptr);
  };

  {
    SCOPED_TRACE("not served");
    servedConn c(s, 1);
    auto r = s.initialize(7, c.sock, c.gate, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "STALE_CONNECTION");
  }
  {
    SCOPED_TRACE("ended before the commit");
    servedConn c(s, 2);
    auto r = s.initialize(2, c.sock, c.gate, p);
    ASSERT_TRUE(r) << r.error().Message();
    {
      std::lock_guard l(s.mu);
      s.wires.erase(2);
    }
    r->AfterWrite({});
    EXPECT_EQ(codeOf(c.gate->wait(base::Background())), "STALE_CONNECTION");
    EXPECT_TRUE(c.sock->Closed());
    unchanged();
  }
  {
    SCOPED_TRACE("answer not written");
    servedConn c(s, 3);
    auto r = s.initialize(3, c.sock, c.gate, p);
    ASSERT_TRUE(r) << r.error().Message();
    r->AfterWrite(base::NewError("broken pipe"));
    EXPECT_EQ(codeOf(c.gate->wait(base::Background())), "STALE_CONNECTION");
    EXPECT_TRUE(c.sock->Closed());
    unchanged();
  }
  {
    SCOPED_TRACE("broker refuses");
    WirePair newer;
    ASSERT_FALSE(s.broker->Attach(newer.conn, 9));  // the broker has seen a newer generation
    servedConn c(s, 4);
    auto r = s.initialize(4, c.sock, c.gate, p);
    ASSERT_TRUE(r) << r.error().Message();
    r->AfterWrite({});
    EXPECT_EQ(codeOf(c.gate->wait(base::Background())), "STALE_CONNECTION");
    EXPECT_TRUE(c.sock->Closed());
    unchanged();
    const auto logs = ts.logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "Remote Workbench activate broker: broker host: stale generation 4"),
              logs.end());
  }
}

// A detach whose answer could not be written still closes the transport, but the generation
// does not count as explicitly detached and the attachment stays as it was.
TEST(ServerConnections, UnwrittenDetachOnlyClosesTheTransport) {
  TestServer ts;
  Server& s = *ts.server;
  servedConn c(s, 1);
  protocol::InitializeParams p;
  p.BuildID = s.buildID;
  p.Workspace = s.opts.Workspace;
  auto init = s.initialize(1, c.sock, c.gate, p);
  ASSERT_TRUE(init) << init.error().Message();
  init->AfterWrite({});
  ASSERT_FALSE(c.gate->wait(base::Background()));
  auto det = s.detach(1, c.sock, Server::leaseID(1));
  ASSERT_TRUE(det) << det.error().Message();
  det->AfterWrite(base::NewError("broken pipe"));
  EXPECT_TRUE(c.sock->Closed());
  std::lock_guard l(s.mu);
  EXPECT_EQ(s.explicitGen.count(1), 0u);
  EXPECT_TRUE(s.attached);
  EXPECT_EQ(s.lastDetach, base::Time{});
}

// ---- detach, drop, idle stop

TEST(ServerAttachment, DetachBackdatesAndDropStampsNow) {
  LiveServer live;
  live.Start();
  Server& s = live.server();
  {
    RemoteClient c(live.socketPath);
    auto init = c.Initialize(s);
    ASSERT_TRUE(init);
    EXPECT_EQ(RemoteCode(c.Call("remote/detach", {{"leaseId", "lease_000000.000000009"}}).error()),
              "LEASE_NOT_HELD");
    auto det = c.Call("remote/detach", {{"leaseId", RemoteClient::Lease(*init)}});
    ASSERT_TRUE(det) << det.error().Message();
    EXPECT_EQ((*det)["detached"], true);
    EXPECT_TRUE(c.Closed());
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(s.mu);
    return s.wires.empty();
  }));
  {
    std::lock_guard l(s.mu);
    EXPECT_FALSE(s.attached);
    EXPECT_EQ(s.lastDetach, live.ts.clock.Now() - 5min);
    EXPECT_TRUE(s.explicitGen.empty());
    EXPECT_EQ(s.activeConn, nullptr);
  }
  {
    RemoteClient c(live.socketPath);
    ASSERT_TRUE(c.Initialize(s));
    EXPECT_TRUE(Eventually([&] { return s.Attached(); }));  // the commit follows the answer
    live.ts.clock.Advance(1s);
  }
  ASSERT_TRUE(Eventually([&] { return !s.Attached(); }));
  std::lock_guard l(s.mu);
  EXPECT_EQ(s.lastDetach, live.ts.clock.Now());
}

// Advances the fake clock a tick at a time until the server stopped serving (or the bound).
bool StopsWithin(LiveServer& live, int ticks) {
  for (int i = 0; i < ticks; ++i) {
    live.ts.clock.Advance(live.server().timings.idleTick);
    if (Eventually([&] { return live.Done(); }, 50ms)) return true;
  }
  return false;
}

TEST(ServerIdle, StopsAfterDetachUnlessBusyOrNeverAttached) {
  {
    LiveServer live;
    live.Start();
    EXPECT_FALSE(StopsWithin(live, 30));  // never attached: lastDetach is zero
  }
  LiveServer live;
  live.Start();
  Server& s = live.server();
  sessionPtr busy = live.ts.AddSession();
  TestServer::Fake(busy)->SetRunning(true);
  {
    RemoteClient c(live.socketPath);
    auto init = c.Initialize(s);
    ASSERT_TRUE(init);
    ASSERT_TRUE(c.Call("remote/detach", {{"leaseId", RemoteClient::Lease(*init)}}));
  }
  EXPECT_FALSE(StopsWithin(live, 25));  // a running controller keeps it alive
  TestServer::Fake(busy)->SetRunning(false);
  ASSERT_TRUE(StopsWithin(live, 5));
  EXPECT_EQ(live.Result().Message(), unixsock::ErrListenerClosed.Message());
  EXPECT_EQ(TestServer::Fake(busy)->Closes(), 1);
  std::lock_guard l(s.mu);
  EXPECT_TRUE(s.sessions.empty());
}

TEST(ServerShutdown, CloseEndsTheActiveConnectionAndClosesSessionsOnce) {
  LiveServer live;
  live.Start();
  Server& s = live.server();
  sessionPtr one = live.ts.AddSession();
  RemoteClient c(live.socketPath);
  ASSERT_TRUE(c.Initialize(s));
  s.Close();
  EXPECT_TRUE(c.Closed());
  ASSERT_TRUE(Eventually([&] { return live.Done(); }));
  s.Close();
  EXPECT_EQ(TestServer::Fake(one)->Closes(), 1);
  EXPECT_FALSE(fs::exists(live.socketPath));
}

// Serving ends with clients still connected (one initialised, the others silent): ListenAndServe
// closes them and returns only once every connection's task has ended, so it leaves no task holding
// the server behind. A connection accepted just as serving stopped, whose task starts only after
// the open connections were closed, is closed at once instead of being served by nobody's watch
// (its context has ended, but a silent peer would keep its read waiting).
TEST(ServerShutdown, ServingEndsWithNoConnectionLeft) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    LiveServer live;
    live.Start();
    std::vector<std::unique_ptr<RemoteClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<RemoteClient>(live.socketPath));
      if (i == 3) {
        ASSERT_TRUE(clients.back()->Initialize(live.server()));
      }
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(live.server().mu);
      return live.server().wires.size() == 4;
    }));
    live.Stop();
    for (auto& c : clients) EXPECT_TRUE(c->Closed());
    EXPECT_EQ(live.ts.server.use_count(), 1);
    std::lock_guard l(live.server().mu);
    EXPECT_TRUE(live.server().wires.empty());
  }

  LiveServer live;
  live.Start();
  live.Stop();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto late = std::make_shared<unixsock::Socket>(fds[0]);
  auto [ended, end] = base::WithCancel(base::Background());
  end();
  std::thread task([&, c = ended] { live.server().serveConn(c, late); });
  EXPECT_TRUE(Eventually([&] { return late->Closed(); }, 2s));
  late->Close();
  task.join();
  ::close(fds[1]);
}

// ---- a rotated session without its lease

TEST(ServerLease, RetiredSessionIsRemovedClosedLoggedAndSaved) {
  TestServer ts;
  Server& s = *ts.server;
  ASSERT_FALSE(s.ensureSessionsRestored(base::Background()));
  sessionPtr keep = ts.AddSession();
  sessionPtr gone = ts.AddSession();
  ts.AddSubscription(gone, nullptr, false);
  ts.AddSubscription(keep, nullptr, false);

  auto impostor = std::make_shared<session>(*gone);  // same ID, another record: left alone
  s.retireSessionAfterLeaseFailure(impostor, "new", base::NewError("lease busy"));
  EXPECT_EQ(TestServer::Fake(gone)->Closes(), 0);

  s.retireSessionAfterLeaseFailure(gone, "clear", base::NewError("lease busy"));
  EXPECT_EQ(TestServer::Fake(gone)->Closes(), 1);
  EXPECT_EQ(TestServer::Fake(keep)->Closes(), 0);
  {
    std::lock_guard l(s.mu);
    EXPECT_EQ(s.sessions.count(gone->id), 0u);
    EXPECT_EQ(s.sessions.count(keep->id), 1u);
    ASSERT_EQ(s.subs.size(), 1u);
    EXPECT_EQ(s.subs.begin()->second->sessionID, keep->id);
  }
  const auto logs = ts.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Remote Workbench clear session lease: lease busy"),
            logs.end());
  std::ifstream in(ts.registryPath);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(keep->id), std::string::npos);
  EXPECT_EQ(text.find(gone->id), std::string::npos);
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime::testing
