/*
 * Turns incoming JSON-RPC text into requests, progress notifications and responses, and builds the
 * replies to server requests. A line is scanned once for its members; a non-empty method makes it
 * a request or notification, otherwise it is tried as a response and handed to the call waiting
 * under its id. Progress goes through a table of sinks keyed by the token's text, which is guarded
 * by the router's own mutex, while the table of pending calls is guarded by a mutex the caller
 * passes in. Ids, params and results stay raw JSON text throughout.
 */
#include "mcp/inbound.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_members.h"

namespace kestovan::mcp {

namespace inbound_detail {

// Writes a number in plain decimal notation. When the formatter yields an exponent, the digits are
// collected without their dot and the dot's position is shifted by the exponent.
std::string shortestNumber(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e21) {
    // Whole numbers without exponent or fraction.
    return fmt::format("{:.0f}", d);
  }
  // Shortest round-trip digits, written out without an exponent.
  std::string s = fmt::format("{}", d);
  const size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  const bool neg = s[0] == '-';
  std::string mant = s.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  const int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  int point = 0;
  const size_t dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // For 1.5e-07 the digits are "15" and the point moves from 1 to -6, giving "0.00000015". For
  // 1e+21 it moves from 1 to 22, so 21 zeros follow the "1".
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

std::optional<double> optionalNumber(const base::Json& obj, std::string_view name) {
  const base::Json* v = base::jsondecode::Field(obj, name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace inbound_detail

using namespace inbound_detail;

namespace inbound_detail {

// Expects the spans in the order jsonrpc, id, method, params; further entries are ignored, which
// lets decodeInboundLine pass its longer list. The output is written only on success.
bool messageFromMembers(const std::vector<std::optional<std::string_view>>& m,
                        inboundMessage& out) {
  inboundMessage msg;
  if (!base::jsondecode::DecodeStringMember(m[0], msg.jsonrpc) ||
      !base::jsondecode::DecodeStringMember(m[2], msg.method)) {
    return false;
  }
  // The id keeps its JSON spelling, quotes included, so a reply can repeat it exactly and the
  // string "7" stays distinct from the number 7.
  if (m[1]) msg.id.assign(*m[1]);
  if (m[3]) msg.params.assign(*m[3]);
  out = std::move(msg);
  return true;
}

// From the spans of "id", "result" and "error".
bool responseFromMembers(const std::optional<std::string_view>& id,
                         const std::optional<std::string_view>& result,
                         const std::optional<std::string_view>& error, rpcResponse& out) {
  rpcResponse resp;
  if (!base::jsondecode::DecodeIntMember(id, resp.id)) return false;
  // A literal null counts as absent, for the result as for the error, so a response may end up
  // with neither.
  if (result && *result != "null") resp.result.assign(*result);
  if (error && *error != "null") {
    auto parsed = base::ParseJson(*error);
    if (!parsed || !parsed->is_object()) return false;
    int64_t code = 0;
    std::string message;
    const base::Json* c = base::jsondecode::Field(*parsed, "code");
    // A missing or null code becomes 0, but one that is not an integer rejects the whole response.
    if (c && !c->is_null()) {
      if (!c->is_number_integer()) return false;
      code = c->get<int64_t>();
    }
    // A true value from DecodeString means failure here, the reverse of DecodeStringMember above.
    if (base::jsondecode::DecodeString(base::jsondecode::Field(*parsed, "message"), message,
                                       "message")) {
      return false;
    }
    resp.error.emplace(code, std::move(message));
  }
  out = std::move(resp);
  return true;
}

}  // namespace inbound_detail

bool decodeInboundMessage(std::string_view data, inboundMessage& out) {
  out = {};
  std::vector<std::optional<std::string_view>> m;
  if (!base::jsondecode::ScanMembers(data, {"jsonrpc", "id", "method", "params"}, m)) return false;
  return messageFromMembers(m, out);
}

// A true return means the message part decoded. With an empty method the response may still be
// unset, when its members do not decode, so callers must check it separately.
bool decodeInboundLine(std::string_view data, inboundMessage& msg,
                       std::optional<rpcResponse>& response) {
  msg = {};
  response.reset();
  std::vector<std::optional<std::string_view>> m;
  if (!base::jsondecode::ScanMembers(data, {"jsonrpc", "id", "method", "params", "result", "error"},
                                     m)) {
    return false;
  }
  if (!messageFromMembers(m, msg)) return false;
  if (msg.method.empty()) {
    rpcResponse resp;
    // The indexes follow the name list given to ScanMembers: 1 is id, 4 is result, 5 is error.
    // Changing that list means changing these.
    if (responseFromMembers(m[1], m[4], m[5], resp)) response = std::move(resp);
  }
  return true;
}

// An absent id arrives as empty text and is treated like an explicit null. The quoted string
// "null" is a real id.
bool isNotificationID(std::string_view id) {
  const std::string_view t = base::TrimSpace(id);
  return t.empty() || t == "null";
}

bool decodeResponse(std::string_view data, rpcResponse& out) {
  out = {};
  std::vector<std::optional<std::string_view>> m;
  if (!base::jsondecode::ScanMembers(data, {"id", "result", "error"}, m)) return false;
  return responseFromMembers(m[0], m[1], m[2], out);
}

std::string fileURIFromSlashPath(std::string_view path) {
  std::string host;
  std::string p(path);
  if (p.starts_with("//")) {
    std::string rest = p.substr(2);
    const size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    p = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);
  } else if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    p = "/" + p;
  }
  // Escape what URL path syntax requires, as a URL writer does for a path.
  std::string escaped;
  // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9", and a "%" in a file name becomes "%25"
  // rather than being read as an escape.
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return "file://" + host + escaped;
}

// Yields one root, or none when the workspace is blank or cannot be made absolute.
std::vector<mcpRoot> mcpRoots(std::string_view workspace_root) {
  const std::string root = base::Trimmed(workspace_root);
  if (root.empty()) return {};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) return {};
  std::string clean = abs.lexically_normal().generic_string();
  // Normalizing keeps a trailing slash, which would leave the name empty for "/work/app/". The
  // size check preserves the bare root "/", whose name then falls back to the full path.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string name;
  const size_t slash = clean.find_last_of('/');
  name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty() || name == ".") name = clean;
  return {mcpRoot{fileURIFromSlashPath(clean), name}};
}

