// Theme pack editing from the settings page: save from the editor, copy, delete, import (with a
// pending import that waits for consent before it replaces a pack), export, and picking a
// background image. Every change of the store is a staged folder published in one step.
#include "desktop/theme_edit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/unicode.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/shell.h"
#include "desktop/theme_image.h"
#include "desktop/theme_import.h"
#include "desktop/theme_official.h"
#include "desktop/theme_store.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

std::string trimEditText(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Reserved ids are refused as the target of a save, copy or delete. They stay valid as the source
// of a copy, where CopyThemePack handles each kind on its own branch.
bool isReservedEditID(std::string_view id) { return isBuiltinThemeID(id) || isOfficialThemeID(id); }

// An empty path means that there is no folder to remove, which is how a guard is disarmed. Errors
// end in ec and are dropped, so a failed cleanup does not change the result of the operation that
// staged the folder.
void removeStagedFolder(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Removes a staged folder when the operation ends, whatever the outcome.
struct stagingGuard {
  // The guard owns this folder. Clearing the path hands ownership to someone else, as
  // ImportThemePack does when the pending slot takes the folder over.
  std::string path;
  ~stagingGuard() { removeStagedFolder(path); }
};

// Trimmed so that it compares equal to the trimmed ids the operations below work with.
std::string storedActiveThemeID() { return trimEditText(loadThemeDesktopState().activeThemeId); }

base::Error saveInputTypeError(std::string_view key, std::string_view want) {
  return base::NewError(fmt::format("theme save input: {} must be {}", key, want));
}

// An absent or null key leaves out untouched, so the default in ThemeSaveInput stands. Only a
// value of another type is an error.
base::Error readSaveInputText(const base::Json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return saveInputTypeError(key, "a string");
  out = it->get<std::string>();
  return {};
}

base::Error readSaveInputFlag(const base::Json& j, std::string_view key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return saveInputTypeError(key, "a boolean");
  out = it->get<bool>();
  return {};
}

constexpr std::string_view kPackageFilter = "Kestovan Theme (*.kestovan-theme)";
constexpr std::string_view kPackagePattern = "*.kestovan-theme";
constexpr std::string_view kImagePatterns = "*.png;*.jpg;*.jpeg;*.webp";

}  // namespace

// Reads the same object twice: the manifest decoder takes the fields a pack file also has, then
// the small readers take the keys that only a save knows.
base::Result<ThemeSaveInput> ThemeSaveInputFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::NewError("theme save input: not an object"));
  ThemePackManifest m;
  if (auto err = decodeThemePackManifestJson(j, m)) return base::Fail(err);
  ThemeSaveInput in;
  in.id = std::move(m.id);
  in.name = std::move(m.name);
  in.author = std::move(m.author);
  in.description = std::move(m.description);
  in.license = std::move(m.license);
  in.baseStyle = std::move(m.baseStyle);
  in.tokens = std::move(m.tokens);
  in.recipes = std::move(m.recipes);
  in.background = std::move(m.background);
  in.taskBackground = std::move(m.taskBackground);
  // All six readers run before an error is picked, so in may be partly filled when one fails. That
  // does no harm, because in is dropped on failure.
  if (auto err = base::FirstError({
          readSaveInputText(j, "backgroundDataUrl", in.backgroundDataUrl),
          readSaveInputText(j, "taskBackgroundDataUrl", in.taskBackgroundDataUrl),
          readSaveInputFlag(j, "clearBackground", in.clearBackground),
          readSaveInputFlag(j, "clearTaskBackground", in.clearTaskBackground),
          readSaveInputFlag(j, "replace", in.replace),
          readSaveInputFlag(j, "activate", in.activate),
      })) {
    return base::Fail(err);
  }
  return in;
}

