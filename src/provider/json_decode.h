// Decoding of the provider records from a JSON value, written once for any way of reading JSON.
// Internal to the provider package: the nlohmann form (FromJson functions) and the transcript line
// reader (UnmarshalMessage, which reads values as it goes) instantiate these templates with an
// adapter of their own:
//
//   struct Value {
//     JsonType Type() const;
//     bool Bool() const; int64_t Int() const; uint64_t Uint() const; double Double() const;
//     std::string_view String() const;
//     template <class F> bool Elements(F f) const;  // f(index, Value) -> bool; stops on false
//     template <class F> bool Members(F f) const;   // f(key, Value) -> bool; stops on false
//   };
//
// The rules follow the transcript format: unknown keys are ignored, null leaves a field empty,
// a value of the wrong type is an error naming the path of the field.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"

namespace kestovan::provider::detail {

enum class JsonType { Null, Bool, Int, Uint, Double, String, Array, Object };

inline base::JsonKind KindOf(JsonType t) {
  switch (t) {
    case JsonType::Null:
      return base::JsonKind::Null;
    case JsonType::Bool:
      return base::JsonKind::Boolean;
    case JsonType::Int:
    case JsonType::Uint:
    case JsonType::Double:
      return base::JsonKind::Number;
    case JsonType::String:
      return base::JsonKind::String;
    case JsonType::Array:
      return base::JsonKind::Array;
    case JsonType::Object:
      return base::JsonKind::Object;
  }
  return base::JsonKind::Null;
}

// Where decoding failed: the problem and the path to it, innermost segment first.
struct DecodeFailure {
  std::string what;
  std::vector<std::string> path;

  bool Mismatch(std::string_view expected, JsonType got) {
    what = fmt::format("expected {}, got {}", expected, base::JsonTypeName(KindOf(got)));
    return false;
  }
  bool In(std::string_view key) {
    path.emplace_back(key);
    return false;
  }
  bool At(size_t index) {
    path.push_back(fmt::format("[{}]", index));
    return false;
  }
  // "area: tool_calls[0].added: expected integer, got number"
  base::Error ToError(std::string_view area) const {
    std::string where;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (!where.empty() && it->front() != '[') where += '.';
      where += *it;
    }
    if (where.empty()) return base::NewError(fmt::format("{}: {}", area, what));
    return base::NewError(fmt::format("{}: {}: {}", area, where, what));
  }
};

// A transcript line read by the tree parser (base::ParseJson, then MessageFromJson); errors read
// "provider: decode message: ...". UnmarshalMessage hands it every line its fast path does not
// read cleanly.
base::Result<Message> UnmarshalMessageTree(std::string_view line);

template <class V>
bool ReadString(const V& v, std::string& out, DecodeFailure& f) {
  switch (v.Type()) {
    case JsonType::Null:
      return true;
    case JsonType::String:
      out.assign(v.String());
      return true;
    default:
      return f.Mismatch("string", v.Type());
  }
}

template <class V>
bool ReadBool(const V& v, bool& out, DecodeFailure& f) {
  switch (v.Type()) {
    case JsonType::Null:
      return true;
    case JsonType::Bool:
      out = v.Bool();
      return true;
    default:
      return f.Mismatch("boolean", v.Type());
  }
}

template <class V>
bool ReadOptionalBool(const V& v, std::optional<bool>& out, DecodeFailure& f) {
  if (v.Type() == JsonType::Null) {
    out.reset();
    return true;
  }
  bool b = false;
  if (!ReadBool(v, b, f)) return false;
  out = b;
  return true;
}

// Integer fields take integer literals within int64 only (1.0 and 1e3 are refused). A number
// that reads as zero counts as 0 however it is written: a parsed tree holds -0 as the double -0
// and cannot tell it from -0.0, so every reader treats the zeros alike. Past int64, a number that
// is a whole one (an integer literal read as a double included) is out of range.
template <class V>
bool ReadInt(const V& v, int64_t& out, DecodeFailure& f) {
  switch (v.Type()) {
    case JsonType::Null:
      return true;
    case JsonType::Int:
      out = v.Int();
      return true;
    case JsonType::Uint:
      if (v.Uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        f.what = "integer out of range";
        return false;
      }
      out = static_cast<int64_t>(v.Uint());
      return true;
    case JsonType::Double: {
      const double d = v.Double();
      if (d == 0) {
        out = 0;
        return true;
      }
      f.what = std::trunc(d) == d && std::fabs(d) >= 0x1p63
                   ? "integer out of range"
                   : "expected integer, got non-integer number";
      return false;
    }
    default:
      return f.Mismatch("integer", v.Type());
  }
}

template <class V>
bool ReadDouble(const V& v, double& out, DecodeFailure& f) {
  switch (v.Type()) {
    case JsonType::Null:
      return true;
    case JsonType::Int:
      out = static_cast<double>(v.Int());
      return true;
    case JsonType::Uint:
      out = static_cast<double>(v.Uint());
      return true;
    case JsonType::Double:
      out = v.Double();
      return true;
    default:
      return f.Mismatch("number", v.Type());
  }
}

// A list: null empties it; each element is read by read(element, item).
template <class V, class T, class ReadItem>
bool ReadList(const V& v, std::vector<T>& out, DecodeFailure& f, ReadItem read) {
  switch (v.Type()) {
    case JsonType::Null:
      out.clear();
      return true;
    case JsonType::Array:
      out.clear();
      return v.Elements([&](size_t i, const V& e) {
        T item{};
        if (!read(e, item)) return f.At(i);
        out.push_back(std::move(item));
        return true;
      });
    default:
      return f.Mismatch("array", v.Type());
  }
}

