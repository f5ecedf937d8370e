// Evaluation: a compiled graph applied recursively to an instance. Numbers are compared as exact
// decimals; "format" and the content keywords are annotations only.
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "jsonschema/decimal.h"
#include "jsonschema/graph.h"

namespace kestovan::jsonschema::detail {
namespace {

// ---------------------------------------------------------------------------------------------
// JSON values.

// Drafts 3 and 4 tell 1.0 from 1; later drafts take any integral value as an integer.
bool isInteger(const Json& v, Draft d) {
  // A value that is not a finite number gives no decimal and so is no integer. The test is on the
  // value: 1e2 has digits "1" and exp 2, and 1.0 has digits "1" and exp 0, so both pass it.
  const auto x = decimalOf(v);
  if (!x || !x->IsInteger()) return false;
  if (d <= Draft::k4) {
    // Raw text is judged by its spelling: in draft 4 raw 1.0 is refused for its point, while raw
    // 1e2 has none and still counts as an integer.
    if (base::IsRawJson(v)) return base::RawJsonText(v).find('.') == std::string::npos;
    return !v.is_number_float();
  }
  return true;
}

// The name depends on the draft through isInteger: a native 1.0 is reported as a number under
// draft 4 and as an integer under draft 6.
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

// A value without an exact decimal equals nothing here, not even itself.
bool numbersEqual(const Json& a, const Json& b) {
  const auto x = decimalOf(a);
  const auto y = decimalOf(b);
  return x && y && compareDecimal(*x, *y) == 0;
}

// Equality as JSON Schema defines it: numbers by value, objects regardless of member order.
// Iterative, so that deeply nested values cannot exhaust the stack.
bool jsonEqual(const Json& a, const Json& b) {
  // The pairs still to be compared, as pointers into a and b, so nothing is copied. One unequal
  // pair settles the result; the order of the pairs does not matter.
  std::vector<std::pair<const Json*, const Json*>> stack{{&a, &b}};
  while (!stack.empty()) {
    // The pair is copied, not bound by reference, because pop_back destroys the element it came
    // from.
    const auto [x, y] = stack.back();
    stack.pop_back();
    const bool xn = isNumber(*x);
    const bool yn = isNumber(*y);
    // Numbers must be handled before the type check: 1 and 1.0 have different native types, and
    // raw numbers have yet another, though their values may be equal.
    if (xn || yn) {
      if (!xn || !yn || !numbersEqual(*x, *y)) return false;
      continue;
    }
    // Equal sizes let the object loop look in one direction only: keys are unique, so if each key
    // of x is found in y, y has no others.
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

std::string shorten(std::string s, size_t max = 120) {
  if (s.size() <= max) return s;
  // Step back from the limit to the start of a UTF-8 character, so that none is split. If a
  // two-byte character starts at byte 119 and max is 120, the cut moves to 119 and the character
  // is dropped whole. The dots come on top of max.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "...";
  return s;
}

// types is a mask of TypeBit values, and a value needs to match just one bit. An empty mask
// matches nothing, which leaves the decision to the type schemas in valueKeywords.
bool matchesTypes(const Json& v, unsigned types, Draft d) {
  if (types & kAny) return true;
  if (v.is_null()) return types & kNull;
  if (v.is_boolean()) return types & kBoolean;
  if (v.is_object()) return types & kObject;
  if (v.is_array()) return types & kArray;
  if (v.is_string()) return types & kString;
  // The number bit takes integers too, but the integer bit alone needs the draft's own idea of an
  // integer, so 1.5 fails against a mask of 32.
  if (isNumber(v)) return (types & kNumber) || ((types & kInteger) && isInteger(v, d));
  return false;
}

// Joins the names in table order, not in the order of the schema: a mask of 33 (1 + 32) gives
// "null or integer".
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

// The instance path and error list of one evaluation.
struct VErr {
  // A JSON Pointer as built by pointer(), empty for the root of the instance; formatErr puts the
  // "#" in front.
  std::string at;
  std::string msg;
  // Why the alternatives failed, filled for "anyOf", "oneOf" and property names; empty for a plain
  // failure.
  std::vector<VErr> causes;
};
using Errs = std::vector<VErr>;

// Bounds the message in both directions: causes are expanded at depths 0 to 3 only, and at most
// four per error. With six causes, four are printed, followed by "; and 2 more".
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

// ---------------------------------------------------------------------------------------------
// Evaluation.

// What a successful evaluation looked at, for unevaluatedProperties and unevaluatedItems.
struct Annotations {
  // Once this is set the single names in props no longer matter, so Merge stops adding to them.
  bool all_props = false;
  std::set<std::string, std::less<>> props;
  bool all_items = false;
  // Items 0 to prefix - 1 have been evaluated; items holds single indexes beyond that, found by
  // "contains".
  size_t prefix = 0;
  std::set<size_t> items;

  void Merge(const Annotations& o) {
    all_props = all_props || o.all_props;
    if (!all_props) props.insert(o.props.begin(), o.props.end());
    all_items = all_items || o.all_items;
    // Both ranges start at index 0, so their union is simply the longer one: prefixes of 2 and 5
    // merge to 5.
    prefix = std::max(prefix, o.prefix);
    items.insert(o.items.begin(), o.items.end());
  }
};

// A text printed in double quotes with escapes, formatted only when a message is built.
struct Quoted {
  // Only a view, so the text must live until the message has been formatted.
  std::string_view text;
};

}  // namespace
}  // namespace kestovan::jsonschema::detail

// The specialization has to stand outside the package namespace, which is why that is closed above
// and reopened below. Deriving from the string_view formatter supplies the parsing of format
// specs.
template <>
struct fmt::formatter<kestovan::jsonschema::detail::Quoted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kestovan::jsonschema::detail::Quoted& q, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kestovan::base::Quote(q.text), ctx);
  }
};