base::Json ToJson(const ThemeImportResult& r) {
  base::Json j = base::Json::object();
  j["pack"] = ToJson(r.pack);
  j["replaced"] = r.replaced;
  // The result of a direct install carries just pack and replaced; these two keys appear when an
  // import is waiting for consent.
  if (r.needsReplace) j["needsReplace"] = true;
  if (!r.pendingId.empty()) j["pendingId"] = r.pendingId;
  return j;
}

// --- the pending import ----------------------------------------------------------------------

std::string App::setPendingThemeImport(std::string_view id, const std::string& staging,
                                       ThemePackView view) {
  std::lock_guard lock(pendingThemeImportMu);
  // The slot is the sole owner of a waiting folder, so the one it held must be removed before it
  // is overwritten or it would stay on disk. The same path is spared, since that folder is about
  // to be stored again.
  if (pendingThemeImport && pendingThemeImport->staging != staging)
    removeStagedFolder(pendingThemeImport->staging);
  pendingThemeImport =
      stagedThemeImport{.id = std::string(id), .staging = staging, .pack = std::move(view)};
  // For pack "one" in process 4242 this gives "pending-one-4242".
  return fmt::format("pending-{}-{}", id, ::getpid());
}

// Empties the slot and passes the folder to the caller, who must remove it.
// clearPendingThemeImport is the counterpart that removes the folder itself.
std::optional<stagedThemeImport> App::takePendingThemeImport() {
  std::lock_guard lock(pendingThemeImportMu);
  std::optional<stagedThemeImport> out = std::move(pendingThemeImport);
  // Moving out of an optional leaves it engaged with a moved-from value, so without the reset the
  // slot would still look occupied.
  pendingThemeImport.reset();
  return out;
}

void App::clearPendingThemeImport() {
  std::lock_guard lock(pendingThemeImportMu);
  if (pendingThemeImport) removeStagedFolder(pendingThemeImport->staging);
  pendingThemeImport.reset();
}

// --- saving, copying, deleting ---------------------------------------------------------------

