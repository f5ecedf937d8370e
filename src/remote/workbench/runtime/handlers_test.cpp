// The handler table: coverage of the registry, unserved methods, the gate, the serialisation of
// requests (a ping answered during a long request, a subscription active before the next
// request runs, the lock handed to an after-write step and given back even when it never runs),
// and the mutation ledger in front of mutations.
#include "remote/workbench/runtime/handlers.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/router.h"
#include "remote/workbench/runtime/history.h"
#include "remote/workbench/runtime/ledger.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/server_testing.h"

namespace kestovan::remote::workbench::runtime::testing {
namespace {

// Operations for the table's tests: "session/list" waits until released; "session/subscribe"
// answers through RespondThen and marks its after-write step; "session/submit" records whether
// that step had run when it started.
class scriptedOperations final : public Operations {
 public:
  base::Result<protocol::SessionListResult> list(Server&, const base::Context&,
                                                 const protocol::SessionListParams&) override {
    listStarted.set_value();
    listRelease.get_future().wait();
    return protocol::SessionListResult{};
  }
  base::Result<protocol::HandlerResponse> subscribe(
      Server& s, uint64_t, const protocol::SessionSubscribeParams& p) override {
    protocol::SessionSubscribeResult r;
    r.SubscriptionID = "subscription_00000000000000000001";
    r.Snapshot.SnapshotID = "snapshot_00000000000000000001";
    r.Snapshot.HostEpoch = s.hostEpoch;
    r.Snapshot.Target = p.Target;
    {
      std::lock_guard l(s.mu);
      const sessionPtr& live = s.sessions.at(p.Target.SessionID);
      r.Snapshot.RuntimeEpoch = live->runtimeEpoch;
      r.Snapshot.Meta.TopicID = live->topicID;
      r.Snapshot.Meta.Title = live->title;
      r.Snapshot.Meta.ResolvedProfile = {live->model,
                                         live->effort.empty() ? "default" : live->effort,
                                         live->collaboration, live->tokenMode, live->toolApproval};
    }
    r.Snapshot.Meta.Capabilities = protocol::FrozenCapabilities();
    SessionControllerPtr ctrl;
    {
      std::lock_guard l(s.mu);
      ctrl = s.sessions.at(p.Target.SessionID)->ctrl;
    }
    r.Snapshot.History = historyPage(ctrl, r.Snapshot.SnapshotID, 0, 20);
    return protocol::RespondThen(std::move(r), [this](const base::Error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      activated.store(true);
    });
  }
  base::Result<protocol::SessionSubmitResult> submit(
      Server&, const protocol::SessionSubmitParams&) override {
    submitSawActive.store(activated.load() ? 1 : 0);
    return base::Fail(capabilityUnavailable());
  }