// Sets either a result or an error, never both. The id must be the raw JSON text from the request,
// since encodeReply inserts it as JSON.
serverReply serverRequestReply(std::string_view id, std::string_view method,
                               const std::vector<mcpRoot>& roots) {
  serverReply reply;
  reply.id.assign(id);
  if (method == "ping") {
    reply.result = "{}";
  } else if (method == "roots/list") {
    base::Json list = base::Json::array();
    for (const mcpRoot& r : roots) {
      base::Json item = {{"uri", r.uri}};
      if (!r.name.empty()) item["name"] = r.name;
      list.push_back(std::move(item));
    }
    reply.result = base::CompactJson(base::Json{{"roots", std::move(list)}});
  } else {
    reply.error.emplace(-32601, "Method not found");
  }
  return reply;
}

std::string encodeReply(const serverReply& reply) {
  base::Json msg = {{"jsonrpc", "2.0"}, {"id", base::RawJson(reply.id)}};
  // Empty text means there is no result, which is why ping answers with "{}".
  if (!reply.result.empty()) msg["result"] = base::RawJson(reply.result);
  if (reply.error) msg["error"] = {{"code", reply.error->code}, {"message", reply.error->message}};
  return base::CompactJson(msg);
}

// The string "7" and the number 7 share the key "7". An empty result means the token is unusable,
// as for null, objects or an empty string.
std::string progressTokenKey(const base::Json& token) {
  if (token.is_string()) return token.get<std::string>();
  if (token.is_number_integer()) {
    // Unsigned values are read as such because those above the signed 64-bit maximum would not fit
    // the other branch.
    return token.is_number_unsigned() ? std::to_string(token.get<uint64_t>())
                                      : std::to_string(token.get<int64_t>());
  }
  if (token.is_number()) return shortestNumber(token.get<double>());
  return "";
}

