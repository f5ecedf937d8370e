/*
 * Parses and checks the review reports submitted as tool arguments, and answers questions over a
 * ledger's receipts: which reviews ran, which files were read, which paths changed and how risky
 * the changes were. Parsed reports are not kept; the review queries take a Snapshot and parse the
 * receipts' arguments again, so a report that fails ParseReviewReport counts as no review.
 * Receipts are addressed by their position in the list, and failed ones never count. Bounds differ
 * between queries: review lookups start after the given index, while risk rating and PathsSince
 * include it.
 */
#include "evidence/review.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "evidence/text_internal.h"
#include "evidence/todo.h"
#include "evidence/verification.h"

namespace kestovan::evidence {
namespace {

namespace jd = base::jsondecode;

using namespace internal;

// Slashes are unified before the cut, and a path without a slash comes back whole.
std::string BaseName(std::string_view path) {
  std::string s = Slashed(path);
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Matches fragments anywhere in the lowered name, so "mcp__srv__write" is caught by "mcp__". A
// tool such as edit_file matches none and is rated by its paths instead.
bool toolLooksHighRisk(std::string_view tool) {
  static constexpr std::array<std::string_view, 4> kWords = {"mcp__", "install_source",
                                                             "install_skill", "plugin"};
  std::string t = base::LowerTrimmed(tool);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return Contains(t, w); });
}

// The words match as substrings of the whole path, directories included: "internal/auth/login.js"
// matches "auth", and "docs/tools.md" matches "tool" although it is a document.
bool pathLooksHighRisk(std::string_view path) {
  static constexpr std::array<std::string_view, 35> kWords = {
      "auth",     "permission", "secret",     "credential", "token",     "password", "oauth",
      "crypto",   "encrypt",    "decrypt",    "tls",        "ssl",       "keyring",  "network",
      "proxy",    "http",       "websocket",  "provider",   "plugin",    "mcp",      "tool",
      "schema",   "sandbox",    "config",     "migrate",    "migration", "persist",  "store",
      "database", "db",         "concurrent", "mutex",      "race",      "lock",     "atomic"};
  std::string p = base::ToLowerASCII(Slashed(path));
  std::string last = BaseName(p);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return Contains(p, w) || Contains(last, w); });
}

// Directory patterns carry a slash on both sides, so they need something before them:
// "/r/docs/y.go" is low risk, while the relative "docs/y.go" is not. Suffix patterns have no such
// condition.
bool pathLooksLowRisk(std::string_view path) {
  std::string p = base::ToLowerASCII(Slashed(path));
  std::string last = BaseName(p);
  for (std::string_view suf :
       {"_test.go", "_test.ts", ".test.ts", ".test.tsx", "_spec.ts", ".spec.ts"}) {
    if (EndsWith(p, suf)) return true;
  }
  for (std::string_view dir : {"/testdata/", "/__tests__/", "/fixtures/"}) {
    if (Contains(p, dir)) return true;
  }
  for (std::string_view suf : {".md", ".mdx", ".txt", ".rst"}) {
    if (EndsWith(last, suf)) return true;
  }
  for (std::string_view dir : {"/docs/", "/locales/", "/i18n/"}) {
    if (Contains(p, dir)) return true;
  }
  // A prefix test, so a README without an extension also counts.
  if (last.rfind("readme", 0) == 0) return true;
  return EndsWith(last, ".css") && !Contains(p, "sandbox");
}

// Forward slashes, lower case: the form in which read evidence is compared.
std::string EvidenceForm(std::string_view path) {
  return base::ToLowerASCII(Slashed(normalizePath(path)));
}

// Gives null for a failed receipt, another tool's receipt or arguments that do not validate, so
// callers need just one check.
std::shared_ptr<const ReviewReport> ReportOf(const Receipt& r) {
  if (!r.Success || r.ToolName != "review_report") return nullptr;
  auto rep = ParseReviewReport(r.Args);
  if (!rep) return nullptr;
  return std::make_shared<const ReviewReport>(std::move(*rep));
}

}  // namespace