  std::promise<void> listStarted;
  std::promise<void> listRelease;
  std::atomic<bool> activated{false};
  std::atomic<int> submitSawActive{-1};
};

std::shared_ptr<connectionGate> NewGate() { return std::make_shared<connectionGate>(); }

// Whether nobody holds requestMu (taken and given back at once).
bool RequestLockFree(Server& s) {
  if (!s.requestMu.try_acquire()) return false;
  s.requestMu.release();
  return true;
}

TEST(HandlerTable, CoversEveryClientRequestAndBuildsACompleteRouter) {
  TestServer ts;
  auto h = ts.server->handlers(1, nullptr, NewGate());
  size_t requests = 0;
  for (const auto& spec : protocol::Registry()) {
    if (spec.Direction != protocol::kClientToHostRequest) {
      EXPECT_EQ(h.count(spec.Name), 0u) << spec.Name;
      continue;
    }
    ++requests;
    EXPECT_EQ(h.count(spec.Name), 1u) << spec.Name;
  }
  EXPECT_EQ(requests, 69u);
  EXPECT_EQ(h.size(), 69u);
  EXPECT_TRUE(protocol::NewCompleteRouter(std::move(h)));
}

// Only "remote/initialize" runs before the gate is resolved; a refused gate answers
// STALE_CONNECTION, also to a request already waiting (which holds requestMu meanwhile).
TEST(HandlerTable, GateHoldsEverythingButInitialize) {
  TestServer ts;
  Server& s = *ts.server;
  auto gate = NewGate();
  auto h = s.handlers(7, nullptr, gate);
  protocol::InitializeParams init;
  init.BuildID = s.buildID;
  init.Workspace = s.opts.Workspace;
  auto first = h["remote/initialize"](base::Background(), std::any(init));
  ASSERT_FALSE(first);  // generation 7 is not served: answered at once, not held at the gate
  const auto* stale = base::As<protocol::RemoteError>(first.error());
  ASSERT_NE(stale, nullptr) << first.error().Message();
  EXPECT_EQ(stale->Code, "STALE_CONNECTION");

  protocol::TopicListParams topics;
  topics.ExpectedHostEpoch = s.hostEpoch;
  topics.WorkspaceID = s.workspaceID;
  auto waiting = std::async(std::launch::async,
                            [&] { return h["topic/list"](base::Background(), std::any(topics)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(s.requestMu.try_acquire());  // the waiter holds it
  gate->resolve(false);
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  const auto* remote = base::As<protocol::RemoteError>(answer.error());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Code, "STALE_CONNECTION");
  EXPECT_TRUE(RequestLockFree(s));

  // The request's context ends while it waits at a gate never resolved: the context's error
  // (no Remote error, so the client sees an internal error), and requestMu is free again.
  auto open_gate = NewGate();
  auto h2 = s.handlers(8, nullptr, open_gate);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto abandoned = std::async(std::launch::async,
                              [&, ctx = ctx] { return h2["topic/list"](ctx, std::any(topics)); });
  ASSERT_TRUE(Eventually([&] { return open_gate->ready()->Waiters() == 1; }));
  cancel();
  auto ended = abandoned.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(base::As<protocol::RemoteError>(ended.error()), nullptr) << ended.error().Message();
  EXPECT_EQ(ended.error().Message(), ctx.Err().Message());
  EXPECT_TRUE(RequestLockFree(s));
}

// Row by row against the registry: the unserved methods answer CAPABILITY_UNAVAILABLE without
// reading their params; every other method reaches an operation of its own (which refuses a
// value that is no params record); only the mutation classes form a ledger identity before
// anything else runs; every method waits at the gate, holding requestMu while it waits unless
// its class is "connection".
TEST(HandlerTable, EveryRowByItsClass) {
  const std::set<std::string> unserved = {"host/configSummary",
                                          "workspace/browse",
                                          "workspace/open",
                                          "workspace/close",
                                          "topic/list",
                                          "topic/create",
                                          "topic/rename",
                                          "topic/delete",
                                          "topic/trash",
                                          "session/rename",
                                          "session/trashList",
                                          "session/trash",
                                          "session/restore",
                                          "session/purge",
                                          "composer/history",
                                          "memory/get",
                                          "memory/suggestions",
                                          "memory/remember",
                                          "memory/forget",
                                          "memory/document/save",
                                          "memory/suggestion/accept",
                                          "skill/suggestion/accept",
                                          "research/status",
                                          "research/list",
                                          "research/findings",
                                          "research/evidence/record"};
  TestServer ts;
  Server& s = *ts.server;
  size_t unserved_seen = 0;
  for (const auto& spec : protocol::Registry()) {
    if (spec.Direction != protocol::kClientToHostRequest || spec.Name == "remote/initialize") {
      continue;
    }
    SCOPED_TRACE(spec.Name);
    const bool is_unserved = unserved.count(spec.Name) == 1;
    unserved_seen += is_unserved ? 1 : 0;
    auto gate = NewGate();
    auto h = s.handlers(1, nullptr, gate);
    auto call = std::async(std::launch::async,
                           [&h, &spec] { return h.at(spec.Name)(base::Background(), std::any()); });
    const bool mutation = spec.Class == "host_mutation" || spec.Class == "session_mutation" ||
                          spec.Class == "session_record_mutation";
    if (mutation) {
      const bool answered = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      gate->resolve(false);  // lets a wrongly waiting call end
      auto res = call.get();
      EXPECT_TRUE(answered) << "waited at the gate before the ledger";
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message().rfind("remote idempotency: ", 0), 0u)
          << res.error().Message();
      EXPECT_TRUE(RequestLockFree(s));
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return gate->ready()->Waiters() == 1; }));
    EXPECT_EQ(RequestLockFree(s), spec.Class == "connection");
    gate->resolve(true);
    auto res = call.get();
    ASSERT_FALSE(res);
    if (is_unserved) {
      EXPECT_EQ(codeOf(res.error()), "CAPABILITY_UNAVAILABLE") << res.error().Message();
    } else {
      EXPECT_EQ(res.error().Message(), "remote runtime: params of another method");
    }
    EXPECT_TRUE(RequestLockFree(s));
  }
  EXPECT_EQ(unserved_seen, unserved.size());  // every name of the list is a client request
  EXPECT_EQ(s.mutations->size(), 0u);
}

// The serialising wrapper: the lock passes to an after-write step and comes back when the step
// runs or when it is dropped unrun; a null response reference is an error.
TEST(HandlerTable, SerialisedAfterWriteStepKeepsTheLock) {
  TestServer ts;
  Server& s = *ts.server;
  const protocol::MethodSpec* spec = protocol::LookupMethod("session/subscribe");
  ASSERT_NE(spec, nullptr);
  int ran = 0;
  auto wrapped = serializeHandlers(
      &s, *spec, "session/subscribe",
      [&](const base::Context&, const std::any&) -> base::Result<std::any> {
        return std::any(protocol::RespondThen(protocol::SessionSubscribeResult{},
                                              [&](const base::Error&) { ++ran; }));
      });
  {
    auto res = wrapped(base::Background(), std::any());
    ASSERT_TRUE(res);
    auto* hr = std::any_cast<protocol::HandlerResponse>(&*res);
    ASSERT_NE(hr, nullptr);
    EXPECT_FALSE(s.requestMu.try_acquire());
    hr->AfterWrite({});
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(s.requestMu.try_acquire());
    s.requestMu.release();
  }
  {
    auto res = wrapped(base::Background(), std::any());
    ASSERT_TRUE(res);
    EXPECT_FALSE(s.requestMu.try_acquire());
  }  // dropped unrun
  EXPECT_TRUE(s.requestMu.try_acquire());
  s.requestMu.release();

  auto null_ref =
      serializeHandlers(&s, *spec, "session/subscribe",
                        [](const base::Context&, const std::any&) -> base::Result<std::any> {
                          return std::any(std::shared_ptr<protocol::HandlerResponse>());
                        });
  auto res = null_ref(base::Background(), std::any());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "remote runtime: nil handler response");
  EXPECT_TRUE(s.requestMu.try_acquire());
  s.requestMu.release();
}

