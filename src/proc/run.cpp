/*
 * Runs a command to its end and, for a tracked run, turns cancellation into a kill of its tree
 * with a bounded wait. RunCommand installs the cancel action before the start, then hands the job
 * and tracker to Core, which a kill from another thread may reach at the same time; the killed
 * flag under Core's mutex settles that race. WaitBounded waits on a separate thread, so that it
 * can give up after the grace and leave RetryLoop killing in the background. WaitState is the slot
 * where the waiting thread, the context callback, the timers and the destructor meet.
 */
#include "proc/run.h"

#include "base/log.h"

namespace kestovan::proc {

namespace log = base::log;
using namespace std::chrono_literals;

// Each field is judged alone: a grace of -1 s becomes 1 s while an interval of 2 s beside it
// stays.
RunOptions NormalizeRunOptions(RunOptions opts) {
  if (opts.CancelWaitGrace <= base::Duration::zero()) opts.CancelWaitGrace = 1s;
  if (opts.RetryKillInterval <= base::Duration::zero()) opts.RetryKillInterval = 500ms;
  if (opts.RetryKillWindow <= base::Duration::zero()) opts.RetryKillWindow = 5s;
  return opts;
}

std::string CanceledWaitError::Message() const {
  if (Cause) return Cause.Message();
  if (WaitErr) return WaitErr.Message();
  return "command wait canceled";
}

// An empty error is left out, so the list holds none, one or both, the cancellation cause first.
std::vector<base::Error> CanceledWaitError::Causes() const {
  std::vector<base::Error> out;
  if (Cause) out.push_back(Cause);
  if (WaitErr) out.push_back(WaitErr);
  return out;
}

// ---- TrackedCommand::Core ----

void TrackedCommand::Core::Kill() {
  Job taken;
  std::shared_ptr<TreeTracker> t;
  {
    // The flag is set and the job taken under one lock, so a start recorded later sees the kill.
    // The killing itself runs after the lock is released, and Diagnostics need not wait for it.
    std::lock_guard lock(mu);
    killed = true;
    ++diag.KillCalls;
    taken = std::move(job);
    // Copied rather than moved: a repeated kill needs the tracker again.
    t = tracker;
  }
  // Record the tree before anything dies: a process whose parent is killed is handed to init and
  // can then be found only through the records.
  if (t) t->Update(ReadProcessTable());
  // The first kill ends the job (its whole group); later ones are tree kills.
  KillTracked(cmd, std::move(taken));
  if (t) {
    int n = t->Kill();
    t->Stop();
    std::lock_guard lock(mu);
    diag.TreeKillAttempts += n;
  }
}

void TrackedCommand::Core::StopTracking() {
  std::shared_ptr<TreeTracker> t;
  {
    std::lock_guard lock(mu);
    // Moving it out makes a second call find null and do nothing.
    t = std::move(tracker);
  }
  if (t) t->Stop();
}

void TrackedCommand::Core::RecordStart(Job started) {
  const int pid = cmd->Pid();
  bool kill_now = false;
  {
    std::lock_guard lock(mu);
    diag.RootPID = pid;
    diag.Tracked = true;
    // Must be read before the move below, which gives the job away.
    diag.JobObjectCreated = static_cast<bool>(started);
    if (!killed) {
      job = std::move(started);
    } else {
      kill_now = static_cast<bool>(started);
    }
  }
  // A kill that came in while the command was starting ends the job as soon as it exists.
  if (kill_now) KillTracked(cmd, std::move(started));
}

void TrackedCommand::Core::RecordTracker(std::shared_ptr<TreeTracker> t) {
  if (!t) return;
  {
    std::lock_guard lock(mu);
    if (!killed) {
      tracker = std::move(t);
      diag.TreeTrackerStarted = true;
      return;
    }
  }
  // The kill came before there was a tracker to use, so this one is used once and dropped;
  // TreeTrackerStarted stays false.
  t->Kill();
  t->Stop();
}

// ---- TrackedCommand ----

TrackedCommand::TrackedCommand(std::shared_ptr<Command> cmd)
    : cmd_(std::move(cmd)), core_(std::make_shared<Core>()), wait_(std::make_shared<WaitState>()) {
  // A plain pointer, because the command's cancel action owns Core; a shared one would make a
  // cycle that frees neither.
  core_->cmd = cmd_.get();
}

TrackedCommand::~TrackedCommand() {
  bool blocked = false;
  {
    std::lock_guard lock(wait_->mu);
    wait_->stopping = true;
    // False after a failed start, when no waiter thread was ever created.
    blocked = waiter_.joinable() && !wait_->done;
  }
  wait_->cv.notify_all();
  // Nobody waits for this run any more: a wait still blocked (output held open by a process out
  // of reach) is abandoned rather than joined forever.
  if (blocked) cmd_->AbortWait();
  // RetryLoop uses this object, so its thread must be gone before the members are.
  if (retry_.joinable()) retry_.join();
  if (waiter_.joinable()) waiter_.join();
  core_->StopTracking();
  Job job;
  {
    std::lock_guard lock(core_->mu);
    job = std::move(core_->job);
  }
}

void TrackedCommand::Kill() { core_->Kill(); }

void TrackedCommand::StopTracking() { core_->StopTracking(); }

RunDiagnostics TrackedCommand::Diagnostics() const {
  std::lock_guard lock(core_->mu);
  return core_->diag;
}

base::Error TrackedCommand::WaitBounded(const base::Context& ctx, const RunOptions& opts) {
  auto w = wait_;
  // The thread holds its own references to the slot and the command, and never touches this
  // object.
  waiter_ = std::jthread([w, cmd = cmd_] {
    base::Error err = cmd->Wait();
    {
      std::lock_guard lock(w->mu);
      w->done = true;
      w->result = err;
    }
    w->cv.notify_all();
  });

  {
    auto reg = ctx.OnCancel([w] {
      {
        std::lock_guard lock(w->mu);
        w->ctx_done = true;
      }
      w->cv.notify_all();
    });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done || w->ctx_done; });
    // The context first: its cancel action may have ended the command before this wait woke, and
    // a cancelled run reports its cause whatever the command's end looked like.
    if (w->done && !ctx.Done()) {
      base::Error result = w->result;
      lock.unlock();
      core_->StopTracking();
      return result;
    }
  }

  core_->Kill();
  base::Clock& clock = opts.Clock != nullptr ? *opts.Clock : base::RealClock();
  {
    auto timer = clock.AfterFunc(opts.CancelWaitGrace, [w] {
      {
        std::lock_guard lock(w->mu);
        w->grace_expired = true;
      }
      w->cv.notify_all();
    });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done || w->grace_expired; });
    // Tested ahead of the grace, so a command that ends just as the timer fires still has its
    // result reported.
    if (w->done) {
      base::Error result = w->result;
      lock.unlock();
      timer->Stop();
      core_->StopTracking();
      return base::MakeError<CanceledWaitError>(ctx.Cause(), result);
    }
  }

  RunDiagnostics d;
  {
    std::lock_guard lock(core_->mu);
    core_->diag.CancelWaitGraceExpired = true;
    core_->diag.CancelRetryWindowMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(opts.RetryKillWindow).count();
    d = core_->diag;
  }
  log::Warn("proc: command wait still blocked after cancellation",
            {{"source", d.Source},
             {"shell_kind", d.ShellKind},
             {"shell_path", d.ShellPath},
             {"command_preview", d.CommandPreview},
             {"root_pid", d.RootPID},
             {"tracked", d.Tracked},
             {"job_object_created", d.JobObjectCreated},
             {"tree_tracker_started", d.TreeTrackerStarted},
             {"retry_window_ms", d.CancelRetryWindowMillis}});
  // The options are copied because the caller's may be gone once this function returns.
  retry_ = std::jthread([this, opts] { RetryLoop(opts); });
  return ctx.Cause();
}

