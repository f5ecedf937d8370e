// The turn's evidence: one Receipt per tool call the agent made, kept in call order by a Ledger,
// and the context values through which the ledger and its companions reach the tools.
//
// Receipts are immutable once recorded: the ledger stores them behind shared pointers to const,
// so a copy of the list (Summary, the multi-pass queries) is a list of pointers and shares the
// paths, todos and argument bytes with the ledger. Record does its normalisation and copying
// before it takes the lock; queries with several passes copy the list under the lock and
// evaluate the copy after releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "evidence/todo.h"
#include "provider/types.h"

namespace kestovan::evidence {

// One recorded tool call. JSON form (ToJson): keys in field order, "tool_name" and "success"
// always written, the others omitted when empty; "args" embedded as raw JSON.
struct Receipt {
  std::string ToolName;
  std::string Args;  // the argument object, byte for byte
  std::string Profile;
  bool Success = false;
  std::string Command;
  std::string Step;
  bool StepProof = false;
  std::optional<TodoStepMatch> TodoStep;
  std::vector<std::string> Paths;
  bool Read = false;
  bool Write = false;
  bool Mutation = false;
  std::vector<TodoItem> Todos;
  int64_t OutputBytes = 0;

  bool operator==(const Receipt&) const = default;
};

using ReceiptPtr = std::shared_ptr<const Receipt>;
using ReceiptList = std::vector<ReceiptPtr>;

// The receipt's serialised form (compact JSON).
std::string ReceiptJson(const Receipt& r);

// One background job whose finished evidence a ledger has taken over.
struct BackgroundLease {
  std::string Session;
  std::string JobID;

  bool operator==(const BackgroundLease&) const = default;
};

// Evidence of a child run (subagent, parallel task, background job) carried to a parent ledger.
struct ChildEvidenceSummary {
  ReceiptList Receipts;

  // Wraps plain receipts (as built by ReceiptFromToolCall) into a summary.
  static ChildEvidenceSummary FromReceipts(std::vector<Receipt> receipts);

  // Some receipt is both successful and a mutation.
  bool HasMutation() const;
  // The distinct non-empty paths of the successful mutations, ascending by bytes.
  std::vector<std::string> MutationPaths() const;
};

// Kept by the agent turn loop for the current delivery scope; persisted by the controller under
// "deliveryCheckpoint" (keys as below, all omitted when empty).
struct DeliveryCheckpoint {
  std::string ScopeID;               // "scopeID"
  bool CriteriaEstablished = false;  // "criteriaEstablished"
  bool WorkObserved = false;         // "workObserved"
  bool MutationObserved = false;     // "mutationObserved"
  bool PendingMutation = false;      // "pendingMutation"

  bool operator==(const DeliveryCheckpoint&) const = default;
};

using ReadinessAuditResult = std::string;
inline constexpr std::string_view kReadinessAllowed = "allowed";
inline constexpr std::string_view kReadinessBlocked = "blocked";
inline constexpr std::string_view kReadinessErrored = "errored";

// One final-answer readiness decision, with counts of what was missing.
struct ReadinessAudit {
  ReadinessAuditResult Result;
  bool Recovered = false;
  int MissingProjectChecks = 0;
  int IncompleteTodos = 0;
  int CommandMismatchMissing = 0;
  int MissingAcceptanceCriteria = 0;
  int MissingVerification = 0;
  int MissingReview = 0;
  int MissingSignoff = 0;
  int MissingActionEvidence = 0;
  int MissingMutation = 0;
  int MissingCapabilities = 0;
};

// Call classification (pure).
bool IsNonMutationMetaTool(std::string_view name);
bool ToolCallMutates(std::string_view name, std::string_view args, bool read_only);
bool ToolCallRequiresDeliveryCriteria(std::string_view name, std::string_view args, bool read_only);
// A receipt of one tool call; Paths are as extracted (normalised only when recorded).
Receipt ReceiptFromToolCall(std::string_view name, std::string_view args, bool success,
                            bool read_only);

class ReviewReport;

// The evidence of one agent's turn. Safe for concurrent use. An absent ledger is a null
// shared_ptr (FromContext without one); holders test it, and its answers are the empty ones.
class Ledger {
 public:
  Ledger() = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Appends a normalised copy; a "complete_step" receipt gets the todo entry its step resolves
  // to in the latest successful "todo_write".
  void Record(Receipt r);
  void Reset();
  size_t Len() const;
  ChildEvidenceSummary Summary() const;
  // Records the child's receipts in order, leaving out "ask", "todo_write" and "complete_step".
  void MergeChild(const ChildEvidenceSummary& child);
  void MergeChildren(std::span<const ChildEvidenceSummary> children);

