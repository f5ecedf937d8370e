/*
 * Runs background jobs on their own threads, keeps their output in log files and in-memory tails,
 * and reports how they end. StartForSession registers a job under its session, opens its log and
 * hands the function to runJob, which settles the status, moves the log if the session is bound to
 * another folder, queues a note and sets the done signal last. Lookups take the manager's mu_
 * first and a job's own mu_ after it; taking them the other way round could deadlock. Job contexts
 * descend from root_, and teardown waits for the counted tasks before it frees what they use.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>

#include "base/env.h"
#include "base/format.h"
#include "base/random.h"
#include "evidence/review.h"
#include "fileutil/fd.h"
#include "jobs/jobs.h"
#include "jobs/manager_internal.h"
#include "jobs/supervisor.h"

namespace kestovan::jobs {

namespace fs = std::filesystem;
using internal::jobKey;
using internal::noteArtifactErr;
using internal::notice;

// ---- done signal ----

void DoneSignal::Set() {
  // Watchers are moved out under mu_ and run after it is released, so a watcher may call back into
  // this signal without deadlock.
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mu_);
    // A second Set stops here, so no watcher runs twice.
    if (set_) return;
    set_ = true;
    watchers.swap(watchers_);
  }
  cv_.notify_all();
  for (auto& fn : watchers) fn();
}

bool DoneSignal::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

// Blocks until the signal is set or ctx ends. The result is true whenever the signal is set, even
// if ctx has ended as well.
bool DoneSignal::Wait(const base::Context& ctx) const {
  // The callback takes mu_ before it notifies; otherwise a cancel landing between the waiter's
  // test of ctx.Done() and its sleep would wake nobody. It is registered before mu_ is taken
  // below, so a callback that ran at once would not deadlock.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_ || ctx.Done(); });
  return set_;
}

// An early fn is kept for Set to run in its thread; a late one runs here, in the caller's. The
// test and the push share one lock, so a Set cannot slip between them and leave fn waiting.
void DoneSignal::OnSet(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      watchers_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---- job ----

Job::Job(std::string id, std::string kind, std::string label, std::string session)
    : ID(std::move(id)),
      Kind(std::move(kind)),
      Label(std::move(label)),
      start_session_(session),
      session_id_(std::move(session)) {}

std::string Job::SessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

Status Job::CurrentStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The path changes when runJob moves the log, so the caller gets a copy that can be out of date by
// the time it is used.
std::string Job::ArtifactPath() const {
  std::lock_guard lock(mu_);
  return artifact_path_;
}

std::string Job::ArtifactMetaPath() const {
  std::lock_guard lock(mu_);
  return artifact_meta_path_;
}

std::string Job::ArtifactError() const {
  std::lock_guard lock(mu_);
  return artifact_err_;
}

namespace {

// The newest `limit` bytes of the output live at the end of `buf`. The buffer may hold up to
// twice that before its front is dropped, so a small write costs an append, not a copy of the
// whole tail.
void appendTail(std::string& buf, std::string_view data, size_t limit) {
  // A write of limit bytes or more replaces the whole tail with its own last bytes.
  if (data.size() >= limit) {
    buf.assign(data.substr(data.size() - limit));
    return;
  }
  buf.append(data);
  // With a limit of 100, a buffer of 190 bytes and a write of 20 make 210, over 200, so the first
  // 110 are dropped and 100 stay.
  if (buf.size() > 2 * limit) buf.erase(0, buf.size() - limit);
}

// Cuts off the surplus that appendTail lets build up. The view points into buf, so the caller must
// hold the job's mu_ until it has copied what it needs.
std::string_view tailView(const std::string& buf) {
  std::string_view v(buf);
  return v.size() > kTailLimit ? v.substr(v.size() - kTailLimit) : v;
}

// A write may take only part of the data, so the loop goes on with the rest; one interrupted by a
// signal is tried again.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("write " + path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string displayName(const Job& job) {
  return job.Label.empty() ? job.ID : job.ID + " (" + job.Label + ")";
}

// Process-wide registry of the owner ids of live managers.
std::shared_mutex g_owners_mu;
// Built on first use. It takes no lock itself: callers hold g_owners_mu, shared to look up and
// exclusive to change.
std::set<std::string>& owners() {
  static std::set<std::string> s;
  return s;
}
// Keeps two fallback ids of one process apart even when the clock gives both the same time.
std::atomic<uint64_t> g_owner_fallback{0};

// Prefers random hex; if that fails, joins process id, clock time and counter.
std::string newManagerOwnerID(base::Clock& clock) {
  if (auto hex = base::RandomHex(16)) return *hex;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
  return fmt::format("{}-{}-{}", ::getpid(), ns.count(), ++g_owner_fallback);
}

// mkdtemp writes the chosen name over the X's in place, so pattern must be a mutable string. An
// empty result means there is no temporary root, and sessions without a bound folder then get no
// log.
std::string tempRootDir() {
  std::string parent = base::env::Get("TMPDIR");
  if (parent.empty()) parent = "/tmp";
  std::string pattern = (fs::path(parent) / "kestovan-jobs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

inline const base::ContextKey kManagerKey{"jobs.manager"};
inline const base::ContextKey kSessionKey{"jobs.session"};
inline const base::ContextKey kJobKey{"jobs.job"};

// The check of a session id or kind used as a folder or file name.
std::string validatePathSegment(std::string_view value, std::string_view name) {
  // The result is an error text, or empty when the value is usable. An empty session id passes,
  // because artifactDirLocked has a folder name for it; an empty kind would give ids that start
  // with a dash.
  if (name == "kind" && value.empty()) return fmt::format("jobs: {} must not be empty", name);
  for (size_t i = 0; i < value.size();) {
    size_t size = 1;
    char32_t r = base::DecodeRune(value, i, size);
    // Keeps the loop moving forward even if the decoder reports a length of zero.
    if (size == 0) size = 1;
    if (r < 32 || r == 127)
      return fmt::format("jobs: {} contains control character 0x{:02x} at index {}", name,
                         static_cast<unsigned>(r), i);
    // Indexes in the messages count bytes from zero: "a/b" is refused at index 1.
    if (r == '/') return fmt::format("jobs: {} contains path separator '/' at index {}", name, i);
    if (r == '\\')
      return fmt::format("jobs: {} contains path separator '\\\\' at index {}", name, i);
    i += size;
  }
  // Either name would resolve to the folder itself or its parent instead of a new entry.
  if (value == "." || value == "..")
    return fmt::format("jobs: {} is reserved ({})", name, base::Quote(value));
  return "";
}

}  // namespace

// ---- writer ----

class JobWriter final : public Writer {
 public:
  // Holds a share of the job, but only a plain pointer to the manager, which must outlive the
  // writer. That holds because runJob is a counted task and the destructor waits for those.
  JobWriter(Manager* m, std::shared_ptr<Job> job) : m_(m), job_(std::move(job)) {}
  void Write(std::string_view data) override {
    // Each write, even an empty one, counts as activity and so puts off the stall warning that
    // monitorStalled measures from this time.
    int64_t now = m_->nowMs();
    std::lock_guard lock(job_->mu_);
    job_->activity_at_ = now;
    appendTail(job_->tail_, data, kTailLimit);
    if (job_->artifact_fd_ >= 0) {
      // A failed write does not stop the job: the error is kept for readers and the tail already
      // has the data. runJob later marks the log incomplete because of it.
      if (base::Error err = writeAll(job_->artifact_fd_, data, job_->artifact_path_))
        job_->artifact_err_ = err.Message();
    }
  }

 private:
  Manager* m_;
  std::shared_ptr<Job> job_;
};

// ---- options, context ----

Option WithStalledWarningAfter(base::Duration d) {
  // Zero or a negative duration is ignored and leaves the manager's default in place, so this
  // option cannot turn the warning off.
  return [d](Manager& m) {
    if (d > base::Duration::zero()) m.stalled_warning_ = d;
  };
}
Option WithSessionOwnershipProbe(std::function<bool(const std::string&)> probe) {
  return [probe = std::move(probe)](Manager& m) { m.session_ownership_probe_ = probe; };
}
Option WithJobStartObserver(std::function<void(std::shared_ptr<DoneSignal>)> fn) {
  return [fn = std::move(fn)](Manager& m) { m.on_job_start_ = fn; };
}
Option WithClock(base::Clock* clock) {
  // The manager does not own the clock, which must outlive it. The owner id is made in the
  // constructor, before options run, so it does not use this clock.
  return [clock](Manager& m) {
    if (clock != nullptr) m.clock_ = clock;
  };
}
Option WithTeardownGrace(base::Duration grace) {
  // Unlike the stall option, zero is accepted here; only negative values are ignored.
  return [grace](Manager& m) {
    if (grace >= base::Duration::zero()) m.teardown_grace_ = grace;
  };
}

base::Context WithManager(const base::Context& ctx, std::shared_ptr<Manager> m) {
  return base::WithValue(ctx, kManagerKey, std::move(m));
}
std::shared_ptr<Manager> FromContext(const base::Context& ctx) {
  // The context hands its values back as const, while callers need to start and kill jobs through
  // the manager.
  return std::const_pointer_cast<Manager>(base::ContextValueAs<Manager>(ctx, kManagerKey));
}
base::Context WithSession(const base::Context& ctx, std::string_view session) {
  return base::WithValue(ctx, kSessionKey,
                         std::make_shared<const std::string>(base::Trimmed(session)));
}
std::string SessionFromContext(const base::Context& ctx) {
  auto s = base::ContextValueAs<std::string>(ctx, kSessionKey);
  return s ? base::Trimmed(*s) : "";
}
std::shared_ptr<Job> JobFromContext(const base::Context& ctx) {
  // The context holds only a weak reference, so it does not keep its job alive; the result is null
  // outside a job or once the job is gone.
  auto w = base::ContextValueAs<std::weak_ptr<Job>>(ctx, kJobKey);
  return w ? w->lock() : nullptr;
}

bool IsLiveOwner(std::string_view owner_id) {
  std::shared_lock lock(g_owners_mu);
  return owners().count(std::string(base::TrimSpace(owner_id))) > 0;
}

// ---- construction ----

Manager::Manager(std::shared_ptr<event::Sink> sink)
    : sink_(sink ? std::move(sink) : event::Discard()), clock_(&base::RealClock()) {
  // root_ is the parent of the context of each job that StartForSession makes, so this one cancel
  // function can end them all.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  root_ = ctx;
  cancel_ = cancel;
  temp_root_ = tempRootDir();
  owner_id_ = newManagerOwnerID(*clock_);
  if (!base::TrimSpace(owner_id_).empty()) {
    // From here until releaseOwner, IsLiveOwner answers true for this id, which writeJobMeta also
    // stores in job records.
    std::unique_lock lock(g_owners_mu);
    owners().insert(owner_id_);
  }
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<event::Sink> sink,
                                    std::vector<Option> options) {
  auto m = std::make_shared<Manager>(std::move(sink));
  // Options run in the order given, so a later one overrides an earlier one, and before the
  // manager is returned, so no job sees a half-configured one.
  for (auto& opt : options)
    if (opt) opt(*m);
  return m;
}

Manager::~Manager() {
  CloseAsync();
  // Every task uses this manager: wait for the releaser (which waits for the counted tasks),
  // then join them all.
  if (releaser_.joinable()) releaser_.join();
  std::vector<Task> threads;
  {
    // A task lowers tasks_ before it makes its last use of tasks_cv_, so a count of zero is not
    // enough: the threads must also be joined before the members are destroyed.
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
    threads.swap(threads_);
  }
  threads.clear();
  // A job started after the close may have made the folder again.
  if (!temp_root_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_root_, ec);
  }
}

// Reads clock_ rather than the system time, so start, activity and finish times and the stall
// check follow the clock set by WithClock.
int64_t Manager::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
      .count();
}

// Runs fn on a new thread and counts it in tasks_, which the destructor and startRelease wait on.
void Manager::startTask(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  // Join the tasks that have ended, so a long-lived manager keeps no dead threads.
  std::erase_if(threads_, [](Task& t) { return t.ended->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists, so a waiter cannot see zero while a task is about to begin.
  ++tasks_;
  threads_.push_back({std::jthread([this, fn = std::move(fn), ended] {
                        fn();
                        {
                          std::lock_guard l(tasks_mu_);
                          --tasks_;
                        }
                        tasks_cv_.notify_all();
                        // Stored last, after the task is done with tasks_mu_. startTask joins
                        // ended threads while holding that mutex, and would deadlock if a thread
                        // marked as ended still needed it.
                        ended->store(true);
                      }),
                      ended});
}

// ---- lookups ----

bool Manager::matches(const Job& job, const std::string& session) {
  // An empty session matches every job.
  return session.empty() || base::TrimSpace(job.session_id_) == session;
}

// The caller holds mu_. With a session the key is looked up directly; without one, jobs are
// searched in start order by id alone.
std::shared_ptr<Job> Manager::findJobLocked(std::string_view session, std::string_view id) const {
  std::string s = base::Trimmed(session), i = base::Trimmed(id);
  if (!s.empty()) {
    auto it = jobs_.find(jobKey(s, i));
    return it == jobs_.end() ? nullptr : it->second;
  }
  for (const auto& key : order_) {
    auto it = jobs_.find(key);
    if (it != jobs_.end() && it->second->ID == i) return it->second;
  }
  return nullptr;
}

// mu_ is released on return, but the shared pointer keeps the job alive; callers then lock the
// job's own mu_ for its changing fields.
std::shared_ptr<Job> Manager::get(std::string_view session, std::string_view id) {
  std::lock_guard lock(mu_);
  return findJobLocked(session, id);
}

// A folder bound to the session wins; otherwise the session gets its own folder under the
// temporary root, or "default" when it has no id. Empty means there is nowhere to put files. The
// caller holds mu_.
std::string Manager::artifactDirLocked(const std::string& session) const {
  if (!session.empty()) {
    auto it = artifact_dirs_.find(session);
    if (it != artifact_dirs_.end() && !it->second.empty()) return it->second;
  }
  if (temp_root_.empty()) return "";
  return (fs::path(temp_root_) / (session.empty() ? "default" : session)).string();
}

// The caller holds job.mu_. The status is passed in because runJob writes the final record before
// it updates status_.
base::Error Manager::writeJobMeta(Job& job, const Status& status) {
  if (job.artifact_meta_path_.empty()) return {};
  ArtifactMeta m;
  m.ID = job.ID;
  m.Kind = job.Kind;
  m.Label = job.Label;
  m.SessionID = job.session_id_;
  m.OwnerID = owner_id_;
  m.Status = status;
  m.StartedAt = job.started_at_;
  m.FinishedAt = job.finished_at_;
  // A running job's record never claims a complete log.
  m.ArtifactComplete = status != kRunning && job.artifact_complete_ && job.artifact_err_.empty();
  m.ArtifactError = job.artifact_err_;
  // Only the file name is stored, so the record stays right when log and record move together to
  // another folder.
  m.LogPath = fs::path(job.artifact_path_).filename().string();
  if (job.Kind == "task") {
    m.MutationEvidenceVersion = 1;
    const auto& receipts = job.evidence_.Receipts;
    for (size_t i = 0; i < receipts.size(); ++i) {
      // The first successful mutation settles the matter: its index goes to the risk check along
      // with the full list, and the paths come from all the evidence, so the loop can stop.
      if (receipts[i] && receipts[i]->Success && receipts[i]->Mutation) {
        m.HasMutationEvidence = true;
        m.MutationRisk = evidence::ClassifyMutationRisk(receipts, static_cast<int64_t>(i));
        m.MutationPaths = job.evidence_.MutationPaths();
        break;
      }
    }
  }
  return WriteMeta(job.artifact_meta_path_, m);
}

// ---- starting ----

std::shared_ptr<Job> Manager::startInvalid(const std::string& session, const std::string& kind,
                                           std::string_view label, const std::string& msg) {
  std::shared_ptr<Job> job;
  {
    // Makes a job that has already failed, without running anything, so a caller with a bad
    // session or kind still gets a job to look up and wait on. Its fields are set without its mu_,
    // since nobody else can reach it before it enters jobs_.
    std::lock_guard lock(mu_);
    ++seq_;
    job = std::make_shared<Job>(fmt::format("invalid-{}", seq_), kind, std::string(label), session);
    int64_t now = nowMs();
    job->status_ = std::string(kFailed);
    job->started_at_ = job->activity_at_ = job->finished_at_ = now;
    job->run_returned_ = true;
    job->artifact_complete_ = false;
    // Readers see the message through appendArtifactErr, as this job has neither log nor output.
    job->artifact_err_ = msg;
    std::string key = jobKey(session, job->ID);
    jobs_[key] = job;
    order_.push_back(key);
  }
  job->done_->Set();
  recordCompletion(session, *job, std::string(kFailed), base::NewError(msg));
  return job;
}

// Returns as soon as the job is registered and its task started; fn runs on another thread.
// Trouble with the log files does not stop the job, which then runs with its in-memory tail and an
// artifact error.
std::shared_ptr<Job> Manager::StartForSession(std::string_view session_in, std::string_view kind_in,
                                              std::string_view label, JobFunc fn) {
  std::string session = base::Trimmed(session_in), kind = base::Trimmed(kind_in);
  std::string msg = validatePathSegment(session, "parentSession");
  if (msg.empty()) msg = validatePathSegment(kind, "kind");
  if (!msg.empty()) return startInvalid(session, kind, label, msg);

  std::shared_ptr<Job> job;
  base::Context ctx;
  {
    std::lock_guard lock(mu_);
    ++seq_;
    // The sequence number is shared by all kinds and sessions, so a job of kind "bash" started
    // when seq_ reaches 3 is "bash-3", and no other job of this manager gets that number.
    job =
        std::make_shared<Job>(fmt::format("{}-{}", kind, seq_), kind, std::string(label), session);
    auto [jctx, cancel] = base::WithCancel(root_);
    job->cancel_ = cancel;
    int64_t now = nowMs();
    // The job's files.
    std::string dir = artifactDirLocked(session), err_text;
    int fd = -1;
    std::string log_path, meta_path;
    if (dir.empty()) {
      err_text = "artifact directory unavailable";
    } else {
      log_path = (fs::path(dir) / (job->ID + ".log")).string();
      meta_path = (fs::path(dir) / (job->ID + ".json")).string();
      if (base::Error err = EnsurePrivateArtifactDir(dir)) {
        err_text = err.Message();
      } else {
        // The mode given to open is narrowed by the umask and ignored for a file that already
        // exists, so fchmod sets it again. If that fails the file is closed and the job runs
        // without a log.
        fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
          err_text = base::ErrnoError("open " + log_path).Message();
        } else if (::fchmod(fd, 0600) != 0) {
          err_text = base::ErrnoError("chmod " + log_path).Message();
          ::close(fd);
          fd = -1;
        }
      }
    }
    // Taken while mu_ is still held, so the job is fully filled in before a lookup can find it.
    std::lock_guard jl(job->mu_);
    job->started_at_ = job->activity_at_ = now;
    job->artifact_path_ = log_path;
    job->artifact_meta_path_ = meta_path;
    job->artifact_fd_ = fd;
    job->artifact_complete_ = err_text.empty();
    job->artifact_err_ = err_text;
    ctx = WithSession(jctx, session);
    // Lets JobFromContext, and through it PublishEvidence, find the job from inside its own
    // function.
    ctx = base::WithValue(ctx, kJobKey, std::make_shared<const std::weak_ptr<Job>>(job));
    std::string key = jobKey(session, job->ID);
    jobs_[key] = job;
    order_.push_back(key);
  }
  {
    std::lock_guard jl(job->mu_);
    // Written before the function starts, so a process that dies during the run leaves a record
    // saying the job was running.
    if (base::Error err = writeJobMeta(*job, std::string(kRunning))) {
      job->artifact_complete_ = false;
      job->artifact_err_ = err.Message();
    }
  }
  // Called before the job's task starts, so the observer holds the signal before the job can
  // finish. The start notice also goes out first, ahead of any notice of the end.
  if (on_job_start_) on_job_start_(job->done_);
  emitIfActive(session,
               notice(job->Label.empty() ? fmt::format("background {} started: {}", kind, job->ID)
                                         : fmt::format("background {} started: {} ({})", kind,
                                                       job->ID, job->Label),
                      event::Level::Info));
  // The monitor is a counted task too; it ends when the job does or after one warning.
  if (stalled_warning_ > base::Duration::zero())
    startTask([this, job, session] { monitorStalled(job, session); });
  startTask([this, job, ctx, fn = std::move(fn)] { runJob(job, ctx, fn); });
  return job;
}

// ---- runner ----

void Manager::runJob(std::shared_ptr<Job> job, base::Context ctx, JobFunc fn) {
  JobWriter writer(this, job);
  std::string text;
  base::Error err;
  // An exception leaving a thread's function would end the whole process, so it is turned into an
  // ordinary job error.
  try {
    auto r = fn(ctx, writer);
    if (r)
      text = std::move(*r);
    else
      err = r.error();
  } catch (const std::exception& e) {
    err = base::NewError(fmt::format("internal error: panic: {}\n(stack trace unavailable: job {})",
                                     e.what(), job->ID));
  } catch (...) {
    err = base::NewError(fmt::format(
        "internal error: panic: unknown exception\n(stack trace unavailable: job {})", job->ID));
  }
  {
    // From here KillForSession refuses the job, so a late kill cannot contradict the outcome being
    // recorded below.
    std::lock_guard jl(job->mu_);
    job->run_returned_ = true;
  }
  Status final;
  // Cancellation outranks the function's own answer: a job whose context has ended counts as
  // killed even if it returned a result or an error.
  if (ctx.Done())
    final = kKilled;
  else if (!err)
    final = kDone;
  else {
    final = kFailed;
    // Puts the error text at the end of the log, where someone reading the output will find it.
    if (text.empty()) text = err.Message();
  }
  int64_t finished = nowMs();
  if (!text.empty()) {
    // The final text joins the streamed output in the log. It goes to result_ only when no log is
    // open, for the readers to fall back on.
    std::lock_guard jl(job->mu_);
    if (job->artifact_fd_ >= 0) {
      if (base::Error werr = writeAll(job->artifact_fd_, text, job->artifact_path_))
        job->artifact_err_ = werr.Message();
    } else {
      job->result_ = text;
    }
    appendTail(job->tail_, text, kTailLimit);
  }
  std::string bound;
  {
    // The session's folder may have been bound while the job ran, so it is looked up now. It is
    // copied before job->mu_ is taken, to keep to the lock order.
    std::lock_guard lock(mu_);
    auto it = artifact_dirs_.find(base::Trimmed(job->session_id_));
    if (!base::TrimSpace(job->session_id_).empty() && it != artifact_dirs_.end())
      bound = base::Trimmed(it->second);
  }
  std::string session_at_start;
  {
    std::lock_guard jl(job->mu_);
    if (job->artifact_fd_ >= 0) {
      // Some write errors show up only at close, so its result counts too, but it does not replace
      // an earlier error.
      if (::close(job->artifact_fd_) != 0 && job->artifact_err_.empty())
        job->artifact_err_ = base::ErrnoError("close " + job->artifact_path_).Message();
      // A write arriving after this reaches only the tail, not a closed descriptor number that may
      // already belong to another file.
      job->artifact_fd_ = -1;
    }
    if (!job->artifact_err_.empty()) job->artifact_complete_ = false;
    job->finished_at_ = finished;
    std::string old_meta;
    // A failed move is noted and the job keeps its files where they are; the record written next
    // uses whichever paths hold now.
    if (base::Error merr = moveLogLocked(*job, bound, &old_meta))
      noteArtifactErr(job->artifact_err_, job->artifact_complete_, "migration: " + merr.Message());
    // The old record is removed only after the new one is written, so a failure here does not
    // leave the job without any record.
    if (base::Error werr = writeJobMeta(*job, final)) {
      noteArtifactErr(job->artifact_err_, job->artifact_complete_, "metadata: " + werr.Message());
    } else if (!old_meta.empty()) {
      // The record now lives beside the moved log; a copy left behind would later read as a job
      // that was cut off.
      ::unlink(old_meta.c_str());
    }
  }
  // Queued before the done signal, so whoever wakes on that signal finds the note ready to drain.
  // It takes mu_, so job->mu_ must be free by now.
  recordCompletion(job->start_session_, *job, final, err);
  {
    std::lock_guard jl(job->mu_);
    // A status already set by KillForSession stays.
    if (job->status_ != kKilled) job->status_ = final;
    // With a complete log on disk the copies in memory are not needed. If the log is incomplete
    // they are kept, as they may hold what it lacks.
    if (!job->artifact_path_.empty() && job->artifact_complete_) {
      job->result_.clear();
      job->tail_.clear();
      job->tail_.shrink_to_fit();
    }
  }
  // Comes last, so a waiter woken by it sees the final status, paths and record.
  job->done_->Set();
}

// Moves a finished job's log to target; the caller holds job.mu_ and has closed the file. The
// paths change only once the move has succeeded, and *old_meta is set only if an old record then
// remains to be deleted.
base::Error Manager::moveLogLocked(Job& job, const std::string& target_in, std::string* old_meta) {
  std::string target = base::Trimmed(target_in);
  if (target.empty() || job.artifact_path_.empty()) return {};
  // Compares the paths as text after tidying parts such as "." and "..", without looking at the
  // disk.
  if (fs::path(job.artifact_path_).parent_path().lexically_normal() ==
      fs::path(target).lexically_normal())
    return {};
  if (base::Error err = EnsurePrivateArtifactDir(target)) return err;
  std::string to = (fs::path(target) / fs::path(job.artifact_path_).filename()).string();
  std::string meta_to;
  if (!job.artifact_meta_path_.empty()) {
    // The record is written anew beside the log: one of that name already there (an earlier
    // run's) is kept, and so are this job's files where they are.
    meta_to = (fs::path(target) / fs::path(job.artifact_meta_path_).filename()).string();
    // lstat does not follow links, so even a dangling link of that name counts as taken.
    struct stat st;
    if (::lstat(meta_to.c_str(), &st) == 0)
      return base::ErrnoError("rename " + job.artifact_meta_path_ + " " + meta_to, EEXIST);
  }
  if (base::Error err = MoveArtifactFile(job.artifact_path_, to)) return err;
  job.artifact_path_ = to;
  if (!meta_to.empty()) {
    *old_meta = job.artifact_meta_path_;
    job.artifact_meta_path_ = meta_to;
  }
  return {};
}

// ---- completion, stall, events ----

void Manager::emitIfActive(const std::string& session, event::Event e) {
  {
    // Lets an event through when no session is active, when the job has no session, or when its
    // session is the active one.
    std::lock_guard lock(mu_);
    if (!active_.empty() && !session.empty() && active_ != session) return;
  }
  // Called without mu_, so a sink that calls back into the manager does not deadlock.
  sink_->Emit(std::move(e));
}

// Queues the note that DrainCompletedNoteForSession hands out and, if the session is in view, also
// sends an event. The caller must hold neither mu_ nor the job's mu_.
void Manager::recordCompletion(const std::string& session_in, const Job& job, const Status& status,
                               const base::Error& err) {
  std::string session = base::Trimmed(session_in);
  std::string name = displayName(job);
  bool emit;
  {
    std::lock_guard lock(mu_);
    // A session being torn down gets neither note nor event.
    if (!session.empty() && destroying_.count(session) > 0) return;
    // Queued even when another session is active; only the live event depends on which one is in
    // view.
    completed_.push_back({session, fmt::format("{} \u2014 {}", name, status)});
    emit = active_.empty() || session.empty() || active_ == session;
  }
  if (!emit) return;
  if (status == kFailed) {
    sink_->Emit(notice(fmt::format("background {} failed: needs attention", job.Kind),
                       event::Level::Warn,
                       fmt::format("background {} failed: {} \u2014 {}", job.Kind, job.ID,
                                   err ? err.Message() : std::string("<nil>"))));
  } else if (status == kKilled) {
    sink_->Emit(
        notice(fmt::format("background {} killed: {}", job.Kind, job.ID), event::Level::Info));
  } else {
    sink_->Emit(
        notice(fmt::format("background {} finished: {}", job.Kind, job.ID), event::Level::Info));
  }
}

void Manager::recordStalled(const std::string& session_in, const Job& job) {
  std::string session = base::Trimmed(session_in);
  // Rounded for the text only: 89.6 seconds reads as 90, while the check itself uses the exact
  // threshold.
  std::string d = base::FormatDuration(std::chrono::round<std::chrono::seconds>(stalled_warning_));
  bool emit;
  {
    std::lock_guard lock(mu_);
    if (!session.empty() && destroying_.count(session) > 0) return;
    completed_.push_back(
        {session, fmt::format("{} may be stalled \u2014 still running after {} with no visible "
                              "output. Inspect it with wait or bash_output, or stop it with "
                              "kill_shell.",
                              displayName(job), d)});
    emit = active_.empty() || session.empty() || active_ == session;
  }
  if (emit)
    sink_->Emit(notice(fmt::format("background {} may be stalled: {} \u2014 still running after {} "
                                   "with no visible output; inspect with wait/bash_output or stop "
                                   "with kill_shell",
                                   job.Kind, job.ID, d),
                       event::Level::Warn));
}

void Manager::monitorStalled(std::shared_ptr<Job> job, std::string session) {
  // Shared with the callbacks, because the one given to the done signal stays there until the job
  // ends, which may be long after this function has returned.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    bool done = false;
  };
  auto wake = std::make_shared<Wake>();
  // If the job has already ended this runs at once, and the first wait below returns without
  // delay.
  job->done_->OnSet([wake] {
    std::lock_guard l(wake->mu);
    wake->done = true;
    wake->cv.notify_all();
  });
  base::Duration wait = stalled_warning_;
  // Each round sleeps until the earliest moment the job could have been silent long enough. With a
  // 60 second threshold and last output at 45, the timer fires at 60, finds 15 seconds of silence,
  // waits 45 more and warns at 105.
  for (;;) {
    auto timer = clock_->AfterFunc(wait, [wake] {
      std::lock_guard l(wake->mu);
      wake->fired = true;
      wake->cv.notify_all();
    });
    {
      std::unique_lock l(wake->mu);
      wake->cv.wait(l, [&] { return wake->fired || wake->done; });
      if (wake->done) return;
      // Cleared so the next round waits for its own timer instead of passing straight through.
      wake->fired = false;
    }
    base::Duration silence;
    {
      std::lock_guard jl(job->mu_);
      // A job whose function has returned is only being wrapped up, and one that was killed is
      // already stopping; neither gets a warning.
      if (job->run_returned_ || job->status_ != kRunning) return;
      silence = std::chrono::milliseconds(nowMs() - job->activity_at_);
      if (silence >= stalled_warning_ && !job->stalled_) {
        job->stalled_ = true;
      } else {
        wait = stalled_warning_ - silence;
        // Reached when the silence is long enough but stalled_ is already set; a full period then
        // avoids a timer that fires at once, over and over.
        if (wait <= base::Duration::zero()) wait = stalled_warning_;
        continue;
      }
    }
    // Called after job->mu_ is released, since it takes mu_. Returning next limits this monitor to
    // one warning.
    recordStalled(session, *job);
    return;
  }
}

// ---- reading, waiting, killing ----

namespace {

// Reads up to len bytes at off (fewer at the end of the file).
base::Result<std::string> preadRange(int fd, int64_t off, int64_t len, const std::string& path) {
  // len must not be negative; both callers check the size first.
  std::string buf(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // pread takes its own offset and may return less than asked, so got moves both the offset and
    // the place in the buffer.
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(base::ErrnoError("read " + path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Opens path for reading and measures it.
base::Result<fileutil::Fd> openMeasured(const std::string& path, int64_t* size) {
  // The size is measured on the open descriptor, so it belongs to the file being read even if the
  // path is changed meanwhile.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(base::ErrnoError("open " + path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(base::ErrnoError("stat " + path));
  *size = st.st_size;
  return fd;
}

// Reads path from offset to its end; sets *size to the file's size.
base::Result<std::string> readFrom(const std::string& path, int64_t offset, int64_t* size) {
  auto fd = openMeasured(path, size);
  if (!fd) return tl::unexpected(fd.error());
  // Nothing new, or a file that has shrunk; the caller tells them apart by *size.
  if (*size <= offset) return std::string();
  return preadRange(fd->get(), offset, *size - offset, path);
}

// The whole log, or its head and tail when it is larger than kWaitOutputLimit.
base::Result<std::string> readArtifactAll(const std::string& path) {
  int64_t size = 0;
  auto fd = openMeasured(path, &size);
  if (!fd) return tl::unexpected(fd.error());
  // If the limit were 100, a log of 250 bytes would give its first 50, a line saying 150 are
  // omitted, and its last 50, so a huge log is never loaded whole.
  if (static_cast<uint64_t>(size) <= kWaitOutputLimit) return preadRange(fd->get(), 0, size, path);
  const int64_t half = static_cast<int64_t>(kWaitOutputLimit / 2);
  auto head = preadRange(fd->get(), 0, half, path);
  if (!head) return head;
  auto tail = preadRange(fd->get(), size - half, half, path);
  if (!tail) return tail;
  return *head +
         fmt::format("\n[... {} bytes omitted; the whole output is in {} ...]\n", size - 2 * half,
                     path) +
         *tail;
}

void appendArtifactErr(std::string& out, const std::string& err) {
  if (err.empty()) return;
  if (!out.empty()) out += "\n";
  out += "job artifact incomplete: " + err;
}

}  // namespace

// Returns what was written since the previous call, the status, and whether the job was found. The
// read position belongs to the job, so two callers reading the same job share the output between
// them instead of each getting all of it.
std::tuple<std::string, Status, bool> Manager::OutputForSession(std::string_view session,
                                                                std::string_view id) {
  auto job = get(session, id);
  if (!job) return {"", "", false};
  // Held while the file is read, so the job can neither append to the log nor move it in between.
  std::lock_guard jl(job->mu_);
  std::string out;
  if (!job->artifact_path_.empty()) {
    int64_t size = 0;
    auto r = readFrom(job->artifact_path_, job->read_offset_, &size);
    if (!r) {
      if (job->artifact_err_.empty()) job->artifact_err_ = r.error().Message();
    } else if (size < job->read_offset_) {
      // The log is shorter than what was already read, so reading resumes from its new end and
      // this call returns no old text again.
      job->read_offset_ = size;
    } else {
      out = std::move(*r);
      job->read_offset_ = size;
    }
  } else {
    std::string_view tail = tailView(job->tail_);
    if (static_cast<size_t>(job->read_offset_) < tail.size())
      out = std::string(tail.substr(static_cast<size_t>(job->read_offset_)));
    job->read_offset_ = static_cast<int64_t>(tail.size());
  }
  // The stored result is used only when there is nothing else to return, and this method hands it
  // out once.
  if (out.empty() && job->status_ != kRunning && !job->result_.empty() && !job->result_read_) {
    out = job->result_;
    job->result_read_ = true;
  }
  appendArtifactErr(out, job->artifact_err_);
  return {out, job->status_, true};
}

// Waits for the named jobs, or for the session's running ones when ids is empty, then returns a
// result for each, finished or not. Unknown ids are left out, and a timeout of zero or less means
// only ctx limits the wait.
std::vector<Result> Manager::WaitForSession(const base::Context& ctx, std::string_view session_in,
                                            const std::vector<std::string>& ids,
                                            int timeout_seconds) {
  std::vector<std::shared_ptr<Job>> list;
  {
    std::lock_guard lock(mu_);
    if (!ids.empty()) {
      for (const auto& id : ids)
        if (auto j = findJobLocked(session_in, id)) list.push_back(j);
    } else {
      std::string session = base::Trimmed(session_in);
      for (const auto& key : order_) {
        // at throws for a missing key, so code that removes a job must take its key out of both
        // jobs_ and order_.
        auto& j = jobs_.at(key);
        if (!matches(*j, session)) continue;
        std::lock_guard jl(j->mu_);
        if (j->status_ == kRunning) list.push_back(j);
      }
    }
  }
  std::vector<Result> results;
  if (list.empty()) return results;
  base::Context wctx = ctx;
  base::CancelFunc cancel;
  if (timeout_seconds > 0)
    std::tie(wctx, cancel) = base::WithTimeout(ctx, std::chrono::seconds(timeout_seconds), *clock_);
  // One deadline covers the whole list, so the jobs are waited for in turn, and once it passes
  // there is no point in trying the rest.
  for (const auto& j : list)
    if (!j->done_->Wait(wctx)) break;
  if (timeout_seconds > 0) cancel();
  for (const auto& j : list) {
    std::lock_guard jl(j->mu_);
    // Unlike OutputForSession, this leaves the read position alone and gives the output from the
    // start, so the two can be mixed. The stored result comes first, then the log, then the tail.
    std::string out = j->result_;
    if (out.empty() && !j->artifact_path_.empty()) {
      auto r = readArtifactAll(j->artifact_path_);
      if (r)
        out = std::move(*r);
      else if (j->artifact_err_.empty())
        j->artifact_err_ = r.error().Message();
    }
    if (out.empty()) out = std::string(tailView(j->tail_));
    appendArtifactErr(out, j->artifact_err_);
    results.push_back({j->ID, j->Kind, j->Label, j->status_, std::move(out)});
  }
  return results;
}

// Asks the job to stop and returns at once; true means the request was made, not that the job has
// ended, which only the done signal tells.
bool Manager::KillForSession(std::string_view session, std::string_view id) {
  auto job = get(session, id);
  if (!job) return false;
  base::CancelFunc cancel;
  {
    std::lock_guard jl(job->mu_);
    // A job whose function has returned is never reported as killed: its note and metadata
    // already say how it ended.
    if (job->status_ != kRunning || job->run_returned_) return false;
    job->status_ = std::string(kKilled);
    cancel = job->cancel_;
  }
  // Called after job->mu_ is released, so nothing that the cancellation sets off finds this thread
  // holding it.
  cancel();
  return true;
}

std::vector<View> Manager::RunningForSession(std::string_view session_in) {
  std::string session = base::Trimmed(session_in);
  std::vector<View> out;
  std::lock_guard lock(mu_);
  for (const auto& key : order_) {
    auto& j = jobs_.at(key);
    // The done signal decides, not status_, so a job that was killed but is still winding down is
    // listed, and shown as running.
    if (!matches(*j, session) || j->done_->IsSet()) continue;
    std::lock_guard jl(j->mu_);
    out.push_back({j->ID, j->Kind, j->Label, std::string(kRunning), j->started_at_});
  }
  return out;
}

bool Manager::HasUnfinishedForSession(std::string_view session_in) {
  std::string session = base::Trimmed(session_in);
  std::lock_guard lock(mu_);
  for (const auto& key : order_) {
    auto& j = jobs_.at(key);
    // Needs no job lock, as the done signal has its own.
    if (matches(*j, session) && !j->done_->IsSet()) return true;
  }
  return false;
}

// Claims a place for a job about to start and returns a release function, the number counted
// before this claim, and whether it was granted. StartForSession knows nothing of reservations, so
// the caller must call release once the job has started or been given up; until then both are
// counted.
std::tuple<std::function<void()>, int, bool> Manager::ReserveStartForSession(
    std::string_view session_in, std::string_view kind_in, int limit) {
  auto noop = [] {};
  // A limit of zero or less means unlimited: nothing is counted or reserved.
  if (limit <= 0) return {noop, 0, true};
  std::string session = base::Trimmed(session_in), kind = base::Trimmed(kind_in);
  std::string rkey = jobKey(session, kind);
  std::lock_guard lock(mu_);
  int count = 0;
  for (const auto& key : order_) {
    auto& j = jobs_.at(key);
    if (matches(*j, session) && j->Kind == kind && !j->done_->IsSet()) ++count;
  }
  if (auto it = reservations_.find(rkey); it != reservations_.end()) count += it->second;
  // With a limit of 3, one job running and one place reserved, the count is 2 and the claim is
  // granted; the next caller counts 3 and is refused. Counting and claiming under one lock keeps
  // two callers from both taking the last place.
  if (count >= limit) return {noop, count, false};
  ++reservations_[rkey];
  // Copies of the release function share this flag, so calling it again does nothing. It uses this
  // manager and must not be called after the manager is gone.
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> release = [this, once, rkey] {
    std::call_once(*once, [&] {
      std::lock_guard l(mu_);
      auto it = reservations_.find(rkey);
      if (it != reservations_.end() && --it->second <= 0) reservations_.erase(it);
    });
  };
  return {release, count, true};
}

std::string Manager::DrainCompletedNoteForSession(std::string_view session_in) {
  std::string session = base::Trimmed(session_in);
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    // Without a session all notes are taken, whichever session they belong to; otherwise the
    // others stay queued in their order.
    if (session.empty()) {
      for (auto& c : completed_) taken.push_back(std::move(c.text));
      completed_.clear();
    } else {
      std::vector<Completion> keep;
      for (auto& c : completed_) {
        if (c.session_id == session)
          taken.push_back(std::move(c.text));
        else
          keep.push_back(std::move(c));
      }
      completed_.swap(keep);
    }
  }
  // Each note is handed out once, so a second call with nothing new returns an empty string.
  if (taken.empty()) return "";
  std::string out = "Background job updates since your last message: ";
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out += "; ";
    out += taken[i];
  }
  return out + ". Read their output with bash_output or wait if you still need it.";
}

// Affects only which live events are sent; notes are queued regardless. An empty session lets
// events from all sessions through.
void Manager::SetActiveSession(std::string_view session) {
  std::lock_guard lock(mu_);
  active_ = base::Trimmed(session);
}

// ---- evidence hand-off ----

void PublishEvidence(const base::Context& ctx, std::vector<evidence::ReceiptPtr> receipts) {
  // Called from inside a job's function, whose context names the job; anywhere else this does
  // nothing. The receipts wait on the job until CommitEvidenceForSession clears them.
  auto job = JobFromContext(ctx);
  if (!job || receipts.empty()) return;
  std::lock_guard jl(job->mu_);
  for (auto& r : receipts) job->evidence_.Receipts.push_back(std::move(r));
}

std::vector<std::string> Manager::PendingEvidenceJobIDsForSession(std::string_view session_in) {
  std::string session = base::Trimmed(session_in);
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& key : order_) {
    auto& j = jobs_.at(key);
    // Evidence counts only once the job is done, as more receipts may still arrive before that.
    if (!matches(*j, session) || !j->done_->IsSet()) continue;
    std::lock_guard jl(j->mu_);
    if (!j->evidence_committed_ && !j->evidence_.Receipts.empty()) out.push_back(j->ID);
  }
  return out;
}

// Returns a copy and marks nothing, so the same evidence can be fetched again until it is
// committed. The flag is false for a job that is unknown or unfinished.
std::pair<evidence::ChildEvidenceSummary, bool> Manager::TryLeaseEvidenceForSession(
    std::string_view session, std::string_view id) {
  auto job = get(session, id);
  if (!job || !job->done_->IsSet()) return {{}, false};
  std::lock_guard jl(job->mu_);
  // Already handed over: the job is valid, but there is nothing left to take.
  if (job->evidence_committed_) return {{}, true};
  return {job->evidence_, true};
}

// Marks the evidence as taken over and drops it; calling it again has no effect.
void Manager::CommitEvidenceForSession(std::string_view session, std::string_view id) {
  auto job = get(session, id);
  if (!job || !job->done_->IsSet()) return;
  std::lock_guard jl(job->mu_);
  if (job->evidence_committed_) return;
  job->evidence_committed_ = true;
  bool had = !job->evidence_.Receipts.empty();
  job->evidence_.Receipts.clear();
  if (had) {
    // The record on disk may still mention the mutations, so it is written again without them.
    if (base::Error err = writeJobMeta(*job, job->status_))
      noteArtifactErr(job->artifact_err_, job->artifact_complete_,
                      "evidence drain: " + err.Message());
  }
}

void Manager::releaseOwner() {
  // From here IsLiveOwner is false for this manager; call_once lets more than one teardown path
  // call this.
  std::call_once(owner_once_, [this] {
    std::unique_lock lock(g_owners_mu);
    owners().erase(owner_id_);
  });
}

void Manager::startRelease() {
  // Runs on its own thread so the caller need not wait for the jobs. It is not counted in tasks_,
  // since it waits for that count to reach zero; the destructor joins it separately.
  releaser_ = std::jthread([this] {
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
    }
    std::shared_ptr<Supervisor> sup;
    {
      // Taken out under mu_ but stopped after mu_ is released, and only once the tasks have ended,
      // so the supervisor is there for as long as a job function runs.
      std::lock_guard lock(mu_);
      sup = std::move(supervisor_);
    }
    if (sup) sup->Stop();
    // The owner id is given up only after the jobs have ended, so their records do not look
    // abandoned while they still run.
    releaseOwner();
    if (!temp_root_.empty()) {
      std::error_code ec;
      fs::remove_all(temp_root_, ec);
    }
    // Set last: whoever waits on it finds the tasks ended, the supervisor stopped and the attempt
    // to remove the temporary folder made.
    released_->Set();
  });
}

}  // namespace kestovan::jobs
