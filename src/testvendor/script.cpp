/*
 * Turns a JSON script into replies that a Vendor can queue, and a recorded request into one line
 * of JSON. ParseScript walks the paths and hands each reply object to a Reader, which checks and
 * builds in the same pass and carries the place in the script along as text for error messages. A
 * failed check stores its error and returns false, each caller stops at once, and ParseScript
 * turns the stored error into its result. EnqueueScript then passes the parsed replies to the
 * vendor.
 */
#include "testvendor/script.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "testvendor/chat.h"

namespace kestovan::testvendor {

namespace {

using base::Json;

// A failure at a place in the script.
struct ScriptError {
  // The path in JSON quotes followed by indexes and keys, such as "/a"[0].chat[0].text.
  std::string where;
  std::string what;
};

// Each check returns true, or stores the failure and returns false; err() means something only
// after a false. There is room for one error, which is enough because the first failure ends the
// parse.
class Reader {
 public:
  // Returns false in every case so that a check can end with "return fail(...)". A second call
  // would overwrite the first error, so callers must not go on after a false.
  bool fail(std::string where, std::string what) {
    err_ = ScriptError{std::move(where), std::move(what)};
    return false;
  }
  const ScriptError& err() const { return err_; }

  bool str(const Json& v, const std::string& where, std::string& out) {
    if (!v.is_string()) return fail(where, "want a string");
    out = v.get<std::string>();
    return true;
  }
  // A number written with a fraction, such as 3.0, is a float to the JSON library and is refused,
  // as is "3".
  bool integer(const Json& v, const std::string& where, int64_t& out) {
    if (!v.is_number_integer()) return fail(where, "want an integer");
    out = v.get<int64_t>();
    return true;
  }
  // Only the literal true passes. With false accepted, {"cut": false} would look like a
  // switched-off step and yet cut the stream.
  bool flag(const Json& v, const std::string& where) {
    if (v != Json(true)) return fail(where, "want true");
    return true;
  }
  // A string member (absent: "").
  bool member(const Json& obj, const char* key, const std::string& where, std::string& out) {
    auto it = obj.find(key);
    return it == obj.end() || str(*it, where + "." + key, out);
  }
  // An absent member leaves out as the caller set it; that is how pieces gets its default 2 and
  // times its default 1. A member that is present but null is an error.
  bool member(const Json& obj, const char* key, const std::string& where, int64_t& out) {
    auto it = obj.find(key);
    return it == obj.end() || integer(*it, where + "." + key, out);
  }

  bool usage(const Json& v, const std::string& where, ChatUsage& out) {
    if (!v.is_object()) return fail(where, "want an object");
    static const char* const kKeys[] = {"prompt",    "completion", "total",
                                        "cache_hit", "cache_miss", "reasoning"};
    // Runs parallel to kKeys: entry i is the field that key i fills. A new count needs an entry at
    // the same position in both.
    int64_t* const fields[] = {&out.prompt,    &out.completion, &out.total,
                               &out.cache_hit, &out.cache_miss, &out.reasoning};
    // Unknown keys are looked for first; otherwise a misspelt count would silently keep its
    // default.
    for (const auto& [k, _] : v.items()) {
      if (std::find(std::begin(kKeys), std::end(kKeys), k) == std::end(kKeys)) {
        return fail(where, fmt::format("unknown key {}", base::CompactJson(k)));
      }
    }
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      if (!member(v, kKeys[i], where, *fields[i])) return false;
    }
    return true;
  }

