#include "testvendor/ilink.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"

namespace kestovan::testvendor {

// Helpers of this file (in a namespace of its own: the package's sources compile in one batch).
namespace ilinkfake {
namespace {

constexpr std::string_view kCursorPrefix = "sync:";

// The first value of a query parameter of a request target; none when absent.
std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

Reply jsonReply(const base::Json& body) { return Reply::JSON(200, base::CompactJson(body)); }

Reply retReply(int ret, std::string errmsg) {
  base::Json body = base::Json::object();
  body["ret"] = ret;
  body["errcode"] = ret;
  body["errmsg"] = std::move(errmsg);
  return jsonReply(body);
}

Reply badRequest(std::string_view what) {
  return Reply::Text(400, fmt::format("ilink fake: {}\n", what));
}

std::string stringMember(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hasStringMember(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string();
}

}  // namespace
}  // namespace ilinkfake

IlinkLoginStep IlinkLoginStep::Status(std::string status) {
  IlinkLoginStep step;
  step.body["status"] = std::move(status);
  return step;
}

IlinkLoginStep IlinkLoginStep::Redirect(std::string host) {
  IlinkLoginStep step = Status("scaned_but_redirect");
  step.body["redirect_host"] = std::move(host);
  return step;
}

IlinkLoginStep IlinkLoginStep::Confirmed(const IlinkBot& bot) {
  IlinkLoginStep step = Status("confirmed");
  if (!bot.bot_id.empty()) step.body["ilink_bot_id"] = bot.bot_id;
  if (!bot.token.empty()) step.body["bot_token"] = bot.token;
  if (!bot.base_url.empty()) step.body["baseurl"] = bot.base_url;
  if (!bot.user_id.empty()) step.body["ilink_user_id"] = bot.user_id;
  return step;
}

IlinkLoginStep IlinkLoginStep::Raw(base::Json body) {
  IlinkLoginStep step;
  step.body = std::move(body);
  return step;
}

struct IlinkFake::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  base::Duration hold;
  bool stopping = false;

  // Login.
  std::deque<std::pair<std::string, std::string>> queued_codes;
  std::vector<std::string> issued;
  std::vector<IlinkLoginStep> steps;
  size_t next_step = 0;

  // The bot.
  std::set<std::string, std::less<>> tokens;
  std::set<std::string, std::less<>> context_tokens;
  struct Entry {
    bool update = false;
    base::Json value;
  };
  std::vector<Entry> log;
  size_t acked = 0;  // the largest cursor a request sent
  uint64_t release_gen = 0;
  int held = 0;
  uint64_t next_message_id = 1;
  std::vector<IlinkSent> sent;
  std::vector<IlinkTyping> typing;

  std::string newMessageID(char lead) { return fmt::format("{}{:019d}", lead, next_message_id++); }

  void push(bool update, base::Json value) {
    {
      std::lock_guard lock(mu);
      if (!update && value.is_object()) {
        if (!value.contains("message_id")) value["message_id"] = base::RawJson(newMessageID('8'));
        if (std::string ctx = ilinkfake::stringMember(value, "context_token"); !ctx.empty()) {
          context_tokens.insert(ctx);
        }
      }
      log.push_back(Entry{update, std::move(value)});
    }
    cv.notify_all();
  }

  // The checks of every request, and of a POST's credential; a reply when one fails.
  std::optional<Reply> checkHeaders(const RecordedRequest& r) const {
    if (r.Header("iLink-App-Id") != "bot")
      return ilinkfake::badRequest("missing header iLink-App-Id: bot");
    if (!r.HasHeader("iLink-App-ClientVersion")) {
      return ilinkfake::badRequest("missing header iLink-App-ClientVersion");
    }
    return std::nullopt;
  }

  std::optional<Reply> checkPost(const RecordedRequest& r, base::Json& body) const {
    if (auto bad = checkHeaders(r)) return bad;
    if (r.method != "POST") return ilinkfake::badRequest("method " + r.method + " not allowed");
    if (!r.Header("Content-Type").starts_with("application/json")) {
      return ilinkfake::badRequest("missing header Content-Type: application/json");
    }
    if (r.Header("X-WECHAT-UIN").empty())
      return ilinkfake::badRequest("missing header X-WECHAT-UIN");
    auto parsed = r.JSON();
    if (!parsed || !parsed->is_object()) return ilinkfake::badRequest("body is no JSON object");
    body = std::move(*parsed);
    auto info = body.find("base_info");
    if (info == body.end() || ilinkfake::stringMember(*info, "channel_version").empty()) {
      return ilinkfake::badRequest("body lacks base_info.channel_version");
    }
    const std::string auth = r.Header("Authorization");
    bool known = false;
    {
      std::lock_guard lock(mu);
      known = auth.starts_with("Bearer ") && tokens.contains(std::string_view(auth).substr(7));
    }
    if (r.Header("AuthorizationType") != "ilink_bot_token" || !known) {
      return ilinkfake::retReply(kIlinkRetSession, "session timeout");
    }
    return std::nullopt;
  }