namespace kestovan::jsonschema::detail {
namespace {

// Evaluation recurses once per schema applied, so the frames on that path stay small: every
// failure message is built in an out-of-line function.
class Evaluator {
 public:
  // Keeps a reference, so the graph must outlive the evaluator.
  explicit Evaluator(const SchemaGraph& g) : g_(g) {}

  // Returns whether v satisfies n. A null errs asks for the bare answer, with no message built; a
  // null ann says the caller has no use for annotations. Both early returns come before depth_ and
  // scope_ change, and every later path goes through the restoring lines at the end, so keep it
  // free of returns in between.
  [[gnu::noinline]] bool Eval(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
    if (n.is_bool) return n.bool_value || fail(errs, "no value is allowed here (false schema)");
    // Each reference followed costs one level, so a schema that refers to itself on the same value
    // ends here as a failure instead of exhausting the stack.
    if (depth_ >= kMaxEvalDepth) {
      return fail(errs, "schema evaluation nested too deeply (a reference loop?)");
    }
    ++depth_;
    // Consecutive schemas of one resource share a single scope entry. The flag remembers whether
    // this call added one, so that only its own entry is popped.
    const bool pushed = scope_.empty() || scope_.back() != n.res;
    if (pushed) scope_.push_back(n.res);
    bool ok;
    if (n.ref_only) {
      // Sibling keywords are skipped altogether. ref is dereferenced unchecked, so a node with
      // ref_only set must have it.
      ok = Eval(*n.ref, v, ann, errs);
    } else if (ann == nullptr && n.unevaluated_items == nullptr &&
               n.unevaluated_properties == nullptr) {
      // Nobody will read annotations, neither the caller nor this schema itself, so the cost of
      // collecting the sets is avoided.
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
    // Starting empty also limits what the unevaluated keywords of this schema can see. A property
    // evaluated by one branch of "allOf" stays unknown to "unevaluatedProperties" in a sibling
    // branch.
    Annotations local;
    const bool ok = keywords(n, v, &local, errs);
    // ann is null when tracking was needed only for this schema's own unevaluated keywords.
    if (ok && ann != nullptr) ann->Merge(local);
    return ok;
  }

  // Segments are escaped here, not when pushed, so the work is done only for a failure. A path of
  // "a/b" and "0" becomes "/a~1b/0".
  std::string pointer() const {
    std::string out;
    for (const std::string& seg : path_) out += "/" + escapePointerToken(seg);
    return out;
  }

  // Always returns false, so that callers can return its result directly.
  [[gnu::noinline]] bool fail(Errs* errs, std::string_view msg) {
    if (errs != nullptr) errs->push_back({pointer(), std::string(msg), {}});
    return false;
  }

  // Formatting is skipped when errs is null, but the arguments are still evaluated by the caller,
  // including calls such as numberText.
  template <typename... Args>
  [[gnu::noinline, gnu::cold]] bool failf(Errs* errs, fmt::format_string<Args...> format,
                                          Args&&... args) {
    if (errs != nullptr) {
      errs->push_back({pointer(), fmt::format(format, std::forward<Args>(args)...), {}});
    }
    return false;
  }

  // Moves the causes out, so the caller must not use them afterwards.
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
    // Lives in this separate function so that the untracked path does not carry the sets in its
    // stack frame. What a failing schema collected is dropped.
    Annotations child;
    const bool ok = Eval(s, v, &child, errs);
    if (ok) ann->Merge(child);
    return ok;
  }

