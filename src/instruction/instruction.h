// What the project's instruction files declare for the tools to enforce: the host checks (each a
// shell command from a "verify:" bullet) that must have run successfully after the latest write
// before a step backed by that write is signed off. The list reaches a tool call through its
// context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace kestovan::instruction {

// One project host check.
struct VerifyCheck {
  std::string Command;     // the shell command to run
  std::string SourcePath;  // the instruction file it came from; may be empty
  int64_t Line = 0;        // its line in that file; 0 when unknown

  bool operator==(const VerifyCheck&) const = default;
};

// A context that carries a copy of checks (so do contexts derived from it).
base::Context WithVerifyChecks(const base::Context& ctx, std::vector<VerifyCheck> checks);
// A copy of the checks ctx carries; none when it carries no list.
std::optional<std::vector<VerifyCheck>> FromContext(const base::Context& ctx);

}  // namespace kestovan::instruction
