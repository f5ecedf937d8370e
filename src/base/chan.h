// Channels between threads. Capacity 0 hands each item over: Send returns once a receiver took it.
// A side that waits is woken only by a change it can use: senders and receivers wait on separate
// condition variables, and a change notifies only when someone waits on the other side.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace kestovan::base {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }

  // Sends v; waits for room (or, with capacity 0, for a receiver to take it).
  // False when the channel is closed or ctx ended first (the item is then not delivered).
  bool Send(const Context& ctx, T v) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (!waitForRoom(lock, ctx, 1)) return false;
      items_.push_back({next_id_++, std::move(v)});
      wakeReceivers(1);
      return true;
    }
    if (closed_ || ctx.Done()) return false;
    uint64_t id = next_id_++;
    items_.push_back({id, std::move(v), true});
    wakeReceivers(1);
    ++waiting_senders_;
    send_cv_.wait(lock, [&] { return taken_through_ >= id || closed_ || ctx.Done(); });
    --waiting_senders_;
    // Items leave the queue in order, so an id at or below the last one taken was taken. Once
    // closed, later takes are of TrySend items, which do not count for offers Close dropped.
    if ((closed_ ? taken_at_close_ : taken_through_) >= id) return true;
    // Not taken: withdraw the offer.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->id == id) {
        items_.erase(it);
        break;
      }
    }
    return false;
  }

  // Sends every item of items in order, under one lock and with one wake of the receivers for
  // as many as there is room for at a time; waits for room as Send does. True when all were
  // delivered; items is then empty. False when the channel closed or ctx ended first: items then
  // holds exactly those not delivered. With capacity 0 each item is handed over by Send, and the
  // one whose hand-over failed is dropped (items holds those after it).
  bool SendAll(const Context& ctx, std::vector<T>& items) {
    if (items.empty()) return !Closed() && !ctx.Done();
    size_t sent = 0;
    bool all = true;
    if (capacity_ == 0) {
      for (; sent < items.size(); ++sent) {
        if (!Send(ctx, std::move(items[sent]))) {
          all = false;
          ++sent;  // dropped with its hand-over
          break;
        }
      }
    } else {
      auto reg = ctx.OnCancel([this] { Wake(); });
      std::unique_lock lock(mu_);
      while (sent < items.size()) {
        if (closed_ || ctx.Done()) break;
        const size_t n = std::min(items.size() - sent, capacity_ - items_.size());
        if (n > 0) {
          for (size_t i = 0; i < n; ++i) items_.push_back({next_id_++, std::move(items[sent + i])});
          sent += n;
          wakeReceivers(n);
          continue;
        }
        // Full: waiting for half the capacity (or the rest of the batch) wakes this sender once
        // per half a buffer the receivers drain, not once per item they take.
        if (!waitForRoom(lock, ctx, std::min(items.size() - sent, sendWakeRoom()))) break;
      }
      all = sent == items.size();
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(sent));
    return all;
  }

  // Sends without waiting: true when there was room, or (capacity 0) a receiver already waiting.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? items_.size() >= capacity_ : waiting_receivers_ <= items_.size()) {
      return false;
    }
    items_.push_back({next_id_++, std::move(v)});
    wakeReceivers(1);
    return true;
  }

  // The next item; empty once the channel is closed and drained, or when ctx ends first.
  std::optional<T> Recv(const Context& ctx = Context()) {
    CancelRegistration reg;  // released after the lock: its callback takes the lock
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      // Only a receiver that waits watches ctx.
      lock.unlock();
      reg = ctx.OnCancel([this] { Wake(); });
      lock.lock();
      ++waiting_receivers_;
      recv_cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
      --waiting_receivers_;
    }
    if (items_.empty() || ctx.Done()) {
      // A wake this receiver does not use goes on to another one.
      if (!items_.empty() && waiting_receivers_ > 0) recv_cv_.notify_one();
      return std::nullopt;
    }
    return TakeFront();
  }

  // The next item when one is ready now.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeFront();
  }

  // After Close, sends fail and receivers drain what is buffered, then get nothing.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (capacity_ == 0) {
      // Pending hand-overs fail; items TrySend already reported as sent stay to be drained.
      taken_at_close_ = taken_through_;
      std::erase_if(items_, [](const Item& item) { return item.offer; });
    }
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Number of buffered items.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    uint64_t id;
    T value;
    bool offer = false;  // capacity 0: a Send is waiting for this item to be taken
  };

  // The room a waiting SendAll asks for at most.
  size_t sendWakeRoom() const { return std::max<size_t>(1, capacity_ / 2); }

  // Capacity > 0: waits until want items fit (want <= sendWakeRoom()). False when the channel
  // closed or ctx ended first.
  bool waitForRoom(std::unique_lock<std::mutex>& lock, const Context& ctx, size_t want) {
    auto ready = [&] { return closed_ || ctx.Done() || capacity_ - items_.size() >= want; };
    if (!ready()) {
      ++waiting_senders_;
      send_cv_.wait(lock, ready);
      --waiting_senders_;
    }
    if (closed_ || ctx.Done()) {
      // A wake this sender does not use goes on to the others.
      if (waiting_senders_ > 0 && items_.size() < capacity_) send_cv_.notify_all();
      return false;
    }
    return true;
  }

  // n items were added.
  void wakeReceivers(size_t n) {
    if (waiting_receivers_ == 0) return;
    if (n == 1) {
      recv_cv_.notify_one();
    } else {
      recv_cv_.notify_all();
    }
  }

  T TakeFront() {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.id > taken_through_) taken_through_ = item.id;
    if (waiting_senders_ > 0) {
      if (capacity_ == 0) {
        if (item.offer) send_cv_.notify_all();  // each sender waits for its own offer
      } else {
        // Senders wait for one free place (Send) or for sendWakeRoom() places (SendAll); the
        // room grows by one per take, so it passes both marks.
        const size_t room = capacity_ - items_.size();
        if (room == 1 || room == sendWakeRoom()) send_cv_.notify_all();
      }
    }
    return std::move(item.value);
  }

  void Wake() {
    std::lock_guard lock(mu_);
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;  // receivers wait for items
  std::condition_variable send_cv_;  // senders wait for room, or for their offer to be taken
  std::deque<Item> items_;
  uint64_t next_id_ = 1;
  uint64_t taken_through_ = 0;
  uint64_t taken_at_close_ = 0;
  size_t waiting_receivers_ = 0;
  size_t waiting_senders_ = 0;
  bool closed_ = false;
};

template <typename T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <typename T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace kestovan::base
