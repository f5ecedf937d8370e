// File-system helpers of skill discovery and skill file reading (internal to the package).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace kestovan::skill {

// One folder entry with its type as the folder listing reports it.
struct DirEntry {
  enum class Type { kRegular, kDirectory, kLink, kOther };
  std::string name;
  Type type = Type::kOther;
};

// The entries of dir (without "." and ".."), sorted by name in byte order; none when the folder
// cannot be listed. An entry whose type the listing does not report is looked up without
// following links.
std::optional<std::vector<DirEntry>> listDir(const std::string& dir);

// The cleaned path with its links resolved, or the cleaned path when that fails.
std::string resolvedPathKey(const std::string& path);

// Keeps links found under project skill roots inside the workspace, so that a cloned repository
// cannot surface the user's own files as skills. A guard with an empty workspace allows
// everything.
class LinkGuard {
 public:
  LinkGuard() = default;
  // workspace: the project root (resolved here); warn: where refusals are reported.
  LinkGuard(const std::string& workspace, WarningWriter warn);

  bool active() const { return !workspace_.empty(); }
  // Whether the link at path (or, for a resolved folder key, that folder) stays inside the
  // workspace. A refusal is reported once per call.
  bool allowsLink(const std::string& path) const;
  bool allowsResolved(const std::string& resolved, const std::string& shown) const;
  // Whether path, when it is a link, leads inside the workspace (true for what is no link).
  bool allowsIfLink(const std::string& path) const;

 private:
  std::string workspace_;  // resolved
  WarningWriter warn_;
};

// parseSkillFile, loadBodyWithReferences and loadBodyWithScripts under a guard (none: no guard).
std::optional<Skill> parseSkillFileGuarded(const std::string& path, std::string_view default_name,
                                           const Scope& scope, bool require_marker,
                                           const WarningWriter& warn, const LinkGuard* guard);
std::string loadBodyWithReferencesGuarded(const std::string& path, std::string body,
                                          const LinkGuard* guard);
std::string loadBodyWithScriptsGuarded(const std::string& path, std::string body,
                                       const LinkGuard* guard);

// Writes a warning line to warn, or to the process's standard error when warn is empty.
void writeWarning(const WarningWriter& warn, std::string_view line);

}  // namespace kestovan::skill
