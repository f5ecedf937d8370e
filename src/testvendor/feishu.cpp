/*
 * Answers HTTP calls under /open-apis/ from memory, standing in for the Feishu server in tests,
 * and records what it was sent. A request goes through State::serve, which parses and records it,
 * takes the next scripted failure and the delay for its endpoint, and lets answer() choose the
 * handler. One mutex guards the state that handlers and the test's own threads share, and a
 * condition variable wakes the Wait calls when something is recorded. Setup and the control paths
 * under /testvendor/feishu/ change the same state from JSON. The static event builders need no
 * running fake; they share only a process-wide ID counter.
 */
#include "testvendor/feishu.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"

namespace kestovan::testvendor {

// Helpers of this file (in a namespace of its own: the package's sources compile in one batch).
namespace feishufake {
namespace {

// Empty fields are kept, so there is always at least one entry: "/a/b" gives "", "a" and "b", and
// an empty string gives one empty view. The views point into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    // Without a separator, at is npos and substr takes the whole rest, so the last field needs no
    // case of its own.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s = s.substr(at + 1);
  }
}

// The first value of a repeated key wins, because try_emplace leaves an existing entry alone. A
// key without "=" gets an empty value: "a=1&a=2&b" gives a as "1" and b as "".
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  if (q.empty()) return out;
  for (std::string_view pair : split(q, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k = PercentDecode(pair.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    out.try_emplace(std::move(k), std::move(v));
  }
  return out;
}

// Names are compared without regard to ASCII case and the first match wins. A missing header gives
// an empty string, which a caller cannot tell from an empty value.
std::string headerOf(const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::ToLowerASCII(k) == base::ToLowerASCII(name)) return v;
  }
  return {};
}

// A parameter of a header value ("name=value" or name="value"), after the first ";".
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  size_t semi = value.find(';');
  // At the top of each turn semi is the index of a ";" in value. A parameter is read to its end
  // even when its name does not match, since that is how the next ";" is found: in form-data;
  // name="a;b"; filename="c" the one inside the quotes is skipped.
  while (semi != std::string_view::npos) {
    std::string_view rest = base::TrimSpace(value.substr(semi + 1));
    size_t eq = rest.find('=');
    // A parameter without "=" ends the search, so those after it are not looked at.
    if (eq == std::string_view::npos) return std::nullopt;
    const bool match = base::LowerTrimmed(rest.substr(0, eq)) == base::ToLowerASCII(name);
    rest = base::TrimSpace(rest.substr(eq + 1));
    std::string v;
    size_t used = 0;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        v += rest[i];
      }
      // i stands on the closing quote and the 1 steps past it. When the quote is missing, i is
      // already the size, and the minimum keeps the substr below in range.
      used = std::min(i + 1, rest.size());
    } else {
      used = std::min(rest.find(';'), rest.size());
      v = std::string(base::TrimSpace(rest.substr(0, used)));
    }
    if (match) return v;
    std::string_view after = rest.substr(used);
    size_t next = after.find(';');
    if (next == std::string_view::npos) return std::nullopt;
    // value now begins with the next ";", which is why semi restarts at 0.
    value = after.substr(next);
    semi = 0;
  }
  return std::nullopt;
}

// The parts of a multipart/form-data body; none when it is not one.
std::vector<FeishuFormPart> parseMultipart(std::string_view content_type, std::string_view body) {
  std::vector<FeishuFormPart> out;
  if (!base::ToLowerASCII(content_type).starts_with("multipart/form-data")) return out;
  auto boundary = headerParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return out;
  const std::string delim = "--" + *boundary;
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    at += delim.size();
    // After a delimiter, "--" marks the end of the body and a line break starts another part.
    // Anything else stops the parsing, and the parts read so far are returned.
    if (body.substr(at, 2) == "--") break;  // the closing delimiter
    if (body.substr(at, 2) != "\r\n") break;
    at += 2;
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    // The delimiter is searched together with the line break before it, so that break does not
    // become part of the value. The search starts right after the blank line, which lets an empty
    // value match at once. A part with no delimiter after it is dropped.
    const size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) break;
    FeishuFormPart part;
    for (std::string_view line : split(body.substr(at, head_end - at), '\n')) {
      // The header block is split at "\n" only, so the "\r" of each line ending is still there.
      if (line.ends_with('\r')) line.remove_suffix(1);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = base::LowerTrimmed(line.substr(0, colon));
      std::string_view value = base::TrimSpace(line.substr(colon + 1));
      if (name == "content-disposition") {
        // A missing parameter becomes an empty string, so an ordinary form field ends up with an
        // empty file_name.
        part.name = PercentDecode(headerParam(value, "name").value_or(""), false);
        part.file_name = PercentDecode(headerParam(value, "filename").value_or(""), false);
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    // The value is cut out by position and not by lines, so binary data with zero bytes or line
    // breaks comes through unchanged.
    part.value = std::string(body.substr(head_end + 4, next - head_end - 4));
    out.push_back(std::move(part));
    // The 2 skips the line break, which puts at on the delimiter itself, where the top of the loop
    // expects it.
    at = next + 2;
  }
  return out;
}

Reply jsonReply(int status, const base::Json& body) {
  return Reply::JSON(status, base::CompactJson(body));
}

