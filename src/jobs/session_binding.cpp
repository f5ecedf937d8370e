// Binding a session to the artifact folder of its session file: moving the files of its jobs (and
// adopting the jobs started without a session), and loading the jobs that earlier runs left there.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/format.h"
#include "jobs/jobs.h"
#include "jobs/manager_internal.h"

namespace kestovan::jobs {

namespace fs = std::filesystem;

namespace session_binding_detail {

// A session file path as the controller hands it over: no control characters.
std::string validateTrustedSessionPath(std::string_view path) {
  if (path.empty()) return "jobs: sessionPath must not be empty";
  // The bytes are compared as unsigned char, so UTF-8 bytes from 0x80 up pass. With a signed char
  // they would be negative and fall under the c < 32 test.
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 32 || c == 127)
      return fmt::format("jobs: sessionPath contains control character 0x{:02x} at index {}",
                         static_cast<unsigned>(c), i);
  }
  return "";
}

// The folder cleaned, without a trailing separator; "" for nothing or ".".
std::string cleanDir(std::string_view dir) {
  // The cleaning works on the text alone and touches no disk: "/a/b/../c/" becomes "/a/c".
  // Symlinks are not resolved, so two spellings of one folder through a link compare as different.
  std::string s = fs::path(base::Trimmed(dir)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s == "." ? std::string() : s;
}

// Whether the file lies directly in dir (both cleaned).
bool artifactPathInDir(std::string_view path, const std::string& clean_dir) {
  // An empty folder matches nothing, so a job without a usable path is not mistaken for one that
  // lies in it.
  if (clean_dir.empty()) return false;
  std::string parent = cleanDir(fs::path(base::Trimmed(path)).parent_path().string());
  return !parent.empty() && parent == clean_dir;
}

// The number after the first "-" of a job id ("task-7" is 7); 0 when it is not one.
int maxJobSeq(std::string_view id) {
  id = base::TrimSpace(id);
  size_t dash = id.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view num = id.substr(dash + 1);
  int n = 0;
  // The whole rest must be one non-negative int. "task-7x" stops early, "task--7" gives -7, a
  // number too large for int sets ec, and "my-bash-2" leaves "bash-2", which does not start with a
  // digit; each yields 0.
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || end != num.data() + num.size() || n < 0) return 0;
  return n;
}

// The evidence a stored task job carries into the next turn.
evidence::ChildEvidenceSummary mutationEvidenceFromArtifact(const ArtifactMeta& m) {
  evidence::ChildEvidenceSummary sum;
  if (m.Kind != "task") return sum;
  // Only version 1 can state that there is nothing to account for. A task record of another
  // version, such as 0, still gets a receipt, because its silence proves nothing.
  if (m.MutationEvidenceVersion == 1 && !m.HasMutationEvidence) return sum;
  auto r = std::make_shared<evidence::Receipt>();
  r->ToolName = "background_task_recovery";
  r->Success = true;
  r->Write = true;
  r->Mutation = true;
  // Without paths the receipt says only that something was changed. A version 1 record with risk
  // "low" and paths a.go and b.go passes both on; the same record with risk "high" passes none.
  if (m.MutationEvidenceVersion == 1 && (m.MutationRisk == "low" || m.MutationRisk == "medium"))
    r->Paths = m.MutationPaths;
  sum.Receipts.push_back(std::move(r));
  return sum;
}

