// The background job manager: detached work beside a conversation (a shell command sent to the
// background, a sub-agent task, a fleet), each job with an id, a runner task, a bounded in-memory
// tail, a log and a metadata file, started/finished notices, completion notes, waits, kills, start
// reservations and a stall watch.
//
// Locks: the manager lock (Manager::mu_) is taken before a job's lock (Job::mu_), never the
// reverse. Events are emitted and cancels called with no lock held. A job's done signal is set
// last, so a waiter that sees it also sees the final status, output and files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "evidence/ledger.h"
#include "jobs/artifacts.h"

namespace kestovan::jobs {

// How a job stands. "interrupted" is given only to a job of an earlier run that was still marked
// running when it was loaded back.
using Status = std::string;
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kKilled = "killed";
inline constexpr std::string_view kInterrupted = "interrupted";

// Bytes of newest output a job keeps in memory.
inline constexpr size_t kTailLimit = 65536;
// The most of a finished job's log a wait returns; beyond it the head and tail are kept and the
// log's path is named.
inline constexpr size_t kWaitOutputLimit = 8u << 20;

// The output sink handed to a job function.
class Writer {
 public:
  virtual ~Writer() = default;
  // Always takes all bytes; file trouble is recorded with the job, never returned.
  virtual void Write(std::string_view data) = 0;
};

// A job function: returns its final text, or an error.
using JobFunc = std::function<base::Result<std::string>(const base::Context& ctx, Writer& out)>;

class Manager;

// A set-once broadcast.
class DoneSignal {
 public:
  void Set();
  bool IsSet() const;
  // Blocks until set or until ctx ends; true when set.
  bool Wait(const base::Context& ctx) const;
  // Calls fn once the signal is set (at once when it is).
  void OnSet(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::vector<std::function<void()>> watchers_;
};

// One background job, shared by the manager, its runner task and callers.
class Job {
 public:
  const std::string ID;
  const std::string Kind;
  const std::string Label;

  // The session id: the one given at the start, or the session that adopted a job started
  // without one.
  std::string SessionID() const;
  Status CurrentStatus() const;
  bool Finished() const { return done_->IsSet(); }
  const std::shared_ptr<DoneSignal>& Done() const { return done_; }
  // The log and metadata paths ("" without an artifact folder).
  std::string ArtifactPath() const;
  std::string ArtifactMetaPath() const;
  // What went wrong with the job's files ("" when nothing did).
  std::string ArtifactError() const;

  Job(std::string id, std::string kind, std::string label, std::string session);

 private:
  friend class Manager;
  friend class JobWriter;
  friend void PublishEvidence(const base::Context& ctx, std::vector<evidence::ReceiptPtr> receipts);

  const std::string start_session_;  // the session given at the start
  // Written under the manager lock and the job lock (adoption); read under either.
  std::string session_id_;
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();

  mutable std::mutex mu_;
  std::string tail_;
  int64_t read_offset_ = 0;
  Status status_{kRunning};
  std::string result_;
  bool result_read_ = false;
  int64_t started_at_ = 0, finished_at_ = 0, activity_at_ = 0;
  bool run_returned_ = false;
  base::CancelFunc cancel_;
  bool stalled_ = false;
  std::string artifact_path_, artifact_meta_path_;
  int artifact_fd_ = -1;
  bool artifact_complete_ = false;
  std::string artifact_err_;
  evidence::ChildEvidenceSummary evidence_;
  bool evidence_committed_ = false;
  int64_t bytes_written_ = 0;
};

// A running job as listed to front ends.
struct View {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string Status;
  int64_t StartedAt = 0;
};

// A waited job.
struct Result {
  std::string ID;
  std::string Kind;
  std::string Label;
  jobs::Status Status;
  std::string Output;
};

// A job that had not ended when a teardown or close stopped waiting, and how long it waited.
struct TeardownJob {
  std::string ID;
  std::string Kind;
  std::string Label;
  base::Duration Waited{0};
};

struct TeardownResult {
  std::vector<TeardownJob> TimedOut;
  bool HasTimedOut() const { return !TimedOut.empty(); }
};

// The jobs a session's teardown stopped and waits for.
class SessionTeardown {
 public:
  std::string SessionID;
  // There is something to wait for.
  bool Async() const { return !targets_.empty(); }
  // The targets' done signals, in start order.
  std::vector<std::shared_ptr<DoneSignal>> DoneChannels() const;

