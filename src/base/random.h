// Cryptographic random bytes from the kernel (getrandom(2)): the one source every package draws
// nonces, tokens and identifiers from.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kestovan::base {

// Fills buf with n bytes. Short reads and interruptions are retried; any other failure of the
// source is returned as "getrandom: <cause>" and leaves buf partly filled.
Error FillRandom(void* buf, size_t n);
// n random bytes.
Result<std::string> RandomBytes(size_t n);
// The lower-case hex text of n random bytes (2n digits).
Result<std::string> RandomHex(size_t n);

}  // namespace kestovan::base
