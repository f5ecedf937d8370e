// Readiness and summaries of research tasks: read-only, no lock.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "dedozevuzere/files.h"
#include "dedozevuzere/store.h"

namespace kestovan::dedozevuzere {
using detail::StoreRoot;

namespace {

// Views into findings, which outlive the set.
std::unordered_set<std::string_view> readinessAcceptedIDs(const std::vector<Finding>& findings) {
  // One accepted record is enough for an id: if f1 was stored once as accepted and once as not, it
  // stays in the set, whatever the order.
  std::unordered_set<std::string_view> ids;
  ids.reserve(findings.size() * 2);
  for (const Finding& f : findings) {
    if (f.Accepted) ids.insert(f.ID);
  }
  return ids;
}

int64_t readinessEvidenceCount(const SuccessCriterion& c,
                               const std::unordered_set<std::string_view>& accepted) {
  // Counts links whose finding was accepted: links f1 and f3 with only f1 accepted give 1. A link
  // to an unknown id adds nothing, and a null list counts as 0.
  int64_t n = 0;
  if (!c.EvidenceIDs) return 0;
  for (const std::string& id : *c.EvidenceIDs) {
    if (accepted.contains(id)) ++n;
  }
  return n;
}

}  // namespace

base::Json ToJson(const ReadinessReport& report) {
  base::Json v = base::Json::object();
  v["ready"] = report.Ready;
  v["missing_criteria"] = report.MissingCriteria;
  v["blocked_reason"] = report.BlockedReason;
  v["errors"] = report.Errors;
  return v;
}

base::Json ToJson(const Summary& s) {
  base::Json v = base::Json::object();
  v["task_id"] = s.TaskID;
  v["goal"] = s.Goal;
  v["status"] = s.Status;
  v["iteration"] = s.Iteration;
  v["current_direction"] = s.CurrentDirection;
  v["stale_count"] = s.StaleCount;
  v["pivot_count"] = s.PivotCount;
  v["pivot_required"] = s.PivotRequired;
  v["last_heartbeat_at"] = base::FormatRfc3339OrZero(s.LastHeartbeatAt);
  v["finding_count"] = s.FindingCount;
  // Created as an array up front, so a task with no open criteria gives [] and not null.
  base::Json open = base::Json::array();
  for (const CriterionSummary& c : s.OpenCriteria) {
    base::Json cj = base::Json::object();
    cj["id"] = c.ID;
    cj["description"] = c.Description;
    cj["required"] = c.Required;
    cj["evidence_count"] = c.EvidenceCount;
    cj["status"] = c.Status;
    open.push_back(std::move(cj));
  }
  v["open_criteria"] = std::move(open);
  v["blocker"] = s.Blocker;
  v["task_path"] = s.TaskPath;
  v["next_required_action"] = s.NextRequiredAction;
  return v;
}

// Checks run from the most basic to the most specific: file validity, then a blocked status, then
// evidence. The first two return early, so a report names one kind of obstacle at a time.
base::Result<ReadinessReport> Store::Readiness(std::string_view id) const {
  base::Result<ValidationReport> validation = ValidateTask(id);
  if (!validation) return base::Fail(validation.error());
  ReadinessReport report;
  // An invalid task is still a successful result: the problems are listed in the report as
  // file:field: error, while a failed Result is kept for checks that could not be carried out.
  if (!validation->Valid) {
    for (const ValidationError& e : validation->Errors) {
      report.Errors.push_back(fmt::format("{}:{}: {}", e.File, e.Field, e.Error));
    }
    return report;
  }
  base::Result<Task> task = LoadTask(id);
  if (!task) return base::Fail(task.error());
  auto opened = openTaskRoot(id);
  if (!opened) return base::Fail(opened.error());
  base::Result<Progress> progress = readProgress(opened->first, opened->second);
  if (!progress) return base::Fail(progress.error());
  if (progress->Status == kStatusBlocked) {
    // A blocked task without a stated reason gets a default text, so BlockedReason is not empty
    // whenever this branch is taken.
    report.BlockedReason =
        progress->BlockedReason.empty() ? "task is blocked" : progress->BlockedReason;
    return report;
  }
  base::Result<std::shared_ptr<const std::vector<Finding>>> findings =
      allFindings(opened->first, opened->second);
  if (!findings) return base::Fail(findings.error());
  // The set holds views into the vector owned by the shared pointer in findings, which must stay
  // in scope until the loop is done.
  const std::unordered_set<std::string_view> accepted = readinessAcceptedIDs(**findings);
  if (task->Spec.SuccessCriteria) {
    for (const SuccessCriterion& c : *task->Spec.SuccessCriteria) {
      // Optional criteria do not hold a task back, and a single accepted finding satisfies a
      // required one.
      if (c.Required && readinessEvidenceCount(c, accepted) == 0) {
        report.MissingCriteria.push_back(c.ID);
      }
    }
  }
  // The branches that fill Errors and BlockedReason have already returned, so at this point the
  // missing criteria decide the outcome.
  report.Ready =
      report.MissingCriteria.empty() && report.BlockedReason.empty() && report.Errors.empty();
  return report;
}

// Unlike Readiness, this does not run ValidateTask first; a file that cannot be read ends the call
// with its error. The files are read one after another without a lock, so the fields may come from
// slightly different moments.
base::Result<Summary> Store::Summary(std::string_view id) const {
  base::Result<Task> task = LoadTask(id);
  if (!task) return base::Fail(task.error());
  auto opened = openTaskRoot(id);
  if (!opened) return base::Fail(opened.error());
  base::Result<Progress> progress = readProgress(opened->first, opened->second);
  if (!progress) return base::Fail(progress.error());
  base::Result<std::shared_ptr<const std::vector<Finding>>> findings =
      allFindings(opened->first, opened->second);
  if (!findings) return base::Fail(findings.error());
  base::Result<std::optional<Heartbeat>> last = LastHeartbeat(id);
  if (!last) return base::Fail(last.error());

  const std::unordered_set<std::string_view> accepted = readinessAcceptedIDs(**findings);
  // The namespace is needed because inside the class Summary means this method, not the struct.
  dedozevuzere::Summary s;
  s.TaskID = std::string(id);
  s.Goal = task->Spec.Goal;
  s.Status = progress->Status;
  s.Iteration = progress->Iteration;
  s.CurrentDirection = progress->CurrentDirection;
  s.StaleCount = progress->StaleCount;
  s.PivotCount = progress->PivotCount;
  s.PivotRequired = progress->StaleCount >= 2;
  // Without a heartbeat the time keeps its default value.
  if (*last) s.LastHeartbeatAt = (*last)->CreatedAt;
  s.FindingCount = static_cast<int64_t>((*findings)->size());
  if (task->Spec.SuccessCriteria) {
    for (const SuccessCriterion& c : *task->Spec.SuccessCriteria) {
      if (c.Required && readinessEvidenceCount(c, accepted) == 0) {
        // The count is always 0 here, because only required criteria without accepted evidence get
        // this far.
        s.OpenCriteria.push_back({c.ID, c.Description, c.Required, 0, "open"});
      }
    }
  }
  // Copied whatever the status is, and without the default text that Readiness supplies.
  s.Blocker = progress->BlockedReason;
  s.TaskPath = task->Root;
  // The order decides: a blocker comes before staleness, and 4 must be tested before 2 or it could
  // not be reached. A stale count of 3 asks for a pivot, 4 asks for outside input.
  if (progress->Status == kStatusBlocked) {
    s.NextRequiredAction = "resolve blocker before continuing";
  } else if (progress->StaleCount >= 4) {
    s.NextRequiredAction = "ask for the smallest external input needed";
  } else if (progress->StaleCount >= 2) {
    s.NextRequiredAction = "make a structural pivot before continuing";
  } else {
    s.NextRequiredAction = "continue with the next evidence-producing step";
  }
  return s;
}

base::Result<std::vector<Summary>> Store::ListSummaries() const {
  std::vector<dedozevuzere::Summary> out;
  base::Result<StoreRoot> handle = StoreRoot::Open(root_);
  if (!handle) {
    // A workspace folder that does not exist yet counts as having no tasks; other failures are
    // reported.
    if (base::ErrnoOf(handle.error()) == ENOENT) return out;
    return base::Fail(base::Errorf("dedozevuzere: list tasks: {}", handle.error()));
  }
  base::Result<std::vector<fileutil::DirEntry>> entries =
      fileutil::ReadDirEntries(handle->confined().OpenDir("."), root_);
  if (!entries) return base::Fail(base::Errorf("dedozevuzere: list tasks: {}", entries.error()));
  std::vector<std::string> names;
  for (const fileutil::DirEntry& e : *entries) {
    // validateTaskID returns an error for a bad name, so the negation keeps valid ids. Plain files
    // and unrelated folders are skipped.
    if (e.is_dir && !validateTaskID(e.name)) names.push_back(e.name);
  }
  // Descending order by name puts the latest task first for ids that begin with a date and time,
  // such as 20990101-000000-gone.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const std::string& name : names) {
    base::Result<dedozevuzere::Summary> s = Summary(name);
    // One task that cannot be summarized fails the whole list, so a returned list has no silent
    // gaps.
    if (!s) return base::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace kestovan::dedozevuzere
