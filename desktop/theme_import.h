// Theme packages: one user pack in one ZIP file ("theme.json" and at most two images, all at the
// archive's root). Import checks every entry by its name, type and declared size before any of
// them is read, reads each one bounded by its limit whatever the archive claims, and extracts
// the pack into a new temporary staging folder "kestovan-theme-import-*" that the caller owns.
// Export writes "theme.json" first, then the images, each Deflate-compressed under its name
// alone (no time, no extra field, no comment), into a temporary file beside the target that is
// moved into place when complete.
#pragma once

#include <archive.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/theme_pack.h"
#include "fileutil/fd.h"

namespace kestovan::desktop {

inline constexpr int64_t kThemePackageMaxBytes = 37748736;
inline constexpr std::string_view kThemePackageExtension = ".kestovan-theme";
// A package holds three entries at most; the directory may hold a few more so that an extra
// entry gets its own message, but never the reader's memory.
inline constexpr int64_t kThemeZipDirectoryMaxBytes = 1 << 20;
inline constexpr int kThemeZipDirectoryMaxRecords = 16;

// What an import gives: the parsed manifest and the staging folder holding "theme.json" and the
// referenced images under the manifest's spelling.
struct themeImportedPack {
  ThemePackManifest manifest;
  std::string staging;
};

// A package file opened for reading: the descriptor and the size checked on it. Reads never go
// past that size, so a file that grows meanwhile is read as it was checked.
class themeZipArchive {
 public:
  themeZipArchive(fileutil::Fd fd, int64_t size) : fd_(std::move(fd)), size_(size) {}

  // One walk over the entries from the start (libarchive's seekable ZIP reader). Names are
  // decoded under a UTF-8 character type on the calling thread only (see the .cpp).
  class walk {
   public:
    walk(const walk&) = delete;
    walk& operator=(const walk&) = delete;
    walk(walk&& other) noexcept : a_(other.a_), src_(other.src_) {
      other.a_ = nullptr;
      other.src_ = nullptr;
    }
    ~walk();
    // The next entry; none after the last; an error for a damaged archive.
    base::Result<struct archive_entry*> next();
    struct archive* get() const {
      return a_;
    }

   private:
    friend class themeZipArchive;
    walk(struct archive* a, void* src) : a_(a), src_(src) {}
    struct archive* a_ = nullptr;
    void* src_ = nullptr;
  };
  // Errors are libarchive's own texts (the caller adds its context).
  base::Result<walk> start();

  // Walks the central directory as the reader will find it (its end record in the file's last
  // 65,557 bytes, or the ZIP64 end record through its locator) before the reader is given the
  // file, since the reader loads every record at once: a directory larger than
  // kThemeZipDirectoryMaxBytes, more than kThemeZipDirectoryMaxRecords records, or an entry
  // compressed other than stored or Deflate (in its record or its local header, which the
  // reader decodes by) fails with "invalid theme ZIP: ...". Gives the records' names as stored.
  base::Result<std::vector<std::string>> scanDirectory() const;

 private:
  fileutil::Fd fd_;
  int64_t size_ = 0;
};

// The name made safe for the checks: blanks trimmed, backslashes turned into slashes, one
// leading slash dropped; empty for an empty or unsafe name ("." or ".." or one that climbs).
std::string sanitizeZipEntryName(std::string_view name);

// The current entry's uncompressed bytes, at most limit; "ZIP entry %q exceeds size limit" when
// more came (at most limit + 1 bytes are inflated), libarchive's error when the data is damaged.
base::Result<std::string> readZipFileLimited(struct archive* a, std::string_view name,
                                             int64_t limit);

base::Result<themeImportedPack> extractThemeZip(themeZipArchive& zip);
base::Result<themeImportedPack> importThemePackZIP(const std::string& path);

// path with ".kestovan-theme" appended unless it already ends so in any letter case.
std::string themePackagePath(std::string_view path);

base::Error writeThemeZip(const std::string& destination, ThemePackManifest manifest,
                          const std::optional<std::string>& background,
                          const std::optional<std::string>& taskBackground = std::nullopt);
// The whole of a user pack's stored image (at most 16 MiB), read without following a link from
// the themes folder on.
base::Result<std::string> readUserThemeImage(std::string_view id, std::string_view name);
base::Error exportThemePackZIP(std::string_view id, const std::string& destination);

}  // namespace kestovan::desktop
