#include "fileutil/fd.h"

#include <unistd.h>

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
  return ::close(Release());
}

}  // namespace kestovan::fileutil
