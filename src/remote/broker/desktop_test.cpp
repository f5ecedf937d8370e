// The client end of the provider broker over a real connection pair on a socket pair: the test
// drives the host's end (requests, and a record of the notifications it receives) and scripts
// the catalogue source and the provider streams the broker lends.
#include "remote/broker/desktop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "provider/types.h"
#include "rpcwire/conn.h"
#include "rpcwire/errors.h"
#include "rpcwire/value.h"

namespace kestovan::remote::broker {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Requests and condition waits give up after this long, so a broker that never answers fails a
// test instead of hanging it.
constexpr auto kBound = 10s;

// One stream the opener handed out: the test feeds its queue and sees its context.
struct lentStream {
  std::string ref, effort;
  provider::Request req;
  base::Context ctx;
  // The capacity lets a test send its few chunks without waiting for the pump to take them.
  std::shared_ptr<base::Chan<provider::Chunk>> queue = base::MakeChan<provider::Chunk>(16);
};

// The desktop's end (a Desktop on its own Conn) and the host's end (a Conn the test drives).
struct pairSetup {
  // Passed to Attach as it is: 0 becomes kDesktopDefaultMaxStreams, so four streams may be open at
  // once.
  int maxConcurrent = 0;
  // Applies to the desktop's connection only, so a small value restricts what the broker sends and
  // not the host's requests.
  int64_t maxOutbound = 0;
  Authorizer authorize;
};

// Runs both connections' Serve on their own threads while the test thread acts as the host. The
// broker's callbacks and the host's notification handlers capture this and share the members under
// mu, waking the test through cv.
class brokerPair {
 public:
  // The order matters: the host's notification handlers and the broker's request handlers are
  // registered before either Serve thread starts, so no message can arrive without its handler.
  explicit brokerPair(pairSetup setup = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    desktopFd_ = fds[0];
    hostFd_ = fds[1];
    desktopConn = std::make_unique<rpcwire::Conn>(
        desktopFd_, desktopFd_,
        rpcwire::Options{
            .MaxOutboundBytes = setup.maxOutbound, .Name = "desktop", .StrictJSONRPC = true});
    hostConn = std::make_unique<rpcwire::Conn>(
        hostFd_, hostFd_,
        rpcwire::Options{.Name = "remote", .StrictJSONRPC = true, .MaxQueuedNotifications = 1024});
    for (std::string method :
         {"broker/stream/chunk", "broker/stream/end", "broker/catalog-changed", "test/sentinel"}) {
      hostConn->HandleNotify(method, [this, method](const base::Context&, std::string_view raw) {
        std::lock_guard l(mu);
        notes.emplace_back(method, base::ParseJson(raw).value());
        cv.notify_all();
      });
    }
    auto d = Desktop::Attach(
        desktopConn.get(),
        [this](const base::Context& ctx, const std::set<std::string>& allowed)
            -> base::Result<std::vector<protocol::BrokerProviderDescriptor>> {
          // A unique_lock, because the held branch below has to release it before it waits.
          std::unique_lock l(mu);
          // Recorded before the call may be held, so a test can tell that the source has been
          // entered.
          allowedSeen.push_back(allowed);
          cv.notify_all();
          if (holdCatalog) {
            // Waiting with mu held would block the test, which needs mu to see the recorded call,
            // and the host's notification handlers.
            l.unlock();
            ctx.Wait();
            return base::Fail(base::NewError("catalog: gave up"));
          }
          if (catalogErr) return base::Fail(catalogErr);
          return catalog;
        },
        [this](const base::Context& ctx, const std::string& ref, const std::string& effort,
               const provider::Request& req)
            -> base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> {
          std::lock_guard l(mu);
          // A scripted failure leaves before the stream is recorded, so it takes no index in
          // streams and does not count in opened().
          if (openErr) return base::Fail(openErr);
          auto s = std::make_shared<lentStream>();
          s->ref = ref;
          s->effort = effort;
          s->req = req;
          s->ctx = ctx;
          // Recorded before the openNull case, so a test can still inspect the context of a stream
          // that was handed back without a queue.
          streams.push_back(s);
          cv.notify_all();
          if (openNull) return std::shared_ptr<base::Chan<provider::Chunk>>();
          return s->queue;
        },
        setup.authorize, setup.maxConcurrent);
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(d.has_value());
    if (d) desktop = *d;
    desktopThread_ = std::thread([this] { (void)desktopConn->Serve(base::Background()); });
    hostThread_ = std::thread([this] { (void)hostConn->Serve(base::Background()); });
  }

