// Running one command to its end with reliable cancellation: when the context ends, the command's
// whole process tree is killed and the wait for it is bounded; a wait that still hangs is followed
// by repeated kills in the background for a while, with warnings that say why.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "proc/command.h"
#include "proc/tree.h"

namespace kestovan::proc {

struct RunOptions {
  // Start the command as a job with a descendant tracker and the bounded cancellation below;
  // otherwise it simply runs with KillTree as its cancel action.
  bool TrackProcessTree = false;
  // How long to wait for the command to end after the kill on cancellation (default 1 s).
  base::Duration CancelWaitGrace{0};
  // Period of the repeated kills once the grace has expired (default 500 ms).
  base::Duration RetryKillInterval{0};
  // How long the repeated kills go on (default 5 s).
  base::Duration RetryKillWindow{0};
  // Copied into the diagnostics: who runs the command, the shell kind name ("bash",
  // "powershell"), the shell's path and a short preview of the command.
  std::string Source;
  std::string ShellKind;
  std::string ShellPath;
  std::string CommandPreview;
  // The clock of the grace and the retry timers; null: the real clock.
  base::Clock* Clock = nullptr;
  // Called on the calling thread once the command has started, before the wait (a background
  // job registers the command's process group here).
  std::function<void(Command&)> OnStart;
};

// A zero or negative duration takes its default.
RunOptions NormalizeRunOptions(RunOptions opts);

struct RunDiagnostics {
  std::string Source;
  std::string ShellKind;
  std::string ShellPath;
  std::string CommandPreview;
  int RootPID = 0;       // 0 when unknown
  bool Tracked = false;  // the tracked start completed
  bool JobObjectCreated = false;
  bool TreeTrackerStarted = false;
  int KillCalls = 0;
  int TreeKillAttempts = 0;  // sum of the counts the tracker's kills returned
  int RetryKillCalls = 0;
  bool CancelWaitGraceExpired = false;
  int64_t CancelRetryWindowMillis = 0;  // set when the grace expired
};

// The error of a run whose context ended and whose command then ended. The message is that of
// Cause, else of WaitErr, else "command wait canceled"; both are wrapped causes, so a test for
// the deadline or for the exit status sees through it.
class CanceledWaitError final : public base::ErrorObject {
 public:
  CanceledWaitError(base::Error cause, base::Error wait_err)
      : Cause(std::move(cause)), WaitErr(std::move(wait_err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  base::Error Cause;
  base::Error WaitErr;
};

class TrackedCommand;

struct RunResult {
  std::shared_ptr<TrackedCommand> tracked;  // null when tracking is off
  base::Error err;
};

// The state of one tracked run. Kill, StopTracking and Diagnostics may be called from any thread.
// Destroying it stops its background tasks (a wait still blocked after cancellation is abandoned)
// and closes the job without killing what the command left running in it.
class TrackedCommand {
 public:
  explicit TrackedCommand(std::shared_ptr<Command> cmd);
  ~TrackedCommand();
  TrackedCommand(const TrackedCommand&) = delete;
  TrackedCommand& operator=(const TrackedCommand&) = delete;

  // Ends the command and its tree; any number of times.
  void Kill();
  // Stops and forgets the descendant tracker.
  void StopTracking();
  RunDiagnostics Diagnostics() const;
  const std::shared_ptr<Command>& Cmd() const { return cmd_; }

 private:
  friend RunResult RunCommand(const base::Context&, std::shared_ptr<Command>, RunOptions);
  friend class TrackedCommandTestPeer;

  // What the command's cancel action needs: no threads, so that it may be dropped anywhere.
  struct Core {
    Command* cmd;
    mutable std::mutex mu;
    Job job;
    std::shared_ptr<TreeTracker> tracker;
    bool killed = false;
    RunDiagnostics diag;

    void Kill();
    void StopTracking();
    void RecordStart(Job started);
    void RecordTracker(std::shared_ptr<TreeTracker> t);
  };

  // The wait for the command, delivered by the waiting task into one slot.
  struct WaitState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Error result;
    bool ctx_done = false;
    bool grace_expired = false;
    int ticks = 0;
    bool window_ended = false;
    bool stopping = false;
  };

  base::Error WaitBounded(const base::Context& ctx, const RunOptions& opts);
  void RetryLoop(RunOptions opts);

  std::shared_ptr<Command> cmd_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<WaitState> wait_;
  std::jthread waiter_;
  std::jthread retry_;
};

// Runs cmd (prepared, not started, created with ctx) to its end. On return either the command
// has ended, or ctx has ended and the command was killed; when its wait did not end within the
// grace the killing goes on in the background and the error is ctx's cause: the caller must not
// assume the process has ended then. A tracked run whose context has ended reports ctx's cause:
// as the start's error, as that bare cause, or as a CanceledWaitError of the cause and the wait's
// error. An untracked one reports the cause when it could not start, else the command's end (the
// tree kill's signal, or base::Canceled for a command that then exited with 0).
RunResult RunCommand(const base::Context& ctx, std::shared_ptr<Command> cmd, RunOptions opts);

// Makes cmd's cancel action KillTree followed by base::Canceled.
void SetCancelKillsTree(Command* cmd);

}  // namespace kestovan::proc
