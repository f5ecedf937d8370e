#include "base/json_decode.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace kestovan::base::jsondecode {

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
  if (!base::IsRawJson(*v)) return TypeError(*v, path, "int");
  const std::string text = base::RawJsonText(*v);
  int64_t n = 0;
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
  if (v->is_null()) {
    out.reset();
    return {};
  }
  bool b = false;
  if (base::Error err = DecodeBool(v, b, path)) return err;
  out = b;
  return {};
}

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

}  // namespace kestovan::base::jsondecode
