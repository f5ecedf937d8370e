// An owned file descriptor: closed when it goes out of scope, so no path out of a function leaks
// or double-closes one.
#pragma once

#include <string_view>

namespace kestovan::fileutil {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; -1 when there is none.
  int Release();
  // Closes the held descriptor (if any) and takes fd.
  void Reset(int fd = -1);
  // Closes the held descriptor now and reports close's result (0, or -1 with errno set), for
  // writers that must know their data reached the file; 0 when there is none.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of data to fd, going on after short writes and interruptions: 0, or the errno of
// the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace kestovan::fileutil
