/*
 * Writes files by preparing the full content in a temporary file in the target's folder and only
 * then giving it the target's name. A replacing write goes through prepareTemp, which creates
 * missing folders and calls WriteTempFile, and then through detail::ReplaceFileWith, which
 * renames, pauses and retries. AtomicCreateFile shares the first half but publishes with a hard
 * link, which cannot replace an existing file. Errno is passed along as a plain value, taken
 * before any cleanup call can overwrite it. Whoever holds a temporary file when a step fails also
 * unlinks it.
 */
#include "fileutil/atomic.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include "base/context.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::fileutil {

namespace {

using namespace std::chrono_literals;

// Counts pauses, not attempts: 12 pauses allow 13 renames. With pauses of 20, 40, up to 240 ms, a
// target that stays busy delays the caller by 1560 ms before the error comes back.
constexpr int kMaxRenameRetries = 12;
constexpr auto kRenamePause = 20ms;

base::Error osError(std::string_view op, const std::string& path, int code,
                    const std::string& path2 = {}) {
  if (path2.empty()) return base::ErrnoError(fmt::format("{} {}", op, path), code);
  return base::ErrnoError(fmt::format("{} {} {}", op, path, path2), code);
}

// Gives 1 to 10 digits without zero padding. Each thread has its own generator, so no lock is
// needed. Uniqueness is not promised here; O_EXCL in WriteTempFile detects a clash.
std::string randomDigits() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10'000'000'000ULL);
}

// A write may accept only part of the data, so the loop drops the accepted bytes and goes on with
// the rest. Under a 1024 byte file size limit, 4096 bytes give one write of 1024 and then a
// failure with EFBIG. EINTR means nothing was written, so the same range is tried again.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

// Makes a directory entry change durable. Failures are not reported: the rename itself has
// already happened and callers cannot undo it.
void syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Writes data into a new ".atomic-*.tmp" file beside path with the given mode, fsynced and closed.
base::Result<std::string> prepareTemp(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = paths::Dir(path);
  // Folders follow the file's privacy: 0644 & 0077 is 0044, so they get 0755, while 0600 gives 0
  // and 0700. The umask still applies to these folder modes.
  mode_t dir_mode = (mode & 0077) != 0 ? 0755 : 0700;
  if (base::Error err = MkdirAll(dir, dir_mode)) {
    return base::Fail(base::Errorf("create dir for {}: {}", path, err));
  }
  auto tmp = WriteTempFile(dir, ".atomic-", ".tmp", data, mode);
  if (!tmp) {
    // The step name becomes the first word of the message, as in "fsync tmp for <path>: ...", so
    // renaming a step changes the texts callers see.
    return base::Fail(base::Errorf("{} tmp for {}: {}", tmp.error().step, path, tmp.error().cause));
  }
  return std::move(*tmp);
}

}  // namespace

tl::expected<std::string, TempWriteFailure> WriteTempFile(const std::string& dir,
                                                          std::string_view prefix,
                                                          std::string_view suffix,
                                                          std::string_view data, mode_t mode) {
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = fmt::format("{}/{}{}{}", dir, prefix, randomDigits(), suffix);
    // O_EXCL refuses any existing name, even a dangling link, so another writer's file is never
    // opened. The file starts as 0600 whatever mode asks for, so a wider mode takes effect only
    // once the content is complete.
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Only a name clash is worth another draw. Any other errno, such as ENOENT for a missing
    // folder, would repeat for every name.
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return tl::unexpected(TempWriteFailure{"create", osError("open", tmp, errno)});
  // The cause is built from errno before this lambda runs, so the unlink in it cannot change the
  // reported error.
  auto fail = [&](std::string_view step, base::Error cause) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return tl::unexpected(TempWriteFailure{step, std::move(cause)});
  };
  if (base::Error err = writeAll(fd.get(), data, tmp)) return fail("write", err);
  if (::fsync(fd.get()) != 0) return fail("fsync", osError("fsync", tmp, errno));
  // Unlike the mode given to open, fchmod is not filtered by the umask, so the file ends with
  // exactly these bits.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail("chmod", osError("chmod", tmp, errno));
  // Closed explicitly because close can itself report a failed write, which has to stop the file
  // from being published.
  if (fd.Close() != 0) return fail("close", osError("close", tmp, errno));
  return tmp;
}

// Works from the top down: for "a/b/c" it recurses to "a", then creates "a", "a/b" and "a/b/c".
// The recursion ends at an existing folder, at "." or at "/". An empty dir counts as success, and
// folders made before a failure stay.
base::Error MkdirAll(std::string dir, mode_t mode) {
  if (dir.empty()) return base::Error();
  // "a/b/" has the parent "a".
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return osError("mkdir", dir, ENOTDIR);
  }
  std::string parent = paths::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (base::Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another process may create the folder between the stat above and this mkdir, which is as
    // good as creating it here. The errno was saved first because this stat can overwrite it.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::Error();
    }
    return osError("mkdir", dir, err);
  }
  return base::Error();
}

