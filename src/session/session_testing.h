// Shared pieces of the session package's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provider/types.h"
#include "session/lease.h"
#include "testsupport/child.h"

namespace kestovan::session::testutil {

inline provider::Message Msg(std::string role, std::string content, int64_t created = 0) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.CreatedAt = created;
  return m;
}

// The body of a child role that takes the session lease of args[0], reports 'L' (held) or 'E'
// on its standard output and keeps the lease until its standard input ends: the protocol of
// SessionLockHolder for roles of other test binaries.
inline int HoldSessionLeaseChild(const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  auto lease = TryAcquireSessionLease(args[0]);
  const char status = lease ? 'L' : 'E';
  if (::write(1, &status, 1) != 1 || !lease) return 1;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ReleaseSessionLease(*lease);
  return 0;
}

// A second process in one of the lock-holding roles of lease_test.cpp ("hold_session_lease":
// the lease of the path; "hold_session_save_lock": its ".lock" file), started with the path and
// waited for until it reports. Killed with SIGKILL by Kill or at the end of the test.
class SessionLockHolder {
 public:
  SessionLockHolder(std::string_view role, const std::string& path) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_ = testsupport::SpawnChild(role, {path}, {.in = hold[0], .out = ready[1]});
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    locked_ = status == 'L';
  }
  ~SessionLockHolder() { Kill(); }

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

  // Kills the child the hard way (no clean-up of its own runs) and reaps it.
  int Kill() {
    int status = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      status = testsupport::WaitChild(pid_);
      pid_ = -1;
    }
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool locked_ = false;
};

}  // namespace kestovan::session::testutil
