/*
 * Plays the platform's token, gateway and send endpoints on a Vendor, so a test can inspect what
 * an adapter sent. A token request stores a new token, later requests are checked against the
 * stored ones, and an accepted send is recorded and wakes the waiters. The handlers and the
 * test-facing methods share one State and meet under its mutex. The control endpoints go through
 * the same Setup and FailHTTP that a test calls directly, so both ways of driving the fake follow
 * the same rules.
 */
#include "testvendor/qq.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace kestovan::testvendor {

// Helpers of this file (in a namespace of its own: the package's sources compile in one batch).
namespace qqfake {
namespace {

constexpr std::string_view kSendPrefix = "/v2/";
constexpr std::string_view kSendSuffix = "/messages";

Reply jsonReply(int status, const base::Json& body) {
  return Reply::JSON(status, base::CompactJson(body));
}

Reply failure(int status, int code, std::string message) {
  base::Json body = base::Json::object();
  body["code"] = code;
  body["message"] = std::move(message);
  return jsonReply(status, body);
}

// A missing member, a non-string value and a non-object all read as empty text, so callers get by
// with one comparison.
std::string stringMember(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The kind and chat ID of a send path ("/v2/<kind>/<id>/messages", the raw request target).
std::optional<std::pair<std::string, std::string>> sendTarget(std::string_view target) {
  // The query has to go first: with "?x=1" still attached the suffix test below would fail.
  if (size_t q = target.find_first_of("?#"); q != std::string_view::npos) {
    target = target.substr(0, q);
  }
  if (!target.starts_with(kSendPrefix) || !target.ends_with(kSendSuffix)) return std::nullopt;
  // "/v2/users/u1/messages" has 21 characters; less 4 for the prefix and 9 for the suffix, the 8
  // of "users/u1" remain. In "/v2/messages" prefix and suffix share a slash, so 12 - 4 - 9 wraps
  // around to a huge length; substr clamps it to "messages", which has no slash and is turned down
  // next.
  std::string_view middle =
      target.substr(kSendPrefix.size(), target.size() - kSendPrefix.size() - kSendSuffix.size());
  const size_t slash = middle.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view kind = middle.substr(0, slash);
  std::string_view id = middle.substr(slash + 1);
  // The ID must be one non-empty path segment. This is tested while it is still escaped, so an
  // escaped slash inside an ID does not count as a separator; decoding comes last.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  if (kind != "users" && kind != "groups" && kind != "channels" && kind != "dms") {
    return std::nullopt;
  }
  return std::pair(std::string(kind), PercentDecode(id, false));
}

}  // namespace
}  // namespace qqfake

struct QQFake::State {
  // Guards the fields below. It is not recursive, so a method that holds it must not call another
  // one that locks.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string app_id;
  std::string secret;
  std::string gateway_url;
  // Held as a JSON value, here a text and not a number, so a test can serve any type; nullopt
  // drops the member from the answer.
  std::optional<base::Json> expires_in = base::Json("7200");
  // The transparent comparator lets checkAuth look up a string_view without building a string.
  std::set<std::string, std::less<>> tokens;
  // Its size numbers the next token. AddToken leaves it alone, so tokens added by hand do not
  // shift the numbering.
  std::vector<std::string> issued;
  int refuse_markdown = 0;  // < 0: always
  uint64_t next_message = 1;
  std::vector<QQSent> sent;

  Reply token(const RecordedRequest& r) {
    if (r.method != "POST") return qqfake::failure(405, 405, "method not allowed");
    auto body = r.JSON();
    if (!body || !body->is_object()) return qqfake::failure(400, 400, "body is no JSON object");
    // Held to the end, so that taking a number and storing the token are one step; two requests at
    // once could otherwise both become "qq-token-1".
    std::lock_guard lock(mu);
    if (qqfake::stringMember(*body, "appId") != app_id ||
        qqfake::stringMember(*body, "clientSecret") != secret) {
      return qqfake::failure(401, 100016, "invalid appid or secret");
    }
    std::string t = fmt::format("qq-token-{}", issued.size() + 1);
    issued.push_back(t);
    tokens.insert(t);
    base::Json answer = base::Json::object();
    answer["access_token"] = t;
    if (expires_in) answer["expires_in"] = *expires_in;
    return qqfake::jsonReply(200, answer);
  }

