#include "proc/tree.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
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
  job.proc_->SignalGroup(SIGKILL);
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
  auto proc = cmd->Proc();
  ProcessTable table = ReadProcessTable();
  std::vector<int> anchors;
  std::optional<PinnedProcess> root;
  if (const ProcessRecord* cur = table.Find(proc->Pid());
      cur != nullptr && !proc->Reaped() && SameProcess(proc->Record(), *cur)) {
    anchors.push_back(proc->Pid());
    root = PinnedProcess::Pin(proc->Record());
  }
  std::vector<PinnedProcess> pins;
  for (const auto& rec : TreeBelow(table, anchors)) {
    if (auto pin = PinnedProcess::Pin(rec)) pins.push_back(std::move(*pin));
  }

  // The group first, in one call, so that the command does not see its children end first.
  proc->SignalGroup(SIGTERM);
  proc->Signal(SIGTERM);
  for (const auto& pin : pins) pin.Signal(SIGTERM);

  std::vector<const PinnedProcess*> waiting;
  for (const auto& pin : pins) waiting.push_back(&pin);
  if (root) waiting.push_back(&*root);
  if (!WaitAllExited(waiting, kKillTreeGrace)) {
    for (const auto& pin : pins) {
      if (!pin.Exited()) pin.Signal(SIGKILL);
    }
  }
  proc->SignalGroup(SIGKILL);
  proc->Signal(SIGKILL);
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
  for (auto& rec : TreeBelow(table, anchors)) {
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
