#include "proc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/env.h"
#include "base/format.h"
#include "childenv/childenv.h"

namespace kestovan::proc {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// A text handed to the system as a C string would end at its first NUL byte, and the child
// would get another path, argument or variable than the one asked for: such a text is refused
// ("proc: <what> contains a NUL byte").
base::Error RefuseNul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return base::NewError("proc: " + std::string(what) + " contains a NUL byte");
}

// Pointers into items (which must outlive them), followed by a null pointer; refused (see
// RefuseNul) when an item holds a NUL byte.
base::Result<std::vector<char*>> CStrings(std::vector<std::string>& items, std::string_view what) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) {
    if (base::Error err = RefuseNul(what, s)) return base::Fail(err);
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

const base::Error ErrNotFound = base::NewError("executable file not found in $PATH");
const base::Error ErrProcessDone = base::NewError("proc: process already finished");
const base::Error ErrWaitDelay = base::NewError("proc: WaitDelay expired before I/O complete");

using fileutil::Fd;

namespace {

std::string SignalName(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return fmt::format("signal {}", sig);
  std::string text = descr;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Moves a descriptor above the standard ones, so that installing it as 0, 1 or 2 in the child
// never meets itself (dup2 onto the same number would keep close-on-exec set).
base::Result<Fd> AboveStandard(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::Fail(base::ErrnoError("proc: dup"));
  return Fd(moved);
}

base::Error MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::ErrnoError("proc: pipe");
  read_end.Reset(p[0]);
  write_end.Reset(p[1]);
  return {};
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The descriptor the child gets as stream `target` (empty: inherit ours), and our ends.
struct StreamSetup {
  Fd child;
  Fd caller_pipe;  // kPipe
  Fd copy;         // kWriter / kData
};

base::Result<StreamSetup> SetupStream(const Stdio& s, int target) {
  const bool input = target == 0;
  StreamSetup out;
  switch (s.kind) {
    case Stdio::Kind::kNull: {
      int fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return base::Fail(base::ErrnoError("proc: open /dev/null"));
      out.child.Reset(fd);
      break;
    }
    case Stdio::Kind::kInherit:
      return out;
    case Stdio::Kind::kFd: {
      int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) {
        const int err = errno;
        return base::Fail(base::ErrnoError(fmt::format("proc: dup {}", s.fd), err));
      }
      out.child.Reset(fd);
      break;
    }
    case Stdio::Kind::kPipe:
    case Stdio::Kind::kWriter:
    case Stdio::Kind::kData: {
      if (s.kind == Stdio::Kind::kWriter && input) {
        return base::Fail(base::NewError("proc: standard input cannot be a writer"));
      }
      if (s.kind == Stdio::Kind::kData && !input) {
        return base::Fail(base::NewError("proc: output streams cannot take data"));
      }
      Fd r, w;
      if (auto err = MakePipe(r, w)) return base::Fail(err);
      Fd& ours = input ? w : r;
      out.child = std::move(input ? r : w);
      if (s.kind == Stdio::Kind::kPipe) {
        out.caller_pipe = std::move(ours);
      } else {
        SetNonBlocking(ours.get());
        out.copy = std::move(ours);
      }
      break;
    }
    case Stdio::Kind::kStdout:
      if (target != 2) {
        return base::Fail(base::NewError("proc: only standard error can follow standard output"));
      }
      return out;
  }
  auto moved = AboveStandard(std::move(out.child));
  if (!moved) return base::Fail(moved.error());
  out.child = std::move(*moved);
  return out;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (auto found = base::env::LookPath(name)) return std::move(*found);
  return base::Fail(base::Errorf("exec: {}: {}", base::Quote(name), ErrNotFound));
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// ---- Capture ----

std::shared_ptr<Capture> Capture::New(size_t limit) {
  return std::make_shared<Capture>(Token{}, limit);
}

Stdio Capture::AsStdio() {
  return Stdio::Writer([self = shared_from_this()](std::string_view data) { self->Write(data); });
}

void Capture::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  total_ += data.size();
  if (kept_.size() < limit_) kept_.append(data.substr(0, limit_ - kept_.size()));
}

std::string Capture::String() const {
  std::lock_guard lock(mu_);
  return kept_;
}

uint64_t Capture::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool Capture::Truncated() const {
  std::lock_guard lock(mu_);
  return total_ > kept_.size();
}

// ---- ExitError ----

std::string ExitError::Message() const {
  if (Signal != 0) {
    return fmt::format("signal: {}{}", SignalName(Signal), CoreDumped ? " (core dumped)" : "");
  }
  return fmt::format("exit status {}", Code);
}

int ExitCode(const base::Error& err) {
  if (!err) return 0;
  if (const auto* exit = base::As<ExitError>(err)) {
    return exit->Signal != 0 ? 128 + exit->Signal : exit->Code;
  }
  return -1;
}

// ---- Process ----

Process::Process(int pid, Fd pidfd, ProcessRecord record)
    : pid_(pid), pidfd_(std::move(pidfd)), record_(std::move(record)) {}

Process::~Process() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  // An ended child nobody waited for is reaped here; a running one is left to the orphan reaper.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    MarkReaped();
  } else {
    reaped_ = true;
    UnregisterChild(pid_, /*abandoned=*/true);
  }
}

