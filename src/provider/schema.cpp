// Canonical tool-schema bytes, the MiMo endpoint test, the legacy tuple rewrite for draft
// 2020-12 readers, the mapping of a vendor's complaint about a numbered tool, and the check of
// tool schemas from outside.
#include "provider/schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "jsonschema/decimal.h"
#include "jsonschema/jsonschema.h"
#include "provider/errors.h"

namespace kestovan::provider {

using base::Json;

namespace {

constexpr std::string_view kEmptyObjectSchema = R"({"properties":{},"type":"object"})";
constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// The rewrite of a legacy tuple recurses once per schema level; deeper input is passed
// through unchanged rather than risk the stack (no real tool schema comes near this).
constexpr int kMaxRewriteDepth = 1000;

// Reads a number the way a decoder into doubles does: too large is a failure, too small
// rounds to zero.
std::optional<double> toDouble(std::string_view text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: tell overflow from underflow by the decimal exponent of the first
  // significant digit.
  const bool negative = text.starts_with('-');
  std::string_view mantissa = negative ? text.substr(1) : text;
  int64_t exponent = 0;
  if (const size_t e = mantissa.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view digits = mantissa.substr(e + 1);
    const bool exp_negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
    mantissa = mantissa.substr(0, e);
  }
  const size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  int64_t magnitude;
  if (const size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    magnitude = static_cast<int64_t>(whole.size() - nz);
  } else {
    magnitude = -static_cast<int64_t>(fraction.find_first_not_of('0'));
  }
  if (magnitude + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// An integer as the canonical form writes it: its exact digits, in the writer's notation for
// doubles (plain below 1e21, else d.ddde+N).
std::string integerText(const jsonschema::detail::Decimal& d) {
  std::string out = d.neg ? "-" : "";
  const int64_t magnitude = static_cast<int64_t>(d.digits.size()) + d.exp;
  if (magnitude <= 21) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp), '0');
    return out;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += "e+" + std::to_string(magnitude - 1);
  return out;
}

// A number of a schema as the canonical form keeps it: an integer exactly, any other number
// from its double (which may itself be an integer beyond 2^53, then written exactly). Text
// under one reading always gives the same canonical text, and the canonical text reads back
// as itself. None when the number does not read as a double.
std::optional<Json> canonicalNumber(std::string_view text) {
  using jsonschema::detail::Decimal;
  const std::optional<Decimal> exact = jsonschema::detail::parseDecimal(text);
  if (!exact) return std::nullopt;
  // Zero keeps its sign as a double does; integers up to 2^53 read the same either way.
  if (exact->IsInteger() && !exact->IsZero()) return base::RawJson(integerText(*exact));
  const auto d = toDouble(text);
  if (!d) return std::nullopt;
  if (*d != 0 && std::trunc(*d) == *d) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    if (auto whole = jsonschema::detail::parseDecimal(std::string_view(buf, res.ptr - buf))) {
      return base::RawJson(integerText(*whole));
    }
  }
  return Json(*d);
}

// Parses one JSON value with every number in its canonical form. None when the text does not
// parse.
std::optional<Json> parseCanonicalNumbers(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return std::nullopt;
  std::vector<Json*> stack{&*parsed};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (base::IsRawJson(*v)) {
      auto n = canonicalNumber(base::RawJsonText(*v));
      if (!n) return std::nullopt;
      *v = std::move(*n);
    } else if (v->is_array() || v->is_object()) {
      for (Json& child : *v) stack.push_back(&child);
    }
  }
  return std::move(*parsed);
}

std::string encodeCanonical(const Json& v) {
  base::JsonWriteOptions opts;
  opts.sort_keys = true;
  return base::WriteJson(v, opts);
}

