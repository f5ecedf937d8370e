/*
 * Exercises the quality report of a session: how it is collected from files on disk, the rules
 * that reduce raw values to public names and counts, and its text and JSON forms. The collecting
 * tests write a transcript, with metadata and telemetry beside it where a case needs them, then
 * compare fields or errors of what CollectQuality returns. The rule tests call the classifying
 * functions directly and touch no files. The output tests start from one hand-filled report and
 * change single fields to reach the optional parts of the output.
 */
#include "doctor/quality.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "doctor/bundle_testenv.h"
#include "testsupport/text.h"

namespace kestovan::doctor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::WriteFile;

// A session of every kind of message: a system prompt, a user turn, an assistant turn with two
// writer calls and blank reasoning, their results, an answer with reasoning and no calls, and a
// compaction summary.
constexpr char kQualityTranscript[] =
    R"({"role":"system","content":"sys"}
{"role":"user","content":"please edit"}
{"role":"assistant","content":"","reasoning_content":"   ","tool_calls":[{"id":"c1","name":"write_file","arguments":"{\"path\":\"a\"}"},{"id":"c2","name":" Edit_File ","arguments":"{}"}]}
{"role":"tool","tool_call_id":"c1","content":"ok"}
{"role":"tool","tool_call_id":"c2","content":"ok"}
{"role":"assistant","content":"done","reasoning_content":"checked"}
{"role":"user","content":"\n  <compaction-summary>earlier</compaction-summary>"}
)";

// Writes session files straight into the global() folder, which is where the tests expect a bare
// id such as "q1" to be found.
class QualityTest : public testenv::SessionSupportTest {
 protected:
  // Returns the transcript's path so that a caller can put a side file next to it. Without meta no
  // ".meta" file is written at all, which is a different case from a file holding "{}".
  std::string Transcript(const std::string& id, const std::string& text,
                         const std::optional<std::string>& meta = std::nullopt) {
    const std::string path = global() + "/" + id + ".jsonl";
    WriteFile(path, text);
    // The ending is added to the full file name, giving "q1.jsonl.meta".
    if (meta) WriteFile(path + ".meta", *meta);
    return path;
  }
  QualityReport Collect(const std::string& ref) {
    // The version is padded on purpose: the first test expects it back as "v2.0.1".
    auto r = CollectQuality(" v2.0.1 ", ref);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty report is returned below instead of reading a result that holds none. The
    // message is built only when the expectation fails, so error() is not called on a success.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : QualityReport{};
  }
};

TEST_F(QualityTest, CountsTheTranscriptAndReducesTheProfile) {
  // The metadata values carry stray blanks and mixed case, so the expected profile also proves
  // that they are normalised.
  Transcript(
      "q1", kQualityTranscript,
      R"({"id":"q1","model":" Claude-via-GPT-proxy ","token_mode":" Economy ","mode":"PLAN",)"
      R"("goal":" ship it ","tool_approval_mode":"Auto","recovered":true})");
  const QualityReport r = Collect("q1");
  EXPECT_EQ(r.Version, "v2.0.1");
  // Two values compete here. The model names both Claude and GPT and must come out as "anthropic";
  // the mode is "PLAN" while a goal is set, and plan must win, with the goal still showing in
  // GoalActive.
  EXPECT_EQ(r.Profile, (QualityProfile{.ModelFamily = "anthropic",
                                       .RuntimeProfile = "economy",
                                       .CollaborationMode = "plan",
                                       .ToolApprovalMode = "auto",
                                       .GoalActive = true,
                                       .Recovered = true}));
  // The system prompt counts only in the total: 1 + 2 user + 2 assistant + 2 results = 7. The
  // compaction summary is also one of the two user messages. Reasoning made only of blanks counts
  // as missing, hence one turn without reasoning, and " Edit_File " still counts as a writer call.
  EXPECT_EQ(r.Transcript, (QualityTranscript{.Messages = 7,
                                             .UserMessages = 2,
                                             .AssistantMessages = 2,
                                             .ToolResults = 2,
                                             .ToolCalls = 2,
                                             .WriterCalls = 2,
                                             .VerificationCalls = 0,
                                             .ToolCallTurnsWithoutReasoning = 1,
                                             .CompactionSummaries = 1}));
  // Comparing the whole vector fixes the order of the warnings too. The turn without reasoning
  // adds none here, because the model is not an OrcaLume one.
  EXPECT_EQ(r.Warnings,
            (std::vector<std::string>{
                "desktop telemetry is unavailable for this session",
                "writer tools were used without a persisted verification-shaped shell call"}));
}

