/*
 * Turns image bytes or image files into the data URLs sent to a vision model, shrinking large
 * images on the way. Both file routes and the raw-bytes route end in compressForVision followed by
 * imageDataURL, so the type in the URL is the one that came back with the bytes. Files named under
 * a root go through a chain of checks: path containment, an lstat, an open, then a read that
 * compares the file's identity and size before and after. A failed check gives an error, while an
 * image that cannot be shrunk is passed on as it was. The functions share no mutable state.
 */
#include "control/images.h"

#include <fcntl.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "control/attachments.h"
#include "control/sniff.h"
#include "fileutil/confined.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::control {
namespace {

constexpr int kVisionJpegQuality = 85;

// Each decoder's pixels must go back to the library that allocated them, hence two deleters and
// two owning pointers in compressForVision.
struct imagesFreeStbi {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};
struct imagesFreeWebP {
  void operator()(uint8_t* p) const { WebPFree(p); }
};

// Write callback for the stb encoders: ctx must point to a std::string. It appends, so output
// delivered in several pieces is joined in order.
void imagesAppendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Inode numbers are unique only within one device, so both fields have to match.
bool imagesSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The scaled size: the longer side becomes kVisionMaxSide, the other follows by integer division.
std::pair<int, int> imagesTargetSize(int w, int h) {
  const int64_t side = kVisionMaxSide;
  // A 3000 x 2000 image gives 2000 * 1568 / 3000 = 1045, so 1568 x 1045. The floor of 1 matters
  // for thin lines: 4000 x 1 would otherwise divide down to a height of 0.
  if (w >= h) return {kVisionMaxSide, static_cast<int>(std::max<int64_t>(1, h * side / w))};
  return {static_cast<int>(std::max<int64_t>(1, w * side / h)), kVisionMaxSide};
}

}  // namespace

// The sniffer also knows types such as BMP and icons; those are mapped to "" here, so callers need
// only test for empty.
std::string detectedImageMime(std::string_view data) {
  std::string mime = SniffImageMime(data);
  if (mime == "image/gif" || mime == "image/png" || mime == "image/jpeg" || mime == "image/webp") {
    return mime;
  }
  return "";
}

std::string imageExt(std::string_view mime_type) {
  const std::string m = base::LowerTrimmed(mime_type);
  if (m == "image/gif") return ".gif";
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  return "";
}

std::string imageDataURL(std::string_view mime_type, std::string_view bytes) {
  std::string out = "data:";
  out += mime_type;
  out += ";base64,";
  out += base::Base64Encode(bytes);
  return out;
}

