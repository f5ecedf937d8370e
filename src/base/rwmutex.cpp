/*
 * Grants the lock by predicates over three fields guarded by mu_, which is held only while they
 * are checked or changed, not for as long as a caller owns the lock. A counted waiting writer
 * keeps new readers out, and a release wakes the side that may go next. With NDEBUG unset, each
 * thread also lists the locks it holds, so the thread that took a lock must release it.
 */
#include "base/rwmutex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kestovan::base {

namespace {

#ifndef NDEBUG
// The locks this thread holds, to catch re-entry.
thread_local std::vector<const RWMutex*> held_by_thread;

void noteAcquire(const RWMutex* m) {
  if (std::find(held_by_thread.begin(), held_by_thread.end(), m) != held_by_thread.end()) {
    std::fputs("RWMutex: locked again by the thread that holds it\n", stderr);
    std::abort();
  }
  held_by_thread.push_back(m);
}

void noteRelease(const RWMutex* m) {
  auto it = std::find(held_by_thread.begin(), held_by_thread.end(), m);
  if (it != held_by_thread.end()) held_by_thread.erase(it);
}
#else
void noteAcquire(const RWMutex*) {}
void noteRelease(const RWMutex*) {}
#endif

}  // namespace

void RWMutex::lock() {
  noteAcquire(this);
  std::unique_lock<std::mutex> lk(mu_);
  ++waiting_writers_;
  writers_cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

// The state is tested before noteAcquire, so a thread that already holds the lock gets false here,
// not an abort.
bool RWMutex::try_lock() {
  std::unique_lock<std::mutex> lk(mu_);
  if (writer_ || readers_ > 0) return false;
  noteAcquire(this);
  writer_ = true;
  return true;
}

void RWMutex::unlock() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    writer_ = false;
  }
  noteRelease(this);
  writers_cv_.notify_one();
  readers_cv_.notify_all();
}

void RWMutex::lock_shared() {
  noteAcquire(this);
  std::unique_lock<std::mutex> lk(mu_);
  readers_cv_.wait(lk, [&] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

bool RWMutex::try_lock_shared() {
  std::unique_lock<std::mutex> lk(mu_);
  if (writer_ || waiting_writers_ > 0) return false;
  noteAcquire(this);
  ++readers_;
  return true;
}

void RWMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    last = --readers_ == 0;
  }
  noteRelease(this);
  // Readers need no wake-up here: with no exclusive holder they block only behind a waiting
  // writer, whose unlock() wakes them.
  if (last) writers_cv_.notify_one();
}

}  // namespace kestovan::base