base::Result<ThemePackView> App::SaveThemePack(const ThemeSaveInput& in) {
  // Set inside the lambda and read after it, so that the event is emitted once themeMu is
  // released. Emitting under the lock would block a listener on another thread that needs a theme
  // operation to finish.
  bool changed = false;
  base::Result<ThemePackView> out = [&]() -> base::Result<ThemePackView> {
    std::lock_guard lock(themeMu);
    ThemePackManifest m;
    // A saved pack is written as version 2 whatever version the stored one had; a copy keeps the
    // version of its source.
    m.schemaVersion = 2;
    m.id = trimEditText(in.id);
    m.name = in.name;
    m.author = in.author;
    m.description = in.description;
    m.license = in.license;
    m.baseStyle = in.baseStyle;
    m.tokens = in.tokens;
    m.recipes = in.recipes;
    m.background = in.background;
    m.taskBackground = in.taskBackground;
    // The clear flag wins over image data sent with it, and data of nothing but spaces counts as
    // none.
    const bool newHome = !in.clearBackground && !base::TrimSpace(in.backgroundDataUrl).empty();
    const bool newTask =
        !in.clearTaskBackground && !base::TrimSpace(in.taskBackgroundDataUrl).empty();
    // Placeholders that keep a record without an image through validation; the decoded image's
    // name replaces them below.
    if (newHome && m.background && m.background->image.empty())
      m.background->image = "background.webp";
    if (newTask && m.taskBackground && m.taskBackground->image.empty())
      m.taskBackground->image = "background-task.webp";
    // Checked before an image is decoded or a folder is written. The placeholder names above must
    // already be set, as a record for a new image may arrive without a name.
    if (auto err = validateThemePackManifest(m)) return base::Fail(err);
    // A reference into m, used until the end of the lambda, so m must not be moved from and its id
    // must not change below.
    const std::string& id = m.id;
    if (isReservedEditID(id)) return base::Fail(base::NewError("built-in theme ids are reserved"));

    themeImageSource home;
    std::optional<themeImageSource> task;
    if (in.clearBackground) {
      m.background.reset();
    } else if (newHome) {
      auto img = decodeDataURLImage(in.backgroundDataUrl);
      if (!img) return base::Fail(img.error());
      // The defaults apply only when the editor sent no record at all. A record that came along
      // keeps its placement and opacities, and only its image name is replaced.
      ThemePackBackground bg = m.background.value_or(ThemePackBackground{
          .focusX = 0.5,
          .focusY = 0.5,
          .safeArea = "center",
          .homeOpacity = 1.0,
          .taskOpacity = 0.28,
          .overlayStrength = 0.62,
          .paneOpacity = 0.72,
      });
      bg.image = img->name;
      auto norm = normalizeThemeBackground(bg);
      if (!norm) return base::Fail(norm.error());
      m.background = std::move(*norm);
      home.bytes = std::move(img->bytes);
    } else if (m.background && !m.background->image.empty()) {
      if (!userThemeExists(id)) {
        return base::Fail(
            base::NewError("background image data is required for new themes with a background"));
      }
      auto bytes = readUserThemeImage(id, m.background->image);
      if (!bytes) return base::Fail(bytes.error());
      home.bytes = std::move(*bytes);
    }
    if (in.clearTaskBackground) {
      m.taskBackground.reset();
    } else if (newTask) {
      auto img = decodeDataURLImage(in.taskBackgroundDataUrl);
      if (!img) return base::Fail(img.error());
      ThemePackSceneBackground bg = m.taskBackground.value_or(ThemePackSceneBackground{
          .focusX = 0.5,
          .focusY = 0.5,
          .safeArea = "center",
          .opacity = 0.28,
          .overlayStrength = 0.62,
          .paneOpacity = 0.8,
      });
      // Both images lie in one folder, so the task image gets a name of its own: "background.png"
      // becomes "background-task.png".
      bg.image = taskBackgroundImageName(img->name);
      auto norm = normalizeThemeSceneBackground(bg);
      if (!norm) return base::Fail(norm.error());
      m.taskBackground = std::move(*norm);
      task = themeImageSource{.bytes = std::move(img->bytes)};
    } else if (m.taskBackground && !m.taskBackground->image.empty()) {
      if (!userThemeExists(id)) {
        return base::Fail(base::NewError(
            "task background image data is required for new themes with a task background"));
      }
      auto bytes = readUserThemeImage(id, m.taskBackground->image);
      if (!bytes) return base::Fail(bytes.error());
      task = themeImageSource{.bytes = std::move(*bytes)};
    }

    auto staged = writeThemeStaging(m, home, task);
    if (!staged) return base::Fail(staged.error());
    // From here each return removes the staging folder, including the successful one.
    stagingGuard guard{*staged};
    // Asked only after the images were decoded, so a bad image is reported before a missing
    // replace flag. themeMu is held throughout, so the answer still holds for other operations of
    // this App when the folder is published.
    const bool exists = userThemeExists(id);
    if (exists && !in.replace) {
      return base::Fail(base::NewError(
          fmt::format("theme {} already exists; set replace to overwrite", base::Quote(id))));
    }
    if (auto err = publishThemeDir(id, *staged, exists)) return base::Fail(err);
    const bool wasActive = storedActiveThemeID() == id;
    // Replacing the pack in effect changes the appearance as activating does.
    changed = wasActive;
    if (in.activate) {
      // The pack is already published when this fails. changed then still tells whether the pack
      // was active, so the event goes out with the error if its looks were replaced.
      if (auto err = saveThemeDesktopState(id)) return base::Fail(err);
      changed = true;
    }
    return loadThemeViewLocked(id, in.activate || wasActive);
  }();
  if (changed) emitThemeChangedEvent();
  return out;
}

