#include "desktop/theme_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "base/unicode.h"
#include "desktop/theme_image.h"
#include "desktop/theme_official.h"
#include "fileutil/atomic.h"
#include "fileutil/confined.h"
#include "fileutil/fd.h"
#include "fileutil/listdir.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {
namespace {

constexpr std::string_view kStateFileName = "desktop-theme-state.json";
constexpr std::string_view kManifestName = "theme.json";
constexpr std::string_view kBackupInfix = ".bak-";
constexpr int64_t kThemeDigestMaxBytes = 16777217;

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Base styles and official packs live in the program, never in the store.
bool isReservedThemeID(std::string_view id) {
  return isBuiltinThemeID(id) || isOfficialThemeID(id);
}

bool lexists(const std::string& path, int* err = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (err != nullptr) *err = errno;
  return false;
}

// A random decimal number from the kernel's random source, for names that must not collide
// across processes (staging and backup folders).
base::Result<std::string> randomDecimal() {
  uint64_t n = 0;
  if (auto err = base::FillRandom(&n, sizeof n)) return base::Fail(err);
  return std::to_string(n);
}

base::Error renameError(const std::string& from, const std::string& to, int err) {
  return base::ErrnoError(fmt::format("rename {} {}", from, to), err);
}

// Removes a folder and everything in it; what it could not remove stays (callers that care
// check the error).
base::Error removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::ErrnoError("remove " + path, ec.value());
  return {};
}

// Reads at most limit + 1 bytes of a file, so an oversized source is caught without reading it
// whole. Opened without waiting: a named pipe in its place cannot block the reader.
base::Result<std::string> readFileBounded(const std::string& path, int64_t limit) {
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(base::ErrnoError("open " + path));
  std::string out;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) <= limit) {
    const size_t want = std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(out.size()));
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The body of copyFileLimited over an opened source. Only regular files are copied: a pipe or
// device under a pack's name would otherwise block the copy or feed it without end.
base::Error copyOpenedLimited(int src, const std::string& source, const std::string& destination,
                              int64_t limit) {
  const std::string name = paths::Base(source);
  struct stat st {};
  if (::fstat(src, &st) != 0) return base::ErrnoError("stat " + source);
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: {}", source, fileutil::ErrNotRegularFile);
  if (st.st_size > limit) return base::NewError(fmt::format("file too large: {}", name));
  fileutil::Fd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!dst) return base::ErrnoError("open " + destination);
  if (::fchmod(dst.get(), 0644) != 0) return base::ErrnoError("chmod " + destination);
  int64_t copied = 0;
  char buf[65536];
  while (copied <= limit) {
    const size_t want = std::min<int64_t>(sizeof buf, limit + 1 - copied);
    const ssize_t n = ::read(src, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + source);
    }
    if (n == 0) break;
    if (int e = fileutil::WriteAll(dst.get(), std::string_view(buf, static_cast<size_t>(n))))
      return base::ErrnoError("write " + destination, e);
    copied += n;
  }
  // The file grew after its size was read.
  if (copied > limit) return base::NewError(fmt::format("file too large: {}", name));
  if (::fsync(dst.get()) != 0) return base::ErrnoError("fsync " + destination);
  if (dst.Close() != 0) return base::ErrnoError("close " + destination);
  return {};
}

// The backups of a replace on the backup road: "<id>.bak-<random>" folders.
std::map<std::string, std::vector<std::string>> backupsByID(
    const std::vector<fileutil::FolderEntry>& entries) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& e : entries) {
    if (!e.is_dir) continue;
    const size_t pos = e.name.find(kBackupInfix);
    if (pos == std::string::npos) continue;
    const std::string id = e.name.substr(0, pos);
    if (!matchThemeID(id) || isReservedThemeID(id)) continue;
    out[id].push_back(e.name);
  }
  return out;
}

