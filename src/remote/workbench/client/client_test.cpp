#include "remote/workbench/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "remote/protocol/buildid.h"
#include "remote/workbench/client/client_testing.h"
#include "rpcwire/conn.h"

namespace kestovan::remote::workbench::client {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using base::Json;

// ---- connecting

// The handshake: the initialise params as sent ("clientInstanceId" from the generation, the
// workspace trimmed, no "resumeLeaseId"), "workspace/list" carrying the host epoch, and the
// projection after it, in its JSON form.
TEST(ClientConnectTest, Handshake) {
  Connected c({}, "  /home/me/proj \n");
  ASSERT_FALSE(c.err) << c.err.Message();
  auto init = c.host.WaitCall("remote/initialize");
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["clientInstanceId"], "desktop_7");
  EXPECT_EQ((*init)["workspace"], "/home/me/proj");
  EXPECT_FALSE(init->contains("resumeLeaseId"));
  EXPECT_EQ((*init)["buildId"], RecordJson(LocalBuild()));
  const std::vector<Json> listed = {Json{{"expectedHostEpoch", "epoch_1"}}};
  EXPECT_EQ(c.host.CallsOf("workspace/list"), listed);

  const State s = c.client->State();
  EXPECT_TRUE(s.Initialized);
  EXPECT_EQ(c.client->Generation(), 7u);
  EXPECT_EQ(s.Generation, 7u);
  EXPECT_EQ(s.HostEpoch, "epoch_1");
  EXPECT_EQ(s.LeaseID, "lease_1");
  EXPECT_EQ(s.WorkspaceID, "ws_1");
  EXPECT_EQ(s.Capabilities, protocol::FrozenCapabilities());
  auto text = s.MarshalJSON();
  ASSERT_TRUE(text);
  Json j = Json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"initialized", "generation", "hostEpoch", "leaseId",
                                            "workspaceId", "target", "runtimeEpoch",
                                            "subscriptionId", "snapshotId", "currentTurnId",
                                            "capabilities", "resolvedProfile"}));
  EXPECT_EQ(j["workspaceId"], "ws_1");
  EXPECT_EQ(j["target"], (Json{{"workspaceId", ""}, {"sessionId", ""}}));
}

// Failures of Connect: what is returned, whether the stream was opened, whether the host was told
// "remote/detach" (never) and whether OnDisconnected ran (only once initialised).
TEST(ClientConnectTest, Failures) {
  protocol::BuildID other_schema = LocalBuild();
  other_schema.SchemaHash = "sha256:" + std::string(64, 'b');
  struct row {
    std::string name;
    std::function<void(ScriptedHost&)> script;
    std::string workspace;
    std::string want;
    bool disconnected;
  } rows[] = {
      {"schema hash differs",
       [&](ScriptedHost& h) { h.Set("remote/initialize", InitializeAnswer(other_schema)); },
       "/home/me/proj", "initialize build compatibility: build ID schemaHash mismatch", false},
      {"initialize refused",
       [](ScriptedHost& h) {
         h.Set("remote/initialize", [](const base::Context&, const Json&) {
           return base::Result<rpcwire::HandlerResponse>(
               base::Fail(base::MakeError<rpcwire::RPCError>(-32010, "workspace not found",
                                                             rpcwire::Value())));
         });
       },
       "/home/me/proj", "initialize: workspace not found", false},
      {"initialize result invalid",
       [](ScriptedHost& h) {
         h.Set("remote/initialize", Json{{"hostEpoch", "e"}});
       },
       "/home/me/proj", "initialize result: ", false},
      {"workspace list refused",
       [](ScriptedHost& h) {
         h.Set("workspace/list", [](const base::Context&, const Json&) {
           return base::Result<rpcwire::HandlerResponse>(
               base::Fail(base::MakeError<rpcwire::RPCError>(-32000, "nope", rpcwire::Value())));
         });
       },
       "/home/me/proj", "workspace list: nope", true},
      {"workspace not listed",
       [](ScriptedHost& h) {
         h.Set("workspace/list",
               Json{{"items",
                     {{{"workspaceId", "ws_1"}, {"name", "a"}, {"displayPath", "/a"}},
                      {{"workspaceId", "ws_2"}, {"name", "b"}, {"displayPath", "/b"}}}},
                    {"hasMore", false}});
       },
       "C:\\x\\", R"(workspace "C:\\x\\" is not open on the Host)", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Connected c({}, r.workspace, r.script);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message().substr(0, r.want.size()), r.want) << c.err.Message();
    if (r.name == "schema hash differs") {
      const auto* m = base::As<protocol::BuildIDMismatch>(c.err);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Field, "schemaHash");
    }
    EXPECT_EQ(c.client, nullptr);
    EXPECT_TRUE(c.host.Ended());  // the stream was closed
    EXPECT_TRUE(c.host.CallsOf("remote/detach").empty());
    EXPECT_EQ(c.rec.Disconnects(), r.disconnected ? 1 : 0);
  }
}

