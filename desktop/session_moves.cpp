/*
 * Moves a path by rename and, only when that reports EXDEV, by a recursive copy that ends in
 * deleting the source. movePathIfExists looks at the source, makes the destination's parents,
 * tries the rename, and hands over to copyAndRemove after a check of what is in the way. There
 * copyPath picks a copier by file type, and copyDir calls copyPath again for its entries.
 * Low-level calls give back plain errno values, which the move functions turn into base::Error
 * with the call and path in the text. ENOENT on the source counts as success at each level.
 */
#include "desktop/session_moves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// The permission bits with setuid, setgid and sticky, without the file type: a st_mode of 0100640
// becomes 0640.
constexpr mode_t kPermBits = 07777;

std::string childPath(const std::string& dir, const std::string& name) {
  return paths::Join({dir, name});
}

// What rename(2) would say about the destination when the source cannot be renamed onto it:
// a folder is replaced only by a folder, and only while it is empty. 0 when nothing is in the
// way (or a file that the move may replace).
int renameTargetConflict(sessionMoveFS& fs, const std::string& destination, bool sourceIsDir) {
  struct stat st {};
  if (fs.lstat(destination, st) != 0) return 0;  // missing, or the copy itself reports it
  const bool destIsDir = S_ISDIR(st.st_mode);
  // A file moved onto a folder gives EISDIR, onto another file 0; a folder onto a file falls to
  // the next line and gives ENOTDIR.
  if (!sourceIsDir) return destIsDir ? EISDIR : 0;
  if (!destIsDir) return ENOTDIR;
  std::vector<std::string> names;
  if (int e = fs.readDir(destination, names); e != 0) return e;
  return names.empty() ? 0 : ENOTEMPTY;
}

}  // namespace

// ---- the real calls

int sessionMoveFS::lstat(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

int sessionMoveFS::mkdir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

int sessionMoveFS::chmod(const std::string& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int sessionMoveFS::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int sessionMoveFS::readDir(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  // O_NONBLOCK: a FIFO put in the folder's place fails instead of blocking.
  fileutil::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return errno;
  // From here the stream owns the descriptor and closedir closes it; without the release it would
  // be closed twice.
  fd.Release();
  int failed = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      failed = errno;
      break;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return failed;
}

int sessionMoveFS::openRead(const std::string& path, fileutil::Fd& out) {
  // O_NOFOLLOW makes a link at the end of the path fail, and O_NONBLOCK keeps the open of a FIFO
  // without a writer from hanging, so that the type check below can turn it away.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno;
  // The entry was a regular file when it was looked at; it must still be one.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out = std::move(fd);
  return 0;
}

int sessionMoveFS::createFile(const std::string& path, mode_t mode, fileutil::Fd& out) {
  fileutil::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return errno;
  // The umask must not narrow the bits the file had at its source.
  if (::fchmod(fd.get(), mode) != 0) return errno;
  out = std::move(fd);
  return 0;
}

int sessionMoveFS::copyContent(int from, int to) {
  // With this 64 KiB buffer, a file of 150000 bytes typically takes reads of 65536, 65536 and
  // 18928 bytes, then one of 0 that ends the loop.
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (int e = fileutil::WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(n)));
        e != 0) {
      return e;
    }
  }
}

int sessionMoveFS::closeFile(fileutil::Fd& f) { return f.Close() == 0 ? 0 : errno; }

