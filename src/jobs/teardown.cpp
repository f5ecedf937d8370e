// Stopping jobs wholesale: the teardown of one session's jobs and the closing of the manager.

#include <filesystem>

#include "base/format.h"
#include "jobs/jobs.h"
#include "jobs/manager_internal.h"

namespace kestovan::jobs {

// The signals come out in the order the targets were collected, which follows the manager's order_
// list.
std::vector<std::shared_ptr<DoneSignal>> SessionTeardown::DoneChannels() const {
  std::vector<std::shared_ptr<DoneSignal>> out;
  out.reserve(targets_.size());
  for (const auto& t : targets_) out.push_back(t.done);
  return out;
}

// The caller holds the manager's mu_ and the job's own lock is taken inside it, so the lock order
// is manager first, then job. Cancel functions are gathered here and called later by the caller.
void Manager::collectStopTargetsLocked(const std::shared_ptr<Job>& job,
                                       std::vector<SessionTeardown::Target>* targets,
                                       std::vector<base::CancelFunc>* cancels) {
  std::lock_guard jl(job->mu_);
  if (job->status_ == kRunning) {
    // A function that has already returned is ending on its own: waited for, not killed, so its
    // record keeps how it ended.
    if (!job->run_returned_) {
      job->status_ = std::string(kKilled);
      cancels->push_back(job->cancel_);
    }
  } else if (job->status_ != kKilled) {
    // A job that ended in another way needs no waiting. One already marked killed falls through
    // and stays a target, because its function may still be running.
    return;
  }
  // Waited starts at zero; waitTeardownTargets fills it in on its own copy for the jobs that did
  // not end.
  targets->push_back({{job->ID, job->Kind, job->Label, base::Duration::zero()}, job->done_});
}

// Marks the session as being destroyed, drops its queued completions and collects its jobs to
// stop, all in one locked step. The mark stays until FinishDestroySession. A blank id gives an
// empty teardown and changes nothing.
SessionTeardown Manager::BeginDestroySession(std::string_view session_in) {
  SessionTeardown td;
  std::string session = base::Trimmed(session_in);
  if (session.empty()) return td;
  td.SessionID = session;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    destroying_.insert(session);
    std::erase_if(completed_, [&](const Completion& c) { return c.session_id == session; });
    for (const auto& key : order_) {
      auto it = jobs_.find(key);
      if (it == jobs_.end() || base::TrimSpace(it->second->session_id_) != session) continue;
      collectStopTargetsLocked(it->second, &td.targets_, &cancels);
    }
  }
  // Called with mu_ released, so whatever a cancel sets off can take that lock.
  for (const auto& cancel : cancels) cancel();
  return td;
}

std::vector<std::shared_ptr<DoneSignal>> Manager::DestroySession(std::string_view session) {
  return BeginDestroySession(session).DoneChannels();
}

bool Manager::IsDestroying(std::string_view session_in) {
  std::string session = base::Trimmed(session_in);
  if (session.empty()) return false;
  std::lock_guard lock(mu_);
  return destroying_.count(session) > 0;
}

// Lifts the mark set by BeginDestroySession and forgets the session's jobs, whatever state they
// are in. The caller must therefore have done its waiting before.
void Manager::FinishDestroySession(std::string_view session_in) {
  std::string session = base::Trimmed(session_in);
  if (session.empty()) return;
  std::lock_guard lock(mu_);
  destroying_.erase(session);
  artifact_dirs_.erase(session);
  loaded_.erase(session);
  std::vector<std::string> keep;
  for (auto& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) continue;
    if (base::TrimSpace(it->second->session_id_) == session) {
      jobs_.erase(it);
      continue;
    }
    // Moving the key leaves an empty shell in order_, which the swap below discards. Keys without
    // a job are dropped on the way.
    keep.push_back(std::move(key));
  }
  order_.swap(keep);
}

TeardownResult Manager::WaitTeardown(const base::Context& ctx, const SessionTeardown& teardown,
                                     base::Duration grace) {
  auto [unfinished, timed_out] = waitTeardownTargets(ctx, teardown.targets_, grace, nullptr);
  // If the caller's context ended the wait instead of the grace, the unfinished jobs are still
  // returned but no notice goes out.
  if (timed_out) emitTeardownTimeout("destroy session " + teardown.SessionID, unfinished);
  return {std::move(unfinished)};
}

