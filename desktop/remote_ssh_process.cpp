// The process tree of one OpenSSH client. The client starts as the leader of a session of its
// own (no controlling terminal, so it asks through the ask-pass program), and its process group
// is its job: while the job is open the leader stays unreaped, so the group id cannot be reused.
// Kill (from the context, Close or a failed wait) and finish (after the client ended) each take
// the job at most once between them; the slow tree kills run outside the lock.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"
#include "desktop/remote_ssh_transport.h"
#include "proc/command.h"
#include "proc/process.h"
#include "proc/tree.h"

namespace kestovan::desktop {

const base::Error ErrRemoteSSHIsolationUnavailable =
    base::NewError("OpenSSH process isolation is unavailable");

base::Error remoteSSHProcess::start(proc::Command* cmd) {
  auto tracked = proc::StartTrackedRequired(cmd);
  if (!tracked) {
    if (base::Is(tracked.error(), proc::ErrTrackingUnavailable)) {
      return base::WrapError(ErrRemoteSSHIsolationUnavailable.Message(),
                             {ErrRemoteSSHIsolationUnavailable, tracked.error()});
    }
    return tracked.error();
  }
  proc::Job late;
  bool killFirst = false;
  bool finishFirst = false;
  {
    std::lock_guard lock(mu);
    started = true;
    killFirst = killRequested;
    finishFirst = finished;
    if (killFirst || finishFirst) {
      late = std::move(*tracked);
    } else {
      job = std::move(*tracked);
    }
  }
  // A kill or finish that came before the job existed is carried out on it now.
  if (killFirst) {
    proc::KillTracked(cmd, std::move(late));
  } else if (finishFirst) {
    proc::FinishTracked(std::move(late));
  }
  return {};
}

bool remoteSSHProcess::kill(proc::Command* cmd) {
  if (cmd == nullptr) return false;
  proc::Job taken;
  {
    std::lock_guard lock(mu);
    if (killRequested || finished) return false;
    killRequested = true;
    taken = std::move(job);
  }
  // Without a job (the start has not stored it yet) the tree is killed by process id.
  proc::KillTracked(cmd, std::move(taken));
  return true;
}

void remoteSSHProcess::finish() {
  proc::Job taken;
  {
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    taken = std::move(job);
  }
  proc::FinishTracked(std::move(taken));
}

namespace {

// Blocks until the process has ended; an error when that cannot be observed.
base::Error waitProcessEnd(const std::shared_ptr<proc::Process>& p) {
  if (!p) return base::NewError("OpenSSH process is unavailable");
  const int pidfd = p->Pidfd();
  if (pidfd < 0) {
    // No pidfd on this kernel: look at the process every 20 ms (it stays a zombie while held).
    for (;;) {
      if (p->Reaped()) return {};
      auto rec = proc::ReadProcess(p->Pid());
      if (!rec || rec->Ended()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (;;) {
    struct pollfd fd = {pidfd, POLLIN, 0};
    const int rc = ::poll(&fd, 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("wait for OpenSSH process handle: {}", base::ErrnoError("poll"));
    }
    if ((fd.revents & POLLIN) != 0) return {};
    return base::Errorf("wait for OpenSSH process handle returned {}", fd.revents);
  }
}

}  // namespace

base::Error remoteSSHProcess::waitWithReaper(proc::Command* cmd,
                                             const std::function<base::Error()>& wait) {
  base::Error handleErr = waitProcessEnd(cmd != nullptr ? cmd->Proc() : nullptr);
  if (handleErr) kill(cmd);
  // Whatever the client left running goes with it.
  finish();
  base::Error err = wait ? wait() : base::Error();
  return err ? err : handleErr;
}

}  // namespace kestovan::desktop
