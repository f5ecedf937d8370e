// The "review_report" tool (see reviewreport.h) and the agent's question about accepted reports.
#include "agent/reviewreport.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "agent/agent.h"
#include "evidence/ledger.h"
#include "evidence/review.h"

namespace kestovan::agent {

namespace {

constexpr std::string_view kReviewReportDescription =
    "Submit a structured review result for the parent delivery gate. Call once when the review "
    "is complete. kind is review or security; verdict is pass, warn, or block; reviewed_paths "
    "must cover the production paths you inspected; findings list severity/summary/path/line.";

// The allowed kinds and verdicts appear only as descriptions, so a value such as "style" fits this
// schema and is rejected later by the parser. The parser is also more lenient in one place:
// severity is required here, yet a finding without it is accepted.
constexpr std::string_view kReviewReportSchema = R"js({
  "type": "object",
  "properties": {
    "kind": {
      "type": "string",
      "description": "review | security"
    },
    "verdict": {
      "type": "string",
      "description": "pass | warn | block"
    },
    "reviewed_paths": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Production paths covered by this review"
    },
    "findings": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "severity": {"type": "string"},
          "summary": {"type": "string"},
          "path": {"type": "string"},
          "line": {"type": "integer"}
        },
        "required": ["severity", "summary"]
      }
    }
  },
  "required": ["kind", "verdict", "reviewed_paths"]
})js";

}  // namespace

std::string ReviewReportTool::Description() const { return std::string(kReviewReportDescription); }

std::string ReviewReportTool::Schema() const { return std::string(kReviewReportSchema); }

base::Result<std::string> ReviewReportTool::Execute(const base::Context& ctx,
                                                    std::string_view args) {
  // Parsing comes before the ledger lookup, so malformed arguments get their own error even
  // outside a run. It also normalises: " REVIEW " arrives here as "review".
  auto report = evidence::ParseReviewReport(args);
  if (!report) return base::Fail(report.error());
  std::shared_ptr<evidence::Ledger> ledger = evidence::FromContext(ctx);
  if (!ledger) {
    return base::Fail(
        base::NewError("review_report requires the host evidence ledger; submit it from inside a "
                       "review subagent run"));
  }
  // All unread paths are gathered before refusing, so the child can read everything in one go
  // instead of learning of one file per attempt.
  std::vector<std::string> unread;
  for (const auto& p : report->ReviewedPaths) {
    if (ledger->HasReadEvidenceForPath(p)) continue;
    // The slashes are changed in a copy for the message only; the lookup above used the path as
    // parsed.
    std::string slashed = p;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    unread.push_back(std::move(slashed));
  }
  if (!unread.empty()) {
    return base::Fail(base::NewError(fmt::format(
        "review_report rejected: no host-observed read evidence for: {} — read these files (or "
        "run git diff on them) before reporting them as reviewed",
        fmt::join(unread, ", "))));
  }
  std::string out =
      fmt::format("review_report accepted: kind={} verdict={} paths={} findings={}", report->Kind,
                  report->Verdict, report->ReviewedPaths.size(), report->Findings.size());
  // A blocking report is still a successful call, and the suffix only announces the consequence. A
  // verdict of pass with a critical finding also lands here.
  if (report->HasBlockingFinding()) {
    out += " (blocking — parent delivery will require fixes and re-review)";
  }
  return out;
}

// An agent without a ledger answers false. The kind must be in its normalised form: "review"
// matches, "Review" does not.
bool Agent::HasSuccessfulReviewReport(std::string_view kind) const {
  return evidence_ && evidence_->HasSuccessfulReviewReportOfKind(kind);
}

}  // namespace kestovan::agent
