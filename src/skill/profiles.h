// Subagent profiles: skills with runAs "subagent" and invocation "manual" that the subagent
// command and the desktop create and edit through a form. Two checks guard that form: a new
// profile's name must be free in the slash-command namespace, and an existing file must be one the
// form can rewrite without losing anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skill/skill.h"

namespace kestovan::skill {

// Whether name (lower-cased) is a built-in slash command, or begins with "mcp__".
bool isReservedSlashName(std::string_view name_key);
// Whether a lower-cased front-matter key is one the profile form writes: "name", "description",
// "color", "invocation", "runas", "model", "effort", "read-only", "allowed-tools".
bool isManagedProfileKey(std::string_view key);

// Checks a new profile's name against the name rules, the reserved slash-command names and the
// names in use (the names and slash names of the known skills, the custom commands' names),
// compared without letter case. Refusals: "invalid name %q — use letters, digits, '_', '-', '.'",
// "%q is reserved by the slash command namespace", "%q already exists in the slash command
// namespace".
base::Error ValidateSubagentProfileName(std::string_view name,
                                        const std::vector<std::string>& names_in_use);

// Checks that a skill may be edited with the profile form: a subagent, invoked manually, of the
// project or global scope, with a file whose front matter holds only managed keys and, for a
// "SKILL.md", no "references" or "scripts" folder beside it. A failed read of the file is
// returned unchanged.
base::Error ValidateEditableSubagentProfile(const Skill& s);

}  // namespace kestovan::skill