  bool contextTokenValid(const base::Json& obj) const {
    const std::string ctx = ilinkfake::stringMember(obj, "context_token");
    std::lock_guard lock(mu);
    return ctx.empty() || context_tokens.contains(ctx);
  }

  Reply qrcode(const RecordedRequest& r) {
    if (auto bad = checkHeaders(r)) return *bad;
    if (ilinkfake::queryParam(r.target, "bot_type") != "3")
      return ilinkfake::badRequest("bot_type must be 3");
    std::string code, link;
    {
      std::lock_guard lock(mu);
      if (!queued_codes.empty()) {
        std::tie(code, link) = std::move(queued_codes.front());
        queued_codes.pop_front();
      } else {
        code = fmt::format("qr-{}", issued.size() + 1);
        link = "https://qr.ilink.test/" + code;
      }
      issued.push_back(code);
    }
    base::Json body = base::Json::object();
    body["qrcode"] = code;
    if (!link.empty()) body["qrcode_img_content"] = link;
    return ilinkfake::jsonReply(body);
  }

  Reply qrStatus(const RecordedRequest& r) {
    if (auto bad = checkHeaders(r)) return *bad;
    const std::string code = ilinkfake::queryParam(r.target, "qrcode").value_or("");
    base::Json body;
    {
      std::lock_guard lock(mu);
      if (std::find(issued.begin(), issued.end(), code) == issued.end()) {
        body = IlinkLoginStep::Status("expired").body;
      } else if (steps.empty()) {
        body = IlinkLoginStep::Status("wait").body;
      } else {
        body = steps[std::min(next_step, steps.size() - 1)].body;
        if (next_step < steps.size()) ++next_step;
        if (ilinkfake::stringMember(body, "status") == "confirmed") {
          if (std::string t = ilinkfake::stringMember(body, "bot_token"); !t.empty())
            tokens.insert(t);
        }
      }
    }
    return ilinkfake::jsonReply(body);
  }

