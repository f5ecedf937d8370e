// The session support bundle: reference resolution, the parent chain, path shortening and the
// ZIP archive.
#include "doctor/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "doctor/doctor.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "secrets/redact.h"
#include "session/meta.h"
#include "store/naming.h"

namespace kestovan::doctor {

namespace {

// Counts the requested session too, so at most 15 ancestors are followed.
constexpr size_t kBundleChainLimit = 16;
// Measured in decoded characters, not bytes, and before the ends are trimmed.
constexpr size_t kBundleNameLimit = 120;
// The copy buffer of a session file; files of any size pass through it.
constexpr size_t kBundleCopyBuffer = 256 * 1024;
// The fastest deflate level: on transcript text it runs about three times as fast as the default
// level (about 80 against 25 MB/s here) for an archive about a quarter larger.
constexpr char kBundleDeflateLevel[] = "zip:compression-level=1";
// The archive's writes to the output file.
constexpr int kBundleBlockBytes = 64 * 1024;

// The reference trimmed of white space and then of quote characters at both ends.
std::string bundleUnquoted(std::string_view ref) {
  // White space goes first, so blanks inside the quotes stay at this point. The quotes need not
  // match: '"abc' gives abc, and a reference made only of quotes gives an empty string.
  std::string_view s = base::TrimSpace(ref);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

// Decides whether a reference is treated as a path or as a bare session id; a backslash counts as
// a separator as well.
bool bundleHasSeparator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// Something exists at path (links followed) and it is not a folder.
bool bundleExistsNotDir(const std::string& path) {
  // A failing stat counts as not existing, whatever the cause, so a file behind an unreadable
  // folder is not found either.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Falls back to the path as given, so callers go on with a usable name instead of handling an
// error.
std::string bundleAbsOrAsIs(std::string_view path) {
  auto abs = paths::Abs(path);
  return abs ? *abs : std::string(path);
}

// The path with its folder's links resolved: what a name in that folder really denotes.
std::string bundleResolvedName(const std::string& path) {
  // Only the folder is resolved, not the last name: the output replaces a link of that name and
  // does not write through it. If /a is a link to /b, then /a/x.zip becomes /b/x.zip.
  const std::string dir = paths::Dir(path);
  auto real = paths::EvalSymlinksAllowMissing(dir);
  return paths::Join({real ? *real : dir, paths::Base(path)});
}

// The archive folder name of a session.
std::string bundleSessionFolder(std::string_view branch_id) {
  // An id such as ".." is trimmed to nothing; the fallback keeps the archive path
  // "sessions/<folder>/" from having an empty part.
  std::string safe = safeBundleName(branch_id);
  return safe.empty() ? "session" : safe;
}

// The first three keys are always written; the parent and recovery keys appear only when they hold
// something other than empty, false or zero.
base::Json bundleEntryJson(const SessionBundleEntry& e) {
  base::Json j = base::Json::object();
  j["branch_id"] = e.BranchID;
  j["role"] = e.Role;
  j["path"] = e.Path;
  if (!e.ParentID.empty()) j["parent_id"] = e.ParentID;
  if (e.Recovered) j["recovered"] = true;
  if (!e.RecoveryReason.empty()) j["recovery_reason"] = e.RecoveryReason;
  if (e.RecoveryDepth != 0) j["recovery_depth"] = e.RecoveryDepth;
  return j;
}

base::Json bundleFileJson(const SessionBundleFile& f) {
  base::Json j = base::Json::object();
  j["role"] = f.Role;
  j["name"] = f.Name;
  j["path"] = f.Path;
  j["size"] = f.Size;
  return j;
}

// libarchive reads the character set of names from the locale (nl_langinfo, mbrtowc): for the
// duration of a bundle this thread runs in C.UTF-8, so names are taken and flagged as UTF-8
// without touching the process-wide locale.
class bundleUTF8Locale {
 public:
  bundleUTF8Locale() {
    // If the locale cannot be made, loc_ stays null, the thread keeps its current locale and the
    // destructor does nothing.
    loc_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (loc_ != static_cast<locale_t>(nullptr)) old_ = ::uselocale(loc_);
  }
  ~bundleUTF8Locale() {
    // The old locale goes back before the new one is freed, since a locale still in use by a
    // thread must not be freed. uselocale acts on the calling thread, so the object has to end on
    // the thread that made it.
    if (loc_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(old_);
    ::freelocale(loc_);
  }
  // A copy would free the same locale a second time.
  bundleUTF8Locale(const bundleUTF8Locale&) = delete;
  bundleUTF8Locale& operator=(const bundleUTF8Locale&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(nullptr);
  locale_t old_ = static_cast<locale_t>(nullptr);
};

// Lets the early error returns of addBytes and addFile release their entry.
struct bundleEntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using bundleEntryPtr = std::unique_ptr<archive_entry, bundleEntryFree>;

// The ZIP writer over an open output descriptor (not owned). Every entry is deflated.
class bundleZip {
 public:
  explicit bundleZip(int fd) : fd_(fd) {}
  // Freeing an archive that is still open also closes it, which can write to the descriptor once
  // more. The descriptor therefore has to outlive this object.
  ~bundleZip() {
    if (a_ != nullptr) archive_write_free(a_);
  }
  bundleZip(const bundleZip&) = delete;
  bundleZip& operator=(const bundleZip&) = delete;

  // Must succeed before entries are added. After a failure a_ is kept, so that failure can read
  // its error text and the destructor can free it.
  base::Error open() {
    a_ = archive_write_new();
    if (a_ == nullptr) return base::NewError("zip: out of memory");
    // The chain stops at the first step that fails. The ZIP format has to be chosen before its
    // compression and options, and all settings come before the output is opened. A last block
    // size of 1 means that the end of the archive is not padded to a full block.
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK ||
        archive_write_set_options(a_, kBundleDeflateLevel) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, kBundleBlockBytes) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open_fd(a_, fd_) != ARCHIVE_OK) {
      return failure("open zip");
    }
    return {};
  }

  // An entry of generated bytes: mode 0644, the given time.
  base::Error addBytes(const std::string& name, std::string_view data, base::Time mtime) {
    // The size goes into the header, so it must be known before any data is written.
    bundleEntryPtr e = newEntry(name, static_cast<int64_t>(data.size()), S_IFREG | 0644, mtime);
    if (!e) return base::NewError("zip: out of memory");
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return failure("write entry " + name);
    if (base::Error err = writeData(name, data.data(), data.size())) return err;
    return finishEntry(name);
  }

  // An entry with the file's size, time and mode as examined (st), its content streamed from
  // the file; no more than the examined size is copied, a file that shrank meanwhile gives
  // what is left.
  base::Error addFile(const std::string& name, const std::string& path, const struct stat& st) {
    // Seconds and nanoseconds are added before the conversion, so the fraction is kept as far as
    // base::Time can hold it.
    const auto mtime = base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    bundleEntryPtr e = newEntry(name, st.st_size, st.st_mode, mtime);
    if (!e) return base::NewError("zip: out of memory");
    // O_NONBLOCK: a file swapped for a pipe since it was examined must not hang the bundle.
    fileutil::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return base::ErrnoError("open " + path);
    struct stat now;
    // Checks the opened file itself, since the name may lead elsewhere than when st was taken. The
    // header still uses the size from st, the same one the manifest reports.
    if (::fstat(in.get(), &now) != 0) return base::ErrnoError("stat " + path);
    if (!S_ISREG(now.st_mode)) return base::Errorf("copy {}: not a regular file", path);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return failure("write entry " + name);
    // Allocated with the first file and reused for the following ones.
    if (buf_.empty()) buf_.resize(kBundleCopyBuffer);
    // A 600 KiB file takes reads of at most 256, 256 and 88 KiB. Bytes appended after the
    // examination are not read, because left starts from the examined size.
    uint64_t left = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf_.size()));
      const ssize_t n = ::read(in.get(), buf_.data(), want);
      if (n < 0) {
        // A read interrupted by a signal has copied nothing and is simply repeated.
        if (errno == EINTR) continue;
        return base::ErrnoError("read " + path);
      }
      if (n == 0) break;
      if (base::Error err = writeData(name, buf_.data(), static_cast<size_t>(n))) return err;
      left -= static_cast<uint64_t>(n);
    }
    return finishEntry(name);
  }

