// Process trees: the group a tracked start creates (the job), a blunt tree kill, and a tracker
// that remembers every process seen below a command so that processes which left its group
// (setsid, a new group) or lost their parent can still be killed.
//
// One process-wide scanner reads /proc every 100 ms while any tracker is running and feeds them
// all; trackers do not poll on their own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "proc/command.h"
#include "proc/process.h"

namespace kestovan::proc {

// How often the shared scanner reads the process table while trackers run.
inline constexpr std::chrono::milliseconds kTrackPollInterval{100};
// How long KillTree lets a tree end on SIGTERM before it sends SIGKILL.
inline constexpr std::chrono::milliseconds kKillTreeGrace{500};

// The process group of a command started by StartTracked. While a job is open the command's
// process is kept unreaped after it ends (its exit status is still reported by Wait), so the group
// id stays this command's and can be signalled safely. An empty job ("0") means untracked.
// Dropping a job closes it without killing anything.
class Job {
 public:
  Job() = default;
  explicit Job(std::shared_ptr<Process> proc);
  Job(Job&& other) noexcept = default;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  explicit operator bool() const { return proc_ != nullptr; }
  // The process group id; 0 for no job.
  int Pgid() const { return proc_ ? proc_->Pgid() : 0; }

 private:
  friend void FinishTracked(Job job);
  std::shared_ptr<Process> proc_;
};

// A tracked start could not put the command into a job of its own.
extern const base::Error ErrTrackingUnavailable;

// Prepares a command that shows no window. Children never get a console window on this system,
// so there is nothing to do; kept so that every launcher reads the same.
void HideWindow(Command* cmd);

// Kills the command's process and every process below it: the tree is stopped first (its process
// group at once, then whatever /proc scans link to it, also processes that left the group or lost
// their parent, until nothing new turns up), then gets SIGTERM and up to kKillTreeGrace to end,
// then is stopped again and gets SIGKILL, and ended orphans are reaped. Does nothing for an
// absent or unstarted command; reports nothing.
void KillTree(Command* cmd);

// Starts cmd with its process group as a job. A job that cannot be made is no error: the command
// then runs untracked and the job is empty. On a start error nothing is left running.
base::Result<Job> StartTracked(Command* cmd);
// The same, but a command that cannot be tracked is killed and reaped and the call fails with
// "process tree tracking is unavailable".
base::Result<Job> StartTrackedRequired(Command* cmd);
// With a job: FinishTracked, then a kill of the process. Without: KillTree.
void KillTracked(Command* cmd, Job job);
// Kills the job's tree as KillTree does, without the SIGTERM grace: its group and everything
// linked to it are stopped, then get SIGKILL. Closes the job. Nothing for an empty job.
void FinishTracked(Job job);

// Remembers every process ever seen below one root. Created running by TrackTree; fed by the
// shared scanner until Stop.
class TreeTracker {
 public:
  explicit TreeTracker(ProcessRecord root);
  ~TreeTracker();
  TreeTracker(const TreeTracker&) = delete;
  TreeTracker& operator=(const TreeTracker&) = delete;

  // Stops being fed; safe to call any number of times. The records stay.
  void Stop();
  // Refreshes the records from a fresh scan, then kills (SIGKILL) every recorded process that is
  // still the process recorded: descendants in ascending id order, then the root. Returns how many
  // it signalled (0 when all have ended). Does not stop the tracker.
  int Kill();

  int Root() const { return root_.pid; }
  // A copy of the records, by process id (the root included while it was seen).
  std::map<int, ProcessRecord> Records() const;

  // Takes one scan into the records (the shared scanner calls this).
  void Update(const ProcessTable& table);

 private:
  const ProcessRecord root_;
  mutable std::mutex mu_;
  std::map<int, ProcessRecord> records_;
  bool stopped_ = false;
};

// A running tracker for the command's process, with one scan taken at once; null for an absent
// or unstarted command.
std::shared_ptr<TreeTracker> TrackTree(Command* cmd);

// Signals the process of rec when it is still that process (same id and start time, not ended).
// True when the signal was accepted.
bool TerminateRecord(const ProcessRecord& rec, int sig);

}  // namespace kestovan::proc
