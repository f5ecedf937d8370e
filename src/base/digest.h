// SHA-256 digests and lower-case hex: the one copy every package uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestovan::base {

// The 32 raw digest bytes of data ("" only when the digest cannot be made, i.e. out of memory).
std::string Sha256(std::string_view data);
// Lower-case hex of the first `bytes` digest bytes (all 32 by default).
std::string Sha256Hex(std::string_view data, size_t bytes = 32);
// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);

// The FNV-1a hashes of data (32 and 64 bits). Passing the hash of a first text as `h` continues it
// over data, so Fnv1a32(b, Fnv1a32(a)) is the hash of a followed by b.
inline constexpr uint32_t kFnv1a32Offset = 2166136261u;
inline constexpr uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
constexpr uint32_t Fnv1a32(std::string_view data, uint32_t h = kFnv1a32Offset) {
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}
constexpr uint64_t Fnv1a64(std::string_view data, uint64_t h = kFnv1a64Offset) {
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace kestovan::base
