// The "complete_step" tool: the model signs off one step of its plan with evidence. The step
// must be the current item of the task list (or an already completed one, for a renewal after
// further work), and every evidence item of a checkable kind is proven against the turn's ledger
// or, failing that, against the successful tool calls of the saved conversation; when the
// project's instruction files declare host checks, they must have run after the latest write
// the evidence cites. On success the agent records the receipt and advances the task list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

// One evidence item of a sign-off.
struct stepEvidence {
  std::string Kind;                // "kind"
  std::string Summary;             // "summary"
  std::string Command;             // "command"
  std::vector<std::string> Paths;  // "paths"
};

// The decoded arguments of one call (unknown keys ignored).
struct completeStepArgs {
  std::string Step;                    // "step"
  int64_t StepIndex = 0;               // "step_index"; 0 counts as absent
  std::string Result;                  // "result"
  std::vector<stepEvidence> Evidence;  // "evidence"
  std::string Notes;                   // "notes"; accepted, not used
};

class completeStep final : public Tool, public PlanModeClassifier {
 public:
  // The tool has no settings: this is both the registered value and the configured one.
  completeStep() = default;

  std::string Name() const override { return "complete_step"; }
  bool ReadOnly() const override { return true; }
  // Signing off belongs to carrying out an approved plan, not to planning.
  bool PlanModeSafe() const override { return false; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

}  // namespace kestovan::tool::builtin
