#include "desktop/theme_image.h"

#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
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
// The first read of a WebP stream: enough for the RIFF header and a VP8 or VP8L frame header.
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

// stb's reader over bytes already taken from the source followed by the rest of the source.
struct themeImageStbSource {
  std::string_view head;
  size_t pos = 0;
  themeImageReader* rest = nullptr;
};

int themeImageStbRead(void* user, char* data, int size) {
  auto* s = static_cast<themeImageStbSource*>(user);
  if (size <= 0) return 0;
  size_t want = static_cast<size_t>(size);
  const size_t fromHead = std::min(want, s->head.size() - s->pos);
  std::memcpy(data, s->head.data() + s->pos, fromHead);
  s->pos += fromHead;
  size_t got = fromHead;
  if (got < want) got += s->rest->read(data + got, want - got);
  return static_cast<int>(got);
}

void themeImageStbSkip(void* user, int n) {
  auto* s = static_cast<themeImageStbSource*>(user);
  if (n <= 0) return;  // stb only ever ungets within its own buffer
  size_t left = static_cast<size_t>(n);
  const size_t fromHead = std::min(left, s->head.size() - s->pos);
  s->pos += fromHead;
  left -= fromHead;
  if (left > 0) s->rest->skip(left);
}

int themeImageStbEOF(void* user) {
  auto* s = static_cast<themeImageStbSource*>(user);
  return s->pos >= s->head.size() && s->rest->atEnd() ? 1 : 0;
}

base::Result<ThemeImageConfig> decodeWebPConfig(themeImageReader& r, std::string buf) {
  // The frame header (or the extended header's canvas size) sits at the front; should the parser
  // still ask for more, read more, doubling, until the source ends or the file limit is reached.
  size_t want = std::max(kWebPFirstRead, buf.size());
  for (;;) {
    bool exhausted = false;
    if (buf.size() < want) {
      themeImageReadInto(r, buf, want - buf.size());
      if (r.err) return base::Fail(r.err);
      exhausted = buf.size() < want;
    }
    WebPBitstreamFeatures features;
    const VP8StatusCode status =
        WebPGetFeatures(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), &features);
    if (status == VP8_STATUS_OK) {
      return ThemeImageConfig{.format = "webp", .width = features.width, .height = features.height};
    }
    if (status != VP8_STATUS_NOT_ENOUGH_DATA) {
      return base::Fail(base::NewError("webp: invalid format"));
    }
    if (exhausted) return base::Fail(base::NewError("webp: unexpected end of image header"));
    if (want >= static_cast<size_t>(kThemeImageMaxBytes)) {
      return base::Fail(base::NewError("webp: image header too long"));
    }
    want = std::min(want * 2, static_cast<size_t>(kThemeImageMaxBytes));
  }
}

base::Result<ThemeImageConfig> decodeThemeImageConfigFrom(themeImageReader& r,
                                                          std::string_view mime) {
  std::string head;
  themeImageReadInto(r, head, 16);
  if (r.err) return base::Fail(r.err);
  if (mime == "image/webp") return decodeWebPConfig(r, std::move(head));

  std::string format;
  if (head.starts_with(kPngSignature)) {
    format = "png";
  } else if (head.starts_with(kJpegSignature)) {
    format = "jpeg";
  } else {
    return base::Fail(base::NewError("image: unknown format"));
  }
  themeImageStbSource source{.head = head, .pos = 0, .rest = &r};
  const stbi_io_callbacks callbacks{themeImageStbRead, themeImageStbSkip, themeImageStbEOF};
  int w = 0, h = 0, comp = 0;
  const int ok = stbi_info_from_callbacks(&callbacks, &source, &w, &h, &comp);
  if (r.err) return base::Fail(r.err);
  if (!ok) return base::Fail(base::NewError(format + ": invalid image header"));
  return ThemeImageConfig{.format = std::move(format), .width = w, .height = h};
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
  const auto tooLarge = [] {
    return base::Errorf("background image exceeds {} bytes", kThemeImageMaxBytes);
  };
  if (st.st_size > kThemeImageMaxBytes) return tooLarge();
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
  if (opened.st_size > kThemeImageMaxBytes) return tooLarge();

  themeImageFdReader sniffReader(fd.get(), path, opened.st_size);
  std::string head;
  themeImageReadInto(sniffReader, head, kThemeImageSniffBytes);
  if (sniffReader.err) return sniffReader.err;
  const std::string mime = sniffThemeImageMIME(head, name);
  if (mime.empty()) return base::NewError("background image must be PNG, JPEG, or WebP");

  themeImageFdReader headerReader(fd.get(), path, opened.st_size);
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
