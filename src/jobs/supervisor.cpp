/*
 * Runs a bash child that remembers process group ids and kills the ones still registered when its
 * input pipe ends. Manager::GuardProcessGroup starts that child on first use, registers a group
 * with it through Add and returns a GroupGuard, which sends the removal line when it is destroyed
 * or assigned over. Writes and the stop share one mutex and the stopped flag, so no line is
 * written once Stop has closed the pipe.
 */
#include "jobs/supervisor.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "jobs/jobs.h"

namespace kestovan::jobs {

namespace {

// Ignores the terminal's signals (it runs in a group of its own anyway) and kills what is left
// once its input ends.
constexpr const char* kSupervisorScript = R"(trap '' INT HUP TERM QUIT
declare -A groups
while IFS= read -r line; do
  case $line in
    +[1-9]*) groups[${line#+}]=1 ;;
    -[1-9]*) unset "groups[${line#-}]" ;;
  esac
done
for g in "${!groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
exit 0)";

}  // namespace

base::Result<std::shared_ptr<Supervisor>> Supervisor::Start() {
  auto sup = std::make_shared<Supervisor>();
  sup->cmd_ = std::make_unique<proc::Command>(
      "bash", std::vector<std::string>{"--noprofile", "--norc", "-c", kSupervisorScript});
  sup->cmd_->Stdin = proc::Stdio::Pipe();
  if (base::Error err = sup->cmd_->Start())
    return tl::unexpected(base::Errorf("jobs: start supervisor: {}", err));
  sup->in_ = sup->cmd_->TakeStdinPipe();
  return sup;
}

Supervisor::~Supervisor() { Stop(); }

int Supervisor::Pid() const { return cmd_ ? cmd_->Pid() : 0; }

// The lock covers the whole line, partial writes included, so lines from two threads cannot mix.
// For '+' and group 4321 the watcher reads "+4321" and a newline.
base::Error Supervisor::send(char op, pid_t pgid) {
  std::lock_guard lock(mu_);
  if (stopped_ || !in_) return base::NewError("jobs: supervisor stopped");
  std::string line = op + std::to_string(pgid) + "\n";
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(in_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("jobs: write to supervisor");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error Supervisor::Add(pid_t pgid) {
  // The watcher kills with a negated id, and kill on -1 reaches every process it may signal, so
  // group 1 must not be registered.
  if (pgid <= 1) return base::NewError("jobs: invalid process group " + std::to_string(pgid));
  return send('+', pgid);
}

void Supervisor::Remove(pid_t pgid) {
  // A failed write is dropped, since the guard destructor that calls this has nowhere to report
  // it.
  if (pgid > 1) (void)send('-', pgid);
}

void Supervisor::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    in_.Reset();
  }
  // Waits with the mutex released, so a send made meanwhile gets the stopped error at once instead
  // of blocking until the child exits.
  if (cmd_ && cmd_->Started()) (void)cmd_->Wait();
}

// ---- guards ----

GroupGuard::GroupGuard(GroupGuard&& o) noexcept
    : sup_(std::move(o.sup_)), pgid_(std::exchange(o.pgid_, 0)) {}

GroupGuard& GroupGuard::operator=(GroupGuard&& o) noexcept {
  if (this != &o) {
    // The group held so far is released first, or it would stay registered and be killed at the
    // end.
    if (sup_) sup_->Remove(pgid_);
    sup_ = std::move(o.sup_);
    pgid_ = std::exchange(o.pgid_, 0);
  }
  return *this;
}

GroupGuard::~GroupGuard() {
  if (sup_) sup_->Remove(pgid_);
}

base::Result<GroupGuard> Manager::GuardProcessGroup(pid_t pgid) {
  std::shared_ptr<Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    if (closed_) return tl::unexpected(base::NewError("jobs: manager closed"));
    if (!supervisor_) {
      auto started = Supervisor::Start();
      if (!started) return tl::unexpected(started.error());
      supervisor_ = *started;
    }
    sup = supervisor_;
  }
  // Add writes to the pipe outside the manager's lock; the copied pointer keeps the supervisor
  // alive for that.
  if (base::Error err = sup->Add(pgid)) return tl::unexpected(err);
  return GroupGuard(sup, pgid);
}

}  // namespace kestovan::jobs