void Process::MarkReaped() {
  reaped_ = true;
  UnregisterChild(pid_);
}

bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  if (pidfd_) return PidfdSendSignal(pidfd_.get(), sig) == 0;
  return ::kill(static_cast<pid_t>(pid_), sig) == 0;
}

bool Process::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  return ::kill(-static_cast<pid_t>(pid_), sig) == 0;
}

bool Process::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

std::optional<Process::ExitStatus> Process::TryCollectExit() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  ExitStatus st;
  const int flags = WEXITED | WNOHANG | (holds_ > 0 ? WNOWAIT : 0);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &st.info, flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Reaped behind our back (SIGCHLD ignored, or a stray wait for any child).
    st.err = base::ErrnoError("wait");
    exited_ = true;
    MarkReaped();
    status_ = st;
    return status_;
  }
  if (st.info.si_pid == 0) return std::nullopt;
  exited_ = true;
  if ((flags & WNOWAIT) == 0) MarkReaped();
  status_ = st;
  return status_;
}

base::Error Process::KillAndReap() {
  std::vector<base::Error> errs;
  std::lock_guard lock(mu_);
  if (reaped_) return {};
  int rc =
      pidfd_ ? PidfdSendSignal(pidfd_.get(), SIGKILL) : ::kill(static_cast<pid_t>(pid_), SIGKILL);
  if (rc != 0 && errno != ESRCH) {
    errs.push_back(base::ErrnoError("terminate suspended process"));
  }
  siginfo_t info{};
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    errs.push_back(base::ErrnoError("reap suspended process"));
  } else {
    ExitStatus st;
    st.info = info;
    status_ = st;
  }
  exited_ = true;
  MarkReaped();
  return base::Join(std::move(errs));
}

void Process::Hold() {
  std::lock_guard lock(mu_);
  ++holds_;
}

void Process::Release() {
  std::lock_guard lock(mu_);
  if (holds_ > 0) --holds_;
  if (holds_ == 0 && exited_ && !reaped_) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    MarkReaped();
  }
}

// ---- Command ----

Command::Command(std::string name, std::vector<std::string> args)
    : Command(base::Background(), std::move(name), std::move(args)) {}

Command::Command(base::Context ctx, std::string name, std::vector<std::string> args)
    : Path(name), ctx_(std::move(ctx)) {
  Args.reserve(args.size() + 1);
  Args.push_back(std::move(name));
  for (auto& a : args) Args.push_back(std::move(a));
  Cancel = [this] {
    auto p = Proc();
    return p && p->Signal(SIGKILL) ? base::Error() : ErrProcessDone;
  };
}