// A value that is no object, a missing key and a member of another type all give an empty string.
// Handlers rely on this to treat a wrong type like a missing field.
std::string stringMember(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// comparison.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Works on bytes, not characters, so the two bytes of "ä" become %C3%A4. Letters, digits and the
// four marks tested here are kept as they are.
std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Shared by the static builders, which have no fake and hold no lock, hence the atomic. It is
// separate from State::next_id, which numbers what the fake itself hands out.
std::atomic<uint64_t> nextBuilt{1};

// The counter moves only when v is empty. Event and message IDs draw on it together, so a first
// MessageEvent without IDs gets ev_1 and then om_in_2.
std::string orNext(const std::string& v, std::string_view prefix) {
  return v.empty() ? fmt::format("{}{}", prefix, nextBuilt++) : v;
}

}  // namespace
}  // namespace feishufake

std::string FeishuRequest::Header(std::string_view name) const {
  return feishufake::headerOf(headers, name);
}

// Returns the first part with this name, or null. The pointer leads into parts, so it is valid
// only while the request lives and parts is unchanged.
const FeishuFormPart* FeishuRequest::Part(std::string_view name) const {
  for (const FeishuFormPart& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Everything a running fake knows. The members are guarded by mu, which is not recursive: a method
// that locks it must not call another that does. parse, route and the body builders touch no
// shared members and run without the lock.
struct FeishuFake::State {
  FeishuOptions opts;
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  // One planned failure. kCode uses code, with body as its message; kHTTP uses status and body;
  // kDrop uses none of them.
  struct Scripted {
    enum class Kind { kCode, kHTTP, kDrop } kind = Kind::kCode;
    int status = 200;
    int64_t code = 0;
    std::string body;
  };
  // Failures wait here in order for an endpoint, and a request uses up one. An emptied queue stays
  // in the map, so finding the key does not mean there is an entry. Unlike in delays, the key ""
  // matches only requests that have no route.
  std::map<std::string, std::deque<Scripted>, std::less<>> scripted;
  std::map<std::string, base::Duration, std::less<>> delays;  // "" = every endpoint

  // Keeps the tokens in the order they were handed out, also after InvalidateTokens has emptied
  // valid.
  std::vector<std::string> issued;
  std::set<std::string, std::less<>> valid;
  std::map<std::string, std::string, std::less<>> users;
  struct Resource {
    std::string data, file_name, content_type;
  };
  // The key is the message ID with the file key, so a file is served only under the message it was
  // set for.
  std::map<std::pair<std::string, std::string>, Resource> resources;
  std::map<std::string, std::string, std::less<>> uuids;  // uuid -> message ID
  // One counter serves tokens, messages, reactions and uploads, so the numbers of one kind have
  // gaps: after the token t-fake-000001 the first message is om_2.
  uint64_t next_id = 1;

  // These four lists only grow. A deleted reaction stays in its list with a flag, so tests can
  // look at the whole history.
  std::vector<FeishuRequest> requests;
  std::vector<FeishuMessage> messages;
  std::vector<FeishuEdit> edits;
  std::vector<FeishuReaction> reactions;

  // The endpoint and path parameters of a request, from its raw target.
  static std::string route(std::string_view method, std::string_view raw_path,
                           std::map<std::string, std::string>& params) {
    // The path is split while still encoded, so an ID holding %2F stays in one segment; param
    // decodes it afterwards.
    std::vector<std::string_view> seg = feishufake::split(raw_path, '/');
    if (seg.size() < 2 || !seg[0].empty() || seg[1] != "open-apis") return {};
    // Dropping the empty segment and "open-apis" sets the indexes used below: in
    // /open-apis/im/v1/messages/om_1/reply the message ID is then at 3.
    seg.erase(seg.begin(), seg.begin() + 2);
    // Matches the segment count exactly; "*" stands for one segment that is not empty.
    auto is = [&](std::initializer_list<std::string_view> want) {
      if (seg.size() != want.size()) return false;
      size_t i = 0;
      for (std::string_view w : want) {
        if (w != "*" && seg[i] != w) return false;
        if (w == "*" && seg[i].empty()) return false;
        ++i;
      }
      return true;
    };
    auto param = [&](std::string name, size_t i) {
      params[std::move(name)] = PercentDecode(seg[i], false);
    };
    if (method == "POST" && is({"auth", "v3", "tenant_access_token", "internal"})) {
      return std::string(kFeishuToken);
    }
    if (method == "GET" && is({"bot", "v3", "info"})) return std::string(kFeishuBotInfo);
    if (method == "GET" && is({"contact", "v3", "users", "*"})) {
      param("user_id", 3);
      return std::string(kFeishuUser);
    }
    if (method == "POST" && is({"im", "v1", "messages"})) return std::string(kFeishuCreate);
    if (method == "POST" && is({"im", "v1", "images"})) return std::string(kFeishuImageUpload);
    if (method == "POST" && is({"im", "v1", "files"})) return std::string(kFeishuFileUpload);
    // A bare message path has a route only for PATCH. With another method the result is empty,
    // though message_id is already in params.
    if (seg.size() >= 4 && is({"im", "v1", "messages", "*"})) {
      param("message_id", 3);
      if (method == "PATCH") return std::string(kFeishuPatch);
      return {};
    }
    // This makes sure that segment 3 exists and is not empty before param reads it. The routes
    // after it all lie below a message.
    if (seg.size() < 5 || seg[0] != "im" || seg[1] != "v1" || seg[2] != "messages" ||
        seg[3].empty()) {
      return {};
    }
    param("message_id", 3);
    if (method == "POST" && is({"im", "v1", "messages", "*", "reply"})) {
      return std::string(kFeishuReply);
    }
    if (method == "POST" && is({"im", "v1", "messages", "*", "reactions"})) {
      return std::string(kFeishuReactionAdd);
    }
    if (method == "DELETE" && is({"im", "v1", "messages", "*", "reactions", "*"})) {
      param("reaction_id", 5);
      return std::string(kFeishuReactionDelete);
    }
    if (method == "GET" && is({"im", "v1", "messages", "*", "resources", "*"})) {
      param("file_key", 5);
      return std::string(kFeishuResource);
    }
    return {};
  }

  // Routing uses the raw target and not r.path, because route has to see the segments before they
  // are decoded.
  FeishuRequest parse(const RecordedRequest& r) const {
    FeishuRequest q;
    q.method = r.method;
    q.path = r.path;
    q.target = r.target;
    q.headers = r.headers;
    q.raw = r.body;
    std::string_view target = r.target;
    size_t qm = target.find('?');
    std::string_view raw_path = target.substr(0, qm);
    if (qm != std::string_view::npos) q.query = feishufake::parseQuery(target.substr(qm + 1));
    q.endpoint = route(r.method, raw_path, q.params);
    const std::string ct = r.Header("Content-Type");
    if (base::ToLowerASCII(ct).starts_with("multipart/")) {
      q.parts = feishufake::parseMultipart(ct, r.body);
    } else if (!r.body.empty()) {
      // A body that does not parse is no error here: q.body keeps its default, and the handler
      // that misses a field answers with its own code. The raw text is still in q.raw.
      if (auto v = base::ParseJson(r.body)) q.body = std::move(*v);
    }
    return q;
  }

  // The caller must hold mu, as next_id is a plain integer.
  std::string newID(std::string_view prefix) { return fmt::format("{}{}", prefix, next_id++); }

  Reply serve(const RecordedRequest& r) {
    FeishuRequest q = parse(r);
    std::optional<Scripted> script;
    base::Duration delay{};
    {
      // Recording the request and taking its script happen under one lock, so two requests at the
      // same time cannot get the same scripted entry.
      std::lock_guard lock(mu);
      requests.push_back(q);
      if (auto it = scripted.find(q.endpoint); it != scripted.end() && !it->second.empty()) {
        script = std::move(it->second.front());
        it->second.pop_front();
      }
      // A delay set for the endpoint replaces the general one under ""; the two are not added.
      if (auto it = delays.find(q.endpoint); it != delays.end()) {
        delay = it->second;
      } else if (auto all = delays.find(""); all != delays.end()) {
        delay = all->second;
      }
    }
    // Waiters are woken before the answer is worked out. A WaitRequests that returns therefore
    // says that the request came in, not that its effect is in place or its reply sent.
    cv.notify_all();
    // answer and its handlers lock mu themselves, so the block above must have released it.
    Answer a = answer(q, script);
    Reply reply(a.status);
    reply.Header("Content-Type", a.body.second);
    for (auto& [k, v] : a.headers) reply.Header(std::move(k), std::move(v));
    if (delay > base::Duration::zero()) reply.Delay(delay);
    // For a dropped reply half of the body goes out before the connection is cut, so the client
    // sees a body that breaks off and not a short one that looks complete.
    if (script && script->kind == Scripted::Kind::kDrop) {
      reply.Raw(a.body.first.substr(0, a.body.first.size() / 2)).Drop();
    } else {
      reply.Raw(std::move(a.body.first));
    }
    return reply;
  }

  using Body = std::pair<std::string, std::string>;  // (bytes, content type)
  // What a handler returns, before serve adds the delay or the cut. The constructor is not
  // explicit so that handlers can write {status, body}.
  struct Answer {
    int status = 200;
    Body body;
    std::vector<std::pair<std::string, std::string>> headers;
    Answer(int st, Body b) : status(st), body(std::move(b)) {}  // NOLINT: from {status, body}
  };

  static Body json(const base::Json& v) { return {base::CompactJson(v), "application/json"}; }
  // Builds the body only. The caller picks the HTTP status, since some refusals here use 400 and
  // others 200 with a code that is not zero.
  static Body code(int64_t c, std::string_view msg) {
    base::Json v = base::Json::object();
    v["code"] = c;
    v["msg"] = std::string(msg);
    return json(v);
  }
  static Body data(base::Json d) {
    base::Json v = base::Json::object();
    v["code"] = 0;
    v["msg"] = "success";
    v["data"] = std::move(d);
    return json(v);
  }

  // The order of the checks matters. A script goes first, so a planned failure needs neither a
  // route nor a valid token and changes no messages, reactions or tokens. The token endpoint comes
  // before the bearer check, because its caller has no token yet; the remaining endpoints need
  // one.
  Answer answer(const FeishuRequest& q, const std::optional<Scripted>& script) {
    if (script && script->kind == Scripted::Kind::kCode)
      return {200, code(script->code, script->body)};
    // A dropped answer is cut off before the endpoint did anything.
    if (script && script->kind == Scripted::Kind::kDrop) return {200, code(0, "success")};
    if (script && script->kind == Scripted::Kind::kHTTP) {
      return {script->status, {script->body, "text/plain; charset=utf-8"}};
    }
    if (q.endpoint.empty()) return {404, code(404, "feishu fake: no route")};
    if (q.endpoint == kFeishuToken) return token(q);
    {
      const std::string auth = q.Header("Authorization");
      std::lock_guard lock(mu);
      // The 7 is the length of "Bearer ". The prefix is tested first, so substr cannot start past
      // the end. The lock ends with this block because the handlers below take it again.
      if (!auth.starts_with("Bearer ") || !valid.contains(std::string_view(auth).substr(7))) {
        return {400, code(kFeishuCodeInvalidToken, "invalid access token")};
      }
    }
    if (q.endpoint == kFeishuBotInfo) {
      base::Json v = base::Json::object();
      v["code"] = 0;
      v["msg"] = "ok";
      std::lock_guard lock(mu);
      // The bot object sits beside code and msg and not under "data", so the data() helper does
      // not fit here.
      v["bot"] = base::Json{{"open_id", opts.bot_open_id}, {"app_name", opts.bot_name}};
      return {200, json(v)};
    }
    if (q.endpoint == kFeishuUser) return user(q);
    if (q.endpoint == kFeishuCreate || q.endpoint == kFeishuReply) return send(q);
    if (q.endpoint == kFeishuPatch) {
      const std::string content = feishufake::stringMember(q.body, "content");
      // The content has to be a string that itself holds JSON; an object placed there directly
      // reads as empty and is refused.
      if (content.empty() || !base::ValidJson(content))
        return {400, code(230001, "invalid content")};
      {
        std::lock_guard lock(mu);
        // The message ID is not looked up in messages, so a test can edit one that the fake never
        // sent. at() finds the ID because route sets it for this endpoint.
        edits.push_back(FeishuEdit{q.params.at("message_id"), content});
      }
      cv.notify_all();
      return {200, data(base::Json::object())};
    }
    if (q.endpoint == kFeishuReactionAdd) return reactionAdd(q);
    if (q.endpoint == kFeishuReactionDelete) return reactionDelete(q);
    if (q.endpoint == kFeishuResource) return resource(q);
    // Only the two upload endpoints are left at this point. A route added later needs its own
    // branch above, or it would be answered as a file upload.
    return upload(q);
  }

  // Hands out a new token on each accepted call, and earlier ones stay valid until
  // InvalidateTokens. The expiry is only reported to the client; the fake does not count it down.
  Answer token(const FeishuRequest& q) {
    std::string t;
    int64_t expire = 0;
    {
      std::lock_guard lock(mu);
      if (feishufake::stringMember(q.body, "app_id") != opts.app_id ||
          feishufake::stringMember(q.body, "app_secret") != opts.app_secret) {
        return {200, code(kFeishuCodeBadCredentials, "app secret invalid")};
      }
      // Read under the lock, because Setup may change the options while requests are being served.
      expire = opts.token_expire;
      t = fmt::format("t-fake-{:06d}", next_id++);
      issued.push_back(t);
      valid.insert(t);
    }
    base::Json v = base::Json::object();
    v["code"] = 0;
    v["msg"] = "ok";
    v["tenant_access_token"] = t;
    v["expire"] = expire;
    return {200, json(v)};
  }

  // The lookup takes only open_id as the ID type. A user that was not set up gets HTTP 200 with a
  // code that is not zero, so a client has to look at the code as well.
  Answer user(const FeishuRequest& q) {
    auto type = q.query.find("user_id_type");
    if (type == q.query.end() || type->second != "open_id") {
      return {400, code(99992402, "field validation failed: user_id_type")};
    }
    const std::string& id = q.params.at("user_id");
    std::lock_guard lock(mu);
    auto it = users.find(id);
    if (it == users.end()) return {200, code(41050, "no user authority error")};
    return {200, data(base::Json{{"user", {{"open_id", id}, {"name", it->second}}}})};
  }

  // Serves both a new message and a reply. A new one takes its chat from the body; a reply takes
  // its parent from the path and is recorded with an empty chat_id.
  Answer send(const FeishuRequest& q) {
    const bool create = q.endpoint == kFeishuCreate;
    FeishuMessage m;
    if (create) {
      auto type = q.query.find("receive_id_type");
      if (type == q.query.end() || type->second != "chat_id") {
        return {400, code(99992402, "field validation failed: receive_id_type")};
      }
      m.chat_id = feishufake::stringMember(q.body, "receive_id");
      if (m.chat_id.empty()) return {400, code(99992402, "field validation failed: receive_id")};
    } else {
      m.reply_to = q.params.at("message_id");
    }
    m.msg_type = feishufake::stringMember(q.body, "msg_type");
    m.content = feishufake::stringMember(q.body, "content");
    m.uuid = feishufake::stringMember(q.body, "uuid");
    if (m.msg_type.empty() || m.content.empty() || !base::ValidJson(m.content)) {
      return {400, code(230001, "invalid msg_type or content")};
    }
    {
      std::lock_guard lock(mu);
      // A uuid makes a send repeatable: a second send with the same one gets the first message ID
      // and is not recorded again, even if its content differs. An empty uuid is mapped to end(),
      // so such messages are always new.
      if (auto seen = m.uuid.empty() ? uuids.end() : uuids.find(m.uuid); seen != uuids.end()) {
        m.message_id = seen->second;
      } else {
        m.message_id = newID("om_");
        if (!m.uuid.empty()) uuids[m.uuid] = m.message_id;
        messages.push_back(m);
      }
    }
    cv.notify_all();
    base::Json d = base::Json::object();
    d["message_id"] = m.message_id;
    d["msg_type"] = m.msg_type;
    if (!m.chat_id.empty()) d["chat_id"] = m.chat_id;
    if (!m.reply_to.empty()) d["parent_id"] = m.reply_to;
    return {200, data(std::move(d))};
  }

  Answer reactionAdd(const FeishuRequest& q) {
    std::string emoji;
    // The emoji name sits one level down, under reaction_type. If the body is no object or lacks
    // that member, emoji stays empty and the request is refused below.
    if (auto rt = q.body.is_object() ? q.body.find("reaction_type") : q.body.end();
        q.body.is_object() && rt != q.body.end()) {
      emoji = feishufake::stringMember(*rt, "emoji_type");
    }
    if (emoji.empty()) return {400, code(231001, "reaction type is invalid")};
    FeishuReaction r{q.params.at("message_id"), "", emoji, false};
    {
      std::lock_guard lock(mu);
      // The ID is filled in here and not above, because newID needs the lock.
      r.reaction_id = newID("r_");
      reactions.push_back(r);
    }
    cv.notify_all();
    return {200, data(base::Json{{"reaction_id", r.reaction_id},
                                 {"reaction_type", {{"emoji_type", emoji}}}})};
  }

  Answer reactionDelete(const FeishuRequest& q) {
    std::lock_guard lock(mu);
    for (FeishuReaction& r : reactions) {
      if (r.message_id == q.params.at("message_id") &&
          r.reaction_id == q.params.at("reaction_id") && !r.deleted) {
        // The entry is marked and not erased, so WaitReactionsDeleted can count it. Because marked
        // ones are skipped, deleting the same reaction twice gives the error below.
        r.deleted = true;
        cv.notify_all();
        return {200, data(base::Json{{"reaction_id", r.reaction_id}})};
      }
    }
    return {200, code(231003, "the reaction does not exist")};
  }

  Answer resource(const FeishuRequest& q) {
    auto type = q.query.find("type");
    // The type must be one of these two words, but it is not compared with what was stored.
    if (type == q.query.end() || (type->second != "image" && type->second != "file")) {
      return {400, code(234001, "invalid type")};
    }
    Resource res;
    {
      std::lock_guard lock(mu);
      auto it = resources.find({q.params.at("message_id"), q.params.at("file_key")});
      if (it == resources.end()) return {400, code(234003, "file not in message")};
      // The copy lets the reply be built after the lock is released, while SetResource may replace
      // the entry.
      res = it->second;
    }
    std::string cd;
    if (!res.file_name.empty()) {
      cd = "attachment; filename=\"";
      for (char c : res.file_name) {
        if (c == '"' || c == '\\') cd += '\\';
        // The plain filename can carry only ASCII, so other bytes become "_" one by one and the
        // real name follows in filename*. For "ä.txt" this gives filename="__.txt";
        // filename*=UTF-8''%C3%A4.txt.
        cd += feishufake::isASCII(std::string_view(&c, 1)) ? c : '_';
      }
      cd += "\"";
      if (!feishufake::isASCII(res.file_name)) {
        cd += "; filename*=UTF-8''" + feishufake::percentEncode(res.file_name);
      }
    }
    Answer a(200,
             {res.data, res.content_type.empty() ? "application/octet-stream" : res.content_type});
    if (!cd.empty()) a.headers.emplace_back("Content-Disposition", std::move(cd));
    return a;
  }

  // Checks that the form fields are there and returns a new key. The data is not stored under that
  // key, so a download needs SetResource first.
  Answer upload(const FeishuRequest& q) {
    const bool image = q.endpoint == kFeishuImageUpload;
    auto missing = [&](std::string_view name) {
      const FeishuFormPart* p = q.Part(name);
      // An empty value counts as missing, so an upload of an empty file is refused.
      return p == nullptr || p->value.empty();
    };
    if (image ? (missing("image_type") || missing("image"))
              : (missing("file_type") || missing("file_name") || missing("file"))) {
      return {400, code(234001, "invalid request param")};
    }
    std::lock_guard lock(mu);
    if (image) return {200, data(base::Json{{"image_key", newID("img_v2_")}})};
    return {200, data(base::Json{{"file_key", newID("file_v2_")}})};
  }
};

// Members are initialised in the order the class declares them, so opts_ has to come before
// vendor_ there: it copies opts before opts.vendor is moved out.
FeishuFake::FeishuFake(FeishuOptions opts)
    : opts_(opts), state_(std::make_shared<State>()), vendor_(std::move(opts.vendor)) {
  state_->opts = opts_;
  state_->opts.vendor = {};
  // The fallback holds the state by shared pointer, which keeps it alive as long as the handler
  // exists. The control handlers below capture this instead and need the fake itself.
  auto st = state_;
  vendor_.Fallback([st](const RecordedRequest& r) { return st->serve(r); });

  // Control endpoints for the program mode.
  auto control = [this](std::string_view key) {
    // The key is copied into a string, since the handler outlives this call.
    return [this, key = std::string(key)](const RecordedRequest& r) -> Reply {
      // An empty body counts as {}, which lets Setup name what is missing instead of reporting a
      // parse error.
      auto body =
          r.body.empty() ? base::Result<base::Json>(base::Json::object()) : base::ParseJson(r.body);
      if (!body || !body->is_object()) {
        return Reply::Text(400, "feishu fake: control body is no JSON object\n");
      }
      base::Json setup = base::Json::object();
      if (key == "fail") {
        setup["fail"] = base::Json::array({*body});
      } else if (key == "delay") {
        setup["delay"] = *body;
      } else if (key == "user") {
        setup["users"] = base::Json::object();
        // Without an open_id the key is empty, which Setup refuses; without a name the user is
        // stored with an empty one.
        setup["users"][feishufake::stringMember(*body, "open_id")] =
            feishufake::stringMember(*body, "name");
      } else if (key == "resource") {
        setup["resources"] = base::Json::array({*body});
      }
      if (base::Error err = Setup(setup)) return Reply::Text(400, err.Message() + "\n");
      return feishufake::jsonReply(200, base::Json{{"ok", true}});
    };
  };
  for (std::string_view key : {"fail", "delay", "user", "resource"}) {
    vendor_.Handle("/testvendor/feishu/" + std::string(key), control(key));
  }
  vendor_.Handle("/testvendor/feishu/invalidate_tokens", [this](const RecordedRequest&) {
    InvalidateTokens();
    return feishufake::jsonReply(200, base::Json{{"ok", true}});
  });
  vendor_.Handle("/testvendor/feishu/requests", [this](const RecordedRequest&) {
    base::Json body = base::Json::object();
    body["requests"] = base::Json::array();
    // The four lists are copied one after another, each under its own lock, so with requests still
    // arriving they may show slightly different moments.
    for (const FeishuRequest& r : Requests()) body["requests"].push_back(FeishuRequestJSON(r));
    body["messages"] = base::Json::array();
    for (const FeishuMessage& m : Messages()) {
      body["messages"].push_back(base::Json{{"message_id", m.message_id},
                                            {"chat_id", m.chat_id},
                                            {"reply_to", m.reply_to},
                                            {"msg_type", m.msg_type},
                                            {"content", m.content},
                                            {"uuid", m.uuid}});
    }
    body["edits"] = base::Json::array();
    for (const FeishuEdit& e : Edits()) {
      body["edits"].push_back(base::Json{{"message_id", e.message_id}, {"content", e.content}});
    }
    body["reactions"] = base::Json::array();
    for (const FeishuReaction& r : Reactions()) {
      body["reactions"].push_back(base::Json{{"message_id", r.message_id},
                                             {"reaction_id", r.reaction_id},
                                             {"emoji_type", r.emoji_type},
                                             {"deleted", r.deleted}});
    }
    return feishufake::jsonReply(200, body);
  });
}

// The control handlers hold this, so the vendor is stopped before any member is destroyed.
FeishuFake::~FeishuFake() { vendor_.Stop(); }

void FeishuFake::SetUser(std::string open_id, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->users[std::move(open_id)] = std::move(name);
}

// Setting the same message and file key again replaces the earlier resource.
void FeishuFake::SetResource(std::string message_id, std::string file_key, std::string data,
                             std::string file_name, std::string content_type) {
  std::lock_guard lock(state_->mu);
  state_->resources[{std::move(message_id), std::move(file_key)}] =
      State::Resource{std::move(data), std::move(file_name), std::move(content_type)};
}

// Later calls with an old token get kFeishuCodeInvalidToken until the client fetches a new one.
// The list of issued tokens is kept.
void FeishuFake::InvalidateTokens() {
  std::lock_guard lock(state_->mu);
  state_->valid.clear();
}

std::vector<std::string> FeishuFake::IssuedTokens() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

// Entries are added behind those already waiting for the endpoint. After FailCode for two times
// and Drop for one, the first two requests get the code, the third is cut and the fourth is
// answered normally. A count of zero or less adds nothing.
void FeishuFake::FailCode(std::string_view endpoint, int64_t code, std::string msg, int times) {
  std::lock_guard lock(state_->mu);
  auto& q = state_->scripted[std::string(endpoint)];
  for (int i = 0; i < times; ++i) {
    q.push_back(State::Scripted{State::Scripted::Kind::kCode, 200, code, msg});
  }
}

// The body goes out as plain text with this status, in place of the usual JSON with a code. It
// shares the queue with FailCode and Drop.
void FeishuFake::FailHTTP(std::string_view endpoint, int status, std::string body, int times) {
  std::lock_guard lock(state_->mu);
  auto& q = state_->scripted[std::string(endpoint)];
  for (int i = 0; i < times; ++i) {
    q.push_back(State::Scripted{State::Scripted::Kind::kHTTP, status, 0, body});
  }
}

void FeishuFake::Drop(std::string_view endpoint, int times) {
  std::lock_guard lock(state_->mu);
  auto& q = state_->scripted[std::string(endpoint)];
  for (int i = 0; i < times; ++i) q.push_back(State::Scripted{State::Scripted::Kind::kDrop});
}

void FeishuFake::SetDelay(std::string_view endpoint, base::Duration d) {
  std::lock_guard lock(state_->mu);
  // Zero or less removes the entry. An endpoint whose own delay is removed falls back to the
  // general one under "", so zero does not exempt it.
  if (d <= base::Duration::zero()) {
    state_->delays.erase(std::string(endpoint));
  } else {
    state_->delays[std::string(endpoint)] = d;
  }
}

std::vector<FeishuRequest> FeishuFake::Requests(std::string_view endpoint) const {
  std::lock_guard lock(state_->mu);
  // An empty name returns everything, including requests without a route, whose endpoint is empty
  // as well.
  if (endpoint.empty()) return state_->requests;
  std::vector<FeishuRequest> out;
  for (const FeishuRequest& r : state_->requests) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::vector<FeishuMessage> FeishuFake::Messages() const {
  std::lock_guard lock(state_->mu);
  return state_->messages;
}

std::vector<FeishuEdit> FeishuFake::Edits() const {
  std::lock_guard lock(state_->mu);
  return state_->edits;
}

std::vector<FeishuReaction> FeishuFake::Reactions() const {
  std::lock_guard lock(state_->mu);
  return state_->reactions;
}

// Counts from the start of the fake, not from this call, so n has to include earlier requests.
// Returns false if the limit passes first; n of 0 is true at once.
bool FeishuFake::WaitRequests(std::string_view endpoint, size_t n, base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const FeishuRequest& r : state_->requests) {
      if (endpoint.empty() || r.endpoint == endpoint) ++count;
    }
    return count >= n;
  });
}