// The regular entries of a folder, in name order.
base::Result<std::vector<std::string>> fileNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(base::ErrnoError("open " + dir, ec.value()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(base::ErrnoError("read " + dir, ec.value()));
    std::error_code dec;
    // Subfolders are left out, so a move neither takes them along nor removes the folder that
    // holds them.
    if (it->is_directory(dec)) continue;
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop, so the error
  // has to be looked at once more here. Otherwise a partial list would pass as the whole one.
  if (ec) return tl::unexpected(base::ErrnoError("read " + dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

// Moves every file of from, except the names to skip, into to; then removes from when empty. A
// name already taken in to keeps its file in from (added to kept, the first such error to taken)
// and the others still move; any other failure ends the move.
base::Error migrateArtifactDirSkipping(const std::string& from, const std::string& to,
                                       const std::set<std::string>& skip,
                                       std::set<std::string>* kept, base::Error* taken) {
  auto names = fileNames(from);
  if (!names) {
    // A source folder that does not exist means there is nothing to move, which counts as success.
    // The target is not created in that case.
    std::error_code ec;
    if (!fs::exists(from, ec) && !ec) return {};
    return names.error();
  }
  if (base::Error err = EnsurePrivateArtifactDir(to)) return err;
  for (const auto& name : *names) {
    if (skip.count(name) > 0) continue;
    base::Error err =
        MoveArtifactFile((fs::path(from) / name).string(), (fs::path(to) / name).string());
    if (!err) continue;
    // Only a taken name lets the loop go on. After any other error the files moved so far stay in
    // the new folder and the rest stay in the old one.
    if (base::ErrnoOf(err) != EEXIST) return err;
    kept->insert(name);
    if (!*taken) *taken = std::move(err);
  }
  // The caller may have put names into kept beforehand, so this can hold even when no move failed
  // in the loop. Skipped files that are not in kept, those of running jobs, make the remove below
  // fail instead, and its error is dropped.
  if (!kept->empty()) return {};  // from still holds the kept files
  std::error_code ec;
  fs::remove(from, ec);  // only when empty
  return {};
}

}  // namespace session_binding_detail

// Makes the session the active one and binds it to the folder of its file. The order is fixed:
// choose the old folder, store the new one, move files, adopt jobs, record a failure, then load
// stored records. A blank session or path changes only active_ and leaves an existing binding
// alone.
void Manager::SetActiveSessionPath(std::string_view session_in, std::string_view path_in) {
  std::string session = base::Trimmed(session_in), path = base::Trimmed(path_in);
  if (session.empty() || path.empty()) {
    std::lock_guard lock(mu_);
    active_ = session;
    return;
  }
  if (std::string msg = session_binding_detail::validateTrustedSessionPath(path); !msg.empty()) {
    {
      std::lock_guard lock(mu_);
      active_ = session;
      // Dropping both entries undoes the binding: later jobs of the session write under the
      // temporary root again, and the next valid path is treated as a first binding that also
      // loads the stored records again.
      artifact_dirs_.erase(session);
      loaded_.erase(session);
    }
    sink_->Emit(internal::notice("Ignoring SetActiveSessionPath with invalid session path",
                                 event::Level::Warn,
                                 fmt::format("session {}: {}", base::Quote(session), msg)));
    return;
  }
  std::string from, to = ArtifactDir(path);
  bool adopting = false, was_loaded = false;
  {
    std::lock_guard lock(mu_);
    active_ = session;
    from = artifactDirLocked(session);
    auto bound = artifact_dirs_.find(session);
    // Jobs without a session are adopted only by a session that has no folder yet. One such job is
    // enough to decide it, and the source is then the folder they share.
    if (bound == artifact_dirs_.end() || bound->second.empty()) {
      for (const auto& [key, job] : jobs_) {
        if (base::TrimSpace(job->session_id_).empty()) {
          adopting = true;
          from = artifactDirLocked("");
          break;
        }
      }
    }
    artifact_dirs_[session] = to;
    was_loaded = loaded_.count(session) > 0;
  }
  if (!from.empty() && !to.empty() &&
      session_binding_detail::cleanDir(from) != session_binding_detail::cleanDir(to)) {
    // The move has to come before the adoption, since it finds its jobs by their still empty
    // session. The error is recorded after the adoption, when those jobs can be found under the
    // new session. A failed move does not prevent the adoption.
    base::Error err = migrateArtifactDirForSession(adopting ? "" : session, from, to);
    if (adopting) {
      std::lock_guard lock(mu_);
      adoptUnscopedJobsLocked(session);
    }
    if (err) recordArtifactMigrationError(session, err);
  }
  // Loading follows the move, so records of this run may already lie in the folder; the loader
  // skips them because their keys are in jobs_.
  if (!was_loaded) loadSessionArtifacts(session, path, to);
}

// The caller holds mu_. Each job without a session gets a new key in jobs_, and its entry in
// order_ is overwritten in place, so the order of the jobs does not change.
void Manager::adoptUnscopedJobsLocked(const std::string& session_in) {
  std::string session = base::Trimmed(session_in);
  if (session.empty()) return;
  for (auto& c : completed_)
    if (c.session_id.empty()) c.session_id = session;
  for (auto& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) continue;
    // This copy keeps the job alive when its map entry is erased below.
    std::shared_ptr<Job> job = it->second;
    if (!base::TrimSpace(job->session_id_).empty()) continue;
    std::string new_key = internal::jobKey(session, job->ID);
    // The session already has a job with this id, for example a stored "my-bash-2" loaded earlier.
    // The newcomer keeps its old key and stays without a session, so neither job replaces the
    // other.
    if (jobs_.count(new_key) > 0) {
      std::lock_guard jl(job->mu_);
      job->artifact_err_ = "migration: job id collision while adopting temporary session";
      job->artifact_complete_ = false;
      continue;
    }
    jobs_.erase(it);
    {
      std::lock_guard jl(job->mu_);
      job->session_id_ = session;
    }
    jobs_[new_key] = job;
    key = new_key;
  }
}

// Returns with the mutex of every selected job held, so that paths and files can change together.
// mu_ is held only while the pointers are copied, and the jobs are locked after it is released.
std::vector<std::unique_lock<std::mutex>> Manager::lockArtifactJobsForMigration(
    const std::string& session, const std::string& dir, std::vector<MigrationJob>* selected) {
  std::string clean = session_binding_detail::cleanDir(dir);
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, job] : jobs_)
      if (base::TrimSpace(job->session_id_) == session) jobs.push_back(job);
  }
  // One fixed order, so two moves never wait on each other.
  std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  std::vector<std::unique_lock<std::mutex>> locks;
  for (const auto& job : jobs) {
    std::unique_lock jl(job->mu_);
    // A job whose log lies elsewhere is unlocked here as jl goes out of scope, and takes no part
    // in the move.
    if (!session_binding_detail::artifactPathInDir(job->artifact_path_, clean)) continue;
    selected->push_back({job, job->artifact_fd_ >= 0});
    locks.push_back(std::move(jl));
  }
  return locks;
}

