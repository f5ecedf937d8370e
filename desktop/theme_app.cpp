// Theme views and activation: the gallery's list, the appearance in effect and the switches
// between packs and base styles. Two stores make up the appearance: the user configuration holds
// the mode and the base style, "desktop-theme-state.json" the active official or user pack. A
// base style is never stored as the active pack; older state files that did so are moved over.
#include "desktop/theme_app.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/theme_assets.h"
#include "desktop/theme_official.h"
#include "desktop/theme_store.h"
#include "paths/locations.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kOfficialPreviewFile = "preview.webp";

std::string trimThemeID(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

ThemePackView officialThemeView(const officialTheme& t, bool active) {
  const ThemePackManifest& m = t.manifest;
  const std::string bg = m.background ? officialAssetURL(m.id, m.background->image) : "";
  return manifestToView(m, "official", active, bg, officialAssetURL(m.id, kOfficialPreviewFile));
}

// A user pack under its folder's name: that is the id the store, the state file and the asset
// URLs know it by, even when a hand-edited manifest says otherwise.
ThemePackView userThemeView(ThemePackManifest m, std::string_view id, bool active) {
  m.id = std::string(id);
  std::string bg, task;
  if (m.background && !m.background->image.empty())
    bg = themeBackgroundURL(id, m.background->image);
  if (m.taskBackground && !m.taskBackground->image.empty()) {
    task = themeBackgroundURL(id, m.taskBackground->image);
  }
  return manifestToView(m, "user", active, bg, "", task);
}

// The state file's own errors are not the caller's: a read repairs what it can and carries on.
void saveThemeStateQuietly(std::string_view activeID) {
  if (base::Error err = saveThemeDesktopState(activeID)) {
    base::log::Warn("themes: save theme state", {{"err", err}});
  }
}

}  // namespace

std::string themeBaseStyleFromConfig(std::string_view configured) {
  const std::string style = config::normalizeThemeStyle(configured);
  if (isBuiltinThemeID(style)) return style;
  static constexpr std::pair<std::string_view, std::string_view> kLegacy[] = {
      {"ember", "carbon"},      {"linen", "amber"},        {"glacier", "slate"},
      {"midnight", "nocturne"}, {"porcelain", "nocturne"}, {"sandstone", "amber"},
  };
  for (const auto& [from, to] : kLegacy) {
    if (style == from) return std::string(to);
  }
  return "graphite";
}

base::Json ToJson(const ThemeActiveView& v) {
  base::Json j = base::Json::object();
  if (!v.activeThemeId.empty()) j["activeThemeId"] = v.activeThemeId;
  if (v.pack) j["pack"] = ToJson(*v.pack);
  return j;
}

base::Json ToJson(const ThemeExperienceView& v) {
  base::Json j = base::Json::object();
  j["themeMode"] = v.themeMode;
  j["baseStyle"] = v.baseStyle;
  j["effectiveStyle"] = v.effectiveStyle;
  if (!v.activeThemeId.empty()) j["activeThemeId"] = v.activeThemeId;
  if (v.activePack) j["activePack"] = ToJson(*v.activePack);
  return j;
}

// --- appearance ------------------------------------------------------------------------------

themeAppearance App::desktopAppearanceLocked() {
  // Only two keys are read: the credential files and the environment stay untouched.
  const config::Config cfg = config::LoadForEditWithoutCredentials(paths::UserConfigPath());
  if (cfg.edit_load_error) {
    base::log::Warn("themes: read the user configuration", {{"err", cfg.edit_load_error}});
  }
  return {.mode = config::DesktopTheme(&cfg),
          .style = themeBaseStyleFromConfig(cfg.desktop.theme_style)};
}

base::Error App::writeDesktopAppearanceLocked(std::string_view style) {
  // The mode is read from the very record being saved, under the edit lock, so a mode changed
  // by another setter a moment ago is kept.
  return applyConfigOnly([&](config::Config& cfg) {
    return config::SetDesktopAppearance(cfg, config::DesktopTheme(&cfg), style);
  });
}

ThemeDesktopState App::migrateThemeDesktopStateLocked() {
  const ThemeDesktopState read = loadThemeDesktopState();
  std::string id = trimThemeID(read.activeThemeId);
  bool changed = false;
  if (isBuiltinThemeID(id)) {
    // Older state files kept the base style here; it belongs to the configuration.
    if (base::Error err = writeDesktopAppearanceLocked(id)) {
      base::log::Warn("themes: move the base style into the configuration", {{"err", err}});
    }
    id.clear();
    changed = true;
  } else if (!id.empty() && resolveActiveThemeID(id).empty()) {
    id.clear();
    changed = true;
  }
  if (read.schemaVersion == 2 && !changed) return read;
  saveThemeStateQuietly(id);
  return loadThemeDesktopState();
}

// --- views -----------------------------------------------------------------------------------

base::Result<ThemePackView> App::loadThemeViewLocked(std::string_view rawID, bool active) {
  const std::string id = trimThemeID(rawID);
  if (isBuiltinThemeID(id)) {
    for (const ThemePackManifest& m : builtinThemePacks()) {
      if (m.id == id) return manifestToView(m, "base", active, "", "");
    }
    return base::Fail(base::NewError(fmt::format("unknown built-in theme {}", base::Quote(id))));
  }
  if (isOfficialThemeID(id)) {
    for (const officialTheme& t : officialThemes()) {
      if (t.manifest.id == id) return officialThemeView(t, active);
    }
  }
  auto m = loadUserThemeManifest(id);
  if (!m) return base::Fail(m.error());
  return userThemeView(std::move(*m), id, active);
}

