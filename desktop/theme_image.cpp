#include "desktop/theme_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "desktop/theme_pack.h"
#include "fileutil/fd.h"

namespace kestovan::desktop {
namespace {

// Image files come from user packs and the page: every reader below is bounded by what it is
// given, reads only as far as the header needs and never decodes pixels.

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJpegSignature("\xff\xd8\xff", 3);
// The one read of a WebP header: enough for the RIFF header and a VP8X chunk or a VP8 or VP8L
// frame header.
constexpr size_t kWebPFirstRead = 64;

std::string_view themeImageLastElement(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The lower-cased part of the last path element from its last dot; "" without a dot.
std::string themeImageExt(std::string_view name) {
  const std::string_view base = themeImageLastElement(name);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerASCII(base.substr(dot));
}

// A source of image bytes read front to back. read gives fewer than n bytes only at the end or
// on a failure, which it leaves in err.
class themeImageReader {
 public:
  virtual ~themeImageReader() = default;
  virtual size_t read(char* dst, size_t n) = 0;
  virtual void skip(size_t n) = 0;
  virtual bool atEnd() = 0;
  base::Error err;
};

class themeImageStreamReader final : public themeImageReader {
 public:
  explicit themeImageStreamReader(std::istream& in) : in_(in) {}
  size_t read(char* dst, size_t n) override {
    if (err || !in_.good()) return 0;
    in_.read(dst, static_cast<std::streamsize>(n));
    const size_t got = static_cast<size_t>(in_.gcount());
    if (in_.bad()) err = base::NewError("read image: stream error");
    return got;
  }
  void skip(size_t n) override {
    if (err || !in_.good()) return;
    in_.ignore(static_cast<std::streamsize>(n));
    if (in_.bad()) err = base::NewError("read image: stream error");
  }
  bool atEnd() override {
    return err || !in_.good() || in_.peek() == std::istream::traits_type::eof();
  }

 private:
  std::istream& in_;
};

class themeImageBytesReader final : public themeImageReader {
 public:
  explicit themeImageBytesReader(std::string_view bytes) : bytes_(bytes) {}
  size_t read(char* dst, size_t n) override {
    const size_t got = std::min(n, bytes_.size() - pos_);
    std::memcpy(dst, bytes_.data() + pos_, got);
    pos_ += got;
    return got;
  }
  void skip(size_t n) override { pos_ += std::min(n, bytes_.size() - pos_); }
  bool atEnd() override { return pos_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// A regular file read by position from its start (the checks never move a shared offset).
class themeImageFdReader final : public themeImageReader {
 public:
  themeImageFdReader(int fd, std::string path, int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  size_t read(char* dst, size_t n) override {
    size_t got = 0;
    while (got < n && !err) {
      const ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(pos_));
      if (r < 0) {
        if (errno == EINTR) continue;
        err = base::ErrnoError("read " + path_);
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
      pos_ += r;
    }
    return got;
  }
  void skip(size_t n) override {
    pos_ = std::min<int64_t>(size_, pos_ + static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)));
  }
  bool atEnd() override { return err || pos_ >= size_; }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
  int64_t pos_ = 0;
};

// Up to n bytes appended to out; fewer only at the end or on a failure.
void themeImageReadInto(themeImageReader& r, std::string& out, size_t n) {
  const size_t old = out.size();
  out.resize(old + n);
  out.resize(old + r.read(out.data() + old, n));
}

// The bytes of an image header: those already taken from the source, then the source itself, read
// in small blocks and never further than kThemeImageMaxBytes from the image start.
class themeImageCursor {
 public:
  themeImageCursor(std::string head, themeImageReader& rest) : buf_(std::move(head)), rest_(rest) {}

  // Exactly n bytes into dst; false at the end of the source, on a read failure (left in the
  // source's err) or at the limit.
  bool take(void* dst, size_t n) {
    while (buf_.size() - pos_ < n) {
      if (!refill()) return false;
    }
    std::memcpy(dst, buf_.data() + pos_, n);
    pos_ += n;
    offset_ += n;
    return true;
  }
  bool takeByte(uint8_t& b) { return take(&b, 1); }

  // Passes over n bytes; a source that ends inside them shows at the next take.
  bool skip(size_t n) {
    const size_t fromBuf = std::min(n, buf_.size() - pos_);
    pos_ += fromBuf;
    offset_ += fromBuf;
    n -= fromBuf;
    if (n == 0) return true;
    if (n > kLimit - std::min(offset_, kLimit)) {
      overLimit_ = true;
      return false;
    }
    rest_.skip(n);
    offset_ += n;
    return !rest_.err;
  }

  // Why the last take or skip failed, for an image of the given format.
  base::Error failure(std::string_view format) const {
    if (rest_.err) return rest_.err;
    if (overLimit_) return base::Errorf("{}: image header too long", format);
    return base::Errorf("{}: unexpected end of image header", format);
  }

 private:
  static constexpr size_t kLimit = static_cast<size_t>(kThemeImageMaxBytes);
  static constexpr size_t kBlock = 512;

  bool refill() {
    const size_t buffered = buf_.size() - pos_;
    if (offset_ + buffered >= kLimit) {
      overLimit_ = true;
      return false;
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    themeImageReadInto(rest_, buf_, std::min(kBlock, kLimit - offset_ - buffered));
    return buf_.size() > buffered;
  }

  std::string buf_;
  size_t pos_ = 0;
  size_t offset_ = 0;  // bytes of the image consumed so far
  bool overLimit_ = false;
  themeImageReader& rest_;
};

uint32_t themeImageBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t themeImageLE24(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}

uint32_t themeImageCRC32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The signature, then the first chunk, which must be a 13-byte IHDR with a sound checksum; its
// first eight bytes are the width and height, big-endian, each at most 2^31 - 1.
base::Result<ThemeImageConfig> decodePNGConfig(themeImageCursor& c) {
  uint8_t b[33];
  if (!c.take(b, sizeof b)) return base::Fail(c.failure("png"));
  if (std::memcmp(b, kPngSignature.data(), kPngSignature.size()) != 0) {
    return base::Fail(base::NewError("png: invalid signature"));
  }
  if (themeImageBE32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) {
    return base::Fail(base::NewError("png: first chunk is not IHDR"));
  }
  if (themeImageCRC32(b + 12, 17) != themeImageBE32(b + 29)) {
    return base::Fail(base::NewError("png: IHDR checksum mismatch"));
  }
  const uint32_t w = themeImageBE32(b + 16);
  const uint32_t h = themeImageBE32(b + 20);
  if (w > INT32_MAX || h > INT32_MAX) return base::Fail(base::NewError("png: invalid image size"));
  return ThemeImageConfig{
      .format = "png", .width = static_cast<int>(w), .height = static_cast<int>(h)};
}

// The markers from the start of image to the first frame header, whose height and width it
// reads. Fill bytes (FF) before a marker are passed over, markers without a segment (01, D0-D7)
// stand alone, any other segment is skipped by its length; anything else between segments, or
// the scan or the end of the image before a frame header, fails.
base::Result<ThemeImageConfig> decodeJPEGConfig(themeImageCursor& c) {
  uint8_t soi[2];
  if (!c.take(soi, 2)) return base::Fail(c.failure("jpeg"));
  if (soi[0] != 0xff || soi[1] != 0xd8)
    return base::Fail(base::NewError("jpeg: invalid signature"));
  for (;;) {
    uint8_t b = 0;
    if (!c.takeByte(b)) return base::Fail(c.failure("jpeg"));
    if (b != 0xff) return base::Fail(base::Errorf("jpeg: invalid marker byte 0x{:02x}", b));
    uint8_t marker = 0xff;
    while (marker == 0xff) {
      if (!c.takeByte(marker)) return base::Fail(c.failure("jpeg"));
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker == 0xd9 || marker == 0xda) {
      return base::Fail(base::NewError("jpeg: no frame header before the image data"));
    }
    if (marker == 0x00 || marker == 0xd8) {
      return base::Fail(base::Errorf("jpeg: invalid marker 0x{:02x}", marker));
    }
    uint8_t len[2];
    if (!c.take(len, 2)) return base::Fail(c.failure("jpeg"));
    const size_t length = (size_t{len[0]} << 8) | len[1];
    const bool frame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // Precision, height, width, component count: the least a frame header holds.
      if (length < 8) return base::Fail(base::NewError("jpeg: invalid frame header length"));
      uint8_t f[5];
      if (!c.take(f, sizeof f)) return base::Fail(c.failure("jpeg"));
      return ThemeImageConfig{
          .format = "jpeg", .width = (int{f[3]} << 8) | f[4], .height = (int{f[1]} << 8) | f[2]};
    }
    if (length < 2) return base::Fail(base::NewError("jpeg: invalid segment length"));
    if (!c.skip(length - 2)) return base::Fail(c.failure("jpeg"));
  }
}

// An extended file ("VP8X" first) gives its canvas size in that chunk: the width and height less
// one, 24-bit little-endian at offsets 24 and 27, whatever chunks come before the frame. A simple
// file (VP8 or VP8L first) has its frame header within the first bytes, read by the decoder.
base::Result<ThemeImageConfig> decodeWebPConfig(themeImageReader& r, std::string buf) {
  if (buf.size() < kWebPFirstRead) themeImageReadInto(r, buf, kWebPFirstRead - buf.size());
  if (r.err) return base::Fail(r.err);
  const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
  if (buf.size() < 16) return base::Fail(base::NewError("webp: unexpected end of image header"));
  if (!buf.starts_with("RIFF") || buf.substr(8, 4) != "WEBP") {
    return base::Fail(base::NewError("webp: invalid format"));
  }
  if (buf.substr(12, 4) == "VP8X") {
    if (buf.size() < 30) return base::Fail(base::NewError("webp: unexpected end of image header"));
    if (b[16] != 10 || b[17] != 0 || b[18] != 0 || b[19] != 0) {
      return base::Fail(base::NewError("webp: invalid format"));
    }
    return ThemeImageConfig{.format = "webp",
                            .width = static_cast<int>(themeImageLE24(b + 24)) + 1,
                            .height = static_cast<int>(themeImageLE24(b + 27)) + 1};
  }
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(b, buf.size(), &features);
  if (status == VP8_STATUS_OK) {
    return ThemeImageConfig{.format = "webp", .width = features.width, .height = features.height};
  }
  if (status == VP8_STATUS_NOT_ENOUGH_DATA && buf.size() < kWebPFirstRead) {
    return base::Fail(base::NewError("webp: unexpected end of image header"));
  }
  return base::Fail(base::NewError("webp: invalid format"));
}

base::Result<ThemeImageConfig> decodeThemeImageConfigFrom(themeImageReader& r,
                                                          std::string_view mime) {
  std::string head;
  themeImageReadInto(r, head, 16);
  if (r.err) return base::Fail(r.err);
  if (mime == "image/webp") return decodeWebPConfig(r, std::move(head));

  // Any other type lets the leading bytes choose.
  const bool png = head.starts_with(kPngSignature);
  if (!png && !head.starts_with(kJpegSignature)) {
    return base::Fail(base::NewError("image: unknown format"));
  }
  themeImageCursor cursor(std::move(head), r);
  return png ? decodePNGConfig(cursor) : decodeJPEGConfig(cursor);
}

}  // namespace

std::string sniffThemeImageMIME(std::string_view head, std::string_view name) {
  const std::string ext = themeImageExt(name);
  if (head.starts_with(kPngSignature) && (ext.empty() || ext == ".png")) return "image/png";
  if (head.starts_with(kJpegSignature) && (ext.empty() || ext == ".jpg" || ext == ".jpeg")) {
    return "image/jpeg";
  }
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP" &&
      (ext.empty() || ext == ".webp")) {
    return "image/webp";
  }
  return "";
}

std::string themeImageMIMEFromName(std::string_view name) {
  const std::string ext = themeImageExt(name);
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

base::Result<ThemeImageConfig> decodeThemeImageConfig(std::istream& in, std::string_view mime) {
  themeImageStreamReader reader(in);
  return decodeThemeImageConfigFrom(reader, mime);
}

base::Result<ThemeImageConfig> decodeThemeImageConfig(std::string_view bytes,
                                                      std::string_view mime) {
  themeImageBytesReader reader(bytes);
  return decodeThemeImageConfigFrom(reader, mime);
}

base::Error validateThemeImageFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::ErrnoError("lstat " + path);
  if (S_ISLNK(st.st_mode)) return base::NewError("background image must not be a symlink");
  if (!S_ISREG(st.st_mode)) return base::NewError("background image must be a regular file");
  if (st.st_size > kThemeImageMaxBytes) {
    return base::Errorf("background image exceeds {} bytes", kThemeImageMaxBytes);
  }
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (!matchThemeImageName(name)) {
    return base::Errorf("unsupported background image name {}", base::Quote(name));
  }

  // The path may have been swapped since it was looked at: open without following a link and
  // without blocking on a pipe, then make sure it is still the same regular file.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::ErrnoError("open " + path);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::ErrnoError("stat " + path);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return base::NewError("background image must be a regular file");
  }
  return validateThemeImageFd(fd.get(), name, path);
}

base::Error validateThemeImageFd(int fd, std::string_view name, const std::string& path) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return base::ErrnoError("stat " + path);
  if (!S_ISREG(opened.st_mode)) return base::NewError("background image must be a regular file");
  if (opened.st_size > kThemeImageMaxBytes) {
    return base::Errorf("background image exceeds {} bytes", kThemeImageMaxBytes);
  }
  if (!matchThemeImageName(name)) {
    return base::Errorf("unsupported background image name {}", base::Quote(name));
  }