  // The owner's order: close the broker and the stream, drop the broker, then the connections.
  ~brokerPair() {
    // Null when the test has already dropped the broker.
    if (desktop) desktop->Close();
    hangUp();
    // Joins the pumps. The streams are shut down by now, so a pump cannot stay blocked in a write,
    // and the connections, being members, still exist until this body ends.
    desktop.reset();
    ::close(desktopFd_);
    ::close(hostFd_);
  }

  // Shutting down both sockets ends the reads, so both Serve calls return and can be joined. When
  // this returns, neither connection is serving any more.
  void hangUp() {
    // A test may hang up early and the destructor calls this again; joining a thread twice would
    // throw.
    if (hungUp_) return;
    hungUp_ = true;
    ::shutdown(desktopFd_, SHUT_RDWR);
    ::shutdown(hostFd_, SHUT_RDWR);
    desktopThread_.join();
    hostThread_.join();
  }

  // Sends as the host and waits for the parsed answer. The error is a ResponseError when the peer
  // refused, or a local one such as the timeout.
  base::Result<Json> request(std::string_view method, const Json& params) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    auto raw = hostConn->Request(ctx, method, params);
    if (!raw) return base::Fail(raw.error());
    return base::ParseJson(*raw);
  }

  // "<code> <message>" of an error answer, or "ok".
  std::string failure(std::string_view method, const Json& params) {
    auto r = request(method, params);
    if (r) return "ok";
    if (const auto* e = base::As<rpcwire::ResponseError>(r.error())) {
      return std::to_string(e->Code) + " " + e->Msg;
    }
    // No error answer came back, for example because of a timeout; the prefix keeps this from
    // matching an expected "<code> <message>".
    return "local: " + r.error().Message();
  }

  // The smallest open request the tests use. It names no effort, so the opener sees an empty one.
  Json openParams(const std::string& id, Json extra = Json::object()) {
    Json p{{"streamId", id},
           {"providerRef", "acme/m1"},
           {"request",
            {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
             {"tools", Json::array()},
             {"maxTokens", 64}}}};
    // Replaces whole top-level members and does not merge them: an extra "request" holding only
    // maxTokens also drops messages and tools.
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // A failed ASSERT returns from this helper only and the test goes on, which is why callers check
  // the stream they fetch next.
  void open(const std::string& id) {
    auto r = request("broker/stream/open", openParams(id));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, (Json{{"accepted", true}}));
  }

  // The index counts recorded opener calls from 0 over the whole test; ended streams keep their
  // place. Gives null when the wait runs out.
  std::shared_ptr<lentStream> stream(size_t i) {
    std::unique_lock l(mu);
    cv.wait_for(l, kBound, [&] { return streams.size() > i; });
    return streams.size() > i ? streams[i] : nullptr;
  }

