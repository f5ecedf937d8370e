#include "filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "filelock/local_token.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::filelock {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;

const base::Error errPathEmpty = base::NewError("file lock path is empty");

// The in-process locks, one per canonical path, for the whole process.
std::shared_ptr<LocalToken> lookupLocal(const std::string& canonical) {
  static LocalTokenTable table;
  return table.Get(canonical);
}

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits a slash-normalised Windows path into its volume ("c:" or "//server/share") and the rest.
std::pair<std::string, std::string> splitWindowsVolume(const std::string& p) {
  if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == ':') return {p.substr(0, 2), p.substr(2)};
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/') {
    auto server_end = p.find('/', 2);
    if (server_end == std::string::npos) return {p, ""};
    auto share_end = p.find('/', server_end + 1);
    if (share_end == std::string::npos) return {p, ""};
    return {p.substr(0, share_end), p.substr(share_end)};
  }
  return {"", p};
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string canonicalWindows(std::string_view trimmed, std::string_view cwd) {
  std::string p(trimmed);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string base(cwd);
  for (char& c : base) {
    if (c == '\\') c = '/';
  }
  auto [volume, rest] = splitWindowsVolume(p);
  auto [cwd_volume, cwd_rest] = splitWindowsVolume(base);
  if (volume.empty()) {
    // Rooted without a drive ("\x") takes the working directory's drive; relative joins it.
    volume = cwd_volume;
    rest = (!rest.empty() && rest[0] == '/') ? rest : cwd_rest + "/" + rest;
  } else if (rest.empty() || rest[0] != '/') {
    // Drive-relative ("c:x"): relative to the working directory when it is on that drive.
    bool same_drive = asciiLower(volume) == asciiLower(cwd_volume);
    rest = (same_drive ? cwd_rest : std::string()) + "/" + rest;
  }
  return asciiLower(volume + paths::CleanPath(rest));
}

}  // namespace

base::Result<std::string> CanonicalLockPath(std::string_view path, Platform platform,
                                            std::string_view cwd) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail(errPathEmpty);
  if (platform == Platform::kWindows) return canonicalWindows(trimmed, cwd);
  if (trimmed.front() == '/') return paths::CleanPath(trimmed);
  return paths::CleanPath(std::string(cwd) + "/" + std::string(trimmed));
}

base::Result<std::string> CanonicalLockPath(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail(errPathEmpty);
  if (trimmed.front() == '/') return CanonicalLockPath(trimmed, Platform::kPosix, "");
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      const int err = errno;
      return base::Fail(base::Errorf("resolve file lock path: {}",
                                     base::ErrnoError(fmt::format("getcwd {}", trimmed), err)));
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CanonicalLockPath(trimmed, Platform::kPosix, cwd);
}

constexpr int kMaxLockAttempts = 64;

base::Result<fileutil::Fd> LockFileDescriptor(const std::string& path, const base::Error& held,
                                              const std::function<void()>& after_open) {
  for (int attempt = 1;; ++attempt) {
    fileutil::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
      const int err = errno;
      return base::Fail(base::ErrnoError("open " + path, err));
    }
    if (after_open) after_open();
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) return base::Fail(held);
      return base::Fail(base::ErrnoError("flock " + path, err));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
      const int err = errno;
      return base::Fail(base::ErrnoError("fstat " + path, err));
    }
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0) {
      if (opened.st_nlink > 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        return fd;
      }
    } else if (const int err = errno; err != ENOENT) {
      return base::Fail(base::ErrnoError("stat " + path, err));
    }
    // Removed or replaced by its previous holder after we opened it: the lock guards nothing.
    ::flock(fd.get(), LOCK_UN);
    if (attempt >= kMaxLockAttempts) {
      return base::Fail(
          base::NewError(fmt::format("lock {}: the file keeps being replaced", path)));
    }
  }
}

base::Result<base::Releaser> tryLockFile(const std::string& canonical_path) {
  // flock, not fcntl record locks: those vanish when any descriptor of the file in this process
  // closes, and they do not exclude other descriptors of the same process.
  auto fd = LockFileDescriptor(canonical_path, errFileLockHeld);
  if (!fd) return base::Fail(fd.error());
  return base::Releaser([fd = std::move(*fd)]() mutable {
    ::flock(fd.get(), LOCK_UN);
    fd.Reset();
  });
}

base::Result<base::Releaser> Acquire(const base::Context& ctx, std::string_view path,
                                     base::Clock& clock) {
  auto canonical = CanonicalLockPath(path);
  if (!canonical) return base::Fail(canonical.error());
  std::shared_ptr<LocalToken> local = lookupLocal(*canonical);
  if (base::Error err = local->Take(ctx)) {
    return base::Fail(base::Errorf("acquire file lock: {}", err));
  }
  // Gives the token back on every way out, after the file lock when there is one.
  base::Releaser token([local] { local->Give(); });
  for (;;) {
    auto held = tryLockFile(*canonical);
    if (held) {
      return base::InOrder(std::move(*held), std::move(token));
    }
    if (!base::Is(held.error(), errFileLockHeld)) {
      return base::Fail(base::Errorf("acquire file lock: {}", held.error()));
    }
    if (base::Error err = clock.Sleep(ctx, kPollInterval)) {
      // The wait ended while another holder kept the lock: that is part of the cause too.
      return base::Fail(
          base::WrapError(fmt::format("acquire file lock: {}", err), {err, held.error()}));
    }
  }
}

}  // namespace kestovan::filelock
