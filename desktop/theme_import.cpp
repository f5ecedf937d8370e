/*
 * Unpacks a theme package, a ZIP holding a manifest and up to two images, into a staging folder,
 * and exports a user theme as such a ZIP. Import opens the package once and reads it by offset.
 * scanDirectory first bounds the raw central directory; then libarchive walks the entries three
 * times, to check them, to read the manifest and to write the images. Each walk has its own
 * reader, so size limits are enforced again while data is unpacked. A failure removes the staging
 * folder; on success its path goes to the caller. Export collects everything in memory, writes a
 * temporary file through minizip and moves it into place.
 */
#include "desktop/theme_import.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/unicode.h"
#include "desktop/theme_image.h"
#include "desktop/theme_official.h"
#include "desktop/theme_store.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::desktop {
namespace {

// Compared with lower-cased entry names, so it has to stay lower-case itself. The manifest is also
// staged and exported under this name.
constexpr std::string_view kPackageManifestName = "theme.json";
// Upper bound of a single read from the package, from an entry or from a stored image, so such a
// buffer does not grow with the sizes a package declares.
constexpr size_t kZipReadChunk = 65536;

// libarchive turns entry names into the character type of the thread's locale. The process keeps
// the "C" locale (setlocale would change it under every other thread), so the import switches
// only its own thread to a UTF-8 character type and back.
class utf8CtypeScope {
 public:
  utf8CtypeScope() {
    // The locale is made on first use and kept for the life of the process; the initialisation of
    // a static local is thread-safe. If the system has no C.UTF-8, prev_ stays null and the
    // destructor changes nothing.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) prev_ = ::uselocale(utf8);
  }
  ~utf8CtypeScope() {
    // uselocale acts on the calling thread, so the object must be destroyed on the thread that
    // made it. A local variable, as in extractThemeZip, gives that.
    if (prev_ != locale_t{}) ::uselocale(prev_);
  }
  // A copy would put the old locale back as soon as the first of the two died, while the other
  // still counted on UTF-8.
  utf8CtypeScope(const utf8CtypeScope&) = delete;
  utf8CtypeScope& operator=(const utf8CtypeScope&) = delete;

 private:
  locale_t prev_{};
};

// The reader's view of the package: the first size bytes of the file, read by offset.
struct zipSource {
  int fd = -1;
  int64_t size = 0;
  // The position is kept here and not in the descriptor, so walks over the same fd do not disturb
  // each other. It stays between 0 and size, because zipRead, zipSeek and zipSkip all cap it; the
  // clamp in zipSkip depends on that.
  int64_t offset = 0;
  // Lent to libarchive by zipRead, which works on it directly until the next read, so it must live
  // as long as the archive.
  std::vector<char> buf = std::vector<char>(kZipReadChunk);
};

// Hands libarchive the next block of at most 64 KiB. Zero means the end of the data, both when
// size is reached and when the file has shrunk so that pread finds nothing. A failure leaves its
// text in the archive, where archiveError picks it up.
la_ssize_t zipRead(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<zipSource*>(data);
  *out = src->buf.data();
  const int64_t left = src->size - src->offset;
  if (left <= 0) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, kZipReadChunk));
  for (;;) {
    const ssize_t n = ::pread(src->fd, src->buf.data(), want, src->offset);
    // Interrupted by a signal before a byte arrived; the offset has not moved, so the same range
    // is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "read theme package: %s", std::strerror(errno));
      return -1;
    }
    src->offset += n;
    return n;
  }
}

// Refuses a target before the start and stops one past the end at size. With size 100, SEEK_END
// and -22 give 78, while SEEK_SET and 150 give 100. libarchive expects the new position as the
// result.
la_int64_t zipSeek(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* src = static_cast<zipSource*>(data);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = src->offset;
  if (whence == SEEK_END) base = src->size;
  const int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  src->offset = std::min(to, src->size);
  return src->offset;
}

// Skips no more than what is left and returns the amount really skipped, so a request past the end
// is cut short and not an error.
la_int64_t zipSkip(struct archive*, void* data, la_int64_t request) {
  auto* src = static_cast<zipSource*>(data);
  const int64_t n = std::clamp<int64_t>(request, 0, src->size - src->offset);
  src->offset += n;
  return n;
}

// Copies libarchive's message while the archive still exists, since the text belongs to it. The
// fallback serves when there is no message or an empty one.
base::Error archiveError(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return base::NewError(text != nullptr && *text != '\0' ? std::string(text)
                                                         : std::string(fallback));
}

// The entry's name as stored: the locale's decoding, else libarchive's UTF-8 form.
std::string storedName(struct archive_entry* e) {
  // The pointers belong to the entry and change with the next header, so the name is copied at
  // once. If both forms are missing, the empty result makes the import refuse the package as
  // having an unsafe path.
  if (const char* p = archive_entry_pathname(e)) return p;
  if (const char* p = archive_entry_pathname_utf8(e)) return p;
  return "";
}

// Entry names and the manifest's image names both go through this before they are compared; a
// comparison with one side left as spelt would miss matches.
std::string lowerName(std::string_view name) { return base::ToLowerUnicode(name); }