bool FeishuFake::WaitReactionsDeleted(size_t n, base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    size_t count = 0;
    // Counts the marked entries, so a reaction that was added but not deleted adds nothing.
    for (const FeishuReaction& r : state_->reactions) count += r.deleted ? 1 : 0;
    return count >= n;
  });
}

// A repeated send with a known uuid adds no message and does not move this count.
bool FeishuFake::WaitMessages(size_t n, base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->messages.size() >= n; });
}

namespace feishufake {
namespace {

// Apart from the IDs that orNext makes, the fields are fixed or come from the caller. To deliver
// the same event twice, a test has to set event_id, because an empty one gets a new number on each
// build.
base::Json header(const std::string& token, const std::string& event_id, std::string_view type) {
  base::Json h = base::Json::object();
  h["event_id"] = orNext(event_id, "ev_");
  h["event_type"] = std::string(type);
  h["create_time"] = "1700000000000";
  h["token"] = token;
  h["app_id"] = "cli_test";
  h["tenant_key"] = "tenant";
  return h;
}

// Empty IDs are left out and not written as "". With none given the object is empty, which
// CardAction tests for.
base::Json ids(const std::string& open_id, const std::string& union_id,
               const std::string& user_id) {
  base::Json v = base::Json::object();
  if (!union_id.empty()) v["union_id"] = union_id;
  if (!user_id.empty()) v["user_id"] = user_id;
  if (!open_id.empty()) v["open_id"] = open_id;
  return v;
}

base::Json mentions(const std::vector<FeishuMention>& list) {
  base::Json out = base::Json::array();
  for (const FeishuMention& m : list) {
    base::Json j = base::Json::object();
    j["key"] = m.key;
    j["id"] = base::Json{{"open_id", m.open_id}};
    j["name"] = m.name;
    j["tenant_key"] = "tenant";
    out.push_back(std::move(j));
  }
  return out;
}

// The content is JSON inside a string: the text hi becomes the string {"text":"hi"}, whose quotes
// are escaped again when the event is written. A given content wins over text and is not checked,
// so a test can send a broken one.
std::string contentOf(const FeishuMessageSpec& s) {
  if (!s.content.empty()) return s.content;
  return base::CompactJson(base::Json{{"text", s.text}});
}

// The message members shared by both layouts (the type under type_key).
base::Json messageMembers(const FeishuMessageSpec& s, std::string_view type_key) {
  base::Json m = base::Json::object();
  m["message_id"] = orNext(s.message_id, "om_in_");
  // Replies and threads are told by these members being there, so empty ones are omitted.
  if (!s.root_id.empty()) m["root_id"] = s.root_id;
  if (!s.parent_id.empty()) m["parent_id"] = s.parent_id;
  if (!s.thread_id.empty()) m["thread_id"] = s.thread_id;
  m["create_time"] = "1700000000000";
  m["chat_id"] = s.chat_id;
  m["chat_type"] = s.chat_type;
  m[std::string(type_key)] = s.msg_type;
  m["content"] = contentOf(s);
  if (!s.mentions.empty()) m["mentions"] = mentions(s.mentions);
  return m;
}

base::Json sender(const FeishuMessageSpec& s) {
  return base::Json{{"sender_id", ids(s.open_id, s.union_id, s.user_id)},
                    {"sender_type", "user"},
                    {"tenant_key", "tenant"}};
}

}  // namespace
}  // namespace feishufake

