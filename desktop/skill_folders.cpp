// The skills page's operations: folder pickers, skill folders, skill switches, refresh and command
// reload.
//
// Removing a folder the user configuration lists in [skills] paths takes it off that list;
// removing any other folder the store searches (a conventional, project-configured or plugin
// folder) hides it through excluded_paths. Adding a conventional folder only lifts its exclusion;
// adding any other folder lifts the exclusion and lists it in paths.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/skills_view.h"
#include "desktop/workspace.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// The shell's folder chooser opened in the nearest existing folder of start; "" when cancelled.
base::Result<std::string> pickFolder(const ShellContext& shell, std::string_view title,
                                     std::string_view start) {
  auto picked = shell->FolderDialog(
      {.title = std::string(title), .defaultDirectory = dialogDefaultDirectory(start)});
  if (!picked) return base::Fail(picked.error());
  return std::move(*picked);
}

}  // namespace

base::Result<std::string> App::PickSkillFolder() {
  ShellContext shell = shellContext();
  if (!shell) return std::string();
  auto picked = pickFolder(shell, "Choose skills folder", activeWorkspaceRoot());
  if (!picked) return picked;
  if (picked->empty()) return std::string();
  return normalizeSkillPath(*picked);
}

base::Result<std::string> App::PickPluginFolder() {
  ShellContext shell = shellContext();
  if (!shell) return std::string();
  auto picked = pickFolder(shell, "Choose plugin folder", activeWorkspaceRoot());
  if (!picked) return picked;
  if (picked->empty()) return std::string();
  return paths::CleanPath(*picked);
}

namespace {

// A skills edit of the user configuration through the settings change; a successful one (a
// deferred rebuild included) empties the skill-roots cache.
base::Error applySkillsChange(App& app, const std::function<base::Error(config::Config&)>& edit) {
  base::Error err = app.applyConfigChangeWithWarning("settings", edit).second;
  if (!err) app.invalidateSkillRootsCache();
  return err;
}

}  // namespace

base::Error App::AddSkillPath(std::string_view path) {
  const std::string root = activeWorkspaceRoot();
  const std::string dir = normalizeSkillPath(path, root);
  const bool convention = isConventionSkillRoot(dir, root);
  return applySkillsChange(*this, [&](config::Config& cfg) {
    if (convention) return config::RestoreSkillPath(cfg, dir);
    return config::AddSkillPath(cfg, dir);
  });
}

base::Error App::RemoveSkillPath(std::string_view path) {
  const std::string dir = normalizeSkillPath(path, activeWorkspaceRoot());
  return applySkillsChange(*this, [&](config::Config& cfg) -> base::Error {
    auto removed = config::RemoveSkillPath(cfg, dir);
    if (!removed) return removed.error();
    if (*removed) return {};
    return config::ExcludeSkillPath(cfg, dir);
  });
}

base::Error App::SetSkillEnabled(std::string_view name, bool enabled) {
  const std::string skill(name);
  return applySkillsChange(
      *this, [&](config::Config& cfg) { return config::SetSkillEnabled(cfg, skill, enabled); });
}

base::Error App::RefreshSkills() {
  invalidateSkillRootsCache();
  std::lock_guard rebuild(runtimeRebuildMu);
  // Taken once: the warning of a deferred rebuild goes to the tab that was rebuilt.
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  base::Error err = rebuildSettingLocked("settings", tab);
  if (deferredRebuildWarning("skills", tab, err).second) return {};
  return err;
}

base::Error App::ReloadCommands() {
  if (!shellContext()) return {};
  std::shared_ptr<control::SessionAPI> ctrl = activeTabAndCtrl().ctrl;
  if (!ctrl) return base::NewError("no active session");
  if (ctrl->Running()) return base::NewError("wait for the current turn to finish, then retry");
  return ctrl->ReloadCommands(bootContext());
}

void App::bindSkillFolderOperations(Bridge& bridge) {
  bridge.Bind("PickSkillFolder", [this] { return PickSkillFolder(); });
  bridge.Bind("PickPluginFolder", [this] { return PickPluginFolder(); });
  bridge.Bind("AddSkillPath", [this](const std::string& path) { return AddSkillPath(path); });
  bridge.Bind("RemoveSkillPath", [this](const std::string& path) { return RemoveSkillPath(path); });
  bridge.Bind("SetSkillEnabled", [this](const std::string& name, bool enabled) {
    return SetSkillEnabled(name, enabled);
  });
  bridge.Bind("RefreshSkills", [this] { return RefreshSkills(); });
  bridge.Bind("ReloadCommands", [this] { return ReloadCommands(); });
}

}  // namespace kestovan::desktop