  // False when the same (session, job) pair is already noted.
  bool NoteBackgroundLease(std::string_view session, std::string_view job_id);
  std::vector<BackgroundLease> BackgroundLeases() const;
  void ResetBackgroundLeases();

  // A copy of the receipt list taken under the lock (pointers; receipts are shared).
  ReceiptList Snapshot() const;

  // Review reports and read evidence.
  struct StructuredReview {
    bool found = false;
    bool blocking = false;
    std::shared_ptr<const ReviewReport> report;
  };
  StructuredReview HasStructuredReviewAfter(std::string_view kind, int64_t after,
                                            std::span<const std::string> paths) const;
  bool HasSuccessfulStructuredReviewAfter(std::string_view kind, int64_t after,
                                          std::span<const std::string> paths) const;
  bool HasSuccessfulReviewReportOfKind(std::string_view kind) const;
  bool HasReadEvidenceForPath(std::string_view path) const;
  std::string MutationRiskAfter(int64_t index) const;
  std::vector<std::string> PathsSince(int64_t mark) const;

  // Questions about what the turn has proven (queries.cpp). Positions are 0-based receipt
  // indexes. "Since m" covers m, m+1, ... (m is usually a Len taken earlier); "after i" covers
  // i+1, i+2, ... (i is usually an index from a Latest* query, -1 when there was none); a
  // negative position means from the start. Given paths are normalised (normalizePath) and
  // empty ones dropped, so path matching is case-insensitive and separator-independent.
  // Found results are (value, found): callers test the flag, never the value. No query reports
  // an error, and none modifies the ledger.

  // Some receipt is successful.
  bool HasAnySuccessfulReceipt() const;
  // Some successful receipt of a tool other than "ask", "todo_write" and "complete_step".
  bool HasSuccessfulWorkReceipt() const;
  // Some successful receipt that is not "todo_write" and has no Read ("ask" and
  // "complete_step" count).
  bool HasSuccessfulTodoProgressReceipt() const;
  // Some successful "todo_write".
  bool HasSuccessfulTodoWrite() const;
  // Some successful "todo_write" with a non-empty list.
  bool HasSuccessfulAcceptanceCriteria() const;
  // Some successful bash receipt whose command is a recognised verifier.
  bool HasSuccessfulVerificationCommand() const;
  // Some successful receipt since the mark with Mutation or Write set or a command.
  bool HasWriteOrCommandSince(int64_t mark) const;
  // The progress signatures of the receipts since the mark that have one, in position order,
  // duplicates kept: lower-case hex SHA-256 of kind ("mutation", "command" or "read"), NUL,
  // tool name, NUL, canonical arguments (sorted keys, compact).
  std::vector<std::string> SuccessfulProgressSignaturesSince(int64_t mark) const;

  // Some successful bash receipt ran `command` (CommandMatches, `command` the expected one);
  // false for a blank command.
  bool HasSuccessfulCommand(std::string_view command) const;
  // The same over failed bash receipts.
  bool HasFailedCommand(std::string_view command) const;
  // HasSuccessfulCommand over the receipts after the index.
  bool HasSuccessfulCommandAfter(std::string_view command, int64_t after) const;
  // Newest first, the commands of successful bash receipts, at most `limit` (duplicates kept);
  // empty when limit <= 0.
  std::vector<std::string> SuccessfulCommands(int64_t limit) const;

