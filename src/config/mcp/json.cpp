/*
 * Cuts a JSON object into the raw texts of its members and puts it together again, so that an edit
 * can replace one member and leave the others' content alone. SplitRawObject has the parser accept
 * the whole text first; its scanner, skipString and skipValue, relies on that and does not check
 * the syntax again. FieldKey and FieldOf share standsForField, so raw and decoded objects pick the
 * same member.
 */
#include "config/mcp/json.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"

namespace kestovan::config::mcpjson {

using base::Json;

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal starting at text[i] (the opening quote), past its closing quote.
size_t skipString(std::string_view text, size_t i) {
  // A backslash also skips the character after it, so an escaped quote does not end the literal.
  // For the six characters "a\"b" the quote at index 3 is passed over and the result is 6.
  for (++i; i < text.size(); ++i) {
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
    // One counter serves both kinds of bracket, because the parser has already made sure that they
    // pair up. For {"a":[1]} the depth runs 1, 2, 1, 0.
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      // Strings are skipped whole so that brackets inside them are not counted.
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
  while (i < text.size() && !isJsonSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Whether key, rather than the current choice best (null: none yet), stands for field name.
bool standsForField(std::string_view key, const std::string* best, std::string_view name) {
  if (!equalFoldASCII(key, name)) return false;
  if (best == nullptr) return true;
  // An exact match is final. Without one, the greater key wins whatever the order of visits: of
  // "COMMAND" and "Command", the second stands for "command", as "o" sorts after "O".
  if (*best == name) return false;
  return key == name || key > *best;
}

}  // namespace

base::Result<std::optional<RawObject>> SplitRawObject(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  // Null gives an empty optional, which a caller can tell from an object without members.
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
    // The parser decodes the key, so a key written with escapes lands on the same map entry as its
    // plain spelling.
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

const std::string* FieldKey(const RawObject& obj, std::string_view name) {
  // The result points at a key stored in obj, so it must not be used once that member is erased,
  // for instance by EraseField.
  const std::string* best = nullptr;
  for (const auto& [key, raw] : obj) {
    if (standsForField(key, best, name)) best = &key;
  }
  return best;
}

const Json* FieldOf(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const std::string* best = nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (standsForField(it.key(), best, name)) {
      // For an object, key() refers to the stored key, so this address stays good when the
      // iterator moves on.
      best = &it.key();
      found = &it.value();
    }
  }
  return found;
}

void EraseField(RawObject& obj, std::string_view name) {
  std::erase_if(obj, [&](const auto& member) { return equalFoldASCII(member.first, name); });
}

Json RawObjectJson(const RawObject& obj) {
  Json out = Json::object();
  for (const auto& [key, raw] : obj) out[key] = base::RawJson(raw);
  return out;
}

std::string EncodeRawObject(const RawObject& obj) { return base::WriteJson(RawObjectJson(obj)); }

std::string Compact(const Json& v) { return base::WriteJson(v); }

}  // namespace kestovan::config::mcpjson