  themeImageFdReader sniffReader(fd, path, opened.st_size);
  std::string head;
  themeImageReadInto(sniffReader, head, kThemeImageSniffBytes);
  if (sniffReader.err) return sniffReader.err;
  const std::string mime = sniffThemeImageMIME(head, name);
  if (mime.empty()) return base::NewError("background image must be PNG, JPEG, or WebP");

  themeImageFdReader headerReader(fd, path, opened.st_size);
  auto config = decodeThemeImageConfigFrom(headerReader, mime);
  if (!config) return base::Errorf("invalid background image: {}", config.error());
  if (config->format != "png" && config->format != "jpeg" && config->format != "webp") {
    return base::Errorf("unsupported image format {}", base::Quote(config->format));
  }
  if (config->width <= 0 || config->height <= 0) {
    return base::NewError("invalid image dimensions");
  }
  if (config->width > kThemeImageMaxSide || config->height > kThemeImageMaxSide) {
    return base::Errorf("background image must be at most {}\u00d7{}", kThemeImageMaxSide,
                        kThemeImageMaxSide);
  }
  return {};
}

base::Result<DataURLImage> decodeDataURLImage(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail(base::NewError("empty image data"));
  if (!text.starts_with("data:")) return base::Fail(base::NewError("image must be a data URL"));
  const size_t comma = text.find(',', 5);
  if (comma == std::string_view::npos) return base::Fail(base::NewError("invalid data URL"));

  const std::string_view header = text.substr(5, comma - 5);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t semi = header.find(';', start);
    parts.push_back(header.substr(start, semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  const bool base64 = std::any_of(parts.begin() + 1, parts.end(), [](std::string_view p) {
    return base::LowerTrimmed(p) == "base64";
  });
  if (!base64) return base::Fail(base::NewError("image data URL must be base64-encoded"));

  const std::string_view mime = base::TrimSpace(parts.front());
  const std::string lower = base::ToLowerASCII(mime);
  std::string ext;
  if (lower == "image/png") {
    ext = ".png";
  } else if (lower == "image/jpeg" || lower == "image/jpg") {
    ext = ".jpg";
  } else if (lower == "image/webp") {
    ext = ".webp";
  } else {
    return base::Fail(base::Errorf("unsupported image MIME {}", base::Quote(mime)));
  }

  auto bytes = base::Base64Decode(text.substr(comma + 1));
  if (!bytes) return base::Fail(base::Errorf("decode image data: {}", bytes.error()));
  if (bytes->size() > static_cast<size_t>(kThemeImageMaxBytes)) {
    return base::Fail(base::Errorf("background image exceeds {} bytes", kThemeImageMaxBytes));
  }
  return DataURLImage{.bytes = std::move(*bytes), .name = "background" + ext};
}

std::string taskBackgroundImageName(std::string_view name) {
  return "background-task" + themeImageExt(name);
}

}  // namespace kestovan::desktop
