#include "desktop/user_config_view.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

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

namespace {

// The first decision fn takes on the file's lines, each cut at its first "#" and trimmed (the
// file read in any encoding the file reader understands); false when none decides, for a blank
// path and for an unreadable file.
bool firstLineDecides(std::string_view path,
                      const std::function<std::optional<bool>(std::string_view line)>& fn) {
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
    if (std::optional<bool> decided = fn(base::TrimSpace(line))) return *decided;
  }
  return false;
}

bool keyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// text begins with the bare key (a longer key such as "provider_access_extra" is another one).
bool startsWithKey(std::string_view text, std::string_view key) {
  return text.starts_with(key) && (text.size() == key.size() || !keyChar(text[key.size()]));
}

}  // namespace

bool configDeclaresProviderAccess(std::string_view path) {
  constexpr std::string_view kKey = "provider_access";
  return firstLineDecides(path, [&](std::string_view line) -> std::optional<bool> {
    if (!startsWithKey(line, kKey)) return std::nullopt;
    return base::TrimSpace(line.substr(kKey.size())).starts_with('=');
  });
}

bool configDeclaresBotTable(std::string_view path) {
  constexpr std::string_view kBot = "bot";
  bool inTable = false;
  return firstLineDecides(path, [&](std::string_view line) -> std::optional<bool> {
    if (line.starts_with('[')) {
      std::string_view name = line.substr(line.starts_with("[[") ? 2 : 1);
      name = base::TrimSpace(name);
      if (startsWithKey(name, kBot)) return true;
      inTable = true;
      return std::nullopt;
    }
    // A key "bot" or "bot.<...>" (dotted, or an inline table) belongs to the bot table only
    // before the first table header.
    if (!inTable && startsWithKey(line, kBot)) return true;
    return std::nullopt;
  });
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

// The whole table or nothing: a user's own bot settings are never mixed with older ones. Only
// the chat watchers and Feishu media roots the user has (neither counts as configured) stay.
bool mergeLegacyBotConfigInMemory(config::Config* user, const config::Config* legacy) {
  if (!user || !legacy) return false;
  if (desktopBotConfigConfigured(user->bot) || !desktopBotConfigConfigured(legacy->bot)) {
    return false;
  }
  config::BotConfig merged = legacy->bot;
  if (!user->bot.desktop_watchers.empty()) merged.desktop_watchers = user->bot.desktop_watchers;
  if (!user->bot.feishu.outbound_media_roots.empty()) {
    merged.feishu.outbound_media_roots = user->bot.feishu.outbound_media_roots;
  }
  user->bot = std::move(merged);
  return true;
}

namespace {

// The older user-level file's bot section carried into the user configuration, in memory, while
// the user file declares no bot table: once the section is in the user file (every save writes
// it), a section the user cleared stays cleared. A configured section of the user's own is
// never replaced, so the older file is not even read then.
void carryOverOlderBotConfig(config::Config& user, const std::string& userPath,
                             const configFileLoader& loader) {
  if (desktopBotConfigConfigured(user.bot) || configDeclaresBotTable(userPath)) return;
  const std::string older = legacyUserBotConfigSource();
  if (older.empty()) return;
  // A forgotten older file that no longer parses must not keep the settings from showing or
  // saving: its bot section is left where it is until the file reads again.
  auto old = loader(older);
  if (!old) {
    base::log::Warn("desktop: older user configuration unreadable: bot settings not carried over",
                    {{"path", older}, {"err", old.error()}});
    return;
  }
  (void)mergeLegacyBotConfigInMemory(&user, &*old);
}

}  // namespace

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
    // The older file stands in for the user file, bot section included.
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
  carryOverOlderBotConfig(*user, userPath, loader);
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
