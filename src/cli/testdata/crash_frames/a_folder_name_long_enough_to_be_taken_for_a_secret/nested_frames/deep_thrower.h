// A function in a source file far down a folder tree, for the crash capture's end-to-end test: its
// report must still name it by its file and line.
#pragma once

#include <stdexcept>
#include <string>

namespace kestovan::cli::crashtest {

// The line of the throw below.
inline constexpr int kDeepThrowLine = __LINE__ + 5;

[[gnu::noinline]] inline void ThrowFromDeepFrame(const char* text) {
  std::string message = text;
  asm volatile("" ::: "memory");
  throw std::runtime_error(message);
}

}  // namespace kestovan::cli::crashtest