// A stable sort by the compact encoding of each element, compared bytewise.
void sortByEncoding(Json& array) {
  std::vector<std::pair<std::string, Json>> keyed;
  keyed.reserve(array.size());
  for (Json& e : array) keyed.emplace_back(base::CompactJson(e), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::array();
  for (auto& [key, e] : keyed) sorted.push_back(std::move(e));
  array = std::move(sorted);
}

bool isNameMapKeyword(std::string_view key) {
  return key == "$defs" || key == "definitions" || key == "dependentSchemas" ||
         key == "patternProperties" || key == "properties";
}

// What a schema object gets once its members are canonical: "required" sorted or dropped,
// "dependentRequired" reduced to sorted lists or dropped.
void finishSchema(Json& obj) {
  if (auto it = obj.find("dependentRequired"); it != obj.end()) {
    if (it->is_object()) {
      Json kept = Json::object();
      for (auto& [name, list] : it->items()) {
        if (!list.is_array()) continue;
        sortByEncoding(list);
        kept[name] = std::move(list);
      }
      *it = std::move(kept);
    } else {
      obj.erase(it);
    }
  }
  if (auto it = obj.find("required"); it != obj.end()) {
    if (it->is_array()) {
      sortByEncoding(*it);
    } else {
      obj.erase(it);
    }
  }
}

// Canonicalises a value in place, depth first with an explicit stack. Every object is taken
// as a schema, except the name maps under "properties" and its kin, whose members are schemas.
void canonicalizeValue(Json& root) {
  struct Item {
    Json* v;
    bool name_map;
    bool finish;  // the members are done: finish the schema object
  };
  std::vector<Item> stack{{&root, false, false}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    Json& v = *item.v;
    if (item.finish) {
      finishSchema(v);
      continue;
    }
    if (v.is_array()) {
      for (Json& e : v) stack.push_back({&e, false, false});
      continue;
    }
    if (!v.is_object()) continue;
    if (item.name_map) {
      for (Json& member : v) stack.push_back({&member, false, false});
      continue;
    }
    stack.push_back({&v, false, true});
    for (auto& [key, member] : v.items()) {
      // "dependentRequired" is not a schema; finishSchema sorts its lists.
      if (key == "dependentRequired") continue;
      stack.push_back({&member, isNameMapKeyword(key) && member.is_object(), false});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Legacy tuple rewrite.

enum class Dialect { Older, Draft202012, Other };

Dialect dialectOf(std::string_view schema) {
  std::string_view s = base::TrimSpace(schema);
  if (s.ends_with('#')) s.remove_suffix(1);
  if (s.starts_with("http://")) {
    s.remove_prefix(7);
  } else if (s.starts_with("https://")) {
    s.remove_prefix(8);
  }
  if (s == "json-schema.org/draft/2020-12/schema") return Dialect::Draft202012;
  if (s == "json-schema.org/draft-03/schema" || s == "json-schema.org/draft-04/schema" ||
      s == "json-schema.org/draft-06/schema" || s == "json-schema.org/draft-07/schema" ||
      s == "json-schema.org/draft/2019-09/schema" || s == "json-schema.org/schema") {
    return Dialect::Older;
  }
  return Dialect::Other;
}

struct Rewrite {
  bool changed = false;
  bool upgrade = false;  // a tuple below was rewritten and no "$schema" has settled it yet
};

constexpr std::string_view kSchemaKeywords[] = {"additionalItems",
                                                "additionalProperties",
                                                "contains",
                                                "contentSchema",
                                                "else",
                                                "if",
                                                "items",
                                                "not",
                                                "propertyNames",
                                                "then",
                                                "unevaluatedItems",
                                                "unevaluatedProperties"};
constexpr std::string_view kSchemaArrayKeywords[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
constexpr std::string_view kSchemaMapKeywords[] = {
    "$defs", "definitions", "dependentSchemas", "patternProperties", "properties", "dependencies"};

// Out of line, so that the recursion below keeps small frames.
[[gnu::noinline]] Json* findMember(Json& node, std::string_view key) {
  auto it = node.find(std::string(key));
  return it == node.end() ? nullptr : &*it;
}

// The dialect a node names with a "$schema" text; none when it names none.
[[gnu::noinline]] std::optional<Dialect> nodeDialect(Json& node) {
  const Json* schema = findMember(node, "$schema");
  if (schema == nullptr || !schema->is_string()) return std::nullopt;
  return dialectOf(schema->get_ref<const std::string&>());
}

// Replaces the tuple form "items": [...] (already taken out of node) with "prefixItems" and
// moves "additionalItems" to "items". Outside draft 2020-12 a "prefixItems" beside the tuple
// means nothing, so the tuple takes its place; a node that names draft 2020-12 keeps its own.
[[gnu::noinline]] void restructureTuple(Json& node, Json& tuple, bool draft202012) {
  node.erase("items");
  if (!draft202012) node.erase("prefixItems");
  if (!tuple.empty() && !node.contains("prefixItems")) node["prefixItems"] = std::move(tuple);
  if (Json* additional = findMember(node, "additionalItems")) {
    Json rest = std::move(*additional);
    node.erase("additionalItems");
    if (rest.is_boolean() || rest.is_object()) node["items"] = std::move(rest);
  }
}

[[gnu::noinline]] void upgradeDialect(Json& node) { node["$schema"] = std::string(kDraft202012); }

// draft202012: the nearest "$schema" above names draft 2020-12.
Rewrite rewriteTuples(Json& node, int depth, bool& too_deep, bool draft202012) {
  if (!node.is_object()) return {};
  if (depth > kMaxRewriteDepth) {
    too_deep = true;
    return {};
  }
  const std::optional<Dialect> dialect = nodeDialect(node);
  // A dialect we do not know is left alone, with everything below it.
  if (dialect == Dialect::Other) return {};
  if (dialect) draft202012 = dialect == Dialect::Draft202012;
  Rewrite r;
  auto collect = [&](Json& child) {
    const Rewrite c = rewriteTuples(child, depth + 1, too_deep, draft202012);
    r.changed = r.changed || c.changed;
    r.upgrade = r.upgrade || c.upgrade;
  };
  for (std::string_view key : kSchemaKeywords) {
    if (Json* v = findMember(node, key)) collect(*v);
  }
  for (std::string_view key : kSchemaArrayKeywords) {
    if (Json* v = findMember(node, key); v != nullptr && v->is_array()) {
      for (Json& e : *v) collect(e);
    }
  }
  for (std::string_view key : kSchemaMapKeywords) {
    if (Json* v = findMember(node, key); v != nullptr && v->is_object()) {
      for (Json& member : *v) collect(member);
    }
  }
  if (Json* items = findMember(node, "items"); items != nullptr && items->is_array()) {
    Json tuple = std::move(*items);
    for (Json& e : tuple) {
      r.changed = rewriteTuples(e, depth + 1, too_deep, draft202012).changed || r.changed;
    }
    restructureTuple(node, tuple, draft202012);
    r.upgrade = true;
  }
  if (r.upgrade) {
    if (dialect == Dialect::Older) upgradeDialect(node);
    r.changed = true;
  }
  // A node with its own "$schema" has settled the upgrade for everything below it.
  if (dialect) r.upgrade = false;
  return r;
}

}  // namespace

std::string CanonicalizeSchema(std::string_view schema) {
  if (schema.empty()) return std::string(kEmptyObjectSchema);
  auto value = parseCanonicalNumbers(schema);
  if (!value) return std::string(schema);
  if (value->is_null()) return std::string(kEmptyObjectSchema);
  canonicalizeValue(*value);
  if (value->is_object()) {
    if (!value->contains("type")) (*value)["type"] = "object";
    const Json& type = (*value)["type"];
    if (type.is_string() && type.get_ref<const std::string&>() == "object" &&
        !value->contains("properties")) {
      (*value)["properties"] = Json::object();
    }
  }
  return encodeCanonical(*value);
}

std::string NormalizeLegacyTupleItemsForDraft202012(std::string_view schema) {
  if (schema.empty() || schema.find("\"items\"") == std::string_view::npos) {
    return std::string(schema);
  }
  auto value = parseCanonicalNumbers(schema);
  if (!value) return std::string(schema);
  bool too_deep = false;
  const Rewrite r = rewriteTuples(*value, 0, too_deep, false);
  if (too_deep || !r.changed) return std::string(schema);
  return encodeCanonical(*value);
}

base::Error AnnotateToolSchemaError(const base::Error& err, const std::vector<ToolSchema>& tools) {
  const APIError* api = base::As<APIError>(err);
  if (api == nullptr || (api->Status != 400 && api->Status != 422)) return err;
  static const re2::RE2 kToolPattern(R"((?i)\btool\s+(\d+)\s+function\b)");
  std::string digits;
  if (!re2::RE2::PartialMatch(api->Body, kToolPattern, &digits)) return err;
  size_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size() || index >= tools.size()) {
    return err;
  }
  const std::string& name = tools[index].Name;
  std::string note;
  constexpr std::string_view kMCPPrefix = "mcp__";
  const size_t split =
      name.starts_with(kMCPPrefix) ? name.find("__", kMCPPrefix.size()) : std::string::npos;
  if (split != std::string::npos && split > kMCPPrefix.size() && split + 2 < name.size()) {
    const std::string server = name.substr(kMCPPrefix.size(), split - kMCPPrefix.size());
    const std::string tool = name.substr(split + 2);
    note = fmt::format("Provider tool {} maps to Kestovan tool {} (MCP server {}, tool {}).", index,
                       base::Quote(name), base::Quote(server), base::Quote(tool));
  } else {
    note = fmt::format("Provider tool {} maps to Kestovan tool {}.", index, base::Quote(name));
  }
  auto annotated = std::make_shared<APIError>(*api);
  annotated->ToolContext = std::move(note);
  return base::Error(std::move(annotated));
}

// ---------------------------------------------------------------------------------------------
// ValidateToolSchema.

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of text ends, judged by brackets and strings alone (the parser
// then reports whatever is wrong inside it).
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i >= text.size()) return text.size();
  if (text[i] == '{' || text[i] == '[' || text[i] == '"') {
    int depth = 0;
    const size_t last = base::ScanJsonBrackets(text, i, [&](char c) {
      if (c == '"') return depth == 0;
      if (c == '{' || c == '[') {
        ++depth;
        return false;
      }
      return --depth <= 0;
    });
    return last == std::string_view::npos ? text.size() : last + 1;
  }
  while (i < text.size() && !isJsonSpace(text[i]) &&
         std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

base::Result<Json> decodeOne(std::string_view text) {
  const size_t end = firstValueEnd(text);
  auto doc = base::ParseJsonKeepNumbers(text.substr(0, end));
  if (!doc) return base::Fail(base::Errorf("invalid JSON: {}", doc.error()));
  std::string_view rest = text.substr(end);
  while (!rest.empty() && isJsonSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return doc;
  if (rest.front() == '{' || rest.front() == '[') {
    return base::Fail(base::NewError("invalid JSON: multiple values"));
  }
  // A scalar that reads as a value is a second value; anything else is a syntax error.
  auto next = base::ParseJsonKeepNumbers(rest.substr(0, firstValueEnd(rest)));
  if (next || next.error().Message().find("after top-level value") != std::string::npos) {
    return base::Fail(base::NewError("invalid JSON: multiple values"));
  }
  return base::Fail(base::Errorf("invalid JSON: {}", next.error()));
}

}  // namespace

base::Error ValidateToolSchema(std::string_view schema) {
  auto doc = decodeOne(schema);
  if (!doc) return doc.error();
  if (!doc->is_object()) return base::NewError("root must be an object");
  const auto found = doc->find("type");
  const Json* type = found == doc->end() ? nullptr : &*found;
  if (type == nullptr || type->is_null()) {
    return base::Errorf("root schema must declare type {}", base::Quote("object"));
  }
  if (!type->is_string()) {
    return base::Errorf("root type must be {}, got {}", base::Quote("object"),
                        base::CompactJson(*type));
  }
  if (type->get<std::string>() != "object") {
    return base::Errorf("root type must be {}, got {}", base::Quote("object"),
                        base::Quote(type->get<std::string>()));
  }
  jsonschema::SchemaCompiler compiler;
  if (base::Error err = compiler.AddResource(ToolSchemaResource, std::move(*doc))) {
    return base::Errorf("load schema: {}", err);
  }
  auto compiled = compiler.Compile(ToolSchemaResource);
  if (!compiled) return base::Errorf("compile schema: {}", compiled.error());
  return {};
}

}  // namespace kestovan::provider
