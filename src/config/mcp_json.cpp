/*
 * Turns parsed JSON into typed values, splits a JSON object into raw member texts, creates folder
 * chains and trims Unicode white space. The decoders share one pattern: a null pointer stands for
 * a missing member and changes nothing, a wrong type gives an error naming the path but not the
 * value, and the target is assigned only once the whole value has decoded. A pointer from Field
 * can therefore go straight into a decoder. SplitRawObject lets the parser validate the text
 * before scanning it by hand, so the skip helpers do no checking of their own.
 */
#include "config/mcp_json.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fileutil/atomic.h"

namespace kestovan::config::mcpjson {

using base::Json;

namespace {

const char* kindOf(const Json& v) {
  // Raw JSON is tested before the type because numbers parsed with their literal text kept arrive
  // in that form.
  if (base::IsRawJson(v)) return "number";
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Only A to Z are folded; bytes outside ASCII must match exactly, so the length check up front is
// valid.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal starting at text[i] (the opening quote), past its closing quote.
size_t skipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    // An escaped character is stepped over unseen, so the inner quote of "a\"b" does not end the
    // literal.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the (valid) JSON value starting at text[i].
size_t skipValue(std::string_view text, size_t i) {
  if (text[i] == '"') return skipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    // One counter serves both bracket kinds, which is enough for valid JSON. Strings are skipped
    // whole so that brackets inside them do not count. For {"a":[1]} the depth goes 1, 2, 1, 0 and
    // the result is 9, just past the last brace.
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skipString(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number, true, false or null has no closing mark; it ends at white space, a comma or the
  // bracket of its container.
  while (i < text.size() && !isJsonSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so the zero width space U+200B is kept as text.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

const Json* Field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The loop does not stop at a match, which is what lets a later member replace an earlier one.
    // The pointer refers into obj and must not outlive it.
    if (equalFoldASCII(it.key(), name)) found = &it.value();
  }
  return found;
}

base::Error TypeError(const Json& v, std::string_view path, std::string_view type) {
  // The offending value itself is left out: it may be a credential.
  const std::string what = kindOf(v);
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
  if (!base::IsRawJson(*v)) return TypeError(*v, path, "int");
  const std::string text = base::RawJsonText(*v);
  int64_t n = 0;
  // The whole literal must be consumed: "12" passes, while "1.0" stops at the point and "1e3" at
  // the e, and both are refused. A number beyond 64 bits fails through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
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
  // Null has to be handled before DecodeBool, which accepts it without setting b; false would then
  // be stored instead of no value.
  if (v->is_null()) {
    out.reset();
    return {};
  }
  bool b = false;
  if (base::Error err = DecodeBool(v, b, path)) return err;
  out = b;
  return {};
}

base::Error DecodeStringList(const Json* v, StringList& out, std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return TypeError(*v, path, "[]string");
  // Elements are gathered aside so that a bad one leaves out untouched. A null element becomes an
  // empty string, since DecodeString leaves s as it was.
  StringList list;
  for (const Json& elem : *v) {
    std::string s;
    if (base::Error err = DecodeString(&elem, s, path)) return err;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

base::Error DecodeStringMap(const Json* v, StringMap& out, std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return TypeError(*v, path, "map[string]string");
  // Built aside like the list; a null member keeps its key, with an empty string as value.
  StringMap m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string s;
    if (base::Error err = DecodeString(&it.value(), s, path)) return err;
    m[it.key()] = std::move(s);
  }
  out = std::move(m);
  return {};
}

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
    // Starts at 0 for each member, so null is stored as 0 and not as the previous member's number.
    int64_t n = 0;
    if (base::Error err = DecodeInt(&it.value(), n, path)) return err;
    m[it.key()] = n;
  }
  out = std::move(m);
  return {};
}

base::Result<std::optional<RawObject>> SplitRawObject(std::string_view text) {
  // The parse result serves only to reject bad text and other kinds of value; the members are cut
  // from the original text, which keeps their spacing and digits.
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return std::optional<RawObject>();
  if (!parsed->is_object()) return base::Fail(TypeError(*parsed, "object", "map"));
  // The text is valid JSON holding one object: walk its members.
  RawObject out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && isJsonSpace(text[i])) ++i;
  };
  skipSpace();
  ++i;  // '{'
  for (;;) {
    skipSpace();
    if (i >= text.size() || text[i] == '}') break;
    const size_t key_end = skipString(text, i);
    auto key = base::ParseJsonKeepNumbers(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return base::Fail(base::NewError("json: invalid object key"));
    i = key_end;
    skipSpace();
    ++i;  // ':'
    skipSpace();
    const size_t value_end = skipValue(text, i);
    out[key->get<std::string>()] = std::string(text.substr(i, value_end - i));
    i = value_end;
    skipSpace();
    if (i < text.size() && text[i] == ',') ++i;
  }
  return std::optional<RawObject>(std::move(out));
}

Json RawObjectJson(const RawObject& obj) {
  Json out = Json::object();
  for (const auto& [key, raw] : obj) out[key] = base::RawJson(raw);
  return out;
}

std::string EncodeRawObject(const RawObject& obj) { return base::WriteJson(RawObjectJson(obj)); }

std::string Compact(const Json& v) { return base::WriteJson(v); }

// Works from the top down by recursion: for "a/b/c" it makes "a", then "a/b", then the folder
// itself. An existing folder keeps its mode.
base::Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::MakeError<fileutil::OSError>("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MkdirAll(dir.substr(0, slash), mode)) return err;
  }
  // EEXIST is accepted because the folder can appear after the stat, made by another process or by
  // the recursion: for "a/b/" the inner call has already made "a/b".
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::MakeError<fileutil::OSError>("mkdir", dir, errno);
  }
  return {};
}

std::string_view TrimLeftUnicodeSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, i, size);
    if (!isUnicodeSpace(r)) break;
    i += size;
  }
  return s.substr(i);
}

// The result is a view into s, so the underlying text must outlive it. Text of white space alone
// gives an empty view, as end stays 0.
std::string_view TrimUnicodeSpace(std::string_view s) {
  s = TrimLeftUnicodeSpace(s);
  // Walk forward remembering the end of the last character that is not white space.
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, i, size);
    i += size;
    if (!isUnicodeSpace(r)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace kestovan::config::mcpjson