 private:
  friend class Manager;
  struct Target {
    TeardownJob job;
    std::shared_ptr<DoneSignal> done;
  };
  std::vector<Target> targets_;
};

using Option = std::function<void(Manager&)>;
// Silence after which a running job is reported as possibly stalled; ignored unless positive.
Option WithStalledWarningAfter(base::Duration d);
// True when the current runtime holds the session of that session file.
Option WithSessionOwnershipProbe(std::function<bool(const std::string&)> probe);
// Called on the starting task with each started job's done signal.
Option WithJobStartObserver(std::function<void(std::shared_ptr<DoneSignal>)> fn);
// The clock of the stall watch and of time stamps (the real clock by default).
Option WithClock(base::Clock* clock);
// How long Close and the wait of a session's destroy give stopped jobs to end (15 s by default);
// a negative span is ignored.
Option WithTeardownGrace(base::Duration grace);

// Keeps a background job's process group registered with the manager's supervisor, which kills
// every registered group when this program ends, however it ends. Dropping it unregisters.
class GroupGuard {
 public:
  GroupGuard() = default;
  GroupGuard(GroupGuard&& o) noexcept;
  GroupGuard& operator=(GroupGuard&& o) noexcept;
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  ~GroupGuard();

 private:
  friend class Manager;
  friend class Supervisor;
  GroupGuard(std::shared_ptr<class Supervisor> sup, pid_t pgid)
      : sup_(std::move(sup)), pgid_(pgid) {}
  std::shared_ptr<class Supervisor> sup_;
  pid_t pgid_ = 0;
};

class Manager {
 public:
  // Use NewManager.
  explicit Manager(std::shared_ptr<event::Sink> sink);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Duration TeardownGrace() const { return teardown_grace_; }
  const std::string& OwnerID() const { return owner_id_; }
  const std::string& TempRoot() const { return temp_root_; }

  // Starts a job; never null. An invalid session id or kind gives a finished "invalid-N" job.
  std::shared_ptr<Job> StartForSession(std::string_view session, std::string_view kind,
                                       std::string_view label, JobFunc fn);
  std::shared_ptr<Job> Start(std::string_view kind, std::string_view label, JobFunc fn) {
    return StartForSession("", kind, label, std::move(fn));
  }

  // Reserves a start slot: (release, count before this one, reserved). The release runs once.
  std::tuple<std::function<void()>, int, bool> ReserveStartForSession(std::string_view session,
                                                                      std::string_view kind,
                                                                      int limit);

  // Output not yet handed out, the status, found.
  std::tuple<std::string, Status, bool> OutputForSession(std::string_view session,
                                                         std::string_view id);
  std::tuple<std::string, Status, bool> Output(std::string_view id) {
    return OutputForSession("", id);
  }

  bool KillForSession(std::string_view session, std::string_view id);
  bool Kill(std::string_view id) { return KillForSession("", id); }

  std::vector<Result> WaitForSession(const base::Context& ctx, std::string_view session,
                                     const std::vector<std::string>& ids, int timeout_seconds);
  std::vector<Result> Wait(const base::Context& ctx, const std::vector<std::string>& ids,
                           int timeout_seconds) {
    return WaitForSession(ctx, "", ids, timeout_seconds);
  }

  std::vector<View> RunningForSession(std::string_view session);
  std::vector<View> Running() { return RunningForSession(""); }
  bool HasUnfinishedForSession(std::string_view session);

  std::string DrainCompletedNoteForSession(std::string_view session);
  std::string DrainCompletedNote() { return DrainCompletedNoteForSession(""); }

