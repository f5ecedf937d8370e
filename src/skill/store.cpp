/*
 * Turns the store's options into an ordered list of skill roots, scans those folders for skill
 * files and answers lookups by name or slash input. The constructor settles homes, paths and
 * disabled names once; after that each query computes the roots anew and sends them through a
 * depth-limited walk that parses the entries it finds. The raw result keeps root order with
 * built-in skills last, and that order is what decides a clash: later steps keep the first skill
 * of a name or slash name. Filtering by runtime profile is a separate last step for name lists but
 * comes before slash names are picked. The diagnostic query runs the same scan yet keeps the
 * losers.
 */
#include "skill/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/format.h"
#include "config/accessors.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "skill/walk.h"

namespace kestovan::skill {

namespace store_detail {

// Trims each path, drops blank ones, replaces a leading tilde with home and anchors what is still
// relative at base_dir. With home "/h" and base_dir "/w", " ~/mine " gives "/h/mine" and "custom"
// gives "/w/custom". The input order is kept because it becomes root precedence.
std::vector<std::string> resolveCustomPaths(const std::vector<std::string>& in,
                                            const std::string& base_dir, const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    std::string p = base::Trimmed(raw);
    if (p.empty()) continue;
    if (p == "~") {
      p = home;
    } else if (p.starts_with("~/") || p.starts_with("~\\")) {
      p = paths::Join({home, std::string_view(p).substr(2)});
    }
    // Must follow the tilde step: "~/mine" is not absolute itself and would end up under base_dir.
    if (!paths::IsAbs(p)) p = paths::Join({base_dir, p});
    out.push_back(paths::CleanPath(p));
  }
  return out;
}

// Keeps the first of equal strings, so a path listed twice holds its earlier, stronger place. The
// comparison is textual and relies on resolveCustomPaths having cleaned the spelling.
std::vector<std::string> dedupePaths(std::vector<std::string> in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& p : in) {
    // The set takes a copy of p, so p can still be moved into the result afterwards.
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

// Merges owners under the canonical form of their root, the same form roots() uses for its
// lookups. "/p/skills" with "beta" and "/p/skills/" with "acme" become one root owned by both.
std::map<std::string, std::vector<std::string>> normalizePluginPaths(
    const std::map<std::string, std::vector<std::string>>& in) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [root, names] : in) {
    std::string key = config::CanonicalSkillPath(root);
    if (key.empty()) continue;
    // The entry is made before the names are looked at, so a root with only blank names stays in
    // the map with no owners. roots() then treats it as an ordinary root.
    std::vector<std::string>& owners = out[key];
    for (const std::string& raw : names) {
      std::string name = base::Trimmed(raw);
      if (name.empty() || std::find(owners.begin(), owners.end(), name) != owners.end()) continue;
      owners.push_back(std::move(name));
    }
  }
  // Owner order decides which copy of a shared skill comes first in discoveredSkills, so sorting
  // makes "acme" win over "beta" however the options listed them.
  for (auto& [key, owners] : out) std::sort(owners.begin(), owners.end());
  return out;
}

// Follows links, so a link to a folder counts as a folder. The result is a snapshot: the folder
// can still vanish before it is scanned, in which case scanDir finds nothing.
PathStatus pathStatus(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    // Just ENOENT means missing. Other failures, such as a parent that is a file or may not be
    // searched, count as unreadable.
    return PathStatus(errno == ENOENT ? kPathStatusMissing : kPathStatusUnreadable);
  }
  if (!S_ISDIR(st.st_mode)) return PathStatus(kPathStatusNotDirectory);
  // stat succeeds without read permission on the folder itself, so opening it is what tells a
  // listable folder from an unreadable one.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return PathStatus(kPathStatusUnreadable);
  closedir(d);
  return PathStatus(kPathStatusOK);
}

// Keeps the walk out of hidden folders and the support folders of skills; the four names match in
// any letter case. It governs descent only: scanDir offers the entry to readEntry first.
bool shouldSkipScanDir(std::string_view name) {
  if (name.starts_with(".")) return true;
  const std::string lower = base::ToLowerASCII(name);
  return lower == "assets" || lower == "scripts" || lower == "references" ||
         lower == "node_modules";
}