  // Newest receipt first, the distinct paths of successful receipts with Write (writes_only) or
  // Read or Write set, each receipt's paths in its own order, at most `limit`; empty when
  // limit <= 0. Mutation alone does not count.
  std::vector<std::string> TouchedPaths(int64_t limit, bool writes_only) const;
  // Every given path (forward slashes, lower case) is a substring of some successful bash
  // command (also forward slashes, lower case); each path may be found in another receipt.
  bool HasSuccessfulBashMentioningPaths(std::span<const std::string> paths) const;
  // Every given path is among the paths of some successful Write receipt; false when no usable
  // path is given.
  bool HasSuccessfulWrite(std::span<const std::string> paths) const;
  // The same with Read or Write receipts.
  bool HasSuccessfulReadOrWrite(std::span<const std::string> paths) const;
  // The latest successful Write receipt with one of the paths: not found is (-1, false) when
  // there is none and (0, false) when no usable path is given.
  std::pair<int64_t, bool> LatestSuccessfulWriteIndex(std::span<const std::string> paths) const;
  // The latest successful Write receipt; (-1, false) when none.
  std::pair<int64_t, bool> LatestSuccessfulWriterIndex() const;
  // The latest successful Mutation receipt; (-1, false) when none.
  std::pair<int64_t, bool> LatestSuccessfulMutationIndex() const;
  // Some successful whole-file "read_file" after the index (arguments an object, no positive
  // "limit" or "offset") of one of the paths; false when no usable path is given.
  bool HasSuccessfulAnchorRefreshReadAfter(std::span<const std::string> paths, int64_t after) const;
  // Some successful "complete_step" after the index.
  bool HasSuccessfulCompleteStepAfter(int64_t after) const;
  // The changes of the receipt at `after` (any changes when negative) are reviewed by the
  // receipts after it; false when `after` is not below Len.
  bool HasSuccessfulReviewAfter(int64_t after) const;
  // After the latest successful mutation, a structured "review" report covering its paths, or a
  // foreground "review" call (or "task" with profile "review" not run in the background) once
  // the changes were reviewed.
  bool HasCompletedReview() const;
  // A successful "complete_step" after the index that cites a verifier which a successful bash
  // receipt between the index and it ran, the changes at the index having been reviewed in that
  // interval.
  bool HasSuccessfulDeliverySignoffAfter(int64_t after) const;

  // The list of the latest successful "todo_write"; not found when there is none.
  std::pair<std::vector<TodoItem>, bool> LatestTodos() const;
  // IncompleteTodos of that list; not found when there is none.
  std::pair<std::vector<TodoStepMatch>, bool> IncompleteLatestTodos() const;
  // (MatchStep of the step against that list, true), the match itself possibly not Found; not
  // found when the trimmed step is empty or there is no successful "todo_write".
  std::pair<TodoStepMatch, bool> MatchLatestTodoStep(std::string_view step) const;
  // The "completed" entries of the list `todo_write` is about to store that nothing proves:
  // not completed in the latest stored list, not signed off by a successful "complete_step",
  // and without a failed sign-off with proof made after real progress. Not found when there is
  // no successful "todo_write"; an empty list means every completion is verified.
  std::pair<std::vector<TodoStepMatch>, bool> UnverifiedCompletedTodos(
      const std::vector<TodoItem>& todos) const;

 private:
  mutable std::mutex mu_;
  ReceiptList receipts_;
  std::vector<BackgroundLease> leases_;
};

std::shared_ptr<Ledger> NewLedger();

// The ids of the saved conversation's tool calls whose result is an error (begins "error:" or
// "blocked:"); the views point into messages.
std::unordered_set<std::string_view> FailedSessionCallIDs(
    std::span<const provider::Message> messages);

// From the saved conversation instead of a ledger: every given path is named by a tool call
// whose result is not an error ("error:" or "blocked:"), read or written (write_only: written).
// False when no usable path is given.
bool PathsProvenInSession(std::span<const provider::Message> messages,
                          std::span<const std::string> paths, bool write_only);

// Context values; a missing value reads as absent.
base::Context WithLedger(const base::Context& ctx, std::shared_ptr<Ledger> ledger);
std::shared_ptr<Ledger> FromContext(const base::Context& ctx);
base::Context WithSessionMessages(const base::Context& ctx,
                                  std::vector<provider::Message> messages);
// The same, sharing an immutable list (the agent gives every call of a round one snapshot).
base::Context WithSessionMessages(const base::Context& ctx,
                                  std::shared_ptr<const std::vector<provider::Message>> messages);
std::shared_ptr<const std::vector<provider::Message>> SessionMessagesFromContext(
    const base::Context& ctx);
base::Context WithDeliveryProfile(const base::Context& ctx);
bool DeliveryProfileFromContext(const base::Context& ctx);
base::Context WithTodoState(const base::Context& ctx, std::vector<TodoItem> todos);
std::optional<std::vector<TodoItem>> TodoStateFromContext(const base::Context& ctx);

}  // namespace kestovan::evidence
