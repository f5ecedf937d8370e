#include "secrets/env.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/env.h"
#include "base/format.h"

namespace kestovan::secrets {

namespace {

const RE2& SensitiveNamePattern() {
  static const RE2 re(
      R"((?i)((^|[_-])(api[_-]?key|access[_-]?key|private[_-]?key|secret|token|password|passwd)([_-]|$)|[_-]pwd([_-]|$)))");
  return re;
}

// Credential variable names declared by the configuration: written by every runtime build, read
// by every child environment. Stored as EnvNameKey under the host's rules.
struct Registry {
  std::shared_mutex mu;
  std::set<std::string, std::less<>> names;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::atomic<bool> filter_subprocess_env{false};
std::atomic<bool> protect_sensitive_files{false};

// Entries with an "=" whose key is not a registered credential name.
std::vector<std::string> FilterRegisteredCredentialEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (RegisteredCredentialEnvKey(std::string_view(entry).substr(0, eq))) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace

bool RegisteredCredentialEnvKey(std::string_view name) {
  std::string key = EnvNameKey(name, kHostEnvNameRules);
  if (key.empty()) return false;
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.names.contains(key);
}

std::string EnvNameKey(std::string_view name, EnvNameRules rules) {
  std::string_view trimmed = base::TrimSpace(name);
  if (rules == EnvNameRules::Windows) return base::ToUpperASCII(trimmed);
  return std::string(trimmed);
}

bool EssentialEnvName(std::string_view name, EnvNameRules rules) {
  static constexpr std::string_view kNames[] = {
      "PATH",
      "HOME",
      "USER",
      "LOGNAME",
      "SHELL",
      "TMPDIR",
      "PWD",
      "LANG",
      "LANGUAGE",
      "TERM",
      "TZ",
      "DISPLAY",
      "WAYLAND_DISPLAY",
      "DBUS_SESSION_BUS_ADDRESS",
      "SSH_AUTH_SOCK",
  };
  static constexpr std::string_view kPrefixes[] = {"LC_", "XDG_"};
  // Under Windows rules the key is upper-cased already; under POSIX rules only the exact spelling
  // names these variables.
  const std::string key = EnvNameKey(name, rules);
  for (std::string_view n : kNames) {
    if (key == n) return true;
  }
  for (std::string_view p : kPrefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

void RegisterCredentialEnvKeys(const std::vector<std::string>& names) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  for (const auto& name : names) {
    std::string key = EnvNameKey(name, kHostEnvNameRules);
    if (key.empty() || EssentialEnvName(key, kHostEnvNameRules)) continue;
    r.names.insert(std::move(key));
  }
}

bool EnvKeySensitive(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return false;
  return RE2::PartialMatch(trimmed, SensitiveNamePattern());
}

std::vector<std::string> FilterEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(entry).substr(0, eq);
    if (EnvKeySensitive(key) || RegisteredCredentialEnvKey(key)) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env = base::env::Environ();
  if (FilterSubprocessEnv()) return FilterEnv(env);
  return FilterRegisteredCredentialEnv(env);
}

void SetFilterSubprocessEnv(bool on) { filter_subprocess_env.store(on); }
bool FilterSubprocessEnv() { return filter_subprocess_env.load(); }
void SetProtectSensitiveFiles(bool on) { protect_sensitive_files.store(on); }
bool ProtectSensitiveFiles() { return protect_sensitive_files.load(); }

}  // namespace kestovan::secrets
