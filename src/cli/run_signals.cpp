#include "cli/run_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace kestovan::cli {

namespace {

sigset_t runSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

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

}  // namespace

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {
struct runSignalsStartMask {
  bool blocked = false;
  sigset_t old{};
};
runSignalsStartMask& runSignalsAtStart() {
  static runSignalsStartMask mask;
  return mask;
}
}  // namespace

void blockRunSignals() {
  runSignalsStartMask& m = runSignalsAtStart();
  sigset_t set = runSignalSet();
  if (!m.blocked && pthread_sigmask(SIG_BLOCK, &set, &m.old) == 0) m.blocked = true;
}

void unblockRunSignals() {
  runSignalsStartMask& m = runSignalsAtStart();
  if (!m.blocked) return;
  m.blocked = false;
  pthread_sigmask(SIG_SETMASK, &m.old, nullptr);
}

base::Result<std::unique_ptr<signalContext>> signalContext::Start(const base::Context& parent) {
  std::unique_ptr<signalContext> sc(new signalContext());
  sigset_t set = runSignalSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &sc->old_mask_); rc != 0) {
    return base::Fail(base::ErrnoError("block signals", rc));
  }
  sc->signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sc->signal_fd_ < 0) {
    auto err = base::ErrnoError("signalfd");
    pthread_sigmask(SIG_SETMASK, &sc->old_mask_, nullptr);
    return base::Fail(err);
  }
  sc->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sc->wake_fd_ < 0) {
    auto err = base::ErrnoError("eventfd");
    close(sc->signal_fd_);
    pthread_sigmask(SIG_SETMASK, &sc->old_mask_, nullptr);
    return base::Fail(err);
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  sc->ctx_ = ctx;
  sc->cancel_ = cancel;
  sc->thread_ = std::thread([p = sc.get()] { p->loop(); });
  return sc;
}

void signalContext::loop() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      int sig = static_cast<int>(info.ssi_signo);
      int expected = 0;
      if (signal_.compare_exchange_strong(expected, sig)) {
        cancel_.Cancel(base::NewError(runSignalName(sig)));
      }
    }
  }
}

void signalContext::Release() {
  if (released_) return;
  released_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto w = write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  cancel_();
  close(signal_fd_);
  close(wake_fd_);
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace kestovan::cli
