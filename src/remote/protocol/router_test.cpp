/*
 * Drives the router over an in-memory style wire with literal JSON-RPC lines and compares the
 * answers, the errors reported to OnInternalError and the after-write actions with expected lists.
 * Small builders make the request and response lines, and connectionHandlers supplies a working
 * partial set that single cases then alter. The state table covers the handshake and result
 * refusals, two tests hold handlers at a gate to fix the timing, and the rest check creation and
 * validateHandlerResult directly. Objects the handlers capture by reference, such as captured,
 * gates and tallies, are declared before the connection so that they outlive it.
 */
#include "remote/protocol/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_testing.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/validate.h"
#include "rpcwire/conn.h"
#include "rpcwire/transcript_testing.h"

namespace kestovan::remote::protocol {
namespace router_test {

using namespace recordstest;  // NOLINT(google-build-using-namespace)
namespace wiretest = rpcwire::wiretest;

// ---- records and lines

InitializeParams initParams() {
  // Fixed values make two calls compare equal, which the initialize handler below relies on when
  // it checks the decoded params against a fresh record.
  InitializeParams p;
  p.BuildID = NewBuildID("1.2.3", "0123456789abcdef0123456789abcdef01234567").first;
  p.ClientInstanceID = "client_1";
  p.Workspace = "/w";
  return p;
}

InitializeResult initResult() {
  // Has to pass the router's own result check, or each test that starts with a successful
  // initialize would get an internal error instead. The epoch host_1 and the 30000 ms lease
  // reappear in the ping answers.
  InitializeResult r;
  r.BuildID = initParams().BuildID;
  r.HostEpoch = "host_1";
  r.Lease = LeaseInfo{"lease_1", 30000, 10000};
  r.Host = HostInfo{"linux", "amd64", "bash", "landlock"};
  r.Capabilities = FrozenCapabilities();
  return r;
}

// A failed encoding marks the test as failed but does not stop it, so an empty string is returned
// instead of reading a value that is not there.
template <class T>
std::string encoded(const T& v) {
  base::Result<std::string> text = Encode(v);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text ? *text : std::string();
}

// Params are pasted in as raw JSON, so a case can send a wrong shape such as [1] or {}. The method
// is not escaped and must not contain quotes.
std::string req(int id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}
// Without an id the line is a JSON-RPC notification, which gets no response; the steps that send
// one expect an empty list.
std::string note(std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
         std::string(params) + "}";
}
// Expected answers may be compared as plain text, so the member order here has to match what the
// connection writes: jsonrpc, id, then result or error.
std::string ok(int id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(result) +
         "}";
}
// The message goes through the JSON library so that quotes or backslashes in it are escaped. The
// code is written as a bare number.
std::string err(int id, int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":)" + base::Json(std::string(message)).dump() + "}}";
}
// Builds the expected line from the RemoteError found inside e. For an error wrapped as "ping:
// ..." the message is the inner one, so the expected line has no such prefix.
std::string remoteErr(int id, const base::Error& e) {
  const RemoteError* remote = base::As<RemoteError>(e);
  EXPECT_NE(remote, nullptr);
  if (remote == nullptr) return {};
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32000,"message":)" + base::Json(remote->Msg).dump() + R"(,"data":)" +
         encoded(remote->Data) + "}}";
}

std::string initReq(int id) { return req(id, "remote/initialize", encoded(initParams())); }
std::string initOK(int id) { return ok(id, encoded(initResult())); }
std::string ping(int id) { return req(id, "remote/ping", J("{'leaseId':'lease_1'}")); }
std::string pingOK(int id) { return ok(id, J("{'hostEpoch':'host_1','leaseTtlMs':30000}")); }
std::string detach(int id) { return req(id, "remote/detach", J("{'leaseId':'lease_1'}")); }
// These params decode successfully, so the subscribe cases get past the -32602 stage and reach the
// check of the handler's result.
const std::string kSubscribe =
    J("{'expectedHostEpoch':'host_1','target':{'workspaceId':'workspace_1','sessionId':"
      "'session_1'},'pageTurns':10}");

// Sent once, for the request that breaks the handshake; requests after it get the text of failed()
// instead.
std::string first(int id) { return err(id, -32600, "remote/initialize must be the first request"); }
std::string failed(int id) { return err(id, -32600, "remote handshake has failed"); }
std::string internal(int id) { return err(id, -32603, "internal error"); }

// What the router told OnInternalError and what the after-write actions received, as
// "method" or "method: text".
struct captured {
  // Guards both lists, because handlers and after-write actions may run on other threads than the
  // test body.
  std::mutex mu;
  std::vector<std::string> internal;
  std::vector<std::string> after;