  // Writes the central directory and flushes the last block.
  base::Error close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return failure("close zip");
    return {};
  }

 private:
  static bundleEntryPtr newEntry(const std::string& name, int64_t size, mode_t mode,
                                 base::Time mtime) {
    bundleEntryPtr e(archive_entry_new());
    if (!e) return e;
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_size(e.get(), size);
    archive_entry_set_mode(e.get(), mode);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch());
    // Rounds down rather than towards zero, so the nanosecond part is not negative even before
    // 1970: half a second before the epoch becomes -1 s and 500000000 ns, not 0 s and -500000000
    // ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    archive_entry_set_mtime(e.get(), static_cast<time_t>(secs.count()),
                            static_cast<long>((ns - secs).count()));
    return e;
  }

  base::Error writeData(const std::string& name, const char* data, size_t size) {
    while (size > 0) {
      // libarchive may take less than it is offered, so the loop goes on with the rest.
      const la_ssize_t n = archive_write_data(a_, data, size);
      if (n < 0) return failure("write entry " + name);
      if (n == 0) break;  // the entry is full: never more than its declared size
      data += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  // Ends the entry explicitly, so an error in its remaining data is reported under its own name
  // and not under that of the next entry.
  base::Error finishEntry(const std::string& name) {
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) return failure("write entry " + name);
    return {};
  }

  // Prefers libarchive's own text, then the system error, then "unknown error". Only positive
  // codes are taken as errno values, as libarchive also uses a negative one for errors of its own.
  base::Error failure(const std::string& what) const {
    const char* text = a_ != nullptr ? archive_error_string(a_) : nullptr;
    const int code = a_ != nullptr ? archive_errno(a_) : 0;
    if (text == nullptr && code > 0) return base::ErrnoError("zip: " + what, code);
    return base::Errorf("zip: {}: {}", what, text != nullptr ? text : "unknown error");
  }

  int fd_;
  archive* a_ = nullptr;
  std::vector<char> buf_;
};

