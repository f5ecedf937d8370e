/*
 * Writes JSON tokens onto the end of one string and tells from its last byte whether a comma is
 * due, so no stack of open containers is kept.
 */
#include "provider/body_writer.h"

#include <charconv>

#include "base/json.h"

namespace kestovan::provider {

BodyWriter& BodyWriter::Key(std::string_view name) {
  // After {"a":1 the key b gives ,"b": and the trailing colon then keeps Separate from adding a
  // comma before the value.
  if (!out_.empty() && out_.back() != '{') out_ += ',';
  out_ += '"';
  out_ += name;
  out_ += "\":";
  return *this;
}

BodyWriter& BodyWriter::String(std::string_view s) {
  Separate();
  base::AppendJsonString(out_, s);
  return *this;
}

BodyWriter& BodyWriter::Int(int64_t v) {
  // The longest int64_t, the minimum, takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return Literal(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

BodyWriter& BodyWriter::Double(double v) { return Literal(base::FormatJsonNumber(v)); }

size_t EstimateBodySize(const MessageList& msgs) {
  size_t n = 1024;
  for (const Message& m : msgs) {
    n += 96 + m.Content.size() + m.ReasoningContent.size() + m.ReasoningSignature.size() +
         m.ToolCallID.size() + m.Name.size();
    for (const std::string& image : m.Images) n += 64 + image.size();
    for (const ToolCall& c : m.ToolCalls) {
      n += 96 + c.ID.size() + c.Name.size() + c.Arguments.size() + c.ThoughtSignature.size();
    }
  }
  return n + n / 4;  // escapes: quotes, line ends and markup take two to six bytes each
}

}  // namespace kestovan::provider