void TrackedCommand::RetryLoop(RunOptions opts) {
  base::Clock& clock = opts.Clock != nullptr ? *opts.Clock : base::RealClock();
  auto w = wait_;
  // Each timer fires once and is armed again only after a kill has finished, so slow kills never
  // overlap. With the defaults, 500 ms in a 5 s window, that gives about ten kills at most.
  auto arm_tick = [&clock, &opts, w] {
    return clock.AfterFunc(opts.RetryKillInterval, [w] {
      {
        std::lock_guard lock(w->mu);
        ++w->ticks;
      }
      w->cv.notify_all();
    });
  };
  auto ticker = arm_tick();
  auto window = clock.AfterFunc(opts.RetryKillWindow, [w] {
    {
      std::lock_guard lock(w->mu);
      w->window_ended = true;
    }
    w->cv.notify_all();
  });
  for (;;) {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done || w->stopping || w->ticks > 0 || w->window_ended; });
    if (w->done || w->stopping) break;
    // Checked before the tick, so when both are due the loop ends without another kill.
    if (w->window_ended) {
      lock.unlock();
      RunDiagnostics d = Diagnostics();
      if (d.CancelWaitGraceExpired) {
        log::Warn("proc: command cleanup retry window ended",
                  {{"source", d.Source},
                   {"shell_kind", d.ShellKind},
                   {"shell_path", d.ShellPath},
                   {"command_preview", d.CommandPreview},
                   {"root_pid", d.RootPID},
                   {"kill_calls", d.KillCalls},
                   {"retry_kill_calls", d.RetryKillCalls}});
      }
      break;
    }
    w->ticks = 0;
    lock.unlock();
    {
      std::lock_guard core_lock(core_->mu);
      // Kill raises KillCalls too: one kill on cancellation and three retries give KillCalls 4 and
      // RetryKillCalls 3.
      ++core_->diag.RetryKillCalls;
    }
    core_->Kill();
    ticker = arm_tick();
  }
  ticker->Stop();
  window->Stop();
  core_->StopTracking();
}

