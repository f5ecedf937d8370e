// Theme views and activation: the records the settings page receives for the appearance in
// effect, and the small pure rules the App's theme operations share (the legacy base-style
// names, the repaint event). The operations themselves are App members (app.h, "theme views and
// activation"), implemented in theme_app.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/theme_pack.h"

namespace kestovan::desktop {

// The event the page receives after any change of the appearance in effect (a pack activated or
// cleared, a base style chosen). No payload: the page reads GetThemeExperience again.
inline constexpr std::string_view kThemeChangedEvent = "theme:changed";

// Result of GetActiveThemePack: both keys omitted when no pack is active.
struct ThemeActiveView {
  std::string activeThemeId;
  std::optional<ThemePackView> pack;
};

// Result of GetThemeExperience: everything the page needs to paint the window.
struct ThemeExperienceView {
  std::string themeMode = "auto";  // "auto" | "dark" | "light"
  std::string baseStyle = "graphite";
  // The active pack's base style when it names one, else baseStyle.
  std::string effectiveStyle = "graphite";
  std::string activeThemeId;                // omitted when empty
  std::optional<ThemePackView> activePack;  // omitted when none
};

// The desktop appearance as the user configuration holds it.
struct themeAppearance {
  std::string mode;   // "auto" | "dark" | "light"
  std::string style;  // one of the six base styles
};

// A configured base style as one of the six: kept when it is one, an older name mapped ("ember"
// -> "carbon", "linen" -> "amber", "glacier" -> "slate", "midnight" -> "nocturne", "porcelain"
// -> "nocturne", "sandstone" -> "amber"), anything else (and nothing) "graphite".
std::string themeBaseStyleFromConfig(std::string_view configured);

base::Json ToJson(const ThemeActiveView& v);
base::Json ToJson(const ThemeExperienceView& v);

}  // namespace kestovan::desktop