// Refusals before any stream is opened.
TEST(ClientConnectTest, RefusedBeforeOpening) {
  protocol::BuildID bad = LocalBuild();
  bad.SourceRevision = "0123456789ABCDEF0123456789abcdef01234567";  // upper case
  ScriptedHost h;
  OneShotFactory f(h.TakeStream());
  auto got =
      Connect(base::Background(), &f, 1, NoCatalog(), NoOpener(), {}, 0, BuildMap(bad), "/p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid Remote Build ID");
  auto missing = BuildMap(LocalBuild());
  missing.erase("schemaHash");
  got = Connect(base::Background(), &f, 1, NoCatalog(), NoOpener(), {}, 0, missing, "/p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid Remote Build ID");
  got = Connect(base::Background(), nullptr, 1, NoCatalog(), NoOpener(), {}, 0,
                BuildMap(LocalBuild()), "/p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "transport factory required");
  // The broker's own refusal comes after the open, unchanged, and closes the stream.
  got =
      Connect(base::Background(), &f, 1, nullptr, NoOpener(), {}, 0, BuildMap(LocalBuild()), "/p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "broker: catalog and open are required");
  EXPECT_EQ(f.opens.load(), 1);
  EXPECT_TRUE(h.Ended());
}

// The workspace is the first listed item whose display path is equivalent to the given one
// (slashes for backslashes, trailing separators dropped, letter case kept); with a single item
// that one is chosen whatever its path.
TEST(ClientConnectTest, WorkspaceMatching) {
  const Json two = {{{"workspaceId", "ws_a"}, {"name", "a"}, {"displayPath", "C:/Users/me/Proj"}},
                    {{"workspaceId", "ws_b"}, {"name", "b"}, {"displayPath", "/srv/b/"}}};
  const Json one = {{{"workspaceId", "ws_only"}, {"name", "o"}, {"displayPath", "/elsewhere"}}};
  struct row {
    std::string path;
    Json items;
    std::string want;  // empty: not found
  } rows[] = {
      {"C:\\Users\\me\\Proj\\", two, "ws_a"},
      {"  C:/Users/me/Proj//  ", two, "ws_a"},
      {"/srv/b", two, "ws_b"},
      {"c:\\users\\me\\proj", two, ""},
      {"c:\\users\\me\\proj", one, "ws_only"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    Connected c({}, r.path, [&](ScriptedHost& h) {
      h.Set("workspace/list", Json{{"items", r.items}, {"hasMore", false}});
    });
    if (r.want.empty()) {
      ASSERT_TRUE(c.err);
      EXPECT_EQ(c.err.Message(), "workspace " + base::Quote(r.path) + " is not open on the Host");
    } else {
      ASSERT_FALSE(c.err) << c.err.Message();
      EXPECT_EQ(c.client->State().WorkspaceID, r.want);
    }
  }
  EXPECT_TRUE(FilepathEquivalent("a\\b\\", " a/b"));
  EXPECT_FALSE(FilepathEquivalent("a/B", "a/b"));
}

// A stream whose read fails with a text the user must see: Connect fails with that text behind
// "initialize: ".
TEST(ClientConnectTest, StreamReadErrorReachesTheCaller) {
  class failing final : public transport::Stream {
   public:
    base::Result<size_t> Read(std::span<char>) override {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kBound, [&] { return wrote_ || closed_; });
      return base::Fail(base::NewError("SSH authentication failed."));
    }
    base::Error Write(std::string_view) override {
      std::lock_guard lock(mu_);
      wrote_ = true;
      cv_.notify_all();
      return {};
    }
    base::Error Close() override {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
      return {};
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool wrote_ = false;
    bool closed_ = false;
  };
  OneShotFactory f(std::make_unique<failing>());
  Recorder rec;
  auto got = Connect(base::Background(), &f, 3, NoCatalog(), NoOpener(), {}, 0,
                     BuildMap(LocalBuild()), "/p", rec.Make());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "initialize: SSH authentication failed.");
  EXPECT_EQ(rec.Disconnects(), 0);
}

// "remote/initialize" has a limit of its own: a host that never answers makes Connect fail once
// it passed, and the stream is closed.
TEST(ClientConnectTest, InitializeLimit) {
  base::FakeClock clock;
  ScriptedHost h;
  h.Set("remote/initialize", [](const base::Context& ctx, const Json&) {
    ctx.Wait();  // until the client's end goes
    return base::Result<rpcwire::HandlerResponse>(base::Fail(ctx.Err()));
  });
  OneShotFactory f(h.TakeStream());
  base::Result<std::shared_ptr<Client>> got = base::Fail(base::Error());
  std::thread connecting([&] {
    got = ConnectTuned(base::Background(), &f, 1, NoCatalog(), NoOpener(), {}, 0,
                       BuildMap(LocalBuild()), "/p", std::nullopt,
                       Tuning{.InitializeLimit = 300s, .Clock = &clock});
  });
  ASSERT_TRUE(h.WaitCall("remote/initialize"));
  clock.Advance(299s);
  clock.Advance(1s);
  connecting.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "initialize: context deadline exceeded");
  EXPECT_TRUE(h.Ended());
}

// ---- requests

// Authorisation writes the projection's fields over the caller's; a caller's non-blank request
// ID on a mutation is kept, a blank one replaced; the registered form goes on the wire.
TEST(ClientRequestTest, AuthorisationOverwrites) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(c.client->SelectSession("ws_1", "s_1", "rt_1"));
  protocol::SessionSubmitResult submitted{.Kind = "turn",
                                          .TurnID = "turn_9",
                                          .Target = {.WorkspaceID = "ws_1", .SessionID = "s_1"},
                                          .RuntimeEpoch = "rt_1"};
  c.host.Set("session/submit", RecordJson(submitted));
  c.host.Set("session/list", Json{{"items", Json::array()}, {"hasMore", false}});
  const Json wrong_target = {{"workspaceId", "ws_x"}, {"sessionId", "s_x"}};
  const Json target = {{"workspaceId", "ws_1"}, {"sessionId", "s_1"}};
  struct row {
    std::string method;
    Json params;
    std::function<void(const Json& sent)> check;
  } rows[] = {
      {"session/submit",
       {{"input", "hi"},
        {"displayText", "hi"},
        {"expectedHostEpoch", "bad"},
        {"target", wrong_target},
        {"expectedRuntimeEpoch", "bad"},
        {"requestId", "mine"}},
       [&](const Json& sent) {
         EXPECT_EQ(sent["expectedHostEpoch"], "epoch_1");
         EXPECT_EQ(sent["target"], target);
         EXPECT_EQ(sent["expectedRuntimeEpoch"], "rt_1");
         EXPECT_EQ(sent["requestId"], "mine");
         EXPECT_EQ(sent["input"], "hi");
       }},
      {"session/submit",
       {{"input", "hi"}, {"displayText", "hi"}, {"requestId", " \t"}},
       [&](const Json& sent) {
         const std::string id = sent["requestId"];
         ASSERT_EQ(id.size(), 8 + 20u) << id;
         EXPECT_EQ(id.substr(0, 8), "request_");
         EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
       }},
      {"session/list",
       {{"workspaceId", "ws_x"}, {"expectedHostEpoch", "bad"}},
       [&](const Json& sent) {
         EXPECT_EQ(sent["workspaceId"], "ws_1");
         EXPECT_EQ(sent["expectedHostEpoch"], "epoch_1");
         EXPECT_FALSE(sent.contains("target"));
       }},
      {"remote/ping",
       {{"leaseId", "stolen"}},
       [&](const Json& sent) {
         EXPECT_EQ(sent, (Json{{"leaseId", "lease_1"}}));
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.params.dump());
    const size_t before = c.host.CallsOf(r.method).size();
    auto got = c.client->Request(base::Background(), r.method, r.params);
    ASSERT_TRUE(got) << got.error().Message();
    auto sent = c.host.CallsOf(r.method);
    ASSERT_EQ(sent.size(), before + 1);
    r.check(sent.back());
  }
  EXPECT_EQ(c.client->State().CurrentTurnID, "turn_9");
}

// Refused requests: nothing is sent and the projection stays as it was.
TEST(ClientRequestTest, Refusals) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(c.client->SelectSession("ws_1", "s_1", "rt_1"));
  const State before = c.client->State();
  const size_t calls = c.host.Calls().size();
  struct row {
    std::string method;
    Json params;
    std::string want;  // a prefix
  } rows[] = {
      {"nope/x", Json::object(), R"(unregistered Remote method "nope/x")"},
      {"session/list", Json::array({1}), "session/list params must be an object"},
      {"session/submit", Json{{"displayText", "no input"}}, "session/submit params: "},
      {"session/list", Json{{"surprise", 1}}, "session/list params: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method);
    auto got = c.client->Request(base::Background(), r.method, r.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().substr(0, r.want.size()), r.want) << got.error().Message();
  }
  // An error answer of the host reaches the caller and changes nothing either.
  auto got = c.client->Submit(base::Background(), "hi");  // unscripted: -32000
  ASSERT_FALSE(got);
  const auto* resp = base::As<rpcwire::ResponseError>(got.error());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Code, -32000);
  EXPECT_EQ(c.client->State(), before);
  EXPECT_EQ(c.host.Calls().size(), calls + 1);
}

