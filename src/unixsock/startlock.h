// The start lock of a server that listens on a Unix socket and is started on demand: a folder
// beside the socket, made with mkdir (the atomic test-and-set between competing starters) and
// removed by its owner when the start is over. While it exists the socket is probed: an answer
// means the server is up. A lock older than `Stale` while nothing answers was left by a start
// that died and is taken over; a probe that times out (rather than being refused) may be a live
// server with a full backlog and never makes a lock dead.
//
// A dead lock is judged and removed while holding flock on the file "<lock>.guard" beside it
// (made once, never removed), and so is an owner's own lock at its release (only while it is
// still the folder it made): of two starters that find one dead lock only one removes it, never
// the fresh lock the other made meanwhile. A guard held elsewhere is a takeover under way and is
// waited on like a young lock.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::unixsock {

struct StartLockTimings {
  std::chrono::milliseconds Deadline{10000};  // how long a held lock is waited on
  std::chrono::milliseconds Poll{100};        // between attempts
  std::chrono::milliseconds Stale{30000};     // a lock this old with nothing answering is dead
  std::chrono::milliseconds Probe{200};       // each probe of the socket
};

// A held start lock; its destructor releases it.
class StartLock {
 public:
  enum class Outcome {
    kTaken,      // this process holds the lock
    kAnswering,  // the socket answered: a server is up (no lock taken)
    kTimedOut,   // the lock stayed held past the deadline
  };

  // Takes the lock folder lock_path of the server at socket_path. A failure to make the folder
  // (other than its existing) is "mkdir <lock>: <cause>"; the context's end, its error.
  static base::Result<Outcome> Acquire(const base::Context& ctx, std::string_view socket_path,
                                       std::string_view lock_path, const StartLockTimings& t,
                                       std::optional<StartLock>& held);

  StartLock(StartLock&& o) noexcept;
  StartLock& operator=(StartLock&&) = delete;
  ~StartLock();
  // Removes the folder (under its guard, while it is still the one made here); idempotent.
  void Release();

 private:
  struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
  };
  StartLock(std::string path, std::optional<identity> own) : path_(std::move(path)), own_(own) {}
  static std::optional<identity> identityOf(const std::string& path);

  std::string path_;
  std::optional<identity> own_;
};

}  // namespace kestovan::unixsock
