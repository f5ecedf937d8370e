/*
 * Turns asynchronous signals into ordinary calls on a dedicated thread. A watcher blocks its
 * signals, then polls a signalfd, an eventfd that asks it to stop, and, when signals are
 * forwarded, a pipe fed by a process-wide handler. The run's context sits on top: the first signal
 * read cancels it with an error naming that signal. Starting and releasing change the calling
 * thread's mask, so both belong on the same thread, and releasing joins the loop before closing
 * what it polls.
 */
#include "cli/run_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <utility>

namespace kestovan::cli {

namespace {

const char* runSignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

// old holds a saved mask only while blocked is true.
struct runSignalsStartMask {
  bool blocked = false;
  sigset_t old{};
};
runSignalsStartMask& runSignalsAtStart() {
  static runSignalsStartMask mask;
  return mask;
}

// Where the forwarding handler writes: the write end of the forwarding watcher's pipe, -1 when
// none forwards. Read in a signal handler, so a plain atomic.
std::atomic<int> g_forward_fd{-1};

// Runs in signal context, so it keeps to an atomic load and a write. errno is put back because the
// interrupted code may be about to read its own.
void forwardSignal(int sig) {
  int saved_errno = errno;
  int fd = g_forward_fd.load();
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = write(fd, &b, 1);  // non-blocking: a full pipe drops it
  }
  errno = saved_errno;
}

}  // namespace

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void blockRunSignals() {
  runSignalsStartMask& m = runSignalsAtStart();
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGCONT}) sigaddset(&set, sig);
  // A second call must not save again: old would then hold the already blocked set, and unblocking
  // would restore nothing.
  if (!m.blocked && pthread_sigmask(SIG_BLOCK, &set, &m.old) == 0) m.blocked = true;
}

void unblockRunSignals() { unblockRunSignalsExcept({}); }

void unblockRunSignalsExcept(std::initializer_list<int> kept) {
  runSignalsStartMask& m = runSignalsAtStart();
  if (!m.blocked) return;
  m.blocked = false;
  sigset_t mask = m.old;
  for (int sig : kept) sigaddset(&mask, sig);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

base::Result<std::unique_ptr<signalWatcher>> signalWatcher::Start(
    std::initializer_list<int> signals, Handler on_signal, std::initializer_list<int> forwarded) {
  std::unique_ptr<signalWatcher> w(new signalWatcher());
  w->on_signal_ = std::move(on_signal);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  // pthread_sigmask returns its error number instead of setting errno. released_ is set on these
  // early failures so that the destructor's Release does not repeat the cleanup.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &w->old_mask_); rc != 0) {
    w->released_ = true;
    return base::Fail(base::ErrnoError("block signals", rc));
  }
  w->signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (w->signal_fd_ < 0) {
    auto err = base::ErrnoError("signalfd");
    pthread_sigmask(SIG_SETMASK, &w->old_mask_, nullptr);
    w->released_ = true;
    return base::Fail(err);
  }
  w->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd_ < 0) {
    auto err = base::ErrnoError("eventfd");
    close(w->signal_fd_);
    pthread_sigmask(SIG_SETMASK, &w->old_mask_, nullptr);
    w->released_ = true;
    return base::Fail(err);
  }
  if (forwarded.size() > 0) {
    int expected = -1;
    if (pipe2(w->forward_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      auto err = base::ErrnoError("signal forwarding pipe");
      w->Release();
      return base::Fail(err);
    }
    // Claims the single forwarding slot only if it is still -1. The slot is filled before the
    // handlers are installed, since one may run at once.
    if (!g_forward_fd.compare_exchange_strong(expected, w->forward_fds_[1])) {
      w->Release();
      return base::Fail(base::NewError("signals: another watcher forwards already"));
    }
    for (int sig : forwarded) {
      struct sigaction sa {};
      struct sigaction old {};
      sa.sa_handler = forwardSignal;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      if (sigaction(sig, &sa, &old) == 0) w->replaced_.emplace_back(sig, old);
    }
  }
  // Started last, when every field the loop reads is set. The raw pointer stays valid because the
  // destructor joins the thread.
  w->thread_ = std::thread([p = w.get()] { p->loop(); });
  return w;
}

void signalWatcher::loop() {
  pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {forward_fds_[0], POLLIN, 0}};
  for (;;) {
    int n = poll(fds, forward_fds_[0] >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signal descriptors, so a stop request wins over signals that became
    // readable in the same poll.
    if (fds[1].revents != 0) return;
    if ((fds[2].revents & POLLIN) != 0) {
      unsigned char sigs[64];
      for (ssize_t got; (got = read(forward_fds_[0], sigs, sizeof sigs)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
          if (on_signal_) on_signal_(sigs[i]);
        }
      }
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (on_signal_) on_signal_(static_cast<int>(info.ssi_signo));
    }
  }
}

void signalWatcher::Release() {
  if (released_) return;
  released_ = true;
  // The handlers go first, so that no forwarded signal is written to a closed pipe.
  for (auto& [sig, old] : replaced_) sigaction(sig, &old, nullptr);
  replaced_.clear();
  int mine = forward_fds_[1];
  // Gives the slot up only if it holds this watcher's pipe; after a failed claim it belongs to
  // another watcher and stays.
  if (mine >= 0) g_forward_fd.compare_exchange_strong(mine, -1);
  uint64_t one = 1;
  [[maybe_unused]] auto w = write(wake_fd_, &one, sizeof one);
  // Joined before the closes, or the loop could poll a closed or reused descriptor.
  if (thread_.joinable()) thread_.join();
  close(signal_fd_);
  close(wake_fd_);
  for (int& fd : forward_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

base::Result<std::unique_ptr<signalContext>> signalContext::Start(const base::Context& parent) {
  std::unique_ptr<signalContext> sc(new signalContext());
  auto [ctx, cancel] = base::WithCancel(parent);
  sc->ctx_ = ctx;
  sc->cancel_ = cancel;
  auto watcher = signalWatcher::Start({SIGINT, SIGTERM, SIGHUP}, [p = sc.get()](int sig) {
    int expected = 0;
    // Only the first signal counts: after SIGINT, a later SIGTERM finds signal_ nonzero and
    // changes neither it nor the cancel reason.
    if (p->signal_.compare_exchange_strong(expected, sig)) {
      p->cancel_.Cancel(base::NewError(runSignalName(sig)));
    }
  });
  if (!watcher) {
    sc->released_ = true;
    sc->cancel_();
    return base::Fail(watcher.error());
  }
  sc->watcher_ = std::move(*watcher);
  return sc;
}

void signalContext::Release() {
  if (released_) return;
  released_ = true;
  // The watcher stops first, so no callback can use cancel_ once this returns.
  if (watcher_) watcher_->Release();
  cancel_();
}

}  // namespace kestovan::cli
