// Reading transcript lines with simdjson: sessions are read line by line in bulk, so this path
// avoids building a Json tree.
//
// simdjson accepts a subset of the grammar of base/json.h: it refuses integers beyond 64 bits and
// nesting deeper than 1024, which the grammar allows. A line it refuses is therefore read again
// by the tree reader (ParseJson and MessageFromJson), whose verdict and error then stand; a line
// it accepts reads the same as there (repeated keys included, see Members).
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "provider/json_decode.h"
#include "provider/types.h"

namespace kestovan::provider {

namespace {

using detail::DecodeFailure;
using detail::JsonType;

class DomValue {
 public:
  explicit DomValue(simdjson::dom::element e) : e_(e) {}

  JsonType Type() const {
    switch (e_.type()) {
      case simdjson::dom::element_type::NULL_VALUE:
        return JsonType::Null;
      case simdjson::dom::element_type::BOOL:
        return JsonType::Bool;
      case simdjson::dom::element_type::INT64:
        return JsonType::Int;
      case simdjson::dom::element_type::UINT64:
        return JsonType::Uint;
      case simdjson::dom::element_type::DOUBLE:
        return JsonType::Double;
      case simdjson::dom::element_type::STRING:
        return JsonType::String;
      case simdjson::dom::element_type::ARRAY:
        return JsonType::Array;
      case simdjson::dom::element_type::OBJECT:
        return JsonType::Object;
    }
    return JsonType::Null;
  }
  // The accessors are called only after Type() matched.
  bool Bool() const { return e_.get_bool().value_unsafe(); }
  int64_t Int() const { return e_.get_int64().value_unsafe(); }
  uint64_t Uint() const { return e_.get_uint64().value_unsafe(); }
  double Double() const { return e_.get_double().value_unsafe(); }
  std::string_view String() const { return e_.get_string().value_unsafe(); }

  template <class F>
  bool Elements(F f) const {
    size_t i = 0;
    const simdjson::dom::array array = e_.get_array().value_unsafe();
    for (simdjson::dom::element item : array) {
      if (!f(i++, DomValue(item))) return false;
    }
    return true;
  }
  // A repeated key counts once, at its first place with its last value, as in a parsed tree.
  template <class F>
  bool Members(F f) const {
    const simdjson::dom::object object = e_.get_object().value_unsafe();
    if (!HasRepeatedKey(object)) {
      for (simdjson::dom::key_value_pair member : object) {
        if (!f(member.key, DomValue(member.value))) return false;
      }
      return true;
    }
    std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
    for (simdjson::dom::key_value_pair member : object) {
      auto same = std::find_if(members.begin(), members.end(),
                               [&](const auto& m) { return m.first == member.key; });
      if (same != members.end()) {
        same->second = member.value;
      } else {
        members.emplace_back(member.key, member.value);
      }
    }
    for (const auto& [key, value] : members) {
      if (!f(key, DomValue(value))) return false;
    }
    return true;
  }

 private:
  static bool HasRepeatedKey(simdjson::dom::object object) {
    const size_t n = object.size();
    if (n < 2) return false;
    constexpr size_t kSmall = 32;
    if (n <= kSmall) {
      std::array<std::string_view, kSmall> keys;
      size_t count = 0;
      for (simdjson::dom::key_value_pair member : object) {
        for (size_t i = 0; i < count; ++i) {
          if (keys[i] == member.key) return true;
        }
        keys[count++] = member.key;
      }
      return false;
    }
    std::unordered_set<std::string_view> seen;
    for (simdjson::dom::key_value_pair member : object) {
      if (!seen.insert(member.key).second) return true;
    }
    return false;
  }

  simdjson::dom::element e_;
};

// One parser and one padded input buffer per thread, reused from line to line.
struct LineReader {
  simdjson::dom::parser parser;
  std::string buffer;
};

LineReader& ThreadReader() {
  thread_local LineReader reader;
  return reader;
}

}  // namespace

base::Result<Message> UnmarshalMessage(std::string_view line) {
  constexpr std::string_view kArea = "provider: decode message";
  LineReader& reader = ThreadReader();
  reader.buffer.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  reader.buffer.assign(line);
  simdjson::dom::element root;
  if (reader.parser.parse(reader.buffer.data(), line.size(), false).get(root)) {
    return detail::UnmarshalMessageTree(line);
  }
  Message m;
  DecodeFailure f;
  if (!detail::ReadMessage(DomValue(root), m, f)) return base::Fail(f.ToError(kArea));
  return m;
}

}  // namespace kestovan::provider
