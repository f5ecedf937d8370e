#include "proc/tree.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <stop_token>
#include <thread>

namespace kestovan::proc {

const base::Error ErrTrackingUnavailable = base::NewError("process tree tracking is unavailable");

namespace {

// The one poller of /proc for every running tracker.
class Scanner {
 public:
  static Scanner& Instance() {
    static Scanner scanner;
    return scanner;
  }

  void Add(const std::shared_ptr<TreeTracker>& t) {
    std::lock_guard lock(mu_);
    trackers_.emplace_back(t.get(), t);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    cv_.notify_all();
  }

  void Remove(const TreeTracker* t) {
    std::lock_guard lock(mu_);
    std::erase_if(trackers_, [t](const auto& entry) { return entry.first == t; });
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (trackers_.empty()) {
        cv_.wait(lock, st, [this] { return !trackers_.empty(); });
        continue;
      }
      std::vector<std::shared_ptr<TreeTracker>> live;
      for (const auto& [ptr, weak] : trackers_) {
        if (auto t = weak.lock()) live.push_back(std::move(t));
      }
      lock.unlock();
      if (!live.empty()) {
        ProcessTable table = ReadProcessTable();
        for (const auto& t : live) t->Update(table);
      }
      live.clear();  // may destroy a tracker, which removes itself under the lock
      lock.lock();
      cv_.wait_for(lock, st, kTrackPollInterval, [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::pair<const TreeTracker*, std::weak_ptr<TreeTracker>>> trackers_;
  std::jthread thread_;
};

using SteadyClock = std::chrono::steady_clock;

// A process that can neither start nor detach anything any more.
bool Settled(const ProcessRecord& rec) {
  return rec.Ended() || rec.state == 'T' || rec.state == 't';
}

// Kills one process tree so that no part of it slips away. A scan of /proc followed by a signal
// to the group misses a child that leaves the group in between, and once its parent has ended
// nothing links it to the tree. So the group is stopped first, and then every process linked to
// the tree (children, members of groups and sessions that tree processes lead, and orphans handed
// to this program since the root started, see EnableSubreaper) is stopped as it is found, until a
// scan finds nothing new and everything found has stopped. The signals that follow then reach the
// whole tree.
class TreeKill {
 public:
  explicit TreeKill(std::shared_ptr<Process> root) : root_(std::move(root)) {
    if (!root_->Reaped()) root_pin_ = PinnedProcess::Pin(root_->Record());
  }

  // Stops the tree, collecting it, until it is complete or the deadline passes.
  void Freeze(SteadyClock::time_point deadline) {
    root_->SignalGroup(SIGSTOP);
    root_->Signal(SIGSTOP);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      ProcessTable table = ReadProcessTable();
      const bool grew = Collect(table);
      if (!grew && AllSettled(table)) return;
      if (SteadyClock::now() >= deadline) return;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
  }

  // Sends sig to the root's group, the root and every process found.
  void Signal(int sig) {
    root_->SignalGroup(sig);
    root_->Signal(sig);
    for (const auto& [pid, member] : members_) member.pin.Signal(sig);
  }

  // Waits until the root and every process found have ended; true when they all did in time.
  bool WaitEnded(std::chrono::milliseconds timeout) {
    std::vector<const PinnedProcess*> waiting;
    if (root_pin_) waiting.push_back(&*root_pin_);
    for (const auto& [pid, member] : members_) waiting.push_back(&member.pin);
    return WaitAllExited(waiting, timeout);
  }

 private:
  struct Member {
    PinnedProcess pin;
    ProcessRecord rec;
  };

  // Takes in and stops what the scan links to the tree; true when anything new was found.
  bool Collect(const ProcessTable& table) {
    const ProcessRecord& root = root_->Record();
    std::vector<int> anchors;
    if (const ProcessRecord* cur = table.Find(root.pid);
        cur != nullptr && !root_->Reaped() && SameProcess(root, *cur)) {
      anchors.push_back(root.pid);
    }
    for (const auto& [pid, member] : members_) {
      const ProcessRecord* cur = table.Find(pid);
      if (cur != nullptr && SameProcess(member.rec, *cur)) anchors.push_back(pid);
    }
    std::vector<ProcessRecord> found;
    for (auto& orphan : AdoptedChildren(&table)) {
      if (members_.contains(orphan.pid) || !Attributable(orphan, table)) continue;
      anchors.push_back(orphan.pid);
      found.push_back(std::move(orphan));
    }
    for (auto& rec : TreeBelow(table, anchors)) found.push_back(std::move(rec));
    NoteDescendants(found);
    bool grew = false;
    for (auto& rec : found) {
      if (rec.pid == root.pid || members_.contains(rec.pid)) continue;
      auto pin = PinnedProcess::Pin(rec);
      if (!pin) continue;
      pin->Signal(SIGSTOP);
      members_.emplace(rec.pid, Member{std::move(*pin), std::move(rec)});
      grew = true;
    }
    return grew;
  }

  // An orphan nothing links to the tree any more is taken for part of it when it started after
  // the root and is in no group or session of a live process outside the tree (another command,
  // say, whose group it still belongs to).
  bool Attributable(const ProcessRecord& orphan, const ProcessTable& table) const {
    const ProcessRecord& root = root_->Record();
    if (root.hasTimes && orphan.hasTimes && orphan.created < root.created) return false;
    const int own_sid = static_cast<int>(::getsid(0));
    const int own_pgid = static_cast<int>(::getpgrp());
    auto foreign = [&](int id) {
      if (id == orphan.pid || id == root.pid || id == own_sid || id == own_pgid ||
          members_.contains(id)) {
        return false;
      }
      const ProcessRecord* leader = table.Find(id);
      return leader != nullptr && !leader->Ended();
    };
    return !foreign(orphan.pgid) && !foreign(orphan.sid);
  }

  bool AllSettled(const ProcessTable& table) const {
    auto settled = [&table](const ProcessRecord& rec) {
      const ProcessRecord* cur = table.Find(rec.pid);
      return cur == nullptr || !SameProcess(rec, *cur) || Settled(*cur);
    };
    if (!root_->Reaped() && !settled(root_->Record())) return false;
    return std::all_of(members_.begin(), members_.end(),
                       [&settled](const auto& entry) { return settled(entry.second.rec); });
  }

  std::shared_ptr<Process> root_;
  std::optional<PinnedProcess> root_pin_;
  std::map<int, Member> members_;
};

// Stops the whole tree and kills it, then waits (bounded) for it to end and reaps the orphans.
void KillFrozen(TreeKill& kill) {
  kill.Freeze(SteadyClock::now() + kKillTreeGrace);
  kill.Signal(SIGKILL);
  kill.WaitEnded(kKillTreeGrace);
  ReapOrphans();
}

}  // namespace

// ---- Job ----

Job::Job(std::shared_ptr<Process> proc) : proc_(std::move(proc)) {
  if (proc_) proc_->Hold();
}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    if (proc_) proc_->Release();
    proc_ = std::move(other.proc_);
  }
  return *this;
}

Job::~Job() {
  if (proc_) proc_->Release();
}

void HideWindow(Command*) {}

void FinishTracked(Job job) {
  if (!job) return;
  // The job holds the group leader unreaped, so the group id is still this job's.
  TreeKill kill(job.proc_);
  KillFrozen(kill);
}

void KillTracked(Command* cmd, Job job) {
  if (!job) {
    KillTree(cmd);
    return;
  }
  FinishTracked(std::move(job));
  if (cmd != nullptr) {
    if (auto proc = cmd->Proc()) proc->Signal(SIGKILL);
  }
}

void KillTree(Command* cmd) {
  if (cmd == nullptr || !cmd->Started()) return;
  TreeKill kill(cmd->Proc());
  // The whole tree at once, so that the command does not see its children end first; then a
  // grace to end on SIGTERM (stopped processes handle it once continued).
  kill.Freeze(SteadyClock::now() + kKillTreeGrace);
  kill.Signal(SIGTERM);
  kill.Signal(SIGCONT);
  kill.WaitEnded(kKillTreeGrace);
  // Whatever is left, and whatever the handlers started meanwhile.
  KillFrozen(kill);
}

base::Result<Job> StartTracked(Command* cmd) {
  if (cmd == nullptr) return base::Fail(base::NewError("proc: start: no command"));
  if (auto err = cmd->Start()) return base::Fail(err);
  auto proc = cmd->Proc();
  // Every command starts as the leader of a new group; the job is that group.
  if (::getpgid(static_cast<pid_t>(proc->Pid())) != proc->Pid()) return Job();
  return Job(proc);
}

base::Result<Job> StartTrackedRequired(Command* cmd) {
  auto job = StartTracked(cmd);
  if (!job || *job) return job;
  base::Error err = cmd->Proc()->KillAndReap();
  return base::Fail(base::Join(ErrTrackingUnavailable, err));
}

bool TerminateRecord(const ProcessRecord& rec, int sig) {
  auto pin = PinnedProcess::Pin(rec);
  return pin && pin->Signal(sig);
}

// ---- TreeTracker ----

TreeTracker::TreeTracker(ProcessRecord root) : root_(std::move(root)) {}

TreeTracker::~TreeTracker() { Stop(); }

void TreeTracker::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  Scanner::Instance().Remove(this);
}

std::map<int, ProcessRecord> TreeTracker::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void TreeTracker::Update(const ProcessTable& table) {
  std::lock_guard lock(mu_);
  // Anchors are processes whose identity is verified now: the root, and every recorded process
  // still running as recorded. Only from them are new processes taken in, so a process that
  // merely reused a recorded id is never adopted.
  std::vector<int> anchors;
  bool root_group_ours = false;
  if (const ProcessRecord* cur = table.Find(root_.pid);
      cur != nullptr && SameProcess(root_, *cur)) {
    records_[root_.pid] = *cur;
    anchors.push_back(root_.pid);
    root_group_ours = true;
  }
  for (auto& [pid, rec] : records_) {
    if (pid == root_.pid) continue;
    const ProcessRecord* cur = table.Find(pid);
    if (cur == nullptr || !SameProcess(rec, *cur)) continue;
    rec = *cur;
    anchors.push_back(pid);
    if (cur->pgid == root_.pid) root_group_ours = true;
  }
  // Once the root is gone its group lives on while a verified member remains; that also means no
  // other process can hold the root's id, so the group can be walked from it.
  if (root_group_ours && (anchors.empty() || anchors.front() != root_.pid)) {
    anchors.push_back(root_.pid);
  }
  std::vector<ProcessRecord> below = TreeBelow(table, anchors);
  NoteDescendants(below);
  for (auto& rec : below) {
    int pid = rec.pid;
    records_[pid] = std::move(rec);
  }
}

int TreeTracker::Kill() {
  Update(ReadProcessTable());
  std::map<int, ProcessRecord> records = Records();
  int count = 0;
  for (const auto& [pid, rec] : records) {
    if (pid == root_.pid) continue;
    if (TerminateRecord(rec, SIGKILL)) ++count;
  }
  auto root = records.find(root_.pid);
  if (root != records.end() && TerminateRecord(root->second, SIGKILL)) ++count;
  return count;
}

std::shared_ptr<TreeTracker> TrackTree(Command* cmd) {
  if (cmd == nullptr || !cmd->Started()) return nullptr;
  auto proc = cmd->Proc();
  auto tracker = std::make_shared<TreeTracker>(proc->Record());
  tracker->Update(ReadProcessTable());
  Scanner::Instance().Add(tracker);
  return tracker;
}

}  // namespace kestovan::proc
