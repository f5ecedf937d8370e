// The built-in skills: seven defined in code (builtin.cpp, their playbooks in
// builtin_bodies.cpp) and the skill files built into the program (skill/builtincontent). All have
// the scope "builtin" and the lowest precedence; builtinSkills (store.h) lists them. This header
// also holds the code-graph additions of the code-reading built-in subagent skills.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skill/builtincontent/builtincontent.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace kestovan::skill {

// The embedded skills, parsed once per process; each call returns a fresh copy. A parse failure
// is a build defect: every call then throws std::logic_error "embedded builtin skills: <error>".
std::vector<Skill> loadEmbeddedBuiltins();

// The skill of one embedded file: scope "builtin", path "(builtin:<tree path>)", the run mode by
// parseRunAs; every other field empty.
Skill skillFromEmbedded(std::string_view name, std::string_view description, std::string_view runas,
                        std::string_view context, std::string_view agent, std::string_view body,
                        std::string_view path);

// The read-only code-graph tools of a registry (null: none): names beginning "codegraph_" or
// "mcp__codegraph__" whose tool is registered and read-only, through normalizeExtraToolNames.
std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry);

// Names trimmed, empty ones and later repeats dropped, sorted by byte value.
std::vector<std::string> normalizeExtraToolNames(const std::vector<std::string>& names);

// The hint that tells a code-reading subagent how to choose between the language server, the
// code-graph tools, code_index and read_file/grep.
extern const std::string_view kCodeGraphHint;

// body, two newlines and kCodeGraphHint when enabled and body does not hold the hint yet.
std::string withOptionalCodeGraphHint(std::string body, bool enabled);

// For the code-reading built-ins (scope "builtin", names explore, research, review,
// security-review) and a non-empty normalised list: the missing names appended to AllowedTools
// and the hint appended to the body once. Any other skill, or no names, comes back unchanged.
Skill WithCodeGraphTools(const std::vector<std::string>& extra, Skill s);

namespace builtin_detail {
// The skills of a parse of the embedded files, or the build-defect exception for a failed one.
std::vector<Skill> embeddedSkillsOrThrow(
    const base::Result<std::vector<builtincontent::SkillMarkdown>>& parsed);
}  // namespace builtin_detail

}  // namespace kestovan::skill
