// The research task store: the one component that creates, reads, changes and removes the task
// folders under "<workspace>/.kestovan/dedozevuzere". Every access to a task goes through a
// descriptor on the store root that refuses names leading outside it; every state file is
// replaced through a temporary file in its folder, journal lines are appended with one write, and
// the updates of one task hold its lock in this process and a flock on the task folder across
// processes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dedozevuzere/records.h"

namespace kestovan::dedozevuzere {

// The two default success criteria and readiness/summary records.
struct ReadinessReport {
  bool Ready = false;
  std::vector<std::string> MissingCriteria;
  std::string BlockedReason;
  std::vector<std::string> Errors;  // "file:field: error"
};

struct CriterionSummary {
  std::string ID;
  std::string Description;
  bool Required = false;
  int64_t EvidenceCount = 0;
  std::string Status;  // "open" or "satisfied"

  bool operator==(const CriterionSummary&) const = default;
};

struct Summary {
  std::string TaskID;
  std::string Goal;
  std::string Status;
  int64_t Iteration = 0;
  std::string CurrentDirection;
  int64_t StaleCount = 0;
  int64_t PivotCount = 0;
  bool PivotRequired = false;
  Time LastHeartbeatAt{};
  int64_t FindingCount = 0;
  std::vector<CriterionSummary> OpenCriteria;
  std::string Blocker;
  std::string TaskPath;
  std::string NextRequiredAction;
};

base::Json ToJson(const ReadinessReport& report);
base::Json ToJson(const Summary& summary);

// The answer of ResumeFromGoalText: the task (when one was named and is valid) and whether the
// text named a task at all.
struct ResumeResult {
  std::optional<Task> task;
  bool named = false;
  base::Error err;  // only when named
};

// The next free generated finding id among findings: "f" and n+1, n+2, ... for n findings, the
// first that no finding uses.
std::string NextFindingID(std::span<const Finding> findings);

namespace detail {
class StoreRoot;
}

class Store {
 public:
  // The store of a workspace root (links resolved where they can be); creates nothing.
  static Store NewStore(std::string_view workspace_root);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  const std::string& root() const { return root_; }

  // Tasks.
  base::Result<Task> CreateTask(std::string_view goal, const CreateOptions& opts);
  base::Error RemoveTask(std::string_view id, std::string_view create_token);
  base::Error RemoveTaskByCreateToken(std::string_view create_token);
  base::Result<Task> LoadTask(std::string_view id) const;
  base::Result<ValidationReport> ValidateTask(std::string_view id) const;
  ResumeResult ResumeFromGoalText(std::string_view text) const;

  // The journal.
  base::Error AppendFinding(std::string_view id, const Finding& finding);
  base::Error RecordEvidence(std::string_view id, std::string_view criterion_id,
                             const Finding& finding);
  // Newest first; at most limit when it is above 0.
  base::Result<std::vector<Finding>> Findings(std::string_view id, int limit) const;
  base::Error AppendHeartbeat(std::string_view id, const Heartbeat& heartbeat);
  // Oldest first; the newest limit of them when it is above 0.
  base::Result<std::vector<Heartbeat>> Heartbeats(std::string_view id, int limit) const;
  base::Result<std::optional<Heartbeat>> LastHeartbeat(std::string_view id) const;
  base::Result<Progress> RecordDirection(std::string_view id, const Direction& direction);
  base::Result<Progress> UpdateProgress(std::string_view id, const ProgressPatch& patch);

  // Readiness and summaries (no lock, nothing written).
  base::Result<ReadinessReport> Readiness(std::string_view id) const;
  base::Result<dedozevuzere::Summary> Summary(std::string_view id) const;
  base::Result<std::vector<dedozevuzere::Summary>> ListSummaries() const;

 private:
  explicit Store(std::string root);

  // The task's lock of this store object, held.
  std::unique_lock<std::mutex> lockTask(std::string_view id);
  base::Result<std::string> taskRel(std::string_view id) const;
  // The store-root handle and the task's relative path.
  base::Result<std::pair<detail::StoreRoot, std::string>> openTaskRoot(std::string_view id) const;
  base::Result<std::vector<std::string>> tailFile(const detail::StoreRoot& root,
                                                  const std::string& rel, int limit) const;
  base::Result<std::shared_ptr<const std::vector<Finding>>> allFindings(
      const detail::StoreRoot& root, const std::string& task_rel) const;
  base::Result<std::vector<Finding>> readFindings(const detail::StoreRoot& root,
                                                  const std::string& task_rel, int limit) const;
  // The start of every journal update: the id checked, the task's lock of this store taken, the
  // root opened and the task folder flocked against other processes.
  struct Update;
  base::Result<Update> beginUpdate(std::string_view id);
  base::Result<Progress> readProgress(const detail::StoreRoot& root,
                                      const std::string& task_rel) const;

  std::string root_;
  // Guards the lock table; a task's lock is created on first use and never removed.
  std::unique_ptr<std::mutex> mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> task_locks_;
  // The findings of the file read last, kept with its bytes (see allFindings).
  struct FindingsCache;
  std::unique_ptr<FindingsCache> findings_cache_;
};

}  // namespace kestovan::dedozevuzere
