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

// The evidence of one agent's turn. Safe for concurrent use.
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

 private:
  mutable std::mutex mu_;
  ReceiptList receipts_;
  std::vector<BackgroundLease> leases_;
};

std::shared_ptr<Ledger> NewLedger();

// Context values; a missing value reads as absent.
base::Context WithLedger(const base::Context& ctx, std::shared_ptr<Ledger> ledger);
std::shared_ptr<Ledger> FromContext(const base::Context& ctx);
base::Context WithSessionMessages(const base::Context& ctx,
                                  std::vector<provider::Message> messages);
std::shared_ptr<const std::vector<provider::Message>> SessionMessagesFromContext(
    const base::Context& ctx);
base::Context WithDeliveryProfile(const base::Context& ctx);
bool DeliveryProfileFromContext(const base::Context& ctx);
base::Context WithTodoState(const base::Context& ctx, std::vector<TodoItem> todos);
std::optional<std::vector<TodoItem>> TodoStateFromContext(const base::Context& ctx);

}  // namespace kestovan::evidence
