#include "desktop/user_config_view.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "base/format.h"
#include "config/inspect.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "desktop/app.h"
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
  const std::string_view p = base::TrimSpace(path);
  return !p.empty() && config::tomlFileDefinesKey(p, {"desktop", "provider_access"});
}

bool normalizeLegacyDesktopProviderAccessInMemory(config::Config* cfg, std::string_view path) {
  if (!cfg) return false;
  const auto& access = cfg->desktop.provider_access;
  if ((access && !access->empty()) || configDeclaresProviderAccess(path)) return false;
  config::NormalizeLegacyDesktopProviderAccess(cfg);
  const auto& after = cfg->desktop.provider_access;
  return after && !after->empty() && !base::TrimSpace(path).empty();
}

base::Result<config::Config> loadDesktopUserConfigReadOnlyForRoot(std::string_view root,
                                                                  const configFileLoader& loader) {
  const std::string userPath = paths::UserConfigPath();
  if (userPath.empty()) return base::Fail(base::NewError("cannot resolve user config directory"));
  const std::string legacy = paths::SourcePathForRoot(root);
  const bool legacyIsOther = !legacy.empty() && !sameConfigPath(legacy, userPath);
  if (!fileExists(userPath)) {
    auto user = loader(userPath);
    if (!user) return base::Fail(user.error());
    if (legacyIsOther) {
      auto old = loader(legacy);
      if (!old) return base::Fail(old.error());
      normalizeLegacyDesktopProviderAccessInMemory(&*old, legacy);
      old->config_version = config::Default().config_version;
      return old;
    }
    normalizeLegacyDesktopProviderAccessInMemory(&*user, userPath);
    return user;
  }
  auto user = loader(userPath);
  if (!user) return base::Fail(user.error());
  normalizeLegacyDesktopProviderAccessInMemory(&*user, userPath);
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
