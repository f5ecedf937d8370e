// The skills page: the active session's skills and the folders the skill store searches.
//
// The roots view walks every skill folder, so it is cached for kSkillRootsCacheTTL under a key of
// everything it depends on but the folders' contents and the plugin agent owners. The cache
// lock is held only to read or store the entry: two concurrent misses both compute and the later
// store wins. Every list handed out is a copy.
#include "desktop/skills_view.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/registries.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_put.h"
#include "boot/subagents.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "config/mcp/commands.h"
#include "config/mcp/plugins.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "skill/skill.h"
#include "skill/store.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"

namespace kestovan::desktop {

namespace {

// A skill without a slash name gets an empty text instead of a lone "/", and ToJson then leaves
// the key out; a slash name "lint" gives "/lint".
std::string invocationOf(const skill::Skill& s) {
  const std::string name = s.SlashName();
  return name.empty() ? std::string() : "/" + name;
}

// The configuration's "skills.max_depth" as the store takes it (3 without a configuration).
int clampedSkillDepth(const config::Config* cfg) {
  return static_cast<int>(config::SkillMaxDepth(cfg));
}

// The user configuration's "skills.paths" entries that are not blank, as written.
std::vector<std::string> userSkillPaths(const config::Config* user) {
  std::vector<std::string> out;
  if (user == nullptr) return out;
  for (const std::string& p : user->skills.paths) {
    // Trimming only decides whether the entry is blank. The text itself is kept untrimmed, since
    // it becomes the Dir of an inactive view.
    if (!base::TrimSpace(p).empty()) out.push_back(p);
  }
  return out;
}

// The merged configuration's contribution to the store.
struct rootInputs {
  // skillStoreOptionsFor and skillRootsCacheKey both read these fields. A new field that changes
  // the roots view must go into both, or the cache would answer with a view built from other
  // settings.
  std::vector<std::string> custom;
  std::vector<std::string> excluded;
  // Both maps go from a folder to the names of the plugins that own it, so one folder can have
  // several owners.
  std::map<std::string, std::vector<std::string>> pluginSkills;
  std::map<std::string, std::vector<std::string>> pluginAgents;
  int depth = 3;
};

rootInputs rootInputsFrom(const config::Config* merged) {
  rootInputs in;
  // Read before the null check so that a missing configuration still yields the default depth,
  // with the lists and maps left empty.
  in.depth = clampedSkillDepth(merged);
  if (merged == nullptr) return in;
  in.custom = config::SkillCustomPaths(merged);
  in.excluded = config::SkillExcludedPaths(merged);
  in.pluginSkills = config::PluginPackageSkillOwners(*merged);
  in.pluginAgents = config::PluginPackageAgentOwners(*merged);
  return in;
}

SkillRootSkillView rootSkillView(const skill::Skill& s) {
  return {.Name = s.Name,
          .Description = s.Description,
          .Scope = s.Scope,
          .RunAs = s.RunAs,
          .Plugin = s.Plugin,
          .Model = s.Model,
          .Effort = s.Effort,
          .AllowedTools = s.AllowedTools,
          .Color = s.Color,
          .Invocation = invocationOf(s)};
}

// The skills counted under one canonical folder.
struct rootSkills {
  // Equals items.size(), because skillRootsViewFrom raises it with each item it adds.
  int count = 0;
  std::vector<SkillRootSkillView> items;
};

}  // namespace

base::Json ToJson(const SkillView& v) {
  base::Json j = base::Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["scope"] = v.Scope;
  j["runAs"] = v.RunAs;
  j["enabled"] = v.Enabled;
  base::PutText(j, "plugin", v.Plugin);
  base::PutText(j, "model", v.Model);
  base::PutText(j, "effort", v.Effort);
  base::PutTexts(j, "allowedTools", v.AllowedTools);
  if (v.ReadOnly) j["readOnly"] = true;
  base::PutText(j, "color", v.Color);
  base::PutText(j, "invocation", v.Invocation);
  base::PutText(j, "invocationMode", v.InvocationMode);
  base::PutText(j, "body", v.Body);
  base::PutText(j, "configuredModel", v.ConfiguredModel);
  base::PutText(j, "configuredEffort", v.ConfiguredEffort);
  return j;
}

base::Json ToJson(const SkillRootSkillView& v) {
  base::Json j = base::Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["scope"] = v.Scope;
  j["runAs"] = v.RunAs;
  base::PutText(j, "plugin", v.Plugin);
  base::PutText(j, "model", v.Model);
  base::PutText(j, "effort", v.Effort);
  base::PutTexts(j, "allowedTools", v.AllowedTools);
  base::PutText(j, "color", v.Color);
  base::PutText(j, "invocation", v.Invocation);
  return j;
}

base::Json ToJson(const SkillRootView& v) {
  base::Json j = base::Json::object();
  j["dir"] = v.Dir;
  j["scope"] = v.Scope;
  j["priority"] = v.Priority;
  j["status"] = v.Status;
  j["configured"] = v.Configured;
  j["removable"] = v.Removable;
  j["skills"] = v.Skills;
  // The "skills" count above is written even when it is 0; only the list of items is left out.
  if (!v.SkillItems.empty()) {
    base::Json items = base::Json::array();
    for (const SkillRootSkillView& i : v.SkillItems) items.push_back(ToJson(i));
    j["skillItems"] = std::move(items);
  }
  base::PutText(j, "warning", v.Warning);
  return j;
}

base::Json ToJson(const SkillsSettingsView& v) {
  // Both arrays are built first and stored even when empty, so a reader finds [] and never a
  // missing key.
  base::Json skills = base::Json::array();
  for (const SkillView& s : v.Skills) skills.push_back(ToJson(s));
  base::Json roots = base::Json::array();
  for (const SkillRootView& r : v.SkillRoots) roots.push_back(ToJson(r));
  base::Json j = base::Json::object();
  j["skills"] = std::move(skills);
  j["skillRoots"] = std::move(roots);
  return j;
}

std::string subagentOverrideFor(const std::map<std::string, std::string>& overrides,
                                std::string_view name) {
  // Keys are tried in the order SubagentModelKeys gives them. A blank value does not end the
  // search: with "  " under the first key and " fast " under the second, the result is "fast".
  for (const std::string& key : boot::SubagentModelKeys(name)) {
    auto it = overrides.find(key);
    if (it == overrides.end()) continue;
    if (std::string_view v = base::TrimSpace(it->second); !v.empty()) return std::string(v);
  }
  return "";
}

std::vector<std::string> canonicalSkillPaths(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& p : list) out.push_back(config::CanonicalSkillPath(p));
  // skillRootsViewFrom runs a binary search over this result, so the ascending order must stay.
  // Duplicates are kept.
  std::sort(out.begin(), out.end());
  return out;
}

