#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "event/event.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/router.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/server_testing.h"
#include "remote/workbench/runtime/workbench.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::runtime {
namespace {

using namespace std::chrono_literals;
using testing::codeOf;
using testing::FakeController;
using testing::LiveServer;
using testing::RemoteClient;
using testing::TestServer;
using testing::WirePair;

event::Event relayText(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = std::move(text);
  return e;
}

event::Event relayKind(event::Kind k) {
  event::Event e;
  e.Kind = k;
  return e;
}

// A server whose line connections of generations 1 and 2 are registered as served ones are;
// the test reads what each was sent.
struct relayServer {
  TestServer ts;
  WirePair gen1, gen2;

  relayServer() {
    std::lock_guard l(ts.server->mu);
    ts.server->wires[1] = gen1.conn;
    ts.server->wires[2] = gen2.conn;
  }
  ~relayServer() {
    std::lock_guard l(ts.server->mu);
    ts.server->wires.clear();
    ts.server->subs.clear();
  }

  protocol::SessionSubscribeParams params(const sessionPtr& s, std::string replace = "") {
    protocol::SessionSubscribeParams p;
    p.ExpectedHostEpoch = protocol::HostEpoch(ts.server->hostEpoch);
    p.Target = ts.Target(s);
    p.PageTurns = 50;
    p.ReplaceSubscriptionID = protocol::SubscriptionID(std::move(replace));
    return p;
  }
  // "session/subscribe" on generation g; its after-write step has not run yet.
  protocol::HandlerResponse subscribe(uint64_t g, const sessionPtr& s, std::string replace = "") {
    auto r = ts.server->subscribe(g, params(s, std::move(replace)));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : protocol::HandlerResponse{};
  }
  // subscribe, then the after-write step as after a written answer; the subscription's ID.
  std::string subscribeActive(uint64_t g, const sessionPtr& s, std::string replace = "") {
    auto r = subscribe(g, s, std::move(replace));
    if (!r.AfterWrite) return "";
    r.AfterWrite({});
    return std::any_cast<const protocol::SessionSubscribeResult&>(r.Result).SubscriptionID;
  }
  size_t subCount() {
    std::lock_guard l(ts.server->mu);
    return ts.server->subs.size();
  }
  bool hasSub(const std::string& id) {
    std::lock_guard l(ts.server->mu);
    return ts.server->subs.count(protocol::SubscriptionID(id)) == 1;
  }
};

const protocol::SessionSubscribeResult& resultOf(const protocol::HandlerResponse& r) {
  return std::any_cast<const protocol::SessionSubscribeResult&>(r.Result);
}

// The params of the next "session/event" frame on w (null when none came within limit).
base::Json nextEvent(WirePair& w, std::chrono::milliseconds limit = 5s) {
  auto frame = w.ReadFrame(limit);
  if (!frame) return nullptr;
  auto j = base::Json::parse(*frame);
  EXPECT_EQ(j["method"], "session/event");
  return j["params"];
}

// A turn's start and 299 more events (numbered 1 to 300) before the subscribe: the snapshot
// holds the newest 256 (the 45th to the 300th), and the next event is the subscription's first.
TEST(RelaySubscribe, MidTurnSnapshotHoldsTheNewest256AndTheNextEventIsOne) {
  relayServer rs;
  auto s = rs.ts.AddSession();
  auto fake = TestServer::Fake(s);
  {
    std::lock_guard l(rs.ts.server->mu);
    s->currentTurn = "turn_000000000000000000aa";
  }
  fake->EmitEvent(relayKind(event::Kind::TurnStarted));
  for (int n = 2; n <= 300; ++n) fake->EmitEvent(relayText("e" + std::to_string(n)));

  auto r = rs.subscribe(1, s);
  const auto& snap = resultOf(r).Snapshot;
  EXPECT_FALSE(protocol::validateDecoded(resultOf(r)))
      << protocol::validateDecoded(resultOf(r)).Message();
  EXPECT_EQ(snap.BoundarySeq, 0u);
  ASSERT_EQ(snap.Runtime.LiveEvents.size(), 256u);
  EXPECT_EQ(base::Json::parse(snap.Runtime.LiveEvents.front().text)["text"], "e45");
  EXPECT_EQ(base::Json::parse(snap.Runtime.LiveEvents.back().text)["text"], "e300");
  ASSERT_TRUE(snap.Runtime.CurrentTurn);
  EXPECT_EQ(snap.Runtime.CurrentTurn->TurnID, "turn_000000000000000000aa");
  r.AfterWrite({});

  fake->EmitEvent(relayText("e301"));
  auto ev = nextEvent(rs.gen1);
  EXPECT_EQ(ev["seq"], 1);
  EXPECT_EQ(ev["subscriptionId"], resultOf(r).SubscriptionID);
  EXPECT_EQ(ev["turnId"], "turn_000000000000000000aa");
  EXPECT_EQ(ev["event"]["text"], "e301");

  fake->EmitEvent(relayKind(event::Kind::TurnDone));
  ev = nextEvent(rs.gen1);
  EXPECT_EQ(ev["seq"], 2);
  EXPECT_EQ(ev["event"]["kind"], "turn_done");
  auto again = rs.subscribe(1, s, resultOf(r).SubscriptionID);
  EXPECT_TRUE(resultOf(again).Snapshot.Runtime.LiveEvents.empty()) << "the finished turn is gone";
  EXPECT_EQ(resultOf(again).Snapshot.Runtime.LastOutcome, "completed");
  EXPECT_FALSE(resultOf(again).Snapshot.Runtime.CurrentTurn);
}

// Events stamped after the snapshot but before the answer went out are held back, then follow
// the answer numbered 1, 2, ... in order; none repeats what the snapshot holds.
TEST(RelaySubscribe, EventsBeforeTheAnswerFollowItInOrder) {
  relayServer rs;
  auto s = rs.ts.AddSession();
  auto fake = TestServer::Fake(s);
  fake->EmitEvent(relayText("before"));
  auto r = rs.subscribe(1, s);
  ASSERT_EQ(resultOf(r).Snapshot.Runtime.LiveEvents.size(), 1u);
  for (int i = 1; i <= 5; ++i) fake->EmitEvent(relayText("held" + std::to_string(i)));
  EXPECT_FALSE(rs.gen1.ReadFrame(50ms)) << "nothing goes out before the answer";

  r.AfterWrite({});
  for (int i = 1; i <= 5; ++i) {
    auto ev = nextEvent(rs.gen1);
    EXPECT_EQ(ev["seq"], i);
    EXPECT_EQ(ev["event"]["text"], "held" + std::to_string(i));
    EXPECT_FALSE(ev.contains("turnId")) << "no turn was current";
    EXPECT_FALSE(ev.contains("operationId"));
  }
  fake->EmitEvent(relayText("after"));
  auto ev = nextEvent(rs.gen1);
  EXPECT_EQ(ev["seq"], 6);
  EXPECT_EQ(ev["event"]["text"], "after");
}

// An answer that was not written, or a subscription no longer stored when its answer went out:
// the subscription is gone, its held-back events are never sent, and no prompts are replayed.
TEST(RelaySubscribe, AnswerNotWrittenLeavesNoSubscription) {
  const struct {
    const char* name;
    bool write_fails;
  } cases[] = {{"the write failed", true}, {"unsubscribed before it went out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relayServer rs;
    auto s = rs.ts.AddSession();
    auto fake = TestServer::Fake(s);
    auto r = rs.subscribe(1, s);
    const std::string id = resultOf(r).SubscriptionID;
    fake->EmitEvent(relayText("held"));
    if (c.write_fails) {
      r.AfterWrite(base::NewError("rpcwire: write: broken pipe"));
    } else {
      ASSERT_TRUE(rs.ts.server->unsubscribe(1, {.SubscriptionID = protocol::SubscriptionID(id)}));
      r.AfterWrite({});
    }
    EXPECT_FALSE(rs.hasSub(id));
    fake->EmitEvent(relayText("later"));
    EXPECT_FALSE(rs.gen1.ReadFrame(50ms));
    EXPECT_EQ(fake->Count("ReplayPendingPrompts"), 0);
  }
}

// After the answer the controller reports its waiting approval again; the new subscriber and
// every other active one receive it with their next numbers.
TEST(RelaySubscribe, ReplaysOpenPromptsToEverySubscriber) {
  relayServer rs;
  auto s = rs.ts.AddSession();
  auto fake = TestServer::Fake(s);
  event::Event approval = relayKind(event::Kind::ApprovalRequest);
  approval.Approval = {.ID = "approval-7", .Tool = "bash", .Subject = "make install"};
  fake->ScriptAbilities([&](FakeController::Abilities& a) {
    a.replayPendingPrompts = [f = fake.get(), approval] { f->EmitEvent(approval); };
  });
  fake->EmitEvent(approval);

  const std::string first = rs.subscribeActive(2, s);
  auto ev = nextEvent(rs.gen2);
  EXPECT_EQ(ev["seq"], 1);
  EXPECT_EQ(ev["event"]["approval"]["id"], "approval-7");

  auto r = rs.subscribe(1, s);
  ASSERT_TRUE(resultOf(r).Snapshot.PendingPrompt);
  EXPECT_EQ(resultOf(r).Snapshot.PendingPrompt->Kind, "approval");
  r.AfterWrite({});
  ev = nextEvent(rs.gen1);
  EXPECT_EQ(ev["subscriptionId"], resultOf(r).SubscriptionID);
  EXPECT_EQ(ev["seq"], 1);
  EXPECT_EQ(ev["event"]["kind"], "approval_request");
  ev = nextEvent(rs.gen2);
  EXPECT_EQ(ev["subscriptionId"], first);
  EXPECT_EQ(ev["seq"], 2);
  EXPECT_EQ(fake->Count("ReplayPendingPrompts"), 2);
}

// "replaceSubscriptionId" removes only the caller's own subscription, without a word to it.
TEST(RelaySubscribe, ReplacesOnlyTheCallersOwnSubscription) {
  relayServer rs;
  auto s = rs.ts.AddSession();
  auto fake = TestServer::Fake(s);
  const std::string a = rs.subscribeActive(1, s);
  const std::string b = rs.subscribeActive(1, s, a);
  EXPECT_FALSE(rs.hasSub(a));
  fake->EmitEvent(relayText("one"));
  auto ev = nextEvent(rs.gen1);
  EXPECT_EQ(ev["subscriptionId"], b);
  EXPECT_EQ(ev["seq"], 1);
  EXPECT_FALSE(rs.gen1.ReadFrame(50ms)) << "the replaced subscription receives nothing";

  // Generation 2 naming generation 1's subscription: both stay and receive.
  const std::string c = rs.subscribeActive(2, s, b);
  EXPECT_TRUE(rs.hasSub(b));
  fake->EmitEvent(relayText("two"));
  ev = nextEvent(rs.gen1);
  EXPECT_EQ(ev["subscriptionId"], b);
  EXPECT_EQ(ev["seq"], 2);
  ev = nextEvent(rs.gen2);
  EXPECT_EQ(ev["subscriptionId"], c);
  EXPECT_EQ(ev["seq"], 1);
}

TEST(RelayUnsubscribe, OnlyTheSubscribingGeneration) {
  relayServer rs;
  auto s = rs.ts.AddSession();
  const std::string a = rs.subscribeActive(1, s);
  auto unsub = [&](uint64_t g, std::string id) {
    return rs.ts.server->unsubscribe(g, {.SubscriptionID = protocol::SubscriptionID(id)});
  };
  auto other = unsub(2, a);
  ASSERT_FALSE(other);
  EXPECT_EQ(codeOf(other.error()), "SUBSCRIPTION_NOT_FOUND");
  EXPECT_TRUE(rs.hasSub(a)) << "another connection's subscription stays";
  auto unknown = unsub(1, "subscription_00000000000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(codeOf(unknown.error()), "SUBSCRIPTION_NOT_FOUND");

  auto own = unsub(1, a);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->Unsubscribed);
  EXPECT_FALSE(rs.hasSub(a));
  auto twice = unsub(1, a);
  ASSERT_FALSE(twice);
  EXPECT_EQ(codeOf(twice.error()), "SUBSCRIPTION_NOT_FOUND");
  TestServer::Fake(s)->EmitEvent(relayText("nobody"));
  EXPECT_FALSE(rs.gen1.ReadFrame(50ms));
}

// Refused subscribes store nothing and build no snapshot; the errors carry no target. A
// replacement named by a connection that is no longer served stays removed.
TEST(RelaySubscribe, RefusalsStoreNothing) {
  relayServer rs;
  auto s = rs.ts.AddSession();
  // A transcript that a snapshot would keep as a content object.
  std::ofstream(TestServer::Fake(s)->SessionPath()) << "{\"role\":\"user\"}\n";
  auto stale_gen = rs.ts.AddSubscription(s, nullptr, true, /*gen=*/3);
  struct Case {
    const char* name;
    uint64_t gen;
    std::function<void(protocol::SessionSubscribeParams&)> edit;
    const char* code;
  };
  const Case cases[] = {
      {"stale host epoch", 1, [](auto& p) { p.ExpectedHostEpoch = "host_other"; },
       "STALE_HOST_EPOCH"},
      {"another workspace", 1, [](auto& p) { p.Target.WorkspaceID = "workspace_other"; },
       "WORKSPACE_NOT_FOUND"},
      {"no such session", 1, [](auto& p) { p.Target.SessionID = "session_gone"; },
       "SESSION_NOT_FOUND"},
      {"connection no longer served", 3, [&](auto& p) { p.ReplaceSubscriptionID = stale_gen->id; },
       "STALE_CONNECTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rs.params(s);
    c.edit(p);
    auto r = rs.ts.server->subscribe(c.gen, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code);
    const auto* re = base::As<protocol::RemoteError>(r.error());
    ASSERT_NE(re, nullptr);
    EXPECT_FALSE(re->Data.Target);
  }
  EXPECT_EQ(rs.subCount(), 0u) << "only the stale generation's replacement went";
  {
    std::lock_guard l(rs.ts.server->mu);
    EXPECT_TRUE(rs.ts.server->contents.empty());
  }
  // An accepted subscribe does keep it.
  ASSERT_TRUE(rs.ts.server->subscribe(1, rs.params(s)));
  std::lock_guard l(rs.ts.server->mu);
  EXPECT_FALSE(rs.ts.server->contents.empty());
}

// ---- over the runtime's socket

std::shared_ptr<LiveServer> relayLive() {
  auto live = std::make_shared<LiveServer>(std::function<void(Options&)>{},
                                           [](Server& s) { s.operations = WorkbenchOperations(); });
  live->Start();
  return live;
}

base::Json subscribeParams(const Server& srv, const protocol::RuntimeTarget& target,
                           const std::string& replace = "") {
  base::Json p = {
      {"expectedHostEpoch", srv.hostEpoch},
      {"target", {{"workspaceId", target.WorkspaceID}, {"sessionId", target.SessionID}}},
      {"pageTurns", 20}};
  if (!replace.empty()) p["replaceSubscriptionId"] = replace;
  return p;
}

TEST(RelayLive, AnswerThenNumberedEventsUntilUnsubscribed) {
  auto live = relayLive();
  auto s = live->ts.AddSession();
  RemoteClient c(live->socketPath);
  ASSERT_TRUE(c.Initialize(live->server()));
  auto sub = c.Call("session/subscribe", subscribeParams(live->server(), live->ts.Target(s)));
  ASSERT_TRUE(sub) << sub.error().Message();
  const std::string id = (*sub)["subscriptionId"];
  EXPECT_EQ((*sub)["snapshot"]["boundarySeq"], 0);

  auto fake = TestServer::Fake(s);
  for (int i = 1; i <= 3; ++i) fake->EmitEvent(relayText("live" + std::to_string(i)));
  ASSERT_TRUE(c.WaitNotifications(3));
  // The client hands notifications to its handlers side by side: their numbers give the order.
  std::map<uint64_t, std::string> texts;
  for (const auto& note : c.Notifications()) {
    EXPECT_EQ(note.method, "session/event");
    EXPECT_EQ(note.params["subscriptionId"], id);
    texts[note.params["seq"].get<uint64_t>()] = note.params["event"]["text"];
  }
  EXPECT_EQ(texts, (std::map<uint64_t, std::string>{{1, "live1"}, {2, "live2"}, {3, "live3"}}));

  auto un = c.Call("session/unsubscribe", {{"subscriptionId", id}});
  ASSERT_TRUE(un) << un.error().Message();
  EXPECT_EQ(*un, (base::Json{{"unsubscribed", true}}));
  auto again = c.Call("session/unsubscribe", {{"subscriptionId", id}});
  ASSERT_FALSE(again);
  EXPECT_EQ(testing::RemoteCode(again.error()), "SUBSCRIPTION_NOT_FOUND");
  {
    std::lock_guard l(live->server().mu);
    EXPECT_TRUE(live->server().subs.empty());
  }
  fake->EmitEvent(relayText("unheard"));
  ASSERT_TRUE(c.Call("host/capabilities", {{"expectedHostEpoch", live->server().hostEpoch}}));
  EXPECT_EQ(c.Notifications().size(), 3u);
}

// A snapshot too large for one frame: the connection answers the size error, and the
// subscription made for it is removed in the after-write step.
TEST(RelayLive, SnapshotTooLargeForAFrameLeavesNoSubscription) {
  auto live = relayLive();
  auto s = live->ts.AddSession();
  provider::Message big;
  big.Role = "assistant";
  big.Content = std::string(9u << 20, 'x');
  TestServer::Fake(s)->SetHistory({big});
  RemoteClient c(live->socketPath);
  ASSERT_TRUE(c.Initialize(live->server()));
  auto sub = c.Call("session/subscribe", subscribeParams(live->server(), live->ts.Target(s)));
  ASSERT_FALSE(sub);
  EXPECT_EQ(testing::RPCCode(sub.error()), -32603);
  EXPECT_NE(sub.error().Message().find("response exceeds frame size limit"), std::string::npos)
      << sub.error().Message();
  // The after-write step runs once the error frame is out, maybe after the client read it.
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard l(live->server().mu);
    return live->server().subs.empty();
  }));
}

