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

namespace kestovan::agent {

// The wrapper that opens a stored steer message; the guidance follows after a line feed.
inline constexpr std::string_view kMidTurnSteerWrapper =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as "
    "additional guidance for the current task after completing the current step.]";

// The block the turn preferences append to messages the agent writes in the delivery profile.
inline constexpr std::string_view kDeliveryRuntimeBlock =
    "<delivery-runtime>\nThis session is in delivery-first mode. Before any state-changing tool "
    "call,\nestablish concrete, verifiable acceptance criteria with todo_write. After the\nchange, "
    "inspect the result, run relevant verification, and sign off each step\nwith complete_step "
    "citing the successful verification command. The host enforces\nthese gates and will reject "
    "mutation or finalization when evidence is missing.\n</delivery-runtime>";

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
