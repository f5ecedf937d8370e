// The heap a benchmark's operation takes: the bytes malloc has handed out and not got back, and
// their highest figure while the operation runs, sampled on a task of its own every 0.1 ms.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <thread>

namespace kestovan::benchheap {

inline size_t HeapInUse() { return mallinfo2().uordblks; }

class HeapPeak {
 public:
  HeapPeak()
      : peak_(HeapInUse()), task_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            size_t now = HeapInUse();
            size_t seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  // Ends the sampling; the highest figure seen, the current one included.
  size_t Stop() {
    task_.request_stop();
    task_.join();
    return std::max(peak_.load(), HeapInUse());
  }

 private:
  std::atomic<size_t> peak_;
  std::jthread task_;
};

}  // namespace kestovan::benchheap