bool statIsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Decides from the listed type where it can. Links and entries of another type need a stat, which
// follows the link, and a broken link gives false.
bool canScanChildDir(const DirEntry& e, const std::string& path) {
  if (shouldSkipScanDir(e.name)) return false;
  switch (e.type) {
    case DirEntry::Type::kDirectory:
      return true;
    case DirEntry::Type::kLink:
    case DirEntry::Type::kOther:
      return statIsDir(path);
    case DirEntry::Type::kRegular:
      return false;
  }
  return false;
}

// What one scan of a root needs, shared by every folder of it.
struct RootScan {
  std::string scope;
  bool require_flat_marker = false;
  // Counted in folder levels with the root itself as level 1.
  int max_depth = 3;
  // Not owned. It must be set before the scan, as readEntry dereferences it unchecked, and must
  // outlive it.
  const WarningWriter* warn = nullptr;
  // Left inactive except for project roots, where discoverRoot binds it to the workspace.
  LinkGuard guard;
  // Resolved paths of the folders entered so far; this is what ends link cycles and keeps a folder
  // reached by two routes from being scanned twice.
  std::unordered_set<std::string> visited;
  std::vector<Skill> found;
};

// Whether one folder entry is a skill (folder form or flat form), and that skill.
std::optional<Skill> readEntry(RootScan& scan, const DirEntry& e, const std::string& path) {
  bool is_dir = e.type == DirEntry::Type::kDirectory;
  bool is_reg = e.type == DirEntry::Type::kRegular;
  // A link takes the kind of its target here, so a linked folder or file is handled like a real
  // one from this point on.
  if (e.type == DirEntry::Type::kLink || e.type == DirEntry::Type::kOther) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    is_dir = S_ISDIR(st.st_mode);
    is_reg = S_ISREG(st.st_mode);
  }
  const LinkGuard* guard = scan.guard.active() ? &scan.guard : nullptr;
  if (is_dir) {
    // The folder's own name has to be valid even if the file's header gives another one. Refusing
    // here lets scanDir descend into the folder as a plain group.
    if (!IsValidName(e.name)) return std::nullopt;
    const std::string file = path + "/SKILL.md";
    // Only a regular file is read: a pipe or device named SKILL.md would block or never end.
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The folder may lie inside the workspace while its SKILL.md is a link leading out, so the
    // file gets its own check.
    if (guard != nullptr && !guard->allowsIfLink(file)) return std::nullopt;
    // A folder-form skill never needs a marker.
    return parseSkillFileGuarded(file, e.name, scan.scope, false, *scan.warn, guard);
  }
  if (is_reg) {
    // Only the last dot splits the name: "v1.2.md" has the stem "v1.2", while "x.md.bak" has the
    // extension ".bak" and is refused.
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || base::ToLowerASCII(e.name.substr(dot)) != ".md") {
      return std::nullopt;
    }
    const std::string stem = e.name.substr(0, dot);
    if (!IsValidName(stem)) return std::nullopt;
    return parseSkillFileGuarded(path, stem, scan.scope, scan.require_flat_marker, *scan.warn,
                                 guard);
  }
  return std::nullopt;
}

// key is dir's resolved path when the caller knows it ("" when not): a real folder under a
// resolved one needs no resolving of its own.
void scanDir(RootScan& scan, const std::string& dir, std::string key, int depth) {
  if (key.empty()) key = resolvedPathKey(dir);
  // Marked before the children are visited, so a link back to this folder or to one above it stops
  // here.
  if (!scan.visited.insert(key).second) return;
  // Checks the resolved folder as a whole. It also covers the root, which reaches this function
  // without passing the link check in the loop below.
  if (scan.guard.active() && !scan.guard.allowsResolved(key, dir)) return;
  auto entries = listDir(dir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    const std::string path = dir == "/" ? "/" + e.name : dir + "/" + e.name;
    // Comes before readEntry so that a refused link is neither followed nor parsed.
    if (e.type == DirEntry::Type::kLink && !scan.guard.allowsLink(path)) continue;
    if (std::optional<Skill> s = readEntry(scan, e, path)) {
      // Deeper than the root folder only documented skills count.
      if (depth == 1 || !base::TrimSpace(s->Description).empty()) {
        scan.found.push_back(std::move(*s));
      }
      // Also reached for an undocumented skill that was just dropped: its folder still counts as a
      // skill folder and is not descended into.
      continue;
    }
    // With max_depth 3, folders at depths 1 and 2 pass on their children, so root/a/b/x.md is
    // found and root/a/b/c/x.md is not.
    if (depth < scan.max_depth && canScanChildDir(e, path)) {
      std::string child_key;
      // For a link the key stays empty, which makes the recursive call resolve the real target;
      // joining names would give the link's path and miss a cycle.
      if (e.type == DirEntry::Type::kDirectory) {
        child_key = key == "/" ? "/" + e.name : key + "/" + e.name;
      }
      scanDir(scan, path, std::move(child_key), depth + 1);
    }
  }
}