  void onInternal(std::string_view method, const base::Error& e) {
    std::lock_guard lock(mu);
    internal.push_back(std::string(method) + ": " + e.Message());
  }
  // The returned action keeps a plain pointer to this object, which must outlive every connection
  // that may still run it. A run without an error records just the method name, so a test can tell
  // a written response from a refused one.
  std::function<void(const base::Error&)> afterWrite(std::string method) {
    return [this, method](const base::Error& e) {
      std::lock_guard lock(mu);
      after.push_back(e ? method + ": " + e.Message() : method);
    };
  }
};

// A partial set: the connection methods only.
HandlerSet connectionHandlers(captured& cap) {
  // Each handler here answers with a valid result, so a case that fails does so because of its own
  // tweak or its own frames. The two response-ordered methods answer through RespondThen and ping
  // answers with a plain record.
  HandlerSet set;
  set[Method("remote/initialize")] = [&cap](const base::Context&,
                                            const std::any& params) -> base::Result<std::any> {
    // The reference form of any_cast throws when the std::any holds another type. The router would
    // turn that into an internal error, so a wrong params record shows up in the answer as well.
    EXPECT_EQ(std::any_cast<const InitializeParams&>(params), initParams());
    return std::any(RespondThen(initResult(), cap.afterWrite("remote/initialize")));
  };
  set[Method("remote/ping")] = [](const base::Context&, const std::any&) -> base::Result<std::any> {
    return std::any(PingResult{"host_1", 30000});
  };
  set[Method("remote/detach")] = [&cap](const base::Context&,
                                        const std::any&) -> base::Result<std::any> {
    return std::any(RespondThen(DetachResult{true}, cap.afterWrite("remote/detach")));
  };
  return set;
}

// The error is captured by value, so the handler can be called repeatedly and does not depend on
// the caller's variable.
Handler failing(base::Error e) {
  return [e](const base::Context&, const std::any&) -> base::Result<std::any> {
    return base::Fail(e);
  };
}

// A router over a served strict connection.
struct servedRouter {
  // The order matters: the hooks go into the options before the connection takes them over, and
  // the handlers are bound before start, so no frame can arrive at a half-prepared connection.
  explicit servedRouter(HandlerSet set, captured& cap) {
    auto made = NewRouter(std::move(set),
                          {.OnInternalError = [&cap](std::string_view m, const base::Error& e) {
                            cap.onInternal(m, e);
                          }});
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    router = *made;
    // 8 << 20 is 8388608 bytes, or 8 MiB, for a single limit on inbound data.
    rpcwire::Options opts{.MaxInboundBytes = 8 << 20, .Name = "remote", .StrictJSONRPC = true};
    router->InstallHooks(opts);
    served = std::make_unique<wiretest::served>(w, std::move(opts));
    router->Bind(served->conn);
    served->start();
  }
  // Members are destroyed in reverse order, so the connection goes first and the wire it was built
  // on goes last.
  wiretest::wire w;
  std::shared_ptr<Router> router;
  std::unique_ptr<wiretest::served> served;
};

// Takes its argument by value, so the caller's list keeps its own order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- the state table, frame by frame

TEST(RouterTest, StateTable) {
  // Errors shared by the table. busy is wrapped in a second error to show that the router finds a
  // RemoteError below the top level.
  const base::Error version = MustRemoteError(errcode::kVersionMismatch);
  const base::Error busy =
      base::Errorf("ping: {}", MustRemoteError(errcode::kHostBusy, {.RetryAfterMs = 500}));
  // The code is a known one but the data is left at its defaults, which the data check refuses for
  // it. The client must then see only an internal error.
  const base::Error bad_data =
      base::MakeError<RemoteError>(KestovanErrorCode("HOST_BUSY"), "host busy", RemoteErrorData{});
  // The expected text is taken from the validator itself, so a change in its wording does not
  // break the table. What is tested is the prefix and the route the error takes.
  const std::string bad_init =
      "invalid handler result: " + validateDecoded(InitializeResult{}).Message();
  const std::string bad_subscribe =
      "invalid handler result: " + validateDecoded(SessionSubscribeResult{}).Message();

  // A case is a handler change, the frames to exchange and the two lists expected afterwards. A
  // null tweak means the standard set is used as it is.
  struct routerCase {
    std::string_view name;
    std::function<void(HandlerSet&, captured&)> tweak;
    std::vector<wiretest::step> steps;
    std::vector<std::string> internal;  // OnInternalError, in any order
    std::vector<std::string> after;     // after-write actions, in any order
  };
  // Each step pairs one line to send with the lines expected back. In the first case ping(1)
  // arrives while the router is awaiting, so it is refused and the state becomes failed;
  // initReq(2) and ping(3) then both get the handshake-has-failed answer.
  const std::vector<routerCase> cases = {
      {"a first request other than initialize fails the handshake for good",
       nullptr,
       {{ping(1), {first(1)}}, {initReq(2), {failed(2)}}, {ping(3), {failed(3)}}},
       {},
       {}},
      {"initialized: served, a second initialize refused, the connection keeps working",
       nullptr,
       {{initReq(1), {initOK(1)}},
        {ping(2), {pingOK(2)}},
        {initReq(3), {err(3, -32600, "remote/initialize has already completed")}},
        {ping(4), {pingOK(4)}},
        {detach(5), {ok(5, J("{'detached':true}"))}}},
       {},
       {"remote/initialize", "remote/detach"}},
      {"initialize params invalid",
       nullptr,
       {{req(1, "remote/initialize", "{}"), {err(1, -32602, "invalid params")}},
        {ping(2), {failed(2)}}},
       {},
       {}},
      {"initialize answers a Remote V1 error",
       [&](HandlerSet& set, captured&) { set[Method("remote/initialize")] = failing(version); },
       {{initReq(1), {remoteErr(1, version)}}, {ping(2), {failed(2)}}},
       {},
       {}},
      {"initialize answers another error",
       [](HandlerSet& set, captured&) {
         // The text must reach OnInternalError unchanged, angle brackets included, while the
         // client is told nothing but "internal error".
         set[Method("remote/initialize")] = failing(base::NewError("disk <on> fire"));
       },
       {{initReq(1), {internal(1)}}, {ping(2), {failed(2)}}},
       {"remote/initialize: disk <on> fire"},
       {}},
      {"initialize throws",
       [](HandlerSet& set, captured&) {
         set[Method("remote/initialize")] = [](const base::Context&,
                                               const std::any&) -> base::Result<std::any> {
           // Caught in invoke and turned into an error with the "handler panic" prefix. The
           // handshake ends as failed, which the refused ping(2) shows.
           throw std::runtime_error("boom");
         };
       },
       {{initReq(1), {internal(1)}}, {ping(2), {failed(2)}}},
       {"remote/initialize: protocol: handler panic: boom"},
       {}},
      {"initialize answers without RespondThen",
       [](HandlerSet& set, captured&) {
         set[Method("remote/initialize")] = [](const base::Context&,
                                               const std::any&) -> base::Result<std::any> {
           // The record is valid, but initialize must answer with an action, so the wrapper check
           // refuses it before the record is looked at. No action exists, so none is expected to
           // run.
           return std::any(initResult());
         };
       },
       {{initReq(1), {internal(1)}}, {ping(2), {failed(2)}}},
       {"remote/initialize: handler must return rpcwire.RespondThen"},
       {}},
      {"initialize result invalid: its action runs once with the error",
       [](HandlerSet& set, captured& cap) {
         set[Method("remote/initialize")] = [&cap](const base::Context&,
                                                   const std::any&) -> base::Result<std::any> {
           // The action is taken out before the record is validated. It therefore runs with the
           // validation error, and the same text goes to OnInternalError.
           return std::any(RespondThen(InitializeResult{}, cap.afterWrite("remote/initialize")));
         };
       },
       {{initReq(1), {internal(1)}}, {ping(2), {failed(2)}}},
       {"remote/initialize: " + bad_init},
       {"remote/initialize: " + bad_init}},
      {"a notification before initialization",
       nullptr,
       {{note("broker/catalog-changed", J("{'generation':1}")), {}}, {initReq(1), {failed(1)}}},
       {},
       {}},
      {"a valid broker notification after initialization",
       nullptr,
       {{initReq(1), {initOK(1)}},
        {note("broker/catalog-changed", J("{'generation':1}")), {}},
        {note("broker/stream/end", J("{'streamId':'bs_1','lastSeq':0}")), {}},
        {ping(2), {pingOK(2)}}},
       {},
       {"remote/initialize"}},
      {"a host notification sent by the client",
       nullptr,
       {{initReq(1), {initOK(1)}}, {note("session/event", "{}"), {}}, {ping(2), {failed(2)}}},
       {},
       {"remote/initialize"}},
      {"a broker notification with invalid params",
       nullptr,
       {{initReq(1), {initOK(1)}}, {note("broker/stream/chunk", "{}"), {}}, {ping(2), {failed(2)}}},
       {},
       {"remote/initialize"}},
      {"an unknown notification",
       nullptr,
       {{initReq(1), {initOK(1)}}, {note("nope/x", "{}"), {}}, {ping(2), {failed(2)}}},
       {},
       {"remote/initialize"}},
      {"a partial set: methods without a handler are not found",
       nullptr,
       {{initReq(1), {initOK(1)}},
        {req(2, "host/capabilities", J("{'expectedHostEpoch':'host_1'}")),
         {err(2, -32601, "method not found: host/capabilities")}},
        {req(3, "nope/x", "{}"), {err(3, -32601, "method not found: nope/x")}},
        {req(4, "session/event", "{}"), {err(4, -32601, "method not found: session/event")}},
        {ping(5), {pingOK(5)}}},
       {},
       {"remote/initialize"}},
      {"params failing their records, and the connection keeps serving",
       nullptr,
       {{initReq(1), {initOK(1)}},
        {req(2, "remote/ping", J("{'leaseId':5}")), {err(2, -32602, "invalid params")}},
        {req(3, "remote/ping", "[1]"), {err(3, -32602, "invalid params")}},
        {req(4, "remote/ping", J("{'leaseId':'lease_1','more':true}")),
         {err(4, -32602, "invalid params")}},
        {req(5, "remote/ping", J("{'leaseId':'  '}")), {err(5, -32602, "invalid params")}},
        {ping(6), {pingOK(6)}}},
       {},
       {"remote/initialize"}},
      {"ping answering through RespondThen",
       [](HandlerSet& set, captured& cap) {
         set[Method("remote/ping")] = [&cap](const base::Context&,
                                             const std::any&) -> base::Result<std::any> {
           // The reverse mistake: ping is not response-ordered, so the wrapper is refused although
           // the record is valid. The action still receives the refusal, and the later detach
           // shows that a failed ping leaves the handshake ready.
           return std::any(RespondThen(PingResult{"host_1", 30000}, cap.afterWrite("remote/ping")));
         };
       },
       {{initReq(1), {initOK(1)}},
        {ping(2), {internal(2)}},
        {detach(3), {ok(3, J("{'detached':true}"))}}},
       {"remote/ping: after-write handler response is only valid for response-ordered methods"},
       {"remote/initialize", "remote/detach",
        "remote/ping: after-write handler response is only valid for response-ordered methods"}},
      {"subscribe answering a plain result",
       [](HandlerSet& set, captured&) {
         set[Method("session/subscribe")] = [](const base::Context&,
                                               const std::any&) -> base::Result<std::any> {
           // This record is invalid too, but the missing wrapper is checked first, so the expected
           // error names RespondThen and not a field.
           return std::any(SessionSubscribeResult{});
         };
       },
       {{initReq(1), {initOK(1)}}, {req(2, "session/subscribe", kSubscribe), {internal(2)}}},
       {"session/subscribe: handler must return rpcwire.RespondThen"},
       {"remote/initialize"}},
      {"subscribe through RespondThen with an invalid result",
       [](HandlerSet& set, captured& cap) {
         set[Method("session/subscribe")] = [&cap](const base::Context&,
                                                   const std::any&) -> base::Result<std::any> {
           // Wrapped correctly this time, so the check gets as far as the record and fails there.
           // The ping after it is served because only initialize can change the handshake when a
           // result is refused.
           return std::any(
               RespondThen(SessionSubscribeResult{}, cap.afterWrite("session/subscribe")));
         };
       },
       {{initReq(1), {initOK(1)}},
        {req(2, "session/subscribe", kSubscribe), {internal(2)}},
        {ping(3), {pingOK(3)}}},
       {"session/subscribe: " + bad_subscribe},
       {"remote/initialize", "session/subscribe: " + bad_subscribe}},
      {"subscribe through the wire's RespondThen: refused, its action still runs once",
       [](HandlerSet& set, captured& cap) {
         set[Method("session/subscribe")] = [&cap](const base::Context&,
                                                   const std::any&) -> base::Result<std::any> {
           // The wire's response holds a Value instead of a record. The router takes over its
           // action, then refuses the type, so the action runs once with the type error.
           return std::any(rpcwire::RespondThen(rpcwire::Value::Raw("{}"),
                                                cap.afterWrite("session/subscribe")));
         };
       },
       {{initReq(1), {initOK(1)}},
        {req(2, "session/subscribe", kSubscribe), {internal(2)}},
        {ping(3), {pingOK(3)}}},
       {"session/subscribe: handler result type kestovan::rpcwire::Value, want "
        "kestovan::remote::protocol::SessionSubscribeResult"},
       {"remote/initialize",
        "session/subscribe: handler result type kestovan::rpcwire::Value, want "
        "kestovan::remote::protocol::SessionSubscribeResult"}},
      {"a wrapped Remote V1 error after initialization",
       [&](HandlerSet& set, captured&) { set[Method("remote/ping")] = failing(busy); },
       {{initReq(1), {initOK(1)}},
        {ping(2), {remoteErr(2, busy)}},
        {detach(3), {ok(3, J("{'detached':true}"))}}},
       {},
       {"remote/initialize", "remote/detach"}},
      {"a Remote V1 error whose data fails its check",
       [&](HandlerSet& set, captured&) { set[Method("remote/ping")] = failing(bad_data); },
       {{initReq(1), {initOK(1)}}, {ping(2), {internal(2)}}},
       {"remote/ping: host busy"},
       {"remote/initialize"}},
      {"a handler's own JSON-RPC error is not passed on",
       [](HandlerSet& set, captured&) {
         // An RPCError is not a RemoteError, so neither its code -32001 nor its text reaches the
         // client; the text is only reported internally.
         set[Method("remote/ping")] = failing(rpcwire::NewRPCError(-32001, "secret"));
       },
       {{initReq(1), {initOK(1)}}, {ping(2), {internal(2)}}},
       {"remote/ping: secret"},
       {"remote/initialize"}},
      {"a result of the wrong record",
       [](HandlerSet& set, captured&) {
         set[Method("remote/ping")] = [](const base::Context&,
                                         const std::any&) -> base::Result<std::any> {
           // A valid record of the wrong type. Two pings give two internal answers and two
           // reports, so a refusal is neither remembered nor merged.
           return std::any(DetachResult{true});
         };
       },
       {{initReq(1), {initOK(1)}}, {ping(2), {internal(2)}}, {ping(3), {internal(3)}}},
       {"remote/ping: handler result type kestovan::remote::protocol::DetachResult, want "
        "kestovan::remote::protocol::PingResult",
        "remote/ping: handler result type kestovan::remote::protocol::DetachResult, want "
        "kestovan::remote::protocol::PingResult"},
       {"remote/initialize"}},
  };

  for (const routerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh lists for every case, so reports from one connection cannot leak into the expectations
    // of the next.
    captured cap;
    HandlerSet set = connectionHandlers(cap);
    // Calling an empty std::function throws, so cases without a tweak skip the call.
    if (c.tweak) c.tweak(set, cap);
    {
      // The inner scope destroys the connection before the lists are compared below.
      servedRouter sr(std::move(set), cap);
      wiretest::runSteps(sr.w, c.steps);
      EXPECT_FALSE(sr.served->result());
    }
    std::lock_guard lock(cap.mu);
    // Requests may finish in a different order than they were sent, so both sides are sorted.
    // Duplicates still count, which is how an action that ran twice would be noticed.
    EXPECT_EQ(sorted(cap.internal), sorted(c.internal));
    EXPECT_EQ(sorted(cap.after), sorted(c.after));
  }
}

// A request while the initialize handler runs is refused; the initialization still completes,
// and it is complete when its response arrives.
TEST(RouterTest, RequestWhileInitializing) {
  captured cap;
  wiretest::gate release;
  // entered tells the test that the handler has started, and release holds it there, so the frames
  // in between are certain to arrive during initialization.
  wiretest::tally entered;
  HandlerSet set = connectionHandlers(cap);
  // The original handler is copied out first and captured by value. The map entry is about to be
  // replaced, and the map itself is moved into the router later.
  Handler inner = set[Method("remote/initialize")];
  set[Method("remote/initialize")] = [&, inner](const base::Context& ctx, const std::any& p) {
    entered.add();
    release.wait(ctx);
    return inner(ctx, p);
  };
  servedRouter sr(std::move(set), cap);
  // ping(2) is refused but leaves the state at initializing. The notification then moves it to
  // failed, which ping(4) confirms. Opening the gate lets initialize answer with success, yet
  // finishInitialization finds failed and keeps it, so ping(3) is refused too.
  wiretest::runSteps(sr.w, {{initReq(1), {}, [&] { ASSERT_TRUE(entered.waitFor(1)); }},
                            {ping(2), {err(2, -32600, "remote initialization is not complete")}},
                            {note("broker/catalog-changed", J("{'generation':1}")), {}},
                            // Its answer shows the read loop took the notification before the
                            // handler may finish.
                            {ping(4), {failed(4)}},
                            {"", {initOK(1)}, [&] { release.open(); }},
                            {ping(3), {failed(3)}}});
  EXPECT_FALSE(sr.served->result());

  // Without the notification, the same run ends ready.
  captured cap2;
  wiretest::gate release2;
  HandlerSet set2 = connectionHandlers(cap2);
  Handler inner2 = set2[Method("remote/initialize")];
  set2[Method("remote/initialize")] = [&, inner2](const base::Context& ctx, const std::any& p) {
    release2.wait(ctx);
    return inner2(ctx, p);
  };
  servedRouter sr2(std::move(set2), cap2);
  // No wait for the handler is needed here: the hook sets initializing when it takes the first
  // frame, before the second is looked at. The second initialize is told that initialization is
  // not complete, and the first still ends in ready.
  wiretest::runSteps(sr2.w,
                     {{initReq(1), {}},
                      {initReq(2), {err(2, -32600, "remote initialization is not complete")}},
                      {"", {initOK(1)}, [&] { release2.open(); }},
                      {ping(3), {pingOK(3)}}});
  EXPECT_FALSE(sr2.served->result());
}

// Requests run at once on the handler tasks after the handshake; every one is answered.
TEST(RouterTest, ConcurrentRequestsAfterTheHandshake) {
  captured cap;
  wiretest::gate release;
  wiretest::tally entered;
  constexpr int kRequests = 32;
  HandlerSet set = connectionHandlers(cap);
  set[Method("remote/ping")] = [&](const base::Context& ctx,
                                   const std::any&) -> base::Result<std::any> {
    // Counted before blocking, so the tally reaches 32 only if that many handlers are inside at
    // the same time.
    entered.add();
    release.wait(ctx);
    // Answers by shared pointer, so this run also covers the path where the router copies a record
    // held by reference.
    return std::any(std::make_shared<PingResult>(PingResult{"host_1", 30000}));
  };
  servedRouter sr(std::move(set), cap);
  sr.w.send(initReq(1));
  // The handshake has to be finished before the burst, otherwise the pings would be refused as
  // arriving too early.
  ASSERT_EQ(sr.w.readLine(), initOK(1));
  std::thread sender([&] {
    // Ids run from 2 to 33, since 1 was used by initialize.
    for (int id = 2; id < 2 + kRequests; ++id) sr.w.send(ping(id));
  });
  sender.join();
  // If requests were handled one after another, the first would block at the gate and this wait
  // would fail.
  ASSERT_TRUE(entered.waitFor(kRequests));
  release.open();
  // The order of the answers is not fixed, so they are compared as a set. Exactly 32 lines are
  // read, so one repeated answer would leave 31 entries and the comparison would fail.
  std::set<std::string> got;
  for (int i = 0; i < kRequests; ++i) {
    std::optional<std::string> line = sr.w.readLine();
    ASSERT_TRUE(line.has_value());
    got.insert(*line);
  }
  std::set<std::string> want;
  for (int id = 2; id < 2 + kRequests; ++id) want.insert(pingOK(id));
  EXPECT_EQ(got, want);
  sr.w.endInput();
  EXPECT_FALSE(sr.served->result());
  std::lock_guard lock(cap.mu);
  EXPECT_TRUE(cap.internal.empty());
}

// ---- creation

TEST(RouterTest, Creation) {
  // Creation never calls a handler, so one that returns nothing is enough. In a served request its
  // empty result would be refused.
  auto noop = [](const base::Context&, const std::any&) -> base::Result<std::any> {
    return std::any();
  };
  HandlerSet full;
  for (const MethodSpec& spec : Registry()) {
    if (spec.Direction == kClientToHostRequest) full[spec.Name] = noop;
  }
  // The number of client requests in the registry. Adding or removing one means changing this
  // count as well.
  EXPECT_EQ(full.size(), 69u);
  EXPECT_FALSE(ValidateHandlerCoverage(full));
  EXPECT_TRUE(NewCompleteRouter(full).has_value());

  struct creationCase {
    std::string_view name;
    std::function<void(HandlerSet&)> change;
    // Chooses which check meets the changed set first. An empty handler is "missing" to the
    // coverage check of NewCompleteRouter, but "nil handler" to NewRouter.
    bool complete;  // NewCompleteRouter, else NewRouter
    std::string err;
  };
  const std::vector<creationCase> cases = {
      {"two missing: the first in name order",
       [](HandlerSet& s) {
         // Both are removed, and the error must name catalog/session, which sorts before
         // workspace/open, whatever the order of removal.
         s.erase(Method("workspace/open"));
         s.erase(Method("catalog/session"));
       },
       true, "protocol: missing handler for \"catalog/session\""},
      {"an empty handler counts as missing",
       [](HandlerSet& s) { s[Method("turn/steer")] = nullptr; }, true,
       "protocol: missing handler for \"turn/steer\""},
      {"a host notification", [&](HandlerSet& s) { s[Method("session/event")] = noop; }, false,
       "protocol: notification \"session/event\" cannot have a request handler"},
      {"a host request", [&](HandlerSet& s) { s[Method("broker/stream/open")] = noop; }, false,
       "protocol: notification \"broker/stream/open\" cannot have a request handler"},
      {"a client notification", [&](HandlerSet& s) { s[Method("broker/stream/chunk")] = noop; },
       false, "protocol: notification \"broker/stream/chunk\" cannot have a request handler"},
      {"an unregistered method", [&](HandlerSet& s) { s[Method("remote/nope")] = noop; }, false,
       "protocol: handler for unregistered method \"remote/nope\""},
      {"an empty handler", [](HandlerSet& s) { s[Method("remote/ping")] = nullptr; }, false,
       "protocol: nil handler for \"remote/ping\""},
  };
  for (const creationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so each case differs from the full set by its own change alone.
    HandlerSet set = full;
    c.change(set);
    auto made = c.complete ? NewCompleteRouter(set) : NewRouter(set);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), c.err);
  }

  HandlerSet partial;
  // The single entry passes the per-entry checks, so creation fails on the missing initialize
  // handler. Adding that one makes the partial set acceptable to NewRouter, while the coverage
  // check still finds gaps.
  partial[Method("remote/ping")] = noop;
  auto made = NewRouter(partial);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "protocol: remote/initialize handler is required");
  partial[Method("remote/initialize")] = noop;
  EXPECT_TRUE(NewRouter(partial).has_value());
  EXPECT_EQ(ValidateHandlerCoverage(partial).Message(),
            "protocol: missing handler for \"catalog/session\"");
}

