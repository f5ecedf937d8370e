// The rule walk of the validation engine: value rules by type (identifiers, enumerations, raw
// JSON, lists, records), the "validate" rules of each field and the records' own checks; and the
// plans the decoder and encoder share.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/unicode.h"
#include "remote/protocol/engine_plan.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"
#include "rpcwire/json_check.h"

namespace kestovan::remote::protocol {

// The message is taken by value and moved on, so a caller handing over a temporary pays for no
// copy. The entry points below and validateRelativePath all build their errors here, which keeps
// their failures of the one validationFailure type.
base::Error validationError(std::string message) {
  return base::MakeError<validationFailure>(std::move(message));
}

namespace engine {

namespace {
namespace rules_detail {

// Guards planStore and the building of plans. A function-local static is constructed on first use,
// so this also works when a plan is asked for while other static objects are still being
// initialised.
std::mutex& planMutex() {
  static std::mutex mu;
  return mu;
}

// Every plan ever built, so that none is freed while a table may still point at it.
std::vector<std::unique_ptr<Plan>>& planStore() {
  static std::vector<std::unique_ptr<Plan>> store;
  return store;
}

// A flattened field with its nesting depth: 0 for the record's own fields, one more for each
// envelope it sits in. buildPlan needs the depth only to settle duplicate keys.
struct FlatCandidate {
  FlatField field;
  int depth;
};

// Lists the fields of a record in declaration order, with the fields of each envelope standing in
// the place of the envelope. Offsets add up from the outermost record: an envelope at offset 16
// with a field at offset 8 gives 24, so a reader needs only the outer record's address.
void flatten(const Record& rec, size_t base, int depth, std::vector<FlatCandidate>& out) {
  for (const FieldDesc& f : rec.fields) {
    if (f.embedded) {
      flatten(f.type->record(), base + f.offset, depth + 1, out);
      continue;
    }
    if (f.key == "-") continue;
    FlatField ff;
    ff.key = f.key;
    base::AppendJsonString(ff.quoted, f.key, true);
    ff.prefix = ff.quoted + ':';
    ff.offset = base + f.offset;
    // Points into rec.fields, so that container must neither move nor change once a plan has been
    // built from it.
    ff.field = &f;
    out.push_back({std::move(ff), depth});
  }
}

// A type whose every value passes the value rules and has no check.
bool trivialType(const Type& t) {
  switch (t.kind) {
    case Kind::Text:
      return t.text_class == TextClass::Plain;
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float:
      return true;
    case Kind::Optional:
    case Kind::List:
      return trivialType(*t.elem);
    default:
      return false;
  }
}

// Runs under the lock of buildPlanOnce, which is not recursive. Nested records are therefore read
// directly by flatten and not through their plans. rules and steps hold one entry for each entry
// of rec.fields, envelopes and "-" keys included, because the walk indexes all three with the same
// i.
std::unique_ptr<Plan> buildPlan(const Record& rec) {
  auto plan = std::make_unique<Plan>();
  plan->record = &rec;
  std::vector<FlatCandidate> all;
  flatten(rec, 0, 0, all);
  // A key that stands twice keeps the shallowest field (the record's own over an envelope's).
  for (size_t i = 0; i < all.size(); ++i) {
    bool shadowed = false;
    for (size_t j = 0; j < all.size() && !shadowed; ++j) {
      if (j == i || all[j].field.key != all[i].field.key) continue;
      // At equal depth the earlier candidate wins, so exactly one of them stays. If an envelope
      // declared first holds "id" at depth 1 and the record itself has "id" at depth 0, the
      // envelope's is shadowed and only the record's own goes into flat.
      shadowed = all[j].depth < all[i].depth || (all[j].depth == all[i].depth && j < i);
    }
    if (!shadowed) plan->flat.push_back(std::move(all[i].field));
  }
  plan->rules.reserve(rec.fields.size());
  for (const FieldDesc& f : rec.fields) {
    plan->rules.push_back(ParseRules(f.validate));
    uint8_t steps = 0;
    if (f.embedded || !trivialType(*f.type)) steps |= Plan::kValueRules;
    if (!plan->rules.back().empty()) steps |= Plan::kTagRules;
    // Looks through one reference only, just as check does through follow. A list of records gets
    // no bit here, since list runs the check on each element.
    const Type* target = f.type->kind == Kind::Optional ? f.type->elem : f.type;
    if (target->kind == Kind::Record && target->record().check != nullptr) {
      steps |= Plan::kOwnCheck;
    }
    plan->steps.push_back(steps);
  }
  return plan;
}

// Follows a present reference to its target; false for an absent one.
bool follow(const Type*& t, const void*& v) {
  if (t->kind != Kind::Optional) return true;
  if (!t->has(v)) return false;
  v = t->get(v);
  t = t->elem;
  return true;
}

// The rule walk. Each step returns its failure as a text after the value's path (empty: the
// value passes); the path is put in front only as a failure travels up, so a frame that passes
// builds no path text at all.
class RuleWalk {
 public:
  // Applies the rules that follow from the type alone. A record's own check is not run here:
  // Fields and list call check after this succeeds, so a check sees fields that have already
  // passed.
  std::string Value(const Type& t, const void* v, bool optional) {
    if (optional && IsEmptyValue(t, v)) return {};
    switch (t.kind) {
      case Kind::Optional:
        if (!t.has(v)) return {};
        // optional is not passed on: a reference that is present must hold a valid value, so one
        // pointing at an empty identifier still fails.
        return Value(*t.elem, t.get(v), false);
      case Kind::Text:
        return text(t, *t.ctext(v));
      case Kind::Raw: {
        const std::string& raw = static_cast<const RawJSON*>(v)->text;
        if (isBlank(raw) || !rpcwire::ValidJSON(raw)) return " must contain valid JSON";
        return {};
      }
      case Kind::List:
        return list(t, v);
      case Kind::Record:
        return Fields(PlanOf(t), v);
      default:
        return {};
    }
  }

