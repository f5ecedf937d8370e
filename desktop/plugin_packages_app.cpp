// The plugins page: rows of the installed packages, and install, update, removal and switches
// through the "install_source" tool. Every change clears the skill roots cache and rebuilds the
// active tab for the setting "plugins"; removal does so under the runtime-mutation locks and the
// turn gates of every tab, since the package's MCP servers leave every live runtime.
#include "desktop/plugin_packages_app.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_put.h"
#include "base/log.h"
#include "base/release.h"
#include "command/command.h"
#include "config/config.h"
#include "config/load/load.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab.h"
#include "hook/exec.h"
#include "hook/inspect.h"
#include "installsource/tool.h"
#include "paths/locations.h"
#include "pluginpkg/describe.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace kestovan::desktop {

namespace {

// Builds the rows of the plugins page and carries out its changes. Reading goes from the saved
// state to one PluginView per entry, filled from the package on disk and compared with the active
// session's commands; PluginDoctor adds runtime checks to one such row. Installs, updates and
// removals become JSON arguments for the install tool, while the enabled switch is written
// directly to the package state. An applied install needs the id of an earlier plan. Changes ask
// whether the active tab may be rebuilt before they alter anything, and bindPluginOperations
// exposes it all to the bridge.
constexpr std::string_view kPluginsSetting = "plugins";

// With no rows the key is left out altogether, so a reader must take a missing list as an empty
// one.
template <class T>
void putRows(base::Json& j, const char* key, const std::vector<T>& rows) {
  if (rows.empty()) return;
  base::Json list = base::Json::array();
  for (const T& r : rows) list.push_back(ToJson(r));
  j[key] = std::move(list);
}

base::Error optionTypeErr(std::string_view key, std::string_view want) {
  return base::NewError(fmt::format("plugin install options: \"{}\" must be {}", key, want));
}

// The row of one state entry before its package is read.
PluginView rowOf(std::string_view home, const pluginpkg::InstalledPlugin& p) {
  // Name is the recorded one. Invocations are built from it and PluginDoctor finds rows by it, so
  // it must not be swapped for a name read from the package.
  return PluginView{.Name = p.Name,
                    .Version = p.Version,
                    .Description = p.Description,
                    // What the page shows: credentials in an address stay out of view.
                    .Source = pluginpkg::displaySource(p.Source),
                    .Root = pluginpkg::ResolveRoot(home, p.Root),
                    .ManifestKind = p.ManifestKind,
                    .Enabled = p.Enabled};
}

// The text of a failed stat of path, or "" when it can be inspected.
std::string inspectRootError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return "";
  // errno is read straight after the failed stat; a library call in between could overwrite it.
  return fmt::format("stat {}: {}", path, std::strerror(errno));
}

// The recorded entry of an installed package, for an update.
base::Result<pluginpkg::InstalledPlugin> recordedPlugin(std::string_view name) {
  const std::string trimmed(base::TrimSpace(name));
  auto found = pluginpkg::FindInstalled(paths::KestovanHomeDir(), trimmed);
  if (!found) return base::Fail(found.error());
  // Two layers are unpacked here: the outer result tells that the lookup failed, the inner
  // optional that it worked but found no such entry.
  if (!*found) {
    return base::Fail(
        base::NewError(fmt::format("plugin {} is not installed", base::Quote(trimmed))));
  }
  // An update is an install from the recorded source, so without one there is nothing to plan
  // from.
  if (base::TrimSpace((*found)->Source).empty()) {
    return base::Fail(
        base::NewError(fmt::format("plugin {} has no recorded source", base::Quote(trimmed))));
  }
  return **found;
}

}  // namespace

// ---- JSON ----

base::Json ToJson(const PluginCompatibilityIssueView& v) {
  base::Json j = {{"capability", v.Capability}};
  base::PutText(j, "path", v.Path);
  j["reason"] = v.Reason;
  return j;
}

base::Json ToJson(const PluginSkillView& v) {
  base::Json j = {{"name", v.Name}};
  base::PutText(j, "description", v.Description);
  base::PutText(j, "path", v.Path);
  base::PutText(j, "invocation", v.Invocation);
  base::PutText(j, "runAs", v.RunAs);
  return j;
}

