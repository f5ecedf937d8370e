/*
 * Carries a shared Queue in a context under a private key and lets an automatic-write claim reach
 * that same queue's optional claimer interface.
 */
#include "memory/queue.h"

#include <utility>

namespace kestovan::memory {

namespace {

const base::ContextKey queueKey{"memory.queue"};

struct queueHolder {
  std::shared_ptr<Queue> queue;
};

}  // namespace

base::Context WithQueue(const base::Context& ctx, std::shared_ptr<Queue> queue) {
  return base::WithValue(ctx, queueKey, std::make_shared<const queueHolder>(std::move(queue)));
}

std::shared_ptr<Queue> QueueFromContext(const base::Context& ctx) {
  auto holder = base::ContextValueAs<queueHolder>(ctx, queueKey);
  return holder ? holder->queue : nullptr;
}

bool ClaimAutoMemoryWriteFromContext(const base::Context& ctx, std::string_view args) {
  // The cast gives null both for a missing queue and for one that is no claimer.
  auto* claimer = dynamic_cast<AutoMemoryWriteClaimer*>(QueueFromContext(ctx).get());
  return claimer != nullptr && claimer->ClaimAutoMemoryWrite(args);
}

}  // namespace kestovan::memory
