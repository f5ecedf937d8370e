/*
 * Merges what installed plugin packages supply into a Config: skill folders, agent folders and MCP
 * servers, with a record of the packages they came from. The packages come from a replaceable
 * loader shared by the whole process and kept behind a mutex; without a loader or a program home
 * nothing is merged. pluginPackageEntry turns a server into a PluginEntry with its path variables
 * expanded, and the merge adds it when its name is still free. pluginPackageCommandRoots asks the
 * same loader on its own and touches no Config.
 */
#include "config/mcp/plugins.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "config/accessors.h"
#include "config/expand.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {

namespace {

// A static inside a function is made on first use, so a loader can be set while other files are
// still initialising their own statics.
std::mutex& loaderMutex() {
  static std::mutex mu;
  return mu;
}

InstalledPluginPackageLoader& loaderSlot() {
  static InstalledPluginPackageLoader loader;
  return loader;
}

// Returns a copy so that the loader runs without the lock held; a loader that sets another one
// would otherwise block itself. It follows that a replaced loader may still be running after the
// setter has returned.
InstalledPluginPackageLoader currentLoader() {
  std::lock_guard lock(loaderMutex());
  return loaderSlot();
}

void appendOwner(std::map<std::string, StringList>& owners, const std::string& key,
                 const std::string& package) {
  StringList& list = owners[key];
  // A package that names one folder twice, or as both skill and agent folder, is recorded once.
  if (std::find(list.begin(), list.end(), package) == list.end()) list.push_back(package);
}

StringMap workspaceMap(const StringMap& m, std::string_view root, std::string_view workspace) {
  StringMap out;
  for (const auto& [k, v] : m) out[k] = pluginPackageWorkspaceValue(v, root, workspace);
  return out;
}

}  // namespace

InstalledPluginPackageLoader SetInstalledPluginPackageLoader(InstalledPluginPackageLoader loader) {
  std::lock_guard lock(loaderMutex());
  // After the swap the parameter holds the previous loader, which the caller can keep and set
  // again later.
  std::swap(loaderSlot(), loader);
  return loader;
}

// Puts path in place of each placeholder and turns the slashes after it, up to the next "$", into
// sep; text before the first placeholder keeps its slashes. With placeholder $X, path C:\p and a
// backslash as sep, "a/b $X/bin/run" becomes "a/b C:\p\bin\run".
std::string expandPluginPathVar(std::string_view text, std::string_view placeholder,
                                std::string_view path, char sep) {
  // An empty placeholder would match at position 0 each time, and the loop below would never end.
  if (placeholder.empty() || text.find(placeholder) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const size_t at = rest.find(placeholder);
    if (at == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, at);
    out += path;
    rest = rest.substr(at + placeholder.size());
    // The next "$" may begin another placeholder, so it is left in rest for the next round.
    const size_t dollar = rest.find('$');
    std::string segment(rest.substr(0, dollar));
    std::replace(segment.begin(), segment.end(), '/', sep);
    out += segment;
    rest = dollar == std::string_view::npos ? std::string_view() : rest.substr(dollar);
  }
  return out;
}

std::string pluginPackageValue(std::string_view value, std::string_view package_root) {
  return expandPluginPathVar(expandPluginPathVar(value, "${CLAUDE_PLUGIN_ROOT}", package_root),
                             "$CLAUDE_PLUGIN_ROOT", package_root);
}

std::string pluginPackageWorkspaceValue(std::string_view value, std::string_view package_root,
                                        std::string_view workspace_root) {
  const std::string v = pluginPackageValue(value, package_root);
  return expandPluginPathVar(expandPluginPathVar(v, "${CLAUDE_PROJECT_DIR}", workspace_root),
                             "$CLAUDE_PROJECT_DIR", workspace_root);
}

std::string pluginPackageCommand(std::string_view package_root, std::string_view command) {
  const std::string c = pluginPackageValue(base::TrimSpace(command), package_root);
  // An empty command must stay empty here, or the join below would turn it into the package folder
  // itself.
  if (c.empty() || paths::IsAbs(c)) return c;
  // A bare program name ("node", "npx", "uvx") is looked up on PATH when the server starts, like
  // the command of any other server; only a relative path names a file of the package.
  if (c.find('/') == std::string::npos) return c;
  // With the package at /pkgs/a, "bin/run" becomes "/pkgs/a/bin/run". A leading "./" also marks a
  // file of the package, because it contains a slash.
  return paths::Join({package_root, c});
}

