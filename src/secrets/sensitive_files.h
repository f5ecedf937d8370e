// Sensitive-file protection (key "protect_sensitive_files" of the [secrets] configuration table):
// a process-wide switch, off at start, that runtime assembly sets from the configuration and the
// file-reading, search and listing tools read to hide credential files. A plain atomic, safe from
// any thread.
#pragma once

namespace kestovan::secrets {

void SetProtectSensitiveFiles(bool on);
bool ProtectSensitiveFiles();

}  // namespace kestovan::secrets