// A subscription applies its snapshot; history pages carry the snapshot and a cursor only when
// asked for an older page; IsCurrentSnapshot follows the projection.
TEST(ClientRequestTest, SubscribeAndHistory) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(c.client->SelectSession("ws_1", "s_1", "rt_s_1"));
  c.host.Set("session/subscribe", RecordJson(SubscribeAnswer("sub_1", "s_1", "turn_3")));
  protocol::HistoryPage page{.SnapshotID = "snap_sub_1"};
  c.host.Set("session/history", RecordJson(page));

  auto sub = c.client->Subscribe(base::Background(), 0);
  ASSERT_TRUE(sub) << sub.error().Message();
  auto sent = c.host.CallsOf("session/subscribe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["pageTurns"], 200);
  EXPECT_EQ(sent[0]["target"], (Json{{"workspaceId", "ws_1"}, {"sessionId", "s_1"}}));
  State s = c.client->State();
  EXPECT_EQ(s.SubscriptionID, "sub_1");
  EXPECT_EQ(s.SnapshotID, "snap_sub_1");
  EXPECT_EQ(s.CurrentTurnID, "turn_3");
  EXPECT_EQ(s.ResolvedProfile, Profile());
  EXPECT_TRUE(c.client->IsCurrentSnapshot(*sub));

  ASSERT_TRUE(c.client->History(base::Background(), 0));
  ASSERT_TRUE(c.client->HistoryBefore(base::Background(), 12, 5));
  auto hist = c.host.CallsOf("session/history");
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0]["snapshotId"], "snap_sub_1");
  EXPECT_EQ(hist[0]["pageTurns"], 200);
  EXPECT_EQ(hist[0].value("cursor", ""), "") << hist[0].dump();
  EXPECT_EQ(hist[0]["expectedRuntimeEpoch"], "rt_s_1");
  EXPECT_EQ(hist[1]["cursor"], "turn:12");
  EXPECT_EQ(hist[1]["pageTurns"], 5);

  // A second subscription replaces the first.
  c.host.Set("session/subscribe", RecordJson(SubscribeAnswer("sub_2", "s_1")));
  ASSERT_TRUE(c.client->Subscribe(base::Background(), 7));
  sent = c.host.CallsOf("session/subscribe");
  EXPECT_EQ(sent[1]["replaceSubscriptionId"], "sub_1");
  EXPECT_EQ(sent[1]["pageTurns"], 7);
  EXPECT_FALSE(c.client->IsCurrentSnapshot(*sub));

  auto none = c.client->SubscribeCommitted(base::Background(), 0, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "snapshot commit required");
  // The commit's error is the operation's.
  auto refused = c.client->SubscribeCommitted(
      base::Background(), 0,
      [](const protocol::SessionSubscribeResult&) { return base::NewError("no room"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no room");
}

// A subscription answered after a selection moved the projection is released with
// "session/unsubscribe" and asked again for the new session. (Inside SubscribeCommitted nothing
// can move it: the selection waits for the commit.)
TEST(ClientRequestTest, StaleSubscriptionIsReleasedAndAskedAgain) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(c.client->SelectSession("ws_1", "s_1", "rt_s_1"));
  std::atomic<int> asked{0};
  Client* client = c.client.get();
  c.host.Set("session/subscribe", [&](const base::Context&, const Json& params) {
    if (asked.fetch_add(1) == 0) {
      EXPECT_FALSE(client->SelectSession("ws_1", "s_2", "rt_s_2"));  // meanwhile
      return base::Result<rpcwire::HandlerResponse>(
          rpcwire::Value(RecordJson(SubscribeAnswer("sub_1", "s_1"))));
    }
    EXPECT_EQ(params["target"]["sessionId"], "s_2");
    return base::Result<rpcwire::HandlerResponse>(
        rpcwire::Value(RecordJson(SubscribeAnswer("sub_2", "s_2"))));
  });
  auto sub = c.client->Subscribe(base::Background(), 0);
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(sub->SubscriptionID, "sub_2");
  EXPECT_TRUE(c.client->IsCurrentSnapshot(*sub));
  std::vector<std::string> order;
  for (const auto& call : c.host.Calls()) {
    if (call.method.rfind("session/", 0) == 0) order.push_back(call.method);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"session/subscribe", "session/unsubscribe",
                                             "session/subscribe"}));
  EXPECT_EQ(c.host.CallsOf("session/unsubscribe")[0], (Json{{"subscriptionId", "sub_1"}}));
  EXPECT_EQ(c.client->State().SubscriptionID, "sub_2");
  EXPECT_EQ(c.client->State().Target.SessionID, "s_2");
}