PluginEntry pluginPackageEntry(const InstalledPluginPackage& pkg, const std::string& name,
                               const PluginPackageMCPServer& s, std::string_view workspace_root) {
  const std::string& root = pkg.Root;
  // With an empty root, "$CLAUDE_PROJECT_DIR/x" would lose its base and become an absolute path,
  // so the working folder stands in.
  const std::string workspace = workspace_root.empty() ? "." : std::string(workspace_root);
  PluginEntry p;
  p.name = name;
  p.type = s.Type;
  p.command = pluginPackageCommand(root, pluginPackageWorkspaceValue(s.Command, root, workspace));
  for (const std::string& a : s.Args)
    p.args.push_back(pluginPackageWorkspaceValue(a, root, workspace));
  p.env = workspaceMap(s.Env, root, workspace);
  // Set after the package's own variables are copied, so these values replace any that the package
  // declares under the same names. The version is set only when it is known.
  p.env["KESTOVAN_PLUGIN_ROOT"] = root;
  p.env["KESTOVAN_PLUGIN_NAME"] = pkg.Name;
  p.env["CLAUDE_PLUGIN_ROOT"] = root;
  p.env["CLAUDE_PROJECT_DIR"] = workspace;
  p.env["KESTOVAN_WORKSPACE_ROOT"] = workspace;
  if (!pkg.Version.empty()) p.env["KESTOVAN_PLUGIN_VERSION"] = pkg.Version;
  p.url = pluginPackageWorkspaceValue(base::TrimSpace(s.URL), root, workspace);
  p.headers = workspaceMap(s.Headers, root, workspace);
  p.auto_start = s.AutoStart;
  p.tier = s.Tier;
  p.source = std::string(MCPSourcePluginPackage);
  return p;
}

// Two packages that declare the same server still differ in the variables naming the package, so
// those are removed from copies before comparing. The rest must match after expansion: "npx" with
// equal arguments is the same server, while a command inside each package's own folder is not.
bool pluginPackageEntriesEqual(const PluginEntry& a, const PluginEntry& b) {
  auto strip = [](PluginEntry p) {
    for (const char* key : {"KESTOVAN_PLUGIN_ROOT", "KESTOVAN_PLUGIN_NAME",
                            "KESTOVAN_PLUGIN_VERSION", "CLAUDE_PLUGIN_ROOT"}) {
      p.env.erase(key);
    }
    return p;
  };
  return strip(a) == strip(b);
}

bool stringSliceContainsPath(const Config& cfg, const StringList& list, std::string_view path) {
  const std::string want = CanonicalSkillPath(path);
  // Each configured folder is expanded once, as its setting expands (a project's without the
  // user's stored credentials).
  return std::any_of(list.begin(), list.end(), [&](const std::string& elem) {
    return canonicalExpandedSkillPath(
               expandSetting(&cfg, {"skills", "paths"}, base::TrimSpace(elem))) == want;
  });
}

// The folder joins skills.paths only if it is not there yet, but its owner is recorded either way,
// so a folder the configuration already lists is still linked to its package. Agent folders are
// entered as skill folders too.
void addPluginSkillRoot(Config& cfg, const std::string& folder, const std::string& package,
                        bool agent) {
  if (!stringSliceContainsPath(cfg, cfg.skills.paths, folder)) cfg.skills.paths.push_back(folder);
  const std::string key = CanonicalSkillPath(folder);
  appendOwner(cfg.plugin_package_skill_owners, key, package);
  if (agent) appendOwner(cfg.plugin_package_agent_owners, key, package);
}

StringList mergeInstalledPluginPackages(Config& cfg, std::string_view workspace_root) {
  return mergeInstalledPluginPackages(cfg, workspace_root, currentLoader());
}

