// Steering: guidance the user adds while a turn runs is queued on the agent (Agent::Steer) and
// taken into the turn at the next step as a user message in a fixed wrapper; guidance no step took
// is kept in the session as a local-only record. The recovery gate's advice after a call reaches
// the model the same way (observe.cpp).
//
// SteerText recovers the user's words from a stored steer message for display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "usertext/usertext.h"

namespace kestovan::agent {

// The wrapper that opens a stored steer message, and the block the turn preferences append to
// messages the agent writes in the delivery profile.
using usertext::kDeliveryRuntimeBlock;
using usertext::kMidTurnSteerWrapper;

// Tool call id and name of a message kept for display and never sent to a model.
inline constexpr std::string_view kLocalOnlyName = "__kestovan_local_only__";

// The steer message for the model (before the turn preferences are added).
std::string midTurnSteerMessage(std::string_view guidance);

// The warning text for guidance that no step took.
std::string UnappliedSteerNotice(std::string_view guidance);

// The guidance of a stored steer message (language blocks in front and the delivery-runtime
// block behind are skipped); none when the text is no steer.
std::optional<std::string> SteerText(std::string_view stored);

// ---- Recovery observation extractors (observe.cpp) ----

// Whether a search tool's output says it found nothing ("ls", "glob", "grep", "codeindex",
// "code_index" only; a blank output counts as empty).
bool recoveryEmptySearch(std::string_view tool, std::string_view output);

// The task text reported to the recovery gate: trimmed, at most 800 code points and then "…".
std::string boundedRecoveryTaskSummary(std::string_view task);

}  // namespace kestovan::agent
