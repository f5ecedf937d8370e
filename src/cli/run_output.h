// The machine-readable output of one-shot runs ("kestovan run", "-p"): one event sink that sees
// every event of the run, keeps the totals it needs, writes streamed records as events arrive
// and the closing record when the run ends.
//
// Forms: "text" (with --print: the final answer only), "json" (one result record at the end),
// "stream-json" (every event in its wire form, then the result record) and "events-jsonl" (a
// redacted, versioned record per event with opaque tool ids and names, then a run-done record).
// Every record is one JSON line, written by one write call and flushed with it; the first write
// error stops all further output and is what Finalize returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::cli {

enum class runOutputFormat { Text, JSON, StreamJSON, EventsJSONL };

// "text", "json", "stream-json" or "events-jsonl".
std::string_view runOutputFormatName(runOutputFormat format);

// The value of "--output-format": trimmed and lower-cased, "text", "json" or "stream-json";
// otherwise "unknown output format %q (want text, json, or stream-json)" with the value as given.
// "events-jsonl" is chosen only by the run's own switch.
base::Result<runOutputFormat> parseRunOutputFormat(std::string_view text);

// How a run ended (from its error).
struct runCompletion {
  std::string Outcome;  // "recovery_paused" or empty
  std::string Subtype;  // "success", "recovery_paused" or "error_during_execution"
  bool IsError = false;
  int ExitCode = 0;
};

// No error: success (0). The agent's recovery pause, or an error wrapping it: "recovery_paused",
// not an error (0). Anything else: "error_during_execution" (1).
runCompletion classifyRunCompletion(const base::Error& err);

// A currency label as a code: trimmed and upper-cased; empty, "¥", "￥", "RMB", "CNH", "CNY" give
// "CNY"; "$", "US$", "USD" give "USD"; any other three-byte label itself (upper-cased); anything
// else the trimmed label unchanged.
std::string pricingCurrencyCode(std::string_view label);

// Where records go: the whole text of one record per call, written and flushed before the call
// returns; an error stops the output.
using outputWriter = std::function<base::Error(std::string_view)>;

// Writes to a file descriptor (standard output), going on after short writes; a failed write
// reads "write output: <reason>" (a closed pipe: "write output: broken pipe").
outputWriter fdOutputWriter(int fd);

// Token totals of the run, as the result record's "usage".
struct runResultUsage {
  int64_t InputTokens = 0;               // prompt tokens
  int64_t OutputTokens = 0;              // completion tokens
  int64_t CacheReadInputTokens = 0;      // cache hits
  int64_t CacheCreationInputTokens = 0;  // cache misses
};

// A record of "events-jsonl"; every member after Kind is left out when it is zero or empty.
struct machineEventRecord {
  int64_t Sequence = 0;
  std::string Kind;
  std::string Code;
  std::string Level;
  std::string ToolID;
  std::string ToolName;
  bool ToolReadOnly = false;
  bool ToolError = false;
  bool ToolTruncated = false;
  int64_t ToolDurationMs = 0;
  bool HasUsage = false;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  std::string ApprovalID;
  std::string ApprovalKind;
  std::string AskID;
  std::string Outcome;
  bool Cancelled = false;
  bool Error = false;
  int64_t RetryAttempt = 0;
  int64_t RetryMax = 0;
  std::string CompactionType;
  int64_t CompactionMessages = 0;
  std::string GuardianResult;
  std::string GuardianRisk;
};

base::Json ToJson(const machineEventRecord& r);

// The opaque stand-in for value in map: empty for an empty value, the stored one for a value seen
// before, else prefix + "_" + the raised counter (tool_1, tool_2, ...).
std::string machineOpaqueValue(std::map<std::string, std::string>& map, int64_t& counter,
                               std::string_view prefix, const std::string& value);

// The run output sink. One per run, fed by every event, closed by exactly one Finalize (also
// after a failed controller build). Every call holds the sink's lock, so records never
// interleave.
class runOutputSink final : public event::Sink {
 public:
  runOutputSink(runOutputFormat format, outputWriter out, base::Clock& clock = base::RealClock());

  void Emit(event::Event e) override;

  // Writes the closing output: "text" the final answer and a line feed (when there is one);
  // "json" and "stream-json" the result record; "events-jsonl" the run-done record. Returns the
  // first write error, stored or new; after a stored one nothing is written.
  //
  // Costs: "total_cost" and "currency" hold the run's total in the one currency all priced usage
  // was billed in; when usage was billed in several currencies no single total exists, so
  // "currency" is left out and "total_cost" is 0. "total_cost_usd" is always the sum of the
  // costs billed in US dollars. Mixed currencies never suppress the record.
  base::Error Finalize(std::string_view session_id, base::Time start, const base::Error& run_err);

  // The record of one event for "events-jsonl" (sequence is the number it is written with).
  machineEventRecord machineEventRecordFor(int64_t sequence, const event::Event& e);

 private:
  base::Error writeRecord(const base::Json& record);
  void addUsage(const event::Event& e);

  std::mutex mu_;
  const runOutputFormat format_;
  const outputWriter out_;
  base::Clock& clock_;
  std::string final_;
  runResultUsage usage_;
  double cost_ = 0;
  double cost_usd_ = 0;
  std::string currency_;
  bool mixed_currencies_ = false;
  int64_t turns_ = 0;
  int64_t sequence_ = 0;
  std::map<std::string, std::string> machine_tool_ids_;
  std::map<std::string, std::string> machine_tool_names_;
  int64_t next_machine_tool_id_ = 0;
  int64_t next_machine_tool_name_ = 0;
  std::string line_;  // the record being written, kept to reuse its buffer
  base::Error err_;
};

}  // namespace kestovan::cli