  // A schema applied to a member or an item.
  [[gnu::noinline]] bool atKey(const SchemaNode& s, const Json& v, const std::string& key,
                               Errs* errs) {
    // The key stays on path_ exactly as long as the member is evaluated, so errors inside point to
    // it. No annotations are passed, since those of a child value describe its own members, not
    // the members of this object.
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
    // No schema is evaluated for this item, so its index must be added by hand for the error to
    // point at the item and not at the array.
    path_.push_back(std::to_string(index));
    fail(errs, msg);
    path_.pop_back();
    return false;
  }

  const SchemaNode* recursiveTarget(const SchemaNode& n) const {
    // The static target. Without $recursiveAnchor on it, the reference behaves like a plain $ref.
    const SchemaNode* target = n.recursive_ref;
    if (!target->recursive_anchor) return target;
    // Outward through the dynamic scope while the resources keep $recursiveAnchor set.
    for (size_t i = scope_.size(); i-- > 0;) {
      // Entries of scope_ are indexes into the graph's resources. With scope 0, 1, 2 and the
      // anchor set on the roots of 1 and 2 only, the walk stops at 0 and the target is the root of
      // 1.
      const SchemaNode* root = g_.resources[static_cast<size_t>(scope_[i])].root;
      if (root == nullptr || !root->recursive_anchor) break;
      target = root;
    }
    return target;
  }

