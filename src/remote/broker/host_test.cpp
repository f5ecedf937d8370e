// The broker host against a scripted client over a socket pair: the client answers
// "broker/catalog" and "broker/stream/open" and the test sends its chunk, end and
// catalogue-changed notifications in the order it chooses. A fake clock drives the gap timer
// and the catalogue's time limit.
#include "remote/broker/host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "provider/types.h"
#include "rpcwire/conn.h"
#include "rpcwire/value.h"

namespace kestovan::remote::broker {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Waits (for real, with a bound) until cond holds.
bool eventually(const std::function<bool()>& cond) {
  // The deadline comes from the real clock, not a test's fake one, so time that a test never
  // advances cannot stall the wait. cond is checked before the deadline and again after each
  // sleep, so a condition with side effects, such as fetching the catalogue, repeats them on every
  // try.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The client's end: answers the broker's requests as the test scripts them and records them.
class scriptedClient {
 public:
  // Handlers run on the client connection's side while the test body runs on its own thread. The
  // handlers take mu to record a call and then notify cv, which is what waitOpen and waitCancel
  // sleep on.
  std::mutex mu;
  std::condition_variable cv;
  Json catalog = Json::array();
  int catalogCalls = 0;
  bool holdCatalog = false;  // the catalogue answer waits until released or cancelled
  bool released = false;
  // Sent back unchanged as the result of "broker/stream/open"; a null value makes the handler
  // answer with an error instead.
  Json openAnswer = Json{{"accepted", true}};
  std::vector<Json> opens;
  std::vector<std::string> cancels;
  // Run inside the open handler before it answers (chunks that beat the answer).
  std::function<void(rpcwire::Conn&, const std::string& id)> beforeOpenAnswer;

  void install(rpcwire::Conn& c) {
    c.Handle("broker/catalog",
             [this](const base::Context& ctx,
                    std::string_view) -> base::Result<rpcwire::HandlerResponse> {
               base::CancelRegistration reg;  // released after the lock its callback takes
               std::unique_lock lock(mu);
               ++catalogCalls;
               cv.notify_all();
               if (holdCatalog) {
                 // The cancel callback locks mu itself, so it is registered with mu released. Were
                 // it to run on this thread during registration, holding mu here would deadlock.
                 lock.unlock();
                 reg = ctx.OnCancel([this] {
                   std::lock_guard l(mu);
                   cv.notify_all();
                 });
                 lock.lock();
                 // ctx.Done() is part of the predicate, so a cancellation that lands between the
                 // registration and this wait is still seen. Without the callback's notify, a
                 // handler already asleep would not learn of it.
                 cv.wait(lock, [&] { return released || ctx.Done(); });
               }
               return rpcwire::HandlerResponse(Json{{"providers", catalog}});
             });
    c.Handle("broker/stream/open",
             [this, &c](const base::Context&,
                        std::string_view params) -> base::Result<rpcwire::HandlerResponse> {
               Json p = base::ParseJson(params).value();
               const std::string id = p["streamId"].get<std::string>();
               std::function<void(rpcwire::Conn&, const std::string&)> before;
               {
                 std::lock_guard lock(mu);
                 // The open is recorded and announced before the hook runs, so waitOpen can
                 // already return the id while the answer is still being held back.
                 opens.push_back(p);
                 before = beforeOpenAnswer;
                 cv.notify_all();
               }
               // The hook runs without mu because it may wait for the host to work through what it
               // sends, and other handlers need mu meanwhile. The request is not answered until
               // the hook returns.
               if (before) before(c, id);
               std::lock_guard lock(mu);
               if (openAnswer.is_null()) return base::Fail(base::NewError("desktop: open failed"));
               return rpcwire::HandlerResponse(openAnswer);
             });
    c.Handle("broker/stream/cancel",
             [this](const base::Context&,
                    std::string_view params) -> base::Result<rpcwire::HandlerResponse> {
               Json p = base::ParseJson(params).value();
               std::lock_guard lock(mu);
               cancels.push_back(p["streamId"].get<std::string>());
               cv.notify_all();
               return rpcwire::HandlerResponse(Json{{"cancelled", true}});
             });
  }

  // Returns the id of the nth open this client has received, counted from 1 over the life of the
  // link. A test's second stream on the same link therefore needs n = 2. The result is an empty
  // string after ten seconds without that many opens.
  std::string waitOpen(size_t n = 1) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return opens.size() >= n; });
    return opens.size() >= n ? opens[n - 1]["streamId"].get<std::string>() : std::string();
  }
  bool waitCancel(const std::string& id) {
    // The whole record is searched, so a cancel that came in before this call counts as well.
    std::unique_lock lock(mu);
    return cv.wait_for(
        lock, 10s, [&] { return std::find(cancels.begin(), cancels.end(), id) != cancels.end(); });
  }
};