  // Every notification the host has handled once the desktop's end wrote a sentinel after all
  // it has written so far (the host handles notifications in arrival order).
  std::vector<std::pair<std::string, Json>> settled() {
    // Shared by all pairs in the process, so each call has its own mark and an earlier sentinel
    // cannot satisfy a later wait.
    static int next = 0;
    const int mark = ++next;
    EXPECT_FALSE(desktopConn->Notify("test/sentinel", Json{{"mark", mark}}));
    std::unique_lock l(mu);
    // The sentinel has to be the last note, so call this only when the streams are quiet; a note
    // arriving behind it could keep the condition false until kBound.
    cv.wait_for(l, kBound, [&] {
      return !notes.empty() && notes.back().first == "test/sentinel" &&
             notes.back().second["mark"] == mark;
    });
    std::vector<std::pair<std::string, Json>> out;
    // The result covers the whole test so far, not just what came since the last call. Sentinels
    // of earlier calls are dropped too, so sizes count the broker's own notifications.
    for (auto& n : notes) {
      if (n.first != "test/sentinel") out.push_back(n);
    }
    return out;
  }
  // Waits for a notification of method whose params hold streamId id.
  bool waitNote(const std::string& method, const std::string& id) {
    // Searches the whole history, so a note that arrived earlier satisfies it at once. For an ID
    // that is used again, waitNoteCount is the one to call.
    std::unique_lock l(mu);
    return cv.wait_for(l, kBound, [&] {
      for (auto& n : notes) {
        if (n.first == method && n.second.value("streamId", "") == id) return true;
      }
      return false;
    });
  }
  // Waits until count notifications of method name streamId id.
  bool waitNoteCount(const std::string& method, const std::string& id, size_t count) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kBound, [&] {
      // Counted afresh on each wake-up. With one old end for "s1" in the history, a count of 2
      // waits for the end of its second stream.
      size_t seen = 0;
      for (auto& n : notes) {
        if (n.first == method && n.second.value("streamId", "") == id) ++seen;
      }
      return seen >= count;
    });
  }
  // Waits until the stream's provider was told to stop.
  bool waitStopped(const std::shared_ptr<lentStream>& s) {
    // WaitFor may also return because the time ran out, so the result is read from Done.
    s->ctx.WaitFor(kBound);
    return s->ctx.Done();
  }
  // Changes the script under the lock the broker's callbacks read it under.
  void script(const std::function<void()>& change) {
    std::lock_guard l(mu);
    change();
  }
  std::vector<std::set<std::string>> allowed() {
    std::lock_guard l(mu);
    return allowedSeen;
  }
  // Counts streams ever recorded; the number does not fall when a stream ends.
  size_t opened() {
    std::lock_guard l(mu);
    return streams.size();
  }

  // Guards the notes, the recorded calls and the script values below. It is declared before the
  // connections, so it is destroyed after them and outlasts the handlers that lock it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> notes;
  std::vector<std::set<std::string>> allowedSeen;
  std::vector<protocol::BrokerProviderDescriptor> catalog;
  // An empty error means the callback succeeds; a set one is returned by every call until the
  // script clears it.
  base::Error catalogErr, openErr;
  // holdCatalog makes the source block until its context ends; openNull makes the opener succeed
  // with a null queue.
  bool holdCatalog = false, openNull = false;
  std::vector<std::shared_ptr<lentStream>> streams;

  std::unique_ptr<rpcwire::Conn> desktopConn, hostConn;
  std::shared_ptr<Desktop> desktop;

 private:
  // Each descriptor serves its connection for reading and writing alike; hangUp shuts them down
  // and the destructor closes them.
  int desktopFd_ = -1, hostFd_ = -1;
  bool hungUp_ = false;
  std::thread desktopThread_, hostThread_;
};

provider::Chunk textChunk(std::string text) {
  provider::Chunk c;
  c.Type = provider::ChunkText;
  c.Text = std::move(text);
  return c;
}

TEST(BrokerDesktop, AttachNeedsConnCatalogAndOpener) {
  auto catalog = [](const base::Context&, const std::set<std::string>&)
      -> base::Result<std::vector<protocol::BrokerProviderDescriptor>> { return {}; };
  auto open =
      [](const base::Context&, const std::string&, const std::string&,
         const provider::Request&) -> base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> {
    return nullptr;
  };
  // The connection is checked before the two functions, which are valid here.
  auto noConn = Desktop::Attach(nullptr, catalog, open, nullptr, 0);
  ASSERT_FALSE(noConn.has_value());
  EXPECT_EQ(noConn.error().Message(), "broker: nil conn");
  // Never served: Attach refuses before it registers a handler, so the invalid descriptors are not
  // used.
  rpcwire::Conn conn(-1, -1, {});
  // The first pair lacks the catalogue and the second the opener; either gap gives the same
  // message.
  for (auto [c, o] : {std::pair<CatalogSource, StreamOpener>{nullptr, open}, {catalog, nullptr}}) {
    auto d = Desktop::Attach(&conn, c, o, nullptr, 0);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "broker: catalog and open are required");
  }
}