// "session/close": "retained_active" keeps the target, any other disposition clears it (the
// snapshot ID stays).
TEST(ClientRequestTest, CloseDispositions) {
  for (const std::string disposition : {"retained_active", "released"}) {
    SCOPED_TRACE(disposition);
    Connected c;
    ASSERT_FALSE(c.err) << c.err.Message();
    ASSERT_FALSE(c.client->SelectSession("ws_1", "s_1", "rt_s_1"));
    c.host.Set("session/subscribe", RecordJson(SubscribeAnswer("sub_1", "s_1", "turn_1")));
    ASSERT_TRUE(c.client->Subscribe(base::Background(), 0));
    c.host.Set("session/close", Json{{"disposition", disposition}});
    ASSERT_TRUE(c.client->Request(base::Background(), "session/close", Json::object()));
    const State s = c.client->State();
    EXPECT_EQ(s.SnapshotID, "snap_sub_1");
    if (disposition == "retained_active") {
      EXPECT_EQ(s.Target.SessionID, "s_1");
      EXPECT_EQ(s.SubscriptionID, "sub_1");
      EXPECT_EQ(s.CurrentTurnID, "turn_1");
    } else {
      EXPECT_EQ(s.Target, protocol::RuntimeTarget{});
      EXPECT_EQ(s.RuntimeEpoch, "");
      EXPECT_EQ(s.SubscriptionID, "");
      EXPECT_EQ(s.CurrentTurnID, "");
    }
  }
}

