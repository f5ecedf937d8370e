/*
 * Drives a Bridge the way a page would: operations are bound to small lambdas, JSON call texts are
 * sent in, and whole reply or error texts are compared. Dispatch answers on the test's own thread,
 * while DispatchAsync goes through the worker pool and hands the reply to a callback. Handlers and
 * callbacks write to locals captured by reference, so the pooled tests wait on a future or on
 * Close before reading those locals or letting them go. The later tests hold workers at chosen
 * points with promises and condition variables, to pin down call order, parallel running and what
 * Close does from outside and from inside a call.
 */
#include "desktop/bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::desktop {
namespace {

constexpr std::string_view kOrigin = "kestovan://app";

// A result type the bridge does not know itself, so BridgeResultJson takes its last branch and
// needs a ToJson for it.
struct Point {
  int x = 0;
  int y = 0;
};
// Found by argument-dependent lookup, so it must stay in the same namespace as Point.
base::Json ToJson(const Point& p) { return base::Json{{"x", p.x}, {"y", p.y}}; }

// Folds both outcomes into one comparable string. The prefix keeps a reply apart from an error: a
// reply of null gives "ok: null", a failure gives its bare message such as "no point".
std::string errorText(const base::Result<std::string>& r) {
  return r ? "ok: " + *r : r.error().Message();
}

// Each row must fail with its exact text, and the rows follow the order of the checks: origin,
// form, operation, arity, argument kinds. Leaving "args" out counts as no arguments, yet an
// explicit null there is malformed.
TEST(BridgeTest, RefusesBadCallsWithExactTextsAndRunsNothing) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  int runs = 0;
  // The parameter types alone declare the kinds Integer, String and Boolean; Bind strips the const
  // reference before looking up the conversion.
  bridge.Bind("Save", [&](int64_t, const std::string&, bool) { ++runs; });
  bridge.Bind("Zoom", [&](double) { ++runs; });
  // An int parameter has the kind Int32, which shares the name "integer" with Integer in error
  // texts. Only the accepted range differs: 2147483648 is refused here but would fit Save's
  // int64_t.
  bridge.Bind("Size", [&](int) { ++runs; });
  bridge.Bind("Open", [&](std::vector<std::string>) { ++runs; });
  // Takes any JSON value, so arity is the one argument check that can refuse a call to it.
  bridge.Bind("Keep", [&](base::Json) { ++runs; });
  struct Case {
    std::string_view origin;
    std::string_view call;
    std::string_view want;
  };
  // The integer rows sit just past the limits: 9223372036854775808 is 2^63, one more than int64
  // holds, and -2147483649 is one below the smallest int. The list row ["a",1] shows that the
  // elements of an array of strings are checked too, not just the outer array.
  const Case cases[] = {
      {"http://evil.test", R"({"op":"Save","args":[1,"a",true]})",
       "bridge: origin not allowed: http://evil.test"},
      // The origin is checked before the call is even read.
      {"http://evil.test", "not json", "bridge: origin not allowed: http://evil.test"},
      {"", R"({"op":"Zoom","args":[1]})", "bridge: origin not allowed: "},
      {kOrigin, "not json", "bridge: malformed call"},
      {kOrigin, R"({"op":"Zoom","args":[1]} x)", "bridge: malformed call"},
      {kOrigin, R"(["Zoom"])", "bridge: malformed call"},
      {kOrigin, R"("Zoom")", "bridge: malformed call"},
      {kOrigin, R"({"args":[1]})", "bridge: malformed call"},
      {kOrigin, R"({"op":3,"args":[1]})", "bridge: malformed call"},
      {kOrigin, R"({"op":"Zoom","args":{"0":1}})", "bridge: malformed call"},
      {kOrigin, R"({"op":"Zoom","args":null})", "bridge: malformed call"},
      {kOrigin, R"({"op":"Nope"})", R"(bridge: unknown operation "Nope")"},
      {kOrigin, R"({"op":"shell:ready"})", R"(bridge: unknown operation "shell:ready")"},
      {kOrigin, R"({"op":"a\"b\n"})", R"(bridge: unknown operation "a\"b\n")"},
      {kOrigin, R"({"op":"Zoom"})", "bridge: Zoom: want 1 arguments, got 0"},
      {kOrigin, R"({"op":"Zoom","args":[1,2]})", "bridge: Zoom: want 1 arguments, got 2"},
      {kOrigin, R"({"op":"Save","args":[1.5,"a",true]})", "bridge: Save: argument 1: want integer"},
      {kOrigin, R"({"op":"Save","args":["1","a",true]})", "bridge: Save: argument 1: want integer"},
      {kOrigin, R"({"op":"Save","args":[9223372036854775808,"a",true]})",
       "bridge: Save: argument 1: want integer"},
      // Below int64's range: read as a double, which rounds to -2^63 exactly.
      {kOrigin, R"({"op":"Save","args":[-9223372036854775809,"a",true]})",
       "bridge: Save: argument 1: want integer"},
      {kOrigin, R"({"op":"Save","args":[1e19,"a",true]})",
       "bridge: Save: argument 1: want integer"},
      {kOrigin, R"({"op":"Save","args":[1,2,true]})", "bridge: Save: argument 2: want string"},
      {kOrigin, R"({"op":"Save","args":[1,"a",1]})", "bridge: Save: argument 3: want boolean"},
      {kOrigin, R"({"op":"Save","args":[1,"a",null]})", "bridge: Save: argument 3: want boolean"},
      {kOrigin, R"({"op":"Zoom","args":["1"]})", "bridge: Zoom: argument 1: want number"},
      // An int parameter takes no value it would have to cut short.
      {kOrigin, R"({"op":"Size","args":[2147483648]})", "bridge: Size: argument 1: want integer"},
      {kOrigin, R"({"op":"Size","args":[-2147483649]})", "bridge: Size: argument 1: want integer"},
      {kOrigin, R"({"op":"Open","args":[["a",1]]})",
       "bridge: Open: argument 1: want array of strings"},
      {kOrigin, R"({"op":"Open","args":["a"]})", "bridge: Open: argument 1: want array of strings"},
      {kOrigin, R"({"op":"Keep","args":[]})", "bridge: Keep: want 1 arguments, got 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(bridge.Dispatch(c.origin, c.call)), c.want) << c.call;
  }
  // A plain int is enough for the counter, because Dispatch runs handlers on the calling thread.
  EXPECT_EQ(runs, 0);
}