VisionImage compressForVision(std::string data, std::string mime_type) {
  VisionImage unchanged{std::move(data), std::move(mime_type)};
  // Refers into unchanged, which is therefore left intact to the end: it supplies the input bytes,
  // the output type choice and the fallback result. The comparison is exact, so "image/PNG" is not
  // accepted here although imageExt would take it.
  const std::string& mt = unchanged.MimeType;
  if (mt != "image/gif" && mt != "image/png" && mt != "image/jpeg" && mt != "image/webp") {
    return unchanged;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(unchanged.Data.data());
  const size_t size = unchanged.Data.size();
  // The decoder follows the bytes, whatever the declared type; formats other than the four are
  // not decoded at all (stb would read BMP, PSD and more).
  const std::string kind = detectedImageMime(unchanged.Data);
  // stb takes the length as an int, so a larger buffer could not be passed to it without
  // truncation.
  if (kind.empty() || size > static_cast<size_t>(INT32_MAX)) return unchanged;
  int w = 0, h = 0;
  if (kind == "image/webp") {
    if (!WebPGetInfo(bytes, size, &w, &h)) return unchanged;
  } else {
    int comp = 0;
    if (!stbi_info_from_memory(bytes, static_cast<int>(size), &w, &h, &comp)) return unchanged;
  }
  // The product is formed in 64 bits because two int sides can overflow an int. This uses header
  // data only, so 10000 x 6000 (60 million pixels) is turned away before any pixel memory is
  // allocated.
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kVisionMaxPixels) return unchanged;
  if (w <= kVisionMaxSide && h <= kVisionMaxSide) return unchanged;

  // Decoded as straight (not premultiplied) RGBA; a GIF gives its first frame.
  std::unique_ptr<unsigned char, imagesFreeStbi> stb_pixels;
  std::unique_ptr<uint8_t, imagesFreeWebP> webp_pixels;
  const unsigned char* pixels = nullptr;
  if (kind == "image/webp") {
    int dw = 0, dh = 0;
    webp_pixels.reset(WebPDecodeRGBA(bytes, size, &dw, &dh));
    // The resize below reads w * h * 4 bytes from this buffer, so the decoded size must equal the
    // size the header gave.
    if (!webp_pixels || dw != w || dh != h) return unchanged;
    pixels = webp_pixels.get();
  } else {
    int dw = 0, dh = 0, comp = 0;
    stb_pixels.reset(stbi_load_from_memory(bytes, static_cast<int>(size), &dw, &dh, &comp, 4));
    if (!stb_pixels || dw != w || dh != h) return unchanged;
    pixels = stb_pixels.get();
  }

  const auto [nw, nh] = imagesTargetSize(w, h);
  std::string scaled(static_cast<size_t>(nw) * nh * 4, '\0');
  // Points into the string's own storage; scaled must not be resized or reassigned while out is in
  // use.
  auto* out = reinterpret_cast<unsigned char*>(scaled.data());
  // Alpha-weighted filtering (stb premultiplies internally) in the stored colour values, as
  // drawing over a transparent canvas in premultiplied colour does.
  if (!stbir_resize_uint8_generic(pixels, w, h, 0, out, nw, nh, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return unchanged;
  }
  // Releases the full-size pixels before encoding: at the 50 million pixel limit they take 200 MB.
  // The scaled copy is all that is needed from here.
  stb_pixels.reset();
  webp_pixels.reset();

  std::string encoded;
  // The declared type picks the output format, not the sniffed one: WebP bytes declared as
  // "image/png" come out as PNG.
  if (mt == "image/png" || mt == "image/gif") {
    bool opaque = true;
    for (size_t i = 3; i < scaled.size(); i += 4) {
      if (out[i] != 255) {
        opaque = false;
        break;
      }
    }
    int comps = 4;
    if (opaque) {
      // Drop the alpha channel in place: RGBA -> RGB.
      for (size_t src = 0, dst = 0; src < scaled.size(); src += 4, dst += 3) {
        // Packing in place works front to back because the write position never passes unread
        // input: pixel 1 is read from bytes 4 to 6 and written to 3 to 5.
        out[dst] = out[src];
        out[dst + 1] = out[src + 1];
        out[dst + 2] = out[src + 2];
      }
      comps = 3;
    }
    // The row stride follows comps. After packing, only the first nw * nh * 3 bytes of the buffer
    // are meaningful.
    if (!stbi_write_png_to_func(imagesAppendBytes, &encoded, nw, nh, comps, out, nw * comps)) {
      return unchanged;
    }
    return {std::move(encoded), "image/png"};
  }
  // JPEG has no alpha: the colour is the premultiplied one, so transparent pixels come out black.
  for (size_t src = 0, dst = 0; src < scaled.size(); src += 4, dst += 3) {
    // Adding 127, half of 255, rounds to the nearest value: red 255 at alpha 128 gives (32640 +
    // 127) / 255 = 128. Alpha 255 leaves a colour as it is and alpha 0 gives 0.
    const unsigned a = out[src + 3];
    for (int c = 0; c < 3; ++c)
      out[dst + c] = static_cast<unsigned char>((out[src + c] * a + 127) / 255);
  }
  if (!stbi_write_jpg_to_func(imagesAppendBytes, &encoded, nw, nh, 3, out, kVisionJpegQuality)) {
    return unchanged;
  }
  return {std::move(encoded), "image/jpeg"};
}

bool checkedStatInRange(const struct stat& st, int64_t limit) {
  // The type test refuses directories, links, FIFOs and devices, whatever size they report.
  return S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= limit;
}

base::Result<std::string> readCheckedFile(int fd, const struct stat& inspected, int64_t limit,
                                          const imageReadTexts& texts,
                                          const std::function<void()>& after_read) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return base::Fail(base::ErrnoError("fstat"));
  // Compares the inspected path with the file actually opened, which closes the gap between lstat
  // and open. The descriptor stays the caller's to close.
  if (!imagesSameFile(inspected, opened)) return base::Fail(base::NewError(texts.changed_opening));
  // One byte over the limit tells an oversized file without reading the rest of it.
  std::string data(static_cast<size_t>(limit) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried, without running after_read.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read"));
    }
    // Runs before the end-of-file test, so it is also called for the final read that returns 0.
    if (after_read) after_read();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // Comes before the change check, so a file that grows past the limit during the read is reported
  // with the size message.
  if (got == 0 || got > static_cast<size_t>(limit)) {
    return base::Fail(base::NewError(texts.size));
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) return base::Fail(base::ErrnoError("fstat"));
  // Three sizes must agree: the one at open, the one after the read and the bytes received. The
  // last catches files whose reported size is not their content length.
  if (!imagesSameFile(opened, after) || after.st_size != opened.st_size ||
      static_cast<int64_t>(got) != after.st_size) {
    return base::Fail(base::NewError(texts.changed_reading));
  }
  return data;
}