// FilterForProfile on a list the caller owns, without copying the skills kept.
std::vector<Skill> keepForProfile(std::vector<Skill> skills, std::string_view profile) {
  std::erase_if(skills, [&](const Skill& s) { return !AllowedInProfile(profile, s); });
  return skills;
}

// The positions of VisibleSlashSkills' answer in skills, in its order.
std::vector<size_t> visibleSlashOrder(const std::vector<Skill>& skills) {
  std::vector<std::pair<std::string, size_t>> named;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < skills.size(); ++i) {
    std::string slash = skills[i].SlashName();
    if (slash.empty() || !seen.insert(slash).second) continue;
    named.emplace_back(std::move(slash), i);
  }
  // The names are unique after the check above, so the sort has no ties to settle.
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> out;
  out.reserve(named.size());
  for (const auto& entry : named) out.push_back(entry.second);
  return out;
}

// The discarding warning writer of Inspect.
void discardWarning(std::string_view) {}

}  // namespace store_detail

int normalizeMaxDepth(int depth) {
  // Handled before the clamp, which would turn the unset value 0 into 1.
  if (depth == 0) return 3;
  return std::clamp(depth, 1, 5);
}

std::string normalizeRuntimeProfile(std::string_view profile) {
  std::string p = base::LowerTrimmed(profile);
  if (p == "economy" || p == "balanced" || p == "delivery") return p;
  if (p == "full") return "balanced";
  // AllowedInProfile reads an empty profile as no restriction, so a runtime with the unknown
  // profile "turbo" offers skills of every profile.
  return "";
}

// The order matters: custom and excluded paths need the home folder and the absolute project root,
// so both are settled first.
Store::Store(Options opts) {
  home_dir_ = !opts.HomeDir.empty() ? opts.HomeDir : paths::userHomeDir();
  if (!opts.KestovanHomeDir.empty()) {
    kestovan_home_dir_ = opts.KestovanHomeDir;
  } else if (!opts.HomeDir.empty()) {
    // A given user home also moves the program home, so a caller who sets only HomeDir does not
    // get the system's program folder.
    kestovan_home_dir_ = paths::Join({opts.HomeDir, ".kestovan"});
  } else {
    kestovan_home_dir_ = paths::KestovanHomeDir();
  }
  if (!opts.ProjectRoot.empty()) {
    auto abs = paths::Abs(opts.ProjectRoot);
    project_root_ = abs ? *abs : opts.ProjectRoot;
  }
  std::string base_dir = project_root_;
  // Without a project, relative paths are anchored at the working folder as it is now; a later
  // change of folder does not affect the store.
  if (base_dir.empty()) {
    auto cwd = paths::Abs(".");
    if (cwd) base_dir = *cwd;
  }
  custom_paths_ = store_detail::dedupePaths(
      store_detail::resolveCustomPaths(opts.CustomPaths, base_dir, home_dir_));
  plugin_paths_ = store_detail::normalizePluginPaths(opts.PluginPaths);
  plugin_agent_paths_ = store_detail::normalizePluginPaths(opts.PluginAgentPaths);
  // Exclusions go through the same expansion as custom paths and are then made canonical, since
  // roots() looks them up by canonical path. That is how "~/.agents/skills" matches the root built
  // from home_dir_.
  for (const std::string& p : store_detail::dedupePaths(
           store_detail::resolveCustomPaths(opts.ExcludedPaths, base_dir, home_dir_))) {
    excluded_paths_.insert(config::CanonicalSkillPath(p));
  }
  stderr_ = std::move(opts.Stderr);
  for (const std::string& name : opts.Disabled) {
    std::string key = config::SkillNameKey(name);
    if (!key.empty()) disabled_.insert(std::move(key));
  }
  max_depth_ = normalizeMaxDepth(opts.MaxDepth);
  disable_builtins_ = opts.DisableBuiltins;
  disable_discovery_ = opts.DisableDiscovery;
  builtin_source_ = builtinSkills;
}

