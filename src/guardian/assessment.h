// The guardian's verdict as the rest of the system trusts it: the reply of the guardian model is
// searched for its JSON object, missing values get cautious defaults, only known values are
// accepted, and the policy's hard rules are enforced again here, so that a lenient or confused
// reply can never allow a critical action or an insufficiently authorised high-risk one.
// Pure functions, no state.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::guardian {

// A parsed and normalised verdict. JSON keys: "risk_level", "user_authorization", "outcome",
// "rationale".
struct Assessment {
  std::string RiskLevel;          // "low", "medium", "high" or "critical"
  std::string UserAuthorization;  // "unknown", "low", "medium" or "high"
  std::string Outcome;            // "allow" or "deny"
  std::string Rationale;

  bool operator==(const Assessment&) const = default;
};

inline constexpr std::string_view kDefaultAllowRationale =
    "guardian review returned a low-risk allow decision";
inline constexpr std::string_view kDefaultDenyRationale =
    "guardian review returned a deny decision without a specific rationale";
inline constexpr std::string_view kForcedDenyCriticalRationale =
    "guardian review returned a critical-risk action with allow outcome — forced deny";
inline constexpr std::string_view kForcedDenyHighRiskRationale =
    "guardian review allowed a high-risk action without sufficient user authorization — forced "
    "deny";

// "allow" for "allow" (after trimming and lower-casing), "deny" for every other text.
std::string ParseOutcome(std::string_view text);

// The verdict in a reply: the whole reply as a JSON object, else the text from its first "{" to
// its last "}". Errors: "guardian review produced empty output", "guardian output is not valid
// JSON: <quoted reply>", and those of normalizeAssessment.
base::Result<Assessment> ParseAssessment(std::string_view reply);

// Defaults, known values only, then the hard rules (critical never allows; high risk allows only
// with "medium" or "high" authorization). A value outside its set fails with "guardian output has
// unknown <field> <quoted value as received>".
base::Result<Assessment> normalizeAssessment(Assessment a);

// The allowed values of "risk_level" and of "user_authorization" ("unknown" is an authorization
// only, never a risk level).
inline constexpr std::array<std::string_view, 4> kRiskLevels = {"low", "medium", "high",
                                                                "critical"};
inline constexpr std::array<std::string_view, 4> kUserAuthorizations = {"unknown", "low", "medium",
                                                                        "high"};

// The trimmed, lower-cased value when it is in allowed; else the unknown-value error naming field.
base::Result<std::string> normalizePolicyEnum(std::string_view field, std::string_view value,
                                              std::span<const std::string_view> allowed);

}  // namespace kestovan::guardian