// The router copies the set: a later change of the caller's table does not reach it.
TEST(RouterTest, KeepsItsOwnHandlers) {
  captured cap;
  HandlerSet set = connectionHandlers(cap);
  // Passed as an lvalue, so the router's parameter is a copy of the map and the test keeps its
  // own.
  auto made = NewRouter(set, {});
  ASSERT_TRUE(made.has_value());
  // If the router shared this map, the ping below would answer with an internal error instead of
  // its normal result.
  set[Method("remote/ping")] = failing(base::NewError("changed"));
  rpcwire::Options opts{.Name = "remote", .StrictJSONRPC = true};
  (*made)->InstallHooks(opts);
  // Declared before the connection that uses it, so it is destroyed after it.
  wiretest::wire w;
  wiretest::served s(w, std::move(opts));
  (*made)->Bind(s.conn);
  s.start();
  wiretest::runSteps(w, {{initReq(1), {initOK(1)}}, {ping(2), {pingOK(2)}}});
  EXPECT_FALSE(s.result());
}

// ---- the result check, step by step

TEST(RouterTest, ValidateHandlerResult) {
  const RecordType& ping_type = *RecordTypeOf<PingResult>();
  const PingResult good{"host_1", 30000};
  // Typed null pointers: a std::any built from one does hold a value, so it passes the has_value
  // check and must be caught by the later tests for empty references.
  PingResult* null_ping = nullptr;
  HandlerResponse* null_response = nullptr;
  auto action = [](const base::Error&) {};
  // ordered stands in for the method, so both rules about wrappers can be tried with the same
  // record type.
  struct resultCase {
    std::string_view name;
    std::any result;
    bool ordered;
    std::string err;  // empty: valid
  };
  // The cases follow the order of the checks. The lease value 5 fails the record's own rule, which
  // wants 30000, and an empty hostEpoch fails a field rule. The last five hold the same good
  // record in different ways and must come out equal.
  const std::vector<resultCase> cases = {
      {"nothing", std::any(), false, "nil handler result"},
      {"nothing, ordered", std::any(), true, "nil handler result"},
      {"empty response reference", std::any(null_response), true, "nil handler response"},
      {"empty shared response", std::any(std::shared_ptr<HandlerResponse>()), false,
       "nil handler response"},
      {"ordered without a response", std::any(good), true,
       "handler must return rpcwire.RespondThen"},
      {"ordered response without an action", std::any(HandlerResponse{std::any(good), nullptr}),
       true, "handler must return rpcwire.RespondThen"},
      {"response where none is allowed", std::any(HandlerResponse{std::any(good), nullptr}), false,
       "after-write handler response is only valid for response-ordered methods"},
      {"response with nothing in it", std::any(RespondThen(std::any(), action)), true,
       "nil wrapped handler result"},
      {"empty record reference", std::any(null_ping), false, "nil handler result pointer"},
      {"empty record reference in a response", std::any(RespondThen(null_ping, action)), true,
       "nil handler result pointer"},
      {"another record", std::any(DetachResult{true}), false,
       "handler result type kestovan::remote::protocol::DetachResult, want "
       "kestovan::remote::protocol::PingResult"},
      {"not a record", std::any(42), false,
       "handler result type int, want kestovan::remote::protocol::PingResult"},
      {"a record failing its check", std::any(PingResult{"host_1", 5}), false,
       "invalid handler result: leaseTtlMs must be 30000"},
      {"a record failing a field rule", std::any(PingResult{"", 30000}), false,
       "invalid handler result: params.hostEpoch must be a non-empty opaque string"},
      {"by value", std::any(good), false, ""},
      {"by pointer", std::any(&good), false, ""},
      {"by shared pointer", std::any(std::make_shared<PingResult>(good)), false, ""},
      {"in a response", std::any(RespondThen(good, action)), true, ""},
      {"in a response by pointer",
       std::any(std::make_shared<HandlerResponse>(
           RespondThen(std::make_shared<const PingResult>(good), action))),
       true, ""},
  };
  for (const resultCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void(const base::Error&)> after;
    // c.result is const, so the function works on a copy of the std::any. For the pointer cases
    // that copy still refers to the same record.
    base::Result<std::any> got = validateHandlerResult(c.result, ping_type, c.ordered, &after);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (c.ordered) {
      // An accepted wrapper comes back as a wrapper held by value, even when it went in behind a
      // shared pointer.
      const auto* resp = std::any_cast<HandlerResponse>(&*got);
      ASSERT_NE(resp, nullptr);
      EXPECT_TRUE(resp->AfterWrite);
      // The action is present twice: in the returned wrapper for the normal path, and in after for
      // a caller that has to deal with a refusal.
      EXPECT_TRUE(after);
      // This form of any_cast throws unless the std::any holds a PingResult itself, so it also
      // proves that a record given by pointer was copied out into a value.
      EXPECT_EQ(std::any_cast<PingResult>(resp->Result), good);
    } else {
      // A plain result has no action, so the output parameter must stay as empty as it was.
      EXPECT_FALSE(after);
      EXPECT_EQ(std::any_cast<PingResult>(*got), good);
    }
  }

  EXPECT_TRUE(responseOrderedMethod("remote/initialize"));
  EXPECT_TRUE(responseOrderedMethod("remote/detach"));
  EXPECT_TRUE(responseOrderedMethod("session/subscribe"));
  // The match is on the full method name, so a neighbour in the same group as subscribe is not
  // response-ordered.
  EXPECT_FALSE(responseOrderedMethod("session/unsubscribe"));
  EXPECT_FALSE(responseOrderedMethod("remote/ping"));
}

}  // namespace router_test
}  // namespace kestovan::remote::protocol
