/*
 * Drives the scripted server with a real HTTP client over loopback and checks both what the client
 * reads and what the server recorded. Each test builds its own Vendor, queues replies, then sends
 * POSTs built by one helper through a client built by another. Where a reply has to wait, the test
 * first blocks on the gate's WaitReached, so that the step which follows (open, stop, close or
 * cancel) acts on a reply already at its gate. Requests that stall before their headers run in a
 * std::async task, because the call does not return until the reply does.
 */
#include "testvendor/testvendor.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "netclient/netclient.h"

namespace kestovan::testvendor {
namespace {

// Returned by value, so a test may use a temporary, as in Client().Do(...), and read the response
// body after that statement has ended.
netclient::HTTPClient Client() {
  netclient::ProxySpec direct;
  direct.Mode = "off";
  auto client = netclient::NewHTTPClient({}, direct);
  EXPECT_TRUE(client);
  return *client;
}

// The path is joined to URL() unchanged, so it must begin with a slash and may carry a query.
netclient::Request Post(const Vendor& v, std::string path, std::string body) {
  netclient::Request req;
  req.method = "POST";
  req.url = v.URL() + path;
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Authorization", "Bearer k1");
  req.body = std::move(body);
  return req;
}

TEST(VendorTest, QueuesRepliesPerPathAndRecordsTheWire) {
  Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  auto client = Client();
  vendor.Enqueue("/a", Reply::JSON(503, R"({"error":"busy"})").Header("Retry-After", "3"));
  vendor.Enqueue("/a", Reply::JSON(200, R"({"ok":true})"));
  vendor.Handle("/h", [](const RecordedRequest& r) { return Reply::Text(201, "echo " + r.body); });

  // Order matters, since the requests to /a use up its queue: 503, then 200, then 404 once it is
  // empty and neither a handler nor a fallback applies. The first case also shows that a query
  // does not affect which queue is used.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/a?x=1", 503, R"({"error":"busy"})"},
      {"/a", 200, R"({"ok":true})"},
      {"/a", 404, "testvendor: no reply scripted for POST /a"},
      {"/h", 201, "echo {\"n\":3}"},
  };
  for (const auto& c : cases) {
    auto resp = client.Do(base::Background(), Post(vendor, c.path, R"({"n":3})"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << c.path;
    auto body = resp->body->ReadAll(base::Background(), 1 << 20);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body) << c.path;
    if (c.status == 503) {
      EXPECT_EQ(resp->headers.Get("retry-after"), "3");
    }
  }

  // The loop waited for each response before sending the next request, so index 0 is surely the
  // one with the query.
  auto reqs = vendor.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[0].target, "/a?x=1");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer k1");
  // The client's Accept-Encoding is recorded although the vendor never compresses.
  EXPECT_TRUE(reqs[0].HasHeader("Accept-Encoding"));
  auto j = reqs[0].JSON();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["n"], 3);
  // The request answered with 404 counts too: it is recorded before a reply is chosen.
  EXPECT_EQ(vendor.Requests("/a").size(), 3u);
  EXPECT_EQ(vendor.Queued("/a"), 0u);
}

TEST(VendorTest, StreamPausesAtGateUntilOpened) {
  Vendor vendor;
  Gate gate;
  vendor.Enqueue("/s", Reply::SSE().Event("one").Pause(gate).Event("done", "two\nthree"));
  auto resp = Client().Do(base::Background(), Post(vendor, "/s", "{}"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp->headers.Get("Transfer-Encoding"), "chunked");
  auto& body = *resp->body;
  // Takes only the first line of the event "data: one\n\n"; its closing blank line stays unread
  // and becomes the leading newline of the rest below.
  auto line = body.ReadLine(base::Background(), 1024);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "data: one");
  // The client can read the first event before the server thread arrives at the gate, hence the
  // wait.
  ASSERT_TRUE(gate.WaitReached());
  EXPECT_FALSE(gate.IsOpen());
  gate.Open();
  auto rest = body.ReadAll(base::Background(), 1024);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, "\nevent: done\ndata: two\ndata: three\n\n");
}

TEST(VendorTest, DropCutsTheBodyOff) {
  Vendor vendor;
  vendor.Enqueue("/s", Reply::SSE().Event("one").Drop().Event("never"));
  // The 11 bytes of data are announced as a Content-Length of 12, because a drop adds one, so the
  // body ends one byte short. The chunked reply above lacks its last chunk instead.
  vendor.Enqueue("/l", Reply::JSON(200, R"({"partial":)").Drop());
  for (std::string path : {"/s", "/l"}) {
    auto resp = Client().Do(base::Background(), Post(vendor, path, "{}"));
    // The status and headers arrive intact in both cases; the cut shows only when the body is
    // read.
    ASSERT_TRUE(resp) << path;
    auto all = resp->body->ReadAll(base::Background(), 1024);
    ASSERT_FALSE(all) << path;
    EXPECT_TRUE(base::As<netclient::TransportError>(all.error())) << all.error().Message();
  }
}

