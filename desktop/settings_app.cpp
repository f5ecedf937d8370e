// Applying a change of the user configuration: the loaders the settings operations edit and show
// it with, save-only changes, the active-work checks, the rebuild of the active tab after a
// change, "ReloadSettings", and the small helpers the settings and provider operations share.
#include "desktop/settings_app.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/release.h"
#include "config/credentials/credentials.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/rebuild_errors.h"
#include "desktop/user_config_view.h"
#include "paths/locations.h"

namespace kestovan::desktop {

std::string appendSettingsWarning(std::string_view a, std::string_view b) {
  const std::string_view ta = base::TrimSpace(a);
  const std::string_view tb = base::TrimSpace(b);
  if (ta.empty()) return std::string(tb);
  if (!tb.empty()) return std::string(ta) + "\n" + std::string(tb);
  return std::string(ta);
}

std::vector<std::string> trimList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& item : list) {
    const std::string_view t = base::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

base::Result<userConfigEdit> App::loadDesktopUserConfigForEdit() {
  return loadDesktopUserConfigForEditForRoot(activeWorkspaceRoot());
}

// The edit target: the user configuration as the settings show it, credentials loaded. A
// workspace's "kestovan.toml" never becomes the user file: without a user file only an older
// user-level file is taken over (legacyUserConfigSource). Loading writes nothing, so a change
// that is refused leaves every file as it was; the older settings, the older bot section and a
// filled provider-access list reach the user file with the first change that is saved.
base::Result<userConfigEdit> App::loadDesktopUserConfigForEditForRoot(std::string_view root) {
  auto cfg = loadDesktopUserConfigReadOnlyForRoot(root, config::LoadForEditReadOnlyStrict);
  if (!cfg) return base::Fail(cfg.error());
  return userConfigEdit{.cfg = std::move(*cfg), .path = paths::UserConfigPath()};
}

base::Result<config::Config> App::loadDesktopUserConfigForViewWithCredentials() {
  return loadDesktopUserConfigReadOnlyForRoot(activeWorkspaceRoot(),
                                              config::LoadForEditReadOnlyStrict);
}

// Save only. The edit lock is the innermost lock here: no runtime lock is waited for while it
// is held.
base::Error App::applyConfigOnly(const std::function<base::Error(config::Config&)>& edit) {
  auto lock = config::LockUserConfigEdits(bootContext());
  if (!lock) return lock.error();
  base::Releaser release = std::move(*lock);
  auto target = loadDesktopUserConfigForEdit();
  if (!target) return target.error();
  if (base::Error err = edit(target->cfg)) return err;
  return config::SaveTo(bootContext(), &target->cfg, target->path);
}

base::Error App::ensureActiveTabRebuildAllowed(std::string_view setting) {
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (!tab) return shellContext() ? base::NewError("no active tab") : base::Error();
  return rebuildControllerActiveWorkErrorFor(controllerForTab(tab).get(), std::string(setting));
}

base::Error App::ensureLiveControllersRuntimeMutationAllowed(std::string_view setting) {
  std::vector<std::shared_ptr<control::SessionAPI>> ctrls;
  {
    std::shared_lock lock(mu);
    for (const auto& [id, tab] : tabs) {
      if (tab && tab->Ctrl) ctrls.push_back(tab->Ctrl);
    }
  }
  for (const auto& ctrl : ctrls) {
    if (base::Error busy = rebuildControllerActiveWorkErrorFor(ctrl.get(), std::string(setting))) {
      return busy;
    }
  }
  return {};
}

base::Error App::rebuildSetting(std::string_view setting,
                                const std::shared_ptr<WorkspaceTab>& tab) {
  if (!shellContext()) return {};
  base::Error err;
  {
    std::lock_guard rebuild(runtimeRebuildMu);
    err = rebuildSettingLocked(setting, tab ? tab : activeTab());
  }
  refreshWorkbenchProviderBrokerAsync();
  return err;
}

base::Error App::ReloadSettings() {
  if (base::Error busy = ensureActiveTabRebuildAllowed("settings")) return busy;
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  base::Error err = rebuildSetting("settings", tab);
  if (deferredRebuildWarning("settings", tab, err).second) return {};
  return err;
}

std::pair<std::string, base::Error> App::saveProviderCredential(std::string_view name,
                                                                std::string_view value) {
  auto saved = config::SetCredential(bootContext(), base::TrimSpace(name), base::TrimSpace(value));
  if (!saved) return {"", saved.error()};
  return {"", {}};
}

void App::bindSettingsOperations(Bridge& bridge) {
  bridge.Bind("ReloadSettings", [this] { return ReloadSettings(); });
}

}  // namespace kestovan::desktop
