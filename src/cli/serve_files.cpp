// The files of the serve command: the token and password files it reads, the port and pid files
// it writes, and the password asked for on the terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/wipe.h"
#include "cli/console.h"
#include "cli/serve.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"

namespace kestovan::cli {

namespace {

constexpr size_t kServeSecretFileMax = 65536;

}  // namespace

base::Result<std::string> readServeSecretFile(std::string_view path, std::string_view kind) {
  const std::string p(path);
  fileutil::Fd file(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return base::Fail(base::ErrnoError("open " + p));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + p));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("{} file {} must be a regular file", kind, p));
  }
  // One byte more than allowed tells a full file from a longer one.
  std::string data(kServeSecretFileMax + 1, '\0');
  const base::WipeOnExit wipe(data);
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + p));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (got > kServeSecretFileMax)
    return base::Fail(base::Errorf("{} file {} is too large", kind, p));
  std::string secret = base::Trimmed(data);
  if (secret.empty()) return base::Fail(base::Errorf("{} file {} is empty", kind, p));
  if (secret.find_first_of("\r\n") != std::string::npos) {
    base::WipeString(secret);
    return base::Fail(base::Errorf("{} file {} must hold a single line", kind, p));
  }
  return secret;
}

base::Result<std::string> readServeTokenFile(std::string_view path) {
  return readServeSecretFile(path, "token");
}

base::Error writeServePidFile(std::string_view path) {
  return fileutil::AtomicWriteFile(base::Background(), std::string(path),
                                   std::to_string(::getpid()) + "\n", 0600);
}

base::Error writeServePortFile(std::string_view path, std::string_view addr) {
  return fileutil::AtomicWriteFile(base::Background(), std::string(path), std::string(addr) + "\n",
                                   0600);
}

base::Result<std::string> readServePassword(const base::Context& ctx, int in_fd, std::FILE* err) {
  if (isTTY(in_fd)) {
    std::fputs("Password: ", err);
    std::fflush(err);
  }
  return readSecretLine(ctx, in_fd, err, "password");
}

}  // namespace kestovan::cli