TEST_F(QualityTest, AMissingMetadataFileGivesTheFallbackProfile) {
  Transcript("bare", "{\"role\":\"user\",\"content\":\"hi\"}\n");
  // The reference is a full path this time, not an id, so this covers the second way to name a
  // session.
  const QualityReport r = Collect(global() + "/bare.jsonl");
  EXPECT_EQ(r.Profile, (QualityProfile{.ModelFamily = "unknown",
                                       .RuntimeProfile = "balanced",
                                       .CollaborationMode = "normal",
                                       .ToolApprovalMode = "ask"}));
  EXPECT_EQ(r.Transcript.Messages, 1);
}

TEST_F(QualityTest, WarningsFollowVerificationAndReasoning) {
  // Both fragments end with a line feed, so writer + verify joins into a valid transcript. This
  // one holds a writer call in a turn that has no reasoning.
  const std::string writer =
      R"({"role":"user","content":"go"}
{"role":"assistant","content":"","tool_calls":[{"id":"w","name":"write_file","arguments":"{}"}]}
{"role":"tool","tool_call_id":"w","content":"ok"}
)";
  // The tool name and the command are in upper case, so the verified cases depend on matching that
  // ignores case.
  const std::string verify =
      R"({"role":"assistant","content":"","reasoning_content":"run tests","tool_calls":[{"id":"b","name":"BASH","arguments":"{\"command\":\"CARGO TEST --all\"}"}]}
{"role":"tool","tool_call_id":"b","content":"ok"}
)";
  const std::string orca = R"({"id":"x","model":"orcalume-coder"})";
  // The smallest telemetry accepted as available; it keeps the "telemetry is unavailable" warning
  // out of every case below.
  const std::string telemetry = R"({"version":1})";
  const std::string kWriter =
      "writer tools were used without a persisted verification-shaped shell call";
  const std::string kOrca =
      "one or more OrcaLume tool-call turns have no persisted reasoning content";

  // "writer-only" has an unreasoned turn but no model in its metadata, so only the verification
  // warning is expected. Adding verify removes that one; naming an OrcaLume model then brings out
  // the reasoning warning for the same messages. "orca-reasoned" has no writer call and no
  // unreasoned turn, so it stays silent.
  const struct {
    std::string name, text, meta;
    std::vector<std::string> warnings;
  } cases[] = {
      {"writer-only", writer, "{}", {kWriter}},
      {"writer-verified", writer + verify, "{}", {}},
      {"orca-unreasoned", writer + verify, orca, {kOrca}},
      {"orca-reasoned", verify, orca, {}},
  };
  for (const auto& c : cases) {
    const std::string path = Transcript(c.name, c.text, c.meta);
    WriteFile(path + ".telemetry.json", telemetry);
    const QualityReport r = Collect(c.name);
    EXPECT_EQ(r.Warnings, c.warnings) << c.name;
  }
}

