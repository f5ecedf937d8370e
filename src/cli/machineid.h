// The machine identity key and the machine session ids derived from it. The key (32 random
// bytes) lives in "machine-id.key" of the user support folder; machine clients see sessions only
// by ids derived from it, never by the session ids themselves.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::cli {

inline constexpr size_t kMachineKeySize = 32;

// Loads the key of "<dir>/machine-id.key", creating it (0600) when there is none, under a file
// lock. A key file of another size is an error: "machine identity key <path>: expected 32 bytes,
// found N".
base::Result<std::string> loadMachineIdentityKeyIn(const std::string& dir);
// loadMachineIdentityKeyIn of the user support folder.
base::Result<std::string> loadMachineIdentityKey();

// "session_" and 32 lower-case hex digits: the first 16 bytes of HMAC-SHA-256 under key over the
// label "kestovan machine session id v1", a NUL byte and the trimmed session id. "" for a blank
// id or a key that is not 32 bytes.
std::string machineSessionIDWithKey(std::string_view session_id, std::string_view key);

}  // namespace kestovan::cli
