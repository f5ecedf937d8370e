// How the runtime ends: the idle stop once no client has held it for five minutes (at once
// after a detach) and nothing runs, and the shutdown that saves the registry and closes every
// session, once, whether the idle stop or Close comes first. The idle check is driven one tick at
// a time on the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "event/event.h"
#include "remote/protocol/records_events.h"
#include "remote/workbench/runtime/operations.h"
#include "remote/workbench/runtime/registry.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/server_testing.h"
#include "remote/workbench/runtime/workbench.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::runtime::testing {
// Named, not anonymous: the test files of this package share unity batches.
namespace lifecycle_test {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The session ids the registry file lists.
std::set<std::string> RegistryIDs(const std::string& path) {
  std::set<std::string> out;
  auto file = decodeRegistryFile(ReadFile(path));
  EXPECT_TRUE(file) << (file ? "" : file.error().Message());
  if (file) {
    for (const auto& rec : file->sessions) out.insert(rec.id);
  }
  return out;
}

std::set<std::string> IDs(const std::vector<sessionPtr>& sessions) {
  std::set<std::string> out;
  for (const auto& s : sessions) out.insert(s->id);
  return out;
}

// Waits until someone other than the caller holds requestMu (the shutdown, in these tests).
bool RequestsHeld(Server& s) {
  return Eventually([&] {
    if (!s.requestMu.try_acquire()) return true;
    s.requestMu.release();
    return false;
  });
}

// A "session/create" naming its model and effort (the catalogue is not asked).
protocol::SessionCreateParams CreateParams(const Server& s) {
  protocol::SessionCreateParams p;
  p.RequestID = protocol::RequestID("request_" + randomHex(4));
  p.ExpectedHostEpoch = protocol::HostEpoch(s.hostEpoch);
  p.WorkspaceID = protocol::WorkspaceID(s.workspaceID);
  p.Topic.Kind = protocol::TopicSelectionKind("new");
  p.Profile.Model = "acme/m1";
  p.Profile.Effort = "high";
  return p;
}

// A serving runtime whose idle check the test moves a tick at a time: each tick advances the
// clock by exactly the rest of the check's wait and returns once the check has run (its next
// tick's timer is set, or serving ended). The check's own tick count tells, whatever else waits
// on the clock.
class idleRuntime {
 public:
  explicit idleRuntime(const std::function<void(Server&)>& before_serving = {})
      : live({}, before_serving) {
    live.Start();
    EXPECT_TRUE(Eventually([&] { return server().idleTicks.load() >= 1; }));
    due_ = clock().Now() + server().timings.idleTick;
    // As the first "session/list" or "session/create" would: the registry is read, so the
    // shutdown writes it.
    EXPECT_FALSE(server().ensureSessionsRestored(base::Background()));
  }

  Server& server() { return live.server(); }
  base::FakeClock& clock() { return live.ts.clock; }

  // Moves the clock by d, short of the next tick.
  void Wait(base::Duration d) {
    ASSERT_LT(clock().Now() + d, due_);
    clock().Advance(d);
  }

  // The next tick of the idle check; whether the runtime stopped at it.
  bool Tick() {
    const uint64_t ticks = server().idleTicks.load();
    clock().Advance(due_ - clock().Now());
    EXPECT_TRUE(Eventually([&] { return server().idleTicks.load() > ticks || live.Done(); }));
    due_ = clock().Now() + server().timings.idleTick;
    return live.Done();
  }

  // Ticks until the runtime stops, at most max_ticks times: how long after since it stopped.
  std::optional<base::Duration> StopAfter(base::Time since, int max_ticks) {
    for (int i = 0; i < max_ticks; ++i) {
      if (Tick()) return clock().Now() - since;
    }
    return std::nullopt;
  }

  // A client that initialised and is the admitted one.
  std::unique_ptr<RemoteClient> Attach() {
    auto c = std::make_unique<RemoteClient>(live.socketPath);
    auto init = c->Initialize(server());
    EXPECT_TRUE(init) << init.error().Message();
    if (init) lease = RemoteClient::Lease(*init);
    EXPECT_TRUE(Eventually([&] { return server().Attached(); }));
    return c;
  }

