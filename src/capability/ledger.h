// The capability ledger of one turn (what became of each capability routing asked for), the final
// gate that holds back a final answer in the "delivery" profile while required or preferred
// capabilities stay unused, and the session's audit counters.
//
// Ledger and Audit are handles: a default-constructed one is absent and every operation on it does
// nothing (or returns the empty result); NewLedger and NewAudit make live ones, and copies share
// the same state. Agent tasks, concurrent read-only tool calls and the controller may use one
// ledger and one audit at once: each operation holds the object's one lock for its whole body,
// returns copies, calls no other code under it and never holds both locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "capability/catalog.h"
#include "capability/route.h"

namespace kestovan::capability {

// What became of a capability in a turn. "succeeded", "unavailable" and "declined" are final.
using Outcome = std::string;
inline constexpr std::string_view kOutcomePending = "pending";
inline constexpr std::string_view kOutcomeInvoked = "invoked";
inline constexpr std::string_view kOutcomeSucceeded = "succeeded";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeUnavailable = "unavailable";
inline constexpr std::string_view kOutcomeDeclined = "declined";

// MarkDeclined's refusal of a blank reason, the ledger's only error.
inline const base::Error ErrDeclineReasonEmpty = base::NewError("decline reason must be non-empty");

// One capability in one turn.
struct LedgerEntry {
  std::string ID;
  AutoUse Policy;  // "require", "prefer" or "suggest"
  std::string Reason;
  capability::Outcome Outcome;
  std::string FailureReason;   // the last failure or unavailability reason given
  std::string DeclinedReason;  // the reason given when the capability was declined
  base::Time InvokedAt{};      // when it was last invoked, succeeded or failed
  bool Reminded = false;       // the final gate's caller has reminded the model of it

  bool operator==(const LedgerEntry&) const = default;
};

// The result of CheckFinalGate; an empty Reason means the gate passes.
struct GateFailure {
  std::string Reason;
  // Preferred capabilities are unused and none of them has been reminded yet.
  bool PreferRemind = false;
  std::vector<std::string> PreferIDs;
  std::vector<std::string> RequireIDs;  // required ids not successfully invoked
  bool UnavailableOK = false;           // the only required misses are host-proven unavailable

  bool operator==(const GateFailure&) const = default;
};

class Ledger {
 public:
  Ledger() = default;  // absent
  explicit operator bool() const { return state_ != nullptr; }

  // Empties the ledger.
  void Reset();
  // Adds the decision's candidates as pending entries; an id already present keeps its place and
  // outcome and takes the candidate's policy and reason only when that policy ranks higher.
  void SeedCandidates(const RouteDecision& decision);
  void MarkInvoked(std::string_view id);
  void MarkSucceeded(std::string_view id);
  void MarkFailed(std::string_view id, std::string_view reason);
  void MarkUnavailable(std::string_view id, std::string_view reason);
  // ErrDeclineReasonEmpty, and no change, when the trimmed reason is empty.
  base::Error MarkDeclined(std::string_view id, std::string_view reason);
  // Sets Reminded on the entry of exactly that id, when there is one.
  void MarkReminded(std::string_view id);
  // A copy of the entry of the trimmed id.
  std::optional<LedgerEntry> Get(std::string_view id) const;
  // Copies of all entries in the order they entered the ledger.
  std::vector<LedgerEntry> Snapshot() const;
  // The required or preferred capabilities not used, as the model's message.
  GateFailure CheckFinalGate() const;

 private:
  struct state;
  friend Ledger NewLedger(base::Clock& clock);

  // The common body of the five setters.
  void setOutcome(std::string_view id, std::string_view outcome, std::string_view failure_reason,
                  std::string_view declined_reason);

  std::shared_ptr<state> state_;
};

// An empty ledger; the clock stamps InvokedAt.
Ledger NewLedger(base::Clock& clock = base::RealClock());

// The counters of an Audit.
struct AuditCounters {
  int64_t Routes = 0;
  int64_t RoutedCandidates = 0;
  int64_t RoutedRequire = 0;
  int64_t RoutedPrefer = 0;
  int64_t RoutedSuggest = 0;
  int64_t Declines = 0;
  int64_t SemanticRoutes = 0;
  int64_t SemanticFallbacks = 0;
  int64_t RequireMissing = 0;
  int64_t RequireRecovered = 0;
  int64_t PreferMissing = 0;
  int64_t PreferRecovered = 0;
  int64_t SkillInvocations = 0;
  int64_t SkillFailures = 0;
  int64_t SkillUnavailable = 0;
  int64_t MCPInspect = 0;
  int64_t MCPCall = 0;
  int64_t MCPCallFailures = 0;
  int64_t ReviewBlocks = 0;
  int64_t SecurityReviewBlocks = 0;
  int64_t RouterPromptTokens = 0;
  int64_t RouterCompletionTokens = 0;
  double RouterCost = 0;  // in the pricing's currency
  int64_t RouterLatencyMs = 0;

  bool operator==(const AuditCounters&) const = default;
};

// Counters over a session's whole runtime; only ever added to.
class Audit {
 public:
  Audit() = default;  // absent
  explicit operator bool() const { return state_ != nullptr; }

  void RecordRoute(bool semantic, bool fallback);
  void RecordDecision(const RouteDecision& decision);
  void RecordDecline();
  void RecordGate(bool require_missing, bool prefer_missing, bool recovered);
  void RecordGateRecovery(bool require, bool prefer);
  void RecordSkill(bool failed, bool unavailable);
  void RecordMCPProxy(bool inspect, bool call, bool failed);
  void RecordRouterUsage(int64_t prompt_tokens, int64_t completion_tokens, int64_t latency_ms,
                         double cost);
  void RecordReviewBlock(bool security);
  // A copy of the counters; all zero for an absent audit.
  AuditCounters Snapshot() const;

 private:
  struct state;
  friend Audit NewAudit();

  std::shared_ptr<state> state_;
};

// An audit with every counter at zero.
Audit NewAudit();

}  // namespace kestovan::capability