template <class V>
bool ReadStrings(const V& v, std::vector<std::string>& out, DecodeFailure& f) {
  return ReadList(v, out, f, [&](const V& e, std::string& s) { return ReadString(e, s, f); });
}

// An object: null leaves out unchanged; member(key, value) reads one member.
template <class V, class Member>
bool ReadObject(const V& v, DecodeFailure& f, Member member) {
  switch (v.Type()) {
    case JsonType::Null:
      return true;
    case JsonType::Object:
      return v.Members([&](std::string_view key, const V& value) {
        if (!member(key, value)) return f.In(key);
        return true;
      });
    default:
      return f.Mismatch("object", v.Type());
  }
}

template <class V>
bool ReadToolCall(const V& v, ToolCall& c, DecodeFailure& f) {
  return ReadObject(v, f, [&](std::string_view key, const V& m) {
    if (key == "id") return ReadString(m, c.ID, f);
    if (key == "name") return ReadString(m, c.Name, f);
    if (key == "arguments") return ReadString(m, c.Arguments, f);
    if (key == "thought_signature") return ReadString(m, c.ThoughtSignature, f);
    if (key == "diff") return ReadString(m, c.Diff, f);
    if (key == "added") return ReadInt(m, c.Added, f);
    if (key == "removed") return ReadInt(m, c.Removed, f);
    if (key == "resolved_name") return ReadString(m, c.ResolvedName, f);
    if (key == "capability_id") return ReadString(m, c.CapabilityID, f);
    if (key == "resolved_read_only") return ReadOptionalBool(m, c.ResolvedReadOnly, f);
    return true;
  });
}

template <class V>
bool ReadMemoryCitation(const V& v, MemoryCitation& c, DecodeFailure& f) {
  return ReadObject(v, f, [&](std::string_view key, const V& m) {
    if (key == "id") return ReadString(m, c.ID, f);
    if (key == "source") return ReadString(m, c.Source, f);
    if (key == "lineStart") return ReadInt(m, c.LineStart, f);
    if (key == "lineEnd") return ReadInt(m, c.LineEnd, f);
    if (key == "note") return ReadString(m, c.Note, f);
    if (key == "kind") return ReadString(m, c.Kind, f);
    return true;
  });
}

template <class V>
bool ReadInterruptedToolSummary(const V& v, InterruptedToolSummary& s, DecodeFailure& f) {
  return ReadObject(v, f, [&](std::string_view key, const V& m) {
    if (key == "id") return ReadString(m, s.ID, f);
    if (key == "name") return ReadString(m, s.Name, f);
    if (key == "files") return ReadStrings(m, s.Files, f);
    if (key == "added") return ReadInt(m, s.Added, f);
    if (key == "removed") return ReadInt(m, s.Removed, f);
    return true;
  });
}

template <class V>
bool ReadInterruptedTurnRecovery(const V& v, InterruptedTurnRecovery& r, DecodeFailure& f) {
  return ReadObject(v, f, [&](std::string_view key, const V& m) {
    if (key == "pending") return ReadBool(m, r.Pending, f);
    if (key == "completed_tools") {
      return ReadList(m, r.CompletedTools, f, [&](const V& e, InterruptedToolSummary& s) {
        return ReadInterruptedToolSummary(e, s, f);
      });
    }
    if (key == "interrupted_tools") return ReadStrings(m, r.InterruptedTools, f);
    if (key == "dropped_partial_text") return ReadBool(m, r.DroppedPartialText, f);
    if (key == "dropped_partial_reasoning") return ReadBool(m, r.DroppedPartialReasoning, f);
    return true;
  });
}

template <class V>
bool ReadMessage(const V& v, Message& msg, DecodeFailure& f) {
  return ReadObject(v, f, [&](std::string_view key, const V& m) {
    if (key == "role") return ReadString(m, msg.Role, f);
    if (key == "content") return ReadString(m, msg.Content, f);
    if (key == "raw_content") return ReadString(m, msg.RawContent, f);
    if (key == "provider_content") return ReadString(m, msg.ProviderContent, f);
    if (key == "images") return ReadStrings(m, msg.Images, f);
    if (key == "reasoning_content") return ReadString(m, msg.ReasoningContent, f);
    if (key == "reasoning_signature") return ReadString(m, msg.ReasoningSignature, f);
    if (key == "tool_calls") {
      return ReadList(m, msg.ToolCalls, f,
                      [&](const V& e, ToolCall& c) { return ReadToolCall(e, c, f); });
    }
    if (key == "tool_call_id") return ReadString(m, msg.ToolCallID, f);
    if (key == "name") return ReadString(m, msg.Name, f);
    if (key == "memoryCitations") {
      return ReadList(m, msg.MemoryCitations, f,
                      [&](const V& e, MemoryCitation& c) { return ReadMemoryCitation(e, c, f); });
    }
    if (key == "workDurationMs") return ReadInt(m, msg.WorkDurationMs, f);
    if (key == "createdAt") return ReadInt(m, msg.CreatedAt, f);
    if (key == "edited") return ReadBool(m, msg.Edited, f);
    if (key == "original") return ReadString(m, msg.Original, f);
    if (key == "local_only") return ReadBool(m, msg.LocalOnly, f);
    if (key == "interrupted_turn") {
      if (m.Type() == JsonType::Null) {
        msg.InterruptedTurn.reset();
        return true;
      }
      if (!msg.InterruptedTurn) msg.InterruptedTurn.emplace();
      return ReadInterruptedTurnRecovery(m, *msg.InterruptedTurn, f);
    }
    return true;
  });
}

}  // namespace kestovan::provider::detail
