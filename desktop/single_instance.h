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

class SingleInstance;

struct SingleInstanceResult {
  // Out of line: SingleInstance is complete only in single_instance.cpp, and callers destroy
  // results.
  SingleInstanceResult();
  ~SingleInstanceResult();
  SingleInstanceResult(SingleInstanceResult&&) noexcept;
  SingleInstanceResult& operator=(SingleInstanceResult&&) noexcept;

  // This process holds the lock (null when it was handed over).
  std::unique_ptr<SingleInstance> held;
  // Another process holds the lock and received this one's arguments: end the process.
  bool handedOver = false;
};

// Takes the lock of lock.uniqueID, or hands args and the working directory to its holder. dir:
// the folder of the lock and socket files (empty: the user's runtime folder, else a folder in the
// temporary folder named after the user id). The held lock lives until the SingleInstance is
// destroyed or ReleaseHeldSingleInstance runs.
base::Result<SingleInstanceResult> AcquireSingleInstance(const SingleInstanceLock& lock,
                                                         const std::vector<std::string>& args,
                                                         std::string_view dir = {});

// Drops the lock and the socket this process holds (if any) at once, for a restart that starts
// the next process before this one ends.
void ReleaseHeldSingleInstance();

}  // namespace kestovan::desktop
