// The theme store: the user's theme packs, one folder per pack under "themes" of the state
// directory, and "desktop-theme-state.json" naming the active pack. A pack is written by
// preparing a complete folder aside and swapping it into place, so a stored pack is always the
// old one or the complete new one. The store takes no lock: its writers hold the theme lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/theme_pack.h"
#include "fileutil/fd.h"

namespace kestovan::desktop {

inline constexpr int64_t kThemeCopyFileLimit = 17825792;

struct ThemeDesktopState {
  int schemaVersion = 2;
  std::string activeThemeId;
};

// Where one image to be written comes from: bytes (used when set) or an existing file.
struct themeImageSource {
  std::string path;
  std::optional<std::string> bytes;
};

std::string themeStatePath();
std::string themesRootDir();
std::string themeDir(std::string_view id);
std::string themeManifestPath(std::string_view id);

ThemeDesktopState loadThemeDesktopState();
base::Error saveThemeDesktopState(std::string_view activeID);
std::string resolveActiveThemeID(std::string_view stored);
base::Result<std::vector<std::string>> listUserThemeIDs();
bool userThemeExists(std::string_view id);
base::Result<ThemePackManifest> loadUserThemeManifest(std::string_view id);
base::Result<std::string> writeThemeStaging(ThemePackManifest m, const themeImageSource& home,
                                            const std::optional<themeImageSource>& task = {});
base::Error publishThemeDir(std::string_view id, const std::string& source, bool replace);
base::Error copyThemeTree(const std::string& source, const std::string& destination);
base::Error copyFileLimited(const std::string& source, const std::string& destination,
                            int64_t limit);
bool pathIsInside(std::string_view root, std::string_view path);
base::Error deleteUserTheme(std::string_view id);
base::Result<std::string> themeFileDigest(const std::string& path);
// The same digest of what an open file gives from its current offset on (path names it in errors).
base::Result<std::string> themeFdDigest(int fd, const std::string& path);
base::Result<std::string> resolveThemeImageAbs(std::string_view id, std::string_view name);

// A user pack's folder, opened to reach one of its images without following any link from the
// themes folder on: the pack folder by its plain id, then the image beside it by its base name
// (openThemeImageAt). For readers that must serve exactly the file the name gives.
struct userThemeImageDir {
  fileutil::Fd dir;
  std::string name;  // the image name's last element, checked
  std::string path;  // the pack folder joined with name, for messages
};
// Fails with resolveThemeImageAbs's messages for an invalid id or name, and when the pack
// folder is missing, not a folder or a link.
base::Result<userThemeImageDir> openUserThemeImageDir(std::string_view id, std::string_view name);

// An image file opened for reading and what fstat said of it when it was opened.
struct openedThemeImage {
  fileutil::Fd fd;
  struct stat st {};
};
// Opens name in the open folder dir without following a link and without blocking on a pipe; a
// regular file only (path names it in errors).
base::Result<openedThemeImage> openThemeImageAt(int dir, const std::string& name,
                                                const std::string& path);
std::string randomThemeSuffix();

namespace detail {

// The publish procedure with its swap injectable and its steps observable (tests: a file system
// without the exchange, a process stopped between two steps).
struct ThemePublishOps {
  // Called after each step that changed the store: "staged" (copied and checked, nothing in
  // place yet), then "exchanged" (swapped; the old pack still under the staging name), or
  // "backed-up" and "moved" on the backup road, or "published" for a new pack.
  std::function<void(std::string_view step)> step;
  // Swaps two names in one step: 0 or the errno. Unset: renameat2 with RENAME_EXCHANGE.
  std::function<int(const std::string& a, const std::string& b)> exchange;
};
base::Error publishThemeDirWith(std::string_view id, const std::string& source, bool replace,
                                const ThemePublishOps& ops);

}  // namespace detail

}  // namespace kestovan::desktop