int sessionMoveFS::readLink(const std::string& path, std::string& target) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    // readlink cuts off silently, so a full buffer may hold a shortened target. A target of 256
    // bytes fills the first buffer and is read again with 512; only a result shorter than the
    // buffer is accepted.
    if (static_cast<size_t>(n) < buf.size()) {
      target.assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int sessionMoveFS::symlink(const std::string& target, const std::string& path) {
  return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : errno;
}

int sessionMoveFS::removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

void sessionMoveFS::pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

sessionMoveFS& realSessionMoveFS() {
  static sessionMoveFS fs;
  return fs;
}

// ---- moving

base::Error makeDirAll(sessionMoveFS& fs, const std::string& path, mode_t mode) {
  // These end the recursion up through the parents.
  if (path.empty() || path == "/" || path == ".") return {};
  struct stat st {};
  int e = fs.lstat(path, st);
  if (e == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, ENOTDIR);
  }
  if (e != ENOENT) return base::ErrnoError("lstat " + path, e);
  // Recursion stops at the nearest existing ancestor. For /a/b/c with only /a present, /a/b is
  // made first with 0755, then /a/b/c with mode.
  if (base::Error err = makeDirAll(fs, paths::Dir(path), 0755)) return err;
  e = fs.mkdir(path, mode);
  // Someone else may have created the folder between the lstat and the mkdir; that is as good as
  // having made it here.
  if (e == EEXIST && fs.lstat(path, st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (e != 0) return base::ErrnoError("mkdir " + path, e);
  return {};
}

bool sourcePathMissing(sessionMoveFS& fs, std::string_view path) {
  if (base::TrimSpace(path).empty()) return true;
  struct stat st {};
  // Only ENOENT counts as missing. Any other failure, such as EACCES, leaves the question open,
  // and copyAndRemove must not drop a partial copy on that ground.
  return fs.lstat(std::string(path), st) == ENOENT;
}

base::Error movePathIfExists(sessionMoveFS& fs, std::string_view source,
                             std::string_view destination) {
  if (base::TrimSpace(source).empty()) return {};
  const std::string src(source);
  const std::string dst(destination);
  struct stat st {};
  // Looked at before any folder is made, so a missing source leaves no empty parents behind. The
  // type found here also serves the conflict check below.
  if (int e = fs.lstat(src, st); e != 0) {
    if (e == ENOENT) return {};
    return base::ErrnoError("lstat " + src, e);
  }
  if (base::Error err = makeDirAll(fs, paths::Dir(dst), 0755)) return err;
  const int e = fs.rename(src, dst);
  if (e == 0) return {};
  // The source may have vanished since the lstat, so this is asked before the rename's error is
  // reported.
  if (sourcePathMissing(fs, src)) return {};
  if (e != EXDEV) return base::ErrnoError("rename " + src + " " + dst, e);
  // Across devices: copied and deleted, refusing what the rename would have refused.
  if (int conflict = renameTargetConflict(fs, dst, S_ISDIR(st.st_mode)); conflict != 0) {
    return base::ErrnoError("rename " + src + " " + dst, conflict);
  }
  return copyAndRemove(fs, src, dst);
}

base::Error movePathIfExists(std::string_view source, std::string_view destination) {
  return movePathIfExists(realSessionMoveFS(), source, destination);
}

base::Error copyAndRemove(sessionMoveFS& fs, const std::string& source,
                          const std::string& destination) {
  if (base::Error err = copyPath(fs, source, destination)) {
    // A copy that failed because its source went away leaves a partial copy at best: the move
    // is done, without it.
    if (sourcePathMissing(fs, source)) {
      (void)fs.removeAll(destination);
      return {};
    }
    return err;
  }
  // A copy that went through may be the only one left when the source is gone by now: it stays.
  fs.pause(std::chrono::milliseconds(10));
  // Reached only after a copy without error. If the removal fails, the destination keeps its full
  // copy while the source may be partly deleted.
  if (int e = fs.removeAll(source); e != 0) return base::ErrnoError("remove " + source, e);
  return {};
}

base::Error copyPath(sessionMoveFS& fs, const std::string& source, const std::string& destination) {
  struct stat st {};
  if (int e = fs.lstat(source, st); e != 0) {
    // An entry that vanished after its folder was listed is skipped, and copyDir goes on with the
    // next name.
    if (e == ENOENT) return {};
    return base::ErrnoError("lstat " + source, e);
  }
  if (S_ISLNK(st.st_mode)) return copySymlink(fs, source, destination);
  if (S_ISDIR(st.st_mode)) return copyDir(fs, source, destination, st.st_mode & kPermBits);
  if (S_ISREG(st.st_mode)) return copyFile(fs, source, destination, st.st_mode & kPermBits);
  return base::NewError("unsupported file type in rename fallback: " + source);
}

base::Error copyDir(sessionMoveFS& fs, const std::string& source, const std::string& destination,
                    mode_t mode) {
  // Writable for the copy; the folder gets its own bits once its entries are in.
  if (base::Error err = makeDirAll(fs, destination, mode | 0700)) return err;
  std::vector<std::string> names;
  if (int e = fs.readDir(source, names); e != 0) {
    // The folder went away between copyPath's lstat and this listing, so the one just made for it
    // is taken back.
    if (e == ENOENT) {
      (void)fs.removeAll(destination);
      return {};
    }
    return base::ErrnoError("open " + source, e);
  }
  for (const std::string& name : names) {
    if (base::Error err = copyPath(fs, childPath(source, name), childPath(destination, name))) {
      return err;
    }
  }
  if (int e = fs.chmod(destination, mode); e != 0) {
    return base::ErrnoError("chmod " + destination, e);
  }
  return {};
}

base::Error copyFile(sessionMoveFS& fs, const std::string& source, const std::string& destination,
                     mode_t mode) {
  fileutil::Fd in;
  if (int e = fs.openRead(source, in); e != 0) {
    if (e == ENOENT) return {};
    return base::ErrnoError("open " + source, e);
  }
  struct stat st {};
  // A link or file in the way is replaced, as a rename replaces it.
  if (fs.lstat(destination, st) == 0 && S_ISLNK(st.st_mode)) (void)fs.removeAll(destination);
  fileutil::Fd out;
  if (int e = fs.createFile(destination, mode, out); e != 0) {
    return base::ErrnoError("open " + destination, e);
  }
  const int copied = fs.copyContent(in.get(), out.get());
  // Closed explicitly because a write error may surface only at close, and the source is deleted
  // once this copy reports success. A copy error takes precedence over a close error.
  const int closed = fs.closeFile(out);
  if (copied != 0) return base::ErrnoError("copy " + source + " " + destination, copied);
  if (closed != 0) return base::ErrnoError("close " + destination, closed);
  return {};
}

base::Error copySymlink(sessionMoveFS& fs, const std::string& source,
                        const std::string& destination) {
  std::string target;
  if (int e = fs.readLink(source, target); e != 0) {
    if (e == ENOENT) return {};
    return base::ErrnoError("readlink " + source, e);
  }
  struct stat st {};
  // symlink does not replace an existing entry, so a file or link is removed first. A folder is
  // left alone and makes the call below fail with EEXIST.
  if (fs.lstat(destination, st) == 0 && !S_ISDIR(st.st_mode)) (void)fs.removeAll(destination);
  if (int e = fs.symlink(target, destination); e != 0) {
    return base::ErrnoError("symlink " + destination, e);
  }
  return {};
}

}  // namespace kestovan::desktop
