/*
 * Records the outcome of each capability in a turn, derives from it the message that holds back a
 * final answer, and adds up session counters. SeedCandidates enters what routing chose as pending,
 * the Mark calls change outcomes through setOutcome, and CheckFinalGate sorts the entries by
 * policy and outcome. Entries sit in a map beside a list of ids that gives their order, and both
 * must change together under the lock. The audit does not read the ledger: its callers report each
 * event to it themselves.
 */
#include "capability/ledger.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/mcp/json.h"

namespace kestovan::capability {

namespace {

// Invoked and failed are not final, so a preferred capability that was tried and failed still
// holds the gate.
bool finalOutcome(std::string_view o) {
  return o == kOutcomeSucceeded || o == kOutcomeUnavailable || o == kOutcomeDeclined;
}

}  // namespace

struct Ledger::state {
  explicit state(base::Clock& c) : clock(c) {}

  // Held by reference, so the clock must outlive every copy of the handle.
  base::Clock& clock;
  std::mutex mu;
  // Has exactly the ids listed in order, each once there. Readers call at() for each listed id,
  // which throws if the two drift apart.
  std::unordered_map<std::string, LedgerEntry> entries;
  std::vector<std::string> order;  // ids in the order they first entered
};

Ledger NewLedger(base::Clock& clock) {
  Ledger l;
  l.state_ = std::make_shared<Ledger::state>(clock);
  return l;
}

// Empties the shared state in place, so other copies of this handle see an empty ledger as well.
void Ledger::Reset() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->entries.clear();
  state_->order.clear();
}

void Ledger::SeedCandidates(const RouteDecision& decision) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  for (const RouteCandidate& c : decision.Candidates) {
    const std::string& id = c.Entry.ID;
    if (id.empty()) continue;
    // An id repeated within one decision takes the same path as one from an earlier decision: the
    // second time it is not fresh and can only raise the policy.
    auto [it, fresh] = state_->entries.try_emplace(id);
    LedgerEntry& e = it->second;
    if (fresh) {
      e.ID = id;
      e.Policy = c.Policy;
      e.Reason = c.Reason;
      e.Outcome = kOutcomePending;
      state_->order.push_back(id);
    } else if (rank(c.Policy) > rank(e.Policy)) {
      // The outcome stays as it is. A capability that already succeeded under "suggest" and is now
      // required passes the gate without another call.
      e.Policy = c.Policy;
      e.Reason = c.Reason;
    }
  }
}

// Marking an id that was not seeded adds it with the policy "suggest", which the gate ignores. A
// later SeedCandidates can raise that policy and keeps the outcome recorded here.
void Ledger::setOutcome(std::string_view raw_id, std::string_view outcome,
                        std::string_view failure_reason, std::string_view declined_reason) {
  if (!state_) return;
  const std::string_view id = config::mcpjson::TrimUnicodeSpace(raw_id);
  if (id.empty()) return;
  const bool stamps =
      outcome == kOutcomeInvoked || outcome == kOutcomeSucceeded || outcome == kOutcomeFailed;
  // The clock is read before the lock is taken, so no outside code runs while it is held.
  const base::Time now = stamps ? state_->clock.Now() : base::Time{};

  std::lock_guard lock(state_->mu);
  auto [it, fresh] = state_->entries.try_emplace(std::string(id));
  LedgerEntry& e = it->second;
  if (fresh) {
    e.ID = id;
    e.Policy = kAutoUseSuggest;
    e.Outcome = kOutcomePending;
    state_->order.emplace_back(id);
  }
  // Final outcomes are sticky: only success or proven unavailability replaces one.
  if (!finalOutcome(e.Outcome) || outcome == kOutcomeSucceeded || outcome == kOutcomeUnavailable) {
    e.Outcome = outcome;
  }
  // Reasons and time are written even when the outcome was kept. A failure after a success leaves
  // "succeeded" but records the reason and a new InvokedAt. An empty reason leaves the earlier one
  // in place.
  if (!failure_reason.empty()) e.FailureReason = failure_reason;
  if (!declined_reason.empty()) e.DeclinedReason = declined_reason;
  if (stamps) e.InvokedAt = now;
}

