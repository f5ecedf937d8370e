// The environment child processes inherit, the registry of credential variable names that never
// reach a child, and the subprocess filtering switch of the [secrets] configuration table.
//
// Every launcher of a child process builds the child's environment from ProcessEnv: registered
// credential variables (the names the configuration declares for provider keys) never reach a
// child, and with subprocess filtering on neither do variables whose names look sensitive.
//
// Names are compared by the platform's rules: exactly on POSIX systems, where "path" and "PATH"
// are two variables, without regard to ASCII case on Windows. The variables every child needs to
// run (PATH, HOME, LANG, ...) are never registered, whatever a configuration declares.
//
// This package sits below the process layer and needs nothing but base: starting a child must
// not pull in the network or regular-expression libraries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::childenv {

// How a platform compares environment variable names.
enum class EnvNameRules {
  POSIX,    // exactly
  Windows,  // ignoring ASCII letter case
};
// The rules of the platform this program runs on.
inline constexpr EnvNameRules kHostEnvNameRules = EnvNameRules::POSIX;

// The form a name is registered and looked up in: trimmed, and upper-cased under Windows rules.
std::string EnvNameKey(std::string_view name, EnvNameRules rules);

// Whether every child process needs the variable, so registration never removes it: PATH, HOME,
// USER, LOGNAME, SHELL, LANG, LANGUAGE, LC_*, TERM, TZ, TMPDIR, PWD, XDG_*, DISPLAY,
// WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and SSH_AUTH_SOCK (the name trimmed, compared by the
// rules).
bool EssentialEnvName(std::string_view name, EnvNameRules rules);

// Adds names to the process-wide set of credential variable names (EnvNameKey under the host's
// rules); blank names and essential ones (EssentialEnvName) are skipped. The set only grows.
void RegisterCredentialEnvKeys(const std::vector<std::string>& names);
// Whether name (as EnvNameKey gives it under the host's rules) is in that set.
bool RegisteredCredentialEnvKey(std::string_view name);

// True when the trimmed name is non-empty and looks like a credential: it has a part, bounded by
// its start or end or by "_" or "-", that is api key, access key or private key (with or without
// one "_" or "-" inside), secret, token, password or passwd, ignoring letter case; or a part pwd
// after a "_" or "-" ("API_KEY", "GH_TOKEN", "DB_PASSWORD", "USER_PWD", ...). "PWD" itself is not
// sensitive.
bool EnvKeySensitive(std::string_view name);

// The KEY=VALUE entries whose key is neither sensitive nor registered (compared by the host's
// rules), in their order. Entries without "=" are dropped.
std::vector<std::string> FilterEnv(const std::vector<std::string>& env);

// The current process environment (from the environment facade) prepared for a child process:
// FilterEnv of it with subprocess filtering on; otherwise every entry whose key is not a
// registered credential name.
std::vector<std::string> ProcessEnv();

// Subprocess filtering (key "filter_subprocess_env" of the [secrets] table), off at start; runtime
// assembly sets it from the configuration.
void SetFilterSubprocessEnv(bool on);
bool FilterSubprocessEnv();

}  // namespace kestovan::childenv
