// The controller's skill set: which skills are slash commands, which skill a slash name means and
// how a skill is rendered into a prompt, answered by the enabled-skill store when runtime
// assembly gave one and from the enabled list otherwise; the skill listings read every skill
// (the store that also sees disabled ones, else the list of all skills).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/extensions.h"
#include "skill/skill.h"
#include "skill/store.h"

namespace kestovan::control {

struct skillSetParts {
  std::vector<skill::Skill> enabled;       // the enabled skills; used when there is no store
  std::vector<skill::Skill> all;           // every skill, disabled ones included; may be empty
  std::shared_ptr<skill::Store> store;     // the enabled-skills store; may be absent
  std::shared_ptr<skill::Store> allStore;  // the all-skills store; may be absent
};

// The skill set over the parts. The stores read the disk again at every query; the lists are
// fixed.
class storeSkillSet final : public skillSet {
 public:
  explicit storeSkillSet(skillSetParts parts) : p_(std::move(parts)) {}

  // The store's slash skills of the runtime profile, else the first enabled skill per slash name,
  // sorted.
  std::vector<skill::Skill> slashList() override;
  // The store's ReadSlash, else ResolveSlashSkill over the enabled list (an exact slash name,
  // else an unambiguous bare name; a leading "/" ignored).
  std::optional<skill::Skill> bySlashName(std::string_view input) override;
  // The store's Render (which prepares the skill first), else skill::Render.
  std::string render(const skill::Skill& s, std::string_view arguments) override;

  std::vector<skill::Skill> list() override;
  // The all-skills store's list, else all, else (no such list given) the enabled skills.
  std::vector<skill::Skill> allList() override;
  std::shared_ptr<skill::Store> writableStore() override;

 private:
  const skillSetParts p_;
};

std::shared_ptr<skillSet> newSkillSet(skillSetParts parts);

}  // namespace kestovan::control
