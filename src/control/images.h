// Images the model sees: type detection, the checked read of an image file, the data URLs of
// attachment and file images, and the shrinking of large images before they are sent.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::control {

// Largest image saved or read: 10 MB ("10 MB" in the messages).
inline constexpr int64_t kMaxImageBytes = 10 * 1048576;
// Images whose longer side exceeds this are shrunk to it before they are sent.
inline constexpr int kVisionMaxSide = 1568;
// Images with more pixels than this are never decoded; they are sent as they are.
inline constexpr int64_t kVisionMaxPixels = 50000000;

// The sniffed type of data when it is one of the four image types the models take ("image/gif",
// "image/png", "image/jpeg", "image/webp"); "" otherwise.
std::string detectedImageMime(std::string_view data);
// The file extension of one of the four image types (trimmed, any letter case): ".gif", ".png",
// ".jpg", ".webp"; "" for any other type.
std::string imageExt(std::string_view mime_type);

// "data:<type>;base64,<bytes in standard Base64>".
std::string imageDataURL(std::string_view mime_type, std::string_view bytes);

struct VisionImage {
  std::string Data;
  std::string MimeType;
};
// The bytes and type to send for an image of mime_type: a GIF, PNG, JPEG or WebP image of at most
// kVisionMaxPixels whose longer side exceeds kVisionMaxSide is scaled (Catmull-Rom) to that side
// and encoded as PNG (PNG and GIF input) or as JPEG of quality 85 (JPEG and WebP input; transparent
// pixels turn black). Everything else, and anything that fails to decode or encode, comes back
// unchanged.
VisionImage compressForVision(std::string data, std::string mime_type);

// The messages of one kind of checked image read.
struct imageReadTexts {
  const char* size;             // the size is outside 1 byte to 10 MB
  const char* changed_opening;  // the opened file is not the one inspected
  const char* changed_reading;  // the file changed while it was read
};
// Whether an lstat result is a regular file of 1 byte to kMaxImageBytes.
bool imageStatInRange(const struct stat& st);
// Reads the open file fd, which must be the file `inspected` (an lstat of its path) describes,
// through at most kMaxImageBytes + 1 bytes; the file's identity and size are checked after the
// open and again after the read, so a file swapped or changed meanwhile is refused.
base::Result<std::string> readCheckedImage(int fd, const struct stat& inspected,
                                           const imageReadTexts& texts);

// The data URL of an attachment image below root ("" for the current folder): the path is checked
// and read as readAttachmentImage does, then shrunk for vision.
base::Result<std::string> visionImageDataURL(std::string_view root, std::string_view path);

// The data URL of an image file referenced inside root (a workspace or an outside folder): path
// (absolute, or relative to root) must lie inside root, is opened through a root-confined handle,
// must not be a link itself, and must hold 1 byte to 10 MB of a supported image; shrunk for vision.
base::Result<std::string> visionFileImageDataURL(std::string_view path, std::string_view root);

// The data URL of image bytes read from name: the sniffed type must be a supported image ("<name>
// is not a supported image"), then the image is shrunk for vision.
base::Result<std::string> dataURLFromImageBytes(std::string bytes, std::string_view name);

}  // namespace kestovan::control
