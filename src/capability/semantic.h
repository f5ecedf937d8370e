// Semantic capability routing: when lexical routing leaves a "delivery" turn without a required
// or preferred capability, one short model call picks up to three catalogue entries that fit the
// user's task, and they join the decision as suggestions.
//
// The answer is cached per user text and catalogue fingerprint for five minutes. Every failure (no
// provider, nothing to ask about, a model error, the time limit, an answer that cannot be read)
// falls back to the lexical decision silently, and is never cached, so the next turn asks again.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "capability/route.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::capability {

// How long the model may take, counted on the router's clock from the call's start.
inline constexpr base::Duration kSemanticTimeout = std::chrono::seconds(3);
// How long a cached answer stays good.
inline constexpr base::Duration kSemanticCacheTTL = std::chrono::minutes(5);
// At most this many entries are shown to the model, and at most this many ids taken back.
inline constexpr size_t kSemanticPoolLimit = 12;
inline constexpr size_t kSemanticIDLimit = 3;
// Descriptions are shown cut to this many bytes (and "…").
inline constexpr size_t kSemanticDescriptionBytes = 120;
// The answer's output limit.
inline constexpr int64_t kSemanticMaxTokens = 256;

// The usage source of the router's "usage" events.
inline constexpr std::string_view kUsageSourceCapabilityRouter = "capability-router";
// The reasons of the candidates the router adds.
inline constexpr std::string_view kReasonSemanticMatch = "lightweight semantic match";
inline constexpr std::string_view kReasonSemanticCacheHit = "semantic cache hit";

// One cached answer.
struct semanticCacheEntry {
  std::vector<std::string> ids;  // the picked capability ids, at most 3
  base::Time expiresAt;          // store time plus kSemanticCacheTTL
};

// The router of one session's runtime ("delivery" profile only). Set the fields, then call
// RouteSemantic from any task: only the cache is shared, under its own lock, which is never held
// during the model call. Two turns routing the same key at once may both ask the model; the later
// store wins.
class SemanticRouter {
 public:
  // The model connection; without it the router does nothing. The request names no model: the
  // provider is bound to its model already.
  std::shared_ptr<provider::Provider> Provider;
  // Receives one "usage" event per model call that reported a usage; optional.
  std::shared_ptr<event::Sink> Sink;
  // The router model's name and effort as configured (for display; the request carries neither).
  std::string Model;
  std::string Effort;
  // Prices of the router model; optional (costs are then 0).
  std::shared_ptr<const provider::Pricing> Pricing;
  capability::Audit Audit;  // optional
  // The cache's expiry, the time limit and the measured latency run on this clock; the real one
  // unless a test gives a fake one (which must outlive the router).
  base::Clock* Clock = &base::RealClock();

  // The decision with up to three suggestions added. Leaves it unchanged when the provider is
  // absent, when it already holds a "require" or "prefer" candidate, when the text or the pool is
  // empty, and on every failure. ctx should be a background context: the turn's cancellation is
  // not meant to reach the call, the router's own time limit bounds it.
  RouteDecision RouteSemantic(const base::Context& ctx, std::string_view text,
                              const Catalog& catalog, const RouteDecision& decision);

  // -------------------------------------------------------------------------------------------
  // Internals, exposed for the tests.

  // The ids the model picked for the (normalised) text among the pool, or an error. Reports the
  // usage to the audit and the sink when the reply ended normally with one.
  base::Result<std::vector<std::string>> callModel(const base::Context& ctx, std::string_view text,
                                                   const std::vector<Entry>& pool);
  // A copy of the cached ids when the key is present and not expired; an expired entry found
  // here is dropped.
  std::optional<std::vector<std::string>> cacheGet(const std::string& key);
  // Stores the ids for kSemanticCacheTTL, replacing the key's entry; expired entries go.
  void cachePut(const std::string& key, const std::vector<std::string>& ids);
  // Entries held in the cache, expired or not.
  size_t cacheSize() const;

 private:
  mutable std::mutex mu_;  // guards cache_ only
  std::map<std::string, semanticCacheEntry, std::less<>> cache_;
};

// The router's answer for an absent router: the decision unchanged.
RouteDecision RouteSemantic(SemanticRouter* router, const base::Context& ctx, std::string_view text,
                            const Catalog& catalog, const RouteDecision& decision);

// Whether the decision holds a "require" or "prefer" candidate.
bool hasStrongMatch(const RouteDecision& decision);
// Whether the text holds a character from U+3400 to U+9FFF.
bool containsHan(std::string_view text);
// The entries shown to the model for the normalised text: usable skills, MCP tools and servers
// whose name, description or triggers hold a word of the text (3 bytes or more), or, for Han text,
// built-in skills and skills whose policy is "prefer" or "require"; the first 12 in catalogue
// order.
std::vector<Entry> semanticPool(std::string_view text, const std::vector<Entry>& entries);
// The trimmed description, cut to its first 120 bytes and "…" when longer. The cut may split a
// character; the request's JSON writer replaces what is left of it.
std::string truncate(std::string_view description);
// The text sent to the model.
std::string semanticPrompt(std::string_view text, const std::vector<Entry>& pool);
// The key of a cached answer: the normalised text, "|" and the catalogue's fingerprint.
std::string semanticCacheKey(std::string_view text, std::string_view fingerprint);
// At most three distinct non-blank ids from the model's reply: the JSON array of strings between
// its first "[" and its last "]" (or the whole reply). Errors: "empty semantic response",
// "invalid semantic JSON: <decoder error>".
base::Result<std::vector<std::string>> parseSemanticIDs(std::string_view reply);
// The decision with a "suggest" candidate appended for each picked id found in the catalogue and
// not already a candidate, cut to its first 5 candidates.
RouteDecision mergeSemanticIDs(RouteDecision decision, const std::vector<std::string>& ids,
                               const Catalog& catalog, std::string_view reason);

}  // namespace kestovan::capability
