// The signal-bound cancellation context of one-shot runs: the console interrupt, termination and
// hang-up end the run's context. One signal thread reads them from a signalfd; the signals are
// blocked in the thread that starts it, and every thread that thread starts afterwards (the
// controller's tasks among them) inherits the mask, so no other thread ever takes them.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::cli {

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
  void loop();

  base::Context ctx_;
  base::CancelFunc cancel_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  sigset_t old_mask_{};
  std::atomic<int> signal_{0};
  std::thread thread_;
  bool released_ = false;
};

// SIGPIPE ignored process-wide: a closed output pipe becomes a write error.
void ignoreSigpipe();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Called first in main, before any
// thread exists, so that every thread the program starts (timers and transfers among them, which
// may start before a run's signal context) inherits the mask and only the run's signal thread
// takes these signals.
void blockRunSignals();
// Restores the mask blockRunSignals replaced, for the commands that keep the default actions;
// nothing when it was not called.
void unblockRunSignals();

}  // namespace kestovan::cli