  // Waits until every ended connection was cleaned up and the runtime is unattached.
  void WaitUnattached(size_t open_connections = 0) {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(server().mu);
      return server().wires.size() == open_connections && !server().attached;
    }));
  }

  // Drops c (its connection just ends); the moment the runtime noticed.
  base::Time Drop(std::unique_ptr<RemoteClient>& c) {
    c.reset();
    WaitUnattached();
    std::lock_guard l(server().mu);
    EXPECT_EQ(server().lastDetach, clock().Now());
    return server().lastDetach;
  }

  LiveServer live;
  std::string lease;

 private:
  base::Time due_;
};

// ---- the idle stop

// After "remote/detach" the five minutes count as over: the first tick stops the runtime, which
// saves every session and closes each once.
TEST(IdleStop, DetachStopsAtTheNextTick) {
  idleRuntime rt;
  std::vector<sessionPtr> sessions = {rt.live.ts.AddSession(), rt.live.ts.AddSession()};
  rt.Wait(5s);
  auto c = rt.Attach();
  ASSERT_TRUE(c->Call("remote/detach", {{"leaseId", rt.lease}}));
  rt.WaitUnattached();
  ASSERT_TRUE(rt.Tick());
  EXPECT_EQ(rt.live.Result().Message(), unixsock::ErrListenerClosed.Message());
  for (const auto& s : sessions) EXPECT_EQ(TestServer::Fake(s)->Closes(), 1);
  EXPECT_EQ(RegistryIDs(rt.live.ts.registryPath), IDs(sessions));
  EXPECT_FALSE(fs::exists(rt.live.socketPath));
  EXPECT_FALSE(fs::exists(rt.live.socketPath + ".lock"));
  std::lock_guard l(rt.server().mu);
  EXPECT_TRUE(rt.server().sessions.empty());
}

// A dropped connection: the runtime stops at the first tick at least 300 s after the drop
// (exactly 300 counts), so between 300 and 315 s later.
TEST(IdleStop, DropStopsAtTheFirstTickFiveMinutesLater) {
  struct row {
    base::Duration dropInTick;  // how far into a tick's wait the connection drops
    base::Duration stopsAfter;
  };
  for (const row& r : {row{0s, 300s}, row{7s, 308s}, row{14s, 301s}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(r.dropInTick).count());
    idleRuntime rt;
    sessionPtr s = rt.live.ts.AddSession();
    auto c = rt.Attach();
    if (r.dropInTick > 0s) rt.Wait(r.dropInTick);
    const base::Time dropped = rt.Drop(c);
    EXPECT_EQ(rt.StopAfter(dropped, 30), std::optional<base::Duration>(r.stopsAfter));
    EXPECT_EQ(TestServer::Fake(s)->Closes(), 1);
  }
}