// Works in two stages: decode the fields, stopping at the first error, then normalise and check
// the values. Every report returned has a known lower-case kind and verdict, at least one reviewed
// path, and findings with a summary and a severity.
base::Result<ReviewReport> ParseReviewReport(std::string_view raw) {
  ReviewReport rep;
  auto v = base::ParseJsonKeepNumbers(raw);
  base::Error err;
  // A JSON null gets through decoding as an empty report and is then rejected by the kind check.
  if (!v) {
    err = v.error();
  } else if (!v->is_object() && !v->is_null()) {
    err = jd::TypeError(*v, "", "evidence.ReviewReport");
  } else if (v->is_object()) {
    err = jd::DecodeString(jd::Field(*v, "kind"), rep.Kind, "ReviewReport.kind");
    if (!err) err = jd::DecodeString(jd::Field(*v, "verdict"), rep.Verdict, "ReviewReport.verdict");
    if (!err)
      err = jd::DecodeStringList(jd::Field(*v, "reviewed_paths"), rep.ReviewedPaths,
                                 "ReviewReport.reviewed_paths");
    // Findings are optional: a missing or null list leaves the vector empty.
    const base::Json* findings = jd::Field(*v, "findings");
    if (!err && findings != nullptr && !findings->is_null()) {
      if (!findings->is_array()) {
        err = jd::TypeError(*findings, "ReviewReport.findings", "[]evidence.ReviewFinding");
      } else {
        for (const auto& f : *findings) {
          ReviewFinding rf;
          // A null element is kept as an empty finding, which the summary check below then
          // rejects.
          if (!f.is_object() && !f.is_null()) {
            err = jd::TypeError(f, "ReviewReport.findings", "evidence.ReviewFinding");
            break;
          }
          if (f.is_object()) {
            err = jd::DecodeString(jd::Field(f, "severity"), rf.Severity,
                                   "ReviewReport.findings.severity");
            if (!err)
              err = jd::DecodeString(jd::Field(f, "summary"), rf.Summary,
                                     "ReviewReport.findings.summary");
            if (!err)
              err = jd::DecodeString(jd::Field(f, "path"), rf.Path, "ReviewReport.findings.path");
            if (!err)
              err = jd::DecodeInt(jd::Field(f, "line"), rf.Line, "ReviewReport.findings.line");
            if (err) break;
          }
          rep.Findings.push_back(std::move(rf));
        }
      }
    }
  }
  // Only decoding errors get this prefix; the value checks below return their own text.
  if (err) return tl::unexpected(base::Errorf("invalid review_report JSON: {}", err));
  // Lowering comes before the checks, so " Security " is accepted, and later code can compare kind
  // and verdict exactly.
  rep.Kind = base::LowerTrimmed(rep.Kind);
  rep.Verdict = base::LowerTrimmed(rep.Verdict);
  if (rep.Kind != "review" && rep.Kind != "security")
    return tl::unexpected(base::Errorf("review_report.kind must be review or security"));
  if (rep.Verdict != "pass" && rep.Verdict != "warn" && rep.Verdict != "block")
    return tl::unexpected(base::Errorf("review_report.verdict must be pass, warn, or block"));
  // Normalising drops blank entries, so it must precede the emptiness test: [" ", ""] counts as no
  // paths.
  rep.ReviewedPaths = normalizePaths(rep.ReviewedPaths);
  if (rep.ReviewedPaths.empty())
    return tl::unexpected(base::Errorf("review_report.reviewed_paths must be non-empty"));
  for (auto& f : rep.Findings) {
    f.Severity = base::Trimmed(f.Severity);
    f.Summary = base::Trimmed(f.Summary);
    f.Path = base::Trimmed(f.Path);
    if (f.Summary.empty())
      return tl::unexpected(base::Errorf("review_report.findings require a non-empty summary"));
    // The default "info" neither blocks nor warns.
    if (f.Severity.empty()) f.Severity = "info";
  }
  return rep;
}

// With no changed paths to check, any reviewed path is enough. Otherwise one uncovered path fails
// the whole set; a report on pkg/a/util.ts covers cmd/util.ts through the shared base name, but
// not cmd/index.ts.
bool ReviewReport::CoversPaths(std::span<const std::string> paths) const {
  if (paths.empty()) return !ReviewedPaths.empty();
  std::set<std::string> reviewed;
  std::set<std::string> bases;
  for (const auto& p : ReviewedPaths) {
    std::string n = normalizePath(p);
    if (n.empty()) continue;
    // The base name has to be taken before the next line moves n away.
    bases.insert(BaseName(n));
    reviewed.insert(std::move(n));
  }
  for (const auto& p : paths) {
    std::string n = normalizePath(p);
    if (n.empty()) continue;
    if (!reviewed.contains(n) && !bases.contains(BaseName(n))) return false;
  }
  return true;
}

// Severity can block on its own: a "warn" verdict with a "Critical" finding still blocks. Unlisted
// severities such as "low" do not.
bool ReviewReport::HasBlockingFinding() const {
  if (Verdict == "block") return true;
  static constexpr std::array<std::string_view, 4> kBlocking = {"block", "blocking", "critical",
                                                                "error"};
  return std::any_of(Findings.begin(), Findings.end(), [](const ReviewFinding& f) {
    return In(std::string_view(base::ToLowerASCII(f.Severity)), kBlocking);
  });
}

// The verdict line comes first, then the findings in report order. Blocking severities are not
// repeated here, as HasBlockingFinding deals with them.
std::vector<std::string> ReviewReport::WarningSummaries() const {
  std::vector<std::string> out;
  if (Verdict == "warn") out.emplace_back("review verdict=warn");
  static constexpr std::array<std::string_view, 3> kWarn = {"warn", "warning", "medium"};
  for (const auto& f : Findings) {
    if (!In(std::string_view(base::ToLowerASCII(f.Severity)), kWarn)) continue;
    out.push_back(f.Path.empty() ? f.Summary : f.Path + ": " + f.Summary);
  }
  return out;
}