TEST(VendorTest, StopReleasesStalledAndPausedReplies) {
  // Declared before the vendor, so that a failed assertion stops the vendor (releasing the
  // request) before the future waits for it.
  std::future<base::Result<netclient::Response>> stalled;
  Vendor vendor;
  Gate stall, pause;
  vendor.Enqueue("/stall", Reply::JSON(200, "{}").Stall(stall));
  vendor.Enqueue("/pause", Reply::SSE().Event("one").Pause(pause).Event("two"));
  auto client = Client();
  auto resp = client.Do(base::Background(), Post(vendor, "/pause", "{}"));
  ASSERT_TRUE(resp);
  ASSERT_TRUE(pause.WaitReached());
  stalled = std::async(std::launch::async,
                       [&] { return client.Do(base::Background(), Post(vendor, "/stall", "{}")); });
  ASSERT_TRUE(stall.WaitReached());
  // Both gates stay closed, so the waits can end only through the vendor's stop signal.
  vendor.Stop();
  // Neither reply was let through: both connections end without a complete reply.
  auto rest = resp->body->ReadAll(base::Background(), 1024);
  EXPECT_FALSE(rest);
  auto s = stalled.get();
  // A stalled reply that gives up sets 503 and a body provider that fails at once, so the client
  // may see either an error or that status.
  EXPECT_TRUE(!s || s->status != 200);
  EXPECT_EQ(vendor.RequestCount(), 2u);
}

TEST(VendorTest, ClientLeavingEndsAWaitingReplyAndFreesItsWorker) {
  std::future<base::Result<netclient::Response>> stalled;
  // One worker: a reply that kept waiting for a client that left would hold it, and the next
  // request would never be answered.
  Vendor vendor(Options{.threads = 1});
  Gate pause, stall;
  vendor.Enqueue("/pause", Reply::SSE().Event("one").Pause(pause).Event("two"));
  vendor.Enqueue("/stall", Reply::JSON(200, "{}").Stall(stall));
  vendor.Enqueue("/next", Reply::JSON(200, R"({"n":2})"));
  auto client = Client();

  // Gone while the body waits at a gate: the client closes the body after the first event.
  auto resp = client.Do(base::Background(), Post(vendor, "/pause", "{}"));
  ASSERT_TRUE(resp) << resp.error().Message();
  auto line = resp->body->ReadLine(base::Background(), 1024);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "data: one");
  ASSERT_TRUE(pause.WaitReached());
  resp->body->Close();
  // Left() rises once the server has noticed the closed connection; with the gate still shut, that
  // can only mean the reply gave up.
  ASSERT_TRUE(pause.WaitLeft());
  EXPECT_FALSE(pause.IsOpen());

  // Gone before the headers: the request's context is cancelled during a stall.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stalled = std::async(std::launch::async,
                       [&, ctx = ctx] { return client.Do(ctx, Post(vendor, "/stall", "{}")); });
  ASSERT_TRUE(stall.WaitReached());
  cancel();
  EXPECT_FALSE(stalled.get());
  ASSERT_TRUE(stall.WaitLeft());
  EXPECT_FALSE(stall.IsOpen());

  // The single worker has to be free of both abandoned replies before it can answer this.
  auto next = client.Do(base::Background(), Post(vendor, "/next", "{}"));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next->body->ReadAll(base::Background(), 1024), R"({"n":2})");
}

TEST(VendorTest, StallHoldsTheHeadersUntilReleased) {
  std::future<base::Result<netclient::Response>> pending;
  Vendor vendor;
  Gate gate;
  vendor.Enqueue("/x", Reply::JSON(200, R"({"a":1})").Stall(gate));
  auto client = Client();
  pending = std::async(std::launch::async,
                       [&] { return client.Do(base::Background(), Post(vendor, "/x", "{}")); });
  ASSERT_TRUE(gate.WaitReached());
  // A zero timeout only polls: the request is already at the stall, yet no response has come back.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.Open();
  auto resp = pending.get();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*resp->body->ReadAll(base::Background(), 1024), R"({"a":1})");
}

}  // namespace
}  // namespace kestovan::testvendor
