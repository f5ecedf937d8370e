/*
 * Moves, closes and gives up an owned descriptor through one field, where a negative value means
 * none, and writes whole buffers to a descriptor.
 */
#include "fileutil/fd.h"

#include <unistd.h>

#include <cerrno>

namespace kestovan::fileutil {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Release empties the holder before close runs, so the destructor cannot close the same number
  // again.
  return ::close(Release());
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace kestovan::fileutil
