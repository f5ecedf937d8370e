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

  // The session id (changes only under the manager lock).
  std::string SessionID() const;
  Status CurrentStatus() const;
  bool Finished() const { return done_->IsSet(); }
  const std::shared_ptr<DoneSignal>& Done() const { return done_; }
  // The log and metadata paths ("" without an artifact folder).
  std::string ArtifactPath() const;
  std::string ArtifactMetaPath() const;

  Job(std::string id, std::string kind, std::string label, std::string session);

 private:
  friend class Manager;
  friend class JobWriter;

  const std::string start_session_;  // the session given at the start
  std::string session_id_;           // guarded by the manager lock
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
  std::vector<std::string> evidence_;  // replaced by evidence receipts once available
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

using Option = std::function<void(Manager&)>;
// Silence after which a running job is reported as possibly stalled; ignored unless positive.
Option WithStalledWarningAfter(base::Duration d);
// True when the current runtime holds the session of that session file.
Option WithSessionOwnershipProbe(std::function<bool(const std::string&)> probe);
// Called on the starting task with each started job's done signal.
Option WithJobStartObserver(std::function<void(std::shared_ptr<DoneSignal>)> fn);
// The clock of the stall watch and of time stamps (the real clock by default).
Option WithClock(base::Clock* clock);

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

  // The active session: events of other sessions are not emitted.
  void SetActiveSession(std::string_view session);
  // Binds a session to the artifact folder of its session file.
  void BindSessionDir(std::string_view session, std::string_view dir);

  // Registers a background process group with the supervisor (started on first use).
  base::Result<GroupGuard> GuardProcessGroup(pid_t pgid);

  // Cancels every job, waits for runners and monitors, kills registered groups, removes the
  // temporary root. Idempotent.
  void Close();

 private:
  friend class JobWriter;
  friend Option WithStalledWarningAfter(base::Duration);
  friend Option WithSessionOwnershipProbe(std::function<bool(const std::string&)>);
  friend Option WithJobStartObserver(std::function<void(std::shared_ptr<DoneSignal>)>);
  friend Option WithClock(base::Clock*);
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

// True while a manager with this owner id lives in this process.
bool IsLiveOwner(std::string_view owner_id);

}  // namespace kestovan::jobs
