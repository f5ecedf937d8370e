/*
 * Grants subagents slots under a total limit and a writer limit, and keeps writers off paths that
 * another running subagent or a parent write holds. A request that fits is counted at once;
 * otherwise it fails if nested, or queues and sleeps on its own signal word. Releasing a slot or a
 * parent write gives its share back and, under the same lock, hands what was freed to queued
 * requests. Counters, claims and the queue are all guarded by mu_, and the methods ending in
 * Locked expect it to be held. The free functions at the end stand in when there is no scheduler.
 */
#include "agent/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace kestovan::agent {

namespace {

// Bits of a waiter's signal word.
constexpr uint32_t kReadyBit = 1;   // granted and accounted by the pump (set under mu_)
constexpr uint32_t kCancelBit = 2;  // the waiter's context ended (set by its cancel callback)

ReleaseFunc noRelease() {
  return [] {};
}

// A release that runs fn at most once: the first call to win the exchange acts.
ReleaseFunc onceOnly(std::function<void()> fn) {
  // The flag is shared, so copies of the release count as one. Destroying the release does not run
  // fn: a slot comes back only when the release is called.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true, std::memory_order_acq_rel)) fn();
  };
}

// Removes the first entry equal to claim; nothing when none is.
void eraseFirstEqual(std::vector<WritePathSet>& claims, const WritePathSet& claim) {
  auto it = std::find(claims.begin(), claims.end(), claim);
  if (it != claims.end()) claims.erase(it);
}

// The pointer points into claims, so it is good only while mu_ is held and the vector is
// unchanged.
const WritePathSet* firstOverlap(const std::vector<WritePathSet>& claims,
                                 const WritePathSet& claim) {
  for (const WritePathSet& c : claims) {
    if (c.Overlaps(claim)) return &c;
  }
  return nullptr;
}

}  // namespace

// Held jointly by the queue, the sleeping Acquire and its cancel callback, so it outlives its
// removal from waiters_.
struct SubagentScheduler::schedulerWaiter {
  explicit schedulerWaiter(AcquireRequest r) : req(std::move(r)) {}
  const AcquireRequest req;
  // The one-shot ready signal (kReadyBit), and the wake of a cancellation (kCancelBit). The
  // waiter sleeps on this word, never on mu_.
  std::atomic<uint32_t> signal{0};
};

std::shared_ptr<SubagentScheduler> NewSubagentScheduler(int max_total, int max_writers) {
  if (max_total <= 0) max_total = kDefaultMaxSubagents;
  if (max_writers <= 0) max_writers = kDefaultMaxWriters;
  // Writers also use total slots, so limits of 2 total and 5 writers become 2 and 2.
  max_writers = std::min(max_writers, max_total);
  return std::shared_ptr<SubagentScheduler>(new SubagentScheduler(max_total, max_writers));
}

std::shared_ptr<SubagentScheduler> NewSubagentSchedulerForSettings(int64_t max_subagent_concurrency,
                                                                   int64_t max_parallel_writers) {
  auto setting = [](int64_t v) {
    // Clamping before the cast keeps a large value from wrapping in int. A negative setting
    // becomes 0, which NewSubagentScheduler then replaces with its default.
    return static_cast<int>(std::clamp<int64_t>(v, 0, kMaxSubagentSetting));
  };
  return NewSubagentScheduler(setting(max_subagent_concurrency), setting(max_parallel_writers));
}

// ---- Under mu_ ----------------------------------------------------------------------------------

std::pair<bool, std::string> SubagentScheduler::canStartLocked(const AcquireRequest& req) const {
  if (active_total_ >= max_total_) {
    return {false, fmt::format("total concurrency {}/{}", active_total_, max_total_)};
  }
  // Requests that don't write need only a total slot; paths are not compared for them.
  if (!req.Writer) return {true, ""};
  if (active_writers_ >= max_writers_) {
    return {false, fmt::format("writer concurrency {}/{}", active_writers_, max_writers_)};
  }
  if (firstOverlap(active_claims_, req.WritePaths)) {
    return {false, "write path conflict with a running subagent"};
  }
  if (firstOverlap(parent_claims_, req.WritePaths)) {
    return {false, "write path conflict with a parent write in progress"};
  }
  return {true, ""};
}

base::Error SubagentScheduler::conflictLocked(const WritePathSet& claim) const {
  // An empty claim conflicts with nothing.
  if (claim.Empty()) return {};
  if (firstOverlap(active_claims_, claim)) {
    return base::NewError(
        "write path is claimed by a running background subagent; wait for it to finish before "
        "writing the same path");
  }
  if (firstOverlap(parent_claims_, claim)) {
    return base::NewError("write path is claimed by another parent write in progress");
  }
  return {};
}

void SubagentScheduler::grantLocked(const AcquireRequest& req) {
  ++active_total_;
  if (!req.Writer) return;
  ++active_writers_;
  // A writer without paths takes a writer slot but leaves no claim for others to collide with.
  if (!req.WritePaths.Empty()) active_claims_.push_back(req.WritePaths);
}

// Must mirror grantLocked for the same request, or the counters and claims drift apart.
void SubagentScheduler::deactivateLocked(const AcquireRequest& req) {
  if (active_total_ > 0) --active_total_;
  if (!req.Writer) return;
  if (active_writers_ > 0) --active_writers_;
  if (!req.WritePaths.Empty()) eraseFirstEqual(active_claims_, req.WritePaths);
}

