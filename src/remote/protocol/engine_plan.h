// What the validation engine derives once from a record's field table: the keys of the JSON
// object in declaration order (embedded envelopes flattened in place) and each field's parsed
// "validate" rules. Shared by the decoder, the rule walk and the encoder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "remote/protocol/schema.h"

namespace kestovan::remote::protocol::engine {

// One parsed "validate" rule.
struct Rule {
  enum Op : uint8_t {
    Nonempty,
    True,
    Const,
    Min,
    Max,
    Sha256,
    GitHash,
    Rfc3339,
    JsonPointer,
    RelativePath,
    ControlledCommand,
  };
  Op op = Nonempty;
  std::string_view text;  // Const: the fixed value
  double number = 0;      // Min, Max
};

// Parses a rule list ("min=1,max=1000"); unknown rule names (and bounds that are no numbers) are
// left out.
std::vector<Rule> ParseRules(std::string_view rules);

// A key of the record's JSON object: a field of the record or of an envelope embedded in it.
struct FlatField {
  std::string_view key;
  std::string quoted;  // the key's JSON text: "\"key\""
  std::string prefix;  // and the colon: "\"key\":"
  size_t offset = 0;   // of the member in the outermost record
  const FieldDesc* field = nullptr;
};

struct Plan {
  const Record* record = nullptr;
  std::vector<FlatField> flat;
  // Parallel to record->fields: each field's rules, and which steps of the rule walk can fail
  // for it (a plain text, boolean or number, or a list or reference of them, needs no value
  // rules; only a record with a check of its own, or a reference to one, needs the check).
  enum Step : uint8_t { kValueRules = 1, kTagRules = 2, kOwnCheck = 4 };
  std::vector<std::vector<Rule>> rules;
  std::vector<uint8_t> steps;

  // The index in flat of the field with this key, or -1.
  int Find(std::string_view key) const {
    for (size_t i = 0; i < flat.size(); ++i) {
      const std::string_view k = flat[i].key;
      if (k.size() == key.size() && k == key) return static_cast<int>(i);
    }
    return -1;
  }
};

// The pieces of a failure text joined (appended one by one: g++ 12 warns falsely about the
// operator+ forms at -O3).
inline std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

// The plan of a record's table, built on first use (thread-safe) and kept for the process.
const Plan& buildPlanOnce(const Record& rec);
inline const Plan& PlanOf(const Record& rec) {
  if (const void* p = rec.cache.ptr.load(std::memory_order_acquire)) {
    return *static_cast<const Plan*>(p);
  }
  return buildPlanOnce(rec);
}
// The same for a record type, kept in the type too (no call to its table's function).
inline const Plan& PlanOf(const Type& record_type) {
  if (const void* p = record_type.cache.ptr.load(std::memory_order_acquire)) {
    return *static_cast<const Plan*>(p);
  }
  const Plan& plan = PlanOf(record_type.record());
  record_type.cache.ptr.store(&plan, std::memory_order_release);
  return plan;
}

// The allowed values of an enumeration text type, looked up once per type (nullptr: none).
const std::vector<std::string>* EnumValuesOf(const Type& t);

// Whether a value counts as empty for an optional field: empty text, false, 0, empty raw text, an
// absent reference, an empty list, a record whose fields are all empty.
bool IsEmptyValue(const Type& t, const void* v);

}  // namespace kestovan::remote::protocol::engine
