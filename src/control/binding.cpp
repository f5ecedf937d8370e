// Session binding: the bound path and everything derived from it, the identity accessors, the
// teardown of a deleted session's jobs, closing in a fixed order, and the front end's lease
// keeper.

#include "control/binding.h"

#include <fmt/format.h>

#include <ctime>

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/session.h"

namespace kestovan::control {

namespace {

// Adapts a job manager to the bound session. The branch id has its own mutex, and the queries copy
// it out through id() first, so mu_ is never held while the manager runs.
class bindingManagerJobs final : public jobsBinding {
 public:
  explicit bindingManagerJobs(std::shared_ptr<jobs::Manager> m) : m_(std::move(m)) {}

  void bindSession(std::string_view session_path) override {
    std::string id = session::BranchID(session_path);
    {
      std::lock_guard lock(mu_);
      session_ = id;
    }
    // An empty path has no file to derive an artifact folder from, so only the id is handed on.
    if (session_path.empty()) {
      m_->SetActiveSession(id);
    } else {
      m_->SetActiveSessionPath(id, session_path);
    }
  }
  int64_t viewCount() override { return static_cast<int64_t>(m_->RunningForSession(id()).size()); }
  std::string drainFinishedNote() override { return m_->DrainCompletedNoteForSession(id()); }
  std::shared_ptr<jobs::Manager> manager() override { return m_; }

 private:
  std::string id() {
    std::lock_guard lock(mu_);
    return session_;
  }

