// What the validation engine derives once from a record's field table: the keys of the JSON
// object in declaration order (embedded envelopes flattened in place), each field's parsed
// "validate" rules, and a stack of path segments from which failure texts are built only when a
// failure is reported. Shared by the decoder, the rule walk and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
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
  std::string prefix;  // the key's JSON text and the colon: "\"key\":"
  size_t offset = 0;   // of the member in the outermost record
  const FieldDesc* field = nullptr;
};

struct Plan {
  const Record* record = nullptr;
  std::vector<FlatField> flat;
  // Parallel to record->fields: each field's rules.
  std::vector<std::vector<Rule>> rules;

  // The index in flat of the field with this key, or -1.
  int Find(std::string_view key) const {
    for (size_t i = 0; i < flat.size(); ++i) {
      const std::string_view k = flat[i].key;
      if (k.size() == key.size() && k == key) return static_cast<int>(i);
    }
    return -1;
  }
};

// The plan of a record's table, built on first use (thread-safe) and kept for the process.
const Plan& PlanOf(const Record& rec);

// The allowed values of an enumeration text type, looked up once per type (nullptr: none).
const std::vector<std::string>* EnumValuesOf(const Type& t);

// Whether a value counts as empty for an optional field: empty text, false, 0, empty raw text, an
// absent reference, an empty list, a record whose fields are all empty.
bool IsEmptyValue(const Type& t, const void* v);

// The path of the value being looked at: a root text, then keys and list indexes.
class Path {
 public:
  explicit Path(std::string_view root) : root_(root) {}
  void PushKey(std::string_view key) { segs_.push_back({key, 0, false}); }
  void PushIndex(size_t index) { segs_.push_back({{}, index, true}); }
  void Pop() { segs_.pop_back(); }
  // "params.items[2].target".
  std::string Text() const;

 private:
  struct Seg {
    std::string_view key;
    size_t index;
    bool is_index;
  };
  std::string_view root_;
  std::vector<Seg> segs_;
};

}  // namespace kestovan::remote::protocol::engine
