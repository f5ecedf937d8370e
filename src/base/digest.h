// SHA-256 digests and lower-case hex: the one copy every package uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestovan::base {

// The 32 raw digest bytes of data ("" only when the digest cannot be made, i.e. out of memory).
std::string Sha256(std::string_view data);
// Lower-case hex of the first `bytes` digest bytes (all 32 by default).
std::string Sha256Hex(std::string_view data, size_t bytes = 32);
// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace kestovan::base