std::shared_ptr<Store> New(Options opts) { return std::make_shared<Store>(std::move(opts)); }

void Store::ConfigureInvocationPolicy(std::string_view profile, RequiresReadyFunc requires_ready) {
  runtime_profile_ = normalizeRuntimeProfile(profile);
  requires_ready_ = std::move(requires_ready);
}

void Store::ConfigureToolBindings(ToolBindingsFunc bindings) {
  tool_bindings_ = std::move(bindings);
}

bool Store::HasProjectScope() const { return !project_root_.empty(); }

bool Store::disabledName(std::string_view name) const {
  // The key, not the raw name, is compared, so disabling " DEPLOY " covers both "Deploy" and
  // "deploy". A name without a key is never disabled.
  const std::string key = config::SkillNameKey(name);
  return !key.empty() && disabled_.contains(key);
}

// Collects candidates in precedence order, then drops excluded ones and attaches status and plugin
// owners. It touches the file system on each call, so a query should call it once and keep the
// result.
std::vector<Store::discoveryRoot> Store::roots() const {
  std::vector<discoveryRoot> candidates;
  if (disable_discovery_) return candidates;
  static constexpr std::array<std::string_view, 4> kFolders = {".kestovan", ".agents", ".agent",
                                                               ".claude"};
  auto add = [&](std::string dir, std::string_view scope, bool marker) {
    discoveryRoot r;
    r.Dir = std::move(dir);
    r.Scope = scope;
    r.requireFlatMarker = marker;
    candidates.push_back(std::move(r));
  };
  if (!project_root_.empty()) {
    for (std::string_view f : kFolders) {
      add(paths::Join({project_root_, f, "skills"}), kScopeProject, f == ".claude");
    }
  }
  for (const std::string& p : custom_paths_) add(p, kScopeCustom, false);
  if (!kestovan_home_dir_.empty()) {
    add(paths::Join({kestovan_home_dir_, "skills"}), kScopeGlobal, false);
  }
  // An isolated program home leaves out the user's home folders, even when HomeDir was given
  // explicitly.
  if (paths::IsolatedHomeDir().empty() && !home_dir_.empty()) {
    const std::string program_home_key =
        kestovan_home_dir_.empty() ? "" : config::CanonicalSkillPath(kestovan_home_dir_);
    for (std::string_view f : kFolders) {
      const std::string folder = paths::Join({home_dir_, f});
      // The program home is often the user's own ".kestovan" folder, already added above.
      // Comparing canonical paths keeps it from being listed twice under different spellings.
      if (!program_home_key.empty() && config::CanonicalSkillPath(folder) == program_home_key) {
        continue;
      }
      add(paths::Join({folder, "skills"}), kScopeGlobal, f == ".claude");
    }
  }
  std::vector<discoveryRoot> out;
  for (discoveryRoot& r : candidates) {
    const std::string key = config::CanonicalSkillPath(r.Dir);
    if (excluded_paths_.contains(key)) continue;
    // Numbered after the exclusion check, so priorities run 0, 1, 2 without a gap.
    r.Priority = static_cast<int>(out.size());
    r.Status = store_detail::pathStatus(r.Dir);
    if (auto it = plugin_paths_.find(key); it != plugin_paths_.end()) r.plugins = it->second;
    // A root counts as an agent root only if an owner name survived the trimming in
    // normalizePluginPaths.
    if (auto it = plugin_agent_paths_.find(key); it != plugin_agent_paths_.end()) {
      r.forceSubagent = !it->second.empty();
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Skill> Store::discoverRoot(const discoveryRoot& root, const WarningWriter& warn) const {
  // A root in any other state contributes nothing; its status is how callers learn why.
  if (root.Status != kPathStatusOK) return {};
  store_detail::RootScan scan;
  scan.scope = root.Scope;
  scan.require_flat_marker = root.requireFlatMarker;
  scan.max_depth = max_depth_;
  scan.warn = &warn;
  if (root.Scope == kScopeProject && !project_root_.empty()) {
    scan.guard = LinkGuard(project_root_, warn);
  }
  // The empty key makes scanDir resolve the root itself, so a project root that is a link out of
  // the workspace is caught by the guard.
  store_detail::scanDir(scan, paths::CleanPath(root.Dir), "", 1);
  if (root.forceSubagent) {
    for (Skill& s : scan.found) adaptClaudeAgent(s);
  }
  // The list is a member of a local object, so without the explicit move it would be copied.
  return std::move(scan.found);
}

std::vector<Skill> Store::builtins() const {
  if (disable_builtins_ || !builtin_source_) return {};
  return builtin_source_();
}

// Lists skills in precedence order with name clashes still in it. A skill in a plugin root appears
// once per owner, because each owner gives it a different slash name.
std::vector<Skill> Store::discoveredSkills() const {
  std::vector<Skill> out;
  if (disable_discovery_) return out;
  for (const discoveryRoot& root : roots()) {
    for (Skill& s : discoverRoot(root, stderr_)) {
      if (disabledName(s.Name)) continue;
      if (root.plugins.empty()) {
        out.push_back(std::move(s));
        continue;
      }
      for (size_t i = 0; i < root.plugins.size(); ++i) {
        const std::string& owner = root.plugins[i];
        // The last owner takes the parsed skill itself; bodies can be large.
        Skill copy = i + 1 == root.plugins.size() ? std::move(s) : s;
        copy.Plugin = owner;
        // With owner "acme" the agent "rev" gets the slash name "acme:agent:rev", apart from a
        // skill of the same name at "acme:rev".
        if (root.forceSubagent) copy.SlashPrefix = owner + ":agent";
        out.push_back(std::move(copy));
      }
    }
  }
  // Added last, so a skill from any root takes the name from a built-in one.
  for (Skill& s : builtins()) {
    if (!disabledName(s.Name)) out.push_back(std::move(s));
  }
  return out;
}

// Picks winners by exact name, so "Deploy" and "deploy" both survive. This has to happen before
// the sort, as the sort loses the root order that decides who wins.
std::vector<Skill> Store::enabledSkills() const {
  std::vector<Skill> out;
  std::unordered_set<std::string> seen;
  for (Skill& s : discoveredSkills()) {
    if (seen.insert(s.Name).second) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  return out;
}

std::vector<Root> Store::Roots() const {
  std::vector<Root> out;
  for (discoveryRoot& r : roots()) out.push_back(static_cast<Root&>(r));
  return out;
}

std::vector<Skill> Store::List() const {
  // Winners are chosen before the profile filter: a skill the profile hides still shadows one of
  // the same name in a later root, which is then not listed either.
  return store_detail::keepForProfile(enabledSkills(), runtime_profile_);
}

std::vector<Skill> Store::SlashList() const {
  // Here the profile filter runs first, unlike in List, so a hidden skill does not hold on to its
  // slash name.
  std::vector<Skill> all = store_detail::keepForProfile(discoveredSkills(), runtime_profile_);
  std::vector<Skill> out;
  for (size_t i : store_detail::visibleSlashOrder(all)) out.push_back(std::move(all[i]));
  return out;
}

std::optional<Skill> Store::Read(std::string_view name) const {
  // Checked first, so an invalid or disabled name costs no scan.
  if (!IsValidName(name) || disabledName(name)) return std::nullopt;
  for (Skill& s : enabledSkills()) {
    if (s.Name == name) return std::move(s);
  }
  return std::nullopt;
}

std::optional<Skill> Store::ReadSlash(std::string_view input) const {
  return ResolveSlashSkill(store_detail::keepForProfile(discoveredSkills(), runtime_profile_),
                           input);
}

// Scans the roots itself instead of using discoveredSkills, which drops disabled skills and
// multiplies plugin ones. A file owned by two plugins is thus one candidate here.
Inspection Store::Inspect() const {
  Inspection out;
  if (disable_discovery_) return out;
  const WarningWriter discard = store_detail::discardWarning;
  std::vector<discoveryRoot> all = roots();
  std::vector<Skill> seen;
  for (const discoveryRoot& root : all) {
    out.Roots.push_back(static_cast<const Root&>(root));
    for (Skill& s : discoverRoot(root, discard)) seen.push_back(std::move(s));
  }
  for (Skill& s : builtins()) seen.push_back(std::move(s));

  // Filled in scan order, before the final sort. A disabled name is never entered, so its
  // candidates are all disabled and none is called shadowed.
  std::map<std::string, std::string> winners;  // name to the winning path
  for (const Skill& s : seen) {
    Candidate c{s.Name, s.Description, s.Scope, s.Path, "", "", s.RunAs};
    if (disabledName(s.Name)) {
      c.Status = kCandidateDisabled;
    } else if (auto it = winners.find(s.Name); it != winners.end()) {
      c.Status = kCandidateShadowed;
      c.WinnerPath = it->second;
    } else {
      c.Status = kCandidateWinner;
      winners.emplace(s.Name, s.Path);
    }
    out.Candidates.push_back(std::move(c));
  }
  auto rank = [](const CandidateStatus& st) {
    if (st == kCandidateWinner) return 0;
    if (st == kCandidateDisabled) return 1;
    return 2;
  };
  // Stability keeps shadowed candidates of one name in precedence order, for example the global
  // "deploy" before the built-in one, with the winner ahead of both.
  std::stable_sort(out.Candidates.begin(), out.Candidates.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     if (a.Name != b.Name) return a.Name < b.Name;
                     return rank(a.Status) < rank(b.Status);
                   });
  return out;
}

std::vector<Skill> VisibleSlashSkills(const std::vector<Skill>& skills) {
  std::vector<Skill> out;
  for (size_t i : store_detail::visibleSlashOrder(skills)) out.push_back(skills[i]);
  return out;
}

std::optional<Skill> ResolveSlashSkill(const std::vector<Skill>& skills, std::string_view input) {
  std::string_view in = base::TrimSpace(input);
  // Removes one slash only, so "/lint" and "lint" mean the same and " / " ends up empty.
  if (in.starts_with("/")) in.remove_prefix(1);
  if (in.empty()) return std::nullopt;
  for (const Skill& s : skills) {
    if (s.SlashName() == in) return s;
  }
  // An input with a colon is a full slash name. Once the exact search has failed there is no bare
  // name to fall back on.
  if (in.find(':') != std::string_view::npos || !IsValidName(in)) return std::nullopt;
  const Skill* first = nullptr;
  std::string plugin;
  bool several_plugins = false;
  for (const Skill& s : skills) {
    if (s.Name != in) continue;
    if (first == nullptr) first = &s;
    // Skills of no plugin do not count towards the ambiguity; only two different plugin names do.
    if (s.Plugin.empty()) continue;
    if (plugin.empty()) {
      plugin = s.Plugin;
    } else if (plugin != s.Plugin) {
      several_plugins = true;
    }
  }
  if (first == nullptr) return std::nullopt;
  // A bare name is ambiguous only when the first match belongs to a plugin and another plugin has
  // the name too: "lint" from acme and beta gives nothing, twice from acme gives the first.
  if (first->Plugin.empty() || !several_plugins) return *first;
  return std::nullopt;
}

bool AllowedInProfile(std::string_view profile, const Skill& s) {
  if (s.Profiles.empty()) return true;
  const std::string p = normalizeRuntimeProfile(profile);
  if (p.empty()) return true;
  return std::any_of(s.Profiles.begin(), s.Profiles.end(),
                     [&](const std::string& sp) { return normalizeRuntimeProfile(sp) == p; });
}

std::vector<Skill> FilterForProfile(const std::vector<Skill>& skills, std::string_view profile) {
  std::vector<Skill> out;
  for (const Skill& s : skills) {
    if (AllowedInProfile(profile, s)) out.push_back(s);
  }
  return out;
}

}  // namespace kestovan::skill