TEST_F(QualityTest, TelemetrySideFile) {
  // The percentage is hits over hits plus misses, without its fraction: 3 of 4 gives 75, 1 of 3
  // gives 33. With no cache tokens there is no percentage, while 0 hits of 5 gives a real 0. In
  // "sources" the requests no source claims go to the others: 10 - 4 - 3 = 3. Unknown members such
  // as "extra" are tolerated, but one value of the wrong type makes the whole file unavailable.
  const struct {
    std::string name;
    std::optional<std::string> file;  // none: no side file
    bool available;
    std::optional<int64_t> percent;
    QualitySignals signals;
  } cases[] = {
      {"none", std::nullopt, false, std::nullopt, {}},
      {"three-of-four",
       R"({"version":1,"usage":{"cacheHitTokens":3,"cacheMissTokens":1}})",
       true,
       75,
       {}},
      {"one-of-three",
       R"({"version":1,"usage":{"cacheHitTokens":1,"cacheMissTokens":2}})",
       true,
       33,
       {}},
      {"no-cache", R"({"version":1,"usage":{"requestCount":0}})", true, std::nullopt, {}},
      {"all-miss", R"({"version":1,"usage":{"cacheMissTokens":5}})", true, 0, {}},
      {"sources",
       R"({"version":2,"extra":[1],"usage":{"requestCount":10,"sources":{" Executor ":{"requestCount":4},"planner":{"requestCount":3}}}})",
       true,
       std::nullopt,
       {.ExecutorRequests = 4, .PlannerRequests = 3, .OtherRequests = 3}},
      {"version-zero", R"({"version":0,"usage":{"requestCount":4}})", false, std::nullopt, {}},
      {"version-text", R"({"version":"1"})", false, std::nullopt, {}},
      {"count-fraction", R"({"version":1,"usage":{"requestCount":1.5}})", false, std::nullopt, {}},
      {"source-not-object",
       R"({"version":1,"usage":{"sources":{"a":3}}})",
       false,
       std::nullopt,
       {}},
      {"not-json", "{version:1", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const std::string path = Transcript(c.name, "{\"role\":\"user\",\"content\":\"hi\"}\n");
    if (c.file) WriteFile(path + ".telemetry.json", *c.file);
    const QualityReport r = Collect(c.name);
    EXPECT_EQ(r.Usage.Available, c.available) << c.name;
    EXPECT_EQ(r.Usage.CacheHitPercent, c.percent) << c.name;
    EXPECT_EQ(r.Signals, c.signals) << c.name;
    // The emptiness check must come first, since Warnings[0] on an empty vector is undefined. Only
    // the first entry is examined, so the warning is also expected at the front.
    const bool warned =
        !r.Warnings.empty() && r.Warnings[0] == "desktop telemetry is unavailable for this session";
    EXPECT_EQ(warned, !c.available) << c.name;
    // A rejected file must leave nothing half read behind: "version-zero" carries a requestCount
    // of 4, yet the usage has to equal a default one.
    if (!c.available) {
      EXPECT_EQ(r.Usage, QualityUsage{}) << c.name;
    }
  }
}

TEST_F(QualityTest, ReferenceAndLoadErrors) {
  // The message quotes the reference after trimming, so two blanks appear as an empty pair of
  // quotes.
  auto blank = CollectQuality("v", "  ");
  // ASSERT ends the test here, so that error() is not read from a result that succeeded.
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "invalid session reference \"\"");
  auto missing = CollectQuality("v", "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "session \"nosuch\" not found under Kestovan session directories");
  // "[1]" is valid JSON but not an object, so the failure comes from the shape of the metadata and
  // not from its syntax. Only the start of the message is compared, as the rest is the decoder's
  // detail.
  Transcript("badmeta", "{\"role\":\"user\",\"content\":\"hi\"}\n", "[1]");
  auto bad = CollectQuality("v", "badmeta");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("decode branch meta "));
}

// ---- Rules ----------------------------------------------------------------------------

TEST(QualityRulesTest, PublicNames) {
  // Blank names give "unknown", while a name that matches no family gives "custom/unknown", so a
  // private model name such as the last one never reaches the report.
  const struct {
    std::string model, family;
  } families[] = {
      {"", "unknown"},
      {"   ", "unknown"},
      {"OrcaLume-Max", "orcalume"},
      {"claude-sonnet via gpt", "anthropic"},  // the first row that matches wins
      {"my-anthropic-proxy", "anthropic"},
      {"gpt-5", "openai"},
      {"codex-mini", "openai"},
      {"GLM-4.6", "zhipu/glm"},
      {"moonshot-v1", "kimi/moonshot"},
      {"MiniMax-M2", "minimax"},
      {"dashscope/qwen3", "qwen"},
      {"mimo-7b", "mimo"},
      {"google/gemini-2.5", "google/gemini"},
      {"ollama/llama3", "ollama/local"},
      {"acme-internal-7", "custom/unknown"},
  };
  for (const auto& c : families) EXPECT_EQ(publicModelFamily(c.model), c.family) << c.model;

  // Values outside the known set fall back to "balanced" instead of being passed through.
  EXPECT_EQ(publicTokenMode(" ECONOMY "), "economy");
  EXPECT_EQ(publicTokenMode("delivery"), "delivery");
  EXPECT_EQ(publicTokenMode(""), "balanced");
  EXPECT_EQ(publicTokenMode("turbo"), "balanced");

  // Plan beats a goal, a goal beats the normal mode, and a goal made of blanks counts as none.
  EXPECT_EQ(publicCollaborationMode(" Planning ", "goal"), "plan");
  EXPECT_EQ(publicCollaborationMode("normal", " g "), "goal");
  EXPECT_EQ(publicCollaborationMode("normal", "  "), "normal");

  // The first argument is the mode, the second the approval setting. A yolo mode overrides an
  // "ask" setting, and an unknown setting such as "always" falls back to "ask".
  EXPECT_EQ(publicToolApprovalMode("plan", " AUTO "), "auto");
  EXPECT_EQ(publicToolApprovalMode("plan", "yolo"), "yolo");
  EXPECT_EQ(publicToolApprovalMode("Yolo-mode", "ask"), "yolo");
  EXPECT_EQ(publicToolApprovalMode("normal", "always"), "ask");
}

