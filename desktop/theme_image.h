// Theme images: the checks every background image passes whatever its source (a picked file, a
// data URL from the page, a package entry, a stored file): a plain regular file with an allowed
// name, at most 16 MiB, PNG, JPEG or WebP by its leading bytes in agreement with its extension,
// and at most 8192 x 8192 pixels by its header (pixels are never decoded). Also the decoding of
// image data URLs and the task image's name.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::desktop {

inline constexpr int64_t kThemeImageMaxBytes = 16777216;
inline constexpr int kThemeImageMaxSide = 8192;
inline constexpr size_t kThemeImageSniffBytes = 512;

struct ThemeImageConfig {
  std::string format;  // "png" | "jpeg" | "webp"
  int width = 0;
  int height = 0;
};

struct DataURLImage {
  std::string bytes;
  std::string name;  // "background" + ".png" | ".jpg" | ".webp"
};

base::Error validateThemeImageFile(const std::string& path);
// The same checks of a file already open (read by offset, so its position stays): name is the
// name it was opened by, which gives the extension; path names it in messages.
base::Error validateThemeImageFd(int fd, std::string_view name, const std::string& path);
std::string sniffThemeImageMIME(std::string_view head, std::string_view name);
// Reads only the header from the stream's current position.
base::Result<ThemeImageConfig> decodeThemeImageConfig(std::istream& in, std::string_view mime);
// The same over bytes in memory.
base::Result<ThemeImageConfig> decodeThemeImageConfig(std::string_view bytes,
                                                      std::string_view mime);
std::string themeImageMIMEFromName(std::string_view name);
base::Result<DataURLImage> decodeDataURLImage(std::string_view text);
std::string taskBackgroundImageName(std::string_view name);

}  // namespace kestovan::desktop
