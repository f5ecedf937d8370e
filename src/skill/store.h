// The skill store of one runtime: the ordered skill roots (project folders, configured custom
// paths and plugin package roots, the program home, the user home), a bounded scan of each, the
// built-in skills after them, disabled names, precedence (the first root wins a name) and the
// queries of the rest of the system.
//
// The store caches nothing: every query walks the roots and parses the skill files again, so a
// skill added, edited or deleted on disk is seen by the next query. It has no lock: New and the
// two Configure operations run before the store is shared; afterwards queries only read.
// Discovery never fails: a missing or unreadable root is reported through its status, and an
// unreadable folder, file or broken link contributes nothing.
//
// Links under project roots are followed only while their target stays inside the workspace (a
// cloned repository cannot surface the user's own files as skills); others are skipped with a
// warning.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace kestovan::skill {

// Every refusal of ValidateInvocation wraps this.
inline const base::Error ErrInvocationUnavailable = base::NewError("skill invocation unavailable");

// The state of a discovery root.
using PathStatus = std::string;
inline constexpr std::string_view kPathStatusOK = "ok";
inline constexpr std::string_view kPathStatusMissing = "missing";
inline constexpr std::string_view kPathStatusNotDirectory = "not-directory";
inline constexpr std::string_view kPathStatusUnreadable = "unreadable";

// One discovery root as callers see it.
struct Root {
  std::string Dir;
  skill::Scope Scope;
  int Priority = 0;  // 0 wins every clash, then 1, 2, ... in precedence order
  PathStatus Status;

  bool operator==(const Root&) const = default;
};

// How Inspect judged one skill file or built-in skill.
using CandidateStatus = std::string;
inline constexpr std::string_view kCandidateWinner = "winner";
inline constexpr std::string_view kCandidateShadowed = "shadowed";
inline constexpr std::string_view kCandidateDisabled = "disabled";

struct Candidate {
  std::string Name;
  std::string Description;
  skill::Scope Scope;
  std::string Path;
  CandidateStatus Status;
  std::string WinnerPath;  // for a shadowed candidate: the path of the skill that wins the name
  skill::RunAs RunAs;

  bool operator==(const Candidate&) const = default;
};

// The diagnostic view of a store.
struct Inspection {
  std::vector<Root> Roots;
  std::vector<Candidate> Candidates;
};

// Construction options of New; all optional.
struct Options {
  std::string HomeDir;          // the user's home folder; empty: the system's answer
  std::string KestovanHomeDir;  // the program's home folder; empty: derived
  std::string ProjectRoot;      // the workspace root; empty: no project scope
  // Extra skill roots ("skills.paths", with the plugin packages' skill and agent folders).
  std::vector<std::string> CustomPaths;
  // Owners of plugin skill roots and of plugin agent roots (Claude-format agent files), by root.
  std::map<std::string, std::vector<std::string>> PluginPaths;
  std::map<std::string, std::vector<std::string>> PluginAgentPaths;
  std::vector<std::string> ExcludedPaths;  // "skills.excluded_paths"
  std::vector<std::string> Disabled;       // "skills.disabled_skills"
  int MaxDepth = 0;                        // "skills.max_depth"; 0: the default (3)
  bool DisableBuiltins = false;            // leave the built-in skills out
  bool DisableDiscovery = false;           // no roots and no built-in skills at all
  WarningWriter Stderr;                    // warnings; empty: the process's standard error
};

// The runtime's readiness check: of the given capability identifiers, those not ready.
using RequiresReadyFunc =
    std::function<std::vector<std::string>(const std::vector<std::string>& capabilities)>;
// The runtime MCP tool bindings that apply to a skill.
using ToolBindingsFunc = std::function<std::vector<tool::MCPBinding>(const Skill& s)>;

// The built-in skills, in their order, built anew on every call. Discovery appends them after
// every root unless the store disables them. Defined with the built-in skill table (builtin.cpp).
std::vector<Skill> builtinSkills();

class Store {
 public:
  explicit Store(Options opts);

  // Sets the runtime profile (normalised: "economy", "balanced", "delivery" or empty, "full"
  // meaning "balanced") and the readiness callback (may be empty).
  void ConfigureInvocationPolicy(std::string_view profile, RequiresReadyFunc requires_ready);
  void ConfigureToolBindings(ToolBindingsFunc bindings);
  bool HasProjectScope() const;

