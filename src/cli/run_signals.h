// The signal threads of the command line. One signalWatcher reads a set of signals from a
// signalfd on its own thread and hands each to a callback; the signals are blocked in the thread
// that starts it, and every thread that thread starts afterwards (the controller's tasks among
// them) inherits the mask, so no other thread ever takes them.
//
// signalContext, the one-shot run's: the console interrupt, termination and hang-up end the
// run's context. The chat watches hang-up, termination, window-size changes, stop and continue
// (chat_repl.cpp).
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::cli {

class signalWatcher {
 public:
  using Handler = std::function<void(int sig)>;
  // Blocks the signals in the calling thread and starts the thread that calls on_signal with
  // each one received. `forwarded` (among signals) are those that threads started earlier may
  // not block (a stop signal, which the process leaves to its default elsewhere): while the
  // watcher runs, a handler of the process hands each of them to it from whatever thread takes
  // it. One watcher at a time forwards.
  static base::Result<std::unique_ptr<signalWatcher>> Start(
      std::initializer_list<int> signals, Handler on_signal,
      std::initializer_list<int> forwarded = {});
  ~signalWatcher() { Release(); }
  signalWatcher(const signalWatcher&) = delete;
  signalWatcher& operator=(const signalWatcher&) = delete;

  // Stops the thread (no callback runs after it returns) and restores the calling thread's
  // signal mask. Idempotent; from the thread that called Start.
  void Release();

 private:
  signalWatcher() = default;
  void loop();

  Handler on_signal_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  int forward_fds_[2] = {-1, -1};  // the handler writes each forwarded signal's number
  std::vector<std::pair<int, struct sigaction>> replaced_;  // the actions the handler replaced
  sigset_t old_mask_{};
  std::thread thread_;
  bool released_ = false;
};

class signalContext {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the signal thread.
  static base::Result<std::unique_ptr<signalContext>> Start(const base::Context& parent);
  ~signalContext() { Release(); }
  signalContext(const signalContext&) = delete;
  signalContext& operator=(const signalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // The signal that ended the context; 0 while none has.
  int Signal() const { return signal_.load(); }
  // Stops the signal thread, ends the context and restores the calling thread's signal mask.
  // Idempotent; from the thread that called Start.
  void Release();

 private:
  signalContext() = default;

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> signal_{0};
  std::unique_ptr<signalWatcher> watcher_;
  bool released_ = false;
};

// SIGPIPE ignored process-wide: a closed output pipe becomes a write error.
void ignoreSigpipe();

// Blocks SIGINT, SIGTERM, SIGHUP, SIGWINCH and SIGCONT in the calling thread. Called first in
// main, before any thread exists, so that every thread the program starts (timers and transfers
// among them, which may start before a signal thread) inherits the mask and only the run's or the
// chat's signal thread takes these signals. (A blocked SIGCONT still continues the process; the
// chat reads it to repaint.) SIGTSTP stays as it is: the one-shot run keeps its default stop.
void blockRunSignals();
// Restores the mask blockRunSignals replaced, for the commands that keep the default actions;
// nothing when it was not called.
void unblockRunSignals();
// The same with `kept` still blocked, for a command whose own signal thread takes those (the
// others get their default actions back).
void unblockRunSignalsExcept(std::initializer_list<int> kept);

}  // namespace kestovan::cli
