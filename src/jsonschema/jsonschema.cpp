// The JSON Schema engine (drafts 3, 4, 6, 7, 2019-09, 2020-12).
//
// Documents are indexed when added (identifiers, anchors, which draft each subschema follows),
// compiled into a graph of nodes (references resolved, patterns compiled with RE2) and then
// evaluated recursively. Nothing is ever loaded from outside: a reference resolves only to an
// added document or to one of the official meta-schemas built in (metaschemas/). Numbers are
// compared as exact decimals, so raw JSON numbers keep their precision. "format" and the content
// keywords are annotations only.
#include "jsonschema/jsonschema.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "jsonschema/metaschemas.h"

namespace kestovan::jsonschema {

using base::Error;
using base::Json;

namespace {

enum class Draft { k3 = 3, k4 = 4, k6 = 6, k7 = 7, k2019 = 2019, k2020 = 2020 };

// Nesting limits that keep the recursive evaluation well inside a thread's stack: a schema
// document may nest this deep, and one evaluation may pass through this many schemas at once
// (references included).
constexpr int kMaxSchemaDepth = 200;
constexpr int kMaxEvalDepth = 2000;

Draft toDraft(SchemaDraft d) {
  switch (d) {
    case SchemaDraft::Draft3:
      return Draft::k3;
    case SchemaDraft::Draft4:
      return Draft::k4;
    case SchemaDraft::Draft6:
      return Draft::k6;
    case SchemaDraft::Draft7:
      return Draft::k7;
    case SchemaDraft::Draft2019_09:
      return Draft::k2019;
    case SchemaDraft::Draft2020_12:
      return Draft::k2020;
  }
  return Draft::k7;
}

std::string_view draftName(Draft d) {
  switch (d) {
    case Draft::k3:
      return "draft-03";
    case Draft::k4:
      return "draft-04";
    case Draft::k6:
      return "draft-06";
    case Draft::k7:
      return "draft-07";
    case Draft::k2019:
      return "draft 2019-09";
    case Draft::k2020:
      return "draft 2020-12";
  }
  return "";
}

// The canonical URI (without fragment) of a draft's meta-schema.
std::string_view metaSchemaURI(Draft d) {
  switch (d) {
    case Draft::k3:
      return "http://json-schema.org/draft-03/schema";
    case Draft::k4:
      return "http://json-schema.org/draft-04/schema";
    case Draft::k6:
      return "http://json-schema.org/draft-06/schema";
    case Draft::k7:
      return "http://json-schema.org/draft-07/schema";
    case Draft::k2019:
      return "https://json-schema.org/draft/2019-09/schema";
    case Draft::k2020:
      return "https://json-schema.org/draft/2020-12/schema";
  }
  return "";
}

std::string_view stripScheme(std::string_view s) {
  if (s.starts_with("http://")) return s.substr(7);
  if (s.starts_with("https://")) return s.substr(8);
  return s;
}

// The draft a "$schema" value names; none for a dialect we do not know.
std::optional<Draft> draftOfDialect(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.ends_with('#')) s.remove_suffix(1);
  s = stripScheme(s);
  if (s == "json-schema.org/draft-03/schema") return Draft::k3;
  if (s == "json-schema.org/draft-04/schema") return Draft::k4;
  if (s == "json-schema.org/draft-06/schema") return Draft::k6;
  if (s == "json-schema.org/draft-07/schema") return Draft::k7;
  if (s == "json-schema.org/draft/2019-09/schema") return Draft::k2019;
  if (s == "json-schema.org/draft/2020-12/schema") return Draft::k2020;
  // The unversioned identifier names the current draft.
  if (s == "json-schema.org/schema") return Draft::k2020;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Exact decimal numbers.

// digits × 10^exp; digits has no leading or trailing zeros and is empty for zero.
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;

  bool IsZero() const { return digits.empty(); }
  bool IsInteger() const { return digits.empty() || exp >= 0; }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses a number in JSON syntax. Exponents saturate far beyond any double.
std::optional<Decimal> parseDecimal(std::string_view s) {
  constexpr int64_t kExpLimit = int64_t{1} << 50;
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.neg = true;
    ++i;
  }
  std::string digits;
  int64_t frac = 0;
  while (i < s.size() && isDigit(s[i])) digits += s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) {
      digits += s[i++];
      ++frac;
    }
  }
  if (digits.empty()) return std::nullopt;
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    while (i < s.size() && isDigit(s[i])) {
      if (e < kExpLimit) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (eneg) e = -e;
  }
  if (i != s.size()) return std::nullopt;
  const size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return Decimal{};
  digits.erase(0, lead);
  const size_t last = digits.find_last_not_of('0');
  const auto trailing = static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  d.digits = std::move(digits);
  d.exp = e - frac + trailing;
  return d;
}

