// The agent event: the one record through which everything that happens in a conversation
// reaches a front end, and the sinks that consume it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "provider/types.h"

namespace kestovan::event {

// What happened. The values are fixed; their wire names are in eventwire.
enum class Kind : int {
  TurnStarted = 0,
  Reasoning = 1,
  Text = 2,
  Message = 3,
  ToolDispatch = 4,
  ToolResult = 5,
  Usage = 6,
  Notice = 7,
  Phase = 8,
  ApprovalRequest = 9,
  AskRequest = 10,
  TurnDone = 11,
  CompactionStarted = 12,
  CompactionDone = 13,
  ToolProgress = 14,
  MCPSurfaceReady = 15,
  Retrying = 16,
  Steer = 17,
  GuardianAssessment = 18,
};

// The level of a "notice" event.
enum class Level : int {
  Info = 0,
  Warn = 1,
};

// The file change a tool call makes.
struct FileDiff {
  std::string Diff;  // unified diff
  int64_t Added = 0;
  int64_t Removed = 0;

  bool operator==(const FileDiff&) const = default;
};

// The model and reasoning effort a subagent runs with.
struct Profile {
  std::string Model;
  std::string Effort;

  bool operator==(const Profile&) const = default;
};

// The tool call an event is about. The diff fields read as fields of the tool.
struct Tool : FileDiff {
  std::string ID;
  std::string Name;  // as the model called it
  std::string Args;  // JSON text
  std::string ResolvedName;
  std::string CapabilityID;
  std::string Output;
  std::string Err;
  bool ReadOnly = false;
  bool Truncated = false;
  int64_t DurationMs = 0;
  bool Partial = false;    // arguments still streaming
  int64_t ArgChars = 0;    // bytes of arguments received so far
  bool Refreshed = false;  // repeats an earlier dispatch with the resolved tool
  std::string ParentID;    // the parent agent's tool call when a subagent produced the event
  std::shared_ptr<const event::Profile> Profile;
};

struct RecoveryApproval {
  std::string SourceAgent;
  std::string FailedTool;
  std::string FailedSummary;
  std::string Diagnosis;
  std::string NextTool;
  std::string NextAction;
  std::string ChangeKind;
  std::string ChangeRationale;
  std::string ReviewRationale;
  std::string PlanBefore;
  std::string PlanAfter;
  bool CanGrantTask = false;
  std::string TaskGrantScope;

  bool operator==(const RecoveryApproval&) const = default;
};

struct Approval {
  std::string ID;  // the id the front end answers with
  std::string Tool;
  std::string Subject;  // what is to be approved: a command, a path
  std::string Reason;
  std::string RawInput;  // the call's raw JSON arguments
  bool Fresh = false;    // no remembered or automatic approval may answer it
  std::string Kind;      // empty for a tool approval, "recovery" for a recovery step
  std::shared_ptr<const RecoveryApproval> Recovery;
};

struct AskOption {
  std::string Label;
  std::string Description;

  bool operator==(const AskOption&) const = default;
};

struct AskQuestion {
  std::string ID;
  std::string Header;
  std::string Prompt;
  std::vector<AskOption> Options;
  bool Multi = false;

  bool operator==(const AskQuestion&) const = default;
};

struct Ask {
  std::string ID;
  std::vector<AskQuestion> Questions;

  bool operator==(const Ask&) const = default;
};

// The reply to an Ask, travelling from the front end to the asker.
struct AskAnswer {
  std::string QuestionID;
  std::vector<std::string> Selected;  // labels, in order

  bool operator==(const AskAnswer&) const = default;
};

struct Compaction {
  std::string Trigger;  // such as "manual"
  int64_t Messages = 0;
  std::string Summary;
  std::string Archive;

