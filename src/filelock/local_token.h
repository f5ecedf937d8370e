// The in-process half of a lock named by a string: one token per name, shared by every task of
// the process, so that only the token holder goes on to the operating-system lock.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::filelock {

// A single token, present while no task of this process holds it.
class LocalToken {
 public:
  // Takes the token when it is present; false when another task holds it.
  bool TryTake();

  // Waits for the token and takes it, or returns ctx's error once ctx ends first. A free token
  // wins over an ended context.
  base::Error Take(const base::Context& ctx);

  // Puts the token back and wakes one waiter.
  void Give();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = true;
};

// The tokens of one kind of name: a name gets its token on first use and keeps it while the table
// lives (tables are process-wide statics, so entries are never removed).
class LocalTokenTable {
 public:
  std::shared_ptr<LocalToken> Get(const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LocalToken>> tokens_;
};

}  // namespace kestovan::filelock
