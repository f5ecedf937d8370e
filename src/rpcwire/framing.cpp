#include "rpcwire/framing.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "rpcwire/errors.h"

namespace kestovan::rpcwire {

const base::Error ErrEOF = base::NewError("EOF");
const base::Error ErrReaderClosed = base::NewError("rpcwire: reader closed");

// A read waits in poll on the input and on an eventfd that Close signals, so that closing ends a
// read that would otherwise wait for the peer (the descriptor itself is not ours to close, and a
// blocking read could not be woken). The eventfd is never drained: once signalled, every later
// poll returns at once.
//
// Over a read function there is nothing to poll: the function waits itself, and Close runs the
// interrupt (which ends that wait) instead. An error of the function after Close is the closing's
// own doing and reads as ErrReaderClosed.
struct BufferedReader::impl {
  explicit impl(int in) : fd(in), buf(std::make_unique<char[]>(kReadBufferBytes)) {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  impl(ReadFunc read, std::function<void()> stop)
      : fd(-1),
        buf(std::make_unique<char[]>(kReadBufferBytes)),
        readFn(std::move(read)),
        interrupt(std::move(stop)) {}
  ~impl() {
    if (wake >= 0) ::close(wake);
  }

  // One read into the emptied buffer; got == 0 at the end of the input.
  base::Error fill(size_t& got) {
    start = end = 0;
    got = 0;
    if (readFn) return fillFromFunction(got);
    for (;;) {
      if (closed.load(std::memory_order_acquire)) return ErrReaderClosed;
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int rc = ::poll(fds, wake >= 0 ? 2 : 1, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("rpcwire: read: poll");
      }
      if (wake >= 0 && fds[1].revents != 0) continue;  // closed: seen at the top
      const ssize_t n = ::read(fd, buf.get(), kReadBufferBytes);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return base::ErrnoError("rpcwire: read");
      }
      end = got = static_cast<size_t>(n);
      return {};
    }
  }

  base::Error fillFromFunction(size_t& got) {
    if (closed.load(std::memory_order_acquire)) return ErrReaderClosed;
    base::Result<size_t> n = readFn(std::span<char>(buf.get(), kReadBufferBytes));
    if (closed.load(std::memory_order_acquire)) return ErrReaderClosed;
    if (!n) return n.error();
    // A function that claims more than it was given is cut to the buffer.
    end = got = std::min(*n, kReadBufferBytes);
    return {};
  }

  const int fd;
  int wake = -1;
  std::unique_ptr<char[]> buf;
  ReadFunc readFn;
  std::function<void()> interrupt;
  size_t start = 0;  // buf[start, end) is read but not yet handed out
  size_t end = 0;
  std::atomic<bool> closed{false};
};

BufferedReader::BufferedReader(int fd) : impl_(std::make_unique<impl>(fd)) {}
BufferedReader::BufferedReader(ReadFunc read, std::function<void()> interrupt)
    : impl_(std::make_unique<impl>(std::move(read), std::move(interrupt))) {}
BufferedReader::~BufferedReader() = default;

base::Error BufferedReader::ReadLine(std::string& line, int64_t limit, bool& eof) {
  line.clear();
  eof = false;
  for (;;) {
    if (impl_->closed.load(std::memory_order_acquire)) return ErrReaderClosed;
    if (impl_->start < impl_->end) {
      const char* from = impl_->buf.get() + impl_->start;
      const size_t avail = impl_->end - impl_->start;
      const void* nl = std::memchr(from, '\n', avail);
      const size_t n =
          nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : avail;
      line.append(from, n);
      impl_->start += n;
      if (limit > 0 && static_cast<int64_t>(line.size()) > limit) {
        return base::MakeError<FrameTooLargeError>("inbound", static_cast<int64_t>(line.size()),
                                                   limit);
      }
      if (nl != nullptr) return {};
    }
    size_t got = 0;
    if (base::Error err = impl_->fill(got)) return err;
    if (got == 0) {
      eof = true;
      return {};
    }
  }
}

std::string BufferedReader::TakeBuffered() {
  std::string out(impl_->buf.get() + impl_->start, impl_->end - impl_->start);
  impl_->start = impl_->end = 0;
  return out;
}

bool BufferedReader::Closed() const { return impl_->closed.load(std::memory_order_acquire); }

bool BufferedReader::FromFunction() const { return static_cast<bool>(impl_->readFn); }

void BufferedReader::Close() {
  if (impl_->closed.exchange(true, std::memory_order_acq_rel)) return;
  if (impl_->interrupt) impl_->interrupt();
  if (impl_->wake >= 0) {
    const uint64_t one = 1;
    // The counter cannot overflow from one write; a failure leaves the flag, seen before a wait.
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake, &one, sizeof one);
  }
}

}  // namespace kestovan::rpcwire
