#include "evidence/todo.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "paths/paths.h"

namespace kestovan::evidence {
namespace {

namespace jd = base::jsondecode;

// The member under `key` of a map-like argument object (exact name; the last duplicate wins).
const base::Json* argValue(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const base::Json* found = nullptr;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() == key) found = &it.value();
  }
  // The pointer refers into `args`, so it is valid only as long as that object lives unchanged.
  return found;
}

bool isSpaceRune(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

}  // namespace

base::Json ToJson(const TodoItem& item) {
  base::Json j = base::Json::object();
  j["content"] = item.Content;
  j["status"] = item.Status;
  if (!item.ActiveForm.empty()) j["activeForm"] = item.ActiveForm;
  if (item.Level != 0) j["level"] = item.Level;
  return j;
}

base::Error FromJson(const base::Json& v, TodoItem& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "evidence.TodoItem", "evidence.TodoItem");
  if (auto err = jd::DecodeString(jd::Field(v, "content"), out.Content, "TodoItem.content"))
    return err;
  if (auto err = jd::DecodeString(jd::Field(v, "status"), out.Status, "TodoItem.status"))
    return err;
  if (auto err =
          jd::DecodeString(jd::Field(v, "activeForm"), out.ActiveForm, "TodoItem.activeForm"))
    return err;
  return jd::DecodeInt(jd::Field(v, "level"), out.Level, "TodoItem.level");
}

base::Json ToJson(const TodoStepMatch& m) {
  base::Json j = base::Json::object();
  j["Found"] = m.Found;
  j["Index"] = m.Index;
  j["Content"] = m.Content;
  j["Status"] = m.Status;
  j["ActiveForm"] = m.ActiveForm;
  return j;
}

base::Error FromJson(const base::Json& v, TodoStepMatch& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "evidence.TodoStepMatch", "evidence.TodoStepMatch");
  if (auto err = jd::DecodeBool(jd::Field(v, "Found"), out.Found, "TodoStepMatch.Found"))
    return err;
  if (auto err = jd::DecodeInt(jd::Field(v, "Index"), out.Index, "TodoStepMatch.Index")) return err;
  if (auto err = jd::DecodeString(jd::Field(v, "Content"), out.Content, "TodoStepMatch.Content"))
    return err;
  if (auto err = jd::DecodeString(jd::Field(v, "Status"), out.Status, "TodoStepMatch.Status"))
    return err;
  return jd::DecodeString(jd::Field(v, "ActiveForm"), out.ActiveForm, "TodoStepMatch.ActiveForm");
}

base::Json DecodeArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  // Unparsable text and non-object JSON end alike: with an empty object, every later reader sees
  // its key as missing.
  if (!parsed || !parsed->is_object()) return base::Json::object();
  return std::move(*parsed);
}

std::string stringField(const base::Json& args, std::string_view key) {
  const base::Json* v = argValue(args, key);
  if (v == nullptr || !v->is_string()) return "";
  return trimText(v->get_ref<const std::string&>());
}

std::pair<int64_t, bool> intField(const base::Json& args, std::string_view key) {
  const base::Json* v = argValue(args, key);
  if (v == nullptr) return {0, false};
  // Decoding null leaves `n` untouched, so this start value is what makes null read as (0, true).
  int64_t n = 0;
  if (jd::DecodeInt(v, n, "int")) return {0, false};
  return {n, true};
}

std::vector<std::string> stringSliceField(const base::Json& args, std::string_view key) {
  std::vector<std::string> out;
  // A failed decode may have filled part of `out`; a fresh empty list is returned so that ["a", 1]
  // does not come out as {"a"}.
  if (jd::DecodeStringList(argValue(args, key), out, "[]string")) return {};
  return out;
}

std::vector<TodoItem> todoItemsField(const base::Json& args, std::string_view key) {
  const base::Json* v = argValue(args, key);
  if (v == nullptr || !v->is_array()) return {};
  std::vector<TodoItem> items;
  items.reserve(v->size());
  for (const base::Json& elem : *v) {
    TodoItem item;
    // One ill-typed element drops the whole list, while a null element is accepted and becomes a
    // default item.
    if (FromJson(elem, item)) return {};
    items.push_back(std::move(item));
  }
  return normalizeTodos(items);
}

std::vector<TodoItem> normalizeTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoItem> out;
  out.reserve(todos.size());
  for (const TodoItem& t : todos) {
    out.push_back(TodoItem{.Content = trimText(t.Content),
                           .Status = trimText(t.Status),
                           .ActiveForm = trimText(t.ActiveForm),
                           .Level = t.Level});
  }
  return out;
}

std::string normalizePath(std::string_view path) {
  std::string p = trimText(path);
  if (p.empty()) return p;
  // The host separator is "/": backslashes become forward slashes and stay so.
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Cleaning comes after the separators are unified, so that "..\\..\\Up" is seen as three
  // elements and gives "../../up".
  return lowerText(paths::CleanPath(p));
}

std::vector<std::string> normalizePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string n = normalizePath(p);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::string trimText(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(s, begin, size);
    // An invalid byte, decoded as U+FFFD with size 1, ends the trimming and is kept.
    if (!isSpaceRune(cp) || (cp == 0xFFFD && size == 1)) break;
    begin += size;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // Skips back over UTF-8 continuation bytes (10xxxxxx), at most three, as a code point has up
    // to four bytes. For U+3000 (E3 80 80) `start` moves from the last 80 to E3.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t size = 0;
    const char32_t cp = base::DecodeRune(s, start, size);
    // The decoded code point must end exactly at `end`; otherwise the tail is malformed UTF-8 and
    // stays.
    if (start + size != end || !isSpaceRune(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lowerText(std::string_view s) { return base::ToLowerUnicode(s); }

}  // namespace kestovan::evidence
