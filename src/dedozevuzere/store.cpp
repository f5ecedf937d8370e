/*
 * Creates, removes, loads and checks task folders under the store root. CreateTask reserves an id
 * by making its folder, stores the create token there and then writes the state and log files; if
 * that last stage fails, RemoveTask takes the folder away again with the same token. LoadTask and
 * ValidateTask start from openTaskRoot and take no lock, while both removals take the mutex from
 * lockTask before the lock on the folder. ResumeFromGoalText finds an id in free text and runs
 * LoadTask and then ValidateTask on it.
 */
#include "dedozevuzere/store.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "dedozevuzere/files.h"
#include "dedozevuzere/findings_cache.h"
#include "fileutil/atomic.h"

namespace kestovan::dedozevuzere {
using detail::StoreRoot;

namespace {

constexpr mode_t kDirMode = 0755;

// Formats the UTC time for the front of a task id: 1700000000 seconds gives "20231114-221320".
// Fixed widths make ids sort by creation second. Rounding down, not toward zero, keeps times
// before the epoch on the right day: -1 second is 19691231-235959.
std::string storeTaskIDTime(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(secs - days);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// For CreateTask, which has just made the root, so a missing root is an ordinary error here;
// openTaskRoot reads the same failure as an unknown task.
base::Result<StoreRoot> storeOpenRoot(const std::string& root) {
  base::Result<StoreRoot> handle = StoreRoot::Open(root);
  if (!handle) return base::Fail(base::Errorf("dedozevuzere: open root dir: {}", handle.error()));
  return handle;
}

}  // namespace

Store Store::NewStore(std::string_view workspace_root) {
  std::error_code ec;
  std::filesystem::path ws(workspace_root);
  // Resolving links lets a workspace reached by two paths share one store root. canonical fails
  // when the path does not exist, and the path is then used as given.
  std::filesystem::path resolved = std::filesystem::canonical(ws, ec);
  if (ec) resolved = ws;
  return Store((resolved / ".kestovan" / "dedozevuzere").string());
}

// The mutex and the cache sit behind pointers because a std::mutex cannot be moved and a Store
// must be. A moved-from Store holds null pointers and must not be used until it is assigned again.
Store::Store(std::string root)
    : root_(std::move(root)),
      mu_(std::make_unique<std::mutex>()),
      findings_cache_(std::make_unique<FindingsCache>()) {}
// The move operations and the destructor are defined here because the header only declares
// FindingsCache, and unique_ptr needs the complete type to delete it.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

// mu_ covers just the table lookup and is released before the wait for the task's own mutex, so a
// busy task does not hold up work on others. The mutex is not recursive: a caller that already
// holds a task's lock must not ask for it again.
std::unique_lock<std::mutex> Store::lockTask(std::string_view id) {
  std::mutex* lock = nullptr;
  {
    std::lock_guard<std::mutex> guard(*mu_);
    auto it = task_locks_.find(id);
    if (it == task_locks_.end()) {
      it = task_locks_.emplace(std::string(id), std::make_unique<std::mutex>()).first;
    }
    // The pointer outlives the guard because the mutex lives on the heap and inserting other
    // entries does not move it.
    lock = it->second.get();
  }
  return std::unique_lock<std::mutex>(*lock);
}

base::Result<std::string> Store::taskRel(std::string_view id) const {
  if (base::Error err = validateTaskID(id)) return base::Fail(err);
  // A valid id is one name without "..", so the joined path is local.
  const std::string rel(id);
  // Repeats the path rules independently of validateTaskID, so that loosening the id rule would
  // still not let an absolute path or ".." through.
  if (rel.empty() || rel.starts_with('/') || rel == "." || rel.find("..") != std::string::npos) {
    return base::Fail(base::NewError(
        fmt::format("dedozevuzere: unsafe task-relative path {}", base::Quote(rel))));
  }
  return rel;
}

// The id is checked before the disk is touched. A root that does not exist means no task was ever
// created there, so it is reported as an unknown task. The task folder itself is not looked at;
// callers must check it with the returned handle.
base::Result<std::pair<StoreRoot, std::string>> Store::openTaskRoot(std::string_view id) const {
  base::Result<std::string> rel = taskRel(id);
  if (!rel) return base::Fail(rel.error());
  base::Result<StoreRoot> handle = StoreRoot::Open(root_);
  if (!handle) {
    if (base::ErrnoOf(handle.error()) == ENOENT) {
      return base::Fail(base::NewError(fmt::format("dedozevuzere: task {} not found", id)));
    }
    return base::Fail(base::Errorf("dedozevuzere: open root dir: {}", handle.error()));
  }
  return std::pair<StoreRoot, std::string>(std::move(*handle), std::move(*rel));
}

// Works in two stages, reserving the id and then filling the folder. The returned Task carries the
// token, which the caller needs for RemoveTask; LoadTask does not give it back.
base::Result<Task> Store::CreateTask(std::string_view goal_text, const CreateOptions& opts) {
  const std::string goal(TrimSpace(goal_text));
  if (goal.empty()) return base::Fail(base::NewError("dedozevuzere: goal is required"));
  // One instant serves both the id and the progress record, so the two agree.
  const Time created = opts.Now ? opts.Now() : std::chrono::system_clock::now();

  // Reserve the id: exclusive creation of its folder.
  if (base::Error err = fileutil::MkdirAll(root_, kDirMode)) {
    return base::Fail(base::Errorf("dedozevuzere: create root dir: {}", err));
  }
  std::string id;
  std::string token(TrimSpace(opts.CreateToken));
  {
    base::Result<StoreRoot> handle = storeOpenRoot(root_);
    if (!handle) return base::Fail(handle.error());
    // Noted before token is filled in below, because only a supplied token is marked in the id.
    // RemoveTaskByCreateToken searches for that mark, so a task with a generated token can be
    // removed only by id.
    bool supplied = !token.empty();
    if (supplied) {
      if (base::Error err = validateCreateToken(token)) return base::Fail(err);
    } else {
      base::Result<std::string> generated = generateCreateToken();
      if (!generated) {
        return base::Fail(
            base::Errorf("dedozevuzere: generate create token: {}", generated.error()));
      }
      token = std::move(*generated);
    }
    // The goal "Trim me" at 1700000000 seconds gives "20231114-221320-trim-me"; a supplied token
    // adds "-txn-" and 32 hex digits.
    std::string base_name = storeTaskIDTime(created) + "-" + slugify(goal);
    if (supplied) base_name += createTokenTaskIDMarker(token);
    // mkdir is itself the test for a free name, so two processes cannot both win it. EEXIST moves
    // on to the suffix "-2", then "-3"; another error ends the attempt.
    for (int n = 1;; ++n) {
      const std::string candidate = n == 1 ? base_name : fmt::format("{}-{}", base_name, n);
      if (base::Result<std::string> rel = taskRel(candidate); !rel) return base::Fail(rel.error());
      const int err = handle->MkdirName(candidate, kDirMode);
      if (err == EEXIST) continue;
      if (err != 0) {
        return base::Fail(base::Errorf("dedozevuzere: reserve task id {}: {}", candidate,
                                       base::ErrnoError("mkdir " + candidate, err)));
      }
      id = candidate;
      break;
    }
    // The token goes in before the other files because RemoveTask refuses a folder without one. If
    // this write fails, the folder is therefore deleted directly. Mode 0600 keeps the token
    // readable by its owner alone.
    if (base::Error err = handle->WriteFileInPlace(id + "/.create_token", token + "\n", 0600)) {
      (void)handle->RemoveAll(id);
      return base::Fail(base::Errorf("dedozevuzere: write create token for {}: {}", id, err));
    }
  }

  // Initialise the folder; a failure from here on removes it again by its token.
  const auto initialise = [&]() -> base::Result<Task> {
    base::Result<StoreRoot> handle = storeOpenRoot(root_);
    if (!handle) return base::Fail(handle.error());
    base::Result<std::string> rel = taskRel(id);
    if (!rel) return base::Fail(rel.error());
    if (base::Error err = handle->MkdirAll(*rel + "/state", kDirMode)) {
      return base::Fail(base::Errorf("dedozevuzere: create state dir: {}", err));
    }
    if (base::Error err = handle->MkdirAll(*rel + "/logs", kDirMode)) {
      return base::Fail(base::Errorf("dedozevuzere: create logs dir: {}", err));
    }
    TaskSpec spec;
    spec.TaskID = id;
    spec.Goal = goal;
    // An empty list is treated like one that was not given, and the field keeps its default.
    if (opts.Scope && !opts.Scope->empty()) spec.Scope = opts.Scope;
    if (opts.NonGoals && !opts.NonGoals->empty()) spec.NonGoals = opts.NonGoals;
    spec.AllowedOperations = opts.AllowedOperations;
    spec.SuccessCriteria = opts.SuccessCriteria;
    for (SuccessCriterion& c : *spec.SuccessCriteria) {
      // An empty evidence list is unset so that it is written as null; the JSON form keeps null
      // and [] apart.
      if (c.EvidenceIDs && c.EvidenceIDs->empty()) c.EvidenceIDs.reset();
    }
    if (base::Error err =
            detail::WriteJSONFile(*handle, *rel + "/state/task_spec.json", ToJson(spec))) {
      return base::Fail(err);
    }
    Progress progress;
    progress.Status = std::string(kStatusRunning);
    progress.UpdatedAt = created;
    if (base::Error err =
            detail::WriteJSONFile(*handle, *rel + "/state/progress.json", ToJson(progress))) {
      return base::Fail(err);
    }
    // ValidateTask looks for these same four files and reports those it cannot find, so the two
    // lists must stay in step.
    for (const char* file : {"/state/directions_tried.json", "/state/findings.jsonl",
                             "/state/iteration_log.jsonl", "/logs/heartbeat.jsonl"}) {
      const std::string path = *rel + file;
      if (base::Error err = handle->WriteFileInPlace(path, "", 0644)) {
        return base::Fail(base::Errorf("dedozevuzere: initialize {}: {}", path, err));
      }
    }
    return Task{id, root_ + "/" + id, std::move(spec), token};
  };
  base::Result<Task> task = initialise();
  // The outcome of the clean-up is dropped so that the caller sees the error that stopped the
  // creation.
  if (!task) (void)RemoveTask(id, token);
  return task;
}

// Deletes a task folder once the given token matches the stored one. A missing store root counts
// as already removed and succeeds.
base::Error Store::RemoveTask(std::string_view id, std::string_view create_token) {
  if (base::Error err = validateTaskID(id)) return err;
  const std::string_view token = TrimSpace(create_token);
  if (token.empty()) {
    return base::NewError("dedozevuzere: create token is required to remove a task");
  }
  // Both removals take the mutex first and the folder lock second; keeping one order prevents two
  // of them from waiting on each other. Locals are destroyed in reverse, so the folder lock is
  // released first.
  std::unique_lock<std::mutex> lock = lockTask(id);
  base::Result<StoreRoot> handle = StoreRoot::Open(root_);
  if (!handle) {
    if (base::ErrnoOf(handle.error()) == ENOENT) return {};
    return base::Errorf("dedozevuzere: open root dir: {}", handle.error());
  }
  base::Result<std::string> rel = taskRel(id);
  if (!rel) return rel.error();
  // Held across processes while the token is checked and the folder goes.
  base::Result<fileutil::Fd> folder_lock = handle->LockFolder(*rel);
  base::Result<std::string> stored = handle->ReadFile(*rel + "/.create_token");
  if (!stored) {
    // ENOENT covers a folder without a token file and also a folder that does not exist, so
    // removing the same id twice ends in this refusal.
    if (base::ErrnoOf(stored.error()) == ENOENT) {
      return base::NewError(
          fmt::format("dedozevuzere: refuse to remove task {} without matching create token", id));
    }
    return base::Errorf("dedozevuzere: read create token for {}: {}", id, stored.error());
  }
  // The file ends in a newline, so the stored text is trimmed like the argument was.
  if (TrimSpace(*stored) != token) {
    return base::NewError(
        fmt::format("dedozevuzere: refuse to remove task {}: create token mismatch", id));
  }
  if (base::Error err = handle->RemoveAll(*rel)) {
    return base::Errorf("dedozevuzere: remove task {}: {}", id, err);
  }
  return {};
}

// Finds the task by the token's mark in the folder name, for a caller that does not know the id.
// The token file is not read, so this also removes a folder whose creation stopped before that
// file was written.
base::Error Store::RemoveTaskByCreateToken(std::string_view create_token) {
  const std::string token(TrimSpace(create_token));
  if (base::Error err = validateCreateToken(token)) return err;
  base::Result<StoreRoot> handle = StoreRoot::Open(root_);
  if (!handle) {
    if (base::ErrnoOf(handle.error()) == ENOENT) return {};
    return base::Errorf("dedozevuzere: open root dir: {}", handle.error());
  }
  base::Result<std::vector<fileutil::DirEntry>> entries =
      fileutil::ReadDirEntries(handle->confined().OpenDir("."), root_);
  if (!entries) {
    return base::Errorf("dedozevuzere: list tasks for create token: {}", entries.error());
  }
  const std::string marker = createTokenTaskIDMarker(token);
  std::vector<std::string> owned;
  for (const fileutil::DirEntry& e : *entries) {
    if (e.is_dir && !validateTaskID(e.name) && e.name.find(marker) != std::string::npos) {
      owned.push_back(e.name);
    }
  }
  // Creating two tasks with the same supplied token leaves two folders with the same mark. Nothing
  // is deleted then, since the token no longer picks out one task.
  if (owned.size() > 1) {
    return base::NewError(
        fmt::format("dedozevuzere: create token unexpectedly owns {} tasks", owned.size()));
  }
  // Finding no folder is success, so the call can be repeated after a removal.
  if (owned.empty()) return {};
  std::unique_lock<std::mutex> lock = lockTask(owned[0]);
  base::Result<fileutil::Fd> folder_lock = handle->LockFolder(owned[0]);
  if (base::Error err = handle->RemoveAll(owned[0])) {
    return base::Errorf("dedozevuzere: remove transaction-owned task {}: {}", owned[0], err);
  }
  return {};
}

base::Result<Task> Store::LoadTask(std::string_view id) const {
  auto opened = openTaskRoot(id);
  if (!opened) return base::Fail(opened.error());
  auto& [handle, rel] = *opened;
  struct stat st {};
  // lstat does not follow links, which is what lets the check below see and refuse a symlink in
  // place of the folder.
  if (!handle.LstatName(rel, &st)) {
    // errno is saved at once, because building the message may change it.
    const int err = errno;
    if (err == ENOENT) {
      return base::Fail(base::NewError(fmt::format("dedozevuzere: task {} not found", id)));
    }
    return base::Fail(
        base::Errorf("dedozevuzere: stat task {}: {}", id, base::ErrnoError("lstat " + rel, err)));
  }
  if (S_ISLNK(st.st_mode)) {
    return base::Fail(base::NewError(fmt::format("dedozevuzere: task {} is a symlink", id)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError(fmt::format("dedozevuzere: task {} is not a directory", id)));
  }
  base::Result<base::Json> v = detail::ReadJSONFile(handle, rel + "/state/task_spec.json");
  if (!v) return base::Fail(v.error());
  base::Result<TaskSpec> spec = TaskSpecFromJson(*v);
  if (!spec) {
    return base::Fail(base::Errorf("parse {}/state/task_spec.json: {}", rel, spec.error()));
  }
  return Task{std::string(id), root_ + "/" + std::string(id), std::move(*spec), ""};
}

// An error result means the id was bad or the root could not be opened. Faults of the task itself
// go into the report, and checking continues past a bad file so that one call lists them together.
// Only a folder that is missing, a link or no directory stops it early.
base::Result<ValidationReport> Store::ValidateTask(std::string_view id) const {
  auto opened = openTaskRoot(id);
  if (!opened) return base::Fail(opened.error());
  auto& [handle, rel] = *opened;
  ValidationReport report;
  struct stat st {};
  if (!handle.LstatName(rel, &st)) {
    report.Add("task", "", base::ErrnoError("lstat " + rel).Message());
    return report;
  }
  if (S_ISLNK(st.st_mode)) {
    report.Add("task", "", "task directory must not be a symlink");
    return report;
  }
  if (!S_ISDIR(st.st_mode)) {
    report.Add("task", "", "task path is not a directory");
    return report;
  }
  const std::string spec_rel = rel + "/state/task_spec.json";
  base::Result<base::Json> spec_json = detail::ReadJSONFile(handle, spec_rel);
  // The explicit Result type gives both branches a common type, so a failed read and a failed
  // conversion arrive in the same variable.
  base::Result<TaskSpec> spec = spec_json ? TaskSpecFromJson(*spec_json)
                                          : base::Result<TaskSpec>(base::Fail(spec_json.error()));
  if (!spec) {
    // A conversion error does not name its file, so the path is added; a read error is passed on
    // as it is.
    report.Add("task_spec.json", "",
               spec_json ? base::Errorf("parse {}: {}", spec_rel, spec.error()).Message()
                         : spec.error().Message());
  } else {
    validateTaskSpec(report, id, *spec);
  }
  base::Result<Progress> progress = readProgress(handle, rel);
  if (!progress) {
    report.Add("progress.json", "", progress.error().Message());
  } else {
    validateProgress(report, *progress);
  }
  for (const char* file : {"state/directions_tried.json", "state/findings.jsonl",
                           "state/iteration_log.jsonl", "logs/heartbeat.jsonl"}) {
    const std::string path = rel + "/" + file;
    // Only checks that the file can be found; its content is not read.
    if (!handle.Stat(path, &st)) {
      report.Add(detail::SplitRel(path).second, "", base::ErrnoError("stat " + path).Message());
    }
  }
  return report;
}

// Three outcomes: no task named (named is false), a task named but unusable (err is set), or a
// valid task. Callers must look at named first, because err is also empty when the text names
// nothing.
ResumeResult Store::ResumeFromGoalText(std::string_view text) const {
  static const RE2 pattern(R"(\.kestovan/dedozevuzere/([A-Za-z0-9][A-Za-z0-9._-]*)/?)");
  std::string id;
  // The leftmost match counts, so of two named tasks the first is taken. The id ends at the first
  // character outside the set: a path going on with "/state" still yields the folder name.
  if (!RE2::PartialMatch(text, pattern, &id)) return {};
  ResumeResult out;
  out.named = true;
  base::Result<Task> task = LoadTask(id);
  if (!task) {
    out.err = task.error();
    return out;
  }
  // LoadTask reads just the spec, so a task that loads can still fail here over its progress
  // record or a missing journal file.
  base::Result<ValidationReport> report = ValidateTask(task->ID);
  if (!report) {
    out.err = report.error();
    return out;
  }
  if (!report->Valid) {
    out.err = base::NewError(fmt::format("dedozevuzere: task {} is invalid: {}", task->ID,
                                         FormatValidationErrors(report->Errors)));
    return out;
  }
  out.task = std::move(*task);
  return out;
}

base::Result<Progress> Store::readProgress(const StoreRoot& root,
                                           const std::string& task_rel) const {
  const std::string rel = task_rel + "/state/progress.json";
  base::Result<base::Json> v = detail::ReadJSONFile(root, rel);
  if (!v) return base::Fail(v.error());
  base::Result<Progress> p = ProgressFromJson(*v);
  // Adds the path, which the conversion error lacks, so that the text ValidateTask puts in its
  // report names the file.
  if (!p) return base::Fail(base::Errorf("parse {}: {}", rel, p.error()));
  return p;
}

}  // namespace kestovan::dedozevuzere