// The output file. A new path is created exclusively; an existing one (a link included) is
// replaced on commit by a temporary file of the same folder, so nothing is ever written through
// whatever the name points at.
class bundleOutput {
 public:
  base::Error create(const std::string& path) {
    path_ = path;
    struct stat st;
    // Refused here because the exclusive open would report a folder as existing too, and the
    // failure would then come only at the final rename. lstat does not follow links, so a link to
    // a folder is replaced like any other link.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::ErrnoError("open " + path, EISDIR);
    }
    // O_EXCL makes the open fail on any existing name, even a dangling link. Mode 0600 keeps the
    // archive readable by its owner alone.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fd_.Reset(::open(path.c_str(), kFlags, 0600));
    if (fd_) return {};
    if (errno != EEXIST) return base::ErrnoError("open " + path);
    // The temporary file lies beside the target because rename works only within one file system.
    const std::string dir = paths::Dir(path);
    // Only a name that is already taken leads to another random suffix; other errors end the
    // attempt at once.
    for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
      auto suffix = base::RandomHex(8);
      if (!suffix) return suffix.error();
      temp_ = paths::Join({dir, "." + paths::Base(path) + "." + *suffix + ".tmp"});
      fd_.Reset(::open(temp_.c_str(), kFlags, 0600));
      if (!fd_ && errno != EEXIST) return base::ErrnoError("open " + temp_);
    }
    if (!fd_) return base::ErrnoError("open " + temp_, EEXIST);
    return {};
  }

  int fd() const { return fd_.get(); }

  // Flushes the file to disk, closes it and, for a replacement, renames it over the path.
  base::Error commit() {
    const std::string& written = temp_.empty() ? path_ : temp_;
    // The data reaches the disk before the rename, so after a crash the path does not name an
    // archive whose content was never written.
    if (::fsync(fd_.get()) != 0) return base::ErrnoError("fsync " + written);
    if (fd_.Close() != 0) return base::ErrnoError("close " + written);
    // A new file has carried its final name since create, so there is nothing to rename.
    if (temp_.empty()) return {};
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      return base::ErrnoError("rename " + temp_ + " " + path_);
    }
    // Tells the destructor that no temporary file is left to remove.
    temp_.clear();
    return {};
  }

  // After a failure: the temporary file of a replacement goes, the file being replaced stays; a
  // new file is left as far as it was written.
  ~bundleOutput() {
    fd_.Reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

 private:
  std::string path_;
  // Empty while the output is written directly to path_; otherwise the file to be renamed by
  // commit or removed by the destructor.
  std::string temp_;
  fileutil::Fd fd_;
};

}  // namespace

