/*
 * Blocks tools that declare themselves unsafe for planning, and stores the plan-mode marker in a
 * context; Decide never reads that marker, so callers combine the two.
 */
#include "planmode/planmode.h"

#include <fmt/format.h>

#include <memory>

#include "base/format.h"

namespace kestovan::planmode {

Decision Policy::Decide(const Request& req) const {
  // Whether the tool is read-only and what it was called with do not matter: only its own
  // declaration does.
  if (req.Classification != Classification::Unsafe) return {};
  const std::string_view name = base::TrimSpace(req.Tool);
  if (name == "complete_step") {
    return {true,
            "blocked: complete_step is only available after plan approval. While planning, keep "
            "task state with todo_write and present the plan for user approval."};
  }
  return {true, fmt::format("blocked: {} is not available during the planning workflow. Finish or "
                            "exit Plan mode before calling it.",
                            base::Quote(name))};
}

namespace {
const base::ContextKey kActiveKey{"planmode.active"};
}  // namespace

base::Context WithActive(const base::Context& ctx, bool active) {
  return base::WithValue(ctx, kActiveKey, std::make_shared<const bool>(active));
}

bool Active(const base::Context& ctx) {
  auto active = base::ContextValueAs<bool>(ctx, kActiveKey);
  // A context without the marker counts as inactive, hence the pointer test before the read.
  return active && *active;
}

}  // namespace kestovan::planmode