// Each handler calls ready() before decoding, so malformed params get -32050 here and not -32602.
TEST(BrokerDesktop, EveryRequestBeforeActivateIsNotReadyEvenWithBadParams) {
  brokerPair p;
  for (auto [method, params] : std::vector<std::pair<std::string, Json>>{
           {"broker/catalog", Json::object()},
           {"broker/catalog", Json{{"allowedRefs", 7}}},
           {"broker/stream/open", Json{{"bogus", true}}},
           {"broker/stream/cancel", Json{{"streamId", "x"}}},
           {"broker/stream/cancel", Json::object()},
       }) {
    EXPECT_EQ(p.failure(method, params), "-32050 provider broker not ready") << method << params;
  }
  base::Error err = p.desktop->NotifyCatalogChanged();
  // An RPCError, not a ResponseError: ready() refuses locally and nothing goes to the host.
  const auto* rpc = base::As<rpcwire::RPCError>(err);
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32050);
  EXPECT_EQ(p.settled().size(), 0u);
}

TEST(BrokerDesktop, AuthorizerRefusalKeepsTheBrokerInactive) {
  brokerPair p({.authorize = [] { return base::NewError("host key not trusted"); }});
  // Activate returns before it sets active, so the broker stays as it was. The authoriser's text
  // reaches the local caller only, and the host sees plain "not ready".
  base::Error err = p.desktop->Activate();
  EXPECT_EQ(err.Message(), "broker: authorization failed: host key not trusted");
  EXPECT_EQ(p.failure("broker/catalog", Json::object()), "-32050 provider broker not ready");
}

TEST(BrokerDesktop, BadParamsAfterActivate) {
  brokerPair p;
  // An empty error converts to false, so ASSERT_FALSE means that activation succeeded.
  ASSERT_FALSE(p.desktop->Activate());
  // The rows cover wrong types, an unknown member, missing members, an empty streamId and a
  // negative maxTokens. They all fail in decodeParams, and the message tells which handler
  // refused.
  for (auto [method, params, want] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"broker/catalog", Json{{"allowedRefs", "acme"}}, "-32602 invalid catalog params"},
           {"broker/catalog", Json{{"extra", 1}}, "-32602 invalid catalog params"},
           {"broker/stream/open", Json{{"streamId", "s1"}}, "-32602 invalid stream open params"},
           {"broker/stream/open", p.openParams("", Json::object()),
            "-32602 invalid stream open params"},
           {"broker/stream/open", p.openParams("s1", Json{{"request", {{"maxTokens", -1}}}}),
            "-32602 invalid stream open params"},
           {"broker/stream/cancel", Json::object(), "-32602 invalid cancel params"},
           {"broker/stream/cancel", Json{{"streamId", ""}}, "-32602 invalid cancel params"},
       }) {
    EXPECT_EQ(p.failure(method, params), want) << method << params;
  }
  // Decoding fails before a table entry is made or the opener is called.
  EXPECT_EQ(p.opened(), 0u);
}

