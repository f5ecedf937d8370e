// The configuration package's built-in tables.

#include "config/tables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kestovan::config {
namespace {

// The patterns are fixed: one that does not compile is a broken build, so stop at once.
const re2::RE2& Checked(const re2::RE2& re) {
  // RE2 does not throw on a bad pattern but records the error in the object, so it has to be asked
  // for.
  if (!re.ok()) {
    std::fprintf(stderr, "config: built-in pattern %s: %s\n", re.pattern().c_str(),
                 re.error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace

const re2::RE2& SkillNamePattern() {
  // A local static is compiled on the first call, and C++ makes that initialization safe when
  // several threads arrive together. The view is passed as pointer and length.
  static const re2::RE2 re(
      re2::StringPiece(SkillNamePatternText.data(), SkillNamePatternText.size()));
  return Checked(re);
}

const re2::RE2& ExternalOpenerPattern() {
  static const re2::RE2 re(
      re2::StringPiece(ExternalOpenerPatternText.data(), ExternalOpenerPatternText.size()));
  return Checked(re);
}

const re2::RE2& VarRefPattern() {
  // This pattern has no anchors, so it can also find references in the middle of a longer text.
  static const re2::RE2 re(re2::StringPiece(VarRefPatternText.data(), VarRefPatternText.size()));
  return Checked(re);
}

const re2::RE2& AssignmentPattern() {
  // In RE2 a dot does not match a newline by default, so a value that spans lines is no match.
  static const re2::RE2 re(
      re2::StringPiece(AssignmentPatternText.data(), AssignmentPatternText.size()));
  return Checked(re);
}

bool IsSkillName(std::string_view name) {
  // One first character plus up to 63 more: 64 characters pass, 65 fail.
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), SkillNamePattern());
}

bool IsExternalOpenerID(std::string_view id) {
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), ExternalOpenerPattern());
}

const StringList& DefaultStatusBarItems() {
  static const StringList items = {
      "model",          "workspace",   "git_branch", "cache",         "cache_avg",
      "session_tokens", "turn_tokens", "turn_cost",  "session_turns", "context",
      "compact",        "cost",        "balance",
  };
  return items;
}

bool IsStatusBarItem(std::string_view name) {
  // Built from the ordered list, so an item added there is accepted here too. The transparent
  // comparator allows lookup by string_view without a temporary string.
  static const std::set<std::string, std::less<>> set(DefaultStatusBarItems().begin(),
                                                      DefaultStatusBarItems().end());
  return set.contains(name);
}

const std::set<std::string, std::less<>>& MimoVisionModels() {
  static const std::set<std::string, std::less<>> set = {"mimo-v2.5", "mimo-v2-omni"};
  return set;
}

bool IsMimoVisionModel(std::string_view model) { return MimoVisionModels().contains(model); }

std::optional<TrackedCredentialSource> CredentialSourceTable::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  // Returns a copy, so the caller holds no reference into the table once the lock is released.
  return it->second;
}

void CredentialSourceTable::Set(std::string name, TrackedCredentialSource source) {
  std::lock_guard lock(mu_);
  // Replaces the source of a name that is already present.
  table_.insert_or_assign(std::move(name), std::move(source));
}

void CredentialSourceTable::Erase(std::string_view name) {
  std::lock_guard lock(mu_);
  // An unknown name is ignored.
  if (auto it = table_.find(name); it != table_.end()) table_.erase(it);
}

void CredentialSourceTable::Clear() {
  std::lock_guard lock(mu_);
  table_.clear();
}

std::map<std::string, TrackedCredentialSource, std::less<>> CredentialSourceTable::Snapshot()
    const {
  std::lock_guard lock(mu_);
  // Copied under the lock, so the result is one consistent state and later changes do not reach
  // it.
  return table_;
}

CredentialSourceTable& TrackedCredentialSources() {
  static CredentialSourceTable table;
  return table;
}

}  // namespace kestovan::config
