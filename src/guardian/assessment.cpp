/*
 * Turns the reply text of a model into a checked verdict or an error. ParseAssessment finds the
 * JSON object, assessDecode copies its strings out unchecked, and normalizeAssessment fills gaps,
 * checks the words against their sets and hands over to enforcePolicyRules last, because that step
 * compares exact lower-case words. No state is kept between calls.
 */
#include "guardian/assessment.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "guardian/transcript.h"

namespace kestovan::guardian {

namespace {

namespace jd = base::jsondecode;

// The lower-cased form of a trimmed text (letters of every script).
std::string assessLower(std::string_view s) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(s));
}

// The text as an Assessment object: unknown keys ignored, missing or null keys empty, a key of
// another type (or a text that is no object) fails.
base::Result<Assessment> assessDecode(std::string_view text) {
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail(jd::TypeError(*v, "", "guardian.Assessment"));
  Assessment a;
  // The pointers lead into the local a, so the loop fills it in place; a further key needs one
  // more row.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"risk_level", &a.RiskLevel},
      {"user_authorization", &a.UserAuthorization},
      {"outcome", &a.Outcome},
      {"rationale", &a.Rationale},
  };
  for (const auto& [key, out] : fields) {
    if (base::Error err = jd::DecodeString(jd::Field(*v, key), *out,
                                           std::string("Assessment.") + std::string(key))) {
      return base::Fail(err);
    }
  }
  return a;
}

// Changes an outcome in one direction, from allow to deny. With high risk, low authorization and
// allow the second rule denies; with medium authorization neither rule applies.
void enforcePolicyRules(Assessment& a) {
  if (a.RiskLevel == "critical" && a.Outcome != "deny") {
    a.Outcome = "deny";
    // The default allow text would contradict the deny, so it is swapped; a rationale the model
    // wrote itself stays.
    if (a.Rationale == kDefaultAllowRationale) a.Rationale = kForcedDenyCriticalRationale;
  }
  if (a.RiskLevel == "high" && a.Outcome == "allow" && a.UserAuthorization != "medium" &&
      a.UserAuthorization != "high") {
    a.Outcome = "deny";
    if (a.Rationale == kDefaultAllowRationale) a.Rationale = kForcedDenyHighRiskRationale;
  }
}

}  // namespace

std::string ParseOutcome(std::string_view text) {
  return assessLower(text) == "allow" ? "allow" : "deny";
}

base::Result<std::string> normalizePolicyEnum(std::string_view field, std::string_view value,
                                              std::span<const std::string_view> allowed) {
  std::string v = assessLower(value);
  if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
    return base::Fail(base::Errorf("guardian output has unknown {} {}", field, base::Quote(value)));
  }
  return v;
}

base::Result<Assessment> normalizeAssessment(Assessment a) {
  a.Outcome = ParseOutcome(a.Outcome);
  // Taken before the hard rules run, so a critical allow without a rationale first gets the
  // default allow text, which enforcePolicyRules then recognises and replaces.
  const bool allow = a.Outcome == "allow";
  if (a.RiskLevel.empty()) a.RiskLevel = allow ? "low" : "high";
  base::Result<std::string> risk = normalizePolicyEnum("risk_level", a.RiskLevel, kRiskLevels);
  if (!risk) return base::Fail(risk.error());
  a.RiskLevel = std::move(*risk);
  if (a.UserAuthorization.empty()) a.UserAuthorization = "unknown";
  base::Result<std::string> auth =
      normalizePolicyEnum("user_authorization", a.UserAuthorization, kUserAuthorizations);
  if (!auth) return base::Fail(auth.error());
  a.UserAuthorization = std::move(*auth);
  if (base::TrimUnicodeSpace(a.Rationale).empty()) {
    a.Rationale = allow ? kDefaultAllowRationale : kDefaultDenyRationale;
  }
  enforcePolicyRules(a);
  return a;
}

base::Result<Assessment> ParseAssessment(std::string_view reply) {
  std::string_view text = base::TrimUnicodeSpace(reply);
  if (text.empty()) return base::Fail(base::NewError("guardian review produced empty output"));
  // Once an object decodes, an unknown value in it is final: the error is returned and the brace
  // search is not tried.
  if (base::Result<Assessment> whole = assessDecode(text)) return normalizeAssessment(*whole);
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  // close > open keeps the length from wrapping around on text such as "} {". Two objects in one
  // reply give a slice that spans both and fails to parse, so neither is picked.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    if (base::Result<Assessment> inner = assessDecode(text.substr(open, close - open + 1))) {
      return normalizeAssessment(*inner);
    }
  }
  return base::Fail(
      base::Errorf("guardian output is not valid JSON: {}", base::Quote(firstRunesStr(text, 120))));
}

}  // namespace kestovan::guardian