base::Json ToJson(const SessionBundleManifest& m) {
  base::Json j = base::Json::object();
  j["schema_version"] = m.SchemaVersion;
  j["generated_at"] = base::FormatRfc3339Local(m.GeneratedAt);
  j["version"] = m.Version;
  j["requested_ref"] = m.RequestedRef;
  j["session_path"] = m.SessionPath;
  base::Json sessions = base::Json::array();
  for (const SessionBundleEntry& e : m.Sessions) sessions.push_back(bundleEntryJson(e));
  j["sessions"] = std::move(sessions);
  // An empty list is written as null, whereas an empty "missing" is left out altogether; readers
  // have to cope with both.
  if (m.Included.empty()) {
    j["included"] = nullptr;
  } else {
    base::Json files = base::Json::array();
    for (const SessionBundleFile& f : m.Included) files.push_back(bundleFileJson(f));
    j["included"] = std::move(files);
  }
  if (!m.Missing.empty()) j["missing"] = m.Missing;
  return j;
}

// ---- Session references ------------------------------------------------------------------

std::optional<std::string> existingSessionPath(std::string_view ref) {
  std::string text = bundleUnquoted(ref);
  if (text.empty()) return std::nullopt;
  // A name ending in .jsonl is tried as a path even without a separator. Others need one:
  // "logs/abc" is looked up as logs/abc.jsonl, while "abc" returns nothing and is left to the
  // search by id.
  if (!paths::Base(text).ends_with(".jsonl")) {
    if (!bundleHasSeparator(text)) return std::nullopt;
    text += ".jsonl";
  }
  text = bundleAbsOrAsIs(text);
  if (!bundleExistsNotDir(text)) return std::nullopt;
  return text;
}

std::string sessionBundleBranchID(std::string_view ref) {
  const std::string text = bundleUnquoted(ref);
  if (text.empty()) return "";
  std::string name = paths::Base(text);
  // The endings are removed one after another, so several can go: "abc.jsonl.meta" gives "abc" at
  // once, and "abc.json.jsonl" loses .jsonl and then .json.
  for (std::string_view ending : {".jsonl.meta", ".jsonl", ".meta", ".json"}) {
    if (name.ends_with(ending)) name.resize(name.size() - ending.size());
  }
  return base::Trimmed(name);
}

base::Result<std::string> resolveSessionBundlePath(std::string_view ref) {
  // An existing file wins over the search, so a path settles a reference whose id is found in
  // several folders.
  if (auto found = existingSessionPath(ref)) return *found;
  const std::string id = sessionBundleBranchID(ref);
  if (id.empty()) return base::Fail(base::Errorf("invalid session reference {}", base::Quote(ref)));
  std::vector<std::string> candidates;
  for (const std::string& dir : sessionBundleSearchDirs()) {
    std::string candidate = paths::Join({dir, id + ".jsonl"});
    if (bundleExistsNotDir(candidate)) candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) {
    return base::Fail(
        base::Errorf("session {} not found under Kestovan session directories", base::Quote(id)));
  }
  if (candidates.size() == 1) return candidates.front();
  // Sorted so that the message does not depend on the order of the search folders.
  std::sort(candidates.begin(), candidates.end());
  std::string listed;
  for (const std::string& c : candidates) {
    if (!listed.empty()) listed += ", ";
    listed += redactSessionBundlePath(c);
  }
  return base::Fail(base::Errorf("session {} matched multiple files; pass an absolute path: {}",
                                 base::Quote(id), listed));
}

// ---- Steps of the bundle -----------------------------------------------------------------