// ---- RunCommand ----

void SetCancelKillsTree(Command* cmd) {
  if (cmd == nullptr) return;
  cmd->Cancel = [cmd] {
    KillTree(cmd);
    return base::Canceled;
  };
}

RunResult RunCommand(const base::Context& ctx, std::shared_ptr<Command> cmd, RunOptions opts) {
  opts = NormalizeRunOptions(std::move(opts));
  if (!opts.TrackProcessTree) {
    HideWindow(cmd.get());
    SetCancelKillsTree(cmd.get());
    if (base::Error err = cmd->Start()) return {nullptr, err};
    if (opts.OnStart) opts.OnStart(*cmd);
    return {nullptr, cmd->Wait()};
  }
  auto tc = std::make_shared<TrackedCommand>(cmd);
  auto core = tc->core_;
  {
    std::lock_guard lock(core->mu);
    core->diag.Source = opts.Source;
    core->diag.ShellKind = opts.ShellKind;
    core->diag.ShellPath = opts.ShellPath;
    core->diag.CommandPreview = opts.CommandPreview;
  }
  HideWindow(cmd.get());
  // Set before the start, since the context may end during it. It captures Core and not the
  // TrackedCommand, whose destructor joins threads and which owns the command holding this action.
  cmd->Cancel = [core] {
    core->Kill();
    return base::Canceled;
  };
  auto job = StartTracked(cmd.get());
  // The tracked object is returned even on failure, with Tracked false and RootPID 0 in its
  // diagnostics.
  if (!job) return {tc, job.error()};
  core->RecordStart(std::move(*job));
  core->RecordTracker(TrackTree(cmd.get()));
  if (opts.OnStart) opts.OnStart(*cmd);
  base::Error err = tc->WaitBounded(ctx, opts);
  return {tc, err};
}

}  // namespace kestovan::proc