base::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> ReadRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe for reading would wait until a writer appears, before
  // its type could be checked.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(osError("open", path, errno));
  struct stat st {};
  // Checks the open descriptor rather than the path, so the node examined is the node read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        base::WrapError(fmt::format("read {}: not a regular file", path), {ErrNotRegularFile}));
  }
  std::string out;
  // The size is only a hint to avoid reallocations; the loop reads to the end even if the file has
  // grown. A negative size is raised to 0 before the cast to unsigned.
  out.reserve(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// The cross-device fallback: copies src's content and permission bits onto dst in place (not
// atomic), then removes src.
bool copyFallback(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  // The whole source is read before dst is opened with O_TRUNC, so an unreadable source leaves dst
  // untouched.
  auto content = ReadFile(src);
  if (!content) return false;
  Fd fd(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return false;
  base::Error err = writeAll(fd.get(), *content, dst);
  // The close runs in either case, but its error does not displace an earlier write error.
  if (fd.Close() != 0 && !err) err = osError("close", dst, errno);
  if (err) return false;
  ::chmod(dst.c_str(), mode);
  ::unlink(src.c_str());
  return true;
}

const detail::ReplaceOps& defaultOps() {
  static const detail::ReplaceOps ops{[](const std::string& from, const std::string& to) {
                                        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                                      },
                                      nullptr};
  return ops;
}

base::Error atomicReplace(const base::Context& ctx, const std::string& path, std::string_view data,
                          mode_t mode, bool copy_fallback) {
  auto tmp = prepareTemp(path, data, mode);
  if (!tmp) return tmp.error();
  // A successful replacement has used up the temporary file, by rename or by the copy's unlink, so
  // only the failure path removes it.
  if (base::Error err = detail::ReplaceFileWith(ctx, *tmp, path, copy_fallback, defaultOps())) {
    ::unlink(tmp->c_str());
    return err;
  }
  return base::Error();
}

}  // namespace

namespace detail {

base::Error ReplaceFileWith(const base::Context& ctx, const std::string& src,
                            const std::string& dst, bool copy_fallback, const ReplaceOps& ops) {
  base::Clock& clock = ops.clock ? *ops.clock : base::RealClock();
  for (int n = 0;;) {
    int code = ops.rename(src, dst);
    if (code == 0) {
      syncDir(paths::Dir(dst));
      return base::Error();
    }
    base::Error err = osError("rename", src, code, dst);
    if (code == EXDEV) {
      // If the copy fails too, the caller still gets the rename's EXDEV error, not the copy's.
      if (copy_fallback && copyFallback(src, dst)) return base::Error();
      return err;
    }
    struct stat st;
    // lstat looks at the entry itself, so a dangling link still counts as present. Only ENOENT
    // means gone; other lstat failures leave the retries running.
    bool src_gone = ::lstat(src.c_str(), &st) != 0 && errno == ENOENT;
    if (n >= kMaxRenameRetries || src_gone) return err;
    ++n;
    // When the pause is cut short, the last rename's error is returned instead of the context's,
    // so ErrnoOf still tells why the replacement failed.
    if (clock.Sleep(ctx, n * kRenamePause)) return err;
  }
}

}  // namespace detail

base::Error AtomicWriteFile(const base::Context& ctx, const std::string& path,
                            std::string_view data, mode_t mode) {
  return atomicReplace(ctx, path, data, mode, true);
}

base::Error AtomicWriteFileStrict(const base::Context& ctx, const std::string& path,
                                  std::string_view data, mode_t mode) {
  return atomicReplace(ctx, path, data, mode, false);
}

// On failure src stays in place and remains the caller's to remove, unlike the temporary file in
// atomicReplace.
base::Error ReplaceFile(const base::Context& ctx, const std::string& src, const std::string& dst) {
  return detail::ReplaceFileWith(ctx, src, dst, true, defaultOps());
}

base::Error AtomicCreateFile(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = prepareTemp(path, data, mode);
  if (!tmp) return tmp.error();
  // link fails with EEXIST if the name is taken, so check and publication are one step. Afterwards
  // the content has two names, and unlinking the temporary one leaves path intact.
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    return base::Errorf("publish new file {}: {}", path, osError("link", *tmp, err, path));
  }
  syncDir(paths::Dir(path));
  return base::Error();
}

int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // EINVAL and ENOSYS say that the flag or the call is unsupported. Anything else, such as EEXIST
  // or EXDEV, is the real answer and must not reach the fallbacks.
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without RENAME_NOREPLACE: a hard link takes the name only while it is free.
  if (::link(from, to) == 0) return ::unlink(from) == 0 ? 0 : errno;
  e = errno;
  // EPERM and ENOTSUP mean that no hard link can be made here, which is also the case when from is
  // a folder. EEXIST from the link ends here as the result.
  if (e != EPERM && e != ENOTSUP) return e;
  // Neither: the plain rename, after one more look that the name is free.
  struct stat st {};
  if (::lstat(to, &st) == 0) return EEXIST;
  return ::rename(from, to) == 0 ? 0 : errno;
}

}  // namespace kestovan::fileutil