// The sink sends on the controller's own task; a client that stops reading holds it up only until
// the frame write times out (30 s in the runtime, shortened here), which ends that connection
// and its subscriptions.
TEST(RelayLive, SilentReaderStallsTheEmitterOnlyUntilTheWriteTimesOut) {
  auto live = std::make_shared<LiveServer>(std::function<void(Options&)>{}, [](Server& s) {
    s.operations = WorkbenchOperations();
    s.timings.frameWrite = 200ms;
  });
  live->Start();
  auto s = live->ts.AddSession();
  auto sock = unixsock::Dial(base::Background(), live->socketPath, 2s);
  ASSERT_TRUE(sock) << sock.error().Message();
  // A client that writes its requests, reads the two answers and then never reads again.
  std::string pending;
  auto request = [&](int id, const std::string& method, const base::Json& params) {
    const std::string frame =
        base::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() +
        "\n";
    ASSERT_EQ(::write((*sock)->Fd(), frame.data(), frame.size()),
              static_cast<ssize_t>(frame.size()));
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        auto j = base::Json::parse(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (j.contains("id") && j["id"] == id) {
          ASSERT_TRUE(j.contains("result")) << j.dump();
          return;
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read((*sock)->Fd(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      pending.append(buf, static_cast<size_t>(n));
    }
  };
  protocol::InitializeParams init;
  init.BuildID = live->server().buildID;
  init.ClientInstanceID = "client_silent";
  init.Workspace = live->ts.workspace;
  request(1, "remote/initialize", base::Json::parse(*protocol::Encode(init)));
  request(2, "session/subscribe", subscribeParams(live->server(), live->ts.Target(s)));

  auto fake = TestServer::Fake(s);
  std::atomic<bool> done{false};
  std::thread emitter([&] {
    // About 6 MiB, far beyond what the socket buffers hold.
    for (int i = 0; i < 100; ++i) fake->EmitEvent(relayText(std::string(64 << 10, 'a' + i % 26)));
    done.store(true);
  });
  const bool finished = testing::Eventually([&] { return done.load(); }, 10s);
  if (!finished) (*sock)->Close();  // frees a stuck emitter, so the test fails instead of hanging
  emitter.join();
  EXPECT_TRUE(finished) << "the emitter stayed stuck behind the silent reader";
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard l(live->server().mu);
    return live->server().subs.empty();
  })) << "the connection ended with its subscription";
  (*sock)->Close();
}

