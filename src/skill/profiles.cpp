/*
 * Decides whether a profile name may be taken and whether an existing skill can go through the
 * profile form without loss. Both checks return an empty error on acceptance and otherwise the
 * first refusal they meet, so the order of the tests decides which message is seen. Names are
 * compared by the key config::SkillNameKey makes of them; the two predicates expect input that is
 * already lower-case. The edit check looks at the skill's own fields first, then reads the file,
 * and looks for side folders last.
 */
#include "skill/profiles.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "base/format.h"
#include "config/accessors.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "paths/paths.h"

namespace kestovan::skill {

namespace profiles_detail {

// The slash commands of the chat; a profile may not take one of these names.
constexpr std::array<std::string_view, 45> kReservedSlashNames = {
    "new",           "clear",
    "compact",       "model",
    "provider",      "effort",
    "memory",        "migrate",
    "migration",     "goal",
    "remember",      "mcp",
    "hooks",         "plugin",
    "plugins",       "theme",
    "skill",         "skills",
    "reload-cmd",    "tree",
    "branch",        "switch",
    "rewind",        "plan-exec",
    "prometheus",    "resume",
    "rename",        "todo",
    "verbose",       "mouse",
    "sandbox",       "work-mode",
    "profile",       "reasoning-language",
    "paste-image",   "output-style",
    "output-styles", "diff-fold",
    "language",      "help",
    "quit",          "exit",
    "copy",          "export",
    "forget"};

// Compared exactly with lower-cased keys, hence "runas" although the file says "runAs". The list
// must match what emitFrontmatter in render.cpp writes: a key written there but absent here would
// make a freshly saved profile uneditable.
constexpr std::array<std::string_view, 9> kManagedKeys = {
    "name",  "description", "color",     "invocation",   "runas",
    "model", "effort",      "read-only", "allowed-tools"};

// stat follows symbolic links, so a link to a folder counts as one; a failed stat counts as no
// folder.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace profiles_detail

// Matches whole names, so "helper" is free although "help" is taken. The prefix test covers names
// such as "mcp__x", which the table cannot list one by one.
bool isReservedSlashName(std::string_view name_key) {
  if (name_key.starts_with("mcp__")) return true;
  for (std::string_view reserved : profiles_detail::kReservedSlashNames) {
    if (reserved == name_key) return true;
  }
  return false;
}

bool isManagedProfileKey(std::string_view key) {
  for (std::string_view managed : profiles_detail::kManagedKeys) {
    if (managed == key) return true;
  }
  return false;
}

base::Error ValidateSubagentProfileName(std::string_view name,
                                        const std::vector<std::string>& names_in_use) {
  if (!IsValidName(name)) {
    return base::Errorf("invalid name {} — use letters, digits, '_', '-', '.'", base::Quote(name));
  }
  std::string key = config::SkillNameKey(name);
  if (isReservedSlashName(key)) {
    return base::Errorf("{} is reserved by the slash command namespace", base::Quote(name));
  }
  // Both sides are reduced to keys, so "Deploy" in use blocks "deploy". A slash name such as
  // "acme:lint" has another key than "lint" and does not block it.
  for (const std::string& used : names_in_use) {
    if (config::SkillNameKey(used) == key) {
      return base::Errorf("{} already exists in the slash command namespace", base::Quote(name));
    }
  }
  return {};
}

base::Error ValidateEditableSubagentProfile(const Skill& s) {
  const std::string name = base::Quote(s.Name);
  if (s.RunAs != kRunAsSubagent) {
    return base::Errorf(
        "{} is not a subagent profile (runAs is not \"subagent\") — manage it as a skill file "
        "instead",
        name);
  }
  if (s.Invocation != kInvocationManual) {
    return base::Errorf(
        "{} was not created by a subagent profile editor (invocation is not \"manual\") — manage "
        "it as a skill file instead",
        name);
  }
  if (s.Scope != kScopeProject && s.Scope != kScopeGlobal) {
    return base::Errorf("{} is scope {} and cannot be edited as a project/global subagent profile",
                        name, base::Quote(s.Scope));
  }
  // The scope alone does not prove there is a file: a skill of global scope may still carry the
  // path "(builtin)".
  if (s.Path.empty() || s.Path == "(builtin)") return base::Errorf("{} has no editable file", name);
  auto text = fileutil::encoding::ReadFileUTF8(s.Path);
  if (!text) return text.error();
  // One unmanaged key is enough to refuse, since RenderSkillFile builds the header from the form's
  // fields and has no place for such a key.
  for (const auto& [key, value] : frontmatter::Split(*text).fields) {
    if (!isManagedProfileKey(key)) {
      return base::Errorf(
          "{} carries frontmatter this editor does not manage ({}) and would silently drop — edit "
          "it as a skill file instead",
          name, key);
    }
  }
  // Only for "SKILL.md" does loading fold these folders into the body; beside any other file name
  // they do not matter. An empty folder is refused too, because just its existence is tested.
  if (paths::Base(s.Path) == "SKILL.md") {
    for (std::string_view folder : {"references", "scripts"}) {
      if (profiles_detail::isDir(paths::Join({paths::Dir(s.Path), folder}))) {
        return base::Errorf(
            "{} has a {}/ directory whose content is folded into the body at load time — editing "
            "here would bake it into the main file; edit it as a skill file instead",
            name, folder);
      }
    }
  }
  return {};
}

}  // namespace kestovan::skill
