// Reading transcript lines with simdjson: sessions are read line by line in bulk, so this path
// avoids building a Json tree.
//
// This is a fast path for good lines only. simdjson accepts a subset of the grammar of
// base/json.h: it refuses integers beyond 64 bits and nesting deeper than 1024, which the grammar
// allows. So a line that fails here in any way (or repeats a key, see Members) is read again by
// the tree reader (ParseJson, then MessageFromJson), whose verdict and error are the ones of
// record; a line that passes reads the same in both.
#include <simdjson.h>

#include <optional>
#include <string>
#include <unordered_set>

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
  // The members in order. A key repeated in one object fails the walk: a parsed tree keeps such a
  // key at its first place with its last value, so the line is left to the tree reader.
  template <class F>
  bool Members(F f) const {
    const simdjson::dom::object object = e_.get_object().value_unsafe();
    KeySet seen;
    for (simdjson::dom::key_value_pair member : object) {
      if (!seen.Insert(member.key)) return false;
      if (!f(member.key, DomValue(member.value))) return false;
    }
    return true;
  }

 private:
  // The keys of one object: the first few in place (left uninitialised), any more in a set.
  class KeySet {
   public:
    KeySet() {}  // NOLINT: keys_ stays uninitialised on purpose
    // False when key was inserted before.
    bool Insert(std::string_view key) {
      for (size_t i = 0; i < count_; ++i) {
        if (std::string_view(keys_[i].data, keys_[i].size) == key) return false;
      }
      if (count_ < kInPlace) {
        keys_[count_++] = {key.data(), key.size()};
        return true;
      }
      if (!more_) more_.emplace();
      return more_->insert(key).second;
    }

   private:
    static constexpr size_t kInPlace = 32;
    struct Key {
      const char* data;
      size_t size;
    };
    Key keys_[kInPlace];
    size_t count_ = 0;
    std::optional<std::unordered_set<std::string_view>> more_;
  };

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
  LineReader& reader = ThreadReader();
  reader.buffer.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  reader.buffer.assign(line);
  simdjson::dom::element root;
  if (reader.parser.parse(reader.buffer.data(), line.size(), false).get(root)) {
    return detail::UnmarshalMessageTree(line);
  }
  // Any failure is the tree reader's to report: its verdict is the one of record.
  Message m;
  DecodeFailure f;
  if (!detail::ReadMessage(DomValue(root), m, f)) return detail::UnmarshalMessageTree(line);
  return m;
}

}  // namespace kestovan::provider
