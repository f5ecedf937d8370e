// The single-instance lock of the desktop program: the first process holds an flock on a lock
// file and listens on a Unix socket beside it (both in a folder of mode 0700 owned by the user);
// a later process with the same id finds the lock held, hands its arguments and working
// directory to the first over the socket and ends. The first process accepts hand-overs only
// from peers of its own user (SO_PEERCRED) and calls the lock's onSecondInstance for each.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/shell.h"

namespace kestovan::desktop {

// The lock this process holds: the lock file's flock, the socket and the thread that accepts
// hand-overs. Destroying it (or Release) gives them up.
class SingleInstance {
 public:
  struct State;
  explicit SingleInstance(std::shared_ptr<State> state);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Removes the socket and unlocks the lock file at once, cuts off a hand-over being read and
  // stops accepting; idempotent. A hand-over not yet passed to onSecondInstance is dropped; a call
  // of it under way is not waited for (onSecondInstance runs on a thread of its own, one call at a
  // time in arrival order, so it may call Release or wait for the thread that does).
  void Release();
  // The socket's path.
  const std::string& SocketPath() const;

 private:
  std::shared_ptr<State> state_;
};

struct SingleInstanceResult {
  // This process holds the lock (null when it was handed over).
  std::unique_ptr<SingleInstance> held;
  // Another process holds the lock and received this one's arguments: end the process.
  bool handedOver = false;
};

// Takes the lock of lock.uniqueID (letters, digits, ".", "_" and "-"; not starting with "."), or
// hands args and the working directory to its holder. dir: the folder of the lock and socket files
// (empty: the user's runtime folder, else a folder in the temporary folder named after the user
// id). The held lock lives until the SingleInstance is destroyed or ReleaseHeldSingleInstance runs.
base::Result<SingleInstanceResult> AcquireSingleInstance(const SingleInstanceLock& lock,
                                                         const std::vector<std::string>& args,
                                                         std::string_view dir = {});

// Drops the lock and the socket this process holds (if any) at once, for a restart that starts
// the next process before this one ends.
void ReleaseHeldSingleInstance();

}  // namespace kestovan::desktop
