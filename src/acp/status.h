// The status telemetry of an editor session: whether a turn runs, what it is doing (its phase),
// how the last turn ended, whether its final answer is ready for review, and the tokens and
// estimated cost of the last turn and of the whole session. The session's agent events feed it
// (the update sink hands each event over before it translates it) together with the start and
// end of every prompt turn; the status request and the status-update notification carry it to
// the client, and the session's metadata file stores it across reopening.
//
// Lock order: the session's mu, then the telemetry's mu; no telemetry operation calls back into
// the session, so the stored form can be taken while the session's lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "control/controller.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::acp {

// Bounds of the texts that go into a status.
inline constexpr size_t kStatusReasonBytes = 2048;    // turn outcome reason, each risk
inline constexpr size_t kStatusSummaryBytes = 16384;  // readiness summary, goal objective

// The status's schema version, advertised at "initialize".
inline constexpr int kStatusSchemaVersion = 1;

// Secrets masked, surrounding white space removed, then cut to at most limit bytes (never
// inside a character).
std::string clipStatusText(std::string_view text, size_t limit);
// clipStatusText of every element; always a list (possibly empty).
std::vector<std::string> redactStatusTexts(const std::vector<std::string>& texts, size_t limit);

// The effort override trimmed; "auto" when absent or blank.
std::string normalizeStatusEffort(const std::optional<std::string>& effort);
// The phase of a phase event: "planning" for the planner's, "implementing" for the executor's,
// else by its text ("planning"; "executing" or "implementing"; otherwise "working").
std::string normalizeStatusPhase(std::string_view source, std::string_view text);
// A stored phase kept when it is a known phase, else mapped by its text as a phase event
// without source (an empty one gives "working").
std::string normalizePersistedStatusPhase(std::string_view phase);

// The content of the last assistant message of the controller's conversation that is not
// blank, unchanged; "" without one or without controller.
std::string finalAssistantSummary(const std::shared_ptr<control::Controller>& ctrl);

// ---- Records ---------------------------------------------------------------------------------

// How the last turn ended: "kind" ("none", "completed", "cancelled", "paused" or "error") and
// "reason" (omitted when empty).
struct KestovanTurnOutcome {
  std::string Kind = "none";
  std::string Reason;

  bool operator==(const KestovanTurnOutcome&) const = default;
};

// The readiness of the last turn's final answer: "readyForReview", "summary" (always written),
// "risks" (always written, [] when empty).
struct KestovanFinalReadiness {
  bool ReadyForReview = false;
  std::string Summary;
  std::vector<std::string> Risks;

  bool operator==(const KestovanFinalReadiness&) const = default;
};

base::Json ToJson(const KestovanTurnOutcome& o);
base::Json ToJson(const KestovanFinalReadiness& r);

// The stored form of a usage total: the accumulator's fields one to one. Keys "promptTokens",
// "completionTokens", "reasoningTokens", "cacheHitTokens", "cacheMissTokens", "events",
// "pricedEvents", "estimatedCost", "currency" (omitted when empty), "source" (omitted when empty).
struct persistedUsageAccumulator {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t Events = 0;
  int64_t PricedEvents = 0;
  double EstimatedCost = 0;
  std::string Currency;
  std::string Source;

  bool operator==(const persistedUsageAccumulator&) const = default;
};

// The value of "status" in a session's metadata file. Keys "sequence", "state", "phase",
// "turnOutcome", "finalReadiness", "turnUsage", "cumulative", "goalOverride" (omitted when empty).
struct persistedStatusTelemetry {
  uint64_t Sequence = 0;
  std::string State;
  std::string Phase;
  KestovanTurnOutcome TurnOutcome;
  KestovanFinalReadiness FinalReadiness;
  persistedUsageAccumulator TurnUsage;
  persistedUsageAccumulator Cumulative;
  std::string GoalOverride;

  bool operator==(const persistedStatusTelemetry&) const = default;
};