  // ---- Queries; each one performs discovery afresh.
  // The discovery roots in precedence order.
  std::vector<Root> Roots() const;
  // The enabled skills (the winner of each name), sorted by name in byte order, filtered for the
  // runtime profile.
  std::vector<Skill> List() const;
  // VisibleSlashSkills of all discovered skills, filtered for the runtime profile.
  std::vector<Skill> SlashList() const;
  // The enabled skill of exactly that name; the runtime profile does not apply.
  std::optional<Skill> Read(std::string_view name) const;
  // ResolveSlashSkill over all discovered skills filtered for the runtime profile.
  std::optional<Skill> ReadSlash(std::string_view input) const;
  // Every candidate with its status; missing-description warnings of this scan are discarded.
  Inspection Inspect() const;

  // ---- Editing (skill editing, edit.cpp). New skills go to the project or the global scope, in
  // folder form; an existing skill of any scope but "builtin" is rewritten or deleted when the
  // caller names its scope.
  // CreateWithContent with the starter template; returns the new file's path.
  base::Result<std::string> Create(std::string_view name, const Scope& scope);
  base::Result<std::string> CreateWithContent(std::string_view name, const Scope& scope,
                                              std::string_view content);
  base::Error UpdateContent(std::string_view name, const Scope& scope, std::string_view content);
  base::Error Delete(std::string_view name, const Scope& scope);

  // ---- Invocation (invocation.cpp).
  // A copy prepared for this runtime (MCP tool bindings applied once).
  Skill Prepare(const Skill& s) const;
  // Prepare, then the skill text rendered with the invocation arguments.
  std::string Render(const Skill& s, std::string_view arguments) const;
  // No error when the skill may run now; otherwise an error wrapping ErrInvocationUnavailable.
  base::Error ValidateInvocation(const Skill& s) const;

 private:
  friend struct StoreTesting;

  // A discovery root with what the scan needs.
  struct discoveryRoot : Root {
    bool requireFlatMarker = false;    // flat files need a skill marker (".claude" folders)
    std::vector<std::string> plugins;  // plugin packages owning the root
    bool forceSubagent = false;        // a plugin agent root
  };

  // Where the editing operations write and what they may touch (edit.cpp).
  std::string globalSkillsRoot() const;
  base::Error validateMutablePath(const std::string& path, const Scope& scope) const;

  std::vector<discoveryRoot> roots() const;
  std::vector<Skill> discoveredSkills() const;
  std::vector<Skill> enabledSkills() const;
  std::vector<Skill> discoverRoot(const discoveryRoot& root, const WarningWriter& warn) const;
  bool disabledName(std::string_view name) const;
  std::vector<Skill> builtins() const;

  std::string home_dir_;
  std::string kestovan_home_dir_;
  std::string project_root_;
  std::vector<std::string> custom_paths_;
  std::map<std::string, std::vector<std::string>> plugin_paths_;
  std::map<std::string, std::vector<std::string>> plugin_agent_paths_;
  std::set<std::string> excluded_paths_;
  std::set<std::string> disabled_;
  int max_depth_ = 3;
  bool disable_builtins_ = false;
  bool disable_discovery_ = false;
  WarningWriter stderr_;
  std::string runtime_profile_;
  RequiresReadyFunc requires_ready_;
  ToolBindingsFunc tool_bindings_;
  // The built-in skills' source: builtinSkills unless a test replaced it.
  std::function<std::vector<Skill>()> builtin_source_;
};

// Builds a store (see Store's constructor). Never fails.
std::shared_ptr<Store> New(Options opts);

// ---- Functions on skill lists.
// The first skill of each non-empty slash name, sorted by slash name in byte order.
std::vector<Skill> VisibleSlashSkills(const std::vector<Skill>& skills);
// The skill a slash input ("/name", "plugin:name", ...) means, in the list's order: an exact slash
// name first; else a bare valid name shared by skills of at most one plugin (or led by a skill of
// no plugin).
std::optional<Skill> ResolveSlashSkill(const std::vector<Skill>& skills, std::string_view input);
// Whether the skill is offered in the runtime profile (no profiles listed, or an unknown profile,
// allow it).
bool AllowedInProfile(std::string_view profile, const Skill& s);
std::vector<Skill> FilterForProfile(const std::vector<Skill>& skills, std::string_view profile);
// "economy", "balanced", "delivery" as themselves, "full" as "balanced", anything else "".
std::string normalizeRuntimeProfile(std::string_view profile);
// 0 gives 3; below 1 gives 1; above 5 gives 5.
int normalizeMaxDepth(int depth);

}  // namespace kestovan::skill
