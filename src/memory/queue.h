// The memory queue of a tool call: the session controller receives a note after each successful
// `remember` or `forget` and announces it at the start of the next turn. The turn loop puts the
// queue into every call's context; the memory tools find it there. The controller may also grant
// automatic-write credits, which `remember` claims through the same queue value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kestovan::memory {

// Receives the notes of memory changes. Called from tool tasks; implementations lock themselves.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void QueueMemory(std::string note) = 0;
};

// Optionally implemented by a Queue: consumes the automatic-write credit granted for exactly
// these raw argument bytes of a `remember` call, reporting whether one existed.
class AutoMemoryWriteClaimer {
 public:
  virtual ~AutoMemoryWriteClaimer() = default;
  virtual bool ClaimAutoMemoryWrite(std::string_view args) = 0;
};

// A context carrying queue (hiding any queue of an ancestor; a null queue hides it too).
base::Context WithQueue(const base::Context& ctx, std::shared_ptr<Queue> queue);
// The queue ctx carries; null when none.
std::shared_ptr<Queue> QueueFromContext(const base::Context& ctx);
// True only when ctx carries a queue that is also an AutoMemoryWriteClaimer and that claimer
// consumed a credit for args.
bool ClaimAutoMemoryWriteFromContext(const base::Context& ctx, std::string_view args);

}  // namespace kestovan::memory
