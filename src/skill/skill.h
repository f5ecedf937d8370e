// Skills: named, reusable instruction sets written as Markdown files with a YAML front matter.
//
// A skill lives on disk in one of two forms:
// - folder form: a folder named after the skill holding "SKILL.md"; the Markdown files of its
//   "references" folder are folded into the body and the programs of its "scripts" folder are
//   listed after them;
// - flat form: a file "<name>.md" (extension in any letter case).
// This header holds the skill record, the name rules, the reading of one skill file (front-matter
// keys, folding, the adaptation of Claude-format agent files, the skill marker of ".claude"
// folders) and the writing of skill files. Finding skills in folders is the Store (store.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontmatter/frontmatter.h"

namespace kestovan::skill {

// Where a skill was found.
using Scope = std::string;
inline constexpr std::string_view kScopeProject = "project";  // a project skill folder
inline constexpr std::string_view kScopeGlobal = "global";    // program home or user home folders
inline constexpr std::string_view kScopeCustom = "custom";    // configured paths, plugin roots
inline constexpr std::string_view kScopeBuiltin = "builtin";  // shipped with the program

// How a skill runs.
using RunAs = std::string;
// The rendered skill text is given to the model in the current conversation.
inline constexpr std::string_view kRunAsInline = "inline";
// The skill runs as an isolated subagent loop.
inline constexpr std::string_view kRunAsSubagent = "subagent";

// Values of Skill::Invocation.
inline constexpr std::string_view kInvocationAuto = "auto";
inline constexpr std::string_view kInvocationManual = "manual";

// Receives warning lines (each ends in "\n"). An empty one means the process's standard error.
using WarningWriter = std::function<void(std::string_view)>;

// One discovered or built-in skill. A plain value, copied freely.
struct Skill {
  // The front-matter "name" when that is a valid name, else the folder name (folder form) or the
  // file name without its extension (flat form).
  std::string Name;
  std::string Description;  // trimmed "description"; empty when absent
  // The trimmed text after the front matter, followed by the folded references and scripts list.
  std::string Body;
  skill::Scope Scope;
  // The file the skill was read from ("SKILL.md" of a folder, or the flat file); built-in skills
  // carry "(builtin)" or "(builtin:<embedded path>)".
  std::string Path;
  // The plugin package that owns the root the skill was found in (set by discovery).
  std::string Plugin;
  // Set once the runtime MCP tool bindings have been applied to this copy.
  bool runtimeBindingsPrepared = false;
  // Explicit slash-name prefix: "<plugin>:agent" for skills of plugin agent roots, else empty.
  std::string SlashPrefix;
  // Tool names or glob patterns a subagent run may use; empty: no restriction from the skill.
  std::vector<std::string> AllowedTools;
  skill::RunAs RunAs;
  std::string Model;   // model override of a subagent run; empty: the caller's choice
  std::string Effort;  // reasoning-effort override of a subagent run
  bool ReadOnly = false;
  std::string Color;                          // display colour chosen by the author
  std::string Invocation;                     // "auto" or "manual" (left out of the skill index)
  std::vector<std::string> Triggers;          // routing phrases towards the skill
  std::vector<std::string> NegativeTriggers;  // routing phrases away from it
  std::string AutoUse;                        // "off", "prefer", "require", "suggest" or empty
  bool NeedsFreshData = false;
  std::string Cost;                   // "low", "medium", "high" or empty
  std::vector<std::string> Requires;  // capability identifiers that must be ready
  // Runtime profiles offering the skill ("economy", "balanced", "delivery"); empty: all.
  std::vector<std::string> Profiles;
  // The other entries of "profiles", lower-cased, kept for diagnostics.
  std::vector<std::string> InvalidProfiles;

  // The slash-command name: "<prefix>:<Name>" where the prefix is the trimmed SlashPrefix, else
  // the trimmed Plugin; Name alone when both are blank.
  std::string SlashName() const;

