// The operating system and processor the program was built for, in the names the rest of the
// system uses for them ("linux", "darwin", "windows"; "amd64", "arm64", ...): diagnostics, the
// system prompt's platform line, usage pings and release downloads all name the build this way.
#pragma once

#include <string_view>

namespace kestovan::base {

// The operating system of the build: "windows", "darwin", else "linux".
constexpr std::string_view HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The processor architecture of the build: "amd64", "arm64", "386", "arm", else "unknown".
constexpr std::string_view HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace kestovan::base
