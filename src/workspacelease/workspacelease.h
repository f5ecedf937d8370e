// The workspace write lease: several agent runtimes, in one process or in several, share a
// workspace while only one of them writes to it at a time.
//
// Each runtime that writes under the lease has one Owner. The agent counts its runs (BeginRun /
// EndRun) and calls AcquireWrite before every tool call that changes the workspace. The lease,
// once acquired, is kept until no run is active and every background job started while it was
// held has finished (RetainUntil); then it is given back. Read-only work never waits for it.
//
// Owners of one workspace in one process queue on a shared in-process token; owners in different
// processes meet at an exclusive lock on a lock file named by the workspace's identity, polled
// every 75 ms. When a process ends, the operating system drops its lock with it, so a lease left
// by a dead process is simply taken over. The lock file is created (0600) when missing and never
// written or deleted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::workspacelease {

// Called (from the acquiring task) the first time an acquisition has to wait.
using WaitNotice = std::function<void()>;

// Closed (or given a value) when a background job ends.
using DoneSignal = base::ChanPtr<std::monostate>;

struct State {
  bool Acquired = false;  // the lease is held by this owner
  bool Waiting = false;   // the acquisition in progress has had to wait

  bool operator==(const State&) const = default;
};

namespace detail {
struct OwnerState;
}

// One runtime's handle on the lease of one workspace. Copies share the same owner. A
// default-constructed Owner is absent: every method then does nothing (State gives the zero
// State, AcquireWrite no error), so a runtime without a lease passes an empty one. All methods
// may be called from any thread. Dropping the last copy gives a held lease back.
class Owner {
 public:
  Owner() = default;

  explicit operator bool() const { return state_ != nullptr; }

  workspacelease::State State() const;
  // Counts one more active run.
  void BeginRun();
  // Counts one run less (never below zero); gives the lease back when nothing keeps it.
  void EndRun();
  // Returns once this owner holds the lease (at once when it already does). Fails with ctx's own
  // error (base::Canceled or base::DeadlineExceeded, unwrapped) when ctx ends while waiting, or
  // with "acquire workspace write lease: <cause>" when the lock file cannot be opened or locked.
  // Outside any run and background hold, the lease is given back as soon as it is acquired.
  base::Error AcquireWrite(const base::Context& ctx);
  // While the lease is held, keeps it held until done is closed or delivers a value. Does nothing
  // when the lease is not held or done is null.
  void RetainUntil(DoneSignal done);

  // The lock file: <lease folder>/<LeaseKey>.lock.
  std::string LockPath() const;

 private:
  friend base::Result<Owner> New(std::string_view, std::string_view, WaitNotice, base::Clock&);
  explicit Owner(std::shared_ptr<detail::OwnerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OwnerState> state_;
};

// Makes the owner of the workspace at workspace_root, with its lock file in lease_dir (created
// with its parents, 0700). The lease is not held yet. Errors: "workspace root is empty",
// "resolve workspace root: <err>", "canonicalize workspace root: <err>", "workspace lease
// directory is unavailable", "create workspace lease directory: <err>". The pauses between
// attempts at a lock held by another process run on clock.
base::Result<Owner> New(std::string_view workspace_root, std::string_view lease_dir,
                        WaitNotice on_wait = nullptr, base::Clock& clock = base::RealClock());

// The workspace a path belongs to: the path trimmed, made absolute and cleaned, symbolic links
// resolved (a path that does not exist is kept as it is), then moved up to the nearest enclosing
// folder holding a ".git" entry (a repository or worktree root); the path itself when there is
// none. The letter case is kept. Errors: "workspace root is empty", "resolve workspace root:
// <err>", "canonicalize workspace root: <err>".
base::Result<std::string> CanonicalWorkspace(std::string_view path);

// The name of a workspace's lock file without ".lock": the SHA-256 of its identity in 64
// lower-case hex digits. The identity is the canonical workspace with backslashes turned into "/"
// and lower-cased, so that every spelling of one workspace (and every process) gets the same
// key; the case-folded text is only ever hashed, never used as a path.
std::string LeaseKey(std::string_view canonical_workspace);

}  // namespace kestovan::workspacelease
