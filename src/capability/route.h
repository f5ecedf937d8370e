// Lexical capability routing: which capabilities of the catalogue a user turn should use, judged
// from its text alone (explicit mentions of a skill or an MCP server, a skill's trigger phrases
// and a few fixed word lists), and the transient route block put in front of the turn's text.
//
// The router keeps no state; every call works on the text and entries it is given. Nothing fails:
// an empty or blank text routes nothing and renders an empty block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capability/catalog.h"
#include "capability/phrase_index.h"

namespace kestovan::capability {

// One routed capability.
struct RouteCandidate {
  capability::Entry Entry;  // a full copy of the catalogue entry
  AutoUse Policy;           // "require", "prefer" or "suggest"
  std::string Reason;

  bool operator==(const RouteCandidate&) const = default;
};

// The routing of one turn.
struct RouteDecision {
  std::vector<RouteCandidate> Candidates;  // in routing order
  bool Delivery = false;                   // routed for the "delivery" profile
  // MCP servers and tools are reached through the use_capability tool.
  bool CapabilityProxy = false;

  bool operator==(const RouteDecision&) const = default;
};

// "suggest" candidates are kept only while a decision holds at most this many candidates.
inline constexpr size_t kSuggestionLimit = 5;

// The routed candidates within the suggestion limit; Delivery and CapabilityProxy false.
RouteDecision Route(std::string_view text, const std::vector<Entry>& entries);
// PromoteDelivery of a decision holding every routed candidate.
RouteDecision RouteDelivery(std::string_view text, const std::vector<Entry>& entries);
// The decision for the "delivery" profile: suggested built-in skills become "prefer", then the
// candidates are sorted and limited again; Delivery and CapabilityProxy true.
RouteDecision PromoteDelivery(RouteDecision decision);
// The "<capability-route version="1">" block; empty when the decision has no candidates.
std::string RenderTransientBlock(const RouteDecision& decision);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

// Policy rank: "require" 3, "prefer" 2, "suggest" 1, anything else 0.
int rank(std::string_view policy);
// Routing order: higher rank first, then Kind, then ID (byte order).
bool routesBefore(const RouteCandidate& a, const RouteCandidate& b);

// Texts from this size on are read once through a phrase index; shorter ones are searched once
// per phrase.
inline constexpr size_t kPhraseIndexMinBytes = 2048;

// The normalised text of one turn; a long one with every phrase the entries may ask about found
// in one pass.
class routeText {
 public:
  // text is normalised here; the entries' phrases are registered and looked for.
  routeText(std::string_view text, const std::vector<Entry>& entries);
  const std::string& normalized() const { return text_; }
  // Whether the normalised text contains the (already normalised) phrase.
  bool contains(std::string_view phrase) const { return index_.contains(phrase); }
  // Whether a review word, a GitHub word or a fresh-data word occurs.
  bool looksLikeReview() const { return review_; }
  bool looksLikeGitHub() const { return github_; }
  bool looksFreshData() const { return fresh_; }

 private:
  std::string text_;
  phraseIndex index_;
  bool review_ = false;
  bool github_ = false;
  bool fresh_ = false;
};

// Whether some phrase, normalised and not empty, occurs in the text.
bool triggerMatch(const routeText& text, const std::vector<std::string>& phrases);
// triggerMatch over the entry's NegativeTriggers.
bool negativeMatch(const routeText& text, const Entry& e);
// Whether some word, lower-cased, occurs in the text.
bool containsAny(const routeText& text, const std::vector<std::string_view>& words);
// "/N", "use N skill" and the other explicit mentions of the (normalised) skill name N.
bool explicitSkill(const routeText& text, std::string_view name);
// "S mcp", "mcp S" and the other explicit mentions of the (normalised) server name S.
bool explicitMCP(const routeText& text, std::string_view server);

// The policy and reason of a routed entry.
struct routeMatch {
  AutoUse Policy;
  std::string_view Reason;
};
// The first routing rule that applies to the entry; none when it is not routed.
std::optional<routeMatch> routeEntry(const routeText& text, const Entry& e);
// Every routed candidate, in routing order, unlimited.
std::vector<RouteCandidate> routeCandidates(std::string_view text,
                                            const std::vector<Entry>& entries);
// Every "require" and "prefer" candidate, then "suggest" ones while the total stays within the
// suggestion limit; other policies are dropped.
std::vector<RouteCandidate> limitRouteCandidates(std::vector<RouteCandidate> candidates);

}  // namespace kestovan::capability