// With no origin declared, even an empty calling origin is refused, so an unset value must not be
// treated as a match for "". The comparison covers the port as well: 4001 is refused when 4000 is
// allowed.
TEST(BridgeTest, RefusesEveryOriginUntilOneIsDeclared) {
  Bridge bridge(1);
  bridge.Bind("Platform", [] { return std::string("linux"); });
  EXPECT_EQ(errorText(bridge.Dispatch("", R"({"op":"Platform"})")), "bridge: origin not allowed: ");
  bridge.SetAllowedOrigin("http://127.0.0.1:4000");
  EXPECT_EQ(errorText(bridge.Dispatch("http://127.0.0.1:4000", R"({"op":"Platform"})")),
            R"(ok: "linux")");
  EXPECT_EQ(errorText(bridge.Dispatch("http://127.0.0.1:4001", R"({"op":"Platform"})")),
            "bridge: origin not allowed: http://127.0.0.1:4001");
}

// Covers the conversions in BridgeArg and the branches of Invoke and ReplyOf: no result, an error,
// a Result, and plain values.
TEST(BridgeTest, BindsEachParameterAndResultType) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  // Mixes const references and values on purpose, since both must map to the same conversions. In
  // the rows below, 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back
  // intact only if the int64_t never passes through one. 3.0 and -1e3 arrive as the integers 3 and
  // -1000.
  bridge.Bind("Echo", [](const std::string& s, bool b, int i, int64_t l, double d,
                         const base::Json& any, std::vector<std::string> list) {
    base::Json out = base::Json::array();
    out.push_back(s);
    out.push_back(b);
    out.push_back(i);
    out.push_back(l);
    out.push_back(d);
    out.push_back(any);
    out.push_back(list);
    return out;
  });
  bridge.Bind("Nothing", [] {});
  // An Error that holds no error is a success without a value, so it replies null just as a void
  // handler does.
  bridge.Bind("NoError", [] { return base::Error(); });
  bridge.Bind("Fails", [] { return base::NewError("window: not ready"); });
  // The return type is spelled out so that the lambda yields a Result and not a bare Point;
  // ReplyOf then unwraps it before the conversion to JSON.
  bridge.Bind("Value", []() -> base::Result<Point> { return Point{3, -4}; });
  bridge.Bind("ValueFails",
              []() -> base::Result<Point> { return base::Fail(base::NewError("no point")); });
  bridge.Bind("Text", [] { return std::string("<a&b>"); });
  bridge.Bind("Flag", [] { return true; });
  bridge.Bind("Ratio", [] { return 1.25; });
  bridge.Bind("Whole", [] { return 2.0; });
  bridge.Bind("Count", [] { return int64_t{-7}; });
  struct Case {
    std::string_view call;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"op":"Echo","args":["x\u00e9",true,-5,9007199254740993,0.5,{"k":[1,null]},["a","b"]]})",
       R"(ok: ["xé",true,-5,9007199254740993,0.5,{"k":[1,null]},["a","b"]])"},
      // Whole doubles are integers; the page's numbers are doubles.
      {R"({"op":"Echo","args":["",false,3.0,-1e3,7,null,[]]})",
       R"(ok: ["",false,3,-1000,7,null,[]])"},
      {R"({"op":"Echo","args":["",false,2147483647,-9223372036854775808,-0.0,"s",[]]})",
       R"(ok: ["",false,2147483647,-9223372036854775808,-0,"s",[]])"},
      {R"({"op":"Nothing"})", "ok: null"},
      {R"({"op":"Nothing","args":[]})", "ok: null"},
      {R"({"op":"NoError"})", "ok: null"},
      {R"({"op":"Fails"})", "window: not ready"},
      {R"({"op":"Value"})", R"(ok: {"x":3,"y":-4})"},
      {R"({"op":"ValueFails"})", "no point"},
      {R"({"op":"Text"})", R"(ok: "\u003ca\u0026b\u003e")"},
      {R"({"op":"Flag"})", "ok: true"},
      {R"({"op":"Ratio"})", "ok: 1.25"},
      {R"({"op":"Whole"})", "ok: 2"},
      {R"({"op":"Count"})", "ok: -7"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(bridge.Dispatch(kOrigin, c.call)), c.want);
  // The names come back sorted, although they were bound in another order.
  EXPECT_EQ(bridge.Names(),
            (std::vector<std::string>{"Count", "Echo", "Fails", "Flag", "NoError", "Nothing",
                                      "Ratio", "Text", "Value", "ValueFails", "Whole"}));
}