// Feeds the current entry's uncompressed bytes to sink in chunks, at most limit of them.
base::Error streamZipEntryLimited(struct archive* a, std::string_view name, int64_t limit,
                                  const std::function<base::Error(std::string_view)>& sink) {
  std::vector<char> buf(kZipReadChunk);
  int64_t total = 0;
  for (;;) {
    // The + 1 asks for one byte past the limit, which tells an entry ending exactly there from a
    // longer one. With a limit of 100, an entry of 100 bytes gives 100, then the next read asks
    // for 1 and gets 0: success. An entry of 101 bytes brings total to 101 and fails. As total is
    // at most limit here, want is at least 1.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kZipReadChunk, limit + 1 - total));
    const la_ssize_t n = archive_read_data(a, buf.data(), want);
    if (n < 0) return archiveError(a, "read ZIP entry");
    if (n == 0) return {};
    total += n;
    // Goes by the bytes really unpacked, whatever size the entry declared. The chunk that crosses
    // the limit does not reach sink, but earlier ones have, so the caller must discard what it
    // collected.
    if (total > limit)
      return base::NewError(fmt::format("ZIP entry {} exceeds size limit", base::Quote(name)));
    if (auto err = sink(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
}

base::Error removeImportTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error for remove_all, so a folder already gone counts as
  // removed.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::ErrnoError("remove " + path, ec.value());
  return {};
}

base::Result<std::string> makeImportDir() {
  std::string tmp = base::env::Get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string tmpl = paths::Join({tmp, "kestovan-theme-import-XXXXXX"});
  // mkdtemp replaces the X's in tmpl itself, so the string returned below is the real path. The
  // folder is created with access for its owner alone.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp " + tmpl));
  return tmpl;
}

// A new file of mode 0644 in a folder the import made; a name already there is an error.
base::Result<fileutil::Fd> createStagedFile(const std::string& path) {
  fileutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::Fail(base::ErrnoError("create " + path));
  // The umask may have taken bits from the mode given to open; this sets it exactly.
  if (::fchmod(fd.get(), 0644) != 0) return base::Fail(base::ErrnoError("chmod " + path));
  return fd;
}

base::Error finishStagedFile(fileutil::Fd& fd, const std::string& path) {
  // Closed by hand because a write error may show up at close, and a destructor could not return
  // it.
  if (fd.Close() != 0) return base::ErrnoError("close " + path);
  return {};
}

// Walks the archive from the start to the first entry whose safe name, lower-cased, is wanted;
// calls use for it and every further wanted entry. use returns false to stop the walk.
base::Error forEachWantedEntry(
    themeZipArchive& zip, const std::function<bool(const std::string&)>& wanted,
    const std::function<base::Error(struct archive*, const std::string& stored,
                                    const std::string& lower, bool& stop)>& use) {
  // A new walk from the first entry on every call, independent of how far an earlier one got.
  auto w = zip.start();
  if (!w) return base::Errorf("invalid theme ZIP: {}", w.error());
  for (;;) {
    auto e = w->next();
    if (!e) return base::Errorf("invalid theme ZIP: {}", e.error());
    if (*e == nullptr) return {};
    const std::string stored = storedName(*e);
    const std::string lower = lowerName(sanitizeZipEntryName(stored));
    // A name that sanitizes to nothing is passed over here; the first walk of extractThemeZip has
    // already refused a package containing one.
    if (lower.empty() || !wanted(lower)) continue;
    // Setting stop ends the walk successfully after this entry, while an error from use ends it
    // with that error. Left at false, the walk goes on to the next wanted entry.
    bool stop = false;
    // The archive stands at the start of this entry's data. use need not read all of it, as
    // libarchive skips the rest on the way to the next header.
    if (auto err = use(w->get(), stored, lower, stop)) return err;
    if (stop) return {};
  }
}

}  // namespace

// --- reading ---------------------------------------------------------------------------------

themeZipArchive::walk::~walk() {
  // The archive goes first, because closing it may still call on the source its callbacks were
  // given.
  if (a_ != nullptr) archive_read_free(a_);
  delete static_cast<zipSource*>(src_);
}

// Gives the next entry, or null at the end of the archive. The entry belongs to the archive and is
// reused by the next call, so what is needed later has to be copied out of it.
base::Result<struct archive_entry*> themeZipArchive::walk::next() {
  struct archive_entry* e = nullptr;
  const int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) return static_cast<struct archive_entry*>(nullptr);
  // A warning (a name the locale could not show) still gives the entry; its checks decide.
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return e;
  return base::Fail(archiveError(a_, "read ZIP entry header"));
}

base::Result<themeZipArchive::walk> themeZipArchive::start() {
  auto* src = new zipSource{.fd = fd_.get(), .size = size_};
  struct archive* a = archive_read_new();
  if (a == nullptr) {
    delete src;
    return base::Fail(base::NewError("out of memory"));
  }
  // From here on the walk owns both pointers, so the returns below free them; before this line src
  // had to be deleted by hand.
  walk w(a, src);
  // Switches on just the ZIP reader that works from the central directory. It needs to seek, hence
  // the seek callback, and the callbacks must all be set before archive_read_open1.
  archive_read_support_format_zip_seekable(a);
  archive_read_set_callback_data(a, src);
  archive_read_set_read_callback(a, zipRead);
  archive_read_set_seek_callback(a, zipSeek);
  archive_read_set_skip_callback(a, zipSkip);
  if (archive_read_open1(a) != ARCHIVE_OK) return base::Fail(archiveError(a, "open archive"));
  return w;
}

// --- the central directory, before the reader -------------------------------------------------