// Waits until the targets have ended, the context is cancelled or the grace runs out. The second
// result is true when the grace was what ran out. A positive grace sets a timer, zero gives up at
// once and a negative one sets no limit of its own.
std::pair<std::vector<TeardownJob>, bool> Manager::waitTeardownTargets(
    const base::Context& ctx, const std::vector<SessionTeardown::Target>& targets,
    base::Duration grace, const std::shared_ptr<DoneSignal>& extra) {
  const base::Time start = clock_->Now();
  auto [wctx, wcancel] = base::WithCancel(ctx);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<base::Timer> timer;
  if (grace == base::Duration::zero()) {
    fired->store(true);
    wcancel();
  } else if (grace > base::Duration::zero()) {
    timer = clock_->AfterFunc(grace, [fired, cancel = wcancel] {
      fired->store(true);
      cancel();
    });
  }
  bool ended = true;
  if (extra) {
    // The extra signal takes the place of the jobs' own signals; targets then serve just to name
    // what is unfinished.
    ended = extra->Wait(wctx);
  } else {
    for (const auto& t : targets) {
      if (!t.done->Wait(wctx)) {
        ended = false;
        break;
      }
    }
  }
  if (timer) timer->Stop();
  wcancel();
  if (ended) return {{}, false};
  std::vector<TeardownJob> unfinished;
  base::Duration waited = clock_->Now() - start;
  for (const auto& t : targets) {
    // A job can end between the failed wait and this check, so the list may be empty even after a
    // time-out.
    if (t.done->IsSet()) continue;
    TeardownJob j = t.job;
    j.Waited = waited;
    unfinished.push_back(std::move(j));
  }
  return {std::move(unfinished), fired->load()};
}

void Manager::emitTeardownTimeout(std::string_view phase, const std::vector<TeardownJob>& jobs) {
  // An empty list means the jobs ended after all, so there is nothing to warn about.
  if (jobs.empty()) return;
  std::string detail =
      fmt::format("background job teardown timed out during {}", base::TrimSpace(phase));
  for (size_t i = 0; i < jobs.size(); ++i) {
    const TeardownJob& j = jobs[i];
    detail += i == 0 ? ": " : "; ";
    detail += fmt::format("{} kind={}", j.ID, j.Kind);
    if (!base::TrimSpace(j.Label).empty()) detail += " label=" + base::Quote(j.Label);
    // Rounded to whole milliseconds: a wait of 15.0004 seconds prints as 15s.
    if (j.Waited > base::Duration::zero())
      detail += " waited=" + base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(j.Waited)));
  }
  sink_->Emit(internal::notice("Background job teardown timed out.", event::Level::Warn,
                               std::move(detail)));
}

TeardownResult Manager::CloseWithGrace(base::Duration grace) {
  std::vector<SessionTeardown::Target> targets;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    // A later close returns at once with an empty result; it does not wait for the first one.
    if (closed_) return {};
    closed_ = true;
  }
  // Runs without mu_, which is taken again below to collect the targets. With closed_ already set,
  // GuardProcessGroup refuses new groups in between.
  cancel_();
  startRelease();
  {
    std::lock_guard lock(mu_);
    for (const auto& key : order_) {
      auto it = jobs_.find(key);
      if (it == jobs_.end() || it->second->done_->IsSet()) continue;
      collectStopTargetsLocked(it->second, &targets, &cancels);
    }
  }
  // The root's cancel has reached every job already; these only repeat it.
  for (const auto& cancel : cancels) cancel();
  // Waits for released_ and not for the jobs one by one, so a normal return means that the
  // clean-up is finished too. The background context leaves the grace as the sole limit.
  auto [unfinished, timed_out] = waitTeardownTargets(base::Background(), targets, grace, released_);
  // When the grace ran out, the releaser removes the temporary root once the jobs have ended.
  if (timed_out) emitTeardownTimeout("close", unfinished);
  return {std::move(unfinished)};
}

// Takes the same first steps as CloseWithGrace but collects no targets and waits for nothing. A
// CloseWithGrace made afterwards finds closed_ set and returns at once.
void Manager::CloseAsync() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cancel_();
  startRelease();
}

}  // namespace kestovan::jobs