// A controller reporting events in a tight loop while one client subscribes again and again and
// reads lists and pages: every subscription's numbers run 1, 2, ... without gap or repeat.
TEST(RelayConcurrency, EmitterDuringSubscribesAndLists) {
  auto live = relayLive();
  auto s = live->ts.AddSession();
  auto fake = TestServer::Fake(s);
  RemoteClient c(live->socketPath);
  ASSERT_TRUE(c.Initialize(live->server()));

  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop.load()) {
      fake->EmitEvent(relayKind(event::Kind::TurnStarted));
      for (int i = 0; i < 20; ++i) fake->EmitEvent(relayText("t" + std::to_string(i)));
      fake->EmitEvent(relayKind(event::Kind::TurnDone));
      // A short breath per turn keeps the flood within what a loaded machine's client reads.
      std::this_thread::sleep_for(200us);
    }
  });
  // The emitter stops and is joined on every way out, a failed assertion included.
  struct stopEmitter {
    std::atomic<bool>& stop;
    std::thread& t;
    ~stopEmitter() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } stop_emitter{stop, emitter};
  const auto target = live->ts.Target(s);
  base::Json query = {
      {"expectedHostEpoch", live->server().hostEpoch},
      {"target", {{"workspaceId", target.WorkspaceID}, {"sessionId", target.SessionID}}},
      {"expectedRuntimeEpoch", s->runtimeEpoch}};
  std::string last;
  for (int round = 0; round < 15; ++round) {
    auto sub = c.Call("session/subscribe", subscribeParams(live->server(), target, last));
    ASSERT_TRUE(sub) << sub.error().Message();
    EXPECT_LE((*sub)["snapshot"]["runtime"]["liveEvents"].size(), 256u);
    last = (*sub)["subscriptionId"];
    base::Json page = query;
    page["snapshotId"] = (*sub)["snapshot"]["snapshotId"];
    page["pageTurns"] = 5;
    EXPECT_TRUE(c.Call("session/history", page));
    EXPECT_TRUE(c.Call("job/list", query));
    EXPECT_TRUE(c.Call("session/context", query));
    (void)c.Call("session/list", {{"expectedHostEpoch", live->server().hostEpoch},
                                  {"workspaceId", target.WorkspaceID}});
  }
  stop.store(true);
  emitter.join();

  uint64_t stamped = 0;
  {
    std::lock_guard l(live->server().mu);
    auto it = live->server().subs.find(protocol::SubscriptionID(last));
    ASSERT_NE(it, live->server().subs.end());
    stamped = it->second->seq;
  }
  auto count_last = [&] {
    size_t n = 0;
    for (const auto& note : c.Notifications()) n += note.params["subscriptionId"] == last;
    return n;
  };
  ASSERT_TRUE(testing::Eventually([&] { return count_last() == stamped; }))
      << count_last() << " of " << stamped;
  std::map<std::string, std::set<uint64_t>> seqs;
  for (const auto& note : c.Notifications()) {
    ASSERT_EQ(note.method, "session/event");
    auto [it, fresh] =
        seqs[note.params["subscriptionId"]].insert(note.params["seq"].get<uint64_t>());
    EXPECT_TRUE(fresh) << "a repeated number";
  }
  for (const auto& [id, got] : seqs) {
    EXPECT_EQ(*got.begin(), 1u) << id;
    EXPECT_EQ(*got.rbegin(), got.size()) << id << ": a gap";
  }
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
