// The model's skill tools: "run_skill", "read_only_skill", "read_skill", "install_skill" and the
// dedicated subagent tools "explore", "research", "review" and "security_review".
//
// Every call reads the current skills from the store, so a skill written by install_skill is
// found by run_skill in the same turn. The checks of a call come in a fixed order: the name (or
// task), the lookup, Store::ValidateInvocation (whose refusal stays recognisable as
// ErrInvocationUnavailable under the tool's prefix), Store::Prepare, then the run mode and the
// continuation options. Inline skills come back as their pinned invocation text; subagent skills
// go to a SubagentRunner, whose error is returned unchanged. The tools keep no state and may run
// from several tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace kestovan::skill {

class Store;

// What a subagent run continues or forks from.
struct SubagentRunOptions {
  std::string ContinueFrom;    // reference ("sa_...") of an earlier transcript to continue
  std::string ForkFrom;        // reference of an earlier transcript to fork from
  bool HostInitiated = false;  // the host, not a model tool call, started the run

  bool operator==(const SubagentRunOptions&) const = default;
};

// Runs a prepared skill as an isolated subagent whose whole input is the task text and returns its
// final answer (which ends in a "Subagent reference: sa_..." line). Supplied by runtime assembly.
using SubagentRunner =
    std::function<base::Result<std::string>(const base::Context& ctx, const Skill& s,
                                            std::string_view task, const SubagentRunOptions& opts)>;

// The model and effort a skill's subagent run will use, or none.
using ProfileResolver = std::function<std::optional<event::Profile>(const Skill& s)>;

// Told after install_skill has written a skill.
using InstalledHook =
    std::function<void(std::string_view name, std::string_view path, const Scope& scope)>;

// run_skill: any skill of the store; subagent skills through runner (may be empty).
tool::ToolPtr NewRunSkillTool(std::shared_ptr<Store> store, SubagentRunner runner,
                              ProfileResolver profile_resolver);
// read_only_skill: read-only and safe in plan mode; subagent skills through the read-only runner.
tool::ToolPtr NewReadOnlySkillTool(std::shared_ptr<Store> store, SubagentRunner runner,
                                   ProfileResolver profile_resolver);
// read_skill: renders inline skills, refuses subagent skills.
tool::ToolPtr NewReadSkillTool(std::shared_ptr<Store> store);
// install_skill: writes a new skill from the model's arguments; on_installed may be empty.
tool::ToolPtr NewInstallSkillTool(std::shared_ptr<Store> store, InstalledHook on_installed);

// The dedicated subagent tools (explore, research, review, security_review in this order) whose
// built-in skill the store finds and its runtime profile offers. Decided once, now.
std::vector<tool::ToolPtr> BuiltinSubagentTools(std::shared_ptr<Store> store, SubagentRunner runner,
                                                ProfileResolver profile_resolver = {});

// The skill name in a model's "name" argument: brackets (the index's "[🧬 subagent]" tag)
// dropped, then the first word that starts with an ASCII letter or digit; empty when there is none.
std::string cleanSkillName(std::string_view name);
// Every run of white space turned into one blank, then trimmed.
std::string collapseSpaces(std::string_view s);
// The names of the store's listed skills joined by ", ", or "(none — no skills defined)".
std::string availableNames(const Store& store);
// The resolver's profile for the skill, else its own trimmed Model and Effort, else none.
std::optional<event::Profile> profileForSkill(const ProfileResolver& resolver, const Skill& s);

}  // namespace kestovan::skill