Command::~Command() {
  registration_.Reset();
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    task = std::move(cancel_task_);
  }
  // task joins here, outside the lock.
}

bool Command::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

int Command::Pid() const {
  std::lock_guard lock(mu_);
  return proc_ ? proc_->Pid() : 0;
}

std::shared_ptr<Process> Command::Proc() const {
  std::lock_guard lock(mu_);
  return proc_;
}

Fd Command::TakeStdinPipe() { return std::move(stdin_pipe_); }
Fd Command::TakeStdoutPipe() { return std::move(stdout_pipe_); }
Fd Command::TakeStderrPipe() { return std::move(stderr_pipe_); }

base::Error Command::Start() {
  IgnoreSigpipeOnce();
  EnableSubreaper();
  {
    std::lock_guard lock(mu_);
    if (started_) return base::NewError("proc: command already started");
  }
  if (ctx_.Done()) return ctx_.Cause();
  if (Args.empty()) Args.push_back(Path);

  std::string path = Path;
  if (path.empty()) return base::NewError("proc: no program to start");
  if (base::Error err = RefuseNul("program path", path)) return err;
  if (base::Error err = RefuseNul("working folder", Dir)) return err;
  if (Foreground && NewSession) {
    return base::NewError("proc: a foreground child cannot start a session of its own");
  }
  if (auto found = LookPath(path)) {
    path = std::move(*found);
  } else {
    return found.error();
  }
  if (!Dir.empty()) {
    struct stat st {};
    if (::stat(Dir.c_str(), &st) != 0) {
      const int err = errno;
      return base::ErrnoError("chdir " + Dir, err);
    }
    if (!S_ISDIR(st.st_mode)) return base::ErrnoError("chdir " + Dir, ENOTDIR);
  }

  auto in = SetupStream(Stdin, 0);
  if (!in) return in.error();
  auto out = SetupStream(Stdout, 1);
  if (!out) return out.error();
  auto err = SetupStream(Stderr, 2);
  if (!err) return err.error();
  Fd wake_r, wake_w;
  if (auto e = MakePipe(wake_r, wake_w)) return e;
  SetNonBlocking(wake_r.get());
  SetNonBlocking(wake_w.get());

  // Everything the child needs is built before the spawn.
  std::vector<std::string> env = Env ? *Env : childenv::ProcessEnv();
  std::vector<std::string> argv_store = Args;
  auto argv = CStrings(argv_store, "argument");
  if (!argv) return argv.error();
  auto envp = CStrings(env, "environment entry");
  if (!envp) return envp.error();

  SpawnAttrs sa;
  if (in->child) posix_spawn_file_actions_adddup2(&sa.actions, in->child.get(), 0);
  if (out->child) posix_spawn_file_actions_adddup2(&sa.actions, out->child.get(), 1);
  if (Stderr.kind == Stdio::Kind::kStdout) {
    posix_spawn_file_actions_adddup2(&sa.actions, 1, 2);
  } else if (err->child) {
    posix_spawn_file_actions_adddup2(&sa.actions, err->child.get(), 2);
  }
  // In the child after its group is made and with every signal still blocked (the spawn blocks
  // them until the exec), so taking the foreground from the background does not stop it.
  if (Foreground) posix_spawn_file_actions_addtcsetpgrp_np(&sa.actions, 0);
  // Descriptors this process inherited without close-on-exec are not passed on either.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, Dir.c_str());
  // A process group of its own (a new session makes one too: setpgid would then fail on the
  // session leader); default dispositions (SIGPIPE is ignored here, not in children) and an empty
  // signal mask whatever the spawning thread blocks.
  posix_spawnattr_setflags(&sa.attr, (NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!NewSession) posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  pid_t pid = 0;
  // Held until the child is registered, so that the orphan reaper never takes it for an orphan.
  SpawnGuard spawning;
  auto spawn = [&] {
    return ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv->data(), envp->data());
  };
  int rc = 0;
  if (Nice != 0) {
    // Niceness is per thread on Linux and children inherit the spawning thread's, which can only
    // be raised for good: spawn from a thread of our own.
    std::thread([&] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                    ::getpriority(PRIO_PROCESS, 0) + Nice);
      rc = spawn();
    }).join();
  } else {
    rc = spawn();
  }
  if (rc != 0) return base::ErrnoError("fork/exec " + path, rc);
  RegisterChild(pid);

  // The child is ours and unreaped: its id cannot be reused, so this record is its identity.
  ProcessRecord record;
  if (auto rec = ReadProcess(pid)) {
    record = std::move(*rec);
  } else {
    record.pid = pid;
  }
  auto proc = std::make_shared<Process>(pid, Fd(OpenPidfd(pid)), std::move(record));

  stdin_pipe_ = std::move(in->caller_pipe);
  stdin_data_ = std::move(in->copy);
  stdout_pipe_ = std::move(out->caller_pipe);
  stdout_copy_ = std::move(out->copy);
  stderr_pipe_ = std::move(err->caller_pipe);
  stderr_copy_ = std::move(err->copy);
  wake_read_ = std::move(wake_r);
  wake_write_ = std::move(wake_w);
  {
    std::lock_guard lock(mu_);
    proc_ = std::move(proc);
    started_ = true;
  }
  registration_ = ctx_.OnCancel([this] { OnContextDone(); });
  return {};
}