// A running turn or an operation (shell, compaction, summary) holds the stop until it ends, and
// the runtime stops at the first tick after that. Background jobs without a running turn, a
// turn identifier without a running turn and open subscriptions do not.
TEST(IdleStop, RunningWorkHoldsTheStopAndNothingElseDoes) {
  auto setOp = [](const char* kind) {
    return [kind](TestServer& ts, const sessionPtr& s) {
      std::lock_guard l(ts.server->mu);
      s->currentOp = protocol::OperationState{.OperationID = protocol::OperationID("operation_1"),
                                              .Kind = protocol::OperationKind(kind)};
    };
  };
  auto clearOp = [](TestServer& ts, const sessionPtr& s) {
    std::lock_guard l(ts.server->mu);
    s->currentOp.reset();
  };
  using step = std::function<void(TestServer&, const sessionPtr&)>;
  struct row {
    const char* name;
    step start;
    step end;  // unset: the work does not hold the stop
  };
  const std::vector<row> rows = {
      {"running turn",
       [](TestServer&, const sessionPtr& s) { TestServer::Fake(s)->SetRunning(true); },
       [](TestServer&, const sessionPtr& s) { TestServer::Fake(s)->SetRunning(false); }},
      {"shell operation", setOp("shell"), clearOp},
      {"compaction", setOp("compact"), clearOp},
      {"summary", setOp("summarize"), clearOp},
      {"background jobs",
       [](TestServer&, const sessionPtr& s) {
         TestServer::Fake(s)->SetRuntimeStatus({.BackgroundJobs = 2});
       },
       nullptr},
      {"turn id, no running turn",
       [](TestServer& ts, const sessionPtr& s) {
         std::lock_guard l(ts.server->mu);
         s->currentTurn = protocol::TurnID("turn_00000000000000000001");
       },
       nullptr},
      {"open subscription",
       [](TestServer& ts, const sessionPtr& s) { ts.AddSubscription(s, nullptr, false, 1); },
       nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    idleRuntime rt;
    sessionPtr s = rt.live.ts.AddSession();
    r.start(rt.live.ts, s);
    auto c = rt.Attach();
    const base::Time dropped = rt.Drop(c);
    if (!r.end) {
      EXPECT_EQ(rt.StopAfter(dropped, 30), std::optional<base::Duration>(300s));
    } else {
      EXPECT_EQ(rt.StopAfter(dropped, 22), std::nullopt);  // 330 s
      EXPECT_EQ(TestServer::Fake(s)->Closes(), 0);
      r.end(rt.live.ts, s);
      EXPECT_TRUE(rt.Tick());
    }
    EXPECT_EQ(TestServer::Fake(s)->Closes(), 1);
    EXPECT_EQ(RegistryIDs(rt.live.ts.registryPath), IDs({s}));
  }
}

// A client admitted four minutes after a drop cancels the stop; when it drops in turn, the five
// minutes start again.
TEST(IdleStop, ReadmissionCancelsTheCountdown) {
  idleRuntime rt;
  auto first = rt.Attach();
  const base::Time dropped = rt.Drop(first);
  EXPECT_EQ(rt.StopAfter(dropped, 16), std::nullopt);  // 240 s
  auto second = rt.Attach();
  {
    std::lock_guard l(rt.server().mu);
    EXPECT_EQ(rt.server().lastDetach, base::Time{});
  }
  EXPECT_EQ(rt.StopAfter(dropped, 10), std::nullopt);  // 390 s after the first drop
  const base::Time again = rt.Drop(second);
  EXPECT_EQ(rt.StopAfter(again, 30), std::optional<base::Duration>(300s));
}

// Connections that never completed an initialisation start no countdown: the runtime serves on
// until it is closed.
TEST(IdleStop, NeverAdmittedRuntimeRunsUntilClosed) {
  idleRuntime rt;
  RemoteClient silent(rt.live.socketPath);
  {
    RemoteClient refused(rt.live.socketPath);
    auto init = refused.Initialize(rt.server(), rt.live.ts.dir / "elsewhere");
    ASSERT_FALSE(init);
    EXPECT_EQ(RemoteCode(init.error()), "WORKSPACE_NOT_FOUND");
  }
  rt.WaitUnattached(1);
  EXPECT_EQ(rt.StopAfter(rt.clock().Now(), 40), std::nullopt);  // ten minutes
  rt.server().Close();
  EXPECT_TRUE(Eventually([&] { return rt.live.Done(); }));
  EXPECT_TRUE(silent.Closed());
}

// ---- shutdown

// Close while a turn runs: the admitted connection and the listener close, the registry is
// written while every session is still live, then each controller is closed while its session
// still holds its transcript's lease, which goes after; requests wait until all that is done.
TEST(Shutdown, CloseSavesFirstThenClosesControllersBeforeTheirLeases) {
  idleRuntime rt;
  sessionPtr busy = rt.live.ts.AddSession();
  sessionPtr idle = rt.live.ts.AddSession();
  auto fake = TestServer::Fake(busy);
  fake->SetRunning(true);
  const std::string path = fake->SessionPath();
  std::set<std::string> saved_at_close;
  std::string lease_at_close;
  bool requests_wait = false;
  fake->Script([&](BareController::Required& r) {
    r.close = [&] {
      saved_at_close = RegistryIDs(rt.live.ts.registryPath);
      lease_at_close = busy->leases->HeldPath();
      requests_wait = !rt.server().requestMu.try_acquire();
      if (!requests_wait) rt.server().requestMu.release();
    };
  });
  auto c = rt.Attach();
  rt.server().Close();
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(Eventually([&] { return rt.live.Done(); }));
  EXPECT_EQ(rt.live.Result().Message(), unixsock::ErrListenerClosed.Message());
  EXPECT_EQ(saved_at_close, IDs({busy, idle}));
  EXPECT_EQ(lease_at_close, path);
  EXPECT_TRUE(requests_wait) << "a request ran while the sessions were being closed";
  EXPECT_EQ(busy->leases->HeldPath(), "");
  EXPECT_EQ(fake->Closes(), 1);
  EXPECT_EQ(TestServer::Fake(idle)->Closes(), 1);
}

// Close after the idle stop saves nothing again and closes no session twice.
TEST(Shutdown, CloseAfterTheIdleStopDoesNothingMore) {
  idleRuntime rt;
  sessionPtr s = rt.live.ts.AddSession();
  auto c = rt.Attach();
  ASSERT_TRUE(c->Call("remote/detach", {{"leaseId", rt.lease}}));
  rt.WaitUnattached();
  ASSERT_TRUE(rt.Tick());
  ASSERT_TRUE(fs::remove(rt.live.ts.registryPath));
  rt.server().Close();
  EXPECT_FALSE(fs::exists(rt.live.ts.registryPath));
  EXPECT_EQ(TestServer::Fake(s)->Closes(), 1);
}

// A turn that ends while the shutdown is saving asks for a registry write, which gets the
// request lock only once the shutdown has emptied the session table: that write is skipped, so
// the registry still lists every session and the next runtime brings them all back.
TEST(Shutdown, LateTurnEndWriteKeepsTheShutdownsRegistry) {
  TestServer ts;
  Server& s = *ts.server;
  ASSERT_FALSE(s.ensureSessionsRestored(base::Background()));
  std::vector<sessionPtr> sessions = {ts.AddSession(), ts.AddSession(), ts.AddSession()};
  {
    std::lock_guard l(s.mu);
    sessions[0]->currentTurn = protocol::TurnID("turn_00000000000000000001");
  }

  std::unique_lock registry_lock(s.registryMu);  // the shutdown's write waits here
  std::thread shutdown([&] { s.snapshotAndClose(); });
  ASSERT_TRUE(RequestsHeld(s));
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  TestServer::Fake(sessions[0])->EmitEvent(done);  // queues the turn's registry write
  registry_lock.unlock();
  shutdown.join();
  s.backgroundTasks()->wait();

  EXPECT_EQ(RegistryIDs(ts.registryPath), IDs(sessions));
  for (const auto& line : ts.logs()) EXPECT_EQ(line.find("persist"), std::string::npos) << line;
  for (const auto& sp : sessions) EXPECT_EQ(TestServer::Fake(sp)->Closes(), 1);

  TestServer next([&](Options& o) {
    o.Workspace = ts.workspace;
    o.SessionDir = ts.sessionDir;
    o.RegistryPath = ts.registryPath;
  });
  protocol::SessionListParams p;
  p.ExpectedHostEpoch = protocol::HostEpoch(next.server->hostEpoch);
  p.WorkspaceID = protocol::WorkspaceID(next.server->workspaceID);
  auto list = next.server->list(base::Background(), p);
  ASSERT_TRUE(list) << list.error().Message();
  std::set<std::string> back;
  for (const auto& item : list->Items) back.insert(item.Target.SessionID);
  EXPECT_EQ(back, IDs(sessions));
}

// Once the shutdown has begun nothing more is served: a request queued behind it and every later
// one answer STALE_CONNECTION (retryable: the client reconnects to a fresh runtime) without
// building or saving anything, and no connection is admitted any more.
TEST(Shutdown, NothingIsServedOrAdmittedBehindIt) {
  idleRuntime rt([](Server& s) { s.operations = WorkbenchOperations(); });
  Server& s = rt.server();
  auto c = rt.Attach();
  auto text = protocol::Encode(CreateParams(s));
  ASSERT_TRUE(text) << text.error().Message();
  auto create = base::ParseJson(*text);
  ASSERT_TRUE(create) << create.error().Message();

  std::unique_lock registry_lock(s.registryMu);  // the shutdown's write waits here
  std::thread shutdown([&] { s.snapshotAndClose(); });
  ASSERT_TRUE(RequestsHeld(s));
  auto queued = std::async(std::launch::async, [&] { return c->Call("session/create", *create); });
  registry_lock.unlock();
  shutdown.join();

  auto created = queued.get();
  ASSERT_FALSE(created);
  EXPECT_EQ(RemoteCode(created.error()), "STALE_CONNECTION") << created.error().Message();
  auto listed =
      c->Call("session/list", {{"expectedHostEpoch", s.hostEpoch}, {"workspaceId", s.workspaceID}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(RemoteCode(listed.error()), "STALE_CONNECTION");
  EXPECT_TRUE(rt.live.ts.built().empty());
  {
    std::lock_guard l(s.mu);
    EXPECT_TRUE(s.sessions.empty());
  }
  EXPECT_TRUE(RegistryIDs(rt.live.ts.registryPath).empty());

  RemoteClient late(rt.live.socketPath);
  auto init = late.Initialize(s);
  ASSERT_FALSE(init);
  EXPECT_EQ(RemoteCode(init.error()), "STALE_CONNECTION");
  EXPECT_FALSE(c->Closed(0ms)) << "the admitted connection stays the active one";
}

// The request in progress when the shutdown begins finishes: its new session is saved, then
// closed with the others. A create after the tables were emptied is not answered as saved: the
// registry write fails, the new controller is closed, the shutdown's registry stays.
TEST(Shutdown, RegistryWritesAroundTheShutdown) {
  TestServer ts;
  Server& s = *ts.server;
  ASSERT_FALSE(s.ensureSessionsRestored(base::Background()));
  std::vector<std::shared_ptr<FakeController>> built;
  std::thread shutdown;
  ts.SetBuild([&](const base::Context&, std::string_view model, const std::optional<std::string>&,
                  std::shared_ptr<event::Sink> sink) -> base::Result<SessionControllerPtr> {
    if (built.empty()) {  // the shutdown begins while this create is under way
      shutdown = std::thread([&] { s.snapshotAndClose(); });
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard l(s.mu);
        return s.shutdownState != Server::shutdownStage::serving;
      }));
    }
    auto c = std::make_shared<FakeController>(std::string(model));
    c->SetSink(std::move(sink));
    c->SetEnsurePath(ts.sessionDir + "/created-" + std::to_string(built.size()) + ".jsonl");
    built.push_back(c);
    return SessionControllerPtr(c);
  });

  s.requestMu.acquire();  // as the request's wrapper holds it
  auto first = s.create(base::Background(), CreateParams(s));
  s.requestMu.release();
  shutdown.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(RegistryIDs(ts.registryPath), std::set<std::string>{first->Target.SessionID});
  EXPECT_EQ(built.at(0)->Closes(), 1);

  const std::string saved = ReadFile(ts.registryPath);
  EXPECT_TRUE(s.persistSessionRegistry());
  auto late = s.create(base::Background(), CreateParams(s));
  ASSERT_FALSE(late);
  EXPECT_EQ(codeOf(late.error()), "SESSION_PERSIST_FAILED");
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[1]->Closes(), 1);
  EXPECT_EQ(ReadFile(ts.registryPath), saved);
  std::lock_guard l(s.mu);
  EXPECT_TRUE(s.sessions.empty());
}