// Moves the folder while the selected jobs are locked and then points them at their new files. A
// taken name is returned as an error although everything else has moved.
base::Error Manager::migrateArtifactDirForSession(const std::string& session,
                                                  const std::string& from, const std::string& to) {
  std::vector<MigrationJob> selected;
  auto locks = lockArtifactJobsForMigration(session, from, &selected);
  // The files of running jobs stay: their logs are still written, and move when they end. A job's
  // files also stay, together, when one of their names is taken in the new folder.
  std::set<std::string> skip, kept;
  base::Error taken;
  for (const auto& s : selected) {
    std::vector<std::string> names = {fs::path(s.job->artifact_path_).filename().string()};
    if (!s.job->artifact_meta_path_.empty())
      names.push_back(fs::path(s.job->artifact_meta_path_).filename().string());
    if (s.open) {
      skip.insert(names.begin(), names.end());
      continue;
    }
    for (const auto& name : names) {
      std::string dest = (fs::path(to) / name).string();
      struct stat st;
      // lstat does not follow links, so even a dangling link counts as a taken name.
      if (::lstat(dest.c_str(), &st) != 0) continue;
      if (!taken) {
        std::string source = (fs::path(s.job->artifact_path_).parent_path() / name).string();
        taken = base::ErrnoError("rename " + source + " " + dest, EEXIST);
      }
      // Both names go into both sets: skip holds the files back, kept protects the job's paths and
      // the old folder. If only bash-1.json is taken, bash-1.log stays too, and log and record are
      // not separated.
      skip.insert(names.begin(), names.end());
      kept.insert(names.begin(), names.end());
      break;
    }
  }
  base::Error err = session_binding_detail::migrateArtifactDirSkipping(
      session_binding_detail::cleanDir(from), to, skip, &kept, &taken);
  if (!err) {
    for (const auto& s : selected) {
      if (s.open) continue;
      Job& job = *s.job;
      std::string log = fs::path(job.artifact_path_).filename().string();
      std::string meta = fs::path(job.artifact_meta_path_).filename().string();
      // A path changes only if its file has left the old folder, so a job that was held back is
      // still read from there.
      if (kept.count(log) == 0) job.artifact_path_ = (fs::path(to) / log).string();
      if (!meta.empty() && kept.count(meta) == 0)
        job.artifact_meta_path_ = (fs::path(to) / meta).string();
    }
    err = std::move(taken);
  }
  while (!locks.empty()) locks.pop_back();  // reverse order
  return err;
}

