#include "fileutil/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

namespace kestovan::fileutil {
namespace {

std::atomic<ConfinedOpenMode> g_open_mode{ConfinedOpenMode::kAuto};
// Set once the kernel (or a filter in front of it) has refused openat2 itself; from then on
// every open walks.
std::atomic<bool> g_openat2_missing{false};

// A FIFO must not block the read, and a terminal must not become the controlling one.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The failed call's error, errno read before the text is built (building it may change errno).
base::Error confinedErrno(std::string_view op, std::string_view name) {
  const int err = errno;
  return base::ErrnoError(fmt::format("{} {}", op, name), err);
}

// The target of the link name in folder at; none (errno set) when it is no link.
std::optional<std::string> confinedReadLink(int at, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(at, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<ConfinedRoot> ConfinedRoot::Open(const std::string& dir, ConfinedLinks links) {
  // O_PATH: a folder the user may search but not list still serves as a root.
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return ConfinedRoot(std::move(fd), links);
}

Fd ConfinedRoot::OpenFile(std::string_view rel) const { return openBeneath(rel, kFileFlags); }

Fd ConfinedRoot::OpenDir(std::string_view rel) const {
  return openBeneath(rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
}

bool ConfinedRoot::Stat(std::string_view rel, struct stat* st) const {
  // O_PATH: the status of a file the user may not read, and of a FIFO without opening it.
  const Fd fd = openBeneath(rel, O_PATH | O_CLOEXEC);
  return fd && ::fstat(fd.get(), st) == 0;
}

Fd ConfinedRoot::OpenWith(std::string_view rel, int flags, mode_t mode) const {
  return openBeneath(rel, flags | O_CLOEXEC, mode);
}

Fd ConfinedRoot::openBeneath(std::string_view rel, int flags, mode_t mode) const {
  // The system ends a name at its first NUL: such a name would open another file than it says.
  if (rel.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return Fd();
  }
  if (g_open_mode.load() == ConfinedOpenMode::kWalk || g_openat2_missing.load()) {
    return openWalk(rel, flags, mode);
  }
  const std::string name(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 refuses a mode without a flag that creates.
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) how.mode = mode;
  const bool refuse_links = links_ == ConfinedLinks::kRefuse;
  how.resolve = RESOLVE_BENEATH | (refuse_links ? RESOLVE_NO_SYMLINKS : RESOLVE_NO_MAGICLINKS);
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_.get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) {
      Fd opened(static_cast<int>(fd));
      // O_PATH | O_NOFOLLOW hands out a final link itself even under RESOLVE_NO_SYMLINKS.
      struct stat st {};
      if (refuse_links && (flags & O_PATH) != 0 && ::fstat(opened.get(), &st) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return Fd();
      }
      return opened;
    }
    // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks for a retry.
    if (errno == EAGAIN && attempt < 8) continue;
    // Seccomp filters that do not know the call answer EPERM rather than ENOSYS.
    if (errno == ENOSYS || errno == EPERM) {
      g_openat2_missing.store(true);
      return openWalk(rel, flags, mode);
    }
    return Fd();
  }
}

// The walk resolves what openat2 resolves in the kernel, one element at a time: every element is
// opened with O_NOFOLLOW from the folder reached so far, so a link is never followed by the
// system; its target is read and spliced into the rest of the name instead. The folders reached
// are held open, which makes ".." the real parent of where the walk stands and lets it refuse
// stepping above the root.
Fd ConfinedRoot::openWalk(std::string_view rel, int flags, mode_t mode) const {
  if (rel.starts_with('/')) {
    errno = EXDEV;
    return Fd();
  }
  if (rel.empty()) {
    errno = ENOENT;
    return Fd();
  }
  std::vector<Fd> held;  // the folders reached below the root, outermost first
  const auto at = [&] { return held.empty() ? dir_.get() : held.back().get(); };
  std::string pending(rel);
  size_t pos = 0;
  int links = 0;
  for (;;) {
    const size_t end = std::min(pending.find('/', pos), pending.size());
    const std::string elem = pending.substr(pos, end - pos);
    size_t next = end;
    while (next < pending.size() && pending[next] == '/') ++next;
    const bool last = next >= pending.size();
    const bool trailing_slash = last && end < pending.size();
    if (elem.empty()) {  // only a link with an empty target leaves nothing to resolve
      errno = ENOENT;
      return Fd();
    }
    if (elem == "." || elem == "..") {
      if (elem == "..") {
        if (held.empty()) {
          errno = EXDEV;
          return Fd();
        }
        held.pop_back();
      }
      if (last) return Fd(::openat(at(), ".", flags, mode));
      pos = next;
      continue;
    }
    const int open_flags = last ? flags | O_NOFOLLOW | (trailing_slash ? O_DIRECTORY : 0)
                                : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd opened(::openat(at(), elem.c_str(), open_flags, mode));
    if (opened) {
      // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
      struct stat st {};
      const bool link = (open_flags & O_PATH) != 0 && last && ::fstat(opened.get(), &st) == 0 &&
                        S_ISLNK(st.st_mode);
      if (!link) {
        if (last) return opened;
        held.push_back(std::move(opened));
        pos = next;
        continue;
      }
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return Fd();
    }
    // Refused as a link (ELOOP), or as no folder (ENOTDIR: a link, or a file).
    const int refused = errno;
    std::optional<std::string> target = confinedReadLink(at(), elem);
    if (!target) {
      errno = opened ? ELOOP : refused;
      return Fd();
    }
    if (links_ == ConfinedLinks::kRefuse) {
      errno = ELOOP;
      return Fd();
    }
    if (++links > kConfinedMaxLinks) {
      errno = ELOOP;
      return Fd();
    }
    if (target->starts_with('/')) {
      errno = EXDEV;
      return Fd();
    }
    pending = *target + pending.substr(end);
    pos = 0;
  }
}

base::Result<std::vector<DirEntry>> ReadDirEntries(Fd dir, std::string_view what) {
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return base::Fail(confinedErrno("open", what));
  dir.Release();  // the stream owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> stream(d, ::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::Fail(confinedErrno("readdir", what));
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) continue;  // removed while we read
        return base::Fail(base::ErrnoError(fmt::format("lstat {}/{}", what, name), err));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
}

ScopedConfinedOpenMode::ScopedConfinedOpenMode(ConfinedOpenMode mode)
    : saved_(g_open_mode.exchange(mode)) {}

ScopedConfinedOpenMode::~ScopedConfinedOpenMode() { g_open_mode.store(saved_); }

}  // namespace kestovan::fileutil
