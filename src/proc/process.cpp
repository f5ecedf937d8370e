#include "proc/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "fileutil/atomic.h"

namespace kestovan::proc {

namespace {

// Parses the line of /proc/<pid>/stat. The name sits in parentheses and may itself contain
// spaces and parentheses, so the fields after it are found from the last ")".
std::optional<ProcessRecord> ParseStat(std::string_view line) {
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessRecord rec;
  auto head = base::TrimSpace(line.substr(0, open));
  if (std::from_chars(head.data(), head.data() + head.size(), rec.pid).ec != std::errc()) {
    return std::nullopt;
  }
  rec.exe = std::string(line.substr(open + 1, close - open - 1));
  // Fields from 3 (state) on, separated by single spaces.
  std::string_view rest = line.substr(close + 1);
  int field = 3;
  size_t pos = 0;
  while (pos < rest.size() && field <= 22) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view tok = rest.substr(pos, end - pos);
    pos = end;
    if (tok.empty()) break;
    auto num = [&tok](auto& out) {
      return std::from_chars(tok.data(), tok.data() + tok.size(), out).ec == std::errc();
    };
    switch (field) {
      case 3:
        rec.state = tok[0];
        break;
      case 4:
        if (!num(rec.parent)) return std::nullopt;
        break;
      case 5:
        if (!num(rec.pgid)) return std::nullopt;
        break;
      case 6:
        if (!num(rec.sid)) return std::nullopt;
        break;
      case 22:
        rec.hasTimes = num(rec.created);
        break;
      default:
        break;
    }
    ++field;
  }
  if (field <= 6) return std::nullopt;
  return rec;
}

bool ParsePid(const char* name, int& pid) {
  std::string_view s(name);
  if (s.empty()) return false;
  return std::from_chars(s.data(), s.data() + s.size(), pid).ec == std::errc() && pid > 0;
}

bool PidfdsUnsupported(int err) { return err == ENOSYS || err == EPERM || err == EINVAL; }

}  // namespace

bool SameProcess(const ProcessRecord& a, const ProcessRecord& b) {
  if (a.pid != b.pid) return false;
  if (a.hasTimes && b.hasTimes) return a.created == b.created;
  if (!a.exe.empty() && !b.exe.empty()) {
    return base::ToLowerASCII(a.exe) == base::ToLowerASCII(b.exe);
  }
  return true;
}

std::optional<ProcessRecord> ReadProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  char path[32];
  auto res = std::to_chars(path, path + sizeof(path) - 6, pid);
  std::string p = "/proc/" + std::string(path, res.ptr) + "/stat";
  fileutil::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return ParseStat(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<std::vector<std::string>> ReadCommandLine(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = fileutil::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return std::nullopt;
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    words.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return words;
}

const ProcessRecord* ProcessTable::Find(int pid) const {
  auto it = by_pid.find(pid);
  return it == by_pid.end() ? nullptr : &it->second;
}

ProcessTable ReadProcessTable() {
  ProcessTable table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (struct dirent* e = ::readdir(dir)) {
    int pid = 0;
    if (!ParsePid(e->d_name, pid)) continue;
    auto rec = ReadProcess(pid);
    if (!rec) continue;
    table.children.emplace(rec->parent, rec->pid);
    table.groups.emplace(rec->pgid, rec->pid);
    table.sessions.emplace(rec->sid, rec->pid);
    table.by_pid.emplace(pid, std::move(*rec));
  }
  ::closedir(dir);
  return table;
}

std::vector<ProcessRecord> TreeBelow(const ProcessTable& table, const std::vector<int>& anchors) {
  const int self = static_cast<int>(::getpid());
  std::unordered_set<int> seen(anchors.begin(), anchors.end());
  std::deque<int> queue(anchors.begin(), anchors.end());
  std::vector<ProcessRecord> out;
  auto visit = [&](const std::unordered_multimap<int, int>& index, int key) {
    auto [lo, hi] = index.equal_range(key);
    for (auto it = lo; it != hi; ++it) {
      int pid = it->second;
      if (pid <= 1 || pid == self || !seen.insert(pid).second) continue;
      const ProcessRecord* rec = table.Find(pid);
      if (rec == nullptr) continue;
      out.push_back(*rec);
      queue.push_back(pid);
    }
  };
  while (!queue.empty()) {
    int pid = queue.front();
    queue.pop_front();
    visit(table.children, pid);
    // A group or session whose id is the pid of a live process was made by that process.
    visit(table.groups, pid);
    visit(table.sessions, pid);
  }
  return out;
}

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int OpenPidfd(int pid) {
  if (pid <= 0) return -1;
  int fd = static_cast<int>(
      ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));  // always close-on-exec
  return fd;
}