  // Walks rec.fields and not the flattened list, because an envelope's own check has to run on the
  // envelope as a whole. The first failure ends the walk.
  std::string Fields(const Plan& plan, const void* v) {
    const Record& rec = *plan.record;
    for (size_t i = 0; i < rec.fields.size(); ++i) {
      const FieldDesc& f = rec.fields[i];
      const void* fv = f.In(v);
      if (f.embedded) {
        // An envelope's keys stand in this object: its path is the record's.
        std::string fail = Fields(PlanOf(*f.type), fv);
        if (fail.empty()) fail = check(*f.type, fv);
        if (!fail.empty()) return fail;
        continue;
      }
      const uint8_t steps = plan.steps[i];
      // The envelope case comes before this test, so an envelope is walked whatever its key is.
      if (f.key == "-" || steps == 0) continue;
      // An empty optional field skips the tag rules and its own check as well. With "min=1", a 0
      // passes in an optional integer field but is below the minimum in a required one.
      if (f.optional && IsEmptyValue(*f.type, fv)) continue;
      std::string fail;
      if ((steps & Plan::kValueRules) != 0) fail = Value(*f.type, fv, false);  // not empty
      if (fail.empty() && (steps & Plan::kTagRules) != 0) {
        fail = Tag(*f.type, fv, plan.rules[i], false);
      }
      if (fail.empty() && (steps & Plan::kOwnCheck) != 0) fail = check(*f.type, fv);
      if (!fail.empty()) {
        // Each level puts its part in front on the way up. For a blank identifier, the inner
        // record gives ".id must be a non-empty opaque string", list makes it "[2].id ...", the
        // outer record ".items[2].id ...", and validateDecoded "params.items[2].id ...".
        fail = Concat({".", f.key, fail});
        return fail;
      }
    }
    return {};
  }

