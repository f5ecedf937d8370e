/*
 * Keeps one process-wide flag behind a setter and a getter, so callers never touch the atomic
 * itself.
 */
#include "secrets/sensitive_files.h"

#include <atomic>

namespace kestovan::secrets {

namespace {

std::atomic<bool> protect_sensitive_files{false};

}  // namespace

void SetProtectSensitiveFiles(bool on) { protect_sensitive_files.store(on); }
bool ProtectSensitiveFiles() { return protect_sensitive_files.load(); }

}  // namespace kestovan::secrets
