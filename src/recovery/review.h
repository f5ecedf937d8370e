// What the recovery gate asks of a model reviewer: one verdict on one proposed call.
#pragma once

#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "base/context.h"
#include "base/error.h"
#include "recovery/rules.h"

namespace kestovan::recovery {

// "continue" or "confirm" (as the reviewer wrote it; the gate normalises).
using ReviewOutcome = std::string;
inline constexpr std::string_view kOutcomeContinue = "continue";
inline constexpr std::string_view kOutcomeConfirm = "confirm";

// "risk", "scope", "strategy", "uncertain" or "same_strategy".
using ChangeKind = std::string;
inline constexpr std::string_view kChangeRisk = "risk";
inline constexpr std::string_view kChangeScope = "scope";
inline constexpr std::string_view kChangeStrategy = "strategy";
inline constexpr std::string_view kChangeUncertain = "uncertain";
inline constexpr std::string_view kChangeSameStrategy = "same_strategy";

// The reviewer's decoded answer.
struct ReviewVerdict {
  ReviewOutcome Outcome;
  recovery::ChangeKind ChangeKind;
  std::string Rationale;
  std::string FailureSummary;
  std::string Diagnosis;
  std::string ProposedAction;

  bool operator==(const ReviewVerdict&) const = default;
};

// A model reviewer of recovery proposals. Review may be called from several tasks at once.
class Reviewer {
 public:
  virtual ~Reviewer() = default;
  // failure may be null. On any error the verdict is empty.
  virtual base::Result<ReviewVerdict> Review(const base::Context& ctx, const FailureEvent* failure,
                                             const std::vector<std::string>& diagnosis,
                                             const agent::RecoveryProposal& proposal,
                                             const std::string& task_summary) = 0;
};

}  // namespace kestovan::recovery