namespace {

constexpr int64_t kZipEndSearchBytes = 22 + 65535;   // the end record and the longest comment
constexpr int64_t kZipReaderEndSearchBytes = 16384;  // where the reader looks for a ZIP64 locator

// The bytes pass through unsigned char because a plain char above 7f may be negative and would
// fill the upper bits with ones. 34 12 gives 0x1234. Neither this nor the wider forms check
// bounds: the caller must know that b holds 2, 4 or 8 bytes from at on.
uint32_t le16At(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
uint32_t le32At(std::string_view b, size_t at) { return le16At(b, at) | le16At(b, at + 2) << 16; }
uint64_t le64At(std::string_view b, size_t at) {
  return static_cast<uint64_t>(le32At(b, at)) | static_cast<uint64_t>(le32At(b, at + 4)) << 32;
}

// Starts with the same words as the errors of the libarchive walks, so a refusal reads alike
// whichever side finds it.
base::Error invalidZip(std::string_view reason) {
  return base::NewError(fmt::format("invalid theme ZIP: {}", reason));
}

// Reads of the package by offset, never past the size it was checked at.
struct zipBytes {
  int fd = -1;
  int64_t size = 0;

  // n bytes at offset; none when the package ends before them.
  base::Result<std::optional<std::string>> at(uint64_t offset, size_t n) const {
    // Subtracting instead of adding keeps a huge offset from wrapping: with size 100, offset 90
    // and n 20 the test is 20 > 10, so there are no bytes to give. The first condition ensures
    // that the difference is not negative.
    if (offset > static_cast<uint64_t>(size) || n > static_cast<uint64_t>(size) - offset)
      return std::optional<std::string>();
    std::string out(n, '\0');
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::ErrnoError("read theme package"));
      // The file has become shorter than the size it was checked at. That counts as missing data,
      // not as a read error, and callers turn it into their own message.
      if (r == 0) return std::optional<std::string>();
      got += static_cast<size_t>(r);
    }
    return std::optional<std::string>(std::move(out));
  }

  // The offset of the first record signature ("PK" 1 2, 5 6 or 6 6) at or after from.
  base::Result<std::optional<int64_t>> findRecord(int64_t from) const {
    // from must not be negative. walkFrom meets this: it is either a ZIP64 offset within the
    // package or the end record's position less a directory size that fits before it.
    for (int64_t pos = from; pos + 4 <= size;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kZipReadChunk, size - pos));
      auto chunk = at(static_cast<uint64_t>(pos), n);
      if (!chunk) return base::Fail(chunk.error());
      if (!*chunk) break;
      const std::string& c = **chunk;
      for (size_t i = 0; i + 4 <= c.size(); ++i) {
        if (c[i] != 'P' || c[i + 1] != 'K') continue;
        const std::string_view sig(c.data() + i + 2, 2);
        if (sig == "\x01\x02" || sig == "\x05\x06" || sig == "\x06\x06")
          return std::optional<int64_t>(pos + static_cast<int64_t>(i));
      }
      if (pos + static_cast<int64_t>(n) >= size) break;
      // In a full first chunk the last i tried is 65532, so the next chunk starts at 65533 and
      // finds a signature lying over bytes 65534 to 65537. A chunk that is not full reaches the
      // end of the package and has left the loop above.
      pos += static_cast<int64_t>(n) - 3;  // a signature across the chunks' border
    }
    return std::optional<int64_t>();
  }
};

// Where the reader will start walking the directory, and what the end records declare.
struct zipDirectoryPlace {
  int64_t walkFrom = 0;         // where the reader starts looking for the first record
  uint64_t declaredOffset = 0;  // the directory's offset as the end record gives it
  // Claims of the end record. scanDirectory refuses on them early but does not rely on them: it
  // measures the records it meets as well.
  uint64_t declaredSize = 0;
  uint64_t declaredRecords = 0;
};

// Finds the directory as the reader does: the last end record signature of the file's tail,
// checked as the reader checks it, and a ZIP64 end record found through a locator right before
// it, which then wins.
base::Result<zipDirectoryPlace> findZipDirectory(const zipBytes& file) {
  const int64_t tailLen = std::min(file.size, kZipEndSearchBytes);
  const int64_t tailAt = file.size - tailLen;
  auto tail = file.at(static_cast<uint64_t>(tailAt), static_cast<size_t>(tailLen));
  if (!tail) return base::Fail(tail.error());
  if (!*tail) return base::Fail(invalidZip("cannot read the end of the archive"));
  const std::string_view t = **tail;
  std::optional<int64_t> endAt;
  // The record has 22 bytes without its comment, so the search begins that far before the end and
  // goes backwards. For a package shorter than that, i starts below zero and no record is found.
  for (int64_t i = tailLen - 22; i >= 0; --i) {
    if (t.compare(static_cast<size_t>(i), 4, "PK\x05\x06") == 0) {
      endAt = tailAt + i;
      break;
    }
  }
  if (!endAt) return base::Fail(invalidZip("no end of central directory record"));
  const std::string_view end = t.substr(static_cast<size_t>(*endAt - tailAt), 22);

  std::optional<zipDirectoryPlace> place;
  const uint32_t disk = le16At(end, 4);
  const uint64_t size32 = le32At(end, 12);
  const uint64_t offset32 = le32At(end, 16);
  // Accepts the plain end record of a single-disk archive whose directory fits in front of it. The
  // sum is formed in 64 bits, so two 32-bit values cannot wrap. Fields filled with ones, as ZIP64
  // archives have them, fail here and leave place empty for the ZIP64 record.
  if (disk == 0 && le16At(end, 6) == disk && le16At(end, 10) == le16At(end, 8) &&
      offset32 + size32 <= static_cast<uint64_t>(*endAt)) {
    // Counts back from the end record instead of using the declared offset. With the end record at
    // 1050, a size of 200 and an offset of 800, walkFrom is 850: the archive has 50 bytes in front
    // that its offsets do not know of.
    place = zipDirectoryPlace{.walkFrom = *endAt - static_cast<int64_t>(size32),
                              .declaredOffset = offset32,
                              .declaredSize = size32,
                              .declaredRecords = le16At(end, 10)};
  }
  const int64_t readerTailAt = file.size - std::min(file.size, kZipReaderEndSearchBytes);
  // The locator takes the 20 bytes right before the end record. It has to lie in the stretch the
  // reader searches and also in the tail held here, or the offset into t would be negative.
  if (*endAt - 20 >= readerTailAt && *endAt - 20 >= tailAt &&
      t.compare(static_cast<size_t>(*endAt - 20 - tailAt), 4, "PK\x06\x07") == 0) {
    const std::string_view locator = t.substr(static_cast<size_t>(*endAt - 20 - tailAt), 20);
    const uint64_t recordAt = le64At(locator, 8);
    // Any condition that fails from here on, except a read error or an offset past the package,
    // leaves the plain end record's place in force.
    if (le32At(locator, 4) == 0 && le32At(locator, 16) == 1) {
      auto head = file.at(recordAt, 56);
      if (!head) return base::Fail(head.error());
      // The stored length leaves out the record's first 12 bytes. A sum that wraps past 64 bits
      // comes out as 11 at most, so the lower bound of 56 refuses it.
      const uint64_t recordLen = *head ? le64At(**head, 4) + 12 : 0;
      if (*head && recordLen >= 56 && recordLen <= 16384) {
        auto record = file.at(recordAt, static_cast<size_t>(recordLen));
        if (!record) return base::Fail(record.error());
        if (*record) {
          const std::string_view r = **record;
          if (le32At(r, 16) == 0 && le32At(r, 20) == 0 && le64At(r, 24) == le64At(r, 32)) {
            const uint64_t offset64 = le64At(r, 48);
            // An offset past the package ends the reader's open; so it does here.
            if (offset64 > static_cast<uint64_t>(file.size))
              return base::Fail(invalidZip("central directory offset out of range"));
            place = zipDirectoryPlace{.walkFrom = static_cast<int64_t>(offset64),
                                      .declaredOffset = offset64,
                                      .declaredSize = le64At(r, 40),
                                      .declaredRecords = le64At(r, 32)};
          }
        }
      }
    }
  }
  if (!place) return base::Fail(invalidZip("no valid end of central directory record"));
  return *place;
}