  // Evidence hand-off: the finished jobs whose published receipts wait for a turn, a copy of a
  // finished job's receipts ((empty, true) once committed; (empty, false) while it runs or when
  // unknown), and marking them consumed.
  std::vector<std::string> PendingEvidenceJobIDsForSession(std::string_view session);
  std::pair<evidence::ChildEvidenceSummary, bool> TryLeaseEvidenceForSession(
      std::string_view session, std::string_view id);
  evidence::ChildEvidenceSummary LeaseEvidenceForSession(std::string_view session,
                                                         std::string_view id) {
    return TryLeaseEvidenceForSession(session, id).first;
  }
  void CommitEvidenceForSession(std::string_view session, std::string_view id);

  // The active session: events of other sessions are not emitted.
  void SetActiveSession(std::string_view session);
  // Makes the session active and binds it to the artifact folder of its session file: moves the
  // files of its jobs (or, at its first binding, of the jobs started without a session, which it
  // adopts) there and loads the jobs an earlier run left in that folder. Problems are reported
  // as events and in the jobs' artifact errors.
  void SetActiveSessionPath(std::string_view session, std::string_view session_path);

  // Session teardown: stops the session's jobs, drops its queued notes and keeps it marked as
  // being destroyed (no notes or events for it) until FinishDestroySession forgets it and its jobs.
  SessionTeardown BeginDestroySession(std::string_view session);
  // Waits for the stopped jobs at most for grace (negative: no limit); a grace that runs out
  // emits one warning notice.
  TeardownResult WaitTeardown(const base::Context& ctx, const SessionTeardown& teardown,
                              base::Duration grace);
  std::vector<std::shared_ptr<DoneSignal>> DestroySession(std::string_view session);
  bool IsDestroying(std::string_view session);
  void FinishDestroySession(std::string_view session);

  // Registers a background process group with the supervisor (started on first use).
  base::Result<GroupGuard> GuardProcessGroup(pid_t pgid);

  // Closing: every job is cancelled; once every runner and stall monitor has ended, the
  // supervisor kills what is left of the registered groups, the owner id is released and the
  // temporary root removed (the manager is then released). CloseWithGrace waits for that at most
  // for grace and reports the jobs that had not ended (the clean-up then finishes when they end);
  // Close uses TeardownGrace; CloseAsync returns at once. Only the first close acts. The
  // destructor closes asynchronously and waits for every task, so a job function that never
  // returns keeps it waiting.
  TeardownResult CloseWithGrace(base::Duration grace);
  void Close() { CloseWithGrace(teardown_grace_); }
  void CloseAsync();
  // Set once the manager has been released.
  std::shared_ptr<DoneSignal> Released() const { return released_; }

 private:
  friend class JobWriter;
  friend Option WithStalledWarningAfter(base::Duration);
  friend Option WithSessionOwnershipProbe(std::function<bool(const std::string&)>);
  friend Option WithJobStartObserver(std::function<void(std::shared_ptr<DoneSignal>)>);
  friend Option WithClock(base::Clock*);
  friend Option WithTeardownGrace(base::Duration);
  struct Completion {
    std::string session_id;
    std::string text;
  };

  int64_t nowMs() const;
  std::shared_ptr<Job> startInvalid(const std::string& session, const std::string& kind,
                                    std::string_view label, const std::string& msg);
  void runJob(std::shared_ptr<Job> job, base::Context ctx, JobFunc fn);
  void monitorStalled(std::shared_ptr<Job> job, std::string session);
  void recordCompletion(const std::string& session, const Job& job, const Status& status,
                        const base::Error& err);
  void recordStalled(const std::string& session, const Job& job);
  void emitIfActive(const std::string& session, event::Event e);
  std::shared_ptr<Job> findJobLocked(std::string_view session, std::string_view id) const;
  std::shared_ptr<Job> get(std::string_view session, std::string_view id);
  std::string artifactDirLocked(const std::string& session) const;
  // Under the job lock.
  base::Error writeJobMeta(Job& job, const Status& status);
  // Moves a finished job's log (and its metadata path) into target; under the job lock.
  base::Error moveLogLocked(Job& job, const std::string& target, std::string* old_meta);
  static bool matches(const Job& job, const std::string& session);

