#include "mcp/inbound.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_scan.h"

namespace kestovan::mcp {

namespace inbound_detail {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// The end (one past the closing quote) of the string starting at s[i] == '"'.
size_t stringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at s[i] (text known to be valid JSON).
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    size_t end = base::ScanJsonBrackets(s, i, [&](char b) {
      if (b == '{' || b == '[') ++depth;
      if (b == '}' || b == ']') --depth;
      return depth == 0 && b != '"';
    });
    return end == std::string_view::npos ? end : end + 1;
  }
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !isJsonSpace(s[j])) ++j;
  return j;
}

// The raw text of the named members of a top-level object, as a record decoder would fill its
// fields: an exact key match wins over one that differs in letter case only; the last of
// several equal keys wins. False when the text is not a valid JSON object.
bool scanMembers(std::string_view s, const std::vector<std::string_view>& names,
                 std::vector<std::optional<std::string_view>>& out) {
  out.assign(names.size(), std::nullopt);
  if (!base::ValidJson(s)) return false;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  std::vector<bool> exact(names.size(), false);
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size()) {
    const size_t key_end = stringEnd(s, i);
    if (key_end == std::string_view::npos) return false;
    std::string_view key_raw = s.substr(i + 1, key_end - i - 2);
    std::string key_text;
    if (key_raw.find('\\') != std::string_view::npos) {
      auto parsed = base::ParseJson(s.substr(i, key_end - i));
      if (!parsed || !parsed->is_string()) return false;
      key_text = parsed->get<std::string>();
      key_raw = key_text;
    }
    i = skipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return false;
    i = skipSpace(s, i + 1);
    const size_t vend = valueEnd(s, i);
    if (vend == std::string_view::npos) return false;
    const std::string_view value = s.substr(i, vend - i);
    for (size_t n = 0; n < names.size(); ++n) {
      if (key_raw == names[n]) {
        out[n] = value;
        exact[n] = true;
      } else if (!exact[n] && base::jsondecode::KeyMatches(key_raw, names[n])) {
        out[n] = value;
      }
    }
    i = skipSpace(s, vend);
    if (i < s.size() && s[i] == ',') {
      i = skipSpace(s, i + 1);
      continue;
    }
    return i < s.size() && s[i] == '}';
  }
  return false;
}

// A string member (null counts as empty); false for any other type.
bool decodeStringMember(const std::optional<std::string_view>& raw, std::string& out) {
  out.clear();
  if (!raw || *raw == "null") return true;
  if (raw->empty() || raw->front() != '"') return false;
  if (raw->find('\\') == std::string_view::npos) {
    out.assign(raw->substr(1, raw->size() - 2));
    return true;
  }
  auto parsed = base::ParseJson(*raw);
  if (!parsed || !parsed->is_string()) return false;
  out = parsed->get<std::string>();
  return true;
}

// An integer member as a record field of integer type takes it (null counts as 0).
bool decodeIntMember(const std::optional<std::string_view>& raw, int64_t& out) {
  out = 0;
  if (!raw || *raw == "null") return true;
  const char* first = raw->data();
  const char* last = raw->data() + raw->size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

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

bool messageFromMembers(const std::vector<std::optional<std::string_view>>& m,
                        inboundMessage& out) {
  inboundMessage msg;
  if (!decodeStringMember(m[0], msg.jsonrpc) || !decodeStringMember(m[2], msg.method)) {
    return false;
  }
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
  if (!decodeIntMember(id, resp.id)) return false;
  if (result && *result != "null") resp.result.assign(*result);
  if (error && *error != "null") {
    auto parsed = base::ParseJson(*error);
    if (!parsed || !parsed->is_object()) return false;
    int64_t code = 0;
    std::string message;
    const base::Json* c = base::jsondecode::Field(*parsed, "code");
    if (c && !c->is_null()) {
      if (!c->is_number_integer()) return false;
      code = c->get<int64_t>();
    }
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
  if (!scanMembers(data, {"jsonrpc", "id", "method", "params"}, m)) return false;
  return messageFromMembers(m, out);
}

bool decodeInboundLine(std::string_view data, inboundMessage& msg,
                       std::optional<rpcResponse>& response) {
  msg = {};
  response.reset();
  std::vector<std::optional<std::string_view>> m;
  if (!scanMembers(data, {"jsonrpc", "id", "method", "params", "result", "error"}, m)) {
    return false;
  }
  if (!messageFromMembers(m, msg)) return false;
  if (msg.method.empty()) {
    rpcResponse resp;
    if (responseFromMembers(m[1], m[4], m[5], resp)) response = std::move(resp);
  }
  return true;
}

bool isNotificationID(std::string_view id) {
  const std::string_view t = base::TrimSpace(id);
  return t.empty() || t == "null";
}

bool decodeResponse(std::string_view data, rpcResponse& out) {
  out = {};
  std::vector<std::optional<std::string_view>> m;
  if (!scanMembers(data, {"id", "result", "error"}, m)) return false;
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

std::vector<mcpRoot> mcpRoots(std::string_view workspace_root) {
  const std::string root = base::Trimmed(workspace_root);
  if (root.empty()) return {};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) return {};
  std::string clean = abs.lexically_normal().generic_string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string name;
  const size_t slash = clean.find_last_of('/');
  name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty() || name == ".") name = clean;
  return {mcpRoot{fileURIFromSlashPath(clean), name}};
}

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
  if (!reply.result.empty()) msg["result"] = base::RawJson(reply.result);
  if (reply.error) msg["error"] = {{"code", reply.error->code}, {"message", reply.error->message}};
  return base::CompactJson(msg);
}

std::string progressTokenKey(const base::Json& token) {
  if (token.is_string()) return token.get<std::string>();
  if (token.is_number_integer()) {
    return token.is_number_unsigned() ? std::to_string(token.get<uint64_t>())
                                      : std::to_string(token.get<int64_t>());
  }
  if (token.is_number()) return shortestNumber(token.get<double>());
  return "";
}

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
  if ((p && !p->is_null() && !p->is_number()) || (t && !t->is_null() && !t->is_number())) {
    return false;
  }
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

void routeInboundMessage(std::string_view data, progressRouter& progress, std::mutex& mu,
                         pendingCalls& pending,
                         const std::function<void(inboundMessage&&)>& on_request) {
  inboundMessage msg;
  std::optional<rpcResponse> resp;
  if (!decodeInboundLine(data, msg, resp)) return;
  if (!msg.method.empty()) {
    if (!isNotificationID(msg.id)) {
      on_request(std::move(msg));
    } else if (msg.method == "notifications/progress") {
      progress.dispatchProgress(msg.params);
    }
    return;
  }
  if (!resp) return;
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
