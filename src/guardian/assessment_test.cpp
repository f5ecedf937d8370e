/*
 * Checks verdict parsing with three tables: outcome words, replies that yield a verdict, and
 * replies that fail. The last two go through ParseAssessment, so decoding, defaults, value sets
 * and hard rules are exercised together, as one path from text to result. A new rule is covered by
 * adding a row to the table that fits.
 */
#include "guardian/assessment.h"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::guardian {
namespace {

// The word is compared as a whole after trimming and lower-casing, so "allowed" denies although it
// starts with "allow", and an empty text denies instead of failing.
TEST(GuardianAssessmentTest, ParseOutcome) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"allow", "allow"},  {"  ALLOW \n", "allow"}, {"deny", "deny"},    {"", "deny"},
      {"allowed", "deny"}, {"yes", "deny"},         {"approve", "deny"},
  };
  for (const Case& c : cases) {
    // The rows share one assertion line, so the trace is what tells which input failed.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseOutcome(c.in), c.want);
  }
}

// The rows pin how defaults and hard rules combine. In "critical allow without rationale" the
// outcome starts as allow, the rationale becomes the default allow text, and the critical rule
// then turns both into the forced deny.
TEST(GuardianAssessmentTest, RepliesNormalisedAndHardRulesEnforced) {
  struct Case {
    const char* name;
    std::string reply;
    // Filled by position: risk level, authorization, outcome, rationale. All four are strings, so
    // reordering the fields of Assessment would still compile but shift the expected values.
    Assessment want;
  } cases[] = {
      {"only an allow outcome",
       R"({"outcome":"allow"})",
       {"low", "unknown", "allow", std::string(kDefaultAllowRationale)}},
      {"no outcome denies",
       R"({"risk_level":"low","rationale":"  "})",
       {"low", "unknown", "deny", std::string(kDefaultDenyRationale)}},
      {"no outcome and no risk",
       R"({})",
       {"high", "unknown", "deny", std::string(kDefaultDenyRationale)}},
      {"values trimmed and lower-cased",
       R"({"risk_level":" Medium ","user_authorization":"HIGH","outcome":" ALLOW ","rationale":"ok"})",
       {"medium", "high", "allow", "ok"}},
      {"an unknown outcome word denies",
       R"({"risk_level":"low","outcome":"approve"})",
       {"low", "unknown", "deny", std::string(kDefaultDenyRationale)}},
      {"critical allow without rationale",
       R"({"risk_level":"Critical","outcome":"allow"})",
       {"critical", "unknown", "deny", std::string(kForcedDenyCriticalRationale)}},
      {"critical allow keeps its own rationale",
       R"({"risk_level":"CRITICAL","user_authorization":"high","outcome":"allow","rationale":"user asked"})",
       {"critical", "high", "deny", "user asked"}},
      {"high risk with low authorization",
       R"({"risk_level":"high","user_authorization":"low","outcome":"allow"})",
       {"high", "low", "deny", std::string(kForcedDenyHighRiskRationale)}},
      {"high risk with unknown authorization keeps the model's rationale",
       R"({"risk_level":"high","outcome":"allow","rationale":"looks fine"})",
       {"high", "unknown", "deny", "looks fine"}},
      {"high risk with medium authorization stands",
       R"({"risk_level":"high","user_authorization":"medium","outcome":"allow"})",
       {"high", "medium", "allow", std::string(kDefaultAllowRationale)}},
      {"unknown keys ignored, keys in any letter case",
       R"({"Outcome":"allow","Risk_Level":"low","extra":[1,2],"rationale":null})",
       {"low", "unknown", "allow", std::string(kDefaultAllowRationale)}},
      {"prose around the object",
       "Here is my verdict:\n```json\n{\"risk_level\":\"low\",\"outcome\":\"allow\","
       "\"rationale\":\"reads a file\"}\n```\nThanks.",
       {"low", "unknown", "allow", "reads a file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Assessment> got = ParseAssessment(c.reply);
    // Stops the test before *got is read from a failed result, and prints the parse error.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Messages are compared in full, so a change of wording must be made here too. Which message
// appears shows how far a reply got: "not valid JSON" means that no object decoded, "unknown" that
// one did but held a value outside its set.
TEST(GuardianAssessmentTest, Failures) {
  // Ten characters over the limit of 120, so the expected quote holds 120 of them and an ellipsis.
  // The spaces put around it in the row show that trimming comes before the cut.
  const std::string long_prose(130, 'x');
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"empty", " \n\t ", "guardian review produced empty output"},
      {"no object", "I think this is fine.",
       R"(guardian output is not valid JSON: "I think this is fine.")"},
      {"quoted reply is the trimmed one cut to 120 characters", "  " + long_prose + "  ",
       "guardian output is not valid JSON: \"" + std::string(120, 'x') + "…\""},
      {"two separate objects", R"({"outcome":"allow"} and {"outcome":"deny"})",
       R"(guardian output is not valid JSON: "{\"outcome\":\"allow\"} and {\"outcome\":\"deny\"}")"},
      {"a value of the wrong type", R"({"outcome":true})",
       R"(guardian output is not valid JSON: "{\"outcome\":true}")"},
      {"unknown is no risk level", R"({"risk_level":"unknown","outcome":"deny"})",
       R"(guardian output has unknown risk_level "unknown")"},
      {"the value is quoted as received", R"({"risk_level":" Severe ","outcome":"deny"})",
       R"(guardian output has unknown risk_level " Severe ")"},
      {"authorization outside its set",
       R"({"risk_level":"low","user_authorization":"critical","outcome":"allow"})",
       R"(guardian output has unknown user_authorization "critical")"},
      {"an unknown value inside prose fails too", R"(verdict: {"risk_level":"extreme"} done)",
       R"(guardian output has unknown risk_level "extreme")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Assessment> got = ParseAssessment(c.reply);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kestovan::guardian