void Ledger::MarkInvoked(std::string_view id) { setOutcome(id, kOutcomeInvoked, {}, {}); }

void Ledger::MarkSucceeded(std::string_view id) { setOutcome(id, kOutcomeSucceeded, {}, {}); }

void Ledger::MarkFailed(std::string_view id, std::string_view reason) {
  setOutcome(id, kOutcomeFailed, reason, {});
}

void Ledger::MarkUnavailable(std::string_view id, std::string_view reason) {
  setOutcome(id, kOutcomeUnavailable, reason, {});
}

// An absent ledger returns no error, even for a blank reason, because that check comes first.
// Declining something that already succeeded stores the reason but keeps the outcome.
base::Error Ledger::MarkDeclined(std::string_view id, std::string_view reason) {
  if (!state_) return {};
  reason = config::mcpjson::TrimUnicodeSpace(reason);
  if (reason.empty()) return ErrDeclineReasonEmpty;
  setOutcome(id, kOutcomeDeclined, {}, reason);
  return {};
}

void Ledger::MarkReminded(std::string_view id) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Only looks up, so reminding about an unknown id adds nothing.
  const auto it = state_->entries.find(std::string(id));
  if (it != state_->entries.end()) it->second.Reminded = true;
}

std::optional<LedgerEntry> Ledger::Get(std::string_view id) const {
  if (!state_) return std::nullopt;
  const std::string key(config::mcpjson::TrimUnicodeSpace(id));
  std::lock_guard lock(state_->mu);
  const auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return std::nullopt;
  // The copy is made before the lock is released.
  return it->second;
}

std::vector<LedgerEntry> Ledger::Snapshot() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  std::vector<LedgerEntry> out;
  out.reserve(state_->order.size());
  for (const std::string& id : state_->order) out.push_back(state_->entries.at(id));
  return out;
}

// Reports one group at a time, in the order missing, unavailable, unused, reminded. If one
// required id failed and another is unavailable, the message names only the failed one and
// UnavailableOK stays false.
GateFailure Ledger::CheckFinalGate() const {
  if (!state_) return {};
  std::vector<std::string> missing, unavailable, unused, reminded;
  {
    std::lock_guard lock(state_->mu);
    for (const std::string& id : state_->order) {
      const LedgerEntry& e = state_->entries.at(id);
      if (e.Policy == kAutoUseRequire) {
        if (e.Outcome == kOutcomeSucceeded) continue;
        if (e.Outcome == kOutcomeUnavailable) {
          unavailable.push_back(e.ID + ": " + e.FailureReason);
        } else {
          // Declining does not satisfy a requirement: a declined required id lands here with the
          // pending, invoked and failed ones.
          missing.push_back(e.ID);
        }
      } else if (e.Policy == kAutoUsePrefer) {
        // For a preferred capability any final outcome will do, including declined and
        // unavailable.
        if (finalOutcome(e.Outcome)) continue;
        (e.Reminded ? reminded : unused).push_back(e.ID);
      }
    }
  }
  // The lists hold copies, so the message is formatted after the lock is released.
  GateFailure g;
  if (!missing.empty()) {
    g.Reason =
        fmt::format("required capabilities not successfully invoked: {}", fmt::join(missing, ", "));
    g.RequireIDs = std::move(missing);
  } else if (!unavailable.empty()) {
    g.Reason = fmt::format("required capabilities unavailable (host-proven): {}",
                           fmt::join(unavailable, "; "));
    g.UnavailableOK = true;
  } else if (!unused.empty()) {
    g.Reason = fmt::format(
        "preferred capabilities not yet used; call them or use_capability(action=\"decline\", "
        "reason=...): {}",
        fmt::join(unused, ", "));
    // One id without a reminder is enough to get here, and ids already reminded are left out of
    // the list. Once the caller has marked these with MarkReminded, the next check takes the
    // branch below.
    g.PreferRemind = true;
    g.PreferIDs = std::move(unused);
  } else if (!reminded.empty()) {
    g.Reason = fmt::format(
        "preferred capabilities still unused after reminder; call them or decline with a "
        "non-empty reason: {}",
        fmt::join(reminded, ", "));
    g.PreferIDs = std::move(reminded);
  }
  return g;
}

