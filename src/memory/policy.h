// The automatic-write policy: whether a `remember` call may run without a human in a
// non-interactive session. Only a new, explicitly classified, non-sensitive, non-overlapping
// project fact with a body of at most 6000 characters passes; such a write then runs create-only
// (see ClaimAutoMemoryWriteFromContext), so an automatic write never overwrites a fact.
#pragma once

#include <string>
#include <string_view>

#include "memory/memory.h"

namespace kestovan::memory {

// The automatic-write budget of a body, in code points.
inline constexpr size_t kAutoWriteBodyLimit = 6000;

struct RememberWriteAssessment {
  bool LowRisk = false;
  std::string Reason;
  std::string Name;   // the derived name slug; "" when the arguments do not parse
  std::string Type;   // the normalised type; likewise
  std::string Scope;  // the effective normalised scope; likewise

  bool operator==(const RememberWriteAssessment&) const = default;
};

// Assesses the raw JSON arguments of a `remember` call against store. Reads the store, writes
// nothing, never fails.
RememberWriteAssessment AssessRememberWrite(const Store& store, std::string_view args);

}  // namespace kestovan::memory