std::optional<PinnedProcess> PinnedProcess::Pin(const ProcessRecord& rec) {
  if (rec.pid <= 1) return std::nullopt;
  fileutil::Fd fd(OpenPidfd(rec.pid));
  if (!fd && errno == ESRCH) return std::nullopt;
  // Checked after pinning: if the process under this id is still the recorded one now, the pidfd
  // refers to it and no later process can take its place.
  auto cur = ReadProcess(rec.pid);
  if (!cur || !SameProcess(rec, *cur) || cur->Ended()) return std::nullopt;
  return PinnedProcess(rec.pid, std::move(fd), std::move(*cur));
}

PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept
    : pid_(other.pid_), fd_(std::move(other.fd_)), rec_(std::move(other.rec_)) {
  other.pid_ = 0;
}

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    fd_ = std::move(other.fd_);
    rec_ = std::move(other.rec_);
    other.pid_ = 0;
  }
  return *this;
}

PinnedProcess::~PinnedProcess() = default;

bool PinnedProcess::Signal(int sig) const {
  if (pid_ <= 1) return false;
  if (fd_) {
    if (PidfdSendSignal(fd_.get(), sig) == 0) return true;
    if (!PidfdsUnsupported(errno)) return false;
  }
  // No pidfds: check the identity once more right before the signal.
  auto cur = ReadProcess(pid_);
  if (!cur || !SameProcess(rec_, *cur)) return false;
  return ::kill(static_cast<pid_t>(pid_), sig) == 0;
}

bool PinnedProcess::Exited() const {
  if (fd_) {
    struct pollfd p = {fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc >= 0) return rc > 0;
  }
  auto cur = ReadProcess(pid_);
  return !cur || !SameProcess(rec_, *cur) || cur->Ended();
}

bool WaitAllExited(const std::vector<const PinnedProcess*>& procs,
                   std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::vector<const PinnedProcess*> pending;
  for (const auto* p : procs) {
    if (p != nullptr && !p->Exited()) pending.push_back(p);
  }
  while (!pending.empty()) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    std::vector<struct pollfd> fds;
    bool all_fds = true;
    for (const auto* p : pending) {
      if (p->fd() < 0) all_fds = false;
      fds.push_back({p->fd(), POLLIN, 0});
    }
    if (all_fds) {
      int rc = ::poll(fds.data(), fds.size(), static_cast<int>(left));
      if (rc < 0 && errno != EINTR) all_fds = false;
    }
    if (!all_fds) {
      // Without pidfds there is nothing to wait on: look again shortly.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(10), std::chrono::milliseconds(left)));
    }
    std::erase_if(pending, [](const PinnedProcess* p) { return p->Exited(); });
  }
  return true;
}

// ---- Orphans ----

namespace {

using namespace std::chrono_literals;

// How often the reaper looks for ended orphans while this program may have descendants.
constexpr auto kReapInterval = 500ms;

std::vector<int> ParsePids(std::string_view text) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    int pid = 0;
    if (end > pos && std::from_chars(text.data() + pos, text.data() + end, pid).ec == std::errc()) {
      out.push_back(pid);
    }
    pos = end;
  }
  return out;
}

// The children of this process: from the children lists of its threads where the kernel keeps
// them (cheap), else from a scan of every process.
std::vector<ProcessRecord> ListChildren() {
  static const bool lists = ::access("/proc/thread-self/children", R_OK) == 0;
  const int self = static_cast<int>(::getpid());
  std::vector<ProcessRecord> out;
  if (!lists) {
    for (auto& [pid, rec] : ReadProcessTable().by_pid) {
      if (rec.parent == self) out.push_back(rec);
    }
    return out;
  }
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  std::unordered_set<int> seen;
  while (struct dirent* e = ::readdir(dir)) {
    int tid = 0;
    if (!ParsePid(e->d_name, tid)) continue;
    std::string path = fmt::format("/proc/self/task/{}/children", tid);
    fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;  // the thread ended
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    for (int pid : ParsePids(text)) {
      if (!seen.insert(pid).second) continue;
      auto rec = ReadProcess(pid);
      if (rec && rec->parent == self) out.push_back(std::move(*rec));
    }
  }
  ::closedir(dir);
  return out;
}

// Which children are ours to start, which are orphans, and the reaper that collects ended
// orphans. Lock order: spawn_mu, then mu_.
class Orphans {
 public:
  static Orphans& Instance() {
    static Orphans orphans;
    return orphans;
  }

  // Shared by spawns, exclusive while an orphan is reaped.
  std::shared_mutex spawn_mu;

  void Register(int pid) {
    {
      std::lock_guard lock(mu_);
      ++registered_[pid];
    }
    Wake();
  }

  void Unregister(int pid, bool abandoned) {
    {
      std::lock_guard lock(mu_);
      auto it = registered_.find(pid);
      if (it != registered_.end() && --it->second == 0) registered_.erase(it);
      if (!abandoned) return;
      abandoned_[pid] = ++abandon_seq_;
    }
    Wake();
  }

  void Note(const std::vector<ProcessRecord>& recs) {
    std::lock_guard lock(mu_);
    for (const auto& rec : recs) known_[rec.pid] = rec;
  }

  enum class Kind { kStarted, kForeign, kAdopted, kAbandoned };

