// The content-free quality summary of a session.
#include "doctor/quality.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/compactplan.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "doctor/bundle.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/session.h"

namespace kestovan::doctor {

namespace {

// Turns a saved session into a report of counts and fixed labels. CollectQuality resolves and
// loads the session, maps its metadata to public labels, walks the messages once to count roles
// and tool calls, then adds token and request figures from an optional telemetry side file. A
// failure to resolve the session, load the transcript or read its metadata ends in an error, while
// unusable telemetry costs only a warning. RenderQualityText and ToJson just format the finished
// report, so what may be shown has to be settled while it is being filled.
constexpr std::array<std::string_view, 7> kQualityWriterTools = {
    "edit_file",    "move_file",     "multi_edit",   "write_file",
    "delete_range", "delete_symbol", "notebook_edit"};

// Plain substrings of a lower-cased shell call's arguments, checked in this order.
constexpr std::array<std::string_view, 29> kQualityVerificationHints = {
    "go test",      "go vet",     "go build",      "gofmt -l",    "golangci-lint", "npm test",
    "npm run test", "pnpm test",  "pnpm run test", "yarn test",   "vitest",        "jest",
    "npx tsc",      "tsc ",       "typecheck",     "type-check",  "check:css",     "eslint",
    "pytest",       "ruff check", "cargo test",    "cargo check", "cargo build",   "mvn test",
    "gradle test",  "make test",  "ctest",         "phpunit",     "rspec"};

// One row of the family table: a model name containing at least one needle gets this family label.
// The views own nothing, so rows must be built from text that outlives them, as string literals
// do.
struct qualityFamilyRow {
  std::vector<std::string_view> needles;
  std::string_view family;
};

// The search is case-sensitive, so the caller passes text already lower-cased and keeps the
// needles lower-case. An empty needle would match every text.
bool qualityContainsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Go's int decoding: an integer of 64 bits, null leaving the field as it is, anything else an
// error (false).
bool qualityInt(const base::Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  // A missing key is treated like null: the caller's default stays and the decode goes on.
  if (it == obj.end() || it->is_null()) return true;
  // The unsigned check has to come first, because the JSON library also reports unsigned values as
  // integers. Without it 9223372036854775808, one above the signed maximum, would be converted to
  // a negative count instead of being refused.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  // Floating-point numbers fail here even when whole, so 3.0 is an error while 3 is accepted.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// One value of the wrong type discards the whole decode, including fields already read, so a
// caller never sees half-filled telemetry. Absent or null parts keep their zero defaults instead.
std::optional<qualityTelemetry> decodeQualityTelemetry(const base::Json& doc) {
  qualityTelemetry t;
  // A null document decodes to the defaults, with Version 0, which loadQualityTelemetry then turns
  // down.
  if (doc.is_null()) return t;
  if (!doc.is_object() || !qualityInt(doc, "version", t.Version)) return std::nullopt;
  auto usage = doc.find("usage");
  // Without "usage" the result still counts as decoded. If the version is positive, the report
  // shows usage as available with zero counts.
  if (usage == doc.end() || usage->is_null()) return t;
  if (!usage->is_object()) return std::nullopt;
  if (!qualityInt(*usage, "promptTokens", t.PromptTokens) ||
      !qualityInt(*usage, "completionTokens", t.CompletionTokens) ||
      !qualityInt(*usage, "reasoningTokens", t.ReasoningTokens) ||
      !qualityInt(*usage, "cacheHitTokens", t.CacheHitTokens) ||
      !qualityInt(*usage, "cacheMissTokens", t.CacheMissTokens) ||
      !qualityInt(*usage, "requestCount", t.RequestCount)) {
    return std::nullopt;
  }
  auto sources = usage->find("sources");
  if (sources == usage->end() || sources->is_null()) return t;
  if (!sources->is_object()) return std::nullopt;
  for (auto it = sources->begin(); it != sources->end(); ++it) {
    qualitySourceUsage s;
    // A null source is kept as an entry with zero requests.
    if (!it.value().is_null()) {
      if (!it.value().is_object() || !qualityInt(it.value(), "requestCount", s.RequestCount)) {
        return std::nullopt;
      }
    }
    // The key is stored as written; summarizeQualitySignals does the trimming and lower-casing.
    t.Sources[it.key()] = s;
  }
  return t;
}

// Sums wrap around as 64-bit integers do elsewhere; a hostile file gives nonsense, never
// undefined behaviour.
int64_t qualityAdd(int64_t a, int64_t b) {
  // The addition is done unsigned because signed overflow is undefined. The largest int64_t plus 1
  // comes out as the smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

std::string_view qualityFlag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Returns a label from the table or one of two fallbacks, never part of the input, which is what
// keeps custom model names out of the report.
std::string publicModelFamily(std::string_view model) {
  const std::string m = base::LowerTrimmed(model);
  if (m.empty()) return "unknown";
  // Row order matters because the first match wins: "ollama/qwen2" gives "qwen", since that row
  // stands before the ollama one. The table is built once, on the first call that gets this far.
  static const std::vector<qualityFamilyRow> kRows = {
      {{"orcalume"}, "orcalume"},
      {{"claude", "anthropic"}, "anthropic"},
      {{"openai", "gpt", "codex"}, "openai"},
      {{"glm", "zhipu"}, "zhipu/glm"},
      {{"kimi", "moonshot"}, "kimi/moonshot"},
      {{"minimax"}, "minimax"},
      {{"qwen", "dashscope"}, "qwen"},
      {{"mimo"}, "mimo"},
      {{"gemini", "google"}, "google/gemini"},
      {{"ollama"}, "ollama/local"},
  };
  for (const qualityFamilyRow& row : kRows) {
    if (qualityContainsAny(m, row.needles)) return std::string(row.family);
  }
  return "custom/unknown";
}

// Everything but the two named modes, empty text included, is reported as "balanced", so an
// unfamiliar stored value is not echoed.
std::string publicTokenMode(std::string_view token_mode) {
  const std::string m = base::LowerTrimmed(token_mode);
  if (m == "economy" || m == "delivery") return m;
  return "balanced";
}

std::string publicCollaborationMode(std::string_view mode, std::string_view goal) {
  // The plan test runs before the goal test, so a session in plan mode that also has a goal is
  // reported as "plan"; GoalActive still records the goal separately.
  if (base::LowerTrimmed(mode).find("plan") != std::string::npos) return "plan";
  if (!base::TrimSpace(goal).empty()) return "goal";
  return "normal";
}

std::string publicToolApprovalMode(std::string_view mode, std::string_view approval) {
  const std::string a = base::LowerTrimmed(approval);
  // An explicit "auto" or "yolo" approval wins over the mode: approval "auto" with mode "yolo"
  // gives "auto". With other approval values the mode decides, and "ask" is what remains.
  if (a == "auto" || a == "yolo") return a;
  if (base::LowerTrimmed(mode).find("yolo") != std::string::npos) return "yolo";
  return "ask";
}

// Compares whole names after trimming and lower-casing, so a tool whose name merely contains
// "write_file" is not counted.
bool qualityWriterTool(std::string_view name) {
  const std::string n = base::LowerTrimmed(name);
  for (std::string_view w : kQualityWriterTools) {
    if (n == w) return true;
  }
  return false;
}

// Searches the raw argument text without parsing it, so a hint is found wherever it stands, as in
// "cd app && go test ./...". Only the tool named "bash" qualifies, and a call with several hints
// still counts once.
bool isVerificationToolCall(std::string_view name, std::string_view arguments) {
  if (base::LowerTrimmed(name) != "bash" || arguments.empty()) return false;
  const std::string args = base::ToLowerASCII(arguments);
  for (std::string_view hint : kQualityVerificationHints) {
    if (args.find(hint) != std::string::npos) return true;
  }
  return false;
}

// Folds the free-form source names into six fixed counters, so an unfamiliar name adds to a number
// but does not appear in the report.
QualitySignals summarizeQualitySignals(const std::map<std::string, qualitySourceUsage>& sources,
                                       int64_t requests) {
  QualitySignals s;
  for (const auto& [raw, usage] : sources) {
    const std::string name = base::LowerTrimmed(raw);
    // Starts at the catch-all counter; the chain below redirects it for known names. Keys that
    // differ only in case or outer spaces, such as "Planner" and "planner", add up in the same
    // counter.
    int64_t* slot = &s.OtherRequests;
    if (name.empty() || name == "executor") {
      slot = &s.ExecutorRequests;
    } else if (name == "planner") {
      slot = &s.PlannerRequests;
    } else if (name == "subagent") {
      slot = &s.SubagentRequests;
    } else if (name == "compaction") {
      slot = &s.CompactionRequests;
    } else if (name == "classifier") {
      slot = &s.ClassifierRequests;
    }
    *slot = qualityAdd(*slot, usage.RequestCount);
  }
  int64_t sum = 0;
  for (int64_t v : {s.ExecutorRequests, s.PlannerRequests, s.SubagentRequests, s.CompactionRequests,
                    s.ClassifierRequests, s.OtherRequests}) {
    sum = qualityAdd(sum, v);
  }
  // Requests without a recorded source; a sum above the total is left as it is.
  if (sum < requests) {
    // The difference is taken unsigned too, since counts read from the file may be negative and a
    // signed subtraction could overflow.
    s.OtherRequests = qualityAdd(
        s.OtherRequests,
        static_cast<int64_t>(static_cast<uint64_t>(requests) - static_cast<uint64_t>(sum)));
  }
  return s;
}

// An unreadable file, bad JSON, a wrong type and a version of 0 or less all give the same empty
// result, so the caller cannot tell them apart.
std::optional<qualityTelemetry> loadQualityTelemetry(std::string_view transcript) {
  auto text = fileutil::ReadRegularFile(std::string(transcript) + ".telemetry.json");
  if (!text) return std::nullopt;
  auto doc = base::ParseJson(*text);
  if (!doc) return std::nullopt;
  auto t = decodeQualityTelemetry(*doc);
  if (!t || t->Version <= 0) return std::nullopt;
  return t;
}

base::Result<QualityReport> CollectQuality(std::string_view version, std::string_view ref) {
  auto path = resolveSessionBundlePath(base::TrimSpace(ref));
  if (!path) return base::Fail(path.error());
  auto loaded = session::LoadSession(*path);
  if (!loaded) return base::Fail(loaded.error());
  auto stored = session::LoadBranchMeta(*path);
  if (!stored) return base::Fail(stored.error());
  // No stored metadata is not an error: a default BranchMeta stands in and the report is still
  // built.
  const session::BranchMeta meta = stored->value_or(session::BranchMeta{});

  QualityReport r;
  r.Version = base::Trimmed(version);
  r.Profile.ModelFamily = publicModelFamily(meta.Model);
  r.Profile.RuntimeProfile = publicTokenMode(meta.TokenMode);
  r.Profile.CollaborationMode = publicCollaborationMode(meta.Mode, meta.Goal);
  r.Profile.ToolApprovalMode = publicToolApprovalMode(meta.Mode, meta.ToolApprovalMode);
  r.Profile.GoalActive = !base::TrimSpace(meta.Goal).empty();
  r.Profile.Recovered = meta.Recovered;

  QualityTranscript& t = r.Transcript;
  const provider::SharedMessages messages = (*loaded)->Snapshot();
  for (const provider::Message& m : messages) {
    // Counted before the role is looked at, so Messages can exceed the sum of the three role
    // counts when a message has some other role.
    ++t.Messages;
    if (m.Role == provider::RoleUser) {
      ++t.UserMessages;
      // A compaction summary is a user message as well, so this count is a subset of UserMessages.
      if (agent::IsCompactionSummary(m)) ++t.CompactionSummaries;
    } else if (m.Role == provider::RoleTool) {
      ++t.ToolResults;
    } else if (m.Role == provider::RoleAssistant) {
      ++t.AssistantMessages;
      // Counted per assistant message, not per call: a turn with three tool calls and blank
      // reasoning adds 1.
      if (!m.ToolCalls.empty() && base::TrimSpace(m.ReasoningContent).empty()) {
        ++t.ToolCallTurnsWithoutReasoning;
      }
      for (const provider::ToolCall& call : m.ToolCalls) {
        ++t.ToolCalls;
        // "bash" is not in the writer list, so one call raises at most one of these two counters,
        // and files changed through the shell do not raise WriterCalls.
        if (qualityWriterTool(call.Name)) ++t.WriterCalls;
        if (isVerificationToolCall(call.Name, call.Arguments)) ++t.VerificationCalls;
      }
    }
  }

  const std::optional<qualityTelemetry> telemetry = loadQualityTelemetry(*path);
  if (telemetry) {
    QualityUsage& u = r.Usage;
    u.Available = true;
    u.Requests = telemetry->RequestCount;
    u.PromptTokens = telemetry->PromptTokens;
    u.CompletionTokens = telemetry->CompletionTokens;
    u.ReasoningTokens = telemetry->ReasoningTokens;
    u.CacheHitTokens = telemetry->CacheHitTokens;
    u.CacheMissTokens = telemetry->CacheMissTokens;
    // Wide enough that no sum or product of two 64-bit counts overflows.
    __extension__ using wide = __int128;
    const wide hits = u.CacheHitTokens;
    const wide total = hits + u.CacheMissTokens;
    // The division drops the fraction: 2 hits and 1 miss give 200 / 3 = 66. When the total is zero
    // or negative the percentage stays unset, which also avoids dividing by zero.
    if (total > 0) u.CacheHitPercent = static_cast<int64_t>(hits * 100 / total);
    r.Signals = summarizeQualitySignals(telemetry->Sources, telemetry->RequestCount);
  } else {
    r.Warnings.push_back("desktop telemetry is unavailable for this session");
  }
  // Compares with the label made by publicModelFamily, so renaming that family in the table means
  // changing it here too.
  if (r.Profile.ModelFamily == "orcalume" && t.ToolCallTurnsWithoutReasoning > 0) {
    r.Warnings.push_back(
        "one or more OrcaLume tool-call turns have no persisted reasoning content");
  }
  // Works on totals for the whole session, so a single verification call anywhere in the
  // transcript, before or after the writes, keeps this warning out.
  if (t.WriterCalls > 0 && t.VerificationCalls == 0) {
    r.Warnings.push_back(
        "writer tools were used without a persisted verification-shaped shell call");
  }
  return r;
}

std::string RenderQualityText(const QualityReport& r) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  const QualityProfile& p = r.Profile;
  const QualityTranscript& t = r.Transcript;
  line("Kestovan quality diagnostics");
  // The "unknown" fallback exists only in the text form; ToJson writes an empty version as it is.
  line("- version: " + (base::TrimSpace(r.Version).empty() ? std::string("unknown") : r.Version));
  line("- model family: " + p.ModelFamily);
  line(fmt::format("- profile: runtime={} collaboration={} approval={} goal={} recovered={}",
                   p.RuntimeProfile, p.CollaborationMode, p.ToolApprovalMode,
                   qualityFlag(p.GoalActive), qualityFlag(p.Recovered)));
  line(fmt::format(
      "- transcript: messages={} user={} assistant={} tool_results={} tool_calls={} writers={} "
      "verification={} compaction_summaries={}",
      t.Messages, t.UserMessages, t.AssistantMessages, t.ToolResults, t.ToolCalls, t.WriterCalls,
      t.VerificationCalls, t.CompactionSummaries));
  line(fmt::format("- reasoning: tool_call_turns_without_reasoning={}",
                   t.ToolCallTurnsWithoutReasoning));
  // The request sources are printed only with usage, because CollectQuality fills Signals only
  // when telemetry was loaded.
  if (const QualityUsage& u = r.Usage; u.Available) {
    const std::string hit =
        u.CacheHitPercent ? fmt::format("{}%", *u.CacheHitPercent) : std::string("n/a");
    line(fmt::format("- usage: requests={} prompt={} completion={} reasoning={} cache_hit={}",
                     u.Requests, u.PromptTokens, u.CompletionTokens, u.ReasoningTokens, hit));
    const QualitySignals& s = r.Signals;
    line(fmt::format(
        "- request sources: executor={} planner={} subagent={} compaction={} classifier={} "
        "other={}",
        s.ExecutorRequests, s.PlannerRequests, s.SubagentRequests, s.CompactionRequests,
        s.ClassifierRequests, s.OtherRequests));
  } else {
    line("- usage: unavailable");
  }
  for (const std::string& w : r.Warnings) line("- warning: " + w);
  line(
      "- privacy: transcript text, paths, session identifiers, tool arguments/output, endpoints, "
      "and custom model names are omitted");
  return out;
}

base::Json ToJson(const QualityReport& r) {
  base::Json j = base::Json::object();
  j["schema_version"] = r.SchemaVersion;
  j["version"] = r.Version;
  const QualityProfile& p = r.Profile;
  // The JSON library turns a braced list of pairs that each start with a string into an object. An
  // element of another shape would make the whole list an array.
  j["profile"] = {{"model_family", p.ModelFamily},
                  {"runtime_profile", p.RuntimeProfile},
                  {"collaboration_mode", p.CollaborationMode},
                  {"tool_approval_mode", p.ToolApprovalMode},
                  {"goal_active", p.GoalActive},
                  {"recovered", p.Recovered}};
  const QualityTranscript& t = r.Transcript;
  j["transcript"] = {{"messages", t.Messages},
                     {"user_messages", t.UserMessages},
                     {"assistant_messages", t.AssistantMessages},
                     {"tool_results", t.ToolResults},
                     {"tool_calls", t.ToolCalls},
                     {"writer_calls", t.WriterCalls},
                     {"verification_calls", t.VerificationCalls},
                     {"tool_call_turns_without_reasoning", t.ToolCallTurnsWithoutReasoning},
                     {"compaction_summaries", t.CompactionSummaries}};
  const QualityUsage& u = r.Usage;
  base::Json usage = {{"available", u.Available},
                      {"requests", u.Requests},
                      {"prompt_tokens", u.PromptTokens},
                      {"completion_tokens", u.CompletionTokens},
                      {"reasoning_tokens", u.ReasoningTokens},
                      {"cache_hit_tokens", u.CacheHitTokens},
                      {"cache_miss_tokens", u.CacheMissTokens}};
  // Left out when unset, so a reader can tell a measured 0 percent from no cache figures at all.
  if (u.CacheHitPercent) usage["cache_hit_percent"] = *u.CacheHitPercent;
  j["usage"] = std::move(usage);
  // Written even when usage is unavailable, unlike in the text form; the counters are then all
  // zero, and "available" in "usage" tells the two cases apart.
  const QualitySignals& s = r.Signals;
  j["signals"] = {
      {"executor_requests", s.ExecutorRequests},     {"planner_requests", s.PlannerRequests},
      {"subagent_requests", s.SubagentRequests},     {"compaction_requests", s.CompactionRequests},
      {"classifier_requests", s.ClassifierRequests}, {"other_requests", s.OtherRequests}};
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  return j;
}

std::string ToJsonText(const QualityReport& r) {
  return base::WriteJson(ToJson(r), {.indent = "  ", .trailing_newline = true});
}

}  // namespace kestovan::doctor
