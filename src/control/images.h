// Images the model sees: type detection, the checked read of an image file, the data URLs of
// attachment and file images, and the shrinking of large images before they are sent.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/fd.h"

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

// The messages of one kind of checked file read.
struct imageReadTexts {
  const char* size;             // the size is outside 1 byte to the limit
  const char* changed_opening;  // the opened file is not the one inspected
  const char* changed_reading;  // the file changed while it was read
};
// Whether an lstat result is a regular file of 1 byte to limit.
bool checkedStatInRange(const struct stat& st, int64_t limit);
// Reads the open file fd, which must be the file `inspected` (an lstat of its path) describes,
// through at most limit + 1 bytes; the file's identity (device and inode) is checked after the
// open and again after the read, as is its size, so a file swapped or changed meanwhile is
// refused. after_read, when set, runs after every read call (tests change the file there).
base::Result<std::string> readCheckedFile(int fd, const struct stat& inspected, int64_t limit,
                                          const imageReadTexts& texts,
                                          const std::function<void()>& after_read = {});

// How one kind of file is read by readCheckedPath.
struct checkedPathRead {
  int64_t limit;        // the largest size
  const char* symlink;  // the message for a path that is itself a link
  imageReadTexts texts;
};
// The whole content of the regular file at path, not a link itself, of 1 byte to how.limit:
// inspected without following a link, opened through open_file (which must not follow a final
// link either), then read by readCheckedFile. System errors name `shown`.
base::Result<std::string> readCheckedPath(const std::string& path, std::string_view shown,
                                          const checkedPathRead& how,
                                          const std::function<fileutil::Fd()>& open_file,
                                          const std::function<void()>& after_read = {});
// open_file for readCheckedPath: path opened read-only, without following a final link, without
// blocking on a FIFO swapped in meanwhile.
fileutil::Fd openNoFollowReadOnly(const std::string& path);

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
