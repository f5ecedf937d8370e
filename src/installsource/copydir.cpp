#include "installsource/copydir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "fileutil/fd.h"
#include "installsource/errors.h"
#include "paths/paths.h"

namespace kestovan::installsource {

namespace {

// Visits entry and, for a folder the callback wants entered, what it holds. False: stop.
bool walkVisit(const walkFunc& fn, walkEntry& entry, base::Error& out) {
  const walkStep step = fn(entry, out);
  if (step == walkStep::stop) return false;
  if (step == walkStep::skipDir || entry.err || !S_ISDIR(entry.info.st_mode)) return true;

  std::vector<std::string> names;
  DIR* d = opendir(entry.path.c_str());
  if (d == nullptr) {
    entry.err = base::ErrnoError("open " + entry.path);
    return fn(entry, out) != walkStep::stop;
  }
  errno = 0;
  while (dirent* de = readdir(d)) {
    std::string_view name = de->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int read_errno = errno;
  closedir(d);
  if (read_errno != 0) {
    entry.err = base::ErrnoError("readdirent " + entry.path, read_errno);
    return fn(entry, out) != walkStep::stop;
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    walkEntry child;
    child.path = entry.path == "/" ? "/" + name : entry.path + "/" + name;
    child.rel = entry.rel == "." ? name : entry.rel + "/" + name;
    if (lstat(child.path.c_str(), &child.info) != 0) {
      const int e = errno;
      // Gone since the listing: nothing to visit.
      if (e == ENOENT) continue;
      child.err = base::ErrnoError("lstat " + child.path, e);
    }
    if (!walkVisit(fn, child, out)) return false;
  }
  return true;
}

base::Error tooLarge() {
  return MakeKindError(errManifestInvalid,
                       fmt::format("skill directory exceeds {} bytes", kMaxCopyDirBytes));
}

// One step of a planned copy: a folder to create, or a file to copy from `from`.
struct copyStep {
  std::string rel;
  std::string from;  // empty for a folder
  mode_t mode = 0;
};

// Copies the regular file from into the new file to, counting its bytes into total.
base::Error copyFile(const std::string& from, const std::string& to, mode_t mode, int64_t& total) {
  // The plan saw a regular file here; what is opened must still be one (no link, no pipe that
  // would block the open).
  fileutil::Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return base::ErrnoError("open " + from);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return base::ErrnoError("stat " + from);
  if (!S_ISREG(st.st_mode)) return base::Errorf("copy {}: not a regular file", from);
  fileutil::Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out) return base::ErrnoError("open " + to);
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + from);
    }
    if (n == 0) break;
    // A file that grew since the plan still counts against the cap.
    total += n;
    if (total > kMaxCopyDirBytes) return tooLarge();
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("write " + to);
      }
      off += w;
    }
  }
  if (out.Close() != 0) return base::ErrnoError("close " + to);
  return {};
}

mode_t copyMode(const struct stat& info) { return (info.st_mode & 0111) != 0 ? 0755 : 0644; }

}  // namespace

base::Error makeDirs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, ENOTDIR);
  }
  const std::string parent = paths::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error err = makeDirs(parent)) return err;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    const int e = errno;
    // Made by someone else meanwhile: fine when it is a folder.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, e);
  }
  return {};
}

base::Error walkLexical(const std::string& root, const walkFunc& fn) {
  walkEntry entry;
  entry.path = root;
  entry.rel = ".";
  if (lstat(root.c_str(), &entry.info) != 0) entry.err = base::ErrnoError("lstat " + root);
  base::Error out;
  walkVisit(fn, entry, out);
  return out;
}

base::Error copyDir(const std::string& src, const std::string& dst) {
  std::string resolved = src;
  if (char* real = realpath(src.c_str(), nullptr)) {
    resolved = real;
    free(real);
  }

  // First the plan: what is copied from where, and the total, so that a folder over the cap
  // writes nothing.
  std::vector<copyStep> plan;
  int64_t total = 0;
  base::Error err = walkLexical(resolved, [&](const walkEntry& e, base::Error& out) {
    if (e.err) {
      out = e.err;
      return walkStep::stop;
    }
    if (S_ISDIR(e.info.st_mode)) {
      if (e.rel != "." && base::ToLowerASCII(paths::Base(e.rel)) == ".git") {
        return walkStep::skipDir;
      }
      plan.push_back({e.rel, "", 0755});
      return walkStep::next;
    }
    std::string from = e.path;
    struct stat info = e.info;
    if (!S_ISREG(e.info.st_mode)) {
      if (!S_ISLNK(e.info.st_mode)) return walkStep::next;
      char* real = realpath(e.path.c_str(), nullptr);
      if (real == nullptr) return walkStep::next;
      from = real;
      free(real);
      auto rel = paths::Rel(resolved, from);
      if (!rel || *rel == ".." || rel->starts_with("../")) return walkStep::next;
      if (stat(from.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return walkStep::next;
    }
    total += static_cast<int64_t>(info.st_size);
    if (total > kMaxCopyDirBytes) {
      out = tooLarge();
      return walkStep::stop;
    }
    plan.push_back({e.rel, std::move(from), copyMode(info)});
    return walkStep::next;
  });
  if (err) return err;

  int64_t copied = 0;
  for (const copyStep& step : plan) {
    const std::string target = step.rel == "." ? dst : paths::Join({dst, step.rel});
    if (step.from.empty()) {
      if (base::Error e = makeDirs(target)) return e;
      continue;
    }
    if (base::Error e = makeDirs(paths::Dir(target))) return e;
    if (base::Error e = copyFile(step.from, target, step.mode, copied)) return e;
  }
  return {};
}

base::Error writeNewFile(const std::string& path, std::string_view data) {
  fileutil::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return base::ErrnoError("open " + path);
  for (size_t off = 0; off < data.size();) {
    const ssize_t w = write(fd.get(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + path);
    }
    off += static_cast<size_t>(w);
  }
  if (fd.Close() != 0) return base::ErrnoError("close " + path);
  return {};
}

bool isLinkTargetSafe(std::string_view target, std::string_view home, std::string_view root) {
  if (target.empty()) return false;
  if (!paths::IsAbs(target)) return true;
  const std::string clean = paths::CleanPath(target);
  for (std::string_view folder : {home, root}) {
    if (folder.empty()) continue;
    const std::string base = paths::CleanPath(folder);
    if (clean == base) return true;
    const std::string prefix = base == "/" ? base : base + "/";
    if (clean.starts_with(prefix)) return true;
  }
  return false;
}

base::Error renameNoReplace(const std::string& staged, const std::string& dst) {
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    return base::ErrnoError("rename " + staged + " " + dst);
  }
  return {};
}

base::Result<std::string> makeStagingDir(const std::string& dst) {
  const std::string parent = paths::Dir(dst);
  if (base::Error err = makeDirs(parent)) return base::Fail(err);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = paths::Join(
        {parent, fmt::format(".{}.tmp-{:08x}", paths::Base(dst), static_cast<uint32_t>(rd()))});
    if (mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return base::Fail(base::ErrnoError("mkdir " + path));
  }
  return base::Fail(base::Errorf("mkdir staging folder for {}: too many attempts", dst));
}

base::Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Errorf("remove {}: {}", path, ec.message());
  return {};
}

}  // namespace kestovan::installsource