// "Indexing" with 3 and 10 gives "Indexing (3/10)" and a newline. A total without progress is
// ignored.
std::string formatMCPProgress(std::string_view message, std::optional<double> progress,
                              std::optional<double> total) {
  std::string msg = base::Trimmed(message);
  if (msg.empty()) msg = "MCP progress";
  if (progress && total) {
    return fmt::format("{} ({}/{})\n", msg, shortestNumber(*progress), shortestNumber(*total));
  }
  if (progress) return fmt::format("{} ({})\n", msg, shortestNumber(*progress));
  return msg + "\n";
}

// Returns the function that removes the sink again. It holds a pointer to this router, so the
// router must outlive it. Registering a token again replaces its sink.
std::function<void()> progressRouter::registerProgress(const std::string& token,
                                                       tool::ProgressFunc fn) {
  if (token.empty() || !fn) return [] {};
  {
    std::lock_guard lock(mu_);
    sinks_[token] = std::move(fn);
  }
  return [this, token] {
    std::lock_guard lock(mu_);
    sinks_.erase(token);
  };
}

// Returns true only when a sink was called; malformed params and unknown tokens give false.
bool progressRouter::dispatchProgress(std::string_view params) {
  auto parsed = base::ParseJson(params);
  if (!parsed || !parsed->is_object()) return false;
  const base::Json* token = base::jsondecode::Field(*parsed, "progressToken");
  const std::string key = token ? progressTokenKey(*token) : "";
  if (key.empty()) return false;
  std::string message;
  if (base::jsondecode::DecodeString(base::jsondecode::Field(*parsed, "message"), message,
                                     "message"))
    return false;
  const base::Json* p = base::jsondecode::Field(*parsed, "progress");
  const base::Json* t = base::jsondecode::Field(*parsed, "total");
  // Null passes as if the member were missing; optionalNumber later turns it into no value.
  if ((p && !p->is_null() && !p->is_number()) || (t && !t->is_null() && !t->is_number())) {
    return false;
  }
  // The sink is copied under the lock and called after its release, so it may register or
  // unregister without deadlock. It can therefore still run just after another thread has removed
  // it.
  tool::ProgressFunc fn;
  {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(key);
    if (it == sinks_.end()) return false;
    fn = it->second;
  }
  fn(formatMCPProgress(message, optionalNumber(*parsed, "progress"),
                       optionalNumber(*parsed, "total")));
  return true;
}

// The mutex must be the one guarding the pending calls everywhere else. It is not held while
// on_request or a progress sink runs.
void routeInboundMessage(std::string_view data, progressRouter& progress, std::mutex& mu,
                         pendingCalls& pending,
                         const std::function<void(inboundMessage&&)>& on_request) {
  inboundMessage msg;
  std::optional<rpcResponse> resp;
  if (!decodeInboundLine(data, msg, resp)) return;
  if (!msg.method.empty()) {
    // With an id it is a request for the callback. Without one, only progress notifications are
    // acted on and others are dropped.
    if (!isNotificationID(msg.id)) {
      on_request(std::move(msg));
    } else if (msg.method == "notifications/progress") {
      progress.dispatchProgress(msg.params);
    }
    return;
  }
  if (!resp) return;
  // The entry leaves the table before the response is sent, so a second response with the same id
  // finds nothing and is dropped. Sending happens after the lock is released.
  std::shared_ptr<base::Chan<rpcResponse>> slot;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(resp->id);
    if (it == pending.end()) return;
    slot = std::move(it->second);
    pending.erase(it);
  }
  (void)slot->TrySend(std::move(*resp));
}

}  // namespace kestovan::mcp