// Loads the manifest and image bytes of any kind of source, then stages them under the new id. A
// copy is never activated, so no change event is needed and the lock can span the whole method.
base::Result<ThemePackView> App::CopyThemePack(std::string_view rawSource, std::string_view rawNew,
                                               std::string_view rawName) {
  std::lock_guard lock(themeMu);
  const std::string source = trimEditText(rawSource);
  const std::string id = trimEditText(rawNew);
  // Only the target id is held to these rules; they run before the source is looked up.
  if (!matchThemeID(id) || isReservedEditID(id))
    return base::Fail(base::NewError("invalid new theme id"));
  if (userThemeExists(id))
    return base::Fail(base::NewError(fmt::format("theme {} already exists", base::Quote(id))));

  ThemePackManifest m;
  themeImageSource home;
  std::optional<themeImageSource> task;
  if (isBuiltinThemeID(source)) {
    // The list is kept in a local because the iterator points into it. No image bytes are read on
    // this branch, so home and task stay empty.
    const auto packs = builtinThemePacks();
    auto it =
        std::find_if(packs.begin(), packs.end(), [&](const auto& p) { return p.id == source; });
    if (it == packs.end()) return base::Fail(base::NewError("unknown source theme"));
    m = *it;
  } else if (isOfficialThemeID(source)) {
    const auto packs = officialThemes();
    auto it = std::find_if(packs.begin(), packs.end(),
                           [&](const auto& p) { return p.manifest.id == source; });
    if (it == packs.end()) return base::Fail(base::NewError("unknown source theme"));
    m = it->manifest;
    // Adds context to a failed read; both image reads below share it, so a task image failure
    // carries the same prefix.
    auto readAsset = [&](const std::string& name) -> base::Result<std::string> {
      auto asset = readOfficialAsset(source, name);
      if (!asset) return base::Fail(base::Errorf("read official background: {}", asset.error()));
      return std::move(asset->bytes);
    };
    if (m.background && !m.background->image.empty()) {
      auto bytes = readAsset(m.background->image);
      if (!bytes) return base::Fail(bytes.error());
      home.bytes = std::move(*bytes);
    }
    if (m.taskBackground && !m.taskBackground->image.empty()) {
      auto bytes = readAsset(m.taskBackground->image);
      if (!bytes) return base::Fail(bytes.error());
      task = themeImageSource{.bytes = std::move(*bytes)};
    }
  } else {
    // An id that is neither built-in nor official is looked up among the user packs, so an unknown
    // source fails here.
    auto loaded = loadUserThemeManifest(source);
    if (!loaded) return base::Fail(loaded.error());
    m = std::move(*loaded);
    if (m.background && !m.background->image.empty()) {
      auto bytes = readUserThemeImage(source, m.background->image);
      if (!bytes) return base::Fail(bytes.error());
      home.bytes = std::move(*bytes);
    }
    if (m.taskBackground && !m.taskBackground->image.empty()) {
      auto bytes = readUserThemeImage(source, m.taskBackground->image);
      if (!bytes) return base::Fail(bytes.error());
      task = themeImageSource{.bytes = std::move(*bytes)};
    }
  }
  m.id = id;
  const std::string name = trimEditText(rawName);
  // A blank name takes the source's name, so "Graphite" gives "Graphite Copy". Validation follows
  // because the suffix adds five characters: a source name of 76 would become 81, over the limit
  // of 80.
  m.name = name.empty() ? m.name + " Copy" : name;
  if (auto err = validateThemePackManifest(m)) return base::Fail(err);
  auto staged = writeThemeStaging(m, home, task);
  if (!staged) return base::Fail(staged.error());
  stagingGuard guard{*staged};
  if (auto err = publishThemeDir(id, *staged, false)) return base::Fail(err);
  return loadThemeViewLocked(id, false);
}

