// Helpers shared by the tests of this package (header only, not part of the library).
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proc/process.h"
#include "proc/tree.h"

namespace kestovan::proc::testing {

// Waits for cond with a generous bound (the tests run on loaded machines); true when it held.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process of rec no longer runs: gone, ended (a zombie) or replaced by another process.
inline bool Gone(const ProcessRecord& rec) {
  auto cur = ReadProcess(rec.pid);
  return !cur || !SameProcess(rec, *cur) || cur->Ended();
}

// Values of lines "<tag> <number>" in text, by tag.
inline std::map<std::string, int> TaggedPids(const std::string& text) {
  std::map<std::string, int> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    try {
      out[line.substr(0, sp)] = std::stoi(line.substr(sp + 1));
    } catch (...) {
    }
  }
  return out;
}

// Kills whatever of the recorded processes still runs when a test ends (also when it fails).
class Reaper {
 public:
  ~Reaper() {
    for (const auto& rec : recs_) TerminateRecord(rec, SIGKILL);
  }
  // Records the identity of pid now; false when there is no such process.
  bool Add(int pid) {
    auto rec = ReadProcess(pid);
    if (!rec) return false;
    recs_.push_back(*rec);
    return true;
  }
  const std::vector<ProcessRecord>& records() const { return recs_; }
  bool AllGone() const {
    for (const auto& rec : recs_) {
      if (!Gone(rec)) return false;
    }
    return true;
  }

 private:
  std::vector<ProcessRecord> recs_;
};

}  // namespace kestovan::proc::testing
