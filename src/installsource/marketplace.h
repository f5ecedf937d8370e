// Planning of plugin package installs: one "install_plugin_package" action for a local package
// folder, for a repository (or a folder in it) that holds a package manifest, or for each entry of
// a plugin marketplace (".claude-plugin/marketplace.json") in a repository.
//
// Repository sources are cloned by the source preparation of packages.h. A plan that is not to be
// applied removes every clone before it returns; one that is keeps the clones of marketplace
// packages in its actions (preparedRoot, cleanup) for the apply step, and the caller runs each
// action's cleanup once when it is done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installsource/classify.h"
#include "installsource/records.h"
#include "pluginpkg/package.h"

namespace kestovan::installsource {

inline constexpr std::string_view claudeMarketplaceFile = ".claude-plugin/marketplace.json";
// The most entries a marketplace may list.
inline constexpr int maxMarketplacePlugins = 64;

// One planned package, its warnings and the failure (the warnings are kept when it fails).
struct pluginActionPlan {
  action act;
  std::vector<std::string> warnings;
  base::Error err;
};

// Planned packages, warnings and the failure (the warnings gathered so far are kept when it
// fails, and no clone survives a failure).
struct pluginActionsPlan {
  std::vector<action> actions;
  std::vector<std::string> warnings;
  base::Error err;
};

// The action for a local package folder (read again by the apply step).
pluginActionPlan localPluginPackageAction(const installSourceTool& t, std::string_view folder,
                                          const request& req);

// The actions for a repository address: one package when the addressed folder holds a manifest,
// else the marketplace found there.
pluginActionsPlan planGitHubPluginPackage(const installSourceTool& t, const base::Context& ctx,
                                          const request& req);

// The actions of the marketplace file in dir, sorted by name, with warnings sorted and unique.
// commit is the clone's HEAD, repo the repository address the clone came from. Its failures are
// plain errors without a category.
pluginActionsPlan planClaudeMarketplace(const installSourceTool& t, const base::Context& ctx,
                                        std::string_view dir, std::string_view commit,
                                        const request& req, const gitHubRepoRef& repo);

// The action for one parsed package with the given source. Fails when a foreign package offers
// nothing this program can use.
base::Result<action> pluginPackageAction(const installSourceTool& t, std::string_view source,
                                         const request& req, const pluginpkg::Package& pkg);

// A marketplace entry's folder, relative to the marketplace folder with "/" separators:
// plugin_root (blank: ".") joined with source, which must identify a folder inside.
base::Result<std::string> claudeMarketplaceRelativePath(std::string_view plugin_root,
                                                        std::string_view source);
// A trimmed relative path without a leading "./", cleaned with the platform's separator; fails
// for an empty or absolute value, naming the label.
base::Result<std::string> cleanMarketplaceRelPath(std::string_view label, std::string_view value);
// Whether a source text names something outside the repository ("://" inside, or "git@" first).
bool marketplaceSourceIsExternal(std::string_view text);

}  // namespace kestovan::installsource
