// The subagent scheduler of one runtime: it bounds how many subagents run at once and how many of
// them may write, keeps writing subagents off each other's paths and off the paths the top-level
// agent is writing right now (parent writes).
//
// Guarantees:
// - One mutex guards all state; nothing waits while holding it and no other lock is taken under
//   it. A queued request waits outside it on its own one-shot ready signal (an atomic word), which
//   the pump gives, once, after granting and accounting the slot.
// - Every release function runs its effect at most once, however often and from however many
//   threads it is called (an atomic exchange decides which call acts).
// - A request cancelled while queued leaves nothing taken, also when the pump granted it in the
//   meantime: that grant is released at once.
// - Queued requests are granted in arrival order among those that fit; one that does not fit does
//   not hold up later ones. The pump runs after slot releases and parent-reservation releases
//   only; a new request is tested against the free slots without looking at the queue.
// - A request from inside a subagent (Nested) never queues: a child waiting for a slot its parent
//   holds could deadlock, so it fails at once.
//
// "No scheduler" is a null pointer: the free functions below accept one, succeed at once and limit
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/writeclaim.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::agent {

// Gives back what was taken; acts at most once. A no-op where nothing was taken.
using ReleaseFunc = std::function<void()>;

// One request for a subagent slot.
struct AcquireRequest {
  // The subagent may change files: it needs a writer slot and its claim is checked and recorded.
  bool Writer = false;
  // The writer's claim; ignored for a reader. An empty claim is a writer that is only counted.
  WritePathSet WritePaths;
  // Made from inside a running subagent (its depth is above 0): fails at once instead of queuing.
  bool Nested = false;
  // The requester's display label; no decision depends on it.
  std::string Label;
};

struct SchedulerLimits {
  int MaxTotal = 0;
  int MaxWriters = 0;

  bool operator==(const SchedulerLimits&) const = default;
};

// What a scheduler holds at one moment.
struct SchedulerUsage {
  int ActiveTotal = 0;
  int ActiveWriters = 0;
  int Queued = 0;
  int ParentReservations = 0;

  bool operator==(const SchedulerUsage&) const = default;
};

inline constexpr int kDefaultMaxSubagents = 6;
inline constexpr int kDefaultMaxWriters = 3;
// The ceiling runtime assembly applies to both settings.
inline constexpr int kMaxSubagentSetting = 32;

class SubagentScheduler : public std::enable_shared_from_this<SubagentScheduler> {
 public:
  SubagentScheduler(const SubagentScheduler&) = delete;
  SubagentScheduler& operator=(const SubagentScheduler&) = delete;

  SchedulerLimits Limits() const { return {max_total_, max_writers_}; }

  // A release once a slot is granted (at once, or after queuing); the nested error for a Nested
  // request that does not fit now; ctx's error when ctx ends while queued.
  base::Result<ReleaseFunc> Acquire(const base::Context& ctx, const AcquireRequest& req);

  // Whether the claim conflicts now with a running writer's claim or a parent reservation.
  // Records nothing.
  base::Error TryClaimWritePaths(const WritePathSet& claim);

  // Records a parent-write reservation unless it conflicts; never waits. The reservation takes no
  // slot.
  base::Result<ReleaseFunc> ReserveParentWrite(const WritePathSet& claim);

  // Copies of the running writers' claims (grant order), then of the parent reservations
  // (reservation order).
  std::vector<WritePathSet> ActiveWriterClaims();

  SchedulerUsage Usage();

 private:
  struct schedulerWaiter;

  SubagentScheduler(int max_total, int max_writers)
      : max_total_(max_total), max_writers_(max_writers) {}
  friend std::shared_ptr<SubagentScheduler> NewSubagentScheduler(int max_total, int max_writers);

  // All called with mu_ held.
  std::pair<bool, std::string> canStartLocked(const AcquireRequest& req) const;
  base::Error conflictLocked(const WritePathSet& claim) const;
  void grantLocked(const AcquireRequest& req);
  void deactivateLocked(const AcquireRequest& req);
  void pumpWaitersLocked();
  ReleaseFunc makeRelease(AcquireRequest req);

  std::mutex mu_;
  const int max_total_;
  const int max_writers_;
  int active_total_ = 0;                     // guarded by mu_
  int active_writers_ = 0;                   // guarded by mu_
  std::vector<WritePathSet> active_claims_;  // guarded by mu_; non-empty claims, grant order
  std::vector<WritePathSet> parent_claims_;  // guarded by mu_; reservation order
  std::vector<std::shared_ptr<schedulerWaiter>> waiters_;  // guarded by mu_; arrival order
};

// A scheduler with these limits: max_total of 0 or less becomes 6, max_writers of 0 or less
// becomes 3, and max_writers above max_total becomes max_total.
std::shared_ptr<SubagentScheduler> NewSubagentScheduler(int max_total, int max_writers);

// The scheduler of a runtime from the [agent] settings max_subagent_concurrency and
// max_parallel_writers: each capped at 32, then as NewSubagentScheduler.
std::shared_ptr<SubagentScheduler> NewSubagentSchedulerForSettings(int64_t max_subagent_concurrency,
                                                                   int64_t max_parallel_writers);

// The operations on a scheduler that may be absent (null): then (6, 3), an at once no-op release
// and no error, no conflict, and no claims.
SchedulerLimits Limits(const std::shared_ptr<SubagentScheduler>& s);
base::Result<ReleaseFunc> Acquire(const std::shared_ptr<SubagentScheduler>& s,
                                  const base::Context& ctx, const AcquireRequest& req);
base::Error TryClaimWritePaths(const std::shared_ptr<SubagentScheduler>& s,
                               const WritePathSet& claim);
base::Result<ReleaseFunc> ReserveParentWrite(const std::shared_ptr<SubagentScheduler>& s,
                                             const WritePathSet& claim);
std::vector<WritePathSet> ActiveWriterClaims(const std::shared_ptr<SubagentScheduler>& s);

}  // namespace kestovan::agent