// A compaction or a summary runs on a context of the server's: the shutdown stops it before it
// closes the session's controller.
TEST(Shutdown, StopsRunningOperationsBeforeClosingTheirControllers) {
  using start =
      std::function<base::Result<protocol::OperationStartedResult>(TestServer&, const sessionPtr&)>;
  struct row {
    const char* name;
    start run;
  };
  const row rows[] = {
      {"compaction",
       [](TestServer& ts, const sessionPtr& s) {
         return ts.server->compact(base::Background(),
                                   mutation<protocol::SessionCompactParams>(ts, s));
       }},
      {"summary",
       [](TestServer& ts, const sessionPtr& s) {
         auto p = mutation<protocol::SessionSummarizeParams>(ts, s);
         p.CheckpointID = protocol::CheckpointID("checkpoint_1");
         p.Direction = protocol::SummaryDirection("from");
         return ts.server->summarizeSession(p);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TestServer ts;
    sessionPtr s = ts.AddSession();
    auto fake = TestServer::Fake(s);
    std::mutex m;
    std::optional<base::Context> opCtx;  // under m
    std::atomic<bool> stopped{false};
    auto work = [&](const base::Context& ctx) {
      {
        std::lock_guard l(m);
        opCtx = ctx;
      }
      stopped = ctx.WaitFor(10s);  // real time: the fake clock does not stop it
      return base::Error();
    };
    fake->ScriptAbilities([&](FakeController::Abilities& a) {
      a.compact = [&](const base::Context& ctx, std::string_view) { return work(ctx); };
      a.summarizeFrom = [&](const base::Context& ctx, int64_t) { return work(ctx); };
    });
    std::optional<bool> stoppedAtClose;
    fake->Script([&](BareController::Required& req) {
      req.close = [&] {
        std::lock_guard l(m);
        stoppedAtClose = opCtx && opCtx->Done();
      };
    });

    auto started = r.run(ts, s);
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(m);
      return opCtx.has_value();
    }));
    ts.server->snapshotAndClose();
    EXPECT_EQ(stoppedAtClose, std::optional<bool>(true));
    ts.server->backgroundTasks()->wait();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(fake->Closes(), 1);
  }
}

}  // namespace lifecycle_test
}  // namespace kestovan::remote::workbench::runtime::testing