TEST(BrokerDesktop, CatalogTrimsAllowedRefsAndHidesLocalErrors) {
  brokerPair p;
  ASSERT_FALSE(p.desktop->Activate());
  auto empty = p.request("broker/catalog", Json::object());
  ASSERT_TRUE(empty.has_value());
  // No providers still gives an empty array rather than a missing member.
  EXPECT_EQ(*empty, (Json{{"providers", Json::array()}}));

  protocol::BrokerProviderDescriptor d;
  d.Ref = "acme/m1";
  d.Model = "m1";
  p.script([&] { p.catalog = {d}; });
  // Five references become two: the first two are equal once trimmed, the two blank ones are
  // dropped and the last loses its tab and newline.
  auto got = p.request("broker/catalog",
                       Json{{"allowedRefs", {" acme/m1 ", "acme/m1", "  ", "", "\tb/x\n"}}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Json{{"providers", {{{"ref", "acme/m1"}, {"model", "m1"}}}}}));
  auto allowed = p.allowed();
  // One entry for each call of the source; the first belongs to the request without allowedRefs.
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_TRUE(allowed[0].empty());
  EXPECT_EQ(allowed[1], (std::set<std::string>{"acme/m1", "b/x"}));

  // The source's own text is logged on the desktop, while the host gets the fixed message.
  p.script([&] { p.catalogErr = base::NewError("keyring: secret sk-12345 locked"); });
  EXPECT_EQ(p.failure("broker/catalog", Json::object()), "-32051 provider catalog unavailable");

  // A catalogue the wire cannot carry (a price that is no finite number) is unavailable too; the
  // encoder's own text stays here.
  protocol::BrokerProviderDescriptor nan = d;
  // The source succeeds this time and the failure comes from encoding the result, which
  // handleCatalog maps to the same answer.
  nan.InputPerMillion = std::numeric_limits<double>::quiet_NaN();
  p.script([&] {
    p.catalogErr = {};
    p.catalog = {nan};
  });
  EXPECT_EQ(p.failure("broker/catalog", Json::object()), "-32051 provider catalog unavailable");
}

TEST(BrokerDesktop, StreamForwardsNumberedChunksThenEnd) {
  brokerPair p;
  ASSERT_FALSE(p.desktop->Activate());
  p.open("s1");
  auto s = p.stream(0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ref, "acme/m1");
  EXPECT_EQ(s->effort, "");
  ASSERT_EQ(s->req.Messages.size(), 1u);
  EXPECT_EQ(s->req.Messages[0].Content, "hi");
  EXPECT_EQ(s->req.MaxTokens, 64);

  // The stream outlives its open request; the third chunk's interruption travels as a code.
  provider::Chunk interrupted = textChunk("partial");
  // Type stays ChunkText; the error set here is what turns the forwarded chunk into type "error".
  interrupted.Err = base::MakeError<provider::StreamInterruptedError>(
      base::NewError("read tcp: connection reset by 10.0.0.7"));
  for (auto c : {textChunk("a"), textChunk("b"), interrupted}) {
    ASSERT_TRUE(s->queue->Send(base::Background(), c));
  }
  // Closing does not discard what is queued: the pump forwards the three chunks first, then Recv
  // yields nothing and the end is sent.
  s->queue->Close();
  ASSERT_TRUE(p.waitNote("broker/stream/end", "s1"));
  auto notes = p.settled();
  ASSERT_EQ(notes.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(notes[i].first, "broker/stream/chunk");
    EXPECT_EQ(notes[i].second["seq"], i + 1);
  }
  EXPECT_EQ(notes[0].second["chunk"], (Json{{"type", "text"}, {"text", "a"}}));
  EXPECT_EQ(notes[2].second["chunk"]["type"], "error");
  EXPECT_EQ(notes[2].second["chunk"]["error"],
            (Json{{"code", "provider_interrupted"},
                  {"message", "The local provider stream was interrupted."}}));
  // The interrupted chunk does not mark the end: the flag is set only by a cancel request or a
  // chunk that could not be sent, and it is left out when false.
  EXPECT_EQ(notes[3], (std::pair<std::string, Json>{"broker/stream/end",
                                                    Json{{"streamId", "s1"}, {"lastSeq", 3}}}));
  // finish() cancels the stream's context after a normal end as well.
  EXPECT_TRUE(p.waitStopped(s));

  // The ID is free again once its stream ended; an empty stream ends with lastSeq 0.
  p.open("s1");
  auto again = p.stream(1);
  ASSERT_TRUE(again);
  again->queue->Close();
  // The stream leaves the table before its end goes out: wait for the end itself.
  ASSERT_TRUE(p.waitNoteCount("broker/stream/end", "s1", 2));
  ASSERT_TRUE(p.waitStopped(again));
  notes = p.settled();
  // Four notes from the first stream and one end from the second.
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[4].second, (Json{{"streamId", "s1"}, {"lastSeq", 0}}));
}

