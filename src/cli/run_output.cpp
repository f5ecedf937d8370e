/*
 * Turns the events of a run into its output, as plain text, one JSON result or a stream of JSON
 * lines. For every format, runOutputSink collects the last message, the usage and the number of
 * turns; the two streaming formats also write a line for each event as it comes. Finalize belongs
 * after the last event and adds the closing text or record from what was collected. One mutex
 * guards this state, and a write error is stored, stops all further output and is returned by
 * Finalize.
 */
#include "cli/run_output.h"

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/format.h"
#include "eventwire/wire.h"
#include "fileutil/fd.h"

namespace kestovan::cli {

std::string_view runOutputFormatName(runOutputFormat format) {
  switch (format) {
    case runOutputFormat::Text:
      return "text";
    case runOutputFormat::JSON:
      return "json";
    case runOutputFormat::StreamJSON:
      return "stream-json";
    case runOutputFormat::EventsJSONL:
      return "events-jsonl";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new format is not handled.
  return "text";
}

// Case and outer spaces are ignored, so " JSON " is accepted. The events-jsonl format has a name
// above but cannot be chosen through this function. The error quotes the text as given, before
// trimming.
base::Result<runOutputFormat> parseRunOutputFormat(std::string_view text) {
  const std::string v = base::ToLowerASCII(base::TrimSpace(text));
  if (v == "text") return runOutputFormat::Text;
  if (v == "json") return runOutputFormat::JSON;
  if (v == "stream-json") return runOutputFormat::StreamJSON;
  return base::Fail(base::Errorf("unknown output format {} (want text, json, or stream-json)",
                                 base::Quote(text)));
}

runCompletion classifyRunCompletion(const base::Error& err) {
  if (!err) return {"", "success", false, 0};
  // A recovery pause arrives as an error value, so it has to be picked out before the general
  // case; it is reported as a stop, not as a failure.
  if (base::As<agent::RecoveryPauseError>(err) != nullptr) {
    return {"recovery_paused", "recovery_paused", false, 0};
  }
  return {"", "error_during_execution", true, 1};
}

// Maps a price label to a currency code so that different spellings compare equal in addUsage. An
// empty label counts as CNY, and " usd " becomes "USD". A label that fits no rule comes back
// trimmed but with its case kept, so "Euro" stays "Euro".
std::string pricingCurrencyCode(std::string_view label) {
  const std::string_view trimmed = base::TrimSpace(label);
  const std::string code = base::ToUpperASCII(trimmed);
  if (code.empty() || code == "\u00a5" || code == "\uffe5" || code == "RMB" || code == "CNH" ||
      code == "CNY") {
    return "CNY";
  }
  if (code == "$" || code == "US$" || code == "USD") return "USD";
  // The size is in bytes and no list of codes is consulted: "eur" gives "EUR", but so would any
  // other three-byte label.
  if (code.size() == 3) return code;
  return std::string(trimmed);
}

// The writer keeps only the descriptor's number and never closes it, so the caller must keep it
// open for as long as the writer is used.
outputWriter fdOutputWriter(int fd) {
  return [fd](std::string_view data) -> base::Error {
    // The result is an errno value, with 0 for success, and is turned into an error that says what
    // was being done.
    if (int err = fileutil::WriteAll(fd, data); err != 0) {
      return base::ErrnoError("write output", err);
    }
    return {};
  };
}

namespace {

// This helper and the next two leave out empty, zero and false values, so a reader must take a
// missing key as that value.
void runOutputSetString(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void runOutputSetInt(base::Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void runOutputSetBool(base::Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

bool runOutputIsToolEvent(event::Kind kind) {
  return kind == event::Kind::ToolDispatch || kind == event::Kind::ToolResult ||
         kind == event::Kind::ToolProgress;
}

// The number of whole milliseconds from start to now; never negative.
int64_t runOutputDurationMs(base::Clock& clock, base::Time start) {
  // If the clock now stands before the start, the difference is negative and is reported as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start);
  return std::max<int64_t>(ms.count(), 0);
}

}  // namespace

base::Json ToJson(const machineEventRecord& r) {
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["sequence"] = r.Sequence;
  j["kind"] = r.Kind;
  runOutputSetString(j, "code", r.Code);
  runOutputSetString(j, "level", r.Level);
  runOutputSetString(j, "tool_id", r.ToolID);
  runOutputSetString(j, "tool_name", r.ToolName);
  runOutputSetBool(j, "tool_read_only", r.ToolReadOnly);
  runOutputSetBool(j, "tool_error", r.ToolError);
  runOutputSetBool(j, "tool_truncated", r.ToolTruncated);
  runOutputSetInt(j, "tool_duration_ms", r.ToolDurationMs);
  // The usage object depends on the flag, not on the numbers, so usage that is all zeros still
  // differs from no usage.
  if (r.HasUsage) {
    j["usage"] = base::Json{{"input_tokens", r.InputTokens},
                            {"output_tokens", r.OutputTokens},
                            {"cache_hit_tokens", r.CacheHitTokens},
                            {"cache_miss_tokens", r.CacheMissTokens}};
  }
  runOutputSetString(j, "approval_id", r.ApprovalID);
  runOutputSetString(j, "approval_kind", r.ApprovalKind);
  runOutputSetString(j, "ask_id", r.AskID);
  runOutputSetString(j, "outcome", r.Outcome);
  runOutputSetBool(j, "cancelled", r.Cancelled);
  runOutputSetBool(j, "error", r.Error);
  runOutputSetInt(j, "retry_attempt", r.RetryAttempt);
  runOutputSetInt(j, "retry_max", r.RetryMax);
  runOutputSetString(j, "compaction_type", r.CompactionType);
  runOutputSetInt(j, "compaction_messages", r.CompactionMessages);
  runOutputSetString(j, "guardian_result", r.GuardianResult);
  runOutputSetString(j, "guardian_risk", r.GuardianRisk);
  return j;
}

std::string machineOpaqueValue(std::map<std::string, std::string>& map, int64_t& counter,
                               std::string_view prefix, const std::string& value) {
  if (value.empty()) return {};
  if (auto it = map.find(value); it != map.end()) return it->second;
  ++counter;
  std::string opaque = std::string(prefix) + "_" + std::to_string(counter);
  map.emplace(value, opaque);
  return opaque;
}

runOutputSink::runOutputSink(runOutputFormat format, outputWriter out, base::Clock& clock)
    : format_(format), out_(std::move(out)), clock_(clock) {}

machineEventRecord runOutputSink::machineEventRecordFor(int64_t sequence, const event::Event& e) {
  machineEventRecord r;
  r.Sequence = sequence;
  const auto names = eventwire::KindNames();
  const int kind = static_cast<int>(e.Kind);
  // The kind's number is the index into the name table, so the table must follow the order of the
  // enumeration. A number beyond the table gives "unknown" instead of a read out of range.
  r.Kind = kind >= 0 && static_cast<size_t>(kind) < names.size() ? std::string(names[kind])
                                                                 : std::string("unknown");
  if (runOutputIsToolEvent(e.Kind)) {
    r.ToolID = machineOpaqueValue(machine_tool_ids_, next_machine_tool_id_, "tool", e.Tool.ID);
    r.ToolName =
        machineOpaqueValue(machine_tool_names_, next_machine_tool_name_, "tool_name", e.Tool.Name);
    r.ToolReadOnly = e.Tool.ReadOnly;
    r.ToolError = !e.Tool.Err.empty();
    r.ToolTruncated = e.Tool.Truncated;
    r.ToolDurationMs = e.Tool.DurationMs;
    return r;
  }
  switch (e.Kind) {
    case event::Kind::Notice:
      r.Code = e.Code;
      r.Level = e.Level == event::Level::Warn ? "warn" : "info";
      break;
    case event::Kind::Usage:
      if (e.Usage) {
        r.HasUsage = true;
        r.InputTokens = e.Usage->PromptTokens;
        r.OutputTokens = e.Usage->CompletionTokens;
        r.CacheHitTokens = e.Usage->CacheHitTokens;
        r.CacheMissTokens = e.Usage->CacheMissTokens;
      }
      break;
    case event::Kind::ApprovalRequest:
      r.ApprovalID = e.Approval.ID;
      r.ApprovalKind = e.Approval.Kind;
      break;
    case event::Kind::AskRequest:
      r.AskID = e.Ask.ID;
      break;
    case event::Kind::TurnDone:
      r.Outcome = e.Outcome;
      r.Cancelled = e.Cancelled;
      // Only the presence of an error is recorded, not its message.
      r.Error = static_cast<bool>(e.Err);
      break;
    case event::Kind::Retrying:
      r.RetryAttempt = e.RetryAttempt;
      r.RetryMax = e.RetryMax;
      break;
    case event::Kind::CompactionStarted:
    case event::Kind::CompactionDone:
      r.CompactionType = e.Compaction.Trigger;
      r.CompactionMessages = e.Compaction.Messages;
      break;
    case event::Kind::GuardianAssessment:
      r.GuardianResult = e.Guardian.Outcome;
      r.GuardianRisk = e.Guardian.RiskLevel;
      break;
    // Other kinds carry just their sequence number and name.
    default:
      break;
  }
  return r;
}

// Writes one record as one line. The writer gets a view of line_, which the next record
// overwrites, so it must not keep that view. The caller holds the lock.
base::Error runOutputSink::writeRecord(const base::Json& record) {
  line_ = base::WriteJson(record, {.escape_html = true, .trailing_newline = true});
  if (auto err = out_(line_)) err_ = err;
  return err_;
}

void runOutputSink::addUsage(const event::Event& e) {
  if (!e.Usage) return;
  const provider::Usage& u = *e.Usage;
  usage_.InputTokens += u.PromptTokens;
  usage_.OutputTokens += u.CompletionTokens;
  usage_.CacheReadInputTokens += u.CacheHitTokens;
  usage_.CacheCreationInputTokens += u.CacheMissTokens;
  // Unpriced usage still counts towards the tokens above, but touches neither cost nor currency.
  if (!e.Pricing) return;
  const double cost = e.Pricing->Cost(u);
  cost_ += cost;
  const std::string code = pricingCurrencyCode(e.Pricing->Currency);
  if (code == "USD") cost_usd_ += cost;
  // The first priced event sets the currency, and a later different one marks the run as mixed for
  // good. Labels are compared as codes, so "RMB" after "CNY" is not a mix.
  if (currency_.empty()) {
    currency_ = code;
  } else if (code != currency_) {
    mixed_currencies_ = true;
  }
}

void runOutputSink::Emit(event::Event e) {
  std::lock_guard lock(mu_);
  // Each message replaces the one before, so the result is the last message and not the whole
  // conversation.
  if (e.Kind == event::Kind::Message) final_ = e.Text;
  if (e.Kind == event::Kind::Usage) addUsage(e);
  if (e.Kind == event::Kind::TurnDone) ++turns_;
  // Nothing is written after a failed write. The error waits in err_ for Finalize, which is why
  // the results of the writes below are dropped.
  if (err_) return;
  if (format_ == runOutputFormat::StreamJSON) {
    (void)writeRecord(eventwire::ToJson(eventwire::ToWire(e)));
  } else if (format_ == runOutputFormat::EventsJSONL) {
    // Raised before use, so the first record has number 1.
    ++sequence_;
    (void)writeRecord(ToJson(machineEventRecordFor(sequence_, e)));
  }
}

// The returned error concerns the output only; the run's own error shapes the record but is not
// returned.
base::Error runOutputSink::Finalize(std::string_view session_id, base::Time start,
                                    const base::Error& run_err) {
  std::lock_guard lock(mu_);
  // An earlier write error wins, and no closing record is added to a broken stream.
  if (err_) return err_;
  if (format_ == runOutputFormat::Text) {
    // Without a message nothing is written, not even a line feed, and a failed run does not print
    // its error here.
    if (final_.empty()) return {};
    if (auto err = out_(final_ + "\n")) err_ = err;
    return err_;
  }
  const runCompletion completion = classifyRunCompletion(run_err);
  const int64_t duration_ms = runOutputDurationMs(clock_, start);
  // A run that did not fail but had no TurnDone event is reported as one turn; a failed one keeps
  // its 0.
  const int64_t turns = turns_ == 0 && !completion.IsError ? 1 : turns_;

  base::Json j = base::Json::object();
  if (format_ == runOutputFormat::EventsJSONL) {
    // The closing record continues the events' numbering: after five events it is number 6.
    ++sequence_;
    j["schema_version"] = 1;
    j["sequence"] = sequence_;
    j["kind"] = "run_done";
    if (!session_id.empty()) j["session_id"] = session_id;
    j["ok"] = !completion.IsError;
    j["duration_ms"] = duration_ms;
    j["num_turns"] = turns;
    j["usage"] = base::Json{{"input_tokens", usage_.InputTokens},
                            {"output_tokens", usage_.OutputTokens},
                            {"cache_hit_tokens", usage_.CacheReadInputTokens},
                            {"cache_miss_tokens", usage_.CacheCreationInputTokens}};
    return writeRecord(j);
  }
  std::string result = final_;
  // The error text only fills an empty result. If a message had already arrived before the
  // failure, that message is kept.
  if (result.empty() && completion.IsError && run_err) result = run_err.Message();
  j["type"] = "result";
  j["subtype"] = completion.Subtype;
  j["is_error"] = completion.IsError;
  j["duration_ms"] = duration_ms;
  j["num_turns"] = turns;
  j["result"] = result;
  if (!session_id.empty()) j["session_id"] = session_id;
  // Amounts in different currencies cannot be added, so a mixed run reports 0 and no currency.
  // With 0.02 in USD and 0.1 in CNY, total_cost is 0 while total_cost_usd is still 0.02.
  j["total_cost"] = mixed_currencies_ ? 0.0 : cost_;
  if (!mixed_currencies_ && !currency_.empty()) j["currency"] = currency_;
  j["total_cost_usd"] = cost_usd_;
  j["usage"] = base::Json{{"input_tokens", usage_.InputTokens},
                          {"output_tokens", usage_.OutputTokens},
                          {"cache_read_input_tokens", usage_.CacheReadInputTokens},
                          {"cache_creation_input_tokens", usage_.CacheCreationInputTokens}};
  return writeRecord(j);
}

}  // namespace kestovan::cli
