// Several scripted models behind one chat path: a Router answers each request from the script of
// the route the request belongs to, by default the first line of its system message, so that a
// test scripts a parent agent, its children, a planner or a reviewer apart although they all post
// to the same vendor.
//
//   testvendor::Vendor vendor;
//   testvendor::Router models(vendor);
//   models.Queue("parent agent", ChatToolCalls({{"c1", "task", R"({"prompt":"look"})"}}));
//   models.Queue("parent agent", ChatText("done"));
//   models.Fallback("child agent", ChatText("nothing to report"));
//   ... run the agent ...
//   EXPECT_EQ(models.Requests("child agent").size(), 1u);
//
// A route answers from its queue first (replies in the order queued, one per request), then from
// its fallback; a route with neither gets the router's default, which fails the request with 400
// and "testvendor: no reply scripted for route \"<route>\"". A body that is not JSON, or whose
// route cannot be told, fails with 400 and is recorded on no route.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::testvendor {

// The content of a chat request's first message when that message has the role "system"; "" when
// it has another role, there is none, or its content is no text.
std::string SystemMessage(const base::Json& body);
// Its first line (up to the first "\n").
std::string SystemFirstLine(const base::Json& body);
// The contents of a chat request's messages with this role, in order ("" for a content that is no
// text).
std::vector<std::string> MessageContents(const base::Json& body, std::string_view role);
// The "function" objects of the tools a chat request offers, in order.
std::vector<base::Json> OfferedFunctions(const base::Json& body);

class Router {
 public:
  // The route of a request, from its body. May throw (a JSON type error, say): the request then
  // fails with 400.
  using Key = std::function<std::string(const base::Json& body)>;
  // The reply to request n (from 0) of a route: n counts every request of the route so far,
  // those answered from its queue included.
  using Script = std::function<Reply(int n)>;
  using DefaultScript = std::function<Reply(const std::string& route, int n)>;

  // Answers the requests to path on vendor once the vendor's own queue for path is empty (see
  // Vendor::Handle; the router replaces any handler of path). The router's state is shared with
  // the vendor's handler: either may go first.
  explicit Router(Vendor& vendor, Key key = SystemFirstLine, std::string path = kChatPath);

  // Queues reply `times` times for route.
  void Queue(std::string route, Reply reply, int times = 1);
  // Answers route with reply once its queue is empty, as often as asked.
  void Fallback(std::string route, Reply reply);
  // The same, with a reply made for each request.
  void Fallback(std::string route, Script script);
  // Answers every route that has neither a queued reply nor a fallback.
  void Default(DefaultScript script);

  // The bodies of the requests of one route, in arrival order.
  std::vector<base::Json> Requests(std::string_view route) const;
  // The routes that received requests, in order of their names.
  std::vector<std::string> Routes() const;
  // Replies still queued for route.
  size_t Queued(std::string_view route) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestovan::testvendor