std::vector<std::string> sessionBundleChain(std::string_view transcript) {
  // Holds the transcript itself first, then its ancestors from the nearest on. Reaching the limit,
  // a loop, absent metadata or an absent parent file just ends the chain; none of these is an
  // error.
  std::vector<std::string> chain;
  std::string current(transcript);
  while (!current.empty() && chain.size() < kBundleChainLimit) {
    current = bundleAbsOrAsIs(current);
    // Compared as absolute paths: if A names B as its parent and B names A, the chain is A, B.
    if (std::find(chain.begin(), chain.end(), current) != chain.end()) break;
    chain.push_back(current);
    // A load error only ends the chain here; WriteSessionBundle loads the metadata again and
    // records the error in the manifest.
    auto meta = session::LoadBranchMeta(current);
    if (!meta || !meta->has_value()) break;
    const std::string& parent = (*meta)->ParentID;
    // Branch ids are file names: one naming another folder is not followed.
    if (base::TrimSpace(parent).empty() || parent.find('/') != std::string::npos ||
        parent.find('\0') != std::string::npos) {
      break;
    }
    // A parent is looked for only in the folder of its child.
    std::string next = paths::Join({paths::Dir(current), parent + ".jsonl"});
    if (!bundleExistsNotDir(next)) break;
    current = std::move(next);
  }
  return chain;
}

// Lists names without checking that the files exist. WriteSessionBundle uses the list both to
// collect files and to refuse an output path that would overwrite one, so a new kind of session
// file belongs here for both purposes.
std::vector<sessionArtifact> sessionBundleArtifacts(std::string_view transcript) {
  return {
      {"transcript", std::string(transcript)},
      {"meta", store::SessionMeta(transcript)},
      {"goal_state", store::SessionGoalState(transcript)},
      {"events", store::SessionEventLog(transcript)},
      {"events_damaged", store::SessionEventLogDamaged(transcript)},
      {"event_index", store::SessionEventIndex(transcript)},
      {"conflicts", store::SessionConflictLog(transcript)},
      {"lease", store::SessionLeaseInfo(transcript)},
  };
}