  bool operator==(const Skill&) const = default;
};

// Whether the whole text is a skill name: an ASCII letter or digit, then up to 63 ASCII letters,
// digits, ".", "_" or "-". No trimming.
bool IsValidName(std::string_view name);

// ---- Reading skill files ----------------------------------------------------------------------

// Reads and parses one skill file (any encoding ReadFileUTF8 understands, CR LF or LF). None when
// the file cannot be read or, with require_marker, has no skill marker. A skill without a
// description is still returned; the warning "warning: skill %q at %s has no description: — it
// will load but won't appear in the skills index" goes to warn. Plugin and SlashPrefix stay empty.
std::optional<Skill> parseSkillFile(const std::string& path, std::string_view default_name,
                                    const Scope& scope, bool require_marker,
                                    const WarningWriter& warn);

// When path's base name is exactly "SKILL.md": body followed by one "## Reference: <name>"
// section per non-empty ".md" file of the "references" folder beside it (byte order of names).
std::string loadBodyWithReferences(const std::string& path, std::string body);
// When path's base name is exactly "SKILL.md": body followed by a "## Scripts" section listing the
// script files of the "scripts" folder beside it by their full paths (contents never read).
std::string loadBodyWithScripts(const std::string& path, std::string body);

// Front-matter value parsers, each on the raw text of one key.
// A list: frontmatter::ListItems ("[...]" dropped, split at ",", items stripped of the blanks and
// quotes around them, empty items dropped; order and duplicates kept).
std::vector<std::string> parseCSVFrontmatter(std::string_view value);
std::string parseAutoUse(std::string_view value);  // "off"/"prefer"/"require"/"suggest" or ""
// The recognised profiles and the other entries, each lower-cased, first occurrence kept.
std::pair<std::vector<std::string>, std::vector<std::string>> parseProfilesFrontmatter(
    std::string_view value);
bool parseBoolFrontmatter(std::string_view value);    // "1", "on", "yes", "true" in any case
std::string parseCost(std::string_view value);        // "low"/"medium"/"high" or ""
std::string parseInvocation(std::string_view value);  // "manual" or "auto"
// "subagent" when runas is exactly "subagent" (trimmed), context is "fork" in any case, or agent
// is not blank; else "inline".
RunAs parseRunAs(std::string_view runas, std::string_view context, std::string_view agent);

// Claude-format agent files (plugin agent roots): tool names mapped to ours (unknown ones kept,
// empty and repeated ones dropped) and the model aliases that mean "the caller's model".
std::vector<std::string> mapClaudeAgentTools(const std::vector<std::string>& tools);
bool isClaudeModelAlias(std::string_view model);
// Applies the agent adaptation in place: run as a subagent, invoked manually, tools mapped,
// a model alias cleared.
void adaptClaudeAgent(Skill& s);

// Whether a Markdown file of a ".claude" skill folder declares itself a skill: a marker key with a
// non-blank value in fields, or (frontmatterHasSkillMarkerKey) a marker key line in the raw header.
bool hasSkillMarker(std::string_view text, const frontmatter::Fields& fields);
bool frontmatterHasSkillMarkerKey(std::string_view text);
bool isSkillMarkerFrontmatterKey(std::string_view key);

// ---- Writing skill files ----------------------------------------------------------------------

// The front matter the program writes for a skill or subagent-profile file, keys in this order.
struct skillFileFrontmatter {
  std::string Name;                       // "name"
  std::string Description;                // "description"
  std::string Color;                      // "color", left out when empty
  std::string Invocation;                 // "invocation", left out when empty
  std::string RunAs;                      // "runAs", left out when empty
  std::string Model;                      // "model", left out when empty
  std::string Effort;                     // "effort", left out when empty
  std::optional<bool> ReadOnly;           // "read-only", left out when unset
  std::vector<std::string> AllowedTools;  // "allowed-tools" in flow style, left out when empty
};

// The input of RenderSkillFile.
struct SkillFileSpec {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string RunAs;
  std::string Model;
  std::string Effort;
  std::vector<std::string> AllowedTools;
  bool ReadOnly = false;
  std::string Color;
  std::string Invocation;
};

// The bytes of a skill file: "---", the YAML of skillFileFrontmatter, "---", a blank line and the
// body without trailing white space, ending in one newline, stored with frontmatter::StoredBytes:
// parseSkillFile reads back what it was given (a body's own CR LF, the bytes of a file that were
// not UTF-8 as they were). "invocation" is written only as
// "manual"; "runAs", "model", "effort", "read-only" and "allowed-tools" only when RunAs is exactly
// "subagent".
std::string RenderSkillFile(const SkillFileSpec& spec);

// The input of RenderSkillFile that writes s back: its fields as read (the body with what was
// folded into it at load time, so a caller editing a folder skill checks that first).
SkillFileSpec SkillFileSpecOf(const Skill& s);

}  // namespace kestovan::skill
