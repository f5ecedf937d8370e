// The environment child processes inherit, and the two process-wide switches of the [secrets]
// configuration table.
//
// Every launcher of a child process builds the child's environment from ProcessEnv: registered
// credential variables (the names the configuration declares for provider keys) never reach a
// child, and with subprocess filtering on neither do variables whose names look sensitive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::secrets {

// Adds names to the process-wide set of credential variable names (trimmed, upper-cased; blank
// names are skipped). The set only grows.
void RegisterCredentialEnvKeys(const std::vector<std::string>& names);

// True when the trimmed name is non-empty and looks like a credential ("API_KEY", "GH_TOKEN",
// "DB_PASSWORD", "USER_PWD", ...). "PWD" itself is not sensitive.
bool EnvKeySensitive(std::string_view name);

// The KEY=VALUE entries whose key is neither sensitive nor registered, in their order. Entries
// without "=" are dropped.
std::vector<std::string> FilterEnv(const std::vector<std::string>& env);

// The current process environment (from the environment facade) prepared for a child process:
// FilterEnv of it with subprocess filtering on; otherwise every entry whose key is not a
// registered credential name.
std::vector<std::string> ProcessEnv();

// The [secrets] switches, both off at start; runtime assembly sets them from the configuration.
void SetFilterSubprocessEnv(bool on);
bool FilterSubprocessEnv();
void SetProtectSensitiveFiles(bool on);
bool ProtectSensitiveFiles();

}  // namespace kestovan::secrets