  std::shared_ptr<jobs::Manager> m_;
  std::mutex mu_;
  std::string session_;
};

// Local wall-clock time, zero-padded: five past nine in the morning gives "09:05". localtime_r
// fills the caller's buffer, so concurrent calls do not share a result.
std::string bindingHoldTime(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
}

}  // namespace

// A null manager gives the noJobs binding, so callers always get an object they can call.
std::shared_ptr<jobsBinding> newManagerJobs(std::shared_ptr<jobs::Manager> manager) {
  if (!manager) return std::make_shared<noJobs>();
  return std::make_shared<bindingManagerJobs>(std::move(manager));
}

// ---- Lease keeping ------------------------------------------------------------------------------

base::Error SessionLeaseKeeper::Rebind(std::string_view path) {
  std::lock_guard lock(mu_);
  return rebindLocked(path);
}

// Expects mu_ to be held. Trimming serves only the blank test; the path goes on as given.
base::Error SessionLeaseKeeper::rebindLocked(std::string_view path) {
  if (base::TrimUnicodeSpace(path).empty()) {
    session::ReleaseSessionLease(std::exchange(lease_, nullptr));
    return {};
  }
  // Compared by canonical form, so another spelling of the same file counts as held. Without this
  // check the keeper would compete with its own lease.
  if (lease_ && lease_->Path() == session::CanonicalSessionPath(path)) return {};
  auto next = session::TryAcquireSessionLease(path);
  if (!next) return next.error();
  // The new lease is held before the old one goes: the keeper is never without a session it had.
  session::ReleaseSessionLease(std::exchange(lease_, std::move(*next)));
  return {};
}

base::Error SessionLeaseKeeper::HandleSessionRecovered(const SessionRecoveryInfo& info) {
  std::string path(base::TrimUnicodeSpace(info.RecoveryPath));
  if (path.empty()) return {};
  // Rebind locks mu_ itself and the mutex is not recursive, so this method must not hold it here.
  base::Error err = Rebind(path);
  if (!err) return {};
  if (base::Is(err, session::ErrSessionLeaseHeld)) {
    return base::Errorf("bind recovery session: {}", SessionInUseAdvice(err));
  }
  // The cause goes to the log only; the caller gets a fixed text without internal details.
  base::log::Error("control: bind recovery session lease", {{"err", err}});
  return base::NewError("bind recovery session: unable to secure recovered transcript");
}

void SessionLeaseKeeper::Release() {
  std::lock_guard lock(mu_);
  session::ReleaseSessionLease(std::exchange(lease_, nullptr));
}

std::string SessionLeaseKeeper::HeldPath() {
  std::lock_guard lock(mu_);
  return session::SessionLeasePath(lease_);
}

std::string SessionInUseMessage(const base::Error& err) {
  // base::As also finds a lease error that has been wrapped in another one. Without a record, or
  // with a pid of zero or less, host and time are ignored as well.
  const auto* held = base::As<session::SessionLeaseError>(err);
  if (!held || !held->Info || held->Info->PID <= 0) {
    return "this session is in use by another Kestovan window or process";
  }
  const session::SessionLeaseInfo& info = *held->Info;
  // The parenthesis stays open while the known parts are added. Pid 42, host " box " and a lease
  // taken at 14:05 end as "(pid 42 on box, since 14:05)".
  std::string out =
      fmt::format("this session is in use by another Kestovan process (pid {}", info.PID);
  std::string host(base::TrimUnicodeSpace(info.Hostname));
  if (!host.empty()) out += " on " + host;
  // A default-constructed time means the moment is not known, so the part is left out.
  if (info.AcquiredAt != base::Time{}) out += ", since " + bindingHoldTime(info.AcquiredAt);
  out += ")";
  return out;
}

std::string SessionInUseAdvice(const base::Error& err) {
  return SessionInUseMessage(err) + "; close the other Kestovan window or process first";
}

void ShutdownSession(const std::vector<std::shared_ptr<Controller>>& older,
                     const std::shared_ptr<Controller>& bound, SessionLeaseKeeper* keeper) {
  for (const auto& c : older) {
    // The bound controller may also be listed among the older ones. Releasing it here would use up
    // its single close: the Close below would then do nothing, its session-end hook would not run
    // and its conversation would be dropped.
    if (c && c != bound) c->ReleaseResources();
  }
  if (bound) bound->Close();
  if (keeper) keeper->Release();
}

// ---- Binding ------------------------------------------------------------------------------------

void Controller::SetSessionPath(std::string_view path) { setSessionPath(path); }
void Controller::SetFreshSessionPath(std::string_view path) { setSessionPath(path); }

void Controller::setSessionPath(std::string_view path) {
  // Taken before mu_, which bindSessionFilesLocked locks inside; keep that order. Held across the
  // whole rebind, so holders of the snapshot mutex never meet a half-switched session.
  std::lock_guard snap(snapshots_->snapshotMu());
  bindSessionLocked(std::string(path));
}

// "Locked" means the snapshot mutex, not mu_: a caller holding mu_ would deadlock in the next
// call.
void Controller::bindSessionLocked(const std::string& path) {
  bindSessionFilesLocked(path);
  recovery_->loadRecoveryState(path);
}

void Controller::bindSessionFilesLocked(const std::string& path) {
  const SessionSideFiles side = sessionSideFiles(path);
  {
    // The three fields change in one step, so a reader under mu_ never pairs one session's path
    // with another's side files.
    std::lock_guard lock(mu_);
    session_path_ = path;
    side_ = side;
    guardian_path_ = side.Guardian;
  }
  // The helpers are rebound after mu_ is released, so they do not run under the controller's lock.
  jobs_->bindSession(path);
  goals_->setStatePath(side.GoalState);
  checkpoints_->rebind(side.CheckpointDir, workspace_root_);
}

void Controller::EnsureSessionPath() {
  // Leaves an existing binding alone, and cannot make a path without a session folder.
  if (!SessionPath().empty() || session_dir_.empty()) return;
  setSessionPath(session::NewSessionPath(session_dir_, label_));
}

// Given messages win over the stored file; the file is loaded as the conversation only when there
// are none. With neither messages nor a path the current binding stays as it is.
void Controller::AdoptHistory(std::vector<provider::Message> msgs, std::string_view path_in) {
  const std::string path(path_in);
  if (!msgs.empty() && !path.empty()) {
    auto loaded = session::LoadSession(path);
    if (loaded && *loaded) {
      // Compatible with the stored file: the copy keeps the file's save baseline.
      auto [clone, ok] = session::Session::CloneWithMessagesIfCompatible(loaded->get(), msgs);
      if (ok) return Resume(std::move(clone), path);
    }
  }
  // Also reached when the path is empty or the file is missing, unreadable or incompatible. The
  // messages are moved out here, so nothing after this may read msgs.
  if (!msgs.empty()) {
    auto fresh = std::make_shared<session::Session>();
    for (provider::Message& m : msgs) fresh->Add(std::move(m));
    return Resume(std::move(fresh), path);
  }
  if (path.empty()) return;
  auto loaded = session::LoadSession(path);
  // Nothing to load: the path is bound without a Resume, and the current conversation stays.
  if (!loaded || !*loaded) return setSessionPath(path);
  Resume(std::move(*loaded), path);
}

void Controller::InheritLifecycleFrom(const std::shared_ptr<Controller>& previous) {
  if (!previous || previous.get() == this) return;
  bool started = false;
  int64_t turn = 0;
  {
    // The two controllers' locks are taken one after the other, never nested, so controllers
    // inheriting from each other cannot deadlock.
    std::lock_guard lock(previous->mu_);
    started = previous->started_once_;
    turn = previous->turn_;
  }
  std::lock_guard lock(mu_);
  started_once_ = started;
  // The turn number never goes back: 3 here and 7 there gives 7, while 9 here stays 9.
  turn_ = std::max(turn_, turn);
}

// ---- Jobs of a session --------------------------------------------------------------------------

SessionDestroyHandle Controller::BeginDestroySession(std::string_view path) {
  std::string id = session::BranchID(path);
  // The defaults do nothing and report completion, so a caller can run the same steps when there
  // is no manager or no branch id.
  SessionDestroyHandle h{.Wait = [] { return jobs::TeardownResult{}; },
                         .WaitAll = [] {},
                         .WaitAllUntil = [](const base::Context&) { return true; },
                         .Finish = [] {},
                         .Async = false};
  if (!job_manager_ || id.empty()) return h;
  // Shared by the closures below, so the teardown lives as long as any copy of the handle. They
  // capture the manager and not this, so the handle may outlive the controller.
  auto td = std::make_shared<jobs::SessionTeardown>(job_manager_->BeginDestroySession(id));
  std::shared_ptr<jobs::Manager> m = job_manager_;
  h.Wait = [m, td] { return m->WaitTeardown(base::Background(), *td, m->TeardownGrace()); };
  h.WaitAll = [td] {
    for (const auto& done : td->DoneChannels()) done->Wait(base::Background());
  };
  h.WaitAllUntil = [td](const base::Context& ctx) {
    // One context covers all channels, so its deadline limits the total wait and not each job's.
    for (const auto& done : td->DoneChannels()) {
      if (!done->Wait(ctx)) return false;
    }
    return true;
  };
  h.Finish = [m, id] { m->FinishDestroySession(id); };
  h.Async = td->Async();
  return h;
}

bool Controller::IsDestroyingSession(std::string_view path) {
  return job_manager_ && job_manager_->IsDestroying(session::BranchID(path));
}

bool Controller::hasUnfinishedSessionJobs(std::string_view path) {
  return job_manager_ && job_manager_->HasUnfinishedForSession(session::BranchID(path));
}

std::vector<jobs::View> Controller::Jobs() {
  if (!job_manager_) return {};
  return job_manager_->RunningForSession(session::BranchID(SessionPath()));
}

bool Controller::CancelJob(std::string_view id) {
  if (!job_manager_) return false;
  // Read once, so the lookup and the kill concern the same session even if the binding changes in
  // between. An id that is not running in this session gives false.
  std::string session = session::BranchID(SessionPath());
  for (const jobs::View& v : job_manager_->RunningForSession(session)) {
    if (v.ID == id) return job_manager_->KillForSession(session, id);
  }
  return false;
}

// ---- Closing ------------------------------------------------------------------------------------

void Controller::Close() { close(true, false, false); }
void Controller::ReleaseResources() { close(false, false, true); }
void Controller::CloseAfterDestroy() { close(true, true, false); }

void Controller::close(bool run_hook, bool async_jobs, bool drop_conversation) {
  // The first caller's flags decide and later closes do nothing; a concurrent one blocks until the
  // first is done. The hook and cleanup_ must therefore not close this controller again, as a
  // nested call_once on the same flag deadlocks.
  std::call_once(close_once_, [&] {
    std::optional<base::CancelFunc> cancel;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Copied out so that the cancel function runs after mu_ is released. Parked turns are
      // dropped in the same step that marks the controller closed.
      cancel = cancel_;
      started = started_once_;
      parked_turns_.clear();
      finishing_ = false;
      if (cancel) canceling_ = true;
    }
    // Waiting prompts are forgotten; their requests end with the turn's context.
    approval_->clearAll();
    if (cancel) (*cancel)();
    // Only for a session that has started, possibly in a predecessor (InheritLifecycleFrom), and
    // not for ReleaseResources, whose session goes on elsewhere.
    if (run_hook && started && hooks_) hooks_->SessionEnd(base::Background(), "other");
    if (job_manager_) {
      if (async_jobs) {
        job_manager_->CloseAsync();
      } else {
        job_manager_->Close();
      }
    }
    // The cancelled turn ends on its own task and still reports its turn_done; the controller's
    // tasks are joined before the release step.
    drainTasks(false);
    if (cleanup_) cleanup_();
    // A replaced controller's conversation lives on in its successor: its own copy goes, so a
    // chat that switches often does not keep one per switch. An empty conversation is never
    // saved, so the session file stays the successor's.
    if (drop_conversation && executor_) {
      // The swap waits for whoever holds the snapshot mutex, so the conversation is not replaced
      // under them.
      std::lock_guard snap(snapshots_->snapshotMu());
      executor_->SetSession(std::make_shared<session::Session>());
    }
  });
}

}  // namespace kestovan::control