  // Applies the parsed rules in their written order and stops at the first failure. Fields passes
  // optional as false because it has already skipped empty optional values; validateTag relies on
  // the test made here.
  std::string Tag(const Type& type, const void* value, const std::vector<Rule>& rules,
                  bool optional) {
    if (rules.empty()) return {};
    if (optional && IsEmptyValue(type, value)) return {};
    const Type* t = &type;
    const void* v = value;
    // An absent reference passes every rule; a present one is judged by the value it points at.
    if (!follow(t, v)) return {};
    // Null when the value is not text. The rules on text formats, and Const, treat that as a
    // failure and test for it before reading the string.
    const std::string* s = t->kind == Kind::Text ? t->ctext(v) : nullptr;
    for (const Rule& r : rules) {
      switch (r.op) {
        case Rule::Nonempty:
          if (s != nullptr && isBlank(*s)) return " must be non-empty";
          break;
        case Rule::True:
          if (t->kind != Kind::Bool || !*static_cast<const bool*>(v)) return " must be true";
          break;
        case Rule::Const:
          if (s == nullptr || *s != r.text) return " has an invalid fixed value";
          break;
        case Rule::Min:
          if (numericValue(*t, v) < r.number) return " is below its minimum";
          break;
        case Rule::Max:
          if (numericValue(*t, v) > r.number) return " exceeds its maximum";
          break;
        case Rule::Sha256:
          if (s == nullptr || !validLowerHex(*s, 64))
            return " must be a lowercase SHA-256 hex value";
          break;
        case Rule::GitHash:
          if (s == nullptr || !validLowerHex(*s, 40))
            return " must be a full lowercase Git commit hash";
          break;
        case Rule::Rfc3339:
          if (s == nullptr || !validRFC3339(*s)) return " must be RFC 3339";
          break;
        case Rule::JsonPointer:
          if (s == nullptr || !validJSONPointer(*s)) return " must be a non-empty RFC 6901 pointer";
          break;
        case Rule::RelativePath: {
          // An empty path passes validateRelativePath, so a field that must have one needs
          // "nonempty" as well.
          base::Error err = s != nullptr
                                ? validateRelativePath(*s)
                                : validationError("must be a primary-relative POSIX-like path");
          if (err) return Concat({": ", err.Message()});
          break;
        }
        case Rule::ControlledCommand:
          if (s == nullptr || !allowedCLICommand(*s)) return " is not a controlled CLI command";
          break;
      }
    }
    return {};
  }

 private:
  static std::string text(const Type& t, const std::string& s) {
    if (t.text_class == TextClass::Identifier) {
      if (isBlank(s)) return " must be a non-empty opaque string";
    } else if (t.text_class == TextClass::Enumeration) {
      const std::vector<std::string>* values = EnumValuesOf(t);
      // An enumeration without a table of values accepts any string.
      if (values != nullptr && std::find(values->begin(), values->end(), s) == values->end()) {
        return Concat({" has invalid enum value ", base::Quote(s)});
      }
    }
    return {};
  }

  std::string list(const Type& t, const void* v) {
    if (trivialType(*t.elem)) return {};
    const size_t n = t.size(v);
    for (size_t i = 0; i < n; ++i) {
      const void* e = t.at(v, i);
      std::string fail = Value(*t.elem, e, false);
      // Value leaves out the element's own check, so it is made here, and only once the element's
      // fields have passed.
      if (fail.empty()) fail = check(*t.elem, e);
      if (!fail.empty()) return Concat({"[", std::to_string(i), "]", fail});
    }
    return {};
  }