TEST(QualityRulesTest, WriterAndVerificationCalls) {
  for (const char* name : {"edit_file", "move_file", "multi_edit", " WRITE_FILE ", "delete_range",
                           "delete_symbol", "notebook_edit"}) {
    EXPECT_TRUE(qualityWriterTool(name)) << name;
  }
  EXPECT_FALSE(qualityWriterTool("read_file"));
  // The whole name has to match; a longer name that merely begins with a writer's name does not
  // count.
  EXPECT_FALSE(qualityWriterTool("write_files"));

  // The arguments are the JSON text of the call, and the command inside is searched for known
  // phrases regardless of case. Empty arguments give false rather than an error.
  const struct {
    std::string name, args;
    bool want;
  } calls[] = {
      {"bash", R"({"command":"GO TEST ./..."})", true},
      {" Bash ", R"({"command":"npx tsc --noEmit"})", true},
      {"bash", R"({"command":"tsc"})", false},  // "tsc " needs its trailing space
      {"bash", R"({"command":"ctest -R x"})", true},
      {"bash", R"({"command":"ls"})", false},
      {"bash", "", false},
      {"shell", R"({"command":"go test ./..."})", false},  // another name never counts
      {"run_tests", "pytest", false},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(isVerificationToolCall(c.name, c.args), c.want) << c.name << " " << c.args;
  }
}

TEST(QualityRulesTest, SignalsBySource) {
  using Sources = std::map<std::string, qualitySourceUsage>;
  // The second argument is the total number of requests; what the named sources leave over is
  // added to the others: 10 - 7 = 3.
  EXPECT_EQ(summarizeQualitySignals(Sources{{"executor", {4}}, {"planner", {3}}}, 10),
            (QualitySignals{.ExecutorRequests = 4, .PlannerRequests = 3, .OtherRequests = 3}));
  // A blank source name counts as the executor, so "" and " EXECUTOR" add up to 2. The unknown
  // "reviewer" goes to the others. The sources sum to 16 against a total of 3, and the negative
  // remainder must not reduce the others below 5.
  EXPECT_EQ(summarizeQualitySignals(Sources{{"", {1}},
                                            {" EXECUTOR", {1}},
                                            {"Subagent", {2}},
                                            {"compaction ", {3}},
                                            {"classifier", {4}},
                                            {"reviewer", {5}}},
                                    3),  // a sum above the total is left as it is
            (QualitySignals{.ExecutorRequests = 2,
                            .SubagentRequests = 2,
                            .CompactionRequests = 3,
                            .ClassifierRequests = 4,
                            .OtherRequests = 5}));
  // With no sources at all, the whole total lands in the others.
  EXPECT_EQ(summarizeQualitySignals({}, 6), (QualitySignals{.OtherRequests = 6}));
}

// ---- Output forms -----------------------------------------------------------------------

