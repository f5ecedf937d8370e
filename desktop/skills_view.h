// The skills page of the capability settings: the active session's skills with their state and
// overrides, the folders the skill store searches with the skills found in each, the rules that
// turn a picked folder into a skill root, and the built-in tools a subagent profile may be given.
//
// Folders are compared by config::CanonicalSkillPath as whole texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "desktop/mcp_view.h"

namespace kestovan::config {
struct Config;
}
namespace kestovan::skill {
struct Options;
struct Root;
struct Skill;
}  // namespace kestovan::skill

namespace kestovan::desktop {

// One skill of the active session; ToJson writes the keys in this order.
struct SkillView {
  std::string Name;                       // "name"
  std::string Description;                // "description"
  std::string Scope;                      // "scope"
  std::string RunAs;                      // "runAs"
  bool Enabled = true;                    // "enabled"
  std::string Plugin;                     // "plugin", omitted when empty
  std::string Model;                      // "model", omitted when empty
  std::string Effort;                     // "effort", omitted when empty
  std::vector<std::string> AllowedTools;  // "allowedTools", omitted when empty
  bool ReadOnly = false;                  // "readOnly", omitted when false
  std::string Color;                      // "color", omitted when empty
  std::string Invocation;                 // "invocation": "/" + slash name, omitted when empty
  std::string InvocationMode;             // "invocationMode", omitted when empty
  std::string Body;                       // "body": only for a skill run as a subagent
  std::string ConfiguredModel;            // "configuredModel", omitted when empty
  std::string ConfiguredEffort;           // "configuredEffort", omitted when empty

  bool operator==(const SkillView&) const = default;
};

// One skill found under a root; the keys from "plugin" on are omitted when empty.
struct SkillRootSkillView {
  std::string Name;                       // "name"
  std::string Description;                // "description"
  std::string Scope;                      // "scope"
  std::string RunAs;                      // "runAs"
  std::string Plugin;                     // "plugin"
  std::string Model;                      // "model"
  std::string Effort;                     // "effort"
  std::vector<std::string> AllowedTools;  // "allowedTools"
  std::string Color;                      // "color"
  std::string Invocation;                 // "invocation"

  bool operator==(const SkillRootSkillView&) const = default;
};

// One folder the skill store searches, or a user-configured folder that is not active here.
struct SkillRootView {
  std::string Dir;          // "dir": as the store or the user configuration names it
  std::string Scope;        // "scope": "project", "custom" or "global"
  int Priority = 0;         // "priority": 1-based search position; 0 for an inactive entry
  std::string Status;       // "status": the store's path status, or "inactive"
  bool Configured = false;  // "configured": listed in the user's [skills] paths
  bool Removable = true;    // "removable"
  int Skills = 0;           // "skills": slash-visible skills under the folder
  std::vector<SkillRootSkillView> SkillItems;  // "skillItems" (by invocation), omitted when empty
  std::string Warning;                         // "warning", omitted when empty

  bool operator==(const SkillRootView&) const = default;
};

struct SkillsSettingsView {
  std::vector<SkillView> Skills;          // "skills"
  std::vector<SkillRootView> SkillRoots;  // "skillRoots"
};

// The App's skill-roots cache entry (App::skillRootsCache, under App::skillRootsMu). An empty key
// means no entry.
struct skillRootsCache {
  std::string key;
  base::Time at;
  std::vector<SkillRootView> roots;
};

// How long a cache entry answers for its key.
inline constexpr base::Duration kSkillRootsCacheTTL = std::chrono::seconds(10);

inline constexpr std::string_view kInactiveSkillRootWarning =
    "configured in user config but not active in this workspace; project [skills].paths may "
    "override it";

base::Json ToJson(const SkillView& v);
base::Json ToJson(const SkillRootSkillView& v);
base::Json ToJson(const SkillRootView& v);
base::Json ToJson(const SkillsSettingsView& v);

// The options of a store over the workspace's skill folders under its merged configuration (null:
// none could be loaded): the configured and plugin paths, the excluded paths and the discovery
// depth (3 without a configuration). Home folders are left to their defaults.
skill::Options skillStoreOptionsFor(std::string_view workspaceRoot, const config::Config* merged);

// The first override of the skill under boot::SubagentModelKeys that is not blank, trimmed; ""
// when none (and for a blank name).
std::string subagentOverrideFor(const std::map<std::string, std::string>& overrides,
                                std::string_view name);
// The roots view of the skill store for the workspace root and the merged configuration, with
// the user configuration's paths marked and its inactive entries appended. Either configuration
// may be null.
std::vector<SkillRootView> skillRootsViewFrom(std::string_view workspaceRoot,
                                              const config::Config* merged,
                                              const config::Config* user);
// What the roots view depends on, as one text (the plugin agent owners and the folders'
// contents excepted).
std::string skillRootsCacheKey(std::string_view workspaceRoot, const config::Config* merged,
                               const config::Config* user);
// Each path's canonical form, sorted ascending.
std::vector<std::string> canonicalSkillPaths(const std::vector<std::string>& paths);
// Some view's folder is the path (canonically).
bool rootActive(const std::vector<SkillRootView>& views, std::string_view path);
// The canonical folder a discovered skill is counted under: the first root of its scope that
// holds its file, else the folder above its skill folder (or above its flat file).
std::string skillDisplayRoot(const std::vector<skill::Root>& roots, const skill::Skill& s);
// The folder holding a "SKILL.md" file; any other path unchanged.
std::string skillRootPath(std::string_view path);
// The skill root a picked folder or file means: a skill's own folder or its "SKILL.md" gives the
// folder above the skill, another file its folder, anything else the cleaned path. "~" is the
// user's home folder; a relative path is taken against relativeTo (when not blank).
std::string normalizeSkillPath(std::string_view path, std::string_view relativeTo = "");
// The path is one of the conventional skill folders (".kestovan", ".agents", ".agent" or
// ".claude", then "skills") of the workspace root or of the user's home folder.
bool isConventionSkillRoot(std::string_view path, std::string_view workspaceRoot);
// The built-in tools a subagent profile may be given, sorted by name.
std::vector<ToolView> availableSubagentTools();

}  // namespace kestovan::desktop
