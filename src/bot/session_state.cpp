#include "bot/session_state.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "event/event.h"

namespace kestovan::bot {

void sessionEventSink::setTarget(std::shared_ptr<event::Sink> target) {
  std::unique_lock lock(mu_);
  target_ = std::move(target);
}

std::shared_ptr<event::Sink> sessionEventSink::target() const {
  std::shared_lock lock(mu_);
  return target_;
}

void sessionEventSink::Emit(event::Event e) {
  // The lock only guards the pointer: a slow render sink never holds up setTarget.
  std::shared_ptr<event::Sink> t = target();
  if (t) t->Emit(std::move(e));
}

}  // namespace kestovan::bot
