/*
 * Answers chat requests in tests by route, a string that a caller's key function derives from the
 * request body. A request is recorded under its route and then gets the next queued reply, else
 * the route's fallback, else the default, else a 400 that names the route. The state is shared
 * between the Router and the handler it registers, and one mutex guards the queues, scripts and
 * records. The free functions read request bodies leniently: an unexpected shape gives an empty
 * result, not an exception.
 */
#include "testvendor/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestovan::testvendor {

// Looks at the first message alone; a system message further down is ignored.
std::string SystemMessage(const base::Json& body) {
  if (!body.is_object()) return {};
  auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array() || msgs->empty()) return {};
  const auto& first = msgs->front();
  if (!first.is_object()) return {};
  auto role = first.find("role");
  auto content = first.find("content");
  if (role == first.end() || *role != "system" || content == first.end() || !content->is_string()) {
    return {};
  }
  return content->get<std::string>();
}

std::string SystemFirstLine(const base::Json& body) {
  std::string s = SystemMessage(body);
  // Without a newline find() gives npos, which erase() would reject by throwing; capped to the
  // size it removes nothing. "a\nb" becomes "a".
  s.erase(std::min(s.find('\n'), s.size()));
  return s;
}

std::vector<std::string> MessageContents(const base::Json& body, std::string_view role) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("role") || m["role"] != role) continue;
    auto content = m.find("content");
    // Content that is missing or no string still adds "", so the result has one entry per message
    // of that role.
    out.push_back(content != m.end() && content->is_string() ? content->get<std::string>() : "");
  }
  return out;
}

std::vector<base::Json> OfferedFunctions(const base::Json& body) {
  std::vector<base::Json> out;
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) return out;
  for (const auto& t : body["tools"]) {
    if (t.is_object() && t.contains("function")) out.push_back(t["function"]);
  }
  return out;
}

struct Router::State {
  Key key;

  mutable std::mutex mu;
  std::map<std::string, std::deque<Reply>, std::less<>> queues;
  std::map<std::string, Script, std::less<>> fallbacks;
  DefaultScript fallback_all;
  std::map<std::string, std::vector<base::Json>, std::less<>> requests;

  Reply Answer(const RecordedRequest& r) {
    auto body = r.JSON();
    if (!body) {
      return ChatError(400, "testvendor: the request body is not JSON: " + body.error().Message());
    }
    std::string route;
    // The key function is the caller's and may throw on a body it doesn't expect; the client then
    // sees the reason as a 400.
    try {
      route = key(*body);
    } catch (const std::exception& e) {
      return ChatError(400, fmt::format("testvendor: cannot route the request: {}", e.what()));
    }

    // Copies taken under the lock, so the scripts can be called after it is released.
    Script script;
    DefaultScript all;
    int n = 0;
    {
      std::lock_guard lock(mu);
      auto& reqs = requests[route];
      reqs.push_back(std::move(*body));
      // Zero-based and counting every request of the route, queued replies included: after two of
      // those, a fallback is first called with 2.
      n = static_cast<int>(reqs.size()) - 1;
      if (auto q = queues.find(route); q != queues.end() && !q->second.empty()) {
        Reply reply = std::move(q->second.front());
        q->second.pop_front();
        return reply;
      }
      if (auto f = fallbacks.find(route); f != fallbacks.end()) {
        script = f->second;
      } else {
        all = fallback_all;
      }
    }
    // Scripts run unlocked: one may wait, or ask the router about other routes.
    if (script) return script(n);
    if (all) return all(route, n);
    return ChatError(400, fmt::format("testvendor: no reply scripted for route \"{}\"", route));
  }
};

Router::Router(Vendor& vendor, Key key, std::string path) : state_(std::make_shared<State>()) {
  state_->key = std::move(key);
  // The handler holds its own reference to the state, so it keeps working if the Router is
  // destroyed before the vendor.
  vendor.Handle(std::move(path),
                [state = state_](const RecordedRequest& r) { return state->Answer(r); });
}

// Adds to what is already queued. With times at 0 the queue stays empty, and Answer passes over an
// empty queue.
void Router::Queue(std::string route, Reply reply, int times) {
  std::lock_guard lock(state_->mu);
  auto& q = state_->queues[std::move(route)];
  for (int i = 0; i < times; i++) q.push_back(reply);
}

void Router::Fallback(std::string route, Reply reply) {
  Fallback(std::move(route), [reply = std::move(reply)](int) { return reply; });
}

void Router::Fallback(std::string route, Script script) {
  std::lock_guard lock(state_->mu);
  state_->fallbacks.insert_or_assign(std::move(route), std::move(script));
}

void Router::Default(DefaultScript script) {
  std::lock_guard lock(state_->mu);
  state_->fallback_all = std::move(script);
}

// Returns a copy, so later requests don't change what the test is looking at.
std::vector<base::Json> Router::Requests(std::string_view route) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->requests.find(route);
  return it == state_->requests.end() ? std::vector<base::Json>{} : it->second;
}

// Lists the routes that received a request, in sorted order rather than order of arrival.
std::vector<std::string> Router::Routes() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [route, reqs] : state_->requests) out.push_back(route);
  return out;
}

size_t Router::Queued(std::string_view route) const {
  std::lock_guard lock(state_->mu);
  auto q = state_->queues.find(route);
  return q == state_->queues.end() ? 0 : q->second.size();
}

}  // namespace kestovan::testvendor
