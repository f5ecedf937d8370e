// The event sink of the served controller: every event is encoded once as its wire JSON and
// offered to each subscriber's queue without waiting, so the controller never waits for a
// browser. A full queue misses that event; its stream goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "event/event.h"

namespace kestovan::serve {

class Broadcaster final : public event::Sink {
 public:
  static constexpr size_t kQueueCapacity = 64;

  struct Subscription {
    std::shared_ptr<base::Chan<std::string>> queue;  // one encoded event per item
    // Removes and closes the queue; later calls do nothing.
    std::function<void()> unsubscribe;
  };

  // Created empty: no subscribers.
  Broadcaster() = default;

  void Emit(event::Event e) override;
  Subscription Subscribe();
  size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<base::Chan<std::string>>> subs_;
};

}  // namespace kestovan::serve