// Over the socket: unserved methods, a ping during a long serialised request, the subscription's
// after-write step before the next serialised request, and a mutation through the ledger.
TEST(HandlerTable, ServedOverTheSocket) {
  auto ops = std::make_shared<scriptedOperations>();
  LiveServer live({}, [&](Server& s) { s.operations = ops; });
  live.Start();
  Server& s = live.server();
  RemoteClient c(live.socketPath);
  auto init = c.Initialize(s);
  ASSERT_TRUE(init);
  const std::string lease = RemoteClient::Lease(*init);
  sessionPtr sess = live.ts.AddSession();
  const base::Json target = {{"workspaceId", s.workspaceID}, {"sessionId", sess->id}};

  auto topics =
      c.Call("topic/list", {{"expectedHostEpoch", s.hostEpoch}, {"workspaceId", s.workspaceID}});
  ASSERT_FALSE(topics);
  EXPECT_EQ(RPCCode(topics.error()), -32000);
  EXPECT_EQ(RemoteCode(topics.error()), "CAPABILITY_UNAVAILABLE");

  // "session/list" holds requestMu; a ping is answered meanwhile.
  auto listing = std::async(std::launch::async, [&] {
    return c.Call("session/list",
                  {{"expectedHostEpoch", s.hostEpoch}, {"workspaceId", s.workspaceID}});
  });
  ops->listStarted.get_future().wait();
  auto ping = c.Call("remote/ping", {{"leaseId", lease}}, std::chrono::seconds(2));
  EXPECT_TRUE(ping) << ping.error().Message();
  ops->listRelease.set_value();
  auto listed = listing.get();
  EXPECT_TRUE(listed) << listed.error().Message();

  // The submit sent right after the subscribe answer starts after its after-write step.
  auto sub = c.Call("session/subscribe",
                    {{"expectedHostEpoch", s.hostEpoch}, {"target", target}, {"pageTurns", 20}});
  ASSERT_TRUE(sub) << sub.error().Message() << " " << ::testing::PrintToString(live.ts.logs());
  const base::Json submit = {{"requestId", "req-submit-1"},
                             {"expectedHostEpoch", s.hostEpoch},
                             {"target", target},
                             {"expectedRuntimeEpoch", sess->runtimeEpoch},
                             {"input", "hello"},
                             {"displayText", "hello"},
                             {"editedOriginal", ""},
                             {"invocations", base::Json::array()},
                             {"deliveryRecovery", false}};
  {
    auto decoded = protocol::DecodeRequestParams("session/submit", submit.dump());
    ASSERT_TRUE(decoded) << decoded.error().Message();
  }
  auto submitted = c.Call("session/submit", submit);
  EXPECT_EQ(RemoteCode(submitted.error()), "CAPABILITY_UNAVAILABLE") << submitted.error().Message();
  EXPECT_EQ(ops->submitSawActive.load(), 1);

  // A mutation with no operation goes through the ledger: the same request id with other params
  // is a conflict, with the same params the first answer again.
  base::Json remember = {{"requestId", "req-remember-1"},
                         {"expectedHostEpoch", s.hostEpoch},
                         {"target", target},
                         {"expectedRuntimeEpoch", sess->runtimeEpoch},
                         {"scope", "project"},
                         {"note", "first"}};
  {
    auto decoded = protocol::DecodeRequestParams("memory/remember", remember.dump());
    ASSERT_TRUE(decoded) << decoded.error().Message();
  }
  auto r1 = c.Call("memory/remember", remember);
  EXPECT_EQ(RemoteCode(r1.error()), "CAPABILITY_UNAVAILABLE") << r1.error().Message();
  auto again = c.Call("memory/remember", remember);
  EXPECT_EQ(RemoteCode(again.error()), "CAPABILITY_UNAVAILABLE");
  remember["note"] = "second";
  auto conflict = c.Call("memory/remember", remember);
  EXPECT_EQ(RemoteCode(conflict.error()), "REQUEST_ID_CONFLICT");
}

