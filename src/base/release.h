// Releaser: the holder of something taken that must be given back (a lock, a lock file, pinned
// paths, a token). It gives it back when it goes out of scope, so every way out of a function
// releases it, and a dropped holder cannot leak what it holds.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace kestovan::base {

class [[nodiscard]] Releaser {
 public:
  // Holds nothing.
  Releaser() = default;
  // Holds what `release` gives back; it runs at most once.
  explicit Releaser(std::move_only_function<void()> release) : release_(std::move(release)) {}

  Releaser(Releaser&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  // Gives back what this one holds, then takes over other's.
  Releaser& operator=(Releaser&& other) noexcept {
    if (this != &other) {
      Release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser() { Release(); }

  // Gives it back now. Later calls, and the destructor, do nothing.
  void Release() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

  // Whether something is still held.
  bool Held() const { return static_cast<bool>(release_); }

 private:
  std::move_only_function<void()> release_;
};

// One holder of several: they are given back in the order given (the first first).
template <typename... Parts>
requires(std::is_same_v<Parts, Releaser>&&...) Releaser InOrder(Parts... parts) {
  return Releaser([... parts = std::move(parts)]() mutable { (parts.Release(), ...); });
}

}  // namespace kestovan::base