TEST(BrokerDesktop, LimitComesBeforeDuplicateAndOpenerFailuresFreeTheId) {
  brokerPair p;
  ASSERT_FALSE(p.desktop->Activate());
  // Fills the default limit of four.
  for (std::string id : {"a", "b", "c", "d"}) p.open(id);
  // "a" is both a duplicate and one too many; handleOpen checks the size first, so the limit is
  // reported.
  EXPECT_EQ(p.failure("broker/stream/open", p.openParams("a")),
            "-32052 provider stream limit reached");
  EXPECT_EQ(p.failure("broker/stream/open", p.openParams("e")),
            "-32052 provider stream limit reached");
  auto d = p.stream(3);
  ASSERT_TRUE(d);
  d->queue->Close();
  // The slot is free by the time the end is heard: an open answering it at once is no longer
  // over the limit.
  ASSERT_TRUE(p.waitNote("broker/stream/end", "d"));
  // With "d" gone three streams remain, so the request passes the limit and reaches the duplicate
  // check.
  EXPECT_EQ(p.failure("broker/stream/open", p.openParams("a")), "-32602 streamId already in use");
  ASSERT_TRUE(p.waitStopped(d));

  // A failing opener or one without a queue: the local text stays here, the slot is freed.
  p.script([&] { p.openErr = base::NewError("provider acme: api key sk-secret rejected"); });
  EXPECT_EQ(p.failure("broker/stream/open", p.openParams("e")),
            "-32051 provider stream unavailable");
  p.script([&] {
    p.openErr = {};
    p.openNull = true;
  });
  EXPECT_EQ(p.failure("broker/stream/open", p.openParams("e")),
            "-32051 provider stream unavailable");
  // Index 4, not 5: the call that failed with openErr was not recorded, so the null queue belongs
  // to the fifth entry.
  auto e = p.stream(4);
  ASSERT_TRUE(e);
  // No wait is needed, because finish() cancels the context before the error is answered.
  EXPECT_TRUE(e->ctx.Done());
  p.script([&] { p.openNull = false; });
  // Together with "a", "b" and "c" this makes four. Had a failed open kept its entry, the limit
  // would refuse this one.
  p.open("e");
}

TEST(BrokerDesktop, CancelEndsTheStreamAsInterrupted) {
  brokerPair p;
  ASSERT_FALSE(p.desktop->Activate());
  p.open("s1");
  auto s = p.stream(0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->queue->Send(base::Background(), textChunk("a")));
  ASSERT_TRUE(p.waitNote("broker/stream/chunk", "s1"));

  // Cancelling an unknown ID is a normal answer with false, not an error.
  auto unknown = p.request("broker/stream/cancel", Json{{"streamId", "nope"}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, (Json{{"cancelled", false}}));
  auto known = p.request("broker/stream/cancel", Json{{"streamId", "s1"}});
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, (Json{{"cancelled", true}}));
  // The cancel reaches the provider as its context; the stream ends when the provider closes.
  ASSERT_TRUE(p.waitStopped(s));
  // The pump waits on the broker's lifecycle and not on the stream's context, so the cancel alone
  // does not end it; the closed queue does.
  s->queue->Close();
  ASSERT_TRUE(p.waitNote("broker/stream/end", "s1"));
  auto notes = p.settled();
  ASSERT_EQ(notes.size(), 2u);
  // handleCancel sets cancelRequested before it cancels, so the pump finds it set when the queue
  // closes.
  EXPECT_EQ(notes[1].second, (Json{{"streamId", "s1"}, {"lastSeq", 1}, {"interrupted", true}}));
}