// Builds the nested layout: event holds sender and message side by side, and the type is called
// message_type. The header is built first and so takes the lower number when both IDs are
// generated.
base::Json FeishuFake::MessageEvent(const FeishuMessageSpec& spec) {
  base::Json env = base::Json::object();
  env["schema"] = "2.0";
  env["header"] = feishufake::header(spec.token, spec.event_id, "im.message.receive_v1");
  env["event"] = base::Json{{"sender", feishufake::sender(spec)},
                            {"message", feishufake::messageMembers(spec, "message_type")}};
  return env;
}

base::Json FeishuFake::FlatMessageEvent(const FeishuMessageSpec& spec) {
  base::Json env = base::Json::object();
  env["schema"] = "2.0";
  env["header"] = feishufake::header(spec.token, spec.event_id, "im.message.receive_v1");
  // In the flat layout the message members lie directly in event, with sender among them, and the
  // type is called msg_type.
  base::Json ev = feishufake::messageMembers(spec, "msg_type");
  ev["sender"] = feishufake::sender(spec);
  env["event"] = std::move(ev);
  return env;
}

base::Json FeishuFake::CardAction(const FeishuCardActionSpec& spec) {
  base::Json op = feishufake::ids(spec.open_id, spec.union_id, spec.user_id);
  base::Json op_id =
      feishufake::ids(spec.operator_open_id, spec.operator_union_id, spec.operator_user_id);
  // The nested operator_id is written only when the spec has such an ID, so a test can place the
  // IDs directly in operator, in the nested object, or in both.
  if (!op_id.empty()) op["operator_id"] = std::move(op_id);
  op["tenant_key"] = "tenant";
  base::Json ev = base::Json::object();
  ev["operator"] = std::move(op);
  // This token belongs to the card action and is fixed; the one from the spec goes into the
  // header.
  ev["token"] = "c-fake";
  ev["action"] = base::Json{{"value", spec.value}, {"tag", "button"}};
  ev["host"] = "im_message";
  ev["context"] = base::Json{{"open_message_id", spec.message_id}, {"open_chat_id", spec.chat_id}};
  base::Json env = base::Json::object();
  env["schema"] = "2.0";
  env["header"] = feishufake::header(spec.token, spec.event_id, "card.action.trigger");
  env["event"] = std::move(ev);
  return env;
}

