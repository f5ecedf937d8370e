// Small text helpers shared by the evidence sources (ASCII case rules of the command tables).
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace kestovan::evidence::internal {

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

template <size_t N>
bool In(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

template <size_t N>
bool InFold(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view x) { return EqualFold(s, x); });
}

inline bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
inline bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

inline std::string Slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// `candidate` is `path` or ends with "/" followed by it (both in forward-slash form).
inline bool NamesPath(std::string_view candidate, std::string_view path) {
  return candidate == path || (candidate.size() > path.size() && EndsWith(candidate, path) &&
                               candidate[candidate.size() - path.size() - 1] == '/');
}

}  // namespace kestovan::evidence::internal