  Reply getUpdates(const RecordedRequest& r) {
    base::Json req;
    if (auto bad = checkPost(r, req)) return *bad;
    const std::string cursor = ilinkfake::stringMember(req, "get_updates_buf");
    std::unique_lock lock(mu);
    size_t from = acked;
    if (cursor.starts_with(ilinkfake::kCursorPrefix)) {
      try {
        from = std::min<size_t>(std::stoull(cursor.substr(ilinkfake::kCursorPrefix.size())),
                                log.size());
      } catch (...) {
        from = acked;
      }
    }
    acked = std::max(acked, from);
    const uint64_t gen = release_gen;
    const auto deadline = std::chrono::steady_clock::now() + hold;
    ++held;
    cv.notify_all();
    cv.wait_until(lock, deadline,
                  [&] { return stopping || release_gen != gen || log.size() > from; });
    --held;
    base::Json msgs = base::Json::array();
    base::Json updates = base::Json::array();
    for (size_t i = from; i < log.size(); ++i) {
      (log[i].update ? updates : msgs).push_back(log[i].value);
    }
    base::Json body = base::Json::object();
    body["ret"] = 0;
    body["errcode"] = 0;
    body["errmsg"] = "";
    body["msgs"] = std::move(msgs);
    body["updates"] = std::move(updates);
    body["has_more"] = false;
    body["get_updates_buf"] = fmt::format("{}{}", ilinkfake::kCursorPrefix, log.size());
    body["longpolling_timeout_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(hold).count();
    lock.unlock();
    cv.notify_all();
    return ilinkfake::jsonReply(body);
  }

  Reply sendMessage(const RecordedRequest& r) {
    base::Json req;
    if (auto bad = checkPost(r, req)) return *bad;
    auto msg = req.find("msg");
    if (msg == req.end() || !msg->is_object()) return ilinkfake::badRequest("body lacks msg");
    IlinkSent s;
    s.to = ilinkfake::stringMember(*msg, "to_user_id");
    if (s.to.empty()) return ilinkfake::badRequest("msg lacks to_user_id");
    if (auto items = msg->find("item_list"); items != msg->end() && items->is_array()) {
      for (const base::Json& item : *items) {
        auto type = item.find("type");
        auto text = item.find("text_item");
        if (type == item.end() || !type->is_number() || type->get<int>() != 1 ||
            text == item.end()) {
          continue;
        }
        if (!s.text.empty()) s.text += "\n";
        s.text += ilinkfake::stringMember(*text, "text");
      }
    }
    s.has_context_token = ilinkfake::hasStringMember(*msg, "context_token");
    s.context_token = ilinkfake::stringMember(*msg, "context_token");
    s.client_id = ilinkfake::stringMember(*msg, "client_id");
    s.body = req;
    if (!contextTokenValid(*msg))
      return ilinkfake::retReply(kIlinkRetContextToken, "invalid context_token");
    {
      std::lock_guard lock(mu);
      s.message_id = newMessageID('7');
      sent.push_back(s);
    }
    cv.notify_all();
    base::Json body = base::Json::object();
    body["ret"] = 0;
    body["errcode"] = 0;
    body["message_id"] = base::RawJson(s.message_id);
    return ilinkfake::jsonReply(body);
  }

  Reply sendTyping(const RecordedRequest& r) {
    base::Json req;
    if (auto bad = checkPost(r, req)) return *bad;
    IlinkTyping t;
    t.user = ilinkfake::stringMember(req, "ilink_user_id");
    if (auto st = req.find("status"); st != req.end() && st->is_number_integer()) {
      t.status = st->get<int>();
    }
    t.has_context_token = ilinkfake::hasStringMember(req, "context_token");
    t.context_token = ilinkfake::stringMember(req, "context_token");
    if (!contextTokenValid(req))
      return ilinkfake::retReply(kIlinkRetContextToken, "invalid context_token");
    {
      std::lock_guard lock(mu);
      typing.push_back(t);
    }
    cv.notify_all();
    base::Json body = base::Json::object();
    body["ret"] = 0;
    return ilinkfake::jsonReply(body);
  }
};

IlinkFake::IlinkFake(IlinkOptions opts)
    : state_(std::make_shared<State>()), vendor_(std::move(opts.vendor)) {
  state_->hold = opts.hold;
  auto st = state_;
  vendor_.Handle(std::string(kIlinkQRCodePath),
                 [st](const RecordedRequest& r) { return st->qrcode(r); });
  vendor_.Handle(std::string(kIlinkQRStatusPath),
                 [st](const RecordedRequest& r) { return st->qrStatus(r); });
  vendor_.Handle(std::string(kIlinkGetUpdatesPath),
                 [st](const RecordedRequest& r) { return st->getUpdates(r); });
  vendor_.Handle(std::string(kIlinkSendMessagePath),
                 [st](const RecordedRequest& r) { return st->sendMessage(r); });
  vendor_.Handle(std::string(kIlinkSendTypingPath),
                 [st](const RecordedRequest& r) { return st->sendTyping(r); });

  // Control endpoints for the program mode.
  auto ok = [] { return ilinkfake::jsonReply(base::Json{{"ok", true}}); };
  // Control bodies keep their numbers as written, as the setup file does: an ID of 20 digits
  // reaches the client unchanged.
  auto control = [this, ok](const RecordedRequest& r) -> Reply {
    auto body = r.body.empty() ? base::Result<base::Json>(base::Json::object())
                               : base::ParseJsonKeepNumbers(r.body);
    if (!body || !body->is_object()) return ilinkfake::badRequest("control body is no JSON object");
    if (base::Error err = Setup(*body)) return ilinkfake::badRequest(err.Message());
    return ok();
  };
  vendor_.Handle("/testvendor/ilink/push", control);
  vendor_.Handle("/testvendor/ilink/tokens", control);
  vendor_.Handle("/testvendor/ilink/login", [this, ok](const RecordedRequest& r) -> Reply {
    auto body = base::ParseJsonKeepNumbers(r.body);
    if (!body || !body->is_object()) return ilinkfake::badRequest("control body is no JSON object");
    base::Json setup = base::Json::object();
    if (auto steps = body->find("steps"); steps != body->end()) setup["login"] = *steps;
    if (base::Error err = Setup(setup)) return ilinkfake::badRequest(err.Message());
    return ok();
  });
  vendor_.Handle("/testvendor/ilink/release", [this, ok](const RecordedRequest&) {
    ReleasePolls();
    return ok();
  });
  vendor_.Handle("/testvendor/ilink/expire_context_tokens", [this, ok](const RecordedRequest&) {
    ExpireContextTokens();
    return ok();
  });
  vendor_.Handle("/testvendor/ilink/sent", [st](const RecordedRequest&) {
    base::Json body = base::Json::object();
    body["messages"] = base::Json::array();
    body["typing"] = base::Json::array();
    std::lock_guard lock(st->mu);
    for (const IlinkSent& s : st->sent) body["messages"].push_back(s.body);
    for (const IlinkTyping& t : st->typing) {
      base::Json j = base::Json::object();
      j["ilink_user_id"] = t.user;
      j["status"] = t.status;
      if (t.has_context_token) j["context_token"] = t.context_token;
      body["typing"].push_back(std::move(j));
    }
    return ilinkfake::jsonReply(body);
  });
}

IlinkFake::~IlinkFake() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  vendor_.Stop();
}

void IlinkFake::ScriptLogin(std::vector<IlinkLoginStep> steps) {
  std::lock_guard lock(state_->mu);
  state_->steps = std::move(steps);
  state_->next_step = 0;
}

void IlinkFake::QueueQRCode(std::string code, std::string image_link) {
  std::lock_guard lock(state_->mu);
  state_->queued_codes.emplace_back(std::move(code), std::move(image_link));
}

std::vector<std::string> IlinkFake::IssuedQRCodes() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

void IlinkFake::AddToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.insert(std::move(token));
}

