// Turn admission: one guarded or synchronous turn at a time, parked turns first in first out,
// session changes and closing keeping turns out, and the one turn_done of each guarded turn.
//
// A guarded turn's state moves idle -> running -> finishing -> idle (or running again with the
// oldest parked turn), all under mu_. Finishing runs once per turn: the turn task finishes with
// the turn's result or, when the turn function threw, with "internal error: ..."; should the
// finishing step itself throw (a sink that throws from Emit), the task does not finish a second
// time, and the scope guard of finishing has already left the state to the next turn.

#include <exception>
#include <utility>

#include "agent/agent.h"
#include "base/log.h"
#include "control/controller.h"
#include "control/explain.h"

namespace kestovan::control {

namespace {

// Runs the registered step when it goes out of scope, also while unwinding.
template <typename F>
class admissionScopeExit {
 public:
  explicit admissionScopeExit(F f) : f_(std::move(f)) {}
  ~admissionScopeExit() { f_(); }
  admissionScopeExit(const admissionScopeExit&) = delete;
  admissionScopeExit& operator=(const admissionScopeExit&) = delete;

 private:
  F f_;
};

base::Error admissionInternalError(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return base::Errorf("internal error: {}", e.what());
  } catch (...) {
    return base::NewError("internal error: unknown exception");
  }
}

std::string admissionOutcome(const base::Error& err) {
  if (base::As<agent::FinalReadinessError>(err)) return "final_readiness";
  if (base::As<agent::RecoveryPauseError>(err)) return "recovery_paused";
  return {};
}

}  // namespace

Admission Controller::admit(TurnFunc fn, bool park_when_running) {
  std::unique_lock lock(mu_);
  if (closed_) return Admission::kRefusedClosed;
  if (rotating_) {
    lock.unlock();
    event::Event e;
    e.Kind = event::Kind::Notice;
    e.Level = event::Level::Warn;
    e.Text = std::string(kSessionChangeNotice);
    sink_->Emit(std::move(e));
    return Admission::kRefusedSessionChange;
  }
  if (running_) {
    if (!park_when_running) return Admission::kRefusedRunning;
    parked_turns_.push_back(std::move(fn));
    return Admission::kParked;
  }
  if (finishing_) {
    parked_turns_.push_back(std::move(fn));
    return Admission::kParked;
  }
  startGuardedTurn(lock, std::move(fn));
  return Admission::kStarted;
}

void Controller::startGuardedTurn(std::unique_lock<std::mutex>& lock, TurnFunc fn) {
  // From the background: the turn outlives the request that asked for it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = cancel;
  running_ = true;
  canceling_ = false;
  lock.unlock();
  spawnGuardedTurn(std::move(ctx), std::move(cancel), std::move(fn));
}

void Controller::spawnGuardedTurn(base::Context ctx, base::CancelFunc cancel, TurnFunc fn) {
  startTask([this, ctx] { saver_->autosave(ctx); });
  startTask([this, ctx, cancel, fn = std::move(fn)] {
    base::Error err;
    try {
      err = explainError(fn(ctx));
    } catch (...) {
      // Not explained further: the text says what escaped.
      err = admissionInternalError(std::current_exception());
    }
    try {
      finishGuardedTurn(err);
    } catch (...) {
      base::log::Error("controller: turn end",
                       {{"err", admissionInternalError(std::current_exception())}});
    }
    cancel();  // also ends the autosave task
  });
}

void Controller::finishGuardedTurn(const base::Error& err) {
  memory_->clearAutoRemember();
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    cancelled = canceling_;
    running_ = false;
    if (!closed_) finishing_ = true;
    cancel_.reset();
    canceling_ = false;
  }
  event::Event e;
  e.Kind = event::Kind::TurnDone;
  e.Err = err;
  e.Cancelled = cancelled;
  e.Outcome = admissionOutcome(err);
  if (auto* fr = base::As<agent::FinalReadinessError>(err)) {
    auto r = std::make_shared<event::FinalReadiness>();
    r->Attempts = fr->Attempts;
    r->Missing = fr->Missing;
    e.Readiness = std::move(r);
  }
  admissionScopeExit next([this] {
    std::unique_lock lock(mu_);
    finishing_ = false;
    if (closed_ || parked_turns_.empty()) return;
    TurnFunc fn = std::move(parked_turns_.front());
    parked_turns_.pop_front();
    startGuardedTurn(lock, std::move(fn));
  });
  sink_->Emit(std::move(e));
}

