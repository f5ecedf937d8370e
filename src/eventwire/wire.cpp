/*
 * Turns agent events into the records and JSON that go over the wire. ToWire copies the fields
 * shared by all kinds, then lets the kind choose which payload to fill, so data left in other
 * parts of an event is not sent. The ToJson overloads then write each record, nesting through
 * SetObject for optional members and List for sequences. The same records declare which of their
 * keys are externalizable, and ExternalizableFields joins those keys into paths from the event's
 * root. Key spellings therefore have to agree between the key tables and the ToJson functions.
 */
#include "eventwire/wire.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json_put.h"

namespace kestovan::eventwire {

using base::Json;

// --- Externalizable fields ---

namespace {
// These are JSON keys as the ToJson overloads write them, not member names. A key renamed there
// must be renamed here too. The arrays have static storage, so the spans handed out below stay
// valid for the life of the process.
constexpr std::array<std::string_view, 4> kEventExt{"text", "detail", "reasoning", "err"};
constexpr std::array<std::string_view, 4> kToolExt{"args", "output", "err", "diff"};
constexpr std::array<std::string_view, 2> kApprovalExt{"subject", "reason"};
constexpr std::array<std::string_view, 1> kAskQuestionExt{"prompt"};
constexpr std::array<std::string_view, 1> kAskOptionExt{"description"};
constexpr std::array<std::string_view, 2> kCompactionExt{"summary", "archive"};
constexpr std::array<std::string_view, 1> kGuardianExt{"rationale"};
}  // namespace

std::span<const std::string_view> Event::ExternalizableKeys() { return kEventExt; }
std::span<const std::string_view> Tool::ExternalizableKeys() { return kToolExt; }
std::span<const std::string_view> Approval::ExternalizableKeys() { return kApprovalExt; }
std::span<const std::string_view> AskQuestion::ExternalizableKeys() { return kAskQuestionExt; }
std::span<const std::string_view> AskOption::ExternalizableKeys() { return kAskOptionExt; }
std::span<const std::string_view> Compaction::ExternalizableKeys() { return kCompactionExt; }
std::span<const std::string_view> Guardian::ExternalizableKeys() { return kGuardianExt; }
// The one list of event places, derived from the records' own keys: each record's keys behind
// the path of the member that holds it ("[]" after a list).
std::span<const std::string_view> ExternalizableFields() {
  // The views point into the strings in paths, so the two are kept together in one static object
  // that is built once, on first use.
  struct Derived {
    std::vector<std::string> paths;
    std::vector<std::string_view> views;
  };
  static const Derived d = [] {
    Derived out;
    const std::pair<std::string_view, std::span<const std::string_view>> records[] = {
        {"", Event::ExternalizableKeys()},
        {"tool.", Tool::ExternalizableKeys()},
        {"approval.", Approval::ExternalizableKeys()},
        {"ask.questions[].", AskQuestion::ExternalizableKeys()},
        {"ask.questions[].options[].", AskOption::ExternalizableKeys()},
        {"compaction.", Compaction::ExternalizableKeys()},
        {"guardian.", Guardian::ExternalizableKeys()},
    };
    for (const auto& [prefix, keys] : records) {
      // The prefix "ask.questions[]." and the key "prompt" give "ask.questions[].prompt". The
      // seven records yield 4 + 4 + 2 + 1 + 1 + 2 + 1 = 15 paths.
      for (std::string_view key : keys) out.paths.push_back(std::string(prefix) + std::string(key));
    }
    // Taken only after the last path is added: a growing vector relocates its strings, and views
    // taken earlier could be left dangling. Returning the object is harmless to them, since moving
    // a vector keeps its elements where they are.
    out.views.assign(out.paths.begin(), out.paths.end());
    return out;
  }();
  return d.views;
}

// --- Kind names ---

namespace {
// Indexed by the numeric value of event::Kind, from TurnStarted = 0 to GuardianAssessment = 18, so
// the order must follow the enum. A new kind needs a larger array size and its name at the
// matching position.
constexpr std::array<std::string_view, 19> kKindNames{
    "turn_started",
    "reasoning",
    "text",
    "message",
    "tool_dispatch",
    "tool_result",
    "usage",
    "notice",
    "phase",
    "approval_request",
    "ask_request",
    "turn_done",
    "compaction_started",
    "compaction_done",
    "tool_progress",
    "mcp_surface_ready",
    "retrying",
    "steer",
    "guardian_assessment",
};
}  // namespace

std::span<const std::string_view> KindNames() { return kKindNames; }

std::string_view KindName(event::Kind kind) {
  const auto i = static_cast<int>(kind);
  // A value cast from outside the enum, such as -1 or 19, gives an empty name instead of an
  // out-of-bounds read.
  if (i < 0 || i >= static_cast<int>(kKindNames.size())) return "";
  return kKindNames[static_cast<size_t>(i)];
}

// --- Conversion ---

namespace {

// Copies only the token counts. Source, session totals and cost are left to the callers, because
// usage events and guardian results fill different subsets of them.
Usage UsageCounts(const provider::Usage& u) {
  Usage w;
  w.PromptTokens = u.PromptTokens;
  w.CompletionTokens = u.CompletionTokens;
  w.TotalTokens = u.TotalTokens;
  w.CacheHitTokens = u.CacheHitTokens;
  w.CacheMissTokens = u.CacheMissTokens;
  w.ReasoningTokens = u.ReasoningTokens;
  return w;
}

// The cost is reported in the pricing's currency; "costUsd" repeats the same number.
void AddCost(Usage& w, const provider::Usage& u, const provider::Pricing& pricing) {
  w.Cost = pricing.Cost(u);
  w.Currency = pricing.Symbol();
  w.CostUsd = w.Cost;
}

// Diff, Added and Removed are inherited from FileDiff on the event side and are read here like the
// tool's own fields.
Tool ToWireTool(const event::Tool& t) {
  Tool w;
  w.ID = t.ID;
  w.Name = t.Name;
  w.Args = t.Args;
  w.ResolvedName = t.ResolvedName;
  w.CapabilityID = t.CapabilityID;
  w.Output = t.Output;
  w.Err = t.Err;
  w.ReadOnly = t.ReadOnly;
  w.Truncated = t.Truncated;
  w.DurationMs = t.DurationMs;
  w.Partial = t.Partial;
  w.ArgChars = t.ArgChars;
  w.Refreshed = t.Refreshed;
  w.ParentID = t.ParentID;
  w.Diff = t.Diff;
  w.Added = t.Added;
  w.Removed = t.Removed;
  // Without a profile the optional stays empty, and SetObject later leaves out the "profile" key.
  if (t.Profile) w.Profile = Profile{*t.Profile};
  return w;
}

}  // namespace

std::vector<MemoryCitation> ToWireMemoryCitations(
    const std::vector<provider::MemoryCitation>& citations) {
  std::vector<MemoryCitation> out;
  for (const auto& c : citations) {
    // A citation needs a source, an id or a note to be kept. One that has only line numbers or a
    // kind is dropped, so the result can be shorter than the input. The order of the rest is
    // unchanged.
    if (c.Source.empty() && c.ID.empty() && c.Note.empty()) continue;
    // Positional, with the id before the source. Several neighbouring values are strings, so
    // swapping two of them would still compile.
    out.push_back(MemoryCitation{c.ID, c.Source, c.LineStart, c.LineEnd, c.Note, c.Kind});
  }
  return out;
}

// Takes a plain pointer so that ToWire can pass an empty shared_ptr's get(). Null becomes an empty
// optional, and the usage object then has no "cacheDiagnostics" key.
std::optional<CacheDiagnostics> ToWireCacheDiagnostics(const event::CacheDiagnostics* d) {
  if (d == nullptr) return std::nullopt;
  return CacheDiagnostics{*d};
}

Ask ToWireAsk(const event::Ask& ask) {
  Ask w;
  w.ID = ask.ID;
  w.Questions.reserve(ask.Questions.size());
  for (const auto& q : ask.Questions) {
    AskQuestion wq{
        .ID = q.ID, .Header = q.Header, .Prompt = q.Prompt, .Options = {}, .Multi = q.Multi};
    wq.Options.reserve(q.Options.size());
    // Labels go out unchanged and in their original order, because an AskAnswer names the chosen
    // options by label.
    for (const auto& o : q.Options) wq.Options.push_back(AskOption{o.Label, o.Description});
    w.Questions.push_back(std::move(wq));
  }
  return w;
}

// Takes the fields one by one instead of an event record, so a caller needs no GuardianResult.
// Both pointers may be null.
Guardian ToWireGuardian(std::string_view id, std::string_view tool, std::string_view subject,
                        std::string_view outcome, std::string_view risk_level,
                        std::string_view user_authorization, std::string_view rationale,
                        int64_t duration_ms, const provider::Usage* usage,
                        const provider::Pricing* pricing) {
  Guardian g{
      .ID = std::string(id),
      .Tool = std::string(tool),
      .Subject = std::string(subject),
      .Outcome = std::string(outcome),
      .RiskLevel = std::string(risk_level),
      .UserAuthorization = std::string(user_authorization),
      .Rationale = std::string(rationale),
      .DurationMs = duration_ms,
      .Usage = std::nullopt,
  };
  if (usage != nullptr) {
    g.Usage = UsageCounts(*usage);
    // A cost is computed from token counts, so pricing passed without usage has no effect.
    if (pricing != nullptr) AddCost(*g.Usage, *usage, *pricing);
  }
  return g;
}

// Text, detail, reasoning and citations are copied for every kind. The switch adds what belongs to
// the kind: a Text event whose Tool happens to be filled still goes out without a tool.
Event ToWire(const event::Event& e) {
  using event::Kind;
  Event w;
  w.Kind = std::string(KindName(e.Kind));
  w.Text = e.Text;
  w.Detail = e.Detail;
  w.Reasoning = e.Reasoning;
  w.MemoryCitations = ToWireMemoryCitations(e.MemoryCitations);

  switch (e.Kind) {
    case Kind::ToolDispatch:
    case Kind::ToolResult:
    case Kind::ToolProgress:
      w.Tool = ToWireTool(e.Tool);
      break;
    case Kind::Usage:
      // Without a usage record nothing is filled in, not even the session totals, and the event
      // carries no "usage" object.
      if (e.Usage) {
        Usage u = UsageCounts(*e.Usage);
        u.Source = e.UsageSource;
        u.CacheDiagnostics = ToWireCacheDiagnostics(e.CacheDiagnostics.get());
        u.SessionCacheHitTokens = e.SessionHit;
        u.SessionCacheMissTokens = e.SessionMiss;
        // Usage without pricing still goes out, with its token counts but no computed cost.
        if (e.Pricing) AddCost(u, *e.Usage, *e.Pricing);
        w.Usage = std::move(u);
      }
      break;
    case Kind::Notice:
      w.Code = e.Code;
      // The level is set for notices only. Info is the enum's default value, so setting it for
      // other kinds would label every event "info".
      w.Level = e.Level == event::Level::Warn ? "warn" : "info";
      break;
    case Kind::ApprovalRequest: {
      const auto& a = e.Approval;
      // The raw JSON arguments in the event's RawInput are not carried over. The front end gets
      // the subject and the reason to show, and the id to answer with.
      Approval wa{.ID = a.ID,
                  .Tool = a.Tool,
                  .Subject = a.Subject,
                  .Reason = a.Reason,
                  .Fresh = a.Fresh,
                  .Kind = a.Kind,
                  .Recovery = std::nullopt};
      if (a.Recovery) wa.Recovery = RecoveryApproval{*a.Recovery};
      w.Approval = std::move(wa);
      break;
    }
    case Kind::AskRequest:
      w.Ask = ToWireAsk(e.Ask);
      break;
    case Kind::TurnDone:
      w.Outcome = e.Outcome;
      if (e.Readiness) w.Readiness = FinalReadiness{*e.Readiness};
      // The wire carries only the message text of the error, and only on the event that ends a
      // turn.
      if (e.Err) w.Err = e.Err.Message();
      break;
    case Kind::CompactionStarted:
    case Kind::CompactionDone:
      // Started and done events share one record. The values are positional, with summary before
      // archive, both strings.
      w.Compaction = Compaction{e.Compaction.Trigger, e.Compaction.Messages, e.Compaction.Summary,
                                e.Compaction.Archive};
      break;
    case Kind::Retrying:
      w.RetryAttempt = e.RetryAttempt;
      w.RetryMax = e.RetryMax;
      break;
    case Kind::GuardianAssessment: {
      const auto& g = e.Guardian;
      w.Guardian =
          ToWireGuardian(g.ID, g.Tool, g.Subject, g.Outcome, g.RiskLevel, g.UserAuthorization,
                         g.Rationale, g.DurationMs, g.Usage.get(), g.Pricing.get());
      break;
    }
    // TurnStarted, Reasoning, Text, Message, Phase, MCPSurfaceReady and Steer end up here, as the
    // common fields set above are all they send. A new kind with a payload needs its own case, or
    // the payload is silently left out.
    default:
      break;
  }
  return w;
}

// --- JSON ---

namespace {

template <class T>
void SetObject(Json& j, const char* key, const std::optional<T>& v) {
  // An empty optional adds no key at all, not a null. The ToJson overload is picked by the type of
  // the value, so a new nested record needs its own overload.
  if (v) j[key] = ToJson(*v);
}
template <class T>
Json List(const std::vector<T>& items) {
  // Starts as an explicit array so that an empty list is written as []. A default-constructed
  // value would be written as null.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}

}  // namespace

Json ToJson(const Profile& p) {
  // Starts as an explicit object, so a profile with no keys to write is still {} and not null. The
  // other overloads do the same.
  Json j = Json::object();
  base::PutText(j, "model", p.Model);
  base::PutText(j, "effort", p.Effort);
  return j;
}

// Direct assignment writes "name" and "readOnly" whatever their values, so a reader finds them on
// every tool, even when the name is empty or the flag is false.
Json ToJson(const Tool& t) {
  Json j = Json::object();
  base::PutText(j, "id", t.ID);
  j["name"] = t.Name;
  base::PutText(j, "args", t.Args);
  base::PutText(j, "resolvedName", t.ResolvedName);
  base::PutText(j, "capabilityId", t.CapabilityID);
  base::PutText(j, "output", t.Output);
  base::PutText(j, "err", t.Err);
  j["readOnly"] = t.ReadOnly;
  base::PutTrue(j, "truncated", t.Truncated);
  base::PutNumber(j, "durationMs", t.DurationMs);
  base::PutTrue(j, "partial", t.Partial);
  base::PutNumber(j, "argChars", t.ArgChars);
  base::PutTrue(j, "refreshed", t.Refreshed);
  base::PutText(j, "parentId", t.ParentID);
  base::PutText(j, "diff", t.Diff);
  base::PutNumber(j, "added", t.Added);
  base::PutNumber(j, "removed", t.Removed);
  SetObject(j, "profile", t.Profile);
  return j;
}

Json ToJson(const CacheDiagnostics& d) {
  Json j = Json::object();
  j["prefixHash"] = d.PrefixHash;
  j["prefixChanged"] = d.PrefixChanged;
  base::PutTexts(j, "prefixChangeReasons", d.PrefixChangeReasons);
  j["systemHash"] = d.SystemHash;
  j["toolsHash"] = d.ToolsHash;
  j["logRewriteVersion"] = d.LogRewriteVersion;
  j["toolSchemaTokens"] = d.ToolSchemaTokens;
  j["cacheMissTokens"] = d.CacheMissTokens;
  j["cacheHitTokens"] = d.CacheHitTokens;
  return j;
}

// The prompt, completion, total and cache counts and both session counts are assigned directly, so
// they are present even when zero.
Json ToJson(const Usage& u) {
  Json j = Json::object();
  j["promptTokens"] = u.PromptTokens;
  j["completionTokens"] = u.CompletionTokens;
  j["totalTokens"] = u.TotalTokens;
  j["cacheHitTokens"] = u.CacheHitTokens;
  j["cacheMissTokens"] = u.CacheMissTokens;
  base::PutNumber(j, "reasoningTokens", u.ReasoningTokens);
  base::PutText(j, "source", u.Source);
  SetObject(j, "cacheDiagnostics", u.CacheDiagnostics);
  j["sessionCacheHitTokens"] = u.SessionCacheHitTokens;
  j["sessionCacheMissTokens"] = u.SessionCacheMissTokens;
  base::PutNumber(j, "cost", u.Cost);
  base::PutText(j, "currency", u.Currency);
  base::PutNumber(j, "costUsd", u.CostUsd);
  return j;
}

// The keys of this record are in snake_case, while most of the event uses camelCase. They are part
// of the wire format, so making them uniform would break readers.
Json ToJson(const RecoveryApproval& r) {
  Json j = Json::object();
  base::PutText(j, "source_agent", r.SourceAgent);
  base::PutText(j, "failed_tool", r.FailedTool);
  base::PutText(j, "failed_summary", r.FailedSummary);
  base::PutText(j, "diagnosis", r.Diagnosis);
  base::PutText(j, "next_tool", r.NextTool);
  base::PutText(j, "next_action", r.NextAction);
  base::PutText(j, "change_kind", r.ChangeKind);
  base::PutText(j, "change_rationale", r.ChangeRationale);
  base::PutText(j, "review_rationale", r.ReviewRationale);
  base::PutText(j, "plan_before", r.PlanBefore);
  base::PutText(j, "plan_after", r.PlanAfter);
  base::PutTrue(j, "can_grant_task", r.CanGrantTask);
  base::PutText(j, "task_grant_scope", r.TaskGrantScope);
  return j;
}

// The id, tool and subject are present in every request, even when empty.
Json ToJson(const Approval& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["tool"] = a.Tool;
  j["subject"] = a.Subject;
  base::PutText(j, "reason", a.Reason);
  base::PutTrue(j, "fresh", a.Fresh);
  base::PutText(j, "kind", a.Kind);
  SetObject(j, "recovery", a.Recovery);
  return j;
}

Json ToJson(const AskOption& o) {
  Json j = Json::object();
  j["label"] = o.Label;
  base::PutText(j, "description", o.Description);
  return j;
}

Json ToJson(const AskQuestion& q) {
  Json j = Json::object();
  base::PutText(j, "id", q.ID);
  base::PutText(j, "header", q.Header);
  j["prompt"] = q.Prompt;
  // Always written, so a question without options has "options": [] and a reader can loop over it
  // without testing for the key.
  j["options"] = List(q.Options);
  base::PutTrue(j, "multi", q.Multi);
  return j;
}

Json ToJson(const Ask& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["questions"] = List(a.Questions);
  return j;
}

Json ToJson(const Compaction& c) {
  Json j = Json::object();
  base::PutText(j, "trigger", c.Trigger);
  base::PutNumber(j, "messages", c.Messages);
  base::PutText(j, "summary", c.Summary);
  base::PutText(j, "archive", c.Archive);
  return j;
}

// Mixes in snake_case keys too: the duration is "duration_ms" here but "durationMs" on a tool.
Json ToJson(const Guardian& g) {
  Json j = Json::object();
  j["id"] = g.ID;
  j["tool"] = g.Tool;
  j["subject"] = g.Subject;
  j["outcome"] = g.Outcome;
  base::PutText(j, "risk_level", g.RiskLevel);
  base::PutText(j, "user_authorization", g.UserAuthorization);
  base::PutText(j, "rationale", g.Rationale);
  base::PutNumber(j, "duration_ms", g.DurationMs);
  // Uses the same writer as usage events, so the nested object also contains the session count
  // keys, which ToWireGuardian does not set.
  SetObject(j, "usage", g.Usage);
  return j;
}

Json ToJson(const FinalReadiness& r) {
  Json j = Json::object();
  base::PutNumber(j, "attempts", r.Attempts);
  base::PutTexts(j, "missing", r.Missing);
  return j;
}

Json ToJson(const MemoryCitation& c) {
  Json j = Json::object();
  base::PutText(j, "id", c.ID);
  // Written even when empty, which happens when a citation was kept for its id or note alone.
  j["source"] = c.Source;
  base::PutNumber(j, "lineStart", c.LineStart);
  base::PutNumber(j, "lineEnd", c.LineEnd);
  base::PutText(j, "note", c.Note);
  base::PutText(j, "kind", c.Kind);
  return j;
}

// Only "kind" is certain to be present. An event built by ToWire has at most one of the nested
// payload objects, because each case of its switch fills at most one.
Json ToJson(const Event& e) {
  Json j = Json::object();
  j["kind"] = e.Kind;
  base::PutText(j, "text", e.Text);
  base::PutText(j, "detail", e.Detail);
  base::PutText(j, "code", e.Code);
  base::PutText(j, "reasoning", e.Reasoning);
  // Tested here because List would turn an empty vector into [], and the key is meant to be absent
  // when there are no citations.
  if (!e.MemoryCitations.empty()) j["memoryCitations"] = List(e.MemoryCitations);
  base::PutText(j, "level", e.Level);
  SetObject(j, "tool", e.Tool);
  SetObject(j, "usage", e.Usage);
  SetObject(j, "approval", e.Approval);
  SetObject(j, "ask", e.Ask);
  SetObject(j, "compaction", e.Compaction);
  SetObject(j, "guardian", e.Guardian);
  base::PutText(j, "err", e.Err);
  base::PutText(j, "outcome", e.Outcome);
  SetObject(j, "readiness", e.Readiness);
  base::PutNumber(j, "retryAttempt", e.RetryAttempt);
  base::PutNumber(j, "retryMax", e.RetryMax);
  return j;
}

}  // namespace kestovan::eventwire
