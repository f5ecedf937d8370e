/*
 * Remembers the last workspace folder and a list of known ones in two files under the user's
 * directory, and picks an existing directory for startup and for file dialogs. Storage is best
 * effort: when a file can't be located, read or written, loading gives an empty result and saving
 * does nothing. At startup ensureWorkspace reads the saved folder and changes the process's
 * working directory.
 */
#include "desktop/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

// Empty when the user's directory is unknown; callers take that as having no storage.
std::string workspaceStatePath() {
  const std::string dir = paths::MemoryUserDir();
  if (dir.empty()) return "";
  return paths::Join({dir, "desktop-workspace"});
}

// The path is written as given, and an empty one is ignored, so saving never erases the stored
// folder; clearWorkspace does that.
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

// Surrounding white space is dropped, so a file holding "/srv/app" and a newline still gives
// "/srv/app".
std::string loadWorkspace() {
  const std::string file = workspaceStatePath();
  if (file.empty()) return "";
  auto text = fileutil::encoding::ReadFileUTF8(file);
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

// Creates a real file instead of reading permission bits, so a read-only file system is noticed
// too.
bool cwdWritable() {
  auto cwd = paths::Abs(".");
  if (!cwd) return false;
  auto suffix = base::RandomHex(8);
  if (!suffix) return false;
  const std::string probe = paths::Join({*cwd, ".kestovan-wtest-" + *suffix});
  // O_EXCL makes the open fail if the name is taken, so the unlink below removes just the probe
  // made here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string workspaceListPath() {
  const std::string dir = paths::MemoryUserDir();
  if (dir.empty()) return "";
  return paths::Join({dir, "desktop-workspaces.json"});
}

std::vector<std::string> loadWorkspaces() {
  const std::string file = workspaceListPath();
  if (file.empty()) return {};
  auto text = fileutil::encoding::ReadFileUTF8(file);
  if (!text) return {};
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  // One entry that is not a string voids the whole list: ["/a", 5] gives nothing.
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
  }
  for (const auto& item : *parsed) {
    std::string entry(base::TrimSpace(item.get_ref<const std::string&>()));
    // The first of equal entries keeps its place: ["/a", " /a ", "", "/b"] gives /a and /b.
    // Comparison is by text, so /a and /a/ both stay.
    if (entry.empty() || !seen.insert(entry).second) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

void forgetWorkspace(std::string_view path) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return;
  const std::string file = workspaceListPath();
  if (file.empty()) return;
  auto absOf = [](std::string_view p) {
    auto abs = paths::Abs(p);
    return abs ? *abs : paths::CleanPath(p);
  };
  // Both sides are compared as absolute paths, so with /w as working directory, forgetting "proj"
  // removes /w/proj. The entries kept are written back in absolute form.
  const std::string gone = absOf(trimmed);
  base::Json kept = base::Json::array();
  for (const std::string& entry : loadWorkspaces()) {
    std::string abs = absOf(entry);
    if (abs != gone) kept.push_back(std::move(abs));
  }
  if (fileutil::MkdirAll(paths::Dir(file), 0755)) return;
  (void)fileutil::AtomicWriteFile(base::Background(), file, base::WriteJson(kept, {.indent = "  "}),
                                  0644);
}

std::string workspaceName(std::string_view path) {
  std::string name = paths::Base(path);
  // A root has no usable last part, so "/" is shown as itself, while /srv/app gives "app".
  if (name.empty() || name == "." || name == "/") return std::string(path);
  return name;
}

std::string nearestExistingDirectory(std::string_view path) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  auto abs = paths::Abs(trimmed);
  std::string current = abs ? *abs : std::string(trimmed);
  // Climbs one level at a time: with /srv/app present, /srv/app/gone/x gives /srv/app.
  for (;;) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return current;
    // A file gives its folder; a missing or unexaminable path its nearest existing ancestor.
    std::string parent = paths::Dir(current);
    // Dir of a root is the root itself, which ends the climb.
    if (parent == current) return "";
    current = std::move(parent);
  }
}

// Tries the given path, then the working directory, then the home folder; empty if none leads to a
// directory.
std::string dialogDefaultDirectory(std::string_view path) {
  if (std::string dir = nearestExistingDirectory(path); !dir.empty()) return dir;
  if (auto cwd = paths::Abs(".")) {
    if (std::string dir = nearestExistingDirectory(*cwd); !dir.empty()) return dir;
  }
  const auto folders = paths::CurrentOSFolders();
  const std::string home = folders.user_home_dir ? folders.user_home_dir() : "";
  return nearestExistingDirectory(home);
}

void ensureWorkspace() {
  const std::string last = loadWorkspace();
  struct stat st {};
  // A saved folder that is gone or can't be entered is passed over. The current directory is then
  // kept if it is writable, and home is the last resort.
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