base::Json ToJson(const PluginAgentView& v) {
  base::Json j = {{"name", v.Name}};
  base::PutText(j, "description", v.Description);
  base::PutText(j, "path", v.Path);
  base::PutText(j, "invocation", v.Invocation);
  base::PutText(j, "model", v.Model);
  base::PutTexts(j, "allowedTools", v.AllowedTools);
  return j;
}

base::Json ToJson(const PluginCommandView& v) {
  base::Json j = {{"name", v.Name}};
  base::PutText(j, "description", v.Description);
  base::PutText(j, "argHint", v.ArgHint);
  base::PutText(j, "path", v.Path);
  base::PutText(j, "invocation", v.Invocation);
  // Written only when true; a reader takes the missing key as false.
  if (v.Shadowed) j["shadowed"] = true;
  base::PutText(j, "shadowedByPlugin", v.ShadowedByPlugin);
  return j;
}

base::Json ToJson(const PluginHookView& v) {
  base::Json j = {{"event", v.Event}};
  base::PutText(j, "match", v.Match);
  base::PutText(j, "command", v.Command);
  base::PutText(j, "contextFile", v.ContextFile);
  base::PutText(j, "description", v.Description);
  return j;
}

base::Json ToJson(const PluginMCPServerView& v) {
  base::Json j = {{"name", v.Name}};
  base::PutText(j, "displayName", v.DisplayName);
  base::PutText(j, "description", v.Description);
  base::PutText(j, "transport", v.Transport);
  base::PutText(j, "command", v.Command);
  base::PutText(j, "url", v.URL);
  if (v.AutoStart) j["autoStart"] = true;
  return j;
}

base::Json ToJson(const PluginView& v) {
  base::Json j = {{"name", v.Name}};
  base::PutText(j, "version", v.Version);
  base::PutText(j, "description", v.Description);
  base::PutText(j, "source", v.Source);
  j["root"] = v.Root;
  base::PutText(j, "manifestKind", v.ManifestKind);
  j["enabled"] = v.Enabled;
  j["skills"] = v.Skills;
  j["commands"] = v.Commands;
  j["hooks"] = v.Hooks;
  j["mcpServers"] = v.MCPServers;
  // The four counts above are written even at zero, but agents only when there are some, so a
  // missing key means 0.
  if (v.Agents != 0) j["agents"] = v.Agents;
  base::PutText(j, "compatibility", v.Compatibility);
  base::PutTexts(j, "mappedCapabilities", v.MappedCapabilities);
  putRows(j, "skippedCapabilities", v.SkippedCapabilities);
  putRows(j, "skillDetails", v.SkillDetails);
  putRows(j, "agentDetails", v.AgentDetails);
  putRows(j, "commandDetails", v.CommandDetails);
  putRows(j, "hookDetails", v.HookDetails);
  putRows(j, "mcpServerDetails", v.MCPServerDetails);
  base::PutTexts(j, "warnings", v.Warnings);
  base::PutText(j, "error", v.Error);
  return j;
}

// No rows give an empty array, not a missing value, so the page can iterate over the answer as it
// is.
base::Json ToJson(const std::vector<PluginView>& rows) {
  base::Json out = base::Json::array();
  for (const PluginView& r : rows) out.push_back(ToJson(r));
  return out;
}

// Counterpart of PluginInstallOptionsFromJson. Switches that are off are left out, and the reader
// fills such gaps with the defaults.
base::Json ToJson(const PluginInstallOptions& o) {
  base::Json j = base::Json::object();
  if (o.DryRun) j["dryRun"] = true;
  if (o.Link) j["link"] = true;
  if (o.Replace) j["replace"] = true;
  base::PutText(j, "name", o.Name);
  base::PutText(j, "planId", o.PlanID);
  return j;
}