TEST(BrokerDesktop, CloseStopsStreamsWithoutEndAndRefusesEverything) {
  brokerPair p;
  ASSERT_FALSE(p.desktop->Activate());
  p.open("s1");
  auto s = p.stream(0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->queue->Send(base::Background(), textChunk("a")));
  // The chunk has to be out before Close, or the count of one at the end of the test would not
  // hold.
  ASSERT_TRUE(p.waitNote("broker/stream/chunk", "s1"));

  // A catalogue call in progress sees its context end with the broker.
  p.script([&] { p.holdCatalog = true; });
  // Written by the other thread and read only after the join.
  base::Result<Json> held;
  std::thread catalogCall([&] { held = p.request("broker/catalog", Json::object()); });
  {
    std::unique_lock l(p.mu);
    // Makes sure the call is inside the source. If Close came first, ready() would answer
    // "provider broker unavailable" instead of the catalogue message.
    ASSERT_TRUE(p.cv.wait_for(l, kBound, [&] { return p.allowedSeen.size() == 1; }));
  }
  p.desktop->Close();
  catalogCall.join();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(base::As<rpcwire::ResponseError>(held.error())->Msg, "provider catalog unavailable");

  EXPECT_TRUE(p.waitStopped(s));
  (void)s->queue->TrySend(textChunk("late"));
  // The pump sees closed after Recv returns and leaves without sending the late chunk or an end.
  s->queue->Close();
  for (auto [method, params] : std::vector<std::pair<std::string, Json>>{
           {"broker/catalog", Json::object()},
           {"broker/stream/open", p.openParams("s2")},
           {"broker/stream/cancel", Json{{"streamId", "s1"}}},
           {"broker/stream/cancel", Json{{"bad", 1}}},
       }) {
    EXPECT_EQ(p.failure(method, params), "-32051 provider broker unavailable") << method;
  }
  // This pair has no authoriser, so Activate goes straight to the closed check.
  EXPECT_EQ(p.desktop->Activate().Message(), "broker: endpoint closed");
  base::Error changed = p.desktop->NotifyCatalogChanged();
  const auto* rpc = base::As<rpcwire::RPCError>(changed);
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32051);
  EXPECT_EQ(rpc->Msg, "provider broker unavailable");
  p.desktop->Close();  // again: nothing

  // Once the pumps are joined, nothing but the first chunk was written.
  std::shared_ptr<Desktop> gone = std::move(p.desktop);
  // The handlers hold the state only weakly, so the connection keeps running without a broker; the
  // sentinel and the request below still use it.
  gone.reset();
  auto notes = p.settled();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "broker/stream/chunk");
  // A connection that outlives its broker still answers.
  EXPECT_EQ(p.failure("broker/catalog", Json::object()), "-32051 provider broker unavailable");
}

// The end of the connection's Serve closes the broker: its streams stop and nothing more is
// written.
TEST(BrokerDesktop, ConnectionEndClosesTheBroker) {
  brokerPair p;
  ASSERT_FALSE(p.desktop->Activate());
  // Needed for more than the stream: the broker starts watching the connection's context when the
  // first request arrives.
  p.open("s1");
  auto s = p.stream(0);
  ASSERT_TRUE(s);
  p.hangUp();
  // Checked without waiting: hangUp has joined Serve, and the broker is closed on the task that
  // cancels the connection's context.
  EXPECT_TRUE(s->ctx.Done());
  (void)s->queue->TrySend(textChunk("late"));
  s->queue->Close();
  // ready() refuses because the broker is closed, so the connection is not touched.
  base::Error changed = p.desktop->NotifyCatalogChanged();
  const auto* rpc = base::As<rpcwire::RPCError>(changed);
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Msg, "provider broker unavailable");
  // The reverse of the usual order. The broker is already closed, so the pump leaves its loop
  // before it would call notify.
  p.desktopConn.reset();
  p.desktop.reset();  // joins the pump, which writes nothing to the connection that is gone
}