// Applied both to a directory record and to the local header it points to, as the two could name
// different methods.
bool storedOrDeflate(uint32_t method) { return method == 0 || method == 8; }

// The local header offsets the reader may take for a directory record: the record's own plus
// the walk's correction, or the one of its ZIP64 extra field (with and without the correction).
std::vector<int64_t> localHeaderCandidates(std::string_view record, int64_t correction) {
  // Expects a whole record: 46 fixed bytes, then the name, the extra fields and the comment with
  // the lengths given at 28, 30 and 32.
  const uint32_t offset32 = le32At(record, 42);
  std::vector<int64_t> out;
  out.push_back(static_cast<int64_t>(offset32) + correction);
  // All ones in the 32-bit offset are ZIP64's sign that the real one is in the extra data. Without
  // that sign, before or after the correction, the one candidate is enough.
  if (offset32 != 0xffffffffu && static_cast<int64_t>(offset32) + correction != 0xffffffffLL)
    return out;
  const size_t nameLen = le16At(record, 28);
  std::string_view extra = record.substr(46 + nameLen, le16At(record, 30));
  // The ZIP64 field lists the unpacked size, the packed size and the offset in that order, with
  // each size present when its 32-bit field is all ones. If both are, skip is 16: the offset
  // starts 20 bytes into the field, after id and length, and len must be at least 24.
  const size_t skip =
      (le32At(record, 24) == 0xffffffffu ? 8 : 0) + (le32At(record, 20) == 0xffffffffu ? 8 : 0);
  while (extra.size() >= 4) {
    const uint32_t id = le16At(extra, 0);
    const size_t len = le16At(extra, 2);
    // A field that claims more than is left ends the search with the candidates found so far.
    // Otherwise each round drops at least four bytes, so the loop comes to an end.
    if (len > extra.size() - 4) break;
    if (id == 0x0001 && len >= skip + 8) {
      const int64_t offset64 = static_cast<int64_t>(le64At(extra, 4 + skip));
      out.push_back(offset64);
      out.push_back(offset64 + correction);
    }
    extra.remove_prefix(4 + len);
  }
  return out;
}

}  // namespace

// Returns the names exactly as the directory stores them, in its order and without decoding.
// extractThemeZip needs them to see which trailing slashes the reader has added.
base::Result<std::vector<std::string>> themeZipArchive::scanDirectory() const {
  const zipBytes file{.fd = fd_.get(), .size = size_};
  auto place = findZipDirectory(file);
  if (!place) return base::Fail(place.error());
  if (place->declaredSize > static_cast<uint64_t>(kThemeZipDirectoryMaxBytes)) {
    return base::Fail(invalidZip(fmt::format("central directory of {} bytes exceeds {} bytes",
                                             place->declaredSize, kThemeZipDirectoryMaxBytes)));
  }
  if (place->declaredRecords > static_cast<uint64_t>(kThemeZipDirectoryMaxRecords)) {
    return base::Fail(
        invalidZip(fmt::format("{} central directory records, at most {}", place->declaredRecords,
                               kThemeZipDirectoryMaxRecords)));
  }

  // The reader looks for the first record from there on and walks record by record until an
  // end record, whatever the end record declared: so does this walk, within the same caps.
  auto first = file.findRecord(place->walkFrom);
  if (!first) return base::Fail(first.error());
  if (!*first) return base::Fail(invalidZip("central directory not found"));
  const int64_t start = **first;
  // Takes up bytes in front of the archive: with the directory found at 850 and declared at 800,
  // local header offsets are 50 too low and get that much added.
  const int64_t correction = start - static_cast<int64_t>(place->declaredOffset);
  std::vector<std::string> names;
  for (int64_t pos = start;;) {
    auto sig = file.at(static_cast<uint64_t>(pos), 4);
    if (!sig) return base::Fail(sig.error());
    if (!*sig) return base::Fail(invalidZip("truncated central directory"));
    if (**sig == "PK\x05\x06" || **sig == "PK\x06\x06") break;
    if (**sig != "PK\x01\x02") return base::Fail(invalidZip("invalid central directory record"));
    // Tested before another record is taken, so exactly the maximum passes and one more is
    // refused.
    if (static_cast<int>(names.size()) == kThemeZipDirectoryMaxRecords) {
      return base::Fail(invalidZip(
          fmt::format("more than {} central directory records", kThemeZipDirectoryMaxRecords)));
    }
    auto head = file.at(static_cast<uint64_t>(pos), 46);
    if (!head) return base::Fail(head.error());
    if (!*head) return base::Fail(invalidZip("truncated central directory"));
    // The three lengths have 16 bits each, so a record has at most 46 + 3 x 65535 = 196651 bytes,
    // which bounds the buffer read for it below.
    const size_t recordLen = 46 + le16At(**head, 28) + le16At(**head, 30) + le16At(**head, 32);
    if (pos + static_cast<int64_t>(recordLen) - start > kThemeZipDirectoryMaxBytes) {
      return base::Fail(invalidZip(
          fmt::format("central directory exceeds {} bytes", kThemeZipDirectoryMaxBytes)));
    }
    auto full = file.at(static_cast<uint64_t>(pos), recordLen);
    if (!full) return base::Fail(full.error());
    if (!*full) return base::Fail(invalidZip("truncated central directory"));
    const std::string_view record = **full;
    const uint32_t method = le16At(record, 10);
    if (!storedOrDeflate(method))
      return base::Fail(invalidZip(fmt::format("unsupported compression method {}", method)));
    // A candidate that is negative, lies outside the package or does not point to a local header
    // is passed over without an error. Where a local header does stand, its method must be allowed
    // too; it is found at byte 8, so ten bytes are enough.
    for (int64_t at : localHeaderCandidates(record, correction)) {
      if (at < 0) continue;
      auto local = file.at(static_cast<uint64_t>(at), 10);
      if (!local) return base::Fail(local.error());
      if (!*local || !(**local).starts_with("PK\x03\x04")) continue;
      const uint32_t localMethod = le16At(**local, 8);
      if (!storedOrDeflate(localMethod)) {
        return base::Fail(
            invalidZip(fmt::format("unsupported compression method {}", localMethod)));
      }
    }
    names.emplace_back(record.substr(46, le16At(record, 28)));
    pos += static_cast<int64_t>(recordLen);
  }
  return names;
}