void IlinkFake::PushMessage(base::Json msg) { state_->push(false, std::move(msg)); }
void IlinkFake::PushUpdate(base::Json update) { state_->push(true, std::move(update)); }

base::Json IlinkFake::TextMessage(std::string from, std::string text, std::string context_token,
                                  std::string room) {
  base::Json msg = base::Json::object();
  msg["from_user_id"] = std::move(from);
  msg["to_user_id"] = "bot";
  if (!room.empty()) msg["room_id"] = std::move(room);
  msg["msg_type"] = 1;
  if (!context_token.empty()) msg["context_token"] = std::move(context_token);
  base::Json item = base::Json::object();
  item["type"] = 1;
  item["text_item"] = base::Json{{"text", std::move(text)}};
  msg["item_list"] = base::Json::array({std::move(item)});
  return msg;
}

void IlinkFake::ReleasePolls() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->release_gen;
  }
  state_->cv.notify_all();
}

int IlinkFake::HeldPolls() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

bool IlinkFake::WaitHeldPolls(int n, base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->held >= n; });
}

void IlinkFake::ExpireContextTokens() {
  std::lock_guard lock(state_->mu);
  state_->context_tokens.clear();
}

std::vector<IlinkSent> IlinkFake::Sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

std::vector<IlinkTyping> IlinkFake::Typing() const {
  std::lock_guard lock(state_->mu);
  return state_->typing;
}

bool IlinkFake::WaitSent(size_t n, base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->sent.size() >= n; });
}

void IlinkFake::FailRet(std::string_view path, int ret, int errcode, std::string errmsg,
                        int times) {
  base::Json body = base::Json::object();
  body["ret"] = ret;
  body["errcode"] = errcode;
  body["errmsg"] = std::move(errmsg);
  vendor_.Enqueue(std::string(path), ilinkfake::jsonReply(body), times);
}

void IlinkFake::FailHTTP(std::string_view path, int status, std::string body, int times) {
  vendor_.Enqueue(std::string(path), Reply::Text(status, std::move(body)), times);
}

base::Error IlinkFake::Setup(const base::Json& setup) {
  auto fail = [](std::string what) {
    return base::NewError("testvendor: ilink setup: " + std::move(what));
  };
  if (!setup.is_object()) return fail("not an object");
  for (const auto& [key, value] : setup.items()) {
    if (key == "hold_ms") {
      // A number as parsed, or as written (ParseJsonKeepNumbers).
      base::Json ms = value;
      if (base::IsRawJson(value)) {
        auto parsed = base::ParseJson(base::RawJsonText(value));
        if (!parsed) return fail("bad hold_ms");
        ms = std::move(*parsed);
      }
      if (!ms.is_number_integer() || ms.get<int64_t>() < 0) return fail("bad hold_ms");
      std::lock_guard lock(state_->mu);
      state_->hold = std::chrono::milliseconds(ms.get<int64_t>());
    } else if (key == "tokens") {
      if (!value.is_array()) return fail("tokens is no list");
      for (const base::Json& t : value) {
        if (!t.is_string()) return fail("a token is no string");
        AddToken(t.get<std::string>());
      }
    } else if (key == "login") {
      if (!value.is_array()) return fail("login is no list");
      std::vector<IlinkLoginStep> steps;
      for (const base::Json& s : value) {
        if (!s.is_object()) return fail("a login step is no object");
        steps.push_back(IlinkLoginStep::Raw(s));
      }
      ScriptLogin(std::move(steps));
    } else if (key == "msgs" || key == "updates") {
      if (!value.is_array()) return fail(key + " is no list");
      for (const base::Json& m : value) {
        if (!m.is_object()) return fail("an entry of " + key + " is no object");
      }
      for (const base::Json& m : value) state_->push(key == "updates", m);
    } else {
      return fail("unknown key " + base::Quote(key));
    }
  }
  return {};
}

}  // namespace kestovan::testvendor
