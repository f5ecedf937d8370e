// Processes as /proc shows them, and signalling one process only while it is still the process
// that was recorded: process ids are reused (pid_max is often 32768), so every kill first pins the
// process (a pidfd) and checks its start time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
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

}  // namespace kestovan::proc