// Trims blanks, turns backslashes into slashes and drops one leading slash; the result is empty
// when nothing is left or when a part of the path is "..". \dir\a.png becomes dir/a.png, a/../b
// becomes empty, and a..b stays. Slashes that remain are let through here; extractThemeZip refuses
// them.
std::string sanitizeZipEntryName(std::string_view raw) {
  std::string name(base::TrimUnicodeSpace(raw));
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty() || name == "." || name == ".." || name.starts_with("../") ||
      name.ends_with("/..") || name.find("/../") != std::string::npos) {
    return "";
  }
  return name;
}

base::Result<std::string> readZipFileLimited(struct archive* a, std::string_view name,
                                             int64_t limit) {
  // On an error the bytes collected so far are dropped, so the caller gets the whole entry or
  // nothing.
  std::string out;
  auto err = streamZipEntryLimited(a, name, limit, [&](std::string_view chunk) -> base::Error {
    out.append(chunk);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

// The order keeps the disk untouched for as long as possible: names, types and declared sizes come
// first, then the manifest, then the match between its image names and the entries, and only then
// is a folder made.
base::Result<themeImportedPack> extractThemeZip(themeZipArchive& zip) {
  utf8CtypeScope utf8;

  // The directory is bounded before the reader loads it.
  auto recordNames = zip.scanDirectory();
  if (!recordNames) return base::Fail(recordNames.error());
  const std::set<std::string> rawNames(recordNames->begin(), recordNames->end());

  // Checks of every entry by name, type and declared size; nothing is read yet.
  bool haveManifest = false;
  std::vector<std::string> images;  // lower-cased names, archive order
  {
    std::set<std::string> seen;
    auto w = zip.start();
    if (!w) return base::Fail(base::Errorf("invalid theme ZIP: {}", w.error()));
    for (;;) {
      auto e = w->next();
      if (!e) return base::Fail(base::Errorf("invalid theme ZIP: {}", e.error()));
      if (*e == nullptr) break;
      std::string stored = storedName(*e);
      // The type comes from the external attributes (a Unix mode in their high half) or from
      // a trailing slash. The reader adds that slash to the name of an entry typed a folder;
      // the name as stored in the archive has none then.
      const mode_t type = archive_entry_filetype(*e);
      // Tells an added slash from a stored one. An entry stored as "pics" but typed a folder
      // arrives as "pics/"; dropping the slash lets it reach the message about directories. One
      // stored as "pics/" keeps its slash and is refused below as not being at the root level.
      if (type == AE_IFDIR && stored.ends_with('/') && !rawNames.contains(stored) &&
          rawNames.contains(stored.substr(0, stored.size() - 1))) {
        stored.pop_back();
      }
      const bool folder = type == AE_IFDIR || stored.ends_with('/');
      const std::string name = sanitizeZipEntryName(stored);
      if (name.empty())
        return base::Fail(base::NewError("theme package contains an empty or unsafe path"));
      if (name.find('/') != std::string::npos) {
        return base::Fail(base::NewError(fmt::format(
            "theme package may only contain root-level files (got {})", base::Quote(stored))));
      }
      const std::string lower = lowerName(name);
      // Compared in lower case, so BG.png and bg.png count as duplicates, and so do two manifests.
      // The later walks look entries up by their lower-cased names and need them to be unique.
      if (!seen.insert(lower).second) {
        return base::Fail(base::NewError(
            fmt::format("theme package contains duplicate entry {}", base::Quote(stored))));
      }
      if (folder) return base::Fail(base::NewError("theme package must not contain directories"));
      if (type == AE_IFLNK)
        return base::Fail(base::NewError("theme package must not contain symlinks"));
      // An entry that declares no size counts as 0 here and is left to the limit applied while it
      // is unpacked.
      const int64_t declared = archive_entry_size_is_set(*e) ? archive_entry_size(*e) : 0;
      const bool manifest = lower == kPackageManifestName;
      if (manifest && declared > static_cast<int64_t>(kThemeManifestMaxBytes))
        return base::Fail(base::NewError("theme manifest is too large"));
      if (!manifest && declared > kThemeImageMaxBytes) {
        return base::Fail(base::NewError(
            fmt::format("theme package entry {} is too large", base::Quote(stored))));
      }
      if (manifest) {
        haveManifest = true;
        continue;
      }
      if (!matchThemeImageName(name)) {
        return base::Fail(base::NewError(
            fmt::format("theme package contains disallowed file {}", base::Quote(stored))));
      }
      // Tested before adding, so the third image is refused. A manifest can name two at most, a
      // background and a task background.
      if (images.size() == 2)
        return base::Fail(base::NewError("theme package may contain at most two scene images"));
      images.push_back(lower);
    }
  }
  if (!haveManifest)
    return base::Fail(
        base::NewError(fmt::format("theme package missing {}", kPackageManifestName)));

  // The manifest.
  std::optional<std::string> manifestBytes;
  auto readManifest = forEachWantedEntry(
      zip, [](const std::string& lower) { return lower == kPackageManifestName; },
      [&](struct archive* a, const std::string& stored, const std::string&, bool& stop) {
        auto bytes = readZipFileLimited(a, stored, kThemeManifestMaxBytes);
        if (!bytes) return bytes.error();
        manifestBytes = std::move(*bytes);
        stop = true;
        return base::Error{};
      });
  if (readManifest) return base::Fail(readManifest);
  // Reached when the manifest seen by the first walk is no longer met by this one, since the file
  // can change in between.
  if (!manifestBytes)
    return base::Fail(
        base::NewError(fmt::format("theme package missing {}", kPackageManifestName)));
  auto manifest = parseThemePackManifest(*manifestBytes);
  if (!manifest) return base::Fail(manifest.error());
  manifestBytes.reset();
  // An id of a built-in or official theme is refused before a staging folder exists, so nothing
  // has to be removed.
  if (isBuiltinThemeID(manifest->id) || isOfficialThemeID(manifest->id)) {
    return base::Fail(base::NewError(
        fmt::format("cannot import over built-in theme id {}", base::Quote(manifest->id))));
  }

  // The images the manifest names, against those the archive holds.
  std::vector<std::pair<std::string, std::string>> refs;  // lower-cased, manifest's spelling
  if (manifest->background && !manifest->background->image.empty())
    refs.emplace_back(lowerName(manifest->background->image), manifest->background->image);
  if (manifest->taskBackground && !manifest->taskBackground->image.empty())
    refs.emplace_back(lowerName(manifest->taskBackground->image), manifest->taskBackground->image);
  for (const auto& [lower, spelling] : refs) {
    if (std::find(images.begin(), images.end(), lower) == images.end()) {
      return base::Fail(base::NewError(fmt::format(
          "manifest references scene image {} but ZIP has none", base::Quote(spelling))));
    }
  }
  // The other direction of the match: an image that the manifest does not name would otherwise be
  // left out without a word.
  for (const std::string& lower : images) {
    if (std::none_of(refs.begin(), refs.end(), [&](const auto& r) { return r.first == lower; }))
      return base::Fail(base::NewError("ZIP contains scene image not referenced by manifest"));
  }

  // Extraction into a new staging folder, removed again on any failure.
  auto dir = makeImportDir();
  if (!dir) return base::Fail(dir.error());
  // The error of the removal itself is dropped, so the caller learns what went wrong first.
  auto fail = [&](base::Error err) -> base::Result<themeImportedPack> {
    (void)removeImportTree(*dir);
    return base::Fail(std::move(err));
  };
  {
    const std::string path = paths::Join({*dir, kPackageManifestName});
    auto fd = createStagedFile(path);
    if (!fd) return fail(fd.error());
    // Writes the parsed manifest in encoded form again; the bytes from the package are not copied.
    if (int e = fileutil::WriteAll(fd->get(), encodeThemeManifest(*manifest)))
      return fail(base::ErrnoError("write " + path, e));
    if (auto err = finishStagedFile(*fd, path)) return fail(err);
  }
  // Holds spellings and not lower-cased names. References to Bg.png and bg.png share one entry but
  // need two files, whereas two references with the same spelling need one, and the second is
  // skipped.
  std::set<std::string> written;  // manifest spellings
  auto extracted = forEachWantedEntry(
      zip,
      [&](const std::string& lower) {
        return std::any_of(refs.begin(), refs.end(),
                           [&](const auto& r) { return r.first == lower; });
      },
      [&](struct archive* a, const std::string& stored, const std::string& lower, bool&) {
        // Path of the file unpacked from this entry. The entry's data can be read once in a walk,
        // so a second spelling is copied from that file instead.
        std::string first;
        for (const auto& [refLower, spelling] : refs) {
          if (refLower != lower || written.contains(spelling)) continue;
          const std::string path = paths::Join({*dir, spelling});
          if (first.empty()) {
            auto fd = createStagedFile(path);
            if (!fd) return fd.error();
            const int out = fd->get();
            // The size declared in the first walk does not count here: the limit applies to the
            // bytes as they are unpacked, and a longer entry stops with an error that removes the
            // folder.
            auto err = streamZipEntryLimited(a, stored, kThemeImageMaxBytes,
                                             [&](std::string_view chunk) -> base::Error {
                                               if (int e = fileutil::WriteAll(out, chunk))
                                                 return base::ErrnoError("write " + path, e);
                                               return {};
                                             });
            if (err) return err;
            if (auto closed = finishStagedFile(*fd, path)) return closed;
            first = path;
          } else if (auto err = copyFileLimited(first, path, kThemeImageMaxBytes)) {
            // Both records name this image, spelt differently.
            return err;
          }
          // The file is complete and closed by now, so its content is judged as it will be used,
          // including its type and its size in pixels.
          if (auto err = validateThemeImageFile(path)) return err;
          written.insert(spelling);
        }
        return base::Error{};
      });
  if (extracted) return fail(extracted);
  for (const auto& [lower, spelling] : refs) {
    // The file changed between the walks.
    if (!written.contains(spelling)) {
      return fail(base::NewError(fmt::format("manifest references scene image {} but ZIP has none",
                                             base::Quote(spelling))));
    }
  }
  // The staging folder now belongs to the caller, who has to move it into place or remove it.
  return themeImportedPack{.manifest = std::move(*manifest), .staging = std::move(*dir)};
}

// The path is looked at twice. lstat gives clear messages for links, other file types and
// oversized packages before anything is opened; fstat then judges the file really opened, which
// may be another one by that time. Its size becomes the bound for every read by offset, so bytes
// appended later are ignored.
base::Result<themeImportedPack> importThemePackZIP(const std::string& path) {
  const auto tooLarge = [] {
    return base::Fail(
        base::NewError(fmt::format("theme package exceeds {} bytes", kThemePackageMaxBytes)));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + path));
  if (S_ISLNK(st.st_mode)) return base::Fail(base::NewError("theme package must not be a symlink"));
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::NewError("theme package must be a regular file"));
  if (st.st_size > kThemePackageMaxBytes) return tooLarge();

  // Opened without following a link or waiting on a pipe that took the file's place meanwhile.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // With O_NOFOLLOW, open reports a link as the last part of the path by ELOOP, so a link that
    // appeared after lstat gets the same message as before.
    if (errno == ELOOP) return base::Fail(base::NewError("theme package must not be a symlink"));
    return base::Fail(base::ErrnoError("open " + path));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::ErrnoError("stat " + path));
  if (!S_ISREG(opened.st_mode))
    return base::Fail(base::NewError("theme package must be a regular file"));
  if (opened.st_size > kThemePackageMaxBytes) return tooLarge();
  themeZipArchive zip(std::move(fd), opened.st_size);
  return extractThemeZip(zip);
}

