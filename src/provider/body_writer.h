// The JSON writer the wire clients write their request bodies with: straight from the messages
// into one pre-sized string, without a tree in between, in the bytes base::WriteJson gives the
// same values (compact, keys in the order written, strings through base's escaper with HTML
// characters escaped, doubles as base::FormatJsonNumber, integers exactly).
//
//   BodyWriter w(EstimateBodySize(msgs));
//   w.BeginObject().Field("model", model).Key("messages").BeginArray();
//   ...
//   w.EndArray().EndObject();
//   std::string body = std::move(w).Take();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "provider/normalize.h"

namespace kestovan::provider {

class BodyWriter {
 public:
  explicit BodyWriter(size_t reserve = 0) { out_.reserve(reserve); }

  // Separators are placed here: a comma goes before a key, and before a value that is not the
  // first of its array (or that follows a key).
  BodyWriter& BeginObject() {
    Separate();
    out_ += '{';
    return *this;
  }
  BodyWriter& EndObject() {
    out_ += '}';
    return *this;
  }
  BodyWriter& BeginArray() {
    Separate();
    out_ += '[';
    return *this;
  }
  BodyWriter& EndArray() {
    out_ += ']';
    return *this;
  }
  // A key: a plain name, written without escaping.
  BodyWriter& Key(std::string_view name);
  BodyWriter& String(std::string_view s);
  BodyWriter& Int(int64_t v);
  BodyWriter& Double(double v);
  BodyWriter& Bool(bool v) { return Literal(v ? "true" : "false"); }
  BodyWriter& Null() { return Literal("null"); }
  // Compact JSON text (as base::CompactJsonText gives it), written as it is.
  BodyWriter& Raw(std::string_view json) { return Literal(json); }

  // A key and its value.
  BodyWriter& Field(std::string_view name, std::string_view s) { return Key(name).String(s); }
  BodyWriter& IntField(std::string_view name, int64_t v) { return Key(name).Int(v); }
  BodyWriter& BoolField(std::string_view name, bool v) { return Key(name).Bool(v); }

  // The text so far; Insert puts text at an offset of it (for a mark decided after its object
  // was written).
  const std::string& text() const { return out_; }
  void Insert(size_t at, std::string_view s) { out_.insert(at, s); }
  std::string Take() && { return std::move(out_); }

 private:
  void Separate() {
    if (out_.empty()) return;
    const char last = out_.back();
    if (last != '{' && last != '[' && last != ':') out_ += ',';
  }
  BodyWriter& Literal(std::string_view text) {
    Separate();
    out_ += text;
    return *this;
  }

  std::string out_;
};

// A size to reserve for a body written from msgs: their text with room for escapes and keys.
size_t EstimateBodySize(const MessageList& msgs);

}  // namespace kestovan::provider
