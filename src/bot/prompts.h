// The prompts a turn sends when the agent needs the user's decision: approval requests, recovery
// decisions and questions, as chat text, QQ inline keyboards and Feishu/Lark cards. Every answer
// comes back as a chat command line; the command prefixes below are those lines.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {

// Command lines of the prompt buttons: each prefix is followed by the approval ID.
inline constexpr std::string_view kApproveCommand = "/approve ";
inline constexpr std::string_view kDenyCommand = "/deny ";
inline constexpr std::string_view kRecoveryContinueCommand = "/recovery-continue ";
inline constexpr std::string_view kRecoveryContinueTaskCommand = "/recovery-continue-task ";
inline constexpr std::string_view kRecoveryReviseCommand = "/recovery-revise ";
// "/answer <ask ID> <option number from 1>".
std::string answerCommand(std::string_view ask_id, int option);

// A recovery approval: Kind "recovery" (trimmed, any letter case) or a Recovery record.
bool isRecoveryApproval(const event::Approval& a);
// A recovery approval whose record's ChangeKind is "scope" or "strategy" (trimmed, any case).
bool isRecoveryPlanChange(const event::Approval& a);
// A recovery approval that may be widened to similar steps for the rest of the task. A plan
// change never offers the grant.
bool promptOffersTaskGrant(const event::Approval& a);

// The chat text of an approval request (the recovery text for a recovery approval).
std::string renderApprovalText(const event::Approval& a);
std::string renderRecoveryText(const event::Approval& a);

// QQ keyboards: the two buttons of a plain approval, and the buttons of a recovery decision
// numbered as its text tells the user to reply.
InlineKeyboard approvalKeyboard(const event::Approval& a);
InlineKeyboard recoveryKeyboard(const event::Approval& a);

// Feishu/Lark cards; chat_type and user_id go into every button's value.
InteractiveCard approvalCard(std::string_view chat_type, std::string_view user_id,
                             const event::Approval& a);
InteractiveCard recoveryCard(std::string_view chat_type, std::string_view user_id,
                             const event::Approval& a);

// The question text, and its card: option buttons only for a single question with options.
std::string renderAskText(std::string_view ask_id,
                          const std::vector<event::AskQuestion>& questions);
InteractiveCard askCard(std::string_view ask_id, const std::vector<event::AskQuestion>& questions,
                        std::string_view text, std::string_view chat_type,
                        std::string_view user_id);

// The value of a card button: {"command", "chat_type", "user_id"}; "user_id" only when the
// trimmed user ID is not blank. The Feishu/Lark adapter reads these keys back on a press.
base::Json cardActionValue(std::string_view command, std::string_view chat_type,
                           std::string_view user_id);

// A plan trimmed; beyond 800 characters its first 800, trimmed again, and "…".
std::string clipBotPlan(std::string_view plan);
// The first value that is not blank, trimmed; empty when all are blank.
std::string firstNonEmptyBot(std::initializer_list<std::string_view> values);

}  // namespace kestovan::bot