  // Appends one step to out, so the order of the script's list becomes the order of the stream.
  bool step(const Json& s, const std::string& where, ChatStream& out) {
    if (!s.is_object() || s.empty()) return fail(where, "want an object with one step");
    // The first key names the step. An object with finish and usage is therefore accepted only
    // when finish is the key that comes first in iteration.
    const std::string key = s.begin().key();
    const Json& v = s.begin().value();
    const std::string at = where + "." + key;
    if (s.size() != 1 && !(key == "finish" && s.size() == 2 && s.contains("usage"))) {
      return fail(where, "want one step per object");
    }
    std::string text;
    if (key == "text" || key == "reasoning") {
      if (!str(v, at, text)) return false;
      key == "text" ? out.Text(text) : out.Reasoning(text);
      return true;
    }
    if (key == "tool_call" || key == "tool_call_start" || key == "tool_call_arguments") {
      if (!v.is_object()) return fail(at, "want an object");
      // Defaults for members left out: index 0, two pieces, empty texts. The three tool call forms
      // share this reading and differ only in what they pass on.
      int64_t index = 0, pieces = 2;
      std::string id, name, arguments;
      if (!member(v, "index", at, index) || !member(v, "id", at, id) ||
          !member(v, "name", at, name) || !member(v, "arguments", at, arguments) ||
          !member(v, "pieces", at, pieces)) {
        return false;
      }
      const int i = static_cast<int>(index);
      if (key == "tool_call") {
        out.ToolCall(i, id, name, arguments, static_cast<int>(pieces));
      } else if (key == "tool_call_start") {
        out.ToolCallStart(i, id, name);
      } else {
        out.ToolCallArguments(i, arguments);
      }
      return true;
    }
    if (key == "usage") {
      ChatUsage u;
      if (!usage(v, at, u)) return false;
      out.Usage(u);
      return true;
    }
    if (key == "finish") {
      if (!str(v, at, text)) return false;
      // The usage stands beside finish in the step object, not inside its value, so its place is
      // built from where and not from at.
      if (auto u = s.find("usage"); u != s.end()) {
        ChatUsage usage_v;
        if (!usage(*u, where + ".usage", usage_v)) return false;
        out.Finish(text, usage_v);
      } else {
        out.Finish(text);
      }
      return true;
    }
    if (key == "event") {
      // A string is sent as it stands, so it need not be valid JSON; any other value is sent as
      // its compact JSON text.
      out.Event(v.is_string() ? v.get<std::string>() : base::CompactJson(v));
      return true;
    }
    if (key == "done" || key == "cut" || key == "stall") {
      if (!flag(v, at)) return false;
      if (key == "done") out.Done();
      if (key == "cut") out.Cut();
      if (key == "stall") out.Pause(Gate());  // opened by nobody: waits until the vendor stops
      return true;
    }
    if (key == "delay_ms") {
      int64_t ms = 0;
      if (!integer(v, at, ms)) return false;
      out.Delay(std::chrono::milliseconds(ms));
      return true;
    }
    return fail(where, fmt::format("unknown step {}", base::CompactJson(key)));
  }

