#include "childenv/childenv.h"

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/env.h"
#include "base/format.h"

namespace kestovan::childenv {

namespace {

bool isNameSeparator(char c) { return c == '_' || c == '-'; }

// How many bytes of s at i spell the lower-case ASCII letter `letter`, ignoring case; 0 for none.
// Besides its two ASCII forms a letter may be the one other character whose Unicode case folding
// is that letter: KELVIN SIGN for k, LATIN SMALL LETTER LONG S for s, so that a name spelled with
// them is as sensitive as its ASCII spelling.
size_t letterAt(std::string_view s, size_t i, char letter) {
  if (i >= s.size()) return 0;
  if (s[i] == letter || s[i] == letter - ('a' - 'A')) return 1;
  std::string_view other = letter == 'k'   ? "\xE2\x84\xAA"  // U+212A
                           : letter == 's' ? "\xC5\xBF"      // U+017F
                                           : "";
  return !other.empty() && s.substr(i).starts_with(other) ? other.size() : 0;
}

// The parts of a name that make it sensitive; "?" stands for an optional "_" or "-".
constexpr std::string_view kSensitiveParts[] = {
    "api?key", "access?key", "private?key", "secret", "token", "password", "passwd",
};
// A part that counts only after a separator: "PWD" and "OLDPWD" are the shell's folders.
constexpr std::string_view kSensitiveSuffixPart = "pwd";

// Where part ends when it is spelled in s from i, else npos.
size_t partEnd(std::string_view s, size_t i, std::string_view part) {
  for (char p : part) {
    if (p == '?') {
      if (i < s.size() && isNameSeparator(s[i])) ++i;
      continue;
    }
    size_t n = letterAt(s, i, p);
    if (n == 0) return std::string_view::npos;
    i += n;
  }
  return i;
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

// The entries that have an "=" and whose key drop(key) does not reject, in their order.
template <typename Drop>
std::vector<std::string> keptEntries(const std::vector<std::string>& env, Drop drop) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (drop(std::string_view(entry).substr(0, eq))) continue;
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
  // A part runs from the start or a separator to the end or a separator.
  auto endsPart = [&](size_t end) {
    return end != std::string_view::npos &&
           (end == trimmed.size() || isNameSeparator(trimmed[end]));
  };
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const bool after_separator = i > 0 && isNameSeparator(trimmed[i - 1]);
    if (i > 0 && !after_separator) continue;
    for (std::string_view part : kSensitiveParts) {
      if (endsPart(partEnd(trimmed, i, part))) return true;
    }
    if (after_separator && endsPart(partEnd(trimmed, i, kSensitiveSuffixPart))) return true;
  }
  return false;
}

std::vector<std::string> FilterEnv(const std::vector<std::string>& env) {
  return keptEntries(env, [](std::string_view key) {
    return EnvKeySensitive(key) || RegisteredCredentialEnvKey(key);
  });
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env = base::env::Environ();
  if (FilterSubprocessEnv()) return FilterEnv(env);
  return keptEntries(env, RegisteredCredentialEnvKey);
}

void SetFilterSubprocessEnv(bool on) { filter_subprocess_env.store(on); }
bool FilterSubprocessEnv() { return filter_subprocess_env.load(); }

}  // namespace kestovan::childenv
