// The client's own tasks: taking host notifications off the connection, putting session events
// back into sequence order and handing them to the callbacks, renewing the lease, and closing.
#include <any>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_members.h"
#include "remote/protocol/registry.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/client/internal.h"

namespace kestovan::remote::workbench::client {

namespace {

// The "kind" of an event wire record; empty when it has none.
std::string eventKind(const protocol::RawJSON& event) {
  std::vector<std::optional<std::string_view>> members;
  std::string kind;
  if (!base::jsondecode::ScanMembers(event.text, {"kind"}, members) ||
      !base::jsondecode::DecodeStringMember(members[0], kind)) {
    return "";
  }
  return kind;
}

// The local resync that stands for lost notifications, built from the projection.
protocol::SessionResyncRequired overflowResyncFrom(const State& s) {
  protocol::SessionResyncRequired r;
  r.SubscriptionID = s.SubscriptionID;
  r.HostEpoch = s.HostEpoch;
  r.Target = s.Target;
  r.RuntimeEpoch = s.RuntimeEpoch;
  r.LastSeq = 0;
  r.Reason = "queue_overflow";
  return r;
}

}  // namespace

// ---- notifications

void Client::registerNotifications() {
  // Each handler runs on the connection's one notification task, in arrival order. A
  // notification that does not decode is dropped.
  conn_->HandleNotify("session/event", [this](const base::Context&, std::string_view raw) {
    base::Result<std::any> v = protocol::DecodeNotificationParams("session/event", raw);
    if (!v) return;
    auto* ev = std::any_cast<protocol::SessionEvent>(&*v);
    if (ev != nullptr) enqueue(notification{std::move(*ev)});
  });
  conn_->HandleNotify("session/resync_required", [this](const base::Context&,
                                                        std::string_view raw) {
    base::Result<std::any> v = protocol::DecodeNotificationParams("session/resync_required", raw);
    if (!v) return;
    auto* r = std::any_cast<protocol::SessionResyncRequired>(&*v);
    if (r != nullptr) enqueue(notification{std::move(*r)});
  });
  conn_->HandleNotify("catalog/changed", [this](const base::Context&, std::string_view raw) {
    base::Result<std::any> v = protocol::DecodeNotificationParams("catalog/changed", raw);
    if (!v) return;
    auto* c = std::any_cast<protocol::CatalogChanged>(&*v);
    if (c != nullptr) enqueue(notification{std::move(*c)});
  });
}

// Never waits: a full queue loses the notification, and the first loss of an episode makes one
// resync of its own task.
void Client::enqueue(notification n) {
  const bool queued = notifyCh_->TrySend(std::move(n));
  if (!queued) lost();
  if (tuning_.OnEnqueued) tuning_.OnEnqueued(queued);
}

void Client::lost() {
  if (overflowed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    if (!callbacks_.OnResyncRequired) {
      overflowed_.store(false);
      return;
    }
  }
  std::lock_guard tasks(tasksMu_);
  // The previous overflow task has cleared the flag as its last step: it is ending.
  if (overflowTask_.joinable()) overflowTask_.join();
  overflowTask_ = std::jthread([this] { overflowResync(); });
}

void Client::overflowResync() {
  {
    std::lock_guard projection(projectionMu_);
    tellOverflowResync();
  }
  overflowed_.store(false);
}

// The local "queue_overflow" resync, built from the projection; with projectionMu_ held.
void Client::tellOverflowResync() {
  client::State s;
  std::function<void(const protocol::SessionResyncRequired&)> fn;
  {
    std::lock_guard lock(mu_);
    s = state_;
    fn = callbacks_.OnResyncRequired;
  }
  if (fn) fn(overflowResyncFrom(s));
}

void Client::deliveryLoop() {
  while (std::optional<notification> n = notifyCh_->Recv(life_)) {
    if (auto* ev = std::get_if<protocol::SessionEvent>(&n->value)) {
      std::lock_guard projection(projectionMu_);
      deliverEvent(*ev);
    } else if (auto* r = std::get_if<protocol::SessionResyncRequired>(&n->value)) {
      std::lock_guard projection(projectionMu_);
      reorder_.clear();
      nextSeq_ = r->LastSeq + 1;
      std::function<void(const protocol::SessionResyncRequired&)> fn;
      {
        std::lock_guard lock(mu_);
        fn = callbacks_.OnResyncRequired;
      }
      if (fn) fn(*r);
    } else if (auto* c = std::get_if<protocol::CatalogChanged>(&n->value)) {
      std::function<void(const protocol::CatalogChanged&)> fn;
      {
        std::lock_guard lock(mu_);
        fn = callbacks_.OnCatalogChanged;
      }
      if (fn) fn(*c);
    }
  }
}

// With projectionMu held, on the delivery task.
void Client::deliverEvent(const protocol::SessionEvent& ev) {
  {
    std::lock_guard lock(mu_);
    if (ev.SubscriptionID != state_.SubscriptionID) return;  // not the current subscription
  }
  if (ev.SubscriptionID != lastSub_) {
    lastSub_ = ev.SubscriptionID;
    reorder_.clear();
    nextSeq_ = 1;
  }
  // Below the expected number it would never be delivered: not kept either.
  if (ev.Seq < nextSeq_) return;
  reorder_.insert_or_assign(ev.Seq, ev);
  // Counted only while the event waits behind a gap: the one that fills it lets the buffer drain.
  if (ev.Seq != nextSeq_ && reorder_.size() > kReorderLimit) {
    // A gap that never fills must not grow without bound: the buffer goes, and the desktop is
    // told to resynchronise as after lost notifications.
    reorder_.clear();
    tellOverflowResync();
    return;
  }
  for (auto it = reorder_.find(nextSeq_); it != reorder_.end(); it = reorder_.find(nextSeq_)) {
    protocol::SessionEvent next = std::move(it->second);
    reorder_.erase(it);
    ++nextSeq_;
    std::function<void(const protocol::SessionEvent&)> fn;
    {
      std::lock_guard lock(mu_);
      if (eventKind(next.Event) == "turn_done") {
        completedTurns_.insert(next.TurnID);
        state_.CurrentTurnID.clear();
      }
      fn = callbacks_.OnSessionEvent;
    }
    if (fn) fn(next);
  }
}

// ---- the lease

void Client::leaseLoop(std::chrono::milliseconds interval) {
  if (interval.count() <= 0) return;  // never renewed
  for (;;) {
    if (clock_->Sleep(life_, interval)) return;  // the lifecycle ended
    protocol::HostEpoch epoch;
    std::string lease;
    {
      std::lock_guard lock(mu_);
      epoch = state_.HostEpoch;
      lease = state_.LeaseID;
    }
    base::Result<std::string> raw =
        conn_->Request(life_, "remote/ping", base::Json{{"leaseId", lease}});
    if (life_.Done()) return;
    if (!raw) {
      close(false);
      return;
    }
    base::Result<std::any> ping = protocol::DecodeResult("remote/ping", *raw);
    if (!ping || std::any_cast<const protocol::PingResult&>(*ping).HostEpoch != epoch) {
      close(false);  // a host that restarted is not the one this lease belongs to
      return;
    }
  }
}

// ---- closing

void Client::close(bool by_user) {
  std::string lease;
  std::function<void()> disconnected;
  bool initialized = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    lease = state_.LeaseID;
    disconnected = callbacks_.OnDisconnected;
    initialized = state_.Initialized;
  }
  // "remote/detach" goes out on a task of its own: a write stuck behind a peer that stopped
  // reading must not hold the close, which ends such a write by closing the stream. It gets its
  // own short limit, independent of the lifecycle; the outcome does not matter.
  std::thread detach;
  if (by_user && conn_ != nullptr && !lease.empty()) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), tuning_.DetachLimit, *clock_);
    auto [sent, markSent] = base::WithCancel(ctx);
    detach = std::thread([conn = conn_.get(), ctx, markSent, lease] {
      (void)conn->Request(ctx, "remote/detach", base::Json{{"leaseId", lease}});
      markSent();
    });
    sent.Wait();  // the answer, or the limit
    cancel();
  }
  // The reader's close closes the stream: the serve loop ends and waiting requests (and writes)
  // fail with the connection's closed error. Before the lifecycle ends, so nothing waits on the
  // network meanwhile.
  if (reader_ != nullptr) reader_->Close();
  if (stream_ != nullptr) (void)stream_->Close();
  if (cancel_) cancel_();
  if (broker_ != nullptr) broker_->Close();
  if (detach.joinable()) detach.join();
  if (serving_) {
    // The serve loop ends with the stream; until it has, a request could still be written.
    std::unique_lock lock(servedMu_);
    servedCv_.wait(lock, [&] { return served_; });
  }
  if (!by_user && initialized && disconnected) disconnected();
}

}  // namespace kestovan::remote::workbench::client
