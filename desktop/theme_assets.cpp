#include "desktop/theme_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "desktop/app.h"
#include "desktop/http_serve.h"
#include "desktop/media.h"
#include "desktop/theme_image.h"
#include "desktop/theme_official.h"
#include "desktop/theme_pack.h"
#include "desktop/theme_store.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kOfficialPreview = "preview.webp";
constexpr size_t kDigestMinChars = 8;
constexpr size_t kDigestMaxChars = 64;
// Two images for each of a few hundred packs; past that the oldest entries go.
constexpr size_t kDigestCacheMax = 1024;

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What identifies one version of a file well enough to reuse its digest: a rewrite in place
// changes the modification time, and the change time too, which unlike the modification time
// cannot be put back from user space; a publish (a new folder) changes the inode.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  static fileIdentity of(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), nanoseconds(st.st_mtim),
            nanoseconds(st.st_ctim)};
  }
  auto key() const { return std::tie(dev, ino, size, mtimeNs, ctimeNs); }
  bool operator<(const fileIdentity& o) const { return key() < o.key(); }
  bool operator==(const fileIdentity& o) const { return key() == o.key(); }
};

class digestCache {
 public:
  std::optional<std::string> find(const fileIdentity& id) {
    std::lock_guard lock(mu_);
    const auto it = byID_.find(id);
    if (it == byID_.end()) return std::nullopt;
    return it->second;
  }
  void put(const fileIdentity& id, std::string digest) {
    std::lock_guard lock(mu_);
    if (!byID_.insert_or_assign(id, std::move(digest)).second) return;
    order_.push_back(id);
    while (order_.size() > kDigestCacheMax) {
      byID_.erase(order_.front());
      order_.pop_front();
    }
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return byID_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    byID_.clear();
    order_.clear();
  }

 private:
  std::mutex mu_;
  std::map<fileIdentity, std::string> byID_;  // mu_
  std::deque<fileIdentity> order_;            // mu_; oldest first
};

digestCache& processDigestCache() {
  static digestCache cache;
  return cache;
}

bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

std::string assetURL(std::string_view id, std::string_view digest, std::string_view name) {
  std::string out(kThemeAssetPrefix);
  out.append(id).append("/").append(digest).append("/").append(name);
  return out;
}

// The registered official pack of that id.
std::optional<officialTheme> officialPack(std::string_view id) {
  for (officialTheme& t : officialThemes()) {
    if (t.manifest.id == id) return std::move(t);
  }
  return std::nullopt;
}

// The registered digest of an official pack's file: its background image or its preview.
std::optional<std::string> officialDigest(const officialTheme& t, std::string_view name) {
  if (t.manifest.background && name == t.manifest.background->image) return t.bgDigest;
  if (name == kOfficialPreview) return t.previewDigest;
  return std::nullopt;
}

void answerNotFound(const AssetRequest& req, AssetResponse& resp) {
  resp.status = 404;
  resp.set("Content-Type", "text/plain; charset=utf-8");
  resp.set("X-Content-Type-Options", "nosniff");
  if (req.method != "HEAD") resp.body = "404 page not found\n";
}

void setImageHeaders(AssetResponse& resp, std::string_view name, std::string_view cacheControl) {
  resp.set("Content-Type", themeImageMIMEFromName(name));
  resp.set("Content-Disposition", ContentDisposition("inline", name));
  resp.set("X-Content-Type-Options", "nosniff");
  resp.set("Cache-Control", std::string(cacheControl));
}

// A user pack's image, checked in full on every request: no link is followed on the way from the
// themes folder to it, the bytes hashed are those of the open file that is then served, the file
// is checked as an image of the type its requested name gives, and the name must still lead to
// that same file once the checks are done (a file swapped in meanwhile is not served).
void serveUserThemeAsset(const AssetRequest& req, AssetResponse& resp, std::string_view id,
                         std::string_view digest, std::string_view name) {
  base::Result<userThemeImageDir> dir = openUserThemeImageDir(id, name);
  if (!dir) return answerNotFound(req, resp);
  base::Result<openedThemeImage> opened = openThemeImageAt(dir->dir.get(), dir->name, dir->path);
  if (!opened) return answerNotFound(req, resp);
  auto& [fd, st] = *opened;
  base::Result<std::string> actual = themeFdDigest(fd.get(), dir->path);
  if (!actual || !sameDigest(*actual, digest)) return answerNotFound(req, resp);
  if (validateThemeImageFd(fd.get(), dir->name, dir->path)) return answerNotFound(req, resp);
  struct stat now {};
  struct stat named {};
  if (::fstat(fd.get(), &now) != 0 ||
      ::fstatat(dir->dir.get(), dir->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return answerNotFound(req, resp);
  }
  const fileIdentity served = fileIdentity::of(st);
  if (fileIdentity::of(now) != served || fileIdentity::of(named) != served) {
    return answerNotFound(req, resp);
  }
  setImageHeaders(resp, dir->name, "private, max-age=3600");
  const base::Time modTime{std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  ServeSeekableFile(req, resp, std::move(fd), static_cast<int64_t>(st.st_size), modTime);
}

// cachedThemeImageDigest for the image name in the open folder dir.
base::Result<std::string> cachedDigestAt(int dir, const std::string& name,
                                         const std::string& path) {
  // A hit costs one look at the name: the file is neither opened nor read.
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return base::Fail(base::NewError("theme image: not a readable regular file"));
  }
  const fileIdentity before = fileIdentity::of(named);
  digestCache& cache = processDigestCache();
  if (auto hit = cache.find(before)) return *hit;
  base::Result<openedThemeImage> opened = openThemeImageAt(dir, name, path);
  if (!opened) return base::Fail(opened.error());
  auto& [fd, st] = *opened;
  base::Result<std::string> digest = themeFdDigest(fd.get(), path);
  if (!digest) return digest;
  // Kept only for the file that was looked up, unchanged while it was read.
  struct stat after {};
  if (fileIdentity::of(st) == before && ::fstat(fd.get(), &after) == 0 &&
      fileIdentity::of(after) == before) {
    cache.put(before, *digest);
  }
  return digest;
}

}  // namespace