// --- writing ---------------------------------------------------------------------------------

namespace {

// minizip's file layer over a descriptor the writer owns: the writer syncs and closes it itself.
struct zipSink {
  int fd = -1;
  // Keeps the errno of a failed call. minizip passes on codes of its own, so without this
  // zipFailure could not name the cause.
  int err = 0;
};

// Returns opaque, the zipSink, as the stream, which is how the later callbacks receive it as their
// stream argument. Nothing is opened and the file name is ignored.
voidpf ZCALLBACK sinkOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK sinkRead(voidpf, voidpf, void*, uLong) { return 0; }
// A result below size is how minizip learns that a write failed; the reason waits in err.
uLong ZCALLBACK sinkWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<zipSink*>(stream);
  if (int e = fileutil::WriteAll(s->fd, std::string_view(static_cast<const char*>(buf), size))) {
    s->err = e;
    return 0;
  }
  return size;
}
ZPOS64_T ZCALLBACK sinkTell(voidpf, voidpf stream) {
  auto* s = static_cast<zipSink*>(stream);
  const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
  if (at < 0) {
    s->err = errno;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(at);
}
// minizip goes back to fill in an entry's checksum and sizes after its data is written, so the
// descriptor must be able to seek.
long ZCALLBACK sinkSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<zipSink*>(stream);
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  if (::lseek(s->fd, static_cast<off_t>(offset), whence) < 0) {
    s->err = errno;
    return -1;
  }
  return 0;
}
// Leaves the descriptor open, since writeThemeZip still has to sync it after zipClose.
int ZCALLBACK sinkClose(voidpf, voidpf) { return 0; }
int ZCALLBACK sinkError(voidpf, voidpf stream) { return static_cast<zipSink*>(stream)->err; }

