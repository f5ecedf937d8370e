// The benchmarks' way to reach a workbench runtime they started on a thread of their own: its
// socket dialled until it answers (two seconds at most).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "unixsock/unixsock.h"

namespace kestovan::bench {

inline std::shared_ptr<kestovan::unixsock::Socket> DialRuntime(const std::string& sock) {
  for (int i = 0; i < 200; ++i) {
    if (auto d =
            kestovan::unixsock::Dial(kestovan::base::Background(), sock, std::chrono::seconds(1))) {
      return *d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

}  // namespace kestovan::bench
