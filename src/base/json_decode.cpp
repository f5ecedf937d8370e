/*
 * Turns JSON into typed record fields along two paths. For a value tree, Field finds a member and
 * a Decode function stores it; a null pointer stands for an absent member and leaves the target
 * untouched, and an empty Error means success. For raw text, ScanMembers validates the whole text
 * and then walks it, so its helper scanners may assume well-formed input; DecodeStringMember and
 * DecodeIntMember read the slices it returns. Those slices are views into the caller's text, which
 * must outlive them.
 */
#include "base/json_decode.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/json_scan.h"

namespace kestovan::base::jsondecode {

// Only A to Z are folded, so bytes of non-ASCII letters must be identical. That keeps lengths
// equal and lets the size check reject early: "ID" matches "id", but "É" does not match "é".
bool KeyMatches(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char x = key[i], y = name[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The scan does not stop at the first hit, so a later match replaces an earlier one even if its
// case differs: in {"id":1,"ID":2} the name "id" yields 2. ScanMembers ranks exact matches higher
// instead. The pointer refers into obj and lasts only as long as obj is alive and unchanged.
const Json* Field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (KeyMatches(it.key(), name)) found = &it.value();
  }
  return found;
}

base::Error TypeError(const Json& v, std::string_view path, std::string_view type) {
  // The offending value itself is left out: it may be a credential.
  const std::string_view what = JsonTypeName(JsonKindOf(v), JsonTypeWords::Go);
  return base::NewError(
      fmt::format("json: cannot unmarshal {} into {} of type {}", what, path, type));
}

base::Error DecodeString(const Json* v, std::string& out, std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, path, "string");
  out = v->get<std::string>();
  return {};
}

base::Error DecodeInt(const Json* v, int64_t& out, std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  // A value built in memory (not parsed with its literals kept) carries the number itself.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // Checked before the cast, since 9223372036854775808 would not fit and would turn negative as
    // an int64_t.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(*v, path, "int");
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (!base::IsRawJson(*v)) return TypeError(*v, path, "int");
  const std::string text = base::RawJsonText(*v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must use up the whole text: for "1.5" the parse stops at the dot and for "1e2" at
  // the e, so both are type errors. A literal beyond int64_t fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return TypeError(*v, path, "int");
  out = n;
  return {};
}

base::Error DecodeBool(const Json* v, bool& out, std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(*v, path, "bool");
  out = v->get<bool>();
  return {};
}

base::Error DecodeOptionalBool(const Json* v, std::optional<bool>& out, std::string_view path) {
  if (v == nullptr) return {};
  // Null clears the optional here, while in DecodeBool it leaves the target alone; it has to be
  // caught before the call below, which would otherwise leave b false and store that.
  if (v->is_null()) {
    out.reset();
    return {};
  }
  bool b = false;
  if (base::Error err = DecodeBool(v, b, path)) return err;
  out = b;
  return {};
}

base::Error DecodeOptionalTime(const Json* v, std::optional<Time>& out, std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, path, "time.Time");
  Result<std::optional<Time>> t = ParseOptionalRfc3339(v->get_ref<const std::string&>());
  // Text that is a string but no valid time returns the parser's own error, without the path. On
  // success the parsed optional is stored as it is, so it may be unset.
  if (!t) return t.error();
  out = *t;
  return {};
}

// Elements are gathered in a local list and moved over at the end, so a bad element leaves out
// unchanged. A null element becomes an empty string because s starts empty: ["a",null] gives "a"
// and "". Errors carry the path of the list, not the element's index.
base::Error DecodeStringList(const Json* v, std::vector<std::string>& out, std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return TypeError(*v, path, "[]string");
  std::vector<std::string> list;
  for (const Json& elem : *v) {
    std::string s;
    if (base::Error err = DecodeString(&elem, s, path)) return err;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// Works like DecodeStringList: null empties the map, a null member becomes an empty string, and
// out is replaced only once all members have decoded. Keys are taken exactly, without case
// folding.
base::Error DecodeStringMap(const Json* v, std::map<std::string, std::string>& out,
                            std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return TypeError(*v, path, "map[string]string");
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string s;
    if (base::Error err = DecodeString(&it.value(), s, path)) return err;
    m[it.key()] = std::move(s);
  }
  out = std::move(m);
  return {};
}

// A null member is stored as 0, since n starts at 0 and DecodeInt leaves it alone on null. A
// failing member leaves out as it was.
base::Error DecodeIntMap(const Json* v, std::map<std::string, int64_t>& out,
                         std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return TypeError(*v, path, "map[string]int");
  std::map<std::string, int64_t> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    int64_t n = 0;
    if (base::Error err = DecodeInt(&it.value(), n, path)) return err;
    m[it.key()] = n;
  }
  out = std::move(m);
  return {};
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// The end (one past the closing quote) of the string starting at s[i] == '"'.
size_t stringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    // Skipping the byte after a backslash keeps an escaped quote from ending the string, and takes
    // an escaped backslash as a pair, so the quote after it does end the string.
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
    // The opening bracket at i is visited first and makes the depth 1, so only its partner brings
    // it back to 0. In {"a":[1]} the depth goes 1, 2, 1, 0.
    size_t end = ScanJsonBrackets(s, i, [&](char b) {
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

}  // namespace

// An exact match locks its slot against case-folded ones: for the name "id",
// {"ID":1,"id":2,"Id":3} sets 1, then 2, and ignores 3. Slots in out follow the order of names,
// and names not found stay empty.
bool ScanMembers(std::string_view s, const std::vector<std::string_view>& names,
                 std::vector<std::optional<std::string_view>>& out) {
  out.assign(names.size(), std::nullopt);
  if (!ValidJson(s)) return false;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  std::vector<bool> exact(names.size(), false);
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size()) {
    const size_t key_end = stringEnd(s, i);
    if (key_end == std::string_view::npos) return false;
    // Drops both quotes: for "ab" at i = 1, key_end is 5 and the length is 5 - 1 - 2 = 2.
    std::string_view key_raw = s.substr(i + 1, key_end - i - 2);
    std::string key_text;
    if (key_raw.find('\\') != std::string_view::npos) {
      auto parsed = ParseJson(s.substr(i, key_end - i));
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
      } else if (!exact[n] && KeyMatches(key_raw, names[n])) {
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

bool DecodeStringMember(const std::optional<std::string_view>& raw, std::string& out) {
  out.clear();
  if (!raw || *raw == "null") return true;
  if (raw->empty() || raw->front() != '"') return false;
  // Without a backslash the text between the quotes is already the value, so the parser is needed
  // only for escapes.
  if (raw->find('\\') == std::string_view::npos) {
    out.assign(raw->substr(1, raw->size() - 2));
    return true;
  }
  auto parsed = ParseJson(*raw);
  if (!parsed || !parsed->is_string()) return false;
  out = parsed->get<std::string>();
  return true;
}

// When this returns false, out may hold a partial number, such as 1 for 1.5, so callers must check
// the result before using it.
bool DecodeIntMember(const std::optional<std::string_view>& raw, int64_t& out) {
  out = 0;
  if (!raw || *raw == "null") return true;
  const char* first = raw->data();
  const char* last = raw->data() + raw->size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

}  // namespace kestovan::base::jsondecode