// Tool names can settle the result at once; otherwise the distinct paths are collected and rated
// together. A negative index rates the whole list. With no successful mutation in range, for
// instance when index is past the end, the result is low.
RiskLevel ClassifyMutationRisk(std::span<const ReceiptPtr> receipts, int64_t index) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  // Set when a mutation names no paths. Its reach is then unknown, so the result is high whatever
  // the other paths are.
  bool unscoped = false;
  auto add = [&](const Receipt& r) {
    for (const auto& p : r.Paths) {
      if (seen.insert(p).second) paths.push_back(p);
    }
    if (r.Paths.empty()) unscoped = true;
  };
  const auto n = static_cast<int64_t>(receipts.size());
  if (index >= 0 && index < n) {
    const Receipt& r = *receipts[index];
    if (r.Success && r.Mutation) {
      add(r);
      if (toolLooksHighRisk(r.ToolName)) return RiskLevel(kRiskHigh);
    }
  }
  for (int64_t i = index < 0 ? 0 : index + 1; i < n; ++i) {
    const Receipt& r = *receipts[i];
    if (!r.Success || !r.Mutation) continue;
    if (toolLooksHighRisk(r.ToolName)) return RiskLevel(kRiskHigh);
    add(r);
  }
  // The count is of distinct paths: ten different .md files rate high, but ten edits of one file
  // count as one path.
  if (unscoped || paths.size() >= 10) return RiskLevel(kRiskHigh);
  // High-risk words are tested before the low-risk patterns, so they win when a path matches both.
  // One path that is not low risk is enough for medium.
  if (std::any_of(paths.begin(), paths.end(),
                  [](const std::string& p) { return pathLooksHighRisk(p); }))
    return RiskLevel(kRiskHigh);
  if (std::any_of(paths.begin(), paths.end(),
                  [](const std::string& p) { return !pathLooksLowRisk(p); }))
    return RiskLevel(kRiskMedium);
  return RiskLevel(kRiskLow);
}

// Returns the first matching report, not the latest. With a "block" at 1 and a "pass" at 2, after
// = 0 finds the block; after = 1 moves on to the pass. Passing -1 searches from the start.
Ledger::StructuredReview Ledger::HasStructuredReviewAfter(
    std::string_view kind, int64_t after, std::span<const std::string> paths) const {
  ReceiptList list = Snapshot();
  for (int64_t i = std::max<int64_t>(after + 1, 0); i < static_cast<int64_t>(list.size()); ++i) {
    auto rep = ReportOf(*list[i]);
    if (!rep || rep->Kind != kind || !rep->CoversPaths(paths)) continue;
    return {true, rep->HasBlockingFinding(), rep};
  }
  return {};
}

// Judges just the report found first, so a later pass does not override an earlier block unless
// `after` moves beyond it.
bool Ledger::HasSuccessfulStructuredReviewAfter(std::string_view kind, int64_t after,
                                                std::span<const std::string> paths) const {
  auto r = HasStructuredReviewAfter(kind, after, paths);
  return r.found && !r.blocking;
}

// Here success means that the call succeeded and its report is valid; a "block" verdict still
// counts, and paths and position are ignored.
bool Ledger::HasSuccessfulReviewReportOfKind(std::string_view kind) const {
  ReceiptList list = Snapshot();
  return std::any_of(list.begin(), list.end(), [&](const ReceiptPtr& r) {
    auto rep = ReportOf(*r);
    return rep && rep->Kind == kind;
  });
}

// Both sides are brought to EvidenceForm before NamesPath compares them, so case and slash style
// do not matter. A blank path has no evidence.
bool Ledger::HasReadEvidenceForPath(std::string_view path) const {
  std::string t = EvidenceForm(path);
  if (t.empty()) return false;
  auto names = [&](const std::string& p) { return NamesPath(p, t); };
  ReceiptList list = Snapshot();
  for (const auto& r : list) {
    if (!r->Success) continue;
    if (r->Read && std::any_of(r->Paths.begin(), r->Paths.end(),
                               [&](const std::string& p) { return names(EvidenceForm(p)); }))
      return true;
    // A shell command counts only if it printed something; a silent "cat c.ts" proves no reading.
    if (r->ToolName == "bash" && r->OutputBytes > 0 && commandShowsContentForPath(r->Command, t))
      return true;
  }
  return false;
}

std::string Ledger::MutationRiskAfter(int64_t index) const {
  ReceiptList list = Snapshot();
  return ClassifyMutationRisk(list, index);
}

// Paths come in order of first appearance, without duplicates. The receipt at `mark` itself is
// included, and a negative mark starts at the beginning.
std::vector<std::string> Ledger::PathsSince(int64_t mark) const {
  ReceiptList list = Snapshot();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(mark, 0)); i < list.size(); ++i) {
    const Receipt& r = *list[i];
    // Receipts flagged as Write count even without Mutation, which is wider than the test in
    // ClassifyMutationRisk.
    if (!r.Success || !(r.Mutation || r.Write)) continue;
    for (const auto& p : r.Paths) {
      if (!p.empty() && seen.insert(p).second) out.push_back(p);
    }
  }
  return out;
}

}  // namespace kestovan::evidence