// A process that stopped between the two renames of the backup road left the old pack under its
// backup name and no pack in place. A lone backup of a missing pack is moved back, so a crash
// never hides a pack; several backups of one id are left alone (none is known to be the latest).
// The move takes the name only while it is free, so a publisher that got there first wins.
// Returns whether anything was moved.
bool restoreLoneBackups(const std::string& root, const std::vector<fileutil::FolderEntry>& entries,
                        std::string_view only_id = {}) {
  bool moved = false;
  for (const auto& [id, names] : backupsByID(entries)) {
    if (names.size() != 1) continue;
    if (!only_id.empty() && id != only_id) continue;
    const std::string pack = paths::Join({root, id});
    const std::string backup = paths::Join({root, names.front()});
    int err = 0;
    if (lexists(pack, &err) || err != ENOENT) continue;
    if (!lexists(paths::Join({backup, kManifestName}))) continue;
    if (fileutil::RenameNoReplace(backup.c_str(), pack.c_str()) == 0) moved = true;
  }
  return moved;
}

// Brings back the lone backup of one pack whose "theme.json" is missing, so a replace stopped
// between its two moves never makes the pack look absent to a reader or a publisher (a listing
// would bring it back, but a caller may act on the absence first).
void restoreLoneBackupOf(std::string_view id) {
  if (!matchThemeID(id) || isReservedThemeID(id)) return;
  if (lexists(themeManifestPath(id))) return;
  const std::string root = themesRootDir();
  auto entries = fileutil::ListFolder(root);
  if (!entries) return;
  (void)restoreLoneBackups(root, *entries, id);
}

// Removes every backup of one pack. Only for a moment when the pack is in place: its backups
// are then stale (the callers hold the theme lock, so no replace of it is under way), and
// removing them keeps a pack to at most one backup, the one the lone-backup rule can restore.
void removeBackupsOf(const std::string& root, std::string_view id) {
  auto entries = fileutil::ListFolder(root);
  if (!entries) return;
  const auto all = backupsByID(*entries);
  const auto it = all.find(std::string(id));
  if (it == all.end()) return;
  for (const auto& name : it->second) (void)removeTree(paths::Join({root, name}));
}

base::Error checkStagedImages(const std::string& staging, const ThemePackManifest& m) {
  if (m.background && !m.background->image.empty()) {
    if (auto err = validateThemeImageFile(paths::Join({staging, m.background->image}))) return err;
  }
  if (m.taskBackground && !m.taskBackground->image.empty()) {
    if (auto err = validateThemeImageFile(paths::Join({staging, m.taskBackground->image})))
      return err;
  }
  return {};
}

int exchangeNames(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

// The backup road, for file systems that refuse the exchange: the old pack moves to a backup
// name, the staged pack into place, and the backups are removed. The backup name carries a random
// part, so a backup left behind by a stopped process never blocks a later replace; such stale
// backups go first, while the pack is still in place, so a stop after the first move leaves
// exactly one backup.
base::Error replaceThroughBackup(const std::string& root, std::string_view id,
                                 const std::string& staging, const std::string& pack,
                                 const detail::ThemePublishOps& ops) {
  if (lexists(paths::Join({pack, kManifestName}))) removeBackupsOf(root, id);
  auto suffix = randomDecimal();
  if (!suffix) return suffix.error();
  const std::string backup = pack + std::string(kBackupInfix) + *suffix;
  if (int e = fileutil::RenameNoReplace(pack.c_str(), backup.c_str()))
    return renameError(pack, backup, e);
  if (ops.step) ops.step("backed-up");
  if (int e = fileutil::RenameNoReplace(staging.c_str(), pack.c_str())) {
    (void)fileutil::RenameNoReplace(backup.c_str(), pack.c_str());
    return renameError(staging, pack, e);
  }
  if (ops.step) ops.step("moved");
  removeBackupsOf(root, id);
  return {};
}

}  // namespace

std::string themeStatePath() { return paths::Join({paths::MemoryUserDir(), kStateFileName}); }
std::string themesRootDir() { return paths::Join({paths::MemoryUserDir(), "themes"}); }
std::string themeDir(std::string_view id) { return paths::Join({themesRootDir(), id}); }
std::string themeManifestPath(std::string_view id) {
  return paths::Join({themeDir(id), kManifestName});
}

