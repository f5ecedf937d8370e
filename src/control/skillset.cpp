// The controller's skill set over the skill stores and lists of runtime assembly.
#include "control/skillset.h"

#include "skill/invocation.h"

namespace kestovan::control {

std::vector<skill::Skill> storeSkillSet::slashList() {
  return p_.store ? p_.store->SlashList() : skill::VisibleSlashSkills(p_.enabled);
}

std::optional<skill::Skill> storeSkillSet::bySlashName(std::string_view input) {
  // The store's answer is final: a name it does not find is not looked up in the enabled list.
  if (p_.store) return p_.store->ReadSlash(input);
  return skill::ResolveSlashSkill(p_.enabled, input);
}

std::string storeSkillSet::render(const skill::Skill& s, std::string_view arguments) {
  return p_.store ? p_.store->Render(s, arguments) : skill::Render(s, arguments);
}

std::vector<skill::Skill> storeSkillSet::list() { return p_.store ? p_.store->List() : p_.enabled; }

std::vector<skill::Skill> storeSkillSet::allList() {
  // The enabled-skills store is not consulted here. When it is the only store given, the result
  // comes from the fixed lists, where an empty "all" counts as not given.
  if (p_.allStore) return p_.allStore->List();
  return p_.all.empty() ? p_.enabled : p_.all;
}

std::shared_ptr<skill::Store> storeSkillSet::writableStore() {
  // Null when neither store was given, so callers must check.
  return p_.allStore ? p_.allStore : p_.store;
}

std::shared_ptr<skillSet> newSkillSet(skillSetParts parts) {
  return std::make_shared<storeSkillSet>(std::move(parts));
}

}  // namespace kestovan::control
