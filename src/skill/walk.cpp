/*
 * Lists folders in a fixed order and decides whether links found in them may be followed. A
 * LinkGuard resolves its workspace once, when it is built. Its checks then build on each other:
 * allowsIfLink asks whether the path is a link at all, allowsLink resolves it, and allowsResolved
 * compares the result with the workspace and reports a refusal. Without a workspace they return
 * true before touching the file system.
 */
#include "skill/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/format.h"
#include "paths/paths.h"

namespace kestovan::skill {

namespace walk_detail {

DirEntry::Type typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return DirEntry::Type::kRegular;
  if (S_ISDIR(mode)) return DirEntry::Type::kDirectory;
  if (S_ISLNK(mode)) return DirEntry::Type::kLink;
  return DirEntry::Type::kOther;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace walk_detail

std::optional<std::vector<DirEntry>> listDir(const std::string& dir) {
  std::unique_ptr<DIR, walk_detail::DirCloser> d(opendir(dir.c_str()));
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (const dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because e->d_name belongs to the directory stream and a later readdir may
    // overwrite it.
    DirEntry entry{std::string(name), DirEntry::Type::kOther};
    switch (e->d_type) {
      case DT_REG:
        entry.type = DirEntry::Type::kRegular;
        break;
      case DT_DIR:
        entry.type = DirEntry::Type::kDirectory;
        break;
      case DT_LNK:
        entry.type = DirEntry::Type::kLink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        const std::string path = dir + "/" + entry.name;
        // lstat reports a link as a link, which typeOfMode needs to give kLink. When it fails, the
        // entry stays in the list as kOther.
        if (lstat(path.c_str(), &st) == 0) entry.type = walk_detail::typeOfMode(st.st_mode);
        break;
      }
      default:
        break;
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string resolvedPathKey(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) != nullptr) return paths::CleanPath(buf);
  return paths::CleanPath(path);
}

void writeWarning(const WarningWriter& warn, std::string_view line) {
  if (warn) {
    warn(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// An empty workspace skips resolvedPathKey and stays empty, because active() takes emptiness to
// mean that there is no guard.
LinkGuard::LinkGuard(const std::string& workspace, WarningWriter warn)
    : workspace_(workspace.empty() ? "" : resolvedPathKey(workspace)), warn_(std::move(warn)) {}

bool LinkGuard::allowsResolved(const std::string& resolved, const std::string& shown) const {
  if (!active()) return true;
  // This compares text, so resolved must be link-free and cleaned like workspace_. The separator
  // test keeps siblings out: with workspace_ "/srv/app", "/srv/app2/x" has the prefix, but its
  // character at index 8 is '2'. The root needs its own case, since "/etc" has 'e' at index 1.
  if (resolved == workspace_ ||
      (resolved.size() > workspace_.size() && resolved.starts_with(workspace_) &&
       (workspace_ == "/" || resolved[workspace_.size()] == '/'))) {
    return true;
  }
  writeWarning(warn_,
               fmt::format("warning: skill link {} leads outside the workspace; skipped\n", shown));
  return false;
}

bool LinkGuard::allowsLink(const std::string& path) const {
  if (!active()) return true;
  char buf[PATH_MAX];
  // A broken link leads nowhere; the caller's stat fails on it anyway.
  if (realpath(path.c_str(), buf) == nullptr) return true;
  return allowsResolved(paths::CleanPath(buf), path);
}

bool LinkGuard::allowsIfLink(const std::string& path) const {
  if (!active()) return true;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  return allowsLink(path);
}

}  // namespace kestovan::skill