std::string defaultSessionBundleDir() {
  // The support folder inside the state folder comes first; without a state folder it is the
  // system's temporary folder, and /tmp if that cannot be determined.
  if (std::string state = base::Trimmed(paths::MemoryUserDir()); !state.empty()) {
    return paths::Join({state, "support"});
  }
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

// The name depends only on the id, so a second bundle of the same session takes the place of the
// first.
std::string defaultSessionBundlePath(std::string_view branch_id) {
  return paths::Join({defaultSessionBundleDir(),
                      "kestovan-session-" + bundleSessionFolder(branch_id) + "-diag.zip"});
}

// Each character outside ASCII letters, digits, '-', '.' and '_' becomes one underscore, however
// many bytes it has. "../my chat!" turns into ".._my_chat_" and, after trimming, "my_chat".
std::string safeBundleName(std::string_view text) {
  text = base::TrimSpace(text);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < kBundleNameLimit; ++count) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(text, i, size);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                      (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' || cp == '_';
    out += keep ? static_cast<char>(cp) : '_';
    i += size;
  }
  // Trimming these characters at both ends means that the result cannot be "." or ".." or a hidden
  // name, but it can be empty, which bundleSessionFolder handles.
  auto trimmed = [](char c) { return c == '.' || c == '_' || c == '-'; };
  size_t begin = 0, end = out.size();
  while (begin < end && trimmed(out[begin])) ++begin;
  while (end > begin && trimmed(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

// ---- Shortening --------------------------------------------------------------------------

std::string redactSessionBundlePath(std::string_view path) {
  const std::string p = base::Trimmed(path);
  if (p.empty()) return "";
  // The state folder is tried before the home folder, so a path inside both gets the more specific
  // marker.
  if (const std::string home = base::Trimmed(paths::MemoryUserDir()); !home.empty()) {
    auto abs_home = paths::Abs(home);
    auto abs_path = paths::Abs(p);
    if (abs_home && abs_path) {
      // A relative path that climbs out means that the path lies outside the state folder. Testing
      // for "../" and not just ".." keeps a name such as "..notes" inside.
      if (auto rel = paths::Rel(*abs_home, *abs_path);
          rel && *rel != ".." && !rel->starts_with("../")) {
        if (*rel == ".") return "<KESTOVAN_HOME>";
        return paths::Join({"<KESTOVAN_HOME>", *rel});
      }
    }
  }
  return redactHome(p);
}

std::string redactSessionBundleRef(std::string_view ref) {
  // A bare id holds no folder to hide and is kept exactly as given.
  if (!bundleHasSeparator(ref)) return std::string(ref);
  return redactSessionBundlePath(ref);
}

std::string redactSessionBundleError(const base::Error& err) {
  if (!err) return "";
  // Paths are shortened first, and secrets are then removed from the shortened text.
  return secrets::Redact(redactSessionBundleText(err.Message()));
}

std::string redactSessionBundleText(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  // Has to run before the home folder is replaced: if the state folder lies inside it, its
  // beginning would already read "~" and no longer match. Both the configured and the absolute
  // spelling are replaced.
  if (const std::string state = base::Trimmed(paths::MemoryUserDir()); !state.empty()) {
    out = replacePathPrefix(out, state, "<KESTOVAN_HOME>");
    if (auto abs = paths::Abs(state)) out = replacePathPrefix(out, *abs, "<KESTOVAN_HOME>");
  }
  if (const std::string home = paths::userHomeDir(); !base::TrimSpace(home).empty()) {
    out = replacePathPrefix(out, home, "~");
  }
  return out;
}

std::string replacePathPrefix(std::string_view text, std::string_view folder,
                              std::string_view replacement) {
  std::string_view dir = base::TrimSpace(folder);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string out(text);
  // A folder of "/" is empty by now; going on would search for every slash in the text.
  if (dir.empty()) return out;
  // Builds the result in one pass over the old text, so a replacement that has been inserted is
  // not searched again.
  auto replaceAll = [&out](const std::string& from, const std::string& to) {
    std::string next;
    size_t at = 0;
    for (size_t hit; (hit = out.find(from, at)) != std::string::npos; at = hit + from.size()) {
      next.append(out, at, hit - at);
      next += to;
    }
    next.append(out, at, std::string::npos);
    out = std::move(next);
  };
  replaceAll(std::string(dir) + "/", std::string(replacement) + "/");
  replaceAll(std::string(dir), std::string(replacement));
  return out;
}

// ---- The bundle --------------------------------------------------------------------------

base::Result<SessionBundleResult> WriteSessionBundle(std::string_view version, std::string_view ref,
                                                     std::string_view out, base::Time at) {
  const std::string reference = base::Trimmed(ref);
  if (reference.empty()) return base::Fail(base::NewError("session branch id or path is required"));
  // A default-constructed time stands for the current one.
  if (at == base::Time{}) at = std::chrono::system_clock::now();

  auto resolved = resolveSessionBundlePath(reference);
  if (!resolved) return base::Fail(resolved.error());
  const std::vector<std::string> chain = sessionBundleChain(*resolved);

  const std::string given = base::Trimmed(out);
  std::string out_path =
      given.empty() ? defaultSessionBundlePath(session::BranchID(*resolved)) : given;
  out_path = bundleAbsOrAsIs(out_path);

  // Replacing a session file with the archive would destroy what is being bundled.
  const std::string out_real = bundleResolvedName(out_path);
  // Checks the files of the parents as well, by plain name and with folder links resolved, so an
  // output reached through a linked folder is recognised. This comes before the output is created,
  // so a refusal leaves nothing behind.
  for (const std::string& member : chain) {
    for (const sessionArtifact& art : sessionBundleArtifacts(member)) {
      if (art.path == out_path || bundleResolvedName(art.path) == out_real) {
        return base::Fail(base::Errorf(
            "bundle output {} is a file of the bundled session; choose another output path",
            base::Quote(out_path)));
      }
    }
  }

  // The default folder holds full transcripts: private to the user.
  const mode_t dir_mode = given.empty() ? 0700 : 0755;
  if (base::Error err = fileutil::MkdirAll(paths::Dir(out_path), dir_mode)) {
    return base::Fail(err);
  }
  // Declared before the locale and the ZIP writer and so destroyed after them: on an early return
  // the writer may still write to this descriptor while it is freed, and only then is the file
  // closed and a temporary one removed.
  bundleOutput output;
  if (base::Error err = output.create(out_path)) return base::Fail(err);

  const bundleUTF8Locale utf8;
  bundleZip zip(output.fd());
  if (base::Error err = zip.open()) return base::Fail(err);

  SessionBundleManifest manifest;
  // The same time stamps the manifest and both generated entries.
  manifest.GeneratedAt = at;
  manifest.Version = std::string(version);
  manifest.RequestedRef = redactSessionBundleRef(reference);
  manifest.SessionPath = redactSessionBundlePath(*resolved);

  const std::string doctor_json =
      base::WriteJson(doctor::ToJson(Collect(version, nullptr)), {.indent = "  "});
  if (base::Error err = zip.addBytes("doctor.json", doctor_json, at)) return base::Fail(err);

  for (size_t i = 0; i < chain.size(); ++i) {
    const std::string& member = chain[i];
    SessionBundleEntry entry;
    entry.BranchID = session::BranchID(member);
    entry.Role = i == 0 ? "requested" : "parent";
    entry.Path = redactSessionBundlePath(member);
    // An error is noted and the session is still bundled. Metadata that is simply absent leaves
    // the defaults in the entry without a note.
    if (auto meta = session::LoadBranchMeta(member); !meta) {
      manifest.Missing.push_back(redactSessionBundlePath(session::BranchMetaPath(member)) + ": " +
                                 redactSessionBundleError(meta.error()));
    } else if (meta->has_value()) {
      entry.ParentID = (*meta)->ParentID;
      entry.Recovered = (*meta)->Recovered;
      entry.RecoveryReason = (*meta)->RecoveryReason;
      entry.RecoveryDepth = (*meta)->RecoveryDepth;
    }
    manifest.Sessions.push_back(entry);

    const std::string folder = "sessions/" + bundleSessionFolder(entry.BranchID) + "/";
    for (const sessionArtifact& art : sessionBundleArtifacts(member)) {
      struct stat st;
      // stat follows links, so a linked session file is stored with the content of its target.
      if (::stat(art.path.c_str(), &st) != 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int code = errno;
        // Most of the files are optional companions of the transcript, so an absent one is not
        // reported.
        if (code == ENOENT) continue;
        manifest.Missing.push_back(
            redactSessionBundlePath(art.path) + ": " +
            redactSessionBundleError(base::ErrnoError("stat " + art.path, code)));
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISREG(st.st_mode)) {
        manifest.Missing.push_back(redactSessionBundlePath(art.path) + ": not a regular file");
        continue;
      }
      const std::string name = folder + paths::Base(art.path);
      // Unlike a failed examination, a failed copy ends the whole bundle: the entry's header may
      // already be in the archive.
      if (base::Error err = zip.addFile(name, art.path, st)) return base::Fail(err);
      manifest.Included.push_back({.Role = art.role,
                                   .Name = name,
                                   .Path = redactSessionBundlePath(art.path),
                                   .Size = static_cast<int64_t>(st.st_size)});
    }
  }
  std::sort(manifest.Missing.begin(), manifest.Missing.end());

  // Written last because it lists the files that were actually added and the problems met on the
  // way.
  const std::string manifest_json = base::WriteJson(ToJson(manifest), {.indent = "  "});
  if (base::Error err = zip.addBytes("manifest.json", manifest_json, at)) return base::Fail(err);
  // The archive has to be completed before commit flushes the file and moves it into place.
  if (base::Error err = zip.close()) return base::Fail(err);
  if (base::Error err = output.commit()) return base::Fail(err);

  // The paths returned to the caller are the full ones, unlike the shortened ones in the manifest.
  // Its lists can be moved out because its JSON has already been written.
  return SessionBundleResult{.Path = out_path,
                             .SessionPath = *resolved,
                             .Files = std::move(manifest.Included),
                             .Missing = std::move(manifest.Missing)};
}

}  // namespace kestovan::doctor
