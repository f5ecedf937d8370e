/*
 * Keeps the running totals of a run and turns them into the metrics file. metricsSink sits in the
 * event chain, adds usage, compaction starts and readiness audits to one locked record, and hands
 * each on to the inner sink. The capability audit's counters do not pass through the sink: they
 * are merged into a record such as the copy Metrics returns, before writeMetrics turns it into
 * JSON. The router's tokens and cost can come from both routes, and the two amounts add up.
 */
#include "cli/run_metrics.h"

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fileutil/atomic.h"

namespace kestovan::cli {

// Adds rather than assigns, so router usage already counted by Emit is kept: 100 prompt tokens
// from events and 5 from the audit give 105. For the same reason, merging the same counters twice
// doubles them. It takes no lock, so the record must not be in use by another thread.
void MergeCapabilityAuditCounters(RunMetrics* m, const capability::AuditCounters& c) {
  if (m == nullptr) return;
  m->CapabilityRoutes += c.Routes;
  m->CapabilityRoutedCandidates += c.RoutedCandidates;
  m->CapabilityRoutedRequire += c.RoutedRequire;
  m->CapabilityRoutedPrefer += c.RoutedPrefer;
  m->CapabilityRoutedSuggest += c.RoutedSuggest;
  m->CapabilityDeclines += c.Declines;
  m->CapabilitySemanticRoutes += c.SemanticRoutes;
  m->CapabilitySemanticFallbacks += c.SemanticFallbacks;
  m->CapabilityRequireMissing += c.RequireMissing;
  m->CapabilityRequireRecovered += c.RequireRecovered;
  m->CapabilityPreferMissing += c.PreferMissing;
  m->CapabilityPreferRecovered += c.PreferRecovered;
  m->CapabilitySkillInvocations += c.SkillInvocations;
  m->CapabilitySkillFailures += c.SkillFailures;
  m->CapabilitySkillUnavailable += c.SkillUnavailable;
  m->CapabilityMCPInspect += c.MCPInspect;
  m->CapabilityMCPCall += c.MCPCall;
  m->CapabilityMCPCallFailures += c.MCPCallFailures;
  m->CapabilityReviewBlocks += c.ReviewBlocks;
  m->CapabilitySecurityReviewBlocks += c.SecurityReviewBlocks;
  m->CapabilityRouterPromptTokens += c.RouterPromptTokens;
  m->CapabilityRouterCompletionTokens += c.RouterCompletionTokens;
  m->CapabilityRouterCost += c.RouterCost;
  m->CapabilityRouterLatencyMs += c.RouterLatencyMs;
}

namespace {

// A template so that the integer counts and the floating-point router cost share one rule. Only an
// exact zero is left out; a very small cost is still written.
template <typename T>
void metricsSetNonZero(base::Json& j, const char* key, T v) {
  if (v != 0) j[key] = v;
}

}  // namespace

// The keys up to the readiness counts are written even when zero or empty, so a reader of the file
// can rely on them. The currency goes out with the spelling Emit stored, not turned into a code.
base::Json ToJson(const RunMetrics& m) {
  base::Json j = base::Json::object();
  j["prompt_tokens"] = m.PromptTokens;
  j["completion_tokens"] = m.CompletionTokens;
  j["cache_hit_tokens"] = m.CacheHitTokens;
  j["cache_miss_tokens"] = m.CacheMissTokens;
  j["steps"] = m.Steps;
  j["cost"] = m.Cost;
  j["currency"] = m.Currency;
  j["compactions"] = m.Compactions;
  j["readiness_checks"] = m.ReadinessChecks;
  j["readiness_allowed"] = m.ReadinessAllowed;
  j["readiness_blocks"] = m.ReadinessBlocks;
  j["readiness_recoveries"] = m.ReadinessRecoveries;
  j["readiness_errors"] = m.ReadinessErrors;
  j["readiness_missing_project_checks"] = m.ReadinessMissingProjectChecks;
  j["readiness_incomplete_todos"] = m.ReadinessIncompleteTodos;
  j["readiness_command_mismatches"] = m.ReadinessCommandMismatches;
  j["readiness_missing_acceptance_criteria"] = m.ReadinessMissingAcceptanceCriteria;
  j["readiness_missing_verification"] = m.ReadinessMissingVerification;
  j["readiness_missing_review"] = m.ReadinessMissingReview;
  j["readiness_missing_signoff"] = m.ReadinessMissingSignoff;
  j["readiness_missing_action_evidence"] = m.ReadinessMissingActionEvidence;
  j["readiness_missing_mutation"] = m.ReadinessMissingMutation;
  // From here on a key may be missing, and a reader must take that as zero.
  metricsSetNonZero(j, "capability_routes", m.CapabilityRoutes);
  metricsSetNonZero(j, "capability_routed_candidates", m.CapabilityRoutedCandidates);
  metricsSetNonZero(j, "capability_routed_require", m.CapabilityRoutedRequire);
  metricsSetNonZero(j, "capability_routed_prefer", m.CapabilityRoutedPrefer);
  metricsSetNonZero(j, "capability_routed_suggest", m.CapabilityRoutedSuggest);
  metricsSetNonZero(j, "capability_declines", m.CapabilityDeclines);
  metricsSetNonZero(j, "capability_semantic_routes", m.CapabilitySemanticRoutes);
  metricsSetNonZero(j, "capability_semantic_fallbacks", m.CapabilitySemanticFallbacks);
  metricsSetNonZero(j, "capability_require_missing", m.CapabilityRequireMissing);
  metricsSetNonZero(j, "capability_require_recovered", m.CapabilityRequireRecovered);
  metricsSetNonZero(j, "capability_prefer_missing", m.CapabilityPreferMissing);
  metricsSetNonZero(j, "capability_prefer_recovered", m.CapabilityPreferRecovered);
  metricsSetNonZero(j, "capability_skill_invocations", m.CapabilitySkillInvocations);
  metricsSetNonZero(j, "capability_skill_failures", m.CapabilitySkillFailures);
  metricsSetNonZero(j, "capability_skill_unavailable", m.CapabilitySkillUnavailable);
  metricsSetNonZero(j, "capability_mcp_inspect", m.CapabilityMCPInspect);
  metricsSetNonZero(j, "capability_mcp_call", m.CapabilityMCPCall);
  metricsSetNonZero(j, "capability_mcp_call_failures", m.CapabilityMCPCallFailures);
  metricsSetNonZero(j, "capability_review_blocks", m.CapabilityReviewBlocks);
  metricsSetNonZero(j, "capability_security_review_blocks", m.CapabilitySecurityReviewBlocks);
  metricsSetNonZero(j, "capability_router_prompt_tokens", m.CapabilityRouterPromptTokens);
  metricsSetNonZero(j, "capability_router_completion_tokens", m.CapabilityRouterCompletionTokens);
  metricsSetNonZero(j, "capability_router_cost", m.CapabilityRouterCost);
  metricsSetNonZero(j, "capability_router_latency_ms", m.CapabilityRouterLatencyMs);
  return j;
}

// Takes no context from the caller, so a cancelled run cannot pass its cancellation on to this
// write. The returned error is that of the file write, and a caller that ignores it loses the file
// unnoticed.
base::Error writeMetrics(const std::string& path, const RunMetrics& m) {
  const std::string text = base::WriteJson(ToJson(m), {.indent = "  "});
  return fileutil::AtomicWriteFile(base::Background(), path, text, 0644);
}

void metricsSink::Emit(event::Event e) {
  {
    // The inner block ends the lock before the event is passed on. An inner sink can therefore
    // call Metrics without a deadlock, and a slow one does not hold up readers of the counts.
    std::lock_guard lock(mu_);
    // A usage event without counts is still passed on, but it is not a step.
    if (e.Kind == event::Kind::Usage && e.Usage) {
      const provider::Usage& u = *e.Usage;
      metrics_.PromptTokens += u.PromptTokens;
      metrics_.CompletionTokens += u.CompletionTokens;
      metrics_.CacheHitTokens += u.CacheHitTokens;
      metrics_.CacheMissTokens += u.CacheMissTokens;
      ++metrics_.Steps;
      double cost = 0;
      // Usage without prices adds its tokens and its step but leaves the cost and the currency as
      // they were.
      if (e.Pricing) {
        cost = e.Pricing->Cost(u);
        metrics_.Cost += cost;
        metrics_.Currency = e.Pricing->Currency;
      }
      // Router usage is part of the overall totals and is also counted apart. The two must not be
      // summed: 100 router tokens raise both PromptTokens and CapabilityRouterPromptTokens by 100.
      if (e.UsageSource == "capability-router") {
        metrics_.CapabilityRouterPromptTokens += u.PromptTokens;
        metrics_.CapabilityRouterCompletionTokens += u.CompletionTokens;
        metrics_.CapabilityRouterCost += cost;
      }
    } else if (e.Kind == event::Kind::CompactionStarted) {
      ++metrics_.Compactions;
    }
  }
  // The event is moved away here, so anything that reads it has to come before this line.
  if (inner_) inner_->Emit(std::move(e));
}

// A result other than the three compared strings raises only the number of checks. Recovery is
// independent of the result, so one audit can count as both allowed and recovered.
void metricsSink::RecordReadinessAudit(const event::ReadinessAudit& a) {
  {
    std::lock_guard lock(mu_);
    ++metrics_.ReadinessChecks;
    if (a.Result == "allowed") ++metrics_.ReadinessAllowed;
    if (a.Result == "blocked") ++metrics_.ReadinessBlocks;
    if (a.Result == "errored") ++metrics_.ReadinessErrors;
    if (a.Recovered) ++metrics_.ReadinessRecoveries;
    // These are sums over the audits, not numbers of distinct gaps: something still missing at the
    // second check is counted again.
    metrics_.ReadinessMissingProjectChecks += a.MissingProjectChecks;
    metrics_.ReadinessIncompleteTodos += a.IncompleteTodos;
    metrics_.ReadinessCommandMismatches += a.CommandMismatchMissing;
    metrics_.ReadinessMissingAcceptanceCriteria += a.MissingAcceptanceCriteria;
    metrics_.ReadinessMissingVerification += a.MissingVerification;
    metrics_.ReadinessMissingReview += a.MissingReview;
    metrics_.ReadinessMissingSignoff += a.MissingSignoff;
    metrics_.ReadinessMissingActionEvidence += a.MissingActionEvidence;
    metrics_.ReadinessMissingMutation += a.MissingMutation;
  }
  // The free function is used because inner_ is held as a plain event::Sink, which need not accept
  // audits. As in Emit, this happens after the lock is released.
  event::RecordReadinessAudit(inner_, a);
}

// Copies under the lock, so a caller never sees an event that is only half added, such as its
// tokens without its step.
RunMetrics metricsSink::Metrics() const {
  std::lock_guard lock(mu_);
  return metrics_;
}

}  // namespace kestovan::cli