base::Error App::DeleteThemePack(std::string_view rawID) {
  bool changed = false;
  base::Error err = [&]() -> base::Error {
    std::lock_guard lock(themeMu);
    const std::string id = trimEditText(rawID);
    if (isReservedEditID(id)) return base::NewError("built-in themes cannot be deleted");
    // The pack goes first and the stored active id after it, so a failed deletion leaves the
    // active id as it was.
    if (auto err = deleteUserTheme(id)) return err;
    if (storedActiveThemeID() != id) return {};
    // Set before the state is saved: the active pack is gone by now, so the event is due even if
    // that save fails.
    changed = true;
    return saveThemeDesktopState("");
  }();
  if (changed) emitThemeChangedEvent();
  return err;
}

// --- import and export -----------------------------------------------------------------------

base::Result<ThemeImportResult> App::ImportThemePack(std::string_view rawPath, bool replace) {
  bool changed = false;
  base::Result<ThemeImportResult> out = [&]() -> base::Result<ThemeImportResult> {
    std::lock_guard lock(themeMu);
    std::string path = trimEditText(rawPath);
    // The consent to a pending import: installed without a second chooser.
    if (path.empty() && replace) {
      // The import leaves the slot before it is published, so a failure uses it up and the guard
      // removes its folder. With an empty slot the call goes on to the chooser below.
      if (std::optional<stagedThemeImport> pending = takePendingThemeImport()) {
        stagingGuard guard{pending->staging};
        if (auto err = publishThemeDir(pending->id, pending->staging, true)) return base::Fail(err);
        const bool active = storedActiveThemeID() == pending->id;
        changed = active;
        auto view = loadThemeViewLocked(pending->id, active);
        if (!view) return base::Fail(view.error());
        return ThemeImportResult{.pack = std::move(*view), .replaced = true};
      }
    }
    if (path.empty()) {
      // The chooser runs with themeMu held, so other operations that need the lock wait until the
      // user answers.
      ShellContext ctx = shellContext();
      if (!ctx) return base::Fail(base::NewError("no theme package selected"));
      auto chosen = ctx->OpenFileDialog(FileDialogOptions{
          .title = "Import Kestovan Theme",
          .filters = {{std::string(kPackageFilter), std::string(kPackagePattern)},
                      {"ZIP (*.zip)", "*.zip"}},
      });
      if (!chosen) return base::Fail(chosen.error());
      // A cancelled chooser is a success with an empty pack id, not an error.
      if (chosen->empty()) return ThemeImportResult{};
      path = std::move(*chosen);
    }
    auto imported = importThemePackZIP(path);
    if (!imported) return base::Fail(imported.error());
    stagingGuard guard{imported->staging};
    const std::string id = imported->manifest.id;
    const bool exists = userThemeExists(id);
    if (exists && !replace) {
      ThemePackView view = manifestToView(imported->manifest, "user", false, "", "");
      // The view is copied into the slot because the result below still needs it.
      std::string pendingID = setPendingThemeImport(id, imported->staging, view);
      guard.path.clear();  // the slot holds the folder now
      return ThemeImportResult{
          .pack = std::move(view), .needsReplace = true, .pendingId = std::move(pendingID)};
    }
    // Installing a package drops an older import that still waits, whatever its id. This comes
    // before publishing, so the older one is gone even if publishing fails.
    clearPendingThemeImport();
    if (auto err = publishThemeDir(id, imported->staging, exists)) return base::Fail(err);
    const bool active = exists && storedActiveThemeID() == id;
    changed = active;
    auto view = loadThemeViewLocked(id, active);
    if (!view) return base::Fail(view.error());
    return ThemeImportResult{.pack = std::move(*view), .replaced = exists};
  }();
  if (changed) emitThemeChangedEvent();
  return out;
}

