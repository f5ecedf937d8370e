// Base64 (RFC 4648): the standard alphabet with padding (section 4) and the URL-safe alphabet
// without padding (section 5, for texts carried inside escape sequences and names): the one
// encoder and decoder of each that every package uses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::base {

// The standard Base64 text of bytes, padded.
std::string Base64Encode(std::string_view bytes);

// The bytes of a standard, padded Base64 text. CR and LF anywhere are skipped (pasted and
// line-wrapped texts); any other byte outside the alphabet, a misplaced "=", or a length that is
// not a multiple of four fails with "illegal base64 data at input byte N" (N counts every input
// byte, CR and LF included). Bits left over after the last full byte are ignored.
Result<std::string> Base64Decode(std::string_view text);

// The URL-safe Base64 text of bytes ("-" and "_" for "+" and "/"), without padding.
std::string Base64RawURLEncode(std::string_view bytes);

// The bytes of a URL-safe Base64 text without padding. Nothing is skipped: any byte outside the
// URL-safe alphabet ("=" included) or a length that leaves a single character in the last
// quantum fails with "illegal base64 data at input byte N". Bits left over after the last full
// byte are ignored.
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace kestovan::base