// Marks the jobs of the session as incomplete, but keeps an error that a job already has. The
// notice goes out after mu_ is released, and only if this session is active or none is.
void Manager::recordArtifactMigrationError(const std::string& session, const base::Error& err) {
  std::string msg = err.Message();
  bool emit;
  {
    std::lock_guard lock(mu_);
    for (const auto& key : order_) {
      auto it = jobs_.find(key);
      if (it == jobs_.end() || !matches(*it->second, session)) continue;
      Job& job = *it->second;
      std::lock_guard jl(job.mu_);
      if (job.artifact_err_.empty()) {
        job.artifact_err_ = "migration: " + msg;
        job.artifact_complete_ = false;
      }
    }
    emit = active_.empty() || active_ == session;
  }
  if (emit)
    sink_->Emit(internal::notice("Job artifact migration failed.", event::Level::Warn,
                                 "job artifact migration failed: " + msg));
}

void Manager::loadSessionArtifacts(const std::string& session, const std::string& session_path,
                                   const std::string& dir) {
  auto names = session_binding_detail::fileNames(dir);
  if (!names) {
    // A folder that cannot be listed, a missing one included, counts as loaded with nothing found,
    // so later bindings do not look again while the mark stands.
    std::lock_guard lock(mu_);
    loaded_.insert(session);
    return;
  }
  bool complete = true;
  int max_seq = 0;
  std::vector<std::string> repair_errors;
  std::vector<std::shared_ptr<Job>> found;
  for (const auto& name : *names) {
    if (fs::path(name).extension() != ".json") continue;
    std::string file = (fs::path(dir) / name).string();
    auto rec = ReadMeta(file);
    if (!rec || base::TrimSpace(rec->ID).empty()) continue;
    ArtifactMeta m = std::move(*rec);
    std::string id = base::Trimmed(m.ID);
    // Counted before the checks below, so a record that is passed over still reserves its number:
    // with bash-4 left running elsewhere, the next job is number 5.
    max_seq = std::max(max_seq, session_binding_detail::maxJobSeq(id));
    if (m.Status == kRunning) {
      // A live manager of this process still runs it; or this runtime cannot tell that the
      // program that ran it is gone. Decided anew at the next binding.
      if (IsLiveOwner(m.OwnerID) || !session_ownership_probe_ ||
          !session_ownership_probe_(session_path)) {
        complete = false;
        continue;
      }
      m.Status = std::string(kInterrupted);
      if (m.FinishedAt == 0) m.FinishedAt = nowMs();
      m.ArtifactComplete = false;
      // The repaired record must be on disk before the job is shown as interrupted. If the write
      // fails, the job is left out and the session is not marked as loaded, so the next binding
      // tries again.
      if (base::Error err = WriteMeta(file, m)) {
        repair_errors.push_back(fmt::format("repair job {} metadata: {}", id, err.Message()));
        complete = false;
        continue;
      }
    }
    auto job = std::make_shared<Job>(id, m.Kind, m.Label, session);
    job->status_ = m.Status;
    job->started_at_ = m.StartedAt;
    job->finished_at_ = job->activity_at_ = m.FinishedAt;
    job->run_returned_ = true;
    // Only the file name of the stored path is used, so a record written while the log lay in
    // another folder still leads to the log in this one.
    std::string log = fs::path(base::Trimmed(m.LogPath)).filename().string();
    if (log.empty()) log = id + ".log";
    job->artifact_path_ = (fs::path(dir) / log).string();
    job->artifact_meta_path_ = (fs::path(dir) / (id + ".json")).string();
    job->artifact_complete_ = m.ArtifactComplete;
    job->artifact_err_ = m.ArtifactError;
    job->evidence_ = session_binding_detail::mutationEvidenceFromArtifact(m);
    // The job has already ended, so whoever waits for it returns at once.
    job->done_->Set();
    found.push_back(std::move(job));
  }
  if (!repair_errors.empty()) {
    std::string detail;
    for (size_t i = 0; i < repair_errors.size(); ++i) {
      if (i > 0) detail += "; ";
      detail += repair_errors[i];
    }
    sink_->Emit(internal::notice("Background job recovery did not complete.", event::Level::Warn,
                                 std::move(detail)));
  }
  std::lock_guard lock(mu_);
  for (auto& job : found) {
    std::string key = internal::jobKey(session, job->ID);
    // After an incomplete load the same records are read again. The job already in jobs_ wins,
    // which keeps its state and avoids a second entry in order_.
    if (jobs_.count(key) > 0) continue;
    jobs_[key] = job;
    order_.push_back(key);
  }
  // New ids must not repeat stored ones: if the highest stored number is 7 and seq_ is lower, the
  // next job gets 8. The counter never goes down.
  seq_ = std::max(seq_, max_seq);
  if (complete) loaded_.insert(session);
}

}  // namespace kestovan::jobs
