// The compiled form of a schema, shared by the compiler that builds it (compile.cpp) and the
// evaluator that walks it (evaluate.cpp). Internal to the jsonschema package: nothing outside
// src/jsonschema includes it.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jsonschema/decimal.h"

namespace kestovan::jsonschema::detail {

using base::Error;
using base::Json;

enum class Draft { k3 = 3, k4 = 4, k6 = 6, k7 = 7, k2019 = 2019, k2020 = 2020 };

// Nesting limits that keep the recursive evaluation well inside a thread's stack: a schema
// document may nest this deep, and one evaluation may pass through this many schemas at once
// (references included).
constexpr int kMaxSchemaDepth = 200;
constexpr int kMaxEvalDepth = 2000;

// The JSON types a "type" (or draft 3 "disallow") keyword names, as a bit mask.
enum TypeBit : unsigned {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kInteger = 32,
  kString = 64,
  kAny = 128,
};

using Regex = std::shared_ptr<const re2::RE2>;

struct Bound {
  Decimal value;
  std::string text;
};

struct SchemaNode {
  const Json* json = nullptr;
  Draft draft = Draft::k7;
  int res = 0;
  std::string location;

  bool is_bool = false;
  bool bool_value = true;
  bool ref_only = false;  // up to draft 7, "$ref" replaces every other keyword
  const SchemaNode* ref = nullptr;
  const SchemaNode* recursive_ref = nullptr;
  bool recursive_anchor = false;
  const SchemaNode* dynamic_ref = nullptr;
  std::string dynamic_anchor;  // set when the $dynamicRef may resolve through the dynamic scope

  bool has_type = false;
  unsigned types = 0;
  std::vector<const SchemaNode*> type_schemas;  // draft 3
  bool has_disallow = false;
  unsigned disallow = 0;
  std::vector<const SchemaNode*> disallow_schemas;
  const Json* const_value = nullptr;
  const Json* enum_values = nullptr;

  std::optional<Bound> multiple_of, minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<uint64_t> min_length, max_length, min_items, max_items, min_properties,
      max_properties, min_contains, max_contains;
  Regex pattern;
  std::string pattern_text;

  bool unique_items = false;
  std::vector<const SchemaNode*> prefix_items;
  const SchemaNode* items = nullptr;  // every item after prefix_items
  const SchemaNode* contains = nullptr;

  std::map<std::string, const SchemaNode*, std::less<>> properties;
  std::vector<std::pair<Regex, const SchemaNode*>> pattern_properties;
  const SchemaNode* additional_properties = nullptr;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, const SchemaNode*>> dependent_schemas;
  const SchemaNode* property_names = nullptr;

  std::vector<const SchemaNode*> all_of, any_of, one_of;
  const SchemaNode* not_schema = nullptr;
  const SchemaNode* if_schema = nullptr;
  const SchemaNode* then_schema = nullptr;
  const SchemaNode* else_schema = nullptr;
  const SchemaNode* unevaluated_items = nullptr;
  const SchemaNode* unevaluated_properties = nullptr;

  bool IsFalse() const { return is_bool && !bool_value; }
};

struct SchemaResource {
  std::string uri;
  const SchemaNode* root = nullptr;
  std::map<std::string, const SchemaNode*, std::less<>> dynamic_anchors;
};

struct SchemaGraph {
  std::vector<std::shared_ptr<const Json>> docs;  // keeps the documents the nodes point into
  std::deque<SchemaNode> nodes;
  std::deque<SchemaResource> resources;
};

// The member of an object; null when j is not an object or has no such member.
inline const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(std::string(key));
  return it == j.end() ? nullptr : &*it;
}

inline std::string escapePointerToken(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Evaluates an instance against a compiled schema: no error when it is valid, otherwise an
// error naming the first failure found.
Error Evaluate(const SchemaGraph& graph, const SchemaNode& root, const Json& instance);

}  // namespace kestovan::jsonschema::detail