  const SchemaNode* dynamicTarget(const SchemaNode& n) const {
    // An empty anchor means the reference is static, and the scope is not searched.
    if (n.dynamic_anchor.empty()) return n.dynamic_ref;
    // The outermost resource of the dynamic scope that has the anchor wins.
    for (int id : scope_) {
      const auto& anchors = g_.resources[static_cast<size_t>(id)].dynamic_anchors;
      if (auto it = anchors.find(n.dynamic_anchor); it != anchors.end()) return it->second;
    }
    // No resource entered so far defines the anchor, so the static target stands.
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
  // Unescaped keys and indexes from the root of the instance to the value being evaluated.
  std::vector<std::string> path_;
  // Number of Eval calls in progress, checked against kMaxEvalDepth.
  int depth_ = 0;
};

std::string valueList(const Json& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::CompactJson(values[i]);
    // Stops adding values once the list is over 200 bytes, so a huge "enum" does not make a huge
    // message.
    if (out.size() > 200) {
      out = shorten(std::move(out), 200);
      break;
    }
  }
  return out;
}

// Runs the keyword groups in turn and stops at the first failure. The groups share ann, so what a
// reference evaluated is already there when the later groups run.
bool Evaluator::keywords(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  if (n.ref != nullptr && !inPlace(*n.ref, v, ann, errs)) return false;
  if (n.recursive_ref != nullptr && !inPlace(*recursiveTarget(n), v, ann, errs)) return false;
  if (n.dynamic_ref != nullptr && !inPlace(*dynamicTarget(n), v, ann, errs)) return false;
  if (!valueKeywords(n, v, errs)) return false;
  // Tested before the native types, because a raw number is not stored as one. Null and booleans
  // match no branch, having no keywords of their own.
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
    // ann cannot be null here: Eval takes the evalTracked path for any node with one of these two
    // keywords.
    return unevaluated(n, v, ann, errs);
  }
  return true;
}

bool Evaluator::valueKeywords(const SchemaNode& n, const Json& v, Errs* errs) {
  if (n.has_type) {
    bool match = matchesTypes(v, n.types, n.draft);
    // The schemas are tried only while the type mask has not matched. Their errors are not
    // collected, because one alternative failing is no failure of the keyword.
    for (size_t i = 0; !match && i < n.type_schemas.size(); ++i) {
      match = Eval(*n.type_schemas[i], v, nullptr, nullptr);
    }
    if (!match) return failType(n, v, errs);
  }
  if (n.has_disallow) {
    // The same search as for "type" with the opposite outcome: a single match makes the value
    // invalid.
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
  // A null pointer means the keyword is absent; a constant that is JSON null is still a non-null
  // pointer.
  if (n.const_value != nullptr && !jsonEqual(*n.const_value, v)) {
    return failf(errs, "value must be {}", shorten(base::CompactJson(*n.const_value)));
  }
  if (n.enum_values != nullptr) {
    // Uses jsonEqual so that 1.0 matches a listed 1 in every draft. An empty list matches no
    // value.
    const bool found = std::any_of(n.enum_values->begin(), n.enum_values->end(),
                                   [&](const Json& e) { return jsonEqual(e, v); });
    if (!found) return failf(errs, "value must be one of {}", valueList(*n.enum_values));
  }
  return true;
}

bool Evaluator::numberKeywords(const SchemaNode& n, const Json& v, Errs* errs) {
  const auto x = decimalOf(v);
  // Without an exact value there is nothing to compare, so the numeric keywords pass.
  if (!x) return true;
  // isMultipleOf requires a divisor above zero, so the compiled multiple_of must be positive.
  if (n.multiple_of && !isMultipleOf(*x, n.multiple_of->value)) {
    return failf(errs, "{} is not a multiple of {}", numberText(v), n.multiple_of->text);
  }
  if (n.minimum && compareDecimal(*x, n.minimum->value) < 0) {
    return failf(errs, "must be >= {} but found {}", n.minimum->text, numberText(v));
  }
  // Equality is what separates the two kinds of bound: a value of 5 passes a minimum of 5
  // (comparison 0) but fails an exclusive minimum of 5.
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
  // get_ref throws on any other type, so this may be called for strings only, as keywords does.
  const auto& s = v.get_ref<const std::string&>();
  if (n.min_length || n.max_length) {
    uint64_t length = 0;
    // Counts code points, not bytes, by skipping UTF-8 continuation bytes: "é" is the bytes C3 A9
    // and has length 1.
    for (unsigned char c : s) length += (c & 0xC0) != 0x80 ? 1 : 0;
    if (n.min_length && length < *n.min_length) {
      return failf(errs, "length must be >= {}, but got {}", *n.min_length, length);
    }
    if (n.max_length && length > *n.max_length) {
      return failf(errs, "length must be <= {}, but got {}", *n.max_length, length);
    }
  }
  // The match is not anchored: the pattern "b" accepts "abc".
  if (n.pattern && !re2::RE2::PartialMatch(s, *n.pattern)) {
    // The shortened copy is a temporary that lives until the end of this statement, long enough
    // for failf to format the view of it.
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
    // Compares each pair once, so the cost grows with the square of the size: 100 distinct items
    // take 4950 comparisons.
    for (size_t i = 0; i < size; ++i) {
      for (size_t k = i + 1; k < size; ++k) {
        if (jsonEqual(v[i], v[k])) return failf(errs, "items at index {} and {} are equal", i, k);
      }
    }
  }
  // Reports surplus items as a size limit instead of a false schema at some index. With two prefix
  // items, an array of three fails here and one of two passes.
  if (n.items != nullptr && n.items->IsFalse() && size > n.prefix_items.size()) {
    return failf(errs, "at most {} items are allowed, but found {}", n.prefix_items.size(), size);
  }
  return true;
}

bool Evaluator::arrayKeywords(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  if (!arrayChecks(n, v, errs)) return false;
  const size_t size = v.size();
  // The array may be shorter than the list of prefix schemas; with one item and three schemas,
  // only the first schema is applied.
  const size_t prefix = std::min(size, n.prefix_items.size());
  for (size_t i = 0; i < prefix; ++i) {
    if (!atIndex(*n.prefix_items[i], v[i], i, errs)) return false;
  }
  // A reference applied earlier may already have recorded a longer prefix, which must not shrink.
  if (ann != nullptr) ann->prefix = std::max(ann->prefix, prefix);
  if (n.items != nullptr) {
    for (size_t i = prefix; i < size; ++i) {
      if (!atIndex(*n.items, v[i], i, errs)) return false;
    }
    if (ann != nullptr) ann->all_items = true;
  }
  if (n.contains != nullptr) {
    uint64_t matches = 0;
    // There is no early exit, since both the maximum and the annotations need every match.
    for (size_t i = 0; i < size; ++i) {
      if (Eval(*n.contains, v[i], nullptr, nullptr)) {
        ++matches;
        // Only from draft 2020-12 on do items matched by "contains" count as evaluated for
        // "unevaluatedItems".
        if (ann != nullptr && n.draft >= Draft::k2020) ann->items.insert(i);
      }
    }
    // The default of 1 is what makes "contains" demand a match; an explicit minimum of 0 lets an
    // array without matches pass.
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
  // The count is out of range but not above max, so it is below min; with min 1 that means zero
  // matches.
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
  // All missing names are gathered first, so that one message lists them together.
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
    // A member has to satisfy its own schema and that of each pattern its name matches; only a
    // member with neither falls to additional_properties.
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
        // Reported at the object with the member's name, which says more than the false-schema
        // message from Eval would.
        return failf(errs, "additional property {} is not allowed", Quoted{key});
      }
      if (!atKey(*n.additional_properties, it.value(), key, errs)) return false;
    }
  }
  // Members not matched by name or pattern were covered by additional_properties, so nothing is
  // left unevaluated.
  if (n.additional_properties != nullptr && ann != nullptr) ann->all_props = true;
  for (const auto& [name, schema] : n.dependent_schemas) {
    // The schema applies to the whole object, not to the named member, so its annotations count
    // for this object.
    if (v.contains(name) && !inPlace(*schema, v, ann, errs)) return false;
  }
  if (n.property_names != nullptr) return propertyNames(n, v, errs);
  return true;
}

