#include "desktop/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/context.h"
#include "base/format.h"
#include "base/random.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

std::string workspaceStatePath() {
  const std::string dir = paths::MemoryUserDir();
  if (dir.empty()) return "";
  return paths::Join({dir, "desktop-workspace"});
}

void saveWorkspace(std::string_view path) {
  const std::string file = workspaceStatePath();
  if (file.empty() || path.empty()) return;
  if (fileutil::MkdirAll(paths::Dir(file), 0755)) return;
  (void)fileutil::AtomicWriteFile(base::Background(), file, path, 0644);
}

void clearWorkspace() {
  const std::string file = workspaceStatePath();
  if (!file.empty()) ::unlink(file.c_str());
}

std::string loadWorkspace() {
  const std::string file = workspaceStatePath();
  if (file.empty()) return "";
  auto text = fileutil::encoding::ReadFileUTF8(file);
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

bool cwdWritable() {
  auto cwd = paths::Abs(".");
  if (!cwd) return false;
  auto suffix = base::RandomHex(8);
  if (!suffix) return false;
  const std::string probe = paths::Join({*cwd, ".kestovan-wtest-" + *suffix});
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

void ensureWorkspace() {
  const std::string last = loadWorkspace();
  struct stat st {};
  if (!last.empty() && ::stat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      ::chdir(last.c_str()) == 0) {
    return;
  }
  if (cwdWritable()) return;
  const auto folders = paths::CurrentOSFolders();
  const std::string home = folders.user_home_dir ? folders.user_home_dir() : "";
  if (!home.empty()) (void)::chdir(home.c_str());
}

}  // namespace kestovan::desktop
