/*
 * Drives a Router with real HTTP posts to a Vendor and checks both the answers and what the router
 * recorded. routerChat builds a body, routerPost sends it, and routerCheck runs a table of cases
 * one at a time, so the order of the rows is the arrival order that queues and counters depend on.
 * The last test posts from several threads instead and compares its answers without regard to
 * order.
 */
#include "testvendor/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/context.h"
#include "netclient/netclient.h"

namespace kestovan::testvendor {
namespace {

using RouterStrings = std::vector<std::string>;

// The status and body of a chat post of body to vendor.
std::pair<int, std::string> routerPost(const Vendor& vendor, std::string body) {
  netclient::ProxySpec direct;
  direct.Mode = "off";
  auto client = netclient::NewHTTPClient({}, direct);
  // Status 0 stands for a failure before any HTTP answer; the error text takes the body's place,
  // so a failed comparison shows the cause.
  if (!client) return {0, client.error().Message()};
  netclient::Request req;
  req.method = "POST";
  req.url = vendor.URL() + kChatPath;
  req.headers.Add("Content-Type", "application/json");
  req.body = std::move(body);
  auto resp = client->Do(base::Background(), req);
  if (!resp) return {0, resp.error().Message()};
  auto all = resp->body->ReadAll(base::Background(), 1 << 20);
  // A failed read keeps the real status and returns the error text as the body.
  return {resp->status, all ? *all : all.error().Message()};
}

// An empty system text adds no system message at all, not an empty one. The user message is then
// at index 0 instead of 1, and the default key gives the route "".
std::string routerChat(std::string_view system, std::string_view user) {
  base::Json msgs = base::Json::array();
  if (!system.empty()) msgs.push_back({{"role", "system"}, {"content", system}});
  msgs.push_back({{"role", "user"}, {"content", user}});
  return base::CompactJson(base::Json{{"model", "m"}, {"messages", msgs}});
}

// A request and what the vendor must answer: the whole body, or (part) a text in it.
struct routerCase {
  std::string body;
  int status;
  std::string reply;
  // Set where the answer ends in an error text that the test does not pin down.
  bool part = false;
};

// Uses EXPECT throughout: after a mismatch the remaining cases are still posted, so one wrong
// answer does not leave later rows out of step with the queues.
void routerCheck(const Vendor& vendor, const std::vector<routerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, body] = routerPost(vendor, c.body);
    EXPECT_EQ(status, c.status);
    if (c.part) {
      EXPECT_NE(body.find(c.reply), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, c.reply);
    }
  }
}

TEST(RouterTest, RoutesBySystemFirstLineThenFallsBack) {
  Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  Router models(vendor);
  models.Queue("parent agent", Reply::Text(200, "p1"));
  models.Queue("parent agent", Reply::Text(200, "p2"));
  models.Queue("child agent", Reply::Text(200, "c1"), 2);
  models.Fallback("child agent", Reply::Text(200, "c-later"));
  // The vendor's own queue for the path goes first.
  vendor.Enqueue(kChatPath, Reply::Text(200, "vendor first"));

  // The routes are interleaved so that each queue has to advance by itself. The child route gets
  // c1 twice (b, d), then its fallback (e, f); the parent route gets p1 at c, p2 at g and has
  // nothing left at h. Row a takes the vendor's own reply and leaves p1 queued.
  const std::vector<routerCase> cases = {
      {routerChat("parent agent\nYou plan.", "a"), 200, "vendor first"},
      {routerChat("child agent\nYou look.", "b"), 200, "c1"},
      {routerChat("parent agent\nYou plan.", "c"), 200, "p1"},
      {routerChat("child agent", "d"), 200, "c1"},
      {routerChat("child agent", "e"), 200, "c-later"},
      {routerChat("child agent", "f"), 200, "c-later"},
      {routerChat("parent agent", "g"), 200, "p2"},
      {routerChat("parent agent", "h"), 400,
       R"({"error":{"message":"testvendor: no reply scripted for route \"parent agent\"","type":"error","code":400}})"},
      // No system message: the route "".
      {routerChat("", "i"), 400,
       R"({"error":{"message":"testvendor: no reply scripted for route \"\"","type":"error","code":400}})"},
      // Not JSON: on no route.
      {"{nope", 400, "testvendor: the request body is not JSON: ", true},
  };
  routerCheck(vendor, cases);

  // A route is listed once a request reaches it, even if that request failed: "" is here although
  // its only answer was a 400.
  EXPECT_EQ(models.Routes(), (RouterStrings{"", "child agent", "parent agent"}));
  RouterStrings parent_inputs;
  for (const auto& r : models.Requests("parent agent")) {
    // Index 1 is the user message, because these requests all carry a system message at index 0.
    parent_inputs.push_back(r["messages"][1]["content"]);
  }
  // The request the vendor answered itself is on no route.
  EXPECT_EQ(parent_inputs, (RouterStrings{"c", "g", "h"}));
  EXPECT_EQ(models.Requests("child agent").size(), 4u);
  EXPECT_TRUE(models.Requests("nobody").empty());
  EXPECT_EQ(models.Queued("child agent"), 0u);
  // The vendor counts all ten posts; the router holds eight of them (3 parent, 4 child, 1 for ""),
  // without the one answered by the vendor's queue and the one that is not JSON.
  EXPECT_EQ(vendor.RequestCount(), cases.size());
}