base::Result<std::vector<ThemePackView>> App::ListThemePacks() {
  std::lock_guard lock(themeMu);
  const ThemeDesktopState st = migrateThemeDesktopStateLocked();
  const std::string active = resolveActiveThemeID(st.activeThemeId);
  const themeAppearance look = desktopAppearanceLocked();
  auto userIDs = listUserThemeIDs();
  if (!userIDs) return base::Fail(userIDs.error());

  std::vector<ThemePackView> out;
  for (const ThemePackManifest& m : builtinThemePacks()) {
    out.push_back(manifestToView(m, "base", active.empty() && m.id == look.style, "", ""));
  }
  for (const officialTheme& t : officialThemes()) {
    out.push_back(officialThemeView(t, t.manifest.id == active));
  }
  for (const std::string& id : *userIDs) {
    auto m = loadUserThemeManifest(id);
    if (!m) continue;  // a broken pack is left out, the others are listed
    out.push_back(userThemeView(std::move(*m), id, id == active));
  }
  return out;
}

ThemeActiveView App::GetActiveThemePack() {
  std::lock_guard lock(themeMu);
  const ThemeDesktopState st = migrateThemeDesktopStateLocked();
  const std::string active = resolveActiveThemeID(st.activeThemeId);
  if (active.empty()) {
    if (!st.activeThemeId.empty()) saveThemeStateQuietly("");
    return {};
  }
  auto view = loadThemeViewLocked(active, true);
  if (!view) {
    saveThemeStateQuietly("");
    return {};
  }
  return {.activeThemeId = active, .pack = std::move(*view)};
}

ThemeExperienceView App::GetThemeExperience() {
  std::lock_guard lock(themeMu);
  const ThemeDesktopState st = migrateThemeDesktopStateLocked();
  const themeAppearance look = desktopAppearanceLocked();
  ThemeExperienceView out;
  out.themeMode = look.mode;
  out.baseStyle = out.effectiveStyle = look.style;
  const std::string active = resolveActiveThemeID(st.activeThemeId);
  if (active.empty()) {
    if (!st.activeThemeId.empty()) saveThemeStateQuietly("");
    return out;
  }
  auto view = loadThemeViewLocked(active, true);
  if (!view) {
    saveThemeStateQuietly("");
    return out;
  }
  if (!view->baseStyle.empty()) out.effectiveStyle = view->baseStyle;
  out.activeThemeId = active;
  out.activePack = std::move(*view);
  return out;
}

// --- activation ------------------------------------------------------------------------------

base::Error App::ActivateThemePack(std::string_view rawID) {
  const std::string id = trimThemeID(rawID);
  base::Error err;
  {
    std::lock_guard lock(themeMu);
    (void)migrateThemeDesktopStateLocked();
    if (id.empty()) {
      err = saveThemeDesktopState("");
    } else if (isBuiltinThemeID(id)) {
      return base::NewError(
          fmt::format("base style {} is not a theme pack; use ActivateBaseStyle", base::Quote(id)));
    } else if (isOfficialThemeID(id)) {
      err = saveThemeDesktopState(id);
    } else if (!loadUserThemeManifest(id)) {
      return base::NewError(fmt::format("theme {} is missing or invalid", base::Quote(id)));
    } else {
      err = saveThemeDesktopState(id);
    }
  }
  if (!err) emitThemeChangedEvent();
  return err;
}

base::Error App::ActivateBaseStyle(std::string_view name) {
  const std::string style = base::ToLowerASCII(trimThemeID(name));
  if (!isBuiltinThemeID(style)) {
    return base::NewError(fmt::format("unknown base style {}", base::Quote(style)));
  }
  base::Error err;
  {
    std::lock_guard lock(themeMu);
    if (base::Error wrote = writeDesktopAppearanceLocked(style)) return wrote;
    // The state is cleared without moving an older file's base style into the configuration:
    // that would overwrite the style just chosen.
    err = saveThemeDesktopState("");
  }
  // The configuration changed whatever became of the state file.
  emitThemeChangedEvent();
  return err;
}

base::Error App::RestoreGraphiteAppearance() { return ActivateBaseStyle("graphite"); }

base::Error App::DisableThemePack() {
  base::Error err;
  {
    std::lock_guard lock(themeMu);
    (void)migrateThemeDesktopStateLocked();
    err = saveThemeDesktopState("");
  }
  if (!err) emitThemeChangedEvent();
  return err;
}

base::Error App::ResetThemePack() { return DisableThemePack(); }

void App::emitThemeChangedEvent() {
  if (themeChangedHook) {
    themeChangedHook();
    return;
  }
  emitRuntimeEvent(std::string(kThemeChangedEvent));
}

void App::bindThemeOperations(Bridge& bridge) {
  bridge.Bind("ListThemePacks", [this]() -> base::Result<base::Json> {
    auto packs = ListThemePacks();
    if (!packs) return base::Fail(packs.error());
    base::Json list = base::Json::array();
    for (const ThemePackView& v : *packs) list.push_back(ToJson(v));
    return list;
  });
  bridge.Bind("GetActiveThemePack", [this] { return GetActiveThemePack(); });
  bridge.Bind("GetThemeExperience", [this] { return GetThemeExperience(); });
  bridge.Bind("ActivateThemePack", [this](const std::string& id) { return ActivateThemePack(id); });
  bridge.Bind("ActivateBaseStyle",
              [this](const std::string& name) { return ActivateBaseStyle(name); });
  bridge.Bind("RestoreGraphiteAppearance", [this] { return RestoreGraphiteAppearance(); });
  bridge.Bind("DisableThemePack", [this] { return DisableThemePack(); });
  bridge.Bind("ResetThemePack", [this] { return ResetThemePack(); });
}

}  // namespace kestovan::desktop