  bool reply(const Json& r, const std::string& where, ScriptedReply& out) {
    if (!r.is_object()) return fail(where, "want an object");
    // Status 0 means "not given", which lets each body form choose its own default below: 500 for
    // error, 200 for the others.
    int64_t status = 0, times = 1;
    if (!member(r, "status", where, status) || !member(r, "times", where, times)) return false;
    if (times < 1) return fail(where + ".times", "want at least 1");
    out.times = static_cast<int>(times);

    int forms = 0;
    // Each key present adds 1. A reply with only a status gives 0, one with body and json gives 2,
    // and both are refused. This check comes before the one for unknown keys, so a misspelt form
    // is reported as a missing one.
    for (const char* k : {"chat", "events", "json", "body", "error"}) forms += r.contains(k);
    if (forms != 1) return fail(where, "want one of chat, events, json, body, error");
    for (const auto& [k, _] : r.items()) {
      static const char* const kKnown[] = {"chat",   "events",  "json",  "body", "error",
                                           "status", "headers", "stall", "times"};
      if (std::find_if(std::begin(kKnown), std::end(kKnown),
                       [&](const char* known) { return k == known; }) == std::end(kKnown)) {
        return fail(where, fmt::format("unknown key {}", base::CompactJson(k)));
      }
    }

    if (auto it = r.find("chat"); it != r.end()) {
      if (!it->is_array()) return fail(where + ".chat", "want a list of steps");
      // Steps are collected in a local stream, which becomes the reply only after all of them have
      // passed.
      ChatStream s(status != 0 ? static_cast<int>(status) : 200);
      for (size_t i = 0; i < it->size(); ++i) {
        if (!step((*it)[i], fmt::format("{}.chat[{}]", where, i), s)) return false;
      }
      out.reply = s;
    } else if (auto ev = r.find("events"); ev != r.end()) {
      if (!ev->is_array()) return fail(where + ".events", "want a list of strings");
      out.reply = Reply::SSE(status != 0 ? static_cast<int>(status) : 200);
      for (size_t i = 0; i < ev->size(); ++i) {
        std::string data;
        if (!str((*ev)[i], fmt::format("{}.events[{}]", where, i), data)) return false;
        out.reply.Event(data);
      }
    } else if (auto js = r.find("json"); js != r.end()) {
      // No check is needed: any JSON value can be the body, null included.
      out.reply = Reply::JSON(status != 0 ? static_cast<int>(status) : 200, base::CompactJson(*js));
    } else if (auto body = r.find("body"); body != r.end()) {
      std::string text;
      if (!str(*body, where + ".body", text)) return false;
      out.reply = Reply::Text(status != 0 ? static_cast<int>(status) : 200, text);
    } else {
      std::string message;
      // The count above guarantees exactly one form and the other four are ruled out, so "error"
      // is present; the lookup on a const object relies on that.
      if (!str(r["error"], where + ".error", message)) return false;
      out.reply = ChatError(status != 0 ? static_cast<int>(status) : 500, message);
    }

    // Headers and stall have to come after the body form, because each form assigns out.reply as a
    // whole and would discard them.
    if (auto h = r.find("headers"); h != r.end()) {
      if (!h->is_object()) return fail(where + ".headers", "want an object");
      for (const auto& [k, v] : h->items()) {
        std::string value;
        if (!str(v, where + ".headers." + k, value)) return false;
        out.reply.Header(k, value);
      }
    }
    if (auto st = r.find("stall"); st != r.end()) {
      if (!flag(*st, where + ".stall")) return false;
      out.reply.Stall(Gate());
    }
    return true;
  }

 private:
  ScriptError err_;
};

}  // namespace

// Returns the whole script or the first error, never a part of it. A path with an empty list is
// valid and adds no replies.
base::Result<std::vector<ScriptedReply>> ParseScript(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::Fail(base::Errorf("testvendor: script: {}", parsed.error()));
  const Json& root = *parsed;
  if (!root.is_object()) {
    return base::Fail(base::NewError("testvendor: script: want an object of paths"));
  }
  Reader r;
  std::vector<ScriptedReply> out;
  for (const auto& [path, replies] : root.items()) {
    const std::string where = base::CompactJson(path);
    bool ok = true;
    if (path.empty() || path[0] != '/') {
      ok = r.fail(where, "a path starts with /");
    } else if (!replies.is_array()) {
      ok = r.fail(where, "want a list of replies");
    }
    // The test of ok keeps a value that is no list from being indexed, and stops at the first bad
    // reply so that its error is the one reported.
    for (size_t i = 0; ok && i < replies.size(); ++i) {
      // Filled in place through a reference that holds only until the next emplace_back, which may
      // move the elements.
      ScriptedReply& one = out.emplace_back();
      one.path = path;
      ok = r.reply(replies[i], fmt::format("{}[{}]", where, i), one);
    }
    if (!ok) {
      return base::Fail(
          base::NewError(fmt::format("testvendor: script: {}: {}", r.err().where, r.err().what)));
    }
  }
  return out;
}

void EnqueueScript(Vendor& vendor, const std::vector<ScriptedReply>& script) {
  for (const auto& s : script) vendor.Enqueue(s.path, s.reply, s.times);
}

std::string RequestLine(const RecordedRequest& req) {
  Json j = Json::object();
  j["method"] = req.method;
  j["path"] = req.path;
  j["target"] = req.target;
  Json headers = Json::object();
  for (const auto& [k, v] : req.headers) {
    // For a repeated header the first value is kept; plain assignment would keep the last.
    if (!headers.contains(k)) headers[k] = v;
  }
  j["headers"] = std::move(headers);
  // Stored as a string, whether or not it is JSON, so a reader has to parse it a second time. Line
  // feeds in it are escaped, which keeps the record on one line.
  j["body"] = req.body;
  return base::CompactJson(j);
}

}  // namespace kestovan::testvendor
