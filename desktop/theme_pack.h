// Theme packs: the "theme.json" manifest (a strict parse, validation with its normalisation, the
// colour token table, the six base styles) and the record the front end receives for each pack.
// Every reader of a manifest (the store, packages, the official packs, asset serving) goes through
// parseThemePackManifest or validateThemePackManifest here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::desktop {

inline constexpr size_t kThemeManifestMaxBytes = 1048576;
inline constexpr size_t kThemeNameMaxBytes = 80;
inline constexpr size_t kThemeTextMaxBytes = 240;

// Token name -> colour ("#rrggbb" or "#rrggbbaa", lower case after validation).
using ThemeTokenMap = std::map<std::string, std::string>;

struct ThemePackTokens {
  std::optional<ThemeTokenMap> light;  // "light", omitted when empty
  std::optional<ThemeTokenMap> dark;   // "dark", omitted when empty
  bool operator==(const ThemePackTokens&) const = default;
};

struct ThemePackRecipes {
  std::string density;  // "compact" | "comfortable"
  std::string corners;  // "square" | "soft" | "round"
  bool operator==(const ThemePackRecipes&) const = default;
};

// The home background.
struct ThemePackBackground {
  std::string image;
  double focusX = 0;
  double focusY = 0;
  std::string safeArea;
  double homeOpacity = 0;
  double taskOpacity = 0;
  double overlayStrength = 0;
  std::optional<double> paneOpacity;
  bool operator==(const ThemePackBackground&) const = default;
};

// The task background.
struct ThemePackSceneBackground {
  std::string image;
  double focusX = 0;
  double focusY = 0;
  std::string safeArea;
  double opacity = 0;
  double overlayStrength = 0;
  std::optional<double> paneOpacity;
  bool operator==(const ThemePackSceneBackground&) const = default;
};

struct ThemePackManifest {
  int64_t schemaVersion = 0;
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string license;
  std::string baseStyle;
  ThemePackTokens tokens;
  ThemePackRecipes recipes;
  std::optional<ThemePackBackground> background;
  std::optional<ThemePackSceneBackground> taskBackground;
  bool operator==(const ThemePackManifest&) const = default;
};

struct ThemeContrastWarning {
  std::string mode;
  std::string pair;
  double ratio = 0;
  double minimum = 0;
  std::string suggest;
  bool operator==(const ThemeContrastWarning&) const = default;
};

struct ThemePackView {
  std::string id, name, author, description, license, baseStyle;
  bool builtin = false;
  std::string kind;  // "base" | "official" | "user"
  bool active = false;
  bool hasBackground = false;
  std::string backgroundUrl, taskBackgroundUrl, previewUrl;
  std::string nameKey, descriptionKey;
  ThemePackTokens tokens;
  ThemePackRecipes recipes;
  std::optional<ThemePackBackground> background;
  std::optional<ThemePackSceneBackground> taskBackground;
  std::vector<ThemeContrastWarning> contrastWarnings;
};

// One allowed token and the CSS custom property the front end sets from it.
struct ThemeTokenCSSVar {
  std::string_view token;
  std::string_view cssVar;
};
// The 18 tokens in the front end's editing order.
const std::vector<ThemeTokenCSSVar>& themeTokenCSSVars();
// The six base style ids in their fixed order, with display names.
struct BuiltinThemeStyle {
  std::string_view id;
  std::string_view name;
};
const std::vector<BuiltinThemeStyle>& builtinThemeIDs();

// "^[a-z][a-z0-9-]{0,62}[a-z0-9]$|^[a-z]$"
bool matchThemeID(std::string_view id);
// "^[a-zA-Z0-9][a-zA-Z0-9._-]{0,120}\.(png|jpe?g|webp)$"
bool matchThemeImageName(std::string_view name);
// "^#([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$"
bool matchThemeColor(std::string_view color);

base::Result<ThemePackManifest> parseThemePackManifest(std::string_view bytes);
// The manifest's fields of a JSON object into m, by the parse's typed rules, without validation;
// other keys of the object are not looked at (records that carry a manifest among their keys).
base::Error decodeThemePackManifestJson(const base::Json& root, ThemePackManifest& m);
base::Error validateThemePackManifest(ThemePackManifest& m);
base::Error validateThemeTokenMap(std::optional<ThemeTokenMap>& tokens, std::string_view label);
base::Result<std::optional<ThemePackBackground>> normalizeThemeBackground(
    const ThemePackBackground& bg);
base::Result<std::optional<ThemePackSceneBackground>> normalizeThemeSceneBackground(
    const ThemePackSceneBackground& bg);
std::string clampThemeText(std::string_view text);
bool isBuiltinThemeID(std::string_view id);
std::vector<ThemePackManifest> builtinThemePacks();
ThemePackView manifestToView(const ThemePackManifest& m, std::string_view kind, bool active,
                             std::string_view backgroundURL, std::string_view previewURL,
                             std::string_view taskBackgroundURL = {});

// JSON forms. The manifest is written with keys in the table order, token names sorted, numbers
// in their shortest form, empty optional texts left out.
base::Json ToJson(const ThemePackManifest& m);
base::Json ToJson(const ThemePackView& v);
base::Json ToJson(const ThemeContrastWarning& w);
// The bytes of "theme.json" as written by the program (two-space indentation).
std::string encodeThemeManifest(const ThemePackManifest& m);

}  // namespace kestovan::desktop