// Operations that count: "session/list" notes how many run at once; "session/close" how often
// it ran; "session/context" fails with an error of its own (no Remote error).
class countingOperations final : public Operations {
 public:
  base::Result<protocol::SessionListResult> list(Server&, const base::Context&,
                                                 const protocol::SessionListParams&) override {
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inFlight;
    ++lists;
    return protocol::SessionListResult{};
  }
  base::Result<protocol::SessionCloseResult> closeSession(
      Server&, const protocol::SessionCloseParams&) override {
    ++closes;
    protocol::SessionCloseResult r;
    r.Disposition = protocol::SessionCloseDisposition("released");
    return r;
  }
  base::Result<protocol::SessionContextResult> sessionContext(
      Server&, const protocol::SessionContextParams&) override {
    return base::Fail(base::NewError("context store: unreadable /private/path"));
  }

  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> lists{0};
  std::atomic<int> closes{0};
};

// What the client sees of an operation's outcome: a served mutation repeated is answered from
// the ledger without running again; an error that is no Remote error is "internal error" with
// none of its text, and the runtime logs it.
TEST(HandlerTable, OperationOutcomesOverTheSocket) {
  auto ops = std::make_shared<countingOperations>();
  LiveServer live({}, [&](Server& s) { s.operations = ops; });
  live.Start();
  Server& s = live.server();
  RemoteClient c(live.socketPath);
  ASSERT_TRUE(c.Initialize(s));
  sessionPtr sess = live.ts.AddSession();
  const base::Json target = {{"workspaceId", s.workspaceID}, {"sessionId", sess->id}};

  const base::Json close = {{"requestId", "req-close-1"},
                            {"expectedHostEpoch", s.hostEpoch},
                            {"target", target},
                            {"expectedRuntimeEpoch", sess->runtimeEpoch}};
  auto first = c.Call("session/close", close);
  ASSERT_TRUE(first) << first.error().Message();
  auto repeat = c.Call("session/close", close);
  ASSERT_TRUE(repeat) << repeat.error().Message();
  EXPECT_EQ(*repeat, *first);
  EXPECT_EQ((*first)["disposition"], "released");
  EXPECT_EQ(ops->closes.load(), 1);

  auto context = c.Call("session/context", {{"expectedHostEpoch", s.hostEpoch},
                                            {"target", target},
                                            {"expectedRuntimeEpoch", sess->runtimeEpoch}});
  ASSERT_FALSE(context);
  EXPECT_EQ(RPCCode(context.error()), -32603);
  EXPECT_EQ(context.error().Message().find("/private/path"), std::string::npos)
      << context.error().Message();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& line : live.ts.logs()) {
      if (line == "Remote Workbench session/context: context store: unreadable /private/path") {
        return true;
      }
    }
    return false;
  })) << ::testing::PrintToString(live.ts.logs());
}