// A "turn_done" delivered before the "session/submit" answer leaves no current turn; the next
// turn's answer sets it.
TEST(ClientRequestTest, TurnDoneBeforeTheSubmitAnswer) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(c.client->SelectSession("ws_1", "s_1", "rt_s_1"));
  c.host.Set("session/subscribe", RecordJson(SubscribeAnswer("sub_1", "s_1")));
  ASSERT_TRUE(c.client->Subscribe(base::Background(), 0));
  ScriptedHost& host = c.host;
  Recorder& rec = c.rec;
  c.host.Set("session/submit", [&](const base::Context&, const Json&) {
    host.Notify("session/event", Event("sub_1", 1, "turn_done", "turn_1"));
    EXPECT_TRUE(rec.WaitFor([&] { return rec.events.size() == 1; }));
    protocol::SessionSubmitResult r{.Kind = "turn",
                                    .TurnID = "turn_1",
                                    .Target = {.WorkspaceID = "ws_1", .SessionID = "s_1"},
                                    .RuntimeEpoch = "rt_s_1"};
    return base::Result<rpcwire::HandlerResponse>(rpcwire::Value(RecordJson(r)));
  });
  auto got = c.client->Submit(base::Background(), "go");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->TurnID, "turn_1");
  EXPECT_EQ(c.client->State().CurrentTurnID, "");
  auto sent = c.host.CallsOf("session/submit");
  EXPECT_EQ(sent[0]["input"], "go");
  EXPECT_EQ(sent[0]["displayText"], "go");

  protocol::SessionSubmitResult next{.Kind = "turn",
                                     .TurnID = "turn_2",
                                     .Target = {.WorkspaceID = "ws_1", .SessionID = "s_1"},
                                     .RuntimeEpoch = "rt_s_1"};
  c.host.Set("session/submit", RecordJson(next));
  ASSERT_TRUE(c.client->Submit(base::Background(), "again"));
  EXPECT_EQ(c.client->State().CurrentTurnID, "turn_2");
  c.host.Set("turn/cancel", Json{{"status", "cancel_requested"}, {"turnId", "turn_2"}});
  auto cancelled = c.client->Cancel(base::Background());
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->Status, "cancel_requested");
  EXPECT_EQ(c.host.CallsOf("turn/cancel")[0]["expectedTurnId"], "turn_2");
}

// The typed operations' own params: a new session's profile (trimmed, blanks left out), a
// profile patch, and what their answers change.
TEST(ClientRequestTest, CreateSessionAndSetProfile) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  protocol::SessionCreateResult created{.Target = {.WorkspaceID = "ws_1", .SessionID = "s_new"},
                                        .RuntimeEpoch = "rt_new",
                                        .TopicID = "topic_1",
                                        .TopicTitle = "t",
                                        .ResolvedProfile = Profile("m2")};
  c.host.Set("session/create", RecordJson(created));
  auto got = c.client->CreateSession(base::Background(), " m2 ", "  ");
  ASSERT_TRUE(got) << got.error().Message();
  auto sent = c.host.CallsOf("session/create")[0];
  EXPECT_EQ(sent["workspaceId"], "ws_1");
  EXPECT_EQ(sent["topic"], (Json{{"kind", "new"}}));
  EXPECT_EQ(sent["profile"], (Json{{"model", "m2"}}));
  EXPECT_TRUE(sent["requestId"].get<std::string>().starts_with("request_"));
  State s = c.client->State();
  EXPECT_EQ(s.Target.SessionID, "s_new");
  EXPECT_EQ(s.RuntimeEpoch, "rt_new");
  EXPECT_EQ(s.ResolvedProfile, Profile("m2"));

  protocol::SessionProfileSetResult set{
      .ResolvedProfile = Profile("m3"), .RuntimeEpoch = "rt_3", .Disposition = "rebuilt"};
  c.host.Set("session/profile/set", RecordJson(set));
  ASSERT_TRUE(c.client->SetProfile(base::Background(), protocol::ProfilePatch{.Model = "m3"}));
  EXPECT_EQ(c.host.CallsOf("session/profile/set")[0]["patch"], (Json{{"model", "m3"}}));
  s = c.client->State();
  EXPECT_EQ(s.RuntimeEpoch, "rt_3");
  EXPECT_EQ(s.ResolvedProfile, Profile("m3"));
}

// SelectSession: invalid selections and another workspace's session are refused and leave the
// projection as it was; a valid one clears the subscription.
TEST(ClientRequestTest, SelectSession) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(c.client->SelectSession("ws_1", "s_1", "rt_s_1"));
  c.host.Set("session/subscribe", RecordJson(SubscribeAnswer("sub_1", "s_1")));
  ASSERT_TRUE(c.client->Subscribe(base::Background(), 0));
  const State before = c.client->State();
  struct row {
    std::string ws, session, epoch, want;
  } rows[] = {
      {"ws_2", "s_9", "rt_9", "Remote session belongs to a different workspace"},
      {" ", "s_9", "rt_9", "invalid Remote session selection"},
      {"ws_1", "s_9", "", "invalid Remote session selection"},
  };
  for (const row& r : rows) {
    base::Error err = c.client->SelectSession(r.ws, r.session, r.epoch);
    EXPECT_EQ(err.Message(), r.want);
    EXPECT_EQ(c.client->State(), before);
  }
  ASSERT_FALSE(c.client->SelectSession("ws_1", "s_9", "rt_9"));
  const State s = c.client->State();
  EXPECT_EQ(s.Target.SessionID, "s_9");
  EXPECT_EQ(s.SubscriptionID, "");
  EXPECT_EQ(s.SnapshotID, "");
  c.client->Close();
  EXPECT_EQ(c.client->SelectSession("ws_1", "s_1", "rt_1").Message(), "client closed");
}