base::Result<std::string> cachedThemeImageDigest(const std::string& path) {
  const std::string folder = paths::Dir(path);
  fileutil::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::Fail(base::ErrnoError("open " + folder));
  return cachedDigestAt(dir.get(), paths::Base(path), path);
}

size_t themeDigestCacheSize() { return processDigestCache().size(); }
void clearThemeDigestCache() { processDigestCache().clear(); }

std::string themeBackgroundURL(std::string_view themeID, std::string_view imageName) {
  if (imageName.empty() || isBuiltinThemeID(themeID) || !matchThemeID(themeID)) return "";
  base::Result<userThemeImageDir> dir = openUserThemeImageDir(themeID, imageName);
  if (!dir) return "";
  base::Result<std::string> digest = cachedDigestAt(dir->dir.get(), dir->name, dir->path);
  if (!digest) return "";
  return assetURL(themeID, *digest, dir->name);
}

std::string officialAssetURL(std::string_view themeID, std::string_view fileName) {
  const std::optional<officialTheme> pack = officialPack(themeID);
  if (!pack) return "";
  const std::optional<std::string> digest = officialDigest(*pack, fileName);
  if (!digest) return "";
  return assetURL(themeID, *digest, fileName);
}

void serveOfficialThemeAsset(const AssetRequest& req, AssetResponse& resp, std::string_view themeID,
                             std::string_view digest, std::string_view fileName) {
  const std::optional<officialTheme> pack = officialPack(themeID);
  if (!pack) return answerNotFound(req, resp);
  const std::optional<std::string> expected = officialDigest(*pack, fileName);
  if (!expected || !sameDigest(*expected, digest)) return answerNotFound(req, resp);
  base::Result<officialAsset> asset = readOfficialAsset(themeID, fileName);
  if (!asset) return answerNotFound(req, resp);
  const std::string_view head =
      std::string_view(asset->bytes)
          .substr(0, std::min(asset->bytes.size(), kThemeImageSniffBytes));
  const std::string mime = themeImageMIMEFromName(fileName);
  if (mime.empty() || sniffThemeImageMIME(head, fileName) != mime) {
    return answerNotFound(req, resp);
  }
  setImageHeaders(resp, fileName, "public, max-age=31536000, immutable");
  // No modification time: a date condition never makes this a 304.
  ServeBytes(req, resp, asset->bytes, base::Time());
}

void serveThemeAsset(const AssetRequest& req, AssetResponse& resp) {
  if (req.method != "GET" && req.method != "HEAD") {
    resp.status = 405;
    resp.set("Allow", "GET, HEAD");
    resp.body.clear();
    return;
  }
  if (!req.path.starts_with(kThemeAssetPrefix)) return answerNotFound(req, resp);
  const std::string_view rest = std::string_view(req.path).substr(kThemeAssetPrefix.size());
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return answerNotFound(req, resp);
  const std::string_view id = parts[0], digest = parts[1], name = parts[2];
  if (!matchThemeID(id) || !matchThemeImageName(name) || digest.size() < kDigestMinChars ||
      digest.size() > kDigestMaxChars) {
    return answerNotFound(req, resp);
  }
  if (isOfficialThemeID(id)) return serveOfficialThemeAsset(req, resp, id, digest, name);
  if (isBuiltinThemeID(id)) return answerNotFound(req, resp);
  serveUserThemeAsset(req, resp, id, digest, name);
}

// The handlers keep no state of the App: every answer is made from the request and the disk.
AssetHandler App::themeAssetMiddleware(AssetHandler next) {
  return [next = std::move(next)](const AssetRequest& req, AssetResponse& resp) {
    if (!req.path.starts_with(kThemeAssetPrefix)) {
      next(req, resp);
      return;
    }
    serveThemeAsset(req, resp);
  };
}

}  // namespace kestovan::desktop