TEST(BridgeTest, AddReplacesAnOperationOfTheSameName) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  bridge.Bind("Platform", [] { return std::string("first"); });
  // A handler added directly gets the raw argument array and must return finished JSON text. It
  // may read args[0] without a test because the declared kinds fix both the arity and the type.
  // The replaced operation took no arguments, so a call with one succeeds only if the old kinds
  // went along with the old handler.
  bridge.Add({"Platform", {ArgKind::Object}, [](const base::Json& args) {
                return base::Result<std::string>(base::CompactJson(args[0]));
              }});
  EXPECT_EQ(errorText(bridge.Dispatch(kOrigin, R"({"op":"Platform","args":[{"a":1}]})")),
            R"(ok: {"a":1})");
  EXPECT_EQ(errorText(bridge.Dispatch(kOrigin, R"({"op":"Platform","args":[[1]]})")),
            "bridge: Platform: argument 1: want object");
  EXPECT_EQ(bridge.Names(), std::vector<std::string>{"Platform"});
}

// The reply names the operation but carries nothing of the exception's own text.
TEST(BridgeTest, AHandlerThatThrowsBecomesAnInternalError) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  bridge.Bind("Boom", []() -> std::string { throw std::runtime_error("secret detail"); });
  // Throws something not derived from std::exception, so catching only that type would not be
  // enough.
  bridge.Bind("Odd", []() -> bool { throw 42; });
  EXPECT_EQ(errorText(bridge.Dispatch(kOrigin, R"({"op":"Boom"})")),
            "bridge: Boom: internal error");
  EXPECT_EQ(errorText(bridge.Dispatch(kOrigin, R"({"op":"Odd"})")), "bridge: Odd: internal error");
  // The pool survives it too.
  std::promise<std::string> reply;
  bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Boom"})",
                       [&](base::Result<std::string> r) { reply.set_value(errorText(r)); });
  EXPECT_EQ(reply.get_future().get(), "bridge: Boom: internal error");
}

// With a single worker, the third call can be answered only if that worker survived both throwing
// callbacks, one with a standard exception and one with an int.
TEST(BridgeTest, AReplyCallbackThatThrowsLeavesTheWorkerRunning) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  bridge.Bind("Ping", [] { return std::string("pong"); });
  bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Ping"})",
                       [](base::Result<std::string>) { throw std::runtime_error("callback"); });
  bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Ping"})",
                       [](base::Result<std::string>) { throw 7; });
  std::promise<std::string> reply;
  bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Ping"})",
                       [&](base::Result<std::string> r) { reply.set_value(errorText(r)); });
  EXPECT_EQ(reply.get_future().get(), R"(ok: "pong")");
}

