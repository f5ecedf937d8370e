// The official theme packs embedded in the program: a registry built once, on first use, from the
// read-only tree "themes/official/<id>/" ("theme.json", "background.webp" 2560x1440,
// "preview.webp" 480x270), each pack checked when it is loaded; packs that fail are left out.
// Assets are read back and checked against the digest taken at load.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/theme_pack.h"

namespace kestovan::desktop {

// A read-only file tree ("/"-separated paths relative to its top).
class embeddedThemeTree {
 public:
  virtual ~embeddedThemeTree() = default;
  // The names of the sub-folders of a folder, in any order; an error when it cannot be listed.
  virtual base::Result<std::vector<std::string>> listFolders(std::string_view path) const = 0;
  virtual base::Result<std::string> readFile(std::string_view path) const = 0;
};
// The tree compiled into the executable.
const embeddedThemeTree& builtinThemeTree();

struct officialTheme {
  ThemePackManifest manifest;
  std::string bgDigest;
  std::string previewDigest;
  int64_t bgSize = 0;
};

struct officialAsset {
  std::string bytes;
  std::string name;
};

inline constexpr int64_t kOfficialBackgroundMaxBytes = 2359296;
inline constexpr int64_t kOfficialPreviewMaxBytes = 122880;

const std::vector<std::string>& officialPreferredOrder();
std::string themeBytesDigest(std::string_view bytes);
base::Error validateOfficialImage(std::string_view bytes, std::string_view name, int width,
                                  int height, int64_t limit);
base::Result<officialTheme> loadOfficialTheme(const embeddedThemeTree& tree,
                                              std::string_view folder);
// The registered packs in display order.
std::vector<officialTheme> officialThemes();
bool isOfficialThemeID(std::string_view id);
base::Result<officialAsset> readOfficialAsset(std::string_view id, std::string_view name);

// A registry built from another tree, for tests of the registry's own rules.
class officialRegistry;
std::shared_ptr<const officialRegistry> buildOfficialRegistry(const embeddedThemeTree& tree);
std::vector<officialTheme> officialThemesOf(const officialRegistry& r);

// A registry built on first use: concurrent first callers wait for the one build and all get its
// result, which is only read from then on. The program holds one for the embedded tree.
class officialRegistryOnce {
 public:
  const officialRegistry& get(const embeddedThemeTree& tree);

 private:
  std::once_flag once_;
  std::shared_ptr<const officialRegistry> reg_;
};
base::Result<officialAsset> readOfficialAssetOf(const officialRegistry& r,
                                                const embeddedThemeTree& tree, std::string_view id,
                                                std::string_view name);

}  // namespace kestovan::desktop
