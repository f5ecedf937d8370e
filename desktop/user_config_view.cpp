#include "desktop/user_config_view.h"

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "desktop/app.h"
#include "desktop/bot_settings.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

bool sameConfigPath(std::string_view a, std::string_view b) {
  return paths::samePath(base::TrimSpace(a), base::TrimSpace(b));
}

bool configDeclaresProviderAccess(std::string_view path) {
  constexpr std::string_view kKey = "provider_access";
  const std::string p(base::TrimSpace(path));
  if (p.empty()) return false;
  auto text = fileutil::encoding::ReadFileUTF8(p);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = base::TrimSpace(line);
    if (!line.starts_with(kKey)) continue;
    const std::string_view after = line.substr(kKey.size());
    // "provider_access_extra" is a key of its own.
    if (!after.empty() && (std::isalnum(static_cast<unsigned char>(after[0])) || after[0] == '_' ||
                           after[0] == '-')) {
      continue;
    }
    return base::TrimSpace(after).starts_with('=');
  }
  return false;
}

bool normalizeLegacyDesktopProviderAccessInMemory(config::Config* cfg, std::string_view path) {
  if (!cfg) return false;
  const auto& access = cfg->desktop.provider_access;
  if ((access && !access->empty()) || configDeclaresProviderAccess(path)) return false;
  config::NormalizeLegacyDesktopProviderAccess(cfg);
  const auto& after = cfg->desktop.provider_access;
  return after && !after->empty() && !base::TrimSpace(path).empty();
}

std::string legacyUserConfigSource() {
  const std::string userPath = paths::UserConfigPath();
  const std::string loadPath = paths::userConfigLoadPath();
  if (base::TrimSpace(loadPath).empty() || sameConfigPath(loadPath, userPath)) return "";
  return fileExists(loadPath) ? loadPath : "";
}

std::string legacyUserBotConfigSource() {
  const std::string userPath = paths::UserConfigPath();
  for (const std::string& p : paths::LegacyUserConfigPaths()) {
    if (!sameConfigPath(p, userPath) && fileExists(p)) return p;
  }
  return "";
}

// The whole table or nothing: a user's own bot settings are never mixed with older ones.
bool mergeLegacyBotConfigInMemory(config::Config* user, const config::Config* legacy) {
  if (!user || !legacy) return false;
  if (desktopBotConfigConfigured(user->bot) || !desktopBotConfigConfigured(legacy->bot)) {
    return false;
  }
  user->bot = legacy->bot;
  return true;
}

base::Result<config::Config> loadDesktopUserConfigReadOnlyForRoot(std::string_view root,
                                                                  const configFileLoader& loader) {
  // The workspace's own file is never read here (see the header).
  (void)root;
  const std::string userPath = paths::UserConfigPath();
  if (userPath.empty()) return base::Fail(base::NewError("cannot resolve user config directory"));
  const std::string legacy = legacyUserConfigSource();
  auto user = loader(userPath);
  if (!user) return base::Fail(user.error());
  if (!fileExists(userPath)) {
    if (!legacy.empty()) {
      auto old = loader(legacy);
      if (!old) return base::Fail(old.error());
      normalizeLegacyDesktopProviderAccessInMemory(&*old, legacy);
      old->config_version = config::Default().config_version;
      return old;
    }
    normalizeLegacyDesktopProviderAccessInMemory(&*user, userPath);
    return user;
  }
  normalizeLegacyDesktopProviderAccessInMemory(&*user, userPath);
  // A configured bot section of the user's own is never replaced: the older file is not read.
  if (desktopBotConfigConfigured(user->bot)) return user;
  if (const std::string older = legacyUserBotConfigSource(); !older.empty()) {
    // A forgotten older file that no longer parses must not keep the settings from showing:
    // its bot section is left where it is until the file reads again.
    auto old = loader(older);
    if (!old) {
      base::log::Warn("desktop: older user configuration unreadable: bot settings not carried over",
                      {{"path", older}, {"err", old.error()}});
      return user;
    }
    (void)mergeLegacyBotConfigInMemory(&*user, &*old);
  }
  return user;
}

std::string App::activeWorkspaceRoot() {
  std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (!tab) return ".";
  reconcileTabWithPinnedSessionMeta(tab);
  std::string root;
  {
    std::shared_lock lock(mu);
    root = tab->WorkspaceRoot;
  }
  if (base::TrimSpace(root).empty()) return ".";
  return root;
}

base::Result<config::Config> App::loadDesktopUserConfigForView() {
  return loadDesktopUserConfigReadOnlyForRoot(activeWorkspaceRoot(),
                                              config::LoadForEditWithoutCredentialsReadOnlyStrict);
}

}  // namespace kestovan::desktop