bool rootActive(const std::vector<SkillRootView>& views, std::string_view path) {
  // Both sides are made canonical, so a view matches even when its Dir is spelled differently from
  // the path.
  const std::string key = config::CanonicalSkillPath(path);
  return std::any_of(views.begin(), views.end(), [&](const SkillRootView& v) {
    return config::CanonicalSkillPath(v.Dir) == key;
  });
}

std::string skillRootPath(std::string_view path) {
  // "/s/foo/SKILL.md" gives "/s/foo", while a flat "/s/foo.md" is returned as it is. The name must
  // match exactly, including case.
  if (paths::Base(path) == "SKILL.md") return paths::Dir(path);
  return std::string(path);
}

std::string skillDisplayRoot(const std::vector<skill::Root>& roots, const skill::Skill& s) {
  const std::string file = paths::CleanPath(s.Path);
  // The first matching root in the store's order wins, not the deepest one, so with nested roots
  // of the same scope the order of the list decides.
  for (const skill::Root& r : roots) {
    if (r.Scope != s.Scope) continue;
    const std::string dir = paths::CleanPath(r.Dir);
    // The character after the prefix must be a separator: for the root "/a/skills",
    // "/a/skills-old/x.md" has '-' at index 9 and is rejected. A dir that already ends in '/',
    // such as "/", needs no further separator.
    const bool inside = file == dir || (file.size() > dir.size() && file.starts_with(dir) &&
                                        (dir.ends_with('/') || file[dir.size()] == '/'));
    // Canonical like the fallback below, because skillRootsViewFrom looks the result up by each
    // root's canonical folder.
    if (inside) return config::CanonicalSkillPath(r.Dir);
  }
  // "/s/foo/SKILL.md" is first cut to "/s/foo" and then to "/s"; the flat file "/s/foo.md" also
  // ends at "/s".
  return config::CanonicalSkillPath(paths::Dir(skillRootPath(s.Path)));
}

skill::Options skillStoreOptionsFor(std::string_view workspaceRoot, const config::Config* merged) {
  rootInputs in = rootInputsFrom(merged);
  skill::Options opts;
  opts.ProjectRoot = std::string(workspaceRoot);
  opts.CustomPaths = std::move(in.custom);
  opts.PluginPaths = std::move(in.pluginSkills);
  opts.PluginAgentPaths = std::move(in.pluginAgents);
  opts.ExcludedPaths = std::move(in.excluded);
  opts.MaxDepth = in.depth;
  return opts;
}

