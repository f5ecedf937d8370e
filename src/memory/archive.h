// Test hook of the confined archive move (internal to the package).
#pragma once

namespace kestovan::memory {

// Makes archiving open ".archive" with the O_NOFOLLOW fallback instead of openat2 while it lives
// (tests of kernels without openat2).
class ScopedArchiveWalk {
 public:
  ScopedArchiveWalk();
  ~ScopedArchiveWalk();
  ScopedArchiveWalk(const ScopedArchiveWalk&) = delete;
  ScopedArchiveWalk& operator=(const ScopedArchiveWalk&) = delete;

 private:
  bool saved_;
};

}  // namespace kestovan::memory
