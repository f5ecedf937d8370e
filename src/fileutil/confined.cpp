#include "fileutil/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace kestovan::fileutil {
namespace {

std::atomic<ConfinedOpenMode> g_open_mode{ConfinedOpenMode::kAuto};
// Set once the kernel (or a filter in front of it) has refused openat2 itself; from then on
// every open walks.
std::atomic<bool> g_openat2_missing{false};

// A FIFO must not block the read, and a terminal must not become the controlling one.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

std::optional<ConfinedRoot> ConfinedRoot::Open(const std::string& dir) {
  // O_PATH: a folder the user may search but not list still serves as a root.
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return ConfinedRoot(std::move(fd));
}

Fd ConfinedRoot::OpenFile(std::string_view rel) const {
  if (g_open_mode.load() == ConfinedOpenMode::kWalk || g_openat2_missing.load()) {
    return openWalk(rel);
  }
  const std::string name(rel);
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_.get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks for a retry.
    if (errno == EAGAIN && attempt < 8) continue;
    // Seccomp filters that do not know the call answer EPERM rather than ENOSYS.
    if (errno == ENOSYS || errno == EPERM) {
      g_openat2_missing.store(true);
      return openWalk(rel);
    }
    return Fd();
  }
}

Fd ConfinedRoot::openWalk(std::string_view rel) const {
  if (rel.starts_with('/')) {
    errno = EXDEV;
    return Fd();
  }
  Fd held;  // the folder reached so far, below the root
  int at = dir_.get();
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string elem(rel.substr(start, last ? std::string_view::npos : slash - start));
    if (elem == "..") {
      errno = EXDEV;
      return Fd();
    }
    if (!elem.empty() && elem != ".") {
      // O_NOFOLLOW refuses a link as the last element (ELOOP); O_DIRECTORY with it refuses a link
      // as a folder element (ENOTDIR or ELOOP).
      Fd next(
          ::openat(at, elem.c_str(),
                   last ? kFileFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return Fd();
      if (last) return next;
      held = std::move(next);
      at = held.get();
    } else if (last) {
      // The path names a folder ("", "." or a trailing "/"): nothing to read.
      errno = EISDIR;
      return Fd();
    }
    start = slash + 1;
  }
}

ScopedConfinedOpenMode::ScopedConfinedOpenMode(ConfinedOpenMode mode)
    : saved_(g_open_mode.exchange(mode)) {}

ScopedConfinedOpenMode::~ScopedConfinedOpenMode() { g_open_mode.store(saved_); }

}  // namespace kestovan::fileutil
