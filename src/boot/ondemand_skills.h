// The on-demand skill tools and the slash_command tool of a runtime: the "skills",
// "read_only_skill" and "commands" sources of "connect_tool_source", which runtime assembly also
// calls at once outside the economy profile (with the same once-only flags). Their answers tell
// the model what is now available and repeat the skill index, so that the new tools can be used on
// the next request.
//
// The skill list of the index and the custom slash commands are those captured when the runtime
// was built; only the skill slash entries are read from the store when the slash_command tool is
// built. The flags are never cleared. Callers serialise the operations (the connector's lock, or
// runtime assembly's own task).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "skill/skill.h"
#include "skill/store.h"
#include "skill/tools.h"
#include "tool/registry.h"

namespace kestovan::boot {

// The headers of the skill index in the answers: the full one (run_skill) and the read-only one.
extern const std::string_view kOnDemandSkillIndexHeader;
extern const std::string_view kOnDemandReadOnlySkillIndexHeader;

// The custom slash commands of a workspace's command folders, in load order; load problems are
// ignored and the commands that loaded are kept.
std::vector<command::Command> loadOnDemandCommands(std::string_view workspace_root);

// What the skill sources are made from, captured when the runtime is built.
struct onDemandSkillInputs {
  std::shared_ptr<tool::Registry> registry;
  std::shared_ptr<skill::Store> store;
  // The store's List, taken once when the runtime was built.
  std::vector<skill::Skill> indexSkills;
  std::vector<command::Command> commands;
  skill::SubagentRunner skillRunner;
  skill::SubagentRunner readOnlySkillRunner;
  skill::ProfileResolver skillProfile;
};

class onDemandSkills {
 public:
  explicit onDemandSkills(onDemandSkillInputs in) : in_(std::move(in)) {}

  // read_only_skill, run_skill, read_skill, install_skill, the built-in subagent skill tools and
  // slash_command with the skills; answers with the full index.
  std::string enableSkills();
  // read_only_skill; answers with the read-only index.
  std::string enableReadOnlySkill();
  // slash_command over the custom commands, with the store's slash skills in front when
  // withSkills; rebuilt once more when skills are asked for after commands alone.
  std::string enableSlashCommands(bool withSkills);

 private:
  std::string index(std::string_view header) const;

  onDemandSkillInputs in_;
  bool skills_ = false;
  bool read_only_skill_ = false;
  bool commands_ = false;
  bool commands_with_skills_ = false;
};

}  // namespace kestovan::boot
