// The memory a benchmark's operation takes: the bytes malloc has handed out and not got back (its
// arenas and the blocks it mapped on their own, which is where large buffers go), their highest
// figure while the operation runs, sampled on a task of its own every 0.1 ms; and the process's
// resident peak, started over before a run.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>

namespace kestovan::benchheap {

inline size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A "Key:" figure of /proc/self/status in KiB (VmRSS, VmHWM); -1 when it cannot be read.
inline long StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Starts the resident peak (VmHWM) over from the current resident size, which it returns in KiB.
inline long ResetResidentPeakKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS:");
}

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