TEST(BrokerDesktop, CatalogChangesCountGenerations) {
  brokerPair p;
  ASSERT_FALSE(p.desktop->Activate());
  // The counter starts at 0 and each call sends the value after its increment, giving 1, 2 and 3.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(p.desktop->NotifyCatalogChanged());
  auto notes = p.settled();
  ASSERT_EQ(notes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(notes[i], (std::pair<std::string, Json>{"broker/catalog-changed",
                                                      Json{{"generation", i + 1}}}));
  }
}

TEST(BrokerDesktop, ChunkTooLargeForAFrameEndsItsStreamAsInterrupted) {
  brokerPair p({.maxOutbound = 4096});
  ASSERT_FALSE(p.desktop->Activate());
  p.open("s1");
  auto s = p.stream(0);
  ASSERT_TRUE(s);
  // "a" goes out as seq 1, the 8192-byte text cannot fit in 4096 bytes and ends the stream, and
  // "c" is left unread in the queue.
  for (auto c : {textChunk("a"), textChunk(std::string(8192, 'x')), textChunk("c")}) {
    ASSERT_TRUE(s->queue->Send(base::Background(), c));
  }
  ASSERT_TRUE(p.waitNote("broker/stream/end", "s1"));
  // The provider is told to stop; the connection goes on working.
  EXPECT_TRUE(p.waitStopped(s));
  auto notes = p.settled();
  ASSERT_EQ(notes.size(), 2u);
  // The seq is stored only after a successful write, so the failed second chunk leaves lastSeq at
  // 1.
  EXPECT_EQ(notes[0].second["seq"], 1);
  EXPECT_EQ(notes[1], (std::pair<std::string, Json>{
                          "broker/stream/end",
                          Json{{"streamId", "s1"}, {"lastSeq", 1}, {"interrupted", true}}}));
  // Only the one stream ended: the same connection still accepts an open.
  p.open("s2");
}

// A provider with every reasoning policy, for the descriptor.
class policyProvider final : public provider::Provider,
                             public provider::ToolCallReasoningPolicy,
                             public provider::ReasoningRoundTripPolicy,
                             public provider::MissingToolCallReasoningWarningPolicy {
 public:
  std::string Name() const override { return "acme"; }
  base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> Stream(
      const base::Context&, const provider::Request&) override {
    // Building a descriptor reads the policies and opens no stream.
    return base::Fail(base::NewError("not used"));
  }
  bool RequiresToolCallReasoning() const override { return true; }
  bool RequiresReasoningRoundTrip() const override { return true; }
  // Unlike the other two, so mixing it up with either would show in the comparison.
  bool WarnOnMissingToolCallReasoning() const override { return false; }
};

TEST(BrokerDesktop, DescriptorFromProvider) {
  auto p = std::make_shared<policyProvider>();
  auto d = DescriptorFromProvider(
      "acme/m1", "M1", "m1", p, true, {"low", "high"}, "high", 128000,
      provider::Pricing{.CacheHit = 0.1, .Input = 1.5, .Output = 6, .Currency = "USD"});
  // Designated initialisers have to follow the order in which the record declares its fields.
  protocol::BrokerProviderDescriptor want{.Ref = "acme/m1",
                                          .DisplayName = "M1",
                                          .Model = "m1",
                                          .ContextWindow = 128000,
                                          .PricingCurrency = "USD",
                                          .CacheHitPerMillion = 0.1,
                                          .InputPerMillion = 1.5,
                                          .OutputPerMillion = 6,
                                          .SupportsVision = true,
                                          .SupportedEfforts = {"low", "high"},
                                          .DefaultEffort = "high",
                                          .ToolCallReasoning = true,
                                          .ReasoningRoundTrip = true,
                                          .WarnOnMissingToolCallReasoning = false};
  EXPECT_EQ(d, want);
  // Without a provider the three policies are false, and without pricing the currency and prices
  // keep their defaults, so only Ref differs from an empty record.
  auto bare = DescriptorFromProvider("x", "", "", nullptr, false, {}, "", 0, std::nullopt);
  EXPECT_EQ(bare, (protocol::BrokerProviderDescriptor{.Ref = "x"}));
}

}  // namespace
}  // namespace kestovan::remote::broker