ThemeDesktopState loadThemeDesktopState() {
  ThemeDesktopState unreadable;  // version 2, no active id
  auto bytes = fileutil::ReadRegularFile(themeStatePath());
  if (!bytes) return unreadable;
  auto json = base::ParseJson(*bytes);
  if (!json) return unreadable;
  ThemeDesktopState st;
  st.schemaVersion = 0;
  if (json->is_object()) {
    if (auto it = json->find("schemaVersion"); it != json->end() && !it->is_null()) {
      if (!it->is_number_integer() || *it < INT32_MIN || *it > INT32_MAX) return unreadable;
      st.schemaVersion = it->get<int>();
    }
    if (auto it = json->find("activeThemeId"); it != json->end() && !it->is_null()) {
      if (!it->is_string()) return unreadable;
      st.activeThemeId = trimmed(it->get<std::string>());
    }
  } else if (!json->is_null()) {
    return unreadable;
  }
  if (st.schemaVersion == 0) st.schemaVersion = 1;
  return st;
}

base::Error saveThemeDesktopState(std::string_view activeID) {
  std::string id = trimmed(activeID);
  if (isBuiltinThemeID(id)) id.clear();
  if (auto err = fileutil::MkdirAll(paths::MemoryUserDir(), 0755)) return err;
  base::Json j = base::Json::object();
  j["schemaVersion"] = 2;
  if (!id.empty()) j["activeThemeId"] = id;
  return fileutil::AtomicWriteFile(base::Background(), themeStatePath(), base::IndentJson(j), 0644);
}

std::string resolveActiveThemeID(std::string_view stored) {
  std::string id = trimmed(stored);
  if (id.empty() || isBuiltinThemeID(id)) return "";
  if (isOfficialThemeID(id)) return id;
  // userThemeExists first brings back a pack a stopped replace left under its backup name.
  if (userThemeExists(id) && loadUserThemeManifest(id)) return id;
  return "";
}

base::Result<std::vector<std::string>> listUserThemeIDs() {
  const std::string root = themesRootDir();
  auto entries = fileutil::ListFolder(root);
  if (!entries) {
    if (base::ErrnoOf(entries.error()) == ENOENT) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  if (restoreLoneBackups(root, *entries)) {
    entries = fileutil::ListFolder(root);
    if (!entries) return base::Fail(entries.error());
  }
  std::vector<std::string> ids;
  for (const auto& e : *entries) {
    if (!e.is_dir || !matchThemeID(e.name) || isReservedThemeID(e.name)) continue;
    if (!lexists(paths::Join({root, e.name, kManifestName}))) continue;
    ids.push_back(e.name);
  }
  return ids;
}

bool userThemeExists(std::string_view rawID) {
  const std::string id = trimmed(rawID);
  restoreLoneBackupOf(id);
  return lexists(themeManifestPath(id));
}

base::Result<ThemePackManifest> loadUserThemeManifest(std::string_view rawID) {
  const std::string id = trimmed(rawID);
  if (!matchThemeID(id)) return base::Fail(base::NewError("invalid theme id"));
  if (isReservedThemeID(id))
    return base::Fail(
        base::NewError(fmt::format("built-in theme {} has no user directory", base::Quote(id))));
  restoreLoneBackupOf(id);
  auto bytes = fileutil::ReadRegularFile(themeManifestPath(id));
  if (!bytes) return base::Fail(bytes.error());
  return parseThemePackManifest(*bytes);
}

namespace {

base::Error writeThemeImage(const std::string& dir, std::string_view label, const std::string& name,
                            const themeImageSource& src) {
  std::string bytes;
  if (src.bytes) {
    bytes = *src.bytes;
  } else if (src.path.empty()) {
    return base::NewError(fmt::format("{} image data is required", label));
  } else {
    auto read = readFileBounded(src.path, kThemeImageMaxBytes);
    if (!read) return base::Errorf("read {} image: {}", label, read.error());
    bytes = std::move(*read);
  }
  if (static_cast<int64_t>(bytes.size()) > kThemeImageMaxBytes)
    return base::NewError(fmt::format("{} image exceeds {} bytes", label, kThemeImageMaxBytes));
  const std::string path = paths::Join({dir, name});
  if (auto err = fileutil::AtomicWriteFile(base::Background(), path, bytes, 0644)) return err;
  return validateThemeImageFile(path);
}

base::Result<std::string> makeStageDir() {
  std::string tmp = base::env::Get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string tmpl = paths::Join({tmp, "kestovan-theme-stage-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp " + tmpl));
  return tmpl;
}

}  // namespace

base::Result<std::string> writeThemeStaging(ThemePackManifest m, const themeImageSource& home,
                                            const std::optional<themeImageSource>& task) {
  if (auto err = validateThemePackManifest(m)) return base::Fail(err);
  auto dir = makeStageDir();
  if (!dir) return dir;
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)removeTree(*dir);
    return base::Fail(std::move(err));
  };
  if (m.background && !m.background->image.empty()) {
    if (auto err = writeThemeImage(*dir, "home background", m.background->image, home))
      return fail(err);
  }
  if (m.taskBackground && !m.taskBackground->image.empty()) {
    if (auto err = writeThemeImage(*dir, "task background", m.taskBackground->image,
                                   task.value_or(themeImageSource{})))
      return fail(err);
  }
  const std::string encoded = encodeThemeManifest(m);
  if (encoded.size() > kThemeManifestMaxBytes)
    return fail(
        base::NewError(fmt::format("theme manifest exceeds {} bytes", kThemeManifestMaxBytes)));
  if (auto err = fileutil::AtomicWriteFile(base::Background(), paths::Join({*dir, kManifestName}),
                                           encoded, 0644))
    return fail(err);
  return dir;
}

