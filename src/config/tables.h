// The configuration package's process-wide built-in tables: the compiled name and reference
// patterns, the status-bar items, the MiMo vision set, and the table of tracked credential
// sources, which starts empty. (The per-model catalogue data of the curated presets lives with the
// presets, in config/pricing/catalog.h; the pinned configuration-edit paths with the edit locks.)
//
// Everything except the credential-source table is built once on first use and read-only
// afterwards, so it may be read from any thread without a lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"

namespace re2 {
class RE2;
}

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// Patterns (RE2 syntax).

// A skill name: 1 to 64 characters, an ASCII letter or digit first, then letters, digits, ".",
// "_", "-".
inline constexpr std::string_view SkillNamePatternText = "^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$";
// A desktop external-opener id (lower case only).
inline constexpr std::string_view ExternalOpenerPatternText = "^[a-z0-9][a-z0-9._-]{0,63}$";
// A "${VAR}" or "${VAR:-default}" reference; group 1 is the name, group 3 the default. Expansion
// (paths/expand.h) scans the same grammar by hand, so that the path layer needs no RE2.
inline constexpr std::string_view VarRefPatternText =
    R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(:-([^}]*))?\})";
// An assignment NAME=value; group 1 is the name, group 2 the value.
inline constexpr std::string_view AssignmentPatternText = R"(^([A-Za-z_][A-Za-z0-9_-]*)=(.*)$)";

const re2::RE2& SkillNamePattern();
const re2::RE2& ExternalOpenerPattern();
const re2::RE2& VarRefPattern();
const re2::RE2& AssignmentPattern();

// Whole-text matches of the first two patterns.
bool IsSkillName(std::string_view name);
bool IsExternalOpenerID(std::string_view id);

// ---------------------------------------------------------------------------------------------
// Status bar.

// The thirteen status-bar items in their fixed order ("model" first, "balance" last).
const StringList& DefaultStatusBarItems();
// Whether name is one of them (exactly).
bool IsStatusBarItem(std::string_view name);

// ---------------------------------------------------------------------------------------------
// MiMo vision set: "mimo-v2.5" and "mimo-v2-omni".

const std::set<std::string, std::less<>>& MimoVisionModels();
// Exact membership; callers trim and lower-case first.
bool IsMimoVisionModel(std::string_view model);

// ---------------------------------------------------------------------------------------------
// Tracked credential sources, empty at start.

// Which file put which value of a credential variable into the process environment.
struct TrackedCredentialSource {
  CredentialSource source;
  std::string value;

  bool operator==(const TrackedCredentialSource&) const = default;
};

// Credential variable name to its tracked source, under its own mutex.
class CredentialSourceTable {
 public:
  std::optional<TrackedCredentialSource> Get(std::string_view name) const;
  void Set(std::string name, TrackedCredentialSource source);
  void Erase(std::string_view name);
  void Clear();
  std::map<std::string, TrackedCredentialSource, std::less<>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TrackedCredentialSource, std::less<>> table_;
};

// The process-wide table of tracked credential sources.
CredentialSourceTable& TrackedCredentialSources();

}  // namespace kestovan::config