std::vector<SkillRootView> skillRootsViewFrom(std::string_view workspaceRoot,
                                              const config::Config* merged,
                                              const config::Config* user) {
  skill::Options opts = skillStoreOptionsFor(workspaceRoot, merged);
  opts.DisableBuiltins = true;
  // An empty sink, so anything the store reports while the view is built is dropped.
  opts.Stderr = [](std::string_view) {};
  const std::shared_ptr<skill::Store> store = skill::New(std::move(opts));
  const std::vector<skill::Root> roots = store->Roots();

  std::map<std::string, rootSkills> byRoot;
  // Skills are grouped by canonical folder before the roots are visited, so that each root can
  // pick up its count and items with one lookup.
  for (const skill::Skill& s : store->SlashList()) {
    rootSkills& r = byRoot[skillDisplayRoot(roots, s)];
    r.count++;
    r.items.push_back(rootSkillView(s));
  }
  for (auto& [_, r] : byRoot) {
    // Skills with equal invocations, including several empty ones, stay in the order the store
    // listed them. Empty invocations sort first.
    std::stable_sort(r.items.begin(), r.items.end(),
                     [](const SkillRootSkillView& a, const SkillRootSkillView& b) {
                       return a.Invocation < b.Invocation;
                     });
  }

  const std::vector<std::string> userPaths = userSkillPaths(user);
  // Sorted canonical forms for the Configured test below; userPaths keeps the user's spelling for
  // the inactive entries at the end.
  const std::vector<std::string> userKeys = canonicalSkillPaths(userPaths);
  std::vector<SkillRootView> out;
  // Runs parallel to out: index i names the folder of out[i]. Both must grow together, because a
  // position found here is used to index out.
  std::vector<std::string> outKeys;  // the canonical folder of each view of out
  for (const skill::Root& root : roots) {
    const std::string key = config::CanonicalSkillPath(root.Dir);
    SkillRootView v;
    v.Dir = root.Dir;
    v.Scope = root.Scope;
    // Shifted up by one so that 0 stays free for the inactive entries: the store's priority 0 is
    // shown as 1.
    v.Priority = root.Priority + 1;
    v.Status = root.Status;
    // Scope counts as well as the path: a folder the user listed is not marked by a root that the
    // store found under another scope.
    v.Configured = root.Scope == skill::kScopeCustom &&
                   std::binary_search(userKeys.begin(), userKeys.end(), key);
    if (auto it = byRoot.find(key); it != byRoot.end()) {
      v.Skills = it->second.count;
      v.SkillItems = it->second.items;
    }
    // Two roots can lead to the same canonical folder. The later one is folded into the first,
    // whose Dir, Scope and Priority stay.
    auto earlier = std::find(outKeys.begin(), outKeys.end(), key);
    if (earlier == outKeys.end()) {
      out.push_back(std::move(v));
      outKeys.push_back(key);
      continue;
    }
    SkillRootView& e = out[static_cast<size_t>(earlier - outKeys.begin())];
    e.Configured = e.Configured || v.Configured;
    e.Removable = e.Removable || v.Removable;
    // One usable root is enough for the folder to show as OK, whichever of the duplicates came
    // first.
    if (e.Status != skill::kPathStatusOK && v.Status == skill::kPathStatusOK) e.Status = v.Status;
    if (e.Skills == 0 && v.Skills > 0) {
      e.Skills = v.Skills;
      e.SkillItems = std::move(v.SkillItems);
    }
    if (e.Warning.empty()) e.Warning = v.Warning;
  }

  for (const std::string& p : userPaths) {
    // The check also sees entries appended earlier in this loop, so a folder listed twice in the
    // user configuration yields a single inactive view.
    if (rootActive(out, p)) continue;
    out.push_back({.Dir = p,
                   .Scope = std::string(skill::kScopeCustom),
                   .Priority = 0,
                   .Status = "inactive",
                   .Configured = true,
                   .Removable = true,
                   .Skills = 0,
                   .SkillItems = {},
                   .Warning = std::string(kInactiveSkillRootWarning)});
  }
  return out;
}

