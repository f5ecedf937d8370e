/*
 * Keeps a private copy of the environment in one map guarded by a reader-writer lock. The first
 * call of any accessor builds the map from environ; from then on reads share the lock, changes
 * take it alone, and the C library's environment is left as it was. Results are copies, so they
 * stay valid after the lock is released. LookPath searches the PATH of this map.
 */
#include "base/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace kestovan::base::env {

namespace {

struct Store {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> vars;
  Store() {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      // Splits at the first '=', so "A=1=2" gives A the value "1=2". emplace keeps the first of
      // two entries with the same name.
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  auto& s = TheStore();
  std::shared_lock lock(s.mu);
  auto it = s.vars.find(name);
  if (it == s.vars.end()) return std::nullopt;
  return it->second;
}

std::string Get(std::string_view name) { return Lookup(name).value_or(std::string()); }

void Set(std::string_view name, std::string_view value) {
  auto& s = TheStore();
  std::unique_lock lock(s.mu);
  s.vars.insert_or_assign(std::string(name), std::string(value));
}

void Unset(std::string_view name) {
  auto& s = TheStore();
  std::unique_lock lock(s.mu);
  auto it = s.vars.find(name);
  if (it != s.vars.end()) s.vars.erase(it);
}

std::map<std::string, std::string> Snapshot() {
  auto& s = TheStore();
  std::shared_lock lock(s.mu);
  return {s.vars.begin(), s.vars.end()};
}

std::vector<std::string> ToEnviron(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> Environ() { return ToEnviron(Snapshot()); }

// Saving and replacing happen under one lock, so no other thread changes the map in between.
// Nested overrides must end in reverse order, and the destructor discards any Set made meanwhile.
ScopedOverride::ScopedOverride(std::map<std::string, std::string> vars) {
  auto& s = TheStore();
  std::unique_lock lock(s.mu);
  saved_ = {s.vars.begin(), s.vars.end()};
  s.vars = {vars.begin(), vars.end()};
}

ScopedOverride::~ScopedOverride() {
  auto& s = TheStore();
  std::unique_lock lock(s.mu);
  s.vars = {saved_.begin(), saved_.end()};
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // Folders often carry the execute bit too, hence the regular-file test.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return std::nullopt;
  }
  const std::string dirs = Get("PATH");
  size_t i = 0;
  // With <= the last entry is handled as well: for "/bin:/usr/bin" (13 bytes) i goes 0, 5, 14 and
  // the loop ends.
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string_view dir = std::string_view(dirs).substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kestovan::base::env
