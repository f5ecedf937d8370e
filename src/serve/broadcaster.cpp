/*
 * Hands out queues and feeds them encoded events, with one mutex over the list of queues. Emit
 * lets go of it while encoding, so an event is offered to the subscribers present when it locks
 * again, not to those it first saw.
 */
#include "serve/broadcaster.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "eventwire/wire.h"

namespace kestovan::serve {

void Broadcaster::Emit(event::Event e) {
  {
    std::lock_guard lock(mu_);
    if (subs_.empty()) return;  // nobody listens: no encoding
  }
  std::string line = base::WriteJson(eventwire::ToJson(eventwire::ToWire(e)));
  // Offered under the lock that unsubscribing takes, so no closed queue is ever offered to.
  std::lock_guard lock(mu_);
  for (const auto& q : subs_) (void)q->TrySend(line);
}

Broadcaster::Subscription Broadcaster::Subscribe() {
  auto q = std::make_shared<base::Chan<std::string>>(kQueueCapacity);
  {
    std::lock_guard lock(mu_);
    subs_.push_back(q);
  }
  // The callback uses this, so the broadcaster must outlive any call that still finds the queue;
  // the weak pointer keeps the callback itself from holding the queue alive.
  std::weak_ptr<base::Chan<std::string>> weak = q;
  auto unsubscribe = [this, weak] {
    auto queue = weak.lock();
    if (!queue) return;
    std::lock_guard lock(mu_);
    auto it = std::find(subs_.begin(), subs_.end(), queue);
    if (it == subs_.end()) return;
    subs_.erase(it);
    queue->Close();
  };
  return Subscription{std::move(q), std::move(unsubscribe)};
}

size_t Broadcaster::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace kestovan::serve
