#include "proc/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <thread>
#include <unordered_set>

#include "base/format.h"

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

}  // namespace kestovan::proc
