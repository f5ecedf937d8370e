// The handler table: coverage of the registry, unserved methods, the gate, the serialisation of
// requests (a ping answered during a long request, a subscription active before the next
// request runs, the lock handed to an after-write step and given back even when it never runs),
// and the mutation ledger in front of mutations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/router.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/history.h"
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
      r.Snapshot.Meta.ResolvedProfile = {live->model, live->effort.empty() ? "default" : live->effort,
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
  base::Result<protocol::SessionSubmitResult> submit(Server&,
                                                     const protocol::SessionSubmitParams&) override {
    submitSawActive.store(activated.load() ? 1 : 0);
    return base::Fail(capabilityUnavailable());
  }

  std::promise<void> listStarted;
  std::promise<void> listRelease;
  std::atomic<bool> activated{false};
  std::atomic<int> submitSawActive{-1};
};

std::shared_ptr<connectionGate> NewGate() { return std::make_shared<connectionGate>(); }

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
  auto waiting = std::async(std::launch::async, [&] {
    return h["topic/list"](base::Background(), std::any(topics));
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(s.requestMu.try_acquire());  // the waiter holds it
  gate->resolve(false);
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  const auto* remote = base::As<protocol::RemoteError>(answer.error());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Code, "STALE_CONNECTION");
  EXPECT_TRUE(s.requestMu.try_acquire());
  s.requestMu.release();
}

// The serialising wrapper: the lock passes to an after-write step and comes back when the step
// runs or when it is dropped unrun; a null response reference is an error.
TEST(HandlerTable, SerialisedAfterWriteStepKeepsTheLock) {
  TestServer ts;
  Server& s = *ts.server;
  const protocol::MethodSpec* spec = protocol::LookupMethod("session/subscribe");
  ASSERT_NE(spec, nullptr);
  int ran = 0;
  auto wrapped = serializeHandlers(&s, *spec, "session/subscribe",
                                   [&](const base::Context&, const std::any&) -> base::Result<std::any> {
                                     return std::any(protocol::RespondThen(
                                         protocol::SessionSubscribeResult{},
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

  auto null_ref = serializeHandlers(&s, *spec, "session/subscribe",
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

  auto topics = c.Call("topic/list",
                       {{"expectedHostEpoch", s.hostEpoch}, {"workspaceId", s.workspaceID}});
  ASSERT_FALSE(topics);
  EXPECT_EQ(RPCCode(topics.error()), -32000);
  EXPECT_EQ(RemoteCode(topics.error()), "CAPABILITY_UNAVAILABLE");

  // "session/list" holds requestMu; a ping is answered meanwhile.
  auto listing = std::async(std::launch::async, [&] {
    return c.Call("session/list", {{"expectedHostEpoch", s.hostEpoch},
                                   {"workspaceId", s.workspaceID}});
  });
  ops->listStarted.get_future().wait();
  auto ping = c.Call("remote/ping", {{"leaseId", lease}}, std::chrono::seconds(2));
  EXPECT_TRUE(ping) << ping.error().Message();
  ops->listRelease.set_value();
  auto listed = listing.get();  // answered (the empty scripted result may be refused)
  EXPECT_TRUE(listed || RPCCode(listed.error()) != 0) << listed.error().Message();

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

}  // namespace
}  // namespace kestovan::remote::workbench::runtime::testing