base::Error publishThemeDir(std::string_view id, const std::string& source, bool replace) {
  return detail::publishThemeDirWith(id, source, replace, {});
}

namespace detail {

base::Error publishThemeDirWith(std::string_view rawID, const std::string& source, bool replace,
                                const ThemePublishOps& ops) {
  const std::string id = trimmed(rawID);
  if (!matchThemeID(id)) return base::NewError("invalid theme id");
  if (isReservedThemeID(id)) return base::NewError("built-in themes cannot be overwritten");
  auto existsRefusal = [&] {
    return base::NewError(
        fmt::format("theme {} already exists (set replace to overwrite)", base::Quote(id)));
  };
  restoreLoneBackupOf(id);
  if (!replace && userThemeExists(id)) return existsRefusal();
  const std::string root = themesRootDir();
  if (auto err = fileutil::MkdirAll(root, 0755)) return err;

  auto suffix = randomDecimal();
  if (!suffix) return suffix.error();
  const std::string staging = paths::Join({root, fmt::format(".staging-{}-{}", id, *suffix)});
  if (::mkdir(staging.c_str(), 0755) != 0) return base::ErrnoError("mkdir " + staging);
  // From here on the staging folder goes on every return; after a swap it holds the old pack.
  struct StagingCleanup {
    const std::string& path;
    ~StagingCleanup() { (void)removeTree(path); }
  } cleanup{staging};

  if (auto err = copyThemeTree(source, staging)) return err;
  auto bytes = fileutil::ReadRegularFile(paths::Join({staging, kManifestName}));
  if (!bytes) return bytes.error();
  auto manifest = parseThemePackManifest(*bytes);
  if (!manifest) return manifest.error();
  if (manifest->id != id)
    return base::NewError(fmt::format("theme id mismatch: manifest {} vs directory {}",
                                      base::Quote(manifest->id), base::Quote(id)));
  if (auto err = checkStagedImages(staging, *manifest)) return err;
  if (ops.step) ops.step("staged");

  const std::string pack = paths::Join({root, id});
  // Two tries: a pack that appears or vanishes between the look and the move sends the publish
  // down the other road once. Every success removes the pack's backups: they are stale now.
  base::Error lastErr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int look = 0;
    if (!lexists(pack, &look)) {
      if (look != ENOENT) return base::ErrnoError("lstat " + pack, look);
      // A new pack takes its name only while the name is free, so of two publishers of one id
      // the second learns that it lost.
      const int e = fileutil::RenameNoReplace(staging.c_str(), pack.c_str());
      if (e == 0) {
        if (ops.step) ops.step("published");
        removeBackupsOf(root, id);
        return {};
      }
      if (e != EEXIST && e != ENOTEMPTY) return renameError(staging, pack, e);
      if (!replace) return existsRefusal();
      lastErr = renameError(staging, pack, e);
      continue;
    }
    // Another publisher may have put a complete pack in place since the first look.
    if (!replace && userThemeExists(id)) return existsRefusal();
    // Replacing: the staged folder and the pack change places in one step, so the store never
    // lacks the pack; the old one, now under the staging name, goes with the staging folder.
    const int e = ops.exchange ? ops.exchange(staging, pack) : exchangeNames(staging, pack);
    if (e == 0) {
      if (ops.step) ops.step("exchanged");
      removeBackupsOf(root, id);
      return {};
    }
    if (e == ENOENT) {
      lastErr = renameError(staging, pack, e);
      continue;
    }
    if (e == EINVAL || e == ENOSYS) return replaceThroughBackup(root, id, staging, pack, ops);
    return renameError(staging, pack, e);
  }
  // Both tries met the other road: the pack kept appearing and vanishing.
  if (!replace) return existsRefusal();
  return lastErr;
}

}  // namespace detail