base::Error Controller::RunTurn(const base::Context& ctx, std::string_view text) {
  auto [tctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (running_ || finishing_ || rotating_ || closed_) {
      cancel();
      return ErrTurnAlreadyRunning;
    }
    cancel_ = cancel;
    running_ = true;
    canceling_ = false;
  }
  admissionScopeExit done([this, cancel = cancel] {
    {
      std::lock_guard lock(mu_);
      running_ = false;
      cancel_.reset();
      canceling_ = false;
    }
    cancel();
  });
  return turnOrchestrator(*this).runGoalLoopWithRawDisplay(tctx, text, text, "");
}

void Controller::Send(std::string_view text) { SendWithRaw(text, text); }

void Controller::SendWithRaw(std::string_view input, std::string_view raw) {
  admit(
      [this, input = std::string(input), raw = std::string(raw)](const base::Context& ctx) {
        return turnOrchestrator(*this).runGoalLoopWithRawDisplay(ctx, input, raw, "");
      },
      false);
}

void Controller::Cancel() {
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    if (cancel) canceling_ = true;
  }
  if (cancel) {
    // The turn's context ends first: a prompt closed before it would let the turn go on to
    // its next model request before it saw the cancellation.
    (*cancel)();
    approval_->clearAll();
    return;
  }
  if (goals_->active()) stopGoal("stopped");
}

bool Controller::CancelRequested() {
  std::lock_guard lock(mu_);
  return canceling_;
}

bool Controller::Running() {
  std::lock_guard lock(mu_);
  return running_ || finishing_;
}

bool Controller::PendingPrompt() { return approval_->hasPending(); }

control::RuntimeStatus Controller::RuntimeStatus() {
  control::RuntimeStatus s;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = running_;
    s.Running = running_ || finishing_;
    s.CancelRequested = canceling_;
  }
  s.PendingPrompt = approval_->hasPending();
  s.BackgroundJobs = jobs_->viewCount();
  s.Cancellable = running || s.PendingPrompt;
  return s;
}

int64_t Controller::Turn() {
  std::lock_guard lock(mu_);
  return turn_;
}

base::Error Controller::beginSessionChange(std::string_view running_text) {
  std::lock_guard lock(mu_);
  if (running_ || finishing_) return base::NewError(std::string(running_text));
  if (rotating_) {
    return base::NewError("cannot start a new session while another session change is in progress");
  }
  rotating_ = true;
  return base::Error();
}

void Controller::endSessionChange() {
  std::lock_guard lock(mu_);
  rotating_ = false;
}

// ---- Tasks --------------------------------------------------------------------------------------

void Controller::startTask(std::function<void()> body) {
  reapTasks();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  // The task holds the controller until its body has returned.
  tasks_.push_back(
      task{std::jthread([self = shared_from_this(), body = std::move(body), done]() mutable {
             body();
             body = nullptr;
             done->store(true);
             self.reset();
           }),
           done});
}

void Controller::reapTasks() {
  std::list<task> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  // Joined outside the lock: a finished task may still be letting go of its captures.
  for (auto& t : finished) t.thread.join();
}

void Controller::drainTasks(bool destroying) {
  for (;;) {
    std::list<task> all;
    {
      std::lock_guard lock(tasks_mu_);
      all.swap(tasks_);
    }
    std::list<task> own;
    for (auto it = all.begin(); it != all.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() == std::this_thread::get_id()) own.splice(own.end(), all, it);
      it = next;
    }
    if (all.empty() && own.empty()) return;
    for (auto& t : all) t.thread.join();
    if (!own.empty()) {
      if (destroying) {
        // The last task to let go of the controller runs its destructor after its body
        // returned; it uses nothing of the controller any more and cannot join itself.
        own.front().thread.detach();
      } else {
        // Close called on a turn task: the destructor joins it later.
        std::lock_guard lock(tasks_mu_);
        tasks_.splice(tasks_.end(), own);
      }
      if (all.empty()) return;
    }
  }
}

Controller::~Controller() {
  // Every task has let go of the controller, so each has returned from its body.
  drainTasks(true);
}

}  // namespace kestovan::control