QualityReport SampleQuality() {
  // The aggregates below are filled by position, so reordering fields of the same type in these
  // structs would still compile but move the values. The numbers agree with each other: 30 hits
  // and 10 misses make 75 percent, and the signals sum to the 12 requests.
  QualityReport r;
  r.Version = "v1 <beta>";
  r.Profile = {"openai", "balanced", "goal", "ask", true, false};
  r.Transcript = {9, 3, 3, 3, 4, 1, 1, 2, 0};
  r.Usage = {true, 12, 1000, 200, 50, 30, 10, 75};
  r.Signals = {8, 2, 0, 1, 0, 1};
  return r;
}

TEST(QualityOutputTest, Text) {
  QualityReport r = SampleQuality();
  // The full text is compared, so any change of wording, order or spacing shows up here. The angle
  // brackets of the version stay as they are in this form.
  EXPECT_EQ(RenderQualityText(r),
            "Kestovan quality diagnostics\n"
            "- version: v1 <beta>\n"
            "- model family: openai\n"
            "- profile: runtime=balanced collaboration=goal approval=ask goal=true "
            "recovered=false\n"
            "- transcript: messages=9 user=3 assistant=3 tool_results=3 tool_calls=4 writers=1 "
            "verification=1 compaction_summaries=0\n"
            "- reasoning: tool_call_turns_without_reasoning=2\n"
            "- usage: requests=12 prompt=1000 completion=200 reasoning=50 cache_hit=75%\n"
            "- request sources: executor=8 planner=2 subagent=0 compaction=1 classifier=0 "
            "other=1\n"
            "- privacy: transcript text, paths, session identifiers, tool arguments/output, "
            "endpoints, and custom model names are omitted\n");

  r.Usage.CacheHitPercent.reset();
  EXPECT_THAT(RenderQualityText(r), HasSubstr(" cache_hit=n/a\n"));

  r.Version = " ";
  // Resetting the usage also clears Available. The signals keep their numbers, so the missing
  // "request sources" line checked below depends on Available and not on the counts being zero.
  r.Usage = {};
  r.Warnings = {"desktop telemetry is unavailable for this session"};
  const std::string text = RenderQualityText(r);
  EXPECT_THAT(text, HasSubstr("- version: unknown\n"));
  EXPECT_THAT(text, HasSubstr("- reasoning: tool_call_turns_without_reasoning=2\n"
                              "- usage: unavailable\n"
                              "- warning: desktop telemetry is unavailable for this session\n"
                              "- privacy: "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("request sources")));
}

TEST(QualityOutputTest, Json) {
  QualityReport r = SampleQuality();
  r.Warnings = {"a & b"};
  EXPECT_EQ(ToJsonText(r), R"({
  "schema_version": 1,
  "version": "v1 \u003cbeta\u003e",
  "profile": {
    "model_family": "openai",
    "runtime_profile": "balanced",
    "collaboration_mode": "goal",
    "tool_approval_mode": "ask",
    "goal_active": true,
    "recovered": false
  },
  "transcript": {
    "messages": 9,
    "user_messages": 3,
    "assistant_messages": 3,
    "tool_results": 3,
    "tool_calls": 4,
    "writer_calls": 1,
    "verification_calls": 1,
    "tool_call_turns_without_reasoning": 2,
    "compaction_summaries": 0
  },
  "usage": {
    "available": true,
    "requests": 12,
    "prompt_tokens": 1000,
    "completion_tokens": 200,
    "reasoning_tokens": 50,
    "cache_hit_tokens": 30,
    "cache_miss_tokens": 10,
    "cache_hit_percent": 75
  },
  "signals": {
    "executor_requests": 8,
    "planner_requests": 2,
    "subagent_requests": 0,
    "compaction_requests": 1,
    "classifier_requests": 0,
    "other_requests": 1
  },
  "warnings": [
    "a \u0026 b"
  ]
}
)");

  // Empty warnings and an absent percentage are left out entirely, not written as an empty array
  // or null.
  r.Warnings.clear();
  r.Usage.CacheHitPercent.reset();
  const base::Json j = ToJson(r);
  EXPECT_FALSE(j.contains("warnings"));
  EXPECT_FALSE(j["usage"].contains("cache_hit_percent"));
  // A percentage of 0 must still be written: the member depends on the value being present, not on
  // it being nonzero.
  r.Usage.CacheHitPercent = 0;
  EXPECT_EQ(ToJson(r)["usage"]["cache_hit_percent"], 0);
}

}  // namespace
}  // namespace kestovan::doctor