base::Error copyThemeTree(const std::string& source, const std::string& destination) {
  auto abs = paths::Abs(source);
  if (!abs) return abs.error();
  fileutil::Fd dir(::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!dir) return base::ErrnoError("open " + *abs);
  fileutil::Fd listing(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) return base::ErrnoError("dup " + *abs);
  auto entries = fileutil::ReadDirEntries(std::move(listing), *abs);
  if (!entries) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    struct stat st {};
    if (::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::ErrnoError("lstat " + paths::Join({*abs, e.name}));
    if (S_ISLNK(st.st_mode)) return base::NewError("theme package must not contain symlinks");
    if (S_ISDIR(st.st_mode)) return base::NewError("theme package must not contain subdirectories");
    const std::string target = paths::Join({destination, e.name});
    if (!pathIsInside(destination, target)) return base::NewError("theme path escapes destination");
    // Opened beside the look, without following a link that took the entry's place meanwhile.
    const std::string from = paths::Join({*abs, e.name});
    fileutil::Fd src(
        ::openat(dir.get(), e.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!src) {
      if (errno == ELOOP) return base::NewError("theme package must not contain symlinks");
      return base::ErrnoError("open " + from);
    }
    if (auto err = copyOpenedLimited(src.get(), from, target, kThemeCopyFileLimit)) return err;
  }
  return {};
}

base::Error copyFileLimited(const std::string& source, const std::string& destination,
                            int64_t limit) {
  fileutil::Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!src) return base::ErrnoError("open " + source);
  return copyOpenedLimited(src.get(), source, destination, limit);
}