std::string skillRootsCacheKey(std::string_view workspaceRoot, const config::Config* merged,
                               const config::Config* user) {
  // Starts from the same inputs as the store's options, so that a change in them also changes the
  // key.
  const rootInputs in = rootInputsFrom(merged);
  std::vector<std::string> plugins;
  for (const auto& [dir, owners] : in.pluginSkills) {
    const std::string key = config::CanonicalSkillPath(dir);
    // The NUL keeps folder and owner apart: "/a" with "bc" and "/ab" with "c" would otherwise give
    // the same text.
    for (const std::string& owner : owners) plugins.push_back(key + '\0' + owner);
  }
  // The map is ordered by the folders as written, which need not be the order of their canonical
  // forms; sorting makes the key independent of spelling.
  std::sort(plugins.begin(), plugins.end());
  // Named fields keep the lists distinct, so moving a path from "custom" to "excluded" changes the
  // key. The text is never empty, which matters because an empty key means no entry.
  base::Json k = base::Json::object();
  k["cwd"] = config::CanonicalSkillPath(workspaceRoot);
  k["custom"] = canonicalSkillPaths(in.custom);
  k["plugins"] = plugins;
  k["excluded"] = canonicalSkillPaths(in.excluded);
  k["maxDepth"] = in.depth;
  // Kept apart from "custom" because the Configured marks and the inactive entries come from the
  // user's own list.
  k["userPaths"] = canonicalSkillPaths(userSkillPaths(user));
  return base::CompactJson(k);
}

std::string normalizeSkillPath(std::string_view path, std::string_view relativeTo) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return "";
  // With the home folder "/home/u", "~/skills" becomes "/home/u/skills". A form like "~bob/skills"
  // is not expanded and counts as a relative path, as does "~" itself when no home folder is
  // known.
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    if (std::string home = paths::userHomeDir(); !home.empty()) {
      p = p.size() == 1 ? home : paths::Join({home, std::string_view(p).substr(2)});
    }
  }
  if (!paths::IsAbs(p)) {
    if (!base::TrimSpace(relativeTo).empty()) {
      p = paths::Join({base::TrimSpace(relativeTo), p});
    }
    // Still needed after the join, since relativeTo may be relative or blank. If no absolute form
    // can be had, the path goes on as it is.
    if (auto abs = paths::Abs(p)) p = *abs;
  }
  p = paths::CleanPath(p);
  namespace fs = std::filesystem;
  // The error_code overloads report a missing or unreadable path without throwing; such a path
  // falls through to the last return.
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (!ec && fs::is_directory(st)) {
    std::error_code skillEc;
    // A folder holding "SKILL.md" is itself a skill, so "/s/foo" gives "/s". Other folders are
    // taken as the root.
    if (fs::is_regular_file(fs::path(p) / "SKILL.md", skillEc)) return paths::Dir(p);
    return p;
  }
  if (!ec && fs::is_regular_file(st)) {
    // Two steps up for "/s/foo/SKILL.md" and one for "/s/foo.md"; both give "/s".
    if (paths::Base(p) == "SKILL.md") return paths::Dir(paths::Dir(p));
    return paths::Dir(p);
  }
  // Reached when the path does not exist or is neither a folder nor a regular file. Without a file
  // to look at, no parent is taken.
  return p;
}

bool isConventionSkillRoot(std::string_view path, std::string_view workspaceRoot) {
  const std::string key = config::CanonicalSkillPath(path);
  if (key.empty()) return false;
  // TrimSpace returns a view, and the home folder is a temporary, so both are copied into strings
  // within the same expression.
  for (const std::string& base : {std::string(base::TrimSpace(workspaceRoot)),
                                  std::string(base::TrimSpace(paths::userHomeDir()))}) {
    // A blank workspace root or unknown home folder is skipped, so no folder names are built from
    // an empty base. With both blank the answer is false.
    if (base.empty()) continue;
    for (const std::string& dir : config::conventionSubdirsAsc(base, "skills")) {
      if (config::CanonicalSkillPath(dir) == key) return true;
    }
  }
  return false;
}

// Filters the built-in table by exact name against the agent's fan-out and background-job lists; a
// tool added to either list disappears here too. RegisterBuiltins runs on each call, so it has to
// tolerate being repeated.
std::vector<ToolView> availableSubagentTools() {
  const auto dropped = [](const std::string& name) {
    for (const auto* list : {&agent::fanOutToolNames, &agent::backgroundJobToolNames}) {
      if (std::find(list->begin(), list->end(), name) != list->end()) return true;
    }
    return false;
  };
  // The table is filled by the first runtime build; the editor may ask before any was built.
  tool::builtin::RegisterBuiltins();
  std::vector<ToolView> out;
  for (const tool::ContractEntry& e : tool::BuiltinContractEntries()) {
    if (dropped(e.Name)) continue;
    out.push_back({.name = e.Name, .description = e.Description, .readOnlyHint = e.ReadOnly});
  }
  std::sort(out.begin(), out.end(),
            [](const ToolView& a, const ToolView& b) { return a.name < b.name; });
  return out;
}