StringList mergeInstalledPluginPackages(Config& cfg, std::string_view workspace_root,
                                        const InstalledPluginPackageLoader& loader) {
  const std::string home(base::TrimSpace(paths::KestovanHomeDir()));
  if (home.empty() || !loader) return {};
  InstalledPluginPackages installed = loader(home);
  StringList warnings = std::move(installed.Warnings);
  std::vector<InstalledPluginPackage>& packages = installed.Packages;
  // Sorting makes the outcome independent of the loader's order, including who gets a disputed
  // server name: if alpha and beta both declare "fs", alpha's entry is added. Packages with equal
  // names keep the loader's order.
  std::stable_sort(packages.begin(), packages.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const InstalledPluginPackage& pkg : packages) {
    for (const std::string& w : pkg.Warnings) warnings.push_back(pkg.Name + ": " + w);
    StringList skills = pkg.SkillRoots, agents = pkg.AgentRoots;
    std::sort(skills.begin(), skills.end());
    std::sort(agents.begin(), agents.end());
    for (const std::string& f : skills) addPluginSkillRoot(cfg, f, pkg.Name, false);
    for (const std::string& f : agents) addPluginSkillRoot(cfg, f, pkg.Name, true);
    for (const auto& [name, server] : pkg.MCPServers) {  // in name order
      PluginEntry entry = pluginPackageEntry(pkg, name, server, workspace_root);
      // The search covers configured servers and those added by earlier packages, and compares
      // names exactly.
      auto existing = std::find_if(cfg.plugins.begin(), cfg.plugins.end(),
                                   [&entry](const PluginEntry& e) { return e.name == entry.name; });
      if (existing == cfg.plugins.end()) {
        // This may move the stored entries, so existing must not be used afterwards. The owner is
        // filed under name because entry has been moved from.
        cfg.plugins.push_back(std::move(entry));
        cfg.plugin_package_owners[name] = pkg.Name;
        continue;
      }
      // A recorded owner means that a package supplied the existing entry; without one it is taken
      // as configured, and the configuration wins.
      if (auto owner = cfg.plugin_package_owners.find(name);
          owner != cfg.plugin_package_owners.end()) {
        // An equal declaration is no conflict: the first package remains the owner and no warning
        // is given.
        if (pluginPackageEntriesEqual(*existing, entry)) continue;
        warnings.push_back(
            fmt::format("{}: plugin MCP server {} conflicts with package {} and was skipped",
                        pkg.Name, base::Quote(name), owner->second));
        continue;
      }
      warnings.push_back(
          fmt::format("{}: plugin MCP server {} skipped because config already defines that name",
                      pkg.Name, base::Quote(name)));
    }
  }
  return warnings;
}

std::optional<std::string> PluginPackageOwner(const Config& cfg, std::string_view server) {
  // The name asked for is trimmed, while the keys are stored as the packages wrote them. A server
  // without a recorded owner gives nullopt.
  auto it = cfg.plugin_package_owners.find(std::string(base::TrimSpace(server)));
  if (it == cfg.plugin_package_owners.end()) return std::nullopt;
  return it->second;
}

// Returns a copy keyed by canonical folder path. Agent folders are included, since
// addPluginSkillRoot enters them in both maps.
std::map<std::string, StringList> PluginPackageSkillOwners(const Config& cfg) {
  return cfg.plugin_package_skill_owners;
}

std::map<std::string, StringList> PluginPackageAgentOwners(const Config& cfg) {
  return cfg.plugin_package_agent_owners;
}

// Runs the loader on each call and ignores its warnings, which mergeInstalledPluginPackages
// reports. The result is ordered by package name, then by folder; empty and repeated folders are
// still in it, and CommandRootList drops them.
std::vector<PluginCommandRoot> pluginPackageCommandRoots() {
  const std::string home(base::TrimSpace(paths::KestovanHomeDir()));
  const InstalledPluginPackageLoader loader = currentLoader();
  if (home.empty() || !loader) return {};
  InstalledPluginPackages installed = loader(home);
  std::stable_sort(installed.Packages.begin(), installed.Packages.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<PluginCommandRoot> out;
  for (const InstalledPluginPackage& pkg : installed.Packages) {
    StringList roots = pkg.CommandRoots;
    std::sort(roots.begin(), roots.end());
    for (std::string& r : roots) out.push_back({std::move(r), pkg.Name});
  }
  return out;
}

}  // namespace kestovan::config
