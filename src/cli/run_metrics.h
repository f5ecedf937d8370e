// The metrics file of one-shot runs ("--metrics PATH"): token, cache, cost, compaction and
// readiness counts of the run, with the capability audit's counters, as one indented JSON object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "capability/ledger.h"
#include "event/event.h"

namespace kestovan::cli {

struct RunMetrics {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t Steps = 0;     // usage events with token counts
  double Cost = 0;       // of the priced usage events
  std::string Currency;  // the label of the last priced usage event's prices
  int64_t Compactions = 0;

  int64_t ReadinessChecks = 0;
  int64_t ReadinessAllowed = 0;
  int64_t ReadinessBlocks = 0;
  int64_t ReadinessRecoveries = 0;
  int64_t ReadinessErrors = 0;
  int64_t ReadinessMissingProjectChecks = 0;
  int64_t ReadinessIncompleteTodos = 0;
  int64_t ReadinessCommandMismatches = 0;
  int64_t ReadinessMissingAcceptanceCriteria = 0;
  int64_t ReadinessMissingVerification = 0;
  int64_t ReadinessMissingReview = 0;
  int64_t ReadinessMissingSignoff = 0;
  int64_t ReadinessMissingActionEvidence = 0;
  int64_t ReadinessMissingMutation = 0;

  // Written only when not zero.
  int64_t CapabilityRoutes = 0;
  int64_t CapabilityRoutedCandidates = 0;
  int64_t CapabilityRoutedRequire = 0;
  int64_t CapabilityRoutedPrefer = 0;
  int64_t CapabilityRoutedSuggest = 0;
  int64_t CapabilityDeclines = 0;
  int64_t CapabilitySemanticRoutes = 0;
  int64_t CapabilitySemanticFallbacks = 0;
  int64_t CapabilityRequireMissing = 0;
  int64_t CapabilityRequireRecovered = 0;
  int64_t CapabilityPreferMissing = 0;
  int64_t CapabilityPreferRecovered = 0;
  int64_t CapabilitySkillInvocations = 0;
  int64_t CapabilitySkillFailures = 0;
  int64_t CapabilitySkillUnavailable = 0;
  int64_t CapabilityMCPInspect = 0;
  int64_t CapabilityMCPCall = 0;
  int64_t CapabilityMCPCallFailures = 0;
  int64_t CapabilityReviewBlocks = 0;
  int64_t CapabilitySecurityReviewBlocks = 0;
  int64_t CapabilityRouterPromptTokens = 0;
  int64_t CapabilityRouterCompletionTokens = 0;
  double CapabilityRouterCost = 0;
  int64_t CapabilityRouterLatencyMs = 0;

  bool operator==(const RunMetrics&) const = default;
};

// Adds the capability audit's counters to the "capability_" fields. A null record does nothing.
void MergeCapabilityAuditCounters(RunMetrics* m, const capability::AuditCounters& c);

// The file's object: the always-written keys in their order, then the non-zero "capability_"
// ones.
base::Json ToJson(const RunMetrics& m);

// Writes the record indented by two spaces, without a final line feed, with permission 0644
// (replacing the file atomically).
base::Error writeMetrics(const std::string& path, const RunMetrics& m);

// Counts the run's events, then passes each on to the inner sink. Usage is priced by the same
// rule as the run's result record (provider::Pricing::Cost), so the two never disagree. Readiness
// audits are counted and passed on to an inner sink that wants them.
class metricsSink final : public event::Sink, public event::ReadinessAuditSink {
 public:
  explicit metricsSink(std::shared_ptr<event::Sink> inner) : inner_(std::move(inner)) {}

  void Emit(event::Event e) override;
  void RecordReadinessAudit(const event::ReadinessAudit& audit) override;

  // A copy of the counts so far.
  RunMetrics Metrics() const;

 private:
  const std::shared_ptr<event::Sink> inner_;
  mutable std::mutex mu_;  // events come serialised; the lock keeps Metrics safe from any task
  RunMetrics metrics_;
};

}  // namespace kestovan::cli
