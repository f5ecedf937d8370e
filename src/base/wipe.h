// Wiping secrets (passwords, keys) out of memory before the storage is freed or reused. The
// compiler may drop a plain memset of memory that is not read again; explicit_bzero it may not.
#pragma once

#include <string.h>

#include <string>

namespace kestovan::base {

// Zeroes every byte s can hold, not only its current size: a moved-from or shortened string
// still holds what it held. s keeps its size (now zero bytes); clear it if needed.
inline void WipeString(std::string& s) { explicit_bzero(s.data(), s.capacity()); }

// Wipes the string when it goes away, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { WipeString(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace kestovan::base