// The queued call's text is let go once parsed: an operation that reads its argument in place
// (a view) must still see every byte of it, for a large payload as for a small one.
TEST(BridgeTest, AViewArgumentOfAQueuedCallOutlivesTheCallsText) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  std::string copy;
  bridge.Bind("Keep", [&](std::string_view data, std::string_view tail) {
    copy = std::string(data) + "|" + std::string(tail);
    // Returns the length as the handler saw it, so the reply and the copied bytes check the view
    // separately.
    return static_cast<int64_t>(data.size());
  });
  // An empty string, one byte, and 8 << 20 = 8388608 bytes, so both short strings and a large heap
  // block are covered.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    // Varies the letters so that shifted or overwritten bytes show up: 7919 % 26 is 15, which
    // makes the text start a, p, e.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 7919) % 26);
    std::promise<std::string> reply;
    // The inner braces become a JSON array, not an object, because their elements are strings and
    // not key and value pairs.
    bridge.DispatchAsync(std::string(kOrigin),
                         base::Json{{"op", "Keep"}, {"args", {payload, "end"}}}.dump(),
                         [&](base::Result<std::string> r) { reply.set_value(errorText(r)); });
    EXPECT_EQ(reply.get_future().get(), fmt::format("ok: {}", size));
    // The four extra characters are "|end".
    EXPECT_EQ(copy.size(), size + 4);
    EXPECT_TRUE(copy == payload + "|end");  // not printed: megabytes
  }
}

TEST(BridgeTest, OneWorkerRunsCallsInArrivalOrder) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  std::mutex mu;
  std::vector<int64_t> seen;
  bridge.Bind("Note", [&](int64_t n) {
    std::lock_guard lock(mu);
    seen.push_back(n);
    return n;
  });
  std::vector<std::string> replies;
  std::mutex replies_mu;
  for (int i = 0; i < 50; ++i) {
    // Doubled braces are fmt's escape for literal ones, so i = 3 gives {"op":"Note","args":[3]}.
    bridge.DispatchAsync(std::string(kOrigin), fmt::format(R"({{"op":"Note","args":[{}]}})", i),
                         [&](base::Result<std::string> r) {
                           std::lock_guard lock(replies_mu);
                           replies.push_back(errorText(r));
                         });
  }
  // Finishes the queue and joins the worker, after which seen and replies are complete and can be
  // read without their locks.
  bridge.Close();
  // Asserts rather than expects, since the loop below indexes both vectors up to 50.
  ASSERT_EQ(seen.size(), 50u);
  ASSERT_EQ(replies.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_EQ(replies[static_cast<size_t>(i)], fmt::format("ok: {}", i));
  }
}

TEST(BridgeTest, WorkersRunCallsAtTheSameTime) {
  constexpr int kWorkers = 4;
  Bridge bridge(kWorkers);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  // Every call waits until all of them have started: with fewer than four running at once
  // none would return (the bound only keeps a broken pool from hanging the test).
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> met{0};
  bridge.Bind("Meet", [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // Waiting releases mu, which lets the other calls enter and raise started; the last one in
    // finds the condition already true. A call that times out still replies null, so it is met,
    // not the reply, that proves the calls overlapped.
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kWorkers; })) ++met;
  });
  std::atomic<int> done{0};
  for (int i = 0; i < kWorkers; ++i) {
    bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Meet"})",
                         [&](base::Result<std::string> r) {
                           EXPECT_TRUE(r.has_value());
                           ++done;
                         });
  }
  bridge.Close();
  EXPECT_EQ(done.load(), kWorkers);
  EXPECT_EQ(met.load(), kWorkers);
}