// ---- Audit ----------------------------------------------------------------------------------

struct Audit::state {
  std::mutex mu;
  AuditCounters c;
};

Audit NewAudit() {
  Audit a;
  a.state_ = std::make_shared<Audit::state>();
  return a;
}

// The flags are independent, so one route can raise up to three counters.
void Audit::RecordRoute(bool semantic, bool fallback) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  AuditCounters& c = state_->c;
  ++c.Routes;
  if (semantic) ++c.SemanticRoutes;
  if (fallback) ++c.SemanticFallbacks;
}

void Audit::RecordDecision(const RouteDecision& decision) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  AuditCounters& c = state_->c;
  for (const RouteCandidate& cand : decision.Candidates) {
    // Counts each candidate, repeats included, whatever its policy.
    ++c.RoutedCandidates;
    if (cand.Policy == kAutoUseRequire) {
      ++c.RoutedRequire;
    } else if (cand.Policy == kAutoUsePrefer) {
      ++c.RoutedPrefer;
    } else if (cand.Policy == kAutoUseSuggest) {
      ++c.RoutedSuggest;
    }
  }
}

void Audit::RecordDecline() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->c.Declines;
}

// A recovery counts only together with its miss: (true, false, true) adds one to RequireMissing
// and one to RequireRecovered and leaves the preferred counters alone.
void Audit::RecordGate(bool require_missing, bool prefer_missing, bool recovered) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  AuditCounters& c = state_->c;
  if (require_missing) ++c.RequireMissing;
  if (prefer_missing) ++c.PreferMissing;
  if (recovered) {
    if (require_missing) ++c.RequireRecovered;
    if (prefer_missing) ++c.PreferRecovered;
  }
}

// Adds recoveries without counting another miss, for a gate whose miss was already recorded.
void Audit::RecordGateRecovery(bool require, bool prefer) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (require) ++state_->c.RequireRecovered;
  if (prefer) ++state_->c.PreferRecovered;
}

void Audit::RecordSkill(bool failed, bool unavailable) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  AuditCounters& c = state_->c;
  ++c.SkillInvocations;
  if (failed) ++c.SkillFailures;
  if (unavailable) ++c.SkillUnavailable;
}

// A failure is counted on its own flag, whether or not call is set.
void Audit::RecordMCPProxy(bool inspect, bool call, bool failed) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  AuditCounters& c = state_->c;
  if (inspect) ++c.MCPInspect;
  if (call) ++c.MCPCall;
  if (failed) ++c.MCPCallFailures;
}

// Keeps running totals; an average needs a division by a count of calls kept elsewhere.
void Audit::RecordRouterUsage(int64_t prompt_tokens, int64_t completion_tokens, int64_t latency_ms,
                              double cost) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  AuditCounters& c = state_->c;
  c.RouterPromptTokens += prompt_tokens;
  c.RouterCompletionTokens += completion_tokens;
  c.RouterLatencyMs += latency_ms;
  c.RouterCost += cost;
}

void Audit::RecordReviewBlock(bool security) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Each block raises one counter only, so the total is the sum of both.
  if (security) {
    ++state_->c.SecurityReviewBlocks;
  } else {
    ++state_->c.ReviewBlocks;
  }
}

AuditCounters Audit::Snapshot() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  // Copied under the lock, so the counters belong to the same moment.
  return state_->c;
}

}  // namespace kestovan::capability
