// What the serve command decides about authentication before the server exists: the mode names,
// the loopback test behind the plain-HTTP warning, bcrypt password hashes and generated tokens.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::serve {

// Trimmed and lower-cased; "" is "none"; "none", "token" and "password" are kept; anything else
// fails with "auth mode must be none, token, or password, got \"x\"" (the normalised text).
base::Result<std::string> NormalizeAuthMode(std::string_view mode);

// The warning an authenticated server on a non-loopback address gets; "" for mode "none", for a
// mode that does not normalise and for a loopback address. Only the mode and the address decide.
std::string PlainHTTPAuthWarning(std::string_view mode, std::string_view token,
                                 std::string_view password_hash, bool behind_proxy,
                                 std::string_view addr);

// "localhost" in any letter case or an IP of 127.0.0.0/8 or ::1, given with or without a port
// and brackets. Blank text is not loopback.
bool isLoopbackHost(std::string_view addr);

// The longest password bcrypt reads; the rest of a longer one would be ignored silently.
inline constexpr size_t kMaxPasswordBytes = 72;

// A bcrypt hash ("$2b$12$..."), through the system's crypt library. Passwords over 72 bytes and
// passwords holding a NUL byte are refused before hashing, since either would be cut.
base::Result<std::string> HashPassword(std::string_view password);
// Whether password matches a bcrypt hash ("$2a$", "$2b$" or "$2y$"). False for any other hash
// text, and for a password over 72 bytes or holding a NUL byte, which bcrypt would cut.
bool CheckPassword(std::string_view password, std::string_view hash);

// A token of 32 random bytes in unpadded URL-safe Base64 (43 characters).
base::Result<std::string> GenerateToken();

}  // namespace kestovan::serve