// ---- delivery

// Sends notifications and then a catalogue change as a marker: once the marker is seen, every
// notification before it has been handled by the delivery task.
void sendAndSettle(Connected& c, const std::vector<Json>& events) {
  const size_t markers = [&] {
    std::lock_guard lock(c.rec.mu);
    return c.rec.catalogs.size();
  }();
  for (const Json& e : events) c.host.Notify("session/event", e);
  c.host.Notify("catalog/changed", Json{{"hostEpoch", "epoch_1"},
                                        {"revision", "rev_1"},
                                        {"scope", "host"},
                                        {"affectedWorkspaceIds", Json::array()},
                                        {"kinds", {"sessions"}}});
  ASSERT_TRUE(c.rec.WaitFor([&] { return c.rec.catalogs.size() > markers; }));
}

std::unique_ptr<Connected> subscribed(Tuning tuning = {}) {
  auto c = std::make_unique<Connected>(std::move(tuning));
  EXPECT_FALSE(c->err) << c->err.Message();
  if (c->err) return c;
  EXPECT_FALSE(c->client->SelectSession("ws_1", "s_1", "rt_s_1"));
  c->host.Set("session/subscribe", RecordJson(SubscribeAnswer("sub_1", "s_1")));
  EXPECT_TRUE(c->client->Subscribe(base::Background(), 0));
  return c;
}

// Session events reach OnSessionEvent in sequence order within the current subscription.
TEST(ClientDeliveryTest, SequenceOrder) {
  struct row {
    std::string name;
    std::vector<std::pair<std::string, uint64_t>> sent;
    std::vector<uint64_t> want;
  } rows[] = {
      {"reordered", {{"sub_1", 2}, {"sub_1", 1}, {"sub_1", 3}}, {1, 2, 3}},
      {"gap waits", {{"sub_1", 1}, {"sub_1", 3}, {"sub_1", 4}}, {1}},
      {"repeated", {{"sub_1", 1}, {"sub_1", 1}, {"sub_1", 2}, {"sub_1", 2}}, {1, 2}},
      {"other subscription", {{"sub_0", 1}, {"sub_1", 1}, {"sub_9", 2}}, {1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = subscribed();
    ASSERT_TRUE(c->client);
    std::vector<Json> events;
    for (const auto& [sub, seq] : r.sent) events.push_back(Event(sub, seq));
    sendAndSettle(*c, events);
    EXPECT_EQ(c->rec.Seqs(), r.want);
  }
}

// A gap that fills later is delivered then; a new subscription restarts at 1 (its 5 waits for 1
// to 4); after a selection clears the subscription nothing is delivered.
TEST(ClientDeliveryTest, NewSubscriptionRestarts) {
  auto c = subscribed();
  ASSERT_TRUE(c->client);
  sendAndSettle(*c, {Event("sub_1", 1), Event("sub_1", 3)});
  sendAndSettle(*c, {Event("sub_1", 2)});
  EXPECT_EQ(c->rec.Seqs(), (std::vector<uint64_t>{1, 2, 3}));
  c->host.Set("session/subscribe", RecordJson(SubscribeAnswer("sub_2", "s_1")));
  ASSERT_TRUE(c->client->Subscribe(base::Background(), 0));
  sendAndSettle(*c, {Event("sub_2", 5), Event("sub_1", 4)});
  EXPECT_EQ(c->rec.Seqs().size(), 3u);
  sendAndSettle(*c, {Event("sub_2", 1), Event("sub_2", 2), Event("sub_2", 4), Event("sub_2", 3)});
  EXPECT_EQ(c->rec.Seqs(), (std::vector<uint64_t>{1, 2, 3, 1, 2, 3, 4, 5}));
  ASSERT_FALSE(c->client->SelectSession("ws_1", "s_2", "rt_s_2"));
  sendAndSettle(*c, {Event("sub_2", 6)});
  EXPECT_EQ(c->rec.Seqs().size(), 8u);
}

// A host resync with "lastSeq" 7 discards what waits and makes 8 the next event delivered; an
// undecodable notification is dropped.
TEST(ClientDeliveryTest, HostResync) {
  auto c = subscribed();
  ASSERT_TRUE(c->client);
  sendAndSettle(*c, {Event("sub_1", 1), Event("sub_1", 3)});
  c->host.Notify("session/resync_required",
                 Json{{"subscriptionId", "sub_1"},
                      {"hostEpoch", "epoch_1"},
                      {"target", {{"workspaceId", "ws_1"}, {"sessionId", "s_1"}}},
                      {"runtimeEpoch", "rt_s_1"},
                      {"lastSeq", 7},
                      {"reason", "state_changed"}});
  Json broken = Event("sub_1", 8);
  broken["unknown"] = true;
  sendAndSettle(*c, {broken, Event("sub_1", 2), Event("sub_1", 9), Event("sub_1", 8)});
  EXPECT_EQ(c->rec.Seqs(), (std::vector<uint64_t>{1, 8, 9}));
  std::lock_guard lock(c->rec.mu);
  ASSERT_EQ(c->rec.resyncs.size(), 1u);
  EXPECT_EQ(c->rec.resyncs[0].LastSeq, 7u);
  EXPECT_EQ(c->rec.resyncs[0].Reason, "state_changed");
}

// A full notification queue: the notification that does not fit causes exactly one
// "queue_overflow" resync built from the projection ("lastSeq" 0), and those that find the queue
// full while it is handed over are lost without a second one.
TEST(ClientDeliveryTest, QueueOverflowMakesOneResync) {
  std::mutex mu;
  std::condition_variable cv;
  int lost = 0;
  int handled = 0;
  Tuning tuning;
  tuning.OnEnqueued = [&](bool queued) {
    std::lock_guard lock(mu);
    ++handled;
    if (!queued) ++lost;
    cv.notify_all();
  };
  auto c = subscribed(tuning);
  ASSERT_TRUE(c->client);
  // The first event blocks the delivery task in its callback (with projectionMu held).
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};
  Callbacks cb = c->rec.Make();
  auto record = cb.OnSessionEvent;
  cb.OnSessionEvent = [&, record](const protocol::SessionEvent& e) {
    if (e.Seq == 1) {
      inside.store(true);
      Eventually([&] { return release.load(); });
    }
    record(e);
  };
  c->client->SetCallbacks(cb);
  c->host.Notify("session/event", Event("sub_1", 1));
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  const int extra = 10;
  for (int i = 0; i < static_cast<int>(kNotifyQueue) + extra; ++i) {
    c->host.Notify("session/event", Event("sub_1", static_cast<uint64_t>(i + 2)));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound,
                            [&] { return handled == 1 + static_cast<int>(kNotifyQueue) + extra; }));
    EXPECT_EQ(lost, extra);
  }
  release.store(true);
  ASSERT_TRUE(c->rec.WaitFor(
      [&] { return c->rec.resyncs.size() == 1 && c->rec.events.size() == 1 + kNotifyQueue; }));
  sendAndSettle(*c, {});  // the queue has room again: no second resync on the way
  std::lock_guard lock(c->rec.mu);
  ASSERT_EQ(c->rec.resyncs.size(), 1u);
  const auto& r = c->rec.resyncs[0];
  EXPECT_EQ(r.Reason, "queue_overflow");
  EXPECT_EQ(r.LastSeq, 0u);
  EXPECT_EQ(r.SubscriptionID, "sub_1");
  EXPECT_EQ(r.HostEpoch, "epoch_1");
  EXPECT_EQ(r.Target.SessionID, "s_1");
  EXPECT_EQ(r.RuntimeEpoch, "rt_s_1");
  EXPECT_EQ(c->rec.events.size(), 1 + kNotifyQueue);  // the queued ones, in order
}