// One connection: the host's Conn and the scripted client's Conn over a socket pair.
class link {
 public:
  // setup runs on the host's connection before it serves (extra handlers of a test).
  link(Host& host, uint64_t bind_generation, std::shared_ptr<const ReadySignal> ready = nullptr,
       const std::function<void(rpcwire::Conn&)>& setup = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    hostFd_ = fds[0];
    clientFd_ = fds[1];
    // The generous notification queue leaves room for the bursts the tests send, such as 1024
    // chunks in a row, even while a handler is held at the gate.
    hostConn = std::make_shared<rpcwire::Conn>(hostFd_, hostFd_,
                                               rpcwire::Options{.MaxInboundBytes = 8 << 20,
                                                                .Name = "remote",
                                                                .StrictJSONRPC = true,
                                                                .MaxQueuedNotifications = 4096});
    clientConn = std::make_shared<rpcwire::Conn>(
        clientFd_, clientFd_, rpcwire::Options{.Name = "desktop", .StrictJSONRPC = true});
    client.install(*clientConn);
    // The handlers, the extra ones from setup included, are registered before the serving threads
    // start, so no notification can arrive ahead of its handler.
    EXPECT_FALSE(host.Bind(hostConn, bind_generation, std::move(ready)));
    if (setup) setup(*hostConn);
    hostThread_ = std::thread([this] { (void)hostConn->Serve(base::Background()); });
    clientThread_ = std::thread([this] { (void)clientConn->Serve(base::Background()); });
  }
  // Ending the writing side of both sockets makes each Serve read an end of stream and return,
  // which the joins rely on.
  ~link() {
    ::shutdown(hostFd_, SHUT_WR);
    ::shutdown(clientFd_, SHUT_WR);
    // The descriptors are closed after both joins; closing them earlier could leave a serving
    // thread using a number the system has already handed out again.
    hostThread_.join();
    clientThread_.join();
    ::close(hostFd_);
    ::close(clientFd_);
  }

