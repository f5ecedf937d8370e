// The process environment, behind one lock. Every read and write of environment variables goes
// through here: concurrent setenv/getenv is undefined behaviour in glibc, so the real environment
// is read once at first use and never modified afterwards. Child processes receive an explicit
// environment built from this map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::base::env {

// The value of name, when set (even to the empty string).
std::optional<std::string> Lookup(std::string_view name);
// The value of name, or "" when unset.
std::string Get(std::string_view name);
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);
// A copy of the whole environment.
std::map<std::string, std::string> Snapshot();
// The environment as "NAME=value" entries, sorted by name, for a child process.
std::vector<std::string> Environ();
// Builds "NAME=value" entries from a map.
std::vector<std::string> ToEnviron(const std::map<std::string, std::string>& vars);

// The program `name` names: a name with a "/" is checked as it is; any other is the first
// executable regular file of that name in the absolute folders of PATH (relative and empty entries
// are skipped, so nothing in the working folder is picked up by accident). None when not found.
std::optional<std::string> LookPath(std::string_view name);

// Replaces the facade's contents for the lifetime of the object (tests). Restores on destruction.
class ScopedOverride {
 public:
  explicit ScopedOverride(std::map<std::string, std::string> vars);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace kestovan::base::env