// Missing keys and null keep the defaults, and unknown keys are ignored, but a known key of the
// wrong type fails the call instead of being converted. So {"replace": "yes"} is an error that
// names replace, while null in place of the whole object means all defaults.
base::Result<PluginInstallOptions> PluginInstallOptionsFromJson(const base::Json& j) {
  PluginInstallOptions o;
  if (j.is_null()) return o;
  if (!j.is_object())
    return base::Fail(base::NewError("plugin install options: must be an object"));
  // Each pair holds a pointer into o, so one loop checks and stores the three switches. A new
  // boolean option needs an entry here and a line in ToJson.
  for (auto [key, out] : {std::pair{"dryRun", &o.DryRun}, std::pair{"link", &o.Link},
                          std::pair{"replace", &o.Replace}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return base::Fail(optionTypeErr(key, "a boolean"));
    *out = it->get<bool>();
  }
  for (auto [key, out] : {std::pair{"name", &o.Name}, std::pair{"planId", &o.PlanID}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(optionTypeErr(key, "a string"));
    *out = it->get<std::string>();
  }
  return o;
}

// ---- rows ----

void applyPluginPackageDetails(PluginView& row, const std::vector<std::string>& warnings,
                               const pluginpkg::Package& pkg) {
  // Fills the row from the parsed package. Each list is cleared or assigned before it is filled,
  // so applying this twice does not double the entries. Name, Version, Description, Source and
  // Enabled are left as the state entry gave them.
  const pluginpkg::CapabilityCountsResult counts = pkg.CapabilityCounts();
  row.Skills = counts.skills;
  row.Commands = counts.commands;
  row.Hooks = counts.hooks;
  row.MCPServers = counts.mcp_servers;
  row.Agents = pkg.AgentCount();
  row.Compatibility = pkg.compatibility.Status;
  row.MappedCapabilities = pkg.compatibility.Mapped;
  row.SkippedCapabilities.clear();
  for (const pluginpkg::CompatibilityIssue& i : pkg.compatibility.Skipped) {
    row.SkippedCapabilities.push_back(
        {.Capability = i.Capability, .Path = i.Path, .Reason = i.Reason});
  }
  // This assigns and would wipe earlier warnings, so anything extra, such as the runtime warnings
  // of PluginDoctor, has to be appended afterwards.
  row.Warnings = warnings;

  // The invocations come from the recorded name: that is the prefix the session gives them.
  const std::string prefix = "/" + row.Name + ":";
  const pluginpkg::Inventory inv = pkg.Inventory();
  row.CommandDetails.clear();
  for (const pluginpkg::CommandRef& c : inv.Commands) {
    row.CommandDetails.push_back({.Name = c.Name,
                                  .Description = c.Description,
                                  .ArgHint = c.ArgHint,
                                  .Path = c.Path,
                                  .Invocation = prefix + c.Name});
  }
  row.SkillDetails.clear();
  for (const pluginpkg::SkillRef& s : inv.Skills) {
    row.SkillDetails.push_back({.Name = s.Name,
                                .Description = s.Description,
                                .Path = s.Path,
                                .Invocation = prefix + s.Name,
                                .RunAs = s.RunAs});
  }
  row.AgentDetails.clear();
  for (const pluginpkg::AgentRef& a : inv.Agents) {
    // The extra "agent:" part keeps an agent apart from a command or skill of the same name: in
    // package p, a command review is /p:review and an agent review is /p:agent:review.
    row.AgentDetails.push_back({.Name = a.Name,
                                .Description = a.Description,
                                .Path = a.Path,
                                .Invocation = prefix + "agent:" + a.Name,
                                .Model = a.Model,
                                .AllowedTools = a.AllowedTools});
  }
  row.HookDetails.clear();
  for (const pluginpkg::HookRef& h : inv.Hooks) {
    row.HookDetails.push_back({.Event = h.Event,
                               .Match = h.Match,
                               .Command = h.Command,
                               .ContextFile = h.ContextFile,
                               .Description = h.Description});
  }
  row.MCPServerDetails.clear();
  for (const pluginpkg::MCPServerRef& m : inv.MCPServers) {
    row.MCPServerDetails.push_back({.Name = m.Name,
                                    .DisplayName = m.DisplayName,
                                    .Description = m.Description,
                                    .Transport = m.Transport,
                                    .Command = m.Command,
                                    .URL = m.URL,
                                    .AutoStart = m.AutoStart});
  }
}

void decoratePluginCommandConflicts(PluginView& row,
                                    const std::vector<command::Command>& sessionCommands) {
  // Without session commands there is nothing to compare with, so with no running session no
  // command is marked as shadowed.
  if (!row.Enabled || row.CommandDetails.empty() || sessionCommands.empty()) return;
  // The map points into sessionCommands, which must stay unchanged while it is used. If a name
  // occurs twice, the later entry wins.
  std::map<std::string, const command::Command*, std::less<>> byName;
  for (const command::Command& c : sessionCommands) byName[c.Name] = &c;
  for (PluginCommandView& d : row.CommandDetails) {
    // Session names have no leading slash: command sync of package git is looked up as "git:sync".
    // One the session does not know is left unmarked.
    auto it = byName.find(row.Name + ":" + d.Name);
    if (it == byName.end()) continue;
    const command::Command& found = *it->second;
    // The joined name does not prove ownership: package "a" with command "b:c" and package "a:b"
    // with command "c" both give "a:b:c". Hence plugin and short name are compared separately, and
    // a hidden command does not count as the row's own.
    const bool own = found.Plugin == row.Name && found.ShortName == d.Name && !found.Hidden;
    if (own) continue;
    d.Shadowed = true;
    // This is empty when the winning command carries no plugin name, so readers should test
    // Shadowed rather than this text.
    d.ShadowedByPlugin = found.Plugin;
  }
}

base::Json pluginInstallRequest(std::string_view source, const PluginInstallOptions& opts,
                                bool install) {
  // Planning passes install as false, and a dry run sent through InstallPlugin also ends up with
  // apply false; only install without DryRun changes anything.
  const bool apply = install && !opts.DryRun;
  base::Json args = {{"source", std::string(base::TrimSpace(source))},
                     {"kind", "plugin"},
                     {"mode", opts.Link ? "link" : "copy"},
                     {"replace", opts.Replace},
                     {"apply", apply}};
  // A blank name is left out of the request instead of being sent as empty text.
  if (const std::string_view name = base::TrimSpace(opts.Name); !name.empty()) {
    args["name"] = std::string(name);
  }
  // The tool plans again and applies only when the plan is still the one the user approved.
  if (const std::string_view plan = base::TrimSpace(opts.PlanID); apply && !plan.empty()) {
    // Reached only when applying, so a planning request carries no plan id even if the options
    // hold one.
    args["planId"] = std::string(plan);
  }
  return args;
}

// The checker and the Bash path come in as arguments, so the result depends on nothing else in the
// app. It gives one line per issue, and an empty list when there are none.
std::vector<std::string> pluginRuntimeWarnings(const hook::RuntimeChecker& checker,
                                               std::string_view bashPath,
                                               const pluginpkg::Package& pkg) {
  std::vector<std::string> out;
  const hook::RuntimeOptions opts{.BashPath = std::string(bashPath)};
  for (const hook::RuntimeIssue& issue : checker.CheckPackage(opts, pkg)) {
    // An issue may come without an error, and then "<nil>" stands in for the reason.
    out.push_back(fmt::format(
        "{} hook is unavailable: {}; install Git for Windows or configure a usable Bash path",
        issue.event, issue.Err ? issue.Err.Message() : std::string("<nil>")));
  }
  return out;
}

// Turns the tool's answer into an error, or an empty one on success. The most specific text wins:
// the top-level error, then the first failed action that has a text, then "not installed" if
// nothing was applied, and last the status. An answer with only ok false and applied false for git
// therefore says that plugin "git" is not installed.
base::Error pluginRemovalFailure(std::string_view name, std::string_view toolText) {
  auto parsed = base::ParseJson(toolText);
  if (!parsed || !parsed->is_object()) {
    return base::NewError(
        fmt::format("remove plugin {}: unreadable answer from install_source", base::Quote(name)));
  }
  const base::Json& j = *parsed;
  // A missing "ok" counts as false, so an answer has to state its success.
  if (j.value("ok", false)) return {};
  if (std::string e = j.value("error", std::string()); !base::TrimSpace(e).empty()) {
    return base::NewError(e);
  }
  if (auto it = j.find("actions"); it != j.end() && it->is_array()) {
    for (const base::Json& a : *it) {
      // Actions that failed without a text are passed over, so a later one can still supply the
      // reason.
      if (!a.is_object() || a.value("status", std::string()) != "failed") continue;
      if (std::string e = a.value("error", std::string()); !base::TrimSpace(e).empty()) {
        return base::NewError(fmt::format("remove plugin {}: {}", base::Quote(name), e));
      }
    }
  }
  // This has to follow the scan of the actions; otherwise a removal that failed before applying
  // anything would be reported as a package that is not installed.
  if (!j.value("applied", false)) {
    return base::NewError(fmt::format("plugin {} is not installed", base::Quote(name)));
  }
  return base::NewError(fmt::format("remove plugin {}: {}", base::Quote(name),
                                    j.value("status", std::string("failed"))));
}

// ---- operations ----

std::vector<PluginView> App::Plugins() {
  const std::string home = paths::KestovanHomeDir();
  auto state = pluginpkg::LoadState(home);
  // The return type has no place for an error, so an unreadable state becomes a single row without
  // a name that carries the message.
  if (!state) return {PluginView{.Error = state.error().Message()}};

  std::shared_ptr<control::SessionAPI> ctrl;
  {
    // Only the controller pointer is taken under the lock. The shared_ptr keeps the controller
    // alive if the tab closes meanwhile, and Commands runs after mu is released, so a slow session
    // does not hold up others that need mu.
    std::shared_lock lock(mu);
    if (auto tab = activeTabLocked()) ctrl = tab->Ctrl;
  }
  std::vector<command::Command> commands;
  if (ctrl) commands = ctrl->Commands();

  std::vector<PluginView> rows;
  rows.reserve(state->Plugins.size());
  for (const pluginpkg::InstalledPlugin& p : state->Plugins) {
    PluginView row = rowOf(home, p);
    auto parsed = pluginpkg::ParseDir(row.Root);
    if (!parsed) {
      // A package that cannot be parsed keeps its row with the recorded fields, so one broken
      // package does not hide the others.
      row.Error = parsed.error().Message();
    } else {
      applyPluginPackageDetails(row, parsed->warnings, parsed->package);
      decoratePluginCommandConflicts(row, commands);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::string> App::runPluginInstallSource(
    const base::Json& args, std::function<bool(std::string_view)> disconnect) {
  // User-initiated: the page's click is the approval, so no callback asks again; no MCP
  // connector, so nothing of the package starts here.
  auto tool = installsource::NewTool({.root = activeWorkspaceRoot(),
                                      .onDisconnect = std::move(disconnect),
                                      .policy = installsource::ApprovalPolicy::kUserInitiated});
  // Success here means only that the tool answered. The text may still say that the work failed,
  // which is why RemovePlugin passes it on to pluginRemovalFailure.
  return tool->Execute(base::Background(), base::CompactJson(args));
}

base::Result<std::string> App::PlanPluginInstall(std::string_view source,
                                                 const PluginInstallOptions& opts) {
  // The false keeps apply off, so planning needs neither the rebuild check nor a cleared cache.
  return runPluginInstallSource(pluginInstallRequest(source, opts, false));
}

namespace {

// The rebuild after a change: a lease held elsewhere becomes a warning and a deferred rebuild.
base::Error pluginRebuildFailure(App& app, const std::shared_ptr<WorkspaceTab>& tab,
                                 const base::Error& err) {
  // The app is asked about a deferral only when there is an error. If it reports true, the change
  // counts as done and the caller sees success.
  if (!err || app.deferredRebuildWarning(kPluginsSetting, tab, err).second) return {};
  // The wording matters: the change itself stands, and only the running session has not followed
  // it.
  return base::Errorf("plugins changed, but the current session could not be rebuilt: {}", err);
}

}  // namespace

base::Result<std::string> App::InstallPlugin(std::string_view source,
                                             const PluginInstallOptions& opts) {
  // pluginInstallRequest silently drops a blank plan id, so this is the place that stops an
  // install nobody approved. A dry run may pass without one because it applies nothing.
  if (!opts.DryRun && base::TrimSpace(opts.PlanID).empty()) {
    return base::Fail(
        base::NewError("install plugin: no plan id; plan the install and approve that plan"));
  }
  // Asked before the tool runs, so a refusal leaves the installed packages untouched.
  if (base::Error busy = ensureActiveTabRebuildAllowed(kPluginsSetting)) return base::Fail(busy);
  // Held from before the install, so the rebuild goes to the tab that was active when the request
  // came, even if the user switches tabs while the tool runs.
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  auto text = runPluginInstallSource(pluginInstallRequest(source, opts, true));
  if (!text) return text;
  // Cleared before the rebuild, so the rebuilt session does not pick up skill roots from before
  // the change.
  invalidateSkillRootsCache();
  if (base::Error err = pluginRebuildFailure(*this, tab, rebuildSetting(kPluginsSetting, tab))) {
    return base::Fail(err);
  }
  return text;
}

base::Result<std::string> App::PlanPluginUpdate(std::string_view name) {
  auto p = recordedPlugin(name);
  if (!p) return base::Fail(p.error());
  // Replace is set because the package is already installed, and the recorded name ties the plan
  // to that entry.
  return PlanPluginInstall(p->Source, {.Replace = true, .Name = p->Name});
}

base::Result<std::string> App::UpdatePlugin(std::string_view name, std::string_view planID) {
  auto p = recordedPlugin(name);
  if (!p) return base::Fail(p.error());
  // Source, name and Replace must stay the same as in PlanPluginUpdate: the tool compares plans,
  // so a difference here could make it reject the plan the user approved.
  return InstallPlugin(p->Source,
                       {.Replace = true, .Name = p->Name, .PlanID = std::string(planID)});
}

base::Error App::SetPluginEnabled(std::string_view name, bool enabled) {
  if (base::Error busy = ensureActiveTabRebuildAllowed(kPluginsSetting)) return busy;
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  // On failure this returns before the cache is cleared or the tab rebuilt, so the running session
  // stays as it was.
  if (base::Error err = pluginpkg::SetEnabled(base::Background(), paths::KestovanHomeDir(),
                                              base::TrimSpace(name), enabled)) {
    return err;
  }
  invalidateSkillRootsCache();
  return pluginRebuildFailure(*this, tab, rebuildSetting(kPluginsSetting, tab));
}

base::Error App::RemovePlugin(std::string_view name) {
  if (base::Error busy = ensureActiveTabRebuildAllowed(kPluginsSetting)) return busy;
  // The runtime locks come first and the turn gates second. Both are held by local Releasers,
  // which are destroyed in reverse order on each return below, so no exit needs its own unlock.
  base::Releaser runtimeLocks(lockRuntimeMutation("remove-plugin"));
  auto gates = lockRuntimeTurnGates(kPluginsSetting, nullptr);
  if (!gates) return gates.error();
  base::Releaser turnGates(std::move(*gates));
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  // A missing tab is an error only when there is a shell context. Without one the removal goes on
  // and the rebuild further down is skipped.
  if (!tab && shellContext()) return base::NewError("no active tab");

  const std::string trimmed(base::TrimSpace(name));
  const base::Json args = {
      {"op", "uninstall"}, {"kind", "plugin"}, {"name", trimmed}, {"scope", "global"}};
  // The callback can run while this method holds the runtime locks and the turn gates, so
  // disconnectMCPServerAllRuntimes must not wait for either.
  auto text = runPluginInstallSource(
      args, [this](std::string_view server) { return disconnectMCPServerAllRuntimes(server); });
  if (!text) return text.error();
  // Kept rather than returned at once, because a failed removal may still have changed something.
  // If one action failed but applied is true, the cache is cleared and the tab rebuilt before this
  // error is reported.
  base::Error failed = pluginRemovalFailure(trimmed, *text);
  // A removal that did nothing leaves the runtimes as they are; one that ran (even in part)
  // changed the installed set, so the tab follows it.
  auto answer = base::ParseJson(*text);
  if (failed && !(answer && answer->is_object() && answer->value("applied", false))) return failed;

  invalidateSkillRootsCache();
  base::Error rebuildErr;
  if (tab && shellContext()) {
    // The other changes call rebuildSetting; this one uses the turn-locked form because the gates
    // are already held here.
    rebuildErr =
        pluginRebuildFailure(*this, tab, rebuildSettingTurnLocked(kPluginsSetting, tab, true));
  }
  // The removal failure comes first; if the rebuild failed as well, its error is not reported.
  if (failed) return failed;
  return rebuildErr;
}

PluginView App::PluginDoctor(std::string_view name) {
  const std::string trimmed(base::TrimSpace(name));
  std::vector<PluginView> rows = Plugins();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const PluginView& r) {
    // The check for empty text keeps a blank name from matching the nameless row that Plugins
    // returns when the state cannot be read.
    return r.Name == trimmed && !trimmed.empty();
  });
  if (it == rows.end()) return PluginView{.Name = trimmed, .Error = "plugin is not installed"};
  PluginView row = std::move(*it);
  // Plugins has already tried to parse the package, so its error is the diagnosis and the checks
  // below are skipped.
  if (!row.Error.empty()) return row;
  if (base::TrimSpace(row.Root).empty()) {
    row.Error = "missing plugin root";
    return row;
  }
  // The directory may have gone since Plugins read it; a separate stat gives the path and the
  // system's reason.
  if (std::string err = inspectRootError(row.Root); !err.empty()) {
    row.Error = std::move(err);
    return row;
  }
  // Parsed a second time because the row keeps only counts and texts, while the runtime check
  // needs the package itself.
  auto parsed = pluginpkg::ParseDir(row.Root);
  if (!parsed) {
    row.Error = parsed.error().Message();
    return row;
  }
  std::string bash;
  // An unreadable config is not reported: bash stays empty and the hooks are checked without a
  // configured path.
  if (auto cfg = config::LoadForRootReadOnly(activeWorkspaceRoot())) {
    bash = hook::RuntimeOptionsForShell(cfg->tools.shell.prefer, cfg->tools.shell.path).BashPath;
  }
  for (std::string& w : pluginRuntimeWarnings(hook::HostRuntimeChecker(), bash, parsed->package)) {
    // Appended, so the package's own warnings stay in front of the runtime ones.
    row.Warnings.push_back(std::move(w));
  }
  return row;
}

// The handlers capture this, so the App must outlive any call the bridge makes to them. The names
// and the order of parameters are what callers of the bridge rely on, so a rename here needs the
// same change on their side.
void App::bindPluginOperations(Bridge& bridge) {
  bridge.Bind("Plugins", [this] { return ToJson(Plugins()); });
  bridge.Bind(
      "PlanPluginInstall",
      [this](const std::string& source, const base::Json& opts) -> base::Result<std::string> {
        auto o = PluginInstallOptionsFromJson(opts);
        if (!o) return base::Fail(o.error());
        return PlanPluginInstall(source, *o);
      });
  // Options arrive as raw JSON and are decoded before InstallPlugin is called, so a wrongly typed
  // option fails without any check, lock or tool run.
  bridge.Bind(
      "InstallPlugin",
      [this](const std::string& source, const base::Json& opts) -> base::Result<std::string> {
        auto o = PluginInstallOptionsFromJson(opts);
        if (!o) return base::Fail(o.error());
        return InstallPlugin(source, *o);
      });
  bridge.Bind("PlanPluginUpdate",
              [this](const std::string& name) { return PlanPluginUpdate(name); });
  bridge.Bind("UpdatePlugin", [this](const std::string& name, const std::string& planID) {
    return UpdatePlugin(name, planID);
  });
  bridge.Bind("RemovePlugin", [this](const std::string& name) { return RemovePlugin(name); });
  bridge.Bind("SetPluginEnabled", [this](const std::string& name, bool enabled) {
    return SetPluginEnabled(name, enabled);
  });
  bridge.Bind("PluginDoctor", [this](const std::string& name) { return PluginDoctor(name); });
}

}  // namespace kestovan::desktop
