// Delivery task classification and goal markers. From the task text alone the turn start decides
// whether an answer owes host-observable work (a command, a read, a change) and whether it owes a
// state change; inside a delivery scope an answer may end with a goal marker line, which decides
// whether the readiness check demands delivery and which the display text drops.
//
// The classifiers are pure functions over trimmed, Unicode lower-cased text and fixed word lists
// in English and Simplified Chinese; they never call the model and keep no state. (The scope
// itself, DeliveryExecutionScope, travels in the context: context.h.)
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool/registry.h"

namespace kestovan::agent {

// ---- Task classification -----------------------------------------------------------------------

// The text is a task that owes host-observable work: a task (heuristicInputIsTask) that asks for
// a change or is not merely advisory.
bool deliveryTaskNeedsEvidence(std::string_view text);

// What the clauses of a text say about a state change.
struct MutationIntent {
  bool intent = false;   // some clause asks for a change
  bool negated = false;  // some clause negates or forbids one

  bool operator==(const MutationIntent&) const = default;
};
MutationIntent deliveryTaskMutationIntent(std::string_view text);

// The text asks for advice or an explanation only.
bool deliveryTaskIsAdvisory(std::string_view text);

// The clauses of (lower-cased) text: split at contrast words, line breaks and sentence marks;
// empty pieces dropped, the others untrimmed.
std::vector<std::string> deliveryTaskClauses(std::string_view text);

// Tests on one lower-cased clause.
bool deliveryTaskClauseIsAdvisory(std::string_view clause);
bool deliveryTaskClauseHasObservableWork(std::string_view clause);
bool deliveryTaskClauseHasNegation(std::string_view clause);
bool deliveryMutationClauseNegated(std::string_view clause);
// An advisory clause that still asks for a change ("explain why it fails and then fix it").
bool deliveryTaskAdvisoryClauseRequestsMutation(std::string_view clause);
// After polite prefixes, the text begins with a mutation needle.
bool deliveryTaskStartsWithMutation(std::string_view text);

// The occurrences of one mutation needle in a clause: hit for a plain one, negated for one that a
// preceding negation governs.
struct NeedleIntent {
  bool hit = false;
  bool negated = false;

  bool operator==(const NeedleIntent&) const = default;
};
NeedleIntent deliveryMutationNeedleIntent(std::string_view clause, std::string_view needle);
// English: whether the tokens before a needle negate it (last six tokens, after a reset word).
bool deliveryMutationTokensNegated(std::span<const std::string> before);
// Chinese: whether the text before a needle negates it (last twelve code points).
bool deliveryMutationRunesNegated(std::string_view before);

// Some tool the registry lists is not read-only; false for no registry.
bool registryHasWriterTools(const tool::Registry* reg);

// Task versus chat: greetings and thanks are not tasks unless work follows them.
bool heuristicInputIsTask(std::string_view text);
bool heuristicInputHasStrongTaskSignal(std::string_view text);
bool deliveryTaskHasFollowUpAfterChat(std::string_view text);

// A non-ASCII needle or one with a blank matches as a substring; any other only as a whole token
// of a-z, 0-9 and "_".
bool containsTaskNeedle(std::string_view text, std::string_view needle);

// ---- Goal markers ------------------------------------------------------------------------------

// What the last non-blank line of an answer says: "[goal:continue]" or "[goal:blocked:<reason>]"
// (compared trimmed and lower-cased); anything else delivers.
enum class GoalDisposition { kDeliver = 0, kContinue = 1, kBlocked = 2 };
GoalDisposition deliveryDisposition(std::string_view answer);

// The answer for display: marker lines (compared case-sensitively) dropped, a blocked marker with
// a reason shown as "⚠️ Blocked: <reason>"; the result trimmed.
std::string StripGoalMarkers(std::string_view answer);

}  // namespace kestovan::agent
