#include "remote/workbench/files/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::remote::workbench::files {
namespace {

// A path resolved inside its workspace: the absolute root, the joined absolute path, and the
// same path relative to the root ("." for the root itself), for reads beneath the root.
struct resolved {
  std::string root;
  std::string path;
  std::string rel;
};

bool filesIsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The drive and separator forms of other systems are refused on every system, so that a path
// written for one never means something else here.
bool filesLooksAbsolute(std::string_view rel) {
  if (paths::IsAbs(rel) || rel.starts_with('/') || rel.starts_with('\\')) return true;
  return rel.size() >= 2 && rel[1] == ':' && std::isalpha(static_cast<unsigned char>(rel[0])) != 0;
}

bool filesClimbs(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// The system ends a name at its first NUL byte: a path holding one names no file, and a look at
// it would check a shorter path than the one handed back.
bool filesHasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
base::Error filesNulError() { return base::ErrnoError("path with a NUL byte", EINVAL); }

// The failed call's error as "<op> <path>: ...", errno read before the text is built.
base::Error filesErrno(std::string_view op, const std::string& path) {
  const int err = errno;
  return base::ErrnoError(std::string(op) + " " + path, err);
}

base::Result<resolved> filesResolve(std::string_view root_text, std::string_view rel_text) {
  const std::string cleaned_root = paths::CleanPath(base::TrimSpace(root_text));
  if (cleaned_root.empty() || cleaned_root == ".") return base::Fail(ErrRootRequired);
  if (filesHasNul(cleaned_root)) return base::Fail(filesNulError());
  auto root = paths::Abs(cleaned_root);
  if (!root) return base::Fail(root.error());
  const std::string_view rel = base::TrimSpace(rel_text);
  if (rel.empty()) return resolved{*root, *root, "."};
  if (filesLooksAbsolute(rel)) return base::Fail(ErrNotRelative);
  const std::string cleaned = paths::CleanPath(rel);
  if (filesClimbs(cleaned)) return base::Fail(ErrEscapes);
  std::string joined = paths::Join({*root, cleaned});
  auto back = paths::Rel(*root, joined);
  if (!back || filesClimbs(*back) || paths::IsAbs(*back)) return base::Fail(ErrEscapes);
  if (filesHasNul(joined)) return base::Fail(filesNulError());

  if (filesIsLink(joined)) return base::Fail(ErrSymlinkPath);
  // Every folder between the root and the target; the root itself may be a link.
  for (std::string dir = paths::Dir(joined); dir.size() > root->size() && dir != *root;) {
    if (filesIsLink(dir)) return base::Fail(ErrSymlinkParent);
    std::string parent = paths::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return resolved{std::move(*root), std::move(joined), std::move(*back)};
}

// The root opened so that a link put in place after the checks above is refused, not followed.
base::Result<fileutil::ConfinedRoot> filesOpenRoot(const resolved& r) {
  auto root = fileutil::ConfinedRoot::Open(r.root, fileutil::ConfinedLinks::kRefuse);
  if (!root) return base::Fail(filesErrno("open", r.path));
  return std::move(*root);
}

}  // namespace

base::Result<std::string> ResolveRel(std::string_view root, std::string_view rel) {
  auto r = filesResolve(root, rel);
  if (!r) return base::Fail(r.error());
  return std::move(r->path);
}

base::Result<Listing> ListDir(std::string_view root_text, std::string_view rel) {
  auto r = filesResolve(root_text, rel);
  if (!r) return base::Fail(r.error());
  auto root = filesOpenRoot(*r);
  if (!root) return base::Fail(root.error());
  fileutil::Fd dir = root->OpenDir(r->rel);
  if (!dir) return base::Fail(filesErrno("open", r->path));
  auto entries = fileutil::ReadDirEntries(std::move(dir), r->path);
  if (!entries) return base::Fail(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return Listing{std::move(*entries), std::move(r->path)};
}

base::Result<std::string> ReadFile(std::string_view root_text, std::string_view rel,
                                   int64_t max_bytes) {
  auto r = filesResolve(root_text, rel);
  if (!r) return base::Fail(r.error());
  struct stat st {};
  if (::lstat(r->path.c_str(), &st) != 0) return base::Fail(filesErrno("lstat", r->path));
  // What is opened is checked again: the file may have been replaced since the lstat.
  const auto check = [&](const struct stat& s) -> base::Error {
    if (!S_ISREG(s.st_mode)) return ErrNotRegularFile;
    if (max_bytes > 0 && s.st_size > max_bytes) return ErrTooLarge;
    return {};
  };
  if (base::Error err = check(st)) return base::Fail(err);
  auto root = filesOpenRoot(*r);
  if (!root) return base::Fail(root.error());
  // Non-blocking: a pipe put in the file's place is refused below instead of blocking the open.
  const fileutil::Fd fd = root->OpenFile(r->rel);
  if (!fd) return base::Fail(filesErrno("open", r->path));
  if (::fstat(fd.get(), &st) != 0) return base::Fail(filesErrno("stat", r->path));
  if (base::Error err = check(st)) return base::Fail(err);

  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(filesErrno("read", r->path));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // A file that grew past the limit while it was read.
    if (max_bytes > 0 && static_cast<int64_t>(out.size()) > max_bytes) {
      return base::Fail(ErrTooLarge);
    }
  }
}

}  // namespace kestovan::remote::workbench::files