void Command::OnContextDone() {
  // Runs on the cancelling thread: only hand the work to a task of our own.
  std::lock_guard lock(mu_);
  if (finished_ || cancel_task_.joinable()) return;
  cancel_task_ = std::jthread([this] { RunCancel(); });
}

void Command::RunCancel() {
  base::Error err = Cancel ? Cancel() : ErrProcessDone;
  {
    std::lock_guard lock(mu_);
    cancel_called_ = true;
    cancel_err_ = err;
  }
  Wake();
}

void Command::Wake() {
  if (!wake_write_) return;
  char b = 1;
  ssize_t n = ::write(wake_write_.get(), &b, 1);
  (void)n;  // a full pipe already wakes the waiter
}

void Command::AbortWait() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  Wake();
}

base::Error Command::Run() {
  if (auto err = Start()) return err;
  return Wait();
}

base::Result<int> Command::WaitEndOrStop() {
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mu_);
    if (!started_) return base::Fail(base::NewError("proc: wait: command not started"));
    if (waited_) return base::Fail(base::NewError("proc: wait: already waited"));
    proc = proc_;
  }
  // Nothing reaps the child before Wait (it is registered, and WNOWAIT leaves an exit to Wait),
  // so its id stays its own while this blocks.
  const auto pid = static_cast<id_t>(proc->Pid());
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("proc: wait"));
    }
    if (info.si_code != CLD_STOPPED) return 0;
    // The stop is taken, so that the next wait reports what follows it.
    siginfo_t taken{};
    ::waitid(P_PID, pid, &taken, WSTOPPED | WNOHANG);
    return info.si_status;
  }
}

