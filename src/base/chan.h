// Channels between threads. Capacity 0 hands each item over: Send returns once a receiver took it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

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
      cv_.wait(lock, [&] { return closed_ || ctx.Done() || items_.size() < capacity_; });
      if (closed_ || ctx.Done()) return false;
      items_.push_back({next_id_++, std::move(v)});
      cv_.notify_all();
      return true;
    }
    if (closed_ || ctx.Done()) return false;
    uint64_t id = next_id_++;
    items_.push_back({id, std::move(v), true});
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_through_ >= id || closed_ || ctx.Done(); });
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
    cv_.notify_all();
    return false;
  }

  // Sends without waiting: true when there was room, or (capacity 0) a receiver already waiting.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? items_.size() >= capacity_ : waiting_receivers_ <= items_.size()) {
      return false;
    }
    items_.push_back({next_id_++, std::move(v)});
    cv_.notify_all();
    return true;
  }

  // The next item; empty once the channel is closed and drained, or when ctx ends first.
  std::optional<T> Recv(const Context& ctx = Context()) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    --waiting_receivers_;
    if (items_.empty() || ctx.Done()) return std::nullopt;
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
    cv_.notify_all();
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

  T TakeFront() {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.id > taken_through_) taken_through_ = item.id;
    cv_.notify_all();
    return std::move(item.value);
  }

  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  uint64_t next_id_ = 1;
  uint64_t taken_through_ = 0;
  uint64_t taken_at_close_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

template <typename T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <typename T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace kestovan::base