  bool operator==(const Compaction&) const = default;
};

struct GuardianResult {
  std::string ID;
  std::string Tool;
  std::string Subject;
  std::string Outcome;
  std::string RiskLevel;
  std::string UserAuthorization;
  std::string Rationale;
  int64_t DurationMs = 0;
  std::shared_ptr<const provider::Usage> Usage;
  std::shared_ptr<const provider::Pricing> Pricing;
};

struct CacheDiagnostics {
  std::string PrefixHash;
  bool PrefixChanged = false;
  std::vector<std::string> PrefixChangeReasons;
  std::string SystemHash;
  std::string ToolsHash;
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t CacheHitTokens = 0;

  bool operator==(const CacheDiagnostics&) const = default;
};

struct FinalReadiness {
  int64_t Attempts = 0;
  std::vector<std::string> Missing;

  bool operator==(const FinalReadiness&) const = default;
};

// One event. A value: producers build a fresh one per emission, and the records behind the
// references are not changed after emitting, so a sink may keep them.
struct Event {
  event::Kind Kind = event::Kind::TurnStarted;
  std::string Text;
  std::string Detail;
  std::string Code;
  std::string Reasoning;
  std::vector<provider::MemoryCitation> MemoryCitations;
  event::Tool Tool;
  std::shared_ptr<const provider::Usage> Usage;
  std::shared_ptr<const provider::Pricing> Pricing;
  std::string Source;       // "planner" or "executor" in a planner/executor pair
  std::string UsageSource;  // "executor", "compaction", "capability-router", "subagent", "host"
  std::shared_ptr<const event::CacheDiagnostics> CacheDiagnostics;
  int64_t SessionHit = 0;
  int64_t SessionMiss = 0;
  event::Level Level = event::Level::Info;
  event::Approval Approval;
  event::Ask Ask;
  base::Error Err;
  bool Cancelled = false;
  std::string Outcome;  // "final_readiness", "recovery_paused" or empty
  std::shared_ptr<const FinalReadiness> Readiness;
  event::Compaction Compaction;
  GuardianResult Guardian;
  int64_t RetryAttempt = 0;
  int64_t RetryMax = 0;
};

// The result of a final-answer readiness audit: "allowed", "blocked" or "errored".
using ReadinessAuditResult = std::string;

// One final-answer readiness audit, with the counts of what was missing.
struct ReadinessAudit {
  ReadinessAuditResult Result;
  bool Recovered = false;  // allowed after having been blocked earlier in the turn
  int64_t MissingProjectChecks = 0;
  int64_t IncompleteTodos = 0;
  int64_t CommandMismatchMissing = 0;
  int64_t MissingAcceptanceCriteria = 0;
  int64_t MissingVerification = 0;
  int64_t MissingReview = 0;
  int64_t MissingSignoff = 0;
  int64_t MissingActionEvidence = 0;
  int64_t MissingMutation = 0;
  int64_t MissingCapabilities = 0;

  bool operator==(const ReadinessAudit&) const = default;
};

// Consumes events. Implementations accept events from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(Event e) = 0;
};

// The optional second interface of a sink that wants readiness audits.
class ReadinessAuditSink {
 public:
  virtual ~ReadinessAuditSink() = default;
  virtual void RecordReadinessAudit(const ReadinessAudit& audit) = 0;
};

// A function that is a sink. A null function does nothing. No locking of its own.
class FuncSink final : public Sink {
 public:
  FuncSink() = default;
  explicit FuncSink(std::function<void(Event)> fn) : fn_(std::move(fn)) {}
  void Emit(Event e) override;

 private:
  std::function<void(Event)> fn_;
};

// The process-wide sink that drops every event.
std::shared_ptr<Sink> Discard();

// A wrapper that runs every Emit and RecordReadinessAudit of the inner sink under one lock, so
// the inner sink sees one call at a time. An absent (null) sink gives the discarding sink.
std::shared_ptr<Sink> Sync(std::shared_ptr<Sink> sink);

// Hands the audit to the sink when it is present and implements ReadinessAuditSink.
void RecordReadinessAudit(const std::shared_ptr<Sink>& sink, const ReadinessAudit& audit);

}  // namespace kestovan::event