int compareMagnitude(const Decimal& a, const Decimal& b) {
  if (a.IsZero() || b.IsZero()) return (a.IsZero() ? 0 : 1) - (b.IsZero() ? 0 : 1);
  const int64_t adj_a = a.exp + static_cast<int64_t>(a.digits.size());
  const int64_t adj_b = b.exp + static_cast<int64_t>(b.digits.size());
  if (adj_a != adj_b) return adj_a < adj_b ? -1 : 1;
  // Same magnitude: the digits are aligned at the left; without trailing zeros a prefix is the
  // smaller number.
  const int c = a.digits.compare(b.digits);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareDecimal(const Decimal& a, const Decimal& b) {
  const bool a_neg = a.neg && !a.IsZero();
  const bool b_neg = b.neg && !b.IsZero();
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  const int m = compareMagnitude(a, b);
  return a_neg ? -m : m;
}

__extension__ typedef unsigned __int128 uint128;

uint64_t modDigits(std::string_view digits, uint64_t m) {
  uint128 r = 0;
  for (char c : digits) r = (r * 10 + static_cast<unsigned>(c - '0')) % m;
  return static_cast<uint64_t>(r);
}

uint64_t powMod(uint64_t base, int64_t e, uint64_t m) {
  uint128 result = 1 % m;
  uint128 b = base % m;
  while (e > 0) {
    if (e & 1) result = result * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return static_cast<uint64_t>(result);
}

// a >= b for digit strings without leading zeros.
bool digitsAtLeast(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a >= b;
}

void subtractDigits(std::string& a, const std::string& b) {
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t ia = a.size() - 1 - i;
    int d = (a[ia] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    a[ia] = static_cast<char>('0' + d);
  }
  const size_t lead = a.find_first_not_of('0');
  a.erase(0, lead == std::string::npos ? a.size() : lead);
}

// Whether x is an integer multiple of m (m > 0).
bool isMultipleOf(const Decimal& x, const Decimal& m) {
  if (x.IsZero()) return true;
  // x = X·10^p and m = M·10^q with X and M free of trailing zeros. For p < q the quotient
  // would need 10 to divide X, which it does not.
  if (x.exp < m.exp) return false;
  const int64_t k = x.exp - m.exp;
  // The question is whether M divides X·10^k.
  if (m.digits.size() <= 19) {
    const uint64_t mod = std::stoull(m.digits);
    const uint128 r = uint128{modDigits(x.digits, mod)} * powMod(10, k, mod) % mod;
    return r == 0;
  }
  if (static_cast<int64_t>(x.digits.size()) + k <= 1'000'000) {
    std::string r;
    auto step = [&](char digit) {
      if (!r.empty() || digit != '0') r += digit;
      while (!r.empty() && digitsAtLeast(r, m.digits)) subtractDigits(r, m.digits);
    };
    for (char c : x.digits) step(c);
    for (int64_t i = 0; i < k; ++i) step('0');
    return r.empty();
  }
  // A divisor of more than 19 digits against a number a million digits longer: beyond any
  // schema written by hand, so the quotient is checked in floating point.
  const long double q =
      std::pow(10.0L, static_cast<long double>(k)) * std::stold(x.digits) / std::stold(m.digits);
  return std::isfinite(q) && q == std::floor(q);
}

// ---------------------------------------------------------------------------------------------
// JSON values.

bool isNumber(const Json& v) { return v.is_number() || base::IsRawJson(v); }

std::optional<Decimal> decimalOf(const Json& v) {
  if (base::IsRawJson(v)) return parseDecimal(base::RawJsonText(v));
  if (v.is_number_unsigned()) return parseDecimal(std::to_string(v.get<uint64_t>()));
  if (v.is_number_integer()) return parseDecimal(std::to_string(v.get<int64_t>()));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return parseDecimal(base::FormatJsonNumber(d));
  }
  return std::nullopt;
}

std::string numberText(const Json& v) {
  if (base::IsRawJson(v)) return base::RawJsonText(v);
  return base::CompactJson(v);
}

// Drafts 3 and 4 tell 1.0 from 1; later drafts take any integral value as an integer.
bool isInteger(const Json& v, Draft d) {
  const auto x = decimalOf(v);
  if (!x || !x->IsInteger()) return false;
  if (d <= Draft::k4) {
    if (base::IsRawJson(v)) return base::RawJsonText(v).find('.') == std::string::npos;
    return !v.is_number_float();
  }
  return true;
}

std::string typeName(const Json& v, Draft d) {
  if (isNumber(v)) {
    return std::string(
        base::JsonTypeName(isInteger(v, d) ? base::JsonKind::Integer : base::JsonKind::Number));
  }
  const base::JsonKind kind = base::JsonKindOf(v);
  // A binary value that is not raw JSON.
  if (kind == base::JsonKind::Number) return "unknown";
  return std::string(base::JsonTypeName(kind));
}

bool numbersEqual(const Json& a, const Json& b) {
  const auto x = decimalOf(a);
  const auto y = decimalOf(b);
  return x && y && compareDecimal(*x, *y) == 0;
}

// Equality as JSON Schema defines it: numbers by value, objects regardless of member order.
// Iterative, so that deeply nested values cannot exhaust the stack.
bool jsonEqual(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> stack{{&a, &b}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    const bool xn = isNumber(*x);
    const bool yn = isNumber(*y);
    if (xn || yn) {
      if (!xn || !yn || !numbersEqual(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto it = x->begin(); it != x->end(); ++it) {
        const auto other = y->find(it.key());
        if (other == y->end()) return false;
        stack.emplace_back(&it.value(), &*other);
      }
    } else if (x->is_array()) {
      for (size_t i = 0; i < x->size(); ++i) stack.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(std::string(key));
  return it == j.end() ? nullptr : &*it;
}

std::string escapePointerToken(std::string_view s) {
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

std::string shorten(std::string s, size_t max = 120) {
  if (s.size() <= max) return s;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "...";
  return s;
}

// ---------------------------------------------------------------------------------------------
// URI references (RFC 3986), as far as identifiers and references need them.

struct Uri {
  std::string scheme;  // lower case; empty for a relative reference
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' ||
         c == '.';
}

Uri parseUri(std::string_view s) {
  Uri u;
  if (!s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    size_t j = 1;
    while (j < s.size() && isSchemeChar(s[j])) ++j;
    if (j < s.size() && s[j] == ':') {
      u.scheme = base::ToLowerASCII(s.substr(0, j));
      s.remove_prefix(j + 1);
    }
  }
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (const size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    const size_t slash = s.find('/', 2);
    u.authority = std::string(s.substr(2, slash == std::string_view::npos ? s.npos : slash - 2));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = std::string(s);
  return u;
}

std::string removeDotSegments(std::string in) {
  std::string out;
  auto popSegment = [&] {
    const size_t p = out.rfind('/');
    out.erase(p == std::string::npos ? 0 : p);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.replace(0, 3, "/");
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.replace(0, 4, "/");
      popSegment();
    } else if (in == "/..") {
      in = "/";
      popSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

Uri resolveUri(const Uri& base, const Uri& r) {
  Uri t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = removeDotSegments(r.path);
    return t;
  }
  t.scheme = base.scheme;
  if (r.authority) {
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    t.authority = base.authority;
    if (r.path.empty()) {
      t.path = base.path;
      t.query = r.query ? r.query : base.query;
    } else {
      if (r.path[0] == '/') {
        t.path = removeDotSegments(r.path);
      } else if (base.authority && base.path.empty()) {
        t.path = removeDotSegments("/" + r.path);
      } else {
        const size_t slash = base.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
        t.path = removeDotSegments(dir + r.path);
      }
      t.query = r.query;
    }
  }
  t.fragment = r.fragment;
  return t;
}

// The URI without its fragment: the key of a schema resource.
std::string uriKey(const Uri& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.authority) s += "//" + *u.authority;
  s += u.path;
  if (u.query) s += "?" + *u.query;
  return s;
}

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The official meta-schemas, built in so that no meta-schema is ever fetched: the data files
// under metaschemas/ (embedded at build time), by the canonical URI of each.

struct BuiltinDoc {
  std::string_view uri;
  std::string_view file;
};

constexpr BuiltinDoc kBuiltins[] = {
    {"http://json-schema.org/draft-03/schema", "draft-03.json"},
    {"http://json-schema.org/draft-04/schema", "draft-04.json"},
    {"http://json-schema.org/draft-06/schema", "draft-06.json"},
    {"http://json-schema.org/draft-07/schema", "draft-07.json"},
    {"https://json-schema.org/draft/2019-09/schema", "draft-2019-09.json"},
    {"https://json-schema.org/draft/2019-09/meta/core", "draft-2019-09-core.json"},
    {"https://json-schema.org/draft/2019-09/meta/applicator", "draft-2019-09-applicator.json"},
    {"https://json-schema.org/draft/2019-09/meta/validation", "draft-2019-09-validation.json"},
    {"https://json-schema.org/draft/2019-09/meta/meta-data", "draft-2019-09-meta-data.json"},
    {"https://json-schema.org/draft/2019-09/meta/format", "draft-2019-09-format.json"},
    {"https://json-schema.org/draft/2019-09/meta/content", "draft-2019-09-content.json"},
    {"https://json-schema.org/draft/2020-12/schema", "draft-2020-12.json"},
    {"https://json-schema.org/draft/2020-12/meta/core", "draft-2020-12-core.json"},
    {"https://json-schema.org/draft/2020-12/meta/applicator", "draft-2020-12-applicator.json"},
    {"https://json-schema.org/draft/2020-12/meta/unevaluated", "draft-2020-12-unevaluated.json"},
    {"https://json-schema.org/draft/2020-12/meta/validation", "draft-2020-12-validation.json"},
    {"https://json-schema.org/draft/2020-12/meta/meta-data", "draft-2020-12-meta-data.json"},
    {"https://json-schema.org/draft/2020-12/meta/format-annotation",
     "draft-2020-12-format-annotation.json"},
    {"https://json-schema.org/draft/2020-12/meta/content", "draft-2020-12-content.json"},
};

// The parsed built-in documents, shared read-only by every compiler.
const std::vector<std::shared_ptr<const Json>>& builtinDocs() {
  static const auto* docs = [] {
    auto* out = new std::vector<std::shared_ptr<const Json>>();
    for (const auto& b : kBuiltins) {
      auto parsed = base::ParseJsonKeepNumbers(detail::MetaSchemaFile(b.file));
      // The texts are fixed; a missing file or a parse failure is a fault of this build.
      if (!parsed) std::abort();
      out->push_back(std::make_shared<const Json>(std::move(*parsed)));
    }
    return out;
  }();
  return *docs;
}

// The index of the built-in document for a resource URI (either scheme), or -1.
int builtinIndex(std::string_view uri) {
  const std::string_view bare = stripScheme(uri);
  for (size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (stripScheme(kBuiltins[i].uri) == bare) return static_cast<int>(i);
  }
  return -1;
}

// Where a schema sits and how it is read.
struct NodeInfo {
  std::string base;  // URI of the schema resource it belongs to
  Draft draft = Draft::k7;
  std::string doc;  // URI of its document
  std::string ptr;  // JSON pointer within that document
};

std::string locationOf(const NodeInfo& info) { return info.doc + "#" + info.ptr; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The compiled graph.

namespace detail {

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

}  // namespace detail

namespace {

using detail::Regex;
using detail::SchemaGraph;
using detail::SchemaNode;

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

std::optional<unsigned> typeBit(std::string_view name, Draft d) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "integer") return kInteger;
  if (name == "string") return kString;
  if (name == "any" && d == Draft::k3) return kAny;
  return std::nullopt;
}

bool matchesTypes(const Json& v, unsigned types, Draft d) {
  if (types & kAny) return true;
  if (v.is_null()) return types & kNull;
  if (v.is_boolean()) return types & kBoolean;
  if (v.is_object()) return types & kObject;
  if (v.is_array()) return types & kArray;
  if (v.is_string()) return types & kString;
  if (isNumber(v)) return (types & kNumber) || ((types & kInteger) && isInteger(v, d));
  return false;
}

std::string typeNames(unsigned types, bool with_schemas) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kNull, "null"},     {kBoolean, "boolean"}, {kObject, "object"}, {kArray, "array"},
      {kNumber, "number"}, {kInteger, "integer"}, {kString, "string"}, {kAny, "any"}};
  std::vector<std::string_view> names;
  for (const auto& [bit, name] : kNames) {
    if (types & bit) names.push_back(name);
  }
  if (with_schemas) names.push_back("a matching schema");
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " or ";
    out += names[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The keywords whose values are subschemas, by draft.

struct SubschemaSink {
  virtual ~SubschemaSink() = default;
  virtual void Visit(const Json& child, std::string suffix) = 0;
};

void forEachSubschema(const Json& j, Draft d, SubschemaSink& sink) {
  auto single = [&](std::string_view kw) {
    if (const Json* v = member(j, kw); v && (v->is_object() || v->is_boolean())) {
      sink.Visit(*v, "/" + std::string(kw));
    }
  };
  auto array = [&](std::string_view kw) {
    if (const Json* v = member(j, kw); v && v->is_array()) {
      for (size_t i = 0; i < v->size(); ++i) {
        if ((*v)[i].is_object() || (*v)[i].is_boolean()) {
          sink.Visit((*v)[i], "/" + std::string(kw) + "/" + std::to_string(i));
        }
      }
    }
  };
  auto map = [&](std::string_view kw) {
    if (const Json* v = member(j, kw); v && v->is_object()) {
      for (const auto& [key, value] : v->items()) {
        if (value.is_object() || value.is_boolean()) {
          sink.Visit(value, "/" + std::string(kw) + "/" + escapePointerToken(key));
        }
      }
    }
  };
  single("additionalProperties");
  map("properties");
  map("patternProperties");
  if (d != Draft::k2020) {
    single("additionalItems");
    single("items");
    array("items");
  } else {
    single("items");
    array("prefixItems");
  }
  if (d == Draft::k3) {
    single("extends");
    array("extends");
    array("type");
    array("disallow");
  }
  if (d >= Draft::k4) {
    single("not");
    array("allOf");
    array("anyOf");
    array("oneOf");
    map("definitions");
  }
  if (d <= Draft::k7) map("dependencies");
  if (d >= Draft::k6) {
    single("contains");
    single("propertyNames");
  }
  if (d >= Draft::k7) {
    single("if");
    single("then");
    single("else");
  }
  if (d >= Draft::k2019) {
    map("$defs");
    map("dependentSchemas");
    single("unevaluatedItems");
    single("unevaluatedProperties");
    single("contentSchema");
  }
}

struct AnchorEntry {
  const Json* node = nullptr;
  NodeInfo info;
  bool dynamic = false;
};

struct ResourceEntry {
  const Json* node = nullptr;
  NodeInfo info;
};

struct DocEntry {
  std::shared_ptr<const Json> json;
  Draft draft = Draft::k7;    // of its root
  bool checked = false;       // checked against its meta-schema (built-in ones need not be)
  std::string dialect_error;  // a "$schema" we cannot read
};

// The instance path and error list of one evaluation.
struct VErr {
  std::string at;
  std::string msg;
  std::vector<VErr> causes;
};
using Errs = std::vector<VErr>;

std::string formatErr(const VErr& e, int depth = 0) {
  std::string out = fmt::format("at {}: {}", base::Quote("#" + e.at), e.msg);
  if (!e.causes.empty() && depth < 4) {
    out += " [";
    const size_t shown = std::min<size_t>(e.causes.size(), 4);
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) out += "; ";
      out += formatErr(e.causes[i], depth + 1);
    }
    if (shown < e.causes.size()) out += fmt::format("; and {} more", e.causes.size() - shown);
    out += "]";
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The compiler: documents, their index, and graph building.

struct detail::SchemaCompilerImpl {
  Draft default_draft = Draft::k7;
  std::map<std::string, DocEntry, std::less<>> docs;
  std::unordered_map<const Json*, NodeInfo> nodes;
  std::map<std::string, ResourceEntry, std::less<>> resources;
  std::map<std::pair<std::string, std::string>, AnchorEntry> anchors;
  std::map<std::string, Regex, std::less<>> regexes;

  Error addDocument(const std::string& uri, std::shared_ptr<const Json> doc, Draft draft,
                    bool builtin);
  Error index(const std::string& doc_uri, const Json& root, Draft draft);
  const ResourceEntry* findResource(const std::string& key);
  base::Result<std::pair<const Json*, NodeInfo>> resolve(std::string_view ref,
                                                         const NodeInfo& from);
  base::Result<Regex> regex(const std::string& pattern, const NodeInfo& at, std::string_view kw);
  base::Result<JsonSchema> compileAt(const Json* root, const NodeInfo& info);
  Error checkAgainstMeta(const Json& schema, Draft draft, std::string_view what);
  Error checkDocuments();
};

namespace {

class Indexer : public SubschemaSink {
 public:
  struct Item {
    const Json* j;
    std::string base;
    Draft draft;
    std::string ptr;
    int depth;
    bool doc_root;
  };

  Indexer(detail::SchemaCompilerImpl& c, const std::string& doc_uri) : c_(c), doc_(doc_uri) {}

  Error Run(const Json& root, Draft draft) {
    stack_.push_back({&root, doc_, draft, "", 0, true});
    while (!stack_.empty()) {
      Item item = std::move(stack_.back());
      stack_.pop_back();
      if (Error err = visitItem(item)) return err;
    }
    return {};
  }

  void Visit(const Json& child, std::string suffix) override {
    stack_.push_back(
        {&child, current_.base, current_.draft, current_.ptr + suffix, current_depth_ + 1, false});
  }

 private:
  Error visitItem(const Item& item) {
    if (item.depth > kMaxSchemaDepth) {
      return base::Errorf("schema nesting exceeds {} levels at {}", kMaxSchemaDepth,
                          base::Quote(doc_ + "#" + item.ptr));
    }
    const Json& j = *item.j;
    NodeInfo info{item.base, item.draft, doc_, item.ptr};
    if (j.is_boolean()) {
      c_.nodes.try_emplace(&j, info);
      return {};
    }
    if (!j.is_object()) return {};
    // The document root, and from 2019-09 on every embedded resource, may name its dialect.
    if (item.doc_root || (info.draft >= Draft::k2019 && member(j, "$id") != nullptr)) {
      if (const Json* s = member(j, "$schema"); s && s->is_string()) {
        if (auto d = draftOfDialect(s->get<std::string>())) {
          info.draft = *d;
        } else {
          auto& doc = c_.docs[doc_];
          if (doc.dialect_error.empty()) {
            doc.dialect_error = fmt::format(
                "unsupported $schema {} at {}: only drafts 3, 4, 6, 7, 2019-09 and 2020-12 are "
                "known and no meta-schema is loaded from elsewhere",
                base::Quote(s->get<std::string>()), base::Quote(locationOf(info)));
          }
        }
      }
    }
    // Up to draft 7 "$ref" replaces its siblings, "$id" included.
    if (info.draft <= Draft::k7 && member(j, "$ref") != nullptr) {
      c_.nodes.try_emplace(&j, info);
      return {};
    }
    const Json* id = member(j, info.draft <= Draft::k4 ? "id" : "$id");
    if (id != nullptr && id->is_string()) {
      const Uri resolved = resolveUri(parseUri(info.base), parseUri(id->get<std::string>()));
      const std::string key = uriKey(resolved);
      if (key != info.base) {
        info.base = key;
        if (Error err = addResource(key, j, info)) return err;
      }
      const std::string fragment = resolved.fragment.value_or("");
      if (info.draft <= Draft::k7 && !fragment.empty() && fragment[0] != '/') {
        if (Error err = addAnchor(info.base, fragment, j, info, false)) return err;
      }
    }
    if (info.draft >= Draft::k2019) {
      if (const Json* a = member(j, "$anchor"); a && a->is_string()) {
        if (Error err = addAnchor(info.base, a->get<std::string>(), j, info, false)) return err;
      }
    }
    if (info.draft == Draft::k2020) {
      if (const Json* a = member(j, "$dynamicAnchor"); a && a->is_string()) {
        if (Error err = addAnchor(info.base, a->get<std::string>(), j, info, true)) return err;
      }
    }
    c_.nodes.insert_or_assign(&j, info);
    current_ = info;
    current_depth_ = item.depth;
    forEachSubschema(j, info.draft, *this);
    return {};
  }

  Error addResource(const std::string& key, const Json& j, const NodeInfo& info) {
    // The official meta-schemas cannot be redefined: their identifiers always name the
    // built-in documents.
    if (builtinIndex(key) >= 0 && !c_.docs[doc_].checked) return {};
    auto [it, inserted] = c_.resources.try_emplace(key, ResourceEntry{&j, info});
    if (!inserted && it->second.node != &j) {
      return base::Errorf("schema id {} at {} is already in use", base::Quote(key),
                          base::Quote(locationOf(info)));
    }
    return {};
  }

  Error addAnchor(const std::string& res, const std::string& name, const Json& j,
                  const NodeInfo& info, bool dynamic) {
    auto [it, inserted] = c_.anchors.try_emplace({res, name}, AnchorEntry{&j, info, dynamic});
    if (!inserted && it->second.node != &j) {
      return base::Errorf("anchor {} is defined twice in {}", base::Quote(name), base::Quote(res));
    }
    if (dynamic) it->second.dynamic = true;
    return {};
  }

  detail::SchemaCompilerImpl& c_;
  std::string doc_;
  std::vector<Item> stack_;
  NodeInfo current_;
  int current_depth_ = 0;
};

}  // namespace

Error detail::SchemaCompilerImpl::addDocument(const std::string& uri,
                                              std::shared_ptr<const Json> doc, Draft draft,
                                              bool builtin) {
  if (docs.contains(uri) || resources.contains(uri)) {
    return base::Errorf("resource {} already exists", base::Quote(uri));
  }
  const Json& root = *doc;
  docs.emplace(uri, DocEntry{std::move(doc), draft, builtin, {}});
  resources.emplace(uri, ResourceEntry{&root, NodeInfo{uri, draft, uri, ""}});
  Indexer indexer(*this, uri);
  if (Error err = indexer.Run(root, draft)) return err;
  // The root's draft may have come from its "$schema".
  if (auto it = nodes.find(&root); it != nodes.end()) {
    resources[uri].info = it->second;
    docs[uri].draft = it->second.draft;
  }
  return {};
}

const ResourceEntry* detail::SchemaCompilerImpl::findResource(const std::string& key) {
  if (auto it = resources.find(key); it != resources.end()) return &it->second;
  const int b = builtinIndex(key);
  if (b < 0) return nullptr;
  const std::string canonical(kBuiltins[b].uri);
  if (!docs.contains(canonical)) {
    // Built-in documents name their own draft; the fallback is never used.
    if (addDocument(canonical, builtinDocs()[b], Draft::k2020, true)) return nullptr;
  }
  // The other scheme of a meta-schema URI names the same document.
  auto it = resources.find(canonical);
  if (it == resources.end()) return nullptr;
  if (key != canonical) return &resources.emplace(key, it->second).first->second;
  return &it->second;
}

base::Result<std::pair<const Json*, NodeInfo>> detail::SchemaCompilerImpl::resolve(
    std::string_view ref, const NodeInfo& from) {
  const Uri target = resolveUri(parseUri(from.base), parseUri(ref));
  const std::string key = uriKey(target);
  const std::string fragment = target.fragment.value_or("");
  const ResourceEntry* res = findResource(key);
  if (res == nullptr) {
    return base::Fail(base::Errorf(
        "cannot resolve $ref {} at {}: {} is not a known schema and loading external documents "
        "is disabled",
        base::Quote(ref), base::Quote(locationOf(from)), base::Quote(key)));
  }
  if (fragment.empty()) return std::make_pair(res->node, res->info);
  if (fragment[0] != '/') {
    const auto it = anchors.find({key, fragment});
    if (it == anchors.end()) {
      // An anchor of a meta-schema reached under its other scheme.
      const auto canonical = anchors.find({res->info.base, fragment});
      if (canonical == anchors.end()) {
        return base::Fail(base::Errorf("cannot resolve $ref {} at {}: no anchor {} in {}",
                                       base::Quote(ref), base::Quote(locationOf(from)),
                                       base::Quote(fragment), base::Quote(key)));
      }
      return std::make_pair(canonical->second.node, canonical->second.info);
    }
    return std::make_pair(it->second.node, it->second.info);
  }
  // A JSON pointer, percent-decoded, walked from the resource's root.
  const std::string pointer = percentDecode(fragment);
  const Json* cur = res->node;
  NodeInfo info = res->info;
  size_t pos = 1;
  while (pos <= pointer.size()) {
    size_t next = pointer.find('/', pos);
    if (next == std::string::npos) next = pointer.size();
    std::string token;
    for (size_t i = pos; i < next; ++i) {
      if (pointer[i] == '~' && i + 1 < next && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    pos = next + 1;
    const Json* step = nullptr;
    if (cur->is_object()) {
      step = member(*cur, token);
    } else if (cur->is_array() && !token.empty() &&
               std::all_of(token.begin(), token.end(), isDigit) &&
               (token.size() == 1 || token[0] != '0') && token.size() < 10) {
      const size_t index = std::stoul(token);
      if (index < cur->size()) step = &(*cur)[index];
    }
    if (step == nullptr) {
      return base::Fail(base::Errorf("cannot resolve $ref {} at {}: no {} in {}", base::Quote(ref),
                                     base::Quote(locationOf(from)), base::Quote("#" + fragment),
                                     base::Quote(key)));
    }
    cur = step;
    info.ptr += "/" + escapePointerToken(token);
    if (auto it = nodes.find(cur); it != nodes.end()) info = it->second;
  }
  return std::make_pair(cur, info);
}

base::Result<Regex> detail::SchemaCompilerImpl::regex(const std::string& pattern,
                                                      const NodeInfo& at, std::string_view kw) {
  if (auto it = regexes.find(pattern); it != regexes.end()) return it->second;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) {
    return base::Fail(base::Errorf("invalid regular expression {} in {} at {}: {}",
                                   base::Quote(pattern), base::Quote(kw),
                                   base::Quote(locationOf(at)), re->error()));
  }
  regexes.emplace(pattern, re);
  return Regex(re);
}

namespace {

// Builds the node graph reachable from one schema: a work list of nodes to fill, so that
// neither deep documents nor long reference chains recurse.
class GraphBuilder {
 public:
  explicit GraphBuilder(detail::SchemaCompilerImpl& c)
      : c_(c), g_(std::make_shared<SchemaGraph>()) {}

  base::Result<const SchemaNode*> Build(const Json* root, const NodeInfo& info) {
    auto node = nodeFor(root, info);
    if (!node) return base::Fail(node.error());
    while (!pending_.empty()) {
      auto [n, ninfo] = std::move(pending_.front());
      pending_.pop_front();
      if (Error err = fill(*n, ninfo)) return base::Fail(err);
    }
    for (const auto& [uri, doc] : c_.docs) g_->docs.push_back(doc.json);
    return *node;
  }

  std::shared_ptr<const SchemaGraph> Graph() const { return g_; }

 private:
  base::Result<SchemaNode*> nodeFor(const Json* j, const NodeInfo& info) {
    if (auto it = memo_.find(j); it != memo_.end()) return it->second;
    SchemaNode& n = g_->nodes.emplace_back();
    memo_.emplace(j, &n);
    n.json = j;
    n.draft = info.draft;
    n.location = locationOf(info);
    pending_.emplace_back(&n, info);
    auto res = resourceId(info.base);
    if (!res) return base::Fail(res.error());
    n.res = *res;
    return &n;
  }

  // The graph's number for a resource; its root and dynamic anchors join the graph with it,
  // since the dynamic scope may reach them.
  base::Result<int> resourceId(const std::string& uri) {
    if (auto it = res_ids_.find(uri); it != res_ids_.end()) return it->second;
    const int id = static_cast<int>(g_->resources.size());
    res_ids_.emplace(uri, id);
    g_->resources.emplace_back().uri = uri;
    const ResourceEntry* entry = c_.findResource(uri);
    if (entry == nullptr) return id;
    auto root = nodeFor(entry->node, entry->info);
    if (!root) return base::Fail(root.error());
    g_->resources[id].root = *root;
    for (auto it = c_.anchors.lower_bound({uri, ""});
         it != c_.anchors.end() && it->first.first == uri; ++it) {
      if (!it->second.dynamic) continue;
      auto anchor = nodeFor(it->second.node, it->second.info);
      if (!anchor) return base::Fail(anchor.error());
      g_->resources[id].dynamic_anchors.emplace(it->first.second, *anchor);
    }
    return id;
  }

  NodeInfo childInfo(const NodeInfo& parent, const Json& child, std::string_view suffix) {
    if (auto it = c_.nodes.find(&child); it != c_.nodes.end()) return it->second;
    return NodeInfo{parent.base, parent.draft, parent.doc, parent.ptr + std::string(suffix)};
  }

  Error invalid(const NodeInfo& info, std::string_view what) {
    return base::Errorf("invalid schema at {}: {}", base::Quote(locationOf(info)), what);
  }

  base::Result<const SchemaNode*> sub(const NodeInfo& parent, const Json& child,
                                      std::string_view suffix) {
    const NodeInfo info = childInfo(parent, child, suffix);
    if (!child.is_object() && !child.is_boolean()) {
      return base::Fail(invalid(info, "a schema must be an object or a boolean"));
    }
    auto n = nodeFor(&child, info);
    if (!n) return base::Fail(n.error());
    return *n;
  }

  base::Result<const SchemaNode*> ref(const NodeInfo& info, const Json& value,
                                      std::string_view kw) {
    if (!value.is_string()) {
      return base::Fail(invalid(info, fmt::format("{} must be a string", base::Quote(kw))));
    }
    auto target = c_.resolve(value.get<std::string>(), info);
    if (!target) return base::Fail(target.error());
    if (!target->first->is_object() && !target->first->is_boolean()) {
      return base::Fail(invalid(target->second, "a schema must be an object or a boolean"));
    }
    auto n = nodeFor(target->first, target->second);
    if (!n) return base::Fail(n.error());
    return *n;
  }

  Error schemaList(const NodeInfo& info, const Json& v, std::string_view kw,
                   std::vector<const SchemaNode*>& out) {
    if (!v.is_array()) {
      return invalid(info, fmt::format("{} must be an array of schemas", base::Quote(kw)));
    }
    for (size_t i = 0; i < v.size(); ++i) {
      auto s = sub(info, v[i], fmt::format("/{}/{}", kw, i));
      if (!s) return s.error();
      out.push_back(*s);
    }
    return {};
  }

  Error bound(const NodeInfo& info, const Json& v, std::string_view kw,
              std::optional<detail::Bound>& out) {
    auto d = decimalOf(v);
    if (!isNumber(v) || !d)
      return invalid(info, fmt::format("{} must be a number", base::Quote(kw)));
    out = detail::Bound{std::move(*d), numberText(v)};
    return {};
  }

  Error count(const NodeInfo& info, const Json& v, std::string_view kw,
              std::optional<uint64_t>& out) {
    auto d = decimalOf(v);
    if (!isNumber(v) || !d || !d->IsInteger() || (d->neg && !d->IsZero())) {
      return invalid(info, fmt::format("{} must be a non-negative integer", base::Quote(kw)));
    }
    if (d->IsZero()) {
      out = 0;
    } else if (static_cast<int64_t>(d->digits.size()) + d->exp > 19) {
      out = std::numeric_limits<uint64_t>::max();
    } else {
      out = std::stoull(d->digits + std::string(static_cast<size_t>(d->exp), '0'));
    }
    return {};
  }

  Error types(const NodeInfo& info, const Json& v, std::string_view kw, unsigned& mask,
              std::vector<const SchemaNode*>& schemas) {
    auto one = [&](const Json& t, size_t index) -> Error {
      if (t.is_string()) {
        const auto bit = typeBit(t.get<std::string>(), info.draft);
        // Draft 3 lets unknown type names through (they match nothing).
        if (!bit && info.draft != Draft::k3) {
          return invalid(info, fmt::format("unknown type {}", base::Quote(t.get<std::string>())));
        }
        mask |= bit.value_or(0);
        return {};
      }
      if (info.draft == Draft::k3 && t.is_object()) {
        auto s = sub(info, t, fmt::format("/{}/{}", kw, index));
        if (!s) return s.error();
        schemas.push_back(*s);
        return {};
      }
      return invalid(info, fmt::format("{} must name types", base::Quote(kw)));
    };
    if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (Error err = one(v[i], i)) return err;
      }
      return {};
    }
    return one(v, 0);
  }

  Error fill(SchemaNode& n, const NodeInfo& info);

  detail::SchemaCompilerImpl& c_;
  std::shared_ptr<SchemaGraph> g_;
  std::unordered_map<const Json*, SchemaNode*> memo_;
  std::map<std::string, int, std::less<>> res_ids_;
  std::deque<std::pair<SchemaNode*, NodeInfo>> pending_;
};

Error GraphBuilder::fill(SchemaNode& n, const NodeInfo& info) {
  const Json& j = *n.json;
  if (j.is_boolean()) {
    n.is_bool = true;
    n.bool_value = j.get<bool>();
    return {};
  }
  if (!j.is_object()) return invalid(info, "a schema must be an object or a boolean");
  const Draft d = info.draft;
  auto kw = [&](std::string_view key) { return member(j, key); };

  if (const Json* r = kw("$ref")) {
    auto target = ref(info, *r, "$ref");
    if (!target) return target.error();
    n.ref = *target;
    if (d <= Draft::k7) {
      n.ref_only = true;
      return {};
    }
  }
  if (d == Draft::k2019) {
    if (const Json* r = kw("$recursiveRef")) {
      auto target = ref(info, *r, "$recursiveRef");
      if (!target) return target.error();
      n.recursive_ref = *target;
    }
    if (const Json* a = kw("$recursiveAnchor"); a && a->is_boolean()) {
      n.recursive_anchor = a->get<bool>();
    }
  }
  if (d == Draft::k2020) {
    if (const Json* r = kw("$dynamicRef")) {
      auto target = ref(info, *r, "$dynamicRef");
      if (!target) return target.error();
      n.dynamic_ref = *target;
      // Only a plain-name fragment that lands on a matching $dynamicAnchor goes dynamic.
      const Uri u = parseUri(r->get<std::string>());
      const std::string fragment = u.fragment.value_or("");
      if (!fragment.empty() && fragment[0] != '/') {
        const Json* anchor = member(*(*target)->json, "$dynamicAnchor");
        if (anchor != nullptr && anchor->is_string() && anchor->get<std::string>() == fragment) {
          n.dynamic_anchor = fragment;
        }
      }
    }
  }

  if (const Json* t = kw("type")) {
    n.has_type = true;
    if (Error err = types(info, *t, "type", n.types, n.type_schemas)) return err;
  }
  if (d == Draft::k3) {
    if (const Json* t = kw("disallow")) {
      n.has_disallow = true;
      if (Error err = types(info, *t, "disallow", n.disallow, n.disallow_schemas)) return err;
    }
  }
  if (const Json* e = kw("enum")) {
    if (!e->is_array()) return invalid(info, "\"enum\" must be an array");
    n.enum_values = e;
  }
  if (d >= Draft::k6) n.const_value = kw("const");

  // Numbers.
  if (const Json* m = kw(d == Draft::k3 ? "divisibleBy" : "multipleOf")) {
    if (Error err = bound(info, *m, "multipleOf", n.multiple_of)) return err;
    if (n.multiple_of->value.IsZero() || n.multiple_of->value.neg) {
      return invalid(info, "\"multipleOf\" must be greater than 0");
    }
  }
  if (const Json* m = kw("minimum")) {
    if (Error err = bound(info, *m, "minimum", n.minimum)) return err;
  }
  if (const Json* m = kw("maximum")) {
    if (Error err = bound(info, *m, "maximum", n.maximum)) return err;
  }
  if (d <= Draft::k4) {
    // Boolean modifiers of minimum and maximum.
    if (const Json* e = kw("exclusiveMinimum"); e && e->is_boolean() && e->get<bool>()) {
      n.exclusive_minimum = std::move(n.minimum);
      n.minimum.reset();
    }
    if (const Json* e = kw("exclusiveMaximum"); e && e->is_boolean() && e->get<bool>()) {
      n.exclusive_maximum = std::move(n.maximum);
      n.maximum.reset();
    }
  } else {
    if (const Json* m = kw("exclusiveMinimum")) {
      if (Error err = bound(info, *m, "exclusiveMinimum", n.exclusive_minimum)) return err;
    }
    if (const Json* m = kw("exclusiveMaximum")) {
      if (Error err = bound(info, *m, "exclusiveMaximum", n.exclusive_maximum)) return err;
    }
  }

  // Strings.
  if (const Json* m = kw("minLength")) {
    if (Error err = count(info, *m, "minLength", n.min_length)) return err;
  }
  if (const Json* m = kw("maxLength")) {
    if (Error err = count(info, *m, "maxLength", n.max_length)) return err;
  }
  if (const Json* p = kw("pattern")) {
    if (!p->is_string()) return invalid(info, "\"pattern\" must be a string");
    auto re = c_.regex(p->get<std::string>(), info, "pattern");
    if (!re) return re.error();
    n.pattern = *re;
    n.pattern_text = p->get<std::string>();
  }

  // Arrays.
  if (d == Draft::k2020) {
    if (const Json* p = kw("prefixItems")) {
      if (Error err = schemaList(info, *p, "prefixItems", n.prefix_items)) return err;
    }
    if (const Json* i = kw("items")) {
      auto s = sub(info, *i, "/items");
      if (!s) return s.error();
      n.items = *s;
    }
  } else if (const Json* i = kw("items")) {
    if (i->is_array()) {
      if (Error err = schemaList(info, *i, "items", n.prefix_items)) return err;
      if (const Json* a = kw("additionalItems")) {
        auto s = sub(info, *a, "/additionalItems");
        if (!s) return s.error();
        n.items = *s;
      }
    } else {
      auto s = sub(info, *i, "/items");
      if (!s) return s.error();
      n.items = *s;
    }
  }
  if (const Json* m = kw("minItems")) {
    if (Error err = count(info, *m, "minItems", n.min_items)) return err;
  }
  if (const Json* m = kw("maxItems")) {
    if (Error err = count(info, *m, "maxItems", n.max_items)) return err;
  }
  if (const Json* u = kw("uniqueItems")) {
    if (!u->is_boolean()) return invalid(info, "\"uniqueItems\" must be a boolean");
    n.unique_items = u->get<bool>();
  }
  if (d >= Draft::k6) {
    if (const Json* c = kw("contains")) {
      auto s = sub(info, *c, "/contains");
      if (!s) return s.error();
      n.contains = *s;
    }
  }
  if (d >= Draft::k2019) {
    if (const Json* m = kw("minContains")) {
      if (Error err = count(info, *m, "minContains", n.min_contains)) return err;
    }
    if (const Json* m = kw("maxContains")) {
      if (Error err = count(info, *m, "maxContains", n.max_contains)) return err;
    }
  }

  // Objects.
  if (const Json* p = kw("properties")) {
    if (!p->is_object()) return invalid(info, "\"properties\" must be an object");
    for (const auto& [name, schema] : p->items()) {
      auto s = sub(info, schema, "/properties/" + escapePointerToken(name));
      if (!s) return s.error();
      n.properties.emplace(name, *s);
      // Draft 3 marks a required property inside its own schema.
      if (d == Draft::k3) {
        if (const Json* r = member(schema, "required"); r && r->is_boolean() && r->get<bool>()) {
          n.required.push_back(name);
        }
      }
    }
  }
  if (const Json* p = kw("patternProperties")) {
    if (!p->is_object()) return invalid(info, "\"patternProperties\" must be an object");
    for (const auto& [pattern, schema] : p->items()) {
      auto re = c_.regex(pattern, info, "patternProperties");
      if (!re) return re.error();
      auto s = sub(info, schema, "/patternProperties/" + escapePointerToken(pattern));
      if (!s) return s.error();
      n.pattern_properties.emplace_back(*re, *s);
    }
  }
  if (const Json* a = kw("additionalProperties")) {
    auto s = sub(info, *a, "/additionalProperties");
    if (!s) return s.error();
    n.additional_properties = *s;
  }
  if (d >= Draft::k4) {
    if (const Json* r = kw("required")) {
      if (!r->is_array()) return invalid(info, "\"required\" must be an array of strings");
      for (const Json& name : *r) {
        if (!name.is_string()) return invalid(info, "\"required\" must be an array of strings");
        n.required.push_back(name.get<std::string>());
      }
    }
    if (const Json* m = kw("minProperties")) {
      if (Error err = count(info, *m, "minProperties", n.min_properties)) return err;
    }
    if (const Json* m = kw("maxProperties")) {
      if (Error err = count(info, *m, "maxProperties", n.max_properties)) return err;
    }
  }
  auto names = [&](const Json& v, std::vector<std::string>& out) -> bool {
    if (v.is_string() && d == Draft::k3) {
      out.push_back(v.get<std::string>());
      return true;
    }
    if (!v.is_array()) return false;
    for (const Json& e : v) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  if (d <= Draft::k7) {
    if (const Json* deps = kw("dependencies")) {
      if (!deps->is_object()) return invalid(info, "\"dependencies\" must be an object");
      for (const auto& [name, value] : deps->items()) {
        if (value.is_object() || value.is_boolean()) {
          auto s = sub(info, value, "/dependencies/" + escapePointerToken(name));
          if (!s) return s.error();
          n.dependent_schemas.emplace_back(name, *s);
          continue;
        }
        std::vector<std::string> list;
        if (!names(value, list)) {
          return invalid(info, "\"dependencies\" values must be schemas or property lists");
        }
        n.dependent_required.emplace_back(name, std::move(list));
      }
    }
  } else {
    if (const Json* deps = kw("dependentRequired")) {
      if (!deps->is_object()) return invalid(info, "\"dependentRequired\" must be an object");
      for (const auto& [name, value] : deps->items()) {
        std::vector<std::string> list;
        if (!names(value, list)) {
          return invalid(info, "\"dependentRequired\" values must be arrays of strings");
        }
        n.dependent_required.emplace_back(name, std::move(list));
      }
    }
    if (const Json* deps = kw("dependentSchemas")) {
      if (!deps->is_object()) return invalid(info, "\"dependentSchemas\" must be an object");
      for (const auto& [name, value] : deps->items()) {
        auto s = sub(info, value, "/dependentSchemas/" + escapePointerToken(name));
        if (!s) return s.error();
        n.dependent_schemas.emplace_back(name, *s);
      }
    }
  }
  if (d >= Draft::k6) {
    if (const Json* p = kw("propertyNames")) {
      auto s = sub(info, *p, "/propertyNames");
      if (!s) return s.error();
      n.property_names = *s;
    }
  }

  // Applicators.
  if (d == Draft::k3) {
    if (const Json* e = kw("extends")) {
      if (e->is_array()) {
        if (Error err = schemaList(info, *e, "extends", n.all_of)) return err;
      } else {
        auto s = sub(info, *e, "/extends");
        if (!s) return s.error();
        n.all_of.push_back(*s);
      }
    }
  } else {
    if (const Json* a = kw("allOf")) {
      if (Error err = schemaList(info, *a, "allOf", n.all_of)) return err;
    }
    if (const Json* a = kw("anyOf")) {
      if (Error err = schemaList(info, *a, "anyOf", n.any_of)) return err;
    }
    if (const Json* a = kw("oneOf")) {
      if (Error err = schemaList(info, *a, "oneOf", n.one_of)) return err;
    }
    if (const Json* a = kw("not")) {
      auto s = sub(info, *a, "/not");
      if (!s) return s.error();
      n.not_schema = *s;
    }
  }
  if (d >= Draft::k7) {
    const std::pair<std::string_view, const SchemaNode**> conditionals[] = {
        {"if", &n.if_schema}, {"then", &n.then_schema}, {"else", &n.else_schema}};
    for (const auto& [key, slot] : conditionals) {
      if (const Json* c = kw(key)) {
        auto s = sub(info, *c, "/" + std::string(key));
        if (!s) return s.error();
        *slot = *s;
      }
    }
  }
  if (d >= Draft::k2019) {
    if (const Json* u = kw("unevaluatedItems")) {
      auto s = sub(info, *u, "/unevaluatedItems");
      if (!s) return s.error();
      n.unevaluated_items = *s;
    }
    if (const Json* u = kw("unevaluatedProperties")) {
      auto s = sub(info, *u, "/unevaluatedProperties");
      if (!s) return s.error();
      n.unevaluated_properties = *s;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Evaluation.

// What a successful evaluation looked at, for unevaluatedProperties and unevaluatedItems.
struct Annotations {
  bool all_props = false;
  std::set<std::string, std::less<>> props;
  bool all_items = false;
  size_t prefix = 0;
  std::set<size_t> items;

  void Merge(const Annotations& o) {
    all_props = all_props || o.all_props;
    if (!all_props) props.insert(o.props.begin(), o.props.end());
    all_items = all_items || o.all_items;
    prefix = std::max(prefix, o.prefix);
    items.insert(o.items.begin(), o.items.end());
  }
};

// A text printed in double quotes with escapes, formatted only when a message is built.
struct Quoted {
  std::string_view text;
};

}  // namespace
}  // namespace kestovan::jsonschema

template <>
struct fmt::formatter<kestovan::jsonschema::Quoted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kestovan::jsonschema::Quoted& q, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kestovan::base::Quote(q.text), ctx);
  }
};

namespace kestovan::jsonschema {
namespace {

// Evaluation recurses once per schema applied, so the frames on that path stay small: every
// failure message is built in an out-of-line function.
class Evaluator {
 public:
  explicit Evaluator(const SchemaGraph& g) : g_(g) {}

  [[gnu::noinline]] bool Eval(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
    if (n.is_bool) return n.bool_value || fail(errs, "no value is allowed here (false schema)");
    if (depth_ >= kMaxEvalDepth) {
      return fail(errs, "schema evaluation nested too deeply (a reference loop?)");
    }
    ++depth_;
    const bool pushed = scope_.empty() || scope_.back() != n.res;
    if (pushed) scope_.push_back(n.res);
    bool ok;
    if (n.ref_only) {
      ok = Eval(*n.ref, v, ann, errs);
    } else if (ann == nullptr && n.unevaluated_items == nullptr &&
               n.unevaluated_properties == nullptr) {
      ok = keywords(n, v, nullptr, errs);
    } else {
      ok = evalTracked(n, v, ann, errs);
    }
    if (pushed) scope_.pop_back();
    --depth_;
    return ok;
  }

 private:
  // The annotations of this schema are collected apart and join the caller's on success.
  [[gnu::noinline]] bool evalTracked(const SchemaNode& n, const Json& v, Annotations* ann,
                                     Errs* errs) {
    Annotations local;
    const bool ok = keywords(n, v, &local, errs);
    if (ok && ann != nullptr) ann->Merge(local);
    return ok;
  }

  std::string pointer() const {
    std::string out;
    for (const std::string& seg : path_) out += "/" + escapePointerToken(seg);
    return out;
  }

  [[gnu::noinline]] bool fail(Errs* errs, std::string_view msg) {
    if (errs != nullptr) errs->push_back({pointer(), std::string(msg), {}});
    return false;
  }

  template <typename... Args>
  [[gnu::noinline, gnu::cold]] bool failf(Errs* errs, fmt::format_string<Args...> format,
                                          Args&&... args) {
    if (errs != nullptr) {
      errs->push_back({pointer(), fmt::format(format, std::forward<Args>(args)...), {}});
    }
    return false;
  }

  [[gnu::noinline, gnu::cold]] bool failWith(Errs* errs, std::string_view msg, Errs* causes) {
    if (errs != nullptr) errs->push_back({pointer(), std::string(msg), std::move(*causes)});
    return false;
  }

  // A schema applied to the same instance; its annotations join the caller's.
  bool inPlace(const SchemaNode& s, const Json& v, Annotations* ann, Errs* errs) {
    if (ann == nullptr) return Eval(s, v, nullptr, errs);
    return inPlaceTracked(s, v, ann, errs);
  }

  [[gnu::noinline]] bool inPlaceTracked(const SchemaNode& s, const Json& v, Annotations* ann,
                                        Errs* errs) {
    Annotations child;
    const bool ok = Eval(s, v, &child, errs);
    if (ok) ann->Merge(child);
    return ok;
  }

  // A schema applied to a member or an item.
  [[gnu::noinline]] bool atKey(const SchemaNode& s, const Json& v, const std::string& key,
                               Errs* errs) {
    path_.push_back(key);
    const bool ok = Eval(s, v, nullptr, errs);
    path_.pop_back();
    return ok;
  }

  [[gnu::noinline]] bool atIndex(const SchemaNode& s, const Json& v, size_t index, Errs* errs) {
    path_.push_back(std::to_string(index));
    const bool ok = Eval(s, v, nullptr, errs);
    path_.pop_back();
    return ok;
  }

  [[gnu::noinline, gnu::cold]] bool failAtIndex(size_t index, Errs* errs, std::string_view msg) {
    path_.push_back(std::to_string(index));
    fail(errs, msg);
    path_.pop_back();
    return false;
  }

  const SchemaNode* recursiveTarget(const SchemaNode& n) const {
    const SchemaNode* target = n.recursive_ref;
    if (!target->recursive_anchor) return target;
    // Outward through the dynamic scope while the resources keep $recursiveAnchor set.
    for (size_t i = scope_.size(); i-- > 0;) {
      const SchemaNode* root = g_.resources[static_cast<size_t>(scope_[i])].root;
      if (root == nullptr || !root->recursive_anchor) break;
      target = root;
    }
    return target;
  }

  const SchemaNode* dynamicTarget(const SchemaNode& n) const {
    if (n.dynamic_anchor.empty()) return n.dynamic_ref;
    // The outermost resource of the dynamic scope that has the anchor wins.
    for (int id : scope_) {
      const auto& anchors = g_.resources[static_cast<size_t>(id)].dynamic_anchors;
      if (auto it = anchors.find(n.dynamic_anchor); it != anchors.end()) return it->second;
    }
    return n.dynamic_ref;
  }

  [[gnu::noinline]] bool keywords(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs);
  [[gnu::noinline]] bool valueKeywords(const SchemaNode& n, const Json& v, Errs* errs);
  [[gnu::noinline]] bool constAndEnum(const SchemaNode& n, const Json& v, Errs* errs);
  [[gnu::noinline]] bool arrayChecks(const SchemaNode& n, const Json& v, Errs* errs);
  [[gnu::noinline]] bool objectChecks(const SchemaNode& n, const Json& v, Errs* errs);
  [[gnu::noinline, gnu::cold]] bool failType(const SchemaNode& n, const Json& v, Errs* errs);
  [[gnu::noinline, gnu::cold]] bool failContains(uint64_t min, uint64_t max, uint64_t matches,
                                                 Errs* errs);
  [[gnu::noinline, gnu::cold]] bool failName(const std::string& key, Errs* errs, Errs* causes);
  [[gnu::noinline]] bool numberKeywords(const SchemaNode& n, const Json& v, Errs* errs);
  [[gnu::noinline]] bool stringKeywords(const SchemaNode& n, const Json& v, Errs* errs);
  [[gnu::noinline]] bool arrayKeywords(const SchemaNode& n, const Json& v, Annotations* ann,
                                       Errs* errs);
  [[gnu::noinline]] bool objectKeywords(const SchemaNode& n, const Json& v, Annotations* ann,
                                        Errs* errs);
  [[gnu::noinline]] bool applicators(const SchemaNode& n, const Json& v, Annotations* ann,
                                     Errs* errs);
  [[gnu::noinline]] bool anyOf(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs);
  [[gnu::noinline]] bool oneOf(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs);
  [[gnu::noinline]] bool propertyNames(const SchemaNode& n, const Json& v, Errs* errs);
  [[gnu::noinline]] bool unevaluated(const SchemaNode& n, const Json& v, Annotations* ann,
                                     Errs* errs);

  const SchemaGraph& g_;
  std::vector<int> scope_;  // resources entered, outermost first
  std::vector<std::string> path_;
  int depth_ = 0;
};

std::string valueList(const Json& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::CompactJson(values[i]);
    if (out.size() > 200) {
      out = shorten(std::move(out), 200);
      break;
    }
  }
  return out;
}

bool Evaluator::keywords(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  if (n.ref != nullptr && !inPlace(*n.ref, v, ann, errs)) return false;
  if (n.recursive_ref != nullptr && !inPlace(*recursiveTarget(n), v, ann, errs)) return false;
  if (n.dynamic_ref != nullptr && !inPlace(*dynamicTarget(n), v, ann, errs)) return false;
  if (!valueKeywords(n, v, errs)) return false;
  if (isNumber(v)) {
    if (!numberKeywords(n, v, errs)) return false;
  } else if (v.is_string()) {
    if (!stringKeywords(n, v, errs)) return false;
  } else if (v.is_array()) {
    if (!arrayKeywords(n, v, ann, errs)) return false;
  } else if (v.is_object()) {
    if (!objectKeywords(n, v, ann, errs)) return false;
  }
  if (!applicators(n, v, ann, errs)) return false;
  // The unevaluated keywords come last: they see what everything else evaluated.
  if (n.unevaluated_items != nullptr || n.unevaluated_properties != nullptr) {
    return unevaluated(n, v, ann, errs);
  }
  return true;
}

bool Evaluator::valueKeywords(const SchemaNode& n, const Json& v, Errs* errs) {
  if (n.has_type) {
    bool match = matchesTypes(v, n.types, n.draft);
    for (size_t i = 0; !match && i < n.type_schemas.size(); ++i) {
      match = Eval(*n.type_schemas[i], v, nullptr, nullptr);
    }
    if (!match) return failType(n, v, errs);
  }
  if (n.has_disallow) {
    bool match = matchesTypes(v, n.disallow, n.draft);
    for (size_t i = 0; !match && i < n.disallow_schemas.size(); ++i) {
      match = Eval(*n.disallow_schemas[i], v, nullptr, nullptr);
    }
    if (match) return failf(errs, "{} is disallowed", typeName(v, n.draft));
  }
  return constAndEnum(n, v, errs);
}

bool Evaluator::failType(const SchemaNode& n, const Json& v, Errs* errs) {
  return failf(errs, "got {}, want {}", typeName(v, n.draft),
               typeNames(n.types, !n.type_schemas.empty()));
}

bool Evaluator::constAndEnum(const SchemaNode& n, const Json& v, Errs* errs) {
  if (n.const_value != nullptr && !jsonEqual(*n.const_value, v)) {
    return failf(errs, "value must be {}", shorten(base::CompactJson(*n.const_value)));
  }
  if (n.enum_values != nullptr) {
    const bool found = std::any_of(n.enum_values->begin(), n.enum_values->end(),
                                   [&](const Json& e) { return jsonEqual(e, v); });
    if (!found) return failf(errs, "value must be one of {}", valueList(*n.enum_values));
  }
  return true;
}

bool Evaluator::numberKeywords(const SchemaNode& n, const Json& v, Errs* errs) {
  const auto x = decimalOf(v);
  if (!x) return true;
  if (n.multiple_of && !isMultipleOf(*x, n.multiple_of->value)) {
    return failf(errs, "{} is not a multiple of {}", numberText(v), n.multiple_of->text);
  }
  if (n.minimum && compareDecimal(*x, n.minimum->value) < 0) {
    return failf(errs, "must be >= {} but found {}", n.minimum->text, numberText(v));
  }
  if (n.exclusive_minimum && compareDecimal(*x, n.exclusive_minimum->value) <= 0) {
    return failf(errs, "must be > {} but found {}", n.exclusive_minimum->text, numberText(v));
  }
  if (n.maximum && compareDecimal(*x, n.maximum->value) > 0) {
    return failf(errs, "must be <= {} but found {}", n.maximum->text, numberText(v));
  }
  if (n.exclusive_maximum && compareDecimal(*x, n.exclusive_maximum->value) >= 0) {
    return failf(errs, "must be < {} but found {}", n.exclusive_maximum->text, numberText(v));
  }
  return true;
}

bool Evaluator::stringKeywords(const SchemaNode& n, const Json& v, Errs* errs) {
  const auto& s = v.get_ref<const std::string&>();
  if (n.min_length || n.max_length) {
    uint64_t length = 0;
    for (unsigned char c : s) length += (c & 0xC0) != 0x80 ? 1 : 0;
    if (n.min_length && length < *n.min_length) {
      return failf(errs, "length must be >= {}, but got {}", *n.min_length, length);
    }
    if (n.max_length && length > *n.max_length) {
      return failf(errs, "length must be <= {}, but got {}", *n.max_length, length);
    }
  }
  if (n.pattern && !re2::RE2::PartialMatch(s, *n.pattern)) {
    return failf(errs, "{} does not match pattern {}", Quoted{shorten(s)}, Quoted{n.pattern_text});
  }
  return true;
}

bool Evaluator::arrayChecks(const SchemaNode& n, const Json& v, Errs* errs) {
  const size_t size = v.size();
  if (n.min_items && size < *n.min_items) {
    return failf(errs, "at least {} items are required, but found {}", *n.min_items, size);
  }
  if (n.max_items && size > *n.max_items) {
    return failf(errs, "at most {} items are allowed, but found {}", *n.max_items, size);
  }
  if (n.unique_items) {
    for (size_t i = 0; i < size; ++i) {
      for (size_t k = i + 1; k < size; ++k) {
        if (jsonEqual(v[i], v[k])) return failf(errs, "items at index {} and {} are equal", i, k);
      }
    }
  }
  if (n.items != nullptr && n.items->IsFalse() && size > n.prefix_items.size()) {
    return failf(errs, "at most {} items are allowed, but found {}", n.prefix_items.size(), size);
  }
  return true;
}

bool Evaluator::arrayKeywords(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  if (!arrayChecks(n, v, errs)) return false;
  const size_t size = v.size();
  const size_t prefix = std::min(size, n.prefix_items.size());
  for (size_t i = 0; i < prefix; ++i) {
    if (!atIndex(*n.prefix_items[i], v[i], i, errs)) return false;
  }
  if (ann != nullptr) ann->prefix = std::max(ann->prefix, prefix);
  if (n.items != nullptr) {
    for (size_t i = prefix; i < size; ++i) {
      if (!atIndex(*n.items, v[i], i, errs)) return false;
    }
    if (ann != nullptr) ann->all_items = true;
  }
  if (n.contains != nullptr) {
    uint64_t matches = 0;
    for (size_t i = 0; i < size; ++i) {
      if (Eval(*n.contains, v[i], nullptr, nullptr)) {
        ++matches;
        if (ann != nullptr && n.draft >= Draft::k2020) ann->items.insert(i);
      }
    }
    const uint64_t min = n.min_contains.value_or(1);
    const uint64_t max = n.max_contains.value_or(std::numeric_limits<uint64_t>::max());
    if (matches < min || matches > max) return failContains(min, max, matches, errs);
  }
  return true;
}

bool Evaluator::failContains(uint64_t min, uint64_t max, uint64_t matches, Errs* errs) {
  if (matches > max) {
    return failf(errs, "at most {} items may match the \"contains\" schema, but {} do", max,
                 matches);
  }
  if (min == 1) return fail(errs, "no item matches the \"contains\" schema");
  return failf(errs, "at least {} items must match the \"contains\" schema, but {} do", min,
               matches);
}

bool Evaluator::objectChecks(const SchemaNode& n, const Json& v, Errs* errs) {
  const size_t size = v.size();
  if (n.min_properties && size < *n.min_properties) {
    return failf(errs, "at least {} properties are required, but found {}", *n.min_properties,
                 size);
  }
  if (n.max_properties && size > *n.max_properties) {
    return failf(errs, "at most {} properties are allowed, but found {}", *n.max_properties, size);
  }
  std::vector<Quoted> missing;
  for (const std::string& name : n.required) {
    if (!v.contains(name)) missing.push_back({name});
  }
  if (!missing.empty()) return failf(errs, "missing properties: {}", fmt::join(missing, ", "));
  for (const auto& [name, needed] : n.dependent_required) {
    if (!v.contains(name)) continue;
    for (const std::string& other : needed) {
      if (!v.contains(other)) {
        return failf(errs, "property {} is required when property {} is present", Quoted{other},
                     Quoted{name});
      }
    }
  }
  return true;
}

bool Evaluator::objectKeywords(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  if (!objectChecks(n, v, errs)) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    bool matched = false;
    if (auto p = n.properties.find(key); p != n.properties.end()) {
      matched = true;
      if (!atKey(*p->second, it.value(), key, errs)) return false;
    }
    for (const auto& [re, schema] : n.pattern_properties) {
      if (!re2::RE2::PartialMatch(key, *re)) continue;
      matched = true;
      if (!atKey(*schema, it.value(), key, errs)) return false;
    }
    if (matched) {
      if (ann != nullptr) ann->props.insert(key);
    } else if (n.additional_properties != nullptr) {
      if (n.additional_properties->IsFalse()) {
        return failf(errs, "additional property {} is not allowed", Quoted{key});
      }
      if (!atKey(*n.additional_properties, it.value(), key, errs)) return false;
    }
  }
  if (n.additional_properties != nullptr && ann != nullptr) ann->all_props = true;
  for (const auto& [name, schema] : n.dependent_schemas) {
    if (v.contains(name) && !inPlace(*schema, v, ann, errs)) return false;
  }
  if (n.property_names != nullptr) return propertyNames(n, v, errs);
  return true;
}

bool Evaluator::propertyNames(const SchemaNode& n, const Json& v, Errs* errs) {
  for (auto it = v.begin(); it != v.end(); ++it) {
    Errs causes;
    if (!Eval(*n.property_names, Json(it.key()), nullptr, errs != nullptr ? &causes : nullptr)) {
      return failName(it.key(), errs, &causes);
    }
  }
  return true;
}

bool Evaluator::failName(const std::string& key, Errs* errs, Errs* causes) {
  if (errs != nullptr) {
    errs->push_back(
        {pointer(), fmt::format("invalid property name {}", Quoted{key}), std::move(*causes)});
  }
  return false;
}

bool Evaluator::applicators(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  for (const SchemaNode* s : n.all_of) {
    if (!inPlace(*s, v, ann, errs)) return false;
  }
  if (!n.any_of.empty() && !anyOf(n, v, ann, errs)) return false;
  if (!n.one_of.empty() && !oneOf(n, v, ann, errs)) return false;
  if (n.not_schema != nullptr && Eval(*n.not_schema, v, nullptr, nullptr)) {
    return fail(errs, "value must not match the schema of \"not\"");
  }
  if (n.if_schema != nullptr) {
    bool passed;
    if (ann == nullptr) {
      passed = Eval(*n.if_schema, v, nullptr, nullptr);
    } else {
      // The annotations of "if" count only when it passes.
      Annotations child;
      passed = Eval(*n.if_schema, v, &child, nullptr);
      if (passed) ann->Merge(child);
    }
    const SchemaNode* branch = passed ? n.then_schema : n.else_schema;
    if (branch != nullptr && !inPlace(*branch, v, ann, errs)) return false;
  }
  return true;
}

bool Evaluator::anyOf(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  bool any = false;
  Errs causes;
  for (const SchemaNode* s : n.any_of) {
    Annotations child;
    if (Eval(*s, v, ann != nullptr ? &child : nullptr, errs != nullptr ? &causes : nullptr)) {
      any = true;
      // Every passing branch contributes annotations, so all must be tried when they count.
      if (ann == nullptr) break;
      ann->Merge(child);
    }
  }
  if (any) return true;
  return failWith(errs, "value must match at least one schema of \"anyOf\"", &causes);
}

bool Evaluator::oneOf(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  size_t matched[2] = {0, 0};
  size_t count = 0;
  Errs causes;
  Annotations kept;
  for (size_t i = 0; i < n.one_of.size() && count < 2; ++i) {
    Annotations child;
    if (Eval(*n.one_of[i], v, ann != nullptr ? &child : nullptr,
             errs != nullptr ? &causes : nullptr)) {
      matched[count++] = i;
      if (count == 1) kept = std::move(child);
    }
  }
  if (count == 0) {
    return failWith(errs, "value must match exactly one schema of \"oneOf\", but matches none",
                    &causes);
  }
  if (count > 1) {
    return failf(errs,
                 "value must match exactly one schema of \"oneOf\", but matches schemas {} and {}",
                 matched[0], matched[1]);
  }
  if (ann != nullptr) ann->Merge(kept);
  return true;
}

bool Evaluator::unevaluated(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  if (n.unevaluated_items != nullptr && v.is_array()) {
    if (!ann->all_items) {
      for (size_t i = ann->prefix; i < v.size(); ++i) {
        if (ann->items.contains(i)) continue;
        if (n.unevaluated_items->IsFalse()) {
          return failAtIndex(i, errs, "unevaluated item is not allowed");
        }
        if (!atIndex(*n.unevaluated_items, v[i], i, errs)) return false;
      }
    }
    ann->all_items = true;
  }
  if (n.unevaluated_properties != nullptr && v.is_object()) {
    if (!ann->all_props) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (ann->props.contains(it.key())) continue;
        if (n.unevaluated_properties->IsFalse()) {
          return failf(errs, "unevaluated property {} is not allowed", Quoted{it.key()});
        }
        if (!atKey(*n.unevaluated_properties, it.value(), it.key(), errs)) return false;
      }
    }
    ann->all_props = true;
  }
  return true;
}

}  // namespace

base::Result<JsonSchema> detail::SchemaCompilerImpl::compileAt(const Json* root,
                                                               const NodeInfo& info) {
  GraphBuilder builder(*this);
  auto node = builder.Build(root, info);
  if (!node) return base::Fail(node.error());
  JsonSchema out;
  out.graph_ = builder.Graph();
  out.root_ = *node;
  return out;
}

namespace {

// The compiled meta-schema of a draft. They depend on built-in documents only, so one compiled
// form serves every compiler in the process.
base::Result<JsonSchema> metaSchemaFor(Draft draft) {
  static std::mutex mu;
  static auto* cache = new std::map<Draft, JsonSchema>();
  {
    std::lock_guard lock(mu);
    if (auto it = cache->find(draft); it != cache->end()) return it->second;
  }
  detail::SchemaCompilerImpl builtins;
  const std::string uri(metaSchemaURI(draft));
  const ResourceEntry* meta = builtins.findResource(uri);
  if (meta == nullptr)
    return base::Fail(base::Errorf("meta-schema {} is missing", base::Quote(uri)));
  auto compiled = builtins.compileAt(meta->node, meta->info);
  if (!compiled) return base::Fail(compiled.error());
  std::lock_guard lock(mu);
  return cache->emplace(draft, std::move(*compiled)).first->second;
}

}  // namespace

Error detail::SchemaCompilerImpl::checkAgainstMeta(const Json& schema, Draft draft,
                                                   std::string_view what) {
  auto meta = metaSchemaFor(draft);
  if (!meta) return meta.error();
  if (Error err = meta->Validate(schema)) {
    return base::Errorf("{} does not conform to the {} meta-schema: {}", what, draftName(draft),
                        err.Message());
  }
  return {};
}

// Checks every added document, and every embedded resource that names its own dialect,
// against its meta-schema (once).
Error detail::SchemaCompilerImpl::checkDocuments() {
  for (auto& [uri, doc] : docs) {
    if (doc.checked) continue;
    if (!doc.dialect_error.empty()) return base::NewError(doc.dialect_error);
    const Json& root = *doc.json;
    if (Error err = checkAgainstMeta(root, doc.draft, fmt::format("schema {}", base::Quote(uri)))) {
      return err;
    }
    for (const auto& [key, res] : resources) {
      if (res.node == &root || res.info.doc != uri || res.info.draft < Draft::k2019) continue;
      if (member(*res.node, "$schema") == nullptr) continue;
      if (Error err =
              checkAgainstMeta(*res.node, res.info.draft,
                               fmt::format("schema {}", base::Quote(locationOf(res.info))))) {
        return err;
      }
    }
    doc.checked = true;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Public API.

Error JsonSchema::Validate(const Json& instance) const {
  if (root_ == nullptr) return base::NewError("jsonschema: schema not compiled");
  Evaluator eval(*graph_);
  Errs errs;
  if (eval.Eval(*root_, instance, nullptr, &errs)) return {};
  if (errs.empty()) return base::NewError("value is not valid");
  return base::NewError(formatErr(errs.front()));
}

SchemaCompiler::SchemaCompiler() : impl_(std::make_unique<detail::SchemaCompilerImpl>()) {}
SchemaCompiler::~SchemaCompiler() = default;

void SchemaCompiler::SetDefaultDraft(SchemaDraft draft) { impl_->default_draft = toDraft(draft); }

Error SchemaCompiler::AddResource(std::string_view uri, Json doc) {
  const Uri parsed = parseUri(uri);
  if (parsed.scheme.empty()) {
    return base::Errorf("resource URI {} is not absolute", base::Quote(uri));
  }
  return impl_->addDocument(uriKey(parsed), std::make_shared<const Json>(std::move(doc)),
                            impl_->default_draft, false);
}

base::Result<JsonSchema> SchemaCompiler::Compile(std::string_view uri) {
  if (Error err = impl_->checkDocuments()) return base::Fail(err);
  const Uri parsed = parseUri(uri);
  const std::string key = uriKey(parsed);
  const ResourceEntry* res = impl_->findResource(key);
  if (res == nullptr) return base::Fail(base::Errorf("no schema resource {}", base::Quote(key)));
  const NodeInfo from = res->info;
  if (parsed.fragment && !parsed.fragment->empty()) {
    auto target = impl_->resolve(std::string("#") + *parsed.fragment, from);
    if (!target) return base::Fail(target.error());
    return impl_->compileAt(target->first, target->second);
  }
  return impl_->compileAt(res->node, from);
}

}  // namespace kestovan::jsonschema