// Events after a gap that never fills: one more than the reorder buffer holds clears it and
// makes a "queue_overflow" resync; the buffered events are gone.
// Events 2 to kReorderLimit + 1 of "sub_1": a full reorder buffer waiting for event 1, sent in
// batches paced below the notification queue's capacity.
void sendBehindAGap(Connected& c) {
  std::vector<Json> batch;
  for (uint64_t seq = 2; seq <= kReorderLimit + 1; ++seq) {
    batch.push_back(Event("sub_1", seq));
    if (batch.size() == 64) {
      sendAndSettle(c, batch);
      batch.clear();
    }
  }
  sendAndSettle(c, batch);
}

TEST(ClientDeliveryTest, ReorderBufferOverflow) {
  auto c = subscribed();
  ASSERT_TRUE(c->client);
  sendBehindAGap(*c);
  {
    std::lock_guard lock(c->rec.mu);
    EXPECT_TRUE(c->rec.resyncs.empty());  // 1,024 wait
  }
  sendAndSettle(*c, {Event("sub_1", kReorderLimit + 2)});
  {
    std::lock_guard lock(c->rec.mu);
    ASSERT_EQ(c->rec.resyncs.size(), 1u);
    EXPECT_EQ(c->rec.resyncs[0].Reason, "queue_overflow");
    EXPECT_EQ(c->rec.resyncs[0].LastSeq, 0u);
  }
  sendAndSettle(*c, {Event("sub_1", 1)});
  EXPECT_EQ(c->rec.Seqs(), std::vector<uint64_t>{1});
}

// A full buffer whose gap is then filled is delivered whole: the limit counts only events that
// wait behind a gap.
TEST(ClientDeliveryTest, FullReorderBufferDrainsWhenItsGapFills) {
  auto c = subscribed();
  ASSERT_TRUE(c->client);
  sendBehindAGap(*c);
  sendAndSettle(*c, {Event("sub_1", 1)});
  std::vector<uint64_t> want;
  for (uint64_t seq = 1; seq <= kReorderLimit + 1; ++seq) want.push_back(seq);
  EXPECT_EQ(c->rec.Seqs(), want);
  std::lock_guard lock(c->rec.mu);
  EXPECT_TRUE(c->rec.resyncs.empty());
}

// ---- lease and closing