base::Result<std::string> App::ExportThemePack(std::string_view rawID, std::string_view rawPath) {
  std::lock_guard lock(themeMu);
  const std::string id = trimEditText(rawID);
  if (id.empty()) return base::Fail(base::NewError("theme id is required"));
  std::string path = trimEditText(rawPath);
  if (path.empty()) {
    ShellContext ctx = shellContext();
    if (!ctx) return base::Fail(base::NewError("no export path"));
    auto chosen = ctx->SaveFileDialog(FileDialogOptions{
        .title = "Export Kestovan Theme",
        .defaultFilename = id + std::string(kThemePackageExtension),
        .filters = {{std::string(kPackageFilter), std::string(kPackagePattern)}},
    });
    if (!chosen) return base::Fail(chosen.error());
    if (chosen->empty()) return std::string();
    path = std::move(*chosen);
  }
  if (auto err = exportThemePackZIP(id, path)) return base::Fail(err);
  // Returns the path actually written, which can differ from the chosen one: "mine.zip" is saved
  // as "mine.zip.kestovan-theme".
  return themePackagePath(paths::CleanPath(path));
}

// Takes no theme lock, since it touches neither the store nor the pending slot. It can therefore
// answer while an import's chooser is still open.
base::Result<std::string> App::PickThemeBackground() {
  ShellContext ctx = shellContext();
  if (!ctx) return base::Fail(base::NewError("file dialog unavailable"));
  auto chosen = ctx->OpenFileDialog(FileDialogOptions{
      .title = "Choose Theme Background",
      .filters = {{fmt::format("Images ({})", kImagePatterns), std::string(kImagePatterns)}},
  });
  if (!chosen) return base::Fail(chosen.error());
  if (chosen->empty()) return std::string();
  const std::string& path = *chosen;
  // One descriptor, opened without following a link or waiting on a pipe, is checked and read:
  // the bytes sent are those of the file that passed the checks.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // With O_NOFOLLOW the open fails with ELOOP when the last part of the path is a link, which
    // gets a message of its own.
    if (errno == ELOOP) return base::Fail(base::NewError("background image must not be a symlink"));
    return base::Fail(base::ErrnoError("open " + path));
  }
  if (auto err = validateThemeImageFd(fd.get(), paths::Base(path), path)) return base::Fail(err);
  // Read by offset from the start, at most one byte past the limit.
  std::string bytes;
  std::vector<char> buf(65536);
  // At exactly the limit the loop reads once more: zero bytes prove that the file ends there, any
  // more push the size over the limit and fail the check below.
  while (static_cast<int64_t>(bytes.size()) <= kThemeImageMaxBytes) {
    const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(bytes.size()));
    // Nothing was appended, so the retry reads from the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + path));
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(bytes.size()) > kThemeImageMaxBytes)
    return base::Fail(base::Errorf("background image exceeds {} bytes", kThemeImageMaxBytes));
  // The MIME type follows from the file name, not from the bytes.
  return fmt::format("data:{};base64,{}", themeImageMIMEFromName(paths::Base(path)),
                     base::Base64Encode(bytes));
}

// The handlers capture this, so the App must outlive their use by the bridge. Saving takes the raw
// object and decodes it here; the others receive typed arguments.
void App::bindThemeEditOperations(Bridge& bridge) {
  bridge.Bind("SaveThemePack", [this](const base::Json& input) -> base::Result<ThemePackView> {
    auto in = ThemeSaveInputFromJson(input);
    if (!in) return base::Fail(in.error());
    return SaveThemePack(*in);
  });
  bridge.Bind("CopyThemePack",
              [this](const std::string& source, const std::string& id, const std::string& name) {
                return CopyThemePack(source, id, name);
              });
  bridge.Bind("DeleteThemePack", [this](const std::string& id) { return DeleteThemePack(id); });
  bridge.Bind("ImportThemePack", [this](const std::string& path, bool replace) {
    return ImportThemePack(path, replace);
  });
  bridge.Bind("ExportThemePack", [this](const std::string& id, const std::string& path) {
    return ExportThemePack(id, path);
  });
  bridge.Bind("PickThemeBackground", [this] { return PickThemeBackground(); });
}

}  // namespace kestovan::desktop