  // Session binding.
  struct MigrationJob {
    std::shared_ptr<Job> job;
    bool open = false;  // its log was open (the job still ran) when the move began
  };
  void adoptUnscopedJobsLocked(const std::string& session);
  base::Error migrateArtifactDirForSession(const std::string& session, const std::string& from,
                                           const std::string& to);
  std::vector<std::unique_lock<std::mutex>> lockArtifactJobsForMigration(
      const std::string& session, const std::string& dir, std::vector<MigrationJob>* selected);
  void recordArtifactMigrationError(const std::string& session, const base::Error& err);
  void loadSessionArtifacts(const std::string& session, const std::string& session_path,
                            const std::string& dir);

  // Teardown and closing.
  std::pair<std::vector<TeardownJob>, bool> waitTeardownTargets(
      const base::Context& ctx, const std::vector<SessionTeardown::Target>& targets,
      base::Duration grace, const std::shared_ptr<DoneSignal>& extra);
  void emitTeardownTimeout(std::string_view phase, const std::vector<TeardownJob>& jobs);
  // Under the manager lock: running jobs become "killed" targets (their cancels go to *cancels),
  // killed ones are targets too.
  void collectStopTargetsLocked(const std::shared_ptr<Job>& job,
                                std::vector<SessionTeardown::Target>* targets,
                                std::vector<base::CancelFunc>* cancels);
  // Starts the task that releases the manager once the counted tasks have ended.
  void startRelease();
  void releaseOwner();

  std::shared_ptr<event::Sink> sink_;
  base::Context root_;
  base::CancelFunc cancel_;
  base::Clock* clock_ = nullptr;
  std::function<void(std::shared_ptr<DoneSignal>)> on_job_start_;
  std::function<bool(const std::string&)> session_ownership_probe_;
  std::string owner_id_;
  std::string temp_root_;
  base::Duration stalled_warning_{0};
  base::Duration teardown_grace_ = std::chrono::seconds(15);

  std::mutex mu_;
  int seq_ = 0;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::vector<std::string> order_;
  std::vector<Completion> completed_;
  std::string active_;
  std::set<std::string> destroying_;
  std::map<std::string, std::string> artifact_dirs_;
  std::set<std::string> loaded_;
  std::map<std::string, int> reservations_;
  std::shared_ptr<class Supervisor> supervisor_;
  bool closed_ = false;

  // Runner and monitor tasks.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Task> threads_;
  void startTask(std::function<void()> fn);

  // Not counted: waits for the counted tasks, then releases the manager.
  std::jthread releaser_;
  std::once_flag owner_once_;
  std::shared_ptr<DoneSignal> released_ = std::make_shared<DoneSignal>();
};

// A ready manager; a null sink drops events.
std::shared_ptr<Manager> NewManager(std::shared_ptr<event::Sink> sink,
                                    std::vector<Option> options = {});

// Context values.
base::Context WithManager(const base::Context& ctx, std::shared_ptr<Manager> m);
std::shared_ptr<Manager> FromContext(const base::Context& ctx);
base::Context WithSession(const base::Context& ctx, std::string_view session);
std::string SessionFromContext(const base::Context& ctx);
// The job whose function runs under ctx (null outside a job function).
std::shared_ptr<Job> JobFromContext(const base::Context& ctx);

// Appends receipts to the job whose function runs under ctx (nothing outside a job function).
void PublishEvidence(const base::Context& ctx, std::vector<evidence::ReceiptPtr> receipts);

// True while a manager with this owner id lives in this process.
bool IsLiveOwner(std::string_view owner_id);

}  // namespace kestovan::jobs
