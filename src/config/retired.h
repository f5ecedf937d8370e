// Retired configuration keys: `agent.max_steps`, `agent.planner_max_steps`,
// `agent.memory_compiler`, `secrets.redact_tool_output`, the `tier` of [[plugins]] tables,
// `agent.auto_plan` with `agent.auto_plan_classifier`, and the provider effort "off".
//
// Every load resets the values the model still holds so they never act. On disk, a line stripper
// deletes retired key lines from the user file and a workspace's "kestovan.toml", keeping every
// other line, comment and blank line exactly as written; each file is rewritten atomically under
// its configuration edit lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// In-memory resets.

// Clears every provider `effort` that is "off" (trimmed, any letter case).
void normalizeLegacyEffort(Config& cfg);
// Sets both agent step limits to 0; true when either was non-zero.
bool normalizeLegacyAgentStepLimits(Config& cfg);
// Sets `auto_plan` to "off" and clears `auto_plan_classifier`; true when auto_plan was something
// other than blank or "off", or a classifier was set.
bool normalizeRetiredAutoPlan(Config& cfg);
// Clears the `tier` of every MCP server declaration.
void normalizeLegacyMCPTiers(Config& cfg);

// ---------------------------------------------------------------------------------------------
// Disk migrations: the user configuration file the loader reads, then "kestovan.toml" of root
// (each file once). They return whether a file changed; the first failure stops and is returned
// as "migrate deprecated <what> in <path>: <cause>" together with the changes made before it.

struct MigrationResult {
  bool changed = false;
  base::Error err;
};

MigrationResult MigrateLegacyAgentStepLimitsForRoot(const base::Context& ctx,
                                                    std::string_view root);
MigrationResult MigrateLegacyRedactToolOutputForRoot(const base::Context& ctx,
                                                     std::string_view root);
MigrationResult MigrateLegacyMemoryCompilerForRoot(const base::Context& ctx, std::string_view root);

// A text rewrite: the new text and whether anything changed.
using ConfigTextStripper = std::function<std::pair<std::string, bool>(std::string_view)>;

// Removes the `tier` lines of [[plugins]] tables of one file.
base::Result<bool> migrateLegacyMCPTiersFile(const base::Context& ctx, std::string_view path);
// Under the file's edit lock: finds the file (missing: no change), reads it in any encoding,
// strips, and when something changed writes the UTF-8 text atomically with the same permission
// bits.
base::Result<bool> migrateRetiredConfigKeysFile(const base::Context& ctx, std::string_view path,
                                                const ConfigTextStripper& stripper);

// ---------------------------------------------------------------------------------------------
// Line strippers.

std::pair<std::string, bool> stripLegacyAgentStepLimitLines(std::string_view text);
std::pair<std::string, bool> stripLegacyRedactToolOutputLines(std::string_view text);
std::pair<std::string, bool> stripLegacyMemoryCompilerLines(std::string_view text);
std::pair<std::string, bool> stripLegacyMCPTierLines(std::string_view text);

// Drops the lines of `section` (exactly; a sub-table is another section) that assign one of keys
// and end outside any multi-line string. Lines are split at "\n"; a "\r" stays with its line.
std::pair<std::string, bool> stripTOMLKeyLines(std::string_view text, std::string_view section,
                                               std::initializer_list<std::string_view> keys);

// The section a header line opens: "" for a line that is no header, the trimmed name between "[["
// and "]]" or "[" and "]", "other" for a "[" line without a closing bracket.
std::string tomlSectionHeader(std::string_view line);
// Whether the line assigns key (bare, exact letters): not a comment, key first, then "=".
bool isTOMLKeyAssignment(std::string_view line, std::string_view key);
// The multi-line string state after line: 0 outside, 1 inside """, 2 inside '''.
int advanceTOMLStringState(int state, std::string_view line);

}  // namespace kestovan::config
