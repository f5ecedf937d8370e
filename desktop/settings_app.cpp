// Applying a change of the user configuration: the loaders the settings operations edit and show
// it with, save-only changes, the active-work checks, the rebuild of the active tab after a
// change, "ReloadSettings", and the small helpers the settings and provider operations share.
#include "desktop/settings_app.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/release.h"
#include "config/credentials/credentials.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/bot_settings.h"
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

base::Error normalizeLegacyDesktopProviderAccessForSettings(config::Config* cfg,
                                                            std::string_view path) {
  if (!normalizeLegacyDesktopProviderAccessInMemory(cfg, path)) return {};
  const std::string p(base::TrimSpace(path));
  std::error_code ec;
  const bool exists = std::filesystem::exists(p, ec);
  if (ec) return base::Errorf("inspect {}: {}", p, ec.message());
  if (!exists) return {};
  return config::SaveTo(base::Background(), cfg, p);
}

base::Error migrateLegacyBotConfigToUser(config::Config* user, const config::Config* legacy,
                                         std::string_view userPath) {
  if (!mergeLegacyBotConfigInMemory(user, legacy)) return {};
  if (base::Error err = config::SaveTo(base::Background(), user, userPath)) {
    return base::Errorf("migrate legacy bot config: {}", err);
  }
  return {};
}

base::Error App::migrateLegacyBotConfigToUserForRoot(std::string_view root, config::Config* user,
                                                     std::string_view userPath) {
  // Only an older user-level file: a workspace's file never hands its bot access to every
  // workspace. A configured bot section of the user's own is never replaced, so the older file
  // is not even read then.
  (void)root;
  if (!user || desktopBotConfigConfigured(user->bot)) return {};
  const std::string legacy = legacyUserBotConfigSource();
  if (legacy.empty() || sameConfigPath(legacy, userPath)) return {};
  // An older file that no longer parses keeps its bot section: nothing is lost, and no save of
  // the user's settings is refused for a file the user may have forgotten.
  auto old = config::LoadForEditReadOnlyStrict(legacy);
  if (!old) {
    base::log::Warn("desktop: older user configuration unreadable: bot settings not carried over",
                    {{"path", legacy}, {"err", old.error()}});
    return {};
  }
  return migrateLegacyBotConfigToUser(user, &*old, userPath);
}

base::Result<userConfigEdit> App::loadDesktopUserConfigForEdit() {
  return loadDesktopUserConfigForEditForRoot(activeWorkspaceRoot());
}

// The edit target. A workspace's "kestovan.toml" never becomes the user file: without a user
// file only an older user-level file is taken over (legacyUserConfigSource).
base::Result<userConfigEdit> App::loadDesktopUserConfigForEditForRoot(std::string_view root) {
  const std::string userPath = paths::UserConfigPath();
  if (userPath.empty()) return base::Fail(base::NewError("cannot resolve user config directory"));
  std::error_code ec;
  const bool userExists = std::filesystem::exists(userPath, ec);
  auto loaded = config::loadForEditStrict(userPath, true);
  if (!loaded) return base::Fail(loaded.error());
  config::Config user = std::move(loaded->config);
  if (!userExists) {
    const std::string legacy = legacyUserConfigSource();
    if (!legacy.empty()) {
      auto old = config::loadForEditStrict(legacy, true);
      if (!old) return base::Fail(old.error());
      config::Config cfg = std::move(old->config);
      (void)normalizeLegacyDesktopProviderAccessInMemory(&cfg, legacy);
      cfg.config_version = config::Default().config_version;
      if (base::Error err = migrateLegacyBotConfigToUser(&user, &cfg, userPath)) {
        return base::Fail(err);
      }
      return userConfigEdit{.cfg = std::move(cfg), .path = userPath};
    }
    if (base::Error err = normalizeLegacyDesktopProviderAccessForSettings(&user, userPath)) {
      return base::Fail(err);
    }
    return userConfigEdit{.cfg = std::move(user), .path = userPath};
  }
  if (base::Error err = normalizeLegacyDesktopProviderAccessForSettings(&user, userPath)) {
    return base::Fail(err);
  }
  if (base::Error err = migrateLegacyBotConfigToUserForRoot(root, &user, userPath)) {
    return base::Fail(err);
  }
  return userConfigEdit{.cfg = std::move(user), .path = userPath};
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

// No remote workbench offers a provider broker yet.
void App::refreshWorkbenchProviderBrokerAsync() {}

void App::bindSettingsOperations(Bridge& bridge) {
  bridge.Bind("ReloadSettings", [this] { return ReloadSettings(); });
}

}  // namespace kestovan::desktop
