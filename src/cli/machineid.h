// The machine identity key and the machine session ids derived from it. The key (32 random
// bytes, stored raw with mode 0600) lives in "machine-id.key" of the state folder; machine
// clients see sessions only by ids derived from it, never by file names or paths.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::cli {

inline constexpr size_t kMachineKeySize = 32;

// Reads a key file; content of any other length than 32 bytes is "machine identity: invalid key
// length N". A read failure is returned as it is (a missing file keeps its ENOENT).
base::Result<std::string> readMachineIdentityKey(const std::string& path);

// The key of "<dir>/machine-id.key", created on first use. An existing key is read without any
// lock; a missing one is created under the lock file "machine-id.key.lock" (waited for at most 5
// seconds, on clock) after a second look, so that processes starting together share one key. A
// damaged key file is never replaced.
base::Result<std::string> loadMachineIdentityKeyIn(const std::string& dir,
                                                   base::Clock& clock = base::RealClock());
// loadMachineIdentityKeyIn of the state folder (KESTOVAN_STATE_HOME, else the home folder).
base::Result<std::string> loadMachineIdentityKey();

// "session_" and 32 lower-case hex digits: the first 16 bytes of HMAC-SHA-256 under key over the
// 28-byte label and the trimmed branch id. "" for a blank branch id or a key that is not 32
// bytes.
std::string machineSessionIDWithKey(std::string_view branch_id, std::string_view key);

}  // namespace kestovan::cli