  // The reply of a request whose credential is refused; none when it is accepted.
  std::optional<Reply> checkAuth(const RecordedRequest& r, bool need_app_id) const {
    const std::string auth = r.Header("Authorization");
    std::lock_guard lock(mu);
    // "QQBot " is 6 characters long, so the rest from offset 6 is the token. The prefix test runs
    // first and guarantees that the offset lies within the text.
    if (!auth.starts_with("QQBot ") || !tokens.contains(std::string_view(auth).substr(6))) {
      return qqfake::failure(401, 11244, "invalid token");
    }
    if (need_app_id && r.Header("X-Union-Appid") != app_id) {
      return qqfake::failure(401, 11241, "X-Union-Appid does not match the token");
    }
    return std::nullopt;
  }

  Reply gateway(const RecordedRequest& r) {
    // Comes before the lock because checkAuth takes and releases the same mutex itself.
    if (auto bad = checkAuth(r, false)) return *bad;
    std::lock_guard lock(mu);
    return qqfake::jsonReply(200, base::Json{{"url", gateway_url}});
  }

  // Checks run from the outside in: path, method, credentials, content type, body. A request with
  // several errors gets the reply of the first one, and none of these refusals is recorded.
  Reply send(const RecordedRequest& r) {
    auto target = qqfake::sendTarget(r.target);
    if (!target) {
      return Reply::Text(404,
                         fmt::format("testvendor: no reply scripted for {} {}", r.method, r.path));
    }
    if (r.method != "POST") return qqfake::failure(405, 405, "method not allowed");
    if (auto bad = checkAuth(r, true)) return *bad;
    // A prefix test, so that parameters such as "; charset=utf-8" are accepted.
    if (!r.Header("Content-Type").starts_with("application/json")) {
      return qqfake::failure(400, 40034, "content type must be application/json");
    }
    auto body = r.JSON();
    if (!body || !body->is_object() || !body->contains("msg_type")) {
      return qqfake::failure(400, 40034, "body is no message object");
    }
    // Worked out before the body is moved into the record below. The test above ensured that
    // "msg_type" exists, so this lookup does not insert a null member.
    const bool markdown = (*body)["msg_type"] == 2 && body->contains("markdown");
    QQSent s;
    s.path = r.path;
    s.kind = target->first;
    s.chat_id = target->second;
    s.authorization = r.Header("Authorization");
    s.app_id = r.Header("X-Union-Appid");
    s.body = std::move(*body);
    {
      std::lock_guard lock(mu);
      // The refusal comes before numbering and recording, so a refused message uses up no ID and
      // does not show in Sent(). With a count of 2, two Markdown sends fail and the third is
      // recorded; a negative count is not decremented and so keeps refusing.
      if (markdown && refuse_markdown != 0) {
        if (refuse_markdown > 0) --refuse_markdown;
        return qqfake::failure(400, 304003, "markdown is not allowed for this bot");
      }
      s.id = fmt::format("qq-msg-{}", next_message++);
      // Copied rather than moved, since the answer below still needs the ID.
      sent.push_back(s);
    }
    cv.notify_all();
    base::Json answer = base::Json::object();
    answer["id"] = s.id;
    answer["timestamp"] = "2026-01-02T03:04:05+08:00";
    return qqfake::jsonReply(200, answer);
  }
};

