/*
 * Saves pasted, dropped and clipboard content as new files in the .kestovan/attachments folder
 * below a root directory, and reads images back from there as data URLs. The save functions check
 * the size and settle the extension, then meet in saveAttachmentBytesInRoot, which prepares the
 * folder, creates a file under an unused name and writes it; they return a path relative to the
 * root. The read side takes such a path, checks its shape and its components for links, and opens
 * it through a handle on the root. A blank root means the current directory, and the process-wide
 * namer's counter is the state that saves share.
 */
#include "control/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/base64.h"
#include "base/env.h"
#include "base/format.h"
#include "control/images.h"
#include "fileutil/atomic.h"
#include "fileutil/confined.h"
#include "paths/paths.h"
#include "proc/bounded_run.h"
#include "provider/types.h"

namespace kestovan::control {
namespace {

// Bounds the search for an unused name, so a folder in which every attempt collides ends in an
// error and not in an endless loop.
constexpr int kAttachmentCreateAttempts = 1000;
// Clipboard error output kept for the message.
constexpr size_t kClipboardStderrLimit = 4096;

// Size limit and error texts handed to readCheckedPath for one kind of source. The texts spell the
// limits out, so a change of kMaxImageBytes or kMaxAttachmentBytes has to be carried into them,
// here and in the save functions.
const checkedPathRead kPastedImageRead{
    kMaxImageBytes,
    "pasted image path must not be a symlink",
    {"pasted image must be between 1 byte and 10 MB", "pasted image changed while opening",
     "pasted image changed while reading"}};
const checkedPathRead kAttachmentImageRead{
    kMaxImageBytes,
    "attachment path must not be a symlink",
    {"attachment image must be between 1 byte and 10 MB", "attachment changed while opening",
     "attachment changed while reading"}};
const checkedPathRead kDroppedFileRead{
    kMaxAttachmentBytes,
    "attachment path must not be a symlink",
    {"attachment must be between 1 byte and 25 MB", "attachment changed while opening",
     "attachment changed while reading"}};

base::Result<std::string> attachmentAbsRoot(std::string_view root) {
  return paths::Abs(base::TrimSpace(root).empty() ? std::string_view(".") : root);
}

// The extension of a name: from the last "." after the last "/" or "\", lower-cased; "" without
// one.
std::string attachmentNameExt(std::string_view name) {
  // Both kinds of separator count, so a dot in a folder name is not taken for an extension:
  // "a.b/file" gives "", "dir\Photo.PNG" gives ".png" and "x.tar.gz" gives ".gz". A name ending in
  // a dot gives ".", which attachmentExtAllowed refuses.
  const size_t sep = name.find_last_of("/\\");
  const std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerASCII(base.substr(dot));
}

// A dot and one to twelve lower-case letters or digits.
bool attachmentExtAllowed(std::string_view ext) {
  // Two to thirteen characters, the dot included. Upper case fails, so the caller lowers the
  // extension first. The narrow character set also keeps separators and further dots out of the
  // generated file name.
  if (ext.size() < 2 || ext.size() > 13 || ext[0] != '.') return false;
  for (char c : ext.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Opens root/.kestovan/attachments one element at a time without following a link.
base::Result<fileutil::Fd> openAttachmentDir(const std::string& root) {
  // The root itself may be reached through a link; only the two elements below it may not be one.
  // O_PATH is enough because the descriptor serves just as the base for later openat and unlinkat
  // calls.
  fileutil::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::Fail(base::ErrnoError(fmt::format("open {}", root)));
  for (const char* elem : {".kestovan", "attachments"}) {
    // Each element is opened relative to the directory already held, so replacing an earlier part
    // of the path meanwhile cannot redirect the walk.
    fileutil::Fd next(::openat(dir.get(), elem, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // With O_PATH, O_NOFOLLOW alone would open the link itself; O_DIRECTORY turns that into
      // ENOTDIR, so both codes are handled here.
      if (errno == ELOOP || errno == ENOTDIR) {
        return base::Fail(base::NewError("attachment directory must not be a symlink"));
      }
      return base::Fail(base::ErrnoError(fmt::format("open {}/{}", root, kAttachmentDir)));
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::string AttachmentNamer::Next(std::string_view ext) {
  // fetch_add returns the old value, so the first number is 1. Concurrent callers get different
  // numbers even within the same microsecond.
  const uint64_t seq = seq_.fetch_add(1) + 1;
  const auto now = clock_.Now();
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  time_t t = static_cast<time_t>(secs.count());
  // duration_cast rounds towards zero. A time 0.25 s before the epoch gives 0 seconds and -250000
  // microseconds, which becomes second -1 and 750000.
  if (micros < 0) {  // before 1970: floor the seconds
    micros += 1000000;
    --t;
  }
  struct tm local {};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // With 678 microseconds and sequence number 1 the part before the extension ends in
  // ".000678-000001". Six digits are a minimum width, so a larger sequence number makes the name
  // longer and does not wrap.
  return fmt::format("clipboard-{}.{:06d}-{:06d}{}", stamp, micros, seq, ext);
}

// A function-local static is built once, on first use, even when several threads arrive together.
// Sharing one counter is what keeps names apart within the process.
AttachmentNamer& processAttachmentNamer() {
  static AttachmentNamer namer;
  return namer;
}

std::string attachmentPath(std::string_view ext) {
  return fmt::format("{}/{}", kAttachmentDir, processAttachmentNamer().Next(ext));
}

// Checks with lstat, which looks at a link itself and not at its target. The result holds only for
// the moment of the check, so openAttachmentDir refuses links again when the folder is opened.
base::Error ensureAttachmentRootIn(const std::string& root) {
  const std::string dot_dir = root + "/.kestovan";
  const std::string dir = root + "/" + std::string(kAttachmentDir);
  struct stat st {};
  // A linked ".kestovan" would move the folder elsewhere just as a linked attachments folder does.
  if (::lstat(dot_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::NewError("attachment directory must not be a symlink");
  }
  if (::lstat(dir.c_str(), &st) != 0) {
    // Only a missing folder is created; any other failure, such as a denied search permission, is
    // returned as it is.
    if (errno != ENOENT) return base::ErrnoError(fmt::format("lstat {}", dir));
    if (auto err = fileutil::MkdirAll(dir, 0755)) return err;
    // Looks again after creating, so success means that a real directory stands at the path, not
    // merely that the creation reported no error.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::NewError("attachment directory is invalid");
    }
    return {};
  }
  // Must come before the directory test: lstat never reports a link as a directory, so a link
  // would otherwise get the other message.
  if (S_ISLNK(st.st_mode)) return base::NewError("attachment directory must not be a symlink");
  if (!S_ISDIR(st.st_mode)) return base::NewError("attachment path exists but is not a directory");
  return {};
}

// Expects the folder to exist already, so ensureAttachmentRootIn has to run first. Each attempt
// asks the namer for a fresh name.
base::Result<AttachmentFile> createAttachmentFileIn(const std::string& root, std::string_view ext) {
  auto dir = openAttachmentDir(root);
  if (!dir) return base::Fail(dir.error());
  for (int attempt = 0; attempt < kAttachmentCreateAttempts; ++attempt) {
    std::string rel = attachmentPath(ext);
    // Drops the folder and the slash after it, because the file is created relative to the open
    // directory and not by its full path.
    std::string name = rel.substr(kAttachmentDir.size() + 1);
    // O_EXCL makes the test for an unused name and the creation a single step, so an existing file
    // or link is never opened or overwritten.
    fileutil::Fd f(::openat(dir->get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f) {
      // The directory handle and the bare name go along with the file, so that the caller can
      // remove it again through the same directory.
      return AttachmentFile{std::move(rel), std::move(f), std::move(*dir), std::move(name)};
    }
    // The counter is unique only within this process, so another process, or a file left by an
    // earlier one, may already hold the name.
    if (errno == EEXIST) continue;
    return base::Fail(base::ErrnoError(fmt::format("open {}/{}", root, rel)));
  }
  return base::Fail(base::NewError("create unique attachment path"));
}

// Writes bytes that the caller has already checked, with an extension that it has already settled.
// On a failed write or close the new file is removed, so no partial attachment stays behind.
base::Result<std::string> saveAttachmentBytesInRoot(std::string_view root, std::string_view ext,
                                                    std::string_view data) {
  auto abs = attachmentAbsRoot(root);
  if (!abs) return base::Fail(abs.error());
  if (auto err = ensureAttachmentRootIn(*abs)) return base::Fail(err);
  auto file = createAttachmentFileIn(*abs, ext);
  if (!file) return base::Fail(file.error());
  const auto discard = [&] { ::unlinkat(file->Dir.get(), file->Name.c_str(), 0); };
  // WriteAll hands back the error number, with 0 for success. It is passed on explicitly because
  // closing and unlinking may change errno before the message is built.
  if (const int e = fileutil::WriteAll(file->File.get(), data); e != 0) {
    file->File.Reset();
    discard();
    return base::Fail(base::ErrnoError(fmt::format("write {}", file->Path), e));
  }
  // Some file systems report a write failure only on close, so the file counts as saved only once
  // this succeeds.
  if (file->File.Close() != 0) {
    // Saved before discard, whose unlinkat may overwrite errno.
    const int e = errno;
    discard();
    return base::Fail(base::ErrnoError(fmt::format("close {}", file->Path), e));
  }
  return std::move(file->Path);
}

base::Result<std::string> SaveAttachmentBytesInRoot(std::string_view root, std::string_view name,
                                                    std::string_view data) {
  if (data.empty() || static_cast<int64_t>(data.size()) > kMaxAttachmentBytes) {
    return base::Fail(base::NewError("attachment must be between 1 byte and 25 MB"));
  }
  std::string ext = attachmentNameExt(name);
  // "notes.TXT" keeps ".txt", while "Makefile" has no extension and "a.c++" has characters that
  // are not allowed, so both are stored as ".bin".
  if (!attachmentExtAllowed(ext)) ext = ".bin";
  return saveAttachmentBytesInRoot(root, ext, data);
}

base::Result<std::string> SaveImageBytesInRoot(std::string_view root, std::string_view mime_type,
                                               std::string_view data) {
  if (data.empty() || static_cast<int64_t>(data.size()) > kMaxImageBytes) {
    return base::Fail(base::NewError("pasted image must be between 1 byte and 10 MB"));
  }
  // Looks at the content first, so data that is no supported image is refused whatever type was
  // declared for it.
  const std::string sniffed = detectedImageMime(data);
  if (sniffed.empty()) return base::Fail(base::NewError("pasted data is not a supported image"));
  // A blank declared type is accepted, and the file and clipboard paths rely on that. A declared
  // type that imageExt does not know is refused even when the bytes are a supported image.
  if (!base::TrimSpace(mime_type).empty() && imageExt(mime_type).empty()) {
    return base::Fail(base::Errorf("unsupported image type: {}", mime_type));
  }
  // The bytes decide the extension, whatever type was declared.
  return saveAttachmentBytesInRoot(root, imageExt(sniffed), data);
}

base::Result<std::string> SaveImageDataURLInRoot(std::string_view root, std::string_view text) {
  auto url = provider::ParseImageDataURL(text);
  if (!url) return base::Fail(base::NewError("unsupported pasted image"));
  auto bytes = base::Base64Decode(url->Data);
  if (!bytes) return base::Fail(base::Errorf("decode pasted image: {}", bytes.error()));
  return SaveImageBytesInRoot(root, base::ToLowerASCII(url->MediaType), *bytes);
}

base::Result<std::string> SaveImageDataURL(std::string_view text) {
  return SaveImageDataURLInRoot("", text);
}

base::Result<std::string> SaveImageFileInRoot(std::string_view root, const std::string& path) {
  auto bytes =
      readCheckedPath(path, path, kPastedImageRead, [&] { return openNoFollowReadOnly(path); });
  if (!bytes) return base::Fail(bytes.error());
  // There is no declared type for a file, so the blank one leaves the decision to the bytes; the
  // file's own extension plays no part.
  return SaveImageBytesInRoot(root, "", *bytes);
}

base::Result<std::string> SaveImageFile(const std::string& path) {
  return SaveImageFileInRoot("", path);
}

base::Result<std::string> SaveAttachmentDataURLInRoot(std::string_view root, std::string_view name,
                                                      std::string_view data_url) {
  constexpr std::string_view kMarker = ";base64,";
  // For "data:text/plain;base64,SGk=" the payload starts right after the marker and decodes to
  // "Hi". Parameters may stand before the marker, but a data URL without base64 is refused.
  const size_t marker = data_url.find(kMarker);
  if (!data_url.starts_with("data:") || marker == std::string_view::npos) {
    return base::Fail(base::NewError("unsupported pasted file"));
  }
  // The declared media type is not trusted for anything: the name gives the extension.
  auto bytes = base::Base64Decode(data_url.substr(marker + kMarker.size()));
  if (!bytes) return base::Fail(base::Errorf("decode pasted file: {}", bytes.error()));
  return SaveAttachmentBytesInRoot(root, name, *bytes);
}

base::Result<std::string> SaveAttachmentDataURL(std::string_view name, std::string_view data_url) {
  return SaveAttachmentDataURLInRoot("", name, data_url);
}

// after_read is handed to readCheckedPath; SaveAttachmentFileInRoot passes an empty function. The
// source path doubles as the name, so its last element gives the extension.
base::Result<std::string> saveAttachmentFileInRoot(std::string_view root, const std::string& path,
                                                   const std::function<void()>& after_read) {
  auto bytes = readCheckedPath(
      path, path, kDroppedFileRead, [&] { return openNoFollowReadOnly(path); }, after_read);
  if (!bytes) return base::Fail(bytes.error());
  return SaveAttachmentBytesInRoot(root, path, *bytes);
}

base::Result<std::string> SaveAttachmentFileInRoot(std::string_view root, const std::string& path) {
  return saveAttachmentFileInRoot(root, path, {});
}

base::Result<std::string> SaveAttachmentFile(const std::string& path) {
  return SaveAttachmentFileInRoot("", path);
}

base::Result<std::string> readClipboardImage(const base::Context& ctx,
                                             const ClipboardReadOptions& opts) {
  std::string program;
  std::vector<std::string> args;
  // A set WAYLAND_DISPLAY selects the Wayland tool and anything else the X11 one. There is no
  // fallback from one to the other, and both are asked for PNG only.
  if (!base::env::Get("WAYLAND_DISPLAY").empty()) {
    program = "wl-paste";
    args = {"--type", "image/png"};
  } else {
    program = "xclip";
    args = {"-selection", "clipboard", "-t", "image/png", "-o"};
  }
  proc::BoundedRun run;
  run.Program = program;
  run.Args = std::move(args);
  run.Timeout = opts.Timeout;
  run.Clock = opts.Clock;
  // One byte over the image limit is enough to refuse an oversized image.
  run.OutputLimit = static_cast<size_t>(kMaxImageBytes) + 1;
  run.ErrorLimit = kClipboardStderrLimit;
  run.Source = "clipboard";
  const proc::BoundedRunResult res = proc::RunBounded(ctx, run);
  if (res.Err) {
    // A time-out is reported first, with the program and the limit. After that the program's own
    // error output is preferred, as it tells more than the plain run error, which is used only
    // when there was no output.
    if (res.TimedOut) {
      return base::Fail(base::Errorf("read clipboard image: {} did not answer within {}", program,
                                     base::FormatDuration(opts.Timeout)));
    }
    if (!res.ErrorOutput.empty()) {
      return base::Fail(base::Errorf("read clipboard image: {}", res.ErrorOutput));
    }
    return base::Fail(base::Errorf("read clipboard image: {}", res.Err));
  }
  // A run without an error but also without output is treated as a clipboard that holds no image.
  if (res.OutputTotal == 0)
    return base::Fail(base::NewError("read clipboard image: clipboard has no image"));
  if (res.OutputTruncated) {
    return base::Fail(base::NewError("pasted image must be between 1 byte and 10 MB"));
  }
  return res.Output;
}

base::Result<std::string> SaveClipboardImageInRoot(const base::Context& ctx, std::string_view root,
                                                   const ClipboardReadOptions& opts) {
  auto bytes = readClipboardImage(ctx, opts);
  if (!bytes) return base::Fail(bytes.error());
  return SaveImageBytesInRoot(root, "", *bytes);
}

base::Result<std::string> SaveClipboardImage() {
  return SaveClipboardImageInRoot(base::Background(), "");
}

// Works on the text alone, without touching the disk. Cleaning comes before the prefix test, so
// ".kestovan/attachments/../x" becomes ".kestovan/x" and is refused. The slash at the end of the
// prefix keeps out a sibling such as ".kestovan/attachments2/a" and the folder itself.
base::Result<std::string> cleanAttachmentPath(std::string_view path) {
  if (paths::IsAbs(path)) return base::Fail(base::NewError("attachment path must be relative"));
  std::string clean = paths::CleanPath(path);
  const std::string prefix = std::string(kAttachmentDir) + "/";
  if (!clean.starts_with(prefix) || clean.size() == prefix.size()) {
    return base::Fail(base::NewError("attachment path is outside .kestovan/attachments"));
  }
  return clean;
}

base::Error rejectSymlinkComponents(const std::string& base, std::string_view rel) {
  const std::string clean = paths::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../") || paths::IsAbs(clean)) {
    return base::NewError("attachment path is outside .kestovan/attachments");
  }
  const size_t attachment_elems = 2;  // ".kestovan", "attachments"
  size_t elems = 0;
  // Checks ever longer prefixes. For ".kestovan/attachments/a.png" end becomes 9, then 21, then
  // npos, so the folder, the subfolder and the whole path are tested in that order. A component
  // that does not exist ends the walk with lstat's error.
  for (size_t end = 0; end != std::string::npos;) {
    end = clean.find('/', end + 1);
    const std::string prefix = clean.substr(0, end);
    const std::string full = base + "/" + prefix;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      return base::ErrnoError(fmt::format("lstat {}", full));
    }
    ++elems;
    if (S_ISLNK(st.st_mode)) {
      // A link among the first two elements is the attachment folder itself and gets that message;
      // one further down gets the general text.
      if (clean.starts_with(kAttachmentDir) && elems <= attachment_elems) {
        return base::NewError("attachment directory must not be a symlink");
      }
      return base::NewError("attachment path must not contain symlinks");
    }
  }
  return {};
}

base::Result<AttachmentImage> readAttachmentImage(std::string_view root, std::string_view path) {
  auto rel = cleanAttachmentPath(path);
  if (!rel) return base::Fail(rel.error());
  auto abs = attachmentAbsRoot(root);
  if (!abs) return base::Fail(abs.error());
  // The walk names the kind of link it found, but it looks at paths before the file is opened. The
  // open itself goes through the ConfinedRoot handle below.
  if (auto err = rejectSymlinkComponents(*abs, *rel)) return base::Fail(err);
  const std::string full = *abs + "/" + *rel;
  auto handle = fileutil::ConfinedRoot::Open(*abs);
  if (!handle) return base::Fail(base::ErrnoError(fmt::format("open {}", *abs)));
  auto bytes =
      readCheckedPath(full, full, kAttachmentImageRead, [&] { return handle->OpenFile(*rel); });
  if (!bytes) return base::Fail(bytes.error());
  // The type comes from the bytes, so a text file named ".png" is refused, and the data URL states
  // what the content really is.
  std::string mime = detectedImageMime(*bytes);
  if (mime.empty()) return base::Fail(base::NewError("attachment is not an image"));
  return AttachmentImage{std::move(*bytes), std::move(mime)};
}

base::Result<std::string> ImageDataURLInRoot(std::string_view root, std::string_view path) {
  auto img = readAttachmentImage(root, path);
  if (!img) return base::Fail(img.error());
  return imageDataURL(img->MimeType, img->Data);
}

base::Result<std::string> ImageDataURL(std::string_view path) {
  return ImageDataURLInRoot("", path);
}

}  // namespace kestovan::control