base::Json ToJson(const persistedUsageAccumulator& u);
base::Json ToJson(const persistedStatusTelemetry& p);
// Decoding with the rules of the metadata reader: unknown keys ignored, a missing key or null
// keeps the default, a wrong type fails in the decoder's words. record and stack name where the
// value sits: ("acpSessionMeta", "status") gives "Go struct field acpSessionMeta.status" for the
// value itself and "Go struct field persistedStatusTelemetry.status.sequence" for its members.
base::Result<persistedStatusTelemetry> decodePersistedStatusTelemetry(const base::Json& v,
                                                                      std::string_view record,
                                                                      std::string_view stack);

// ---- Usage totals ----------------------------------------------------------------------------

class usageAccumulator {
 public:
  usageAccumulator() = default;
  explicit usageAccumulator(const persistedUsageAccumulator& stored);

  // Adds one usage event; an absent usage changes nothing, absent prices add no cost.
  void add(const provider::Usage* usage, const provider::Pricing* prices, std::string_view source);
  // The wire form ("promptTokens" ... "usageSource"): the cache-hit ratio only with cache tokens,
  // the cost and currency only when every one of at least one event was priced in one currency
  // and the cost is finite.
  base::Json wire() const;
  persistedUsageAccumulator persisted() const;

  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t reasoningTokens = 0;
  int64_t cacheHitTokens = 0;
  int64_t cacheMissTokens = 0;
  int64_t events = 0;
  int64_t pricedEvents = 0;
  double estimatedCost = 0;
  std::string currency;  // empty once two priced events disagree
  std::string source;    // "mixed" once two events disagree
};

// ---- The telemetry ---------------------------------------------------------------------------

// A consistent copy of the telemetry, texts clipped; the usage totals as copies whose wire()
// is the form a status shows.
struct statusTelemetrySnapshot {
  uint64_t sequence = 0;
  std::string state;
  std::string phase;
  KestovanTurnOutcome turnOutcome;
  KestovanFinalReadiness finalReadiness;
  usageAccumulator turnUsage;
  usageAccumulator cumulative;
  std::string goalOverride;
};

// What an event did to the status: the status event name and whether to send it.
struct statusEventResult {
  std::string event;
  bool publish = false;

  bool operator==(const statusEventResult&) const = default;
};

// One session's telemetry. Every member but mu is guarded by mu; the operations take it
// themselves and call nothing outside the telemetry while they hold it.
class statusTelemetry {
 public:
  std::mutex mu;
  uint64_t sequence = 0;
  std::string state = "idle";
  std::string phase = "idle";
  KestovanTurnOutcome turnOutcome;
  KestovanFinalReadiness finalReadiness;
  usageAccumulator turnUsage;
  usageAccumulator cumulative;
  std::string goalOverride;  // "", "cancelled" or "failed"

  // Applies change (called with the telemetry, under mu), advances the sequence and returns the
  // new sequence. A change that sets a reason, summary or risk stores it masked and clipped
  // (clipStatusText, redactStatusTexts): statuses read the fields as they stand.
  template <class Change>
  uint64_t mutate(Change&& change) {
    std::lock_guard lock(mu);
    std::forward<Change>(change)(*this);
    return ++sequence;
  }

  // A prompt turn starts: running, "starting", no outcome, readiness and turn usage reset, the
  // goal override cleared; the cumulative usage is kept.
  void beginTurn();
  // One agent event's effect (see the table in status.cpp).
  statusEventResult onEvent(const event::Event& ev);
  // A prompt turn ended: records its outcome and returns the status event name ("completion",
  // "pause" or "error"). goal_status is the controller's goal status after the turn,
  // final_text the last assistant answer.
  std::string finishTurn(const base::Error& err, bool cancelled, std::string_view goal_status,
                         std::string_view final_text);
  statusTelemetrySnapshot snapshot();
  persistedStatusTelemetry persisted();
};

// The telemetry of a stored form: new telemetry when absent; otherwise the stored values, always
// idle, the phase normalised; a turn that was running when the process ended comes back
// "recovery_paused" with the reason "previous turn interrupted" and one more sequence.
std::shared_ptr<statusTelemetry> restoreStatusTelemetry(
    const std::optional<persistedStatusTelemetry>& stored);

// The params of the status-update notification: {"schemaVersion", "sequence" (the status's),
// "sessionId", "event", "status"}.
base::Json statusUpdateParams(std::string_view session_id, std::string_view event,
                              base::Json status);

}  // namespace kestovan::acp