base::Result<std::string> readCheckedPath(const std::string& path, std::string_view shown,
                                          const checkedPathRead& how,
                                          const std::function<fileutil::Fd()>& open_file,
                                          const std::function<void()>& after_read) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("lstat {}", shown)));
  }
  // Has to precede the range check, which would refuse a link too, but with the size message.
  if (S_ISLNK(st.st_mode)) return base::Fail(base::NewError(how.symlink));
  if (!checkedStatInRange(st, how.limit)) return base::Fail(base::NewError(how.texts.size));
  fileutil::Fd fd = open_file();
  if (!fd) return base::Fail(base::ErrnoError(fmt::format("open {}", shown)));
  return readCheckedFile(fd.get(), st, how.limit, how.texts, after_read);
}

// O_NOFOLLOW covers only the last path component; links in parent directories are still followed.
// O_NOCTTY keeps a terminal device from becoming the controlling terminal.
fileutil::Fd openNoFollowReadOnly(const std::string& path) {
  return fileutil::Fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
}

base::Result<std::string> dataURLFromImageBytes(std::string bytes, std::string_view name) {
  std::string mime = detectedImageMime(bytes);
  if (mime.empty()) return base::Fail(base::Errorf("{} is not a supported image", name));
  VisionImage img = compressForVision(std::move(bytes), std::move(mime));
  // Uses the type returned with the bytes, since a shrunk WebP is now a JPEG.
  return imageDataURL(img.MimeType, img.Data);
}

base::Result<std::string> visionImageDataURL(std::string_view root, std::string_view path) {
  auto img = readAttachmentImage(root, path);
  if (!img) return base::Fail(img.error());
  VisionImage v = compressForVision(std::move(img->Data), std::move(img->MimeType));
  return imageDataURL(v.MimeType, v.Data);
}

base::Result<std::string> visionFileImageDataURL(std::string_view path, std::string_view root) {
  if (root.empty()) {
    return base::Fail(base::NewError("workspace root is required for file image references"));
  }
  auto abs_root = paths::Abs(root);
  if (!abs_root) return base::Fail(abs_root.error());
  // Cleaning is textual and happens before the containment test, so "pics/../pics/a.png" is judged
  // as "pics/a.png".
  std::string abs = paths::CleanPath(path);
  if (!paths::IsAbs(abs)) abs = paths::Join({*abs_root, abs});
  auto rel = paths::Rel(*abs_root, abs);
  // Anything that is not strictly below the root does not exist as far as the reference goes.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || paths::IsAbs(*rel)) {
    // The test looks for "../" with its slash, so a file below the root whose name merely begins
    // with two dots is still allowed.
    return base::Fail(base::ErrnoError(fmt::format("open {}", path), ENOENT));
  }
  auto handle = fileutil::ConfinedRoot::Open(*abs_root);
  if (!handle) return base::Fail(base::ErrnoError(fmt::format("open {}", *abs_root)));
  const checkedPathRead how{kMaxImageBytes,
                            "image path must not be a symlink",
                            {"image must be between 1 byte and 10 MB",
                             "image changed while opening", "image changed while reading"}};
  // The lstat uses the absolute path while the open goes through the root handle by relative path;
  // the identity check in readCheckedFile ties the two to one file.
  auto bytes = readCheckedPath(abs, path, how, [&] { return handle->OpenFile(*rel); });
  if (!bytes) return base::Fail(bytes.error());
  return dataURLFromImageBytes(std::move(*bytes), path);
}

}  // namespace kestovan::control
