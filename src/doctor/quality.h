// The quality summary of one saved session: a public-safe, content-free report meant to be
// pasted into a bug report. It holds the model family (never a custom model name), the runtime
// profile, message and tool-call counts, whether file-writing tools were followed by a
// verification-shaped shell call, and, from the desktop's session telemetry side file, request
// counts per agent part and the prompt cache hit rate. No transcript text, paths, session ids,
// tool arguments or output, endpoints.
//
//   auto q = doctor::CollectQuality(version, "20240101-abc");   // a branch id or a path
//   if (q) std::fputs(doctor::RenderQualityText(*q).c_str(), stdout);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::doctor {

struct QualityProfile {
  std::string ModelFamily;        // "model_family"
  std::string RuntimeProfile;     // "runtime_profile"
  std::string CollaborationMode;  // "collaboration_mode"
  std::string ToolApprovalMode;   // "tool_approval_mode"
  bool GoalActive = false;        // "goal_active"
  bool Recovered = false;         // "recovered"

  bool operator==(const QualityProfile&) const = default;
};

struct QualityTranscript {
  int64_t Messages = 0;                       // "messages"
  int64_t UserMessages = 0;                   // "user_messages"
  int64_t AssistantMessages = 0;              // "assistant_messages"
  int64_t ToolResults = 0;                    // "tool_results"
  int64_t ToolCalls = 0;                      // "tool_calls"
  int64_t WriterCalls = 0;                    // "writer_calls"
  int64_t VerificationCalls = 0;              // "verification_calls"
  int64_t ToolCallTurnsWithoutReasoning = 0;  // "tool_call_turns_without_reasoning"
  int64_t CompactionSummaries = 0;            // "compaction_summaries"

  bool operator==(const QualityTranscript&) const = default;
};

struct QualityUsage {
  bool Available = false;                  // "available"
  int64_t Requests = 0;                    // "requests"
  int64_t PromptTokens = 0;                // "prompt_tokens"
  int64_t CompletionTokens = 0;            // "completion_tokens"
  int64_t ReasoningTokens = 0;             // "reasoning_tokens"
  int64_t CacheHitTokens = 0;              // "cache_hit_tokens"
  int64_t CacheMissTokens = 0;             // "cache_miss_tokens"
  std::optional<int64_t> CacheHitPercent;  // "cache_hit_percent", omitted when none

  bool operator==(const QualityUsage&) const = default;
};

struct QualitySignals {
  int64_t ExecutorRequests = 0;    // "executor_requests"
  int64_t PlannerRequests = 0;     // "planner_requests"
  int64_t SubagentRequests = 0;    // "subagent_requests"
  int64_t CompactionRequests = 0;  // "compaction_requests"
  int64_t ClassifierRequests = 0;  // "classifier_requests"
  int64_t OtherRequests = 0;       // "other_requests"

  bool operator==(const QualitySignals&) const = default;
};

struct QualityReport {
  int64_t SchemaVersion = 1;          // "schema_version"
  std::string Version;                // "version"
  QualityProfile Profile;             // "profile"
  QualityTranscript Transcript;       // "transcript"
  QualityUsage Usage;                 // "usage"
  QualitySignals Signals;             // "signals"
  std::vector<std::string> Warnings;  // "warnings", omitted when empty

  bool operator==(const QualityReport&) const = default;
};

// The report of the session ref names (resolveSessionBundlePath). Fails with the resolution's
// error, the transcript's load error or the ".meta" decode error. Only reads files.
base::Result<QualityReport> CollectQuality(std::string_view version, std::string_view ref);

// The text form, every line ended by a newline.
std::string RenderQualityText(const QualityReport& r);
// The JSON value, keys in the order above; and it written with two-space indentation, "<", ">"
// and "&" escaped, and a final newline.
base::Json ToJson(const QualityReport& r);
std::string ToJsonText(const QualityReport& r);

// ---- Internal steps, shared with the tests ---------------------------------------------------

// What the report reads of the session telemetry side file (transcript path + ".telemetry.json").
struct qualitySourceUsage {
  int64_t RequestCount = 0;  // "requestCount"
};
struct qualityTelemetry {
  int64_t Version = 0;  // "version"
  // In "usage":
  int64_t PromptTokens = 0;                           // "promptTokens"
  int64_t CompletionTokens = 0;                       // "completionTokens"
  int64_t ReasoningTokens = 0;                        // "reasoningTokens"
  int64_t CacheHitTokens = 0;                         // "cacheHitTokens"
  int64_t CacheMissTokens = 0;                        // "cacheMissTokens"
  int64_t RequestCount = 0;                           // "requestCount"
  std::map<std::string, qualitySourceUsage> Sources;  // "sources"
};
// The side file of the transcript when it reads, decodes (the keys above integers, "usage" and
// its "sources" objects; other keys ignored) and has a version above 0; else none.
std::optional<qualityTelemetry> loadQualityTelemetry(std::string_view transcript);

// Request counts by source (names lower-cased and trimmed; "" and "executor" are the executor),
// with the requests no source accounts for added to OtherRequests.
QualitySignals summarizeQualitySignals(const std::map<std::string, qualitySourceUsage>& sources,
                                       int64_t requests);

std::string publicModelFamily(std::string_view model);
std::string publicTokenMode(std::string_view token_mode);
std::string publicCollaborationMode(std::string_view mode, std::string_view goal);
std::string publicToolApprovalMode(std::string_view mode, std::string_view approval);
bool qualityWriterTool(std::string_view name);
bool isVerificationToolCall(std::string_view name, std::string_view arguments);

}  // namespace kestovan::doctor
