// Optional members of a JSON object: each is written only when its value is not the zero value
// (an empty text or list, 0, false), so a record's JSON leaves out what it does not carry.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace kestovan::base {

inline void PutText(Json& j, const char* key, std::string_view v) {
  if (!v.empty()) j[key] = std::string(v);
}
template <class N>
requires(std::is_arithmetic_v<N> &&
         !std::is_same_v<N, bool>) inline void PutNumber(Json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
inline void PutTrue(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
inline void PutTexts(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace kestovan::base