// Several connections at once: requests of the active client and of newer ones taking over run
// one at a time whatever their connection, a ping is answered while they queue, the newest
// client is served in full, and requestMu is free at the end.
TEST(HandlerTable, SerialisedAcrossConnections) {
  auto ops = std::make_shared<countingOperations>();
  LiveServer live({}, [&](Server& s) { s.operations = ops; });
  live.Start();
  Server& s = live.server();
  const base::Json list = {{"expectedHostEpoch", s.hostEpoch}, {"workspaceId", s.workspaceID}};

  std::vector<std::unique_ptr<RemoteClient>> clients;
  std::vector<std::thread> callers;
  std::vector<std::unique_ptr<std::atomic<int>>> ok;
  auto start_callers = [&](RemoteClient* client, std::atomic<int>* count) {
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&list, client, count] {
        for (int j = 0; j < 10; ++j) {
          if (client->Call("session/list", list)) ++*count;
        }
      });
    }
  };
  for (int k = 0; k < 3; ++k) {
    clients.push_back(std::make_unique<RemoteClient>(live.socketPath));
    ok.push_back(std::make_unique<std::atomic<int>>(0));
    auto init = clients.back()->Initialize(s);
    ASSERT_TRUE(init) << init.error().Message();
    start_callers(clients.back().get(), ok.back().get());
    const int before = ops->lists.load();
    ASSERT_TRUE(Eventually([&] { return ops->lists.load() >= before + 3; }));
    auto ping = clients.back()->Call("remote/ping", {{"leaseId", RemoteClient::Lease(*init)}},
                                     std::chrono::seconds(2));
    EXPECT_TRUE(ping) << ping.error().Message();
  }
  for (auto& t : callers) t.join();

  EXPECT_TRUE(clients[0]->Closed());  // superseded
  EXPECT_TRUE(clients[1]->Closed());
  EXPECT_EQ(ok[2]->load(), 40);
  EXPECT_EQ(ops->maxInFlight.load(), 1);
  EXPECT_TRUE(Eventually([&] { return RequestLockFree(s); }));
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime::testing
