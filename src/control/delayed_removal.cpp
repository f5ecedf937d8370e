#include "control/delayed_removal.h"

#include <system_error>
#include <utility>

#include "base/log.h"

namespace kestovan::control {

void RunDelayedRemoval(const SessionDestroyHandle& h, DelayedRemovalGate* gate,
                       std::string_view path, const std::function<base::Error()>& remove,
                       std::string_view failure_log) {
  if (h.WaitAll) h.WaitAll();
  std::unique_lock<std::mutex> lock;
  if (gate != nullptr) {
    lock = std::unique_lock(gate->mu);
    // The process is ending: the marker has the next start finish the removal.
    if (gate->abandoned) return;
  }
  if (base::Error err = remove()) {
    base::log::Warn(failure_log, {{"path", std::string(path)}, {"err", err}});
  }
  if (h.Finish) h.Finish();
}

DelayedRemovals::DelayedRemovals(std::string start_failure_log)
    : start_failure_log_(std::move(start_failure_log)) {}

DelayedRemovals::~DelayedRemovals() { Wait(kDelayedRemovalWait); }

void DelayedRemovals::Start(std::function<void(DelayedRemovalGate&)> work) {
  {
    std::lock_guard lock(count_->mu);
    ++count_->running;
  }
  auto gate = std::make_shared<DelayedRemovalGate>();
  auto run = [count = count_, gate, work = std::move(work)] {
    work(*gate);
    std::lock_guard lock(count->mu);
    --count->running;
    count->cv.notify_all();
  };
  try {
    std::thread t(run);
    std::lock_guard lock(mu_);
    threads_.push_back({std::move(t), std::move(gate)});
  } catch (const std::system_error& e) {
    // No thread to be had: the removal waits here instead.
    base::log::Warn(start_failure_log_, {{"err", std::string(e.what())}});
    run();
  }
}

bool DelayedRemovals::Wait(base::Duration limit) {
  std::vector<started> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  if (threads.empty()) return true;
  bool ended = false;
  {
    std::unique_lock lock(count_->mu);
    ended = count_->cv.wait_for(lock, limit, [&] { return count_->running == 0; });
  }
  for (started& s : threads) {
    if (ended) {
      s.thread.join();
      continue;
    }
    {
      std::lock_guard lock(s.gate->mu);
      s.gate->abandoned = true;
    }
    s.thread.detach();
  }
  return ended;
}

}  // namespace kestovan::control
