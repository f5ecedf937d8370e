// Text builders for tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestovan::testsupport {

// s written n times.
inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; ++k) out += s;
  return out;
}

}  // namespace kestovan::testsupport
