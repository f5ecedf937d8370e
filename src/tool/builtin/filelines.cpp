/*
 * Low-level reading on file descriptors. readSome is the single place where read(2) is called and
 * interruptions are handled; readUpTo and readAll loop over it, since one read may return fewer
 * bytes than asked for. Both append to the caller's string and keep what had arrived when an error
 * comes. openRegularFile supplies descriptors that are known to belong to regular files.
 */
#include "tool/builtin/filelines.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fileutil/fd.h"

namespace kestovan::tool::builtin {

base::Result<size_t> readSome(int fd, char* dst, size_t n, const std::string& path) {
  while (true) {
    ssize_t got = ::read(fd, dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // Saved first, because building the message may change errno.
    int e = errno;
    return tl::unexpected(base::ErrnoError("read " + path, e));
  }
}

base::Error readUpTo(int fd, std::string& out, size_t n, bool& eof, const std::string& path) {
  size_t start = out.size();
  out.resize(start + n);
  size_t have = 0;
  while (have < n) {
    auto got = readSome(fd, out.data() + start + have, n - have, path);
    if (!got) {
      out.resize(start + have);
      return got.error();
    }
    // Only a read of zero bytes sets eof. If exactly n bytes were left, the loop ends with eof
    // untouched.
    if (*got == 0) {
      eof = true;
      break;
    }
    have += *got;
  }
  out.resize(start + have);
  return {};
}

// Reads to the end, growing out once to the size the file has now (fresh pages are costly: no
// zero fill, no repeated moves), then further if the file grew meanwhile.
base::Error readAll(int fd, std::string& out, const std::string& path) {
  struct stat st {};
  size_t want = 1 << 20;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // The inner min keeps the subtraction from wrapping when out is already longer than the file.
    // The extra byte leaves room for the read that returns zero, so an unchanged file needs no
    // second round.
    want = std::max<size_t>(want, static_cast<size_t>(st.st_size) -
                                      std::min(out.size(), static_cast<size_t>(st.st_size)) + 1);
  }
  while (true) {
    size_t start = out.size();
    base::Error err;
    bool eof = false;
    out.resize_and_overwrite(start + want, [&](char* p, size_t) {
      size_t have = 0;
      while (have < want) {
        auto got = readSome(fd, p + start + have, want - have, path);
        if (!got) {
          err = got.error();
          break;
        }
        if (*got == 0) {
          eof = true;
          break;
        }
        have += *got;
      }
      return start + have;
    });
    if (err) return err;
    if (eof) return {};
    want = std::max<size_t>(want, 1 << 20);
  }
}

base::Result<int> openRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    return tl::unexpected(base::ErrnoError("open " + path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(base::NewError(fmt::format("{} is not a regular file", path)));
  }
  // Non-blocking, in case the entry was swapped for a FIFO after the check.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    return tl::unexpected(base::ErrnoError("open " + path, e));
  }
  // Checked again on the descriptor itself, as the path may name another file by now.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return tl::unexpected(base::NewError(fmt::format("{} is not a regular file", path)));
  }
  return fd.Release();
}

}  // namespace kestovan::tool::builtin
