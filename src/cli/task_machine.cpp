// "task list|show --json": the background jobs and subagent runs of kind "task" of the sessions
// of a session folder, tied to their session by machine session id.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/subagentstore.h"
#include "base/format.h"
#include "cli/machine.h"
#include "cli/machineid.h"
#include "jobs/artifacts.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/meta.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kTaskKind = "task";
constexpr std::string_view kRunningStatus = "running";
// Reported in place of "running" when nobody holds the session's lease any more.
constexpr std::string_view kInterruptedStatus = "interrupted";

}  // namespace

// Accepts an optional --session for both operations and one task identifier for show. The callback
// handles what is specific to tasks; returning nullopt lets the walk go on, and a failure becomes
// the result.
tl::expected<taskMachineOptions, machineFailure> parseTaskMachineOptions(
    const std::vector<std::string>& args, std::string_view operation) {
  taskMachineOptions opts;
  bool have_id = false;
  auto failure = walkMachineOptions(args, &opts, [&](size_t* i) -> std::optional<machineFailure> {
    if (args[*i] == "--session") {
      if (*i + 1 >= args.size() || !validMachineID(args[*i + 1])) {
        return machineUsage("--session requires a valid identifier");
      }
      // Moves the shared index onto the value, so that the walk does not take the identifier for
      // an argument of its own.
      opts.session = args[++*i];
      return std::nullopt;
    }
    std::string arg = base::Trimmed(args[*i]);
    if (arg.starts_with("-")) return machineUsage("unknown task option");
    // One message covers three cases: any identifier after list, a second one after show, and one
    // that is malformed.
    if (operation == "list" || have_id || !validMachineID(arg)) {
      return machineUsage("invalid task identifier");
    }
    opts.task_id = std::move(arg);
    have_id = true;
    return std::nullopt;
  });
  if (failure) return tl::unexpected(std::move(*failure));
  if (operation == "show" && opts.task_id.empty()) {
    return tl::unexpected(machineUsage("a task identifier is required"));
  }
  return opts;
}

base::Json machineTaskJson(const machineTask& t) {
  base::Json j = base::Json::object();
  j["id"] = t.id;
  j["session_id"] = t.session_id;
  j["kind"] = t.kind;
  j["status"] = t.status;
  j["started_at"] = machineTime(t.started_at);
  // A task without an end time has no finished_at key at all, instead of an empty one.
  if (std::string finished = machineTime(t.finished_at); !finished.empty()) {
    j["finished_at"] = std::move(finished);
  }
  j["artifact_complete"] = t.artifact_complete;
  return j;
}

