// Text helpers of the package (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::command {

// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// The words of s between runs of Unicode white space (no quoting).
std::vector<std::string> splitFields(std::string_view s);

}  // namespace kestovan::command
