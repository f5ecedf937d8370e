// The capability route gate and the delivery review gate (see capgate.h), and the agent's glue:
// seeding, invocation records and accessors.
#include "agent/capgate.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/agent.h"
#include "base/format.h"
#include "evidence/todo.h"
#include "skill/store.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::agent {

namespace {

// The tool is called security_review but the skill security-review. Mapping one to the other makes
// a direct tool call and a run_skill call with either spelling end at the same ledger ID,
// skill:security-review.
std::string capgateSkillName(std::string_view name) {
  return name == "security_review" ? std::string("security-review") : std::string(name);
}

std::string capgateJoin(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// With paths, the refusal names the files the review must cover. With none there is nothing to
// name, so it tells the model how to find them first.
std::string capgateCoverage(std::span<const std::string> paths) {
  if (!paths.empty()) return " covering: " + capgateJoin(paths, ", ");
  return "; the mutation did not report file paths, so first inspect `git status --short` and "
         "`git diff` to identify the changed files, then submit reviewed_paths for the files "
         "inspected";
}

// A report's identity for de-duplicating its warnings: its fields joined with NUL.
std::string capgateReportKey(const evidence::ReviewReport& r) {
  // NUL ends the kind, the verdict and the path list, 0x1f ends each path and parts a finding's
  // fields, and 0x1e ends each finding.
  std::string key = r.Kind + '\0' + r.Verdict + '\0';
  for (const std::string& p : r.ReviewedPaths) key += p + '\x1f';
  key += '\0';
  for (const evidence::ReviewFinding& f : r.Findings) {
    key += fmt::format("{}\x1f{}\x1f{}\x1f{}\x1e", f.Severity, f.Summary, f.Path, f.Line);
  }
  return key;
}

}  // namespace

std::string CapabilityIDFromToolCall(std::string_view name, std::string_view args) {
  if (name == "review" || name == "explore" || name == "research" || name == "security_review") {
    // An explicit name argument wins over the tool's own name: review with the name style gives
    // skill:style, while explore with undecodable arguments falls back to skill:explore.
    std::string n = evidence::stringField(evidence::DecodeArgs(args), "name");
    return "skill:" + capgateSkillName(n.empty() ? name : std::string_view(n));
  }
  if (name == "run_skill" || name == "read_skill" || name == "read_only_skill") {
    std::string n = evidence::stringField(evidence::DecodeArgs(args), "name");
    // These tools have no skill of their own to fall back on, so a call without a name yields no
    // ID and is not recorded.
    return n.empty() ? std::string() : "skill:" + capgateSkillName(n);
  }
  if (name == "use_capability") {
    return evidence::stringField(evidence::DecodeArgs(args), "capability_id");
  }
  if (std::optional<tool::MCPName> mcp = tool::SplitMCPName(name)) {
    return "mcp-tool:" + mcp->Server + "/" + mcp->Tool;
  }
  return {};
}

void RecordCapabilityInvocation(capability::Ledger ledger, capability::Audit audit,
                                std::string_view name, std::string_view args,
                                const base::Error& err) {
  if (!ledger) return;
  // Counted before the ID is looked up, so a proxied call without a capability_id still reaches
  // the audit.
  if (name == "use_capability" && audit) {
    std::string action = evidence::stringField(evidence::DecodeArgs(args), "action");
    if (base::ToLowerASCII(action) == "call") {
      audit.RecordMCPProxy(false, true, static_cast<bool>(err));
    }
  }
  const std::string id = CapabilityIDFromToolCall(name, args);
  if (id.empty()) return;
  const bool skill = id.starts_with("skill:");
  if (err) {
    ledger.MarkFailed(id, err.Message());
    // The second flag separates a skill that could not be invoked at all from other failures;
    // base::Is also finds the sentinel inside a wrapped error.
    if (skill) audit.RecordSkill(true, base::Is(err, skill::ErrInvocationUnavailable));
    return;
  }
  ledger.MarkSucceeded(id);
  if (skill) audit.RecordSkill(false, false);
}

// The branches stand in order of precedence: pass, first reminder, proven unavailable, required
// missing, preferred missing, then the bare reason. Flags and audit are touched only when a state
// is given.
std::string CapabilityGateFailure(capability::Ledger ledger, capability::Audit audit,
                                  CapabilityGateState* state, bool mutated) {
  if (!ledger) return {};
  capability::GateFailure g = ledger.CheckFinalGate();
  if (g.Reason.empty()) {
    // A pass after an earlier miss is a recovery. Clearing both flags makes it count once: the
    // next passing check finds them false and records nothing.
    if (state && (state->require_miss_seen || state->prefer_miss_seen)) {
      audit.RecordGateRecovery(state->require_miss_seen, state->prefer_miss_seen);
      state->require_miss_seen = false;
      state->prefer_miss_seen = false;
    }
    return {};
  }
  // Marking the IDs as reminded changes the wording the ledger gives next time. A null state
  // counts as not yet reminded, so the reason is returned while the ledger stays untouched.
  if (g.PreferRemind && !(state ? state->prefer_reminded : false)) {
    if (state) {
      for (const std::string& id : g.PreferIDs) ledger.MarkReminded(id);
      state->prefer_reminded = true;
      state->prefer_miss_seen = true;
      audit.RecordGate(false, true, false);
    }
    return g.Reason;
  }
  // Counted as a required miss, yet require_miss_seen is left alone, so this branch does not lead
  // to a recovery count. Without a mutation the answer may go out; with one the reason refuses it.
  if (g.UnavailableOK) {
    if (state) audit.RecordGate(true, false, false);
    return mutated ? g.Reason : std::string();
  }
  if (!g.RequireIDs.empty()) {
    if (state) {
      state->require_miss_seen = true;
      audit.RecordGate(true, false, false);
    }
    return g.Reason;
  }
  if (!g.PreferIDs.empty()) {
    if (state) {
      state->prefer_miss_seen = true;
      audit.RecordGate(false, true, false);
    }
    return g.Reason;
  }
  return g.Reason;
}

void ReviewWarningLog::Add(const evidence::ReviewReport& report) {
  if (!lines || !seen) return;
  const std::string key = capgateReportKey(report);
  for (std::string& line : report.WarningSummaries()) {
    // The report key before the line lets the same text from two different reports through, while
    // a repeated check of one report adds nothing. The line goes into the set's key before it is
    // moved away.
    if (seen->insert(key + '\0' + line).second) lines->push_back(std::move(line));
  }
}

std::string DeliveryReviewGateFailure(const evidence::Ledger& ledger, bool review_tool,
                                      bool security_tool, capability::Audit audit,
                                      ReviewWarningLog* log) {
  // The index of the latest successful mutation fixes the risk, the changed paths and the point
  // after which reports count, so a new mutation calls for new reports.
  const auto [index, found] = ledger.LatestSuccessfulMutationIndex();
  if (!found) return {};
  const std::string risk = ledger.MutationRiskAfter(index);
  const std::vector<std::string> changed = ledger.PathsSince(index);
  const std::vector<std::string> paths = ProductionPaths(changed);

  // The report of a kind after the mutation: the refusal, or "" with the report kept for its
  // warnings.
  auto check = [&](std::string_view kind, bool security, std::string_view blocked,
                   std::string_view missing,
                   std::shared_ptr<const evidence::ReviewReport>& report) -> std::string {
    evidence::Ledger::StructuredReview r = ledger.HasStructuredReviewAfter(kind, index, paths);
    // Blocking is tested before missing, so a report with blocking findings leads to the advice to
    // fix them, not to run a review.
    if (r.found && r.blocking) {
      if (log) audit.RecordReviewBlock(security);
      return std::string(blocked);
    }
    if (!r.found) return std::string(missing) + capgateCoverage(paths);
    // Set only on the passing path. The callers dereference it after an empty reason, so a found
    // review must come with a non-null report.
    report = r.report;
    return {};
  };

  if (risk == evidence::kRiskHigh) {
    // Refuses here only when neither tool exists. With just one of them the code goes on and still
    // demands both reports.
    if (!review_tool && !security_tool) {
      return "high-risk changes require review and security_review tools after the latest "
             "mutation";
    }
    std::shared_ptr<const evidence::ReviewReport> review, security;
    std::string reason = check(
        "review", false, "structured review reported blocking findings; fix them and re-run review",
        "high-risk changes require review with review_report after the latest mutation", review);
    if (!reason.empty()) return reason;
    reason = check(
        "security", true,
        "security_review reported blocking findings; fix them and re-run security_review",
        "high-risk changes require security_review with review_report after the latest mutation",
        security);
    if (!reason.empty()) return reason;
    // Warnings are stored only after both reports pass, so those of an accepted review wait for
    // the security review.
    if (log) {
      log->Add(*review);
      log->Add(*security);
    }
    return {};
  }
  // Without a review tool a medium-risk change passes, whereas a high-risk one is refused.
  if (risk == evidence::kRiskMedium && review_tool) {
    std::shared_ptr<const evidence::ReviewReport> review;
    std::string reason = check(
        "review", false, "structured review reported blocking findings; fix them and re-run review",
        "medium-risk changes require a successful review after the latest mutation (run "
        "the review skill; its subagent submits review_report)",
        review);
    if (!reason.empty()) return reason;
    if (log) log->Add(*review);
  }
  return {};
}

std::vector<std::string> ProductionPaths(std::span<const std::string> paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    const std::string lower = evidence::lowerText(p);
    if (lower.ends_with("_test.go") || lower.find("/docs/") != std::string::npos) continue;
    out.push_back(p);
  }
  // A change of nothing but tests or docs would otherwise leave no paths to cover, so the input
  // comes back whole, empty entries included.
  if (out.empty()) return {paths.begin(), paths.end()};
  return out;
}

