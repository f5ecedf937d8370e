// Plugin package sources, installs and removal: a repository address turned into a shallow clone
// in a temporary folder (narrowed to a folder inside it), or a local folder resolved; the apply
// steps that put an approved package into the "plugins" folder of the product home (a verified
// copy swapped in through a staging folder, or a link) and record it in "plugin-packages.json";
// and the removal of a recorded package.
//
// The "plugins" folder is changed only while the plugin state's edit lock (pluginpkg::LockState)
// is held, so two programs never swap the same package at once, and the previous install is kept
// aside until the new record is written: a failed record puts the previous files back.
//
// The operations the install tool offers are free functions taking the tool first.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "installsource/records.h"
#include "pluginpkg/package.h"

namespace kestovan::installsource {

// ---------------------------------------------------------------------------------------------
// Sources.

// Prepares a plugin source: t.preparePlugin when set, else preparePluginSource. Link mode is
// refused for URLs (a link into a temporary clone would dangle once the clone is removed).
base::Result<preparedPlugin> pluginSource(const installSourceTool& t, const base::Context& ctx,
                                          std::string_view source, std::string_view mode);

// The standard preparation: a local folder resolved (existence not checked, nothing to clean
// up), or a repository address on the code-hosting site cloned at depth 1 into a temporary
// "kestovan-plugin-*" folder and narrowed to its sub-path; the commit is the clone's HEAD (empty
// when unreadable) and the cleanup removes the clone. "git:github.com/..." reads as the https
// address.
base::Result<preparedPlugin> preparePluginSource(const installSourceTool& t,
                                                 const base::Context& ctx, std::string_view source,
                                                 std::string_view mode);

// The preparation callers install in installSourceTool::preparePlugin to get the standard one
// for tool t (t must outlive the function).
PreparePluginFunc defaultPreparePlugin(const installSourceTool& t);

// The package folder of a clone for a "/"-separated sub-path: the clone itself for an empty one,
// else the resolved folder, which must lie inside the resolved clone.
base::Result<std::string> pluginRootFromClone(std::string_view clone, std::string_view sub_path);

// Fetches commit from "origin" at depth 1 and checks it out detached in folder (any folder of the
// clone).
base::Error checkoutPluginCommit(const base::Context& ctx, std::string_view folder,
                                 std::string_view commit);

// The branch checked out in folder; empty when git cannot tell (detached, not a clone).
std::string currentPluginGitBranch(const base::Context& ctx, std::string_view folder);

// ---------------------------------------------------------------------------------------------
// What a package offers.

// The five capability numbers of a package that planning and installing compare.
struct pluginCapabilityCounts {
  int skills = 0, agents = 0, commands = 0, hooks = 0, mcp = 0;

  int sum() const { return skills + agents + commands + hooks + mcp; }
  bool operator==(const pluginCapabilityCounts&) const = default;
};
pluginCapabilityCounts countPluginCapabilities(const pluginpkg::Package& pkg);

// Writes the package's manifest kind, version, five counts (MCP servers as the tool count) and
// compatibility report into the action.
void setPluginPackageFields(action& a, const pluginpkg::Package& pkg,
                            const pluginCapabilityCounts& counts);

// ---------------------------------------------------------------------------------------------
// Putting a package in place.

// A package put at its target while the previous install (when there was one) is held aside
// under a backup name. Exactly one of Commit or Rollback ends it; destroying it without either
// rolls back.
class pluginSwap {
 public:
  pluginSwap() = default;
  pluginSwap(std::string target, std::string backup);
  pluginSwap(pluginSwap&& other) noexcept;
  pluginSwap& operator=(pluginSwap&& other) noexcept;
  pluginSwap(const pluginSwap&) = delete;
  pluginSwap& operator=(const pluginSwap&) = delete;
  ~pluginSwap();

  // Keeps the new install and removes the backup (a failure to remove it is ignored).
  void Commit();
  // Removes the new install and renames the backup (when there is one) back to the target.
  base::Error Rollback();

  const std::string& backup() const { return backup_; }

 private:
  std::string target_;
  std::string backup_;  // empty: nothing was installed before
  bool done_ = true;
};

// Copies the package folder into a staging folder next to target, verifies the copy against the
// parsed package and swaps it in. Something at target fails unless replace is set.
base::Result<pluginSwap> installCopiedPlugin(std::string_view root, std::string_view target,
                                             bool replace, const pluginpkg::Package& pkg);

// Parses the copy and compares its five capability counts with the package's.
base::Error verifyCopiedCapabilities(std::string_view copy, const pluginpkg::Package& pkg);

// Puts a symbolic link to root at target. Something at target fails unless replace is set.
base::Result<pluginSwap> replaceSymlink(std::string_view target, std::string_view root,
                                        bool replace);

// ---------------------------------------------------------------------------------------------
// Apply steps.

// Installs an "install_plugin_package" action: validates the package again, pins it to the
// approved commit, puts it in place and records it; on success fills the action's target,
// manifest kind, version, counts and compatibility.
base::Error applyInstallPluginPackage(const installSourceTool& t, const base::Context& ctx,
                                      action& a, const request& req);

// Removes a "remove_plugin_package" action's package: its record, the MCP servers it runs (through
// t.onDisconnect) and its files when they lie inside the "plugins" folder. Not cancellable.
base::Error applyRemovePluginPackage(const installSourceTool& t, const action& a,
                                     const request& req);

}  // namespace kestovan::installsource
