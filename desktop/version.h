// The desktop program's build values: its version ("dev" would mark a development build, in which
// metrics, telemetry and crash uploads stay off) and its release channel ("stable"; "preview" and
// "canary" are the other channels).
#pragma once

#include <string_view>

namespace kestovan::desktop {

inline constexpr std::string_view kProgramVersion = "v1.19.3";
inline constexpr std::string_view kBuildChannel = "stable";

}  // namespace kestovan::desktop