// ---- The agent's glue --------------------------------------------------------------------------

void Agent::SeedCapabilityRoute(const capability::RouteDecision& decision) {
  // Created at the first seeding; as long as the agent has no ledger, its capability gate passes.
  if (!capability_ledger_) capability_ledger_ = capability::NewLedger(*clock_);
  capability_ledger_.Reset();
  capability_ledger_.SeedCandidates(decision);
  // Cleared together with the ledger, so the new route gets its own reminder and an old miss is
  // not counted as recovered against it.
  capability_prefer_reminded_ = false;
  capability_require_miss_seen_ = false;
  capability_prefer_miss_seen_ = false;
}

std::vector<std::string> Agent::ReviewWarnings() const { return pending_review_warnings_; }

std::string Agent::capabilityGateFailure(bool effects) {
  if (!delivery_profile_ || !capability_ledger_) return {};
  // The gate works on a copy of the agent's three flags, which is written back only when effects
  // are wanted.
  CapabilityGateState state{capability_prefer_reminded_, capability_require_miss_seen_,
                            capability_prefer_miss_seen_};
  const bool mutated = evidence_ && evidence_->LatestSuccessfulMutationIndex().second;
  std::string reason = CapabilityGateFailure(capability_ledger_, capability_audit_,
                                             effects ? &state : nullptr, mutated);
  if (effects) {
    capability_prefer_reminded_ = state.prefer_reminded;
    capability_require_miss_seen_ = state.require_miss_seen;
    capability_prefer_miss_seen_ = state.prefer_miss_seen;
  }
  return reason;
}

std::string Agent::deliveryReviewGateFailure(bool effects) {
  if (!delivery_profile_ || !evidence_ || subagent_depth_ > 0) return {};
  std::shared_ptr<tool::Registry> reg = Tools();
  // run_skill can start either review skill, so it counts as both tools. The registry is asked at
  // each check, so a tool added later changes the outcome.
  const bool skill_runner = reg && reg->Get("run_skill") != nullptr;
  const bool review_tool = skill_runner || (reg && reg->Get("review") != nullptr);
  const bool security_tool = skill_runner || (reg && reg->Get("security_review") != nullptr);
  ReviewWarningLog log{&pending_review_warnings_, &review_warning_keys_};
  return DeliveryReviewGateFailure(*evidence_, review_tool, security_tool, capability_audit_,
                                   effects ? &log : nullptr);
}

void Seams::NoteCapabilityInvocation(Agent& a, std::string_view name, std::string_view args,
                                     const base::Error& err) {
  RecordCapabilityInvocation(a.capability_ledger_, a.capability_audit_, name, args, err);
}

}  // namespace kestovan::agent