TEST(RouterTest, CustomKeyScriptsAndDefault) {
  Vendor vendor;
  // Routes by the last user message; a content that is no text cannot be routed.
  Router models(vendor, [](const base::Json& body) {
    // For the content [1] this get throws a type error, which the router turns into the 400 of the
    // last case.
    return body["messages"].back()["content"].get<std::string>();
  });
  models.Queue("a", Reply::Text(200, "a queued"));
  // The queued reply used up n = 0, so the script's first answer is "a script 1".
  models.Fallback("a", [](int n) { return Reply::Text(200, "a script " + std::to_string(n)); });
  // Here n runs per route: b sees 0 and then 1, although a request for a arrives in between.
  models.Default([](const std::string& route, int n) {
    return Reply::Text(200, "default " + route + " " + std::to_string(n));
  });

  routerCheck(vendor, {
                          {routerChat("", "a"), 200, "a queued"},
                          {routerChat("", "a"), 200, "a script 1"},
                          {routerChat("", "b"), 200, "default b 0"},
                          {routerChat("", "a"), 200, "a script 2"},
                          {routerChat("", "b"), 200, "default b 1"},
                          {R"({"messages":[{"role":"user","content":[1]}]})", 400,
                           "testvendor: cannot route the request: ", true},
                      });
  EXPECT_EQ(models.Routes(), (RouterStrings{"a", "b"}));
}

TEST(RouterTest, ConcurrentRequestsTakeEachQueuedReplyOnceAndOutliveTheRouter) {
  Vendor vendor;
  // Held by pointer so that the router can be destroyed while the vendor goes on serving.
  auto models = std::make_unique<Router>(vendor);
  constexpr int kPerRoute = 12;
  for (int i = 0; i < kPerRoute; i++) {
    models->Queue("left", Reply::Text(200, "left " + std::to_string(i)));
    models->Queue("right", Reply::Text(200, "right " + std::to_string(i)));
  }

  std::mutex mu;
  std::multiset<std::string> got;
  {
    // Four at a time: the server's listen backlog is small, and a refused connection attempt is
    // retried only after a second.
    constexpr int kSenders = 4;
    // The jthreads join at the end of this block, so got is complete and can be read without the
    // lock afterwards.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; t++) {
      senders.emplace_back([&, t] {
        // Sender t posts i = t, t + 4, ... below 24, six requests each. Odd i go to left and even
        // i to right, 12 per route, just as many as are queued. Two senders share each route and
        // so compete for its queue.
        for (int i = t; i < 2 * kPerRoute; i += kSenders) {
          auto [status, body] = routerPost(vendor, routerChat(i % 2 ? "left" : "right", "go"));
          // Locked only after the post has returned; locking earlier would serialize the requests.
          std::lock_guard lock(mu);
          got.insert(std::to_string(status) + " " + body);
        }
      });
    }
  }
  std::multiset<std::string> want;
  for (int i = 0; i < kPerRoute; i++) {
    want.insert("200 left " + std::to_string(i));
    want.insert("200 right " + std::to_string(i));
  }
  // Which sender gets which reply is open, so only the collection is compared. A reply given out
  // twice, or a 400 in place of one, would show as a difference.
  EXPECT_EQ(got, want);
  EXPECT_EQ(models->Requests("left").size(), static_cast<size_t>(kPerRoute));

  // The vendor's handler shares the router's state: requests after the router is gone still get
  // its replies.
  models->Fallback("left", Reply::Text(200, "still here"));
  models.reset();
  // The twelve queued replies for left are used up by now, so the fallback answers.
  EXPECT_EQ(routerPost(vendor, routerChat("left", "go")),
            (std::pair<int, std::string>{200, "still here"}));
}

}  // namespace
}  // namespace kestovan::testvendor
