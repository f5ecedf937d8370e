// Attachment files: pictures and files the user hands the agent from outside the workspace
// (pasted data URLs, dragged image files, the clipboard image, media of bot messages), saved under
// ".kestovan/attachments" of a root folder with generated unique names. The save operations return
// the attachment's path relative to the root, with forward slashes, which the front end puts into
// the prompt as an "@" reference. Attachment files are never removed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"

namespace kestovan::control {

// The attachment folder below a root, with forward slashes.
inline constexpr std::string_view kAttachmentDir = ".kestovan/attachments";
// Largest attachment of any kind: 25 MB ("25 MB" in the messages).
inline constexpr int64_t kMaxAttachmentBytes = 25 * 1048576;
// How long the clipboard program may take before it is killed.
inline constexpr base::Duration kClipboardReadTimeout = std::chrono::seconds(10);

// Makes attachment file names: "clipboard-<local yyyymmdd-hhmmss.micro>-<seq, 6+ digits><ext>".
// The sequence starts at 1 and is increased atomically for every name, so names made at the same
// microsecond on several threads still differ.
class AttachmentNamer {
 public:
  explicit AttachmentNamer(const base::Clock& clock = base::RealClock()) : clock_(clock) {}
  std::string Next(std::string_view ext);

 private:
  const base::Clock& clock_;
  std::atomic<uint64_t> seq_{0};
};
// The one namer of the process, shared by every controller and the bot gateway.
AttachmentNamer& processAttachmentNamer();

// kAttachmentDir + "/" + a fresh name from the process's namer.
std::string attachmentPath(std::string_view ext);

// Makes sure root's ".kestovan/attachments" is a real folder (created with its missing parents,
// mode 0755). Neither ".kestovan" nor the attachments folder may be a link.
base::Error ensureAttachmentRootIn(const std::string& root);

// A new attachment file, created exclusively (mode 0644) in root's attachment folder.
struct AttachmentFile {
  std::string Path;  // relative to root, forward slashes
  fileutil::Fd File;
  fileutil::Fd Dir;  // the attachment folder the file was made in
  std::string Name;  // the file's name in Dir
};
base::Result<AttachmentFile> createAttachmentFileIn(const std::string& root, std::string_view ext);

// Writes data into a new attachment file with extension ext under root ("": the current folder);
// the partial file is removed on any failure.
base::Result<std::string> saveAttachmentBytesInRoot(std::string_view root, std::string_view ext,
                                                    std::string_view data);

// Saves any file of 1 byte to 25 MB. The extension is name's (lower-cased) when it is a dot and 1
// to 12 letters or digits, else ".bin".
base::Result<std::string> SaveAttachmentBytesInRoot(std::string_view root, std::string_view name,
                                                    std::string_view data);
// Saves an image of 1 byte to 10 MB whose sniffed type is GIF, PNG, JPEG or WebP, under the
// sniffed type's extension; a declared mime_type (may be empty) must be one of those four too.
base::Result<std::string> SaveImageBytesInRoot(std::string_view root, std::string_view mime_type,
                                               std::string_view data);
// Saves a pasted "data:<type>;base64,<data>" image (line breaks inside the data are skipped).
base::Result<std::string> SaveImageDataURLInRoot(std::string_view root, std::string_view text);
base::Result<std::string> SaveImageDataURL(std::string_view text);
// Copies the image file at path (not a link; identity and size checked around the read).
base::Result<std::string> SaveImageFileInRoot(std::string_view root, const std::string& path);
base::Result<std::string> SaveImageFile(const std::string& path);

// Saves a pasted file that arrives as "data:<anything>;base64,<data>" (line breaks inside the data
// are skipped) under the extension of name, as SaveAttachmentBytesInRoot does.
base::Result<std::string> SaveAttachmentDataURLInRoot(std::string_view root, std::string_view name,
                                                      std::string_view data_url);
base::Result<std::string> SaveAttachmentDataURL(std::string_view name, std::string_view data_url);
// Copies the dropped file at path (a regular file, not a link, of 1 byte to 25 MB; identity and
// size checked around the read) under the extension of path.
base::Result<std::string> SaveAttachmentFileInRoot(std::string_view root, const std::string& path);
base::Result<std::string> SaveAttachmentFile(const std::string& path);
// SaveAttachmentFileInRoot with after_read run after every read of the source file.
base::Result<std::string> saveAttachmentFileInRoot(std::string_view root, const std::string& path,
                                                   const std::function<void()>& after_read);

struct ClipboardReadOptions {
  // How long the clipboard program may run.
  base::Duration Timeout = kClipboardReadTimeout;
  // The clock of that limit; null: the real clock.
  base::Clock* Clock = nullptr;
};
// The PNG image on the desktop clipboard: "wl-paste --type image/png" under Wayland
// (WAYLAND_DISPLAY set), else "xclip -selection clipboard -t image/png -o", run with the process
// environment for children. A program that has not finished within the time limit is killed with
// what it started, and the read fails.
base::Result<std::string> readClipboardImage(const base::Context& ctx,
                                             const ClipboardReadOptions& opts);
// Saves the clipboard image under root.
base::Result<std::string> SaveClipboardImageInRoot(const base::Context& ctx, std::string_view root,
                                                   const ClipboardReadOptions& opts = {});
base::Result<std::string> SaveClipboardImage();

// The cleaned form of an attachment path (relative, strictly inside ".kestovan/attachments").
base::Result<std::string> cleanAttachmentPath(std::string_view path);
// Fails when an element of rel (a cleaned path below base), from base downward, is a link or
// cannot be inspected. Inspecting never creates anything.
base::Error rejectSymlinkComponents(const std::string& base, std::string_view rel);

struct AttachmentImage {
  std::string Data;
  std::string MimeType;
};
// Reads the attachment image at path, relative to root ("": the current folder): checked by
// cleanAttachmentPath, no link at any level, 1 byte to 10 MB, identity and size unchanged around
// the read, and a sniffed image type.
base::Result<AttachmentImage> readAttachmentImage(std::string_view root, std::string_view path);

// "data:<sniffed type>;base64,<the file in standard Base64>" of the attachment image at path,
// read as readAttachmentImage does; the bytes are sent as stored.
base::Result<std::string> ImageDataURLInRoot(std::string_view root, std::string_view path);
base::Result<std::string> ImageDataURL(std::string_view path);

}  // namespace kestovan::control
