// Installed plugin packages folded into a loaded configuration: their skill and agent folders join
// the skill search paths (with the packages recorded as owners), their MCP servers become
// declarations with the source "plugin_package", and their slash-command folders are listed for
// the command loader.
//
// Reading the installed packages belongs to the extensions package, which sits above this one: it
// registers its reader with SetInstalledPluginPackageLoader at start-up. Until one is registered
// there are no installed packages.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// What this package needs of an installed plugin package.

// One MCP server of a package manifest, as written there.
struct PluginPackageMCPServer {
  std::string Type;
  std::string Command;
  StringList Args;
  StringMap Env;
  std::string URL;
  StringMap Headers;
  std::optional<bool> AutoStart;
  std::string Tier;
};

struct InstalledPluginPackage {
  std::string Name;     // installed name
  std::string Version;  // installed version, may be empty
  std::string Root;     // resolved package folder
  std::map<std::string, PluginPackageMCPServer> MCPServers;
  // The manifest's folders joined to Root, each list sorted.
  StringList SkillRoots;
  StringList AgentRoots;
  StringList CommandRoots;
  StringList Warnings;  // the parser's warnings for this package
};

struct InstalledPluginPackages {
  std::vector<InstalledPluginPackage> Packages;  // the enabled packages that parsed
  StringList Warnings;                           // "<package>: <error>" for those that did not
};

// Reads the installed packages of a program home folder.
using InstalledPluginPackageLoader =
    std::function<InstalledPluginPackages(const std::string& home)>;

// Registers the process-wide reader; returns the previous one (tests restore it).
InstalledPluginPackageLoader SetInstalledPluginPackageLoader(InstalledPluginPackageLoader loader);

// ---------------------------------------------------------------------------------------------
// The merge.

// Folds the enabled packages of KestovanHomeDir() into cfg (in place) for the workspace root and
// returns the warnings in order. Packages go in name order; a server name the configuration
// already declares is skipped with a warning, as is one an earlier package declares differently
// (the very same declaration is skipped silently). A blank home folder changes nothing.
StringList mergeInstalledPluginPackages(Config& cfg, std::string_view workspace_root);
StringList mergeInstalledPluginPackages(Config& cfg, std::string_view workspace_root,
                                        const InstalledPluginPackageLoader& loader);

// The package that contributed the server (name trimmed), std::nullopt when none.
std::optional<std::string> PluginPackageOwner(const Config& cfg, std::string_view server);
// Copies of the owner maps (CanonicalSkillPath of a folder to package names).
std::map<std::string, StringList> PluginPackageSkillOwners(const Config& cfg);
std::map<std::string, StringList> PluginPackageAgentOwners(const Config& cfg);

// A slash-command folder contributed by a package.
struct PluginCommandRoot {
  std::string Path;
  std::string Plugin;  // package name

  bool operator==(const PluginCommandRoot&) const = default;
};
// The command folders of all installed packages: packages in name order, folders sorted within.
// Nothing when the home folder is blank; the reader's warnings are dropped.
std::vector<PluginCommandRoot> pluginPackageCommandRoots();

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

// Replaces every occurrence of placeholder by path; the text after each replacement up to the
// next "$" has its "/" turned into sep.
std::string expandPluginPathVar(std::string_view text, std::string_view placeholder,
                                std::string_view path, char sep = '/');
std::string pluginPackageValue(std::string_view value, std::string_view package_root);
std::string pluginPackageWorkspaceValue(std::string_view value, std::string_view package_root,
                                        std::string_view workspace_root);
// The command of a package server: absolute paths stay, relative paths are joined to the package
// folder, bare program names stay bare (found on PATH at launch).
std::string pluginPackageCommand(std::string_view package_root, std::string_view command);
PluginEntry pluginPackageEntry(const InstalledPluginPackage& pkg, const std::string& name,
                               const PluginPackageMCPServer& server,
                               std::string_view workspace_root);
bool pluginPackageEntriesEqual(const PluginEntry& a, const PluginEntry& b);
void addPluginSkillRoot(Config& cfg, const std::string& folder, const std::string& package,
                        bool agent);
bool stringSliceContainsPath(const Config& cfg, const StringList& list, std::string_view path);

}  // namespace kestovan::config