  // The own check of a value (followed through a present reference), its failure after the
  // value's path and ": ".
  static std::string check(const Type& type, const void* value) {
    const Type* t = &type;
    const void* v = value;
    if (!follow(t, v) || t->kind != Kind::Record) return {};
    const Record& rec = t->record();
    if (rec.check == nullptr) return {};
    base::Error err = rec.check(v);
    if (!err) return {};
    return Concat({": ", err.Message()});
  }
};

}  // namespace rules_detail
}  // namespace

// Splits at commas and keeps the order, so "min=1,max=10" gives Min 1 and then Max 10. A name that
// matches nothing adds no rule.
std::vector<Rule> ParseRules(std::string_view rules) {
  std::vector<Rule> out;
  while (!rules.empty()) {
    const size_t comma = rules.find(',');
    const std::string_view name = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
    Rule r;
    // Returns whether the name has the prefix, not whether a rule was added. The number must use
    // up the whole remainder: "min=1x" stops at the x and adds nothing.
    auto bound = [&](std::string_view prefix, Rule::Op op) {
      if (!name.starts_with(prefix)) return false;
      const std::string_view num = name.substr(prefix.size());
      double d = 0;
      const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
      if (ec == std::errc() && end == num.data() + num.size() && !num.empty()) {
        r.op = op;
        r.number = d;
        out.push_back(r);
      }
      return true;
    };
    if (bound("min=", Rule::Min) || bound("max=", Rule::Max)) continue;
    if (name.starts_with("const=")) {
      r.op = Rule::Const;
      // The text runs up to the next comma, so a fixed value cannot itself contain one.
      r.text = name.substr(6);
      out.push_back(r);
      continue;
    }
    static constexpr std::array<std::pair<std::string_view, Rule::Op>, 8> kNamed{{
        {"nonempty", Rule::Nonempty},
        {"true", Rule::True},
        {"sha256", Rule::Sha256},
        {"gitHash", Rule::GitHash},
        {"rfc3339", Rule::Rfc3339},
        {"jsonPointer", Rule::JsonPointer},
        {"relativePath", Rule::RelativePath},
        {"controlledCommand", Rule::ControlledCommand},
    }};
    for (const auto& [n, op] : kNamed) {
      if (name == n) {
        r.op = op;
        out.push_back(r);
        break;
      }
    }
  }
  return out;
}

// The pointer is tested again under the lock, since another thread may have built the plan while
// this one waited. Relaxed order is enough for that load because the mutex already orders it after
// the earlier store.
const Plan& buildPlanOnce(const Record& rec) {
  std::lock_guard<std::mutex> lock(rules_detail::planMutex());
  if (const void* p = rec.cache.ptr.load(std::memory_order_relaxed)) {
    return *static_cast<const Plan*>(p);
  }
  std::unique_ptr<Plan> plan = rules_detail::buildPlan(rec);
  const Plan* raw = plan.get();
  rules_detail::planStore().push_back(std::move(plan));
  // Stored last and with release order, so a thread that loads the pointer with acquire order and
  // without the lock sees a finished plan.
  rec.cache.ptr.store(raw, std::memory_order_release);
  return *raw;
}

const std::vector<std::string>* EnumValuesOf(const Type& t) {
  if (const void* p = t.cache.ptr.load(std::memory_order_acquire)) {
    return static_cast<const std::vector<std::string>*>(p);
  }
  // The tables are built at start and never change; a type without values is looked up again
  // (no type of the protocol is one).
  const std::vector<std::string>* values = EnumValues(t.name);
  if (values != nullptr) t.cache.ptr.store(values, std::memory_order_release);
  return values;
}

// Decides what an optional field may leave out: zero, false, empty text, an empty list or an
// absent reference. A present reference is not empty, even when it points at an empty value.
bool IsEmptyValue(const Type& t, const void* v) {
  switch (t.kind) {
    case Kind::Text:
      return t.ctext(v)->empty();
    case Kind::Bool:
      return !*static_cast<const bool*>(v);
    case Kind::Int:
      return *static_cast<const int64_t*>(v) == 0;
    case Kind::Uint:
      return *static_cast<const uint64_t*>(v) == 0;
    case Kind::Float:
      return *static_cast<const double*>(v) == 0;
    case Kind::Raw:
      return static_cast<const RawJSON*>(v)->text.empty();
    case Kind::Optional:
      return !t.has(v);
    case Kind::List:
      return t.size(v) == 0;
    case Kind::Record: {
      // A record is empty when all its flattened fields are. The flat list already reaches into
      // envelopes, and fields with the key "-" have no say.
      for (const FlatField& f : PlanOf(t).flat) {
        if (!IsEmptyValue(*f.field->type, static_cast<const char*>(v) + f.offset)) return false;
      }
      return true;
    }
  }
  return true;
}

}  // namespace engine

bool isBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

bool validLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Fields runs the checks of nested records and envelopes but not that of the outermost record,
// which follows here once all fields have passed. Its error is returned as it is, without "params"
// in front.
base::Error validateDecoded(const Record& rec, const void* v) {
  engine::rules_detail::RuleWalk walk;
  if (std::string fail = walk.Fields(engine::PlanOf(rec), v); !fail.empty()) {
    return validationError(engine::Concat({"params", fail}));
  }
  if (rec.check != nullptr) return rec.check(v);
  return {};
}

base::Error validateValue(const Type& t, const void* v, std::string_view path, bool optional) {
  engine::rules_detail::RuleWalk walk;
  std::string fail = walk.Value(t, v, optional);
  if (fail.empty()) return {};
  return validationError(engine::Concat({path, fail}));
}

// v is the address of the field's value, not of the record holding it. The rules are parsed anew
// on each call, as no plan is at hand here.
base::Error validateTag(const FieldDesc& f, const void* v, std::string_view path) {
  engine::rules_detail::RuleWalk walk;
  std::string fail = walk.Tag(*f.type, v, engine::ParseRules(f.validate), f.optional);
  if (fail.empty()) return {};
  return validationError(engine::Concat({path, fail}));
}

// A kind that is not numeric counts as 0, so "min=1" fails on it. Integers are compared as
// doubles, which are exact up to 2^53.
double numericValue(const Type& t, const void* v) {
  switch (t.kind) {
    case Kind::Int:
      return static_cast<double>(*static_cast<const int64_t*>(v));
    case Kind::Uint:
      return static_cast<double>(*static_cast<const uint64_t*>(v));
    case Kind::Float:
      return *static_cast<const double*>(v);
    default:
      return 0;
  }
}

base::Error validateRelativePath(std::string_view value) {
  if (value.empty()) return {};
  // Refusing the colon anywhere also rules out drive prefixes such as "C:".
  if (value.front() == '/' || value.front() == '\\' ||
      value.find_first_of("\\:") != std::string_view::npos) {
    return validationError("must be a primary-relative POSIX-like path");
  }
  // Lexical normalisation of a relative path: the result escapes when a ".." segment has no
  // earlier segment left to cancel.
  int64_t depth = 0;
  // In "a/../b" the depth goes 1, 0, 1 and the path passes; in "a/../../b" the second ".." meets
  // depth 0 and fails. The last segment sets pos to size + 1, which ends the loop, and empty or
  // "." segments leave the depth alone.
  for (size_t pos = 0; pos <= value.size();) {
    size_t slash = value.find('/', pos);
    if (slash == std::string_view::npos) slash = value.size();
    const std::string_view seg = value.substr(pos, slash - pos);
    if (seg == "..") {
      if (depth == 0) return validationError("must not escape the primary workspace");
      --depth;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    pos = slash + 1;
  }
  return {};
}

bool validJSONPointer(std::string_view value) {
  if (value.empty() || value.front() != '/') return false;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '~') continue;
    // "~" may stand only as the start of "~0" or "~1": "/a~1b" passes, while "/a~" and "/a~2"
    // fail.
    if (i + 1 >= value.size() || (value[i + 1] != '0' && value[i + 1] != '1')) return false;
  }
  return true;
}

bool allowedCLICommand(std::string_view value) {
  static constexpr std::array<std::string_view, 9> kCommands{
      "kestovan setup",         "kestovan remote install", "kestovan remote start",
      "kestovan remote stop",   "kestovan remote restart", "kestovan remote status",
      "kestovan remote doctor", "kestovan remote logs",    "kestovan remote uninstall",
  };
  // The whole string must match, so an added argument or a second space is refused.
  return std::find(kCommands.begin(), kCommands.end(), value) != kCommands.end();
}

bool validRFC3339(std::string_view value) {
  base::Rfc3339Fields fields;
  return base::ScanRfc3339(value, fields);
}

}  // namespace kestovan::remote::protocol
