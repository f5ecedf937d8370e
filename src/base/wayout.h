// The way-out steps of one operation: each registered step runs once when the operation leaves,
// in the reverse order of registration, whichever way it leaves.
//
//   base::WayOut out;
//   out.Add([&] { lease.Release(); });
//   out.Add([ctl] { ctl->Close(); });   // runs first
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kestovan::base {

class WayOut {
 public:
  WayOut() = default;
  WayOut(const WayOut&) = delete;
  WayOut& operator=(const WayOut&) = delete;
  ~WayOut() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace kestovan::base