// Unlike the other events this one has no schema or header, and the token sits at the top level.
base::Json FeishuFake::URLVerification(std::string token, std::string challenge) {
  return base::Json{{"challenge", std::move(challenge)},
                    {"token", std::move(token)},
                    {"type", "url_verification"}};
}

// Members are checked and applied one by one, so an error leaves the earlier ones in force:
// {"bot_name":"x","foo":1} sets the name and then fails on foo. The lock is taken per member and
// not for the whole call, because SetUser, SetResource, SetDelay and the failure methods take it
// themselves.
base::Error FeishuFake::Setup(const base::Json& setup) {
  auto fail = [](std::string what) {
    return base::NewError("testvendor: feishu setup: " + std::move(what));
  };
  // Gives nothing for a negative number, a fraction or another type, which the caller reports as a
  // bad delay.
  auto msOf = [](const base::Json& v) -> std::optional<int64_t> {
    if (!v.is_number_integer() || v.get<int64_t>() < 0) return std::nullopt;
    return v.get<int64_t>();
  };
  if (!setup.is_object()) return fail("not an object");
  for (const auto& [key, value] : setup.items()) {
    if (key == "app_id" || key == "app_secret" || key == "bot_open_id" || key == "bot_name") {
      if (!value.is_string()) return fail(key + " is no string");
      std::lock_guard lock(state_->mu);
      FeishuOptions& o = state_->opts;
      (key == "app_id"        ? o.app_id
       : key == "app_secret"  ? o.app_secret
       : key == "bot_open_id" ? o.bot_open_id
                              : o.bot_name) = value.get<std::string>();
    } else if (key == "token_expire") {
      if (!value.is_number_integer()) return fail("token_expire is no integer");
      std::lock_guard lock(state_->mu);
      state_->opts.token_expire = value.get<int64_t>();
    } else if (key == "users") {
      if (!value.is_object()) return fail("users is no object");
      for (const auto& [id, name] : value.items()) {
        // Users listed before a bad entry have already been stored when this returns.
        if (!name.is_string() || id.empty()) return fail("a user's name is no string");
        SetUser(id, name.get<std::string>());
      }
    } else if (key == "resources") {
      if (!value.is_array()) return fail("resources is no list");
      for (const base::Json& r : value) {
        if (!r.is_object() || feishufake::stringMember(r, "message_id").empty() ||
            feishufake::stringMember(r, "file_key").empty()) {
          return fail("a resource needs message_id and file_key");
        }
        SetResource(feishufake::stringMember(r, "message_id"),
                    feishufake::stringMember(r, "file_key"), feishufake::stringMember(r, "data"),
                    feishufake::stringMember(r, "file_name"),
                    feishufake::stringMember(r, "content_type"));
      }
    } else if (key == "fail") {
      if (!value.is_array()) return fail("fail is no list");
      for (const base::Json& f : value) {
        if (!f.is_object()) return fail("a failure is no object");
        const std::string endpoint = feishufake::stringMember(f, "endpoint");
        int times = 1;
        if (auto t = f.find("times"); t != f.end()) {
          if (!t->is_number_integer() || t->get<int>() < 1) return fail("bad times");
          times = t->get<int>();
        }
        // When an entry names several kinds, a true drop wins over status, and status over code. A
        // drop that is false or no boolean is passed over, so {"drop":false,"code":5} fails with
        // code 5.
        if (auto d = f.find("drop"); d != f.end() && d->is_boolean() && d->get<bool>()) {
          Drop(endpoint, times);
        } else if (auto s = f.find("status"); s != f.end()) {
          if (!s->is_number_integer()) return fail("bad status");
          FailHTTP(endpoint, s->get<int>(), feishufake::stringMember(f, "body"), times);
        } else if (auto c = f.find("code"); c != f.end()) {
          if (!c->is_number_integer()) return fail("bad code");
          FailCode(endpoint, c->get<int64_t>(), feishufake::stringMember(f, "msg"), times);
        } else {
          return fail("a failure needs code, status or drop");
        }
      }
    } else if (key == "delay" || key == "delay_ms") {
      // A delay may be an object, such as {"endpoint":"x","ms":50}, or a bare number; delay_ms
      // takes the number only. An object without ms yields null here and is refused.
      const base::Json ms =
          key == "delay" && value.is_object() ? value.value("ms", base::Json()) : value;
      auto n = msOf(ms);
      if (!n) return fail("bad delay");
      // With a bare number the endpoint is empty, which SetDelay stores as the general delay. A
      // value of 0 removes it again.
      const std::string endpoint =
          key == "delay" ? feishufake::stringMember(value, "endpoint") : std::string();
      SetDelay(endpoint, std::chrono::milliseconds(*n));
    } else {
      return fail("unknown key " + base::Quote(key));
    }
  }
  return {};
}

base::Json FeishuRequestJSON(const FeishuRequest& r) {
  base::Json j = base::Json::object();
  j["endpoint"] = r.endpoint;
  j["method"] = r.method;
  j["path"] = r.path;
  j["target"] = r.target;
  j["params"] = base::Json::object();
  for (const auto& [k, v] : r.params) j["params"][k] = v;
  j["query"] = base::Json::object();
  for (const auto& [k, v] : r.query) j["query"][k] = v;
  j["headers"] = base::Json::object();
  for (const auto& [k, v] : r.headers) {
    // A header sent twice shows its last value here, while FeishuRequest::Header returns the
    // first.
    j["headers"][k] = v;
  }
  j["body"] = r.body;
  j["parts"] = base::Json::array();
  for (const FeishuFormPart& p : r.parts) {
    // Of a form part only the size is reported, so uploaded bytes, which need not be valid text,
    // stay out of the JSON.
    j["parts"].push_back(base::Json{{"name", p.name},
                                    {"file_name", p.file_name},
                                    {"content_type", p.content_type},
                                    {"size", p.value.size()}});
  }
  return j;
}

}  // namespace kestovan::testvendor
