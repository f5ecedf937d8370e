/*
 * Opens a project file once, checks the open descriptor and then reads the whole file into memory.
 * The UTF-8 variant goes through the same read and converts the bytes afterwards, so both apply
 * the same refusals. A failed system call or check comes back as an errno error that names the
 * path.
 */
#include "config/load_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/tomlfile.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::config {
namespace {

base::Error osError(std::string_view op, const std::string& path, int code) {
  return base::ErrnoError(fmt::format("{} {}", op, path), code);
}

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> readProjectFile(const std::string& access_path,
                                          const StringList& refused) {
  noteConfigFileRead(access_path);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  FileDescriptor file{::open(access_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return base::Fail(osError("open", access_path, errno));
  struct stat st {};
  // From here on the descriptor is examined, not the path, so the file that passes the checks is
  // the one that is read, even if the path is renamed meanwhile.
  if (::fstat(file.fd, &st) != 0) return base::Fail(osError("stat", access_path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(osError("open", access_path, EINVAL));
  for (const std::string& path : refused) {
    struct stat other {};
    // An empty entry, or one that stat cannot reach, has no inode to compare, so it is skipped and
    // the read goes on.
    if (path.empty() || ::stat(path.c_str(), &other) != 0) continue;
    if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      return base::Fail(osError("open", access_path, EACCES));
    }
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("read", access_path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> readProjectFileUTF8(const std::string& access_path,
                                              const StringList& refused) {
  auto data = readProjectFile(access_path, refused);
  if (!data) return base::Fail(data.error());
  return fileutil::encoding::DecodeToUTF8(*data);
}

}  // namespace kestovan::config
