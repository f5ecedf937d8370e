// Side files of a session: the cleanup-pending test, and the removal of lease and lock files that
// no live runtime holds.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestovan::session {

// Something exists at the transcript's cleanup-pending marker path.
bool IsCleanupPending(std::string_view transcript);
// The path is not blank and no cleanup is pending for it.
bool IsVisibleSession(std::string_view transcript);

// Deletes the transcript's ".lease.lock" file (at lease_lock_path) unless its lease is claimed in
// this process or another handle holds the file. Nothing to do is no error.
base::Error removeStaleSessionLeaseLockSidecar(std::string_view transcript,
                                               std::string_view lease_lock_path);
// Deletes the transcript's ".lock" file (at lock_path) unless its lease is claimed in this
// process or held by another runtime, or another handle holds the file.
base::Error removeStaleSessionLockSidecar(std::string_view transcript, std::string_view lock_path);

}  // namespace kestovan::session
