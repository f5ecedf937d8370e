// Review reports submitted by a review subagent, the ledger's questions about them and about read
// evidence, and the risk rating of the changes made since a point in the turn.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "evidence/ledger.h"

namespace kestovan::evidence {

using ReviewKind = std::string;     // "review" or "security"
using ReviewVerdict = std::string;  // "pass", "warn" or "block"
using RiskLevel = std::string;      // "low", "medium" or "high"

inline constexpr std::string_view kRiskLow = "low";
inline constexpr std::string_view kRiskMedium = "medium";
inline constexpr std::string_view kRiskHigh = "high";

struct ReviewFinding {
  std::string Severity;  // "severity"
  std::string Summary;   // "summary"
  std::string Path;      // "path", omitted when empty
  int64_t Line = 0;      // "line", omitted when 0

  bool operator==(const ReviewFinding&) const = default;
};

class ReviewReport {
 public:
  ReviewKind Kind;                         // "kind"
  ReviewVerdict Verdict;                   // "verdict"
  std::vector<std::string> ReviewedPaths;  // "reviewed_paths"
  std::vector<ReviewFinding> Findings;     // "findings"

  // Whether the reviewed paths cover every changed path (same normalised path or base name).
  bool CoversPaths(std::span<const std::string> paths) const;
  bool HasBlockingFinding() const;
  std::vector<std::string> WarningSummaries() const;

  bool operator==(const ReviewReport&) const = default;
};

// The normalised report, or an error whose text is shown to the model.
base::Result<ReviewReport> ParseReviewReport(std::string_view raw);

// The risk of the successful mutations at `index` and after it.
RiskLevel ClassifyMutationRisk(std::span<const ReceiptPtr> receipts, int64_t index);

}  // namespace kestovan::evidence