bool pathIsInside(std::string_view root, std::string_view path) {
  auto absRoot = paths::Abs(root);
  auto absPath = paths::Abs(path);
  if (!absRoot || !absPath) return false;
  auto rel = paths::Rel(*absRoot, *absPath);
  if (!rel) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

base::Error deleteUserTheme(std::string_view rawID) {
  const std::string id = trimmed(rawID);
  if (!matchThemeID(id)) return base::NewError("invalid theme id");
  if (isReservedThemeID(id)) return base::NewError("built-in themes cannot be deleted");
  const std::string root = themesRootDir();
  const std::string dir = themeDir(id);
  if (!pathIsInside(root, dir))
    return base::NewError("refusing to delete path outside themes root");
  // Backups of this pack left by a stopped replace: a lone one of a missing pack is the pack
  // (listing would bring it back), and every one must go before the pack does, or a later
  // listing would bring an old version of a deleted pack back.
  std::vector<std::string> backups;
  if (auto entries = fileutil::ListFolder(root)) {
    if (restoreLoneBackups(root, *entries, id)) entries = fileutil::ListFolder(root);
    if (entries) {
      auto all = backupsByID(*entries);
      if (auto it = all.find(id); it != all.end()) backups = it->second;
    }
  }
  int err = 0;
  if (!lexists(dir, &err)) {
    if (err == ENOENT) return base::NewError(fmt::format("theme {} not found", base::Quote(id)));
    return base::ErrnoError("lstat " + dir, err);
  }
  for (const auto& name : backups) (void)removeTree(paths::Join({root, name}));
  return removeTree(dir);
}

base::Result<std::string> themeFileDigest(const std::string& path) {
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(base::ErrnoError("open " + path));
  return themeFdDigest(fd.get(), path);
}

base::Result<std::string> themeFdDigest(int fd, const std::string& path) {
  base::Sha256Hasher h;
  int64_t total = 0;
  char buf[65536];
  while (total < kThemeDigestMaxBytes) {
    const size_t want = std::min<int64_t>(sizeof buf, kThemeDigestMaxBytes - total);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path));
    }
    if (n == 0) break;
    h.Write(std::string_view(buf, static_cast<size_t>(n)));
    total += n;
  }
  const auto sum = h.Sum();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 8));
}

namespace {

// The trimmed id of a user pack and the last element of an image name, both checked.
base::Result<std::pair<std::string, std::string>> checkedImageRef(std::string_view rawID,
                                                                  std::string_view rawName) {
  std::string id = trimmed(rawID);
  std::string name = paths::Base(base::TrimUnicodeSpace(rawName));
  if (!matchThemeID(id) || isReservedThemeID(id))
    return base::Fail(base::NewError("invalid theme id"));
  if (!matchThemeImageName(name)) return base::Fail(base::NewError("invalid image name"));
  return std::make_pair(std::move(id), std::move(name));
}

}  // namespace

base::Result<std::string> resolveThemeImageAbs(std::string_view rawID, std::string_view rawName) {
  auto ref = checkedImageRef(rawID, rawName);
  if (!ref) return base::Fail(ref.error());
  const auto& [id, name] = *ref;
  const std::string dir = themeDir(id);
  const std::string path = paths::Join({dir, name});
  auto escapes = [] { return base::Fail(base::NewError("image path escapes theme directory")); };
  if (!pathIsInside(dir, path)) return escapes();
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    if (errno == ENOENT) return path;
    return base::Fail(base::ErrnoError("realpath " + path));
  }
  std::string realDir = dir;
  char dirBuf[PATH_MAX];
  if (::realpath(dir.c_str(), dirBuf) != nullptr) realDir = dirBuf;
  if (!pathIsInside(realDir, resolved)) return escapes();
  return std::string(resolved);
}

base::Result<userThemeImageDir> openUserThemeImageDir(std::string_view rawID,
                                                      std::string_view rawName) {
  auto ref = checkedImageRef(rawID, rawName);
  if (!ref) return base::Fail(ref.error());
  auto& [id, name] = *ref;
  // The themes folder itself may be reached through links of the user's own state folder; from
  // there on nothing is followed.
  const std::string root = themesRootDir();
  fileutil::Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return base::Fail(base::ErrnoError("open " + root));
  const std::string dir = paths::Join({root, id});
  fileutil::Fd dirFd(
      ::openat(rootFd.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return base::Fail(base::ErrnoError("open " + dir));
  std::string path = paths::Join({dir, name});
  return userThemeImageDir{std::move(dirFd), std::move(name), std::move(path)};
}

base::Result<openedThemeImage> openThemeImageAt(int dir, const std::string& name,
                                                const std::string& path) {
  openedThemeImage out;
  out.fd.Reset(
      ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!out.fd) return base::Fail(base::ErrnoError("open " + path));
  if (::fstat(out.fd.get(), &out.st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  if (!S_ISREG(out.st.st_mode))
    return base::Fail(base::Errorf("read {}: {}", path, fileutil::ErrNotRegularFile));
  return out;
}

std::string randomThemeSuffix() { return std::to_string(::getpid()); }

}  // namespace kestovan::desktop
