// A signal raised once that any number of tasks wait on, each wait bounded by its own context.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace kestovan::base {

class ReadySignal {
 public:
  // Idempotent.
  void Raise();
  bool Raised() const;
  // True once raised; false when ctx ended first.
  bool Wait(const Context& ctx) const;
  // Number of callers waiting in Wait now (tests watch who is held at the signal).
  int Waiters() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  mutable int waiters_ = 0;
};

}  // namespace kestovan::base