bool Evaluator::propertyNames(const SchemaNode& n, const Json& v, Errs* errs) {
  for (auto it = v.begin(); it != v.end(); ++it) {
    Errs causes;
    // The name itself is evaluated as a string value. path_ is not extended, so errors inside
    // point to the object that holds the name.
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
  // No annotations are requested: a schema under "not" must fail for the value to pass, so it has
  // nothing to contribute.
  if (n.not_schema != nullptr && Eval(*n.not_schema, v, nullptr, nullptr)) {
    return fail(errs, "value must not match the schema of \"not\"");
  }
  if (n.if_schema != nullptr) {
    bool passed;
    if (ann == nullptr) {
      // No errors are collected, because a failing "if" merely selects the other branch.
      passed = Eval(*n.if_schema, v, nullptr, nullptr);
    } else {
      // The annotations of "if" count only when it passes.
      Annotations child;
      passed = Eval(*n.if_schema, v, &child, nullptr);
      if (passed) ann->Merge(child);
    }
    // A branch that is absent leaves the value valid.
    const SchemaNode* branch = passed ? n.then_schema : n.else_schema;
    if (branch != nullptr && !inPlace(*branch, v, ann, errs)) return false;
  }
  return true;
}

bool Evaluator::anyOf(const SchemaNode& n, const Json& v, Annotations* ann, Errs* errs) {
  bool any = false;
  // Collects the failures of all branches tried; they are thrown away if any branch passes.
  Errs causes;
  for (const SchemaNode* s : n.any_of) {
    // Fresh for each branch, so that a failing one leaves no annotations behind.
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
  // Two matches already decide the result, so the remaining schemas are not tried.
  for (size_t i = 0; i < n.one_of.size() && count < 2; ++i) {
    Annotations child;
    if (Eval(*n.one_of[i], v, ann != nullptr ? &child : nullptr,
             errs != nullptr ? &causes : nullptr)) {
      matched[count++] = i;
      // Set aside, not merged at once, because a second match would still make the keyword fail.
      if (count == 1) kept = std::move(child);
    }
  }
  if (count == 0) {
    return failWith(errs, "value must match exactly one schema of \"oneOf\", but matches none",
                    &causes);
  }
  if (count > 1) {
    // The indexes are zero-based positions in the "oneOf" list. The causes are dropped, since the
    // problem is too many matches.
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
      // With a prefix of 2 and index 3 recorded, an array of five has items 2 and 4 left to check.
      for (size_t i = ann->prefix; i < v.size(); ++i) {
        if (ann->items.contains(i)) continue;
        if (n.unevaluated_items->IsFalse()) {
          return failAtIndex(i, errs, "unevaluated item is not allowed");
        }
        if (!atIndex(*n.unevaluated_items, v[i], i, errs)) return false;
      }
    }
    // Set even if nothing was left, so that an enclosing schema with the same keyword, after the
    // merge, finds each item evaluated.
    ann->all_items = true;
  }
  if (n.unevaluated_properties != nullptr && v.is_object()) {
    if (!ann->all_props) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Only names recorded for this object by this schema, its references and its in-place
        // subschemas are skipped.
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

Error Evaluate(const SchemaGraph& graph, const SchemaNode& root, const Json& instance) {
  // Holds the path, scope and depth of a single run, so a new one is made for each call.
  Evaluator eval(graph);
  Errs errs;
  if (eval.Eval(root, instance, nullptr, &errs)) return {};
  // Keeps front() from being called on an empty list, which would be undefined behaviour.
  if (errs.empty()) return base::NewError("value is not valid");
  return base::NewError(formatErr(errs.front()));
}

}  // namespace kestovan::jsonschema::detail
