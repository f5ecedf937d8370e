// File-system steps of a repair that never replace, truncate or delete a node: a node is moved
// aside to a fresh name in its own folder, and put back only where nothing has appeared since.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "repair/repair.h"

namespace kestovan::repair {

namespace {

constexpr int kCleanupAttempts = 16;

// A failed rename: "rename <from> <to>: <cause>", with the errno kept in its cause, and whether the
// source was found missing (ENOENT also names a missing destination folder).
class repairRenameError final : public base::ErrorObject {
 public:
  repairRenameError(base::Error cause, bool source_missing)
      : cause_(std::move(cause)), source_missing_(source_missing) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  bool source_missing() const { return source_missing_; }

 private:
  base::Error cause_;
  bool source_missing_;
};

// Makes a rename durable before reporting it done (the write-through of the move).
void syncFolder(const std::string& dir) {
  fileutil::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

const base::Error errNoCleanupPath =
    base::NewError("remove repair node: cannot allocate cleanup path");

}  // namespace

base::Error renameRepairNodeNoReplace(const std::string& from, const std::string& to) {
  // RenameNoReplace never copies: across file systems it fails with EXDEV.
  if (const int code = fileutil::RenameNoReplace(from.c_str(), to.c_str()); code != 0) {
    bool source_missing = false;
    if (code == ENOENT) {
      struct stat st {};
      source_missing = ::lstat(from.c_str(), &st) != 0 && errno == ENOENT;
    }
    return base::MakeError<repairRenameError>(
        base::ErrnoError(fmt::format("rename {} {}", from, to), code), source_missing);
  }
  const std::string from_dir = paths::Dir(from);
  const std::string to_dir = paths::Dir(to);
  syncFolder(to_dir);
  if (from_dir != to_dir) syncFolder(from_dir);
  return base::Error();
}

bool isRepairDestinationExists(const base::Error& err) {
  if (base::As<repairRenameError>(err) == nullptr) return false;
  const int code = base::ErrnoOf(err);
  return code == EEXIST || code == ENOTEMPTY;
}

bool isRepairSourceMissing(const base::Error& err) {
  const auto* rename = base::As<repairRenameError>(err);
  return rename != nullptr && rename->source_missing();
}

base::Result<std::string> moveRepairNodeToUniqueCleanup(const std::string& path,
                                                        base::Clock& clock) {
  for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
            .count();
    std::string cleanup = fmt::format("{}.kestovan-cleanup-{}-{}", path, ns, attempt);
    base::Error err = renameRepairNodeNoReplace(path, cleanup);
    if (!err) return cleanup;
    if (isRepairSourceMissing(err)) return std::string();
    if (!isRepairDestinationExists(err)) return base::Fail(err);
  }
  return base::Fail(errNoCleanupPath);
}

base::Error restoreRepairNodeIfAbsent(const std::string& displaced, const std::string& original) {
  if (base::Error err = renameRepairNodeNoReplace(displaced, original)) {
    return base::Errorf("restore repair target: {}", err);
  }
  return base::Error();
}

base::Result<fileutil::Fd> openRepairRegularRead(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it changes nothing for a file.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd) return fd;
  int err = errno;
  if (err == ELOOP) {
    // The final element is a link: open the link itself, as the name denotes it, for the caller to
    // inspect (an O_PATH descriptor serves fstat and cannot be read).
    fd.Reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    err = errno;
  }
  return base::Fail(base::ErrnoError("open " + path, err));
}

bool repairNodeInsideResolvedRoot(std::string_view root_path, std::string_view node_path) {
  const std::string_view root_trimmed = base::TrimUnicodeSpace(root_path);
  const std::string_view node_trimmed = base::TrimUnicodeSpace(node_path);
  if (root_trimmed.empty() || node_trimmed.empty()) return false;
  const std::string root = paths::CleanPath(root_trimmed);
  const std::string node = paths::CleanPath(node_trimmed);
  if (root == "." || node == ".") return false;

  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto resolved_root = evalRepairSymlinks(root);
  if (!resolved_root) return false;
  auto resolved_dir = evalRepairSymlinks(paths::Dir(node));
  if (!resolved_dir) return false;
  auto rel = paths::Rel(*resolved_root, paths::Join({*resolved_dir, paths::Base(node)}));
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

base::Result<std::string> hashFile(const std::string& path) {
  // O_NONBLOCK: a pipe put in the file's place is read as empty rather than waited on.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return base::Fail(base::ErrnoError("open " + path, err));
  }
  base::Sha256Hasher hasher;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    hasher.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  const auto sum = hasher.Sum();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

}  // namespace kestovan::repair