TEST(BridgeTest, CloseFinishesQueuedCallsThenRefusesNewOnes) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  std::promise<void> entered;
  std::promise<void> go;
  // The handler waits on this until the test lets it go, which keeps the only worker busy for as
  // long as needed.
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<int> runs{0};
  bridge.Bind("Hold", [&] {
    // A promise can be set only once, so Hold must be called a single time.
    entered.set_value();
    go_f.wait();
    ++runs;
  });
  bridge.Bind("Count", [&] { ++runs; });
  std::vector<std::string> replies;
  std::mutex replies_mu;
  auto record = [&](base::Result<std::string> r) {
    std::lock_guard lock(replies_mu);
    replies.push_back(errorText(r));
  };

  bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Hold"})", record);
  // Makes sure the worker is inside Hold before the next calls are sent, so they must queue.
  entered.get_future().wait();
  // These wait in the queue behind the held call while Close runs.
  for (int i = 0; i < 3; ++i)
    bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Count"})", record);
  bridge.Bind("Probe", [] {});
  // Close waits for the held call, so on this thread it would block before go could be set.
  std::thread closer([&] { bridge.Close(); });
  // Wait until Close has shut the queue (a probe is refused), then let the held call go on: the
  // three queued calls still run.
  std::atomic<bool> refused{false};
  // Probes sent before the queue shuts are accepted and run later, but they touch neither runs nor
  // replies, so the counts below do not depend on how many there were.
  while (!refused) {
    bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Probe"})",
                         [&](base::Result<std::string> r) {
                           if (!r) refused = true;
                         });
    if (!refused) std::this_thread::yield();
  }
  go.set_value();
  closer.join();
  // One held call plus three queued ones.
  EXPECT_EQ(runs.load(), 4);
  std::promise<std::string> late;
  bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Count"})",
                       [&](base::Result<std::string> r) { late.set_value(errorText(r)); });
  EXPECT_EQ(late.get_future().get(), "bridge: closed");
  EXPECT_EQ(runs.load(), 4);
  bridge.Close();  // again: nothing
  std::lock_guard lock(replies_mu);
  EXPECT_EQ(replies, (std::vector<std::string>(4, "ok: null")));
}

// Two closes overlap: the outer one waits for the worker running Stop, while Stop itself calls
// Close. If the inner call waited as well, neither could finish.
TEST(BridgeTest, CloseFromACallWhileAnotherThreadClosesReturns) {
  Bridge bridge(2);
  bridge.SetAllowedOrigin(std::string(kOrigin));
  bridge.Bind("Probe", [] {});
  std::promise<void> entered;
  std::promise<void> closed_inside;
  std::atomic<bool> refused{false};
  // The call waits until another thread's Close has shut the pool (and is waiting for this very
  // worker), then closes the bridge itself: that must return rather than wait for that Close.
  bridge.Bind("Stop", [&] {
    entered.set_value();
    while (!refused) {
      bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Probe"})",
                           [&](base::Result<std::string> r) {
                             if (!r) refused = true;
                           });
      if (!refused) std::this_thread::yield();
    }
    bridge.Close();
    closed_inside.set_value();
  });
  std::promise<std::string> reply;
  bridge.DispatchAsync(std::string(kOrigin), R"({"op":"Stop"})",
                       [&](base::Result<std::string> r) { reply.set_value(errorText(r)); });
  // Stop has to be running before the outer Close, otherwise the situation under test might not
  // arise.
  entered.get_future().wait();
  bridge.Close();
  closed_inside.get_future().wait();
  EXPECT_EQ(reply.get_future().get(), "ok: null");
}

TEST(BridgeTest, ABridgeDestroyedByItsOwnCallLetsItsWorkerEnd) {
  // Set when the bridge's table of operations goes, i.e. when the last worker let the State go.
  struct Gone {
    explicit Gone(std::promise<void>* p) : done(p) {}
    // Fulfils the promise when the last owner of the object lets go.
    ~Gone() { done->set_value(); }
    std::promise<void>* done;
  };
  std::promise<void> state_gone;
  auto bridge = std::make_unique<Bridge>(2);
  bridge->SetAllowedOrigin(std::string(kOrigin));
  auto gone = std::make_shared<Gone>(&state_gone);
  // Destroys the bridge on one of its own workers, while this very handler is still running. The
  // captured gone ties the marker's lifetime to the handler stored in the operation table.
  bridge->Bind("Drop", [&bridge, gone] { bridge.reset(); });
  // Drops the test's own reference; otherwise the marker would outlive the table and the wait
  // below would never end.
  gone.reset();
  std::promise<std::string> reply;
  bridge->DispatchAsync(std::string(kOrigin), R"({"op":"Drop"})",
                        [&](base::Result<std::string> r) { reply.set_value(errorText(r)); });
  // The reply still arrives although the Bridge object is gone by the time the handler returns.
  EXPECT_EQ(reply.get_future().get(), "ok: null");
  // Also keeps state_gone alive until the marker, which holds a raw pointer to it, has been
  // destroyed.
  state_gone.get_future().wait();
  EXPECT_EQ(bridge, nullptr);
}

}  // namespace
}  // namespace kestovan::desktop
