/*
 * Adds the skill tools and slash_command to the runtime's registry when a source is switched on,
 * and builds the text the model reads in reply. enableSkills is the widest path: it goes through
 * enableReadOnlySkill and enableSlashCommands itself, so the sources may be connected in any
 * order, and the flags they share decide what is still to be added. Repeating a call adds nothing
 * and answers with a notice, followed by the index again for the skill sources.
 */
#include "boot/ondemand_skills.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "config/mcp/commands.h"
#include "skill/index.h"

namespace kestovan::boot {

const std::string_view kOnDemandSkillIndexHeader =
    "# Skills — playbooks you can invoke\n"
    "\n"
    "One-liner index. Before non-trivial work, scan it: if an untagged (inline) skill is even "
    "plausibly relevant to the task, invoke it before continuing instead of pre-judging — loading "
    "one imperfect inline skill is cheap. Skills tagged `[🧬 subagent]` are the heavy path; "
    "reach "
    "for them only when the task genuinely needs context-heavy work, not on weak relevance. Each "
    "entry is a built-in or a user-authored playbook. Call `run_skill({ name: \"<skill-name>\", "
    "arguments: \"<task>\" })` — `name` is JUST the identifier (e.g. `\"explore\"`), NOT the "
    "`[🧬 subagent]` tag that follows it. Prefer the dedicated top-level tool when one exists "
    "for "
    "a built-in subagent skill. Entries tagged `[🧬 subagent]` spawn an isolated subagent — "
    "its "
    "tool calls and reasoning never enter your context, only its final answer does; use them for "
    "context-heavy work (deep exploration, multi-step research) where you only need the "
    "conclusion. Untagged skills are inlined: the body becomes a tool result you read and act on "
    "directly. The user can also invoke a skill via `/<name>`.";

const std::string_view kOnDemandReadOnlySkillIndexHeader =
    "# Skills — read-only playbooks you can invoke\n"
    "\n"
    "One-liner index for the narrow read-only skill surface. Call `read_only_skill({ name: "
    "\"<skill-name>\", arguments: \"<task>\" })` — `name` is JUST the identifier, NOT the "
    "`[🧬 subagent]` tag. Inline skills are loaded into context. Skills tagged `[🧬 subagent]` "
    "run "
    "in an isolated ephemeral read-only subagent with only read-only research tools and safe "
    "foreground bash; no writes, installers, memory mutation, continuation/fork, background jobs, "
    "or writer-capable delegation are available. Read-only nested delegation may be available "
    "until max_subagent_depth is reached.";

// Keeps the folders in the order the configuration gives them; reordering them could change the
// load order of the commands, and with it the order of the slash_command entries.
std::vector<command::Command> loadOnDemandCommands(std::string_view workspace_root) {
  std::vector<command::Root> roots;
  for (const config::CommandRoot& r : config::CommandRootsForRoot(workspace_root)) {
    roots.push_back(command::Root{.Path = r.Path, .Plugin = r.Plugin});
  }
  // A file that cannot be read only loses its own command.
  return command::LoadRoots(roots).commands;
}

// An empty skill list gives an empty string, header included, so the answers then end at the blank
// line before it.
std::string onDemandSkills::index(std::string_view header) const {
  return skill::indexBlockWithHeader(header, in_.indexSkills);
}

std::string onDemandSkills::enableReadOnlySkill() {
  if (read_only_skill_) {
    return "read_only_skill tool is already enabled.\n\n" +
           index(kOnDemandReadOnlySkillIndexHeader);
  }
  read_only_skill_ = true;
  // Takes readOnlySkillRunner, not skillRunner: with the other one, subagent skills started here
  // would run through the same runner as run_skill.
  in_.registry->Add(
      skill::NewReadOnlySkillTool(in_.store, in_.readOnlySkillRunner, in_.skillProfile));
  return "enabled read_only_skill. Use read_only_skill for inline skills or read-only subagent "
         "skills on the next model request.\n\n" +
         index(kOnDemandReadOnlySkillIndexHeader);
}

std::string onDemandSkills::enableSkills() {
  if (skills_) return "skills are already enabled.\n\n" + index(kOnDemandSkillIndexHeader);
  skills_ = true;
  // The returned text is dropped because this answer carries the full index. If read_only_skill
  // was connected earlier, its flag keeps the tool from being added twice.
  enableReadOnlySkill();
  in_.registry->Add(skill::NewRunSkillTool(in_.store, in_.skillRunner, in_.skillProfile));
  in_.registry->Add(skill::NewReadSkillTool(in_.store));
  in_.registry->Add(skill::NewInstallSkillTool(in_.store, {}));
  for (const tool::ToolPtr& t :
       skill::BuiltinSubagentTools(in_.store, in_.skillRunner, in_.skillProfile)) {
    in_.registry->Add(t);
  }
  enableSlashCommands(true);
  return "enabled skills. Use run_skill/read_skill/read_only_skill or the dedicated skill tools on "
         "the next model request.\n\n" +
         index(kOnDemandSkillIndexHeader);
}

std::string onDemandSkills::enableSlashCommands(bool withSkills) {
  // After commands alone, a call with withSkills gives true && (false || false), so the tool is
  // built again. After a build with skills both kinds of call stop here, since the larger set
  // already covers the custom commands.
  if (commands_ && (!withSkills || commands_with_skills_)) {
    return "slash commands are already enabled.";
  }
  std::vector<command::SlashEntry> entries;
  if (withSkills) {
    // The render callbacks hold their own reference to the store, so they stay valid however long
    // the registered tool lives and do not depend on this object.
    std::shared_ptr<skill::Store> store = in_.store;
    for (const skill::Skill& s : store->SlashList()) {
      entries.push_back(
          command::SlashEntry{.Name = s.SlashName(),
                              .Description = s.Description,
                              .ArgHint = "",
                              .Render = [store, s](const std::vector<std::string>& args) {
                                // Arguments arrive already split, so the original spacing is lost:
                                // "the" and "build" become "the build".
                                const std::string joined = fmt::format("{}", fmt::join(args, " "));
                                return store->Render(s, joined);
                              }});
    }
  }
  for (const command::Command& c : in_.commands) {
    // Hidden commands are left out of the entries, so they can be neither listed nor run through
    // the tool.
    if (c.Hidden) continue;
    entries.push_back(command::SlashEntry{
        .Name = c.Name,
        .Description = c.Description,
        .ArgHint = c.ArgHint,
        .Render = [c](const std::vector<std::string>& args) { return c.Render(args); }});
  }
  // When a slash_command is registered already, the registry puts the new one in its place.
  in_.registry->Add(command::NewSlashCommandTool(entries));
  commands_ = true;
  if (withSkills) commands_with_skills_ = true;
  return "enabled slash_command.";
}

}  // namespace kestovan::boot
