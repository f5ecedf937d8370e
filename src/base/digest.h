// SHA-256 digests, HMAC-SHA-256 and lower-case hex: the one copy every package uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::base {

// The 32 raw digest bytes of data ("" only when the digest cannot be made, i.e. out of memory).
std::string Sha256(std::string_view data);
// Lower-case hex of the first `bytes` digest bytes (all 32 by default).
std::string Sha256Hex(std::string_view data, size_t bytes = 32);
// The 32 raw bytes of HMAC-SHA-256 of data under key ("" only when it cannot be made).
std::string HmacSha256(std::string_view key, std::string_view data);
// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);
// Whether a and b are equal, in a time that does not depend on where they differ (secrets and
// tokens); texts of different lengths never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// The bytes of hex text (digits in either letter case); std::nullopt for an odd length or a byte
// that is not a hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// An incremental SHA-256 over data written in pieces. Sum gives the digest of everything written
// so far and leaves the running state as it was, so writing may go on (a digest of every prefix
// costs one pass). A copy continues independently from the same state. Not for concurrent use.
class Sha256Hasher {
 public:
  using Sum256 = std::array<unsigned char, 32>;

  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);

  void Write(std::string_view data);
  void Write(char c) { Write(std::string_view(&c, 1)); }
  // The digest of all data written so far.
  Sum256 Sum() const;
  // Forgets everything written.
  void Reset();

 private:
  struct Ctx;
  Ctx* ctx_;
};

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
