// Processes as /proc shows them, and signalling one process only while it is still the process
// that was recorded: process ids are reused (pid_max is often 32768), so every kill first pins the
// process (a pidfd) and checks its start time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fileutil/fd.h"

namespace kestovan::proc {

// The identity of one process seen in a snapshot.
struct ProcessRecord {
  int pid = 0;
  int parent = 0;
  int pgid = 0;
  int sid = 0;
  std::string exe;        // the command name the kernel keeps (at most 15 bytes)
  uint64_t created = 0;   // start time in clock ticks after boot (field 22 of /proc/<pid>/stat)
  bool hasTimes = false;  // created could be read
  char state = 0;         // 'R', 'S', 'D', 'Z', ...

  // The process has ended (a zombie waiting to be reaped, or dying).
  bool Ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// True when a and b describe the same process: equal ids and, when both have them, equal start
// times; without start times, equal names (ignoring case) when both are known.
bool SameProcess(const ProcessRecord& a, const ProcessRecord& b);

// The current record of pid; empty when there is no such process.
std::optional<ProcessRecord> ReadProcess(int pid);

// The NUL-separated words of /proc/<pid>/cmdline; none when it cannot be read (no such process).
// Empty for a kernel thread or a process that has ended.
std::optional<std::vector<std::string>> ReadCommandLine(int pid);

// Every process of the system, indexed for walking trees.
struct ProcessTable {
  std::unordered_map<int, ProcessRecord> by_pid;
  std::unordered_multimap<int, int> children;  // parent id -> pid
  std::unordered_multimap<int, int> groups;    // process group id -> pid
  std::unordered_multimap<int, int> sessions;  // session id -> pid

  const ProcessRecord* Find(int pid) const;
};
ProcessTable ReadProcessTable();

// The processes that belong to the trees of the given anchors (pids present in the table):
// children by parent links, members of process groups and sessions that an anchor (or a process
// found from one) leads. Anchors must be verified processes: a group or session id equal to the
// pid of a live process can only have been created by that process. The anchors themselves are not
// returned; this process and init never are.
std::vector<ProcessRecord> TreeBelow(const ProcessTable& table, const std::vector<int>& anchors);

// One process pinned by a pidfd (where the kernel offers them), so that signals reach it and no
// process that later takes its id.
class PinnedProcess {
 public:
  // Pins the process now running under rec.pid when it is still rec and has not ended.
  static std::optional<PinnedProcess> Pin(const ProcessRecord& rec);

  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess& operator=(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  ~PinnedProcess();

  int pid() const { return pid_; }
  // The pidfd, or -1 where the kernel has none.
  int fd() const { return fd_.get(); }
  // Sends sig; true when the system accepted it.
  bool Signal(int sig) const;
  // True once the process has ended.
  bool Exited() const;

 private:
  PinnedProcess(int pid, fileutil::Fd fd, ProcessRecord rec)
      : pid_(pid), fd_(std::move(fd)), rec_(std::move(rec)) {}
  int pid_ = 0;
  fileutil::Fd fd_;
  ProcessRecord rec_;
};

// Waits until every process has ended or the timeout passed; true when all ended.
bool WaitAllExited(const std::vector<const PinnedProcess*>& procs,
                   std::chrono::milliseconds timeout);

// Opens a pidfd for pid (O_CLOEXEC); -1 when the kernel has no pidfds or the process is gone.
int OpenPidfd(int pid);
// pidfd_send_signal (called directly: the C library's declaration is not usable from C++ in
// every version); 0 or -1 with errno.
int PidfdSendSignal(int pidfd, int sig);

// ---- Orphans ----
//
// The program is a child subreaper: a descendant whose parent ends is handed to it instead of to
// init, so that a tree kill can still reach it and so that it is reaped here when it ends. Reaping
// orphans must never take the exit status of a child somebody waits for, so the children this
// layer starts are registered from before their spawn until they are reaped (a pidfd wait, or a
// group leader that its job keeps unreaped on purpose).

// Makes this program a child subreaper; once per process.
void EnableSubreaper();

// Held by a spawn from before the child exists until RegisterChild: while any is held, no orphan
// is reaped, so a child that ends before it is registered is never taken for one.
class SpawnGuard {
 public:
  SpawnGuard();
  ~SpawnGuard();
  SpawnGuard(const SpawnGuard&) = delete;
  SpawnGuard& operator=(const SpawnGuard&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// A child this layer started; registered until it is reaped.
void RegisterChild(int pid);
// The child has been reaped. Abandoned: it still runs and nobody will wait for it, so the orphan
// reaper collects it once it ends.
void UnregisterChild(int pid, bool abandoned = false);
// Processes seen below a command: should they be handed to this program later, they are orphans
// to reap whatever their group and session.
void NoteDescendants(const std::vector<ProcessRecord>& recs);

// The children that were handed to this program (not started by this layer, nor abandoned by
// it), running or ended; taken from table when one is given. A child started elsewhere in the
// program (same session, and its own or this program's process group) is not taken for one
// unless it was seen below a command.
std::vector<ProcessRecord> AdoptedChildren(const ProcessTable* table = nullptr);
// Reaps every adopted or abandoned child that has ended; returns how many.
int ReapOrphans();

}  // namespace kestovan::proc