QQFake::QQFake(QQOptions opts)
    : state_(std::make_shared<State>()), vendor_(std::move(opts.vendor)) {
  state_->app_id = std::move(opts.app_id);
  state_->secret = std::move(opts.secret);
  state_->gateway_url = std::move(opts.gateway_url);
  // The handlers share ownership of the state through this copy; the setup and fail handlers below
  // also capture this.
  auto st = state_;
  vendor_.Handle(std::string(kQQTokenPath),
                 [st](const RecordedRequest& r) { return st->token(r); });
  vendor_.Handle(std::string(kQQGatewayPath),
                 [st](const RecordedRequest& r) { return st->gateway(r); });
  // Send paths contain the chat ID and cannot be registered as fixed paths, so send() sorts them
  // out and answers 404 to the rest.
  vendor_.Fallback([st](const RecordedRequest& r) { return st->send(r); });

  // Control endpoints for the program mode.
  auto ok = [] { return qqfake::jsonReply(200, base::Json{{"ok", true}}); };
  auto bad = [](std::string what) { return Reply::Text(400, "qq fake: " + what + "\n"); };
  vendor_.Handle("/testvendor/qq/setup", [this, ok, bad](const RecordedRequest& r) -> Reply {
    // An empty body counts as an empty setup, which changes nothing and is answered with ok.
    auto body = r.body.empty() ? base::Result<base::Json>(base::Json::object()) : r.JSON();
    if (!body || !body->is_object()) return bad("control body is no JSON object");
    if (base::Error err = Setup(*body)) return bad(err.Message());
    return ok();
  });
  vendor_.Handle("/testvendor/qq/fail", [this, ok, bad](const RecordedRequest& r) -> Reply {
    auto body = r.JSON();
    if (!body || !body->is_object()) return bad("control body is no JSON object");
    const std::string path = qqfake::stringMember(*body, "path");
    auto status = body->find("status");
    auto times = body->find("times");
    // "times" may be missing and then means 1; "body" is not checked, and anything but a text
    // gives an empty reply body.
    if (path.empty() || status == body->end() || !status->is_number_integer() ||
        (times != body->end() && !times->is_number_integer())) {
      return bad("fail needs a path, an integer status and an integer times");
    }
    FailHTTP(path, status->get<int>(), qqfake::stringMember(*body, "body"),
             times == body->end() ? 1 : times->get<int>());
    return ok();
  });
  vendor_.Handle("/testvendor/qq/sent", [st](const RecordedRequest&) {
    base::Json messages = base::Json::array();
    std::lock_guard lock(st->mu);
    for (const QQSent& s : st->sent) {
      base::Json m = base::Json::object();
      m["path"] = s.path;
      m["chat_type"] = s.kind;
      m["chat_id"] = s.chat_id;
      m["body"] = s.body;
      m["id"] = s.id;
      messages.push_back(std::move(m));
    }
    return qqfake::jsonReply(200, base::Json{{"messages", std::move(messages)}});
  });
}

// Stops the server while the members still exist, because two of the control handlers use this.
QQFake::~QQFake() { vendor_.Stop(); }

void QQFake::SetCredentials(std::string app_id, std::string secret) {
  std::lock_guard lock(state_->mu);
  state_->app_id = std::move(app_id);
  state_->secret = std::move(secret);
}

void QQFake::SetExpiresIn(std::optional<base::Json> value) {
  std::lock_guard lock(state_->mu);
  state_->expires_in = std::move(value);
}

std::vector<std::string> QQFake::IssuedTokens() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

void QQFake::AddToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.insert(std::move(token));
}

void QQFake::SetGatewayURL(std::string url) {
  std::lock_guard lock(state_->mu);
  state_->gateway_url = std::move(url);
}

// Replaces what is left of an earlier count instead of adding to it; 0 ends the refusals.
void QQFake::RefuseMarkdown(int times) {
  std::lock_guard lock(state_->mu);
  state_->refuse_markdown = times;
}

std::vector<QQSent> QQFake::Sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

// Counts the messages recorded since construction, not since the call, so it returns at once if n
// are already there. On a timeout the result is false.
bool QQFake::WaitSent(size_t n, base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->sent.size() >= n; });
}

void QQFake::FailHTTP(std::string_view path, int status, std::string body, int times) {
  vendor_.Enqueue(std::string(path), Reply::Text(status, std::move(body)), times);
}

// Applied key by key: when one fails, those handled before it stay in effect. The setters lock for
// themselves, so the mutex must not be held across the loop.
base::Error QQFake::Setup(const base::Json& setup) {
  auto fail = [](std::string what) {
    return base::NewError("testvendor: qq setup: " + std::move(what));
  };
  if (!setup.is_object()) return fail("not an object");
  for (const auto& [key, value] : setup.items()) {
    if (key == "app_id" || key == "secret" || key == "gateway_url") {
      if (!value.is_string()) return fail(key + " is no string");
      std::lock_guard lock(state_->mu);
      std::string& field = key == "app_id"   ? state_->app_id
                           : key == "secret" ? state_->secret
                                             : state_->gateway_url;
      field = value.get<std::string>();
    } else if (key == "expires_in") {
      SetExpiresIn(value.is_null() ? std::nullopt : std::optional<base::Json>(value));
    } else if (key == "tokens") {
      if (!value.is_array()) return fail("tokens is no list");
      // All entries are checked before the first is added, so a list with a bad entry adds no
      // token.
      for (const base::Json& t : value) {
        if (!t.is_string()) return fail("a token is no string");
      }
      for (const base::Json& t : value) AddToken(t.get<std::string>());
    } else if (key == "refuse_markdown") {
      if (!value.is_number_integer()) return fail("refuse_markdown is no integer");
      RefuseMarkdown(value.get<int>());
    } else {
      return fail("unknown key " + base::Quote(key));
    }
  }
  return {};
}

}  // namespace kestovan::testvendor
