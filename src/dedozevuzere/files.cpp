/*
 * Reads, writes, creates, locks and removes the files of one store folder, working from an open
 * descriptor of that folder. StoreRoot::Open supplies the root, and the other methods take names
 * relative to it, going through root_ or through the *at calls on an open folder. Most failures
 * become an error made of the operation, the path and errno. WriteFileAtomic swaps in a finished
 * file, so a reader sees the old or the new content, and WriteJSONFile builds on it;
 * WriteFileInPlace changes the file itself.
 */
#include "dedozevuzere/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "dedozevuzere/records.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::dedozevuzere::detail {
namespace {

// The default err is read from errno at the call, so nothing that may change errno can stand
// between the failed call and this one; otherwise the saved value has to be passed.
base::Error filesErrno(std::string_view op, std::string_view rel, int err = errno) {
  return base::ErrnoError(fmt::format("{} {}", op, rel), err);
}

// Removes everything inside the open folder dir, following no link.
base::Error filesRemoveContents(int dir, const std::string& shown) {
  // The listing takes over the descriptor it is given, and dir is still needed for the openat and
  // unlinkat calls below, so a duplicate is handed over.
  fileutil::Fd listed(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!listed) return filesErrno("dup", shown);
  auto entries = fileutil::ReadDirEntries(std::move(listed), shown);
  if (!entries) return entries.error();
  for (const fileutil::DirEntry& e : *entries) {
    const std::string path = shown + "/" + e.name;
    if (e.is_dir) {
      // O_NOFOLLOW makes the open fail if the entry was replaced by a link after the listing, so
      // the removal cannot wander into another tree.
      fileutil::Fd sub(
          ::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        // An entry that has vanished meanwhile is what was wanted, so ENOENT is no failure here or
        // in the removals below.
        if (errno == ENOENT) continue;
        return filesErrno("open", path);
      }
      // The contents go first because AT_REMOVEDIR removes only an empty folder. One descriptor
      // stays open for each level of depth.
      if (base::Error err = filesRemoveContents(sub.get(), path)) return err;
      if (::unlinkat(dir, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return filesErrno("remove", path);
      }
    } else if (::unlinkat(dir, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      return filesErrno("remove", path);
    }
  }
  return {};
}

}  // namespace

// "a/b/c" gives {"a/b", "c"}; a plain "c" gives {".", "c"}, so the first part can be opened as a
// folder in both cases.
std::pair<std::string, std::string> SplitRel(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

base::Result<StoreRoot> StoreRoot::Open(const std::string& dir) {
  std::optional<fileutil::ConfinedRoot> root = fileutil::ConfinedRoot::Open(dir);
  if (!root) return base::Fail(filesErrno("open", dir));
  return StoreRoot(std::move(*root));
}

base::Result<std::string> StoreRoot::ReadFile(const std::string& rel) const {
  fileutil::Fd fd = root_.OpenWith(rel, O_RDONLY | O_NOCTTY);
  if (!fd) return base::Fail(filesErrno("open", rel));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      return base::Fail(filesErrno("read", rel));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

base::Error StoreRoot::WriteFileAtomic(const std::string& rel, std::string_view data,
                                       mode_t mode) const {
  const auto [dir_rel, name] = SplitRel(rel);
  // The temporary file is made and renamed through this one descriptor. Both names are thus in the
  // same folder, as an atomic rename needs, even if the folder is moved meanwhile.
  fileutil::Fd dir = root_.OpenDir(dir_rel);
  if (!dir) return filesErrno("open", dir_rel);
  base::Result<std::string> suffix = generateCreateToken();  // 32 random hex digits
  if (!suffix) return suffix.error();
  // For "a/b.json" this is ".b.json.tmp-" and 12 hex digits. O_EXCL below makes a clash an error
  // instead of writing into another writer's file.
  const std::string tmp = "." + name + ".tmp-" + suffix->substr(0, 12);
  fileutil::Fd fd(
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return filesErrno("create temporary file for", rel);
  // err is passed in because the unlinkat may overwrite errno before the message is built.
  const auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return filesErrno(op, rel, err);
  };
  if (const int err = fileutil::WriteAll(fd.get(), data)) return fail("write", err);
  // The data must reach the disk before the rename; otherwise a system crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    return fail("rename", errno);
  }
  return {};
}

base::Error StoreRoot::WriteFileInPlace(const std::string& rel, std::string_view data,
                                        mode_t mode) const {
  // O_TRUNC empties the file at once, so a failure further on leaves it short. An existing file
  // keeps its identity and permissions; mode counts only when it is created.
  fileutil::Fd fd = root_.OpenWith(rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, mode);
  if (!fd) return filesErrno("open", rel);
  if (const int err = fileutil::WriteAll(fd.get(), data)) return filesErrno("write", rel, err);
  // Some file systems report a failed write only on close, so its result is checked.
  if (fd.Close() != 0) return filesErrno("close", rel);
  return {};
}

base::Result<fileutil::Fd> StoreRoot::OpenAppend(const std::string& rel) const {
  // With O_APPEND each write goes to the current end of the file, even when others append to it
  // too.
  fileutil::Fd fd = root_.OpenWith(rel, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0644);
  if (!fd) return base::Fail(filesErrno("open", rel));
  return fd;
}

// Works from the deepest folder upwards: for "a/b/c" with only "a" present, it recurses to "a/b",
// which finds "a" and makes "b", and then "c" is made. The recursion stops at a folder that exists
// or at the root.
base::Error StoreRoot::MkdirAll(const std::string& rel, mode_t mode) const {
  struct stat st {};
  if (root_.Stat(rel, &st)) {
    if (S_ISDIR(st.st_mode)) return {};
    return filesErrno("mkdir", rel, ENOTDIR);
  }
  if (errno != ENOENT) return filesErrno("mkdir", rel);
  const auto [parent, name] = SplitRel(rel);
  if (parent != ".") {
    if (base::Error err = MkdirAll(parent, mode)) return err;
  }
  fileutil::Fd dir = root_.OpenDir(parent == "." ? "." : parent);
  if (!dir) return filesErrno("open", parent);
  // Another process may create the folder between the Stat and this call, so EEXIST counts as
  // success.
  if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
    return filesErrno("mkdir", rel);
  }
  return {};
}

// Returns the bare errno, and unlike MkdirAll it reports EEXIST, so the caller can tell whether it
// made the folder itself.
int StoreRoot::MkdirName(const std::string& name, mode_t mode) const {
  return ::mkdirat(root_.DirFd(), name.c_str(), mode) == 0 ? 0 : errno;
}

base::Error StoreRoot::RemoveAll(const std::string& name) const {
  struct stat st {};
  // A link is looked at itself, not its target, so a link to a folder takes the unlink branch
  // below and the target is left alone.
  if (::fstatat(root_.DirFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return filesErrno("lstat", name);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(root_.DirFd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return filesErrno("remove", name);
    }
    return {};
  }
  fileutil::Fd dir(
      ::openat(root_.DirFd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return filesErrno("open", name);
  }
  if (base::Error err = filesRemoveContents(dir.get(), name)) return err;
  if (::unlinkat(root_.DirFd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return filesErrno("remove", name);
  }
  return {};
}

bool StoreRoot::LstatName(const std::string& name, struct stat* st) const {
  return ::fstatat(root_.DirFd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

base::Error WriteJSONFile(const StoreRoot& root, const std::string& rel, const base::Json& v) {
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  if (base::Error err = root.WriteFileAtomic(rel, base::WriteJson(v, opts), 0644)) {
    return base::Errorf("dedozevuzere: write {}: {}", rel, err);
  }
  return {};
}

base::Result<base::Json> ReadJSONFile(const StoreRoot& root, const std::string& rel) {
  base::Result<std::string> data = root.ReadFile(rel);
  // The error is rebuilt with its errno kept, so a caller can still tell a missing file from other
  // failures.
  if (!data) return base::Fail(base::ErrnoError("read " + rel, base::ErrnoOf(data.error())));
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(fileutil::encoding::DecodeToUTF8(*data));
  if (!v) return base::Fail(base::Errorf("parse {}: {}", rel, v.error()));
  return v;
}

// Waits until the exclusive lock is free. The lock belongs to the returned descriptor and ends
// when that is closed, so the caller must keep it for as long as the folder is to stay locked. It
// holds back only those who also use flock.
base::Result<fileutil::Fd> StoreRoot::LockFolder(const std::string& rel) const {
  fileutil::Fd dir = root_.OpenDir(rel);
  if (!dir) return base::Fail(filesErrno("open", rel));
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(filesErrno("flock", rel));
  }
  return dir;
}

}  // namespace kestovan::dedozevuzere::detail
