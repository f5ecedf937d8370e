// Skill health: one-line warnings about the mistakes that are easy to make in a skill's front
// matter (placeholder descriptions, triggers that are also negative triggers, required MCP servers
// that are missing or failed, allowed tools that do not exist, invalid profile names, several
// "require" skills over the same triggers) and about MCP servers whose tools are unreliable.
// Pure: reads nothing from disk and never fails.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "skill/skill.h"

namespace kestovan::doctor {

// The built-in tool names "allowed-tools" may name without being registered (matched exactly).
extern const std::vector<std::string_view> kBuiltinToolNames;

// The warnings, in this order: per skill (in list order) its description, trigger conflicts,
// unmet MCP requirements of a "require" skill, unknown allowed tools and illegal profiles; then
// "require" skills sharing identical triggers; then stale schema caches (in list order); then
// host-failed servers. Only the names of `tools` and the trimmed names of `plugins` are used.
std::vector<std::string> CollectSkillHealthWarnings(
    const std::vector<skill::Skill>& skills, const std::vector<std::string>& tools,
    const std::vector<config::PluginEntry>& plugins,
    const std::map<std::string, std::string>& host_failed,
    const std::vector<std::string>& stale_schema_caches);

// The trimmed, lower-cased, non-empty triggers sorted by byte order (duplicates kept).
std::vector<std::string> normalizedTriggers(const std::vector<std::string>& triggers);

}  // namespace kestovan::doctor
