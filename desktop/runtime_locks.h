// The App's two outer runtime locks, runtimeRebuildMu and runtimeAdmissionMu, as types that keep
// the rule their order rests on checkable.
//
// A settings rebuild holds runtimeRebuildMu and a tab's turnStartMu, and then takes
// runtimeAdmissionMu shared (the workspace reconciliation) - the reverse of a turn start, which
// holds admission shared and waits for turnStartMu. Two shared holders never block each other;
// only an exclusive holder waiting in between could (the lock prefers writers), and none can wait
// there while every exclusive holder took runtimeRebuildMu first, which the rebuild holds. Builds
// with assertions (NDEBUG unset: the test builds) abort when an exclusive lock of admission is
// taken without runtimeRebuildMu held by the same thread, and when the rebuild's shared take runs
// without it.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/rwmutex.h"

namespace kestovan::desktop {

// A mutex that knows which thread holds it.
class runtimeRebuildMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // Only meaningful for the calling thread: true while it holds the lock.
  bool heldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// The admission lock: base::RWMutex whose blocking exclusive lock requires the rebuild lock.
class runtimeAdmissionMutex {
 public:
  explicit runtimeAdmissionMutex(const runtimeRebuildMutex& rebuild) : rebuild_(rebuild) {}

  void lock() {
#ifndef NDEBUG
    if (!rebuild_.heldByThisThread()) {
      std::fputs("runtimeAdmissionMu: exclusive lock without runtimeRebuildMu\n", stderr);
      std::abort();
    }
#endif
    mu_.lock();
  }
  // Never waits, so it cannot close the cycle the rule above guards against.
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  // The rebuild's shared take under a tab's turnStartMu: safe only with runtimeRebuildMu held.
  void expectRebuildHeld() const {
#ifndef NDEBUG
    if (!rebuild_.heldByThisThread()) {
      std::fputs("runtimeAdmissionMu: rebuild under turnStartMu without runtimeRebuildMu\n",
                 stderr);
      std::abort();
    }
#endif
  }

 private:
  base::RWMutex mu_;
  const runtimeRebuildMutex& rebuild_;
};

}  // namespace kestovan::desktop