SkillsSettingsView App::SkillsSettings() {
  SkillsSettingsView out;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    // Held just long enough to copy the shared pointer, which keeps the session alive for the rest
    // of the call even if its tab goes away.
    std::shared_lock lock(mu);
    if (!activeTabID.empty()) {
      if (auto it = tabs.find(activeTabID); it != tabs.end() && it->second) ctrl = it->second->Ctrl;
    }
  }
  // Without an active session both lists stay empty, the roots included.
  if (!ctrl) return out;
  std::set<std::string> disabled;
  config::StringMap models;
  config::StringMap efforts;
  // If the configuration cannot be loaded, the skills are still listed, all enabled and without
  // overrides.
  if (auto cfg = config::LoadForRootReadOnly(activeWorkspaceRoot())) {
    for (const std::string& name : cfg->skills.disabled_skills) {
      // Names are reduced to the same key as the skills below, so both sides compare alike. An
      // entry with an empty key is ignored and disables nothing.
      if (std::string key = config::SkillNameKey(name); !key.empty()) disabled.insert(key);
    }
    models = cfg->agent.subagent_models;
    efforts = cfg->agent.subagent_efforts;
  }
  for (const skill::Skill& s : ctrl->AllSkills()) {
    const std::string key = config::SkillNameKey(s.Name);
    // Model and Effort are the skill's own values, while the Configured pair holds the user's
    // overrides; neither replaces the other here. Invocation is the slash text, and the skill's
    // Invocation field goes into InvocationMode.
    out.Skills.push_back({
        .Name = s.Name,
        .Description = s.Description,
        .Scope = s.Scope,
        .RunAs = s.RunAs,
        .Enabled = key.empty() || !disabled.contains(key),
        .Plugin = s.Plugin,
        .Model = s.Model,
        .Effort = s.Effort,
        .AllowedTools = s.AllowedTools,
        .ReadOnly = s.ReadOnly,
        .Color = s.Color,
        .Invocation = invocationOf(s),
        .InvocationMode = s.Invocation,
        .Body = s.RunAs == skill::kRunAsSubagent ? s.Body : std::string(),
        .ConfiguredModel = subagentOverrideFor(models, s.Name),
        .ConfiguredEffort = subagentOverrideFor(efforts, s.Name),
    });
  }
  out.SkillRoots = cachedSkillRootsView();
  return out;
}

std::vector<ToolView> App::AvailableSubagentTools() { return availableSubagentTools(); }

// Both configurations are loaded on each call, even when the cache answers, because the key is
// made from them. A hit saves the folder walk only.
std::vector<SkillRootView> App::cachedSkillRootsView() {
  const std::string root = activeWorkspaceRoot();
  base::Result<config::Config> merged = config::LoadForRootReadOnly(root);
  const config::Config user = config::loadForEdit(paths::UserConfigPath(), true);
  // Points into the local result, so it must not outlive this call. After a failed load it is
  // null, and the key and the view are then built from the defaults.
  const config::Config* mergedPtr = merged ? &*merged : nullptr;
  const std::string key = skillRootsCacheKey(root, mergedPtr, &user);
  // Taken before the walk, so the time the walk takes counts towards the entry's age.
  const base::Time now = clock->Now();
  {
    std::lock_guard lock(skillRootsMu);
    // The limit is exclusive: an entry 9 seconds old is served, one exactly 10 seconds old is
    // computed again.
    if (!skillRootsCache.key.empty() && skillRootsCache.key == key &&
        now - skillRootsCache.at < kSkillRootsCacheTTL) {
      return skillRootsCache.roots;
    }
  }
  std::vector<SkillRootView> roots = skillRootsViewFrom(root, mergedPtr, &user);
  std::lock_guard lock(skillRootsMu);
  skillRootsCache = {.key = key, .at = now, .roots = roots};
  return roots;
}

// Resetting the entry empties its key, which the lookup takes as a miss, so the next request walks
// the folders again. The lock is taken here, so a caller must not already hold it.
void App::invalidateSkillRootsCache() {
  std::lock_guard lock(skillRootsMu);
  skillRootsCache = {};
}

// The bound functions capture this, so the App has to live as long as the bridge can call them.
void App::bindSkillViewOperations(Bridge& bridge) {
  bridge.Bind("SkillsSettings", [this] { return SkillsSettings(); });
  bridge.Bind("AvailableSubagentTools", [this] {
    // Starts as an array, so an empty tool list is sent as [] and not as null.
    base::Json out = base::Json::array();
    for (const ToolView& t : AvailableSubagentTools()) out.push_back(ToJson(t));
    return out;
  });
}

}  // namespace kestovan::desktop
