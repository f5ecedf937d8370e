// What the host and client ends of the provider broker share: the method names and the task set.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestovan::remote::broker {

inline constexpr std::string_view kMethodCatalog = "broker/catalog";
inline constexpr std::string_view kMethodOpen = "broker/stream/open";
inline constexpr std::string_view kMethodCancel = "broker/stream/cancel";
inline constexpr std::string_view kMethodChunk = "broker/stream/chunk";
inline constexpr std::string_view kMethodEnd = "broker/stream/end";
inline constexpr std::string_view kMethodCatalogChanged = "broker/catalog-changed";

// Threads owned by one side of the broker: finished ones are joined when the next one starts,
// the rest when the set closes. Closed, it starts nothing more.
class taskSet {
 public:
  ~taskSet() { Close(); }

  bool Go(std::function<void()> fn) {
    std::vector<std::jthread> reaped;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      for (uint64_t id : finished_) {
        auto it = threads_.find(id);
        if (it != threads_.end()) {
          reaped.push_back(std::move(it->second));
          threads_.erase(it);
        }
      }
      finished_.clear();
      const uint64_t id = next_++;
      threads_.emplace(id, std::jthread([this, id, fn = std::move(fn)] {
                         fn();
                         std::lock_guard done(mu_);
                         if (!closed_) finished_.push_back(id);
                       }));
    }
    return true;  // reaped threads are joined here, outside the lock
  }

  size_t Running() const {
    std::lock_guard lock(mu_);
    return threads_.size() - finished_.size();
  }

  void Close() {
    std::unordered_map<uint64_t, std::jthread> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(threads_);
      finished_.clear();
    }
    all.clear();  // joins
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace kestovan::remote::broker
