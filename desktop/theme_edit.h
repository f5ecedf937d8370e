// Theme pack editing: the records of the editor's save and of a package import. The operations
// are App members (app.h, "theme editing"), implemented in theme_edit.cpp.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "desktop/theme_pack.h"

namespace kestovan::desktop {

// What the editor saves: the manifest's fields (no schema version), new images as data URLs,
// flags that drop a background, allow an overwrite and activate the pack.
struct ThemeSaveInput {
  std::string id, name, author, description, license, baseStyle;
  ThemePackTokens tokens;
  ThemePackRecipes recipes;
  std::optional<ThemePackBackground> background;
  std::optional<ThemePackSceneBackground> taskBackground;
  std::string backgroundDataUrl;
  std::string taskBackgroundDataUrl;
  bool clearBackground = false;
  bool clearTaskBackground = false;
  bool replace = false;
  bool activate = false;
};
// Unknown keys are ignored; a key of the wrong type is an error.
base::Result<ThemeSaveInput> ThemeSaveInputFromJson(const base::Json& j);

struct ThemeImportResult {
  ThemePackView pack;
  bool replaced = false;
  bool needsReplace = false;  // omitted when false
  std::string pendingId;      // omitted when empty
};
base::Json ToJson(const ThemeImportResult& r);

// An import waiting for the user's consent to replace the pack of its id.
struct stagedThemeImport {
  std::string id;
  std::string staging;  // the extracted package's folder; its holder removes it
  ThemePackView pack;   // the staged manifest's view: kind "user", no URLs
};

}  // namespace kestovan::desktop