// Prefers the system's error, which names the cause, and falls back to minizip's code when no
// callback failed.
base::Error zipFailure(std::string_view step, const zipSink& sink, int rc) {
  if (sink.err != 0)
    return base::ErrnoError(fmt::format("write theme package: {}", step), sink.err);
  return base::NewError(fmt::format("write theme package: {}: minizip error {}", step, rc));
}

// Writes the entries into the open file: each Deflate-compressed, its name only (no time, extra
// field, comment or attributes).
base::Error writeZipEntries(int fd,
                            const std::vector<std::pair<std::string, std::string_view>>& entries) {
  zipSink sink{.fd = fd};
  zlib_filefunc64_def io{};
  io.zopen64_file = sinkOpen;
  io.zread_file = sinkRead;
  io.zwrite_file = sinkWrite;
  io.ztell64_file = sinkTell;
  io.zseek64_file = sinkSeek;
  io.zclose_file = sinkClose;
  io.zerror_file = sinkError;
  // minizip keeps this pointer into the current stack frame, so once zf is open, every return has
  // to pass through zipClose first.
  io.opaque = &sink;
  zipFile zf = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &io);
  if (zf == nullptr) return zipFailure("open", sink, 0);
  for (const auto& [name, bytes] : entries) {
    // Negative window bits give raw Deflate data without the zlib header, which is the form a ZIP
    // entry holds.
    int rc = zipOpenNewFileInZip4_64(zf, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                     DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, 0);
    if (rc != ZIP_OK) {
      (void)zipClose(zf, nullptr);
      return zipFailure(name, sink, rc);
    }
    rc = zipWriteInFileInZip(zf, bytes.data(), static_cast<unsigned>(bytes.size()));
    // Closing the entry flushes the rest of the compressed data and completes its header, so its
    // result counts as much as that of the write.
    if (rc == ZIP_OK) rc = zipCloseFileInZip(zf);
    if (rc != ZIP_OK) {
      (void)zipClose(zf, nullptr);
      return zipFailure(name, sink, rc);
    }
  }
  // zipClose writes the central directory and the end record, without which the import would not
  // find the entries.
  if (int rc = zipClose(zf, nullptr); rc != ZIP_OK) return zipFailure("finish", sink, rc);
  if (sink.err != 0) return zipFailure("finish", sink, 0);
  return {};
}

}  // namespace