// Each grant updates the counters before the next waiter is tested. A waiter that still can't
// start is passed over without holding up later ones: with one total slot free, writers at 1/1 and
// a queue of writer, reader, reader, the first reader is granted and the other two stay.
void SubagentScheduler::pumpWaitersLocked() {
  std::erase_if(waiters_, [this](const std::shared_ptr<schedulerWaiter>& w) {
    if (!canStartLocked(w->req).first) return false;
    grantLocked(w->req);
    w->signal.fetch_or(kReadyBit, std::memory_order_release);
    w->signal.notify_one();
    return true;
  });
}

ReleaseFunc SubagentScheduler::makeRelease(AcquireRequest req) {
  // Capturing the shared pointer keeps the scheduler alive until the last copy of the release is
  // gone.
  return onceOnly([self = shared_from_this(), req = std::move(req)] {
    std::lock_guard lock(self->mu_);
    self->deactivateLocked(req);
    self->pumpWaitersLocked();
  });
}

// ---- Operations ---------------------------------------------------------------------------------

base::Result<ReleaseFunc> SubagentScheduler::Acquire(const base::Context& ctx,
                                                     const AcquireRequest& req) {
  std::shared_ptr<schedulerWaiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto [ok, reason] = canStartLocked(req);
    if (ok) {
      grantLocked(req);
      return makeRelease(req);
    }
    // A nested request must not queue: its parent may hold the very slot it would wait for, as
    // with a total limit of 1.
    if (req.Nested) {
      return base::Fail(base::Errorf(
          "subagent concurrency limit reached ({}); nested subagents fail fast to avoid "
          "parent/child slot deadlock",
          reason));
    }
    waiter = std::make_shared<schedulerWaiter>(req);
    waiters_.push_back(waiter);
  }
  {
    // The callback only sets a bit, so it never blocks the cancelling thread; the registration
    // is reset before mu_ is taken again.
    base::CancelRegistration reg = ctx.OnCancel([waiter] {
      waiter->signal.fetch_or(kCancelBit, std::memory_order_release);
      waiter->signal.notify_one();
    });
    while (waiter->signal.load(std::memory_order_acquire) == 0) {
      // wait returns at once if the word is no longer 0, so a bit set between the load and this
      // call is not missed.
      waiter->signal.wait(0, std::memory_order_acquire);
    }
  }
  base::Error err = ctx.Err();
  // The grant was already counted by the pump, so only the release is built here.
  if (!err) return makeRelease(req);  // only the pump wakes a live context's waiter
  std::lock_guard lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) {
    waiters_.erase(it);
  } else if (waiter->signal.load(std::memory_order_relaxed) & kReadyBit) {
    // The pump granted it while the context ended: give the slot back as its release would.
    deactivateLocked(req);
    // The returned slot may fit another waiter, and no release will run for this request to wake
    // it.
    pumpWaitersLocked();
  }
  return base::Fail(err);
}

// Only checks: nothing is recorded, so the answer holds just for the moment of the call.
// ReserveParentWrite is the one that keeps the paths.
base::Error SubagentScheduler::TryClaimWritePaths(const WritePathSet& claim) {
  if (claim.Empty()) return {};
  std::lock_guard lock(mu_);
  return conflictLocked(claim);
}

base::Result<ReleaseFunc> SubagentScheduler::ReserveParentWrite(const WritePathSet& claim) {
  if (claim.Empty()) return noRelease();
  {
    std::lock_guard lock(mu_);
    if (base::Error err = conflictLocked(claim)) return base::Fail(err);
    // Check and insert share one lock, so two overlapping parent writes can't both pass. The
    // reservation uses no slot, but canStartLocked refuses overlapping writers until it is
    // released.
    parent_claims_.push_back(claim);
  }
  return onceOnly([self = shared_from_this(), claim] {
    std::lock_guard lock(self->mu_);
    eraseFirstEqual(self->parent_claims_, claim);
    self->pumpWaitersLocked();
  });
}

std::vector<WritePathSet> SubagentScheduler::ActiveWriterClaims() {
  std::lock_guard lock(mu_);
  std::vector<WritePathSet> out = active_claims_;
  out.insert(out.end(), parent_claims_.begin(), parent_claims_.end());
  return out;
}

SchedulerUsage SubagentScheduler::Usage() {
  std::lock_guard lock(mu_);
  return {active_total_, active_writers_, static_cast<int>(waiters_.size()),
          static_cast<int>(parent_claims_.size())};
}

// ---- A scheduler that may be absent -------------------------------------------------------------

SchedulerLimits Limits(const std::shared_ptr<SubagentScheduler>& s) {
  return s ? s->Limits() : SchedulerLimits{kDefaultMaxSubagents, kDefaultMaxWriters};
}

base::Result<ReleaseFunc> Acquire(const std::shared_ptr<SubagentScheduler>& s,
                                  const base::Context& ctx, const AcquireRequest& req) {
  // Without a scheduler the request is admitted immediately and no limit applies; the caller still
  // gets a callable release.
  return s ? s->Acquire(ctx, req) : noRelease();
}

base::Error TryClaimWritePaths(const std::shared_ptr<SubagentScheduler>& s,
                               const WritePathSet& claim) {
  return s ? s->TryClaimWritePaths(claim) : base::Error();
}

base::Result<ReleaseFunc> ReserveParentWrite(const std::shared_ptr<SubagentScheduler>& s,
                                             const WritePathSet& claim) {
  return s ? s->ReserveParentWrite(claim) : noRelease();
}

std::vector<WritePathSet> ActiveWriterClaims(const std::shared_ptr<SubagentScheduler>& s) {
  return s ? s->ActiveWriterClaims() : std::vector<WritePathSet>{};
}

}  // namespace kestovan::agent