  void chunk(const std::string& id, int64_t seq, Json chunk) {
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on and
    // fails later at whatever waits for the chunk.
    ASSERT_FALSE(clientConn->Notify("broker/stream/chunk",
                                    Json{{"streamId", id}, {"seq", seq}, {"chunk", chunk}}));
  }
  void text(const std::string& id, int64_t seq, const std::string& t) {
    chunk(id, seq, Json{{"type", "text"}, {"text", t}});
  }
  // last is the number of the final chunk, 0 for a stream that sent none. Entries of extra are
  // merged over the base fields, which is how a test adds "interrupted" or "error".
  void end(const std::string& id, int64_t last, Json extra = Json::object()) {
    Json p{{"streamId", id}, {"lastSeq", last}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    ASSERT_FALSE(clientConn->Notify("broker/stream/end", p));
  }
  void catalogChanged(int64_t generation) {
    ASSERT_FALSE(clientConn->Notify("broker/catalog-changed", Json{{"generation", generation}}));
  }

  scriptedClient client;
  std::shared_ptr<rpcwire::Conn> hostConn;
  std::shared_ptr<rpcwire::Conn> clientConn;

 private:
  int hostFd_ = -1, clientFd_ = -1;
  std::thread hostThread_, clientThread_;
};

Json descriptor(std::string ref, Json extra = Json::object()) {
  Json d{{"ref", std::move(ref)}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// Tools are left unset on purpose of the first test, which expects them to go out as an empty
// array rather than to be absent or null.
provider::Request sampleRequest() {
  provider::Request req;
  provider::Message m;
  m.Role = "user";
  m.Content = "hello";
  req.Messages = std::vector<provider::Message>{m};
  req.MaxTokens = 100;
  return req;
}

// Everything a stream delivers until its queue closes.
std::vector<provider::Chunk> drain(base::Chan<provider::Chunk>& out) {
  std::vector<provider::Chunk> got;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  while (auto c = out.Recv(ctx)) got.push_back(std::move(*c));
  // Recv yields nothing both when the queue closes and when the ten seconds run out, and ctx tells
  // the two apart. The check has to come before cancel(), after which ctx would be done in either
  // case.
  EXPECT_FALSE(ctx.Done()) << "the stream's queue did not close";
  cancel();
  return got;
}

// Flattens chunks for comparison: a chunk with an error becomes "error: " and its message, and its
// text is ignored.
std::vector<std::string> texts(const std::vector<provider::Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.Err ? "error: " + c.Err.Message() : c.Text);
  return out;
}

// Tells an interruption from a plain failure by the error's type, not by its message.
bool interrupted(const provider::Chunk& c) {
  return base::As<provider::StreamInterruptedError>(c.Err) != nullptr;
}

// Each test gets a fresh host and clock. Links are locals of the test body, so they are shut down
// and joined before the host they are bound to is destroyed.
class BrokerHostTest : public ::testing::Test {
 protected:
  BrokerHostTest() : host(HostOptions{.Clock = &clock}) {}

  // A link of generation gen, activated, with one provider "vendor/model" in its catalogue.
  std::unique_ptr<link> attach(uint64_t gen) {
    // The catalogue is filled in before Activate, because the host sends its requests to the
    // active connection and may cache the first non-empty answer.
    auto l = std::make_unique<link>(host, gen);
    l->client.catalog = Json::array({descriptor("vendor/model", {{"model", "model-1"}})});
    EXPECT_FALSE(host.Activate(l->hostConn, gen));
    return l;
  }
  std::shared_ptr<provider::Provider> resolve(std::string ref = "vendor/model") {
    auto p = host.Resolve({.Ref = std::move(ref)});
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  std::shared_ptr<base::Chan<provider::Chunk>> stream(provider::Provider& p,
                                                      const base::Context& ctx = {}) {
    auto out = p.Stream(ctx, sampleRequest());
    EXPECT_TRUE(out) << out.error().Message();
    // A failed open yields an empty queue rather than a null pointer, so the test can carry on to
    // its own checks.
    return out ? *out : base::MakeChan<provider::Chunk>(0);
  }

  // Declared before host, so the clock is built first and destroyed last; the host keeps using its
  // address for timers until its tasks are joined.
  base::FakeClock clock;
  Host host;
};

TEST_F(BrokerHostTest, ChunksArriveInNumberOrderRepeatsDroppedOrReplaced) {
  auto l = attach(1);
  auto p = resolve();
  auto out = stream(*p);
  const std::string id = l->client.waitOpen();
  // randomID(12) gives 2*12 = 24 hex digits after "bs_".
  ASSERT_TRUE(std::regex_match(id, std::regex("bs_[0-9a-f]{24}"))) << id;
  // What went out: the ref of the descriptor and both lists as arrays.
  {
    std::lock_guard lock(l->client.mu);
    const Json& open = l->client.opens[0];
    EXPECT_EQ(open["providerRef"], "vendor/model");
    EXPECT_EQ(open["request"]["tools"], Json::array());
    EXPECT_EQ(open["request"]["messages"][0]["content"], "hello");
    EXPECT_EQ(open["request"]["maxTokens"], 100);
    // The selection named no effort, so the field is left out instead of being sent empty.
    EXPECT_FALSE(open.contains("effort"));
  }
  // Chunk 3 waits for 1 and 2, and its second version takes the place of the first. Chunk 2 waits
  // too; chunk 1 then releases 1, 2 and 3 together and moves the next expected number to 4.
  l->text(id, 3, "stale three");
  l->text(id, 3, "three");  // replaces the waiting one
  l->text(id, 2, "two");
  l->text(id, 1, "one");
  l->text(id, 1, "one again");  // below nextSeq now: dropped
  l->end(id, 3);
  EXPECT_EQ(texts(drain(*out)), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(HostTestPeer::OpenStreams(host), 0u);
}

TEST_F(BrokerHostTest, ChunksSentBeforeTheOpenAnswerAreKept) {
  auto l = attach(1);
  // These notifications go out before the handler returns its answer. The host must therefore know
  // the stream id before it sends the open request; if it registered the stream on acceptance,
  // both chunks and the end would be lost.
  l->client.beforeOpenAnswer = [&](rpcwire::Conn&, const std::string& id) {
    l->text(id, 2, "b");
    l->text(id, 1, "a");
    l->end(id, 2);
  };
  auto p = resolve();
  auto out = stream(*p);
  EXPECT_EQ(texts(drain(*out)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(BrokerHostTest, EndsOfAStream) {
  struct endCase {
    const char* name;
    int64_t chunks;
    Json extra;
    std::vector<std::string> want;
    bool wantInterrupted;
  };
  // In both error cases the caller sees a fixed message, not the client's own error text, which
  // may hold private details such as a key. Only the "interrupted" flag decides whether the error
  // counts as an interruption.
  const std::vector<endCase> cases = {
      {"nothing sent", 0, Json::object(), {}, false},
      {"clean", 2, Json::object(), {"1", "2"}, false},
      {"interrupted",
       1,
       Json{{"interrupted", true}, {"error", "socket reset by vendor"}},
       {"1", "error: local provider stream was interrupted"},
       true},
      {"failed",
       1,
       Json{{"error", "vendor key sk-secret rejected"}},
       {"1", "error: local provider stream failed"},
       false},
  };
  auto l = attach(1);
  auto p = resolve();
  for (size_t i = 0; i < cases.size(); ++i) {
    const endCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto out = stream(*p);
    // All cases share one link, whose client keeps every open, so case i is open number i + 1.
    const std::string id = l->client.waitOpen(i + 1);
    for (int64_t s = 1; s <= c.chunks; ++s) l->text(id, s, std::to_string(s));
    l->end(id, c.chunks, c.extra);
    auto got = drain(*out);
    EXPECT_EQ(texts(got), c.want);
    if (!got.empty() && got.back().Err) {
      EXPECT_EQ(got.back().Type, provider::ChunkError);
      EXPECT_EQ(interrupted(got.back()), c.wantInterrupted);
    }
  }
}

TEST_F(BrokerHostTest, MissingChunkEndsTheStreamOneSecondAfterTheEnd) {
  auto l = attach(1);
  auto p = resolve();
  auto out = stream(*p);
  const std::string id = l->client.waitOpen();
  // Chunks 2 and 3 wait until 1 arrives and releases all three. Chunk 5 stays held because 4 is
  // missing, which leaves one pending chunk.
  for (int64_t s : {2, 3, 1, 5}) l->text(id, s, std::to_string(s));
  // Before an end a gap is waited for without limit: no timer.
  ASSERT_TRUE(eventually([&] { return HostTestPeer::PendingWaiting(host, id) == 1; }));
  EXPECT_EQ(clock.Waiters(), 0);
  l->end(id, 5);
  l->end(id, 5);  // a repeated end starts no second timer
  // Four chunks and two ends make six. Waiting for the count proves the repeated end was processed
  // before the timers are counted.
  ASSERT_TRUE(eventually([&] { return HostTestPeer::NotificationsHandled(host) == 6; }));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  for (int i = 0; i < 3; ++i) {
    auto c = out->Recv();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Text, std::to_string(i + 1));
  }
  EXPECT_EQ(clock.Waiters(), 1);
  // One millisecond short of the limit nothing may have been delivered; the next advance reaches
  // exactly one second and fires the timer.
  clock.Advance(999ms);
  EXPECT_FALSE(out->TryRecv());
  clock.Advance(1ms);
  auto got = drain(*out);
  // Chunk 5 did arrive but is not delivered, since that would hide the gap. The error names the
  // first missing number, 4, and the last one announced, 5.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Err.Message(), "provider broker stream missing chunk 4 of 5");
  EXPECT_TRUE(interrupted(got[0]));
}

TEST_F(BrokerHostTest, MissingChunkArrivingWithinTheSecondEndsCleanly) {
  auto l = attach(1);
  auto p = resolve();
  auto out = stream(*p);
  const std::string id = l->client.waitOpen();
  l->text(id, 2, "2");
  l->end(id, 2);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Chunk 1 releases 1 and 2, which reaches the announced last number, so the stream ends cleanly
  // without the clock moving at all.
  l->text(id, 1, "1");
  EXPECT_EQ(texts(drain(*out)), (std::vector<std::string>{"1", "2"}));
  // The timer stopped with the stream; advancing past it adds nothing.
  EXPECT_TRUE(eventually([&] { return clock.Waiters() == 0; }));
}

TEST_F(BrokerHostTest, NotificationsWaitAtTheGateUntilReady) {
  auto ready = std::make_shared<ReadySignal>();
  link l(host, 1, ready);
  l.client.catalog = Json::array({descriptor("vendor/model")});
  // Activation, resolving and opening a stream all work with the gate closed, because it holds
  // back notifications from the client and not the host's own requests.
  ASSERT_FALSE(host.Activate(l.hostConn, 1));
  auto p = resolve();
  auto out = stream(*p);
  const std::string id = l.client.waitOpen();
  l.text(id, 1, "1");
  l.text(id, 2, "2");
  l.end(id, 2);
  // The first notification holds the worker at the gate; the rest queue behind it.
  ASSERT_TRUE(eventually([&] { return ready->Waiters() == 1; }));
  EXPECT_EQ(HostTestPeer::PendingWaiting(host, id), 0);
  EXPECT_FALSE(out->TryRecv());
  ready->Raise();
  // The held notifications are handled in their arrival order once the gate opens, so nothing sent
  // early is lost.
  EXPECT_EQ(texts(drain(*out)), (std::vector<std::string>{"1", "2"}));
}

TEST_F(BrokerHostTest, ReaderThatStopsOverflowsAtThe321stUnreadChunk) {
  auto l = attach(1);
  auto p = resolve();
  auto out = stream(*p);
  const std::string id = l->client.waitOpen();
  // 64 fill the queue and the delivery task holds the 65th.
  for (int64_t s = 1; s <= 65; ++s) l->text(id, s, std::to_string(s));
  // This state has to settle first. With 64 chunks queued and the 65th in the delivery task's
  // hands, the waiting list is empty, and the count of what follows is exact.
  ASSERT_TRUE(eventually(
      [&] { return out->Size() == 64 && HostTestPeer::DeliveryWaiting(host, id) == 0; }));
  // Chunks 66 to 320 are 255 chunks, which fills the delivery limit without passing it. The next
  // one is over: 64 + 1 + 255 = 320 fit, and the 321st does not.
  for (int64_t s = 66; s <= 320; ++s) l->text(id, s, std::to_string(s));
  ASSERT_TRUE(eventually([&] { return HostTestPeer::DeliveryWaiting(host, id) == 255; }));
  l->text(id, 321, "321");
  ASSERT_TRUE(eventually([&] { return HostTestPeer::NotificationsHandled(host) == 321; }));
  auto got = drain(*out);
  // Overflow does not discard what was already accepted: the reader still gets 320 chunks in order
  // and then the error in place of the 321st.
  ASSERT_EQ(got.size(), 321u);
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(got[i].Text, std::to_string(i + 1));
  EXPECT_EQ(got[320].Err.Message(), "provider broker stream output overflow");
  EXPECT_TRUE(interrupted(got[320]));
}

TEST_F(BrokerHostTest, ChunksAheadOfAGapAreBounded) {
  auto l = attach(1);
  auto p = resolve();
  auto out = stream(*p);
  const std::string id = l->client.waitOpen();
  // Chunk 1 is never sent, so chunks 2 to 1025, 1024 in all, fill the pending buffer exactly.
  for (int64_t s = 2; s <= 1025; ++s) l->text(id, s, "x");
  ASSERT_TRUE(eventually([&] { return HostTestPeer::PendingWaiting(host, id) == 1024; }));
  l->text(id, 1025, "replaced");  // a repeat of a waiting number does not grow the buffer
  // 1024 chunks and one repeat make 1025 handled notifications. Without this wait the pending
  // count could be read before the repeat was processed.
  EXPECT_TRUE(eventually([&] { return HostTestPeer::NotificationsHandled(host) == 1025; }));
  EXPECT_EQ(HostTestPeer::PendingWaiting(host, id), 1024);
  l->text(id, 1026, "one too many");
  auto got = drain(*out);
  // None of the 1024 held chunks is delivered, as they all come after the missing first one; the
  // error is the only thing the reader gets.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Err.Message(), "provider broker stream output overflow");
  EXPECT_TRUE(interrupted(got[0]));
}

TEST_F(BrokerHostTest, NotificationsOfAnotherGenerationAreIgnored) {
  // Handlers bound to generation 1 on a connection activated as 2: the stream's id is known,
  // yet its chunks, its end and the catalogue change are not this connection's.
  link l(host, 1);
  l.client.catalog = Json::array({descriptor("vendor/model")});
  ASSERT_FALSE(host.Activate(l.hostConn, 2));
  auto p = resolve();
  // The end is going to be ignored, so the test needs a context of its own to finish the stream.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto out = stream(*p, ctx);
  const std::string id = l.client.waitOpen();
  l.text(id, 1, "1");
  l.end(id, 1);
  l.catalogChanged(1);
  // Dropped notifications are counted too, so three means the chunk, the end and the catalogue
  // change have all been looked at and the checks below are not premature.
  ASSERT_TRUE(eventually([&] { return HostTestPeer::NotificationsHandled(host) == 3; }));
  ASSERT_TRUE(resolve());
  EXPECT_EQ(l.client.catalogCalls, 1);  // the cache stayed
  EXPECT_EQ(HostTestPeer::PendingWaiting(host, id), 0);
  EXPECT_FALSE(out->TryRecv());
  cancel();
  EXPECT_TRUE(l.client.waitCancel(id));
  auto got = drain(*out);
  // Cancelling may close the queue with or without a final error, and either is accepted; a text
  // chunk at the end would mean the foreign chunk got through.
  EXPECT_TRUE(got.empty() || got.back().Err);
}

TEST_F(BrokerHostTest, CallerGivingUpClosesTheQueueAndCancels) {
  auto l = attach(1);
  auto p = resolve();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto out = stream(*p, ctx);
  const std::string id = l->client.waitOpen();
  l->text(id, 1, "1");
  // Receiving a chunk first shows that the stream is accepted and delivering before the caller
  // gives up.
  ASSERT_TRUE(out->Recv());
  cancel();
  EXPECT_TRUE(l->client.waitCancel(id));
  drain(*out);
  EXPECT_EQ(HostTestPeer::OpenStreams(host), 0u);
}

// A caller that gives up after the client already ended stops reading: the chunks still waiting
// for its queue are dropped and the queue closes, so no delivery task waits on it for the host's
// life.
TEST_F(BrokerHostTest, CallerGivingUpAfterTheEndStillClosesTheQueue) {
  auto l = attach(1);
  auto p = resolve();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto out = stream(*p, ctx);
  const std::string id = l->client.waitOpen();
  // Nobody reads, so 64 chunks fill the queue, one is held by the delivery task and 35 wait behind
  // it.
  for (int64_t s = 1; s <= 100; ++s) l->text(id, s, std::to_string(s));
  l->end(id, 100);
  // The stream leaves the table as soon as its end is handled, although its chunks are still
  // undelivered. From here on, cleaning up depends on the caller's context and not on the table.
  ASSERT_TRUE(eventually([&] { return HostTestPeer::OpenStreams(host) == 0; }));
  cancel();
  EXPECT_TRUE(eventually([&] { return out->Closed(); }));
  EXPECT_TRUE(eventually([&] { return HostTestPeer::RunningTasks(host) == 0; }));
}

// A stream the client filled and ended before refusing it: nobody will read its queue, so its
// delivery task must not wait on it.
TEST_F(BrokerHostTest, StreamEndedBeforeItsRefusalLeavesNoTaskBehind) {
  auto l = attach(1);
  l->client.openAnswer = Json{{"accepted", false}};
  l->client.beforeOpenAnswer = [&](rpcwire::Conn&, const std::string& id) {
    const uint64_t before = HostTestPeer::NotificationsHandled(host);
    for (int64_t s = 1; s <= 100; ++s) l->text(id, s, std::to_string(s));
    l->end(id, 100);
    // 100 chunks and the end make 101. Waiting inside the hook ensures the host has finished with
    // them before it sees the refusal.
    ASSERT_TRUE(
        eventually([&] { return HostTestPeer::NotificationsHandled(host) == before + 101; }));
  };
  auto p = resolve();
  auto r = p->Stream({}, sampleRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider broker declined stream");
  // The client is sent a cancel even though it was the one to refuse, so it can drop anything it
  // had started for that id.
  EXPECT_TRUE(l->client.waitCancel(l->client.waitOpen()));
  EXPECT_TRUE(eventually([&] { return HostTestPeer::RunningTasks(host) == 0; }));
}

TEST_F(BrokerHostTest, OpenRefusedOrFailed) {
  auto l = attach(1);
  auto p = resolve();
  l->client.openAnswer = Json{{"accepted", false}};
  auto r = p->Stream({}, sampleRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider broker declined stream");
  EXPECT_TRUE(l->client.waitCancel(l->client.waitOpen(1)));

  // A value that is not a boolean is reported as a malformed result, which is kept apart from a
  // refusal.
  l->client.openAnswer = Json{{"accepted", "yes"}};
  r = p->Stream({}, sampleRequest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("provider broker broker/stream/open result: "))
      << r.error().Message();
  EXPECT_TRUE(l->client.waitCancel(l->client.waitOpen(2)));

  l->client.openAnswer = nullptr;  // an error response
  r = p->Stream({}, sampleRequest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("provider broker open: ")) << r.error().Message();
  EXPECT_TRUE(l->client.waitCancel(l->client.waitOpen(3)));
  EXPECT_EQ(HostTestPeer::OpenStreams(host), 0u);
}

TEST_F(BrokerHostTest, CatalogueCachingAndResolving) {
  auto l = attach(1);
  l->client.catalog = Json::array({
      descriptor("other/x", {{"displayName", "Other"}}),
      descriptor("vendor/model-a",
                 {{"model", "model-a"}, {"supportedEfforts", {"high"}}, {"supportsVision", true}}),
  });
  // Surrounding blanks trimmed, then the "<ref>/" prefix rule.
  auto p = host.Resolve({.Ref = "  vendor \t", .Effort = "high"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "vendor");
  EXPECT_EQ(provider::MissingToolCallReasoningWarningFingerprint(*p).size(), 64u);
  auto* identity =
      dynamic_cast<const provider::MissingToolCallReasoningWarningIdentityPolicy*>(p->get());
  ASSERT_NE(identity, nullptr);
  // The explicit length is needed because the text contains null characters, at which a plain
  // literal would be cut. It adds up as 13 + 1 + 14 + 1 + 7 + 1 + 4 = 41.
  EXPECT_EQ(identity->MissingToolCallReasoningWarningIdentity(),
            std::string("remote-broker\0vendor/model-a\0model-a\0high", 41));
  EXPECT_TRUE(host.Resolve({.Ref = "Other"}));    // by display name
  EXPECT_TRUE(host.Resolve({.Ref = "model-a"}));  // by model
  EXPECT_EQ(l->client.catalogCalls, 1);           // cached

  auto list = host.Catalog();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].Reasoning);
  EXPECT_TRUE(list[1].Tools);
  EXPECT_TRUE(list[1].Vision);
  EXPECT_EQ(list[1].Efforts, std::vector<std::string>{"high"});
  EXPECT_FALSE(list[0].Reasoning);

  // "vendo" begins "vendor/model-a" as text, but the prefix rule includes the slash, and "vendo/"
  // matches nothing.
  auto none = host.Resolve({.Ref = "vendo"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "provider \"vendo\" is not authorized by the Desktop Broker");
  EXPECT_EQ(host.Resolve({.Ref = "  "}).error().Message(), "provider selection ref is required");

  // A change on the active connection drops the cache ("generation" is the client's own
  // catalogue generation).
  l->catalogChanged(7);
  // The notification is handled at some later moment, so the catalogue is asked for repeatedly.
  // Cached answers leave the count at 1 until the change is handled, and the next request raises
  // it to 2.
  ASSERT_TRUE(eventually([&] {
    (void)host.Catalog();
    return l->client.catalogCalls == 2;
  }));
  // An empty answer is never cached.
  l->client.catalog = Json::array();
  l->catalogChanged(8);
  ASSERT_TRUE(eventually([&] {
    (void)host.Catalog();
    return l->client.catalogCalls >= 3;
  }));
  const int before = l->client.catalogCalls;
  EXPECT_TRUE(host.Catalog().empty());
  EXPECT_TRUE(host.Catalog().empty());
  // Each of the two calls reached the client, which shows that the empty answer was not kept.
  EXPECT_EQ(l->client.catalogCalls, before + 2);
}

TEST_F(BrokerHostTest, CatalogueRequestHasATenSecondLimit) {
  auto l = attach(1);
  l->client.holdCatalog = true;
  base::Result<std::shared_ptr<provider::Provider>> r = base::Fail(base::NewError("unset"));
  // Resolve blocks until the fake clock moves, so it runs on a thread of its own; r is read after
  // the join.
  std::thread t([&] { r = host.Resolve({.Ref = "vendor/model"}); });
  {
    std::unique_lock lock(l->client.mu);
    l->client.cv.wait_for(lock, 10s, [&] { return l->client.catalogCalls == 1; });
  }
  // The time limit must be registered with the clock before it is advanced, otherwise the advance
  // could pass unnoticed and Resolve would go on waiting.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(9s);
  clock.Advance(1s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("provider broker catalog: ")) << r.error().Message();
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  {
    std::lock_guard lock(l->client.mu);
    // Lets the held handler go if the cancellation has not done so already, so that the link's
    // destructor can join the client's thread.
    l->client.released = true;
    l->client.cv.notify_all();
  }
}

TEST_F(BrokerHostTest, GenerationsDetachAndReplacement) {
  auto first = attach(1);
  auto p = resolve();
  auto out = stream(*p);
  const std::string id = first->client.waitOpen();
  first->text(id, 1, "1");

  // A generation equal to the current one is stale as well; it has to be strictly newer.
  EXPECT_EQ(host.Activate(first->hostConn, 1).Message(), "broker host: stale generation 1");
  EXPECT_EQ(host.Activate(nullptr, 5).Message(), "broker host: connection required");
  EXPECT_EQ(host.Bind(nullptr, 5, nullptr).Message(), "broker host: connection required");
  host.Detach(0);  // not the current generation: nothing
  // The refused calls and the detach of generation 0 must have left the stream untouched, so it
  // still delivers and ends normally.
  first->text(id, 2, "2");
  first->end(id, 2);
  EXPECT_EQ(texts(drain(*out)), (std::vector<std::string>{"1", "2"}));

  // A newer connection replaces the first: its open stream ends; the provider resolved before
  // streams on the new connection.
  out = stream(*p);
  const std::string id2 = first->client.waitOpen(2);
  first->text(id2, 1, "1");
  auto second = attach(2);
  auto got = drain(*out);
  // The chunk sent just before the replacement may or may not have been handled in time, so only
  // the last entry is checked.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Err.Message(), "provider broker connection replaced");
  EXPECT_TRUE(interrupted(got.back()));

  out = stream(*p);
  const std::string id3 = second->client.waitOpen();
  second->text(id3, 1, "new");
  // With the chunk known to be in the queue before the detach, the outcome is fixed: the text
  // first, then the error.
  ASSERT_TRUE(eventually([&] { return out->Size() == 1; }));
  host.Detach(2);
  got = drain(*out);
  EXPECT_EQ(texts(got), (std::vector<std::string>{"new", "error: provider broker disconnected"}));
  // The catalogue fetched earlier does not help here: without an active connection resolving
  // fails.
  auto r = host.Resolve({.Ref = "vendor/model"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider broker is not attached");
  auto s = p->Stream({}, sampleRequest());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "provider broker is not attached");
  // Detached, the generation stays: only a newer connection comes back.
  EXPECT_EQ(host.Activate(second->hostConn, 2).Message(), "broker host: stale generation 2");
}

TEST(BrokerHost, ProviderOutlivingItsHostIsUnavailable) {
  std::shared_ptr<provider::Provider> p;
  {
    Host host;
    link l(host, 1);
    l.client.catalog = Json::array({descriptor("vendor/model")});
    ASSERT_FALSE(host.Activate(l.hostConn, 1));
    auto r = host.Resolve({.Ref = "vendor/model"});
    ASSERT_TRUE(r);
    p = *r;
  }
  // The provider holds the host's state weakly, so once the host is gone it returns an error
  // instead of reaching freed state or keeping the host's tasks alive.
  auto s = p->Stream({}, sampleRequest());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "provider broker is unavailable");
}

// The host destroyed from inside one of its connection's notification handlers, with one
// stream's delivery stuck on a full queue and another's reader waiting: both queues close and
// every task is joined.
TEST(BrokerHost, DestroyedFromAHandlerWithStreamsOpen) {
  auto host = std::make_unique<Host>();
  std::atomic<bool> dropped{false};
  link l(*host, 1, nullptr, [&](rpcwire::Conn& c) {
    // The host is destroyed on the thread that runs this handler, so its destructor must not wait
    // for the handler to return.
    c.HandleNotify("test/drop-host", [&](const base::Context&, std::string_view) {
      host.reset();
      dropped = true;
    });
  });
  l.client.catalog = Json::array({descriptor("vendor/model")});
  ASSERT_FALSE(host->Activate(l.hostConn, 1));
  auto r = host->Resolve({.Ref = "vendor/model"});
  ASSERT_TRUE(r);
  auto full = (*r)->Stream({}, sampleRequest());
  ASSERT_TRUE(full);
  const std::string id = l.client.waitOpen();
  for (int64_t s = 1; s <= 100; ++s) l.text(id, s, "x");
  // 100 - 64 in the queue - 1 held by the delivery task = 35, which shows that the delivery is
  // truly stuck before the host goes.
  ASSERT_TRUE(eventually([&] { return HostTestPeer::DeliveryWaiting(*host, id) == 35; }));
  auto waiting = (*r)->Stream({}, sampleRequest());
  ASSERT_TRUE(waiting);
  // The reader keeps its own reference to the queue. Its loop ends when the queue closes, so the
  // join below would hang if the destructor left it open.
  std::thread reader([out = *waiting] {
    while (out->Recv()) {
    }
  });
  ASSERT_FALSE(l.clientConn->Notify("test/drop-host", Json::object()));
  EXPECT_TRUE(eventually([&] { return dropped.load(); }));
  reader.join();
  EXPECT_TRUE((*full)->Closed());
  auto s = (*r)->Stream({}, sampleRequest());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "provider broker is unavailable");
}

TEST(BrokerHost, StreamIDs) {
  EXPECT_TRUE(std::regex_match(randomID(12), std::regex("bs_[0-9a-f]{24}")));
  EXPECT_NE(randomID(12), randomID(12));
}

}  // namespace
}  // namespace kestovan::remote::broker