// The whole of a user pack's image, read without following a link from the themes folder on.
base::Result<std::string> readUserThemeImage(std::string_view id, std::string_view name) {
  auto dir = openUserThemeImageDir(id, name);
  if (!dir) return base::Fail(dir.error());
  auto opened = openThemeImageAt(dir->dir.get(), dir->name, dir->path);
  if (!opened) return base::Fail(opened.error());
  // Refuses an oversized file before reading it and keeps the reservation below within the limit.
  if (opened->st.st_size > kThemeImageMaxBytes)
    return base::Fail(base::Errorf("background image exceeds {} bytes", kThemeImageMaxBytes));
  std::string out;
  out.reserve(static_cast<size_t>(opened->st.st_size));
  std::vector<char> buf(kZipReadChunk);
  for (;;) {
    const ssize_t n = ::read(opened->fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + dir->path));
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    // The file grew after it was looked at.
    if (static_cast<int64_t>(out.size()) > kThemeImageMaxBytes)
      return base::Fail(base::Errorf("background image exceeds {} bytes", kThemeImageMaxBytes));
  }
  return out;
}

std::string themePackagePath(std::string_view path) {
  std::string out(path);
  // The lower-cased copy serves the comparison alone: a path that ends in the extension in another
  // case stays as it was given, with nothing appended.
  if (!base::ToLowerASCII(out).ends_with(kThemePackageExtension)) out += kThemePackageExtension;
  return out;
}

// Bytes must be passed for every image the manifest names; bytes for one it does not name are
// ignored. The manifest and the presence of the bytes are checked before a folder or file is made.
base::Error writeThemeZip(const std::string& destination, ThemePackManifest m,
                          const std::optional<std::string>& background,
                          const std::optional<std::string>& taskBackground) {
  if (auto err = validateThemePackManifest(m)) return err;
  const std::string target = themePackagePath(paths::CleanPath(destination));
  // The entries hold views, so the encoded manifest and the two image strings must outlive the
  // call of writeZipEntries.
  std::vector<std::pair<std::string, std::string_view>> entries;
  const std::string manifest = encodeThemeManifest(m);
  entries.emplace_back(std::string(kPackageManifestName), manifest);
  if (m.background && !m.background->image.empty()) {
    if (!background) return base::NewError("missing background image bytes");
    entries.emplace_back(m.background->image, *background);
  }
  if (m.taskBackground && !m.taskBackground->image.empty()) {
    if (!taskBackground) return base::NewError("missing task background image bytes");
    entries.emplace_back(m.taskBackground->image, *taskBackground);
  }

  const std::string folder = paths::Dir(target);
  if (auto err = fileutil::MkdirAll(folder, 0755)) return err;
  // Made in the target's own folder, which keeps the final move within one file system.
  std::string tmp = paths::Join({folder, ".export-theme-XXXXXX.zip"});
  // 4 is the length of ".zip", the ending mkostemps leaves alone while it replaces the X's in tmp
  // with a unique name.
  fileutil::Fd fd(::mkostemps(tmp.data(), 4, O_CLOEXEC));
  if (!fd) return base::ErrnoError("create " + tmp);
  bool moved = false;
  // Holds references, so the destructor sees the final value of moved. It removes the temporary
  // file on each return below that comes before the move has succeeded.
  struct tempCleanup {
    const std::string& path;
    const bool& moved;
    ~tempCleanup() {
      if (!moved) (void)::unlink(path.c_str());
    }
  } cleanup{tmp, moved};
  // mkostemps creates the file for its owner alone; the exported package gets the usual mode
  // instead.
  if (::fchmod(fd.get(), 0644) != 0) return base::ErrnoError("chmod " + tmp);
  if (auto err = writeZipEntries(fd.get(), entries)) return err;
  // Synced before the move, so that the target's name does not come to stand for data that has not
  // reached the disk.
  if (::fsync(fd.get()) != 0) return base::ErrnoError("fsync " + tmp);
  if (fd.Close() != 0) return base::ErrnoError("close " + tmp);
  if (auto err = fileutil::ReplaceFile(base::Background(), tmp, target)) return err;
  moved = true;
  return {};
}

// Reads the manifest and the images it names completely before handing them to writeThemeZip, so a
// theme that cannot be read leaves the destination untouched.
base::Error exportThemePackZIP(std::string_view rawID, const std::string& destination) {
  const std::string id(base::TrimUnicodeSpace(rawID));
  if (isBuiltinThemeID(id) || isOfficialThemeID(id))
    return base::NewError("built-in themes cannot be exported; create a copy first");
  auto m = loadUserThemeManifest(id);
  if (!m) return m.error();
  m->id = id;  // the store knows the pack by its folder's name
  // Either stays unset when the manifest names no such image, and writeThemeZip does not ask for
  // it then.
  std::optional<std::string> home, task;
  if (m->background && !m->background->image.empty()) {
    auto bytes = readUserThemeImage(id, m->background->image);
    if (!bytes) return bytes.error();
    home = std::move(*bytes);
  }
  if (m->taskBackground && !m->taskBackground->image.empty()) {
    auto bytes = readUserThemeImage(id, m->taskBackground->image);
    if (!bytes) return bytes.error();
    task = std::move(*bytes);
  }
  return writeThemeZip(destination, std::move(*m), home, task);
}

}  // namespace kestovan::desktop