base::Error Command::Wait() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return base::NewError("proc: wait: command not started");
    if (waited_) return base::NewError("proc: wait: already waited");
    waited_ = true;
  }
  using SteadyClock = std::chrono::steady_clock;
  std::optional<Process::ExitStatus> status;
  std::optional<SteadyClock::time_point> deadline;
  bool ctx_seen = false;
  bool abandoned = false;
  bool streams_cut = false;
  base::Error poll_err;
  size_t data_off = 0;
  const std::string& data = Stdin.data;
  const int pidfd = proc_->Pidfd();
  std::vector<char> buf(64 * 1024);

  auto close_streams = [&] {
    bool open = stdin_data_ || stdout_copy_ || stderr_copy_;
    stdin_data_.Reset();
    stdout_copy_.Reset();
    stderr_copy_.Reset();
    return open;
  };
  auto start_delay = [&] {
    if (WaitDelay > base::Duration::zero() && !deadline) {
      deadline = SteadyClock::now() + WaitDelay;
    }
  };

  for (;;) {
    bool aborted;
    {
      std::lock_guard lock(mu_);
      aborted = aborted_;
    }
    if (aborted) {
      close_streams();
      if (!status) status = proc_->TryCollectExit();
      if (!status) abandoned = true;
      break;
    }
    if (!ctx_seen && ctx_.Done()) {
      ctx_seen = true;
      start_delay();
    }
    if (stdin_data_ && data_off >= data.size()) stdin_data_.Reset();
    if (status && !stdout_copy_ && !stderr_copy_) break;
    if (deadline && SteadyClock::now() >= *deadline) {
      deadline.reset();
      if (!status) proc_->Signal(SIGKILL);
      if (close_streams()) streams_cut = true;
      continue;
    }

    std::vector<struct pollfd> fds;
    fds.push_back({wake_read_.get(), POLLIN, 0});
    const int pid_slot = !status && pidfd >= 0 ? static_cast<int>(fds.size()) : -1;
    if (pid_slot >= 0) fds.push_back({pidfd, POLLIN, 0});
    const int out_slot = stdout_copy_ ? static_cast<int>(fds.size()) : -1;
    if (out_slot >= 0) fds.push_back({stdout_copy_.get(), POLLIN, 0});
    const int err_slot = stderr_copy_ ? static_cast<int>(fds.size()) : -1;
    if (err_slot >= 0) fds.push_back({stderr_copy_.get(), POLLIN, 0});
    const int in_slot = stdin_data_ ? static_cast<int>(fds.size()) : -1;
    if (in_slot >= 0) fds.push_back({stdin_data_.get(), POLLOUT, 0});

    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    // Without a pidfd the end of the child is noticed by looking every 20 ms.
    if (!status && pidfd < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      poll_err = base::ErrnoError("proc: wait: poll");
      close_streams();
      break;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_read_.get(), drain, sizeof(drain)) > 0) {
      }
    }
    if (!status && (pidfd < 0 || (pid_slot >= 0 && fds[pid_slot].revents != 0))) {
      status = proc_->TryCollectExit();
      if (status) {
        stdin_data_.Reset();  // nobody reads it any more
        start_delay();
      }
    }
    auto pump = [&](int slot, Fd& fd, const Stdio& s) {
      if (slot < 0 || fds[slot].revents == 0 || !fd) return;
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        if (s.writer) s.writer(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.Reset();
      }
    };
    pump(out_slot, stdout_copy_, Stdout);
    pump(err_slot, stderr_copy_, Stderr);
    if (in_slot >= 0 && fds[in_slot].revents != 0 && stdin_data_) {
      size_t chunk = std::min<size_t>(data.size() - data_off, 64 * 1024);
      ssize_t n = ::write(stdin_data_.get(), data.data() + data_off, chunk);
      if (n > 0) {
        data_off += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        stdin_data_.Reset();  // EPIPE: the child closed its input
      }
    }
  }

  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  // No cancel action starts after this; one that started is waited for.
  registration_.Reset();
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(cancel_task_);
  }
  if (task.joinable()) task.join();

  if (poll_err) return poll_err;
  if (abandoned) {
    return base::Errorf("proc: wait for process {}: abandoned before it ended", proc_->Pid());
  }
  if (status->err) return status->err;
  base::Error exit_err;
  const siginfo_t& info = status->info;
  if (info.si_code == CLD_EXITED) {
    if (info.si_status != 0) exit_err = base::MakeError<ExitError>(info.si_status, 0, false);
  } else {
    exit_err = base::MakeError<ExitError>(0, info.si_status, info.si_code == CLD_DUMPED);
  }
  if (exit_err) return exit_err;
  {
    std::lock_guard lock(mu_);
    if (cancel_called_ && !base::Is(cancel_err_, ErrProcessDone)) {
      return cancel_err_ ? cancel_err_ : ctx_.Err();
    }
  }
  if (streams_cut) return ErrWaitDelay;
  return {};
}

}  // namespace kestovan::proc
