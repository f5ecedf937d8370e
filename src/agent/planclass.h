// Reading a planner's plan: whether nothing needs doing, whether execution must wait for the
// user's approval, and which decision (question and options) the user must make first. The
// planner is taught explicit markers (a final "[no_changes]" or "[planner_requires_approval]"
// line, a "<planner-ask>" block); common English and Chinese phrasings of the same intents are
// recognised as a fallback.
//
// Pure text functions without state: callable from any task at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace kestovan::agent {

inline constexpr std::string_view kPlannerNoChangesMarker = "[no_changes]";
inline constexpr std::string_view kPlannerApprovalMarker = "[planner_requires_approval]";
inline constexpr std::string_view kPlannerDecisionQuestionID = "planner_user_decision";
inline constexpr std::string_view kPlannerDefaultDecisionPrompt =
    "Planner needs your decision before execution. Choose an option or type your own answer.";

// The last line (lines split at "\n" only) that is not empty after trimming Unicode white
// space, trimmed; "" when there is none.
std::string lastNonEmptyLine(std::string_view text);

// The lower-cased last non-empty line is exactly "[no_changes]".
bool isNoOpPlan(std::string_view plan);

// The plan asks for the user's approval before execution: the final marker line, or an approval
// phrase (English or Chinese) that is not negated just before it.
bool plannerPlanRequestsApproval(std::string_view plan);

// before: the part of a line in front of an approval phrase. True when its last 30 bytes hold a
// negation ("no need", "不需要", ...).
bool approvalMentionNegated(std::string_view before);

// The question for the user when the plan asks for a decision (an ask block, or a choosing
// phrase); nullopt when it asks for none or asks for approval.
std::optional<event::AskQuestion> plannerPlanRequestsUserDecision(std::string_view plan);

// The question of the plan's "<planner-ask>" block; nullopt when it has none.
std::optional<event::AskQuestion> parsePlannerAskBlock(std::string_view plan);

// The prompt for a question found by phrasing: the lowest line that asks, else the default.
std::string plannerQuestionPrompt(std::string_view plan);

// 2 to 4 options: the plan's own candidates, or the two default options.
std::vector<event::AskOption> plannerDecisionOptions(std::string_view plan);

// Up to 4 candidate option texts found in the plan's lines.
std::vector<std::string> extractPlannerDecisionOptions(std::string_view plan);

// The text reads like a plan step ("read ", "run ", "修改", ...).
bool looksLikePlanStep(std::string_view text);

}  // namespace kestovan::agent
