// Archiving a fact file: moved into the store folder's ".archive" through a handle on the store
// folder, so that no symbolic link inside the folder (the fact file, ".archive") can make the move
// reach a file or folder outside it.
#include "memory/archive.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/format.h"
#include "fileutil/fd.h"
#include "memory/memory.h"
#include "paths/paths.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kestovan::memory {

namespace {

// Forces the O_NOFOLLOW walk (tests).
bool& forceNoOpenat2() {
  // One flag shared by the whole process; ScopedArchiveWalk sets it and openSubdirBeneath reads it
  // on each call.
  static bool force = false;
  return force;
}

// A slash is refused because the *at calls would follow "../x" out of the folder, and would ignore
// the folder handle altogether for an absolute path such as "/x".
bool singleElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Opens the folder `name` directly beneath dirfd, refusing a symbolic link.
fileutil::Fd openSubdirBeneath(int dirfd, const std::string& name) {
  if (!forceNoOpenat2()) {
    // Zeroed first because the kernel refuses a nonzero mode when no file is being created.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return fileutil::Fd(static_cast<int>(fd));
    // These errors mean the call itself is unavailable: ENOSYS from an older kernel, EPERM from a
    // system call filter, E2BIG from a kernel that rejects the struct's size. Others, such as
    // ELOOP for a symbolic link, are the answer, and errno stays set for the caller's message.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return fileutil::Fd();
  }
  // Without openat2: one element, no link followed, and it must be a folder.
  struct stat st {};
  // The look beforehand gives a precise errno, ELOOP for a link and ENOTDIR for another
  // non-folder. O_NOFOLLOW on the open below still refuses a link put there in between.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fileutil::Fd();
  if (!S_ISDIR(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return fileutil::Fd();
  }
  return fileutil::Fd(
      ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// renameat2(RENAME_NOREPLACE), or a plain renameat after one more look where the file system
// lacks it. Returns 0 or the errno.
int renameNoReplaceAt(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  int err = errno;
  // EINVAL is how a file system without support for the flag answers, and ENOSYS a kernel without
  // the call. Other errors, EEXIST among them, go back to the caller, which picks its next step by
  // them.
  if (err != EINVAL && err != ENOSYS) return err;
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// Adds owner read and write to the file and owner read, write and search to both folders,
// keeping the other bits; what cannot be inspected is left alone.
void repairOwnerWrite(int dirfd, int archive_fd, const std::string& file) {
  struct stat st {};
  // Only a regular file is touched, since fchmodat with flags 0 follows a symbolic link and would
  // change the mode of its target.
  if (::fstatat(dirfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmodat(dirfd, file.c_str(), (st.st_mode & 07777) | 0600, 0);
  }
  // A rename changes entries in both folders, so each needs write and search permission. For
  // example, mode 0555 becomes 0755.
  for (int fd : {dirfd, archive_fd}) {
    if (::fstat(fd, &st) == 0) (void)::fchmod(fd, (st.st_mode & 07777) | 0700);
  }
}

}  // namespace

// The earlier value is kept and put back by the destructor, so nested scopes unwind correctly.
ScopedArchiveWalk::ScopedArchiveWalk() : saved_(forceNoOpenat2()) { forceNoOpenat2() = true; }
ScopedArchiveWalk::~ScopedArchiveWalk() { forceNoOpenat2() = saved_; }

// Builds a UTC stamp, a dash, the name and ".md": 2024-03-05 07:08:09.042 with "tabs" gives
// "20240305-070809.042-tabs.md". For four-digit years the stamp is 19 characters long, the layout
// archiveTimeFromName relies on.
std::string archiveFileName(base::Time t, std::string_view name) {
  auto since = t.time_since_epoch();
  // Rounding down rather than toward zero keeps the milliseconds within 0 to 999 before 1970 too:
  // 1 ms before the epoch gives second -1 and 999 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}-{}.md", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, name);
}

// Reads the stamp back from the first 19 characters. What follows the dash is not checked, so
// names with a numeric suffix parse as well.
std::optional<base::Time> archiveTimeFromName(std::string_view file_name) {
  // The length check comes first: it makes index 19 and the fixed positions read below valid.
  if (file_name.size() < 20 || file_name[19] != '-') return std::nullopt;
  std::string_view s = file_name.substr(0, 19);
  auto digits = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, ms = 0;
  if (!digits(0, 4, y) || !digits(4, 2, mo) || !digits(6, 2, d) || s[8] != '-' ||
      !digits(9, 2, h) || !digits(11, 2, mi) || !digits(13, 2, se) || s[15] != '.' ||
      !digits(16, 3, ms)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses dates that do not exist, such as 20240230. A second of 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(se) + std::chrono::milliseconds(ms);
  return base::Time(std::chrono::duration_cast<base::Time::duration>(tp.time_since_epoch()));
}

base::Result<std::string> archiveInDir(const std::string& dir, std::string_view name) {
  return archiveFileInDir(dir, std::string(name) + ".md");
}

// Moves the file under a free, time-stamped name in the archive folder. An empty string means
// there was nothing to move: the store folder or the file is missing, or the name is a folder.
base::Result<std::string> archiveFileInDir(const std::string& dir, std::string_view file_name) {
  std::string file(file_name);
  if (!singleElement(file)) {
    return base::Fail(base::Errorf("memory path escapes store: {}", file));
  }
  // The store folder is opened once and later steps work relative to this handle, so they stay in
  // the same folder even if its path is renamed or replaced meanwhile.
  fileutil::Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::ErrnoError("open " + dir));
  }
  struct stat st {};
  if (::fstatat(dirfd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::ErrnoError("stat " + paths::Join({dir, file})));
  }
  if (S_ISDIR(st.st_mode)) return std::string();  // folders are never facts

  std::string archive(kArchiveDir);
  // EEXIST says only that something has this name, perhaps a link or a plain file;
  // openSubdirBeneath then decides whether it is a usable folder.
  if (::mkdirat(dirfd.get(), archive.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("mkdir " + paths::Join({dir, archive})));
  }
  fileutil::Fd archive_fd = openSubdirBeneath(dirfd.get(), archive);
  if (!archive_fd) return base::Fail(base::ErrnoError("open " + paths::Join({dir, archive})));

  // archiveFileName appends ".md" itself, so it is cut here to avoid doubling. A file "a.txt"
  // keeps its ending and is archived as "<stamp>-a.txt.md".
  std::string stem = file.ends_with(".md") ? file.substr(0, file.size() - 3) : file;
  std::string first = archiveFileName(std::chrono::system_clock::now(), stem);
  std::string first_stem = first.substr(0, first.size() - 3);
  bool repaired = false;
  // The stamp is taken once, before the loop, and only the suffix changes: "<stamp>-a.md", then
  // "<stamp>-a-1.md", "<stamp>-a-2.md", until a name is free.
  for (int suffix = 0;; ++suffix) {
    std::string candidate = suffix == 0 ? first : fmt::format("{}-{}.md", first_stem, suffix);
    struct stat cst {};
    // Links are not followed, so even a dangling link counts as a taken name.
    if (::fstatat(archive_fd.get(), candidate.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) {
      return base::Fail(base::ErrnoError("stat " + paths::Join({dir, archive, candidate})));
    }
    int err = renameNoReplaceAt(dirfd.get(), file, archive_fd.get(), candidate);
    if (err == EEXIST) continue;  // taken meanwhile: the next suffix
    // Permissions are repaired at most once per call, and the same candidate is tried again at
    // once. If the rename is still refused, the error is returned below instead of looping.
    if ((err == EACCES || err == EPERM) && !repaired) {
      repaired = true;
      repairOwnerWrite(dirfd.get(), archive_fd.get(), file);
      err = renameNoReplaceAt(dirfd.get(), file, archive_fd.get(), candidate);
      if (err == EEXIST) continue;
    }
    // The error code is passed on explicitly because the rename helper returns it, and later calls
    // may have changed errno.
    if (err != 0 && err != ENOENT) {
      return base::Fail(base::ErrnoError(
          "rename " + paths::Join({dir, file}) + " " + paths::Join({dir, archive, candidate}),
          err));
    }
    return safeJoin(dir, archive + "/" + candidate);
  }
}

}  // namespace kestovan::memory