// Complete means a regular file with at least one byte. An empty path, a missing file, a folder
// and an empty file all give false.
bool machineArtifactComplete(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Merges background jobs and subagent runs into one list, newest first. An empty filter takes
// every session. An error from any source fails the whole call, so a caller never gets a partial
// list.
base::Result<std::vector<machineTask>> machineTasks(std::string_view dir, std::string_view filter,
                                                    std::string_view key) {
  auto listed = session::ListSessionOrder(dir);
  if (!listed) return base::Fail(listed.error());
  std::vector<machineTask> out;
  if (listed->empty()) return out;
  // One pass over the subagent folder for every session, instead of one per session.
  auto runs = agent::ListSubagentsByParents(dir);
  if (!runs) return base::Fail(runs.error());

  for (const session::SessionOrderInfo& info : *listed) {
    const std::string branch = session::BranchID(info.Path);
    // The filter holds such a derived identifier and not a path, so it matches only if it was made
    // with the same key. Other sessions are skipped before their jobs are read.
    const std::string id = machineSessionIDWithKey(branch, key);
    if (!filter.empty() && id != filter) continue;
    auto jobs = jobs::ListArtifactViews(info.Path);
    if (!jobs) return base::Fail(jobs.error());
    const auto own_runs = runs->find(base::Trimmed(branch));
    const bool has_runs = own_runs != runs->end();
    if (jobs->empty() && !has_runs) continue;
    // Asked once per session, so its jobs and its subagent runs are judged by the same answer.
    const bool lease_held = session::SessionLeaseHeld(info.Path);

    for (const jobs::ArtifactView& job : *jobs) {
      if (job.Kind != kTaskKind) continue;
      machineTask t{.id = job.ID,
                    .session_id = id,
                    .kind = "background",
                    .status = job.Status,
                    .started_at = machineMillisTime(job.StartedAt),
                    .finished_at = machineMillisTime(job.FinishedAt),
                    .artifact_complete = job.ArtifactComplete};
      // A stored "running" counts only while the lease is held. Without a holder the end time is
      // unknown and the artifact is not taken as finished, so both are reset.
      if (job.Status == kRunningStatus && !lease_held) {
        t.status = kInterruptedStatus;
        t.finished_at = {};
        t.artifact_complete = false;
      }
      out.push_back(std::move(t));
    }
    if (!has_runs) continue;
    for (const agent::SubagentArtifact& run : own_runs->second) {
      if (run.Meta.Kind != kTaskKind) continue;
      machineTask t{.id = run.Ref,
                    .session_id = id,
                    .kind = "subagent",
                    .status = run.Meta.Status,
                    .started_at = run.Meta.CreatedAt};
      // UpdatedAt serves as the end time once a run has stopped. While the stored status is
      // running, the end time and the artifact flag keep their defaults, even if it is shown as
      // interrupted.
      if (run.Meta.Status == kRunningStatus) {
        if (!lease_held) t.status = kInterruptedStatus;
      } else {
        t.finished_at = run.Meta.UpdatedAt;
        t.artifact_complete = machineArtifactComplete(run.SessionPath);
      }
      out.push_back(std::move(t));
    }
  }
  // Ties on the start time go by session and then by identifier, which keeps the output the same
  // from one call to the next. Fully equal entries stay in the order they were collected, jobs
  // before runs.
  std::stable_sort(out.begin(), out.end(), [](const machineTask& a, const machineTask& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    if (a.session_id != b.session_id) return a.session_id < b.session_id;
    return a.id < b.id;
  });
  return out;
}

int runTaskCommand(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) {
    return writeMachineError(out, "task", machineUsage("a task operation is required"));
  }
  const std::string& op = args[0];
  const std::string command = "task." + op;
  if (op != "list" && op != "show") {
    return writeMachineError(out, command, kMachineUnknownCommand, "unknown task operation");
  }
  auto opts = parseTaskMachineOptions({args.begin() + 1, args.end()}, op);
  if (!opts) return writeMachineError(out, command, opts.error());
  // The scope gives the folder and the key. Its error is already an exit code and is returned as
  // it is.
  auto scope = machineScopeFor(out, command, *opts);
  if (!scope) return scope.error();
  const std::string& dir = scope->dir;
  const std::string& key = scope->key;
  auto tasks = machineTasks(dir, opts->session, key);
  if (!tasks) {
    // The cause is left out of the document; the caller gets a fixed code and text.
    return writeMachineError(out, command, "task_state_unavailable", "task state is unavailable");
  }

  base::Json doc = machineDocument(command);
  if (op == "list") {
    base::Json list = base::Json::array();
    for (const machineTask& t : *tasks) list.push_back(machineTaskJson(t));
    doc["tasks"] = std::move(list);
    return writeMachineJSON(out, doc);
  }
  // Goes through the whole list instead of stopping at the first match, because two sessions, or a
  // job and a run, may share an identifier. Giving --session narrows the list to one session. The
  // pointer stays valid since the list no longer changes.
  const machineTask* found = nullptr;
  for (const machineTask& t : *tasks) {
    if (t.id != opts->task_id) continue;
    if (found != nullptr) {
      return writeMachineError(out, command, "task_ambiguous", "task identifier is ambiguous");
    }
    found = &t;
  }
  if (found == nullptr) {
    return writeMachineError(out, command, "task_not_found", "task was not found");
  }
  doc["task"] = machineTaskJson(*found);
  return writeMachineJSON(out, doc);
}

}  // namespace kestovan::cli