// The lease: pings every interval with the lease ID; an interval of 0 sends none.
TEST(ClientLeaseTest, PingInterval) {
  {
    Connected c;  // the host's 10 s
    ASSERT_FALSE(c.err) << c.err.Message();
    ASSERT_TRUE(c.clock.BlockUntilWaiters(1));
    c.clock.Advance(10s);
    auto ping = c.host.WaitCall("remote/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, (Json{{"leaseId", "lease_1"}}));
  }
  {
    Connected c(Tuning{.PingInterval = 0ms});
    ASSERT_FALSE(c.err) << c.err.Message();
    c.clock.Advance(1h);
    c.host.Set("session/list", Json{{"items", Json::array()}, {"hasMore", false}});
    ASSERT_TRUE(c.client->Request(base::Background(), "session/list", Json::object()));
    EXPECT_TRUE(c.host.CallsOf("remote/ping").empty());
    EXPECT_EQ(c.client->State().Initialized, true);
    EXPECT_EQ(c.rec.Disconnects(), 0);
  }
}

// A ping answered with another host epoch, an error or a result that does not decode closes the
// client as a transport loss: OnDisconnected once, later requests fail.
TEST(ClientLeaseTest, FailedRenewalCloses) {
  struct row {
    std::string name;
    ScriptedHost::Answer answer;
  } rows[] = {
      {"changed epoch",
       [](const base::Context&, const Json&) {
         return base::Result<rpcwire::HandlerResponse>(
             rpcwire::Value(Json{{"hostEpoch", "epoch_2"}, {"leaseTtlMs", 30000}}));
       }},
      {"error",
       [](const base::Context&, const Json&) {
         return base::Result<rpcwire::HandlerResponse>(base::Fail(
             base::MakeError<rpcwire::RPCError>(-32000, "lease gone", rpcwire::Value())));
       }},
      {"undecodable",
       [](const base::Context&, const Json&) {
         return base::Result<rpcwire::HandlerResponse>(
             rpcwire::Value(Json{{"hostEpoch", "epoch_1"}}));
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Connected c;
    ASSERT_FALSE(c.err) << c.err.Message();
    c.host.Set("remote/ping", r.answer);
    ASSERT_TRUE(c.clock.BlockUntilWaiters(1));
    c.clock.Advance(10s);
    ASSERT_TRUE(c.rec.WaitFor([&] { return c.rec.disconnects == 1; }));
    EXPECT_TRUE(c.host.Ended());
    auto got = c.client->Request(base::Background(), "session/list", Json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "workbench-desktop: connection closed");
    c.client->Close();
    EXPECT_TRUE(c.host.CallsOf("remote/detach").empty());
    EXPECT_EQ(c.rec.Disconnects(), 1);
  }
}

// Close by the user: "remote/detach" with the lease ID, waited for at most the detach limit;
// OnDisconnected never runs, a second Close does nothing, and the host hanging up afterwards
// changes nothing.
TEST(ClientCloseTest, CloseDetaches) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  c.host.Set("remote/detach", [](const base::Context& ctx, const Json&) {
    ctx.Wait();  // never answers while the client is there
    return base::Result<rpcwire::HandlerResponse>(base::Fail(ctx.Err()));
  });
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    c.client->Close();
    closed.store(true);
  });
  auto detach = c.host.WaitCall("remote/detach");
  ASSERT_TRUE(detach);
  EXPECT_EQ(*detach, (Json{{"leaseId", "lease_1"}}));
  EXPECT_FALSE(closed.load());
  c.clock.Advance(2s);
  closing.join();
  EXPECT_TRUE(c.host.Ended());
  c.client->Close();
  EXPECT_EQ(c.host.CallsOf("remote/detach").size(), 1u);
  c.host.Hangup();
  auto got = c.client->Request(base::Background(), "session/list", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "workbench-desktop: connection closed");
  EXPECT_EQ(c.client->NotifyProviderCatalogChanged().Message(),
            "Remote provider broker is unavailable");
  EXPECT_EQ(c.rec.Disconnects(), 0);
}

// The host hanging up: OnDisconnected once, on the serving task; requests fail afterwards.
TEST(ClientCloseTest, TransportLoss) {
  Connected c;
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(c.client->NotifyProviderCatalogChanged());
  c.host.Hangup();
  ASSERT_TRUE(c.rec.WaitFor([&] { return c.rec.disconnects == 1; }));
  auto got = c.client->Request(base::Background(), "session/list", Json::object());
  ASSERT_FALSE(got);
  c.client->Close();
  EXPECT_EQ(c.rec.Disconnects(), 1);
}

// OnDisconnected may drop the last reference to the client: the client is destroyed on its own
// serving task without a self-join, and nothing of it is touched afterwards.
TEST(ClientCloseTest, LastReferenceDroppedOnDisconnect) {
  base::FakeClock clock;
  ScriptedHost h;
  OneShotFactory f(h.TakeStream());
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Client> holder;
  bool gone = false;
  Callbacks cb;
  cb.OnDisconnected = [&] {
    std::shared_ptr<Client> last;
    {
      std::lock_guard lock(mu);
      last = std::move(holder);
    }
    last.reset();
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  };
  auto c = ConnectTuned(base::Background(), &f, 1, NoCatalog(), NoOpener(), {}, 0,
                        BuildMap(LocalBuild()), "/home/me/proj", cb, Tuning{.Clock = &clock});
  ASSERT_TRUE(c) << c.error().Message();
  {
    std::lock_guard lock(mu);
    holder = std::move(*c);
  }
  h.Hangup();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return gone; }));
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
}  // namespace kestovan::remote::workbench::client
