// The decision applied to every tool call while plan mode is on (the model investigates and
// proposes a plan before it may change anything), and the context marker that tells a tool it
// runs under plan mode.
#pragma once

#include <string>

#include "base/context.h"

namespace kestovan::planmode {

// A tool's own statement about running while planning (the tool contract's optional
// PlanModeClassifier).
enum class Classification : int {
  None = 0,    // the tool does not classify itself
  Safe = 1,    // it declares itself safe during planning
  Unsafe = 2,  // it declares itself unsafe during planning
};

struct Request {
  std::string Tool;  // canonical name
  bool ReadOnly = false;
  planmode::Classification Classification = Classification::None;
  std::string Args;  // the call's raw JSON arguments
};

struct Decision {
  bool Blocked = false;
  std::string Reason;  // for the model, when blocked

  bool operator==(const Decision&) const = default;
};

// The error text of a call that the policy blocked.
inline constexpr const char* kBlockedError = "blocked: tool is unavailable during planning";

// The plan-mode policy; it has no settings, the agent uses a default-constructed one. Only tools
// that declare themselves unsafe are blocked here: tools that change the workspace without
// declaring anything are held back by the agent's read-only boundary.
struct Policy {
  Decision Decide(const Request& req) const;
};

// A context that carries the plan-mode marker with the given value (so do contexts derived
// from it).
base::Context WithActive(const base::Context& ctx, bool active);
// True when ctx carries the marker with the value true.
bool Active(const base::Context& ctx);

}  // namespace kestovan::planmode