  // How a child of this process came to be one.
  Kind Classify(const ProcessRecord& rec) {
    std::lock_guard lock(mu_);
    return ClassifyLocked(rec);
  }

  void Forget(int pid) {
    std::lock_guard lock(mu_);
    abandoned_.erase(pid);
    known_.erase(pid);
  }

 private:
  Kind ClassifyLocked(const ProcessRecord& rec) const {
    if (registered_.contains(rec.pid)) return Kind::kStarted;
    if (abandoned_.contains(rec.pid)) return Kind::kAbandoned;
    if (auto it = known_.find(rec.pid); it != known_.end() && SameProcess(it->second, rec)) {
      return Kind::kAdopted;
    }
    // A child started elsewhere in this program stays in its session, in its own group or ours.
    // Anything else came from below a command.
    const int sid = static_cast<int>(::getsid(0));
    const int pgid = static_cast<int>(::getpgrp());
    if (rec.sid != sid || (rec.pgid != pgid && rec.pgid != rec.pid)) return Kind::kAdopted;
    return Kind::kForeign;
  }

  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    cv_.notify_all();
  }

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      woken_ = false;
      lock.unlock();
      ReapOrphans();
      std::vector<ProcessRecord> children = ListChildren();
      std::vector<ProcessRecord> known;
      std::vector<std::pair<int, uint64_t>> abandoned;
      {
        std::lock_guard again(mu_);
        for (const auto& [pid, rec] : known_) known.push_back(rec);
        abandoned.assign(abandoned_.begin(), abandoned_.end());
      }
      // The reads of /proc happen without mu_, which spawns and waits take.
      std::erase_if(known, [](const ProcessRecord& rec) {
        auto cur = ReadProcess(rec.pid);
        return cur && SameProcess(rec, *cur);
      });
      // An abandoned child stays while it is ours: in the list, or (abandoned after the list
      // was read) ours by a look of its own. What is left here is no longer ours.
      const int self = static_cast<int>(::getpid());
      std::erase_if(abandoned, [&children, self](const std::pair<int, uint64_t>& entry) {
        const int pid = entry.first;
        if (std::any_of(children.begin(), children.end(),
                        [pid](const ProcessRecord& c) { return c.pid == pid; })) {
          return true;
        }
        auto rec = ReadProcess(pid);
        return rec && rec->parent == self;
      });
      lock.lock();
      for (const auto& rec : known) known_.erase(rec.pid);
      // Only the abandonment that was looked at: the id abandoned again since (reused by a new
      // child) stays.
      for (const auto& [pid, seq] : abandoned) {
        if (auto it = abandoned_.find(pid); it != abandoned_.end() && it->second == seq) {
          abandoned_.erase(it);
        }
      }
      // While this program has children, descendants may end and leave orphans at any time.
      if (!registered_.empty() || !abandoned_.empty() || !children.empty()) {
        cv_.wait_for(lock, st, kReapInterval, [this] { return woken_; });
      } else {
        cv_.wait(lock, st, [this] { return woken_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;
  std::unordered_map<int, int> registered_;      // pid -> count (an id is reused only after a reap)
  std::unordered_map<int, uint64_t> abandoned_;  // pid -> the abandonment's number
  uint64_t abandon_seq_ = 0;
  std::unordered_map<int, ProcessRecord> known_;
  std::jthread thread_;
};

}  // namespace

void EnableSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

SpawnGuard::SpawnGuard() : lock_(Orphans::Instance().spawn_mu) {}
SpawnGuard::~SpawnGuard() = default;

void RegisterChild(int pid) { Orphans::Instance().Register(pid); }

void UnregisterChild(int pid, bool abandoned) { Orphans::Instance().Unregister(pid, abandoned); }

void NoteDescendants(const std::vector<ProcessRecord>& recs) { Orphans::Instance().Note(recs); }

std::vector<ProcessRecord> AdoptedChildren(const ProcessTable* table) {
  std::vector<ProcessRecord> children;
  if (table != nullptr) {
    const int self = static_cast<int>(::getpid());
    for (const auto& [pid, rec] : table->by_pid) {
      if (rec.parent == self) children.push_back(rec);
    }
  } else {
    children = ListChildren();
  }
  auto& orphans = Orphans::Instance();
  std::erase_if(children, [&orphans](const ProcessRecord& rec) {
    return orphans.Classify(rec) != Orphans::Kind::kAdopted;
  });
  return children;
}

int ReapOrphans() {
  auto& orphans = Orphans::Instance();
  int reaped = 0;
  for (const auto& rec : ListChildren()) {
    if (!rec.Ended()) continue;
    std::unique_lock spawn(orphans.spawn_mu);
    auto kind = orphans.Classify(rec);
    if (kind != Orphans::Kind::kAdopted && kind != Orphans::Kind::kAbandoned) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(rec.pid), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == rec.pid) {
      ++reaped;
      orphans.Forget(rec.pid);
    }
  }
  return reaped;
}

}  // namespace kestovan::proc
